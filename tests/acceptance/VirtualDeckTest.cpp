// The virtual deck that the acceptance run plays through the plug-in: its delay has the
// sign and size the head's azimuth gives it, its tracks lose treble by the azimuth-loss
// law, and a sweep of it, measured and solved the way the plug-in does, finds the
// azimuth it was recorded at.

#include "AzimuthPath.h"
#include "VirtualDeck.h"

#include "BandAnalyser.h"
#include "DelayAnalyser.h"
#include "SweepSolver.h"

#include <gtest/gtest.h>

#include <complex>
#include <numbers>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

void prepareLikeThePlugin (DelayAnalyser& analyser)
{
    analyser.prepare (rate, 12, 1024, 6000.0f, 18000.0f, 0.25f);
}

// Plays the deck into the analyser for the given seconds at a fixed azimuth.
void play (VirtualDeck& deck, DelayAnalyser& analyser, double seconds, std::vector<float>* left = nullptr,
           std::vector<float>* right = nullptr)
{
    std::vector<float> l (blockSize), r (blockSize);

    for (int block = 0; block < static_cast<int> (seconds * rate / blockSize); ++block)
    {
        deck.render (l.data(), r.data(), blockSize);

        for (int i = 0; i < blockSize; ++i)
            analyser.pushSample (l[static_cast<size_t> (i)], r[static_cast<size_t> (i)]);

        if (left != nullptr)
            left->insert (left->end(), l.begin(), l.end());

        if (right != nullptr)
            right->insert (right->end(), r.begin(), r.end());
    }
}

// Lag in samples by which `later` trails `earlier`, from a plain cross-correlation
// over +-maxLag samples, refined by a parabola.
double crossCorrelationLag (const std::vector<float>& later, const std::vector<float>& earlier, int maxLag)
{
    const auto n = static_cast<int> (later.size());
    std::vector<double> c;

    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        double sum = 0.0;

        for (int i = maxLag; i < n - maxLag; ++i)
            sum += static_cast<double> (later[static_cast<size_t> (i)]) * earlier[static_cast<size_t> (i - lag)];

        c.push_back (sum);
    }

    size_t best = 1;

    for (size_t i = 1; i + 1 < c.size(); ++i)
        if (c[i] > c[best])
            best = i;

    const double a = c[best - 1], b = c[best], d = c[best + 1];
    return static_cast<double> (best) - maxLag + 0.5 * (a - d) / (a - 2.0 * b + d);
}
} // namespace

TEST (VirtualDeckTest, TheLeftChannelTrailsWhenTheDelayIsPositive)
{
    // Far off-azimuth, so that the lag is several samples and the plain correlation sees it.
    DeckSettings settings;
    VirtualDeck deck (settings);
    deck.setAzimuth (1.0);
    const double expectedSamples = deck.delayUsAt (1.0) * 1.0e-6 * rate;
    ASSERT_GT (expectedSamples, 9.0);

    DelayAnalyser analyser;
    prepareLikeThePlugin (analyser);
    std::vector<float> left, right;
    play (deck, analyser, 1.0, &left, &right);

    EXPECT_NEAR (crossCorrelationLag (left, right, 24), expectedSamples, 0.1);
    EXPECT_NEAR (crossCorrelationLag (right, left, 24), -expectedSamples, 0.1);
}

TEST (VirtualDeckTest, TheAnalyserReadsTheDelayTheHeadGives)
{
    const double azimuths[] = { -1.0, -0.5, -0.2, 0.0, 0.3, 0.8 };

    for (const double azimuth : azimuths)
    {
        VirtualDeck deck (DeckSettings {});
        deck.setAzimuth (azimuth);

        DelayAnalyser analyser;
        prepareLikeThePlugin (analyser);
        play (deck, analyser, 3.0);

        EXPECT_NEAR (analyser.getFineDelayUs(), deck.delayUsAt (azimuth), 1.5) << "azimuth " << azimuth;
        EXPECT_GE (analyser.quality, 1.3f) << "azimuth " << azimuth;
    }
}

