#include <gtest/gtest.h>

#include "Plugins/ProcessControl.h"
#include "Support/JucePrinters.h"

#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mornaly
{
namespace
{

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

TEST (ProcessControl, AChildStuckBeforeItCouldReportIsStillNamedAndEndedWithItsGroup)
{
    // A raw clone runs none of the fork handlers, so the child never reports its id: the same as a child stuck in a
    // sanitizer's fork handling before those handlers ran. It waits for ever, as such a child does.
    pid_t cloned = 0;
    const auto child = processControl::launchInOwnGroup ([&]
    {
        cloned = (pid_t) ::syscall (SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);

        if (cloned == 0)
            for (;;)
                ::syscall (SYS_pause);
    });

    ASSERT_GT (cloned, 0);
    EXPECT_EQ (child, cloned) << "the new copy of this program is the launched child";
    EXPECT_FALSE (processControl::hasEnded (cloned));

    processControl::endGroupAndReap (child, 0);
    EXPECT_FALSE (juce::File ("/proc/" + juce::String (cloned)).exists()) << "ended and reaped";

    if (child != cloned)
    {
        ::kill (cloned, SIGKILL);
        ::waitpid (cloned, nullptr, 0);
    }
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
