#include "TestDisplay.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace mornaly::test
{

namespace
{
    /** Starts a program with the given arguments, its output going to outputFile (or nowhere); it gets SIGTERM when
        this process dies. -1 when it cannot start.
    */
    pid_t launch (const std::vector<std::string>& arguments, int keepOpenFd = -1, const std::string& outputFile = "/dev/null")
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

            const auto output = ::open (outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2 (output, STDOUT_FILENO);
            ::dup2 (output, STDERR_FILENO);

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

    /** Whether a window manager has announced itself on the display's root window. Asked over a connection of our own
        rather than through a helper program: starting one from a large test process takes a second or more when the
        machine is busy.
    */
    bool windowManagerRuns (::Display* display)
    {
        const auto check = ::XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", False);
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;

        const auto status = ::XGetWindowProperty (display, DefaultRootWindow (display), check, 0, 1, False, XA_WINDOW,
                                                  &type, &format, &count, &remaining, &data);

        if (data != nullptr)
            ::XFree (data);

        return status == Success && type == XA_WINDOW && count == 1;
    }

    /** Whether a window mapped now is put on the screen by the window manager within `timeoutMs`; the window is gone
        again when this returns.
    */
    bool windowGetsMapped (::Display* display, int timeoutMs)
    {
        const auto window = ::XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 16, 16, 0, 0, 0);
        ::XMapWindow (display, window);
        ::XSync (display, False);

        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        bool mapped = false;

        while (! mapped && (int) (end - juce::Time::getMillisecondCounter()) > 0)
        {
            XWindowAttributes attributes {};
            mapped = ::XGetWindowAttributes (display, window, &attributes) && attributes.map_state == IsViewable;

            if (! mapped)
                ::usleep (5000);
        }

        ::XDestroyWindow (display, window);
        ::XSync (display, False);
        return mapped;
    }

    /*  Desktop settings as a settings daemon announces them (the XSETTINGS protocol): a scale of 1 and a theme name.
        Without them JUCE runs gsettings from whichever thread first asks for a display's scale or whether the theme is
        dark (the message thread of every JUCE plug-in among them) and reads its output until the pipe closes. The
        pipe is made without close-on-exec, so every copy forked meanwhile by another thread holds its other end too;
        in a sanitizer build such a copy can get stuck for good before it runs its program, and the reading thread,
        and whoever waits for it (a plug-in being deleted waits for its message thread), never return.
        The settings stay announced while `display` stays open.
    */
    bool announceDesktopSettings (::Display* display)
    {
        std::vector<unsigned char> data;

        const auto put = [&] (uint32_t value, int bytes)
        {
            for (int i = 0; i < bytes; ++i)
                data.push_back ((unsigned char) (value >> (8 * i)));
        };

        const auto putPadded = [&] (const std::string& text)
        {
            data.insert (data.end(), text.begin(), text.end());
            data.resize ((data.size() + 3) & ~(size_t) 3, 0);
        };

        enum { integerSetting = 0, stringSetting = 1 };

        const auto putName = [&] (int type, const std::string& name)
        {
            put ((uint32_t) type, 1);
            put (0, 1);
            put ((uint32_t) name.size(), 2);
            putPadded (name);
            put (0, 4);   // the serial of its last change
        };

        put (LSBFirst, 1);
        put (0, 3);
        put (0, 4);       // serial
        put (2, 4);       // number of settings

        putName (integerSetting, "Gdk/WindowScalingFactor");
        put (1, 4);

        const std::string theme = "Adwaita";
        putName (stringSetting, "Net/ThemeName");
        put ((uint32_t) theme.size(), 4);
        putPadded (theme);

        const auto root = DefaultRootWindow (display);
        const auto owner = ::XCreateSimpleWindow (display, root, -1, -1, 1, 1, 0, 0, 0);
        const auto settings = ::XInternAtom (display, "_XSETTINGS_SETTINGS", False);
        const auto selection = ::XInternAtom (display, ("_XSETTINGS_S" + std::to_string (DefaultScreen (display))).c_str(), False);

        ::XChangeProperty (display, owner, settings, settings, 8, PropModeReplace, data.data(), (int) data.size());
        ::XSetSelectionOwner (display, selection, owner, CurrentTime);
        ::XSync (display, False);

        return ::XGetSelectionOwner (display, selection) == owner;
    }

    struct Servers
    {
        ~Servers()
        {
            if (settingsOwner != nullptr)
                ::XCloseDisplay (settingsOwner);

            stop (windowManager);
            stop (server);
        }

        ::Display* settingsOwner = nullptr;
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

    // Both waits below end as soon as the program is ready, or at once when it exits; the time limits only catch a
    // program that hangs. On a loaded machine each start takes seconds, several times that on two cores.
    constexpr int startTimeoutMs = 120000;

    // -noreset: an X server resets itself whenever its last client leaves, and a reset while openbox is still
    // connecting kills openbox. The connection below is held until openbox runs for the same reason.
    s.server = launch ({ "Xvfb", "-displayfd", std::to_string (pipe[1]), "-screen", "0", "1600x1000x24",
                         "-nolisten", "tcp", "-noreset" }, pipe[1]);
    ::close (pipe[1]);
    const auto number = readDisplayNumber (pipe[0], startTimeoutMs);
    ::close (pipe[0]);

    if (s.server < 0 || number.isEmpty())
        return s.error = "Xvfb did not start";

    const auto name = ":" + number;
    ::setenv ("DISPLAY", name.toRawUTF8(), 1);

    auto* display = ::XOpenDisplay (name.toRawUTF8());

    if (display == nullptr)
        return s.error = "no connection to Xvfb on display " + name;

    // What the window manager prints goes into the test's home folder, for the error text.
    const auto log = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("openbox.log");
    s.windowManager = launch ({ "openbox", "--sm-disable" }, -1, log.getFullPathName().toStdString());

    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) startTimeoutMs;
    juce::String failure;

    while (failure.isEmpty() && ! windowManagerRuns (display))
    {
        int status = 0;

        if (s.windowManager < 0)
            failure = "it could not be run";
        else if (::waitpid (s.windowManager, &status, WNOHANG) == s.windowManager)
            failure = "it exited with status " + juce::String (status);
        else if ((int) (end - juce::Time::getMillisecondCounter()) <= 0)
            failure = "it did not announce itself within " + juce::String (startTimeoutMs / 1000) + " s";
        else
            ::usleep (20000);
    }

    if (failure.isNotEmpty())
    {
        ::XCloseDisplay (display);

        if (failure.startsWith ("it exited"))
            s.windowManager = -1;

        return s.error = "openbox did not start on display " + name + ": " + failure + "\n" + log.loadFileAsString();
    }

    // Openbox announces itself before it handles what other programs ask of it, and a window whose mapping it is asked
    // for in between is never put on the screen: a test's first window stayed unmapped, and its clicks went to the
    // desktop. A window of our own is mapped again until one comes on the screen.
    while (! windowGetsMapped (display, 500))
    {
        if ((int) (end - juce::Time::getMillisecondCounter()) <= 0)
        {
            ::XCloseDisplay (display);
            return s.error = "openbox on display " + name + " put no window on the screen within "
                             + juce::String (startTimeoutMs / 1000) + " s\n" + log.loadFileAsString();
        }
    }

    s.settingsOwner = display;

    if (! announceDesktopSettings (display))
        return s.error = "the desktop settings could not be announced on display " + name;

    return {};
}

} // namespace mornaly::test
