#include "AlignmentGradeTracker.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr int offScaleGrade = 5;

    int rawGradeFor (float magnitudeUs, float offScaleUs)
    {
        if (magnitudeUs < 5.0f)       return 0;
        if (magnitudeUs < 15.0f)      return 1;
        if (magnitudeUs < 30.0f)      return 2;
        if (magnitudeUs < 60.0f)      return 3;
        if (magnitudeUs < offScaleUs) return 4;
        return offScaleGrade;
    }

    // Lower edge of the next worse grade, i.e. the top of grade 0 to 4.
    float upperBoundUs (int grade, float offScaleUs)
    {
        switch (grade)
        {
            case 0:  return 5.0f;
            case 1:  return 15.0f;
            case 2:  return 30.0f;
            case 3:  return 60.0f;
            default: return offScaleUs;
        }
    }
}

bool AlignmentGradeTracker::update (float errorUs, float offScaleUs)
{
    // A dropped measurement must not move the median, the dwell or the announcement timer.
    if (! std::isfinite (errorUs))
        return false;

    errorRingUs[(size_t) ringPos] = errorUs;
    ringPos = (ringPos + 1) % ringSize;

    if (ringFilled < ringSize)
        ++ringFilled;

    ringFull = ringFilled >= ringSize;

    // Sorting a local copy keeps the reading order in the ring and allocates nothing.
    std::array<float, ringSize> sorted {};
    std::copy_n (errorRingUs.begin(), ringFilled, sorted.begin());
    std::sort (sorted.begin(), sorted.begin() + ringFilled);
    medianUs = sorted[(size_t) (ringFilled / 2)];

    if (updatesSinceAnnounce < announceGapUpdates)
        ++updatesSinceAnnounce;

    if (! ringFull)
        return false;

    const float magnitudeUs = std::abs (medianUs);
    int rawGrade = rawGradeFor (magnitudeUs, offScaleUs);

    // Only worse grades get hysteresis, so an improvement is reported promptly.
    if (hasGrade && rawGrade > grade)
    {
        const float holdBelowUs = upperBoundUs (grade, offScaleUs) * 1.5f + 0.5f;

        if (magnitudeUs < holdBelowUs)
            rawGrade = grade;
    }

    const int rawSide = rawGrade >= 2 ? (medianUs < 0.0f ? -1 : 1) : 0;

    if (hasGrade && rawGrade == grade && rawSide == side)
    {
        candidateCount = 0;
    }
    else
    {
        if (candidateCount > 0 && rawGrade == candidateGrade && rawSide == candidateSide)
        {
            ++candidateCount;
        }
        else
        {
            candidateGrade = rawGrade;
            candidateSide = rawSide;
            candidateCount = 1;
        }

        const int dwell = (hasGrade && candidateGrade > grade) ? worseDwell : betterDwell;

        if (candidateCount >= dwell)
        {
            grade = candidateGrade;
            side = candidateSide;
            hasGrade = true;
            candidateCount = 0;
        }
    }

    if (! hasGrade)
        return false;

    if (grade != 0)
    {
        armed = true;
        return false;
    }

    if (! armed)
        return false;

    // Stays armed, so the announcement follows once the gap has passed.
    if (announcedOnce && updatesSinceAnnounce < announceGapUpdates)
        return false;

    armed = false;
    announcedOnce = true;
    updatesSinceAnnounce = 0;
    return true;
}

void AlignmentGradeTracker::reset()
{
    // The stored readings stay: only entries written after the reset are ever read.
    ringPos = 0;
    ringFilled = 0;
    ringFull = false;
    medianUs = 0.0f;
    grade = offScaleGrade;
    side = 0;
    hasGrade = false;
    candidateGrade = offScaleGrade;
    candidateSide = 0;
    candidateCount = 0;
    announcedOnce = false;
    updatesSinceAnnounce = 0;
    armed = true;
}

const char* getGradeName (int grade)
{
    switch (grade)
    {
        case 0:  return "Excellent alignment";
        case 1:  return "Good alignment";
        case 2:  return "Fair alignment";
        case 3:  return "Poor alignment";
        case 4:  return "Severe alignment error";
        default: return "Off-scale";
    }
}
