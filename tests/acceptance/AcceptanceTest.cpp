// The whole road as a user meets it: a host loads the built Kestrune.vst3, plays a
// virtual cassette deck through it in real time and opens its window on an X server.
// The test presses the calibrate button with the pointer, turns the deck's azimuth
// across its range, presses again, and then checks what the user would check: the
// saved state, the guidance tone and what the window shows.
//
// Everything is waited for by what can be observed (screen contents, saved state,
// analysed output, deck time), never by fixed sleeps, so a loaded machine only makes
// it slower. Needs an X server with the test extension (run it under xvfb-run).

#include "AzimuthPath.h"
#include "ToneMeasurement.h"
#include "VirtualDeck.h"
#include "XScreen.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr double sweepSeconds = 40.0;

// The plug-in window and its controls, in the window's own pixels.
constexpr int editorWidth = 460;
constexpr int editorHeight = 330;
const juce::Rectangle<int> readoutArea { 12, 12, 436, 48 };
const juce::Rectangle<int> statusArea { 12, 66, 436, 24 };
const juce::Rectangle<int> buttonArea { 12, 96, 220, 30 };

const juce::String idleButtonText = "Calibrate this tape";
const juce::String recordingButtonText = "Finish calibration";
const juce::String notCalibratedText = "Not calibrated - aiming at zero delay";
const juce::String noReadingText = "Error: --";

juce::File artifactsDirectory()
{
    return juce::File (KESTRUNE_ACCEPTANCE_ARTIFACTS_DIR);
}

//==============================================================================
// Plays a deck through the plug-in on an audio thread of its own, one 512-sample
// block per block period of wall-clock time, and records the plug-in's output on request.
class DeckPlayer
{
public:
    DeckPlayer (juce::AudioPluginInstance& pluginIn, const DeckSettings& settings)
        : plugin (pluginIn), deck (settings)
    {
    }

    ~DeckPlayer() { stop(); }

    void setPlaying (bool shouldPlay)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        deck.setPlaying (shouldPlay);
    }

    void start()
    {
        running = true;
        thread = std::thread ([this] { run(); });
    }

    void stop()
    {
        running = false;

        if (thread.joinable())
            thread.join();
    }

    double getDeckSeconds() const { return deckSeconds.load(); }

    // From the next block on, the azimuth follows path(seconds since then).
    void setAzimuthPath (std::function<double (double)> newPath)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        path = std::move (newPath);
        pathStartS = -1.0;
        pathSeconds = 0.0;
    }

    void setAzimuth (double azimuth)
    {
        setAzimuthPath ([azimuth] (double) { return azimuth; });
    }

    double getPathSeconds() const { return pathSeconds.load(); }

    double delayUsAt (double azimuth) const { return deck.delayUsAt (azimuth); }

    // Records the next numSamples of output; read them once isCaptureComplete().
    void startCapture (int numSamples)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        capturedLeft.clear();
        capturedRight.clear();
        capturedLeft.reserve (static_cast<size_t> (numSamples));
        capturedRight.reserve (static_cast<size_t> (numSamples));
        captureTarget = static_cast<size_t> (numSamples);
    }

    bool isCaptureComplete()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return captureTarget > 0 && capturedLeft.size() >= captureTarget;
    }

    std::pair<std::vector<float>, std::vector<float>> takeCapture()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        captureTarget = 0;
        return { std::move (capturedLeft), std::move (capturedRight) };
    }

