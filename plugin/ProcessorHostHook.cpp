#include "KestruneAudioProcessor.h"
#include "ReaperHostApplication.h"

DEF_CLASS_IID (IReaperHostApplication)

void findOsaraOutputMessage (OsaraOutputMessage& slot, Steinberg::FUnknown* host)
{
    // Cleared first, so a later context (or none) never leaves an old host's function behind.
    slot = nullptr;

    if (host == nullptr)
        return;

    void* queried = nullptr;

    if (host->queryInterface (IReaperHostApplication::iid, &queried) != Steinberg::kResultOk)
        return;

    // A host may claim success without handing out an interface; then there is
    // nothing to call and nothing to release.
    if (queried == nullptr)
        return;

    auto* reaper = static_cast<IReaperHostApplication*> (queried);
    slot = reinterpret_cast<OsaraOutputMessage> (reaper->getReaperApi ("osara_outputMessage"));

    // Only the function's address is kept, not the interface.
    reaper->release();
}

void KestruneAudioProcessor::setIHostApplication (Steinberg::FUnknown* host)
{
    findOsaraOutputMessage (osaraOutputMessage, host);
}
