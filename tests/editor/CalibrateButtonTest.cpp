#include "CalibrationWindowFixture.h"

#include <gtest/gtest.h>

#include <cmath>

using CalibrateButton = CalibrationWindow;

namespace
{
const char* const startText = "Calibrating. Turn the azimuth control slowly across its whole range, then press finish.";
const char* const cannotText = "Cannot calibrate yet - start playback first.";

// Builds a successful result; the point count and swept range are fixed because the success text
// does not report them.
SweepResult succeeded (float targetUs, float plusMinusUs)
{
    SweepResult r;
    r.ok = true;
    r.targetDelayUs = targetUs;
    r.plusMinusUs = plusMinusUs;
    r.pointsUsed = 120;
    r.sweptUs = 600.0f;
    return r;
}

// Builds a failure carrying only the fields a failure text reports: the message, the range swept
// and the number of points.
SweepResult failed (const char* message, float sweptUs, int pointsUsed)
{
    SweepResult r;
    r.message = message;
    r.sweptUs = sweptUs;
    r.pointsUsed = pointsUsed;
    return r;
}
} // namespace

//==============================================================================
TEST_F (CalibrateButton, ResultTexts)
{
    struct Case
    {
        SweepResult result;
        const char* text;
    };

    // The rows show the rounding. The target has one decimal, so -0.04 keeps its sign as -0.0. The
    // margin has up to three decimals with trailing zeros dropped, so 187.34567 becomes 187.346
    // and 6.0 becomes 6. Failure ranges keep two decimals (123.25) or none (0).
    const Case cases[] = {
        { succeeded (187.5f, 6.0f), "Calibrated. Correct azimuth is at 187.5 us, plus or minus 6. Now align until the tone peaks." },
        { succeeded (-0.04f, 6.0f), "Calibrated. Correct azimuth is at -0.0 us, plus or minus 6. Now align until the tone peaks." },
        { succeeded (12.0f, 187.34567f), "Calibrated. Correct azimuth is at 12.0 us, plus or minus 187.346. Now align until the tone peaks." },
        { succeeded (-42.0f, 0.5f), "Calibrated. Correct azimuth is at -42.0 us, plus or minus 0.5. Now align until the tone peaks." },
        { failed ("not enough of the sweep was usable", 123.25f, 17),
          "Calibration failed: not enough of the sweep was usable. Swept 123.25 microseconds over 17 samples. Nothing changed." },
        { failed ("the azimuth control was not turned far enough", 0.0f, 0),
          "Calibration failed: the azimuth control was not turned far enough. Swept 0 microseconds over 0 samples. Nothing changed." },
    };

    for (const auto& c : cases)
        EXPECT_EQ (Access::describeSweepResult (c.result), c.text);
}

TEST_F (CalibrateButton, PressesBeforePlaybackStartAndFinishWithAFailure)
{
    // The framework's announcement speaks when OSARA is absent.
    processor.osaraOutputMessage = nullptr;
    // The window opens before any prepareToPlay, so the processor has no analysis bands and a
    // press cannot start a sweep.
    open();

    // Nothing prepared yet: no bands, nothing starts, the text is spoken once.
    press();
    EXPECT_EQ (status(), cannotText);
    EXPECT_EQ (buttonText(), "Calibrate this tape");
    EXPECT_FALSE (processor.calibrating);
    EXPECT_EQ (processor.calibrationStartMs, 0.0);
    EXPECT_EQ (processor.lastAnnouncedSweepUs, -1.0f);
    EXPECT_EQ (frameworkTexts(), (Texts { cannotText }));

    // A tick rewrites the status from the processor's state. The second press below still adds no
    // announcement, so an unchanged text is not spoken a second time.
    tick();
    EXPECT_EQ (status(), "Not calibrated - aiming at zero delay");
    press();
    EXPECT_EQ (status(), cannotText);
    EXPECT_EQ (frameworkTexts(), (Texts { cannotText }));

    // Once prepared, a press starts a sweep; an earlier result stays meanwhile.
    processor.prepareToPlay (testRate, 512);
    // A saved target and a leftover sweep-announcement mark; the press must keep the first and
    // reset the second to -1.
    processor.applyCalibration (42.5f);
    processor.lastAnnouncedSweepUs = 300.0f;

    // Bracketing the press with the clock checks that the sweep's start time is taken during the
    // press.
    const double before = juce::Time::getMillisecondCounterHiRes();
    press();
    const double after = juce::Time::getMillisecondCounterHiRes();

    EXPECT_TRUE (processor.calibrating);
    EXPECT_EQ (status(), startText);
    EXPECT_EQ (buttonText(), "Finish calibration");
    EXPECT_GE (processor.calibrationStartMs, before);
    EXPECT_LE (processor.calibrationStartMs, after);
    EXPECT_EQ (processor.lastAnnouncedSweepUs, -1.0f);
    EXPECT_EQ (frameworkTexts(), (Texts { cannotText, startText }));

    // A sweep too short to solve.
    for (int i = 0; i < 17; ++i)
        addPoint (i == 16 ? 123.25f : 7.0f * static_cast<float> (i));

    // Forty updates at 3 us commit a grade, so the test can see the failed finish clear it back to
    // grade 5 with an empty ring.
    auto& tracker = Access::gradeTracker (*editor);

    for (int i = 0; i < 40; ++i)
        tracker.update (3.0f, 100.0f);

    ASSERT_TRUE (tracker.hasCommittedGrade());

    // The 17 points above run from 0 to 123.25 us. The solver rejects them, and its message, the
    // range and the point count all appear in the failure text.
    press();
    const char* const failureText = "Calibration failed: not enough of the sweep was usable. Swept 123.25 microseconds over 17 samples. Nothing changed.";
    EXPECT_FALSE (processor.calibrating);
    EXPECT_EQ (status(), failureText);
    EXPECT_EQ (buttonText(), "Calibrate this tape");
    EXPECT_FALSE (tracker.hasCommittedGrade());
    EXPECT_EQ (tracker.grade, 5);
    EXPECT_EQ (tracker.getRingFilled(), 0);
    EXPECT_EQ (frameworkTexts(), (Texts { cannotText, startText, failureText }));

    // Nothing changed: the earlier target is back on the status line at the next tick.
    EXPECT_EQ (processor.targetDelayUs.load(), 42.5f);
    EXPECT_TRUE (processor.azimuthCalibrated.load());
    // The saved state still holds 42.5, so a failed finish writes nothing to the parameters' state
    // either.
    EXPECT_EQ (static_cast<double> (processor.parameters.state.getProperty (KestruneAudioProcessor::targetDelayUsId)), 42.5);
    tick();
    EXPECT_EQ (status(), "Calibrated: correct azimuth reads 42.5 us");
    // OSARA's function was null throughout, so every text went to the framework's announcement
    // instead.
    EXPECT_TRUE (osaraTexts().empty());
}

