/*
 * Checks a stereo guidance tone two ways: through its reported smoother state, and through
 * properties measured from the audio it renders. Most tests build a tone with playingTone, render
 * a settling stretch, then render again and measure the result. Pitch comes from upward zero
 * crossings, pan from each channel's RMS, and pulse depth and rate from per-window peaks. These
 * measuring helpers are plain functions over rendered buffers, so they do not depend on the tone's
 * internals. The remaining tests cover rendering before prepare, re-preparing, clamping,
 * non-finite input, non-positive counts, unusable sample rates and allocation inside the render
 * loop.
 */
#include "GuidanceTone.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace
{
    // The measuring helpers default to this rate, and oneSecond is the same rate counted in
    // samples.
    constexpr double sampleRate = 48000.0;
    constexpr int oneSecond = 48000;
    constexpr float infinity = std::numeric_limits<float>::infinity();
    constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

    // Both channel buffers always have the same length, so each holds one rendered block.
    struct Stereo
    {
        std::vector<float> left, right;
    };

    // The buffers start zeroed and are allocated here, not inside the tone. The allocation test
    // therefore calls tone.render directly on preallocated buffers. numSamples must be
    // non-negative before the size_t cast.
    Stereo render (GuidanceTone& tone, int numSamples)
    {
        Stereo out { std::vector<float> (static_cast<size_t> (numSamples)),
                     std::vector<float> (static_cast<size_t> (numSamples)) };
        tone.render (out.left.data(), out.right.data(), numSamples);
        return out;
    }

    // Any NaN or infinity in either channel makes this false; empty channels give true.
    bool allFinite (const Stereo& s)
    {
        auto finite = [] (float x) { return std::isfinite (x); };
        return std::all_of (s.left.begin(), s.left.end(), finite)
            && std::all_of (s.right.begin(), s.right.end(), finite);
    }

    // The sum is divided by the sample count, so callers pass non-empty buffers. A buffer of exact
    // zeros gives exactly 0.0, which the disabled-level test relies on.
    double rms (const std::vector<float>& x)
    {
        double sum = 0.0;
        for (auto v : x)
            sum += static_cast<double> (v) * v;
        return std::sqrt (sum / static_cast<double> (x.size()));
    }

    // Pitch from the audio: the time between the first and last upward zero
    // crossings, each placed between samples by linear interpolation.
    double measureFrequencyHz (const std::vector<float>& x, double rate = sampleRate)
    {
        // The -1 values are placeholders that the first crossing replaces.
        double first = -1.0, last = -1.0;
        int crossings = 0;

        for (size_t i = 1; i < x.size(); ++i)
        {
            // The previous sample must be strictly negative and the current one zero or above, so
            // a sample that is exactly zero counts as already across.
            if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            {
                // The denominator is never zero here because x[i-1] < 0 <= x[i]. For example, -0.2
                // followed by 0.6 puts the crossing 0.2 / 0.8 = 0.25 samples after sample i-1.
                const double t = static_cast<double> (i - 1) + x[i - 1] / (x[i - 1] - x[i]);
                if (crossings++ == 0)
                    first = t;
                last = t;
            }
        }

        // Crossings minus one whole cycles span last - first samples. For example, 2001 crossings
        // 48000 samples apart give 2000 Hz. Fewer than two crossings return 0.
        return crossings < 2 ? 0.0 : (crossings - 1) * rate / (last - first);
    }

    // The amplitude of each window (5 ms, one period of the lowest pitch),
    // with the crest placed between samples by a parabola.
    std::vector<double> windowPeaks (const std::vector<float>& x, size_t window = 240)
    {
        std::vector<double> peaks;

        // Only whole windows are scanned; a trailing partial window is dropped.
        for (size_t start = 0; start + window <= x.size(); start += window)
        {
            size_t best = start;
            // Comparing with strict greater-than keeps the earliest sample when magnitudes tie.
            for (size_t i = start; i < start + window; ++i)
                if (std::abs (x[i]) > std::abs (x[best]))
                    best = i;

            double peak = std::abs (x[best]);
            // The neighbours may fall outside the window, but both must exist in the buffer.
            if (best > 0 && best + 1 < x.size())
            {
                const double y0 = std::abs (x[best - 1]), y1 = peak, y2 = std::abs (x[best + 1]);
                // Curvature is negative only at a true local maximum of |x|; any other shape keeps
                // the raw sample peak.
                const double curvature = y0 - 2.0 * y1 + y2;
                if (curvature < 0.0)
                    peak = y1 - 0.125 * (y0 - y2) * (y0 - y2) / curvature;
            }

            peaks.push_back (peak);
        }

        return peaks;
    }

    // Pulse rate from the audio: rising edges of the window amplitudes through
    // the middle of their range.
    double measurePulseRateHz (const std::vector<double>& peaks, size_t window = 240)
    {
        // peaks must not be empty, because both iterators are dereferenced. The threshold is the
        // midpoint between the smallest and largest window amplitude.
        const auto [lo, hi] = std::minmax_element (peaks.begin(), peaks.end());
        const double threshold = 0.5 * (*lo + *hi);
        double first = -1.0, last = -1.0;
        int edges = 0;

        for (size_t i = 1; i < peaks.size(); ++i)
        {
            if (peaks[i - 1] < threshold && peaks[i] >= threshold)
            {
                // Each edge is timed at the start of its window, so the resolution is one window:
                // 240 samples, or 5 ms.
                const double t = static_cast<double> (i * window);
                if (edges++ == 0)
                    first = t;
                last = t;
            }
        }

        // For example, at 3 Hz the edges fall 16000 samples apart, and 7 edges across 96000
        // samples give 6 x 48000 / 96000 = 3.
        return edges < 2 ? 0.0 : (edges - 1) * sampleRate / (last - first);
    }

    // Level and position are set after enabling, so their targets are computed for an enabled
    // tone.
    GuidanceTone playingTone (float position, float level)
    {
        GuidanceTone tone;
        tone.prepare (sampleRate);
        tone.setEnabled (true);
        tone.setLevel (level);
        tone.setPosition (position);
        return tone;
    }
} // namespace

