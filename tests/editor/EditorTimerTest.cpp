#include "CalibrationWindowFixture.h"

#include <gtest/gtest.h>

using EditorTimer = CalibrationWindow;

namespace
{
// Readings the grade tracker needs before it commits a grade: a full median ring,
// then the dwell.
constexpr int ticksToSettle = AlignmentGradeTracker::ringSize + AlignmentGradeTracker::betterDwell - 1;
} // namespace

//==============================================================================
TEST_F (EditorTimer, FirstTickOfTheRunningTimerReplacesTheOpeningTexts)
{
    processor.errorUs = 12.0f;
    auto& window = open();
    EXPECT_EQ (readout(), "Error: --");

    // Real time is the point here: the timer the window starts itself. A loaded
    // machine may be slow to deliver the first tick, so wait for it generously.
    Access::timer (window).startTimer (50);
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 5000.0;

    while (readout() == "Error: --" && juce::Time::getMillisecondCounterHiRes() < deadline)
        pumpMessagesFor (10);

    EXPECT_EQ (readout(), "Error: 12.0 us  (Off-scale)");
    EXPECT_EQ (status(), "Not calibrated - aiming at zero delay");
    EXPECT_TRUE (osaraTexts().empty());
    EXPECT_TRUE (frameworkTexts().empty());
}

