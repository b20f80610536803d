/*
 * Estimates the time offset between the left and right channels of a stereo stream. pushSample
 * writes samples into two ring buffers and a level follower. Once a full frame is buffered, and
 * every hopSize samples after that, it calls analyseFrame. That call windows the rings
 * oldest-first, transforms both channels with an in-place radix-2 FFT, passes their combined power
 * spectrum to the band analyser, and turns the cross-spectrum into unit phasors per bin. A tunable
 * average of the phasors is inverse-transformed into a cross-correlation, which is searched first
 * for a coarse lag and then for a fine one; a fixed slow average gives the quality figure. prepare
 * sizes every buffer and table, so it must run before pushSample.
 */
#include "DelayAnalyser.h"
#include "Rounding.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <utility>

namespace
{
    constexpr float twoPi = 6.2831855f;

    using Rounding::roundToInt;

    // One run of butterflies between the halves of a block. The halves never overlap, so the
    // pointers are declared free of aliasing, which lets the compiler vectorise the run; each
    // lane still does exactly the scalar arithmetic.
    inline void butterflies (float* __restrict re0, float* __restrict im0, float* __restrict re1, float* __restrict im1,
                             const float* __restrict wRe, const float* __restrict wIm, int count)
    {
        for (int j = 0; j < count; ++j)
        {
            // t is the complex product w * x1; the outputs are x0 + t and x0 - t.
            const float tRe = wRe[j] * re1[j] - wIm[j] * im1[j];
            const float tIm = wRe[j] * im1[j] + wIm[j] * re1[j];

            re1[j] = re0[j] - tRe;
            im1[j] = im0[j] - tIm;
            re0[j] = re0[j] + tRe;
            im0[j] = im0[j] + tIm;
        }
    }

    // Stage h and stage 2h on one block of 4h points, quarters q0..q3: first (q0, q1) and
    // (q2, q3) with the stage-h twiddles w, then (q0, q2) and (q1, q3) with the stage-2h
    // twiddles v and u (the first and second half of that stage's table).
    inline void butterflyPair (float* __restrict re0, float* __restrict im0, float* __restrict re1, float* __restrict im1,
                               float* __restrict re2, float* __restrict im2, float* __restrict re3, float* __restrict im3,
                               const float* __restrict wRe, const float* __restrict wIm,
                               const float* __restrict vRe, const float* __restrict vIm,
                               const float* __restrict uRe, const float* __restrict uIm, int h)
    {
        for (int j = 0; j < h; ++j)
        {
            const float aRe = wRe[j] * re1[j] - wIm[j] * im1[j];
            const float aIm = wRe[j] * im1[j] + wIm[j] * re1[j];
            const float x1Re = re0[j] - aRe;
            const float x1Im = im0[j] - aIm;
            const float x0Re = re0[j] + aRe;
            const float x0Im = im0[j] + aIm;

            const float bRe = wRe[j] * re3[j] - wIm[j] * im3[j];
            const float bIm = wRe[j] * im3[j] + wIm[j] * re3[j];
            const float x3Re = re2[j] - bRe;
            const float x3Im = im2[j] - bIm;
            const float x2Re = re2[j] + bRe;
            const float x2Im = im2[j] + bIm;

            // The second stage pairs q0 with q2, using twiddle v[j] for position j of the 4h
            // block, and q1 with q3, using u[j] for position h + j.
            const float cRe = vRe[j] * x2Re - vIm[j] * x2Im;
            const float cIm = vRe[j] * x2Im + vIm[j] * x2Re;
            re2[j] = x0Re - cRe;
            im2[j] = x0Im - cIm;
            re0[j] = x0Re + cRe;
            im0[j] = x0Im + cIm;

            const float dRe = uRe[j] * x3Re - uIm[j] * x3Im;
            const float dIm = uRe[j] * x3Im + uIm[j] * x3Re;
            re3[j] = x1Re - dRe;
            im3[j] = x1Im - dIm;
            re1[j] = x1Re + dRe;
            im1[j] = x1Im + dIm;
        }
    }

