/*
 * Tests the plug-in window opened as a host opens it, on an X desktop. The tests cover the
 * accessible texts, roles and focus of each control, the look of labels and sliders and their
 * value boxes, sliders and parameters following each other from every source, the fixed layout,
 * the background colour, and teardown order. The children table lists each control bottom to top
 * with its expected texts and its bounds at two window heights, and most tests find controls
 * through it by accessible title. The fixture opens and closes one editor per test and reads or
 * sets parameters in real units.
 */
#include "EditorTestAccess.h"
#include "KestruneAudioProcessor.h"
#include "KestruneAudioProcessorEditor.h"
#include "WindowTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using Access = KestruneEditorTestAccess;

// Parameter values pass through skewed normalised ranges in single precision.
#define EXPECT_CLOSE(actual, expected) EXPECT_NEAR ((actual), (expected), 1.0e-5 * std::max (1.0, std::abs ((double) (expected))))

namespace
{
// Expected as both the window's title and its description; its help text is expected to be empty.
const juce::String windowText ("Kestrune. Cassette head azimuth alignment plugin. The plugin replaces the input with a "
                               "guidance tone whose pitch and stereo position track the inter-channel delay between "
                               "the deck's left and right channels.");

enum class Kind { label, button, slider };

// One row of the children table; fields that do not apply to a row's kind hold empty strings or
// null.
struct ExpectedChild
{
    Kind kind;
    const char* text;            // accessible title, description and help
    const char* shown;           // label or button text, as the window opens
    const char* suffix;          // sliders: value suffix
    const char* parameterId;     // sliders
    const char* defaultValueText;
    // At 100 pixels high, every control below the status label gets zero height at y 88.
    juce::Rectangle<int> bounds;        // at 460 x 330
    juce::Rectangle<int> boundsAt100;   // at 460 x 100
};

// The window's children, bottom to top.
const ExpectedChild children[] = {
    { Kind::label,
      "Azimuth alignment error in microseconds. Zero means the head matches the angle this tape was recorded at. "
      "Positive means the right channel leads; negative means the left channel leads. Smaller magnitudes are better.",
      "Error: --", "", nullptr, nullptr, { 12, 12, 436, 48 }, { 12, 12, 436, 48 } },
    { Kind::label,
      "Azimuth calibration status. Says which delay reading corresponds to correct azimuth on the tape currently loaded.",
      "Not calibrated - aiming at zero delay", "", nullptr, nullptr, { 12, 66, 436, 24 }, { 12, 66, 436, 22 } },
    { Kind::button,
      "Calibrate azimuth for this tape. Press, then turn the azimuth control slowly across its whole range while the "
      "tape plays, then press again to finish.",
      "Calibrate this tape", "", nullptr, nullptr, { 12, 96, 220, 30 }, { 12, 88, 220, 0 } },
    { Kind::label, "Analysis cutoff in Hertz", "Cutoff (Hz)", "", nullptr, nullptr,
      { 12, 136, 140, 28 }, { 12, 88, 140, 0 } },
    { Kind::slider, "Analysis cutoff in Hertz. Frequencies below this contribute nothing to the reading.",
      "", " Hz", "cutoff", "6000 Hz", { 152, 136, 296, 28 }, { 152, 88, 296, 0 } },
    { Kind::label, "Smoothing time in seconds", "Smoothing (s)", "", nullptr, nullptr,
      { 12, 172, 140, 28 }, { 12, 88, 140, 0 } },
    { Kind::slider,
      "Smoothing time in seconds. Time of the delay estimate. Longer values give a steadier reading but respond more "
      "slowly when you turn the screw.",
      "", " s", "smoothing", "0.250 s", { 152, 172, 296, 28 }, { 152, 88, 296, 0 } },
    { Kind::label, "Guidance tone level", "Tone level", "", nullptr, nullptr,
      { 12, 208, 140, 28 }, { 12, 88, 140, 0 } },
    { Kind::slider, "Guidance tone level.", "", "", "sonifyGain", "0.400", { 152, 208, 296, 28 }, { 152, 88, 296, 0 } },
};

// Finds a direct child by accessible title, or null if there is none. The first match wins, so the
// table's titles need to be distinct.
juce::Component* findChild (juce::Component& parent, const juce::String& title)
{
    for (auto* child : parent.getChildren())
        if (child->getTitle() == title)
            return child;

    return nullptr;
}

// Looks the slider up by the row's accessible text and checks in debug builds that it is a slider.
juce::Slider& sliderFor (juce::Component& editor, const ExpectedChild& expected)
{
    auto* slider = dynamic_cast<juce::Slider*> (findChild (editor, expected.text));
    jassert (slider != nullptr);
    return *slider;
}

// Returns the slider's first Label child, which the tests treat as its value box.
juce::Label* valueBoxOf (juce::Slider& slider)
{
    for (auto* child : slider.getChildren())
        if (auto* box = dynamic_cast<juce::Label*> (child))
            return box;

    return nullptr;
}

// Returns pointers into the static table in table order: cutoff, smoothing, then tone level.
std::vector<const ExpectedChild*> sliderSpecs()
{
    std::vector<const ExpectedChild*> result;

    for (const auto& expected : children)
        if (expected.kind == Kind::slider)
            result.push_back (&expected);

    return result;
}

// Counts every change of a parameter, whichever thread makes it.
struct ChangeCounter : juce::AudioProcessorParameter::Listener
{
    // Counts value changes only; gesture begin and end are ignored.
    void parameterValueChanged (int, float) override   { ++changes; }
    void parameterGestureChanged (int, bool) override  {}

