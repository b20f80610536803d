/*
 * Tests the processor's calibration path. startCalibration hands the analyser's band centres to
 * the sweep solver. sampleSweepPoint turns the newest published measurement snapshot into a sweep
 * point at the caller's time. finishCalibration solves the sweep and, on success, writes the
 * target to the atomics and the parameter tree. Records arrive through writeSnapshot, as from the
 * audio thread, and are read back from a four-slot ring indexed by the snapshot counter. The last
 * test drives processBlock with a simulated deck swept through a known azimuth and expects the
 * solve to land near it.
 */
#include "KestruneAudioProcessor.h"
#include "SeededNoise.h"
#include "SyntheticSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace
{
// Rate for the fixture and most cases; offerModelledSweep uses the 48 kHz band centres, so the two
// must agree.
constexpr double testRate = 48000.0;

// Publishes one record, standing in for the audio thread.
void publish (KestruneAudioProcessor& processor, const MeasurementSnapshot& record)
{
    // Goes through the processor's own writer, so the ring slot and counter advance as they would
    // on the audio thread.
    processor.writeSnapshot (record);
}

// A record the solver takes: eight finite bands and a quality above its gate.
MeasurementSnapshot usableSnapshot (float delayUs)
{
    MeasurementSnapshot s;
    // Fine and coarse delays are equal here; the offers test shows that a point takes fineDelayUs.
    s.fineDelayUs = delayUs;
    s.coarseDelayUs = delayUs;
    s.referenceLevelDb = -20.0f;
    s.coherence = 0.9f;
    s.rmsLevel = 0.1f;
    // Above the quality gate; the lowQuality case drops this to 1.29, which is refused.
    s.quality = 2.0f;
    // Eight bands matches the sweep's count at 48 kHz; the otherBands case uses 7 and is refused.
    s.numBands = 8;

    // Levels fall by 1 dB per band, from -1 to -8 dB, so the last band (-8 dB) can be traced into
    // the solver's rows.
    for (int b = 0; b < 8; ++b)
        s.bandLevelsDb[b] = -1.0f - static_cast<float> (b);

    return s;
}

std::string messageOf (const SweepResult& r)
{
    return r.message == nullptr ? std::string ("<none>") : std::string (r.message);
}

// Each fixture test gets a processor already prepared at testRate with 512-sample blocks.
class ProcessorCalibrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor.prepareToPlay (testRate, 512);
    }

    // One entry per accepted offer, so this counts the points the solver holds.
    size_t pointCount() const { return processor.sweepSolver.pointDelaysUs.size(); }

    KestruneAudioProcessor processor;
};
} // namespace

//==============================================================================
TEST (ProcessorCalibration, NothingStartsWithoutBands)
{
    // Before the first prepareToPlay, and at a rate too low for the lowest band.
    const double rates[] = { 0.0, 6000.0 };

    // Rate 0 skips prepareToPlay entirely; 6000 Hz prepares, but with no band that fits.
    for (const double rate : rates)
    {
        SCOPED_TRACE (rate);
        KestruneAudioProcessor processor;

        if (rate > 0.0)
            processor.prepareToPlay (rate, 512);

        // Whatever the solver held stays.
        const float heldCentresHz[] = { 5000.0f, 6000.0f };
        const float heldLevelsDb[] = { -1.0f, -2.0f };
        // Preloads a 2-band sweep with one point, so a refused start can be shown to leave the
        // solver untouched.
        processor.sweepSolver.beginSweep (2, heldCentresHz);
        ASSERT_TRUE (processor.sweepSolver.addSweepPoint (0.0, 1.0f, heldLevelsDb, -20.0f, 2.0f));
        publish (processor, usableSnapshot (10.0f));

        // A refusal keeps calibrating false, leaves the last point time at its -1e9 sentinel, and
        // keeps the solver's 2 bands and 1 point.
        EXPECT_FALSE (processor.startCalibration());
        EXPECT_FALSE (processor.calibrating);
        EXPECT_EQ (processor.lastSweepPointTime, -1.0e9);
        EXPECT_EQ (processor.sweepSolver.numBands, 2);
        EXPECT_EQ (processor.sweepSolver.pointDelaysUs.size(), 1u);

        // With no running sweep, a published usable record is still not taken, at t = 0 or later.
        EXPECT_FALSE (processor.sampleSweepPoint (0.0));
        EXPECT_FALSE (processor.sampleSweepPoint (10.0));
        EXPECT_EQ (processor.sweepSolver.pointDelaysUs.size(), 1u);
    }
}

