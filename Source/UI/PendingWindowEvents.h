#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace mornaly
{

/*  What the X server has sent and the program has not handled yet.

    Input that arrives while the program waits for an answer from the X server stays unseen until more input comes.
    JUCE reads the display connection only when its socket turns readable, but every request that waits for a reply
    (a pointer query from a tooltip's or a menu's timer, the check for finished image uploads after each paint, the
    creation or removal of a window) takes whatever events came meanwhile into Xlib's own queue, where the socket no
    longer shows them: a click taken in that way waits for the next movement of the mouse, and is never handled when
    nothing follows it. A watch looks at that queue at every frame of the window it is attached to and has JUCE handle
    what waits in it at once.

    Exposures belong here too: a menu that closes leaves its picture on the window behind it until that window has
    handled the server's exposure events and painted the area again, which it cannot do while a dialog that the menu
    opened is being made. paintNow() does both at once, before such work.

    The Linux platform layer of the interface; elsewhere it does nothing. Message thread only.
*/
class PendingWindowEvents final
{
public:
    /** Watches while `window` is on the screen; the component must outlive the watch. */
    explicit PendingWindowEvents (juce::Component& window);
    ~PendingWindowEvents();

    /** Hands the events waiting in Xlib's queue to JUCE's handler; false when none were waiting. */
    static bool dispatchWaiting();

    /** Handles every event the server has sent so far and paints at once, and sends to the server, what `window` has
        to paint again.
    */
    static void paintNow (juce::Component& window);

private:
    juce::VBlankAttachment frames;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PendingWindowEvents)
};

} // namespace mornaly
