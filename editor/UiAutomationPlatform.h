#pragma once

#include <cstdint>

#if ! defined (_WIN32)
 #include <string>
 #include <vector>
#endif

/** The few Windows calls behind a UI Automation notification, declared here in our
    own terms so that the announcement code above them is the same on every platform.

    On Windows each function is the system's own. Elsewhere there is no UI Automation,
    and the functions are a stand-in (see UiAutomationStandIn below) that behaves as a
    system without "uiautomationcore.dll" until a test tells it otherwise.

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

#if ! defined (_WIN32)
/** The stand-in behind UiAutomationPlatform where Windows is absent: tests choose what
    the "system" offers and read back every call made on it, in order. Not thread-safe;
    the announcement code runs on the message thread only.
*/
namespace UiAutomationStandIn
{
    struct Behaviour
    {
        bool libraryAlreadyLoaded = false;       // getModuleHandle finds it
        bool libraryLoadable = false;            // loadLibrary finds it
        bool hasRaiseNotificationEvent = true;   // the library exports the function
        UiAutomationPlatform::Hresult raiseResult = 0;
    };

    struct Call
    {
        enum class Function
        {
            getModuleHandle,
            loadLibrary,
            getProcAddress,
            sysAllocString,
            sysFreeString,
            raiseNotificationEvent
        };

        Function function = Function::getModuleHandle;
        std::u16string text;            // library name, string allocated or freed, display string
        std::string procedureName;      // getProcAddress
        const void* string = nullptr;   // string allocated or freed; display string raised
        const void* provider = nullptr; // raiseNotificationEvent, like the three below
        int kind = -1;
        int processing = -1;
        std::u16string activityId;
        const void* activityString = nullptr;
    };

    /** Replaces what the stand-in system offers from now on. */
    void setBehaviour (const Behaviour& newBehaviour);

    /** The calls made since the last take, oldest first; clears the record. */
    std::vector<Call> takeCalls();

    /** Strings allocated and not yet freed. */
    int liveStringCount();
}
#endif