TEST (ProcessorCalibration, StartHandsTheBandCentresToTheSolver)
{
    struct Case
    {
        double rate;
        int forcedBandCount;  // 0: the analyser's own count
        std::vector<float> expectedHz;
    };

    // Resized to twelve, so zeros fill any slot past the 48 kHz centres in the forced-count case.
    const auto& centres48k = synthetic::bandCentresHz48k;
    std::vector<float> twelve (centres48k);
    twelve.resize (12, 0.0f);

    const Case cases[] = {
        { 48000.0, 0, centres48k },
        { 8000.0, 0, { 2806.155f } },
        // A count beyond the snapshot's twelve bands is cut to twelve.
        { 48000.0, 20, twelve },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, forced count " << c.forcedBandCount);
        KestruneAudioProcessor processor;
        processor.prepareToPlay (c.rate, 512);

        // Overwriting the analyser's atomic band count stands in for an analyser reporting more
        // bands than a snapshot can carry.
        if (c.forcedBandCount > 0)
            processor.analyser.bands.numBands.store (c.forcedBandCount);

        // A prior target and flag, set so the test can check that starting a sweep does not clear
        // them.
        processor.targetDelayUs.store (12.5f);
        processor.azimuthCalibrated.store (true);

        ASSERT_TRUE (processor.startCalibration());
        EXPECT_TRUE (processor.calibrating);
        EXPECT_EQ (processor.lastSweepPointTime, -1.0e9);
        // The solver's band count and each centre must match the case, and sweepNumBands must
        // mirror the count for later offers.
        ASSERT_EQ (processor.sweepSolver.numBands, static_cast<int> (c.expectedHz.size()));
        EXPECT_EQ (processor.sweepNumBands, processor.sweepSolver.numBands);

        for (size_t i = 0; i < c.expectedHz.size(); ++i)
            EXPECT_FLOAT_EQ (processor.sweepSolver.bandHz[i], c.expectedHz[i]) << "band " << i;

        // The previous target stays in force during the sweep.
        EXPECT_EQ (processor.targetDelayUs.load(), 12.5f);
        EXPECT_TRUE (processor.azimuthCalibrated.load());
    }
}

TEST_F (ProcessorCalibrationTest, StartingAgainDropsTheSweep)
{
    ASSERT_TRUE (processor.startCalibration());
    publish (processor, usableSnapshot (30.0f));
    ASSERT_TRUE (processor.sampleSweepPoint (5.0));
    ASSERT_EQ (pointCount(), 1u);

    // A second start discards the collected point and resets the last point time, so an offer at t
    // = 0 passes spacing despite the earlier point at t = 5.
    ASSERT_TRUE (processor.startCalibration());
    EXPECT_EQ (pointCount(), 0u);
    EXPECT_EQ (processor.lastSweepPointTime, -1.0e9);

    // The new sweep's clock starts again at 0.
    EXPECT_TRUE (processor.sampleSweepPoint (0.0));
}

