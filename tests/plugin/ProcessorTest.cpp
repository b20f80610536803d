/*
 * Tests the plugin processor through its public state. It checks parameters, bus layouts and
 * analysis sizes first, then how the audio block handles unusual buffers, parameter forwarding,
 * the error-to-tone mapping, the quality gate and the four-slot snapshot ring. The last group
 * feeds a delayed multi-tone signal and checks the measured delay and the pitch and pan of the
 * output. It also checks that NaN, infinite or denormal input and NaN parameters, including ones
 * restored from saved state, never make the output non-finite.
 */
#include "DelayedMultiTone.h"
#include "KestruneAudioProcessor.h"
#include "ToneMeasurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
// Most expected bin numbers below come from this rate and the 4096-point FFT: a frequency f maps
// to round(f × 4096 / 48000), so 6000 Hz gives bin 512.
constexpr double testRate = 48000.0;

// Sets a parameter the way a host would, converting the plain value into the normalised 0 to 1
// range first, so the value is clamped and snapped to the range's step. A failed ASSERT here
// leaves only this helper, not the calling test.
void setParameter (KestruneAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.parameters.getParameter (id);
    ASSERT_NE (parameter, nullptr) << id;
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

// Fills every channel with noise that depends only on the seed, so equal seeds give equal buffers
// across runs and across processor instances. Samples lie in [-0.5, 0.5).
void fillNoise (juce::AudioBuffer<float>& buffer, std::uint32_t seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);

    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (channel, i, uniform (random));
}

// Compares sample by sample with exact float equality, so it detects any change to a
// passed-through block, even one in the last bit. A NaN sample never compares equal, not even to
// itself.
bool buffersEqual (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;

    for (int channel = 0; channel < a.getNumChannels(); ++channel)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getSample (channel, i) != b.getSample (channel, i))
                return false;

    return true;
}

// The fixture prepares one processor at 48 kHz with 512-sample blocks before each test. Tests that
// need another rate or block size call prepareToPlay again.
class ProcessorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor.prepareToPlay (testRate, 512);
    }

    // A cleared stereo block measures a delay of exactly zero. This lets tests control the error
    // only through targetDelayUs.
    void processSilence (int numSamples)
    {
        juce::AudioBuffer<float> buffer (2, numSamples);
        buffer.clear();
        processor.processBlock (buffer, midi);
    }

    KestruneAudioProcessor processor;
    juce::MidiBuffer midi;
};
} // namespace

//==============================================================================
TEST (Processor, ParametersAreTheThreeAnalysisControls)
{
    // One row per expected parameter. The table order must match the processor's parameter order,
    // because row i is compared with parameter i.
    struct Expected
    {
        const char* id;
        const char* name;
        float minimum, maximum, step, skew, defaultValue;
    };

    const Expected table[] = {
        { "cutoff", "Analysis Cutoff", 1000.0f, 16000.0f, 1.0f, 0.5f, 6000.0f },
        { "smoothing", "Smoothing", 0.01f, 2.0f, 0.001f, 0.4f, 0.25f },
        { "sonifyGain", "Tone Level", 0.0f, 1.0f, 0.001f, 1.0f, 0.4f },
    };

    KestruneAudioProcessor processor;
    const auto& all = processor.getParameters();
    // The count is fatal, because the loop below indexes the first three parameters without
    // checking.
    ASSERT_EQ (all.size(), 3);

    for (int i = 0; i < 3; ++i)
    {
        const auto& expected = table[i];
        SCOPED_TRACE (expected.id);

        // A null result means the parameter is not an AudioParameterFloat. The ASSERT then stops
        // the whole test before the pointer is used.
        auto* parameter = dynamic_cast<juce::AudioParameterFloat*> (all[i]);
        ASSERT_NE (parameter, nullptr);
        EXPECT_EQ (parameter->getParameterID(), expected.id);
        EXPECT_EQ (parameter->getVersionHint(), 1);
        EXPECT_EQ (parameter->getName (100), expected.name);
        EXPECT_EQ (parameter->getLabel(), "");
        EXPECT_TRUE (parameter->isAutomatable());
        EXPECT_FALSE (parameter->isMetaParameter());

        const auto& range = parameter->getNormalisableRange();
        EXPECT_EQ (range.start, expected.minimum);
        EXPECT_EQ (range.end, expected.maximum);
        EXPECT_EQ (range.interval, expected.step);
        EXPECT_EQ (range.skew, expected.skew);
        EXPECT_FALSE (range.symmetricSkew);
        // The default is stored normalised, so it is mapped back through the range before it is
        // compared with the plain value in the table.
        EXPECT_FLOAT_EQ (range.convertFrom0to1 (static_cast<juce::AudioProcessorParameter*> (parameter)->getDefaultValue()), expected.defaultValue);
        EXPECT_FLOAT_EQ (processor.parameters.getRawParameterValue (expected.id)->load(), expected.defaultValue);
    }

    // The type of the saved state tree must match the root element name that the XML state in the
    // last test uses.
    EXPECT_EQ (processor.parameters.state.getType().toString(), "Kestrune");
}

