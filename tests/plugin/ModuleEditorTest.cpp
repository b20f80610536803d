// The built Kestrune.vst3 inside a REAPER-like host with OSARA: its window is opened
// through the edit controller, embedded in an X window and driven by the host's run
// loop, and a click on its calibrate button is spoken through the function that the
// host context handed out.

#include "ReaperHostApplication.h"
#include "Vst3TestHost.h"

#include "pluginterfaces/gui/iplugview.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using namespace Steinberg;
using namespace Vst3TestHost;

// This executable needs its own copies of the identifiers the plug-in defines for itself.
DEF_CLASS_IID (IReaperHostApplication)

namespace Steinberg
{
DEF_CLASS_IID (IPlugFrame)
DEF_CLASS_IID (Linux::IRunLoop)
}

namespace
{
std::vector<std::string> osaraTexts;

void recordOsaraMessage (const char* text)
{
    osaraTexts.emplace_back (text);
}

int ignoreXError (Display*, XErrorEvent*)
{
    return 0;
}

// REAPER's extension interface, answering for OSARA's speech function only.
class ReaperInterface final : public IReaperHostApplication
{
public:
    tresult PLUGIN_API queryInterface (const TUID, void** obj) override { *obj = nullptr; return kNoInterface; }
    uint32 PLUGIN_API addRef() override  { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    void* PLUGIN_API getReaperApi (const char* name) override
    {
        return std::strcmp (name, "osara_outputMessage") == 0 ? reinterpret_cast<void*> (&recordOsaraMessage) : nullptr;
    }
};

class HostContext final : public Vst::IHostApplication
{
public:
    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        copyName ("REAPER", name);
        return kResultOk;
    }

    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override { *obj = nullptr; return kResultFalse; }

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (sameId (iid, IReaperHostApplication::iid))
        {
            *obj = static_cast<IReaperHostApplication*> (&reaper);
            return kResultOk;
        }

