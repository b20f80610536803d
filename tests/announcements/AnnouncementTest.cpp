// Which way each announcement takes (OSARA, a UI Automation notification, the
// framework), through the UI Automation stand-in and recording stand-ins for OSARA
// and the framework. Components with accessibility handlers need an X display.

#include "AnnouncementTestSupport.h"
#include "ReaperHostApplication.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using Call = UiAutomationStandIn::Call;
using UiAutomationStandIn::Behaviour;

namespace
{
using Names = std::vector<std::string>;

constexpr UiAutomationPlatform::Hresult sOk = 0;
constexpr UiAutomationPlatform::Hresult sFalse = 1;
constexpr auto eFail = static_cast<UiAutomationPlatform::Hresult> (0x80004005u);

// Non-ASCII, with a character outside the basic plane (a surrogate pair in UTF-16).
const char* const nonAsciiUtf8 = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x93 50 \xc2\xb5s \xf0\x9f\x94\x8a";
// The expected UTF-16 form of nonAsciiUtf8, written as escapes so the expectation does not depend
// on JUCE's conversion.
const std::u16string nonAsciiUtf16 = u"Gr\u00fc\u00dfe \u2013 50 \u00b5s \U0001F50A";

// Only its address matters: the raise call must receive exactly this pointer.
int fakeProvider = 0; // stands for the component's UI Automation element

// A system where the library is already loaded and exports the notification function, and the
// raise returns raiseResult.
Behaviour systemWithNotifications (UiAutomationPlatform::Hresult raiseResult)
{
    Behaviour behaviour;
    behaviour.libraryAlreadyLoaded = true;
    behaviour.hasRaiseNotificationEvent = true;
    behaviour.raiseResult = raiseResult;
    return behaviour;
}

// Two strings allocated (display text, then activity id), one notification, both
// strings freed (activity id first), nothing left allocated.
void expectNotification (const std::vector<Call>& calls, const std::u16string& displayText)
{
    // ASSERT stops the check on a wrong sequence, because the indexed calls below need all five
    // entries.
    ASSERT_EQ (functionNames (calls), (Names { "SysAllocString", "SysAllocString", "UiaRaiseNotificationEvent",
                                               "SysFreeString", "SysFreeString" }));

    const auto& display = calls[0];
    const auto& activity = calls[1];
    const auto& raise = calls[2];

    EXPECT_EQ (display.text, displayText);
    EXPECT_EQ (activity.text, u"Kestrune");

    EXPECT_EQ (raise.provider, &fakeProvider);
    // The notification kind and processing values are checked as raw numbers against what the
    // announcement passes.
    EXPECT_EQ (raise.kind, 2);
    EXPECT_EQ (raise.processing, 0);
    EXPECT_EQ (raise.text, displayText);
    // The raise must use the very strings just allocated, not other allocations with the same
    // text.
    EXPECT_EQ (raise.string, display.string);
    EXPECT_EQ (raise.activityId, u"Kestrune");
    EXPECT_EQ (raise.activityString, activity.string);

    EXPECT_EQ (calls[3].string, activity.string);
    EXPECT_EQ (calls[4].string, display.string);
    EXPECT_EQ (UiAutomationStandIn::liveStringCount(), 0);
}

class AnnouncementTest : public ::testing::Test
{
protected:
    // Runs once, before any test in the suite. Every later announcement in this process uses the
    // function resolved here, so no later sequence shows lookup calls. The library counts as
    // already loaded, so no LoadLibraryW appears.
    static void SetUpTestSuite()
    {
        // The notification function is resolved once per process: here, on a system
        // that has it. A component without a handler stops right after the lookup.
        UiAutomationStandIn::setBehaviour (systemWithNotifications (sOk));
        juce::Component withoutHandler;
        // A plain Component has no accessibility handler, so the call returns false after the
        // lookup, with no string or raise calls.
        EXPECT_FALSE (raiseUiaNotification ("lookup", withoutHandler));
        EXPECT_EQ (functionNames (UiAutomationStandIn::takeCalls()), (Names { "GetModuleHandleW", "GetProcAddress" }));
    }

    // A recording instance exists for every test in the suite.
    RecordingFramework framework;
};

// A REAPER host context that hands out the recording OSARA function.
class ReaperWithOsara final : public IReaperHostApplication
{
public:
    // Answers only the IReaperHostApplication id. Any other id clears obj and reports
    // kNoInterface.
    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        if (std::memcmp (iid, IReaperHostApplication::iid.toTUID(), sizeof (Steinberg::TUID)) != 0)
        {
            *obj = nullptr;
            return Steinberg::kNoInterface;
        }

        *obj = static_cast<IReaperHostApplication*> (this);
        return Steinberg::kResultOk;
    }