TEST (Processor, PresentsOneStereoEffectWithoutMidiOrPrograms)
{
    KestruneAudioProcessor processor;

    EXPECT_EQ (processor.getName(), "Kestrune");
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "");
    EXPECT_EQ (processor.getBypassParameter(), nullptr);
    EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());
    // The processor must also implement JUCE's VST3 client extensions interface, which this cast
    // detects.
    EXPECT_NE (dynamic_cast<juce::VST3ClientExtensions*> (&processor), nullptr);

    ASSERT_EQ (processor.getBusCount (true), 1);
    ASSERT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor.getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (processor.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (processor.getBus (true, 0)->isEnabled());
    EXPECT_TRUE (processor.getBus (false, 0)->isEnabled());
}

TEST (Processor, AcceptsOnlyStereoInAndStereoOut)
{
    using Set = juce::AudioChannelSet;

    struct Case
    {
        const char* name;
        juce::Array<Set> inputs, outputs;
        bool supported;
    };

    // "two discrete channels" has the right channel count but not the stereo channel set. Its
    // rejection shows that the check compares layouts, not just channel numbers.
    const Case table[] = {
        { "stereo in, stereo out", { Set::stereo() }, { Set::stereo() }, true },
        { "mono in", { Set::mono() }, { Set::stereo() }, false },
        { "mono out", { Set::stereo() }, { Set::mono() }, false },
        { "5.1 out", { Set::stereo() }, { Set::create5point1() }, false },
        { "no input bus", {}, { Set::stereo() }, false },
        { "no output bus", { Set::stereo() }, {}, false },
        { "two discrete channels", { Set::discreteChannels (2) }, { Set::discreteChannels (2) }, false },
        { "disabled input", { Set::disabled() }, { Set::stereo() }, false },
    };

    // isBusesLayoutSupported is called on a const processor, so the check must not change any
    // state.
    const KestruneAudioProcessor processor;

    for (const auto& c : table)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses = c.inputs;
        layout.outputBuses = c.outputs;
        EXPECT_EQ (processor.isBusesLayoutSupported (layout), c.supported) << c.name;
    }
}

TEST (Processor, UpperAnalysisLimitFollowsTheSampleRate)
{
    struct Case
    {
        double rate;
        float upperHz;
        int upperBin;
    };

    // Each upper limit equals min(18000, 0.45 × rate): 0.45 × 32000 = 14400 and 0.45 × 22050 =
    // 9922.5. Each bin is that limit × 4096 / rate, rounded, so 18000 × 4096 / 44100 ≈ 1671.8
    // gives 1672, and both 14400/32000 and 9922.5/22050 give 1843.2, which is 1843.
    const Case table[] = {
        { 44100.0, 18000.0f, 1672 },
        { 48000.0, 18000.0f, 1536 },
        { 32000.0, 14400.0f, 1843 },
        { 22050.0, 9922.5f, 1843 },
    };

    for (const auto& c : table)
    {
        EXPECT_EQ (KestruneAudioProcessor::analysisUpperLimitHz (c.rate), c.upperHz) << c.rate;

        KestruneAudioProcessor processor;
        processor.prepareToPlay (c.rate, 512);
        // The FFT and hop sizes are asserted to be the same at every rate, so only the upper bin
        // follows the rate.
        EXPECT_EQ (processor.analyser.getUpperBin(), c.upperBin) << c.rate;
        EXPECT_EQ (processor.analyser.getFftSize(), 4096);
        EXPECT_EQ (processor.analyser.getHopSize(), 1024);
        EXPECT_EQ (processor.sampleRate, c.rate);
    }
}