TEST_F (EditorTimer, StatusAndReadoutFollowTheProcessorAtEveryTick)
{
    struct Case
    {
        const char* name;
        bool calibrating;
        bool calibrated;
        float targetUs;
        float errorUs;
        const char* status;
        const char* readout;
    };

    const Case cases[] = {
        { "idle", false, false, 0.0f, 12.0f, "Not calibrated - aiming at zero delay", "Error: 12.0 us  (Off-scale)" },
        { "calibrated", false, true, 187.5f, -42.0f, "Calibrated: correct azimuth reads 187.5 us", "Error: -42.0 us  (Off-scale)" },
        { "tiny negative target", false, true, -0.04f, 0.04f, "Calibrated: correct azimuth reads -0.0 us", "Error: 0.0 us  (Off-scale)" },
        { "calibrating, nothing recorded", true, true, 187.5f, -0.04f, "Calibrating: swept 0 us, 0 samples", "Error: -0.0 us  (calibrating)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        processor.calibrating = c.calibrating;
        processor.azimuthCalibrated = c.calibrated;
        processor.targetDelayUs = c.targetUs;
        processor.errorUs = c.errorUs;

        open();
        tick();
        EXPECT_EQ (status(), c.status);
        EXPECT_EQ (readout(), c.readout);

        // Every tick writes both lines afresh, whatever was put there in between.
        Access::statusLabel (*editor).setText ("something else", juce::dontSendNotification);
        tick();
        EXPECT_EQ (status(), c.status);
        EXPECT_EQ (pointCount(), 0u);
        close();
    }

    EXPECT_TRUE (osaraTexts().empty());
    EXPECT_TRUE (frameworkTexts().empty());
}

TEST_F (EditorTimer, GradeDescriptionsCarryTheSide)
{
    struct Case
    {
        int grade;
        int side;
        const char* description;
    };

    const Case cases[] = {
        { 0, 0, "Excellent alignment" },
        { 1, 0, "Good alignment" },
        { 2, -1, "Fair alignment, left side" },
        { 3, 1, "Poor alignment, right side" },
        { 4, -3, "Severe alignment error, left side" },
        { 5, 0, "Off-scale" },
        { 5, 2, "Off-scale, right side" },
        { 9, 0, "Off-scale" },
        { -1, -1, "Off-scale, left side" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (Access::describeGrade (c.grade, c.side), c.description) << c.grade << ", " << c.side;
}

TEST_F (EditorTimer, ReadoutShowsOffScaleUntilTheTrackerSettlesAndSpeaksOnlyExcellence)
{
    struct Case
    {
        float errorUs;
        const char* settledReadout;
        std::vector<std::string> spoken;
    };

    const Case cases[] = {
        { -40.0f, "Error: -40.0 us  (Poor alignment, left side)", {} },
        { 20.0f, "Error: 20.0 us  (Fair alignment, right side)", {} },
        { -10.0f, "Error: -10.0 us  (Good alignment)", {} },
        { 3.0f, "Error: 3.0 us  (Excellent alignment)", { "Excellent alignment." } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.errorUs);
        osaraTexts().clear();
        processor.errorUs = c.errorUs;
        open();

        tick (ticksToSettle - 1);
        EXPECT_EQ (readout(), "Error: " + juce::String (c.errorUs, 1) + " us  (Off-scale)");
        EXPECT_TRUE (osaraTexts().empty());

        tick();
        EXPECT_EQ (readout(), c.settledReadout);
        EXPECT_EQ (osaraTexts(), c.spoken);

        // Holding the grade says nothing more.
        tick (200);
        EXPECT_EQ (readout(), c.settledReadout);
        EXPECT_EQ (osaraTexts(), c.spoken);

        // A tick while calibrating forgets the grade.
        processor.calibrating = true;
        tick();
        EXPECT_EQ (Access::gradeTracker (*editor).grade, 5);
        EXPECT_EQ (Access::gradeTracker (*editor).getRingFilled(), 0);
        processor.calibrating = false;
        tick();
        EXPECT_EQ (readout(), "Error: " + juce::String (c.errorUs, 1) + " us  (Off-scale)");
        close();
    }

    EXPECT_TRUE (frameworkTexts().empty());
}

TEST_F (EditorTimer, EnoughNeedsBothRangeAndPoints)
{
    processor.prepareToPlay (testRate, 512);
    open();

    struct Case
    {
        int points;
        float rangeUs;
        const char* status;
        std::vector<std::string> spoken;
    };

    const Case cases[] = {
        { 0, 0.0f, "Calibrating: swept 0 us, 0 samples", {} },
        { 2, 49.5f, "Calibrating: swept 49.5 us, 2 samples", {} },
        { 40, 149.99f, "Calibrating: swept 149.99 us, 40 samples", { "Swept 100 microseconds. Keep turning." } },
        { 39, 150.0f, "Calibrating: swept 150 us, 39 samples", { "Swept 150 microseconds. Keep turning." } },
        { 40, 150.0f, "Calibrating: swept 150 us, 40 samples - enough, finish when ready",
          { "Swept 150 microseconds. Enough range - keep going or finish." } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.status);
        press();
        ASSERT_TRUE (processor.calibrating);
        osaraTexts().clear();

        for (int i = 0; i < c.points; ++i)
            addPoint (i == c.points - 1 ? c.rangeUs : c.rangeUs * static_cast<float> (i) / static_cast<float> (c.points));

        tick();
        EXPECT_EQ (status(), c.status);
        EXPECT_EQ (osaraTexts(), c.spoken);

        press();
        ASSERT_FALSE (processor.calibrating);
    }
}

TEST_F (EditorTimer, ProgressIsSpokenOncePerStepReached)
{
    processor.prepareToPlay (testRate, 512);
    open();
    press();
    osaraTexts().clear();

    struct Step
    {
        std::vector<float> newPointsUs;
        const char* status;
        std::vector<std::string> spoken;
    };

    std::vector<float> fill (36, 100.0f);

    const Step steps[] = {
        { {}, "Calibrating: swept 0 us, 0 samples", {} },
        { { 0.0f, 30.0f }, "Calibrating: swept 30 us, 2 samples", {} },
        // Past 50, 100 and 150 at once: only the highest step is spoken.
        { { 175.0f }, "Calibrating: swept 175 us, 3 samples", { "Swept 150 microseconds. Keep turning." } },
        { fill, "Calibrating: swept 175 us, 39 samples", {} },
        // Enough points, but still the same step: only the status line changes.
        { { 100.0f }, "Calibrating: swept 175 us, 40 samples - enough, finish when ready", {} },
        { { 199.99f }, "Calibrating: swept 199.99 us, 41 samples - enough, finish when ready", {} },
        { { 200.0f }, "Calibrating: swept 200 us, 42 samples - enough, finish when ready",
          { "Swept 200 microseconds. Enough range - keep going or finish." } },
        { {}, "Calibrating: swept 200 us, 42 samples - enough, finish when ready", {} },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.status);
        osaraTexts().clear();

        for (auto delayUs : step.newPointsUs)
            addPoint (delayUs);

        tick();
        EXPECT_EQ (status(), step.status);
        EXPECT_EQ (osaraTexts(), step.spoken);
        EXPECT_EQ (readout(), "Error: 0.0 us  (calibrating)");
    }

    EXPECT_EQ (Access::lastAnnouncedSweepUs (*editor), 200.0f);
    EXPECT_TRUE (frameworkTexts().empty());
}

TEST_F (EditorTimer, WindowOpenedDuringASweepGoesOnFeedingIt)
{
    processor.prepareToPlay (testRate, 512);
    open();
    press();
    ASSERT_EQ (buttonText(), "Finish calibration");

    // The first window takes two points a sweep-second apart.
    for (float delayUs : { 10.0f, 70.0f })
    {
        publish (deckSnapshot (delayUs, 0.0));
        letSweepTimePass (0.3);
        tick();
    }

    ASSERT_EQ (pointCount(), 2u);
    EXPECT_EQ (status(), "Calibrating: swept 60 us, 2 samples");

    // A snapshot offered again within a quarter of a second is refused.
    tick();
    EXPECT_EQ (pointCount(), 2u);
    close();

    osaraTexts().clear();
    open();
    EXPECT_EQ (buttonText(), "Calibrate this tape");
    EXPECT_EQ (Access::calibrationStartMs (*editor), 0.0);

    // The new window counts seconds from the counter's origin, far beyond the sweep's
    // last point, so its first offer is taken, and it speaks the current step again.
    publish (deckSnapshot (85.0f, 0.0));
    tick();
    EXPECT_EQ (pointCount(), 3u);
    EXPECT_EQ (status(), "Calibrating: swept 75 us, 3 samples");
    EXPECT_EQ (osaraTexts(), (Texts { "Swept 50 microseconds. Keep turning." }));
    EXPECT_NEAR (processor.sweepSolver.pointTimes.back(), juce::Time::getMillisecondCounterHiRes() * 0.001, 1.0);

    // Its press finishes the running sweep.
    press();
    EXPECT_FALSE (processor.calibrating);
    EXPECT_EQ (buttonText(), "Calibrate this tape");
    EXPECT_EQ (osaraTexts().back(),
               "Calibration failed: not enough of the sweep was usable. Swept 75 microseconds over 3 samples. Nothing changed.");
}
