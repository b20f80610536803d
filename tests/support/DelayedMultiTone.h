#pragma once

#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

// A stereo test tape: the same broadband multi-tone on both channels, the left one
// delayed by delayUs (positive: the right channel leads). The delay is exact, since
// every partial is evaluated at its own shifted time rather than interpolated.
class DelayedMultiTone
{
public:
    DelayedMultiTone (double sampleRate, double delayUs, std::uint32_t seed = 1234)
    {
        std::mt19937 random (seed);
        std::uniform_real_distribution<double> frequency (600.0, 17000.0);
        std::uniform_real_distribution<double> phase (0.0, 2.0 * std::numbers::pi);

        const double delayS = delayUs * 1.0e-6;

        for (int k = 0; k < numPartials; ++k)
        {
            const double w = 2.0 * std::numbers::pi * frequency (random);
            const double p = phase (random);
            partials.push_back ({ std::polar (1.0, p - w * delayS), std::polar (1.0, p), std::polar (1.0, w / sampleRate) });
        }
    }

    void fill (float* left, float* right, int numSamples)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            double l = 0.0, r = 0.0;

            for (auto& partial : partials)
            {
                l += partial.left.imag();
                r += partial.right.imag();
                partial.left *= partial.step;
                partial.right *= partial.step;
            }

            left[i] = static_cast<float> (l * amplitude);
            right[i] = static_cast<float> (r * amplitude);
        }
    }

private:
    struct Partial
    {
        std::complex<double> left, right, step;
    };

    static constexpr int numPartials = 160;
    static constexpr double amplitude = 0.02;
    std::vector<Partial> partials;
};
