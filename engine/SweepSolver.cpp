#include "SweepSolver.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

namespace
{
const char* const notEnoughBandsText = "not enough analysis bands";
const char* const notEnoughPointsText = "not enough of the sweep was usable";
const char* const notTurnedFarEnoughText = "the azimuth control was not turned far enough";

constexpr float usableBandMinHz = 4000.0f;
constexpr float minQuality = 1.3f;
constexpr float referenceWindowDb = 25.0f;
constexpr std::size_t minUsableBands = 2;
constexpr std::size_t minKeptPoints = 40;
constexpr float minSweptUs = 150.0f;

constexpr float gridMarginUs = 20.0f;
constexpr int numRatios = 33;
constexpr float ratioStep = 0.05f;
constexpr float firstRatio = 1.3f;
constexpr double toleranceFactor = 1.02;

// A delay span this wide cannot come from a tape; refusing it keeps the
// candidate count (and the profile allocation) bounded.
constexpr float maxCandidates = 1048576.0f;

constexpr float lossCapDb = 18.0f;
constexpr float lossTableEndX = 1.2f;
constexpr float lossTableScale = 1705.8333f; // 2047 / 1.2

// One interpolation segment of the loss table: the value at its start and the
// rise to the next entry, both exactly as the interpolation forms them. A last
// flat segment at the cap lets the search look up every x without a branch.
struct LossSegment
{
    float start;
    float rise;
};

constexpr int numLossSegments = SweepSolver::lossTableSize;

const LossSegment* getLossSegments()
{
    static const std::array<LossSegment, numLossSegments> segments = []
    {
        const float* table = SweepSolver::getAzimuthLossTable();
        std::array<LossSegment, numLossSegments> s {};

        for (std::size_t i = 0; i + 1 < s.size(); ++i)
            s[i] = { table[i], table[i + 1] - table[i] };

        s.back() = { lossCapDb, 0.0f };
        return s;
    }();

    return segments.data();
}

// The kept rows as the search reads them.
struct SearchRows
{
    std::size_t numPoints;
    std::size_t bandsPerPoint;
    const float* rowHz;          // band centre of every row
    const double* levelsDb;      // level of every row, widened
    double rowCount;

    // The orthonormal basis almost always keeps its natural shape: each band's
    // column is one value on that band's rows and exactly zero elsewhere, and
    // each drift column has one value per point, shared by all of its bands.
    // Zero terms leave a sum unchanged, so skipping them and reading the drift
    // columns per point gives the same bits as the full row-by-column products.
    const double* bandColumnValues; // bandsPerPoint entries
    const double* driftByPoint;     // drift columns per point

    // Any other basis is read in full, row-major.
    const double* basisRows;
    std::size_t numColumns;
};

constexpr int ratiosPerPass = 2;
constexpr int numPaddedRatios = (numRatios + ratiosPerPass - 1) / ratiosPerPass * ratiosPerPass;

// Work arrays of the search, sized once per solve.
struct SearchScratch
{
    std::size_t pointsPerBlock = 0;
    std::vector<float> rowDistanceUs; // |d - P| of every row for the current candidate P
    std::vector<float> position;      // table position, per row of a block
    std::vector<int> index;           // per row of a block
    std::vector<double> residuals;    // per row of a block and ratio, ratio fastest
    std::vector<double> sums;         // per column and ratio, ratio fastest

