/*
 * Tests how each tick of the calibration window's timer turns processor state into the status
 * line, the error readout, the calibrate button's text and spoken announcements. The
 * CalibrationWindow fixture, named EditorTimer here, supplies open, close, tick, tickMeasuring,
 * press and addPoint, and collects announcements in osaraTexts and frameworkTexts. Most tests set
 * the processor's fields directly and tick by hand. One test lets the editor's own timer run in
 * real time, and the last feeds audio through processBlock so that real measurements reach the
 * grade tracker.
 */
#include "CalibrationWindowFixture.h"
#include "DelayedMultiTone.h"
#include "SeededNoise.h"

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
    // These are set before open(), yet the readout stays "Error: --" until the first tick replaces
    // it.
    processor.errorUs = 12.0f;
    processor.azimuthCalibrated = true;
    processor.targetDelayUs = 187.5f;
    processor.toneGateOpen = true;
    auto& window = open();
    EXPECT_EQ (readout(), "Error: --");

    // The status line shows the calibration from the start.
    EXPECT_EQ (status(), "Calibrated: correct azimuth reads 187.5 us");

    // Real time is the point here: the timer the window starts itself, while the audio
    // thread goes on measuring. A loaded machine may be slow to deliver the first tick,
    // so wait for it generously.
    Access::timer (window).startTimer (50);
    // The loop gives up after five real seconds, but it ends as soon as any tick has rewritten the
    // readout.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 5000.0;

    while (readout() == "Error: --" && juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        publish (MeasurementSnapshot {});
        pumpMessagesFor (10);
    }

    EXPECT_EQ (status(), "Calibrated: correct azimuth reads 187.5 us");
    // The first tick prints errorUs to one decimal. The grade stays "Off-scale" because the
    // tracker has nowhere near enough readings to commit to one.
    EXPECT_EQ (readout(), "Error: 12.0 us  (Off-scale)");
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

    // The tiny values show the rounding: a -0.04 us target prints as "-0.0", and an error of 0.04
    // prints as "0.0". While calibrating, the readout drops the grade and shows "calibrating"
    // instead.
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

        // Each case opens and closes its own window, so no grade or label text carries over into
        // the next case.
        open();
        tickMeasuring();
        EXPECT_EQ (status(), c.status);
        EXPECT_EQ (readout(), c.readout);

        // Every tick writes both lines afresh, whatever was put there in between.
        Access::statusLabel (*editor).setText ("something else", juce::dontSendNotification);
        tickMeasuring();
        EXPECT_EQ (status(), c.status);
        // Ticks on their own record no sweep point in any case, even the calibrating one.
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

    // Grades 0 to 4 have names, while 5, 9 and -1 all read "Off-scale". Only the sign of side
    // matters: -3 reads left and 2 reads right, and zero adds no side at all.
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

    // A negative error names the left side and a positive one the right. The Good case at -10 us
    // carries no side, and only the Excellent grade is spoken, with a closing period.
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

        // One reading short of settling, the tracker has committed nothing: the readout still says
        // Off-scale and nothing has been spoken.
        tickMeasuring (ticksToSettle - 1);
        EXPECT_EQ (readout(), "Error: " + juce::String (c.errorUs, 1) + " us  (Off-scale)");
        EXPECT_TRUE (osaraTexts().empty());

        tickMeasuring();
        EXPECT_EQ (readout(), c.settledReadout);
        EXPECT_EQ (osaraTexts(), c.spoken);

        // Holding the grade says nothing more.
        tickMeasuring (200);
        EXPECT_EQ (readout(), c.settledReadout);
        EXPECT_EQ (osaraTexts(), c.spoken);

        // A tick while calibrating forgets the grade.
        processor.calibrating = true;
        tick();
        // After the reset the grade is 5, which prints as Off-scale, and the median ring is empty.
        // That is why the next measuring tick shows Off-scale again instead of the old grade.
        EXPECT_EQ (Access::gradeTracker (*editor).grade, 5);
        EXPECT_EQ (Access::gradeTracker (*editor).getRingFilled(), 0);
        processor.calibrating = false;
        tickMeasuring();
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

    // "Enough" needs at least 40 samples and at least 150 us of range together: 40 samples over
    // 149.99 us falls short, and so do 39 samples over 150 us. Progress is spoken by 50 us step,
    // so 149.99 us announces the 100 step and 49.5 us announces nothing.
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
        // Each case starts a fresh sweep. Clearing the texts drops the start announcement, so only
        // progress speech is compared.
        press();
        ASSERT_TRUE (processor.calibrating);
        osaraTexts().clear();

        // The points are spread evenly from 0, and the last one is exactly rangeUs, so the swept
        // range equals rangeUs. For example, 2 points at 49.5 give delays of 0 and 49.5.
        for (int i = 0; i < c.points; ++i)
            addPoint (i == c.points - 1 ? c.rangeUs : c.rangeUs * static_cast<float> (i) / static_cast<float> (c.points));

        tick();
        EXPECT_EQ (status(), c.status);
        EXPECT_EQ (osaraTexts(), c.spoken);

        // The second press ends this sweep, so the next case begins from zero points and zero
        // announced progress.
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

    // Thirty-six points at 100 us bring the count from 3 to 39 without widening the 0 to 175 us
    // range.
    std::vector<float> fill (36, 100.0f);

    // Reaching the 40th sample speaks nothing, because no new 50 us step was passed. The 200 step
    // is only reached at exactly 200 us, not at 199.99.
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
        // errorUs is never set in this test, and while calibrating the grade is replaced by
        // "calibrating" at every tick.
        EXPECT_EQ (readout(), "Error: 0.0 us  (calibrating)");
    }

    // The processor, not the window, remembers the last step spoken. That is why a reopened window
    // does not speak a step again.
    EXPECT_EQ (processor.lastAnnouncedSweepUs, 200.0f);
    EXPECT_TRUE (frameworkTexts().empty());
}

