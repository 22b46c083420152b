#include <gtest/gtest.h>

#include "Plugins/ProcessControl.h"

#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mornaly
{
namespace
{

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

} // namespace
} // namespace mornaly