private:
    void run()
    {
        using Clock = std::chrono::steady_clock;
        const auto blockPeriod = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockSize / sampleRate));

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        auto next = Clock::now();

        while (running)
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                const double now = getDeckSeconds();

                if (path)
                {
                    if (pathStartS < 0.0)
                        pathStartS = now;

                    pathSeconds = now - pathStartS;
                    deck.setAzimuth (path (now - pathStartS));
                }

                deck.render (buffer.getWritePointer (0), buffer.getWritePointer (1), blockSize);
            }

            plugin.processBlock (buffer, midi);
            midi.clear();

            {
                const std::lock_guard<std::mutex> lock (mutex);

                if (captureTarget > 0 && capturedLeft.size() < captureTarget)
                {
                    const auto* l = buffer.getReadPointer (0);
                    const auto* r = buffer.getReadPointer (1);
                    capturedLeft.insert (capturedLeft.end(), l, l + blockSize);
                    capturedRight.insert (capturedRight.end(), r, r + blockSize);
                }
            }

            blocksPlayed++;
            deckSeconds = static_cast<double> (blocksPlayed) * blockSize / sampleRate;

            // Real time on average. When the machine stalls the deck catches up in a
            // burst, as a host's buffer would, but never by more than half a second.
            next += blockPeriod;
            const auto now = Clock::now();

            if (now - next > std::chrono::milliseconds (500))
                next = now;

            std::this_thread::sleep_until (next);
        }
    }

    juce::AudioPluginInstance& plugin;
    VirtualDeck deck;
    std::mutex mutex;
    std::function<double (double)> path;
    double pathStartS = -1.0;
    std::atomic<double> pathSeconds { 0.0 };
    std::vector<float> capturedLeft, capturedRight;
    size_t captureTarget = 0;
    std::atomic<bool> running { false };
    std::atomic<double> deckSeconds { 0.0 };
    std::int64_t blocksPlayed = 0;
    std::thread thread;
};

//==============================================================================
// A top-level window holding the hosted plug-in's editor, sized to it.
class HostWindow : public juce::Component
{
public:
    explicit HostWindow (juce::AudioProcessorEditor* editorIn) : editor (editorIn)
    {
        setOpaque (true);
        addAndMakeVisible (editor.get());
        setSize (std::max (10, editor->getWidth()), std::max (10, editor->getHeight()));
    }

    ~HostWindow() override
    {
        removeFromDesktop();
        editor.reset();
    }

    void childBoundsChanged (juce::Component* child) override
    {
        if (child == editor.get())
            setSize (std::max (10, child->getWidth()), std::max (10, child->getHeight()));
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }

    juce::AudioProcessorEditor& getEditor() { return *editor; }

private:
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

//==============================================================================
// The state the plug-in saves, taken through the host's state call, which reads the
// component's state over IComponent::getState.
struct SavedState
{
    juce::String problem;             // empty when the blob was well formed
    std::unique_ptr<juce::XmlElement> root;

    bool hasAttribute (const char* name) const { return root != nullptr && root->hasAttribute (name); }
};

SavedState readSavedState (juce::AudioPluginInstance& plugin)
{
    SavedState state;
    juce::MemoryBlock hostBlob;
    plugin.getStateInformation (hostBlob);

    // JUCE's host keeps each VST3 interface's state as base64 inside its own XML.
    const auto hostXml = juce::AudioProcessor::getXmlFromBinary (hostBlob.getData(), static_cast<int> (hostBlob.getSize()));
    const auto* component = hostXml != nullptr ? hostXml->getChildByName ("IComponent") : nullptr;
    juce::MemoryBlock blob;

    if (component == nullptr || ! blob.fromBase64Encoding (component->getAllSubText()))
    {
        state.problem = "the host found no component state";
        return state;
    }

    // The plug-in's blob: magic, text length, XML text, a zero byte; the VST3 client's
    // own bypass record may follow it.
    const auto* bytes = static_cast<const juce::uint8*> (blob.getData());
    const auto size = blob.getSize();

    if (size < 9 || juce::ByteOrder::littleEndianInt (bytes) != 0x21324356u)
    {
        state.problem = "the blob does not start with the magic number";
        return state;
    }

    const auto length = static_cast<size_t> (juce::ByteOrder::littleEndianInt (bytes + 4));

    if (length + 9 > size || bytes[8 + length] != 0)
    {
        state.problem = "the blob's length field does not match its text";
        return state;
    }

    state.root = juce::parseXML (juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes + 8), static_cast<int> (length)));

    if (state.root == nullptr || ! state.root->hasTagName ("Kestrune"))
        state.problem = "the blob's text is not a Kestrune element";

    return state;
}

//==============================================================================
// What the window shows is read by drawing the expected control with the same
// framework and default look the plug-in uses, and comparing pixels.
juce::Colour windowBackground()
{
    return juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
}

juce::Image drawOnBackground (juce::Component& control)
{
    juce::Image image (juce::Image::RGB, control.getWidth(), control.getHeight(), true);
    juce::Graphics g (image);
    g.fillAll (windowBackground());
    control.paintEntireComponent (g, false);
    return image;
}

