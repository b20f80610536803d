/*
 * Tests the stereo delay analyser end to end. Prepare derives the FFT size, hop, bin limits,
 * search lags, coefficients and window from the sample rate and settings. PushSample collects left
 * and right samples and runs a frame once the ring is full, then once every hop. Each frame
 * updates the fine and coarse delays, coherence, quality, RMS level and the embedded band
 * analyser. Test signals are seeded noise with the left channel fractionally delayed, so the
 * expected delay and its sign are known. Groups cover derivation and clamping, the FFT against
 * reference transforms, measured delays, the peak search, non-finite and extreme input, and
 * allocation during pushSample.
 */
#include "DelayAnalyser.h"

#include "AllocationCounter.h"
#include "FractionalDelay.h"
#include "ReferenceFft.h"
#include "SeededNoise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();

    // The settings the plug-in uses: order 12, hop 1024, upper limit min(18000, 0.45 fs).
    void prepareLikePlugin (DelayAnalyser& analyser, double sampleRate, float cutoffHz = 6000.0f, float smoothingSeconds = 0.25f)
    {
        const auto upperHz = static_cast<float> (std::min (18000.0, 0.45 * sampleRate));
        analyser.prepare (sampleRate, 12, 1024, cutoffHz, upperHz, smoothingSeconds);
    }

    void feed (DelayAnalyser& analyser, const std::vector<float>& left, const std::vector<float>& right)
    {
        // Assumes right is at least as long as left; each pair goes through pushSample in order.
        for (size_t i = 0; i < left.size(); ++i)
            analyser.pushSample (left[i], right[i]);
    }

    // Everything the analyser reports, for comparisons and finiteness checks.
    struct Outputs
    {
        float fineUs, coarseUs, coherence, quality, rmsLevel, referenceDb;
        std::array<float, BandAnalyser::maxBands> bandDb;

        bool allFinite() const
        {
            const auto finite = [] (float v) { return std::isfinite (v); };
            return finite (fineUs) && finite (coarseUs) && finite (coherence) && finite (quality)
                && finite (rmsLevel) && finite (referenceDb) && std::all_of (bandDb.begin(), bandDb.end(), finite);
        }

        // A byte comparison is stricter than ==: it tells -0 from +0 and compares NaNs by their
        // bits.
        bool bitIdenticalTo (const Outputs& other) const { return std::memcmp (this, &other, sizeof (Outputs)) == 0; }
    };

    Outputs outputsOf (const DelayAnalyser& analyser)
    {
        // Value-initialised so that every byte compared by bitIdenticalTo is defined.
        Outputs out {};
        out.fineUs = analyser.getFineDelayUs();
        out.coarseUs = analyser.getCoarseDelayUs();
        out.coherence = analyser.coherence;
        out.quality = analyser.quality;
        out.rmsLevel = analyser.rmsLevel;
        out.referenceDb = analyser.bands.getReferenceLevelDb();

        for (int i = 0; i < BandAnalyser::maxBands; ++i)
            out.bandDb[static_cast<size_t> (i)] = analyser.bands.getBandLevelDb (i);

        return out;
    }

    // Left is the source delayed by delaySamples, right is the source itself:
    // a positive delay means the right channel leads.
    struct StereoSignal
    {
        std::vector<float> left, right;
    };

    StereoSignal delayedNoise (double delaySamples, size_t length, std::uint64_t seed)
    {
        // The same seed gives the same noise, so a case can be built again identically.
        auto source = SeededNoise (seed).block (length);
        return { fractionallyDelayed (source, delaySamples), source };
    }

    //==============================================================================
    struct DerivationCase
    {
        double sampleRate;
        float cutoffHz;
        int upperBin, lowBin, cutoffBin, maxLag, fineLag;
    };

    TEST (DelayAnalyserPrepare, DerivesBinsAndLagsOfTheWorkedExamples)
    {
        // At 48 kHz a bin is 48000/4096 = 11.72 Hz: 18000 Hz is bin 1536, 6000 Hz is bin 512, and
        // about 1000 Hz is bin 85. At 44.1 kHz (10.77 Hz per bin) the same frequencies give 1672,
        // 557 and 93. A 1000 Hz cutoff lands on the low bin. maxLag is 24 and 22 samples, about
        // 0.5 ms at each rate.
        const DerivationCase cases[] = {
            { 48000.0, 6000.0f, 1536, 85, 512, 24, 2 },
            { 44100.0, 6000.0f, 1672, 93, 557, 22, 2 },
            { 48000.0, 1000.0f, 1536, 85, 85, 24, 6 },
            { 44100.0, 1000.0f, 1672, 93, 93, 22, 5 },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::to_string (c.sampleRate) + " Hz, cutoff " + std::to_string (c.cutoffHz));
            DelayAnalyser analyser;
            prepareLikePlugin (analyser, c.sampleRate, c.cutoffHz);

            EXPECT_EQ (analyser.getFftSize(), 4096);
            EXPECT_EQ (analyser.getHopSize(), 1024);
            EXPECT_EQ (analyser.getUpperBin(), c.upperBin);
            EXPECT_EQ (analyser.getLowBin(), c.lowBin);
            EXPECT_EQ (analyser.getCutoffBin(), c.cutoffBin);
            EXPECT_EQ (analyser.getMaxLag(), c.maxLag);
            EXPECT_EQ (analyser.getFineLag(), c.fineLag);
        }
    }

    TEST (DelayAnalyserPrepare, DerivesTheCoefficientsAndWindowAt48k)
    {
        DelayAnalyser analyser;
        prepareLikePlugin (analyser, 48000.0);

        // 0.0817938 is 1 - exp(-(1024/48000) / 0.25), the same value the band analyser derives for
        // 0.25 s.
        EXPECT_NEAR (analyser.getSlowCoef(), 0.0817938f, 1e-7f);
        EXPECT_NEAR (analyser.getPhasorCoef(), 0.0817938f, 1e-7f);
        EXPECT_NEAR (analyser.getLevelCoef(), 0.0004166f, 1e-7f);
        EXPECT_EQ (analyser.getSlowWeight(), 1.0f);

        // Symmetric Hann: zero at both ends, one in the middle.
        const auto window = analyser.getWindow();
        ASSERT_EQ (window.size(), 4096u);
        EXPECT_EQ (window.front(), 0.0f);
        EXPECT_NEAR (window.back(), 0.0f, 1e-6f);
        // The middle of a 4096-point symmetric window lies between samples 2047 and 2048, so
        // sample 2047 is within 1e-6 of 1.
        EXPECT_NEAR (window[2047], 1.0f, 1e-6f);
        EXPECT_NEAR (window[1000], window[4095 - 1000], 1e-6f);

        // The band analyser is laid out with the same FFT and upper limit.
        EXPECT_EQ (analyser.bands.numBands.load (std::memory_order_relaxed), 8);
        EXPECT_EQ (analyser.bands.getNumBins(), 2049);
        EXPECT_NEAR (analyser.bands.getHopSeconds(), 1024.0 / 48000.0, 1e-15);
    }

    struct ClampCase
    {
        const char* name;
        int order, hop;
        float upperHz;
        int fftSize, hopSize, upperBin, numBands;
    };

    TEST (DelayAnalyserPrepare, ClampsOrderHopAndUpperLimit)
    {
        // As these cases show, orders are clamped to 8..14 (256 to 16384 points), and a hop of 0
        // or below becomes a quarter of the FFT size: 1024 at order 12 and 64 at order 8. The
        // upper bin is 18000 Hz over 48000/N Hz per bin, for example 6144 at order 14 and 96 at
        // order 8.
        const ClampCase cases[] = {
            { "order 20", 20, 1024, 18000.0f, 16384, 1024, 6144, 8 },
            { "order 3", 3, 1024, 18000.0f, 256, 1024, 96, 8 },
            { "hop 0", 12, 0, 18000.0f, 4096, 1024, 1536, 8 },
            { "hop -5 at order 8", 8, -5, 18000.0f, 256, 64, 96, 8 },
            // No positive limit: half the sample rate, which also lets a ninth band in.
            { "upper 0", 12, 1024, 0.0f, 4096, 1024, 2048, 9 },
            { "upper NaN", 12, 1024, nan, 4096, 1024, 2048, 9 },
            { "upper -1", 12, 1024, -1.0f, 4096, 1024, 2048, 9 },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            DelayAnalyser analyser;
            analyser.prepare (48000.0, c.order, c.hop, 6000.0f, c.upperHz, 0.25f);

            EXPECT_EQ (analyser.getFftSize(), c.fftSize);
            EXPECT_EQ (analyser.getHopSize(), c.hopSize);
            EXPECT_EQ (analyser.getUpperBin(), c.upperBin);
            EXPECT_EQ (analyser.bands.numBands.load (std::memory_order_relaxed), c.numBands);

            // The invariants hold whatever was clamped.
            EXPECT_LE (1, analyser.getLowBin());
            EXPECT_LE (analyser.getLowBin(), analyser.getCutoffBin());
            EXPECT_LE (analyser.getCutoffBin(), analyser.getUpperBin() - 1);
            EXPECT_LE (analyser.getUpperBin(), analyser.getFftSize() / 2);
            EXPECT_LE (8, analyser.getMaxLag());
            EXPECT_LE (analyser.getMaxLag(), analyser.getFftSize() / 4);
            EXPECT_LE (1, analyser.getFineLag());
            EXPECT_LE (analyser.getFineLag(), analyser.getMaxLag());
        }
    }

    TEST (DelayAnalyserPrepare, PreparingAgainDependsOnlyOnTheNewArguments)
    {
        DelayAnalyser analyser;
        prepareLikePlugin (analyser, 44100.0);

        // Measuring a real delay first gives the second prepare some state to clear.
        auto signal = delayedNoise (3.0, 20000, 11);
        feed (analyser, signal.left, signal.right);
        ASSERT_NE (analyser.getFineDelayUs(), 0.0f);

        prepareLikePlugin (analyser, 192000.0, 1000.0f);

        // At 192 kHz a bin is 46.875 Hz wide: 1000 Hz is bin 21, which the 1000 Hz cutoff is
        // clamped to, and 18000 Hz is bin 384.
        EXPECT_EQ (analyser.getMaxLag(), 96);
        EXPECT_EQ (analyser.getFineLag(), 23);
        EXPECT_EQ (analyser.getLowBin(), 21);
        EXPECT_EQ (analyser.getCutoffBin(), 21);
        EXPECT_EQ (analyser.getUpperBin(), 384);

        // Every result is back to its prepared state.
        const auto out = outputsOf (analyser);
        EXPECT_EQ (out.fineUs, 0.0f);
        EXPECT_EQ (out.coarseUs, 0.0f);
        EXPECT_EQ (out.coherence, 0.0f);
        EXPECT_EQ (out.quality, 0.0f);
        EXPECT_EQ (out.rmsLevel, 0.0f);
        EXPECT_EQ (out.referenceDb, -300.0f);
    }

    TEST (DelayAnalyserPrepare, AnUnusableSampleRateFallsBackTo48k)
    {
        // Zero, negative, NaN and infinite rates all fall back to 48 kHz, where a delay of 3
        // samples reads 3 x 1e6 / 48000 = 62.5 us.
        for (const double sampleRate : { 0.0, -44100.0, static_cast<double> (nan), static_cast<double> (inf) })
        {
            SCOPED_TRACE (sampleRate);
            DelayAnalyser analyser;
            analyser.prepare (sampleRate, 12, 1024, 6000.0f, 18000.0f, 0.25f);

            EXPECT_EQ (analyser.getSampleRate(), 48000.0);
            EXPECT_EQ (analyser.getUpperBin(), 1536);
            EXPECT_EQ (analyser.getMaxLag(), 24);
            EXPECT_EQ (analyser.bands.getNumBands(), 8);

            const auto signal = delayedNoise (3.0, 8192, 13);
            feed (analyser, signal.left, signal.right);
            EXPECT_NEAR (analyser.getFineDelayUs(), 62.5f, 1.0f);
        }
    }

    struct CutoffCase
    {
        float cutoffHz;
        int expectedBin; // -1: lowBin, -2: upperBin - 1
    };

    TEST (DelayAnalyserPrepare, ClampsTheCutoffIntoTheAnalysisBand)
    {
        // At 48 kHz the low bin is 85, about 1000 Hz, so 999 Hz and below, and negative and NaN
        // cutoffs, are raised to it. 17988 Hz is bin 1535, and 18000 Hz or more is lowered to
        // upperBin - 1, also 1535.
        const CutoffCase cases[] = {
            { 1000.0f, -1 }, { 999.0f, -1 }, { 0.0f, -1 }, { -300.0f, -1 }, { nan, -1 },
            { 6000.0f, 512 },
            { 17988.0f, 1535 }, { 18000.0f, -2 }, { 30000.0f, -2 }, { inf, -2 },
        };

        // Every case goes through prepare, and again through setCutoff after a 6 kHz prepare, so
        // both paths must clamp alike.
        for (const bool throughSetCutoff : { false, true })
        {
            for (const auto& c : cases)
            {
                SCOPED_TRACE ("cutoff " + std::to_string (c.cutoffHz) + (throughSetCutoff ? " via setCutoff" : " via prepare"));
                DelayAnalyser analyser;
                prepareLikePlugin (analyser, 48000.0, throughSetCutoff ? 6000.0f : c.cutoffHz);

                if (throughSetCutoff)
                    analyser.setCutoff (c.cutoffHz);

                const int expected = c.expectedBin == -1 ? analyser.getLowBin()
                                   : c.expectedBin == -2 ? analyser.getUpperBin() - 1
                                                         : c.expectedBin;
                EXPECT_EQ (analyser.getCutoffBin(), expected);
                EXPECT_GE (analyser.getFineLag(), 1);
                EXPECT_LE (analyser.getFineLag(), analyser.getMaxLag());
            }
        }
    }

    //==============================================================================
    TEST (DelayAnalyserTransform, AgreesWithADirectDft)
    {
        DelayAnalyser analyser;
        prepareLikePlugin (analyser, 48000.0);
        const size_t n = 4096;

        SeededNoise noise (5);
        const auto re = noise.block (n);
        const auto im = noise.block (n);

        for (const bool inverse : { false, true })
        {
            SCOPED_TRACE (inverse ? "inverse" : "forward");
            auto outRe = re;
            auto outIm = im;
            analyser.performFFT (outRe, outIm, inverse);
            const auto expected = directDft (re, im, inverse);

            double errorEnergy = 0.0, energy = 0.0;

            for (size_t k = 0; k < n; ++k)
            {
                errorEnergy += std::norm (std::complex<double> (outRe[k], outIm[k]) - expected[k]);
                energy += std::norm (expected[k]);
            }

            // Error energy over signal energy, square-rooted, gives a relative error bound for the
            // whole output.
            EXPECT_LT (std::sqrt (errorEnergy / energy), 2e-5);
        }

        // Forward then inverse gives the input back.
        auto roundRe = re;
        auto roundIm = im;
        // A round trip that comes back unchanged shows the two directions together carry the 1/N
        // scaling of an inverse DFT.
        analyser.performFFT (roundRe, roundIm, false);
        analyser.performFFT (roundRe, roundIm, true);

        for (size_t i = 0; i < n; ++i)
        {
            ASSERT_NEAR (roundRe[i], re[i], 1e-4f) << i;
            ASSERT_NEAR (roundIm[i], im[i], 1e-4f) << i;
        }
    }

    TEST (DelayAnalyserTransform, IsBitIdenticalToTheStraightforwardRecurrence)
    {
        // The analyser runs its twiddle recurrence once per prepare and two stages per pass;
        // its results must not differ in a single bit from running the recurrence in every block.
        SeededNoise noise (17);

        for (int order = 8; order <= 14; ++order)
        {
            DelayAnalyser analyser;
            // A hop of 0 is fine here, since only the transform is used.
            analyser.prepare (48000.0, order, 0, 6000.0f, 18000.0f, 0.25f);
            const auto n = static_cast<size_t> (1) << order;

            for (const bool inverse : { false, true })
            {
                SCOPED_TRACE ("order " + std::to_string (order) + (inverse ? " inverse" : " forward"));
                auto re = noise.block (n);
                auto im = noise.block (n);

                if (! inverse)
                    std::fill (im.begin(), im.end(), 0.0f); // as in the analyser's frames

                auto expectedRe = re;
                auto expectedIm = im;
                straightforwardFft (expectedRe, expectedIm, inverse);
                analyser.performFFT (re, im, inverse);

                // Bitwise comparison: the same operations in the same order must give the same
                // floats, not merely close ones.
                EXPECT_EQ (std::memcmp (re.data(), expectedRe.data(), n * sizeof (float)), 0);
                EXPECT_EQ (std::memcmp (im.data(), expectedIm.data(), n * sizeof (float)), 0);
            }
        }
    }

    TEST (DelayAnalyserTransform, LeavesSpansOfTheWrongSizeUntouched)
    {
        DelayAnalyser analyser;
        prepareLikePlugin (analyser, 48000.0);

        // Spans whose size differs from the FFT size are left alone.
        std::vector<float> shortRe (100, 1.0f), shortIm (100, 1.0f);
        analyser.performFFT (shortRe, shortIm, false);
        EXPECT_EQ (shortRe, std::vector<float> (100, 1.0f));

        // Passing one vector as both the real and the imaginary part is refused too, and the
        // vector stays untouched.
        std::vector<float> both (4096, 1.0f);
        analyser.performFFT (both, both, false);
        EXPECT_EQ (both, std::vector<float> (4096, 1.0f));
    }

    //==============================================================================
    struct DelayCase
    {
        double delaySamples;
        float toleranceUs;
    };

    TEST (DelayAnalyserMeasurement, ReadsKnownDelaysWithTheirSign)
    {
        // Right leads for positive delays. At 48 kHz one sample is 20.833 us.
        const DelayCase cases[] = {
            { 3.0, 0.5f }, { -3.0, 0.5f }, { 0.4, 2.0f }, { -1.7, 2.0f },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE ("delay " + std::to_string (c.delaySamples) + " samples");
            DelayAnalyser analyser;
            prepareLikePlugin (analyser, 48000.0);

            // Two seconds: eight smoothing time constants.
            const auto signal = delayedNoise (c.delaySamples, 96000, 23);
            feed (analyser, signal.left, signal.right);

            // Microseconds are samples x 1e6 / sample rate: 3 samples give 62.5 us, and 0.4
            // samples give 8.33 us.
            const auto expectedUs = static_cast<float> (c.delaySamples * 1.0e6 / 48000.0);
            EXPECT_NEAR (analyser.getFineDelayUs(), expectedUs, c.toleranceUs);
            EXPECT_NEAR (analyser.getCoarseDelayUs(), expectedUs, c.toleranceUs);
            // Dividing the tolerance by about 20.8 us per sample turns it into samples.
            EXPECT_NEAR (analyser.getFineDelaySamples(), c.delaySamples, c.toleranceUs / 20.8f);
            EXPECT_GT (analyser.coherence, 0.9f);
        }
    }

    TEST (DelayAnalyserMeasurement, ReadsTheSameDelayAt44k)
    {
        DelayAnalyser analyser;
        prepareLikePlugin (analyser, 44100.0);
        const auto signal = delayedNoise (-3.0, 88200, 29);
        feed (analyser, signal.left, signal.right);

        EXPECT_NEAR (analyser.getFineDelayUs(), -3.0e6f / 44100.0f, 0.5f);
        EXPECT_NEAR (analyser.getCoarseDelayUs(), -3.0e6f / 44100.0f, 0.5f);
    }

    TEST (DelayAnalyserMeasurement, SilenceReadsZeroEverywhere)
    {
        DelayAnalyser analyser;
        prepareLikePlugin (analyser, 48000.0);
        const std::vector<float> silence (4096 + 3 * 1024, 0.0f);
        feed (analyser, silence, silence);

        const auto out = outputsOf (analyser);
        EXPECT_EQ (out.fineUs, 0.0f);
        EXPECT_EQ (out.coarseUs, 0.0f);
        EXPECT_EQ (out.coherence, 0.0f);
        EXPECT_EQ (out.quality, 0.0f);
        EXPECT_EQ (out.rmsLevel, 0.0f);
        EXPECT_EQ (out.referenceDb, -300.0f);
        EXPECT_EQ (out.bandDb[0], 0.0f);

        for (const float value : analyser.getCorrelation())
            ASSERT_EQ (value, 0.0f);
    }

    TEST (DelayAnalyserMeasurement, IdenticalChannelsReadZeroWithFullCoherence)
    {
        DelayAnalyser analyser;
        prepareLikePlugin (analyser, 48000.0);
        const auto source = SeededNoise (31).block (96000);

        int frames = 0;

        for (size_t i = 0; i < source.size(); ++i)
        {
            analyser.pushSample (source[i], source[i]);

            // Frames end at samples 4096, 5120, 6144 and so on: the first when the 4096-sample
            // ring is full, then one every 1024.
            if (i + 1 >= 4096 && (i + 1 - 4096) % 1024 == 0)
            {
                ++frames;
                // Identical channels must give exactly zero fine delay at every frame, not just
                // close to zero.
                ASSERT_EQ (analyser.getFineDelaySamples(), 0.0f) << "frame " << frames;
                ASSERT_NEAR (analyser.getCoarseDelaySamples(), 0.0f, 1e-5f) << "frame " << frames;
                ASSERT_FLOAT_EQ (analyser.coherence, 1.0f) << "frame " << frames;
            }
        }

        // A steady signal drives the quality towards 1 / (1.13 sqrt (c / (2 - c))), about 4.29.
        const double c = analyser.getSlowCoef();
        // With c = 0.0818, c / (2 - c) = 0.0426, its square root is 0.2065, times 1.13 that is
        // 0.2333, and the reciprocal is 4.29.
        EXPECT_NEAR (analyser.quality, 1.0 / (1.13 * std::sqrt (c / (2.0 - c))), 1e-3);
        EXPECT_NEAR (analyser.quality, 4.29f, 0.01f);
    }

    TEST (DelayAnalyserMeasurement, QualityStaysBelowItsFirstFrameCeiling)
    {
        SeededNoise noise (37);
        const auto a = noise.block (4096);
        const auto b = noise.block (4096);
        std::vector<float> sine (4096);

        for (size_t i = 0; i < sine.size(); ++i)
            sine[i] = static_cast<float> (std::sin (0.3 * static_cast<double> (i)));

        // Each signal is exactly one 4096-sample ring, so only the first frame has run; the pairs
        // are identical, unrelated, delayed, tonal, and mixed. The two delayedNoise calls with one
        // seed build the same pair.
        const StereoSignal signals[] = {
            { a, a }, { a, b }, { delayedNoise (3.0, 4096, 41).left, delayedNoise (3.0, 4096, 41).right }, { sine, sine }, { sine, a },
        };

        for (const auto& signal : signals)
        {
            DelayAnalyser analyser;
            prepareLikePlugin (analyser, 48000.0);
            feed (analyser, signal.left, signal.right);

            EXPECT_GT (analyser.quality, 0.0f);
            // 0.885 is about 1 / 1.13, which is what the steady-state formula above gives with a
            // coefficient of 1.
            EXPECT_LE (analyser.quality, 0.885f);
        }
    }

    TEST (DelayAnalyserMeasurement, SmoothingOfZeroFollowsEachFrame)
    {
        // Unrelated channels: each frame's phasors point anywhere, so only an unsmoothed
        // cross-spectrum keeps unit magnitude in every bin.
        SeededNoise noise (43);
        const auto left = noise.block (4096 + 20 * 1024);
        const auto right = noise.block (left.size());

        DelayAnalyser unsmoothed, smoothed;
        prepareLikePlugin (unsmoothed, 48000.0, 6000.0f, 0.0f);
        prepareLikePlugin (smoothed, 48000.0, 6000.0f, 0.25f);
        feed (unsmoothed, left, right);
        feed (smoothed, left, right);

        // A smoothing time of zero gives a phasor coefficient of 1, so each frame replaces the
        // cross-spectrum phasors outright.
        EXPECT_EQ (unsmoothed.getPhasorCoef(), 1.0f);
        EXPECT_NEAR (unsmoothed.coherence, 1.0f, 1e-5f);
        EXPECT_LT (smoothed.coherence, 0.5f);
    }

    struct TimingCase
    {
        double sampleRate;
        int order, hop, expectedHop;
    };

    TEST (DelayAnalyserMeasurement, FramesRunAfterAFullRingThenEveryHop)
    {
        // Order 8 with a hop of 0 takes a quarter of 256, which is 64; a hop of 300, not a power
        // of two, is kept as given.
        const TimingCase cases[] = {
            { 48000.0, 12, 1024, 1024 },
            { 48000.0, 8, 0, 64 },
            { 44100.0, 10, 300, 300 },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE ("order " + std::to_string (c.order) + ", hop " + std::to_string (c.hop));
            DelayAnalyser analyser;
            analyser.prepare (c.sampleRate, c.order, c.hop, 6000.0f, 18000.0f, 0.25f);
            const int n = 1 << c.order;

            // A frame shows as a new smoothed reference level; nothing else moves it.
            SeededNoise noise (47);
            std::vector<int> frameSamples;
            float lastReference = analyser.bands.getReferenceLevelDb();

            for (int sample = 1; sample <= n + 5 * c.expectedHop; ++sample)
            {
                const float x = noise.next();
                analyser.pushSample (x, 0.5f * x);

                if (analyser.bands.getReferenceLevelDb() != lastReference)
                {
                    frameSamples.push_back (sample);
                    lastReference = analyser.bands.getReferenceLevelDb();
                }
            }

            std::vector<int> expected;

            // The expected frames are the first at n samples and then one every hop, six in all.
            for (int frame = 0; frame <= 5; ++frame)
                expected.push_back (n + frame * c.expectedHop);

            EXPECT_EQ (frameSamples, expected);
        }
    }

    //==============================================================================
    struct PeakCase
    {
        const char* name;
        std::vector<std::pair<int, float>> values; // lag, value; every other lag is 0
        int centreLag, halfWidth;
        float expected;
    };

    TEST (DelayAnalyserPeakSearch, PrefersTheCentreThenTheLowestLagAndRefines)
    {
        // Lags wrap around the 256-entry buffer, so lag -2 is index 254, and the search covers
        // only centre plus or minus halfWidth. Parabola example: neighbours 0.5 and 0.75 around
        // 1.0 give an offset of (0.75 - 0.5) / (2 x (2 - 0.5 - 0.75)) = 1/6.
        const PeakCase cases[] = {
            { "centre is a maximum among equals", { { -2, 1.0f }, { 0, 1.0f }, { 3, 1.0f } }, 0, 4, 0.0f },
            { "lowest of equal maxima", { { -2, 1.0f }, { 0, 0.5f }, { 3, 1.0f } }, 0, 4, -2.0f },
            { "lowest of equal maxima, shifted centre", { { 3, 0.2f }, { 4, 1.0f }, { 5, 0.2f }, { 6, 1.0f } }, 5, 2, 4.0f },
            { "maximum outside the window is ignored", { { 6, 9.0f }, { 2, 1.0f } }, 0, 4, 2.0f },
            { "all equal keeps the centre", {}, 3, 4, 3.0f },
            { "parabola towards the right neighbour", { { -1, 0.5f }, { 0, 1.0f }, { 1, 0.75f } }, 0, 4, 1.0f / 6.0f },
            { "parabola towards the left neighbour, negative lag", { { -6, 0.75f }, { -5, 1.0f }, { -4, 0.5f } }, -4, 2, -5.0f - 1.0f / 6.0f },
            // At the window's edge the neighbour outside may be higher, and the parabola opens upwards.
            { "offset clamped to plus one sample", { { -4, 1.2f }, { -3, 1.0f }, { -2, 0.9f } }, -1, 2, -2.0f },
            { "offset clamped to minus one sample", { { 2, 0.9f }, { 3, 1.0f }, { 4, 1.2f } }, 1, 2, 2.0f },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            std::vector<float> correlation (256, 0.0f);

            // A negative lag is stored at 256 + lag, as in a circular correlation.
            for (const auto& [lag, value] : c.values)
                correlation[static_cast<size_t> ((lag + 256) % 256)] = value;

            // In the first clamped case the peak at -3 has neighbours 1.2 and 0.9, giving (0.9 -
            // 1.2) / (2 x (2 - 1.2 - 0.9)) = 1.5; this is held to 1, so the result is -2.
            EXPECT_NEAR (DelayAnalyser::locatePeak (correlation, c.centreLag, c.halfWidth), c.expected, 1e-6f);
        }
    }

    TEST (DelayAnalyserMeasurement, CoarseSearchStaysWithinItsWindow)
    {
        // Ten times the search half-width: the true delay cannot be found, only a lag near the edge.
        DelayAnalyser analyser;
        prepareLikePlugin (analyser, 48000.0);
        // 240 samples is ten times the 24-sample maximum lag at 48 kHz.
        const auto signal = delayedNoise (240.0, 48000, 53);
        feed (analyser, signal.left, signal.right);

        EXPECT_LE (std::abs (analyser.getCoarseDelaySamples()), static_cast<float> (analyser.getMaxLag() + 1));
        // The fine result must stay within fineLag plus one sample of the rounded coarse lag.
        EXPECT_LE (std::abs (analyser.getFineDelaySamples() - std::round (analyser.getCoarseDelaySamples())),
                   static_cast<float> (analyser.getFineLag() + 1));
    }

    //==============================================================================
    struct BadSampleCase
    {
        const char* name;
        float value;
        bool left, right;
    };

    TEST (DelayAnalyserBadInput, NonFiniteSamplesCountAsSilence)
    {
        const BadSampleCase cases[] = {
            { "NaN left", nan, true, false }, { "NaN right", nan, false, true }, { "NaN both", nan, true, true },
            { "+inf left", inf, true, false }, { "-inf right", -inf, false, true }, { "+inf both", inf, true, true },
            { "-NaN both", -nan, true, true },
        };

        // 4096 samples plus 40 hops of 1024, with a delay of 3 samples throughout.
        const auto signal = delayedNoise (3.0, 4096 + 40 * 1024, 59);

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            DelayAnalyser withBadSamples, withZeros;
            prepareLikePlugin (withBadSamples, 48000.0);
            prepareLikePlugin (withZeros, 48000.0);

            for (size_t i = 0; i < signal.left.size(); ++i)
            {
                // Bursts of bad samples, including a long one spanning several frames.
                const bool bad = i % 997 < 3 || (i >= 20000 && i < 30000);
                const float left = bad && c.left ? 0.0f : signal.left[i];
                const float right = bad && c.right ? 0.0f : signal.right[i];

                // Bad channels get the non-finite value in one analyser and 0 in the other, while
                // clean channels get the same sample in both; any difference therefore comes from
                // how non-finite input is handled.
                withBadSamples.pushSample (bad && c.left ? c.value : left, bad && c.right ? c.value : right);
                withZeros.pushSample (left, right);

                if (i % 512 == 0)
                {
                    const auto out = outputsOf (withBadSamples);
                    ASSERT_TRUE (out.allFinite()) << "sample " << i;
                    // Bit-identical outputs mean non-finite input leaves no trace: the analyser
                    // must behave exactly as if it had read zeros.
                    ASSERT_TRUE (out.bitIdenticalTo (outputsOf (withZeros))) << "sample " << i;
                }
            }

            // The measurement recovers once the signal is clean again.
            EXPECT_NEAR (withBadSamples.getFineDelayUs(), 62.5f, 1.0f);
        }
    }

    TEST (DelayAnalyserBadInput, AStreamOfNaNsReadsLikeSilence)
    {
        DelayAnalyser analyser;
        prepareLikePlugin (analyser, 48000.0);

        // 8192 samples, enough for five frames, with NaN on the left and alternating infinities on
        // the right.
        for (int i = 0; i < 4096 + 4 * 1024; ++i)
            analyser.pushSample (nan, i % 2 == 0 ? inf : -inf);

        const auto out = outputsOf (analyser);
        EXPECT_EQ (out.fineUs, 0.0f);
        EXPECT_EQ (out.coarseUs, 0.0f);
        EXPECT_EQ (out.coherence, 0.0f);
        EXPECT_EQ (out.quality, 0.0f);
        EXPECT_EQ (out.rmsLevel, 0.0f);
        EXPECT_EQ (out.referenceDb, -300.0f);
    }

    struct ExtremeCase
    {
        const char* name;
        float scale;
    };

    TEST (DelayAnalyserBadInput, DenormalAndHugeSamplesKeepEveryResultFinite)
    {
        // The same delayed noise is scaled from the smallest denormal up to FLT_MAX, and every
        // result is checked for finiteness every 256 samples.
        const ExtremeCase cases[] = {
            { "denormal", 1.0e-40f }, { "smallest denormal", 1.4e-45f },
            { "overflowing the cross-spectrum", 1.0e18f }, { "huge", 1.0e30f }, { "largest float", FLT_MAX },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            DelayAnalyser analyser;
            prepareLikePlugin (analyser, 48000.0);

            const auto extreme = delayedNoise (3.0, 4096 + 10 * 1024, 61);

            for (size_t i = 0; i < extreme.left.size(); ++i)
            {
                analyser.pushSample (extreme.left[i] * c.scale, extreme.right[i] * c.scale);

                if (i % 256 == 0)
                {
                    ASSERT_TRUE (outputsOf (analyser).allFinite()) << "sample " << i;
                }
            }

            // Nothing is stuck: ordinary audio afterwards is measured as usual.
            const auto clean = delayedNoise (-3.0, 96000, 67);
            feed (analyser, clean.left, clean.right);

            EXPECT_TRUE (outputsOf (analyser).allFinite());
            // -3 samples is -62.5 us at 48 kHz; reading it shows the extreme run left no result
            // stuck or non-finite.
            EXPECT_NEAR (analyser.getFineDelayUs(), -62.5f, 1.0f);
        }
    }

    //==============================================================================
    TEST (DelayAnalyserRealtime, PushSampleAllocatesNothingAfterPrepare)
    {
        {
            // The counter sees a plain allocation, so a zero below means something.
            AllocationCounter::Scope scope;
            // One new/delete pair must count as exactly one, so the counter is known to work
            // before the real measurement.
            void* block = ::operator new (16);
            ::operator delete (block);
            ASSERT_EQ (AllocationCounter::count(), 1u);
        }

        DelayAnalyser analyser;
        prepareLikePlugin (analyser, 48000.0);
        const auto signal = delayedNoise (3.0, 48000, 71);

        // The scope covers the whole feed, including every frame and the parameter changes at
        // sample 20000.
        AllocationCounter::Scope scope;

        for (size_t i = 0; i < signal.left.size(); ++i)
        {
            analyser.pushSample (signal.left[i], signal.right[i]);

            if (i == 20000)
            {
                // Changing the cutoff and smoothing mid-stream must also run without allocating.
                analyser.setCutoff (3000.0f);
                analyser.setSmoothing (0.5f);
            }
        }

        const auto out = outputsOf (analyser);
        EXPECT_EQ (AllocationCounter::count(), 0u);
        EXPECT_TRUE (out.allFinite());
    }
}