    int wrapIndex (int index, int size)
    {
        // The % operator keeps the sign of the dividend, so -1 % 8 is -1, which is then lifted to
        // 7; negative lags read from the top of the correlation.
        const int remainder = index % size;
        return remainder < 0 ? remainder + size : remainder;
    }

    float magnitude (float re, float im)
    {
        return std::sqrt (re * re + im * im);
    }
}

void DelayAnalyser::prepare (double newSampleRate, int newFftOrder, int newHopSize,
                             float cutoffHz, float upperHz, float smoothingSeconds)
{
    // A host that reports no usable rate must not turn the derivations into divisions by zero.
    if (! (newSampleRate > 0.0 && std::isfinite (newSampleRate)))
        newSampleRate = 48000.0;

    sampleRate = newSampleRate;

    // Orders 8 to 14 give frames of 256 to 16384 samples.
    fftOrder = std::clamp (newFftOrder, 8, 14);
    fftSize = 1 << fftOrder;

    hopSize = newHopSize > 0 ? newHopSize : fftSize / 4;

    if (! (upperHz > 0.0f))
        upperHz = static_cast<float> (0.5 * sampleRate);

    const float binWidth = static_cast<float> (sampleRate) / static_cast<float> (fftSize);

    // At 48000 Hz with 4096 points a bin is about 11.72 Hz, so an upperHz of 20000 gives bin 1707.
    // The result is kept within 2 to fftSize/2.
    upperBin = std::max (std::min (roundToInt (upperHz / binWidth), fftSize / 2), 2);
    // About 1000 Hz, which is bin 85 in the example above; the result is at least 1 and stays
    // below upperBin.
    lowBin = std::min (std::max (roundToInt (1000.0f / binWidth), 1), upperBin - 1);

    // Half a millisecond in samples (24 at 48000 Hz), at least 8 and at most a quarter frame,
    // bounds the coarse lag search.
    maxLag = std::min (std::max (roundToInt (sampleRate * 0.0005), 8), fftSize / 4);

    updateCutoffDerivations (cutoffHz);

    const auto n = static_cast<size_t> (fftSize);

    for (auto* array : { &window, &ringLeft, &ringRight, &leftRe, &leftIm, &rightRe, &rightIm,
                         &phasorRe, &phasorIm, &smoothedRe, &smoothedIm,
                         &correlationRe, &correlationIm, &slowRe, &slowIm })
        array->assign (n, 0.0f);

    bitReverse.assign (n, 0);
    // This holds n/2 + 1 bins, which is the bin count the band analyser requires before it accepts
    // a spectrum.
    power.assign (n / 2 + 1, 0.0f);

    const auto windowSpan = static_cast<float> (fftSize - 1);

    // A Hann window spread over fftSize - 1, so both end samples are weighted zero.
    for (int i = 0; i < fftSize; ++i)
        window[static_cast<size_t> (i)] = (1.0f - std::cos (static_cast<float> (i) * twoPi / windowSpan)) * 0.5f;

    for (int i = 0; i < fftSize; ++i)
    {
        int reversed = 0;

        // With fftOrder 3, index 1 (binary 001) maps to 4 (binary 100).
        for (int bit = 0; bit < fftOrder; ++bit)
            reversed |= ((i >> bit) & 1) << (fftOrder - 1 - bit);

        bitReverse[static_cast<size_t> (i)] = reversed;
    }

    fillTwiddles (forwardTwiddleRe, forwardTwiddleIm, -1.0f);
    fillTwiddles (inverseTwiddleRe, inverseTwiddleIm, 1.0f);

    const double hopSeconds = static_cast<double> (hopSize) / sampleRate;

    // The time constant is fixed at 0.25 s; a hop of 1024 at 48000 Hz gives a coefficient of about
    // 0.082.
    slowCoef = static_cast<float> (1.0 - std::exp (-4.0 * static_cast<double> (hopSize) / sampleRate));

    bands.prepare (sampleRate, fftSize, upperHz, smoothingSeconds, hopSeconds);

    setSmoothingCoef (smoothingSeconds);

    // A per-sample one-pole filter with a 50 ms time constant.
    levelCoef = static_cast<float> (1.0 - std::exp (-1.0 / (sampleRate * 0.05)));

    // The first frame waits until the ring holds fftSize samples.
    samplesToNextFrame = fftSize;
    writePos = 0;
    fineDelaySamples = 0.0f;
    coarseDelaySamples = 0.0f;
    coherence = 0.0f;
    phasorPrimed = false;
    slowWeight = 1.0f;
    slowPrimed = false;
    quality = 0.0f;
    rmsLevel = 0.0f;
    bands.reset();
}