juce::Image drawLabel (const juce::String& text, juce::Rectangle<int> area)
{
    juce::Label label;
    label.setJustificationType (juce::Justification::centredLeft);
    label.setText (text, juce::dontSendNotification);
    label.setSize (area.getWidth(), area.getHeight());
    return drawOnBackground (label);
}

juce::Image drawStatusLine (const juce::String& text)
{
    return drawLabel (text, statusArea);
}

juce::Image drawReadout (const juce::String& text)
{
    return drawLabel (text, readoutArea);
}

juce::Image drawButton (const juce::String& text)
{
    juce::TextButton button (text);
    button.setSize (buttonArea.getWidth(), buttonArea.getHeight());
    return drawOnBackground (button);
}

// How many pixels of two images of one control differ clearly, once each image's most
// common colour (the control's fill) is taken away: a button with the keyboard focus is
// filled in a slightly stronger colour, and the text on it is what counts. Text that
// differs by a single glyph differs in dozens of pixels.
int countDifferingPixels (const juce::Image& a, const juce::Image& b)
{
    if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
        return a.getWidth() * a.getHeight() + 1;

    const auto fillOf = [] (const juce::Image& image)
    {
        std::map<juce::uint32, int> counts;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                ++counts[image.getPixelAt (x, y).getARGB()];

        return juce::Colour (std::max_element (counts.begin(), counts.end(),
                                               [] (const auto& p, const auto& q) { return p.second < q.second; })->first);
    };

    const auto fillA = fillOf (a), fillB = fillOf (b);
    int count = 0;

    for (int y = 0; y < a.getHeight(); ++y)
    {
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            const int difference = std::max ({ std::abs ((p.getRed() - fillA.getRed()) - (q.getRed() - fillB.getRed())),
                                               std::abs ((p.getGreen() - fillA.getGreen()) - (q.getGreen() - fillB.getGreen())),
                                               std::abs ((p.getBlue() - fillA.getBlue()) - (q.getBlue() - fillB.getBlue())) });
            count += difference > 64 ? 1 : 0;
        }
    }

    return count;
}

// A drawing counts as shown when no pixel of it differs clearly from the screen.
bool matches (const juce::Image& screen, const juce::Image& drawing)
{
    return countDifferingPixels (screen, drawing) == 0;
}

//==============================================================================
struct ToneReading
{
    double pitchLeftHz = 0.0, pitchRightHz = 0.0;
    double rmsLeft = 0.0, rmsRight = 0.0;
    double pitchSpread = 0.0;      // largest over smallest pitch of four quarters
    double envelopeDepth = 0.0;    // 1 - smallest over largest 20 ms level
    double rightOverLeftDb = 0.0;
};

ToneReading analyseTone (const std::vector<float>& left, const std::vector<float>& right)
{
    ToneReading r;
    const auto n = static_cast<int> (left.size());
    r.pitchLeftHz = measurePitchHz (left.data(), n, sampleRate);
    r.pitchRightHz = measurePitchHz (right.data(), n, sampleRate);
    r.rmsLeft = rootMeanSquare (left.data(), n);
    r.rmsRight = rootMeanSquare (right.data(), n);
    r.rightOverLeftDb = 20.0 * std::log10 (std::max (r.rmsRight, 1.0e-9) / std::max (r.rmsLeft, 1.0e-9));

    // The louder channel shows the pitch and the pulses best.
    const auto& loud = r.rmsRight > r.rmsLeft ? right : left;
    double lowest = 1.0e9, highest = 0.0;

    for (int quarter = 0; quarter < 4; ++quarter)
    {
        const double pitch = measurePitchHz (loud.data() + quarter * (n / 4), n / 4, sampleRate);
        lowest = std::min (lowest, pitch);
        highest = std::max (highest, pitch);
    }

    r.pitchSpread = lowest > 0.0 ? highest / lowest : 1.0e9;

    const int frame = static_cast<int> (0.02 * sampleRate);
    double quietest = 1.0e9, loudest = 0.0;

    for (int start = 0; start + frame <= n; start += frame)
    {
        const double level = rootMeanSquare (loud.data() + start, frame);
        quietest = std::min (quietest, level);
        loudest = std::max (loudest, level);
    }

    r.envelopeDepth = loudest > 0.0 ? 1.0 - quietest / loudest : 0.0;
    return r;
}

