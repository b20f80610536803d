/*
 * Tracks the level of high-frequency bands against a mid-frequency reference from a stream of
 * power spectra. prepare turns the sample rate and FFT size into inclusive bin ranges: one
 * reference range covering about 1000 to 2500 Hz and up to twelve third-octave bands from 2500 Hz
 * upwards. update averages the power over each range and smooths it with a one-pole filter. The
 * getters report band levels in dB relative to the smoothed reference. prepare must run before
 * update, because the first update after prepare or reset seeds the smoothed powers instead of
 * blending into them.
 */
#include "BandAnalyser.h"
#include "Rounding.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

namespace
{
    using Rounding::roundToInt;

    // An overflowed power (inf, or NaN from inf - inf) is held at the largest float so that
    // the smoothed powers and the levels derived from them stay finite.
    float limitPower (float power)
    {
        return power <= FLT_MAX ? power : FLT_MAX;
    }

    // Mean over the inclusive range first..last; for example, first 3 and last 5 sums three bins
    // and divides by 3. Every caller passes last greater than first.
    float meanOf (std::span<const float> power, int first, int last)
    {
        float sum = 0.0f;

        for (int k = first; k <= last; ++k)
            sum += power[static_cast<size_t> (k)];

        return limitPower (sum / static_cast<float> (last - first + 1));
    }

    // The coefficient is 1 - exp(-hop/tau); a hop of 0.02 s with tau 0.2 s gives about 0.095. A
    // zero or negative time gives 1, which means each update replaces the stored power outright.
    float smoothingCoefFor (double hopSeconds, float smoothingSeconds)
    {
        if (smoothingSeconds > 0.0f && hopSeconds > 0.0)
            return static_cast<float> (1.0 - std::exp (-hopSeconds / static_cast<double> (smoothingSeconds)));

        return 1.0f;
    }
}

void BandAnalyser::prepare (double newSampleRate, int fftSize, float upperHz, float smoothingSeconds, double newHopSeconds)
{
    // A host that reports no usable rate must not turn the layout into divisions by zero.
    if (! (newSampleRate > 0.0 && std::isfinite (newSampleRate)))
        newSampleRate = 48000.0;

    hopSeconds = newHopSeconds;
    sampleRate = newSampleRate;
    numBins = fftSize / 2 + 1;

    // With fftSize 4096 at 48000 Hz the reference spans bins 85 to 213. The floor of 1 keeps the
    // DC bin out.
    refLoBin = std::max (1, roundToInt (static_cast<double> (fftSize) * 1000.0 / sampleRate));
    refHiBin = std::min (roundToInt (static_cast<double> (fftSize) * 2500.0 / sampleRate), numBins - 1);

    // Very small FFTs can round both edges to the same bin, so the range is widened to two bins
    // unless the top bin caps it.
    if (refHiBin <= refLoBin)
        refHiBin = std::min (refLoBin + 1, numBins - 1);

    // Bands stop at the lower of upperHz and 90% of Nyquist.
    const double limit = std::min (sampleRate * 0.5 * 0.9, static_cast<double> (upperHz));
    numBands.store (0, std::memory_order_relaxed);
    const double ratio = std::pow (2.0, 1.0 / 3.0);

    int count = 0;

    for (int i = 0; i < maxBands; ++i)
    {
        // Band i runs from 2500 * 2^(i/3) Hz to 2^(1/3) times that; band 0 spans 2500 to about
        // 3150 Hz and has a centre near 2806 Hz.
        const double lo = std::pow (2.0, static_cast<double> (i) / 3.0) * 2500.0;
        const double hi = ratio * lo;

        // Bands ascend, so the first one past the limit ends the layout.
        if (hi > limit)
            break;

        const int a = std::max (1, roundToInt (static_cast<double> (fftSize) * lo / sampleRate));
        const int b = std::min (roundToInt (static_cast<double> (fftSize) * hi / sampleRate), numBins - 1);

        // A band that rounds to a single bin is skipped, so count can fall behind i while
        // bandRanges stays packed from index 0.
        if (b > a)
        {
            auto& band = bandRanges[static_cast<size_t> (count)];
            band.loBin = a;
            band.hiBin = b;
            band.centreHz.store (static_cast<float> (std::sqrt (lo * hi)), std::memory_order_relaxed);
            // numBands was zeroed before the loop and rises only after a band's fields are
            // written.
            numBands.store (++count, std::memory_order_relaxed);
        }
    }

    smoothingCoef = smoothingCoefFor (hopSeconds, smoothingSeconds);
    // The reset makes the next update seed from the new layout.
    reset();
}

void BandAnalyser::update (std::span<const float> power)
{
    const int bandCount = numBands.load (std::memory_order_relaxed);

    if (bandCount == 0 || power.size() < static_cast<size_t> (numBins))
        return;

    const float refMean = meanOf (power, refLoBin, refHiBin);

    // Seeding from the first frame avoids a slow climb from zero powers.
    if (! primed)
    {
        refPower = refMean;

        for (int j = 0; j < bandCount; ++j)
        {
            const auto& band = bandRanges[static_cast<size_t> (j)];
            bandPower[static_cast<size_t> (j)] = meanOf (power, band.loBin, band.hiBin);
        }

        primed = true;
        return;
    }

    refPower = limitPower (refPower + (refMean - refPower) * smoothingCoef);

    for (int j = 0; j < bandCount; ++j)
    {
        const auto& band = bandRanges[static_cast<size_t> (j)];
        auto& stored = bandPower[static_cast<size_t> (j)];
        stored = limitPower (stored + (meanOf (power, band.loBin, band.hiBin) - stored) * smoothingCoef);
    }
}

bool BandAnalyser::isValidBand (int index) const
{
    return index >= 0 && index < numBands.load (std::memory_order_relaxed) && index < maxBands;
}

float BandAnalyser::getBandCentreHz (int index) const
{
    if (! isValidBand (index))
        return 0.0f;

    return bandRanges[static_cast<size_t> (index)].centreHz.load (std::memory_order_relaxed);
}

float BandAnalyser::getBandLevelDb (int index) const
{
    if (! primed || ! isValidBand (index))
        return 0.0f;

    // The 1e-30 floor keeps log10 finite for silent inputs; a silent band against a silent
    // reference reads 0 dB.
    const float band = std::max (1e-30f, bandPower[static_cast<size_t> (index)]);
    const float ref = std::max (1e-30f, refPower);
    const float levelDb = 10.0f * std::log10 (band / ref);

    // The quotient overflows (or underflows to 0) when the two powers are extremely far
    // apart, for instance a strong band beside a digitally silent reference; the difference
    // of the logarithms gives the same level without the infinity.
    if (std::isfinite (levelDb))
        return levelDb;

    return 10.0f * (std::log10 (band) - std::log10 (ref));
}

float BandAnalyser::getReferenceLevelDb() const
{
    // A silent reference reads -300 dB.
    return 10.0f * std::log10 (std::max (1e-30f, refPower));
}

int BandAnalyser::getBandLoBin (int index) const
{
    return isValidBand (index) ? bandRanges[static_cast<size_t> (index)].loBin : 0;
}

int BandAnalyser::getBandHiBin (int index) const
{
    return isValidBand (index) ? bandRanges[static_cast<size_t> (index)].hiBin : 0;
}

void BandAnalyser::reset()
{
    bandPower.fill (0.0f);
    refPower = 0.0f;
    primed = false;
}

void BandAnalyser::setSmoothing (float smoothingSeconds)
{
    // Only the coefficient changes; the smoothed powers carry on.
    smoothingCoef = smoothingCoefFor (hopSeconds, smoothingSeconds);
}
