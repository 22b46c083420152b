#include "ProcessControl.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

juce::Array<pid_t> childrenOfThisThread()
{
    // Files under /proc report a size of 0, so they are read to their end rather than by size.
    const auto thread = (long) ::syscall (SYS_gettid);
    std::ifstream list ("/proc/self/task/" + std::to_string (thread) + "/children");
    const std::string text { std::istreambuf_iterator<char> (list), std::istreambuf_iterator<char>() };

    juce::Array<pid_t> children;

    for (const auto& token : juce::StringArray::fromTokens (juce::String (text), false))
        if (token.containsOnly ("0123456789") && token.isNotEmpty())
            children.add ((pid_t) token.getIntValue());

    return children;
}

bool hasEnded (pid_t child)
{
    if (child <= 0)
        return true;

    int status = 0;
    const auto result = ::waitpid (child, &status, WNOHANG);

    // -1 means it is no child of ours (any more): nothing is left to wait for.
    return result != 0;
}

void endAndReap (pid_t child, int graceMs)
{
    if (child <= 0)
        return;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, graceMs);

    while (juce::Time::getMillisecondCounter() < deadline)
    {
        if (hasEnded (child))
            return;

        juce::Thread::sleep (5);
    }

    if (hasEnded (child))
        return;

    ::kill (child, SIGKILL);

    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR) {}
}

} // namespace mornaly::processControl