std::ostream& operator<< (std::ostream& out, const ToneReading& r)
{
    return out << "pitch " << r.pitchLeftHz << " / " << r.pitchRightHz << " Hz, rms " << r.rmsLeft << " / " << r.rmsRight
               << ", right over left " << r.rightOverLeftDb << " dB, pitch spread " << r.pitchSpread
               << ", envelope depth " << r.envelopeDepth;
}

//==============================================================================
class AcceptanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (screen.isOpen()) << "no X server with the test extension (run under xvfb-run)";

        juce::OwnedArray<juce::PluginDescription> found;
        // Kestrune.vst3/Contents/x86_64-linux/Kestrune.so
        const auto bundle = juce::File (KESTRUNE_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
        format.findAllTypesForFile (found, bundle.getFullPathName());
        ASSERT_EQ (found.size(), 1);

        juce::String error;
        plugin = format.createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
        ASSERT_NE (plugin, nullptr) << error;

        plugin->prepareToPlay (sampleRate, blockSize);
        player = std::make_unique<DeckPlayer> (*plugin, deckSettings);

        auto* editor = plugin->createEditorIfNeeded();
        ASSERT_NE (editor, nullptr);
        window = std::make_unique<HostWindow> (editor);
        window->setTopLeftPosition (40, 40);
        window->addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
        window->setVisible (true);

        // The plug-in's own window is embedded in ours once the editor has attached its view.
        const bool mapped = pumpUntil ([this]
        {
            auto* peer = window->getPeer();
            const auto& e = window->getEditor();

            if (peer == nullptr || e.getWidth() <= 10 || e.getHeight() <= 10)
                return false;

            pluginWindow = screen.findMappedWindow (reinterpret_cast<std::uintptr_t> (peer->getNativeHandle()), e.getWidth(), e.getHeight());
            return pluginWindow.has_value() && pluginWindow->window != reinterpret_cast<std::uintptr_t> (peer->getNativeHandle());
        }, 20.0);

        ASSERT_TRUE (mapped) << "the plug-in's window never appeared inside the host window";
        ASSERT_EQ (window->getEditor().getWidth(), editorWidth);
        ASSERT_EQ (window->getEditor().getHeight(), editorHeight);
    }

    void TearDown() override
    {
        if (player != nullptr)
            player->stop();

        if (pluginWindow.has_value() && HasFailure())
            saveScreenshot ("acceptance-failure-" + juce::String (::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".png");

        window.reset();

        if (plugin != nullptr)
            plugin->releaseResources();

        player.reset();
        plugin.reset();
    }

    // Runs the message loop (which also runs the plug-in's window) until the condition
    // holds or the time-out passes.
    static bool pumpUntil (const std::function<bool()>& condition, double timeoutSeconds)
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutSeconds * 1000.0;

        while (juce::Time::getMillisecondCounterHiRes() < end)
        {
            if (condition())
                return true;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
        }

        return condition();
    }

    static void pumpFor (double seconds)
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
        pumpUntil ([end] { return juce::Time::getMillisecondCounterHiRes() >= end; }, seconds + 1.0);
    }

    bool waitForDeckSeconds (double seconds, double timeoutSeconds)
    {
        return pumpUntil ([&] { return player->getDeckSeconds() >= seconds; }, timeoutSeconds);
    }

    juce::Image grabWindowArea (juce::Rectangle<int> area)
    {
        return screen.grab (area + pluginWindow->screenPosition);
    }

    bool shows (juce::Rectangle<int> area, const juce::Image& drawing)
    {
        lastDifferingPixels = countDifferingPixels (grabWindowArea (area), drawing);
        return lastDifferingPixels == 0;
    }

    bool buttonShows (const juce::String& text)   { return shows (buttonArea, drawButton (text)); }
    bool statusShows (const juce::String& text)   { return shows (statusArea, drawStatusLine (text)); }
    bool readoutShows (const juce::String& text)  { return shows (readoutArea, drawReadout (text)); }

    bool readoutShowsOneOf (const std::vector<juce::Image>& drawings)
    {
        const auto shown = grabWindowArea (readoutArea);
        return std::any_of (drawings.begin(), drawings.end(), [&] (const auto& drawing) { return matches (shown, drawing); });
    }

    // A press with the pointer, as a person makes it. The short pauses only keep the
    // pointer's events apart for the window; what the press did is always waited for.
    void pressAt (juce::Point<int> pointInWindow)
    {
        screen.moveTo (pluginWindow->screenPosition + pointInWindow);
        pumpFor (0.05);
        screen.pressLeft();
        pumpFor (0.05);
        screen.releaseLeft();
    }

    // Off the window, so that nothing is drawn as hovered.
    void parkPointer()
    {
        screen.moveTo (pluginWindow->screenPosition + juce::Point<int> (editorWidth + 20, editorHeight + 20));
    }

    void clickCalibrateButton()
    {
        pressAt (buttonArea.getCentre());
        pumpFor (0.05);
        parkPointer();
    }

    void saveScreenshot (const juce::String& fileName)
    {
        const auto image = grabWindowArea ({ 0, 0, window->getEditor().getWidth(), window->getEditor().getHeight() });
        const auto file = artifactsDirectory().getChildFile (fileName);
        artifactsDirectory().createDirectory();
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat().writeImageToStream (image, out);
    }

    ToneReading captureTone (double seconds)
    {
        player->startCapture (static_cast<int> (seconds * sampleRate));

        if (! pumpUntil ([this] { return player->isCaptureComplete(); }, seconds + 20.0))
            return {};

        const auto [left, right] = player->takeCapture();
        return analyseTone (left, right);
    }

    // Waits until two half-second readings in a row agree on the pitch, then takes a
    // one-second reading for the checks.
    ToneReading settledTone (double timeoutSeconds)
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutSeconds * 1000.0;
        double previousPitch = -1.0;

        while (juce::Time::getMillisecondCounterHiRes() < end)
        {
            const auto reading = captureTone (0.5);
            const double pitch = std::max (reading.pitchLeftHz, reading.pitchRightHz);

            if (previousPitch > 0.0 && pitch > 0.0 && std::abs (pitch / previousPitch - 1.0) < 0.03)
                break;

            previousPitch = pitch;
        }

        return captureTone (1.0);
    }

    DeckSettings deckSettings;
    XScreen screen;
    juce::VST3PluginFormat format;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<DeckPlayer> player;
    std::unique_ptr<HostWindow> window;
    std::optional<XScreen::Found> pluginWindow;
    int lastDifferingPixels = 0;
};
} // namespace

