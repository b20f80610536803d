#include "AnnouncementTestSupport.h"

#include <gtest/gtest.h>


namespace
{
void recordFrameworkAnnouncement (const juce::String& text)
{
    RecordingFramework::frameworkTexts.add (text);
}

// Records the handler that was asked about and answers with whatever the test stored in
// nativeElement, which the constructor resets to null.
void* standInNativeElement (juce::AccessibilityHandler& handler)
{
    RecordingFramework::nativeElementRequests.push_back (&handler);
    return RecordingFramework::nativeElement;
}
} // namespace

RecordingFramework::RecordingFramework()
{
    osaraTexts.clear();
    frameworkTexts.clear();
    nativeElement = nullptr;
    nativeElementRequests.clear();
    announcementFramework() = { recordFrameworkAnnouncement, standInNativeElement };
}

RecordingFramework::~RecordingFramework()
{
    announcementFramework() = {};
}

void RecordingFramework::osaraOutputMessage (const char* text)
{
    osaraTexts.emplace_back (text);
}

DesktopComponent::DesktopComponent()
{
    setSize (200, 100);

    // Without a display the test is marked failed but keeps running, and the component stays off
    // the desktop, which the destructor's isOnDesktop check allows for.
    if (! xDisplayIsAvailable())
    {
        ADD_FAILURE() << "No X display: run this test under xvfb-run";
        return;
    }

    ignoreXErrors();
    addToDesktop (0);
}

DesktopComponent::~DesktopComponent()
{
    if (isOnDesktop())
        removeFromDesktop();
}


std::vector<std::string> functionNames (const std::vector<UiAutomationStandIn::Call>& calls)
{
    using Function = UiAutomationStandIn::Call::Function;
    std::vector<std::string> names;

    for (const auto& call : calls)
    {
        switch (call.function)
        {
            case Function::getModuleHandle:        names.emplace_back ("GetModuleHandleW"); break;
            case Function::loadLibrary:            names.emplace_back ("LoadLibraryW"); break;
            case Function::getProcAddress:         names.emplace_back ("GetProcAddress"); break;
            case Function::sysAllocString:         names.emplace_back ("SysAllocString"); break;
            case Function::sysFreeString:          names.emplace_back ("SysFreeString"); break;
            case Function::raiseNotificationEvent: names.emplace_back ("UiaRaiseNotificationEvent"); break;
        }
    }

    return names;
}
