#pragma once

#include <array>

// Turns the stream of alignment-error readings (one per editor tick) into a
// steady grade 0 (best) to 5 (off-scale) with a side, and says when reaching
// grade 0 should be spoken. Median filtering, hysteresis towards worse grades
// and a dwell before every change keep the spoken readout from flickering.
class AlignmentGradeTracker
{
public:
    // Feeds one reading; returns true when reaching grade 0 is to be announced now.
    bool update (float errorUs, float offScaleUs);

    // Forgets the readings and the grade.
    void reset();

    float getMedianUs() const noexcept                 { return medianUs; }
    bool hasCommittedGrade() const noexcept            { return hasGrade; }
    int getCandidateGrade() const noexcept             { return candidateGrade; }
    int getCandidateSide() const noexcept              { return candidateSide; }
    int getCandidateCount() const noexcept             { return candidateCount; }
    int getUpdatesSinceAnnounce() const noexcept       { return updatesSinceAnnounce; }
    int getRingPos() const noexcept                    { return ringPos; }
    int getRingFilled() const noexcept                 { return ringFilled; }
    bool isRingFull() const noexcept                   { return ringFull; }
    bool hasAnnouncedOnce() const noexcept             { return announcedOnce; }
    bool isArmed() const noexcept                      { return armed; }

    static constexpr int ringSize = 21;
    static constexpr int betterDwell = 15;
    static constexpr int worseDwell = 40;
    static constexpr int announceGapUpdates = 60;

private:
    std::array<float, ringSize> errorRingUs {};
    int ringPos = 0;
    int ringFilled = 0;
    bool ringFull = false;
    float medianUs = 0.0f;

public:
    int grade = 5;    // committed grade, 5 until the first commit
    int side = 0;     // -1 left channel leads, +1 right channel leads, 0 for grades 0 and 1

private:
    bool hasGrade = false;
    int candidateGrade = 5;
    int candidateSide = 0;
    int candidateCount = 0;
    bool announcedOnce = false;
    int updatesSinceAnnounce = 0;
    bool armed = true;
};

// Text of a grade for the readout; every value outside 0 to 4 is "Off-scale".
const char* getGradeName (int grade);
