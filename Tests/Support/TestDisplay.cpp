#include "TestDisplay.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mornaly::test
{

namespace
{
    /** Starts a program with the given arguments; it gets SIGTERM when this process dies. -1 when it cannot start. */
    pid_t launch (const std::vector<std::string>& arguments, int keepOpenFd = -1)
    {
        std::vector<char*> argv;

        for (auto& argument : arguments)
            argv.push_back (const_cast<char*> (argument.c_str()));

        argv.push_back (nullptr);

        const auto pid = ::fork();

        if (pid == 0)
        {
            // Only async-signal-safe calls between fork and exec: this process has threads.
            ::prctl (PR_SET_PDEATHSIG, SIGTERM);

            const auto quiet = ::open ("/dev/null", O_WRONLY);
            ::dup2 (quiet, STDOUT_FILENO);
            ::dup2 (quiet, STDERR_FILENO);

            for (int fd = 3; fd < 1024; ++fd)
                if (fd != keepOpenFd)
                    ::close (fd);

            ::execvpe (argv[0], argv.data(), environ);
            ::_exit (127);
        }

        return pid;
    }

    void stop (pid_t pid)
    {
        if (pid <= 0)
            return;

        ::kill (pid, SIGTERM);

        for (int i = 0; i < 100; ++i)
        {
            if (::waitpid (pid, nullptr, WNOHANG) == pid)
                return;

            ::usleep (20000);
        }

        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }

    /** Reads the display number that Xvfb writes to the pipe once it accepts connections. */
    juce::String readDisplayNumber (int fd, int timeoutMs)
    {
        std::string text;
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (text.find ('\n') == std::string::npos)
        {
            const auto left = (int) end - (int) juce::Time::getMillisecondCounter();

            if (left <= 0)
                return {};

            pollfd request { fd, POLLIN, 0 };

            if (::poll (&request, 1, left) <= 0)
                continue;

            char buffer[32];
            const auto n = ::read (fd, buffer, sizeof (buffer));

            if (n <= 0)
                return {};

            text.append (buffer, (size_t) n);
        }

        return juce::String (text).trim();
    }

    /** Whether a window manager has announced itself on the display's root window. */
    bool windowManagerRuns()
    {
        juce::ChildProcess query;

        if (! query.start ("xprop -root _NET_SUPPORTING_WM_CHECK"))
            return false;

        return query.readAllProcessOutput().contains ("window id");
    }

    struct Servers
    {
        ~Servers()
        {
            stop (windowManager);
            stop (server);
        }

        pid_t server = -1;
        pid_t windowManager = -1;
        juce::String error;
        bool started = false;
    };

    Servers& servers()
    {
        static Servers running;
        return running;
    }
}

juce::String TestDisplay::start()
{
    auto& s = servers();

    if (s.started)
        return s.error;

    s.started = true;

    int pipe[2];

    if (::pipe (pipe) != 0)
        return s.error = "no pipe for Xvfb";

    s.server = launch ({ "Xvfb", "-displayfd", std::to_string (pipe[1]), "-screen", "0", "1600x1000x24",
                         "-nolisten", "tcp" }, pipe[1]);
    ::close (pipe[1]);
    const auto display = readDisplayNumber (pipe[0], 20000);
    ::close (pipe[0]);

    if (s.server < 0 || display.isEmpty())
        return s.error = "Xvfb did not start";

    ::setenv ("DISPLAY", (":" + display).toRawUTF8(), 1);

    s.windowManager = launch ({ "openbox", "--sm-disable" });

    for (int i = 0; i < 200 && ! windowManagerRuns(); ++i)
        juce::Thread::sleep (50);

    if (! windowManagerRuns())
        return s.error = "openbox did not start on display :" + display;

    return {};
}

} // namespace mornaly::test
