#include "ProcessControl.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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
namespace
{
    // Set only on a thread inside launchInOwnGroup(): the pipe end on which a child forked by that thread reports its
    // id. The child inherits the forking thread's copy.
    thread_local int launchReport = -1;

    // How long a launch waits for its child's id: far beyond what a child that is not stuck needs to get going.
    constexpr int reportWaitMs = 3000;

    // Runs in every child just after a fork, before it runs any program, so it may only make async-signal-safe calls;
    // plain system calls, so that no sanitizer's wrapper runs in the child either.
    void leadOwnGroupWhenLaunched()
    {
        if (launchReport < 0)
            return;

        ::syscall (SYS_setpgid, 0, 0);
        const auto self = (pid_t) ::syscall (SYS_getpid);
        ::syscall (SYS_write, launchReport, &self, sizeof (self));
    }
}

namespace
{
    /** This process's children that are still copies of it: forked, not yet running a program of their own (or
        running this same program again, as a scan worker does). */
    std::vector<pid_t> forkedCopies()
    {
        std::vector<pid_t> found;
        const auto self = ::getpid();
        const auto ownProgram = juce::File ("/proc/self/exe").getLinkedTarget();

        for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
        {
            const auto pid = (pid_t) entry.getFileName().getIntValue();

            if (pid <= 0 || entry.getFileName() != juce::String (pid))
                continue;

            // The parent is the second field after the command's name, which may hold blanks and parentheses.
            // (The framework's file reading goes by the file's size, which /proc gives as 0.)
            std::ifstream statFile (entry.getChildFile ("stat").getFullPathName().toStdString());
            std::string statLine;
            std::getline (statFile, statLine);
            const juce::String stat (statLine);
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");

            if (fields.size() > 1 && fields[1].getIntValue() == self
                && entry.getChildFile ("exe").getLinkedTarget() == ownProgram)
                found.push_back (pid);
        }

        return found;
    }
}

pid_t launchInOwnGroup (const std::function<void()>& launch)
{
    static std::once_flag registered;
    std::call_once (registered, [] { ::pthread_atfork (nullptr, nullptr, leadOwnGroupWhenLaunched); });

    int report[2] = { -1, -1 };

    if (::pipe2 (report, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        launch();
        return 0;
    }

    const auto copiesBefore = forkedCopies();
    launchReport = report[1];
    launch();
    launchReport = -1;
    ::close (report[1]);

    // The child writes its id as soon as fork() returns in it, which may be after the launch is back here. The wait
    // is bounded: a child that got stuck before running its program (it happens in sanitizer builds, which may find
    // a lock taken in the child) keeps its end open without writing. (Its end closes when it runs its program.)
    pid_t child = 0;
    pid_t reported = 0;
    ssize_t count = -1;
    pollfd readable { report[0], POLLIN, 0 };

    if (::poll (&readable, 1, reportWaitMs) > 0)
        while ((count = ::read (report[0], &reported, sizeof (reported))) < 0 && errno == EINTR) {}

    if (count == (ssize_t) sizeof (reported))
        child = reported;

    ::close (report[0]);

    // A child can get stuck even before it reports (a sanitizer's fork handling in it waiting for a lock that another
    // thread held at the fork): it is still a copy of this program, which was not there before the launch. Left
    // unnamed, it would never be ended.
    if (child == 0)
        for (const auto copy : forkedCopies())
            if (std::find (copiesBefore.begin(), copiesBefore.end(), copy) == copiesBefore.end())
                child = copy;

    // Also from this side, in case the launch returns before the child got to it.
    if (child > 0)
        ::setpgid (child, child);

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

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, graceMs);

    while (juce::Time::getMillisecondCounter() < deadline && ! hasEnded (leader))
        juce::Thread::sleep (5);

    // While the leader is unreaped its id still names the group, whatever became of the leader itself.
    ::kill (-leader, SIGKILL);
    ::kill (leader, SIGKILL);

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
