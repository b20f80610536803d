// Single-precision results are fixed by the order the code writes its operations in,
// so every build must round after each multiplication and each addition. A compiler
// that fuses a * b + c into one operation (clang by default, when it folds constants;
// any compiler targeting a machine with FMA) rounds once, and some of the sweep
// solver's spacing ratios come out one step off. These cases are the grid's ratios
// whose fused value differs.

#include "SweepSolver.h"
#include "SyntheticSweep.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>

namespace
{
// The grid as the solver writes it.
constexpr int numRatios = 33;
constexpr float ratioStep = 0.05f;
constexpr float firstRatio = 1.3f;

struct GridCase
{
    int q;
    std::uint32_t bits;       // rounded after the product and after the sum
    std::uint32_t fusedBits;  // rounded once, as a fused multiply-add gives it
};

constexpr GridCase gridCases[] = {
    { 13, 0x3ff9999a, 0x3ff99999 },
    { 17, 0x4009999a, 0x40099999 },
    { 22, 0x4019999a, 0x40199999 },
    { 23, 0x401ccccc, 0x401ccccd },
    { 27, 0x4029999a, 0x40299999 },
    { 28, 0x402ccccc, 0x402ccccd },
};

std::uint32_t bitsOf (float value)
{
    return std::bit_cast<std::uint32_t> (value);
}
} // namespace

TEST (FloatContraction, GridRatiosKnownWhileCompilingAreRoundedTwice)
{
    // A loop over constants, which an optimiser unrolls and folds as the solver's does.
    std::array<float, numRatios> ratios {};

    for (int q = 0; q < numRatios; ++q)
        ratios[static_cast<std::size_t> (q)] = static_cast<float> (q) * ratioStep + firstRatio;

    for (const auto& c : gridCases)
    {
        const auto bits = bitsOf (ratios[static_cast<std::size_t> (c.q)]);
        EXPECT_EQ (bits, c.bits) << "q = " << c.q << (bits == c.fusedBits ? ": fused" : "");
    }
}

TEST (FloatContraction, GridRatiosComputedWhileRunningAreRoundedTwice)
{
    for (const auto& c : gridCases)
    {
        // Read back through a volatile, so that nothing is known until it runs.
        volatile int opaqueQ = c.q;
        const auto bits = bitsOf (static_cast<float> (opaqueQ) * ratioStep + firstRatio);
        EXPECT_EQ (bits, c.bits) << "q = " << c.q << (bits == c.fusedBits ? ": fused" : "");
    }
}

TEST (FloatContraction, SolverReportsTheGridRatioItFits)
{
    // A narrow sweep made from the model at a grid ratio, without drift or noise,
    // fits that ratio; the solver reports its own grid value for it.
    for (const auto& c : gridCases)
    {
        SCOPED_TRACE (testing::Message() << "q = " << c.q);

        synthetic::Sweep sweep;
        sweep.targetUs = sweep.delayCentreUs = 40.0;
        sweep.halfSpanUs = 100.0;
        sweep.ratio = 1.3 + 0.05 * c.q;
        sweep.driftDb = 0.0;
        sweep.noiseDb = 0.0;

        SweepSolver solver;
        synthetic::record (solver, sweep);
        const SweepResult r = solver.solveSweep();

        ASSERT_TRUE (r.ok);
        const auto bits = bitsOf (r.spacingRatio);
        EXPECT_EQ (bits, c.bits) << r.spacingRatio << (bits == c.fusedBits ? ": fused" : "");
    }
}
