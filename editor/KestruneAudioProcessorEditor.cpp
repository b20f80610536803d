#include "KestruneAudioProcessorEditor.h"

#include "Announcements.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// Screen readers get the same text as title, description and help, so whichever
// one a reader speaks, the user hears what the control is for.
void setUpLabel (juce::Label& label, const juce::String& text)
{
    label.setTitle (text);
    label.setDescription (text);
    label.setHelpText (text);
    label.setAccessible (true);
    label.setJustificationType (juce::Justification::centredLeft);
}

void setUpSlider (juce::Slider& slider, const juce::String& text)
{
    slider.setTitle (text);
    slider.setDescription (text);
    slider.setHelpText (text);
    slider.setAccessible (true);

    // Keyboard users must be able to reach every slider; JUCE's default is no focus.
    slider.setWantsKeyboardFocus (true);
    slider.setSliderStyle (juce::Slider::LinearHorizontal);
    slider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 80, 22);
}
} // namespace

//==============================================================================
KestruneAudioProcessorEditor::KestruneAudioProcessorEditor (KestruneAudioProcessor& processor)
    : juce::AudioProcessorEditor (processor),
      processorRef (processor),
      lastSeenSnapshotCount (processor.snapshotCount.load (std::memory_order_relaxed))
{
    setWantsKeyboardFocus (true);

    const juce::String windowText ("Kestrune. Cassette head azimuth alignment plugin. The plugin replaces the input with a "
                                   "guidance tone whose pitch and stereo position track the inter-channel delay between "
                                   "the deck's left and right channels.");
    setTitle (windowText);
    setDescription (windowText);

    setUpLabel (errorLabel, "Azimuth alignment error in microseconds. Zero means the head matches the angle this tape "
                            "was recorded at. Positive means the right channel leads; negative means the left channel "
                            "leads. Smaller magnitudes are better.");
    errorLabel.setText ("Error: --", juce::dontSendNotification);
    addAndMakeVisible (errorLabel);

    setUpLabel (statusLabel, "Azimuth calibration status. Says which delay reading corresponds to correct azimuth on "
                             "the tape currently loaded.");
    // What the processor holds now, so that a window opened during a sweep or after a
    // calibration never shows the not-calibrated text, not even until its first tick.
    statusLabel.setText (calibrationStatusText(), juce::dontSendNotification);
    addAndMakeVisible (statusLabel);

    const juce::String calibrateText ("Calibrate azimuth for this tape. Press, then turn the azimuth control slowly "
                                      "across its whole range while the tape plays, then press again to finish.");
    calibrateButton.setTitle (calibrateText);
    calibrateButton.setDescription (calibrateText);
    calibrateButton.setHelpText (calibrateText);
    calibrateButton.setAccessible (true);
    calibrateButton.setWantsKeyboardFocus (true);
    // A window opened again while a sweep runs must offer to finish it.
    calibrateButton.setButtonText (processorRef.calibrating ? "Finish calibration" : "Calibrate this tape");
    calibrateButton.onClick = [this] { onCalibrateClicked(); };
    addAndMakeVisible (calibrateButton);

    struct Row
    {
        juce::Label& label;
        const char* labelText;
        const char* caption;
        juce::Slider& slider;
        const char* sliderText;
        const char* suffix;
        std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>& attachment;
        const char* parameterId;
    };

    const Row rows[] = {
        { cutoffLabel, "Analysis cutoff in Hertz", "Cutoff (Hz)",
          cutoffSlider, "Analysis cutoff in Hertz. Frequencies below this contribute nothing to the reading.",
          " Hz", cutoffAttachment, ParameterIds::cutoff },
        { smoothingLabel, "Smoothing time in seconds", "Smoothing (s)",
          smoothingSlider, "Smoothing time in seconds. Time of the delay estimate. Longer values give a steadier "
                           "reading but respond more slowly when you turn the screw.",
          " s", smoothingAttachment, ParameterIds::smoothing },
        { toneLabel, "Guidance tone level", "Tone level",
          toneSlider, "Guidance tone level.",
          nullptr, toneAttachment, ParameterIds::sonifyGain },
    };

    for (const auto& row : rows)
    {
        setUpLabel (row.label, row.labelText);
        row.label.setText (row.caption, juce::dontSendNotification);
        addAndMakeVisible (row.label);

        setUpSlider (row.slider, row.sliderText);

        if (row.suffix != nullptr)
            row.slider.setTextValueSuffix (row.suffix);

        addAndMakeVisible (row.slider);
        row.attachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (processorRef.parameters,
                                                                                                 row.parameterId,
                                                                                                 row.slider);
    }

    // Fixed size: the layout is one column and never reflows.
    setSize (460, 330);
    startTimer (50);
}

