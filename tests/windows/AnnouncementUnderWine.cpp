// The plug-in's announcement routine on Windows itself, run under Wine: Wine's
// "uiautomationcore.dll" has no UiaRaiseNotificationEvent, so the routine must look it up
// once, find it missing and hand every text to the framework's announcement, without a crash.
// Counts its checks into the closing "N passed, N failed" line.
#include <windows.h>

#include "WindowsMessageLoop.h"

#include "Announcements.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
int passed = 0;
int failed = 0;

bool check (bool condition, const std::string& what)
{
    (condition ? passed : failed)++;

    if (! condition)
        std::printf ("FAILED: %s\n", what.c_str());

    return condition;
}

// What the process asked the system for the notification function, seen through a counting
// GetProcAddress patched into this program's import table.
FARPROC (WINAPI* systemGetProcAddress) (HMODULE, LPCSTR) = nullptr;
int notificationLookups = 0;
bool notificationFound = false;

FARPROC WINAPI countingGetProcAddress (HMODULE module, LPCSTR name)
{
    const auto result = systemGetProcAddress (module, name);

    // Ordinals are passed as small numbers in place of a name.
    if (reinterpret_cast<ULONG_PTR> (name) > 0xffff && std::strcmp (name, "UiaRaiseNotificationEvent") == 0)
    {
        ++notificationLookups;
        notificationFound = result != nullptr;
    }

    return result;
}

bool patchGetProcAddress()
{
    auto* base = reinterpret_cast<BYTE*> (GetModuleHandleW (nullptr));
    const auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*> (base);
    const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*> (base + dos->e_lfanew);
    const auto& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];

    for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*> (base + imports.VirtualAddress); library->Name != 0; ++library)
    {
        if (_stricmp (reinterpret_cast<const char*> (base + library->Name), "kernel32.dll") != 0)
            continue;

        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*> (base + library->OriginalFirstThunk);
        auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*> (base + library->FirstThunk);

        for (; names->u1.AddressOfData != 0; ++names, ++addresses)
        {
            if (IMAGE_SNAP_BY_ORDINAL (names->u1.Ordinal))
                continue;

            const auto* import = reinterpret_cast<IMAGE_IMPORT_BY_NAME*> (base + names->u1.AddressOfData);

            if (std::strcmp (reinterpret_cast<const char*> (import->Name), "GetProcAddress") != 0)
                continue;

            DWORD protection = 0;
            VirtualProtect (&addresses->u1.Function, sizeof (addresses->u1.Function), PAGE_READWRITE, &protection);
            systemGetProcAddress = reinterpret_cast<decltype (systemGetProcAddress)> (addresses->u1.Function);
            addresses->u1.Function = reinterpret_cast<ULONG_PTR> (&countingGetProcAddress);
            VirtualProtect (&addresses->u1.Function, sizeof (addresses->u1.Function), protection, &protection);
            return true;
        }
    }

    return false;
}

std::vector<juce::String> frameworkAnnouncements;

void recordFrameworkAnnouncement (const juce::String& text)
{
    frameworkAnnouncements.push_back (text);
}

} // namespace

int main()
{
    check (patchGetProcAddress(), "GetProcAddress is counted");

    {
        const juce::ScopedJuceInitialiser_GUI juceInitialiser;

        // A label in a window of its own, so that it has the native accessibility element that
        // a notification would be raised on.
        juce::Label label ("status", "Not calibrated");
        label.setSize (200, 24);
        label.addToDesktop (juce::ComponentPeer::windowIsTemporary);
        label.setVisible (true);
        pumpMessages (200);

        announcementFramework().postAnnouncement = recordFrameworkAnnouncement;
        OsaraOutputMessage noOsara = nullptr;
        announce (noOsara, "Calibrated: target 12.5 us.", &label);
        announce (noOsara, "Sweep 50 us", &label);
        announce (noOsara, "Excellent alignment.", &label);

        check (notificationLookups == 1, "the notification function is looked up once, got " + std::to_string (notificationLookups));
        check (! notificationFound, "Wine's UI Automation has no UiaRaiseNotificationEvent");
        check (GetModuleHandleW (L"uiautomationcore.dll") != nullptr, "the UI Automation library is loaded and stays loaded");
        check (frameworkAnnouncements
                   == std::vector<juce::String> { "Calibrated: target 12.5 us.", "Sweep 50 us", "Excellent alignment." },
               "every text goes to the framework's announcement, in order");
        check (! raiseUiaNotification ("Excellent alignment.", label), "no notification can be raised");

        // The framework's own route for real: without a screen reader it must simply do nothing.
        announcementFramework().postAnnouncement = postFrameworkAnnouncement;
        announce (noOsara, "Excellent alignment.", &label);
        announce (noOsara, "Excellent alignment.", nullptr);
        pumpMessages (200);
        check (notificationLookups == 1, "still one lookup after more announcements, got " + std::to_string (notificationLookups));

        label.removeFromDesktop();
    }

    std::printf ("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