TEST_F (EditorTimer, AWindowOpenedAgainDuringASweepCarriesItOn)
{
    constexpr double trueTargetUs = 47.0;
    processor.prepareToPlay (testRate, 512);
    open();
    const double pressMs = juce::Time::getMillisecondCounterHiRes();
    press();
    ASSERT_EQ (buttonText(), "Finish calibration");

    // Half the sweep in the first window; then the host closes it and opens a new one.
    turnScrew (0, 60, trueTargetUs);
    const juce::String halfWayStatus ("Calibrating: swept 295 us, 60 samples - enough, finish when ready");
    EXPECT_EQ (status(), halfWayStatus);
    close();

    // The new window reads the running sweep back from the processor and restores both the button
    // text and the status line on opening.
    open();
    EXPECT_EQ (buttonText(), "Finish calibration");
    EXPECT_EQ (status(), halfWayStatus);

    // Nothing new measured meanwhile: the last snapshot gives no second point.
    tick (10);
    EXPECT_EQ (pointCount(), 60u);
    EXPECT_EQ (status(), halfWayStatus);

    turnScrew (60, 121, trueTargetUs);
    EXPECT_EQ (status(), "Calibrating: swept 600 us, 121 samples - enough, finish when ready");

    // The sweep's clock ran on across the reopening: point n was taken 0.3 (n + 1)
    // sweep-seconds after the press, plus the real time the test had taken by then.
    const double realSeconds = (juce::Time::getMillisecondCounterHiRes() - pressMs) * 0.001;
    const auto& times = processor.sweepSolver.pointTimes;
    ASSERT_EQ (times.size(), 121u);

    for (size_t n = 0; n < times.size(); ++n)
    {
        // Removing the sweep-seconds, for example 0.3 for point 0 and 0.6 for point 1, must leave
        // a real-time part between zero and the total elapsed time.
        const double realSecondsAtPoint = times[n] - 0.3 * static_cast<double> (n + 1);
        EXPECT_GE (realSecondsAtPoint, 0.0) << "point " << n;
        EXPECT_LE (realSecondsAtPoint, realSeconds) << "point " << n;
    }

    // Each step spoken once in the whole sweep, whichever window was open.
    Texts expected { "Calibrating. Turn the azimuth control slowly across its whole range, then press finish." };
    const auto progress = sweepProgressTexts();
    expected.insert (expected.end(), progress.begin(), progress.end());
    EXPECT_EQ (osaraTexts(), expected);

    // The new window's press finishes the sweep and calibrates.
    const auto expectedResult = processor.sweepSolver.solveSweep();
    ASSERT_TRUE (expectedResult.ok) << expectedResult.message;
    press();
    EXPECT_FALSE (processor.calibrating);
    EXPECT_EQ (buttonText(), "Calibrate this tape");
    EXPECT_TRUE (processor.azimuthCalibrated.load());
    EXPECT_EQ (processor.targetDelayUs.load(), expectedResult.targetDelayUs);
    // Besides matching the solver exactly, the target must land near the true 47 us, within the
    // solver's own spread or 2 us, whichever is larger.
    EXPECT_NEAR (expectedResult.targetDelayUs, trueTargetUs, std::max (2.0f, expectedResult.plusMinusUs));
    EXPECT_EQ (osaraTexts().back(), Access::describeSweepResult (expectedResult).toStdString());
}

