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
    // A virtual server shared by many test processes at once may turn a connection
    // away now and then on a loaded machine; only a lasting refusal counts.
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        if (auto* display = XOpenDisplay (nullptr))
        {
            XCloseDisplay (display);
            return true;
        }

        juce::Thread::sleep (100);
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
