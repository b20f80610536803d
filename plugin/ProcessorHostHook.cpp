#include "KestruneAudioProcessor.h"

// Finding OSARA's speech function through REAPER's host interface.
// Placeholder: no host is recognised yet, so the slot stays null.

void findOsaraOutputMessage (OsaraOutputMessage& slot, Steinberg::FUnknown*)
{
    slot = nullptr;
}

void KestruneAudioProcessor::setIHostApplication (Steinberg::FUnknown* host)
{
    findOsaraOutputMessage (osaraOutputMessage, host);
}
