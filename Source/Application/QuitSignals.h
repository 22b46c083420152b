#pragma once

#include <functional>

namespace mornaly
{

/*  Turns SIGTERM and SIGINT into a quit request on the message thread, so that the application ends through its own
    shut-down rather than being killed in the middle of it. The handler only writes one byte into a pipe, which the
    message loop watches; the callback then runs on the message thread. Destroying the object restores the default
    handling, so a second signal during a shut-down that hangs ends the process the ordinary way.

    Construction and destruction on the message thread, one object at a time.
*/
class QuitSignals final
{
public:
    explicit QuitSignals (std::function<void()> onQuitRequested);
    ~QuitSignals();

    /** Whether the handlers and the pipe could be installed. */
    bool isInstalled() const noexcept { return installed; }

private:
    std::function<void()> onQuit;
    bool installed = false;

    QuitSignals (const QuitSignals&) = delete;
    QuitSignals& operator= (const QuitSignals&) = delete;
};

} // namespace mornaly
