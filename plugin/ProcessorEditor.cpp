#include "KestruneAudioProcessor.h"

// Placeholder window until the plug-in's own editor exists.
juce::AudioProcessorEditor* KestruneAudioProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}
