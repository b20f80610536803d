#pragma once

// Only test executables link this: its definitions of UiAutomationPlatform's
// functions take the place of the plug-in's, which find no library.

#include "UiAutomationPlatform.h"

#include <string>
#include <vector>

/** A recording UiAutomationPlatform for the announcement tests, linked in place of the
    plug-in's own where Windows is absent: tests choose what the "system" offers and
    read back every call made on it, in order. Not thread-safe; the announcement code
    runs on the message thread only.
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
