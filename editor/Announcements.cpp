/*
 * Speaks a text by the first route available: OSARA's output function, else a UI Automation
 * notification on the component's native provider, else the framework announcement. The system
 * notification function is found through the UiAutomationPlatform wrappers and cached in a
 * function-local static on the first call. The framework calls go through one process-wide
 * AnnouncementFramework, so whatever is stored there is used by every announcement.
 */
#include "Announcements.h"

namespace
{
constexpr const char16_t* uiAutomationLibrary = u"uiautomationcore.dll";
constexpr const char16_t* activityId = u"Kestrune";

// utf16Of reinterprets JUCE's UTF-16 units as char16_t, which is only sound if both are the same
// size.
static_assert (sizeof (juce::CharPointer_UTF16::CharType) == sizeof (char16_t));

const char16_t* utf16Of (const juce::CharPointer_UTF16 text) noexcept
{
    return reinterpret_cast<const char16_t*> (text.getAddress());
}
} // namespace

void announce (OsaraOutputMessage& osaraOutputMessage, const juce::String& text, juce::Component* component)
{
    if (text.isEmpty())
        return;

    // OSARA speaks through the user's own screen reader; whatever it does with the
    // text, nothing else is tried, so the text is never spoken twice.
    if (osaraOutputMessage != nullptr)
    {
        osaraOutputMessage (text.toRawUTF8());
        return;
    }

    // When the notification fails or a part is missing, the text falls through to the framework
    // announcement.
    if (component != nullptr && raiseUiaNotification (text, *component))
        return;

    announcementFramework().postAnnouncement (text);
}

bool raiseUiaNotification (const juce::String& text, juce::Component& component)
{
    using namespace UiAutomationPlatform;

    // Resolved once per process, a missing function included.
    static const RaiseNotificationEvent raiseNotificationEvent = loadUiaRaiseNotificationEvent();

    if (raiseNotificationEvent == nullptr)
        return false;

    auto* handler = component.getAccessibilityHandler();

    if (handler == nullptr)
        return false;

    auto* provider = announcementFramework().nativeElementOf (*handler);

    if (provider == nullptr)
        return false;

    // displayText stays alive as a named local until sysAllocString has copied its characters.
    const auto displayText = text.toUTF16();
    const Bstr displayString = sysAllocString (utf16Of (displayText));
    const Bstr activityString = sysAllocString (activityId);

    const Hresult result = raiseNotificationEvent (provider,
                                                   notificationKindActionCompleted,
                                                   notificationProcessingImportantAll,
                                                   displayString,
                                                   activityString);

    // Both strings are freed only after the call returns, since the call reads them.
    sysFreeString (activityString);
    sysFreeString (displayString);

    // HRESULT success codes, such as S_OK (0) and S_FALSE (1), are non-negative, so any result of
    // 0 or more counts as spoken.
    return result >= 0;
}

UiAutomationPlatform::RaiseNotificationEvent loadUiaRaiseNotificationEvent()
{
    using namespace UiAutomationPlatform;

    // A library the process has already loaded is reused; it is loaded only when absent.
    Module library = getModuleHandle (uiAutomationLibrary);

    if (library == nullptr)
        library = loadLibrary (uiAutomationLibrary);

    if (library == nullptr)
        return nullptr;

    // The generic Procedure is cast to the notification function's real signature before use.
    return reinterpret_cast<RaiseNotificationEvent> (getProcAddress (library, "UiaRaiseNotificationEvent"));
}

//==============================================================================
void postFrameworkAnnouncement (const juce::String& text)
{
    juce::AccessibilityHandler::postAnnouncement (text, juce::AccessibilityHandler::AnnouncementPriority::medium);
}

void* frameworkNativeElement (juce::AccessibilityHandler& handler)
{
    return static_cast<void*> (handler.getNativeImplementation());
}

AnnouncementFramework& announcementFramework() noexcept
{
    // The framework is built on first use and lives until the process ends.
    static AnnouncementFramework framework;
    return framework;
}
