#include "GuidanceTone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
    constexpr double twoPi = 2.0 * std::numbers::pi;

    // Worked out in double so that long time constants at high rates keep their precision.
    float onePoleCoefficient (double sampleRate, double timeConstantSeconds)
    {
        return static_cast<float> (1.0 - std::exp (-1.0 / (sampleRate * timeConstantSeconds)));
    }
}

void GuidanceTone::prepare (double newSampleRate)
{
    // A zero, negative or non-finite rate would turn the phase increments into
    // infinities and the output into NaN, so the last usable rate stays.
    if (std::isfinite (newSampleRate) && newSampleRate > 0.0)
        sampleRate = newSampleRate;

    freqCoef = onePoleCoefficient (sampleRate, 0.03);
    panCoef = onePoleCoefficient (sampleRate, 0.03);
    gainCoef = onePoleCoefficient (sampleRate, 0.01);
    depthCoef = onePoleCoefficient (sampleRate, 0.05);

    // Restart from silence at the low pitch, centred; the next setter call
    // moves the targets and the tone glides from here.
    targetGain = 0.0f;
    targetDepth = 0.0f;
    currentGain = 0.0f;
    currentDepth = 0.0f;
    targetPanLeft = centrePan;
    targetPanRight = centrePan;
    panLeft = centrePan;
    panRight = centrePan;
    targetHz = lowHz;
    currentHz = lowHz;
    phase = 0.0;
    pulsePhase = 0.0;
}

void GuidanceTone::setPosition (float x)
{
    // The processor hands over a NaN position when there is no measurement;
    // keeping the last finite one avoids a jump and keeps NaN out of the audio.
    if (! std::isfinite (x))
        return;

    position = std::clamp (x, -1.0f, 1.0f);
    updateTargets();
}

void GuidanceTone::setEnabled (bool on)
{
    enabled = on;
    targetGain = enabled ? level : 0.0f;
}

void GuidanceTone::setLevel (float x)
{
    if (! std::isfinite (x))
        return;

    level = std::clamp (x, 0.0f, 1.0f);
    targetGain = enabled ? level : 0.0f;
}

void GuidanceTone::updateTargets()
{
    const float p = position;
    const float c = std::clamp (1.0f - 2.0f * std::abs (p), -1.0f, 1.0f);

    // Pitch falls geometrically from high to low inside the knee; past it the
    // pulse takes over as the cue.
    targetHz = lowHz * std::pow (highHz / lowHz, std::max (c, 0.0f));
    targetDepth = std::max (-c, 0.0f);

    const float theta = (p * 0.5f + 0.5f) * 1.5707964f;
    targetPanLeft = std::cos (theta);
    targetPanRight = std::sin (theta);

    targetGain = enabled ? level : 0.0f;
}

void GuidanceTone::render (float* left, float* right, int numSamples)
{
    if (numSamples <= 0)
        return;

    const double radiansPerHz = twoPi / sampleRate;
    const double pulseIncrement = static_cast<double> (pulseHz) / sampleRate;

    for (int i = 0; i < numSamples; ++i)
    {
        currentHz += (targetHz - currentHz) * freqCoef;
        currentGain += (targetGain - currentGain) * gainCoef;
        currentDepth += (targetDepth - currentDepth) * depthCoef;
        panLeft += (targetPanLeft - panLeft) * panCoef;
        panRight += (targetPanRight - panRight) * panCoef;

        phase += static_cast<double> (currentHz) * radiansPerHz;
        if (phase >= twoPi)
            phase -= twoPi;

        pulsePhase += pulseIncrement;
        if (pulsePhase >= 1.0)
            pulsePhase -= 1.0;

        // Each pulse cycle opens with a raised-cosine bump from 0.3 to 1.0 and
        // back, then rests at the 0.3 floor for the remaining four fifths.
        const float pulse = static_cast<float> (pulsePhase);
        const float envelope = pulse < 0.2f
                                   ? (1.0f - std::cos (6.2831855f * pulse / 0.2f)) * 0.35f + 0.3f
                                   : 0.3f;

        const float amplitude = currentDepth * envelope + (1.0f - currentDepth);
        const float s = static_cast<float> (std::sin (phase)) * amplitude * currentGain;

        left[i] = panLeft * s;
        right[i] = panRight * s;
    }
}
