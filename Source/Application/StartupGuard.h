#pragma once

#include <juce_core/juce_core.h>

/*  The start-up guard, "StartupLoadInProgress.txt": it exists while a start of the program reopens the last session,
    and it names the process doing so. A guard whose process has ended means that the start never finished loading
    (a plug-in took the program down); one whose process still runs is another instance reopening the session now.

    The file holds "startup", then the process id, its start time in clock ticks after boot and the boot's id, which
    together tell a process from a later one given the same id. Older versions wrote "startup" alone: such a guard
    names no process and counts as left behind. Versions that only look for the file read this one as before.

    Message thread; the process lookup is Linux's /proc.
*/
namespace mornaly::startupGuard
{

enum class Found
{
    none,               // no guard (a folder of that name is none either)
    leftBehind,         // by a process that has ended, this one included, or by an older version
    heldByOtherProcess  // another instance is reopening the last session right now
};

Found inspect (const juce::File& guard);

/** Writes the guard, naming this process. */
void write (const juce::File& guard);

/** Deletes the guard when it names this process; another instance's guard stays. */
void release (const juce::File& guard);

} // namespace mornaly::startupGuard
