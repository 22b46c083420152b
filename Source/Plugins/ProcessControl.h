#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

/*  The few operating-system calls around scan worker processes, gathered here so that a port touches only this file:
    hiding a worker from the desktop, tying it to the application's life, starting it in a process group of its own,
    ending that group and reaping the worker, and the lock file that one scanning instance holds.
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

/** Starts the program arguments[0] (a full path) with these arguments as the leader of a process group of its own, so
    that every process it starts later belongs to the group too. Its standard input, output and error are /dev/null:
    a process outside the terminal's foreground group that reads the terminal is stopped by it. Returns the child's id
    (which is also the group's), or 0 when the program could not be started.
*/
pid_t startInOwnGroup (const juce::StringArray& arguments);

/** True when the child has ended. The child is not reaped, so its id, and that of its group, stays valid until
    endGroupAndReap() reaps it.
*/
bool hasEnded (pid_t child);

/** How long endGroupAndReap() waits for a killed leader to end: a process in uninterruptible sleep inside the kernel
    cannot die until it leaves it, however long that takes.
*/
constexpr int reapLimitMs = 5000;

/** Waits up to graceMs for a group leader started by startInOwnGroup() to end by itself, then kills every process
    that is left in its group and reaps the leader. Pass 0 to kill at once. A leader that has not ended reapLimitMs
    after the kill is left as it is, unreaped, rather than hold up the caller.
*/
void endGroupAndReap (pid_t leader, int graceMs);

//======================================================================================================================
/** An exclusive lock on a file, held by at most one owner at a time: two owners exclude each other whether they are in
    two processes or in one. The hold belongs to this process alone, never to a process forked from it, so the system
    lets go of it when this process ends, whatever the way, even while such a child lives on.

    A lock file that cannot be opened or locked (a folder in its place, a folder that cannot be written, a file system
    without locks) keeps out only the other owners in this process: nothing can show another process's hold then.
*/
class FileLock
{
public:
    explicit FileLock (const juce::File& lockFile) : file (lockFile) {}
    ~FileLock()                                                     { exit(); }

    /** Takes the lock, creating the file when needed, unless another owner holds it, in this process or in another;
        false only then. Never waits.
    */
    bool tryEnter();
    void exit();
    bool isHeld() const noexcept                                    { return held; }

    /** True while the lock is held on the file itself, so that other processes are kept out as well. */
    bool excludesOtherProcesses() const noexcept                    { return handle >= 0; }

private:
    const juce::File file;
    bool held = false;
    int handle = -1;

    JUCE_DECLARE_NON_COPYABLE (FileLock)
};

} // namespace mornaly::processControl
