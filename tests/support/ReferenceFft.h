#pragma once

#include <cmath>
#include <complex>
#include <numbers>
#include <utility>
#include <vector>

// The transform exactly as first written: bit-reversal, then every block of every stage runs
// its own twiddle recurrence from (1, 0). Kept as the yardstick for faster versions.
inline void straightforwardFft (std::vector<float>& re, std::vector<float>& im, bool inverse)
{
    const int n = static_cast<int> (re.size());
    int order = 0;

    while ((1 << order) < n)
        ++order;

    for (int i = 0; i < n; ++i)
    {
        int j = 0;

        for (int bit = 0; bit < order; ++bit)
            j |= ((i >> bit) & 1) << (order - 1 - bit);

        if (i < j)
        {
            std::swap (re[static_cast<size_t> (i)], re[static_cast<size_t> (j)]);
            std::swap (im[static_cast<size_t> (i)], im[static_cast<size_t> (j)]);
        }
    }

    for (int blockSize = 2; blockSize <= n; blockSize <<= 1)
    {
        const float theta = (inverse ? 1.0f : -1.0f) * 6.2831855f / static_cast<float> (blockSize);
        const float c = std::cos (theta);
        const float s = std::sin (theta);

        for (int start = 0; start < n; start += blockSize)
        {
            float wRe = 1.0f, wIm = 0.0f;

            for (int j = 0; j < blockSize / 2; ++j)
            {
                const auto a = static_cast<size_t> (start + j);
                const auto b = a + static_cast<size_t> (blockSize / 2);
                const float tRe = wRe * re[b] - wIm * im[b];
                const float tIm = wRe * im[b] + wIm * re[b];
                re[b] = re[a] - tRe;
                im[b] = im[a] - tIm;
                re[a] = re[a] + tRe;
                im[a] = im[a] + tIm;
                const float nextRe = wRe * c - wIm * s;
                wIm = wRe * s + wIm * c;
                wRe = nextRe;
            }
        }
    }

    if (inverse)
    {
        const float scale = 1.0f / static_cast<float> (n);

        for (int i = 0; i < n; ++i)
        {
            re[static_cast<size_t> (i)] *= scale;
            im[static_cast<size_t> (i)] *= scale;
        }
    }
}

// Direct DFT in double precision: forward unscaled, inverse scaled by 1/N.
inline std::vector<std::complex<double>> directDft (const std::vector<float>& re, const std::vector<float>& im, bool inverse)
{
    const auto n = re.size();
    const double sign = inverse ? 1.0 : -1.0;
    std::vector<std::complex<double>> result (n);

    // exp(sign * 2 pi i m / N) for every m; entry (k * t) mod N keeps each angle exact.
    std::vector<std::complex<double>> roots (n);

    for (size_t m = 0; m < n; ++m)
        roots[m] = std::polar (1.0, sign * 2.0 * std::numbers::pi * static_cast<double> (m) / static_cast<double> (n));

    for (size_t k = 0; k < n; ++k)
    {
        std::complex<double> sum;

        for (size_t t = 0; t < n; ++t)
            sum += std::complex<double> (re[t], im[t]) * roots[(k * t) % n];

        result[k] = inverse ? sum / static_cast<double> (n) : sum;
    }

    return result;
}
