#include "KestruneAudioProcessor.h"

#include <algorithm>

// Calibration operations. They run on the message thread, which alone touches
// calibrating, the sweep's record and the solver; the audio path sees only the
// target delay.

bool KestruneAudioProcessor::startCalibration()
{
    // prepareToPlay may rewrite the band table on the host's thread: read the count once.
    const int n = analyser.bands.numBands.load (std::memory_order_relaxed);

    if (n < 1)
        return false;

    float centresHz[MeasurementSnapshot::maxBands] = {};
    const int m = std::min (n, MeasurementSnapshot::maxBands);

    for (int i = 0; i < m; ++i)
        centresHz[i] = analyser.bands.getBandCentreHz (i);

    sweepSolver.beginSweep (m, centresHz);
    sweepNumBands = m;
    lastSweepPointTime = -1.0e9;
    lastSweepPointSnapshot = 0;
    lastAnnouncedSweepUs = -1.0f;
    calibrationStartMs = juce::Time::getMillisecondCounterHiRes();
    calibrating = true;
    return true;
}

bool KestruneAudioProcessor::sampleSweepPoint (double secondsSinceStart)
{
    if (! calibrating)
        return false;

    if (secondsSinceStart - lastSweepPointTime < 0.25)
        return false;

    const auto count = snapshotCount.load (std::memory_order_acquire);

    // A host that stops processing leaves the same snapshot newest: one measurement
    // gives at most one point.
    if (count == 0 || count <= lastSweepPointSnapshot)
        return false;

    const auto point = loadSnapshotRelaxed (snapshots[static_cast<size_t> ((count - 1) % numSnapshotSlots)]);

    if (afterSnapshotCopy)
        afterSnapshotCopy();

    // The writer rewrites this slot only once the counter has reached count + 3, so
    // a counter below that proves the copy whole; at or beyond it the copy may be torn.
    std::atomic_thread_fence (std::memory_order_acquire);

    if (snapshotCount.load (std::memory_order_relaxed) - count >= 3)
        return false;

    // A sample-rate change mid-sweep changes the bands: their levels would not
    // line up with the centres the sweep began with.
    if (point.numBands <= 0 || point.numBands != sweepNumBands)
        return false;

    if (! sweepSolver.addSweepPoint (secondsSinceStart, point.fineDelayUs, point.bandLevelsDb,
                                     point.referenceLevelDb, point.quality))
        return false;

    lastSweepPointTime = secondsSinceStart;
    lastSweepPointSnapshot = count;
    return true;
}

SweepResult KestruneAudioProcessor::finishCalibration()
{
    calibrating = false;

    const auto result = sweepSolver.solveSweep();

    if (result.ok)
        applyCalibration (result.targetDelayUs);

    return result;
}

void KestruneAudioProcessor::applyCalibration (float targetUs)
{
    targetDelayUs.store (targetUs, std::memory_order_relaxed);
    azimuthCalibrated.store (true, std::memory_order_relaxed);

    // The value tree is the message thread's: the host's state calls arrive there too.
    parameters.state.setProperty (targetDelayUsId, static_cast<double> (targetUs), nullptr);
    parameters.state.setProperty (azimuthCalibratedId, true, nullptr);
}