    // Atomic because a listener runs on whichever thread changed the parameter.
    std::atomic<int> changes { 0 };
};

class EditorWindow : public ::testing::Test
{
protected:
    // Runs once for the whole suite; an assertion failing here fails every test in it.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE (xDisplayIsAvailable()) << "The window tests need an X display: run them under xvfb-run -a.";
        ignoreXErrors();
    }

    // Closing in TearDown tells the processor about the editor's deletion even when a test stops
    // early on a failed assertion.
    void TearDown() override
    {
        close();
    }

    // Opens the window the way JUCE's VST3 wrapper does, on the desktop so that
    // JUCE creates accessibility handlers.
    KestruneAudioProcessorEditor& open()
    {
        // createEditorIfNeeded also makes the processor hold the editor as its active one, which
        // the reopening test checks.
        auto* created = processor.createEditorIfNeeded();
        editor.reset (dynamic_cast<KestruneAudioProcessorEditor*> (created));
        jassert (editor != nullptr);

        // Without a desktop peer JUCE creates no accessibility handlers, and the double-click test
        // would have no peer to send mouse events through.
        editor->addToDesktop (0);
        editor->setVisible (true);
        return *editor;
    }

    void close()
    {
        if (editor != nullptr)
        {
            // The processor is told before the editor is destroyed, so afterwards getActiveEditor
            // returns null instead of a deleted window.
            processor.editorBeingDeleted (editor.get());
            editor.reset();
        }
    }

    // Converts the parameter's normalised value through its range into real units, for example Hz
    // for the cutoff.
    float parameterValue (const char* id)
    {
        auto* parameter = processor.parameters.getParameter (id);
        return parameter->convertFrom0to1 (parameter->getValue());
    }

    // Converts a real-unit value to normalised form and sets it the way automation does, notifying
    // the host and listeners.
    void setParameter (const char* id, float value)
    {
        auto* parameter = processor.parameters.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    KestruneAudioProcessor processor;
    std::unique_ptr<KestruneAudioProcessorEditor> editor;
};
} // namespace