// The expected figures follow from position p. Left pan is cos(pi/4 x (1 + p)) and right pan is
// the sine of the same angle; at p = 0.5 that gives 0.383 and 0.924. Pitch is 2000 x 0.1^(|p| /
// 0.5), floored at 200, so p = 0.25 gives 632. Depth rises linearly from 0 at |p| = 0.5 to 1 at
// |p| = 1.
TEST (GuidanceTone, PositionSetsPitchPulseAndPanOnceSmoothed)
{
    struct Case
    {
        float position, hz, depth, panLeft, panRight;
    };

    const Case cases[] = {
        { 0.0f, 2000.0f, 0.0f, 0.7071f, 0.7071f },
        { 0.25f, 632.0f, 0.0f, 0.556f, 0.831f },
        { -0.25f, 632.0f, 0.0f, 0.831f, 0.556f },
        { 0.5f, 200.0f, 0.0f, 0.383f, 0.924f },
        { -0.5f, 200.0f, 0.0f, 0.924f, 0.383f },
        { 0.75f, 200.0f, 0.5f, 0.195f, 0.981f },
        { -0.75f, 200.0f, 0.5f, 0.981f, 0.195f },
        { 1.0f, 200.0f, 1.0f, 0.0f, 1.0f },
        { -1.0f, 200.0f, 1.0f, 1.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("position " + std::to_string (c.position));

        auto tone = playingTone (c.position, 0.8f);
        render (tone, oneSecond); // about 20 time constants of the slowest smoother

        const float hzTolerance = 0.001f * c.hz; // the figures are rounded to 3 digits
        EXPECT_NEAR (tone.getTargetHz(), c.hz, hzTolerance);
        EXPECT_NEAR (tone.getTargetDepth(), c.depth, 1e-6f);
        EXPECT_NEAR (tone.getTargetPanLeft(), c.panLeft, 1e-3f);
        EXPECT_NEAR (tone.getTargetPanRight(), c.panRight, 1e-3f);
        EXPECT_NEAR (tone.getCurrentHz(), c.hz, hzTolerance);
        EXPECT_NEAR (tone.getCurrentDepth(), c.depth, 1e-3f);
        EXPECT_NEAR (tone.getPanLeft(), c.panLeft, 1e-3f);
        EXPECT_NEAR (tone.getPanRight(), c.panRight, 1e-3f);
        // Once enabled, the smoothed gain settles on the level passed to playingTone.
        EXPECT_NEAR (tone.getCurrentGain(), 0.8f, 1e-4f);

        const auto out = render (tone, 2 * oneSecond);
        ASSERT_TRUE (allFinite (out));

        // At the centre both pans are equal, and the right channel is used.
        const auto& louder = c.panRight >= c.panLeft ? out.right : out.left;
        EXPECT_NEAR (measureFrequencyHz (louder), c.hz, hzTolerance);

        // Dividing each RMS by their hypotenuse recovers a pan pair whose squares sum to one,
        // independent of gain.
        const double l = rms (out.left), r = rms (out.right);
        EXPECT_NEAR (l / std::hypot (l, r), c.panLeft, 1e-3);
        EXPECT_NEAR (r / std::hypot (l, r), c.panRight, 1e-3);

        // The amplitude swings between 1 - 0.7 x depth and 1 of the gain.
        const auto peaks = windowPeaks (louder);
        const auto [lo, hi] = std::minmax_element (peaks.begin(), peaks.end());
        EXPECT_NEAR (*hi, 0.8 * std::max (c.panLeft, c.panRight), 0.01);
        // This inverts lo = hi x (1 - 0.7 x depth). At depth 1, lo / hi is 0.3, which gives (1 -
        // 0.3) / 0.7 = 1.
        EXPECT_NEAR ((1.0 - *lo / *hi) / 0.7, c.depth, 0.01);

        if (c.depth > 0.0f)
        {
            // Pulse rate is only measured when there is a pulse to detect; at zero depth the
            // window peaks are flat.
            EXPECT_NEAR (measurePulseRateHz (peaks), 3.0, 0.05);
        }
    }
}

TEST (GuidanceTone, FullDeflectionPulsesThreeTimesASecondOnOneSideOnly)
{
    for (const float position : { 1.0f, -1.0f })
    {
        SCOPED_TRACE ("position " + std::to_string (position));

        const float gain = 0.6f;
        auto tone = playingTone (position, gain);
        render (tone, oneSecond);
        const auto out = render (tone, 3 * oneSecond);

        const auto& heard = position > 0.0f ? out.right : out.left;
        const auto& silent = position > 0.0f ? out.left : out.right;

        // At full deflection the far channel's pan is 0, so its largest magnitude must stay below
        // 1e-6.
        const auto loudestSilent = std::abs (*std::max_element (silent.begin(), silent.end(),
                                                                [] (float a, float b) { return std::abs (a) < std::abs (b); }));
        EXPECT_LT (loudestSilent, 1e-6f);

        const auto peaks = windowPeaks (heard);
        const auto [lo, hi] = std::minmax_element (peaks.begin(), peaks.end());
        // The trough of 0.3 of the gain matches 1 - 0.7 x depth with depth 1.
        EXPECT_NEAR (*lo / gain, 0.3, 0.005);
        EXPECT_NEAR (*hi / gain, 1.0, 0.005);
        EXPECT_NEAR (measurePulseRateHz (peaks), 3.0, 0.02);

        // The bump fills a fifth of each cycle: 66.7 ms of every 333.3 ms.
        const auto above = std::count_if (peaks.begin(), peaks.end(), [&] (double p) { return p > 1.001 * *lo; });
        EXPECT_NEAR (static_cast<double> (above) / static_cast<double> (peaks.size()), 0.2, 0.01);
    }
}

// No setLevel call is made here, yet the gain reads 0.5, and every value is already at its target
// on the first sample rather than gliding toward it.
TEST (GuidanceTone, BeforePrepareTheFirstSampleAlreadyHasTheTargetValues)
{
    GuidanceTone tone;
    tone.setEnabled (true);
    tone.setPosition (0.0f);

    float left = 0.0f, right = 0.0f;
    tone.render (&left, &right, 1);

    EXPECT_EQ (tone.getSampleRate(), 48000.0);
    EXPECT_FLOAT_EQ (tone.getCurrentHz(), 2000.0f);
    EXPECT_FLOAT_EQ (tone.getCurrentGain(), 0.5f);
    EXPECT_FLOAT_EQ (tone.getPanLeft(), 0.70710677f);
    EXPECT_FLOAT_EQ (tone.getPanRight(), 0.70710677f);

    // The phase advances before the sample is formed: sin of one increment, not sin 0.
    const float expected = 0.70710677f * static_cast<float> (std::sin (2.0 * std::numbers::pi * 2000.0 / 48000.0)) * 0.5f;
    // The two channels are equal because both pans are 0.70710677 at the centre.
    EXPECT_FLOAT_EQ (left, expected);
    EXPECT_FLOAT_EQ (right, expected);
}

// After a second prepare, the stored enable, level and position are kept, but the current state
// resets to zero gain, 200 Hz and centred pan. The output stays exactly zero until a setter is
// called.
TEST (GuidanceTone, PrepareRestartsFromSilenceAtLowPitchCentred)
{
    auto tone = playingTone (0.3f, 1.0f);
    render (tone, oneSecond / 2);

    tone.prepare (44100.0);

    EXPECT_EQ (tone.getSampleRate(), 44100.0);
    EXPECT_TRUE (tone.isEnabled());
    EXPECT_EQ (tone.getLevel(), 1.0f);
    EXPECT_EQ (tone.getPosition(), 0.3f);

    const auto out = render (tone, 4410);
    EXPECT_TRUE (std::all_of (out.left.begin(), out.left.end(), [] (float x) { return x == 0.0f; }));
    EXPECT_TRUE (std::all_of (out.right.begin(), out.right.end(), [] (float x) { return x == 0.0f; }));
    EXPECT_EQ (tone.getCurrentHz(), 200.0f);
    EXPECT_EQ (tone.getPanLeft(), 0.70710677f);
    EXPECT_EQ (tone.getPanRight(), 0.70710677f);

    // The next setter starts a glide from there rather than a jump.
    tone.setPosition (0.3f);
    render (tone, 1);
    // Position 0.3 targets about 502 Hz, but a single 30 ms pitch step moves only a little way
    // past 200 Hz. A single 10 ms gain step at 44.1 kHz is about 1 - e^(-1/441), roughly 0.0023.
    EXPECT_GT (tone.getCurrentHz(), 200.0f);
    EXPECT_LT (tone.getCurrentHz(), 210.0f);
    EXPECT_GT (tone.getCurrentGain(), 0.0f);
    EXPECT_LT (tone.getCurrentGain(), 0.01f);
}

// Each smoother must behave as a one-pole filter at any sample rate: 1 - e^-1, about 0.632 of the
// way after one time constant, and 1 - e^-3, about 0.950, after three.
TEST (GuidanceTone, SmoothersFollowTheirTimeConstantsAtAnySampleRate)
{
    using Getter = float (GuidanceTone::*)() const noexcept;

    struct Case
    {
        const char* name;
        float position;
        Getter value;
        double timeConstantSeconds;
        float from, to;
    };

    const Case cases[] = {
        { "pitch", 0.0f, &GuidanceTone::getCurrentHz, 0.03, 200.0f, 2000.0f },
        { "gain", 0.0f, &GuidanceTone::getCurrentGain, 0.01, 0.0f, 1.0f },
        { "depth", 1.0f, &GuidanceTone::getCurrentDepth, 0.05, 0.0f, 1.0f },
        { "pan", 1.0f, &GuidanceTone::getPanRight, 0.03, 0.70710677f, 1.0f },
        { "pan", 1.0f, &GuidanceTone::getPanLeft, 0.03, 0.70710677f, 0.0f },
    };

    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (c.name) + " at " + std::to_string (rate));

            GuidanceTone tone;
            tone.prepare (rate);
            tone.setEnabled (true);
            tone.setLevel (1.0f);
            tone.setPosition (c.position);

            // Rounding to the nearest sample keeps the timing error within half a sample, which
            // the 1e-4 tolerance allows for.
            const int samplesPerTimeConstant = static_cast<int> (std::lround (rate * c.timeConstantSeconds));
            // This normalises the getter's value so that 0 is the start and 1 is the target.
            auto covered = [&] { return ((tone.*c.value)() - c.from) / (c.to - c.from); };

            render (tone, samplesPerTimeConstant);
            EXPECT_NEAR (covered(), 1.0 - std::exp (-1.0), 1e-4);

            render (tone, 2 * samplesPerTimeConstant);
            EXPECT_NEAR (covered(), 1.0 - std::exp (-3.0), 1e-4);
        }
    }
}

