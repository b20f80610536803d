/*
 * Measures how fast DelayAnalyser takes in one second of stereo noise at 48 kHz, one frame at a
 * time. The noise is built once, before timing, from a fixed-seed generator. Each benchmark
 * iteration pushes every frame and reads the fine delay so the work cannot be optimised away. Each
 * iteration times itself with the steady clock and hands that time to the library as its manual
 * time. The summed times give nanoseconds per sample and the real-time factor.
 */
#include "DelayAnalyser.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace
{
    constexpr double sampleRate = 48000.0;

    // One second of broadband noise, the left channel 3 samples behind the right,
    // so that every frame does the full work of a real measurement.
    struct StereoNoise
    {
        std::vector<float> left, right;

        explicit StereoNoise (int length)
        {
            std::uint32_t state = 0x2545f491u;
            std::vector<float> source (static_cast<size_t> (length) + 3);

            for (auto& sample : source)
            {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                // Dividing by 2^31 and subtracting 1 maps the 32-bit state onto [-1, 1): a state
                // of 0 gives -1.0 and a state of 2^31 gives 0.0.
                sample = static_cast<float> (state) / 2147483648.0f - 1.0f;
            }

            // The right channel starts three samples into the source and the left channel stops
            // three short of its end. So left[i] is source[i] and right[i] is source[i + 3], and
            // left[3] equals right[0].
            right.assign (source.begin() + 3, source.end());
            left.assign (source.begin(), source.end() - 3);
        }
    };

    void pushSampleAt48k (benchmark::State& state)
    {
        const int length = static_cast<int> (sampleRate);
        const StereoNoise noise (length);

        DelayAnalyser analyser;
        analyser.prepare (sampleRate, 12, 1024, 6000.0f, 18000.0f, 0.25f);

        double seconds = 0.0;

        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();

            for (int i = 0; i < length; ++i)
                analyser.pushSample (noise.left[static_cast<size_t> (i)], noise.right[static_cast<size_t> (i)]);

            benchmark::DoNotOptimize (analyser.getFineDelayUs());

            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            state.SetIterationTime (elapsed.count());
            seconds += elapsed.count();
        }

        // For example, 10 iterations make 480000 samples, which is 10 seconds of audio.
        const auto samples = static_cast<double> (state.iterations()) * length;

        state.counters["nsPerSample"] = seconds * 1.0e9 / samples;
        // The factor is seconds of audio per second of measured time: 10 s of audio pushed in 0.5
        // s gives 20.
        state.counters["realTimeFactor"] = samples / sampleRate / seconds;
        state.SetItemsProcessed (static_cast<int64_t> (samples));
    }
}

// With UseManualTime, the reported time is the sum of SetIterationTime values, so the clock reads
// around the loop are left out.
BENCHMARK (pushSampleAt48k)->Unit (benchmark::kMillisecond)->UseManualTime();