//==============================================================================
TEST_F (EditorWindow, EveryControlCarriesItsAccessibleTextsRoleAndFocus)
{
    auto& window = open();

    EXPECT_EQ (window.getTitle(), windowText);
    EXPECT_EQ (window.getDescription(), windowText);
    EXPECT_EQ (window.getHelpText(), juce::String());
    // The window itself takes keyboard focus; labels among its children do not.
    EXPECT_TRUE (window.getWantsKeyboardFocus());

    auto* windowHandler = window.getAccessibilityHandler();
    ASSERT_NE (windowHandler, nullptr);
    EXPECT_EQ (windowHandler->getTitle(), windowText);
    EXPECT_EQ (windowHandler->getDescription(), windowText);
    EXPECT_EQ (windowHandler->getHelp(), juce::String());

    // Bottom to top, as added.
    ASSERT_EQ (window.getNumChildComponents(), (int) std::size (children));

    // Children are indexed in z-order, so child i must match row i of the table.
    for (size_t i = 0; i < std::size (children); ++i)
    {
        const auto& expected = children[i];
        auto* child = window.getChildComponent ((int) i);
        SCOPED_TRACE (expected.text);

        EXPECT_EQ (child->getTitle(), expected.text);
        EXPECT_EQ (child->getDescription(), expected.text);
        EXPECT_EQ (child->getHelpText(), expected.text);
        EXPECT_TRUE (child->isAccessible());
        EXPECT_TRUE (child->isVisible());
        // Only buttons and sliders take keyboard focus.
        EXPECT_EQ (child->getWantsKeyboardFocus(), expected.kind != Kind::label);

        auto* handler = child->getAccessibilityHandler();
        ASSERT_NE (handler, nullptr);
        EXPECT_EQ (handler->getDescription(), expected.text);

        switch (expected.kind)
        {
            case Kind::label:
                EXPECT_EQ (handler->getRole(), juce::AccessibilityRole::label);
                // JUCE 7's label handler reports the shown text as the title.
                EXPECT_EQ (handler->getTitle(), expected.shown);
                EXPECT_EQ (dynamic_cast<juce::Label&> (*child).getText(), expected.shown);
                break;

            case Kind::button:
                EXPECT_EQ (handler->getRole(), juce::AccessibilityRole::button);
                EXPECT_EQ (handler->getTitle(), expected.text);
                EXPECT_EQ (dynamic_cast<juce::Button&> (*child).getButtonText(), expected.shown);
                break;

            case Kind::slider:
                EXPECT_EQ (handler->getRole(), juce::AccessibilityRole::slider);
                EXPECT_EQ (handler->getTitle(), expected.text);
                // A slider must offer a writable value whose text is the row's default, for
                // example 6000 Hz for the cutoff.
                ASSERT_NE (handler->getValueInterface(), nullptr);
                EXPECT_FALSE (handler->getValueInterface()->isReadOnly());
                EXPECT_EQ (handler->getValueInterface()->getCurrentValueAsString(), expected.defaultValueText);
                break;
        }
    }
}

TEST_F (EditorWindow, LabelsAndSlidersHaveTheirLookAndValueBoxes)
{
    auto& window = open();

    for (const auto& expected : children)
    {
        SCOPED_TRACE (expected.text);
        auto* child = findChild (window, expected.text);
        ASSERT_NE (child, nullptr);

        // The two casts are checked independently, so each child gets the checks for whichever
        // kind it turns out to be.
        if (auto* label = dynamic_cast<juce::Label*> (child))
        {
            EXPECT_EQ (label->getJustificationType(), juce::Justification (juce::Justification::centredLeft));
            EXPECT_FALSE (label->isEditable());
        }

        if (auto* slider = dynamic_cast<juce::Slider*> (child))
        {
            EXPECT_EQ (slider->getSliderStyle(), juce::Slider::LinearHorizontal);
            EXPECT_EQ (slider->getTextBoxPosition(), juce::Slider::TextBoxRight);
            EXPECT_TRUE (slider->isTextBoxEditable());
            EXPECT_EQ (slider->getTextBoxWidth(), 80);
            EXPECT_EQ (slider->getTextBoxHeight(), 22);
            EXPECT_EQ (slider->getTextValueSuffix(), expected.suffix);

            // The value box sits at the right end of the track.
            auto* box = valueBoxOf (*slider);
            ASSERT_NE (box, nullptr);
            // The box is 80 by 22 at the right end of the 296-wide slider, so x is 216; y 3
            // centres it in the 28-high row.
            EXPECT_EQ (box->getBounds(), juce::Rectangle<int> (296 - 80, 3, 80, 22));
            EXPECT_EQ (box->getText(), expected.defaultValueText);
        }
    }
}

