#pragma once

#include <juce_core/juce_core.h>

#include <functional>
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

/** Runs `launch`, which starts one child process from the calling thread, and makes that child the leader of a
    process group of its own before it runs its program, so that every process it starts later belongs to the group
    too. Returns the child's id (which is also the group's), or 0 when `launch` started no process. The launch must
    fork the calling process (the framework's child processes do).
*/
pid_t launchInOwnGroup (const std::function<void()>& launch);

/** True when the child has ended. The child is not reaped, so its id, and that of its group, stays valid until
    endGroupAndReap() is called for it.
*/
bool hasEnded (pid_t child);

/** Waits up to graceMs for a group leader started by launchInOwnGroup() to end by itself, then kills every process
    that is left in its group and reaps the leader. Pass 0 to kill at once.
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
