#pragma once

#include <array>
#include <atomic>
#include <span>

// One analysis band: an inclusive bin range and its geometric centre.
// The centre is atomic because the message thread reads it when a calibration
// starts, possibly while the host re-prepares the analyser on another thread.
struct BandRange
{
    int loBin = 0;
    int hiBin = 0;
    std::atomic<float> centreHz { 0.0f };
};

// Smoothed mean powers of a 1000-2500 Hz reference band and of up to twelve
// third-octave bands from 2500 Hz upwards, reported in dB relative to the reference.
class BandAnalyser
{
public:
    static constexpr int maxBands = 12;

    BandAnalyser() = default;

    BandAnalyser (const BandAnalyser&) = delete;
    BandAnalyser& operator= (const BandAnalyser&) = delete;

    void prepare (double newSampleRate, int fftSize, float upperHz, float smoothingSeconds, double newHopSeconds);

    // Takes one frame's power spectrum of at least getNumBins() entries; an empty or
    // shorter span changes nothing.
    void update (std::span<const float> power);

    float getBandCentreHz (int index) const;
    float getBandLevelDb (int index) const;
    float getReferenceLevelDb() const;

    void reset();
    void setSmoothing (float smoothingSeconds);

    // Read-only views of the layout, for the owner and for checks.
    int getNumBands() const         { return numBands.load (std::memory_order_relaxed); }
    int getNumBins() const          { return numBins; }
    int getRefLoBin() const         { return refLoBin; }
    int getRefHiBin() const         { return refHiBin; }
    int getBandLoBin (int index) const;
    int getBandHiBin (int index) const;
    double getSampleRate() const    { return sampleRate; }
    double getHopSeconds() const    { return hopSeconds; }
    float getSmoothingCoef() const  { return smoothingCoef; }
    bool isPrimed() const           { return primed; }

private:
    bool isValidBand (int index) const;

    double sampleRate = 48000.0;
    int numBins = 2049;

public:
    // Written only by prepare; read from other threads with relaxed loads.
    std::atomic<int> numBands { 0 };

private:
    std::array<BandRange, maxBands> bandRanges {};
    int refLoBin = 0;
    int refHiBin = 0;
    double hopSeconds = 0.0;
    float smoothingCoef = 1.0f;
    bool primed = false;
    std::array<float, maxBands> bandPower {};
    float refPower = 0.0f;
};