// A clamped position of plus or minus 1 must also produce full-deflection targets: depth 1 and 200
// Hz.
TEST (GuidanceTone, PositionAndLevelAreClamped)
{
    struct Case
    {
        bool isPosition;
        float input, stored;
    };

    const Case cases[] = {
        { true, 2.0f, 1.0f },
        { true, -3.0f, -1.0f },
        { false, 1.5f, 1.0f },
        { false, -0.2f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((c.isPosition ? "position " : "level ") + std::to_string (c.input));

        auto tone = playingTone (0.0f, 0.5f);

        if (c.isPosition)
        {
            tone.setPosition (c.input);
            EXPECT_EQ (tone.getPosition(), c.stored);
            EXPECT_EQ (tone.getTargetDepth(), 1.0f);
            EXPECT_EQ (tone.getTargetHz(), 200.0f);
        }
        else
        {
            tone.setLevel (c.input);
            EXPECT_EQ (tone.getLevel(), c.stored);
            EXPECT_EQ (tone.getTargetGain(), c.stored);
        }
    }
}

// While disabled, the level is stored but the target gain stays 0; enabling applies the stored
// level.
TEST (GuidanceTone, LevelSetWhileDisabledWaitsForEnable)
{
    GuidanceTone tone;
    tone.prepare (sampleRate);
    tone.setPosition (0.0f);
    tone.setLevel (0.7f);

    EXPECT_EQ (tone.getLevel(), 0.7f);
    EXPECT_EQ (tone.getTargetGain(), 0.0f);

    // The output is exactly zero, not merely quiet, because the gain has never left 0.
    const auto quiet = render (tone, oneSecond / 10);
    EXPECT_EQ (rms (quiet.left), 0.0);
    EXPECT_EQ (rms (quiet.right), 0.0);

    tone.setEnabled (true);
    EXPECT_EQ (tone.getTargetGain(), 0.7f);

    // Half a second is 50 time constants of the gain smoother, so by then the gain has reached
    // 0.7.
    render (tone, oneSecond / 2);
    const auto out = render (tone, oneSecond / 10);
    const auto peaks = windowPeaks (out.left);
    // At the centre the left peak is the level times 0.70710677.
    EXPECT_NEAR (*std::max_element (peaks.begin(), peaks.end()), 0.7 * 0.70710677, 1e-3);
}

TEST (GuidanceTone, DisablingFadesWithATenMillisecondTimeConstant)
{
    auto tone = playingTone (0.0f, 1.0f);
    render (tone, oneSecond);

    tone.setEnabled (false);
    EXPECT_EQ (tone.getTargetGain(), 0.0f);

    // The gain never drops by more than the one-pole step between two samples.
    float previousGain = tone.getCurrentGain();
    std::vector<float> left;
    for (int i = 0; i < oneSecond / 10; ++i)
    {
        float l = 0.0f, r = 0.0f;
        tone.render (&l, &r, 1);
        left.push_back (l);

        // A one-pole fade never reaches zero within 0.1 s.
        ASSERT_GT (tone.getCurrentGain(), 0.0f) << "sample " << i;
        // The expected step per sample is e^(-1/480), about 0.99792, so each ratio must stay above
        // 0.997.
        ASSERT_GT (tone.getCurrentGain() / previousGain, 0.997f) << "sample " << i;
        previousGain = tone.getCurrentGain();
    }

    // From the audio: the pitch has settled at 2000 Hz, 24 samples a cycle, so
    // a crest compared with the crest a whole number of cycles later shows the decay.
    const auto firstCrest = static_cast<size_t> (std::distance (left.begin(), std::max_element (left.begin(), left.begin() + 24)));
    for (const int ms : { 10, 20, 50 })
    {
        SCOPED_TRACE (std::to_string (ms) + " ms");
        const auto later = firstCrest + static_cast<size_t> (48 * ms);
        EXPECT_NEAR (left[later] / left[firstCrest], std::exp (-ms / 10.0), 1e-3);
    }

    // One-cycle windows should each fall by e^(-24/480), about 0.951, so no drop may reach 10
    // percent.
    const auto peaks = windowPeaks (left, 24);
    for (size_t i = 1; i < peaks.size(); ++i)
        ASSERT_GT (peaks[i] / peaks[i - 1], 0.9) << "cycle " << i;
}

TEST (GuidanceTone, NonPositiveCountChangesNothing)
{
    struct Snapshot
    {
        float hz, gain, depth, panLeft, panRight;
        double phase, pulsePhase;
        // The defaulted comparison checks every member exactly, so even a tiny change fails.
        bool operator== (const Snapshot&) const = default;
    };

    auto snapshot = [] (const GuidanceTone& t) {
        return Snapshot { t.getCurrentHz(), t.getCurrentGain(), t.getCurrentDepth(), t.getPanLeft(),
                          t.getPanRight(), t.getPhase(), t.getPulsePhase() };
    };

    for (const int count : { 0, -1, -4800 })
    {
        SCOPED_TRACE (count);

        auto tone = playingTone (0.2f, 0.5f);
        render (tone, 1000);
        // Because the smoothers still have pending motion, any render that actually ran would
        // change the snapshot.
        tone.setPosition (-0.9f); // every smoother has somewhere to go

        const auto before = snapshot (tone);
        // The sentinel values 123 and -123 reveal any write into the buffers.
        std::vector<float> left (16, 123.0f), right (16, -123.0f);
        tone.render (left.data(), right.data(), count);

        EXPECT_EQ (snapshot (tone), before);
        EXPECT_EQ (left, std::vector<float> (16, 123.0f));
        EXPECT_EQ (right, std::vector<float> (16, -123.0f));
    }
}

TEST (GuidanceTone, NonFiniteInputKeepsTheLastFiniteValue)
{
    struct Case
    {
        bool isPosition;
        float value;
    };

    const Case cases[] = {
        { true, notANumber }, { true, infinity }, { true, -infinity }, { false, notANumber }, { false, infinity }, { false, -infinity },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((c.isPosition ? "position " : "level ") + std::to_string (c.value));

        // Two tones driven alike, except that one also receives the bad value.
        auto tone = playingTone (0.3f, 0.6f);
        auto reference = playingTone (0.3f, 0.6f);
        render (tone, oneSecond / 4);
        render (reference, oneSecond / 4);

        if (c.isPosition)
            tone.setPosition (c.value);
        else
            tone.setLevel (c.value);

        EXPECT_EQ (tone.getPosition(), 0.3f);
        EXPECT_EQ (tone.getLevel(), 0.6f);

        const auto out = render (tone, oneSecond / 2);
        const auto expectedOut = render (reference, oneSecond / 2);
        EXPECT_TRUE (allFinite (out));
        EXPECT_EQ (out.left, expectedOut.left);
        EXPECT_EQ (out.right, expectedOut.right);

        // Later finite values take effect as usual.
        for (auto* t : { &tone, &reference })
        {
            t->setPosition (-0.8f);
            t->setLevel (0.9f);
        }

        const auto later = render (tone, oneSecond / 2);
        const auto expected = render (reference, oneSecond / 2);
        EXPECT_TRUE (allFinite (later));
        EXPECT_EQ (later.left, expected.left);
        EXPECT_EQ (later.right, expected.right);
        EXPECT_EQ (tone.getPosition(), -0.8f);
    }
}

TEST (GuidanceTone, UnusableSampleRateKeepsThePreviousOne)
{
    for (const double rate : { 0.0, -44100.0, static_cast<double> (notANumber), static_cast<double> (infinity) })
    {
        SCOPED_TRACE (rate);

        GuidanceTone tone;
        tone.prepare (96000.0);
        // An unusable rate is ignored, and the tone keeps running at 96 kHz with the right pitch.
        tone.prepare (rate);
        EXPECT_EQ (tone.getSampleRate(), 96000.0);

        tone.setEnabled (true);
        tone.setPosition (0.0f);
        render (tone, 96000);
        const auto out = render (tone, 96000);
        ASSERT_TRUE (allFinite (out));
        // The rate is passed explicitly because the helper defaults to 48 kHz.
        EXPECT_NEAR (measureFrequencyHz (out.left, 96000.0), 2000.0, 2.0);
    }
}

TEST (GuidanceTone, BlockProcessingAllocatesNothing)
{
    {
        AllocationCounter::Scope scope;
        // The volatile pointer keeps this new and delete pair from being optimised away, so the
        // count of 1 shows the counter is working.
        int* volatile probe = new int (1);
        delete probe;
    }
    ASSERT_EQ (AllocationCounter::count(), 1u) << "the counter does not see allocations";

    auto tone = playingTone (0.0f, 0.5f);
    std::vector<float> left (512), right (512);

    {
        AllocationCounter::Scope scope;
        for (int block = 0; block < 200; ++block)
        {
            // The position steps from -1 to 0.95 in 0.05 increments, and every seventh block
            // disables the tone, so every setter path runs inside the counted scope.
            tone.setPosition (static_cast<float> (block % 40) / 20.0f - 1.0f);
            tone.setEnabled (block % 7 != 0);
            tone.setLevel (0.4f);
            tone.render (left.data(), right.data(), 512);
        }
    }
    EXPECT_EQ (AllocationCounter::count(), 0u);
}
