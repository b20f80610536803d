/*
 * Defines UiAutomationPlatform's functions as a recording fake. Every call is appended, in order,
 * to one file-local list, and the answers follow the Behaviour last given to setBehaviour. A
 * handle is returned only for the exact name uiautomationcore.dll, and getProcAddress resolves the
 * notification function only against that handle, so the library has to be found or loaded before
 * the function can be resolved. Strings are heap copies counted in liveStrings, which lets a test
 * check that each allocation was freed. takeCalls hands the record over and empties it.
 */
#include "UiAutomationStandIn.h"

#include <cstring>
#include <string_view>
#include <utility>

namespace
{
using UiAutomationStandIn::Call;
using Function = UiAutomationStandIn::Call::Function;

// Until a test says otherwise, the stand-in is a system without the library, so
// announcements on this platform go straight to the framework.
UiAutomationStandIn::Behaviour behaviour;
std::vector<Call> calls;
// Counts strings returned by sysAllocString and not yet passed to sysFreeString; null strings
// never change it.
int liveStrings = 0;

// The stand-in library's handle is the address of this object.
char standInLibrary = 0;

bool isUiAutomationLibrary (const char16_t* name)
{
    // The comparison is exact and case-sensitive, so any other spelling of the name gets a null
    // handle.
    return name != nullptr && std::u16string_view (name) == u"uiautomationcore.dll";
}

std::u16string copyOf (const char16_t* text)
{
    return text != nullptr ? std::u16string (text) : std::u16string();
}

Call callTo (Function function, const char16_t* text = nullptr)
{
    Call call;
    call.function = function;
    call.text = copyOf (text);
    return call;
}

// Reached only through the pointer getProcAddress returns. It records the display string both as
// text and as a pointer, so a test can match it with an earlier sysAllocString call, then returns
// the configured raiseResult.
UiAutomationPlatform::Hresult KESTRUNE_UIA_CALL raiseNotificationEvent (void* provider,
                                                                        UiAutomationPlatform::NotificationKind kind,
                                                                        UiAutomationPlatform::NotificationProcessing processing,
                                                                        UiAutomationPlatform::Bstr displayString,
                                                                        UiAutomationPlatform::Bstr activityId)
{
    auto call = callTo (Function::raiseNotificationEvent, displayString);
    call.string = displayString;
    call.provider = provider;
    call.kind = kind;
    call.processing = processing;
    call.activityId = copyOf (activityId);
    call.activityString = activityId;
    calls.push_back (std::move (call));

    return behaviour.raiseResult;
}
} // namespace

namespace UiAutomationPlatform
{
    Module getModuleHandle (const char16_t* libraryName)
    {
        calls.push_back (callTo (Function::getModuleHandle, libraryName));
        return behaviour.libraryAlreadyLoaded && isUiAutomationLibrary (libraryName) ? &standInLibrary : nullptr;
    }

    Module loadLibrary (const char16_t* libraryName)
    {
        calls.push_back (callTo (Function::loadLibrary, libraryName));
        return behaviour.libraryLoadable && isUiAutomationLibrary (libraryName) ? &standInLibrary : nullptr;
    }

    Procedure getProcAddress (Module library, const char* procedureName)
    {
        auto call = callTo (Function::getProcAddress);
        // A null name is recorded as empty; an empty name never equals the exported one, so the
        // lookup fails.
        call.procedureName = procedureName != nullptr ? procedureName : "";
        const bool found = library == &standInLibrary && behaviour.hasRaiseNotificationEvent
                        && call.procedureName == "UiaRaiseNotificationEvent";
        calls.push_back (std::move (call));

        return found ? reinterpret_cast<Procedure> (&raiseNotificationEvent) : nullptr;
    }

    Bstr sysAllocString (const char16_t* text)
    {
        Bstr copy = nullptr;

        // A null text gives a null string and leaves the live count unchanged, but the call is
        // still recorded.
        if (text != nullptr)
        {
            const auto length = std::char_traits<char16_t>::length (text);
            copy = new char16_t[length + 1];
            std::memcpy (copy, text, (length + 1) * sizeof (char16_t));
            ++liveStrings;
        }

        auto call = callTo (Function::sysAllocString, text);
        call.string = copy;
        calls.push_back (std::move (call));
        return copy;
    }

    void sysFreeString (Bstr text)
    {
        auto call = callTo (Function::sysFreeString, text);
        call.string = text;
        calls.push_back (std::move (call));

        if (text != nullptr)
        {
            delete[] text;
            --liveStrings;
        }
    }
}

namespace UiAutomationStandIn
{
    void setBehaviour (const Behaviour& newBehaviour)
    {
        behaviour = newBehaviour;
    }

    std::vector<Call> takeCalls()
    {
        // Swaps in an empty vector, so a second take straight after the first returns nothing.
        return std::exchange (calls, {});
    }

    int liveStringCount()
    {
        return liveStrings;
    }
}
