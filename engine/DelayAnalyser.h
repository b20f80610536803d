#pragma once

#include "BandAnalyser.h"

#include <span>
#include <vector>

// Measures the inter-channel delay of a stereo stream with a phase-transform
// generalised cross-correlation, one sample pair at a time.
// Positive delays mean the left channel is a delayed copy of the right one
// (the right channel leads).
class DelayAnalyser
{
public:
    DelayAnalyser() = default;

    DelayAnalyser (const DelayAnalyser&) = delete;
    DelayAnalyser& operator= (const DelayAnalyser&) = delete;

    // Sizes every buffer; after this, pushSample allocates nothing.
    void prepare (double newSampleRate, int newFftOrder, int newHopSize,
                  float cutoffHz, float upperHz, float smoothingSeconds);

    void setCutoff (float cutoffHz);
    void setSmoothing (float smoothingSeconds);

    // Audio thread. Requires a prior prepare.
    void pushSample (float left, float right);

    float getCoarseDelayUs() const;
    float getFineDelayUs() const;

    float getCoarseDelaySamples() const { return coarseDelaySamples; }
    float getFineDelaySamples() const   { return fineDelaySamples; }

    // The in-place radix-2 transform the analyser runs on its frames: forward unscaled,
    // inverse scaled by 1/N. Both spans need getFftSize() entries; shorter spans are left
    // untouched. Requires a prior prepare.
    void performFFT (std::span<float> re, std::span<float> im, bool inverse) const;

    // The lag search on a circular cross-correlation: the best lag within
    // centreLag +/- halfWidth (the centre wins ties, otherwise the lowest lag),
    // refined by a parabola through its neighbours.
    static float locatePeak (std::span<const float> correlation, int centreLag, int halfWidth);

    // Read-only views of the derived settings.
    double getSampleRate() const    { return sampleRate; }
    int getFftOrder() const         { return fftOrder; }
    int getFftSize() const          { return fftSize; }
    int getHopSize() const          { return hopSize; }
    int getCutoffBin() const        { return cutoffBin; }
    int getUpperBin() const         { return upperBin; }
    int getLowBin() const           { return lowBin; }
    int getMaxLag() const           { return maxLag; }
    int getFineLag() const          { return fineLag; }
    float getPhasorCoef() const     { return phasorCoef; }
    float getSlowCoef() const       { return slowCoef; }
    float getSlowWeight() const     { return slowWeight; }
    float getLevelCoef() const      { return levelCoef; }
    std::span<const float> getWindow() const      { return window; }
    std::span<const float> getCorrelation() const { return correlationRe; }

private:
    void analyseFrame();
    float findPeak (int firstBin, int lastBin, int centreLag, int halfWidth);
    void updateCutoffDerivations (float cutoffHz);
    void setSmoothingCoef (float smoothingSeconds);
    void fillTwiddles (std::vector<float>& twiddleRe, std::vector<float>& twiddleIm, float sign);

    double sampleRate = 48000.0;
    int fftOrder = 12;
    int fftSize = 4096;
    int hopSize = 1024;
    int cutoffBin = 0;
    int upperBin = 0;
    int lowBin = 1;
    int maxLag = 32;
    int fineLag = 4;
    std::vector<float> ringLeft;
    std::vector<float> ringRight;
    int writePos = 0;
    int samplesToNextFrame = 0;
    std::vector<float> window;
    std::vector<float> leftRe, leftIm;
    std::vector<float> rightRe, rightIm;
    std::vector<float> phasorRe, phasorIm;
    std::vector<float> smoothedRe, smoothedIm;
    std::vector<float> correlationRe, correlationIm;
    std::vector<float> power;
    float phasorCoef = 0.0f;
    bool phasorPrimed = false;
    std::vector<int> bitReverse;

public:
    BandAnalyser bands;

private:
    float fineDelaySamples = 0.0f;
    float coarseDelaySamples = 0.0f;

public:
    float coherence = 0.0f;

private:
    std::vector<float> slowRe, slowIm;
    float slowCoef = 0.0f;
    float slowWeight = 1.0f;
    bool slowPrimed = false;

public:
    float quality = 0.0f;
    float rmsLevel = 0.0f;

private:
    float levelCoef = 0.0f;

    // Twiddles of every transform stage, run once per prepare by the same recurrence the
    // transform would otherwise run in every block.
    std::vector<float> forwardTwiddleRe, forwardTwiddleIm;
    std::vector<float> inverseTwiddleRe, inverseTwiddleIm;
};