TEST_F (CalibrateButton, WholeCalibrationIsSpokenInOrder)
{
    // The synthetic deck reads correct azimuth at 47 us. The solver must land within its own
    // margin of that value, or within 2 us if the margin is smaller.
    constexpr double trueTargetUs = 47.0;
    processor.prepareToPlay (testRate, 512);
    // The readout shows this error while the sweep runs.
    processor.errorUs = 60.0f;
    open();
    tick();
    EXPECT_EQ (status(), "Not calibrated - aiming at zero delay");

    press();

    // The 121 points step 5 us from -253 to 347 us, a 600 us span, with 0.3 seconds of sweep time
    // between points.
    turnScrew (0, 121, trueTargetUs);

    EXPECT_EQ (status(), "Calibrating: swept 600 us, 121 samples - enough, finish when ready");
    EXPECT_EQ (readout(), "Error: 60.0 us  (calibrating)");

    auto& tracker = Access::gradeTracker (*editor);
    // One update at the large error leaves something in the tracker's ring; the empty ring after
    // the finish shows the finish cleared it.
    tracker.update (60.0f, 100.0f);

    // Solving the recorded points directly gives the result, and so the text, that the finishing
    // press must show.
    const auto expectedResult = processor.sweepSolver.solveSweep();
    ASSERT_TRUE (expectedResult.ok) << expectedResult.message;
    EXPECT_NEAR (expectedResult.targetDelayUs, trueTargetUs, std::max (2.0f, expectedResult.plusMinusUs));
    const auto resultText = Access::describeSweepResult (expectedResult);

    press();
    EXPECT_EQ (status(), resultText);
    EXPECT_EQ (buttonText(), "Calibrate this tape");
    EXPECT_EQ (tracker.getRingFilled(), 0);
    EXPECT_TRUE (processor.azimuthCalibrated.load());
    EXPECT_EQ (processor.targetDelayUs.load(), expectedResult.targetDelayUs);

    const auto calibratedStatus = "Calibrated: correct azimuth reads "
                                  + juce::String (static_cast<double> (expectedResult.targetDelayUs), 1) + " us";
    // After a finish, a measuring tick reports the saved target to one decimal, and a 60 us error
    // is graded as off-scale.
    tickMeasuring();
    EXPECT_EQ (status(), calibratedStatus);
    EXPECT_EQ (readout(), "Error: 60.0 us  (Off-scale)");

    // The screw brought to the target: excellence is spoken once, when it settles.
    processor.errorUs = 0.0f;
    // 300 measuring ticks give the grade time to settle; Excellent alignment is expected in the
    // spoken texts once, not once per tick.
    tickMeasuring (300);
    EXPECT_EQ (readout(), "Error: 0.0 us  (Excellent alignment)");

    Texts expected { startText };
    const auto progress = sweepProgressTexts();
    expected.insert (expected.end(), progress.begin(), progress.end());
    expected.push_back (resultText.toStdString());
    expected.push_back ("Excellent alignment.");

    // OSARA's function is set in this test, so every text went there, in order, and none went to
    // the framework.
    EXPECT_EQ (osaraTexts(), expected);
    EXPECT_TRUE (frameworkTexts().empty());

    // A failed calibration after it leaves the earlier target in place.
    press();
    // Finishing straight after starting gives a sweep with no points. It fails with both counts at
    // zero and adds exactly two texts, start and failure.
    press();
    EXPECT_EQ (status(), "Calibration failed: not enough of the sweep was usable. Swept 0 microseconds over 0 samples. Nothing changed.");
    EXPECT_EQ (osaraTexts().size(), expected.size() + 2);
    tick();
    EXPECT_EQ (status(), calibratedStatus);
    EXPECT_EQ (processor.targetDelayUs.load(), expectedResult.targetDelayUs);
}