        if (sameId (iid, Vst::IHostApplication::iid) || sameId (iid, FUnknown::iid))
        {
            *obj = static_cast<Vst::IHostApplication*> (this);
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override  { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

private:
    ReaperInterface reaper;
};

// The host's side of an embedded view on Linux: the frame that the view may resize,
// and the run loop that calls the plug-in back when its file descriptors are readable
// and when its timers fall due. Everything runs on the test's thread, which the
// plug-in takes as its message thread once it has the run loop.
class HostFrame final : public IPlugFrame,
                        public Linux::IRunLoop
{
public:
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (sameId (iid, IPlugFrame::iid) || sameId (iid, FUnknown::iid))
        {
            *obj = static_cast<IPlugFrame*> (this);
            return kResultOk;
        }

        if (sameId (iid, Linux::IRunLoop::iid))
        {
            *obj = static_cast<Linux::IRunLoop*> (this);
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override  { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API resizeView (IPlugView* view, ViewRect* newSize) override
    {
        if (view == nullptr || newSize == nullptr)
            return kInvalidArgument;

        size = *newSize;
        return view->onSize (newSize);
    }

    tresult PLUGIN_API registerEventHandler (Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        handlers.emplace_back (handler, fd);
        return kResultOk;
    }

    tresult PLUGIN_API unregisterEventHandler (Linux::IEventHandler* handler) override
    {
        std::erase_if (handlers, [handler] (const auto& entry) { return entry.first == handler; });
        return kResultOk;
    }

    tresult PLUGIN_API registerTimer (Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override
    {
        timers.push_back ({ handler, std::chrono::milliseconds (milliseconds), Clock::now() + std::chrono::milliseconds (milliseconds) });
        return kResultOk;
    }

    tresult PLUGIN_API unregisterTimer (Linux::ITimerHandler* handler) override
    {
        std::erase_if (timers, [handler] (const auto& timer) { return timer.handler == handler; });
        return kResultOk;
    }

    // Runs the loop for a while, as the host's event loop would.
    void runFor (std::chrono::milliseconds duration)
    {
        const auto end = Clock::now() + duration;

        while (Clock::now() < end)
        {
            std::vector<pollfd> fds;

            for (const auto& entry : handlers)
                fds.push_back ({ entry.second, POLLIN, 0 });

            ::poll (fds.data(), fds.size(), 5);

            // A callback may change the registrations: work on a copy.
            const auto registered = handlers;

            for (size_t i = 0; i < fds.size(); ++i)
                if ((fds[i].revents & POLLIN) != 0)
                    registered[i].first->onFDIsSet (registered[i].second);

            const auto now = Clock::now();

            for (auto timer : std::vector<Timer> (timers))
            {
                if (timer.due <= now)
                {
                    timer.handler->onTimer();

                    for (auto& t : timers)
                        if (t.handler == timer.handler)
                            t.due = now + t.interval;
                }
            }
        }
    }

    ViewRect size {};
    size_t registeredHandlers() const { return handlers.size(); }

private:
    using Clock = std::chrono::steady_clock;

    struct Timer
    {
        Linux::ITimerHandler* handler;
        std::chrono::milliseconds interval;
        Clock::time_point due;
    };

    std::vector<std::pair<Linux::IEventHandler*, Linux::FileDescriptor>> handlers;
    std::vector<Timer> timers;
};

// A left click at a point of a window, as the X server delivers one.
void click (Display* display, Window window, int x, int y)
{
    for (const int type : { ButtonPress, ButtonRelease })
    {
        XEvent event {};
        event.xbutton.type = type;
        event.xbutton.display = display;
        event.xbutton.window = window;
        event.xbutton.root = DefaultRootWindow (display);
        event.xbutton.time = CurrentTime;
        event.xbutton.x = x;
        event.xbutton.y = y;
        event.xbutton.x_root = x;
        event.xbutton.y_root = y;
        event.xbutton.state = type == ButtonPress ? 0 : Button1Mask;
        event.xbutton.button = Button1;
        event.xbutton.same_screen = True;
        XSendEvent (display, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
    }

    XFlush (display);
}
} // namespace

//==============================================================================
TEST (ModuleEditor, CalibrateClickBeforePlaybackIsSpokenThroughOsara)
{
    XSetErrorHandler (ignoreXError);
    Display* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr) << "This test needs an X display: run it under xvfb-run -a.";

    Module module;
    ASSERT_NO_FATAL_FAILURE (module.open());

    HostContext host;
    HostFrame frame;

    {
        auto component = queryAs<Vst::IComponent> (module.createClass (0, Vst::IComponent::iid).get());
        auto controller = queryAs<Vst::IEditController> (module.createClass (1, Vst::IEditController::iid).get());
        ASSERT_NE (component, nullptr);
        ASSERT_NE (controller, nullptr);
        ASSERT_EQ (component->initialize (static_cast<Vst::IHostApplication*> (&host)), kResultOk);
        ASSERT_EQ (controller->initialize (static_cast<Vst::IHostApplication*> (&host)), kResultOk);

        Connection connection (component.get(), controller.get());
        ASSERT_NE (connection.componentPoint, nullptr);
        ASSERT_NE (connection.controllerPoint, nullptr);
        connection.connect();

        // The host's window that the plug-in's view is embedded in.
        const Window parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 460, 330, 0, 0, 0);
        XMapWindow (display, parent);
        XSync (display, False);

        Owned<IPlugView> view (controller->createView (Vst::ViewType::kEditor));
        ASSERT_NE (view, nullptr);
        ASSERT_EQ (view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID), kResultTrue);
        ASSERT_EQ (view->setFrame (&frame), kResultOk);
        ASSERT_EQ (view->attached (reinterpret_cast<void*> (parent), kPlatformTypeX11EmbedWindowID), kResultTrue);
        EXPECT_GT (frame.registeredHandlers(), 0u);

        ViewRect size {};
        ASSERT_EQ (view->getSize (&size), kResultOk);
        EXPECT_EQ (size.getWidth(), 460);
        EXPECT_EQ (size.getHeight(), 330);

        frame.runFor (std::chrono::milliseconds (300));

        // The plug-in's own window inside the host's.
        Window root = 0, parentOfParent = 0, *children = nullptr;
        unsigned int numChildren = 0;
        XQueryTree (display, parent, &root, &parentOfParent, &children, &numChildren);
        ASSERT_EQ (numChildren, 1u);
        const Window pluginWindow = children[0];
        XFree (children);

        // The middle of the calibrate button, which lies at (12, 96), 220 by 30, in the window.
        // Not prepared yet: the press cannot start a calibration, and says so through OSARA.
        click (display, pluginWindow, 12 + 110, 96 + 15);
        frame.runFor (std::chrono::milliseconds (300));

        EXPECT_EQ (osaraTexts, std::vector<std::string> { "Cannot calibrate yet - start playback first." });

        EXPECT_EQ (view->removed(), kResultOk);
        EXPECT_EQ (frame.registeredHandlers(), 0u);
        view.reset();

        XDestroyWindow (display, parent);
        XSync (display, False);

        connection.disconnect();
        EXPECT_EQ (controller->terminate(), kResultOk);
        EXPECT_EQ (component->terminate(), kResultOk);
    }

    module.close();
    XCloseDisplay (display);
}
