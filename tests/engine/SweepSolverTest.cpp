/*
 * Unit tests for SweepSolver, which takes a sweep of points through beginSweep and addSweepPoint
 * and then reports a target delay and spacing ratio from solveSweep. They check the azimuth loss
 * curve, which points are refused, which fault is reported first, the filtering by reference level
 * and the tie-breaking rules. Most solved sweeps come from the synthetic sweep generator and are
 * compared bit for bit against the step-by-step solve in reference::solve. Because tests read
 * members such as pointDelaysUs and bandRows directly, they also pin down how the stored points
 * are laid out.
 */
#include "SweepSolver.h"
#include "SweepSolverReference.h"
#include "SyntheticSweep.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Expected failure messages are compared as text, so these strings must match the solver's
// messages exactly.
const char* const bandsText = "not enough analysis bands";
const char* const usableText = "not enough of the sweep was usable";
const char* const turnedText = "the azimuth control was not turned far enough";

std::string messageOf (const SweepResult& r)
{
    return r.message == nullptr ? std::string ("<none>") : std::string (r.message);
}

// Field by field, floats compared by their bits.
void expectIdentical (const SweepResult& a, const SweepResult& b)
{
    // Floats are compared by their bit patterns, so NaN matches NaN and 0 differs from -0, where
    // EXPECT_EQ on floats would do neither.
    EXPECT_EQ (a.ok, b.ok);
    EXPECT_EQ (std::bit_cast<std::uint32_t> (a.targetDelayUs), std::bit_cast<std::uint32_t> (b.targetDelayUs)) << a.targetDelayUs << " vs " << b.targetDelayUs;
    EXPECT_EQ (std::bit_cast<std::uint32_t> (a.spacingRatio), std::bit_cast<std::uint32_t> (b.spacingRatio)) << a.spacingRatio << " vs " << b.spacingRatio;
    EXPECT_EQ (std::bit_cast<std::uint32_t> (a.rmsResidualDb), std::bit_cast<std::uint32_t> (b.rmsResidualDb)) << a.rmsResidualDb << " vs " << b.rmsResidualDb;
    EXPECT_EQ (std::bit_cast<std::uint32_t> (a.plusMinusUs), std::bit_cast<std::uint32_t> (b.plusMinusUs)) << a.plusMinusUs << " vs " << b.plusMinusUs;
    EXPECT_EQ (a.pointsUsed, b.pointsUsed);
    EXPECT_EQ (std::bit_cast<std::uint32_t> (a.sweptUs), std::bit_cast<std::uint32_t> (b.sweptUs));
    EXPECT_EQ (messageOf (a), messageOf (b));
}

// Points with the given delays, flat band levels and a steady reference.
void recordFlat (SweepSolver& solver, const std::vector<float>& bandsHz, const std::vector<float>& delaysUs)
{
    // Every point gets the same band levels, a reference of -20 dB and quality 2, with times 0,
    // 0.25, 0.5 s and so on, so only the delays vary between points.
    solver.beginSweep (static_cast<int> (bandsHz.size()), bandsHz.data());
    const std::vector<float> levels (bandsHz.size(), -3.0f);

    for (std::size_t i = 0; i < delaysUs.size(); ++i)
        ASSERT_TRUE (solver.addSweepPoint (0.25 * static_cast<double> (i), delaysUs[i], levels.data(), -20.0f, 2.0f));
}

// n delays spread evenly from first to last.
std::vector<float> evenDelays (int n, float first, float last)
{
    std::vector<float> d (static_cast<std::size_t> (n));

    for (int i = 0; i < n; ++i)
        d[static_cast<std::size_t> (i)] = n > 1 ? first + (last - first) * static_cast<float> (i) / static_cast<float> (n - 1) : first;

    // The last entry is set exactly, so the swept span equals last - first with no rounding; the
    // 149.9 us case below depends on this.
    d.back() = last;
    return d;
}
} // namespace