void DelayAnalyser::fillTwiddles (std::vector<float>& twiddleRe, std::vector<float>& twiddleIm, float sign)
{
    // Stage with blocks of 2h points keeps its h twiddles at [h, 2h); each comes from the
    // running product w = w * (cos theta + i sin theta), started at (1, 0).
    twiddleRe.assign (static_cast<size_t> (fftSize), 0.0f);
    twiddleIm.assign (static_cast<size_t> (fftSize), 0.0f);

    for (int blockSize = 2; blockSize <= fftSize; blockSize <<= 1)
    {
        // A sign of -1 gives the forward twiddles; for blockSize 4 the angle is -pi/2, so slots 2
        // and 3 hold (1, 0) and (0, -1).
        const float theta = sign * twoPi / static_cast<float> (blockSize);
        const float stepRe = std::cos (theta);
        const float stepIm = std::sin (theta);
        const int halfBlock = blockSize / 2;

        float wRe = 1.0f;
        float wIm = 0.0f;

        for (int j = 0; j < halfBlock; ++j)
        {
            twiddleRe[static_cast<size_t> (halfBlock + j)] = wRe;
            twiddleIm[static_cast<size_t> (halfBlock + j)] = wIm;

            const float nextRe = wRe * stepRe - wIm * stepIm;
            wIm = wRe * stepIm + wIm * stepRe;
            wRe = nextRe;
        }
    }
}

void DelayAnalyser::updateCutoffDerivations (float cutoffHz)
{
    const float binWidth = static_cast<float> (sampleRate) / static_cast<float> (fftSize);

    // The cutoff bin is held between lowBin and upperBin - 1.
    cutoffBin = std::max (roundToInt (cutoffHz / binWidth), 1);
    cutoffBin = std::clamp (cutoffBin, lowBin, upperBin - 1);

    // Example: cutoff bin 427 with upper bin 1707 gives a geometric-mean centre near 10005 Hz.
    // Half its period at 48000 Hz rounds to 2 samples, so the fine search spans plus or minus 2
    // lags.
    const float fineCentreHz = std::sqrt (static_cast<float> (upperBin * cutoffBin)) * binWidth;
    const int halfPeriod = roundToInt (0.5 * sampleRate / static_cast<double> (fineCentreHz));
    fineLag = std::clamp (halfPeriod, 1, maxLag);
}

void DelayAnalyser::setSmoothingCoef (float smoothingSeconds)
{
    if (smoothingSeconds > 0.0f)
        phasorCoef = static_cast<float> (1.0 - std::exp (-(static_cast<double> (hopSize) / sampleRate)
                                                         / static_cast<double> (smoothingSeconds)));
    else
        phasorCoef = 1.0f;
}

// Only the bins and fine lag change; the smoothed phasors are kept.
void DelayAnalyser::setCutoff (float cutoffHz)
{
    updateCutoffDerivations (cutoffHz);
}

void DelayAnalyser::setSmoothing (float smoothingSeconds)
{
    setSmoothingCoef (smoothingSeconds);
    bands.setSmoothing (smoothingSeconds);
}

void DelayAnalyser::pushSample (float left, float right)
{
    // A non-finite sample would stay in the level, the band powers and the ring; it counts
    // as silence instead. Finite samples pass unchanged.
    if (! std::isfinite (left))
        left = 0.0f;

    if (! std::isfinite (right))
        right = 0.0f;

    ringLeft[static_cast<size_t> (writePos)] = left;
    ringRight[static_cast<size_t> (writePos)] = right;
    if (++writePos == fftSize)
        writePos = 0;

    // Samples beyond about 1e19 overflow the square; the level then holds at the largest float.
    const float m = std::min (std::sqrt ((left * left + right * right) * 0.5f), FLT_MAX);
    // This is the running level that the level getter reads.
    rmsLevel = std::min (rmsLevel + (m - rmsLevel) * levelCoef, FLT_MAX);

    if (--samplesToNextFrame <= 0)
    {
        // The whole frame analysis runs inside the call that pushes the triggering sample.
        analyseFrame();
        samplesToNextFrame = hopSize;
    }
}

