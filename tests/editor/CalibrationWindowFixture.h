#pragma once

// A plug-in window whose ticks the test makes itself, with recording stand-ins for
// both ways the window can speak, and helpers that feed a sweep.

#include "Announcements.h"
#include "EditorTestAccess.h"
#include "KestruneAudioProcessor.h"
#include "KestruneAudioProcessorEditor.h"
#include "SyntheticSweep.h"
#include "WindowTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class CalibrationWindow : public ::testing::Test
{
protected:
    using Access = KestruneEditorTestAccess;
    using Texts = std::vector<std::string>;

    static constexpr double testRate = 48000.0;

    static void SetUpTestSuite()
    {
        ASSERT_TRUE (xDisplayIsAvailable()) << "The window tests need an X display: run them under xvfb-run -a.";
        ignoreXErrors();
    }

    void SetUp() override
    {
        savedFramework = announcementFramework();
        announcementFramework().postAnnouncement = recordFrameworkAnnouncement;
        osaraTexts().clear();
        frameworkTexts().clear();
        processor.osaraOutputMessage = recordOsaraMessage;
    }

    void TearDown() override
    {
        close();
        announcementFramework() = savedFramework;
    }

    // Opens the window as the host does, on the desktop; its timer is stopped so that
    // every tick is one the test makes.
    KestruneAudioProcessorEditor& open()
    {
        editor.reset (dynamic_cast<KestruneAudioProcessorEditor*> (processor.createEditorIfNeeded()));
        jassert (editor != nullptr);
        editor->addToDesktop (0);
        editor->setVisible (true);
        Access::timer (*editor).stopTimer();
        return *editor;
    }

    void close()
    {
        if (editor != nullptr)
        {
            processor.editorBeingDeleted (editor.get());
            editor.reset();
        }
    }

    void tick (int times = 1)
    {
        for (int i = 0; i < times; ++i)
            Access::tick (*editor);
    }

    // A click through the button's own click path, delivered by the message loop.
    void press()
    {
        Access::calibrateButton (*editor).triggerClick();
        pumpMessagesFor (20);
    }

    // Moves the sweep's start back, as if that much time had passed since the press.
    void letSweepTimePass (double seconds)
    {
        processor.calibrationStartMs -= seconds * 1000.0;
    }

    // Ticks while the audio thread goes on measuring with the tone's gate open, as
    // during steady playback: the window grades the error that the test sets.
    void tickMeasuring (int times = 1)
    {
        for (int i = 0; i < times; ++i)
        {
            processor.toneGateOpen = true;
            publish (MeasurementSnapshot {});
            tick();
        }
    }

    juce::String status()       { return Access::statusLabel (*editor).getText(); }
    juce::String readout()      { return Access::errorLabel (*editor).getText(); }
    juce::String buttonText()   { return Access::calibrateButton (*editor).getButtonText(); }
    size_t pointCount() const   { return processor.sweepSolver.pointDelaysUs.size(); }

    // Publishes one record, standing in for the audio thread.
    void publish (const MeasurementSnapshot& record)
    {
        processor.writeSnapshot (record);
    }

    // What a deck with its azimuth off by (delay - target) gives in the prepared bands:
    // the azimuth-loss model with a spacing ratio of 2, a steady level and good quality.
    MeasurementSnapshot deckSnapshot (float delayUs, double targetUs)
    {
        MeasurementSnapshot s;
        s.fineDelayUs = delayUs;
        s.coarseDelayUs = delayUs;
        s.referenceLevelDb = -18.0f;
        s.coherence = 0.9f;
        s.rmsLevel = 0.1f;
        s.quality = 2.0f;
        s.numBands = processor.analyser.bands.getNumBands();

        const double skewS = std::abs (delayUs - targetUs) * 1.0e-6 / 2.0;

        for (int b = 0; b < s.numBands; ++b)
            s.bandLevelsDb[b] = static_cast<float> (-2.0 * b - synthetic::modelLossDb (skewS * processor.analyser.bands.getBandCentreHz (b)));

        return s;
    }

    // The screw turned steadily across 600 us around the true target, one tick per
    // point: point n lies 5n us from the start of that range and 0.3 sweep-seconds
    // after point n - 1. Points fromPoint up to toPoint - 1 are measured and taken.
    void turnScrew (int fromPoint, int toPoint, double trueTargetUs)
    {
        for (int n = fromPoint; n < toPoint; ++n)
        {
            publish (deckSnapshot (static_cast<float> (trueTargetUs - 300.0 + 5.0 * n), trueTargetUs));
            letSweepTimePass (0.3);
            tick();
            ASSERT_EQ (pointCount(), static_cast<size_t> (n + 1));
        }
    }

    // What a whole turn of the screw speaks: each 50 us step once, the later ones
    // with the enough tail (40 points are reached between 150 and 200 us).
    static Texts sweepProgressTexts()
    {
        Texts texts;

        for (int stepUs = 50; stepUs <= 600; stepUs += 50)
            texts.push_back ("Swept " + std::to_string (stepUs)
                             + (stepUs >= 200 ? " microseconds. Enough range - keep going or finish." : " microseconds. Keep turning."));

        return texts;
    }

    // Records a point straight into the running sweep, past the snapshot ring.
    void addPoint (float delayUs)
    {
        const float levels[MeasurementSnapshot::maxBands] = {};
        ASSERT_TRUE (processor.sweepSolver.addSweepPoint (static_cast<double> (pointCount()), delayUs, levels, -18.0f, 2.0f));
    }

    static Texts& osaraTexts()
    {
        static Texts texts;
        return texts;
    }

    static Texts& frameworkTexts()
    {
        static Texts texts;
        return texts;
    }

    KestruneAudioProcessor processor;
    std::unique_ptr<KestruneAudioProcessorEditor> editor;

private:
    static void recordOsaraMessage (const char* text)                 { osaraTexts().emplace_back (text); }
    static void recordFrameworkAnnouncement (const juce::String& text) { frameworkTexts().push_back (text.toStdString()); }

    AnnouncementFramework savedFramework;
};
