#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace mornaly
{

/*  Input that arrives while the program waits for an answer from the X server stays unseen until more input comes.
    JUCE reads the display connection only when its socket turns readable, but every request that waits for a reply
    (a pointer query from a tooltip's or a menu's timer, the check for finished image uploads after each paint, the
    creation of a window) takes whatever events came meanwhile into Xlib's own queue, where the socket no longer shows
    them: a click taken in that way waits for the next movement of the mouse, and is never handled when nothing follows
    it. The watch looks at that queue at every frame of the window it is attached to and has JUCE handle what waits in
    it at once.

    The Linux platform layer of the interface; elsewhere it does nothing. Message thread only.
*/
class PendingInputWatch final
{
public:
    /** Watches while `window` is on the screen; the component must outlive the watch. */
    explicit PendingInputWatch (juce::Component& window);
    ~PendingInputWatch();

    /** Hands the events waiting in Xlib's queue to JUCE's handler; false when none were waiting. */
    static bool dispatchWaitingEvents();

private:
    juce::VBlankAttachment frames;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PendingInputWatch)
};

} // namespace mornaly
