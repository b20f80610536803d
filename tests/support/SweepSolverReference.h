/*
 * solve keeps the points whose reference level is within 25 dB of the median and lays out one row
 * per kept point and usable band. It builds an orthonormal basis of per-band offsets and a quartic
 * in time with gramSchmidt. It then scores a grid of delays and ratios by how much of the
 * level-plus-loss residual lies outside that basis, taking the loss from lossAt. The best score
 * for each delay forms the profile, and the reported interval is read from it.
 */
#pragma once

// A plain, step-by-step solve of a recorded sweep, kept beside the tests as the
// yardstick for the engine's faster search: same inputs, same arithmetic in the
// same order, written for reading rather than for speed.

#include "SweepSolver.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace reference
{
// profile holds the best score for each delay step. bestIndex, lo and hi index into it and stay -1
// when solve returns early.
struct Solve
{
    SweepResult result;
    std::vector<double> profile;
    int bestIndex = -1;
    int lo = -1;
    int hi = -1;
};

// Interpolates linearly at 1705.8333 table steps per unit of x, and callers pass non-negative x.
// For example, x = 0.001 gives s = 1.706, which lies 0.706 of the way from t[1] to t[2].
inline float lossAt (float x)
{
    if (x >= 1.2f)
        return 18.0f;

    const float* t = SweepSolver::getAzimuthLossTable();
    const float s = x * 1705.8333f;
    const int i = static_cast<int> (std::floor (s));
    return t[i] + (t[i + 1] - t[i]) * (s - static_cast<float> (i));
}

// Orthonormalises the column-major columns of a in place, each rows long. Kept columns are packed
// at the front, and any column whose remainder falls below 1e-9 is dropped. Returns how many were
// kept.
inline int gramSchmidt (std::vector<double>& a, std::size_t rows, int columns)
{
    int kept = 0;

    for (int j = 0; j < columns; ++j)
    {
        // Column j is copied out first. Since kept never exceeds j, the write-back only lands on a
        // column that has already been read.
        std::vector<double> u (a.begin() + static_cast<std::ptrdiff_t> (static_cast<std::size_t> (j) * rows),
                               a.begin() + static_cast<std::ptrdiff_t> (static_cast<std::size_t> (j + 1) * rows));

        for (int l = 0; l < kept; ++l)
        {
            double p = 0.0;

            for (std::size_t i = 0; i < rows; ++i)
                p += a[static_cast<std::size_t> (l) * rows + i] * u[i];

            for (std::size_t i = 0; i < rows; ++i)
                u[i] = u[i] - p * a[static_cast<std::size_t> (l) * rows + i];
        }

        double sum = 0.0;

        for (std::size_t i = 0; i < rows; ++i)
            sum += u[i] * u[i];

        const double nu = std::sqrt (sum);

        if (nu < 1e-9)
            continue;

        for (std::size_t i = 0; i < rows; ++i)
            a[static_cast<std::size_t> (kept) * rows + i] = u[i] / nu;

        ++kept;
    }

    return kept;
}

inline Solve solve (const SweepSolver& solver)
{
    Solve out;
    SweepResult& result = out.result;

    const std::size_t m = solver.pointDelaysUs.size();
    const auto nb = static_cast<std::size_t> (solver.numBands);

    // Reference threshold and kept points.
    std::vector<double> times;
    std::vector<float> delays;
    std::vector<std::vector<float>> levels;

    if (m > 0)
    {
        std::vector<float> sorted (solver.referenceLevelsDb);
        std::sort (sorted.begin(), sorted.end());
        // For an even m this takes the upper of the two middle values, for example sorted[2] of
        // four.
        const float threshold = sorted[m / 2] - 25.0f;

        for (std::size_t i = 0; i < m; ++i)
        {
            if (solver.referenceLevelsDb[i] >= threshold)
            {
                times.push_back (solver.pointTimes[i]);
                delays.push_back (solver.pointDelaysUs[i]);
                levels.emplace_back (solver.bandRows.begin() + static_cast<std::ptrdiff_t> (i * nb),
                                     solver.bandRows.begin() + static_cast<std::ptrdiff_t> ((i + 1) * nb));
            }
        }
    }

    const std::size_t n = delays.size();
    result.pointsUsed = static_cast<int> (n);

    float smallest = 0.0f, largest = 0.0f;

    if (n >= 2)
    {
        smallest = *std::min_element (delays.begin(), delays.end());
        largest = *std::max_element (delays.begin(), delays.end());
        result.sweptUs = largest - smallest;
    }

    if (solver.usableBands.size() < 2)
    {
        result.message = "not enough analysis bands";
        return out;
    }

    if (n < 40)
    {
        result.message = "not enough of the sweep was usable";
        return out;
    }

    if (result.sweptUs < 150.0f)
    {
        result.message = "the azimuth control was not turned far enough";
        return out;
    }

    // Rows.
    const std::size_t b = solver.usableBands.size();
    // Row p * b + j pairs kept point p with usable band j, while bandHz and levels are indexed by
    // the band number itself.
    const std::size_t r = n * b;
    std::vector<float> f (r), l (r), d (r);

    for (std::size_t p = 0; p < n; ++p)
    {
        for (std::size_t j = 0; j < b; ++j)
        {
            const auto band = static_cast<std::size_t> (solver.usableBands[j]);
            f[p * b + j] = solver.bandHz[band];
            l[p * b + j] = levels[p][band];
            d[p * b + j] = delays[p];
        }
    }

    // Basis.
    const std::size_t columns = b + 4;
    std::vector<double> basis (r * columns, 0.0);
    const double tMid = (times.front() + times.back()) / 2.0;
    // When every time is equal, as with a frozen clock, w is 0 for all points, so the time columns
    // are zero and gramSchmidt drops them.
    const double tHalf = std::max ((times.back() - times.front()) / 2.0, 1e-6);

    for (std::size_t p = 0; p < n; ++p)
    {
        const double w = (times[p] - tMid) / tHalf;
        const double w2 = w * w;
        const double w3 = w2 * w;
        const double w4 = w3 * w;

        for (std::size_t j = 0; j < b; ++j)
        {
            const std::size_t row = p * b + j;
            basis[j * r + row] = 1.0;
            basis[b * r + row] = w;
            basis[(b + 1) * r + row] = w2;
            basis[(b + 2) * r + row] = w3;
            basis[(b + 3) * r + row] = w4;
        }
    }

    const int kr = gramSchmidt (basis, r, static_cast<int> (columns));

    // Search.
    const float p0 = smallest + 20.0f;
    // Delays step by 2 us, starting and ending 20 us inside the swept range. For example, -300 to
    // 300 gives p0 = -280 and h = 1 + floor(560 / 2) = 281, so the last step is 280. The 150 us
    // minimum keeps h positive.
    const float hf = 1.0f + std::floor (((largest - 20.0f) - p0) / 2.0f);
    const int h = static_cast<int> (hf);

    out.profile.assign (static_cast<std::size_t> (h), 0.0);
    std::vector<double> residual (r);

    float bestP = 0.0f, bestM = 0.0f;
    double bestS = 0.0;
    bool first = true;

    for (int k = 0; k < h; ++k)
    {
        const float pk = static_cast<float> (2 * k) + p0;
        double profileValue = 0.0;

        for (int q = 0; q <= 32; ++q)
        {
            const float mq = static_cast<float> (q) * 0.05f + 1.3f;
            const float c = 1e-6f / mq;

            for (std::size_t row = 0; row < r; ++row)
            {
                const float a = std::fabs (d[row] - pk) * c;
                const float x = std::fabs (a * f[row]);
                // At the right delay and ratio the model loss cancels, leaving only band offsets,
                // drift and noise.
                residual[row] = static_cast<double> (l[row]) + static_cast<double> (lossAt (x));
            }

            double e = 0.0;

            for (std::size_t row = 0; row < r; ++row)
                e += residual[row] * residual[row];

            double qsum = 0.0;

            for (int col = 0; col < kr; ++col)
            {
                double p = 0.0;

                for (std::size_t row = 0; row < r; ++row)
                    p += residual[row] * basis[static_cast<std::size_t> (col) * r + row];

                qsum += p * p;
            }

            // With an orthonormal basis, e minus qsum is the squared distance from the basis span.
            // The clamp stops rounding from making it negative before the average over rows.
            const double s = std::max (e - qsum, 0.0) / static_cast<double> (r);

            if (q == 0 || s < profileValue)
                profileValue = s;

            // The strict comparison keeps the first of equal scores, which means the lowest delay
            // and then the lowest ratio.
            if (first || s < bestS)
            {
                first = false;
                bestS = s;
                bestP = pk;
                bestM = mq;
            }
        }

        out.profile[static_cast<std::size_t> (k)] = profileValue;
    }

    // Tolerance interval.
    const double tol = 1.02 * bestS;
    // bestP equals 2 * k + p0, so this recovers k, with rounding absorbing float error.
    const int kStar = static_cast<int> (std::round ((bestP - p0) * 0.5f));
    int lo = kStar, hi = kStar;

    // The interval grows only through neighbours within 2% of the best score and stops at the
    // first worse step.
    while (lo > 0 && out.profile[static_cast<std::size_t> (lo - 1)] <= tol)
        --lo;

    while (hi + 1 < h && out.profile[static_cast<std::size_t> (hi + 1)] <= tol)
        ++hi;

    out.bestIndex = kStar;
    out.lo = lo;
    out.hi = hi;

    result.ok = true;
    result.targetDelayUs = bestP;
    result.spacingRatio = bestM;
    result.rmsResidualDb = static_cast<float> (std::sqrt (bestS));
    // Steps are 2 us, so half the width is hi - lo us. For example, lo 10 and hi 14 give 4 us.
    result.plusMinusUs = static_cast<float> ((hi - lo) * 0.5 * 2);
    return out;
}
} // namespace reference