//==============================================================================
TEST (SweepSolverLoss, FollowsTheAzimuthLossFigures)
{
    struct Case { float x; float lossDb; float tolerance; };
    // The curve is symmetric, since -0.5 gives the same 3.92 dB as 0.5. It rises to 18 dB, stays
    // at 18 from 0.887 to 1.15, falls to about 16.14 just below 1.2, and is 18 from 1.2 upward,
    // including infinity and NaN.
    const Case cases[] = {
        { 0.0f, 0.0f, 0.0f },      { 0.2f, 0.58f, 0.005f },   { 0.4f, 2.42f, 0.005f },
        { 0.5f, 3.92f, 0.005f },   { 0.6f, 5.94f, 0.005f },   { 0.7f, 8.69f, 0.005f },
        { 0.8f, 12.62f, 0.005f },  { 0.85f, 15.39f, 0.005f }, { 0.887f, 18.0f, 0.0f },
        { 1.0f, 18.0f, 0.0f },     { 1.15f, 18.0f, 0.0f },    { 1.19f, 16.46f, 0.005f },
        { std::nextafter (1.2f, 0.0f), 16.14f, 0.005f },      { 1.2f, 18.0f, 0.0f },
        { 7.5f, 18.0f, 0.0f },     { inf, 18.0f, 0.0f },      { notANumber, 18.0f, 0.0f },
        { -0.5f, 3.92f, 0.005f },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (SweepSolver::loss (c.x), c.lossDb, c.tolerance) << "x = " << c.x;

    const float* table = SweepSolver::getAzimuthLossTable();
    // Repeated calls must return the same pointer, so the table is built once and shared.
    EXPECT_EQ (table, SweepSolver::getAzimuthLossTable());
    EXPECT_EQ (table[0], 0.0f);
    // The table must hold exactly 18 at indices 1512 through 1962 and less than 18 on either side;
    // index 2047 matches the loss just below 1.2.
    EXPECT_LT (table[1511], 18.0f);
    EXPECT_EQ (table[1512], 18.0f);
    EXPECT_EQ (table[1962], 18.0f);
    EXPECT_LT (table[1963], 18.0f);
    EXPECT_NEAR (table[2047], 16.14f, 0.005f);

    // Strictly increasing from index 0 up to the first 18 dB entry.
    for (int i = 1; i <= 1512; ++i)
        EXPECT_GT (table[i], table[i - 1]) << i;
}

//==============================================================================
TEST (SweepSolverPoints, RefusesBadPointsAndChangesNothing)
{
    const std::vector<float> bandsHz { 3000.0f, 5000.0f, 8000.0f };
    // A fourth entry exists so that reading past the bands would pull in a NaN and cause a refusal
    // the test would catch.
    const float good[] = { -1.0f, -2.0f, -3.0f, notANumber }; // the fourth is beyond the bands and never read

    struct Case
    {
        const char* what;
        int numBands;
        const float* levels;
        double timeS;
        float delayUs, referenceDb, quality;
        bool accepted;
    };

    const float nanBand[] = { -1.0f, -2.0f, notANumber };
    const float infBand[] = { -inf, -2.0f, -3.0f };

    const Case cases[] = {
        { "acceptable point", 3, good, 1.0, 10.0f, -20.0f, 2.0f, true },
        { "quality exactly 1.3", 3, good, 1.0, 10.0f, -20.0f, 1.3f, true },
        { "no bands", 0, good, 1.0, 10.0f, -20.0f, 2.0f, false },
        { "no band levels", 3, nullptr, 1.0, 10.0f, -20.0f, 2.0f, false },
        { "quality 1.29", 3, good, 1.0, 10.0f, -20.0f, 1.29f, false },
        { "quality not a number", 3, good, 1.0, 10.0f, -20.0f, notANumber, false },
        { "infinite delay", 3, good, 1.0, inf, -20.0f, 2.0f, false },
        { "delay not a number", 3, good, 1.0, notANumber, -20.0f, 2.0f, false },
        { "infinite reference", 3, good, 1.0, 10.0f, -inf, 2.0f, false },
        { "reference not a number", 3, good, 1.0, 10.0f, notANumber, 2.0f, false },
        { "band level not a number", 3, nanBand, 1.0, 10.0f, -20.0f, 2.0f, false },
        { "infinite band level", 3, infBand, 1.0, 10.0f, -20.0f, 2.0f, false },
        { "time not a number", 3, good, std::numeric_limits<double>::quiet_NaN(), 10.0f, -20.0f, 2.0f, false },
        { "infinite time", 3, good, std::numeric_limits<double>::infinity(), 10.0f, -20.0f, 2.0f, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        SweepSolver solver;
        solver.beginSweep (c.numBands, bandsHz.data());
        // A good point goes in first, so "changes nothing" is checked against a non-empty store;
        // with no bands it is skipped, because addSweepPoint would refuse it.
        ASSERT_TRUE (c.numBands == 0 || solver.addSweepPoint (0.0, -5.0f, good, -20.0f, 2.0f));
        const std::size_t before = solver.pointDelaysUs.size();

        EXPECT_EQ (solver.addSweepPoint (c.timeS, c.delayUs, c.levels, c.referenceDb, c.quality), c.accepted);

        const std::size_t after = before + (c.accepted ? 1 : 0);
        EXPECT_EQ (solver.pointDelaysUs.size(), after);
        EXPECT_EQ (solver.pointTimes.size(), after);
        EXPECT_EQ (solver.referenceLevelsDb.size(), after);
        // Band levels are stored flat, numBands per point, so this size grows in steps of the band
        // count.
        EXPECT_EQ (solver.bandRows.size(), after * static_cast<std::size_t> (c.numBands));
    }

    // A new sweep drops the points; a NaN centre is not usable, a missing array gives no bands.
    SweepSolver solver;
    const float centres[] = { notANumber, 4000.0f, 3999.0f, 12000.0f };
    const float fourLevels[] = { -1.0f, -2.0f, -3.0f, -4.0f };
    solver.beginSweep (4, centres);
    // The NaN centre and 3999 Hz are excluded while 4000 and 12000 Hz are kept, so usableBands
    // holds indices into the caller's band array.
    EXPECT_EQ (solver.usableBands, (std::vector<int> { 1, 3 }));
    EXPECT_TRUE (solver.addSweepPoint (0.0, 1.0f, fourLevels, -20.0f, 2.0f));
    solver.beginSweep (4, centres);
    EXPECT_TRUE (solver.pointDelaysUs.empty() && solver.bandRows.empty());
    // A null centre array leaves numBands at zero, after which every point is refused.
    solver.beginSweep (4, nullptr);
    EXPECT_EQ (solver.numBands, 0);
    EXPECT_FALSE (solver.addSweepPoint (0.0, 1.0f, fourLevels, -20.0f, 2.0f));
}

//==============================================================================
TEST (SweepSolverSolve, ReportsFailuresInOrderWithCountAndRange)
{
    const std::vector<float> usable { 3000.0f, 5000.0f, 8000.0f };
    const std::vector<float> oneUsable { 1000.0f, 2000.0f, 5000.0f };

    struct Case
    {
        const char* what;
        std::vector<float> bandsHz;
        std::vector<float> delaysUs;
        const char* message;
        int pointsUsed;
        float sweptUs;
    };

    const Case cases[] = {
        { "no points, no usable bands", oneUsable, {}, bandsText, 0, 0.0f },
        { "no points", usable, {}, usableText, 0, 0.0f },
        { "one usable band beats every other fault", oneUsable, evenDelays (10, 0.0f, 20.0f), bandsText, 10, 20.0f },
        { "one usable band, wide sweep", oneUsable, evenDelays (100, -150.0f, 150.0f), bandsText, 100, 300.0f },
        { "39 points beat a narrow range", usable, evenDelays (39, 0.0f, 20.0f), usableText, 39, 20.0f },
        { "39 points", usable, evenDelays (39, -150.0f, 150.0f), usableText, 39, 300.0f },
        { "40 points over 149.9 us", usable, evenDelays (40, 0.0f, 149.9f), turnedText, 40, 149.9f },
        { "one point", usable, { 12.0f }, usableText, 1, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        SweepSolver solver;
        recordFlat (solver, c.bandsHz, c.delaysUs);
        const SweepResult r = solver.solveSweep();

        EXPECT_FALSE (r.ok);
        EXPECT_EQ (messageOf (r), c.message);
        EXPECT_EQ (r.pointsUsed, c.pointsUsed);
        EXPECT_FLOAT_EQ (r.sweptUs, c.sweptUs);
        EXPECT_EQ (r.targetDelayUs, 0.0f);
        EXPECT_EQ (r.spacingRatio, 0.0f);
        EXPECT_EQ (r.rmsResidualDb, 0.0f);
        EXPECT_EQ (r.plusMinusUs, 0.0f);
    }

    // A default-constructed solver that was never given a sweep reports the band fault.
    const SweepResult fresh = SweepSolver().solveSweep();
    EXPECT_EQ (messageOf (fresh), bandsText);
    EXPECT_EQ (fresh.pointsUsed, 0);
    EXPECT_EQ (fresh.sweptUs, 0.0f);
}

TEST (SweepSolverSolve, KeepsPointsWithin25DbOfTheMedianReference)
{
    struct Case { std::vector<float> referencesDb; int kept; float sweptUs; };
    const std::vector<float> delaysUs { 500.0f, 0.0f, 10.0f, 20.0f };

    // Each case has 4 references, sorted and taken at the upper middle (index 2), and points more
    // than 25 dB below that median are dropped. Case 1 is {-30,-20,-10,0}, median -10, threshold
    // -35, so all 4 are kept. In case 2, -60 falls below -35, so the 500 us point goes and the
    // kept delays 0 to 20 give sweptUs 20.
    const Case cases[] = {
        { { -30.0f, -20.0f, -10.0f, 0.0f }, 4, 500.0f },   // median -10 (upper middle), threshold -35
        { { -60.0f, -10.0f, -10.0f, -10.0f }, 3, 20.0f },  // the first point goes; the kept range shrinks
        { { -35.0f, -10.0f, -10.0f, -10.0f }, 4, 500.0f }, // exactly on the threshold stays
    };

    const std::vector<float> bandsHz { 5000.0f, 8000.0f };
    const float levels[] = { -1.0f, -2.0f };

    for (const auto& c : cases)
    {
        SweepSolver solver;
        solver.beginSweep (2, bandsHz.data());

        for (std::size_t i = 0; i < delaysUs.size(); ++i)
            ASSERT_TRUE (solver.addSweepPoint (static_cast<double> (i), delaysUs[i], levels, c.referencesDb[i], 2.0f));

        const SweepResult r = solver.solveSweep();
        EXPECT_EQ (r.pointsUsed, c.kept);
        EXPECT_EQ (r.sweptUs, c.sweptUs);
        // getSweptRangeUs covers every stored point, including any dropped by the reference
        // filter, so it stays 500.
        EXPECT_EQ (solver.getSweptRangeUs(), 500.0f);
        EXPECT_EQ (messageOf (r), usableText);
    }

    SweepSolver solver;
    EXPECT_EQ (solver.getSweptRangeUs(), 0.0f);
    solver.beginSweep (2, bandsHz.data());
    ASSERT_TRUE (solver.addSweepPoint (0.0, 40.0f, levels, -10.0f, 2.0f));
    // A single point gives no range.
    EXPECT_EQ (solver.getSweptRangeUs(), 0.0f);
}

//==============================================================================
TEST (SweepSolverSolve, AnExactly150UsSweepSearchesFromMinus55ToPlus55)
{
    // With the true target beyond either end of the swept range, the best
    // candidate is the grid's last one on that side.
    for (const double targetUs : { 90.0, -90.0 })
    {
        synthetic::Sweep sweep;
        sweep.targetUs = targetUs;
        sweep.ratio = 1.5;
        sweep.numPoints = 60;
        sweep.halfSpanUs = 75.0;
        sweep.noiseDb = 0.0;
        sweep.driftDb = 0.0;
        sweep.bandsHz = { 5000.0f, 9000.0f, 14000.0f, 20000.0f };

        SweepSolver solver;
        synthetic::record (solver, sweep);
        const SweepResult r = solver.solveSweep();

        ASSERT_TRUE (r.ok) << messageOf (r);
        EXPECT_EQ (r.sweptUs, 150.0f);
        EXPECT_EQ (r.targetDelayUs, targetUs > 0 ? 55.0f : -55.0f);

        const auto ref = reference::solve (solver);
        // A grid from -55 to +55 us in 2 us steps holds 56 candidates, and a target outside the
        // sweep lands on the end of the grid.
        EXPECT_EQ (ref.profile.size(), 56u);
        expectIdentical (r, ref.result);
    }
}

TEST (SweepSolverSolve, EqualScoresGoToTheSmallerDelayThenTheSmallerRatio)
{
    // Centres so high that every row away from a candidate sits beyond the
    // table's end, and delays that never meet a candidate: every candidate
    // sees the same residuals, so every score is the same.
    const std::vector<float> bandsHz { 1.0e9f, 2.0e9f };
    // Candidates run from 20 to 180 us in even steps, and every delay other than 0 is odd, so no
    // point sits on a candidate.
    std::vector<float> delaysUs { 0.0f };

    for (int d = 1; d <= 201; d += 2)
        delaysUs.push_back (static_cast<float> (d));

    SweepSolver solver;
    solver.beginSweep (2, bandsHz.data());
    synthetic::Noise noise (7);

    for (std::size_t i = 0; i < delaysUs.size(); ++i)
    {
        const float levels[] = { static_cast<float> (noise.next()), static_cast<float> (noise.next()) };
        ASSERT_TRUE (solver.addSweepPoint (0.25 * static_cast<double> (i), delaysUs[i], levels, -20.0f, 2.0f));
    }

    const SweepResult r = solver.solveSweep();
    ASSERT_TRUE (r.ok) << messageOf (r);
    // When all scores are equal, the lowest delay and the lowest ratio win, so ties must be broken
    // by keeping the first minimum found.
    EXPECT_EQ (r.targetDelayUs, 20.0f); // the first of 81 candidates, 20 to 180 us
    EXPECT_EQ (r.spacingRatio, 1.3f);
    EXPECT_GT (r.rmsResidualDb, 0.0f);
    // All 81 candidates fall within tolerance, and 80 steps between the first and last give 80.
    EXPECT_EQ (r.plusMinusUs, 80.0f);   // a flat profile: the whole grid is within tolerance
    expectIdentical (r, reference::solve (solver).result);
}

TEST (SweepSolverSolve, ToleranceIntervalEndsAtTheFirstProfileValueAbove102PercentOfTheBest)
{
    struct Case { const char* what; std::vector<double> profile; int best; float plusMinusUs; };

    // Tolerance is 1.02 times the best score, and a value equal to it still counts as inside. In
    // each case the expected width is the number of index steps between the outermost in-tolerance
    // candidates. In case 2 the best score is 1.0 at index 4; going left, 1.0, 1.02 and 1.01 are
    // inside and 3.0 stops it, while going right 1.015 is inside and 1.5 stops it. That spans
    // indices 1 to 5, giving 4.
    const Case cases[] = {
        { "both neighbours above", { 5.0, 3.0, 1.0, 1.0201, 4.0 }, 2, 0.0f },
        { "within from best - 3 to best + 1", { 3.0, 1.01, 1.02, 1.0, 1.0, 1.015, 1.5, 1.0 }, 4, 4.0f },
        { "runs to both ends", { 1.01, 1.0, 1.02 }, 1, 2.0f },
        { "perfect fit takes only equal zeros", { 0.1, 0.0, 0.0, 0.0, 1e-300, 0.0 }, 1, 2.0f },
        { "single candidate", { 2.0 }, 0, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (SweepSolver::toleranceHalfWidthUs (c.profile.data(), static_cast<int> (c.profile.size()), c.best,
                                                      c.profile[static_cast<std::size_t> (c.best)]),
                   c.plusMinusUs);
    }
}

TEST (SweepSolverSolve, PointsAtOneTimeFitWithTheBandConstantsAlone)
{
    // Four band columns and four vanished drift columns.
    const std::size_t rows = 40 * 4;
    // The basis is column-major: column c occupies rows*c to rows*(c+1), and each row sets a one
    // in column row % 4.
    std::vector<double> basis (rows * 8, 0.0);

    for (std::size_t row = 0; row < rows; ++row)
        basis[(row % 4) * rows + row] = 1.0;

    // The four all-zero columns are dropped and the return value counts the columns kept. Each
    // kept column has 40 ones, so it normalises to 1/sqrt(40).
    ASSERT_EQ (SweepSolver::orthonormalise (basis.data(), rows, 8), 4);

    for (std::size_t row = 0; row < rows; ++row)
        for (std::size_t l = 0; l < 4; ++l)
            EXPECT_EQ (basis[l * rows + row], row % 4 == l ? 1.0 / std::sqrt (40.0) : 0.0);

    // A dependent column is dropped and the kept ones are packed and orthonormal.
    std::vector<double> m { 1, 1, 1, 1, /**/ 2, 4, 6, 8, /**/ 1, 2, 3, 4, /**/ 1, -1, 1, -1 };
    // Column 2 (1,2,3,4) is half of column 1 (2,4,6,8), so the rank is 3. The three kept columns
    // are moved to the front, and the check below takes them as orthonormal.
    ASSERT_EQ (SweepSolver::orthonormalise (m.data(), 4, 4), 3);

    for (int a = 0; a < 3; ++a)
    {
        for (int b = 0; b < 3; ++b)
        {
            double dot = 0.0;

            for (int i = 0; i < 4; ++i)
                dot += m[static_cast<std::size_t> (a * 4 + i)] * m[static_cast<std::size_t> (b * 4 + i)];

            EXPECT_NEAR (dot, a == b ? 1.0 : 0.0, 1e-12);
        }
    }

    synthetic::Sweep sweep;
    sweep.targetUs = sweep.delayCentreUs = 20.0;
    sweep.numPoints = 60;
    sweep.halfSpanUs = 150.0;
    sweep.driftDb = 0.0;
    // All points share one time, which removes the drift columns, so the fit must still work with
    // only the band constants.
    sweep.frozenClock = true;

    SweepSolver solver;
    synthetic::record (solver, sweep);
    const SweepResult r = solver.solveSweep();
    ASSERT_TRUE (r.ok) << messageOf (r);
    EXPECT_NEAR (r.targetDelayUs, 20.0f, 4.0f);
    expectIdentical (r, reference::solve (solver).result);
}

//==============================================================================
TEST (SweepSolverSolve, RecoversTheTargetOfModelledSweeps)
{
    struct Case { double targetUs; double ratio; std::uint32_t seed; double noiseDb; };

    const Case cases[] = {
        { 37.0, 2.1, 1, 0.3 },  { 37.0, 2.1, 2, 0.3 },   { -120.0, 1.6, 3, 0.3 }, { 250.0, 2.7, 4, 0.3 },
        { 0.0, 1.9, 5, 0.3 },   { -37.5, 2.4, 6, 0.3 },  { 90.0, 1.4, 7, 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "P = " << c.targetUs << ", M = " << c.ratio << ", seed " << c.seed);
        synthetic::Sweep sweep;
        sweep.targetUs = sweep.delayCentreUs = c.targetUs;
        sweep.ratio = c.ratio;
        sweep.seed = c.seed;
        sweep.noiseDb = c.noiseDb;

        SweepSolver solver;
        synthetic::record (solver, sweep);
        const SweepResult r = solver.solveSweep();

        ASSERT_TRUE (r.ok) << messageOf (r);
        // Every default synthetic sweep is expected to keep all 480 points and return no message.
        EXPECT_EQ (r.pointsUsed, 480);
        EXPECT_EQ (r.message, nullptr);
        const double missUs = std::fabs (r.targetDelayUs - c.targetUs);
        EXPECT_LE (missUs, 4.0);
        // The miss must stay inside the reported plus-minus interval as well as within 4 us.
        EXPECT_LE (missUs, r.plusMinusUs);
        EXPECT_NEAR (r.spacingRatio, c.ratio, 0.3);
    }
}

TEST (SweepSolverSolve, MatchesTheStepByStepSolveBitForBit)
{
    auto make = [] (auto tweak)
    {
        synthetic::Sweep s;
        s.targetUs = 12.0;
        s.delayCentreUs = 30.0;
        s.numPoints = 56;
        s.halfSpanUs = 110.0;
        tweak (s);
        return s;
    };

    // The variants change the number of turns, the dropped points, the frozen clock, the band
    // count, and a distant target with drift; each must agree bit for bit with the reference
    // solve.
    const synthetic::Sweep sweeps[] = {
        make ([] (synthetic::Sweep&) {}),
        make ([] (synthetic::Sweep& s) { s.turns = 3; s.ratio = 2.8; s.seed = 9; }),
        make ([] (synthetic::Sweep& s) { s.dropEvery = 5; s.numPoints = 70; }),
        make ([] (synthetic::Sweep& s) { s.frozenClock = true; }),
        make ([] (synthetic::Sweep& s) { s.bandsHz = { 4100.0f, 6000.0f }; s.noiseDb = 1.0; }),
        make ([] (synthetic::Sweep& s) { s.numPoints = 45; s.bandsHz = { 4000, 5000, 6300, 8000, 10000, 12500, 16000,
                                                                         20000, 4500, 5600, 7100, 9000, 11200, 14000 }; }),
        make ([] (synthetic::Sweep& s) { s.targetUs = 400.0; s.noiseDb = 0.0; s.driftDb = 4.0; }),
    };

    for (const auto& sweep : sweeps)
    {
        SweepSolver solver;
        synthetic::record (solver, sweep);
        const SweepResult fast = solver.solveSweep();
        ASSERT_TRUE (fast.ok) << messageOf (fast);
        expectIdentical (fast, reference::solve (solver).result);
    }

    // One full two-minute sweep across 1000 us.
    synthetic::Sweep full;
    full.targetUs = full.delayCentreUs = 37.0;
    full.ratio = 2.1;
    full.halfSpanUs = 500.0;
    full.turns = 2;

    SweepSolver solver;
    synthetic::record (solver, full);
    expectIdentical (solver.solveSweep(), reference::solve (solver).result);
}

TEST (SweepSolverSolve, SolvingTwiceGivesTheSameResultAndKeepsThePoints)
{
    synthetic::Sweep sweep;
    sweep.targetUs = sweep.delayCentreUs = -60.0;
    sweep.numPoints = 120;
    sweep.halfSpanUs = 200.0;
    sweep.dropEvery = 7;

    SweepSolver solver;
    synthetic::record (solver, sweep);
    // Copies are taken before solving, so the comparison after two solves shows that solveSweep
    // neither reorders nor filters the stored points.
    const auto delays = solver.pointDelaysUs;
    const auto rows = solver.bandRows;

    const SweepResult first = solver.solveSweep();
    const SweepResult second = solver.solveSweep();
    ASSERT_TRUE (first.ok);
    expectIdentical (first, second);
    EXPECT_EQ (solver.pointDelaysUs, delays);
    EXPECT_EQ (solver.bandRows, rows);
}

//==============================================================================
TEST (SweepSolverSolve, SolvesAHugeSweep)
{
    synthetic::Sweep sweep;
    sweep.targetUs = 10.0;
    sweep.ratio = 2.0;
    sweep.numPoints = 20000;
    sweep.halfSpanUs = 80.0; // 61 candidates keep the search short
    sweep.turns = 40;
    sweep.bandsHz = { 6000.0f, 12000.0f };

    SweepSolver solver;
    synthetic::record (solver, sweep);
    // Checks that all 20000 points were stored before solving.
    ASSERT_EQ (solver.pointDelaysUs.size(), 20000u);

    const SweepResult r = solver.solveSweep();
    ASSERT_TRUE (r.ok) << messageOf (r);
    EXPECT_EQ (r.pointsUsed, 20000);
    EXPECT_LE (std::fabs (r.targetDelayUs - 10.0f), 4.0f);
}

TEST (SweepSolverSolve, RefusesADelaySpanNoTapeCanGive)
{
    // The points alternate between plus and minus the extreme, so the span is larger than any
    // float can hold. Although 50 points are enough, the sweep must be reported as not usable,
    // with the point count still set.
    for (const float extremeUs : { 1.0e30f, std::numeric_limits<float>::max() })
    {
        SweepSolver solver;
        std::vector<float> delaysUs;

        for (int i = 0; i < 50; ++i)
            delaysUs.push_back (i % 2 == 0 ? -extremeUs : extremeUs);

        recordFlat (solver, { 5000.0f, 8000.0f }, delaysUs);
        const SweepResult r = solver.solveSweep();
        EXPECT_FALSE (r.ok);
        EXPECT_EQ (messageOf (r), usableText);
        EXPECT_EQ (r.pointsUsed, 50);
    }
}
