#pragma once

#include "KestruneAudioProcessor.h"
#include "UiAutomationPlatform.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** Speaks a text for the screen reader, the first way that takes it winning: OSARA's
    function when known, else a UI Automation notification on the component's
    accessibility element, else the framework's own announcement. Empty texts are
    not spoken. Message thread only.
*/
void announce (OsaraOutputMessage& osaraOutputMessage, const juce::String& text, juce::Component* component);

/** Raises the text as a UI Automation notification on the component's native
    accessibility element; false when the system, the handler or the element is missing
    or the notification failed. The system function is looked up once per process. */
bool raiseUiaNotification (const juce::String& text, juce::Component& component);

/** UiaRaiseNotificationEvent from "uiautomationcore.dll", loading the library if need
    be (and never freeing it), or null when the library or the function is missing. */
UiAutomationPlatform::RaiseNotificationEvent loadUiaRaiseNotificationEvent();

//==============================================================================
/** JUCE's announcement, at the priority Windows speaks at normally. */
void postFrameworkAnnouncement (const juce::String& text);

/** JUCE's native element for a handler: on Windows the address of the component's
    UI Automation provider (IRawElementProviderSimple is the first base of JUCE's
    element there); on Linux always null. */
void* frameworkNativeElement (juce::AccessibilityHandler& handler);

/** The two framework calls behind announcements. The plug-in never changes them; tests
    put recording stand-ins in their place, which also lets the notification branch
    run on platforms where the framework has no native elements.
*/
struct AnnouncementFramework
{
    void (*postAnnouncement) (const juce::String& text) = postFrameworkAnnouncement;
    void* (*nativeElementOf) (juce::AccessibilityHandler& handler) = frameworkNativeElement;
};

/** The framework calls in use, process-wide; message thread only. */
AnnouncementFramework& announcementFramework() noexcept;