//==============================================================================
TEST_F (ProcessorTest, BlocksWithoutAStereoPairOrSamplesPassUntouched)
{
    struct Case
    {
        const char* name;
        int channels, samples;
        bool bypassed;
    };

    // Each row covers a different early exit: too few channels, an empty block, no channels at
    // all, and the host bypass path.
    const Case table[] = {
        { "one channel", 1, 480, false },
        { "no samples", 2, 0, false },
        { "no channels", 0, 480, false },
        { "bypassed by the host", 2, 480, true },
    };

    // A target that any processed block would turn into a non-zero error.
    processor.targetDelayUs = 30.0f;

    for (const auto& c : table)
    {
        SCOPED_TRACE (c.name);

        // One processor runs all four cases in a row, so a case that slipped through would leave a
        // snapshot or error behind for the later checks.
        juce::AudioBuffer<float> buffer (c.channels, c.samples);
        fillNoise (buffer, 7);
        const juce::AudioBuffer<float> input (buffer);

        if (c.bypassed)
            processor.processBlockBypassed (buffer, midi);
        else
            processor.processBlock (buffer, midi);

        // Beyond the untouched audio, the zero snapshot count, error, RMS and gate timer show that
        // no analysis, publishing or gating ran.
        EXPECT_TRUE (buffersEqual (buffer, input));
        EXPECT_EQ (processor.snapshotCount.load(), 0u);
        EXPECT_EQ (processor.errorUs.load(), 0.0f);
        EXPECT_EQ (processor.analyser.rmsLevel, 0.0f);
        EXPECT_EQ (processor.lockTimerS, 0.0f);
    }
}

// processBlock without an earlier prepareToPlay must leave the block and the analyser untouched.
// This test does not use the fixture, so nothing prepares the processor.
TEST (Processor, BlockBeforeAnyPrepareIsIgnored)
{
    KestruneAudioProcessor processor;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer (2, 512);
    fillNoise (buffer, 5);
    const juce::AudioBuffer<float> input (buffer);

    // With no prepared sample rate, the processor must treat the call as a no-op instead of
    // analysing with unset sizes.
    processor.processBlock (buffer, midi);

    EXPECT_TRUE (buffersEqual (buffer, input));
    EXPECT_EQ (processor.snapshotCount.load(), 0u);
    EXPECT_EQ (processor.analyser.rmsLevel, 0.0f);
}

