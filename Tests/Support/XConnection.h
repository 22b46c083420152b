#pragma once

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <map>
#include <sys/types.h>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Xlib's macros (KeyPress, None, Status...) collide with JUCE's names: include this header after every other one.

namespace mornaly::test
{

/** An X connection of a test's or a benchmark's own, for finding a program's window, asking it to close and taking
    screenshots.
*/
class XConnection
{
public:
    XConnection() : display (::XOpenDisplay (nullptr))
    {
        // Windows come and go while the tree is walked: a request about one that has just gone only fails.
        ::XSetErrorHandler ([] (::Display*, XErrorEvent*) { return 0; });
    }
    ~XConnection() { if (display != nullptr) ::XCloseDisplay (display); }

    /** The viewable top-level client window of a process, found by its _NET_WM_PID; 0 when there is none. Windows that
        the window manager does not manage (tooltips, popup menus) are not client windows: one of them that shows when
        the main window is first looked for may lie below the main window's frame, and comes first in the tree.
    */
    ::Window findWindowOf (pid_t pid)
    {
        return search (DefaultRootWindow (display), pid);
    }

    juce::Rectangle<int> sizeOf (::Window window)
    {
        XWindowAttributes attributes {};
        ::XGetWindowAttributes (display, window, &attributes);
        return { attributes.width, attributes.height };
    }

    /** The window's name as it set it (JUCE writes it as UTF-8, which XFetchName refuses). */
    juce::String titleOf (::Window window)
    {
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        juce::String title;

        if (::XGetWindowProperty (display, window, XA_WM_NAME, 0, 256, False, AnyPropertyType, &type, &format, &count,
                                  &remaining, &data) == Success && data != nullptr && format == 8)
            title = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) count);

        if (data != nullptr)
            ::XFree (data);

        return title;
    }

    /** What a window manager sends when the user closes a window. */
    void requestClose (::Window window)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = ::XInternAtom (display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) ::XInternAtom (display, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        ::XSendEvent (display, window, False, NoEventMask, &event);
        ::XFlush (display);
    }

    /** Where the window's top-left corner is on the screen. */
    juce::Point<int> originOf (::Window window)
    {
        int x = 0, y = 0;
        ::Window child = 0;
        ::XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child);
        return { x, y };
    }

    /** The whole screen. */
    juce::Image screenshot()
    {
        XWindowAttributes attributes {};
        ::XGetWindowAttributes (display, DefaultRootWindow (display), &attributes);
        return grab ({ attributes.width, attributes.height });
    }

    /** One area of the screen, quicker than the whole: a screenshot takes a few hundred milliseconds in a sanitized
        build.
    */
    juce::Image grab (juce::Rectangle<int> area)
    {
        auto* x = ::XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(), (unsigned) area.getWidth(),
                               (unsigned) area.getHeight(), AllPlanes, ZPixmap);

        if (x == nullptr)
            return {};

        juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);

        {
            // Written straight into the image's pixels: a screenshot is taken many times while a test waits.
            const juce::Image::BitmapData bits (image, juce::Image::BitmapData::writeOnly);

            for (int py = 0; py < area.getHeight(); ++py)
                for (int px = 0; px < area.getWidth(); ++px)
                {
                    const auto pixel = XGetPixel (x, px, py);
                    reinterpret_cast<juce::PixelRGB*> (bits.getPixelPointer (px, py))
                        ->setARGB (0xff, (juce::uint8) ((pixel >> 16) & 0xff), (juce::uint8) ((pixel >> 8) & 0xff),
                                   (juce::uint8) (pixel & 0xff));
                }
        }

        XDestroyImage (x);
        return image;
    }

    ::Display* const display;

private:
    ::Window search (::Window window, pid_t pid)
    {
        if (ownerOf (window) == pid && isViewableClient (window))
            return window;

        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;

        if (! ::XQueryTree (display, window, &root, &parent, &children, &count))
            return 0;

        ::Window found = 0;

        for (unsigned i = 0; i < count && found == 0; ++i)
            found = search (children[i], pid);

        if (children != nullptr)
            ::XFree (children);

        return found;
    }

    pid_t ownerOf (::Window window)
    {
        const auto atom = ::XInternAtom (display, "_NET_WM_PID", False);
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        pid_t owner = -1;

        if (::XGetWindowProperty (display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success
            && data != nullptr && count == 1)
            owner = (pid_t) *reinterpret_cast<unsigned long*> (data);

        if (data != nullptr)
            ::XFree (data);

        return owner;
    }

    bool isViewableClient (::Window window)
    {
        XWindowAttributes attributes {};
        return ::XGetWindowAttributes (display, window, &attributes) && attributes.map_state == IsViewable
            && ! attributes.override_redirect;
    }
};

/*  The client windows that the window manager takes into frames of its own, from construction on. Every top-level
    window a program maps is handed to the window manager, which reparents it into a frame: the root window reports
    that even for a window that is gone before anyone could look at it. Watched through a connection of its own, so
    that nothing else takes the reports.
*/
class FramedWindows
{
public:
    FramedWindows()
    {
        if (x.display != nullptr)
        {
            ::XSelectInput (x.display, DefaultRootWindow (x.display), SubstructureNotifyMask);
            ::XSync (x.display, False);
        }
    }

    /** Those framed so far, in the order they were, each once. */
    std::vector<::Window> windows()
    {
        readReports();
        std::vector<::Window> ids;

        for (const auto& f : framed)
            ids.push_back (f.window);

        return ids;
    }

    /** The size a window had when it was framed; empty for one that was not. */
    juce::Rectangle<int> sizeWhenFramed (::Window window)
    {
        readReports();

        for (const auto& f : framed)
            if (f.window == window)
                return f.size;

        return {};
    }

    /** The windows framed so far with their sizes then, for failure messages. */
    juce::String describe()
    {
        readReports();
        juce::StringArray texts;

        for (const auto& f : framed)
            texts.add ("0x" + juce::String::toHexString ((juce::int64) f.window) + " at " + juce::String (f.size.getWidth())
                       + " x " + juce::String (f.size.getHeight()));

        return texts.isEmpty() ? juce::String ("none") : texts.joinIntoString (", ");
    }

private:
    void readReports()
    {
        if (x.display == nullptr)
            return;

        const auto root = DefaultRootWindow (x.display);
        ::XSync (x.display, False);     // what the server has done up to now is reported by now

        while (::XPending (x.display) > 0)
        {
            XEvent event {};
            ::XNextEvent (x.display, &event);

            // Until it is framed a top-level window is the root's child, and the root reports its sizes too.
            if (event.type == CreateNotify && event.xcreatewindow.parent == root)
                sizes[event.xcreatewindow.window] = { event.xcreatewindow.width, event.xcreatewindow.height };
            else if (event.type == ConfigureNotify && event.xconfigure.event == root)
                sizes[event.xconfigure.window] = { event.xconfigure.width, event.xconfigure.height };
            else if (event.type == ReparentNotify && event.xreparent.event == root && event.xreparent.parent != root
                     && std::none_of (framed.begin(), framed.end(),
                                      [&] (const auto& f) { return f.window == event.xreparent.window; }))
                framed.push_back ({ event.xreparent.window, sizes[event.xreparent.window] });
        }
    }

    struct Framed
    {
        ::Window window;
        juce::Rectangle<int> size;
    };

    XConnection x;
    std::vector<Framed> framed;
    std::map<::Window, juce::Rectangle<int>> sizes;
};

} // namespace mornaly::test
