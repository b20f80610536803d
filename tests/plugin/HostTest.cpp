// The built Kestrune.vst3 loaded through JUCE's own VST3 hosting, as a JUCE-based
// host would load it: identity, buses and audio from the outside.

#include "DelayedMultiTone.h"
#include "ToneMeasurement.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

namespace
{
constexpr double testRate = 48000.0;
constexpr int blockSize = 512;

class HostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::OwnedArray<juce::PluginDescription> found;
        // Kestrune.vst3/Contents/x86_64-linux/Kestrune.so
        const auto bundle = juce::File (KESTRUNE_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
        // The binary lies three directories below the bundle, and the format scans the bundle's
        // own path rather than the shared object, so exactly one plug-in type must turn up there.
        ASSERT_EQ (bundle.getFileName(), "Kestrune.vst3");
        format.findAllTypesForFile (found, bundle.getFullPathName());
        ASSERT_EQ (found.size(), 1);
        description = *found[0];

        juce::String error;
        // The instance is made at the same rate and block size that the tests later prepare and
        // play with; on failure, error carries the format's reason into the assertion message.
        instance = format.createInstanceFromDescription (description, testRate, blockSize, error);
        ASSERT_NE (instance, nullptr) << error;
    }

    // Plays numBlocks of the tape; returns the output of the last block.
    juce::AudioBuffer<float> play (DelayedMultiTone& tape, int numBlocks, juce::AudioBuffer<float>* lastInput = nullptr)
    {
        // One buffer serves every block: the tape overwrites both channels, and processBlock then
        // replaces them in place, so after the loop it holds the last block's output.
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (int block = 0; block < numBlocks; ++block)
        {
            tape.fill (buffer.getWritePointer (0), buffer.getWritePointer (1), blockSize);

            // The input is copied before processBlock because processing happens in place; after
            // the loop, lastInput holds only the last block's input.
            if (lastInput != nullptr)
                lastInput->makeCopyOf (buffer);

            instance->processBlock (buffer, midi);
        }

        return buffer;
    }

    juce::VST3PluginFormat format;
    juce::PluginDescription description;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};
} // namespace

TEST_F (HostTest, DescribesAStereoEffectFromVennacort)
{
    EXPECT_EQ (description.name, "Kestrune");
    EXPECT_EQ (description.manufacturerName, "Vennacort");
    EXPECT_EQ (description.version, "1.1");
    EXPECT_EQ (description.category, "Fx");
    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_FALSE (description.isInstrument);
    EXPECT_EQ (description.numInputChannels, 2);
    EXPECT_EQ (description.numOutputChannels, 2);

    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_FALSE (instance->producesMidi());
    // A tail of zero means the plug-in asks the host to keep processing nothing after its input
    // stops.
    EXPECT_EQ (instance->getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (instance->hasEditor());
}

TEST_F (HostTest, AcceptsNoLayoutButStereoInAndOut)
{
    using Set = juce::AudioChannelSet;

    struct Case
    {
        const char* name;
        Set input, output;
        bool accepted;
    };

    // Only the stereo row may be accepted, and it comes last, so every refused layout is checked
    // against the stereo buses the instance started with.
    const Case table[] = {
        { "mono in", Set::mono(), Set::stereo(), false },
        { "mono out", Set::stereo(), Set::mono(), false },
        { "mono in and out", Set::mono(), Set::mono(), false },
        { "5.1 out", Set::stereo(), Set::create5point1(), false },
        { "stereo", Set::stereo(), Set::stereo(), true },
    };

    for (const auto& c : table)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.input);
        layout.outputBuses.add (c.output);
        EXPECT_EQ (instance->setBusesLayout (layout), c.accepted) << c.name;
        // After a refusal the buses must stay stereo: a refused layout may not be half applied.
        EXPECT_EQ (instance->getChannelLayoutOfBus (true, 0), Set::stereo()) << c.name;
        EXPECT_EQ (instance->getChannelLayoutOfBus (false, 0), Set::stereo()) << c.name;
    }
}

TEST_F (HostTest, ReplacesTheAudioWithTheCentredAlignedTone)
{
    instance->prepareToPlay (testRate, blockSize);

    // Identical channels measure a delay of exactly 0: the tone sits at 2 kHz, centred.
    DelayedMultiTone tape (testRate, 0.0);
    juce::AudioBuffer<float> input;
    // 120 blocks of 512 samples is 61440 samples, 1.28 s at 48 kHz, so the tone has time to settle
    // before the last block is measured.
    const auto output = play (tape, 120, &input);

    const float* left = output.getReadPointer (0);
    const float* right = output.getReadPointer (1);

    EXPECT_NEAR (measurePitchHz (left, blockSize, testRate), 2000.0, 20.0);
    EXPECT_GT (rootMeanSquare (left, blockSize), 0.1);

    // difference adds up the gaps between the two channels; product is the dot product of the
    // output's left channel with the input's left channel.
    double difference = 0.0, product = 0.0;

    for (int i = 0; i < blockSize; ++i)
    {
        difference += std::abs (left[i] - right[i]);
        product += static_cast<double> (left[i]) * input.getSample (0, i);
    }

    // Nothing of the input is left: the output does not correlate with it.
    const double correlation = product / (blockSize * rootMeanSquare (left, blockSize)
                                                    * rootMeanSquare (input.getReadPointer (0), blockSize));
    // Over 512 samples, gaps that add up to under 1.0e-3 leave the channels practically equal, so
    // the tone sits in the centre.
    EXPECT_LT (difference, 1.0e-3);
    EXPECT_LT (std::abs (correlation), 0.2);

    instance->releaseResources();
}

TEST_F (HostTest, BypassPassesTheInputUnchanged)
{
    auto* bypass = instance->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    EXPECT_EQ (bypass->getName (100), "Bypass");

    instance->prepareToPlay (testRate, blockSize);
    DelayedMultiTone tape (testRate, 30.0);
    // Forty blocks of normal processing come first, so switching to bypass happens mid-stream
    // rather than on a fresh instance.
    play (tape, 40);

    // From the next block on, every sample must equal its input exactly; ASSERT_EQ stops at the
    // first difference and names its block.
    bypass->setValueNotifyingHost (1.0f);

    for (int block = 0; block < 20; ++block)
    {
        juce::AudioBuffer<float> input;
        const auto output = play (tape, 1, &input);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_EQ (output.getSample (channel, i), input.getSample (channel, i)) << "block " << block;
    }

    bypass->setValueNotifyingHost (0.0f);
    juce::AudioBuffer<float> input;
    const auto output = play (tape, 4, &input);
    // Switching bypass off is checked on a single sample after four blocks: the output must no
    // longer be the input.
    EXPECT_NE (output.getSample (0, 100), input.getSample (0, 100));

    instance->releaseResources();
}
