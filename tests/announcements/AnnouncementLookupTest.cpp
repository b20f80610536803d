// The notification function is looked up once per process, whatever the lookup
// finds. Each outcome needs a fresh process: ctest runs this executable once per
// outcome, named in KESTRUNE_UIA_OUTCOME.

#include "AnnouncementTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using UiAutomationStandIn::Behaviour;
using Names = std::vector<std::string>;

TEST (AnnouncementLookupTest, HappensOncePerProcessWhateverItFinds)
{
    // One row per lookup result: the loader calls the first announcement must show, and whether a
    // notification is then raised.
    struct Outcome
    {
        const char* name;
        bool alreadyLoaded;
        bool loadable;
        bool hasFunction;
        Names lookupCalls;
        bool notifies;
    };

    // No row starts with the library loaded, so each outcome is a cold start, and GetModuleHandleW
    // comes before LoadLibraryW in every row.
    const Outcome outcomes[] = {
        { "libraryMissing", false, false, true, { "GetModuleHandleW", "LoadLibraryW" }, false },
        { "functionMissing", false, true, false, { "GetModuleHandleW", "LoadLibraryW", "GetProcAddress" }, false },
        { "functionFound", false, true, true, { "GetModuleHandleW", "LoadLibraryW", "GetProcAddress" }, true },
    };

    const char* requested = std::getenv ("KESTRUNE_UIA_OUTCOME");
    const Outcome* outcome = nullptr;

    for (const auto& candidate : outcomes)
        if (requested != nullptr && std::strcmp (requested, candidate.name) == 0)
            outcome = &candidate;

    // Fails instead of guessing when the variable is unset or names no row.
    ASSERT_NE (outcome, nullptr) << "set KESTRUNE_UIA_OUTCOME to libraryMissing, functionMissing or functionFound";

    Behaviour behaviour;
    behaviour.libraryAlreadyLoaded = outcome->alreadyLoaded;
    behaviour.libraryLoadable = outcome->loadable;
    behaviour.hasRaiseNotificationEvent = outcome->hasFunction;
    UiAutomationStandIn::setBehaviour (behaviour);

    RecordingFramework recording;
    int provider = 0;
    // Gives the component a non-null native element, so a found function has something to raise
    // the notification on.
    RecordingFramework::nativeElement = &provider;
    DesktopComponent component;
    OsaraOutputMessage noOsara = nullptr;

    const juce::StringArray texts { "Calibration started.", "Swept 50 microseconds. Keep turning.", "Calibrated." };
    const Names notification { "SysAllocString", "SysAllocString", "UiaRaiseNotificationEvent", "SysFreeString", "SysFreeString" };

    for (int i = 0; i < texts.size(); ++i)
    {
        SCOPED_TRACE (texts[i]);
        announce (noOsara, texts[i], &component);

        // Only the first announcement may show lookup calls. The second and third expect none, so
        // a failed lookup is not retried either.
        Names expected = i == 0 ? outcome->lookupCalls : Names {};

        if (outcome->notifies)
            expected.insert (expected.end(), notification.begin(), notification.end());

        EXPECT_EQ (functionNames (UiAutomationStandIn::takeCalls()), expected);
    }

    // Without notifications, each text reaches the framework in order. With them, the framework
    // gets nothing.
    EXPECT_EQ (RecordingFramework::frameworkTexts, outcome->notifies ? juce::StringArray() : texts);
}