TEST_F (EditorWindow, OpeningTheWindowChangesNoParameter)
{
    struct Setting { const char* id; float value; };
    // Values away from the defaults, so the check below shows the sliders read the parameters
    // rather than keeping their own defaults.
    const Setting settings[] = { { "cutoff", 2500.0f }, { "smoothing", 1.25f }, { "sonifyGain", 0.75f } };

    for (const auto& setting : settings)
        setParameter (setting.id, setting.value);

    // The listeners are attached after the settings, so those three changes are not counted; any
    // later count comes from opening the window.
    ChangeCounter counters[std::size (settings)];
    float before[std::size (settings)];

    for (size_t i = 0; i < std::size (settings); ++i)
    {
        before[i] = processor.parameters.getParameter (settings[i].id)->getValue();
        processor.parameters.getParameter (settings[i].id)->addListener (&counters[i]);
    }

    auto& window = open();
    // Pumping lets any asynchronous update posted while the window opens run before the counts are
    // read.
    pumpMessagesFor (200);

    for (size_t i = 0; i < std::size (settings); ++i)
    {
        auto* parameter = processor.parameters.getParameter (settings[i].id);
        SCOPED_TRACE (settings[i].id);
        EXPECT_EQ (counters[i].changes.load(), 0);
        EXPECT_EQ (parameter->getValue(), before[i]);
        parameter->removeListener (&counters[i]);
    }

    // The sliders show the values the parameters already had.
    const auto sliders = sliderSpecs();

    // settings and sliderSpecs share the same order, cutoff, smoothing and tone level, so index i
    // pairs a setting with its slider.
    for (size_t i = 0; i < sliders.size(); ++i)
        EXPECT_NEAR (sliderFor (window, *sliders[i]).getValue(), settings[i].value, 1.0e-6 * settings[i].value)
            << sliders[i]->parameterId;

    // The boxes show the cutoff with no decimals, the smoothing with three, and the gain with
    // three and no suffix.
    EXPECT_EQ (valueBoxOf (sliderFor (window, *sliders[0]))->getText(), "2500 Hz");
    EXPECT_EQ (valueBoxOf (sliderFor (window, *sliders[1]))->getText(), "1.250 s");
    EXPECT_EQ (valueBoxOf (sliderFor (window, *sliders[2]))->getText(), "0.750");
}