    void prepare (std::size_t numPoints, std::size_t bandsPerPoint, std::size_t numColumns)
    {
        // Blocks of about 256 rows keep the per-block arrays in the first-level cache.
        pointsPerBlock = std::max<std::size_t> (1, 256 / bandsPerPoint);
        const std::size_t rowsPerBlock = pointsPerBlock * bandsPerPoint;
        rowDistanceUs.resize (numPoints * bandsPerPoint);
        position.resize (rowsPerBlock);
        index.resize (rowsPerBlock);
        residuals.resize (rowsPerBlock * ratiosPerPass);
        sums.resize (ratiosPerPass * std::max (bandsPerPoint, numColumns));
    }
};

// Residuals r = L + loss(x) of one block of rows for each ratio of a pass. The
// table steps are those of SweepSolver::loss, except that every x from 1.2 up
// (and NaN) lands on the flat last segment with a zero fraction: 1.2f times
// the scale already rounds to 2047. Plain array loops, so they vectorise.
void computeResiduals (const SearchRows& rows, const LossSegment* segments, const float* skewScales,
                       SearchScratch& scratch, std::size_t firstRow, std::size_t numRows)
{
    constexpr float lastSegment = static_cast<float> (numLossSegments - 1);
    const float* rowHz = rows.rowHz + firstRow;
    const float* distance = scratch.rowDistanceUs.data() + firstRow;
    const double* levels = rows.levelsDb + firstRow;
    float* position = scratch.position.data();
    int* index = scratch.index.data();
    double* residuals = scratch.residuals.data();

    for (std::size_t c = 0; c < ratiosPerPass; ++c)
    {
        const float scale = skewScales[c];

        // Kept free of any other work so that the clamp stays a vector min.
        for (std::size_t i = 0; i < numRows; ++i)
        {
            const float skew = distance[i] * scale;
            const float raw = std::fabs (skew * rowHz[i]) * lossTableScale;
            const float s = raw < lastSegment ? raw : lastSegment;
            index[i] = static_cast<int> (s);
            position[i] = s;
        }

        for (std::size_t i = 0; i < numRows; ++i)
        {
            const LossSegment seg = segments[index[i]];
            const float lossDb = seg.start + seg.rise * (position[i] - static_cast<float> (index[i]));
            residuals[i * ratiosPerPass + c] = levels[i] + static_cast<double> (lossDb);
        }
    }
}

// Scores one pass of ratios for the current candidate delay with the shaped
// basis. Every sum still runs in row order, so each score is bit for bit what
// a pass of its own gives; the ratios of a pass share the basis reads and run
// their sums side by side.
template <int bandsPerPoint, int numDriftColumns>
void scoreRatiosShaped (const SearchRows& rows, const LossSegment* segments, const float* skewScales,
                        double* scores, SearchScratch& scratch)
{
    constexpr std::size_t lanes = ratiosPerPass;
    constexpr auto numBandsUsed = static_cast<std::size_t> (bandsPerPoint);
    double* bandSums = scratch.sums.data();
    std::fill (bandSums, bandSums + lanes * numBandsUsed, 0.0);

    double energy[lanes] = {};
    double drift[numDriftColumns + 1][lanes] = {};

    for (std::size_t firstPoint = 0; firstPoint < rows.numPoints; firstPoint += scratch.pointsPerBlock)
    {
        const std::size_t numPoints = std::min (scratch.pointsPerBlock, rows.numPoints - firstPoint);
        computeResiduals (rows, segments, skewScales, scratch, firstPoint * numBandsUsed, numPoints * numBandsUsed);

        const double* residuals = scratch.residuals.data();

        // Each band's sum only sees its own rows, in row order.
        for (std::size_t j = 0; j < numBandsUsed; ++j)
        {
            const double bandValue = rows.bandColumnValues[j];
            double sum[lanes];

            for (std::size_t c = 0; c < lanes; ++c)
                sum[c] = bandSums[j * lanes + c];

            for (std::size_t n = 0; n < numPoints; ++n)
                for (std::size_t c = 0; c < lanes; ++c)
                    sum[c] += residuals[(n * numBandsUsed + j) * lanes + c] * bandValue;

            for (std::size_t c = 0; c < lanes; ++c)
                bandSums[j * lanes + c] = sum[c];
        }

        const double* r = residuals;
        const double* driftRow = rows.driftByPoint + firstPoint * numDriftColumns;

        for (std::size_t n = 0; n < numPoints; ++n)
        {
            double g[numDriftColumns + 1];

            for (int l = 0; l < numDriftColumns; ++l)
                g[l] = driftRow[l];

            for (std::size_t j = 0; j < numBandsUsed; ++j)
            {
                for (std::size_t c = 0; c < lanes; ++c)
                    energy[c] += r[c] * r[c];

                for (int l = 0; l < numDriftColumns; ++l)
                    for (std::size_t c = 0; c < lanes; ++c)
                        drift[l][c] += r[c] * g[l];

                r += lanes;
            }

            driftRow += numDriftColumns;
        }
    }

    for (std::size_t c = 0; c < lanes; ++c)
    {
        double explained = 0.0;

        for (std::size_t j = 0; j < numBandsUsed; ++j)
            explained += bandSums[j * lanes + c] * bandSums[j * lanes + c];

        for (int l = 0; l < numDriftColumns; ++l)
            explained += drift[l][c] * drift[l][c];

        scores[c] = std::max (energy[c] - explained, 0.0) / rows.rowCount;
    }
}

// The same scores from the full basis, whatever its shape.
void scoreRatiosFull (const SearchRows& rows, const LossSegment* segments, const float* skewScales,
                      double* scores, SearchScratch& scratch)
{
    constexpr std::size_t lanes = ratiosPerPass;
    const std::size_t numColumns = rows.numColumns;
    double* projections = scratch.sums.data();
    std::fill (projections, projections + lanes * numColumns, 0.0);

    double energy[lanes] = {};

    for (std::size_t firstPoint = 0; firstPoint < rows.numPoints; firstPoint += scratch.pointsPerBlock)
    {
        const std::size_t numPoints = std::min (scratch.pointsPerBlock, rows.numPoints - firstPoint);
        const std::size_t firstRow = firstPoint * rows.bandsPerPoint;
        const std::size_t numRows = numPoints * rows.bandsPerPoint;
        computeResiduals (rows, segments, skewScales, scratch, firstRow, numRows);

        const double* r = scratch.residuals.data();
        const double* basis = rows.basisRows + firstRow * numColumns;

        for (std::size_t i = 0; i < numRows; ++i)
        {
            for (std::size_t c = 0; c < lanes; ++c)
                energy[c] += r[c] * r[c];

            for (std::size_t l = 0; l < numColumns; ++l)
                for (std::size_t c = 0; c < lanes; ++c)
                    projections[l * lanes + c] += r[c] * basis[l];

            r += lanes;
            basis += numColumns;
        }
    }

    for (std::size_t c = 0; c < lanes; ++c)
    {
        double explained = 0.0;

        for (std::size_t l = 0; l < numColumns; ++l)
            explained += projections[l * lanes + c] * projections[l * lanes + c];

        scores[c] = std::max (energy[c] - explained, 0.0) / rows.rowCount;
    }
}

using RatioScorer = void (*) (const SearchRows&, const LossSegment*, const float*, double*, SearchScratch&);

// The shaped scorer with the band count fixed, so that the rows of a point
// unroll and the ratios' sums run side by side.
constexpr int maxShapedBands = 12;

template <int bands>
constexpr std::array<RatioScorer, 5> shapedScorersFor()
{
    return { &scoreRatiosShaped<bands, 0>, &scoreRatiosShaped<bands, 1>, &scoreRatiosShaped<bands, 2>,
             &scoreRatiosShaped<bands, 3>, &scoreRatiosShaped<bands, 4> };
}

template <std::size_t... bands>
constexpr std::array<std::array<RatioScorer, 5>, sizeof...(bands)> makeShapedScorers (std::index_sequence<bands...>)
{
    return { shapedScorersFor<static_cast<int> (bands) + 1>()... };
}

// Indexed by band count - 1, then by drift column count.
constexpr auto shapedScorers = makeShapedScorers (std::make_index_sequence<maxShapedBands> {});

// The grid search over the delay candidates.
struct CandidateSearch
{
    const SearchRows& rows;
    RatioScorer scorer;
    const LossSegment* segments;
    const float* delaysUs;       // of the kept points
    const float* skewScales;     // numPaddedRatios entries
    float firstCandidateUs;