TEST (VirtualDeckTest, EachTrackLosesTrebleByTheAzimuthLossLaw)
{
    struct Case
    {
        double frac, skewUs;
    };

    const Case cases[] = { { 0.0, 0.0 }, { 0.37, 20.0 }, { 0.5, 60.0 }, { 0.81, 95.0 } };
    const double frequencies[] = { 1000.0, 4000.0, 8000.0, 12500.0, 16000.0 };
    const int half = VirtualDeck::halfLength;

    for (const auto& c : cases)
    {
        std::vector<double> taps;
        skewedReadTaps (c.frac, c.skewUs * 1.0e-6 * rate, half, taps);

        for (const double f : frequencies)
        {
            // Response of the read, with the delay of its fractional position taken out.
            std::complex<double> response;

            for (int j = 0; j < 2 * half + 1; ++j)
                response += taps[static_cast<size_t> (j)] * std::polar (1.0, -2.0 * std::numbers::pi * f / rate * (j - half - c.frac));

            const double expectedDb = -azimuthLossDb (f, c.skewUs);

            // Deep in a null the level says little; elsewhere it follows the law closely.
            if (expectedDb > -25.0)
            {
                EXPECT_NEAR (20.0 * std::log10 (std::abs (response)), expectedDb, 0.1) << c.skewUs << " us at " << f << " Hz";
            }

            // No phase but the sign of the sinc: the skew delays nothing.
            EXPECT_LT (std::abs (response.imag()), 2.0e-3 * std::max (1.0, std::abs (response.real()))) << c.skewUs << " us at " << f << " Hz";
        }
    }
}

TEST (VirtualDeckTest, AStoppedDeckIsSilent)
{
    VirtualDeck deck (DeckSettings {});
    deck.setPlaying (false);
    std::vector<float> l (blockSize, 1.0f), r (blockSize, 1.0f);
    deck.render (l.data(), r.data(), blockSize);

    for (int i = 0; i < blockSize; ++i)
        ASSERT_TRUE (l[static_cast<size_t> (i)] == 0.0f && r[static_cast<size_t> (i)] == 0.0f);
}

// The whole measurement side of a calibration, in deck time: one point offered every
// quarter second of a 40 s sweep, solved as the plug-in solves it.
TEST (VirtualDeckTest, ASweepSolvesToTheRecordedAzimuth)
{
    DeckSettings settings;
    VirtualDeck deck (settings);
    DelayAnalyser analyser;
    prepareLikeThePlugin (analyser);

    play (deck, analyser, 2.0);

    SweepSolver solver;
    float centres[12] = {};
    const int numBands = std::min (analyser.bands.getNumBands(), 12);

    for (int i = 0; i < numBands; ++i)
        centres[i] = analyser.bands.getBandCentreHz (i);

    solver.beginSweep (numBands, centres);

    constexpr double sweepS = 40.0;
    std::vector<float> l (blockSize), r (blockSize);
    double lastPointS = -1.0e9;

    for (double t = 0.0; t < sweepS; t += blockSize / rate)
    {
        deck.setAzimuth (sweepAzimuthAt (t, sweepS));
        deck.render (l.data(), r.data(), blockSize);

        for (int i = 0; i < blockSize; ++i)
            analyser.pushSample (l[static_cast<size_t> (i)], r[static_cast<size_t> (i)]);

        if (t - lastPointS < 0.25)
            continue;

        float levels[12] = {};

        for (int i = 0; i < numBands; ++i)
            levels[i] = analyser.bands.getBandLevelDb (i);

        if (solver.addSweepPoint (t, analyser.getFineDelayUs(), levels, analyser.bands.getReferenceLevelDb(), analyser.quality))
            lastPointS = t;
    }

    const auto result = solver.solveSweep();
    ASSERT_TRUE (result.ok) << (result.message != nullptr ? result.message : "");
    EXPECT_GE (result.pointsUsed, 120);
    EXPECT_NEAR (result.targetDelayUs, settings.trueTargetUs, 2.5);
    EXPECT_NEAR (result.spacingRatio, settings.spacingRatio, 0.5);

    std::printf ("solved %.2f us (true %.2f), ratio %.2f, +-%.1f us, %d points, swept %.1f us, residual %.2f dB\n",
                 static_cast<double> (result.targetDelayUs), settings.trueTargetUs, static_cast<double> (result.spacingRatio),
                 static_cast<double> (result.plusMinusUs), result.pointsUsed, static_cast<double> (result.sweptUs),
                 static_cast<double> (result.rmsResidualDb));
}
