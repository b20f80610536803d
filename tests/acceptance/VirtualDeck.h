#pragma once

#include <cstddef>

#include "SeededNoise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

// A cassette deck in software: a stereo programme recorded at a known azimuth, read
// back through a head whose azimuth the caller turns.
//
// Turning the head moves the inter-channel delay: d = trueTargetUs + usPerTurn * azimuth,
// positive when the right channel leads (the left channel is the later copy). Away from
// the recorded azimuth the gap also reads each track skewed across its width, which
// averages the signal over tau = |d - trueTargetUs| / spacingRatio microseconds: a
// boxcar whose response is sin(pi f tau) / (pi f tau), the azimuth loss of a track.
// Both channels share the same skew, so the loss does not disturb the delay.
//
// On top come tape hiss (independent per channel) and a slow common level wander.
// Everything is seeded, so a deck renders the same audio for the same azimuth path.
struct DeckSettings
{
    double sampleRate = 48000.0;
    double trueTargetUs = 37.3;
    double usPerTurn = 180.0;
    double spacingRatio = 2.0;
    double programmeRms = 0.1;
    double hissDb = -62.0;       // relative to the programme
    double wanderDb = 1.0;       // peak of the slow level wander
    double wanderHz = 0.11;
    std::uint64_t seed = 0x6b657374;
};

// Taps of the interpolator that reads a track at a fractional position with the
// azimuth skew: the mean of a Blackman-windowed sinc over the skew width, taken at
// sub-positions no more than 1/8 sample apart. tap[j] weights the sample at
// offset j - halfLength from the integer read position; frac in [0, 1) is how far
// past that position the read lies.
inline void skewedReadTaps (double frac, double skewSamples, int halfLength, std::vector<double>& taps)
{
    const int numTaps = 2 * halfLength + 1;
    taps.assign (static_cast<size_t> (numTaps), 0.0);

    const int numSubPositions = std::max (1, static_cast<int> (std::ceil (std::abs (skewSamples) * 8.0)));
    const double windowHalf = halfLength + 1.0;

    for (int s = 0; s < numSubPositions; ++s)
    {
        const double u = numSubPositions == 1 ? 0.0 : skewSamples * ((s + 0.5) / numSubPositions - 0.5);

        for (int j = 0; j < numTaps; ++j)
        {
            const double t = (j - halfLength) - frac - u;

            if (std::abs (t) >= windowHalf)
                continue;

            const double sinc = t == 0.0 ? 1.0 : std::sin (std::numbers::pi * t) / (std::numbers::pi * t);
            const double phase = std::numbers::pi * (t / windowHalf + 1.0);
            const double window = 0.42 - 0.5 * std::cos (phase) + 0.08 * std::cos (2.0 * phase);
            taps[static_cast<size_t> (j)] += sinc * window / numSubPositions;
        }
    }
}

// The azimuth loss of one track in dB: -20 log10 |sin(pi f tau) / (pi f tau)|.
inline double azimuthLossDb (double frequencyHz, double skewUs)
{
    const double x = std::numbers::pi * frequencyHz * skewUs * 1.0e-6;
    return x < 1.0e-9 ? 0.0 : -20.0 * std::log10 (std::abs (std::sin (x) / x));
}

class VirtualDeck
{
public:
    static constexpr int halfLength = 40;

    explicit VirtualDeck (const DeckSettings& s)
        : settings (s),
          programmeNoise (s.seed),
          hissLeft (s.seed * 3 + 1),
          hissRight (s.seed * 5 + 2),
          hitNoise (s.seed * 7 + 3)
    {
        // Room for the filter and the largest delay the head can produce on either side.
        const double maxDelaySamples = (std::abs (s.trueTargetUs) + 2.0 * std::abs (s.usPerTurn)) * 1.0e-6 * s.sampleRate;
        baseDelay = halfLength + static_cast<int> (std::ceil (maxDelaySamples)) + 2;

        history.assign (static_cast<size_t> (historySize), 0.0f);
        hitDecay = std::exp (-1.0 / (0.06 * s.sampleRate));
        hissGain = s.programmeRms * std::pow (10.0, s.hissDb / 20.0);
    }

    double delayUsAt (double azimuth) const   { return settings.trueTargetUs + settings.usPerTurn * azimuth; }
    double skewUsAt (double azimuth) const    { return std::abs (delayUsAt (azimuth) - settings.trueTargetUs) / settings.spacingRatio; }