    // The object lives on the stack for the whole test, so reference counts are not kept and both
    // calls return a constant.
    Steinberg::uint32 PLUGIN_API addRef() override  { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    // Ignores the requested name and returns the recording output function for every request.
    void* PLUGIN_API getReaperApi (const char*) override
    {
        return reinterpret_cast<void*> (&RecordingFramework::osaraOutputMessage);
    }
};
} // namespace

//==============================================================================
TEST_F (AnnouncementTest, LookupLoadsTheLibraryOnlyWhenNotLoadedAndFindsTheFunctionByName)
{
    struct Case
    {
        const char* name;
        bool alreadyLoaded;
        bool loadable;
        bool hasFunction;
        Names expectedCalls;
        bool found;
    };

    const Case cases[] = {
        { "already loaded", true, false, true, { "GetModuleHandleW", "GetProcAddress" }, true },
        { "loaded on request", false, true, true, { "GetModuleHandleW", "LoadLibraryW", "GetProcAddress" }, true },
        { "no library", false, false, true, { "GetModuleHandleW", "LoadLibraryW" }, false },
        { "loaded, without the function", true, false, false, { "GetModuleHandleW", "GetProcAddress" }, false },
        { "loadable, without the function", false, true, false, { "GetModuleHandleW", "LoadLibraryW", "GetProcAddress" }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        Behaviour behaviour;
        behaviour.libraryAlreadyLoaded = c.alreadyLoaded;
        behaviour.libraryLoadable = c.loadable;
        behaviour.hasRaiseNotificationEvent = c.hasFunction;
        UiAutomationStandIn::setBehaviour (behaviour);

        // The loader called directly shows its own lookup calls in every case, even after the
        // suite's setup has already resolved the function.
        const auto function = loadUiaRaiseNotificationEvent();
        const auto calls = UiAutomationStandIn::takeCalls();

        EXPECT_EQ (function != nullptr, c.found);
        ASSERT_EQ (functionNames (calls), c.expectedCalls);

        // GetProcAddress must ask for the notification function by name. Every other call must
        // name the UI Automation core library.
        for (const auto& call : calls)
        {
            if (call.function == Call::Function::getProcAddress)
                EXPECT_EQ (call.procedureName, "UiaRaiseNotificationEvent");
            else
                EXPECT_EQ (call.text, u"uiautomationcore.dll");
        }
    }
}

TEST_F (AnnouncementTest, EachTextTakesTheFirstWayThatAcceptsIt)
{
    // Target chooses the component handed to announce. Way is the route the case expects the text
    // to take.
    enum class Target { none, onDesktop, offDesktop, notAccessible };
    enum class Way { nothing, osara, notification, notificationThenFramework, framework };

    struct Case
    {
        const char* name;
        bool osaraKnown;
        juce::String text;
        Target target;
        bool hasNativeElement;
        UiAutomationPlatform::Hresult raiseResult;
        Way expectedWay;
    };

    const juce::String nonAscii = juce::String::fromUTF8 (nonAsciiUtf8);
    const juce::String plain = "Swept 50 microseconds. Keep turning.";

    // Notifications are available in every case, so each framework case shows what blocks them: no
    // component, no handler, no native element or a failed raise. S_FALSE still counts as
    // delivered, while the failure code also falls back to the framework.
    const Case cases[] = {
        { "empty text, OSARA known", true, {}, Target::onDesktop, true, sOk, Way::nothing },
        { "empty text, notifications available", false, {}, Target::onDesktop, true, sOk, Way::nothing },
        { "OSARA takes non-ASCII text", true, nonAscii, Target::onDesktop, true, sOk, Way::osara },
        { "OSARA takes it without a component", true, plain, Target::none, true, sOk, Way::osara },
        { "notification with non-ASCII text", false, nonAscii, Target::onDesktop, true, sOk, Way::notification },
        { "notification returning S_FALSE", false, plain, Target::onDesktop, true, sFalse, Way::notification },
        { "failed notification", false, plain, Target::onDesktop, true, eFail, Way::notificationThenFramework },
        { "no component", false, plain, Target::none, true, sOk, Way::framework },
        { "component off the desktop: no handler", false, plain, Target::offDesktop, true, sOk, Way::framework },
        { "component not accessible: no handler", false, plain, Target::notAccessible, true, sOk, Way::framework },
        { "handler without a native element", false, plain, Target::onDesktop, false, sOk, Way::framework },
    };

    // Only onDesktop has a handler, and the asserts below confirm this before any case relies on
    // it.
    DesktopComponent onDesktop;
    DesktopComponent notAccessible;
    notAccessible.setAccessible (false);
    juce::Component offDesktop;

    ASSERT_NE (onDesktop.getAccessibilityHandler(), nullptr);
    ASSERT_EQ (notAccessible.getAccessibilityHandler(), nullptr);
    ASSERT_EQ (offDesktop.getAccessibilityHandler(), nullptr);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        UiAutomationStandIn::setBehaviour (systemWithNotifications (c.raiseResult));
        RecordingFramework recording;
        // Set per case, so that a handler's native element can come back null.
        RecordingFramework::nativeElement = c.hasNativeElement ? &fakeProvider : nullptr;

        juce::Component* component = nullptr;

        switch (c.target)
        {
            case Target::none:          component = nullptr; break;
            case Target::onDesktop:     component = &onDesktop; break;
            case Target::offDesktop:    component = &offDesktop; break;
            case Target::notAccessible: component = &notAccessible; break;
        }

        OsaraOutputMessage osara = c.osaraKnown ? &RecordingFramework::osaraOutputMessage : nullptr;
        announce (osara, c.text, component);

        const auto calls = UiAutomationStandIn::takeCalls();
        // notificationThenFramework expects both the raise sequence and the framework text.
        const bool notified = c.expectedWay == Way::notification || c.expectedWay == Way::notificationThenFramework;
        const bool framed = c.expectedWay == Way::framework || c.expectedWay == Way::notificationThenFramework;

        if (c.expectedWay == Way::osara)
            EXPECT_EQ (RecordingFramework::osaraTexts, std::vector<std::string> { c.text.toStdString() });
        else
            EXPECT_TRUE (RecordingFramework::osaraTexts.empty());

        // The expected UTF-16 comes from JUCE's conversion of the case text.
        if (notified)
            expectNotification (calls, std::u16string (reinterpret_cast<const char16_t*> (c.text.toUTF16().getAddress())));
        else
            EXPECT_TRUE (calls.empty());

        // A failed raise still falls back, and the framework then gets the text exactly once.
        EXPECT_EQ (RecordingFramework::frameworkTexts, framed ? juce::StringArray (c.text) : juce::StringArray());

        // The native element is asked for only once OSARA is out and a handler exists.
        const bool elementAsked = ! c.text.isEmpty() && ! c.osaraKnown && c.target == Target::onDesktop;
        EXPECT_EQ (RecordingFramework::nativeElementRequests,
                   elementAsked ? std::vector<juce::AccessibilityHandler*> { onDesktop.getAccessibilityHandler() }
                                : std::vector<juce::AccessibilityHandler*> {});
    }
}

