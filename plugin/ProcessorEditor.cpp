#include "KestruneAudioProcessor.h"
#include "KestruneAudioProcessorEditor.h"

// A new window every time the host opens one; JUCE owns and deletes it.
juce::AudioProcessorEditor* KestruneAudioProcessor::createEditor()
{
    return new KestruneAudioProcessorEditor (*this);
}
