#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A plug-in (or JUCE on its behalf) may fork a copy of the test program from one of its threads that never gets to
// exec: JUCE's X11 code starts gsettings that way, and under the sanitizers' allocator the copy can deadlock before
// exec. Such a copy, or any other process a test forgot, must not outlive the test program.

namespace
{
    constexpr const char* helperVariable = "MORNALY_LEAVE_PROCESSES_IN";

    /** Ended: no such process any more, or only its exit status waiting for a parent to collect it. */
    bool gone (pid_t pid)
    {
        if (::kill (pid, 0) != 0 && errno == ESRCH)
            return true;

        const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
        return stat.fromLastOccurrenceOf (")", false, false).trim().startsWithChar ('Z');
    }
}

// Run by the test below as a program of its own (skipped otherwise): leaves a stuck child forked from a thread other
// than the main one, and a grandchild, and writes their pids where the test asked.
TEST (LeftoverProcesses, HelperThatLeavesProcessesBehind)
{
    const auto* list = std::getenv (helperVariable);

    if (list == nullptr)
        GTEST_SKIP() << "run only by LeftoverProcesses.NoneOutlivesTheTestProgram";

    pid_t stuck = 0, middle = 0;

    std::thread pluginThread ([&]
    {
        stuck = ::fork();

        if (stuck == 0)
            for (;;)
                ::pause();   // as a copy that deadlocked before exec: never ends on its own
    });

    pluginThread.join();

    int link[2] {};
    ASSERT_EQ (::pipe (link), 0);
    middle = ::fork();

    if (middle == 0)
    {
        const auto grandchild = ::fork();

        if (grandchild == 0)
            for (;;)
                ::pause();

        (void) ! ::write (link[1], &grandchild, sizeof (grandchild));

        for (;;)
            ::pause();
    }

    pid_t grandchild = 0;
    ASSERT_EQ (::read (link[0], &grandchild, sizeof (grandchild)), (ssize_t) sizeof (grandchild));
    ASSERT_GT (stuck, 0);
    ASSERT_GT (middle, 0);

    juce::File (list).replaceWithText (juce::String (stuck) + " " + juce::String (middle) + " "
                                       + juce::String (grandchild));
}

TEST (LeftoverProcesses, NoneOutlivesTheTestProgram)
{
    const auto list = juce::File::createTempFile ("pids");
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();

    const auto helper = ::fork();
    ASSERT_GE (helper, 0);

    if (helper == 0)
    {
        ::setenv (helperVariable, list.getFullPathName().toRawUTF8(), 1);
        ::execl (self.toRawUTF8(), self.toRawUTF8(), "--gtest_filter=LeftoverProcesses.HelperThatLeavesProcessesBehind",
                 (char*) nullptr);
        ::_exit (127);
    }

    int status = 0;
    ASSERT_EQ (::waitpid (helper, &status, 0), helper);
    ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the helper program failed: " << status;

    const auto pids = juce::StringArray::fromTokens (list.loadFileAsString(), false);
    list.deleteFile();
    ASSERT_EQ (pids.size(), 3) << list.loadFileAsString();

    // Processes that lost their parent are reaped by init as soon as they end.
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    auto allGone = [&] { return gone (pids[0].getIntValue()) && gone (pids[1].getIntValue()) && gone (pids[2].getIntValue()); };

    while (! allGone() && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (10);

    for (const auto& pid : pids)
    {
        EXPECT_TRUE (gone (pid.getIntValue())) << "process " << pid << " outlived the test program";

        if (! gone (pid.getIntValue()))
            ::kill (pid.getIntValue(), SIGKILL);
    }
}
