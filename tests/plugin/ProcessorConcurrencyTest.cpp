// The processor's threads at once: processBlock on an audio thread, the calibration
// operations on the message thread, and the host's state calls. Built with
// ThreadSanitizer, any data race between them ends the run; in other builds the
// same run checks that what crossed between the threads arrived whole.
//
// The value tree is the message thread's alone: the editor's calibration operations
// and the host's state calls (which a VST3 host makes on its UI thread, JUCE's message
// thread) never run at the same time. Two test threads share that one message
// thread here, taking turns on a mutex that stands for its event loop.

#include "KestruneAudioProcessor.h"
#include "SeededNoise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
constexpr double testRate = 48000.0;
constexpr int blockSize = 512;

// Noise on both channels, the left one later by leftLagSamples, which alternates
// between two integer lags so that the measured delay keeps moving across 208 us.
class AlternatingDeck
{
public:
    AlternatingDeck() : programme (SeededNoise (77).block (1 << 18)) {}

    void render (juce::AudioBuffer<float>& buffer)
    {
        const int lag = (blockIndex++ / 48) % 2 == 0 ? 5 : -5;
        const auto mask = programme.size() - 1;

        for (int i = 0; i < buffer.getNumSamples(); ++i, ++position)
        {
            buffer.setSample (0, i, 0.25f * programme[(position + 16 - static_cast<size_t> (lag + 8)) & mask]);
            buffer.setSample (1, i, 0.25f * programme[(position + 16 - 8) & mask]);
        }
    }

private:
    std::vector<float> programme;
    size_t position = 0;
    long blockIndex = 0;
};
} // namespace

TEST (ProcessorConcurrency, AudioCalibrationAndStateThreadsShareTheProcessor)
{
    KestruneAudioProcessor processor;
    processor.prepareToPlay (testRate, blockSize);

    std::atomic<bool> stop { false };
    std::mutex messageLoop;

    std::atomic<long> blocksProcessed { 0 };
    long pointsAccepted = 0;
    long sweepsFinished = 0;
    long sweepsSolved = 0;
    long stateRoundTrips = 0;
    float lowestPointUs = 1.0e9f, highestPointUs = -1.0e9f;
    bool everyPointFinite = true;

    std::thread audio ([&]
    {
        AlternatingDeck deck;
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        while (! stop.load())
        {
            deck.render (buffer);
            processor.processBlock (buffer, midi);
            blocksProcessed.fetch_add (1);
        }
    });

    std::thread calibration ([&]
    {
        while (! stop.load())
        {
            {
                const std::lock_guard<std::mutex> turn (messageLoop);
                ASSERT_TRUE (processor.startCalibration());
            }

            // Offers as fast as the ring fills, each far enough from the last on the
            // sweep's clock, so that most copies race a block being published.
            double t = 0.0;

            for (int offer = 0; offer < 2000 && processor.sweepSolver.pointDelaysUs.size() < 60 && ! stop.load(); ++offer)
            {
                {
                    const std::lock_guard<std::mutex> turn (messageLoop);
                    pointsAccepted += processor.sampleSweepPoint (t) ? 1 : 0;

                    // What the editor reads at its ticks.
                    (void) processor.errorUs.load (std::memory_order_relaxed);
                    (void) processor.azimuthCalibrated.load (std::memory_order_relaxed);
                    (void) processor.sweepSolver.getSweptRangeUs();
                }

                t += 0.25;
                std::this_thread::yield();
            }

            const std::lock_guard<std::mutex> turn (messageLoop);

            for (const float d : processor.sweepSolver.pointDelaysUs)
            {
                everyPointFinite = everyPointFinite && std::isfinite (d);
                lowestPointUs = std::min (lowestPointUs, d);
                highestPointUs = std::max (highestPointUs, d);
            }

            sweepsSolved += processor.finishCalibration().ok ? 1 : 0;
            ++sweepsFinished;
            processor.applyCalibration (static_cast<float> (sweepsFinished % 7) * 3.0f);
        }
    });

    std::thread state ([&]
    {
        while (! stop.load())
        {
            {
                const std::lock_guard<std::mutex> turn (messageLoop);
                juce::MemoryBlock saved;
                processor.getStateInformation (saved);
                processor.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
                ++stateRoundTrips;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    std::this_thread::sleep_for (std::chrono::seconds (3));
    stop.store (true);
    audio.join();
    calibration.join();
    state.join();

    SCOPED_TRACE (testing::Message() << blocksProcessed.load() << " blocks, " << pointsAccepted << " points, "
                                     << sweepsFinished << " sweeps (" << sweepsSolved << " solved), "
                                     << stateRoundTrips << " state round trips, points from " << lowestPointUs
                                     << " to " << highestPointUs << " us");

    EXPECT_EQ (processor.snapshotCount.load(), static_cast<std::uint64_t> (blocksProcessed.load()));
    EXPECT_GT (pointsAccepted, 0);
    EXPECT_GT (sweepsFinished, 0);
    EXPECT_GT (stateRoundTrips, 0);

    // Every point is a real measurement, within the deck's two delays.
    EXPECT_TRUE (everyPointFinite);
    EXPECT_GE (lowestPointUs, -104.2f - 10.0f);
    EXPECT_LE (highestPointUs, 104.2f + 10.0f);

    // Afterwards the audio path measures against the last target the message thread set.
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    AlternatingDeck().render (buffer);
    processor.processBlock (buffer, midi);
    EXPECT_EQ (processor.errorUs.load(), processor.measuredDelayUs - processor.targetDelayUs.load());
    EXPECT_EQ (processor.targetDelayUs.load(), static_cast<float> (sweepsFinished % 7) * 3.0f);
}
