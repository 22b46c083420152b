#pragma once

#include "Support/HangWatch.h"
#include "Support/Screenshots.h"
#include "Support/TestPluginFolder.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_graphics/juce_graphics.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Support/XConnection.h"   // after every other header, as Xlib's are

extern char** environ;

// Xlib's macros (KeyPress, None, Status...) collide with JUCE's names: include this header after every other one.

// The real program as a user runs it, for the tests that start it as a process of its own on the private display.
namespace mornaly::test
{

/*  The real program, started on the private display with a home folder of its own, as a user would start it: its window,
    and its end through its own shut-down when asked to close, on SIGTERM and on SIGINT.
*/
class RunningApp
{
public:
    explicit RunningApp (const juce::File& homeFolder, const juce::StringArray& arguments = {}) : home (homeFolder)
    {
        home.getChildFile (".config").createDirectory();

        std::vector<std::string> environment;

        for (auto** e = environ; *e != nullptr; ++e)
            if (! juce::String (*e).startsWith ("HOME=") && ! juce::String (*e).startsWith ("XDG_CONFIG_HOME="))
                environment.emplace_back (*e);

        environment.push_back ("HOME=" + home.getFullPathName().toStdString());
        environment.push_back ("XDG_CONFIG_HOME=" + home.getChildFile (".config").getFullPathName().toStdString());

        std::vector<char*> envp;

        for (auto& e : environment)
            envp.push_back (e.data());

        envp.push_back (nullptr);

        const auto program = appExecutable().getFullPathName().toStdString();
        const auto log = home.getChildFile ("app.log").getFullPathName().toStdString();
        std::vector<std::string> argumentStrings { program };

        for (const auto& argument : arguments)
            argumentStrings.push_back (argument.toStdString());

        std::vector<char*> argv;

        for (auto& argument : argumentStrings)
            argv.push_back (argument.data());

        argv.push_back (nullptr);

        pid = ::fork();

        if (pid == 0)
        {
            const auto output = ::open (log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2 (output, STDOUT_FILENO);
            ::dup2 (output, STDERR_FILENO);
            ::execve (program.c_str(), argv.data(), envp.data());
            ::_exit (127);
        }
    }

    ~RunningApp()
    {
        if (pid > 0 && ! exited)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

    /** Waits for the end; false when it did not come in time. With no time at all, whether it has ended. */
    bool waitForExit (int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        for (;;)
        {
            if (exited || ::waitpid (pid, &status, WNOHANG) == pid)
                return exited = true;

            if (juce::Time::getMillisecondCounter() >= end)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }

    /** Waits for a condition while the program runs, looking again every pollMs; false when the time is up or the
        program ended first.
    */
    bool waitWhileRunning (const std::function<bool()>& done, int timeoutMs, int pollMs = 20)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! done())
        {
            if (juce::Time::getMillisecondCounter() >= end || waitForExit (0))
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
        }

        return true;
    }

    /** Waits for the end like waitForExit(); when it does not come in time, prints the program's stacks (where its
        shut-down stands) before the caller fails.
    */
    bool endsWithin (int timeoutMs)
    {
        if (waitForExit (timeoutMs))
            return true;

        printStacksOf (pid);
        return false;
    }

    /** The processes this one started that still run. */
    std::vector<pid_t> children() const
    {
        std::vector<pid_t> found;

        for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
        {
            const auto stat = entry.getChildFile ("stat").loadFileAsString();
            const auto afterName = stat.fromLastOccurrenceOf (")", false, false).trim();
            const auto fields = juce::StringArray::fromTokens (afterName, " ", "");

            if (fields.size() > 1 && fields[1].getIntValue() == pid && fields[0] != "Z")
                found.push_back ((pid_t) entry.getFileName().getIntValue());
        }

        return found;
    }

    /** How the program stands, for failure messages: running, or how it ended. */
    juce::String endText()
    {
        if (! waitForExit (0))
            return "the program runs";

        if (WIFSIGNALED (status))
            return "the program was ended by signal " + juce::String (WTERMSIG (status));

        return "the program exited with status " + juce::String (WEXITSTATUS (status));
    }

    juce::File appData() const { return home.getChildFile (".config").getChildFile ("Mornaly"); }
    juce::String log() const   { return home.getChildFile ("app.log").loadFileAsString(); }

    const juce::File home;
    pid_t pid = -1;
    int status = 0;
    bool exited = false;
};

/** Real input on the private display through xdotool (the XTEST extension): a user's clicks and key presses. */
inline bool xdotool (const juce::StringArray& arguments)
{
    juce::ChildProcess process;
    juce::StringArray command { "xdotool" };
    command.addArray (arguments);

    if (! process.start (command, 0))
        return false;

    if (! process.waitForProcessToFinish (20000))
    {
        process.kill();
        return false;
    }

    return process.getExitCode() == 0;
}

/** Clicks the left button at a point of the screen. */
inline bool clickOnScreen (juce::Point<int> where)
{
    return xdotool ({ "mousemove", juce::String (where.x), juce::String (where.y), "sleep", "0.15", "click", "1" });
}

/** Gives a window the input focus and presses a key combination in it ("ctrl+s", "F11"). */
inline bool pressKeysIn (::Window window, const juce::String& keys)
{
    return xdotool ({ "windowfocus", "--sync", juce::String ((juce::int64) window), "sleep", "0.1",
                      "key", "--clearmodifiers", keys });
}

inline bool isRunning (pid_t pid)
{
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    return stat.isNotEmpty() && stat.fromLastOccurrenceOf (")", false, false).trim().substring (0, 1) != "Z";
}

} // namespace mornaly::test

//======================================================================================================================
// Real input to the running program and a look at all of its windows (the audio settings test).
namespace mornaly::test
{

/** The viewable windows, anywhere in the tree, that a process owns by _NET_WM_PID, with their titles. */
inline std::vector<std::pair<::Window, juce::String>> windowsOf (XConnection& x, pid_t pid)
{
    std::vector<std::pair<::Window, juce::String>> found;
    const auto pidAtom = ::XInternAtom (x.display, "_NET_WM_PID", False);

    std::function<void (::Window)> visit = [&] (::Window window)
    {
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;

        if (::XGetWindowProperty (x.display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                  &remaining, &data) == Success && data != nullptr && count == 1
            && (pid_t) *reinterpret_cast<unsigned long*> (data) == pid)
        {
            XWindowAttributes attributes {};

            if (::XGetWindowAttributes (x.display, window, &attributes) && attributes.map_state == IsViewable)
                found.push_back ({ window, x.titleOf (window) });
        }

        if (data != nullptr)
            ::XFree (data);

        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned numChildren = 0;

        if (! ::XQueryTree (x.display, window, &root, &parent, &children, &numChildren))
            return;

        for (unsigned i = 0; i < numChildren; ++i)
            visit (children[i]);

        if (children != nullptr)
            ::XFree (children);
    };

    visit (DefaultRootWindow (x.display));
    return found;
}

/** Runs xdotool (or another short tool) to its end; its output, or an empty text when it failed. */
inline juce::String runInputTool (const juce::StringArray& command, bool* succeeded = nullptr)
{
    juce::ChildProcess process;
    auto ok = process.start (command, juce::ChildProcess::wantStdOut);
    const auto output = ok ? process.readAllProcessOutput() : juce::String();
    ok = ok && process.waitForProcessToFinish (20000) && process.getExitCode() == 0;

    if (process.isRunning())
        process.kill();

    if (succeeded != nullptr)
        *succeeded = ok;

    return ok ? output : juce::String();
}

/** Moves the pointer to a point of a window (its own coordinates) and clicks the left button there. */
inline bool clickInWindow (::Window window, juce::Point<int> where)
{
    bool moved = false, clicked = false;
    runInputTool ({ "xdotool", "mousemove", "--window", juce::String ((juce::int64) window), juce::String (where.x),
                    juce::String (where.y), "sleep", "0.2" }, &moved);
    runInputTool ({ "xdotool", "click", "1" }, &clicked);
    return moved && clicked;
}

/** Types keys (xdotool's names: "Down", "Return", "Escape") into whichever window has the keyboard. */
inline bool pressKeys (const juce::StringArray& keys)
{
    bool ok = false;
    auto command = juce::StringArray { "xdotool", "key", "--delay", "150" };
    command.addArray (keys);
    runInputTool (command, &ok);
    return ok;
}

} // namespace mornaly::test