TEST_F (ProcessorTest, ForwardsOnlyChangedCutoffAndSmoothingAndEveryNaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();

    struct Step
    {
        const char* name;
        const char* id;      // parameter to change before the block, or none
        float value;
        bool raw;            // written straight into the value the processor reads
        std::uint32_t cutoffForwards, smoothingForwards;
    };

    // Every count is cumulative. While a value is NaN it never compares equal to the stored one,
    // so each block forwards again: cutoff goes 2, 3, 4, then 5 and 6 with smoothing. When cutoff
    // returns to 5000 it also counts once (7), while the still-NaN smoothing keeps climbing to 5.
    // The first row shows that prepare records the current values, so the first block forwards
    // nothing.
    const Step steps[] = {
        { "first block after prepare", nullptr, 0.0f, false, 0, 0 },
        { "unchanged", nullptr, 0.0f, false, 0, 0 },
        { "cutoff changed", "cutoff", 3000.0f, false, 1, 0 },
        { "cutoff kept", nullptr, 0.0f, false, 1, 0 },
        { "smoothing changed", "smoothing", 1.0f, false, 1, 1 },
        { "smoothing kept", nullptr, 0.0f, false, 1, 1 },
        { "cutoff NaN", "cutoff", nan, true, 2, 1 },
        { "cutoff still NaN", nullptr, 0.0f, false, 3, 1 },
        { "cutoff still NaN again", nullptr, 0.0f, false, 4, 1 },
        { "smoothing NaN", "smoothing", nan, true, 5, 2 },
        { "both still NaN", nullptr, 0.0f, false, 6, 3 },
        { "cutoff back to a number", "cutoff", 5000.0f, true, 7, 4 },
        { "cutoff settled", nullptr, 0.0f, false, 7, 5 },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);

        if (step.id != nullptr)
        {
            // A raw store skips the range conversion that setParameterNotifyingHost applies, so it
            // can put a NaN or an off-step value into what the processor reads.
            if (step.raw)
                processor.parameters.getRawParameterValue (step.id)->store (step.value);
            else
                setParameter (processor, step.id, step.value);
        }

        // Forwarding happens inside processBlock, so the counters are read after each block.
        processSilence (256);
        EXPECT_EQ (processor.cutoffChangesForwarded, step.cutoffForwards);
        EXPECT_EQ (processor.smoothingChangesForwarded, step.smoothingForwards);
    }

    // The change reaches the analyser's derivation: 5000 Hz is bin 427 at 48 kHz.
    EXPECT_EQ (processor.analyser.getCutoffBin(), 427);
    // lastCutoff ends at the last finite value forwarded, not at a NaN from an earlier step.
    EXPECT_EQ (processor.lastCutoff, 5000.0f);
}

TEST_F (ProcessorTest, ChangedCutoffReachesTheAnalyserAtTheNextBlock)
{
    // At the default 6000 Hz the cutoff bin is 6000 × 4096 / 48000 = 512.
    EXPECT_EQ (processor.analyser.getCutoffBin(), 512);
    setParameter (processor, "cutoff", 3000.0f);
    // Changing the parameter alone does not reach the analyser. Only the next processBlock reads
    // it and passes it on, after which 3000 Hz gives bin 256.
    EXPECT_EQ (processor.analyser.getCutoffBin(), 512);

    processSilence (64);
    EXPECT_EQ (processor.analyser.getCutoffBin(), 256);
    EXPECT_EQ (processor.lastCutoff, 3000.0f);
}

TEST_F (ProcessorTest, ErrorMapsToTonePosition)
{
    struct Case
    {
        float errorUs, position;
    };

    // The mapping is odd-symmetric (±25 gives ±0.5) and saturates at ±1, which the -400 row shows.
    // The intermediate rows pin exact values, so any change to the curve fails here.
    const Case table[] = {
        { 0.0f, 0.0f },
        { 12.5f, 0.25f },
        { 25.0f, 0.5f },
        { -25.0f, -0.5f },
        { 62.5f, 0.75f },
        { 100.0f, 1.0f },
        { -400.0f, -1.0f },
    };

    for (const auto& c : table)
    {
        // Silence measures a delay of exactly 0, so the error is minus the target.
        processor.targetDelayUs = -c.errorUs;
        processSilence (128);

        // The error and the tone's position are read back exactly, so the block must set the tone
        // position straight from the error it publishes.
        EXPECT_EQ (processor.errorUs.load(), c.errorUs);
        EXPECT_EQ (processor.tone.getPosition(), c.position) << c.errorUs;
        EXPECT_EQ (KestruneAudioProcessor::tonePositionForError (c.errorUs), c.position) << c.errorUs;
    }
}

