#include "UiAutomationPlatform.h"

#if defined (_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
 #define WIN32_LEAN_AND_MEAN
#endif

#include <windows.h>
#include <oleauto.h>

#include <type_traits>

static_assert (sizeof (wchar_t) == sizeof (char16_t), "UTF-16 texts are passed to the system as they are");
static_assert (std::is_same_v<UiAutomationPlatform::Hresult, HRESULT>);

namespace UiAutomationPlatform
{
    Module getModuleHandle (const char16_t* libraryName)
    {
        return GetModuleHandleW (reinterpret_cast<LPCWSTR> (libraryName));
    }

    Module loadLibrary (const char16_t* libraryName)
    {
        // Only from the system directory: a bare name would follow the DLL search
        // order, which lets a planted file beside the host or in its working folder win.
        return LoadLibraryExW (reinterpret_cast<LPCWSTR> (libraryName), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }

    Procedure getProcAddress (Module library, const char* procedureName)
    {
        return reinterpret_cast<Procedure> (GetProcAddress (static_cast<HMODULE> (library), procedureName));
    }

    Bstr sysAllocString (const char16_t* text)
    {
        return reinterpret_cast<Bstr> (SysAllocString (reinterpret_cast<const OLECHAR*> (text)));
    }

    void sysFreeString (Bstr text)
    {
        SysFreeString (reinterpret_cast<BSTR> (text));
    }
}

#else

// No UI Automation here: without a library the lookup gives up at once, and nothing
// is ever allocated.
namespace UiAutomationPlatform
{
    Module getModuleHandle (const char16_t*)        { return nullptr; }
    Module loadLibrary (const char16_t*)            { return nullptr; }
    Procedure getProcAddress (Module, const char*)  { return nullptr; }
    Bstr sysAllocString (const char16_t*)           { return nullptr; }
    void sysFreeString (Bstr)                       {}
}

#endif
