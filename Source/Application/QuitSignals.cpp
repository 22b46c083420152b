/*
 * Shares a pipe at file scope between the signal handler, which gets no object pointer, and the
 * object that opens it before installing the handler and closes it after removing it.
 */
#include "QuitSignals.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace mornaly
{

namespace
{
    int pipeEnds[2] = { -1, -1 };

    void requestQuit (int)
    {
        // The interrupted code may still need its errno, which write can change.
        const auto savedErrno = errno;
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write (pipeEnds[1], &byte, 1);
        errno = savedErrno;
    }
}

QuitSignals::QuitSignals (std::function<void()> onQuitRequested)
    : onQuit (std::move (onQuitRequested))
{
    jassert (pipeEnds[0] < 0);

    // Non-blocking, so a full pipe cannot stall the handler and the drain loop below ends once the
    // pipe is empty.
    if (::pipe2 (pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    juce::LinuxEventLoop::registerFdCallback (pipeEnds[0], [this] (int fd)
    {
        char bytes[16];

        // Three bytes waiting here, say, lead to one callback, not three.
        while (::read (fd, bytes, sizeof (bytes)) > 0) {}

        if (onQuit != nullptr)
            onQuit();
    });

    struct sigaction action {};
    action.sa_handler = requestQuit;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGINT, &action, nullptr);
    installed = true;
}

QuitSignals::~QuitSignals()
{
    if (! installed)
        return;

    ::signal (SIGTERM, SIG_DFL);
    ::signal (SIGINT, SIG_DFL);
    juce::LinuxEventLoop::unregisterFdCallback (pipeEnds[0]);
    ::close (pipeEnds[0]);
    ::close (pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

} // namespace mornaly
