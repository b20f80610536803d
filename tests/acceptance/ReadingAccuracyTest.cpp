// How closely the plug-in's reading follows the delay a deck really has, at each sample
// rate a host may run it at: the real processor, default settings, fed by the virtual
// deck held still, with the delay it publishes averaged over a second once settled.

#include "KestruneAudioProcessor.h"
#include "VirtualDeck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

namespace
{
constexpr int blockSize = 512;

// The reading settles within about a second at every rate; twice that leaves no drift
// in the mean.
constexpr double settleSeconds = 2.0;
constexpr double readSeconds = 1.0;

struct Reading
{
    double meanUs = 0.0;
    int blocksRead = 0;
    int errorMismatches = 0;   // blocks whose error for the window (target 0) was not the published delay
    bool gateOpen = false;     // whether the window shows the reading at the end
};

// The deck's delay is its recorded one at azimuth 0, so the head adds no azimuth loss.
Reading readDeck (double rate, double trueDelayUs)
{
    DeckSettings settings;
    settings.sampleRate = rate;
    settings.trueTargetUs = trueDelayUs;
    VirtualDeck deck (settings);
    deck.setAzimuth (0.0);

    KestruneAudioProcessor processor;
    processor.prepareToPlay (rate, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    const auto settleBlocks = static_cast<int> (std::ceil (settleSeconds * rate / blockSize));
    const auto readBlocks = static_cast<int> (std::ceil (readSeconds * rate / blockSize));
    Reading reading;
    double sumUs = 0.0;

    for (int block = 0; block < settleBlocks + readBlocks; ++block)
    {
        deck.render (buffer.getWritePointer (0), buffer.getWritePointer (1), blockSize);
        processor.processBlock (buffer, midi);

        if (block < settleBlocks)
            continue;

        const auto count = processor.snapshotCount.load();
        const auto newest = loadSnapshotRelaxed (processor.snapshots[(count - 1) % KestruneAudioProcessor::numSnapshotSlots]);
        sumUs += static_cast<double> (newest.fineDelayUs);
        ++reading.blocksRead;

        if (processor.errorUs.load() != newest.fineDelayUs)
            ++reading.errorMismatches;
    }

    reading.meanUs = sumUs / reading.blocksRead;
    reading.gateOpen = processor.toneGateOpen.load();
    return reading;
}

// The fine reading refines the correlation peak with a parabola, which pulls a delay
// that falls between samples towards the nearer sample. A true 10 us is a fifth of a
// sample at 22.05 kHz and reads little more than half of it; the pull shrinks as the
// samples get shorter. The low rates' rows pin that short reading, the high rates' the
// truth. The bands are the figures the README gives users, so a change either way,
// better readings included, fails here until the README says so too.
struct RateCase
{
    double rate;
    double lowestUsAt10, highestUsAt10;   // where the reading of a true +10 us lies
};

void PrintTo (const RateCase& c, std::ostream* os)
{
    *os << c.rate << " Hz";
}

const RateCase rateCases[] = {
    { 22050.0, 5.0, 6.0 },
    { 32000.0, 6.5, 7.1 },
    { 44100.0, 8.6, 9.2 },
    { 48000.0, 9.4, 9.9 },
    { 88200.0, 9.8, 10.2 },
    { 96000.0, 9.9, 10.1 },
};

class ReadingAccuracy : public ::testing::TestWithParam<RateCase>
{
protected:
    static void expectShownToTheWindow (const Reading& reading, double trueDelayUs)
    {
        EXPECT_GT (reading.blocksRead, 0) << trueDelayUs << " us";
        EXPECT_EQ (reading.errorMismatches, 0) << trueDelayUs << " us";
        EXPECT_TRUE (reading.gateOpen) << trueDelayUs << " us";
    }
};

std::string rateName (const ::testing::TestParamInfo<RateCase>& info)
{
    return "Rate" + std::to_string (static_cast<int> (info.param.rate)) + "Hz";
}
} // namespace

TEST_P (ReadingAccuracy, AnAlignedDeckReadsZero)
{
    const auto& c = GetParam();
    const auto reading = readDeck (c.rate, 0.0);

    expectShownToTheWindow (reading, 0.0);
    EXPECT_NEAR (reading.meanUs, 0.0, 0.01);

    std::printf ("%.0f Hz: true 0 us reads %+.3f us\n", c.rate, reading.meanUs);
}

TEST_P (ReadingAccuracy, TenMicrosecondsReadsWithinTheBandOfTheRate)
{
    const auto& c = GetParam();
    const auto ahead = readDeck (c.rate, 10.0);
    const auto behind = readDeck (c.rate, -10.0);

    expectShownToTheWindow (ahead, 10.0);
    expectShownToTheWindow (behind, -10.0);

    EXPECT_GE (ahead.meanUs, c.lowestUsAt10);
    EXPECT_LE (ahead.meanUs, c.highestUsAt10);

    // Either channel leading by the same time reads the same size.
    EXPECT_NEAR (behind.meanUs, -ahead.meanUs, 0.01);

    std::printf ("%.0f Hz: true +10 us reads %+.3f us, true -10 us reads %+.3f us\n", c.rate, ahead.meanUs, behind.meanUs);
}

INSTANTIATE_TEST_SUITE_P (SampleRates, ReadingAccuracy, ::testing::ValuesIn (rateCases), rateName);
