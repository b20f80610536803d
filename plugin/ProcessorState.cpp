#include "KestruneAudioProcessor.h"

const juce::Identifier KestruneAudioProcessor::targetDelayUsId { "targetDelayUs" };
const juce::Identifier KestruneAudioProcessor::azimuthCalibratedId { "azimuthCalibrated" };

// Saving and restoring the host's state. Placeholder: the parameter tree only,
// without the calibration result.

void KestruneAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (const auto xml = parameters.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void KestruneAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (const auto xml = getXmlFromBinary (data, sizeInBytes))
        if (xml->hasTagName (parameters.state.getType()))
            parameters.replaceState (juce::ValueTree::fromXml (*xml));
}
