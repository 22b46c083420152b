#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

/*  The few operating-system calls around scan worker processes, gathered here so that a port touches only this file:
    hiding a worker from the desktop, tying it to the application's life, finding the process a launch has just started, and ending and reaping it.
*/
namespace mornaly::processControl
{

/** Turns the calling process into one without a presence on the desktop (no dock icon, no menu bar) where the
    platform has such a notion; Linux has none, so this does nothing there.
*/
void hideFromDesktop();

/** Has the system end the calling process when the process that started it ends: a scan worker stuck in a plug-in
    would otherwise outlive an application that crashed. Call it as early as possible, on the thread that lives as
    long as the process; when the parent has already ended by then, the calling process ends at once. (On Linux the
    parent is the thread that started the process: it must live as long as its child is needed.)
*/
void endWithParent();

/** The children of the calling thread that have not been reaped yet (Linux: /proc/self/task/<tid>/children); empty
    when the system does not say.
*/
juce::Array<pid_t> childrenOfThisThread();

/** True when the child has ended; an ended child is reaped by this call, so its id must not be used afterwards. */
bool hasEnded (pid_t child);

/** Waits up to graceMs for the child to end by itself, then kills it; either way the child is reaped before this
    returns. Pass 0 to kill at once.
*/
void endAndReap (pid_t child, int graceMs);

} // namespace mornaly::processControl
