// The X declarations of JUCE's window system (its display connection): JUCE gives them to modules that work with X
// windows when this is defined before its header is read.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "WindowManagerEchoes.h"

#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX || JUCE_BSD
 #include <X11/Xlibint.h>
 #include <dlfcn.h>
 #include <map>
 #include <tuple>
#endif

namespace mornaly
{

#if JUCE_LINUX || JUCE_BSD
namespace
{
    using WireToEvent = Bool (*) (::Display*, XEvent*, xEvent*);
    using SetWireToEvent = WireToEvent (*) (::Display*, int, WireToEvent);

    // Where the last sent notice put each window. Only touched inside Xlib's conversions, which run under the
    // display's own lock, one at a time.
    using Geometry = std::tuple<int, int, int, int, int>;
    std::map<::Window, Geometry> lastSent;
    WireToEvent configureToEvent = nullptr, destroyToEvent = nullptr;
    ::Display* installedOn = nullptr;

    /*  Whether JUCE already holds the bounds that a sent notice reports. JUCE keeps the bounds the program asked for
        from the moment it asks, and corrects them only when such a notice comes: it then reads the window's inside
        on the root window in physical pixels and takes them through the displays to its own. A window manager that
        refuses a request (a maximised or tiled window) answers with the geometry unchanged, which JUCE must still
        see. A notice is read on whatever thread waits on JUCE's display; JUCE's peers belong to the message thread,
        so elsewhere the notice is left to JUCE. Nothing here talks to the server: the display is locked.
    */
    bool juceHoldsWhatItReports (const XConfigureEvent& c)
    {
        if (! juce::MessageManager::existsAndIsCurrentThread())
            return false;

        for (auto i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
        {
            auto* peer = juce::ComponentPeer::getPeer (i);

            if (peer == nullptr || (::Window) (juce::pointer_sized_uint) peer->getNativeHandle() != c.window)
                continue;

            // The notice places the window's outside corner; JUCE goes by its inside.
            const juce::Rectangle<int> reported { c.x + c.border_width, c.y + c.border_width, c.width, c.height };
            return juce::Desktop::getInstance().getDisplays().physicalToLogical (reported) == peer->getBounds();
        }

        return false;
    }

    Bool convertConfigure (::Display* display, XEvent* event, xEvent* wire)
    {
        if (! configureToEvent (display, event, wire))
            return False;

        const auto& c = event->xconfigure;

        if (! c.send_event || c.event != c.window)
            return True;

        const Geometry geometry { c.x, c.y, c.width, c.height, c.border_width };
        const auto [entry, isFirst] = lastSent.emplace (c.window, geometry);

        if (isFirst || entry->second != geometry)
        {
            entry->second = geometry;
            return True;
        }

        return juceHoldsWhatItReports (c) ? False : True;
    }

    Bool convertDestroy (::Display* display, XEvent* event, xEvent* wire)
    {
        if (! destroyToEvent (display, event, wire))
            return False;

        lastSent.erase (event->xdestroywindow.window);
        return True;
    }
}
#endif

void WindowManagerEchoes::install()
{
   #if JUCE_LINUX || JUCE_BSD
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    if (display == nullptr || display == installedOn)
        return;

    // The Xlib that JUCE has loaded (JUCE links none: it opens the library by name).
    auto* xlib = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    auto* setWireToEvent = xlib != nullptr ? reinterpret_cast<SetWireToEvent> (::dlsym (xlib, "XESetWireToEvent")) : nullptr;

    if (setWireToEvent == nullptr)
        return;

    installedOn = display;
    lastSent.clear();
    configureToEvent = setWireToEvent (display, ConfigureNotify, convertConfigure);
    destroyToEvent = setWireToEvent (display, DestroyNotify, convertDestroy);
   #endif
}

} // namespace mornaly