TEST_F (EditorWindow, SlidersAndParametersFollowEachOther)
{
    struct Case
    {
        const char* id;
        float dragged, typedValue, fromHost, fromHostThread, defaultValue;
        const char* typed;
    };

    // Each row gives a dragged value, a typed text and the value it parses to, a host value set on
    // the message thread, a value set from another thread, and the default that a double-click
    // must restore.
    const Case cases[] = {
        { "cutoff", 3000.0f, 1234.0f, 9000.0f, 15000.0f, 6000.0f, "1234 Hz" },
        { "smoothing", 0.5f, 1.5f, 0.125f, 2.0f, 0.25f, "1.5 s" },
        { "sonifyGain", 0.25f, 0.875f, 1.0f, 0.0f, 0.4f, "0.875" },
    };

    auto& window = open();
    const auto sliders = sliderSpecs();

    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        auto& slider = sliderFor (window, *sliders[i]);
        SCOPED_TRACE (c.id);
        // Guards the pairing of each case with its table slider by parameter id.
        ASSERT_STREQ (sliders[i]->parameterId, c.id);

        // The user moves the slider.
        slider.setValue (c.dragged, juce::sendNotificationSync);
        EXPECT_CLOSE (parameterValue (c.id), c.dragged);

        // The user types into the value box, with or without the unit.
        valueBoxOf (slider)->setText (c.typed, juce::sendNotificationSync);
        // The typed text must reach both the parameter and the slider; 1234 Hz, for example,
        // parses to 1234.
        EXPECT_CLOSE (parameterValue (c.id), c.typedValue);
        EXPECT_CLOSE ((float) slider.getValue(), c.typedValue);

        // Automation or a restored state on the message thread...
        setParameter (c.id, c.fromHost);
        // A change made on the message thread reaches the slider without any pumping.
        EXPECT_CLOSE ((float) slider.getValue(), c.fromHost);

        // ...and from the host's audio thread, which reaches the slider through the message loop.
        std::thread hostThread ([&] { setParameter (c.id, c.fromHostThread); });
        // Joining only ends the host thread. The slider is checked after pumping, because the
        // change reaches it through the message loop.
        hostThread.join();
        pumpMessagesFor (100);
        EXPECT_CLOSE ((float) slider.getValue(), c.fromHostThread);
        EXPECT_CLOSE (parameterValue (c.id), c.fromHostThread);
    }

    // A restored state moves every slider.
    juce::MemoryBlock state;
    {
        // A separate processor produces a saved state holding three new values; it is destroyed
        // before this processor loads that state.
        KestruneAudioProcessor other;
        other.parameters.getParameter ("cutoff")->setValueNotifyingHost (other.parameters.getParameter ("cutoff")->convertTo0to1 (4321.0f));
        other.parameters.getParameter ("smoothing")->setValueNotifyingHost (other.parameters.getParameter ("smoothing")->convertTo0to1 (0.75f));
        other.parameters.getParameter ("sonifyGain")->setValueNotifyingHost (other.parameters.getParameter ("sonifyGain")->convertTo0to1 (0.5f));
        other.getStateInformation (state);
    }

    // Loading the state changes all three parameters at once; the pump then lets the sliders catch
    // up.
    processor.setStateInformation (state.getData(), (int) state.getSize());
    pumpMessagesFor (100);

    EXPECT_CLOSE ((float) sliderFor (window, *sliders[0]).getValue(), 4321.0f);
    EXPECT_CLOSE ((float) sliderFor (window, *sliders[1]).getValue(), 0.75f);
    EXPECT_CLOSE ((float) sliderFor (window, *sliders[2]).getValue(), 0.5f);

    // A real double-click on each track, through the window's peer, returns to the default.
    auto* peer = window.getPeer();
    ASSERT_NE (peer, nullptr);

    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        auto& slider = sliderFor (window, *sliders[i]);
        SCOPED_TRACE (c.id);

        // 30 pixels in and 14 down lands on each slider's track at mid height of its 28-high row,
        // well left of the value box at x 216.
        const auto onTrack = slider.getBounds().toFloat().getTopLeft() + juce::Point<float> (30.0f, 14.0f);
        // Two press-release pairs 100 ms apart, each press held 20 ms, make up the double-click.
        auto time = juce::Time::currentTimeMillis();

        for (int click = 0; click < 2; ++click)
        {
            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, onTrack,
                                    juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                                    juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, time);
            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, onTrack, juce::ModifierKeys(),
                                    juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, time + 20);
            time += 100;

            // The first click moves the thumb to where it landed, away from the default.
            if (click == 0)
            {
                // Checking that the first click moved away from the default shows that the final
                // value comes from the double-click, not from where the click happened to land.
                EXPECT_NE (parameterValue (c.id), c.defaultValue);
            }
        }

        EXPECT_CLOSE (parameterValue (c.id), c.defaultValue);
        EXPECT_CLOSE ((float) slider.getValue(), c.defaultValue);
    }
}

//==============================================================================
TEST_F (EditorWindow, ControlsLieInOneFixedColumn)
{
    auto& window = open();

    EXPECT_EQ (window.getWidth(), 460);
    EXPECT_EQ (window.getHeight(), 330);
    // The window is fixed at 460 by 330, and all the table's first bounds assume that size.
    EXPECT_FALSE (window.isResizable());

    for (const auto& expected : children)
        EXPECT_EQ (findChild (window, expected.text)->getBounds(), expected.bounds) << expected.text;

    // Were the window ever squeezed, removals take only what is left.
    window.setSize (460, 100);

    for (const auto& expected : children)
    {
        // At 100 high the error label keeps 48 and the status label shrinks to 22. Every later
        // control sits at y 88 with zero height, never a negative size.
        const auto bounds = findChild (window, expected.text)->getBounds();
        EXPECT_EQ (bounds, expected.boundsAt100) << expected.text;
        EXPECT_GE (bounds.getWidth(), 0);
        EXPECT_GE (bounds.getHeight(), 0);
    }
}

