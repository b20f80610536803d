#pragma once

// Sweeps made from the azimuth-loss model itself, with a known target delay and
// spacing ratio, a slow level drift and noise on the levels.

#include "SweepSolver.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace synthetic
{
// Third-octave centres of the eight bands a 48 kHz stream gets; six reach 4 kHz.
inline const std::vector<float> bandCentresHz48k { 2806.155f, 3535.534f, 4454.494f, 5612.310f,
                                                   7071.068f, 8908.987f, 11224.620f, 14142.136f };

struct Sweep
{
    double targetUs = 0.0;
    double ratio = 2.0;
    int numPoints = 480;
    double pointsPerSecond = 4.0;
    double delayCentreUs = 0.0;  // delays run from centre - halfSpan to centre + halfSpan
    double halfSpanUs = 300.0;
    int turns = 1;               // passes across the range
    double driftDb = 1.5;        // slow level drift over the sweep
    double noiseDb = 0.3;        // standard deviation of the level noise
    std::uint32_t seed = 1;
    bool frozenClock = false;    // every point at time 0
    int dropEvery = 0;           // every n-th point gets a reference level far below the rest
    std::vector<float> bandsHz = bandCentresHz48k;
};

inline double modelLossDb (double x)
{
    const double px = 3.14159265358979323846 * x;
    const double s = px < 1e-12 ? 1.0 : std::sin (px) / px;
    const double a = std::fabs (s);
    return a > 1e-9 ? std::min (18.0, -20.0 * std::log10 (a)) : 18.0;
}

// Box-Muller on mt19937, whose output the standard fixes, so the noise is the
// same wherever the tests run.
class Noise
{
public:
    explicit Noise (std::uint32_t seed) : engine (seed) {}

    double next()
    {
        const double u1 = (static_cast<double> (engine()) + 1.0) / 4294967297.0;
        const double u2 = static_cast<double> (engine()) / 4294967296.0;
        return std::sqrt (-2.0 * std::log (u1)) * std::cos (2.0 * 3.14159265358979323846 * u2);
    }

private:
    std::mt19937 engine;
};

// Feeds the sweep into the solver after a fresh beginSweep.
inline void record (SweepSolver& solver, const Sweep& sweep)
{
    const int numBands = static_cast<int> (sweep.bandsHz.size());
    solver.beginSweep (numBands, sweep.bandsHz.data());
    Noise noise (sweep.seed);

    const double duration = (sweep.numPoints - 1) / sweep.pointsPerSecond;

    for (int n = 0; n < sweep.numPoints; ++n)
    {
        const double t = n / sweep.pointsPerSecond;
        const double phase = sweep.numPoints > 1 ? static_cast<double> (n) / (sweep.numPoints - 1) : 0.0;

        // A triangle across the range, turned `turns` times.
        const double tri = std::fmod (phase * sweep.turns, 2.0);
        const double across = tri <= 1.0 ? tri : 2.0 - tri;
        const double delayUs = sweep.delayCentreUs - sweep.halfSpanUs + 2.0 * sweep.halfSpanUs * across;

        const double drift = sweep.driftDb * std::sin (3.14159265358979323846 * (t / std::max (duration, 1e-9)) - 0.6);
        const double skewS = std::fabs (delayUs - sweep.targetUs) * 1e-6 / sweep.ratio;

        std::vector<float> levels (static_cast<std::size_t> (numBands));

        for (int b = 0; b < numBands; ++b)
        {
            const double f = sweep.bandsHz[static_cast<std::size_t> (b)];
            levels[static_cast<std::size_t> (b)] = static_cast<float> (-2.0 * b - modelLossDb (skewS * f) + drift
                                                                       + sweep.noiseDb * noise.next());
        }

        const bool dropped = sweep.dropEvery > 0 && n % sweep.dropEvery == sweep.dropEvery - 1;
        const auto referenceDb = static_cast<float> ((dropped ? -60.0 : -18.0) + drift + sweep.noiseDb * noise.next());
        solver.addSweepPoint (sweep.frozenClock ? 0.0 : t, static_cast<float> (delayUs), levels.data(), referenceDb, 2.0f);
    }
}
} // namespace synthetic
