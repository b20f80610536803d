#include "KestruneAudioProcessor.h"

#include <cmath>
#include <limits>

const juce::Identifier KestruneAudioProcessor::targetDelayUsId { "targetDelayUs" };
const juce::Identifier KestruneAudioProcessor::azimuthCalibratedId { "azimuthCalibrated" };

// The host's copy of this instance: the value tree in JUCE's XML blob (magic,
// text length, single-line XML, terminating zero). JUCE's VST3 client adds its
// own bypass record behind it and takes it off again before a restore.

void KestruneAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // The copy is taken under the value-tree state's lock; turning it into text is not.
    const auto tree = parameters.copyState();

    if (const auto xml = tree.createXml())
        copyXmlToBinary (*xml, destData);
}

void KestruneAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // JUCE checks the size, the magic and a positive length, and parses at most the
    // bytes that are there; anything that fails leaves the instance as it was.
    const auto xml = getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr || ! xml->hasTagName (parameters.state.getType().toString()))
        return;

    parameters.replaceState (juce::ValueTree::fromXml (*xml));

    // Restored properties are text, so these are JUCE's text conversions.
    auto& state = parameters.state;
    const auto storedUs = static_cast<double> (state.getProperty (targetDelayUsId, 0.0));
    const auto calibrated = static_cast<bool> (state.getProperty (azimuthCalibratedId, false));

    // A target of "nan", "inf" or beyond single precision would turn every error
    // reading into NaN or infinity. Such a state carries no usable calibration: the
    // instance restores as never calibrated, and later saves say so too.
    if (! std::isfinite (storedUs) || std::abs (storedUs) > std::numeric_limits<float>::max())
    {
        state.removeProperty (targetDelayUsId, nullptr);
        state.removeProperty (azimuthCalibratedId, nullptr);
        targetDelayUs.store (0.0f, std::memory_order_relaxed);
        azimuthCalibrated.store (false, std::memory_order_relaxed);
        return;
    }

    targetDelayUs.store (static_cast<float> (storedUs), std::memory_order_relaxed);
    azimuthCalibrated.store (calibrated, std::memory_order_relaxed);
}