float DelayAnalyser::getCoarseDelayUs() const
{
    // The factor converts samples to microseconds; at 48000 Hz one sample is about 20.83 us.
    return static_cast<float> (1000000.0 / sampleRate) * coarseDelaySamples;
}

float DelayAnalyser::getFineDelayUs() const
{
    return static_cast<float> (1000000.0 / sampleRate) * fineDelaySamples;
}

void DelayAnalyser::analyseFrame()
{
    const int n = fftSize;
    const int half = n / 2;
    // The Nyquist bin is excluded, matching findPeak, which mirrors only bins below n/2.
    const int topBin = std::min (upperBin, half - 1);

    // Oldest sample first: the ring from writePos to its end, then from its start.
    const auto oldestCount = static_cast<size_t> (n - writePos);

    // writePos is the slot the next sample overwrites, which is the oldest sample in the ring.
    for (size_t i = 0; i < oldestCount; ++i)
    {
        leftRe[i] = window[i] * ringLeft[static_cast<size_t> (writePos) + i];
        rightRe[i] = window[i] * ringRight[static_cast<size_t> (writePos) + i];
    }

    for (size_t i = oldestCount; i < static_cast<size_t> (n); ++i)
    {
        leftRe[i] = window[i] * ringLeft[i - oldestCount];
        rightRe[i] = window[i] * ringRight[i - oldestCount];
    }

    std::fill (leftIm.begin(), leftIm.end(), 0.0f);
    std::fill (rightIm.begin(), rightIm.end(), 0.0f);

    performFFT (leftRe, leftIm, false);
    performFFT (rightRe, rightIm, false);

    // Powers of both channels are added for every bin from 0 to n/2.
    for (size_t k = 0; k <= static_cast<size_t> (half); ++k)
        power[k] = leftRe[k] * leftRe[k] + leftIm[k] * leftIm[k] + rightRe[k] * rightRe[k] + rightIm[k] * rightIm[k];

    bands.update (power);

    std::fill (phasorRe.begin(), phasorRe.end(), 0.0f);
    std::fill (phasorIm.begin(), phasorIm.end(), 0.0f);

    for (int bin = lowBin; bin <= topBin; ++bin)
    {
        const auto k = static_cast<size_t> (bin);
        // Cross-spectrum L * conj(R). Dividing by its magnitude keeps only the phase, so each bin
        // weighs the same whatever its level. Bins outside lowBin..topBin, and silent bins, stay
        // zero.
        const float re = leftRe[k] * rightRe[k] + leftIm[k] * rightIm[k];
        const float im = leftIm[k] * rightRe[k] - leftRe[k] * rightIm[k];
        const float m = magnitude (re, im);

        // An overflowed magnitude would make a NaN phasor that the smoothing keeps for good;
        // such a bin counts like a silent one.
        if (m > 1.0e-12f && m <= FLT_MAX)
        {
            phasorRe[k] = re / m;
            phasorIm[k] = im / m;
        }
    }

    if (! phasorPrimed)
    {
        // The first frame seeds the average so it does not ramp up from zero.
        std::copy (phasorRe.begin(), phasorRe.end(), smoothedRe.begin());
        std::copy (phasorIm.begin(), phasorIm.end(), smoothedIm.begin());
        phasorPrimed = true;
    }
    else
    {
        for (size_t k = 0; k < static_cast<size_t> (n); ++k)
        {
            smoothedRe[k] += (phasorRe[k] - smoothedRe[k]) * phasorCoef;
            smoothedIm[k] += (phasorIm[k] - smoothedIm[k]) * phasorCoef;
        }
    }

    {
        float sum = 0.0f;

        for (int bin = cutoffBin; bin <= topBin; ++bin)
            sum += magnitude (smoothedRe[static_cast<size_t> (bin)], smoothedIm[static_cast<size_t> (bin)]);

        // Mean magnitude of the smoothed phasors above the cutoff. Each is an average of unit or
        // zero vectors, so the mean lies between 0 (scattered phase) and 1 (steady phase).
        coherence = topBin >= cutoffBin ? sum / static_cast<float> (topBin - cutoffBin + 1) : 0.0f;
    }

    if (! slowPrimed)
    {
        for (int bin = lowBin; bin <= topBin; ++bin)
        {
            const auto k = static_cast<size_t> (bin);
            slowRe[k] = phasorRe[k];
            slowIm[k] = phasorIm[k];
        }

        slowWeight = 1.0f;
        slowPrimed = true;
    }
    else
    {
        for (int bin = lowBin; bin <= topBin; ++bin)
        {
            const auto k = static_cast<size_t> (bin);
            slowRe[k] += (phasorRe[k] - slowRe[k]) * slowCoef;
            slowIm[k] += (phasorIm[k] - slowIm[k]) * slowCoef;
        }

        // slowWeight is the sum of the squared weights of the exponential average: the newest
        // frame has weight c and older ones are scaled by 1 - c. For unrelated unit phasors,
        // sqrt(slowWeight) is the expected size of the average; it falls from 1 towards sqrt(c /
        // (2 - c)), about 0.21 for c = 0.082.
        slowWeight = (1.0f - slowCoef) * (1.0f - slowCoef) * slowWeight + slowCoef * slowCoef;
    }

    {
        float sum = 0.0f;

        for (int bin = lowBin; bin <= topBin; ++bin)
            sum += magnitude (slowRe[static_cast<size_t> (bin)], slowIm[static_cast<size_t> (bin)]);

        const float mean = topBin >= lowBin ? sum / static_cast<float> (topBin - lowBin + 1) : 0.0f;
        quality = mean / (std::sqrt (slowWeight) * 1.13f);
    }

    // The coarse search covers plus or minus maxLag around lag 0 using all bins from lowBin. The
    // fine search uses bins from the cutoff only, around the rounded coarse lag, within plus or
    // minus fineLag.
    coarseDelaySamples = findPeak (lowBin, upperBin, 0, maxLag);
    fineDelaySamples = findPeak (cutoffBin, upperBin, roundToInt (coarseDelaySamples), fineLag);
}