TEST_F (ProcessorCalibrationTest, OffersAreTakenOrRefused)
{
    // Each value apart from none and usable spoils one field that usableSnapshot sets.
    enum class Record { none, usable, noBands, otherBands, lowQuality, delayNaN, referenceInfinite };

    struct Offer
    {
        double t;
        Record published;  // what is published just before the offer
        bool accepted;
    };

    struct Case
    {
        const char* name;
        std::vector<Offer> offers;
    };

    // In the spacing case, 1.25 is exactly 0.25 s after 1.0 and is taken, while 1.249 is not. At
    // 1.45 nothing new was published, and 1.5 is again 0.25 s on, with a fresh record.
    const Case cases[] = {
        { "first offer at t = 0 is not held back", { { 0.0, Record::usable, true } } },
        { "nothing published yet, then a snapshot", { { 0.0, Record::none, false }, { 0.05, Record::usable, true } } },
        { "snapshot without bands, then one with", { { 1.0, Record::noBands, false }, { 1.05, Record::usable, true } } },
        { "quality below the gate, then above", { { 1.0, Record::lowQuality, false }, { 1.05, Record::usable, true } } },
        { "delay not a number", { { 1.0, Record::delayNaN, false }, { 1.05, Record::usable, true } } },
        { "reference level infinite", { { 1.0, Record::referenceInfinite, false }, { 1.05, Record::usable, true } } },
        { "points at least 0.25 s apart",
          { { 1.0, Record::usable, true }, { 1.2, Record::usable, false }, { 1.249, Record::usable, false },
            { 1.25, Record::usable, true }, { 1.45, Record::none, false }, { 1.5, Record::usable, true } } },
        // A host that stops processing leaves its last snapshot newest for good.
        { "stalled writer: one snapshot, one point",
          { { 1.0, Record::usable, true }, { 1.25, Record::none, false }, { 1.5, Record::none, false },
            { 10.0, Record::none, false }, { 10.05, Record::usable, true } } },
        // The sample rate changed during the sweep, and with it the bands.
        { "band count differs from the sweep's",
          { { 1.0, Record::otherBands, false }, { 1.25, Record::otherBands, false }, { 1.3, Record::usable, true } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh processor per case, so no ring or solver state leaks between cases.
        KestruneAudioProcessor p;
        p.prepareToPlay (testRate, 512);
        ASSERT_TRUE (p.startCalibration());

        // The expected state: time of the last accepted offer, starting at the same sentinel as
        // the processor, and the point count.
        double lastAccepted = -1.0e9;
        size_t accepted = 0;
        float delayUs = 0.0f;

        for (const auto& offer : c.offers)
        {
            SCOPED_TRACE (testing::Message() << "offer at " << offer.t);
            // The delay grows by 10 µs per offer, so every published record is distinct and each
            // point traces back to one record.
            delayUs += 10.0f;
            auto record = usableSnapshot (delayUs);

            switch (offer.published)
            {
                case Record::none:              break;
                case Record::usable:            break;
                case Record::noBands:           record.numBands = 0; break;
                case Record::otherBands:        record.numBands = 7; break;
                case Record::lowQuality:        record.quality = 1.29f; break;
                case Record::delayNaN:          record.fineDelayUs = std::numeric_limits<float>::quiet_NaN(); break;
                case Record::referenceInfinite: record.referenceLevelDb = std::numeric_limits<float>::infinity(); break;
            }

            // For none the ring is left alone; the earlier record, if any, stays newest and must
            // be refused as already used.
            if (offer.published != Record::none)
                publish (p, record);

            // Slot (count - 1) mod 4 holds the newest record.
            const auto newest = loadSnapshotRelaxed (p.snapshots[(p.snapshotCount.load() + 3) % 4]);

            EXPECT_EQ (p.sampleSweepPoint (offer.t), offer.accepted);

            if (offer.accepted)
            {
                lastAccepted = offer.t;
                ++accepted;

                // The point is the newest snapshot, at the offer's time.
                ASSERT_EQ (p.sweepSolver.pointDelaysUs.size(), accepted);
                EXPECT_EQ (p.sweepSolver.pointTimes.back(), offer.t);
                EXPECT_EQ (p.sweepSolver.pointDelaysUs.back(), newest.fineDelayUs);
                EXPECT_EQ (p.sweepSolver.referenceLevelsDb.back(), newest.referenceLevelDb);
                // The solver's last row entry must equal band 7, the snapshot's last band at -8
                // dB.
                EXPECT_EQ (p.sweepSolver.bandRows.back(), newest.bandLevelsDb[7]);
            }

            // Checked after every offer, so a refused offer must leave both the time and the point
            // count as they were.
            EXPECT_EQ (p.lastSweepPointTime, lastAccepted);
            EXPECT_EQ (p.sweepSolver.pointDelaysUs.size(), accepted);
        }
    }
}

// An idle processor refuses offers even with a usable record published, both before any start and
// after finishCalibration.
TEST_F (ProcessorCalibrationTest, NoOfferWhileIdle)
{
    publish (processor, usableSnapshot (10.0f));
    EXPECT_FALSE (processor.sampleSweepPoint (0.0));

    ASSERT_TRUE (processor.startCalibration());
    processor.finishCalibration();
    EXPECT_FALSE (processor.calibrating);
    EXPECT_FALSE (processor.sampleSweepPoint (100.0));
    EXPECT_EQ (pointCount(), 0u);
}

TEST_F (ProcessorCalibrationTest, CopyIsDroppedOnceTheWriterCouldHaveReachedItsSlot)
{
    // How far the writer moves on between the copy and the second counter read.
    struct Case { int publishedDuringCopy; bool accepted; };
    // The cases expect the copy kept when the counter moved by up to two, and dropped from three.
    // After five publishes the newest sits in slot 0; three more fill slots 1 to 3, and the
    // writer's next slot is slot 0 again.
    const Case cases[] = { { 0, true }, { 1, true }, { 2, true }, { 3, false }, { 4, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "moved on by " << c.publishedDuringCopy);
        KestruneAudioProcessor p;
        p.prepareToPlay (testRate, 512);
        ASSERT_TRUE (p.startCalibration());

        // Five publishes wrap the four-slot ring once, leaving delay 4 newest in slot (5 - 1) mod
        // 4 = 0.
        for (int i = 0; i < 5; ++i)
            publish (p, usableSnapshot (static_cast<float> (i)));

        // Runs between the copy and the second counter read, standing in for the audio thread
        // writing during the copy.
        p.afterSnapshotCopy = [&]
        {
            for (int i = 0; i < c.publishedDuringCopy; ++i)
                publish (p, usableSnapshot (999.0f));
        };

        EXPECT_EQ (p.sampleSweepPoint (2.0), c.accepted);
        // Cleared so the retry below runs without extra publishes.
        p.afterSnapshotCopy = nullptr;

        if (c.accepted)
        {
            // The record that was newest when the copy began.
            ASSERT_EQ (p.sweepSolver.pointDelaysUs.size(), 1u);
            EXPECT_EQ (p.sweepSolver.pointDelaysUs[0], 4.0f);
            EXPECT_EQ (p.lastSweepPointTime, 2.0);
        }
        else
        {
            EXPECT_TRUE (p.sweepSolver.pointDelaysUs.empty());
            EXPECT_EQ (p.lastSweepPointTime, -1.0e9);

            // The next tick takes the then newest record.
            EXPECT_TRUE (p.sampleSweepPoint (2.05));
            EXPECT_EQ (p.sweepSolver.pointDelaysUs.back(), 999.0f);
        }
    }
}

//==============================================================================
namespace
{
// Offers a sweep modelled on the azimuth loss through the snapshot ring, one
// point every 0.25 s, delays evenly from firstUs to lastUs.
void offerModelledSweep (KestruneAudioProcessor& p, int numPoints, float firstUs, float lastUs, double targetUs)
{
    // Spacing ratio that turns a delay offset into skew; SweptDeck uses the same model.
    constexpr double ratio = 2.0;

    for (int n = 0; n < numPoints; ++n)
    {
        // The last point is set to lastUs directly so rounding cannot leave the end short. For
        // example, 121 points from -112.5 to 487.5 step by 5 µs, and point 60 is 187.5.
        const float delayUs = n == numPoints - 1 ? lastUs
                                                 : firstUs + (lastUs - firstUs) * static_cast<float> (n) / static_cast<float> (numPoints - 1);
        auto record = usableSnapshot (delayUs);
        // Skew in seconds. For example, delay 487.5 with target 187.5 gives 300e-6 / 2 = 150e-6.
        const double skewS = std::fabs (delayUs - targetUs) * 1e-6 / ratio;

        // A -2 dB-per-band slope minus the modelled loss at f times skew, so the loss is zero at
        // the target and grows on either side of it.
        for (int b = 0; b < 8; ++b)
            record.bandLevelsDb[b] = static_cast<float> (-2.0 * b - synthetic::modelLossDb (skewS * synthetic::bandCentresHz48k[static_cast<size_t> (b)]));

        publish (p, record);
        // Points exactly 0.25 s apart, the minimum spacing, so every one must be taken.
        ASSERT_TRUE (p.sampleSweepPoint (0.25 * n)) << "point " << n;
    }
}
} // namespace

TEST_F (ProcessorCalibrationTest, SuccessfulSolveBecomesTheTargetAndEntersTheTree)
{
    ASSERT_TRUE (processor.startCalibration());
    offerModelledSweep (processor, 121, -112.5f, 487.5f, 187.5);

    const auto result = processor.finishCalibration();
    ASSERT_TRUE (result.ok) << messageOf (result);
    EXPECT_EQ (result.targetDelayUs, 187.5f);
    EXPECT_FALSE (processor.calibrating);

    // The solver's result, unchanged.
    const auto again = processor.sweepSolver.solveSweep();
    EXPECT_EQ (result.targetDelayUs, again.targetDelayUs);
    EXPECT_EQ (result.plusMinusUs, again.plusMinusUs);
    EXPECT_EQ (result.spacingRatio, again.spacingRatio);
    EXPECT_EQ (result.pointsUsed, 121);

    EXPECT_EQ (processor.targetDelayUs.load(), 187.5f);
    EXPECT_TRUE (processor.azimuthCalibrated.load());

    // The tree must hold the target as a double and the flag as a bool, and both identifiers are
    // pinned to their strings.
    const auto& state = processor.parameters.state;
    const auto& target = state[KestruneAudioProcessor::targetDelayUsId];
    const auto& flag = state[KestruneAudioProcessor::azimuthCalibratedId];
    EXPECT_TRUE (target.isDouble());
    EXPECT_EQ (static_cast<double> (target), 187.5);
    EXPECT_TRUE (flag.isBool());
    EXPECT_TRUE (static_cast<bool> (flag));
    EXPECT_EQ (KestruneAudioProcessor::targetDelayUsId.toString(), "targetDelayUs");
    EXPECT_EQ (KestruneAudioProcessor::azimuthCalibratedId.toString(), "azimuthCalibrated");
}

TEST_F (ProcessorCalibrationTest, AppliedTargetIsTheFloatWidenedExactly)
{
    // The tree's double must equal the float widened, so -0.1f appears as its float value rather
    // than as -0.1.
    const float targets[] = { 187.5f, -0.1f, 3.3333333f };

    for (const float target : targets)
    {
        processor.applyCalibration (target);
        EXPECT_EQ (processor.targetDelayUs.load(), target);
        EXPECT_TRUE (processor.azimuthCalibrated.load());
        EXPECT_EQ (static_cast<double> (processor.parameters.state[KestruneAudioProcessor::targetDelayUsId]), static_cast<double> (target));
    }
}

TEST (ProcessorCalibration, FailedSolveChangesNothing)
{
    struct Case
    {
        const char* name;
        int numPoints;
        float lastDelayUs;
        bool calibratedBefore;
        const char* message;
    };

    // 39 points is expected to be too few. 60 points from -112.5 to 37 µs span 149.5 µs and never
    // reach the 187.5 target, so that case expects the turn to be judged too short.
    const Case cases[] = {
        { "first-ever calibration, too few points", 39, 487.5f, false, "not enough of the sweep was usable" },
        { "after an earlier calibration, too few points", 39, 487.5f, true, "not enough of the sweep was usable" },
        { "control not turned far enough", 60, 37.0f, true, "the azimuth control was not turned far enough" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        KestruneAudioProcessor p;
        p.prepareToPlay (testRate, 512);

        // Sets the prior state through the same path a successful solve uses.
        if (c.calibratedBefore)
            p.applyCalibration (-42.0f);

        // A copy of the tree, so any change by the failed solve can be detected.
        const auto treeBefore = p.parameters.state.createCopy();

        ASSERT_TRUE (p.startCalibration());
        offerModelledSweep (p, c.numPoints, -112.5f, c.lastDelayUs, 187.5);

        const auto result = p.finishCalibration();
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (messageOf (result), c.message);
        EXPECT_EQ (result.pointsUsed, c.numPoints);
        EXPECT_FALSE (p.calibrating);

        // A failure leaves the target and flag as they were: 0 and false when fresh, -42 and true
        // after the earlier calibration.
        EXPECT_EQ (p.targetDelayUs.load(), c.calibratedBefore ? -42.0f : 0.0f);
        EXPECT_EQ (p.azimuthCalibrated.load(), c.calibratedBefore);
        EXPECT_TRUE (p.parameters.state.isEquivalentTo (treeBefore));
        // On a first-ever calibration the tree has neither property, so a failure must not add
        // them.
        EXPECT_EQ (p.parameters.state.hasProperty (KestruneAudioProcessor::targetDelayUsId), c.calibratedBefore);
        EXPECT_EQ (p.parameters.state.hasProperty (KestruneAudioProcessor::azimuthCalibratedId), c.calibratedBefore);

        // The points stay for another look until the next start.
        EXPECT_EQ (p.sweepSolver.pointDelaysUs.size(), static_cast<size_t> (c.numPoints));
    }
}

//==============================================================================
namespace
{
// A deck playing broadband noise while its azimuth is turned. Each channel is the
// programme delayed by half the inter-channel delay either way and averaged over the
// skew across the track, tau = |d - P| / M, which is the azimuth loss
// -20 log10 |sinc (f tau)|. The filter is designed afresh for every block.
class SweptDeck
{
public:
    // The delay function receives seconds since the start of rendering.
    SweptDeck (double rate, double lengthS, double trueTargetUs, double ratio, std::function<double (double)> delayAtUs)
        : sampleRate (rate), targetUs (trueTargetUs), spacingRatio (ratio), delayAt (std::move (delayAtUs))
    {
        SeededNoise noise (20240611);
        // Extra numTaps samples beyond the run keep the tap loop, which reads programme[position +
        // i + j] up to j = 96, in range.
        programme = noise.block (static_cast<size_t> (lengthS * rate) + 2 * halfTaps + 1);

        for (auto& sample : programme)
            sample *= 0.25f;
    }

    // Renders the next block; the delay is taken at the block's middle.
    void render (juce::AudioBuffer<float>& buffer)
    {
        const int n = buffer.getNumSamples();
        // Delay taken at the block's middle, in seconds from the start of rendering.
        const double d = delayAt ((static_cast<double> (position) + 0.5 * n) / sampleRate);
        // Skew in samples. For example, at target + 300 µs with ratio 2 at 48 kHz this is 150 µs ×
        // 48000 = 7.2 samples.
        const double skewSamples = std::fabs (d - targetUs) * 1e-6 / spacingRatio * sampleRate;
        // Each channel is shifted by half the delay, in opposite directions; 100 µs gives ±2.4
        // samples.
        const double halfDelaySamples = 0.5 * d * 1e-6 * sampleRate;

        // Positive delays: the left channel is the later copy.
        design (leftTaps, halfDelaySamples, skewSamples);
        design (rightTaps, -halfDelaySamples, skewSamples);

        float* left = buffer.getWritePointer (0);
        float* right = buffer.getWritePointer (1);

        // A direct FIR over the programme: output i reads programme[position + i] through
        // programme[position + i + 96].
        for (int i = 0; i < n; ++i)
        {
            const float* x = programme.data() + position + static_cast<size_t> (i);
            float l = 0.0f, r = 0.0f;

            for (int j = 0; j < numTaps; ++j)
            {
                l += x[j] * leftTaps[static_cast<size_t> (j)];
                r += x[j] * rightTaps[static_cast<size_t> (j)];
            }

            left[i] = l;
            right[i] = r;
        }

        // Moves on by the block, so consecutive blocks continue the programme without a gap.
        position += static_cast<size_t> (n);
    }

private:
    // 97 taps with the centre at index 48.
    static constexpr int halfTaps = 48;
    static constexpr int numTaps = 2 * halfTaps + 1;
    static constexpr int aperturePoints = 16;
    // Beyond 36 samples from the shifted centre a tap gets no contribution, which keeps the window
    // inside the 48-tap half span for moderate delay and skew.
    static constexpr double windowHalfWidth = 36.0;

    // Taps applied to programme[n + j], j = 0 ... numTaps - 1, for output n: a windowed
    // sinc delayed by delaySamples, averaged over an aperture skewSamples wide.
    static void design (std::vector<float>& taps, double delaySamples, double skewSamples)
    {
        taps.assign (numTaps, 0.0f);

        for (int j = 0; j < numTaps; ++j)
        {
            double sum = 0.0;

            for (int a = 0; a < aperturePoints; ++a)
            {
                // Aperture points sit at the midpoints of 16 equal slices from -skew/2 to +skew/2;
                // a = 0 gives -15/32 of the skew.
                const double offset = skewSamples * ((a + 0.5) / aperturePoints - 0.5);
                // Distance of tap j from the shifted centre; the centre tap j = 48 has t = -delay
                // - offset.
                const double t = static_cast<double> (halfTaps - j) - delaySamples - offset;

                if (std::fabs (t) >= windowHalfWidth)
                    continue;

                // At t = 0 the sinc limit of 1 is used, avoiding a 0/0 division.
                const double sinc = std::fabs (t) < 1e-12 ? 1.0 : std::sin (std::numbers::pi * t) / (std::numbers::pi * t);
                const double phase = std::numbers::pi * t / windowHalfWidth;
                // Blackman window with weights 0.42, 0.5 and 0.08, equal to 1 at t = 0 and 0 at
                // ±windowHalfWidth.
                sum += sinc * (0.42 + 0.5 * std::cos (phase) + 0.08 * std::cos (2.0 * phase));
            }

            // The average over aperture points is the skew-averaged response that gives the
            // sinc-shaped azimuth loss.
            taps[static_cast<size_t> (j)] = static_cast<float> (sum / aperturePoints);
        }
    }

    double sampleRate;
    double targetUs;
    double spacingRatio;
    std::function<double (double)> delayAt;
    std::vector<float> programme;
    std::vector<float> leftTaps, rightTaps;
    size_t position = 0;
};
} // namespace

TEST (ProcessorCalibration, SweptDeckCalibratesToItsTrueAzimuth)
{
    constexpr double trueTargetUs = 47.0;
    constexpr double ratio = 2.0;
    constexpr double leadInS = 2.0;
    constexpr double sweepS = 40.0;
    constexpr double holdS = 1.0;
    constexpr double halfSpanUs = 300.0;
    constexpr int blockSize = 512;

    // A linear ramp from target - 300 to target + 300 µs over 40 s after a 2 s lead-in, held at
    // both ends; at t = 22 s it is 47 µs.
    const auto delayAt = [&] (double t)
    {
        const double u = std::clamp ((t - leadInS) / sweepS, 0.0, 1.0);
        return trueTargetUs - halfSpanUs + 2.0 * halfSpanUs * u;
    };

    // One spare second beyond the lead-in, sweep and hold keeps rendering inside the programme.
    SweptDeck deck (testRate, leadInS + sweepS + holdS + 1.0, trueTargetUs, ratio, delayAt);
    KestruneAudioProcessor processor;
    processor.prepareToPlay (testRate, blockSize);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    long long samples = 0;
    const auto now = [&] { return static_cast<double> (samples) / testRate; };
    const auto play = [&]
    {
        deck.render (buffer);
        processor.processBlock (buffer, midi);
        samples += blockSize;
    };

    // The lead-in lets the analyser settle on real audio before the sweep starts.
    while (now() < leadInS)
        play();

    ASSERT_TRUE (processor.startCalibration());
    const double startS = now();
    double nextTickS = 0.0;
    int accepted = 0;

    while (now() < leadInS + sweepS)
    {
        play();

        // The editor's 50 ms timer, on the sweep's own clock.
        for (; nextTickS <= now() - startS; nextTickS += 0.05)
            accepted += processor.sampleSweepPoint (nextTickS) ? 1 : 0;
    }

    const auto result = processor.finishCalibration();
    ASSERT_TRUE (result.ok) << messageOf (result);

    SCOPED_TRACE (testing::Message() << "target " << result.targetDelayUs << " +- " << result.plusMinusUs
                                     << " us, ratio " << result.spacingRatio << ", residual " << result.rmsResidualDb
                                     << " dB, " << result.pointsUsed << " of " << accepted << " points, swept " << result.sweptUs);

    EXPECT_GT (accepted, 120);
    // With 0.25 s spacing, at most 40 × 4 + 1 = 161 points fit in the sweep.
    EXPECT_LE (accepted, static_cast<int> (sweepS * 4.0) + 1);
    EXPECT_GT (result.sweptUs, 500.0f);
    EXPECT_NEAR (result.targetDelayUs, trueTargetUs, 5.0);
    // The true target must also fall within the solver's own stated uncertainty.
    EXPECT_NEAR (result.targetDelayUs, trueTargetUs, result.plusMinusUs);
    EXPECT_EQ (processor.targetDelayUs.load(), result.targetDelayUs);

    // The next blocks measure the error against the new target.
    while (now() < leadInS + sweepS + holdS)
        play();

    // After the sweep the delay holds at 347 µs, so the error is measured delay minus the new
    // target, near 300 µs.
    EXPECT_EQ (processor.errorUs.load(), processor.measuredDelayUs - result.targetDelayUs);
    EXPECT_NEAR (processor.errorUs.load(), delayAt (now()) - result.targetDelayUs, 5.0);
}
