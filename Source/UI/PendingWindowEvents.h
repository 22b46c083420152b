#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace mornaly
{

/*  What the X server has sent and the program has not handled yet.

    Events that arrive while the program waits for an answer from the X server stay unseen until more come. JUCE
    reads the display connection only when its socket turns readable, but every request that waits for a reply (a
    pointer query from a tooltip's or a menu's timer, the check for finished image uploads after each paint, the
    creation or removal of a window) takes whatever events came meanwhile into Xlib's own queue, where the socket no
    longer shows them. A click taken in that way waits for the next movement of the mouse, and is never handled when
    nothing follows it; the exposures that the removal of a tooltip or a menu brings are taken in by the removal itself,
    so that their picture stayed on the window behind, for good once the pointer had left it. A watch looks at that
    queue at every frame of the window it is attached to and has JUCE handle what waits in it at once.

    A menu that opens a dialog is the other case: its picture stays until the window behind has painted the area
    again, which it cannot do while the dialog is being made. paintNow() handles what the server has sent and paints
    at once, before such work.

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

    /** Whether the window that holds `component` is on the screen: mapped, and its window manager's frame with it. */
    static bool isOnScreen (juce::Component& component);

private:
    juce::VBlankAttachment frames;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PendingWindowEvents)
};

} // namespace mornaly