float DelayAnalyser::findPeak (int firstBin, int lastBin, int centreLag, int halfWidth)
{
    const int n = fftSize;

    std::fill (correlationRe.begin(), correlationRe.end(), 0.0f);
    std::fill (correlationIm.begin(), correlationIm.end(), 0.0f);

    // Conjugate-symmetric fill, bin k and bin n - k, makes the inverse transform real; it leaves
    // the correlation by lag in correlationRe.
    for (int bin = firstBin; bin <= lastBin && bin < n / 2; ++bin)
    {
        const auto k = static_cast<size_t> (bin);
        const auto mirror = static_cast<size_t> (n - bin);
        correlationRe[k] = smoothedRe[k];
        correlationIm[k] = smoothedIm[k];
        correlationRe[mirror] = smoothedRe[k];
        correlationIm[mirror] = -smoothedIm[k];
    }

    performFFT (correlationRe, correlationIm, true);

    return locatePeak (correlationRe, centreLag, std::min (halfWidth, maxLag));
}

float DelayAnalyser::locatePeak (std::span<const float> correlation, int centreLag, int halfWidth)
{
    const int n = static_cast<int> (correlation.size());

    if (n == 0)
        return static_cast<float> (centreLag);

    auto at = [&] (int lag) { return correlation[static_cast<size_t> (wrapIndex (lag, n))]; };

    // Starting at the centre with a strict comparison, a tie keeps the earlier lag.
    int best = centreLag;
    float value = at (centreLag);

    for (int lag = centreLag - halfWidth; lag <= centreLag + halfWidth; ++lag)
    {
        if (at (lag) > value)
        {
            best = lag;
            value = at (lag);
        }
    }

    // A parabola through the peak and its neighbours gives the offset 0.5(p - q)/(p - 2v + q). For
    // p = 0.5, v = 1 and q = 0.7, d is -0.8 and the offset is +0.125, towards q. The offset is
    // clamped to plus or minus 1, and a flat top gives 0.
    const float p = at (best - 1);
    const float q = at (best + 1);
    const float d = p - 2.0f * value + q;
    float offset = 0.0f;

    if (std::abs (d) > 1.0e-12f)
        offset = std::clamp (0.5f * (p - q) / d, -1.0f, 1.0f);

    return static_cast<float> (best) + offset;
}