//==============================================================================
TEST_F (AcceptanceTest, CalibratesAPlayingDeckAndAlignsItByEar)
{
    player->start();
    ASSERT_TRUE (waitForDeckSeconds (3.0, 30.0));
    ASSERT_TRUE (pumpUntil ([this] { return buttonShows (idleButtonText); }, 10.0)) << "no \"" << idleButtonText << "\" button (" << lastDifferingPixels << " pixels differ)";

    // Press, turn the head slowly from one end of its range to the other, press again.
    clickCalibrateButton();
    ASSERT_TRUE (pumpUntil ([this] { return buttonShows (recordingButtonText); }, 10.0)) << "the press did not start a calibration (" << lastDifferingPixels << " pixels differ)";

    player->setAzimuthPath ([] (double t) { return sweepAzimuthAt (t, sweepSeconds); });
    ASSERT_TRUE (pumpUntil ([this] { return player->getPathSeconds() >= sweepSeconds; }, sweepSeconds + 60.0));

    clickCalibrateButton();
    ASSERT_TRUE (pumpUntil ([this] { return buttonShows (idleButtonText); }, 10.0)) << "the press did not finish the calibration (" << lastDifferingPixels << " pixels differ)";

    // The saved state carries the calibration.
    SavedState state;
    pumpUntil ([&]
    {
        state = readSavedState (*plugin);
        return state.hasAttribute ("azimuthCalibrated");
    }, 10.0);

    ASSERT_TRUE (state.problem.isEmpty()) << state.problem;
    ASSERT_TRUE (state.hasAttribute ("azimuthCalibrated")) << state.root->toString (juce::XmlElement::TextFormat().singleLine());
    EXPECT_EQ (state.root->getStringAttribute ("azimuthCalibrated"), "1");
    ASSERT_TRUE (state.hasAttribute ("targetDelayUs"));
    const double targetUs = state.root->getDoubleAttribute ("targetDelayUs");
    EXPECT_NEAR (targetUs, deckSettings.trueTargetUs, 5.0);

    std::cout << "calibrated target " << targetUs << " us, true " << deckSettings.trueTargetUs << " us" << std::endl;

    // The window says so, to the tenth of a microsecond: the drawings of the neighbouring
    // readings differ from it clearly.
    const auto statusFor = [] (double us) { return "Calibrated: correct azimuth reads " + juce::String (us, 1) + " us"; };
    const double shownUs = static_cast<double> (static_cast<float> (targetUs));
    const auto calibratedText = statusFor (shownUs);
    ASSERT_GT (countDifferingPixels (drawStatusLine (calibratedText), drawStatusLine (statusFor (shownUs + 0.1))), 10);
    ASSERT_GT (countDifferingPixels (drawStatusLine (calibratedText), drawStatusLine (statusFor (shownUs - 0.1))), 10);
    EXPECT_TRUE (pumpUntil ([&] { return statusShows (calibratedText); }, 10.0)) << "the status line does not read \"" << calibratedText << "\" (" << lastDifferingPixels << " pixels differ)";

    // Head turned to the azimuth the tape was recorded at: a steady, centred tone near 2 kHz.
    player->setAzimuth (0.0);
    const auto aligned = settledTone (20.0);
    std::cout << "aligned: " << aligned << std::endl;
    EXPECT_GT (aligned.pitchLeftHz, 1500.0) << aligned;
    EXPECT_LT (aligned.pitchLeftHz, 2010.0) << aligned;
    EXPECT_NEAR (aligned.pitchRightHz, aligned.pitchLeftHz, 10.0) << aligned;
    EXPECT_LT (aligned.pitchSpread, 1.05) << aligned;
    EXPECT_LT (aligned.envelopeDepth, 0.03) << aligned;
    EXPECT_GT (aligned.rmsLeft, 0.05) << aligned;
    EXPECT_LT (std::abs (aligned.rightOverLeftDb), 1.0) << aligned;

    // Turned 40 us towards the right channel leading: a low, pulsing tone on the right.
    const double azimuthFor40Us = 40.0 / deckSettings.usPerTurn;
    ASSERT_NEAR (player->delayUsAt (azimuthFor40Us) - deckSettings.trueTargetUs, 40.0, 1.0e-9);
    player->setAzimuth (azimuthFor40Us);
    const auto off = settledTone (20.0);
    std::cout << "40 us off: " << off << std::endl;
    EXPECT_NEAR (off.pitchLeftHz, 200.0, 10.0) << off;
    EXPECT_NEAR (off.pitchRightHz, 200.0, 10.0) << off;
    EXPECT_GT (off.envelopeDepth, 0.08) << off;
    EXPECT_GT (off.rightOverLeftDb, 6.0) << off;

    // Back at the right azimuth; the window at the end is kept as an artefact.
    player->setAzimuth (0.0);
    const auto realigned = settledTone (20.0);
    EXPECT_LT (std::abs (realigned.rightOverLeftDb), 1.0) << realigned;
    EXPECT_TRUE (pumpUntil ([&] { return statusShows (calibratedText); }, 10.0)) << "the status line does not read \"" << calibratedText << "\" (" << lastDifferingPixels << " pixels differ)";

    // The readout grades the aligned head as excellent, whatever tenth of a microsecond
    // it reads within that grade.
    std::vector<juce::Image> excellentReadouts;

    for (int tenths = -49; tenths <= 49; ++tenths)
        excellentReadouts.push_back (drawReadout ("Error: " + juce::String (tenths / 10.0, 1) + " us  (Excellent alignment)"));

    excellentReadouts.push_back (drawReadout ("Error: -0.0 us  (Excellent alignment)"));
    EXPECT_TRUE (pumpUntil ([&] { return readoutShowsOneOf (excellentReadouts); }, 20.0)) << "the readout never graded the aligned head as excellent";
    saveScreenshot ("acceptance-calibrated.png");

    // The host stops processing: the last reading stands still in the processor, and the
    // window stops grading it.
    player->stop();
    EXPECT_TRUE (pumpUntil ([this] { return readoutShows (noReadingText); }, 5.0)) << "the readout still grades a reading after processing stopped (" << lastDifferingPixels << " pixels differ)";
}

