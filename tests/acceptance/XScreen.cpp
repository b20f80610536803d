/*
 * Drives and reads an X display for the acceptance tests through Xlib and the XTest extension,
 * with every X type kept behind Impl. The constructor opens the default display and keeps it only
 * if XTest is present, and isOpen reports whether that worked. Every other method uses the stored
 * Display without checking it, so callers must check isOpen first. findMappedWindow walks the
 * window tree to find a window of a given size and its root coordinates. moveTo, pressLeft and
 * releaseLeft inject pointer events and flush them at once, and grab syncs with the server before
 * copying a root-window region into a JUCE RGB image.
 */
#include "XScreen.h"

// Xlib's macros (None, Bool, Status, ...) clash with JUCE's names, so X stays in here.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <deque>

namespace
{
// Installed as the process-wide X error handler. Returning 0 lets Xlib carry on instead of taking
// its default action of exiting the process.
int ignoreError (Display*, XErrorEvent*)
{
    return 0;
}

// Counts the zero bits below the lowest set bit of a colour mask, so 0xff00 gives 8. A zero mask
// gives 0.
int shiftOf (unsigned long mask)
{
    int shift = 0;

    while (mask != 0 && (mask & 1ul) == 0)
    {
        mask >>= 1;
        ++shift;
    }

    return shift;
}

// Scales one colour field of a pixel to 0..255 with rounding. For mask 0xf800 and a field value of
// 16, top is 31 and the result is (16*255+15)/31 = 132. A zero mask yields 0.
juce::uint8 channel (unsigned long pixel, unsigned long mask)
{
    const auto value = (pixel & mask) >> shiftOf (mask);
    const auto top = mask >> shiftOf (mask);
    return static_cast<juce::uint8> (top == 0 ? 0 : (value * 255 + top / 2) / top);
}
} // namespace

// Holds the Display so no X type appears in the header. It is null when opening failed or XTest
// was missing.
struct XScreen::Impl
{
    Display* display = nullptr;
};

XScreen::XScreen() : impl (std::make_unique<Impl>())
{
    impl->display = XOpenDisplay (nullptr);

    if (impl->display != nullptr)
    {
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;

        // Without the test extension no events can be injected, so the display is closed and
        // isOpen reports false.
        if (! XTestQueryExtension (impl->display, &eventBase, &errorBase, &major, &minor))
        {
            XCloseDisplay (impl->display);
            impl->display = nullptr;
        }
    }
}

XScreen::~XScreen()
{
    if (impl->display != nullptr)
        XCloseDisplay (impl->display);
}

bool XScreen::isOpen() const
{
    return impl->display != nullptr;
}

void XScreen::ignoreXErrors()
{
    XSetErrorHandler (ignoreError);
}

std::optional<XScreen::Found> XScreen::findMappedWindow (std::uintptr_t topLevel, int width, int height)
{
    auto* display = impl->display;
    std::optional<Found> result;
    // The queue starts with the top level itself, so that window can be the match too.
    std::deque<Window> queue { static_cast<Window> (topLevel) };

    // Breadth first, so the last match is the deepest one.
    while (! queue.empty())
    {
        const Window window = queue.front();
        queue.pop_front();

        XWindowAttributes attributes {};

        // The continue comes before the children are queued, so a failed query or an unmapped
        // window also hides every window below it.
        if (XGetWindowAttributes (display, window, &attributes) == 0 || attributes.map_state != IsViewable)
            continue;

        if (attributes.width == width && attributes.height == height)
        {
            int x = 0, y = 0;
            Window child = 0;
            // Translating the window's origin 0,0 to the root window gives its screen position. A
            // later match overwrites an earlier one.
            XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child);
            result = Found { static_cast<std::uintptr_t> (window), { x, y } };
        }

        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int numChildren = 0;

        if (XQueryTree (display, window, &root, &parent, &children, &numChildren) != 0)
        {
            for (unsigned int i = 0; i < numChildren; ++i)
                queue.push_back (children[i]);

            // XQueryTree allocates the child list, and it must be released with XFree.
            if (children != nullptr)
                XFree (children);
        }
    }

    return result;
}

void XScreen::moveTo (juce::Point<int> screenPoint)
{
    // Screen number -1 means the current screen, and the coordinates are absolute root positions.
    // The flush sends the request now instead of leaving it buffered.
    XTestFakeMotionEvent (impl->display, -1, screenPoint.x, screenPoint.y, CurrentTime);
    XFlush (impl->display);
}

void XScreen::pressLeft()
{
    // Button 1 is the left button. True presses it here, and releaseLeft passes False to release
    // it.
    XTestFakeButtonEvent (impl->display, 1, True, CurrentTime);
    XFlush (impl->display);
}

void XScreen::releaseLeft()
{
    XTestFakeButtonEvent (impl->display, 1, False, CurrentTime);
    XFlush (impl->display);
}

juce::Image XScreen::grab (juce::Rectangle<int> area)
{
    auto* display = impl->display;
    juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), true);

    // The server has to have seen every drawing request made so far by anyone.
    XSync (display, False);
    // When the read fails, the image returned is the cleared one, which is all black.
    XImage* x = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(),
                           static_cast<unsigned int> (area.getWidth()), static_cast<unsigned int> (area.getHeight()),
                           AllPlanes, ZPixmap);

    if (x == nullptr)
        return image;

    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);

    for (int py = 0; py < area.getHeight(); ++py)
    {
        for (int px = 0; px < area.getWidth(); ++px)
        {
            // XGetPixel hides the image's depth and byte order, and channel() rescales each field
            // by its mask, so 16-bit and 24-bit visuals both give 8-bit colours.
            const auto p = XGetPixel (x, px, py);
            pixels.setPixelColour (px, py, juce::Colour (channel (p, x->red_mask), channel (p, x->green_mask), channel (p, x->blue_mask)));
        }
    }

    // The XImage is owned here and is freed once its pixels are copied.
    XDestroyImage (x);
    return image;
}
