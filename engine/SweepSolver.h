#pragma once

#include "SweepResult.h"

#include <cstddef>
#include <vector>

// Collects the points of an azimuth sweep and fits the azimuth-loss model to
// them, giving the delay reading at which the head azimuth is right.
// Everything runs on the message thread; only the loss table is shared.
class SweepSolver
{
public:
    static constexpr int lossTableSize = 2048;

    // Starts a sweep over n bands (none when n <= 0), dropping every point.
    void beginSweep (int n, const float* bandCentresHz);

    // Records one point, or refuses it and changes nothing. Reads numBands
    // values from bandLevelsDb.
    bool addSweepPoint (double timeS, float delayUs, const float* bandLevelsDb,
                        float referenceLevelDb, float quality);

    // Largest minus smallest delay over every recorded point; 0 below two points.
    float getSweptRangeUs() const;

    // Fits the recorded sweep. Leaves the points alone, so it may be called again.
    SweepResult solveSweep() const;

    // The shared 2048-entry loss table over [0, 1.2], built on first use.
    static const float* getAzimuthLossTable();

    // Azimuth loss in dB at x = |skew x frequency|, interpolated in the table;
    // 18 from 1.2 upwards. Even in x, and 18 for a value that is not a number.
    static float loss (float x);

    // Modified Gram-Schmidt over the columns of a column-major matrix, in place.
    // Kept columns are packed at the front; returns how many were kept.
    static int orthonormalise (double* matrix, std::size_t rows, int columns);

    // Half the width, in us, of the run of candidates around bestIndex whose
    // profile value stays within 1.02 times bestScore.
    static float toleranceHalfWidthUs (const double* profile, int numCandidates,
                                       int bestIndex, double bestScore);

    std::vector<float> bandHz;
    std::vector<int> usableBands;
    std::vector<double> pointTimes;
    std::vector<float> pointDelaysUs;
    std::vector<float> bandRows;
    std::vector<float> referenceLevelsDb;
    int numBands = 0;
};