TEST_F (AnnouncementTest, NonAsciiTextsReachOsaraAndNotificationsInTheirExactEncodings)
{
    // Independent of how the routing table builds its expectations: the literal bytes.
    UiAutomationStandIn::setBehaviour (systemWithNotifications (sOk));
    RecordingFramework::nativeElement = &fakeProvider;
    DesktopComponent component;
    const auto text = juce::String::fromUTF8 (nonAsciiUtf8);

    // With the OSARA function known, the text reaches it in UTF-8, unchanged byte for byte.
    OsaraOutputMessage osara = &RecordingFramework::osaraOutputMessage;
    announce (osara, text, &component);
    EXPECT_EQ (RecordingFramework::osaraTexts, std::vector<std::string> { nonAsciiUtf8 });

    // Clearing the pointer makes the same text fall through to a notification.
    osara = nullptr;
    announce (osara, text, &component);
    expectNotification (UiAutomationStandIn::takeCalls(), nonAsciiUtf16);
    EXPECT_TRUE (RecordingFramework::frameworkTexts.isEmpty());
}

TEST_F (AnnouncementTest, AProcessorInReaperWithOsaraSpeaksThroughOsara)
{
    KestruneAudioProcessor processor;
    ReaperWithOsara reaper;
    UiAutomationStandIn::setBehaviour (systemWithNotifications (sOk));
    RecordingFramework::nativeElement = &fakeProvider;
    DesktopComponent component;

    // Before a host context is set, the processor's OSARA pointer produces no OSARA output, so the
    // text goes out as a notification.
    announce (processor.osaraOutputMessage, "Calibrated.", &component);
    EXPECT_TRUE (RecordingFramework::osaraTexts.empty());
    expectNotification (UiAutomationStandIn::takeCalls(), u"Calibrated.");

    // Once the host context is set, the processor reaches the recording function through
    // getReaperApi. The announcement then uses neither a notification nor the framework.
    processor.setIHostApplication (&reaper);
    announce (processor.osaraOutputMessage, "Calibrated.", &component);
    EXPECT_EQ (RecordingFramework::osaraTexts, std::vector<std::string> { "Calibrated." });
    EXPECT_TRUE (UiAutomationStandIn::takeCalls().empty());
    EXPECT_TRUE (RecordingFramework::frameworkTexts.isEmpty());
}