    // Fills the numPaddedRatios scores of every candidate k in [first, end).
    // Touches nothing but its own slots and its own scratch.
    void scoreRange (std::size_t first, std::size_t end, double* scores, SearchScratch& scratch) const
    {
        const std::size_t bandsPerPoint = rows.bandsPerPoint;

        for (std::size_t k = first; k < end; ++k)
        {
            const float candidateUs = static_cast<float> (2 * k) + firstCandidateUs;
            float* rowDistance = scratch.rowDistanceUs.data();

            for (std::size_t n = 0; n < rows.numPoints; ++n)
            {
                const float distanceUs = std::fabs (delaysUs[n] - candidateUs);
                std::fill_n (rowDistance + n * bandsPerPoint, bandsPerPoint, distanceUs);
            }

            double* candidateScores = scores + k * numPaddedRatios;

            for (std::size_t q = 0; q < numPaddedRatios; q += ratiosPerPass)
                scorer (rows, segments, skewScales + q, candidateScores + q, scratch);
        }
    }
};

// Threads for the search: the solve runs while the user waits on the message
// thread, but a few cores are plenty and leave the rest to the host.
std::size_t searchThreadCount()
{
    const unsigned int cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t> (cores, 1, 4);
}

// Checks that the orthonormal basis has the shape the fast scorer relies on
// and, if so, gathers the band values and the per-point drift columns.
bool readBasisShape (const double* basis, std::size_t numRows, std::size_t numBandsUsed, std::size_t numColumns,
                     std::vector<double>& bandColumnValues, std::vector<double>& driftByPoint)
{
    if (numColumns < numBandsUsed || numColumns > numBandsUsed + 4 || numBandsUsed == 0)
        return false;

    const std::size_t numPoints = numRows / numBandsUsed;
    const std::size_t numDrift = numColumns - numBandsUsed;

    bandColumnValues.assign (numBandsUsed, 0.0);

    for (std::size_t l = 0; l < numBandsUsed; ++l)
    {
        const double* column = basis + l * numRows;
        bandColumnValues[l] = column[l];

        for (std::size_t row = 0; row < numRows; ++row)
            if (column[row] != (row % numBandsUsed == l ? bandColumnValues[l] : 0.0))
                return false;
    }

    driftByPoint.assign (numPoints * numDrift, 0.0);

    for (std::size_t l = 0; l < numDrift; ++l)
    {
        const double* column = basis + (numBandsUsed + l) * numRows;

        for (std::size_t n = 0; n < numPoints; ++n)
        {
            const double value = column[n * numBandsUsed];

            for (std::size_t j = 1; j < numBandsUsed; ++j)
                if (column[n * numBandsUsed + j] != value)
                    return false;

            driftByPoint[n * numDrift + l] = value;
        }
    }

    return true;
}
} // namespace

