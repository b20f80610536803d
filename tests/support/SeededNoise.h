/*
 * Each call to next() advances one 64-bit state, so a block continues the sequence of earlier
 * draws.
 */
#pragma once

#include <cstdint>
#include <vector>

// Reproducible white noise, uniform in [-1, 1), from a 64-bit xorshift generator.
class SeededNoise
{
public:
    // Zero is a fixed point of xorshift, so a zero seed is replaced.
    explicit SeededNoise (std::uint64_t seed) : state (seed != 0 ? seed : 0x9e3779b97f4a7c15ull) {}

    float next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 24 bits divided by 2^23 span [0, 2).
        return static_cast<float> (static_cast<double> (state >> 40) / 8388608.0 - 1.0);
    }

    std::vector<float> block (size_t length)
    {
        std::vector<float> samples (length);

        for (auto& sample : samples)
            sample = next();

        return samples;
    }

private:
    std::uint64_t state;
};
