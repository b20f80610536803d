/*
 * Checks the alignment grade tracker through what a caller can see of it. Each update takes an
 * error in microseconds and the off-scale bound, and keeps a window of the last 21 readings. A
 * grade is committed only after the window's median has shown it for enough updates in a row. The
 * helpers feed repeated readings and capture every observable field in one comparable struct, so
 * start-up, reset, hysteresis, re-announcement, non-finite input and allocation can each be
 * checked field by field. Parameterised suites run the start-up tests on a fresh tracker and on a
 * reset one, and tabulate steady grades and transitions.
 */
#include "AlignmentGradeTracker.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace
{
    // Passed as the second argument of every update; the steady cases show that readings of 100 us
    // and beyond grade as 5.
    constexpr float offScaleUs = 100.0f;

    // Everything a caller can see of the tracker.
    struct ObservableState
    {
        int grade, side;
        bool hasGrade;
        float medianUs;
        int candidateGrade, candidateSide, candidateCount;
        int updatesSinceAnnounce;
        int ringPos, ringFilled;
        bool ringFull, announcedOnce, armed;

        // The defaulted comparison lets one EXPECT_EQ cover all thirteen fields; the float median
        // is compared exactly, and the tests expect only medians that equal a fed reading.
        bool operator== (const ObservableState&) const = default;
    };

    // The committed grade and side are public fields and the rest come from getters, listed in the
    // struct's declaration order so the brace initialiser lines up field for field.
    ObservableState observe (const AlignmentGradeTracker& t)
    {
        return { t.grade, t.side, t.hasCommittedGrade(), t.getMedianUs(),
                 t.getCandidateGrade(), t.getCandidateSide(), t.getCandidateCount(),
                 t.getUpdatesSinceAnnounce(), t.getRingPos(), t.getRingFilled(),
                 t.isRingFull(), t.hasAnnouncedOnce(), t.isArmed() };
    }

    // Googletest finds PrintTo by argument-dependent lookup when it prints a failing comparison;
    // otherwise nothing calls it, hence the attribute.
    [[maybe_unused]] void PrintTo (const ObservableState& s, std::ostream* os)
    {
        *os << "{grade " << s.grade << ", side " << s.side << ", hasGrade " << s.hasGrade
            << ", median " << s.medianUs << ", candidate " << s.candidateGrade << "/" << s.candidateSide
            << " x" << s.candidateCount << ", sinceAnnounce " << s.updatesSinceAnnounce
            << ", ring " << s.ringPos << "/" << s.ringFilled << (s.ringFull ? " full" : "")
            << ", announcedOnce " << s.announcedOnce << ", armed " << s.armed << "}";
    }

    // Expected state both after construction and after reset: off-scale grade 5 with side 0,
    // nothing committed, an empty window, no candidate, and armed for the first announcement.
    const ObservableState constructionState { 5, 0, false, 0.0f, 5, 0, 0, 0, 0, 0, false, false, true };

    // Feeds the same reading `count` times; returns the 1-based updates that asked for an announcement.
    std::vector<int> feed (AlignmentGradeTracker& tracker, float errorUs, int count)
    {
        std::vector<int> announcedAt;

        for (int i = 1; i <= count; ++i)
            if (tracker.update (errorUs, offScaleUs))
                announcedAt.push_back (i);

        return announcedAt;
    }

    // A run through filling, commits in both directions, side changes, held
    // hysteresis, off-scale readings and re-announcements.
    std::vector<float> varietyOfReadings()
    {
        std::vector<float> readings;
        // Appends count copies of one reading, 650 in total; every run is at least 30 long, so the
        // 21-reading median moves fully onto each new value.
        const auto add = [&] (float errorUs, int count) { readings.insert (readings.end(), (size_t) count, errorUs); };

        add (0.0f, 35);   add (50.0f, 60);   add (0.0f, 40);   add (-20.0f, 30);
        add (20.0f, 30);  add (7.9f, 50);    add (8.0f, 60);   add (-120.0f, 60);
        add (3.0f, 100);  add (-160.0f, 60); add (12.0f, 45);  add (0.0f, 80);
        return readings;
    }

    //==============================================================================
    // Every start-up behaviour must hold after a reset exactly as after construction.
    enum class Start { fresh, afterReset };

    AlignmentGradeTracker makeTracker (Start start)
    {
        AlignmentGradeTracker tracker;

        if (start == Start::afterReset)
        {
            feed (tracker, 0.0f, 35);    // announced, disarmed
            feed (tracker, 50.0f, 60);   // grade 3 committed
            feed (tracker, -3.0f, 12);   // grade 0 pending
            // A reset must clear the committed grade, the pending candidate, the window and the
            // disarmed state together, and the shared start-up tests compare the result against a
            // fresh tracker.
            tracker.reset();
        }

        return tracker;
    }

    [[maybe_unused]] void PrintTo (Start start, std::ostream* os) { *os << (start == Start::fresh ? "fresh" : "after reset"); }

    class StartTest : public testing::TestWithParam<Start> {};

    // The name generator gives the suites readable names, Fresh and AfterReset, in place of
    // numeric indices.
    INSTANTIATE_TEST_SUITE_P (AlignmentGradeTracker, StartTest,
                              testing::Values (Start::fresh, Start::afterReset),
                              [] (const auto& info) { return info.param == Start::fresh ? std::string ("Fresh") : std::string ("AfterReset"); });

    TEST_P (StartTest, BeginsOffScaleWithNothingCommitted)
    {
        // The whole observable state must match constructionState, so a reset that leaves any
        // single field behind fails here.
        EXPECT_EQ (observe (makeTracker (GetParam())), constructionState);
    }

    TEST_P (StartTest, TwentyReadingsCommitNothing)
    {
        // Readings with no error, a side, a poor grade, or beyond the off-scale bound still leave
        // the window one slot short of 21, so no median is counted yet.
        for (float errorUs : { 0.0f, -20.0f, 50.0f, 250.0f })
        {
            SCOPED_TRACE (errorUs);
            auto tracker = makeTracker (GetParam());

            EXPECT_TRUE (feed (tracker, errorUs, 20).empty());
            EXPECT_EQ (tracker.grade, 5);
            EXPECT_EQ (tracker.side, 0);
            EXPECT_FALSE (tracker.hasCommittedGrade());
            EXPECT_EQ (tracker.getCandidateCount(), 0);
            EXPECT_EQ (tracker.getRingFilled(), 20);
            EXPECT_FALSE (tracker.isRingFull());
        }
    }

    TEST_P (StartTest, MedianWhileFillingIsTheUpperOfTheMiddleReadings)
    {
        auto tracker = makeTracker (GetParam());

        // Falling readings 99, 98, ...: after k of them the sorted readings run from 100 - k to 99.
        for (int k = 1; k <= 21; ++k)
        {
            // Worked example: after k = 4 readings (99 to 96) the sorted values are 96, 97, 98 and
            // 99, and the expected median is 100 - 4 + 2 = 98, the upper of the middle pair; for
            // odd k it is the exact middle.
            tracker.update ((float) (100 - k), offScaleUs);
            EXPECT_EQ (tracker.getMedianUs(), (float) (100 - k + k / 2)) << "after " << k << " readings";
        }
    }

    TEST_P (StartTest, SteadyZeroCommitsAndAnnouncesOnceOnTheThirtyFifthReading)
    {
        auto tracker = makeTracker (GetParam());

        // The window fills on the 21st reading, which is the first sighting of grade 0; readings
        // 21 to 34 make 14 sightings.
        EXPECT_TRUE (feed (tracker, 0.0f, 34).empty());
        EXPECT_FALSE (tracker.hasCommittedGrade());
        EXPECT_EQ (tracker.getCandidateCount(), 14);

        // The 15th sighting commits grade 0; that commit asks for an announcement and sets the
        // since-announce count to zero.
        EXPECT_TRUE (tracker.update (0.0f, offScaleUs));
        EXPECT_TRUE (tracker.hasCommittedGrade());
        EXPECT_EQ (tracker.grade, 0);
        EXPECT_EQ (tracker.side, 0);
        EXPECT_EQ (tracker.getUpdatesSinceAnnounce(), 0);

        // Staying at grade 0 never announces again. The re-announcement test re-arms the tracker
        // by passing through grade 1 first.
        EXPECT_TRUE (feed (tracker, 0.0f, 200).empty());
        EXPECT_EQ (tracker.grade, 0);
    }

    //==============================================================================
    struct SteadyCase
    {
        const char* name;
        float errorUs;
        int grade, side;
    };

    [[maybe_unused]] void PrintTo (const SteadyCase& c, std::ostream* os) { *os << c.name; }

    class SteadyGradeTest : public testing::TestWithParam<SteadyCase> {};

    // Boundaries read from these cases: below 5 us is grade 0, from 5 grade 1, from 15 grade 2,
    // from 30 grade 3, from 60 grade 4, and from the off-scale bound grade 5. Grades 0 and 1 come
    // with side 0 here even for negative errors.
    INSTANTIATE_TEST_SUITE_P (AlignmentGradeTracker, SteadyGradeTest, testing::Values (
        SteadyCase { "JustBelowFive",       4.99f,   0,  0 },
        SteadyCase { "ExactlyFive",         5.0f,    1,  0 },
        SteadyCase { "MinusFiveHasNoSide", -5.0f,    1,  0 },
        SteadyCase { "ExactlyFifteen",      15.0f,   2,  1 },
        SteadyCase { "MinusFifteen",       -15.0f,   2, -1 },
        SteadyCase { "ExactlyThirty",       30.0f,   3,  1 },
        SteadyCase { "ExactlySixty",        60.0f,   4,  1 },
        SteadyCase { "JustBelowOffScale",   99.99f,  4,  1 },
        SteadyCase { "ExactlyOffScale",     100.0f,  5,  1 },
        SteadyCase { "MinusOffScale",      -100.0f,  5, -1 }),
        [] (const auto& info) { return std::string (info.param.name); });

    TEST_P (SteadyGradeTest, MedianIsGradedWithItsSide)
    {
        const auto& c = GetParam();
        AlignmentGradeTracker tracker;

        const auto announcedAt = feed (tracker, c.errorUs, 35);

        EXPECT_EQ (tracker.getMedianUs(), c.errorUs);
        EXPECT_TRUE (tracker.hasCommittedGrade());
        EXPECT_EQ (tracker.grade, c.grade);
        EXPECT_EQ (tracker.side, c.side);
        // Of these cases only the grade 0 one announces, and it does so on the committing 35th
        // update.
        EXPECT_EQ (announcedAt, c.grade == 0 ? std::vector<int> { 35 } : std::vector<int> {});
    }

    //==============================================================================
    // From a committed steady reading to a new steady reading. The median follows
    // on the 11th new reading, which is the first sighting of the change.
    struct TransitionCase
    {
        const char* name;
        float fromUs;
        int fromGrade, fromSide;
        float toUs;
        int toGrade, toSide;
        int commitsAt;   // update after the switch at which the change is committed; 0 if it is held
    };

    [[maybe_unused]] void PrintTo (const TransitionCase& c, std::ostream* os) { *os << c.name; }

    class TransitionTest : public testing::TestWithParam<TransitionCase> {};

    // Worked bounds: grade 0 tops out at 5 us, so 5 x 1.5 + 0.5 = 8.0 and 7.9 is held; grade 2
    // tops at 30, giving 45.5; grade 4 tops at 100, giving 150.5. A commit at 50 is 10 updates for
    // the median to move plus 40 sightings, and at 25 it is 10 plus 15.
    INSTANTIATE_TEST_SUITE_P (AlignmentGradeTracker, TransitionTest, testing::Values (
        // Worse grades: hysteresis bound (grade top x 1.5 + 0.5), then 40 sightings.
        TransitionCase { "HeldJustBelowEight",        0.0f, 0,  0,    7.9f, 0,  0,  0 },
        TransitionCase { "HeldJustAboveMinusEight",   0.0f, 0,  0,   -7.9f, 0,  0,  0 },
        TransitionCase { "EightLeavesExcellent",      0.0f, 0,  0,    8.0f, 1,  0, 50 },
        TransitionCase { "FiftyFromExcellent",        0.0f, 0,  0,   50.0f, 3,  1, 50 },
        TransitionCase { "MinusFiftyFromExcellent",   0.0f, 0,  0,  -50.0f, 3, -1, 50 },
        TransitionCase { "FairHeldBelowBound",       20.0f, 2,  1,   45.4f, 2,  1,  0 },
        TransitionCase { "FairLeftAtBound",          20.0f, 2,  1,   45.5f, 3,  1, 50 },
        TransitionCase { "SevereHeldBelowBound",     70.0f, 4,  1,  150.4f, 4,  1,  0 },
        TransitionCase { "SevereLeftAtBound",        70.0f, 4,  1,  150.5f, 5,  1, 50 },
        // Better grades and side changes: no hysteresis, 15 sightings.
        TransitionCase { "SideChangeWithinFair",    -20.0f, 2, -1,   20.0f, 2,  1, 25 },
        TransitionCase { "PoorBackToExcellent",      50.0f, 3,  1,    0.0f, 0,  0, 25 },
        TransitionCase { "PoorToFairOtherSide",      50.0f, 3,  1,  -20.0f, 2, -1, 25 },
        TransitionCase { "OffScaleToSevere",        300.0f, 5,  1,   99.0f, 4,  1, 25 }),
        [] (const auto& info) { return std::string (info.param.name); });

    TEST_P (TransitionTest, ChangeIsHeldOrCommittedAfterItsDwell)
    {
        const auto& c = GetParam();
        AlignmentGradeTracker tracker;
        feed (tracker, c.fromUs, 35);
        ASSERT_TRUE (tracker.hasCommittedGrade());
        ASSERT_EQ (tracker.grade, c.fromGrade);
        ASSERT_EQ (tracker.side, c.fromSide);

        // Held cases run 200 updates to show the change never commits; committed cases run 20 past
        // the commit to show the new grade sticks.
        const int updates = c.commitsAt > 0 ? c.commitsAt + 20 : 200;

        for (int i = 1; i <= updates; ++i)
        {
            SCOPED_TRACE ("update " + std::to_string (i) + " after the switch");
            tracker.update (c.toUs, offScaleUs);

            // After ten new readings the window still holds eleven old ones, so the old value
            // stays the median until the 11th update.
            EXPECT_EQ (tracker.getMedianUs(), i < 11 ? c.fromUs : c.toUs);

            const bool committed = c.commitsAt > 0 && i >= c.commitsAt;
            EXPECT_EQ (tracker.grade, committed ? c.toGrade : c.fromGrade);
            EXPECT_EQ (tracker.side, committed ? c.toSide : c.fromSide);

            const bool pending = c.commitsAt > 0 && i >= 11 && i < c.commitsAt;
            // The count is 1 at the 11th update and rises by one each update; it is 0 again once
            // the change commits, and stays 0 for a held change.
            EXPECT_EQ (tracker.getCandidateCount(), pending ? i - 10 : 0);
        }
    }

    TEST (AlignmentGradeTracker, DifferingMedianRestartsThePendingChange)
    {
        AlignmentGradeTracker tracker;
        feed (tracker, 0.0f, 35);

        // Leaves the last 21 readings as one 50, ten 0 and ten 50: the median just tips to 50.
        feed (tracker, 50.0f, 1);
        feed (tracker, 0.0f, 10);
        feed (tracker, 50.0f, 10);
        ASSERT_EQ (tracker.getMedianUs(), 50.0f);
        ASSERT_EQ (tracker.getCandidateGrade(), 3);
        // This median of 50 is the first sighting of grade 3, since every earlier median was 0.
        ASSERT_EQ (tracker.getCandidateCount(), 1);

        feed (tracker, 20.0f, 1);    // the oldest 50 leaves: median 20, a different grade
        EXPECT_EQ (tracker.getMedianUs(), 20.0f);
        EXPECT_EQ (tracker.getCandidateGrade(), 2);
        // The candidate grade changed, so the count starts again at 1 instead of going on to 2.
        EXPECT_EQ (tracker.getCandidateCount(), 1);

        feed (tracker, 50.0f, 1);    // a 0 leaves: median 50 again, counted from 1
        EXPECT_EQ (tracker.getMedianUs(), 50.0f);
        EXPECT_EQ (tracker.getCandidateGrade(), 3);
        EXPECT_EQ (tracker.getCandidateCount(), 1);

        // These are sightings 2 to 39. Grade 3 is worse than 0 and needs 40, so the committed
        // grade is still 0.
        feed (tracker, 50.0f, 38);
        EXPECT_EQ (tracker.grade, 0);
        // The 40th consecutive sighting commits grade 3 on side 1.
        feed (tracker, 50.0f, 1);
        EXPECT_EQ (tracker.grade, 3);
        EXPECT_EQ (tracker.side, 1);
    }

    //==============================================================================
    TEST (AlignmentGradeTracker, ReannouncementWaitsSixtyUpdatesAfterTheLastOne)
    {
        AlignmentGradeTracker tracker;
        std::vector<float> history;
        std::vector<int> announcedAt;

        // Keeps every reading so repeatLeaving can look 21 back, and logs each announcing update
        // by its 1-based position.
        const auto feedOne = [&] (float errorUs)
        {
            history.push_back (errorUs);
            if (tracker.update (errorUs, offScaleUs))
                announcedAt.push_back ((int) history.size());
        };

        // Repeating the reading that leaves the 21-reading window keeps the median where it is.
        const auto repeatLeaving = [&] { feedOne (history[history.size() - 21]); };

        // Grade 0 with 10 of the last 21 readings at 10 us: one more tips the median.
        for (int i = 0; i < 15; ++i) feedOne (0.0f);
        for (int i = 0; i < 10; ++i) feedOne (10.0f);
        for (int i = 0; i < 10; ++i) feedOne (0.0f);
        // At update 35 the window holds readings 15 to 35, eleven zeros and ten tens, so the
        // median is 0 and grade 0 has just committed and announced.
        ASSERT_EQ (tracker.grade, 0);
        ASSERT_EQ (announcedAt, std::vector<int> { 35 });

        feedOne (10.0f);                               // update 36: first sighting of grade 1
        EXPECT_EQ (tracker.getMedianUs(), 10.0f);
        while (history.size() < 74) repeatLeaving();
        // Repeating each leaving reading keeps eleven tens in the window. Updates 37 to 74 are
        // therefore sightings 2 to 39 of grade 1, one short of the 40 a worse grade needs.
        EXPECT_EQ (tracker.grade, 0);
        repeatLeaving();                               // update 75: 40th sighting
        EXPECT_EQ (tracker.grade, 1);
        // Committing a grade other than 0 re-arms the announcement.
        EXPECT_TRUE (tracker.isArmed());

        while (history.size() < 77) repeatLeaving();
        feedOne (0.0f);                                // update 78: first sighting of grade 0 again
        // The median reads 0, so the new 0 displaced a 10 and the window now holds eleven zeros;
        // going back to a better grade needs only 15 sightings.
        EXPECT_EQ (tracker.getMedianUs(), 0.0f);
        while (history.size() < 92) repeatLeaving();   // update 92: 15th sighting, 57 after the announcement
        EXPECT_EQ (tracker.grade, 0);
        // 92 - 35 = 57: the since-announce count kept running through the grade 1 period.
        EXPECT_EQ (tracker.getUpdatesSinceAnnounce(), 57);
        EXPECT_TRUE (tracker.isArmed());

        while (history.size() < 200) repeatLeaving();
        EXPECT_EQ (tracker.grade, 0);
        // Grade 0 committed at update 92 but is announced at 95, the first update 60 after the
        // announcement at 35.
        EXPECT_EQ (announcedAt, (std::vector<int> { 35, 95 }));
    }

    //==============================================================================
    TEST (AlignmentGradeTracker, NonFiniteReadingsChangeNothing)
    {
        // A bad reading is fed before each good one, so a non-finite value reaches every state the
        // sequence passes through.
        const auto readings = varietyOfReadings();

        for (float bad : { std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() })
        {
            SCOPED_TRACE (bad);
            AlignmentGradeTracker clean, disturbed;

            for (size_t i = 0; i < readings.size(); ++i)
            {
                SCOPED_TRACE ("reading " + std::to_string (i + 1));
                const auto before = observe (disturbed);
                // A non-finite reading must return false and leave every observable field, window
                // position included, as it was.
                EXPECT_FALSE (disturbed.update (bad, offScaleUs));
                ASSERT_EQ (observe (disturbed), before);

                // The stored readings are compared through everything they later produce.
                ASSERT_EQ (disturbed.update (readings[i], offScaleUs), clean.update (readings[i], offScaleUs));
                ASSERT_EQ (observe (disturbed), observe (clean));
            }
        }
    }

    TEST (AlignmentGradeTracker, UpdateAllocatesNothing)
    {
        // Writing the block's address to a volatile static gives the allocation an observable use,
        // so the check below can show the counter really counts.
        static void* volatile escapedBlock = nullptr;
        {
            AllocationCounter::Scope scope;
            auto* probe = new std::vector<float> (64);
            escapedBlock = probe->data();
            delete probe;
        }
        ASSERT_NE (escapedBlock, nullptr);
        ASSERT_GE (AllocationCounter::count(), 1u) << "the counter must see allocations";

        const auto readings = varietyOfReadings();
        AlignmentGradeTracker tracker;
        int announcements = 0;
        {
            AllocationCounter::Scope scope;

            // Twenty passes of the 650 readings, each reading followed by a NaN and each pass
            // ending in a reset, so the reset path is counted as well.
            for (int pass = 0; pass < 20; ++pass)
            {
                for (float errorUs : readings)
                {
                    announcements += tracker.update (errorUs, offScaleUs) ? 1 : 0;
                    tracker.update (std::numeric_limits<float>::quiet_NaN(), offScaleUs);
                }

                tracker.reset();
            }
        }
        EXPECT_EQ (AllocationCounter::count(), 0u);
        // Guards against a vacuous pass: the readings must really drive announcements while
        // nothing is allocated.
        EXPECT_GT (announcements, 0);
    }

    //==============================================================================
    TEST (AlignmentGradeTracker, GradeNames)
    {
        // Every value outside 0 to 4, including -1, 6 and both int extremes, must map to the same
        // name as grade 5.
        const struct { int grade; const char* name; } cases[] = {
            { 0, "Excellent alignment" },
            { 1, "Good alignment" },
            { 2, "Fair alignment" },
            { 3, "Poor alignment" },
            { 4, "Severe alignment error" },
            { 5, "Off-scale" },
            { -1, "Off-scale" },
            { 6, "Off-scale" },
            { INT_MIN, "Off-scale" },
            { INT_MAX, "Off-scale" },
        };

        for (const auto& c : cases)
            EXPECT_STREQ (getGradeName (c.grade), c.name) << "grade " << c.grade;
    }
}