TEST_F (ProcessorTest, QualityGateSwitchesAfterItsDwellTimes)
{
    struct Case
    {
        double rate;
        int blockSize;
        int onInBlock, offInBlock;
    };

    // Single-precision sums of the block time decide the exact block.
    const Case table[] = {
        { 48000.0, 480, 20, 101 },
        { 48000.0, 512, 19, 94 },
    };

    // At 480 samples per block each block is 10 ms, so switching on in block 20 and off in block
    // 101 show the dwell counts. With 512 samples, 19 blocks are about 0.203 s where 18 are 0.192
    // s, and 94 blocks are about 1.003 s where 93 are 0.992 s.
    for (const auto& c : table)
    {
        SCOPED_TRACE (c.blockSize);
        // Re-preparing between rows resets the gate, so each row starts unlocked with a zero
        // timer.
        processor.prepareToPlay (c.rate, c.blockSize);

        for (int block = 1; block <= c.onInBlock; ++block)
        {
            // 1.3 is a quality high enough to count toward switching on. The ASSERT requires the
            // gate to stay off until exactly the expected block.
            processor.updateToneGate (1.3f, c.blockSize);
            ASSERT_EQ (processor.toneLocked, block == c.onInBlock) << "on, block " << block;
        }

        // Reaching the switch resets the timer, so the off count starts from zero.
        EXPECT_EQ (processor.lockTimerS, 0.0f);

        for (int block = 1; block <= c.offInBlock; ++block)
        {
            // 1.1499 is low enough to count toward switching off, and the gate must stay on until
            // exactly the final block.
            processor.updateToneGate (1.1499f, c.blockSize);
            ASSERT_EQ (processor.toneLocked, block != c.offInBlock) << "off, block " << block;
        }

        EXPECT_EQ (processor.lockTimerS, 0.0f);
    }
}

TEST_F (ProcessorTest, QualityGateHoldsBetweenItsThresholdsAndRestartsItsCount)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();

    for (const bool locked : { false, true })
    {
        SCOPED_TRACE (locked ? "on" : "off");
        processor.prepareToPlay (testRate, 480);
        processor.toneLocked = locked;

        // The counting quality is on the far side of the threshold from the current state: 2.0
        // counts toward switching on and 1.0 toward switching off.
        const float countingQuality = locked ? 1.0f : 2.0f;

        // A steady 1.2 never switches; a block outside the switching condition,
        // NaN included, restarts the count, so runs just short of the dwell never add up.
        for (int round = 0; round < 3; ++round)
        {
            // 200 blocks at 1.2 take 2 s, longer than either dwell, yet the gate must not switch,
            // because 1.2 counts in neither direction.
            for (int i = 0; i < 200; ++i)
                processor.updateToneGate (1.2f, 480);

            for (const float interruption : { 1.2f, nan })
            {
                // 19 and 99 blocks are one short of the 20 and 101 that switch the gate at this
                // block size, as the previous test shows.
                for (int i = 0; i < (locked ? 99 : 19); ++i)
                    processor.updateToneGate (countingQuality, 480);

                // Both a mid-range quality and a NaN must reset the timer to zero instead of
                // pausing it. Otherwise the next round's count would complete the dwell.
                processor.updateToneGate (interruption, 480);
                EXPECT_EQ (processor.lockTimerS, 0.0f);
            }
        }

        EXPECT_EQ (processor.toneLocked, locked);
    }
}

TEST_F (ProcessorTest, PrepareTurnsTheGateOffAndKeepsThePublishedState)
{
    // The gate is forced on with a partial timer, so the test can show that prepare clears both.
    processor.toneLocked = true;
    processor.lockTimerS = 0.5f;
    processor.targetDelayUs = 10.0f;
    processSilence (480);
    processSilence (480);

    const auto count = processor.snapshotCount.load();
    const float error = processor.errorUs.load();
    // A new rate and block size reset the gate and silence the tone. The published snapshot count,
    // the last error and the user's target survive prepare, so a UI reading them sees no jump.
    processor.prepareToPlay (44100.0, 512);

    EXPECT_FALSE (processor.toneLocked);
    EXPECT_EQ (processor.lockTimerS, 0.0f);
    EXPECT_EQ (processor.snapshotCount.load(), count);
    EXPECT_EQ (processor.errorUs.load(), error);
    EXPECT_EQ (processor.targetDelayUs.load(), 10.0f);
    EXPECT_EQ (processor.tone.getCurrentGain(), 0.0f);
}

