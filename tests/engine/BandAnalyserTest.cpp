/*
 * Checks the band analyser's layout, level and smoothing rules. Prepare fixes the bin count, a
 * reference bin range and third-octave bands above it from the sample rate, FFT size and upper
 * limit. Update then turns one power spectrum into smoothed band levels in dB relative to the
 * reference. Layout cases check bins and centres at several rates, and level cases use flat
 * spectra with whole bands overwritten. Edge cases cover reads before the first update, short
 * spectra, extreme or non-finite powers, and how the smoothing coefficient is derived.
 */
#include "BandAnalyser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
    // A hop of 1024 samples at 48 kHz, about 21.3 ms, given in seconds.
    constexpr double hop48k = 1024.0 / 48000.0;

    struct Band
    {
        int loBin, hiBin;
        float centreHz;
    };

    struct LayoutCase
    {
        double sampleRate;
        float upperHz;
        int refLoBin, refHiBin, numBands;
        std::vector<std::pair<int, Band>> checkedBands; // band index, expected record
    };

    TEST (BandAnalyserLayout, LaysOutThirdOctaveBandsUpToTheLimit)
    {
        // At 48 kHz a bin is 48000/4096 = 11.72 Hz, so reference bins 85 to 213 span about 996 to
        // 2496 Hz, and band 0 starts on the reference's top bin. The band counts fit keeping a
        // band while its upper edge, 2500 x 2^((i+1)/3) Hz, stays within the limit. At 18 kHz band
        // 7 ends near 15.9 kHz and band 8 would end at 20 kHz, so 8 bands; at 2.7 kHz not even
        // band 0 fits.
        const LayoutCase cases[] = {
            { 48000.0, 18000.0f, 85, 213, 8,
              { { 0, { 213, 269, 2806.155f } }, { 1, { 269, 339, 3535.534f } }, { 2, { 339, 427, 4454.494f } },
                { 3, { 427, 538, 5612.310f } }, { 4, { 538, 677, 7071.068f } }, { 5, { 677, 853, 8908.987f } },
                { 6, { 853, 1075, 11224.620f } }, { 7, { 1075, 1355, 14142.136f } } } },
            { 44100.0, 18000.0f, 93, 232, 8,
              { { 0, { 232, 293, 2806.155f } }, { 7, { 1170, 1474, 14142.136f } } } },
            { 32000.0, 14400.0f, 128, 320, 7, {} },
            { 96000.0, 48000.0f, 43, 107, 12,
              { { 11, { 1355, 1707, 35635.95f } } } },
            { 6000.0, 2700.0f, 683, 1707, 0, {} },
            // A rate that cannot be used is taken as 48 kHz.
            { 0.0, 18000.0f, 85, 213, 8, { { 7, { 1075, 1355, 14142.136f } } } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::to_string (c.sampleRate) + " Hz");
            BandAnalyser bands;
            // A 4096-point FFT gives 2049 bins, from 0 Hz to Nyquist, at every rate.
            bands.prepare (c.sampleRate, 4096, c.upperHz, 0.25f, hop48k);

            EXPECT_EQ (bands.getNumBins(), 2049);
            EXPECT_EQ (bands.getRefLoBin(), c.refLoBin);
            EXPECT_EQ (bands.getRefHiBin(), c.refHiBin);
            EXPECT_EQ (bands.numBands.load (std::memory_order_relaxed), c.numBands);

            for (const auto& [index, band] : c.checkedBands)
            {
                SCOPED_TRACE ("band " + std::to_string (index));
                EXPECT_EQ (bands.getBandLoBin (index), band.loBin);
                EXPECT_EQ (bands.getBandHiBin (index), band.hiBin);
                EXPECT_NEAR (bands.getBandCentreHz (index), band.centreHz, 2e-3f);
            }

            // Band i is centred on 2500 * 2^((2i + 1) / 6) Hz whatever the sample rate.
            for (int i = 0; i < c.numBands; ++i)
                EXPECT_NEAR (bands.getBandCentreHz (i), 2500.0 * std::pow (2.0, (2.0 * i + 1.0) / 6.0), 2e-3);
        }
    }

    TEST (BandAnalyserLayout, OutOfRangeIndicesReadZero)
    {
        BandAnalyser bands;
        bands.prepare (48000.0, 4096, 18000.0f, 0.25f, hop48k);
        // Indices below 0, or at or past the band count, read 0 rather than failing, even after an
        // update.
        bands.update (std::vector<float> (2049, 1.0f));

        for (const int index : { -1, 8, 11, 12, 1000 })
        {
            SCOPED_TRACE (index);
            EXPECT_EQ (bands.getBandCentreHz (index), 0.0f);
            EXPECT_EQ (bands.getBandLevelDb (index), 0.0f);
            EXPECT_EQ (bands.getBandLoBin (index), 0);
        }
    }

    //==============================================================================
    struct LevelCase
    {
        const char* name;
        float flatPower;                // every bin
        std::vector<std::pair<int, float>> bandPower; // band index: power over its own bins
        int band;
        float expectedDb, expectedReferenceDb;
    };

    // A flat spectrum with whole bands overwritten. Band 3 (bins 427 to 538), band 5 (677 to 853)
    // and band 7 (1075 to 1355) share no bin with the reference band.
    std::vector<float> spectrum (const BandAnalyser& bands, float flatPower, const std::vector<std::pair<int, float>>& bandPower)
    {
        // The spectrum is exactly getNumBins entries long, the length update accepts.
        std::vector<float> power (static_cast<size_t> (bands.getNumBins()), flatPower);

        for (const auto& [index, value] : bandPower)
            for (int k = bands.getBandLoBin (index); k <= bands.getBandHiBin (index); ++k)
                power[static_cast<size_t> (k)] = value;

        return power;
    }

    TEST (BandAnalyserLevels, ReadsBandsRelativeToTheReference)
    {
        // Levels are 10 log10 of band power over reference power: 10 over 1 gives 10 dB, and 0.4
        // over 4 gives -10 dB, with the reference itself at 10 log10 4 = 6.02 dB. A silent band
        // reads -300 dB against power 1, and -306.02 dB against power 4. With silence everywhere
        // the band reads 0 dB and the reference -300 dB.
        const LevelCase cases[] = {
            { "same power as the reference", 1.0f, {}, 3, 0.0f, 0.0f },
            { "ten times the reference", 1.0f, { { 3, 10.0f } }, 3, 10.0f, 0.0f },
            { "a tenth of the reference", 4.0f, { { 7, 0.4f } }, 7, -10.0f, 6.0206f },
            { "silent band", 1.0f, { { 5, 0.0f } }, 5, -300.0f, 0.0f },
            { "silent band beside power 4", 4.0f, { { 7, 0.0f } }, 7, -306.0206f, 6.0206f },
            { "silence everywhere", 0.0f, {}, 3, 0.0f, -300.0f },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            BandAnalyser bands;
            bands.prepare (48000.0, 4096, 18000.0f, 0.25f, hop48k);
            bands.update (spectrum (bands, c.flatPower, c.bandPower));

            EXPECT_NEAR (bands.getBandLevelDb (c.band), c.expectedDb, 1e-3f);
            EXPECT_NEAR (bands.getReferenceLevelDb(), c.expectedReferenceDb, 1e-3f);
        }
    }

    TEST (BandAnalyserLevels, ReadZeroAndMinus300BeforeTheFirstUpdate)
    {
        BandAnalyser bands;
        // Before prepare there are no bands, and the reference reads the -300 dB floor.
        EXPECT_EQ (bands.getReferenceLevelDb(), -300.0f);
        EXPECT_EQ (bands.numBands.load (std::memory_order_relaxed), 0);

        bands.prepare (48000.0, 4096, 18000.0f, 0.25f, hop48k);
        EXPECT_EQ (bands.getBandLevelDb (0), 0.0f);
        EXPECT_EQ (bands.getReferenceLevelDb(), -300.0f);

        // An empty or short spectrum changes nothing either.
        bands.update ({});
        // A spectrum one bin short of 2049 is refused just as an empty one is, so the analyser
        // stays unprimed.
        bands.update (std::vector<float> (2048, 1.0f));
        EXPECT_FALSE (bands.isPrimed());
        EXPECT_EQ (bands.getReferenceLevelDb(), -300.0f);
    }

    TEST (BandAnalyserLevels, WithoutBandsUpdatesChangeNothing)
    {
        BandAnalyser bands;
        // At 6 kHz with a 2.7 kHz limit no band fits, and updates then leave the analyser
        // unprimed.
        bands.prepare (6000.0, 4096, 2700.0f, 0.25f, 1024.0 / 6000.0);
        bands.update (std::vector<float> (2049, 1.0f));

        EXPECT_FALSE (bands.isPrimed());
        EXPECT_EQ (bands.getReferenceLevelDb(), -300.0f);
    }

    TEST (BandAnalyserLevels, StayFiniteWhenThePowersAreFarApartOrOverflow)
    {
        struct ExtremeCase
        {
            const char* name;
            float flatPower, bandPower, expectedDb;
        };

        // 400 dB is 10 log10 of 1e10 / 1e-30 = 1e40, and -500 dB is 10 log10 of 1e-30 / 1e20 =
        // 1e-50; a float ratio of the two powers could hold neither.
        const ExtremeCase cases[] = {
            // 1e10 over the 1e-30 floor does not fit a float quotient.
            { "strong band, silent reference", 0.0f, 1.0e10f, 400.0f },
            { "silent band, very strong reference", 1.0e20f, 0.0f, -500.0f },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            BandAnalyser bands;
            bands.prepare (48000.0, 4096, 18000.0f, 0.25f, hop48k);
            bands.update (spectrum (bands, c.flatPower, { { 3, c.bandPower } }));

            EXPECT_NEAR (bands.getBandLevelDb (3), c.expectedDb, 1e-3f);
        }

        BandAnalyser bands;
        bands.prepare (48000.0, 4096, 18000.0f, 0.25f, hop48k);
        auto power = spectrum (bands, 1.0f, { { 3, std::numeric_limits<float>::infinity() },
                                             { 5, std::numeric_limits<float>::quiet_NaN() } });
        // Infinite and NaN bin powers are fed twice, so both the first update, taken whole, and a
        // smoothed one must leave every level finite.
        bands.update (power);
        bands.update (power);

        for (int i = 0; i < bands.getNumBands(); ++i)
            EXPECT_TRUE (std::isfinite (bands.getBandLevelDb (i))) << "band " << i;

        EXPECT_TRUE (std::isfinite (bands.getReferenceLevelDb()));
    }

    //==============================================================================
    struct SmoothingCase
    {
        const char* name;
        float smoothingSeconds;
        double hopSeconds;
        float expectedCoef;
    };

    TEST (BandAnalyserSmoothing, MovesEachUpdateByTheCoefficient)
    {
        // 0.0817938 matches 1 - exp(-hop / time) with a hop of 1024/48000 s and a time of 0.25 s.
        // A zero or negative time, or a zero hop, gives 1, which takes each update whole.
        const SmoothingCase cases[] = {
            { "0.25 s at 48 kHz", 0.25f, hop48k, 0.0817938f },
            { "no smoothing", 0.0f, hop48k, 1.0f },
            { "negative time", -1.0f, hop48k, 1.0f },
            { "no hop", 0.25f, 0.0, 1.0f },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            BandAnalyser bands;
            bands.prepare (48000.0, 4096, 18000.0f, c.smoothingSeconds, c.hopSeconds);
            EXPECT_NEAR (bands.getSmoothingCoef(), c.expectedCoef, 1e-7f);

            // The first update is taken whole, the second moved towards by the coefficient.
            bands.update (std::vector<float> (2049, 1.0f));
            EXPECT_NEAR (bands.getReferenceLevelDb(), 0.0f, 1e-6f);

            bands.update (std::vector<float> (2049, 2.0f));
            // The second update moves the power from 1 towards 2 by the coefficient, to 1 + coef,
            // which reads as 10 log10 (1 + coef) dB; with a coefficient of 1 that is 3.01 dB.
            EXPECT_NEAR (bands.getReferenceLevelDb(), 10.0f * std::log10 (1.0f + c.expectedCoef), 1e-4f);
        }
    }

    TEST (BandAnalyserSmoothing, ResetPrimesAgainAndSetSmoothingKeepsThePowers)
    {
        BandAnalyser bands;
        bands.prepare (48000.0, 4096, 18000.0f, 0.25f, hop48k);
        bands.update (std::vector<float> (2049, 1.0f));

        // Changing only the smoothing keeps the stored powers, so the reference stays at 0 dB.
        bands.setSmoothing (0.0f);
        EXPECT_EQ (bands.getSmoothingCoef(), 1.0f);
        EXPECT_NEAR (bands.getReferenceLevelDb(), 0.0f, 1e-6f);

        // Reset clears the powers and the primed state but keeps the band layout from prepare.
        bands.reset();
        EXPECT_FALSE (bands.isPrimed());
        EXPECT_EQ (bands.getReferenceLevelDb(), -300.0f);
        EXPECT_EQ (bands.numBands.load (std::memory_order_relaxed), 8);

        bands.setSmoothing (0.25f);
        // The first update after a reset is taken whole despite 0.25 s smoothing, so power 100
        // reads 20 dB.
        bands.update (std::vector<float> (2049, 100.0f));
        EXPECT_NEAR (bands.getReferenceLevelDb(), 20.0f, 1e-5f);
    }
}
