#pragma once

// Helpers for tests that put plug-in windows on a (virtual) X display.

/** True when an X display can be opened; the window tests run under xvfb-run. */
bool xDisplayIsAvailable();

/** Installs an X error handler that ignores every error. A bare X server without a
    window manager answers some of JUCE's window requests with errors, and Xlib's
    default handler ends the process; JUCE installs its own only in applications.
    Call before the first window is created. */
void ignoreXErrors();

/** Runs the message loop for the given time. JUCE 7 leaves
    MessageManager::runDispatchLoopUntil out of plug-in builds (no modal loops), so
    this steps the loop with the function that one is built on. */
void pumpMessagesFor (int milliseconds);
