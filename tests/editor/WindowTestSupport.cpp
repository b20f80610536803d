#include "WindowTestSupport.h"

#include <juce_events/juce_events.h>

#include <X11/Xlib.h>

namespace juce
{
// The message loop's own step (juce_linux_Messaging.cpp).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
int ignoreError (Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

bool xDisplayIsAvailable()
{
    if (auto* display = XOpenDisplay (nullptr))
    {
        XCloseDisplay (display);
        return true;
    }

    return false;
}

void ignoreXErrors()
{
    XSetErrorHandler (ignoreError);
}

void pumpMessagesFor (int milliseconds)
{
    jassert (juce::MessageManager::getInstance()->isThisTheMessageThread());

    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;

    while (juce::Time::getMillisecondCounterHiRes() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
}