TEST_F (EditorWindow, BackgroundIsTheLookAndFeelsWindowColour)
{
    auto& window = open();

    // A second look-and-feel with the light scheme, so the background check covers two different
    // window colours.
    juce::LookAndFeel_V4 light (juce::LookAndFeel_V4::getLightColourScheme());
    const bool useLight[] = { false, true };

    for (const bool useLightScheme : useLight)
    {
        // Passing null returns the window to its default look-and-feel.
        window.setLookAndFeel (useLightScheme ? &light : nullptr);
        const auto expected = window.getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
        // The snapshot includes the children and is drawn at scale 1, so each pixel maps to one
        // window coordinate.
        const auto snapshot = window.createComponentSnapshot (window.getLocalBounds(), true, 1.0f);
        SCOPED_TRACE (useLightScheme ? "light scheme" : "default scheme");

        ASSERT_EQ (snapshot.getWidth(), 460);
        ASSERT_EQ (snapshot.getHeight(), 330);

        // Only pixels outside every child's bounds are compared, and each of them must match the
        // background colour exactly.
        int checked = 0, wrong = 0;

        for (int y = 0; y < snapshot.getHeight(); ++y)
        {
            for (int x = 0; x < snapshot.getWidth(); ++x)
            {
                bool underControl = false;

                for (auto* child : window.getChildren())
                    underControl = underControl || child->getBounds().contains (x, y);

                if (! underControl)
                {
                    ++checked;
                    wrong += snapshot.getPixelAt (x, y).getARGB() != expected.getARGB() ? 1 : 0;
                }
            }
        }

        // More than a third of the window must have been checked, so the test cannot pass by
        // skipping nearly every pixel.
        EXPECT_GT (checked, 460 * 330 / 3);
        EXPECT_EQ (wrong, 0);

        // The controls draw something of their own.
        const auto button = findChild (window, children[2].text)->getBounds();
        bool buttonDrawn = false;

        for (int x = button.getX(); x < button.getRight() && ! buttonDrawn; ++x)
            buttonDrawn = snapshot.getPixelAt (x, button.getCentreY()).getARGB() != expected.getARGB();

        EXPECT_TRUE (buttonDrawn);

        if (! useLightScheme)
        {
            // The default-scheme snapshot is written as editor.png in the test artifact directory,
            // after any earlier file there is deleted.
            const auto directory = juce::File (KESTRUNE_TEST_ARTIFACT_DIR);
            ASSERT_TRUE (directory.createDirectory());
            const auto file = directory.getChildFile ("editor.png");
            file.deleteFile();
            juce::FileOutputStream stream (file);
            ASSERT_TRUE (stream.openedOk());
            EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (snapshot, stream));
        }
    }

    // Detaches the light look-and-feel before it goes out of scope at the end of the test.
    window.setLookAndFeel (nullptr);
}

