#pragma once

// REAPER's VST3 extension interface, as far as this plug-in uses it: REAPER's host
// context answers a query for it, and its first method hands out the addresses of
// REAPER extension functions by name.

#include <pluginterfaces/base/funknown.h>

class IReaperHostApplication : public Steinberg::FUnknown
{
public:
    /** Address of the extension function registered under name (zero-terminated), or null. */
    virtual void* PLUGIN_API getReaperApi (const char* name) = 0;

    // The rest of REAPER's interface is never called, so it is not declared.

    static const Steinberg::FUID iid;
};

// Defined once, in ProcessorHostHook.cpp. The macro lays out the bytes the way the
// SDK does for its own identifiers on this platform (COM order on Windows).
DECLARE_CLASS_IID (IReaperHostApplication, 0x79655E36, 0x77EE4267, 0xA573FEF7, 0x4912C27C)
