#pragma once

// The sonification that replaces the tape's audio: one sine tone whose pitch,
// pulse depth, stereo pan and gain follow a signed alignment position in [-1, 1]
// and an on/off state. Every change reaches the sound through per-sample
// one-pole smoothers, so the tone glides instead of jumping.
//
// Audio-thread only, apart from prepare(); render() never allocates or locks.
class GuidanceTone
{
public:
    // Sets the sample rate and the smoothing coefficients and restarts the tone
    // from silence at the low pitch, centred. A non-finite or non-positive rate
    // keeps the previous one.
    void prepare (double newSampleRate);

    // Setters only move targets; nothing is heard until render().
    // Non-finite values are ignored, so the last finite value stays in effect.
    void setPosition (float x);
    void setEnabled (bool on);
    void setLevel (float x);

    // Overwrites numSamples samples of each buffer; a count of zero or less
    // touches nothing.
    void render (float* left, float* right, int numSamples);

    double getSampleRate() const noexcept      { return sampleRate; }
    float getPosition() const noexcept         { return position; }
    bool isEnabled() const noexcept            { return enabled; }
    float getLevel() const noexcept            { return level; }

    float getTargetHz() const noexcept         { return targetHz; }
    float getTargetGain() const noexcept       { return targetGain; }
    float getTargetDepth() const noexcept      { return targetDepth; }
    float getTargetPanLeft() const noexcept    { return targetPanLeft; }
    float getTargetPanRight() const noexcept   { return targetPanRight; }

    float getCurrentHz() const noexcept        { return currentHz; }
    float getCurrentGain() const noexcept      { return currentGain; }
    float getCurrentDepth() const noexcept     { return currentDepth; }
    float getPanLeft() const noexcept          { return panLeft; }
    float getPanRight() const noexcept         { return panRight; }

    float getFreqCoef() const noexcept         { return freqCoef; }
    float getGainCoef() const noexcept         { return gainCoef; }
    float getDepthCoef() const noexcept        { return depthCoef; }
    float getPanCoef() const noexcept          { return panCoef; }

    double getPhase() const noexcept           { return phase; }
    double getPulsePhase() const noexcept      { return pulsePhase; }

private:
    void updateTargets();

    // Single-precision sqrt(1/2): the centre of the constant-power pan.
    static constexpr float centrePan = 0.70710677f;

    double sampleRate = 48000.0;
    float lowHz = 200.0f;     // pitch from the knee outwards
    float highHz = 2000.0f;   // pitch when aligned
    float position = 0.0f;    // always within [-1, 1]
    bool enabled = false;
    float level = 0.5f;       // always within [0, 1]

    float targetHz = 200.0f;
    float targetGain = 0.0f;
    float targetDepth = 0.0f; // 0 = steady tone, 1 = fully pulsed
    float targetPanLeft = centrePan;
    float targetPanRight = centrePan;

    float currentHz = 200.0f;
    float currentGain = 0.0f;
    float currentDepth = 0.0f;
    float panLeft = centrePan;
    float panRight = centrePan;

    float pulseHz = 3.0f;

    // Until the first prepare() every smoothed value takes its target at once.
    float freqCoef = 1.0f;
    float gainCoef = 1.0f;
    float depthCoef = 1.0f;
    float panCoef = 1.0f;

    double phase = 0.0;       // radians, [0, 2 pi)
    double pulsePhase = 0.0;  // cycles, [0, 1)
};