KestruneAudioProcessorEditor::~KestruneAudioProcessorEditor()
{
    // No tick may reach controls that are being torn down.
    stopTimer();
}

//==============================================================================
void KestruneAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}

void KestruneAudioProcessorEditor::resized()
{
    // Rectangle removals never take more than is left, so a smaller window only
    // squeezes the lower controls to nothing.
    auto area = getLocalBounds().reduced (12);

    errorLabel.setBounds (area.removeFromTop (48));
    area.removeFromTop (6);
    statusLabel.setBounds (area.removeFromTop (24));
    area.removeFromTop (6);
    calibrateButton.setBounds (area.removeFromTop (30).removeFromLeft (220));
    area.removeFromTop (10);

    auto layOutRow = [&area] (juce::Label& label, juce::Slider& slider)
    {
        auto row = area.removeFromTop (28);
        label.setBounds (row.removeFromLeft (140));
        slider.setBounds (row);
        area.removeFromTop (8);
    };

    layOutRow (cutoffLabel, cutoffSlider);
    layOutRow (smoothingLabel, smoothingSlider);
    layOutRow (toneLabel, toneSlider);
}

//==============================================================================
void KestruneAudioProcessorEditor::timerCallback()
{
    updateCalibrationStatus();
    updateErrorReadout();
}

KestruneAudioProcessorEditor::SweepProgress KestruneAudioProcessorEditor::sweepProgress() const
{
    const auto& solver = processorRef.sweepSolver;
    SweepProgress progress;
    progress.rangeUs = solver.getSweptRangeUs();
    progress.count = static_cast<int> (std::min<size_t> (solver.pointDelaysUs.size(),
                                                         static_cast<size_t> (std::numeric_limits<int>::max())));
    progress.enough = progress.rangeUs >= 150.0f && progress.count >= 40;
    return progress;
}

juce::String KestruneAudioProcessorEditor::calibrationStatusText() const
{
    if (processorRef.calibrating)
    {
        const auto progress = sweepProgress();
        juce::String status ("Calibrating: swept ");
        status << juce::String (static_cast<double> (progress.rangeUs), 0) << " us, " << juce::String (progress.count) << " samples";

        if (progress.enough)
            status << " - enough, finish when ready";

        return status;
    }

    if (processorRef.azimuthCalibrated.load (std::memory_order_relaxed))
        return "Calibrated: correct azimuth reads "
               + juce::String (static_cast<double> (processorRef.targetDelayUs.load (std::memory_order_relaxed)), 1) + " us";

    return "Not calibrated - aiming at zero delay";
}

void KestruneAudioProcessorEditor::updateCalibrationStatus()
{
    if (! processorRef.calibrating)
    {
        statusLabel.setText (calibrationStatusText(), juce::dontSendNotification);
        return;
    }

    // A refused offer is simply made again at the next tick.
    const double secondsSinceStart = (juce::Time::getMillisecondCounterHiRes() - processorRef.calibrationStartMs) * 0.001;
    processorRef.sampleSweepPoint (secondsSinceStart);

    statusLabel.setText (calibrationStatusText(), juce::dontSendNotification);

    // Progress is spoken in 50 us steps, each at most once per sweep whichever window
    // is open, and only the highest when one tick passes several.
    const auto progress = sweepProgress();
    const float stepUs = std::floor (progress.rangeUs / 50.0f) * 50.0f;

    if (stepUs > processorRef.lastAnnouncedSweepUs && stepUs >= 50.0f)
    {
        processorRef.lastAnnouncedSweepUs = stepUs;
        announce (processorRef.osaraOutputMessage,
                  "Swept " + juce::String (static_cast<double> (stepUs), 0)
                      + (progress.enough ? " microseconds. Enough range - keep going or finish." : " microseconds. Keep turning."),
                  this);
    }
}

