/*
 * Times one GuidanceTone block at 48 kHz for block sizes 64, 512 and 4096. Each iteration moves
 * the position, repeats the three setters and renders into both buffers. The DoNotOptimize and
 * ClobberMemory calls keep the writes from being dropped.
 */
#include "GuidanceTone.h"

#include <benchmark/benchmark.h>

#include <vector>

// One audio block as the processor drives it: the three setters, then render.
static void renderBlock (benchmark::State& state)
{
    const auto blockSize = static_cast<int> (state.range (0));
    std::vector<float> left (static_cast<size_t> (blockSize)), right (static_cast<size_t> (blockSize));

    GuidanceTone tone;
    tone.prepare (48000.0);
    float position = -1.0f;

    for (auto _ : state)
    {
        // The position climbs by 0.01 from -1 and jumps back to -1 once it reaches 1, so it covers
        // the range in about 200 blocks.
        position = position >= 1.0f ? -1.0f : position + 0.01f;
        tone.setPosition (position);
        tone.setEnabled (true);
        tone.setLevel (0.4f);
        tone.render (left.data(), right.data(), blockSize);
        benchmark::DoNotOptimize (left.data());
        benchmark::DoNotOptimize (right.data());
        benchmark::ClobberMemory();
    }

    state.SetItemsProcessed (state.iterations() * blockSize);
}

BENCHMARK (renderBlock)->Arg (64)->Arg (512)->Arg (4096);