//==============================================================================
void SweepSolver::beginSweep (int n, const float* bandCentresHz)
{
    // Without centres there is nothing to read; treat it as a sweep without bands.
    numBands = (n > 0 && bandCentresHz != nullptr) ? n : 0;

    bandHz.assign (bandCentresHz, bandCentresHz + numBands);

    usableBands.clear();

    for (int i = 0; i < numBands; ++i)
        if (bandHz[static_cast<std::size_t> (i)] >= usableBandMinHz)
            usableBands.push_back (i);

    pointTimes.clear();
    pointDelaysUs.clear();
    bandRows.clear();
    referenceLevelsDb.clear();
}

bool SweepSolver::addSweepPoint (double timeS, float delayUs, const float* bandLevelsDb,
                                 float referenceLevelDb, float quality)
{
    if (numBands <= 0 || bandLevelsDb == nullptr)
        return false;

    if (! (quality >= minQuality))
        return false;

    if (! std::isfinite (delayUs) || ! std::isfinite (referenceLevelDb))
        return false;

    const auto bandsPerPoint = static_cast<std::size_t> (numBands);

    for (std::size_t b = 0; b < bandsPerPoint; ++b)
        if (! std::isfinite (bandLevelsDb[b]))
            return false;

    // A time that is not finite would turn the drift model into NaNs and a
    // meaningless fit that still reports success.
    if (! std::isfinite (timeS))
        return false;

    pointTimes.push_back (timeS);
    pointDelaysUs.push_back (delayUs);
    bandRows.insert (bandRows.end(), bandLevelsDb, bandLevelsDb + bandsPerPoint);
    referenceLevelsDb.push_back (referenceLevelDb);
    return true;
}

