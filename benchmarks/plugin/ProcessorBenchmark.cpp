#include "KestruneAudioProcessor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

// Correlated noise with a small inter-channel offset, so that analysis frames,
// the gate and the tone all do their full work.
std::vector<float> makeTape (int numSamples, int channel)
{
    std::mt19937 random (42);
    std::normal_distribution<float> noise (0.0f, 0.1f);
    std::vector<float> tape (static_cast<size_t> (numSamples) + 1);

    for (auto& sample : tape)
        sample = noise (random);

    if (channel == 0)
        for (size_t i = tape.size() - 1; i > 0; --i)
            tape[i] = 0.7f * tape[i] + 0.3f * tape[i - 1];

    tape.pop_back();
    return tape;
}

void processBlock48k512 (benchmark::State& state)
{
    KestruneAudioProcessor processor;
    processor.prepareToPlay (sampleRate, blockSize);

    constexpr int tapeLength = 1 << 17;
    const auto left = makeTape (tapeLength, 0);
    const auto right = makeTape (tapeLength, 1);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    int position = 0;

    for (auto _ : state)
    {
        std::memcpy (buffer.getWritePointer (0), left.data() + position, sizeof (float) * blockSize);
        std::memcpy (buffer.getWritePointer (1), right.data() + position, sizeof (float) * blockSize);
        position = (position + blockSize) % tapeLength;

        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    const auto samples = static_cast<double> (state.iterations()) * blockSize;
    state.SetItemsProcessed (static_cast<int64_t> (samples));
    // Seconds per stereo sample pair (shown with an SI prefix, n = ns) and seconds of
    // audio processed per second of CPU time, the real-time factor.
    state.counters["time_per_stereo_sample"] = benchmark::Counter (samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] = benchmark::Counter (samples / sampleRate, benchmark::Counter::kIsRate);
}

BENCHMARK (processBlock48k512);
} // namespace

// The processor's parameter state needs JUCE's message manager to exist.
int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
