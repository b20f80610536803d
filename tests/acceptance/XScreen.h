#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <memory>
#include <optional>

// The test's own connection to the X server: it finds the plug-in's window, moves
// the pointer and presses buttons as a person would (through the X test extension),
// and reads back what is on the screen. Message-thread only.
class XScreen
{
public:
    XScreen();
    ~XScreen();

    bool isOpen() const;

    // Makes every X error non-fatal for the whole process. Call before any window exists:
    // a bare X server without a window manager answers some of JUCE's requests with errors.
    static void ignoreXErrors();

    // The deepest mapped window below `topLevel` with the given size, and its position on
    // the screen; nothing while no such window is mapped.
    struct Found
    {
        std::uintptr_t window = 0;
        juce::Point<int> screenPosition;
    };
    std::optional<Found> findMappedWindow (std::uintptr_t topLevel, int width, int height);

    // The pointer and its left button, driven through the X test extension, so the
    // server delivers them to whichever window lies under the pointer.
    void moveTo (juce::Point<int> screenPoint);
    void pressLeft();
    void releaseLeft();

    // What the screen shows in an area, as an RGB image.
    juce::Image grab (juce::Rectangle<int> screenArea);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
