#pragma once

#include <cstdint>

/** The few Windows calls behind a UI Automation notification, declared here in our
    own terms so that the announcement code above them is the same on every platform.

    On Windows each function is the system's own. Elsewhere there is no UI Automation:
    no library is ever found, so announcements go on to the framework. The announcement
    tests link a recording stand-in in place of that (tests/announcements).

    Texts are UTF-16 everywhere; on Windows char16_t and wchar_t are the same size,
    so the system's strings are passed through as they are.
*/
namespace UiAutomationPlatform
{
   #if defined (_WIN32)
    using Hresult = long;
    #define KESTRUNE_UIA_CALL __stdcall
   #else
    using Hresult = std::int32_t;
    #define KESTRUNE_UIA_CALL
   #endif

    /** A loaded library (HMODULE). */
    using Module = void*;

    /** Any exported function, before it is cast to its real type (FARPROC). */
    using Procedure = void (*)();

    /** A string owned by the system's string allocator (BSTR). */
    using Bstr = char16_t*;

    enum NotificationKind : int
    {
        notificationKindActionCompleted = 2
    };

    enum NotificationProcessing : int
    {
        notificationProcessingImportantAll = 0
    };

    /** UiaRaiseNotificationEvent. The provider is an IRawElementProviderSimple. */
    using RaiseNotificationEvent = Hresult (KESTRUNE_UIA_CALL*) (void* provider,
                                                                 NotificationKind kind,
                                                                 NotificationProcessing processing,
                                                                 Bstr displayString,
                                                                 Bstr activityId);

    /** GetModuleHandleW: the library if this process has loaded it already, else null. */
    Module getModuleHandle (const char16_t* libraryName);

    /** LoadLibraryExW restricted to the system directory: loads the library, or null when it cannot be loaded. Never freed here. */
    Module loadLibrary (const char16_t* libraryName);

    /** GetProcAddress: the named export of the library, or null. */
    Procedure getProcAddress (Module library, const char* procedureName);

    /** SysAllocString: a system-owned copy of a zero-terminated text. */
    Bstr sysAllocString (const char16_t* text);

    /** SysFreeString: frees a string from sysAllocString; null is allowed. */
    void sysFreeString (Bstr text);
}
