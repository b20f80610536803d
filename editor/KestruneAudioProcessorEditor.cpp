#include "KestruneAudioProcessorEditor.h"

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
      processorRef (processor)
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
    statusLabel.setText ("Not calibrated - aiming at zero delay", juce::dontSendNotification);
    addAndMakeVisible (statusLabel);

    const juce::String calibrateText ("Calibrate azimuth for this tape. Press, then turn the azimuth control slowly "
                                      "across its whole range while the tape plays, then press again to finish.");
    calibrateButton.setTitle (calibrateText);
    calibrateButton.setDescription (calibrateText);
    calibrateButton.setHelpText (calibrateText);
    calibrateButton.setAccessible (true);
    calibrateButton.setWantsKeyboardFocus (true);
    calibrateButton.setButtonText ("Calibrate this tape");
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

void KestruneAudioProcessorEditor::updateCalibrationStatus()
{
    // Sweep feeding and the status line come with the refresh timer's work.
}

void KestruneAudioProcessorEditor::updateErrorReadout()
{
    // The live readout comes with the refresh timer's work.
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
    // Starting and finishing a sweep come with the calibrate button's work.
}

void KestruneAudioProcessorEditor::setStatus (const juce::String& text)
{
    juce::ignoreUnused (text);
}