//==============================================================================
TEST_F (ProcessorTest, SnapshotBeforeTheFirstFrameCarriesTheUnanalysedValues)
{
    // One 480-sample block is shorter than the 1024-sample hop, so a snapshot is published before
    // any analysis frame has run.
    juce::AudioBuffer<float> buffer (2, 480);
    fillNoise (buffer, 3);
    processor.processBlock (buffer, midi);

    ASSERT_EQ (processor.snapshotCount.load(), 1u);
    // The first record goes into slot 0, since slots are indexed by record number modulo 4.
    const auto snapshot = loadSnapshotRelaxed (processor.snapshots[0]);

    EXPECT_EQ (snapshot.fineDelayUs, 0.0f);
    EXPECT_EQ (snapshot.coarseDelayUs, 0.0f);
    EXPECT_EQ (snapshot.coherence, 0.0f);
    EXPECT_EQ (snapshot.quality, 0.0f);
    EXPECT_EQ (snapshot.referenceLevelDb, -300.0f);
    EXPECT_GT (snapshot.rmsLevel, 0.0f);
    EXPECT_EQ (snapshot.rmsLevel, processor.analyser.rmsLevel);
    // Before the first frame the record already reports 8 bands, with all levels zero, a reference
    // of -300 dB and zero delays. Only the RMS level has been measured.
    EXPECT_EQ (snapshot.numBands, 8);

    for (float level : snapshot.bandLevelsDb)
        EXPECT_EQ (level, 0.0f);
}

TEST_F (ProcessorTest, SnapshotCarriesEightBandsAt48kHz)
{
    juce::AudioBuffer<float> buffer (2, 512);

    // 16 blocks of 512 give 8192 samples, two FFT lengths and eight hops, so the band levels have
    // been computed.
    for (int block = 0; block < 16; ++block)
    {
        fillNoise (buffer, static_cast<std::uint32_t> (block));
        processor.processBlock (buffer, midi);
    }

    const auto count = processor.snapshotCount.load();
    // The newest record is in slot (count - 1) mod 4. For example, 16 records leave the last one
    // in slot 3.
    const auto snapshot = loadSnapshotRelaxed (processor.snapshots[(count - 1) % 4]);

    ASSERT_EQ (snapshot.numBands, 8);
    EXPECT_GT (snapshot.referenceLevelDb, -300.0f);

    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ (snapshot.bandLevelsDb[i], processor.analyser.bands.getBandLevelDb (i)) << i;
        EXPECT_NE (snapshot.bandLevelsDb[i], 0.0f) << i;
    }

    // Slots past numBands stay zero, so the band array holds at least 12 entries and only the
    // first numBands are filled at this rate.
    for (int i = 8; i < 12; ++i)
        EXPECT_EQ (snapshot.bandLevelsDb[i], 0.0f) << i;

    EXPECT_EQ (snapshot.referenceLevelDb, processor.analyser.bands.getReferenceLevelDb());
    EXPECT_EQ (snapshot.coarseDelayUs, processor.analyser.getCoarseDelayUs());
    EXPECT_EQ (snapshot.fineDelayUs, processor.analyser.getFineDelayUs());
    EXPECT_EQ (snapshot.coherence, processor.analyser.coherence);
    EXPECT_EQ (snapshot.quality, processor.analyser.quality);
}

TEST_F (ProcessorTest, RingHoldsTheNewestRecordInSlotCountMinusOne)
{
    // Block counts below, at and above the four slots show empty slots, a full ring and
    // overwritten slots, for example nine records leave slot 0 holding record 8.
    for (const int blocks : { 0, 1, 3, 4, 5, 9 })
    {
        SCOPED_TRACE (blocks);
        // A fresh processor per case keeps the count and the ring contents independent of earlier
        // cases.
        KestruneAudioProcessor fresh;
        fresh.prepareToPlay (testRate, 256);

        // A rising level makes every record different from the one before it.
        std::vector<float> published;
        juce::AudioBuffer<float> buffer (2, 256);

        for (int block = 0; block < blocks; ++block)
        {
            fillNoise (buffer, 11);
            fresh.processBlock (buffer, midi);
            published.push_back (fresh.analyser.rmsLevel);
        }

        ASSERT_EQ (fresh.snapshotCount.load(), static_cast<std::uint64_t> (blocks));

        for (int slot = 0; slot < 4; ++slot)
        {
            const auto snapshot = loadSnapshotRelaxed (fresh.snapshots[static_cast<size_t> (slot)]);

            // Slot s holds the newest record k with k mod 4 == s.
            int newest = -1;

            for (int k = 0; k < blocks; ++k)
                if (k % 4 == slot)
                    newest = k;

            if (newest < 0)
            {
                // An unwritten slot shows the record's default values, a -120 dB reference and
                // zero bands. These differ from the -300 dB that a published pre-analysis record
                // carries.
                EXPECT_EQ (snapshot.referenceLevelDb, -120.0f) << slot;
                EXPECT_EQ (snapshot.rmsLevel, 0.0f) << slot;
                EXPECT_EQ (snapshot.numBands, 0) << slot;
            }
            else
            {
                // A written slot must hold the newest record for that index. A stale record with
                // the same index would carry a different RMS level.
                EXPECT_EQ (snapshot.rmsLevel, published[static_cast<size_t> (newest)]) << slot;
                EXPECT_EQ (snapshot.numBands, 8) << slot;
            }
        }
    }
}