    void setAzimuth (double a)                { azimuth = a; }
    double getAzimuth() const                 { return azimuth; }

    // A stopped deck outputs digital silence: no programme, no hiss.
    void setPlaying (bool shouldPlay)         { playing = shouldPlay; }

    double getSecondsPlayed() const           { return static_cast<double> (samplesRendered) / settings.sampleRate; }

    // Renders one block at the current azimuth. The delay and skew are held for the block;
    // a slowly turned head moves them by a fraction of a microsecond per block.
    void render (float* left, float* right, int numSamples)
    {
        if (! playing)
        {
            std::fill (left, left + numSamples, 0.0f);
            std::fill (right, right + numSamples, 0.0f);
            samplesRendered += numSamples;
            return;
        }

        const double delaySamples = delayUsAt (azimuth) * 1.0e-6 * settings.sampleRate;
        const double skewSamples = skewUsAt (azimuth) * 1.0e-6 * settings.sampleRate;

        // The left channel reads later than the right when the delay is positive.
        const double readLeft = baseDelay + 0.5 * delaySamples;
        const double readRight = baseDelay - 0.5 * delaySamples;

        const auto lagLeft = static_cast<std::int64_t> (std::ceil (readLeft));
        const auto lagRight = static_cast<std::int64_t> (std::ceil (readRight));
        skewedReadTaps (lagLeft - readLeft, skewSamples, halfLength, tapsLeft);
        skewedReadTaps (lagRight - readRight, skewSamples, halfLength, tapsRight);

        const double wanderStep = 2.0 * std::numbers::pi * settings.wanderHz / settings.sampleRate;

        for (int i = 0; i < numSamples; ++i)
        {
            pushProgrammeSample();

            const std::int64_t now = samplesRendered + i;
            const double gain = std::pow (10.0, settings.wanderDb * std::sin (wanderStep * static_cast<double> (now)) / 20.0);

            left[i] = static_cast<float> (gain * readTrack (now - lagLeft, tapsLeft) + hissGain * hissLeft.next() * hissScale);
            right[i] = static_cast<float> (gain * readTrack (now - lagRight, tapsRight) + hissGain * hissRight.next() * hissScale);
        }

        samplesRendered += numSamples;
    }

private:
    static constexpr int historySize = 4096;
    static constexpr double hissScale = 1.7320508; // uniform noise in [-1, 1) has an rms of 1/sqrt(3)

    // Sample `index` of the programme filtered by the taps, which are centred on it.
    double readTrack (std::int64_t index, const std::vector<double>& taps) const
    {
        double sum = 0.0;
        const std::int64_t first = index - halfLength;

        for (int j = 0; j < 2 * halfLength + 1; ++j)
            sum += taps[static_cast<size_t> (j)] * history[static_cast<size_t> ((first + j) & (historySize - 1))];

        return sum;
    }

    // The recorded programme: noise with a gentle treble tilt, played in hits that decay
    // over 60 ms on a steady bed, so it has transients without changing its spectrum.
    void pushProgrammeSample()
    {
        if (--samplesToNextHit <= 0)
        {
            hitLevel = 1.0;
            samplesToNextHit = static_cast<int> ((0.25 + 0.2 * (hitNoise.next() + 1.0)) * settings.sampleRate);
        }

        hitLevel *= hitDecay;

        const double white = programmeNoise.next() * hissScale;
        tilt += 0.3 * (white - tilt);
        const double shaped = 0.75 * white + 0.5 * tilt;
        const double envelope = 0.7 + 1.2 * hitLevel;

        history[static_cast<size_t> (programmeWritten & (historySize - 1))] = static_cast<float> (settings.programmeRms * shaped * envelope);
        ++programmeWritten;
    }

    DeckSettings settings;
    SeededNoise programmeNoise, hissLeft, hissRight, hitNoise;
    std::vector<float> history;
    std::vector<double> tapsLeft, tapsRight;
    int baseDelay = 0;
    double hissGain = 0.0;
    double azimuth = 0.0;
    bool playing = true;
    std::int64_t samplesRendered = 0;
    std::int64_t programmeWritten = 0;
    int samplesToNextHit = 0;
    double hitLevel = 0.0;
    double hitDecay = 0.0;
    double tilt = 0.0;
};
