#pragma once

namespace mornaly
{

/*  Keeps the window manager's answers to the program's own requests from closing its popup menus.

    JUCE asks the window manager to activate a window at every button press in it, and a window manager answers such
    a request with a ConfigureNotify of its own making that reports the window where it already is. JUCE takes every
    ConfigureNotify of a window with a title bar as the user dragging that window, and closes the popup menu that
    blocks it. When the answer comes after the press has opened a menu (a popup click, a combo box's list opened just
    after the press; a busy machine delays the window manager), the menu closes again at once and the click seems
    lost. From install() on, such a sent notice that reports a window exactly where the last one did, and where
    JUCE already has it, is dropped as Xlib reads it; a real move or resize still comes through, and still closes the
    menu as a drag should. So does a window manager's refusal of a size the program asked for (a maximised or tiled
    window), which reports the window unchanged while JUCE holds the size asked for: it is how JUCE learns the size
    the window kept.

    The Linux platform layer of the interface, beside PendingWindowEvents; elsewhere it does nothing. Message thread.
*/
struct WindowManagerEchoes
{
    /** Starts dropping them on the display of JUCE's windows, which must exist; later calls do nothing. */
    static void install();
};

} // namespace mornaly
