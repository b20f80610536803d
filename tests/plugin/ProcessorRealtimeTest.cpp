// processBlock at every sample rate and block size a host may use. Built with
// RealtimeSanitizer, every call runs in a real-time context, where any allocation,
// lock or system call aborts the test; in other builds the same runs check the output.

#include "DelayedMultiTone.h"
#include "KestruneAudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#if defined(__has_feature)
 #if __has_feature(realtime_sanitizer)
  #define KESTRUNE_REALTIME_SANITIZER 1
 #endif
#endif

#if KESTRUNE_REALTIME_SANITIZER
 #define KESTRUNE_NONBLOCKING [[clang::nonblocking]]
 // The sanitizer checks at run time what these functions call; the static effect
 // analysis cannot see into JUCE or the engine and would only repeat the attribute.
 #pragma clang diagnostic ignored "-Wfunction-effects"
#else
 #define KESTRUNE_NONBLOCKING
#endif

namespace
{
void processInRealtimeContext (KestruneAudioProcessor& processor, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) KESTRUNE_NONBLOCKING
{
    processor.processBlock (buffer, midi);
}

void setParameter (KestruneAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

#if KESTRUNE_REALTIME_SANITIZER
[[gnu::noinline]] void allocateInRealtimeContext() KESTRUNE_NONBLOCKING
{
    void* volatile memory = std::malloc (64);
    std::free (memory);
}
#endif
} // namespace

#if KESTRUNE_REALTIME_SANITIZER
TEST (ProcessorRealtime, SanitizerCatchesAnAllocation)
{
    EXPECT_DEATH (allocateInRealtimeContext(), "RealtimeSanitizer");
}
#endif

TEST (ProcessorRealtime, ProcessesEveryRateAndBlockSizeWithoutBlocking)
{
    const double rates[] = { 8000.0, 44100.0, 48000.0, 96000.0, 192000.0 };
    const int blockSizes[] = { 1, 17, 512, 8192 };
    constexpr int samplesPerRun = 16384; // at least a dozen analysis frames

    for (const double rate : rates)
    {
        for (const int blockSize : blockSizes)
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, blocks of " << blockSize);

            KestruneAudioProcessor processor;
            processor.prepareToPlay (rate, blockSize);

            DelayedMultiTone tape (rate, 15.0);
            juce::AudioBuffer<float> buffer (2, blockSize);
            juce::MidiBuffer midi;
            const int numBlocks = (samplesPerRun + blockSize - 1) / blockSize;

            for (int block = 0; block < numBlocks; ++block)
            {
                // Parameter changes come from other threads; their forwarding runs in the block.
                if (block == numBlocks / 3)
                    setParameter (processor, "cutoff", 2500.0f);

                if (block == numBlocks / 2)
                    setParameter (processor, "smoothing", 0.05f);

                tape.fill (buffer.getWritePointer (0), buffer.getWritePointer (1), blockSize);
                processInRealtimeContext (processor, buffer, midi);

                for (int channel = 0; channel < 2; ++channel)
                    for (int i = 0; i < blockSize; ++i)
                        ASSERT_TRUE (std::isfinite (buffer.getSample (channel, i)));
            }

            EXPECT_EQ (processor.snapshotCount.load(), static_cast<std::uint64_t> (numBlocks));
            EXPECT_EQ (processor.cutoffChangesForwarded, 1u);
            EXPECT_EQ (processor.smoothingChangesForwarded, 1u);
            EXPECT_GT (processor.analyser.quality, 0.0f);
        }
    }
}