//==============================================================================
TEST (ProcessorAudio, MeasuresAKnownDelayAndSoundsItsTone)
{
    struct Case
    {
        double delayUs;
    };

    const Case table[] = { { 10.0 }, { -40.0 } };
    constexpr int blockSize = 512;
    // 300 × 512 / 48000 = 3.2 s, long enough for the error to settle and the gate to switch on.
    constexpr int numBlocks = 300; // 3.2 s
    constexpr int measuredBlocks = 20;
    // Only the last 20 blocks (10240 samples) are measured, so the output is sampled once the tone
    // is steady.
    const float halfPi = 1.5707964f;

    for (const auto& c : table)
    {
        SCOPED_TRACE (c.delayUs);

        KestruneAudioProcessor processor;
        juce::MidiBuffer midi;
        processor.prepareToPlay (testRate, blockSize);

        DelayedMultiTone tape (testRate, c.delayUs);
        juce::AudioBuffer<float> buffer (2, blockSize);
        std::vector<float> left, right;

        // Each block is overwritten in place, so the captured samples are the processor's output,
        // not the tape input.
        for (int block = 0; block < numBlocks; ++block)
        {
            tape.fill (buffer.getWritePointer (0), buffer.getWritePointer (1), buffer.getNumSamples());
            processor.processBlock (buffer, midi);

            if (block >= numBlocks - measuredBlocks)
            {
                left.insert (left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
                right.insert (right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + blockSize);
            }
        }

        // The delay is the measured error because the target stays at zero in this test.
        const float error = processor.errorUs.load();
        EXPECT_NEAR (error, c.delayUs, 2.0);
        EXPECT_TRUE (processor.toneLocked);

        // Pitch 200 x 10^max(1 - 2|p|, 0) Hz and a constant-power pan at (p/2 + 1/2) x pi/2.
        const float position = KestruneAudioProcessor::tonePositionForError (error);
        const double expectedHz = 200.0 * std::pow (10.0, std::max (1.0 - 2.0 * std::abs (position), 0.0));
        // With constant-power panning the right/left RMS ratio is tan(theta). For example,
        // position 0 gives theta = π/4 and a ratio of 1, and its pitch is 200 × 10 = 2000 Hz.
        // Position 0.5 gives 200 Hz.
        const double theta = (position * 0.5 + 0.5) * halfPi;
        const auto n = static_cast<int> (left.size());

        EXPECT_NEAR (measurePitchHz (left.data(), n, testRate), expectedHz, expectedHz * 0.02);
        EXPECT_NEAR (measurePitchHz (right.data(), n, testRate), expectedHz, expectedHz * 0.02);
        // The 0.02 tolerances are relative for the pitch and absolute for the ratio.
        EXPECT_NEAR (rootMeanSquare (right.data(), n) / rootMeanSquare (left.data(), n), std::tan (theta), 0.02);
        // The sum of RMS levels rules out a silent output that would pass the ratio check by
        // chance.
        EXPECT_GT (rootMeanSquare (left.data(), n) + rootMeanSquare (right.data(), n), 0.1);
    }
}

TEST (ProcessorAudio, OutputStaysFiniteWhateverTheInputAndParameters)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A small multiple of the smallest denormal is still subnormal, so it exercises denormal
    // handling.
    const float denormal = std::numeric_limits<float>::denorm_min() * 1000.0f;

    struct Case
    {
        const char* name;
        float badSample;
        const char* nanParameter;
    };

    // Parameter rows feed a finite but loud sample of 0.1, so only the NaN parameter is being
    // tested.
    const Case table[] = {
        { "NaN input", nan, nullptr },
        { "infinite input", inf, nullptr },
        { "negative infinite input", -inf, nullptr },
        { "denormal input", denormal, nullptr },
        { "NaN cutoff", 0.1f, "cutoff" },
        { "NaN smoothing", 0.1f, "smoothing" },
        { "NaN tone level", 0.1f, "sonifyGain" },
    };

    for (const auto& c : table)
    {
        SCOPED_TRACE (c.name);

        KestruneAudioProcessor processor;
        juce::MidiBuffer midi;
        processor.prepareToPlay (testRate, 512);

        // Lock the tone on a clean tape first, so that the bad input meets a sounding tone.
        DelayedMultiTone tape (testRate, 20.0);
        juce::AudioBuffer<float> buffer (2, 512);

        // 60 blocks of 512 are about 0.64 s, enough for the gate to lock, which the ASSERT
        // requires.
        for (int block = 0; block < 60; ++block)
        {
            tape.fill (buffer.getWritePointer (0), buffer.getWritePointer (1), buffer.getNumSamples());
            processor.processBlock (buffer, midi);
        }

        ASSERT_TRUE (processor.toneLocked);

        // Stored raw, so the NaN bypasses the parameter range conversion and reaches the
        // processor.
        if (c.nanParameter != nullptr)
            processor.parameters.getRawParameterValue (c.nanParameter)->store (nan);

        for (int block = 0; block < 60; ++block)
        {
            tape.fill (buffer.getWritePointer (0), buffer.getWritePointer (1), buffer.getNumSamples());

            // Every third sample is replaced, and i % 2 alternates the channel (0, 3, 6 go to
            // channels 0, 1, 0), so both channels receive bad values.
            for (int i = 0; i < buffer.getNumSamples(); i += 3)
                buffer.setSample (i % 2, i, c.badSample);

            processor.processBlock (buffer, midi);

            // Each sample is checked after every block, so a single non-finite value fails at the
            // block where it appears.
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (channel, i))) << "block " << block;
        }
    }
}