float SweepSolver::getSweptRangeUs() const
{
    if (pointDelaysUs.size() < 2)
        return 0.0f;

    const auto [smallest, largest] = std::minmax_element (pointDelaysUs.begin(), pointDelaysUs.end());
    return *largest - *smallest;
}

//==============================================================================
const float* SweepSolver::getAzimuthLossTable()
{
    static const std::array<float, lossTableSize> table = []
    {
        std::array<float, lossTableSize> t {};
        constexpr float pi = 3.1415927f;

        for (int i = 0; i < lossTableSize; ++i)
        {
            const float x = static_cast<float> (i) * 1.2f / 2047.0f;
            float s = 1.0f;

            if (x >= 1.0e-6f)
            {
                const float px = pi * x;
                s = std::sin (px) / px;
            }

            const float v = std::fabs (s) > 1.0e-6f ? -20.0f * std::log10 (std::fabs (s)) : lossCapDb;
            t[static_cast<std::size_t> (i)] = std::min (lossCapDb, v);
        }

        return t;
    }();

    return table.data();
}

float SweepSolver::loss (float x)
{
    x = std::fabs (x);

    if (! (x < lossTableEndX))
        return lossCapDb;

    const float* table = getAzimuthLossTable();
    const float s = x * lossTableScale;
    const int i = static_cast<int> (std::floor (s));
    return table[i] + (table[i + 1] - table[i]) * (s - static_cast<float> (i));
}

int SweepSolver::orthonormalise (double* matrix, std::size_t rows, int columns)
{
    int kept = 0;

    for (int j = 0; j < columns; ++j)
    {
        double* u = matrix + static_cast<std::size_t> (j) * rows;

        for (int l = 0; l < kept; ++l)
        {
            const double* q = matrix + static_cast<std::size_t> (l) * rows;
            double p = 0.0;

            for (std::size_t i = 0; i < rows; ++i)
                p += q[i] * u[i];

            for (std::size_t i = 0; i < rows; ++i)
                u[i] -= p * q[i];
        }

        double sumSquares = 0.0;

        for (std::size_t i = 0; i < rows; ++i)
            sumSquares += u[i] * u[i];

        const double norm = std::sqrt (sumSquares);

        if (norm < 1.0e-9)
            continue;

        double* target = matrix + static_cast<std::size_t> (kept) * rows;

        for (std::size_t i = 0; i < rows; ++i)
            target[i] = u[i] / norm;

        ++kept;
    }

    return kept;
}

float SweepSolver::toleranceHalfWidthUs (const double* profile, int numCandidates, int bestIndex, double bestScore)
{
    if (profile == nullptr || bestIndex < 0 || bestIndex >= numCandidates)
        return 0.0f;

    const double tolerance = toleranceFactor * bestScore;
    int lo = bestIndex, hi = bestIndex;

    while (lo > 0 && profile[lo - 1] <= tolerance)
        --lo;

    while (hi + 1 < numCandidates && profile[hi + 1] <= tolerance)
        ++hi;

    // The interval spans 2 us per step; half of that width is one us per step.
    return static_cast<float> (hi - lo);
}