//==============================================================================
TEST_F (EditorWindow, TeardownStopsTheTimerBeforeAnyControlGoes)
{
    // Records each child's title as it is deleted, and whether the window's timer was still
    // running at that moment.
    struct DeletionWatcher : juce::ComponentListener
    {
        void componentBeingDeleted (juce::Component& component) override
        {
            deleted.add (component.getTitle());
            timerRunningAtDeletion.push_back (timer->isTimerRunning());
        }

        juce::Timer* timer = nullptr;
        juce::StringArray deleted;
        std::vector<bool> timerRunningAtDeletion;
    };

    auto& window = open();
    auto& timer = Access::timer (window);
    EXPECT_TRUE (timer.isTimerRunning());
    // The window ticks every 50 ms.
    EXPECT_EQ (timer.getTimerInterval(), 50);

    DeletionWatcher watcher;
    watcher.timer = &timer;

    for (auto* child : window.getChildren())
        child->addComponentListener (&watcher);

    // Let ticks fall due without running them, so that some are pending at close.
    pumpMessagesFor (120);
    // Sleeping without pumping lets more ticks fall due, so some are still queued when the window
    // closes.
    juce::Thread::sleep (120);
    close();
    pumpMessagesFor (120);

    // Members go in reverse declaration order, after the timer has stopped.
    const juce::StringArray expectedOrder { children[7].text, children[5].text, children[3].text,
                                            children[8].text, children[6].text, children[4].text,
                                            children[2].text, children[1].text, children[0].text };
    // Matches members declared as error label, status label, button, the three sliders and then
    // the three text labels, destroyed in reverse.
    EXPECT_EQ (watcher.deleted, expectedOrder);
    // Every child must have reported its deletion exactly once.
    ASSERT_EQ (watcher.timerRunningAtDeletion.size(), std::size (children));

    for (size_t i = 0; i < watcher.timerRunningAtDeletion.size(); ++i)
        EXPECT_FALSE (watcher.timerRunningAtDeletion[i]) << watcher.deleted[(int) i];
}

TEST_F (EditorWindow, EachOpeningStartsAfreshAndClosingLeavesACalibrationRunning)
{
    // A calibration already running with a saved target, as if it had been started under an
    // earlier window.
    processor.calibrating = true;
    processor.targetDelayUs = 12.5f;
    processor.azimuthCalibrated = true;

    // The first window reaches some state of its own.
    {
        auto& first = open();
        EXPECT_EQ (processor.getActiveEditor(), &first);
        pumpMessagesFor (120);

        for (int i = 0; i < 100; ++i)
            Access::gradeTracker (first).update (3.0f, 100.0f);

        // 100 updates at 3 us move the grade off its initial 5, so a grade of 5 in the second
        // window shows that it has a fresh tracker.
        ASSERT_NE (Access::gradeTracker (first).grade, 5);
        // Per-window state set by hand, which a new window must not inherit.
        Access::lastAnnouncedStatus (first) = "Calibrating. Turn the azimuth control slowly across its whole range, then press finish.";
        // Sweep state kept on the processor, which must survive the window closing.
        processor.calibrationStartMs = 1234.5;
        processor.lastAnnouncedSweepUs = 150.0f;
        Access::errorLabel (first).setText ("Error: 3.0 us  (Excellent alignment)", juce::dontSendNotification);
        Access::calibrateButton (first).setButtonText ("Finish calibration");
        close();
    }

    EXPECT_EQ (processor.getActiveEditor(), nullptr);
    // Closing the window neither stops the calibration nor changes the target.
    EXPECT_TRUE (processor.calibrating);
    EXPECT_CLOSE (processor.targetDelayUs.load(), 12.5f);
    EXPECT_TRUE (processor.azimuthCalibrated.load());

    auto& second = open();
    EXPECT_EQ (processor.getActiveEditor(), &second);

    const auto& tracker = Access::gradeTracker (second);
    EXPECT_EQ (tracker.grade, 5);
    EXPECT_EQ (tracker.side, 0);
    EXPECT_FALSE (tracker.hasCommittedGrade());
    EXPECT_EQ (tracker.getRingFilled(), 0);
    EXPECT_TRUE (Access::lastAnnouncedStatus (second).isEmpty());
    EXPECT_EQ (Access::errorLabel (second).getText(), "Error: --");

    // The sweep's own record stays with the processor, and the new window offers to finish it.
    EXPECT_EQ (processor.calibrationStartMs, 1234.5);
    EXPECT_EQ (processor.lastAnnouncedSweepUs, 150.0f);
    EXPECT_EQ (Access::calibrateButton (second).getButtonText(), "Finish calibration");
    // The new window reports the running sweep at once, from the points recorded so far: none,
    // hence 0 us and 0 samples.
    EXPECT_EQ (Access::statusLabel (second).getText(), "Calibrating: swept 0 us, 0 samples");
    // This fixture leaves the timer running, unlike CalibrationWindow, which stops it.
    EXPECT_TRUE (Access::timer (second).isTimerRunning());

    close();
    EXPECT_TRUE (processor.calibrating);
}
