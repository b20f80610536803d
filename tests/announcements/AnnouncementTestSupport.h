#pragma once

// Shared by the announcement tests: recording stand-ins for OSARA and the framework,
// and a component with a real accessibility handler (a window on an X display).

#include "Announcements.h"
#include "UiAutomationStandIn.h"
#include "WindowTestSupport.h"

#include <string>
#include <vector>

/** Puts recording stand-ins in place of the framework's announcement and native
    element for its lifetime, and restores the framework's own afterwards. */
class RecordingFramework
{
public:
    RecordingFramework();
    ~RecordingFramework();

    /** Texts that reached OSARA's function, as the bytes it was given. */
    static inline std::vector<std::string> osaraTexts;

    /** Texts that reached the framework's announcement. */
    static inline juce::StringArray frameworkTexts;

    /** What the native-element stand-in answers, and the handlers it was asked about. */
    static inline void* nativeElement = nullptr;
    static inline std::vector<juce::AccessibilityHandler*> nativeElementRequests;

    static void osaraOutputMessage (const char* text);
};

/** A top-level component on the desktop, so that it has an accessibility handler.
    Fails the running test when no X display is available (run under xvfb-run). */
class DesktopComponent : public juce::Component
{
public:
    DesktopComponent();
    ~DesktopComponent() override;
};

/** Names of the stand-in system calls, for readable comparisons. */
std::vector<std::string> functionNames (const std::vector<UiAutomationStandIn::Call>& calls);
