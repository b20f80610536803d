#pragma once

#include <cmath>
#include <numbers>
#include <vector>

// y[n] = x(n - delaySamples) by band-limited interpolation with a Blackman-windowed sinc of
// 2 * halfLength + 1 taps centred on the fractional position. Samples outside the input
// count as 0. A negative delay moves the signal earlier; an integer delay is an exact shift.
inline std::vector<float> fractionallyDelayed (const std::vector<float>& input, double delaySamples, int halfLength = 48)
{
    // Output n reads around input n + shift; the same taps serve every n.
    const auto shift = static_cast<long> (std::floor (0.5 - delaySamples));
    const double residual = -delaySamples - static_cast<double> (shift);

    std::vector<double> taps;

    for (int k = -halfLength; k <= halfLength; ++k)
    {
        const double t = residual - k;
        const double sinc = t == 0.0 ? 1.0 : std::sin (std::numbers::pi * t) / (std::numbers::pi * t);
        const double phase = std::numbers::pi * (t / (halfLength + 1) + 1.0);
        taps.push_back (sinc * (0.42 - 0.5 * std::cos (phase) + 0.08 * std::cos (2.0 * phase)));
    }

    const auto length = static_cast<long> (input.size());
    std::vector<float> output (input.size(), 0.0f);

    for (long n = 0; n < length; ++n)
    {
        double sum = 0.0;

        for (int k = -halfLength; k <= halfLength; ++k)
        {
            const long m = n + shift + k;

            if (m >= 0 && m < length)
                sum += static_cast<double> (input[static_cast<size_t> (m)]) * taps[static_cast<size_t> (k + halfLength)];
        }

        output[static_cast<size_t> (n)] = static_cast<float> (sum);
    }

    return output;
}
