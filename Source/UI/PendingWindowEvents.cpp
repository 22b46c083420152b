// The X declarations of JUCE's window system (the display connection and the Xlib calls it has loaded): JUCE gives
// them to modules that work with X windows when this is defined before its header is read.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "PendingWindowEvents.h"

#if JUCE_LINUX || JUCE_BSD
 #include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

namespace mornaly
{

namespace
{
   #if JUCE_LINUX || JUCE_BSD
    ::Display* displayOfJuce()
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    }

    /** Only what Xlib holds already: this neither reads the socket nor asks the server anything. */
    bool eventsWaitIn (::Display* display)
    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        return juce::X11Symbols::getInstance()->xEventsQueued (display, QueuedAlready) > 0;
    }
   #endif
}

// The events are handled in a message of their own, not inside the window's frame callback: one of them may take the
// window (and the frame timer with it) away.
PendingWindowEvents::PendingWindowEvents (juce::Component& window)
    : frames (&window, []
              {
                 #if JUCE_LINUX || JUCE_BSD
                  if (auto* display = displayOfJuce(); display != nullptr && eventsWaitIn (display))
                      juce::MessageManager::callAsync ([] { dispatchWaiting(); });
                 #endif
              })
{
}

PendingWindowEvents::~PendingWindowEvents() = default;

bool PendingWindowEvents::dispatchWaiting()
{
   #if JUCE_LINUX || JUCE_BSD
    auto* display = displayOfJuce();

    if (display == nullptr || ! eventsWaitIn (display))
        return false;

    // The handler JUCE runs when the socket turns readable: it takes every event there is.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (juce::X11Symbols::getInstance()->xConnectionNumber (display));
    return true;
   #else
    return false;
   #endif
}

void PendingWindowEvents::paintNow (juce::Component& window)
{
   #if JUCE_LINUX || JUCE_BSD
    auto* display = displayOfJuce();
    auto* peer = window.getPeer();

    if (display == nullptr || peer == nullptr)
        return;

    const auto& x = *juce::X11Symbols::getInstance();
    auto& windowSystem = *juce::XWindowSystem::getInstance();
    const auto handle = (::Window) peer->getNativeHandle();

    // A round trip: every event the server has sent so far (the exposures of a window just removed among them) is
    // then in Xlib's queue, and so is the notice that the window's last picture has been taken, without which JUCE
    // paints nothing.
    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        x.xSync (display, False);
    }

    windowSystem.processPendingPaintsForWindow (handle);
    dispatchWaiting();

    // What was handled may have taken the window from the screen.
    if (auto* stillShown = window.getPeer(); stillShown != nullptr)
        stillShown->performAnyPendingRepaintsNow();

    const juce::XWindowSystemUtilities::ScopedXLock lock;
    x.xFlush (display);
   #else
    juce::ignoreUnused (window);
   #endif
}

bool PendingWindowEvents::isOnScreen (juce::Component& component)
{
   #if JUCE_LINUX || JUCE_BSD
    auto* display = displayOfJuce();
    auto* peer = component.getPeer();

    if (display == nullptr || peer == nullptr)
        return false;

    // JUCE asks for the window to be mapped when it is made visible, but a window manager maps it in its own time,
    // after it has made its frame: until then the window's pictures go nowhere.
    XWindowAttributes attributes {};
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    return juce::X11Symbols::getInstance()->xGetWindowAttributes (display, (::Window) peer->getNativeHandle(), &attributes)
        && attributes.map_state == IsViewable;
   #else
    return component.isShowing();
   #endif
}

} // namespace mornaly
