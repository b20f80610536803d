#include "KestruneAudioProcessor.h"

// Calibration operations, run on the message thread.
// Placeholders until the calibration workflow lands: every sweep is refused.

bool KestruneAudioProcessor::startCalibration()
{
    return false;
}

bool KestruneAudioProcessor::sampleSweepPoint (double)
{
    return false;
}

SweepResult KestruneAudioProcessor::finishCalibration()
{
    calibrating = false;
    return sweepSolver.solveSweep();
}

void KestruneAudioProcessor::applyCalibration (float)
{
}
