#pragma once

#include <cmath>

// The frequency of a steady tone from the interpolated zero crossings of one
// channel; 0 when there are too few crossings to tell.
inline double measurePitchHz (const float* samples, int numSamples, double sampleRate)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;

    for (int i = 1; i < numSamples; ++i)
    {
        const float a = samples[i - 1], b = samples[i];

        if ((a < 0.0f) != (b < 0.0f) && a != b)
        {
            const double t = (i - 1) + static_cast<double> (a) / static_cast<double> (a - b);

            if (first < 0.0)
                first = t;

            last = t;
            ++crossings;
        }
    }

    if (crossings < 3)
        return 0.0;

    return 0.5 * (crossings - 1) / ((last - first) / sampleRate);
}

inline double rootMeanSquare (const float* samples, int numSamples)
{
    double sum = 0.0;

    for (int i = 0; i < numSamples; ++i)
        sum += static_cast<double> (samples[i]) * samples[i];

    return numSamples > 0 ? std::sqrt (sum / numSamples) : 0.0;
}
