/*
 * Benchmarks SweepSolver::solveSweep on a synthetic sweep that is built once, outside the timing.
 * makeTwoMinuteSweep opens the sweep with beginSweep and then adds 480 points through
 * addSweepPoint. Each point carries band levels that fall off as its delay moves away from the
 * target. Every iteration solves the same finished solver and is reported in wall-clock
 * milliseconds.
 */
#include "SweepSolver.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
// A two-minute sweep at four points a second over 1000 us, with the eight bands
// of a 48 kHz stream (six of them usable), a slow level drift and level noise.
SweepSolver makeTwoMinuteSweep()
{
    const std::vector<float> bandsHz { 2806.155f, 3535.534f, 4454.494f, 5612.310f,
                                       7071.068f, 8908.987f, 11224.620f, 14142.136f };
    SweepSolver solver;
    solver.beginSweep (static_cast<int> (bandsHz.size()), bandsHz.data());

    const int numPoints = 480;
    const double targetUs = 37.0, ratio = 2.1;
    std::uint32_t state = 12345u;

    auto noise = [&state]
    {
        state = state * 1664525u + 1013904223u;
        // Keeping the top 24 bits and dividing by 2^24 gives [0, 1). After the shift and scale,
        // each noise value lies in [-0.3, 0.3).
        return (static_cast<double> (state >> 8) / 16777216.0 - 0.5) * 0.6;
    };

    for (int n = 0; n < numPoints; ++n)
    {
        const double t = n / 4.0;
        // The delay ramps linearly from -463 us at n = 0 to 537 us at n = 479.
        const double delayUs = targetUs - 500.0 + 1000.0 * n / (numPoints - 1);
        const double drift = 1.5 * std::sin (t / 40.0);
        // For example, at a delay of 247 us the skew is 210e-6 / 2.1, which is 1e-4 s.
        const double skewS = std::fabs (delayUs - targetUs) * 1e-6 / ratio;

        std::vector<float> levels (bandsHz.size());

        for (std::size_t b = 0; b < bandsHz.size(); ++b)
        {
            // The band level follows a sinc loss. At 5612.31 Hz with a 1e-4 s skew, px is about
            // 1.763 and s about 0.557, for a loss of about 5.1 dB. The loss is capped at 18 dB,
            // also when s is near zero.
            const double px = 3.14159265358979 * skewS * bandsHz[b];
            const double s = px < 1e-12 ? 1.0 : std::fabs (std::sin (px) / px);
            const double lossDb = s > 1e-9 ? std::min (18.0, -20.0 * std::log10 (s)) : 18.0;
            levels[b] = static_cast<float> (-2.0 * static_cast<double> (b) - lossDb + drift + noise());
        }

        solver.addSweepPoint (t, static_cast<float> (delayUs), levels.data(), static_cast<float> (-18.0 + noise()), 2.0f);
    }

    return solver;
}

void solveTwoMinuteSweep (benchmark::State& state)
{
    const SweepSolver solver = makeTwoMinuteSweep();

    for (auto _ : state)
    {
        auto result = solver.solveSweep();
        benchmark::DoNotOptimize (result);
    }
}
} // namespace

BENCHMARK (solveTwoMinuteSweep)->Unit (benchmark::kMillisecond)->UseRealTime();
