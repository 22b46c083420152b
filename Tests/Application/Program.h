#pragma once

#include "UI/Theme.h"

#include <cstdlib>
#include <functional>
#include <vector>

#include "Application/RunningApp.h"   // after every other header, as Xlib's are

namespace mornaly::test
{

/** The program on the private display with a fresh home folder of its own, and what a test needs to drive it. */
struct Program
{
    explicit Program (const juce::String& name)
        : app ([&]
          {
              const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (name);
              home.deleteRecursively();
              return home;
          }())
    {
    }

    ~Program()
    {
        if (window != 0 && ! app.waitForExit (0))
        {
            x.requestClose (window);
            app.endsWithin (30000);
        }
    }

    /** Waits for a condition while the program runs; false when the time is up or the program ended. */
    bool waitUntil (const std::function<bool()>& done, int timeoutMs = 30000)
    {
        return app.waitWhileRunning (done, timeoutMs);
    }

    /** The window at its size with the console painted in it. When it does not come, `notShown` says which part of
        it did not, and the screen is kept as "console-not-shown-<home folder's name>".

        Each check looks for the window again: the one found first may be gone by the next.
    */
    bool consoleShows()
    {
        juce::Rectangle<int> size;
        juce::Colour bottomRow;
        const auto findWindow = [&] { return (window = x.findWindowOf (app.pid)) != 0; };

        if (! waitUntil (findWindow, 120000))
            notShown = "the program showed no window";
        else if (! waitUntil ([&]
                 {
                     size = findWindow() ? x.sizeOf (window) : juce::Rectangle<int>();
                     return size == juce::Rectangle<int> (1280, 800);
                 }, 20000))
            notShown = "the window is " + size.toString() + ", not 0 0 1280 800";
        else if (! waitUntil ([&]
                 {
                     if (! findWindow() || x.sizeOf (window) != juce::Rectangle<int> (1280, 800))
                         return false;

                     origin = x.originOf (window);
                     bottomRow = x.screenshot().getPixelAt (origin.x + 640, origin.y + 790);
                     return bottomRow == theme::topBar;
                 }, 30000))
            notShown = "the bottom row at (640, 790) of the window at " + origin.toString() + " is "
                     + bottomRow.toDisplayString (true) + ", not the status line's colour";
        else
            return true;

        keepScreenshot (x.screenshot(), "console-not-shown-" + app.home.getFileName());
        return false;
    }

    /** The program's windows of a kind: "menu" for popup menus, "tooltip", or a dialog's title. */
    std::vector<::Window> windowsTitled (const juce::String& title)
    {
        std::vector<::Window> found;

        for (const auto& [w, name] : windowsOf (x, app.pid))
            if (name == title)
                found.push_back (w);

        return found;
    }

    /** Where a window (a popup has no frame) lies on the screen. */
    juce::Rectangle<int> screenBoundsOf (::Window w) { return x.sizeOf (w) + x.originOf (w); }

    juce::Point<int> onScreen (juce::Point<int> inWindow) const { return origin + inWindow; }

    RunningApp app;
    XConnection x;
    ::Window window = 0;
    juce::Point<int> origin;
    juce::String notShown;      // why consoleShows() gave up
};

/** Pixels of an area that differ between two screenshots by more than a shade. */
inline int changedPixels (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int count = 0;
    area = area.getIntersection (a.getBounds()).getIntersection (b.getBounds());

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);

            if (std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen())
                    + std::abs (p.getBlue() - q.getBlue()) > 24)
                ++count;
        }

    return count;
}

} // namespace mornaly::test