// In-place radix-2 transform over fftSize points. Short spans, or a call before prepare, leave the
// data unchanged.
void DelayAnalyser::performFFT (std::span<float> re, std::span<float> im, bool inverse) const
{
    const int n = fftSize;

    if (re.size() < static_cast<size_t> (n) || im.size() < static_cast<size_t> (n)
        || bitReverse.size() != static_cast<size_t> (n))
        return;

    // The two parts must be distinct arrays.
    if (re.data() < im.data() + n && im.data() < re.data() + n)
        return;

    // Each pair is swapped once, when i is below its partner.
    for (int i = 0; i < n; ++i)
    {
        const int j = bitReverse[static_cast<size_t> (i)];

        if (i < j)
        {
            std::swap (re[static_cast<size_t> (i)], re[static_cast<size_t> (j)]);
            std::swap (im[static_cast<size_t> (i)], im[static_cast<size_t> (j)]);
        }
    }

    // Every block of a stage restarts its twiddle recurrence at (1, 0) with the same step,
    // so the stage's twiddles are the same in every block: they were run once in prepare.
    const float* twiddleRe = inverse ? inverseTwiddleRe.data() : forwardTwiddleRe.data();
    const float* twiddleIm = inverse ? inverseTwiddleIm.data() : forwardTwiddleIm.data();
    float* const reData = re.data();
    float* const imData = im.data();

    // The first two stages run together per four-point block: the same butterflies in the
    // same order, without a call per two-point block.
    for (int start = 0; start < n; start += 4)
    {
        // Stage 1 uses twiddle slot 1, which is (1, 0); stage 2 uses slots 2 and 3.
        butterflies (reData + start, imData + start, reData + start + 1, imData + start + 1, twiddleRe + 1, twiddleIm + 1, 1);
        butterflies (reData + start + 2, imData + start + 2, reData + start + 3, imData + start + 3, twiddleRe + 1, twiddleIm + 1, 1);
        butterflies (reData + start, imData + start, reData + start + 2, imData + start + 2, twiddleRe + 2, twiddleIm + 2, 2);
    }

    // After the first two stages the half block is 4.
    int halfBlock = 4;

    // Two stages per pass over the data, each four-quarter block finished by both before the
    // next: every butterfly still gets exactly the inputs and twiddle it would get stage by stage.
    for (; halfBlock * 4 <= n; halfBlock *= 4)
        for (int start = 0; start < n; start += 4 * halfBlock)
        {
            float* const re = reData + start;
            float* const im = imData + start;
            const int h = halfBlock;
            butterflyPair (re, im, re + h, im + h, re + 2 * h, im + 2 * h, re + 3 * h, im + 3 * h,
                           twiddleRe + h, twiddleIm + h, twiddleRe + 2 * h, twiddleIm + 2 * h,
                           twiddleRe + 3 * h, twiddleIm + 3 * h, h);
        }

    if (halfBlock < n)
        for (int start = 0; start < n; start += 2 * halfBlock)
            butterflies (reData + start, imData + start, reData + start + halfBlock, imData + start + halfBlock,
                         twiddleRe + halfBlock, twiddleIm + halfBlock, halfBlock);

    if (inverse)
    {
        // Only the inverse is scaled, by 1/n, so a forward transform followed by the inverse
        // returns the input.
        const float scale = 1.0f / static_cast<float> (n);

        for (int i = 0; i < n; ++i)
        {
            re[static_cast<size_t> (i)] *= scale;
            im[static_cast<size_t> (i)] *= scale;
        }
    }
}
