#pragma once

#include <juce_core/juce_core.h>

namespace mornaly::test
{

/*  A private X server for tests that open windows: Xvfb on a display number it chooses itself (-displayfd), so that
    test processes running side by side never share one, with openbox on it, because plug-in editors and JUCE's
    windows need a window manager. DISPLAY points at it from then on.

    Started once per test process, before JUCE first talks to X (JUCE connects when the first window is made); both
    programs are stopped by their own pids when the process exits, and die with it if it crashes.
*/
struct TestDisplay
{
    /** Starts the server and the window manager unless they run; returns an error text, empty on success. */
    static juce::String start();
};

} // namespace mornaly::test
