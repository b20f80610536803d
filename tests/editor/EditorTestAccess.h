/*
 * Gives window tests a friend of the editor that hands back references to its private timer,
 * labels, button, grade tracker and last-change bookkeeping, so a test can drive ticks by hand and
 * read or overwrite that state. It also forwards the editor's two static text builders.
 */
#pragma once

#include "KestruneAudioProcessorEditor.h"

// The editor's timer and state are private; window tests reach them through this
// friend of the editor.
struct KestruneEditorTestAccess
{
    using Editor = KestruneAudioProcessorEditor;

    // The editor converts to its juce::Timer base here, which lets a test start the real timer
    // itself.
    static juce::Timer& timer (Editor& e)                    { return e; }
    static void tick (Editor& e)                             { e.timerCallback(); }

    static juce::String describeGrade (int grade, int side)  { return Editor::describeGrade (grade, side); }
    static juce::String describeSweepResult (const SweepResult& r) { return Editor::describeSweepResult (r); }

    // These return references, so a test can both inspect and overwrite the editor's private state
    // between ticks.
    static AlignmentGradeTracker& gradeTracker (Editor& e)   { return e.gradeTracker; }
    static juce::String& lastAnnouncedStatus (Editor& e)     { return e.lastAnnouncedStatus; }
    static double& lastSnapshotChangeMs (Editor& e)          { return e.lastSnapshotChangeMs; }

    static juce::Label& errorLabel (Editor& e)               { return e.errorLabel; }
    static juce::Label& statusLabel (Editor& e)              { return e.statusLabel; }
    static juce::TextButton& calibrateButton (Editor& e)     { return e.calibrateButton; }
};
