#include <gtest/gtest.h>

#include "Plugins/ProcessControl.h"
#include "Support/JucePrinters.h"

#include <chrono>
#include <csignal>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mornaly
{
namespace
{

using Clock = std::chrono::steady_clock;

/** Runs `body` in a forked copy of this process, which ends with the exit code `body` returns (or calls _exit with)
    without running anything else of this program (no exit handlers); returns that code, or -1.
*/
template <typename Body>
int exitCodeInChild (Body&& body)
{
    const auto child = ::fork();

    if (child == 0)
        ::_exit (body());

    int status = 0;

    if (child < 0 || ::waitpid (child, &status, 0) != child || ! WIFEXITED (status))
        return -1;

    return WEXITSTATUS (status);
}

TEST (ProcessControl, EndingAGroupGivesUpOnALeaderThatCannotBeReaped)
{
    // A killed process stuck in the kernel cannot be reaped however long one waits. So is, for its parent, one that a
    // tracer holds: its end is only the tracer's to see until the tracer lets go.
    const auto leader = processControl::startInOwnGroup ({ "/bin/sleep", "600" });
    ASSERT_GT (leader, 0);

    const auto tracer = ::fork();

    if (tracer == 0)
    {
        // Ends with this test, whatever way it ends.
        ::syscall (SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);

        if (::syscall (SYS_ptrace, PTRACE_SEIZE, leader, nullptr, nullptr) != 0)
            ::_exit (1);

        for (;;)
            ::syscall (SYS_pause);
    }

    ASSERT_GT (tracer, 0);

    const auto status = juce::File ("/proc/" + juce::String (leader) + "/status");
    const auto traced = [&] { return status.loadFileAsString().contains ("TracerPid:\t" + juce::String (tracer) + "\n"); };

    for (int i = 0; i < 500 && ! traced() && ! processControl::hasEnded (tracer); ++i)
        ::usleep (10000);

    if (! traced())
    {
        ::kill (tracer, SIGKILL);
        ::waitpid (tracer, nullptr, 0);
        processControl::endGroupAndReap (leader, 0);
        GTEST_SKIP() << "this machine does not let a process trace another one";
    }

    const auto start = Clock::now();
    processControl::endGroupAndReap (leader, 0);
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();

    EXPECT_GE (elapsedMs, processControl::reapLimitMs - 50) << "it waits the limit for the leader";
    EXPECT_LT (elapsedMs, processControl::reapLimitMs + 2000) << "and then gives up";

    // Left unreaped, so that its id (and its group's) cannot be taken meanwhile; once the tracer lets go it ends.
    ::kill (tracer, SIGKILL);
    ::waitpid (tracer, nullptr, 0);
    int leaderStatus = 0;
    EXPECT_EQ (::waitpid (leader, &leaderStatus, 0), leader);
    EXPECT_TRUE (WIFSIGNALED (leaderStatus) && WTERMSIG (leaderStatus) == SIGKILL);
}

//======================================================================================================================
juce::File lockFile()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("PluginScan.lock");
}

TEST (ProcessControl, ALockIsLetGoWhenItsProcessEndsWhileAProcessForkedFromItLivesOn)
{
    // The holder forks a copy that never runs another program (as a plug-in's helper may be started) and ends without
    // letting go of the lock; the copy lives on with the holder's open files.
    int report[2] = { -1, -1 };
    ASSERT_EQ (::pipe (report), 0);

    const auto holderCode = exitCodeInChild ([&]
    {
        processControl::FileLock lock (lockFile());

        if (! lock.tryEnter() || ! lock.excludesOtherProcesses())
            return 1;

        const auto copy = ::fork();

        if (copy == 0)
            for (;;)
                ::syscall (SYS_pause);

        // Ends here, the lock still taken.
        ::_exit (::write (report[1], &copy, sizeof (copy)) == (ssize_t) sizeof (copy) ? 0 : 2);
    });

    pid_t copy = 0;
    ::close (report[1]);
    const auto reported = ::read (report[0], &copy, sizeof (copy));
    ::close (report[0]);
    ASSERT_EQ (holderCode, 0) << "the holder took the lock";
    ASSERT_EQ (reported, (ssize_t) sizeof (copy));
    ASSERT_GT (copy, 0);

    processControl::FileLock lock (lockFile());
    EXPECT_TRUE (lock.tryEnter()) << "the lock ended with its holder, not with the holder's copy";
    EXPECT_TRUE (lock.excludesOtherProcesses());

    // A true lock: another process cannot take it now.
    EXPECT_EQ (exitCodeInChild ([] { return processControl::FileLock (lockFile()).tryEnter() ? 1 : 0; }), 0);

    ::kill (copy, SIGKILL);
}

TEST (ProcessControl, ALockFileThatCannotBeUsedKeepsOutOnlyTheOtherOwnersOfThisProcess)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    ASSERT_TRUE (home.getChildFile ("folder").getChildFile ("PluginScan.lock").createDirectory());
    ASSERT_TRUE (home.getChildFile ("file").replaceWithText ("not a folder"));

    const struct { const char* label; juce::File file; } cases[] = {
        { "a folder in its place",            home.getChildFile ("folder").getChildFile ("PluginScan.lock") },
        { "a file in place of its folder",    home.getChildFile ("file").getChildFile ("PluginScan.lock") },
        { "a folder that nobody may write",   juce::File ("/sys/PluginScan.lock") },
    };

    for (const auto& c : cases)
    {
        processControl::FileLock first (c.file), second (c.file);

        EXPECT_TRUE (first.tryEnter()) << c.label << ": nobody else holds it";
        EXPECT_FALSE (first.excludesOtherProcesses()) << c.label;
        EXPECT_FALSE (second.tryEnter()) << c.label << ": still one owner at a time in this process";

        first.exit();
        EXPECT_TRUE (second.tryEnter()) << c.label;
    }
}

} // namespace
} // namespace mornaly
