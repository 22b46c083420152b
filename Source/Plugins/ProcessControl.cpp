#include "ProcessControl.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace mornaly::processControl
{

void hideFromDesktop()
{
    // Only macOS shows every process with a user interface in its dock; a Linux desktop shows windows only.
}

namespace
{
    // The parent as this process found it before main() ran: if it has changed by the time endWithParent() arms the
    // signal, the parent died in between, too early to send it.
    const pid_t parentAtStart = ::getppid();
}

void endWithParent()
{
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);

    if (::getppid() != parentAtStart)
        ::raise (SIGKILL);
}

//======================================================================================================================
pid_t startInOwnGroup (const juce::StringArray& arguments)
{
    if (arguments.isEmpty())
        return 0;

    std::vector<std::string> texts;

    for (const auto& argument : arguments)
        texts.push_back (argument.toStdString());

    std::vector<char*> argv;

    for (auto& text : texts)
        argv.push_back (text.data());

    argv.push_back (nullptr);

    // The child runs nothing of this program between its start and its own program (no fork handlers, no allocation):
    // a copy of a many-threaded program cannot get stuck on a lock that another thread held at the fork. The launch
    // returns the child's id itself.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    if (::posix_spawn_file_actions_init (&actions) != 0)
        return 0;

    if (::posix_spawnattr_init (&attributes) != 0)
    {
        ::posix_spawn_file_actions_destroy (&actions);
        return 0;
    }

    pid_t child = 0;

    const auto prepared = ::posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0
                       && ::posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0
                       && ::posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO) == 0
                       && ::posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP) == 0
                       && ::posix_spawnattr_setpgroup (&attributes, 0) == 0;

    // A program that cannot be run is reported here, its child already reaped.
    if (! prepared || ::posix_spawn (&child, argv[0], &actions, &attributes, argv.data(), environ) != 0)
        child = 0;

    ::posix_spawnattr_destroy (&attributes);
    ::posix_spawn_file_actions_destroy (&actions);
    return child;
}

bool hasEnded (pid_t child)
{
    if (child <= 0)
        return true;

    siginfo_t info {};

    for (;;)
    {
        // WNOWAIT leaves the child unreaped: its id cannot be taken by another process meanwhile.
        if (::waitid (P_PID, (id_t) child, &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == child;

        // ECHILD: it is no child of ours (any more); nothing is left to wait for.
        if (errno != EINTR)
            return true;
    }
}

void endGroupAndReap (pid_t leader, int graceMs)
{
    if (leader <= 0)
        return;

    const auto waitUntilEnded = [leader] (int limitMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, limitMs);

        while (! hasEnded (leader))
        {
            if (juce::Time::getMillisecondCounter() >= deadline)
                return false;

            juce::Thread::sleep (5);
        }

        return true;
    };

    waitUntilEnded (graceMs);

    // While the leader is unreaped its id still names the group, whatever became of the leader itself.
    ::kill (-leader, SIGKILL);
    ::kill (leader, SIGKILL);

    // A leader that does not end after the kill is stuck in the kernel: it stays unreaped, which also keeps its id
    // from being given to another process.
    if (! waitUntilEnded (reapLimitMs))
        return;

    int status = 0;
    while (::waitpid (leader, &status, 0) < 0 && errno == EINTR) {}
}

//======================================================================================================================
namespace
{
    // The lock files held in this process: the system's record locks cannot keep out two owners of one process.
    std::mutex heldFilesLock;

    std::set<std::string>& heldFiles()
    {
        static std::set<std::string> files;
        return files;
    }
}

bool FileLock::tryEnter()
{
    if (held)
        return true;

    const auto path = file.getFullPathName().toStdString();

    {
        const std::lock_guard<std::mutex> lock (heldFilesLock);

        if (! heldFiles().insert (path).second)
            return false;
    }

    // A record lock (fcntl), not flock(): flock() locks belong to the open file, which a process forked from this one
    // shares and keeps open after this process has ended (a plug-in's helper started without a new program), and
    // the lock would stay held by nobody that uses it. A record lock belongs to this process only. It is also let go
    // when this process closes any descriptor of the file, so this is the only place that opens it: the set above
    // keeps a second owner in this process from opening it meanwhile.
    handle = ::open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);

    if (handle >= 0)
    {
        struct flock region {};
        region.l_type = F_WRLCK;
        region.l_whence = SEEK_SET;

        int result = 0;
        while ((result = ::fcntl (handle, F_SETLK, &region)) != 0 && errno == EINTR) {}

        if (result != 0)
        {
            const auto heldElsewhere = errno == EAGAIN || errno == EACCES;
            ::close (handle);
            handle = -1;

            if (heldElsewhere)
            {
                const std::lock_guard<std::mutex> lock (heldFilesLock);
                heldFiles().erase (path);
                return false;
            }
        }
    }

    // Without the file (handle < 0) no other process can show a hold either: the lock is held here only.
    held = true;
    return true;
}

void FileLock::exit()
{
    if (! held)
        return;

    if (handle >= 0)
        ::close (handle);

    handle = -1;
    held = false;

    const std::lock_guard<std::mutex> lock (heldFilesLock);
    heldFiles().erase (file.getFullPathName().toStdString());
}

} // namespace mornaly::processControl