TEST_F (AcceptanceTest, AStoppedDeckLeavesThePluginUncalibrated)
{
    player->setPlaying (false);
    player->start();
    ASSERT_TRUE (waitForDeckSeconds (1.0, 30.0));
    ASSERT_TRUE (pumpUntil ([this] { return buttonShows (idleButtonText); }, 10.0)) << "no \"" << idleButtonText << "\" button (" << lastDifferingPixels << " pixels differ)";

    // The failure is on the status line only until the window's next refresh, so every
    // frame is looked at after the finishing press. Should a refresh overtake the
    // failure's own repaint, the user's next attempt shows it.
    const auto failureText = drawStatusLine ("Calibration failed: not enough of the sweep was usable. Swept 0 microseconds over 0 samples. Nothing changed.");
    ASSERT_GT (countDifferingPixels (failureText, drawStatusLine (notCalibratedText)), 10);
    ASSERT_GT (countDifferingPixels (drawButton (idleButtonText), drawButton (recordingButtonText)), 10);
    bool failureShown = false;

    int attempts = 0;

    for (; attempts < 10 && ! failureShown; ++attempts)
    {
        clickCalibrateButton();
        ASSERT_TRUE (pumpUntil ([this] { return buttonShows (recordingButtonText); }, 10.0)) << "the press did not start a calibration (" << lastDifferingPixels << " pixels differ)";
        ASSERT_TRUE (waitForDeckSeconds (player->getDeckSeconds() + 1.0, 30.0));

        pressAt (buttonArea.getCentre());
        const auto end = juce::Time::getMillisecondCounterHiRes() + 2000.0;

        while (juce::Time::getMillisecondCounterHiRes() < end && ! failureShown)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            failureShown = matches (grabWindowArea (statusArea), failureText);
        }

        parkPointer();
        ASSERT_TRUE (pumpUntil ([this] { return buttonShows (idleButtonText); }, 10.0)) << "the press did not finish the calibration (" << lastDifferingPixels << " pixels differ)";
    }

    EXPECT_TRUE (failureShown) << "finishing never showed the failure";
    std::cout << "failure shown after " << attempts << " finishing press(es)" << std::endl;
    EXPECT_TRUE (pumpUntil ([this] { return statusShows (notCalibratedText); }, 10.0));

    // Silence gives no reading to grade.
    ASSERT_GT (countDifferingPixels (drawReadout (noReadingText), drawReadout ("Error: -0.0 us  (Excellent alignment)")), 10);
    EXPECT_TRUE (readoutShows (noReadingText)) << "the readout grades silence (" << lastDifferingPixels << " pixels differ)";

    const auto state = readSavedState (*plugin);
    ASSERT_TRUE (state.problem.isEmpty()) << state.problem;
    EXPECT_FALSE (state.hasAttribute ("azimuthCalibrated")) << state.root->toString (juce::XmlElement::TextFormat().singleLine());
    EXPECT_FALSE (state.hasAttribute ("targetDelayUs"));
}

// Clicks land where they are aimed: pressing the tone level slider's track near its
// left end turns the tone down, seen through the host's parameter.
TEST_F (AcceptanceTest, APointerPressReachesTheControlUnderIt)
{
    juce::AudioProcessorParameter* toneLevel = nullptr;

    for (auto* parameter : plugin->getParameters())
        if (parameter->getName (100) == "Tone Level")
            toneLevel = parameter;

    ASSERT_NE (toneLevel, nullptr);
    ASSERT_NEAR (toneLevel->getValue(), 0.4f, 1.0e-3f);

    // The tone slider's row: x 152 to 448, y 208 to 236; its value box takes the right 80 pixels.
    pressAt ({ 160, 222 });

    EXPECT_TRUE (pumpUntil ([&] { return toneLevel->getValue() < 0.1f; }, 10.0)) << "tone level " << toneLevel->getValue();
}

int main (int argc, char** argv)
{
    XScreen::ignoreXErrors();
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