TEST_F (EditorTimer, GradesOnlyATrustworthyFreshMeasurement)
{
    // The host plays 50 ms of audio between ticks, in 480-sample blocks; the deck's
    // right channel leads by 40 us, which a calibration has made the target.
    constexpr int samplesPerTick = 2400;
    constexpr int samplesPerBlock = 480;
    constexpr double deckDelayUs = 40.0;

    enum class Input { silence, unrelatedNoise, alignedDeck, hostStopped };

    struct Phase
    {
        const char* name;
        Input input;
        int ticks;
        const char* grade;    // the readout's grade after the last tick; null: "Error: --"
        Texts spoken;
    };

    // Silence and unrelated noise must never produce a readout, only "Error: --". The aligned deck
    // settles to Excellent, which is spoken once. When the reading goes stale, the readout falls
    // back to "Error: --", and on resuming the tracker starts over from Off-scale.
    const Phase phases[] = {
        { "digital silence", Input::silence, 60, nullptr, {} },
        { "two unrelated channels", Input::unrelatedNoise, 80, nullptr, {} },
        { "the aligned deck, settled", Input::alignedDeck, 80, "Excellent alignment", { "Excellent alignment." } },
        // Many hosts stop calling processBlock when the transport stops: the last
        // reading stands still, and after half a second it no longer counts.
        { "host stopped, at once", Input::hostStopped, 1, "Excellent alignment", {} },
        { "host stopped, half a second on", Input::hostStopped, 1, nullptr, {} },
        { "host resumed, first tick", Input::alignedDeck, 1, "Off-scale", {} },
        { "host resumed, settled", Input::alignedDeck, 80, "Excellent alignment", { "Excellent alignment." } },
    };

    processor.prepareToPlay (testRate, samplesPerBlock);
    // With the target set to the deck's own 40 us lead, the error measured on the aligned deck
    // should be near zero.
    processor.applyCalibration (static_cast<float> (deckDelayUs));
    open();

    DelayedMultiTone deck (testRate, deckDelayUs);
    // Two different seeds give the channels noise that does not match, so nothing between them
    // should measure as a delay.
    SeededNoise leftNoise (11), rightNoise (29);
    juce::AudioBuffer<float> buffer (2, samplesPerBlock);
    juce::MidiBuffer midi;

    for (const auto& phase : phases)
    {
        SCOPED_TRACE (phase.name);
        osaraTexts().clear();

        // Only the second stopped phase sleeps, 510 ms, which is just past the half second after
        // which the last reading no longer counts.
        if (phase.input == Input::hostStopped && phase.grade == nullptr)
            juce::Thread::sleep (510);

        for (int t = 0; t < phase.ticks; ++t)
        {
            // In the stopped phases no audio is processed, so each tick sees the snapshot from the
            // last block played.
            for (int done = 0; phase.input != Input::hostStopped && done < samplesPerTick; done += samplesPerBlock)
            {
                auto* left = buffer.getWritePointer (0);
                auto* right = buffer.getWritePointer (1);

                for (int i = 0; i < samplesPerBlock; ++i)
                {
                    // The buffer is rewritten with zeros or noise on every block. In the deck
                    // phase, fill then writes the deck's two channels into it.
                    left[i] = phase.input == Input::unrelatedNoise ? 0.3f * leftNoise.next() : 0.0f;
                    right[i] = phase.input == Input::unrelatedNoise ? 0.3f * rightNoise.next() : 0.0f;
                }

                if (phase.input == Input::alignedDeck)
                    deck.fill (left, right, samplesPerBlock);

                processor.processBlock (buffer, midi);
            }

            tick();
        }

        if (phase.grade == nullptr)
        {
            EXPECT_EQ (readout(), "Error: --");
        }
        else
        {
            const auto shown = readout();
            EXPECT_TRUE (shown.startsWith ("Error: ") && shown.endsWith (juce::String (" us  (") + phase.grade + ")")) << shown;
            // A graded readout must also show an error under 5 us, since the deck's lead equals
            // the calibrated target.
            EXPECT_LT (std::abs (shown.fromFirstOccurrenceOf ("Error: ", false, false).getFloatValue()), 5.0f) << shown;
        }

        EXPECT_EQ (osaraTexts(), phase.spoken);
    }

    EXPECT_TRUE (frameworkTexts().empty());
}