TEST (ProcessorAudio, RestoredNaNParameterKeepsTheOutputFinite)
{
    KestruneAudioProcessor processor;
    juce::MidiBuffer midi;
    processor.prepareToPlay (testRate, 512);

    // The saved state uses the root name "Kestrune" and the parameter ids, with "nan" as each
    // value.
    const juce::String xml = R"(<?xml version="1.0" encoding="UTF-8"?> <Kestrune>)"
                             R"(<PARAM id="cutoff" value="nan"/><PARAM id="smoothing" value="nan"/>)"
                             R"(<PARAM id="sonifyGain" value="nan"/></Kestrune>)";
    juce::MemoryBlock blob;
    // copyXmlToBinary wraps the XML the same way a host's saved state would arrive, so
    // setStateInformation parses it as usual.
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xml), blob);
    processor.setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));

    // The restore must really leave NaN in every parameter, or the rest of the test would prove
    // nothing.
    for (const char* id : { "cutoff", "smoothing", "sonifyGain" })
        ASSERT_TRUE (std::isnan (processor.parameters.getRawParameterValue (id)->load())) << id;

    DelayedMultiTone tape (testRate, -20.0);
    juce::AudioBuffer<float> buffer (2, 512);

    // 120 blocks are about 1.28 s with all three parameters NaN from the start, so no block after
    // prepare ever has a finite setting.
    for (int block = 0; block < 120; ++block)
    {
        tape.fill (buffer.getWritePointer (0), buffer.getWritePointer (1), buffer.getNumSamples());
        processor.processBlock (buffer, midi);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                ASSERT_TRUE (std::isfinite (buffer.getSample (channel, i))) << "block " << block;
    }
}