bool KestruneAudioProcessorEditor::measurementIsFresh()
{
    const auto now = juce::Time::getMillisecondCounterHiRes();
    const auto count = processorRef.snapshotCount.load (std::memory_order_relaxed);

    if (count != lastSeenSnapshotCount)
    {
        lastSeenSnapshotCount = count;
        lastSnapshotChangeMs = now;
    }

    return now - lastSnapshotChangeMs <= freshMeasurementMs;
}

void KestruneAudioProcessorEditor::updateErrorReadout()
{
    // One load serves both the tracker and the text, so they never disagree.
    const float errorUs = processorRef.errorUs.load (std::memory_order_relaxed);
    const juce::String errorText = "Error: " + juce::String (static_cast<double> (errorUs), 1) + " us  (";
    const bool fresh = measurementIsFresh();

    if (processorRef.calibrating)
    {
        // Turning the screw across its range is not alignment: grade afresh afterwards.
        gradeTracker.reset();
        errorLabel.setText (errorText + "calibrating)", juce::dontSendNotification);
        return;
    }

    // Silence, unrelated channels or a host that has stopped processing leave a
    // reading that means nothing: grading it would report alignment that is not there.
    if (! fresh || ! processorRef.toneGateOpen.load (std::memory_order_relaxed))
    {
        gradeTracker.reset();
        errorLabel.setText ("Error: --", juce::dontSendNotification);
        return;
    }

    const bool announcementDue = gradeTracker.update (errorUs, 100.0f);
    const auto description = describeGrade (gradeTracker.grade, gradeTracker.side);
    errorLabel.setText (errorText + description + ")", juce::dontSendNotification);

    if (announcementDue)
        announce (processorRef.osaraOutputMessage, description + ".", this);
}

juce::String KestruneAudioProcessorEditor::describeGrade (int grade, int side)
{
    juce::String description (getGradeName (grade));

    if (side < 0)
        description << ", left side";
    else if (side > 0)
        description << ", right side";

    return description;
}

void KestruneAudioProcessorEditor::onCalibrateClicked()
{
    // The processor's flag decides, not the button text.
    if (processorRef.calibrating)
    {
        const auto result = processorRef.finishCalibration();
        calibrateButton.setButtonText ("Calibrate this tape");
        gradeTracker.reset();
        setStatus (describeSweepResult (result));
        return;
    }

    if (! processorRef.startCalibration())
    {
        setStatus ("Cannot calibrate yet - start playback first.");
        return;
    }

    calibrateButton.setButtonText ("Finish calibration");
    setStatus ("Calibrating. Turn the azimuth control slowly across its whole range, then press finish.");
}

void KestruneAudioProcessorEditor::setStatus (const juce::String& text)
{
    statusLabel.setText (text, juce::dontSendNotification);

    // The timer overwrites the line at its next tick, so a repeated press would
    // otherwise say the same thing again and again.
    if (text != lastAnnouncedStatus)
    {
        lastAnnouncedStatus = text;
        announce (processorRef.osaraOutputMessage, text, this);
    }
}

juce::String KestruneAudioProcessorEditor::describeSweepResult (const SweepResult& result)
{
    if (result.ok)
        return "Calibrated. Correct azimuth is at " + juce::String (static_cast<double> (result.targetDelayUs), 1)
               + " us, plus or minus " + juce::String (static_cast<double> (result.plusMinusUs), 0)
               + ". Now align until the tone peaks.";

    return "Calibration failed: " + juce::String (result.message) + ". Swept "
           + juce::String (static_cast<double> (result.sweptUs), 0) + " microseconds over "
           + juce::String (static_cast<int> (result.pointsUsed)) + " samples. Nothing changed.";
}
