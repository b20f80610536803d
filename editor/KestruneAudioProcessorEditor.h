#pragma once

#include "AlignmentGradeTracker.h"
#include "KestruneAudioProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

/** The plug-in window: error readout, calibration status, the calibrate button and
    the three parameter sliders, refreshed by a 50 ms timer.

    The host opens a new one each time it shows the window and deletes it when the
    window closes; the processor always outlives it. Everything here runs on the
    message thread.
*/
class KestruneAudioProcessorEditor : public juce::AudioProcessorEditor,
                                     private juce::Timer
{
public:
    explicit KestruneAudioProcessorEditor (KestruneAudioProcessor& processor);
    ~KestruneAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    void timerCallback() override;

    struct SweepProgress
    {
        float rangeUs = 0.0f;
        int count = 0;
        bool enough = false;
    };

    SweepProgress sweepProgress() const;
    juce::String calibrationStatusText() const;
    void updateCalibrationStatus();
    void updateErrorReadout();
    bool measurementIsFresh();
    static juce::String describeGrade (int grade, int side);

    void onCalibrateClicked();
    void setStatus (const juce::String& text);
    static juce::String describeSweepResult (const SweepResult& result);

    // Members are destroyed in reverse order: each attachment goes before the
    // slider it binds, and every control before the two bases.
    KestruneAudioProcessor& processorRef;

    juce::Label errorLabel;
    juce::Label statusLabel;
    juce::TextButton calibrateButton;

    juce::Slider cutoffSlider;
    juce::Slider smoothingSlider;
    juce::Slider toneSlider;

    juce::Label cutoffLabel;
    juce::Label smoothingLabel;
    juce::Label toneLabel;

    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> cutoffAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> smoothingAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> toneAttachment;

    AlignmentGradeTracker gradeTracker;
    juce::String lastAnnouncedStatus;

    // When the processor last published a measurement, as seen from here: a host that
    // stops processing leaves the last reading standing.
    std::uint64_t lastSeenSnapshotCount = 0;
    double lastSnapshotChangeMs = -1.0e300;   // on the scale of juce::Time::getMillisecondCounterHiRes

    static constexpr double freshMeasurementMs = 500.0;

    // The window tests reach the private timer and state through this.
    friend struct KestruneEditorTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneAudioProcessorEditor)
};
