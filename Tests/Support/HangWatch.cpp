/*
 * Turns a test that never finishes into an abort with stack traces. The gtest callbacks set a
 * deadline when a test starts and clear it when it ends, and a watcher thread sleeps on a
 * condition variable until that deadline or a change to it. Deadline, test name and quit flag are
 * shared under one mutex, and each change is followed by a notify. When a deadline passes
 * unchanged, the watcher runs gdb on its own process and aborts.
 */
#include "HangWatch.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace mornaly::test
{

namespace
{
    using Clock = std::chrono::steady_clock;

    std::chrono::seconds hangLimit()
    {
        // atoi gives 0 for text that is no number, so "abc", "0" and "-5" all fall through to the
        // default.
        if (const auto* text = std::getenv ("MORNALY_TEST_HANG_SECONDS"))
            if (const auto seconds = std::atoi (text); seconds > 0)
                return std::chrono::seconds (seconds);

        return std::chrono::seconds (240);
    }
}

void printStacksOf (pid_t process)
{
    if (process == ::getpid())
    {
        // Under the kernel's ptrace restrictions only a process named here may attach to this one.
        ::prctl (PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    }

    // Kept in a named variable because argv holds a pointer into it until the spawn call is done.
    const auto pid = std::to_string (process);
    const char* argv[] = { "gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "set pagination off",
                           "-ex", "thread apply all bt 40", nullptr };
    pid_t gdb = 0;

    // gdb writes the stacks to its standard output; both streams go where this program's error output goes.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawn_file_actions_adddup2 (&actions, STDERR_FILENO, STDOUT_FILENO);
    const auto spawned = ::posix_spawnp (&gdb, "gdb", &actions, nullptr, const_cast<char**> (argv), environ);
    ::posix_spawn_file_actions_destroy (&actions);

    if (spawned != 0)
    {
        std::fprintf (stderr, "(gdb is not installed: no stacks)\n");
        return;
    }

    const auto end = Clock::now() + std::chrono::seconds (60);
    int status = 0;

    // waitpid gives 0 only while gdb still runs; its pid or an error ends the loop.
    while (::waitpid (gdb, &status, WNOHANG) == 0)
    {
        if (Clock::now() > end)
        {
            ::kill (gdb, SIGKILL);
            ::waitpid (gdb, &status, 0);
            break;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
}

struct HangWatch::State
{
    std::mutex lock;
    std::condition_variable changed;
    // Empty while no test runs; the watcher then waits without a time limit.
    std::optional<Clock::time_point> deadline;
    std::string testName;
    bool quit = false;
    std::thread thread;

    void run()
    {
        std::unique_lock<std::mutex> held (lock);

        while (! quit)
        {
            if (! deadline.has_value())
            {
                changed.wait (held);
                continue;
            }

            // A copy, since the deadline may change while the wait has the mutex released. With a
            // limit of 240 s, a test begun at 0 s waits until 240; if the next one begins at 11 s
            // the deadline is 251, the two differ, and the loop waits afresh.
            const auto until = *deadline;

            if (changed.wait_until (held, until) == std::cv_status::timeout && deadline == until && ! quit)
            {
                // The mutex stays held from here to the abort, so a test that finishes late blocks
                // in its end callback and cannot call the abort off.
                std::fprintf (stderr, "\n%s has run for %lld s: it hangs. Stacks of every thread:\n", testName.c_str(),
                              (long long) hangLimit().count());
                std::fflush (stderr);
                printStacksOf (::getpid());
                std::fflush (stderr);
                std::abort();
            }
        }
    }
};

HangWatch::HangWatch() : state (new State())
{
    state->thread = std::thread ([s = state] { s->run(); });
}

HangWatch::~HangWatch()
{
    {
        const std::lock_guard<std::mutex> held (state->lock);
        // Set under the mutex, so the watcher cannot miss the notify between testing the flag and
        // starting to wait. The join must come before the delete, as the thread uses the state
        // until it returns.
        state->quit = true;
    }

    state->changed.notify_all();
    state->thread.join();
    delete state;
}

void HangWatch::OnTestStart (const testing::TestInfo& info)
{
    {
        const std::lock_guard<std::mutex> held (state->lock);
        state->testName = std::string (info.test_suite_name()) + "." + info.name();
        state->deadline = Clock::now() + hangLimit();
    }

    state->changed.notify_all();
}

void HangWatch::OnTestEnd (const testing::TestInfo&)
{
    {
        const std::lock_guard<std::mutex> held (state->lock);
        state->deadline.reset();
    }

    state->changed.notify_all();
}

} // namespace mornaly::test