//==============================================================================
SweepResult SweepSolver::solveSweep() const
{
    SweepResult result;

    const std::size_t numRecorded = pointDelaysUs.size();
    const auto bandsPerRecordedPoint = static_cast<std::size_t> (std::max (numBands, 0));

    std::vector<std::size_t> kept;

    if (numRecorded > 0)
    {
        std::vector<float> levels (referenceLevelsDb);
        const auto middle = levels.begin() + static_cast<std::ptrdiff_t> (numRecorded / 2);
        std::nth_element (levels.begin(), middle, levels.end());
        const float threshold = *middle - referenceWindowDb;

        kept.reserve (numRecorded);

        for (std::size_t i = 0; i < numRecorded; ++i)
            if (referenceLevelsDb[i] >= threshold)
                kept.push_back (i);
    }

    const std::size_t numKept = kept.size();
    result.pointsUsed = static_cast<std::int32_t> (std::min<std::size_t> (numKept, std::numeric_limits<std::int32_t>::max()));

    float smallestUs = 0.0f, largestUs = 0.0f;

    if (numKept > 0)
    {
        smallestUs = largestUs = pointDelaysUs[kept.front()];

        for (const auto i : kept)
        {
            smallestUs = std::min (smallestUs, pointDelaysUs[i]);
            largestUs = std::max (largestUs, pointDelaysUs[i]);
        }
    }

    result.sweptUs = numKept >= 2 ? largestUs - smallestUs : 0.0f;

    if (usableBands.size() < minUsableBands)
    {
        result.message = notEnoughBandsText;
        return result;
    }

    if (numKept < minKeptPoints)
    {
        result.message = notEnoughPointsText;
        return result;
    }

    if (result.sweptUs < minSweptUs)
    {
        result.message = notTurnedFarEnoughText;
        return result;
    }

    // Candidate grid, 20 us inside the kept range at either end.
    const float firstCandidateUs = smallestUs + gridMarginUs;
    const float candidateCount = 1.0f + std::floor (((largestUs - gridMarginUs) - firstCandidateUs) / 2.0f);

    if (! (candidateCount >= 1.0f && candidateCount <= maxCandidates))
    {
        result.message = notEnoughPointsText;
        return result;
    }

    const int numCandidates = static_cast<int> (candidateCount);

    // Rows: kept point n, usable band j at n * B + j.
    const std::size_t numUsable = usableBands.size();
    const std::size_t numRows = numKept * numUsable;
    const std::size_t numBasisColumns = numUsable + 4;

    std::vector<float> rowHz (numRows);
    std::vector<double> levelsDb (numRows);

    for (std::size_t n = 0; n < numKept; ++n)
    {
        for (std::size_t j = 0; j < numUsable; ++j)
        {
            const auto band = static_cast<std::size_t> (usableBands[j]);
            rowHz[n * numUsable + j] = bandHz[band];
            levelsDb[n * numUsable + j] = static_cast<double> (bandRows[kept[n] * bandsPerRecordedPoint + band]);
        }
    }

    // Basis: one constant per band and a quartic drift in time.
    std::vector<double> basis (numRows * numBasisColumns, 0.0);
    {
        const double firstTime = pointTimes[kept.front()];
        const double lastTime = pointTimes[kept.back()];
        const double midTime = (firstTime + lastTime) / 2.0;
        const double halfSpan = std::max ((lastTime - firstTime) / 2.0, 1.0e-6);

        for (std::size_t n = 0; n < numKept; ++n)
        {
            const double w = (pointTimes[kept[n]] - midTime) / halfSpan;
            const double w2 = w * w;
            const double w3 = w2 * w;
            const double w4 = w3 * w;

            for (std::size_t j = 0; j < numUsable; ++j)
            {
                const std::size_t row = n * numUsable + j;
                basis[j * numRows + row] = 1.0;
                basis[(numUsable + 0) * numRows + row] = w;
                basis[(numUsable + 1) * numRows + row] = w2;
                basis[(numUsable + 2) * numRows + row] = w3;
                basis[(numUsable + 3) * numRows + row] = w4;
            }
        }
    }

    const int numKeptColumns = orthonormalise (basis.data(), numRows, static_cast<int> (numBasisColumns));
    const auto keptColumns = static_cast<std::size_t> (numKeptColumns);

    std::array<float, numRatios> ratios {};
    std::array<float, numPaddedRatios> skewScales {}; // padded to whole passes

    for (int q = 0; q < numRatios; ++q)
    {
        ratios[static_cast<std::size_t> (q)] = static_cast<float> (q) * ratioStep + firstRatio;
        skewScales[static_cast<std::size_t> (q)] = 1.0e-6f / ratios[static_cast<std::size_t> (q)];
    }

    for (int q = numRatios; q < numPaddedRatios; ++q)
        skewScales[static_cast<std::size_t> (q)] = skewScales[numRatios - 1];

    SearchRows rows { numKept, numUsable, rowHz.data(), levelsDb.data(), static_cast<double> (numRows),
                      nullptr, nullptr, nullptr, keptColumns };

    std::vector<double> bandColumnValues, driftByPoint, basisRows;
    RatioScorer scorer = &scoreRatiosFull;

    if (numUsable <= maxShapedBands
        && readBasisShape (basis.data(), numRows, numUsable, keptColumns, bandColumnValues, driftByPoint))
    {
        rows.bandColumnValues = bandColumnValues.data();
        rows.driftByPoint = driftByPoint.data();
        scorer = shapedScorers[numUsable - 1][keptColumns - numUsable];
    }
    else
    {
        basisRows.resize (numRows * keptColumns);

        for (std::size_t row = 0; row < numRows; ++row)
            for (std::size_t l = 0; l < keptColumns; ++l)
                basisRows[row * keptColumns + l] = basis[l * numRows + row];

        rows.basisRows = basisRows.data();
    }

    basis = {};

    std::vector<float> keptDelaysUs (numKept);

    for (std::size_t n = 0; n < numKept; ++n)
        keptDelaysUs[n] = pointDelaysUs[kept[n]];

    const CandidateSearch search { rows, scorer, getLossSegments(), keptDelaysUs.data(), skewScales.data(),
                                   firstCandidateUs };

    // Every candidate's scores land in their own slots, so the candidates can be
    // shared out among threads; picking the best afterwards, in grid order,
    // keeps the outcome the same whatever the split.
    const auto numCandidateSlots = static_cast<std::size_t> (numCandidates);
    std::vector<double> scores (numCandidateSlots * numPaddedRatios);
    const std::size_t numThreads = std::min (searchThreadCount(), numCandidateSlots);

    // All work arrays are made here, on the calling thread; the helpers only fill them.
    std::vector<SearchScratch> scratches (numThreads);

    for (auto& scratch : scratches)
        scratch.prepare (numKept, numUsable, keptColumns);

    {
        // Contiguous shares of the grid, share t starting at shareStart (t).
        const auto shareStart = [numCandidateSlots, numThreads] (std::size_t t)
        { return numCandidateSlots * t / numThreads; };

        std::vector<std::thread> helpers;
        helpers.reserve (numThreads - 1);
        std::size_t numStarted = 1; // the caller's own share

        for (std::size_t t = 1; t < numThreads; ++t)
        {
            try
            {
                helpers.emplace_back ([&search, &scores, &scratches, t, first = shareStart (t), end = shareStart (t + 1)]
                                      { search.scoreRange (first, end, scores.data(), scratches[t]); });
                ++numStarted;
            }
            catch (...)
            {
                break; // no more threads to be had: the caller takes the remaining shares
            }
        }

        search.scoreRange (0, shareStart (1), scores.data(), scratches[0]);
        search.scoreRange (shareStart (numStarted), numCandidateSlots, scores.data(), scratches[0]);

        for (auto& helper : helpers)
            helper.join();
    }

    std::vector<double> profile (numCandidateSlots);

    int bestK = 0;
    int bestQ = 0;
    double bestScore = 0.0;
    bool haveBest = false;

    for (int k = 0; k < numCandidates; ++k)
    {
        const double* candidateScores = scores.data() + static_cast<std::size_t> (k) * numPaddedRatios;
        double profileValue = candidateScores[0];

        for (int q = 0; q < numRatios; ++q)
        {
            const double score = candidateScores[q];
            profileValue = std::min (profileValue, score);

            // Strictly smaller only: ties go to the smaller delay, then the smaller ratio.
            if (! haveBest || score < bestScore)
            {
                haveBest = true;
                bestScore = score;
                bestK = k;
                bestQ = q;
            }
        }

        profile[static_cast<std::size_t> (k)] = profileValue;
    }

    result.ok = true;
    result.targetDelayUs = static_cast<float> (2 * bestK) + firstCandidateUs;
    result.spacingRatio = ratios[static_cast<std::size_t> (bestQ)];
    result.rmsResidualDb = static_cast<float> (std::sqrt (bestScore));
    result.plusMinusUs = toleranceHalfWidthUs (profile.data(), numCandidates, bestK, bestScore);
    return result;
}
