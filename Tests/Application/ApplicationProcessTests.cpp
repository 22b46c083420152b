#include <gtest/gtest.h>

#include "Plugins/PluginManager.h"
#include "Support/JucePrinters.h"
#include "Support/TestDisplay.h"
#include "Support/TestPluginFolder.h"
#include "TestPlugins/TestPlugins.h"

#include <juce_graphics/juce_graphics.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace mornaly::test
{
namespace
{

/*  The real program, started on the private display with a home folder of its own, as a user would start it: its window,
    and its end through its own shut-down when asked to close, on SIGTERM and on SIGINT.
*/
class RunningApp
{
public:
    explicit RunningApp (const juce::File& homeFolder) : home (homeFolder)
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

        pid = ::fork();

        if (pid == 0)
        {
            const auto output = ::open (log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2 (output, STDOUT_FILENO);
            ::dup2 (output, STDERR_FILENO);
            char* argv[] = { const_cast<char*> (program.c_str()), nullptr };
            ::execve (program.c_str(), argv, envp.data());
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

    /** Waits for the end; false when it did not come in time. */
    bool waitForExit (int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (juce::Time::getMillisecondCounter() < end)
        {
            if (::waitpid (pid, &status, WNOHANG) == pid)
                return exited = true;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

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

    juce::File appData() const { return home.getChildFile (".config").getChildFile ("Mornaly"); }
    juce::String log() const   { return home.getChildFile ("app.log").loadFileAsString(); }

    const juce::File home;
    pid_t pid = -1;
    int status = 0;
    bool exited = false;
};

/** An X connection of the test's own, for finding the program's window, asking it to close and taking screenshots. */
class XConnection
{
public:
    XConnection() : display (::XOpenDisplay (nullptr))
    {
        // Windows come and go while the tree is walked: a request about one that has just gone only fails.
        ::XSetErrorHandler ([] (::Display*, XErrorEvent*) { return 0; });
    }
    ~XConnection() { if (display != nullptr) ::XCloseDisplay (display); }

    /** The viewable top-level client window of a process, found by its _NET_WM_PID; 0 when there is none. */
    ::Window findWindowOf (pid_t pid)
    {
        return search (DefaultRootWindow (display), pid);
    }

    juce::Rectangle<int> sizeOf (::Window window)
    {
        XWindowAttributes attributes {};
        ::XGetWindowAttributes (display, window, &attributes);
        return { attributes.width, attributes.height };
    }

    /** The window's name as it set it (JUCE writes it as UTF-8, which XFetchName refuses). */
    juce::String titleOf (::Window window)
    {
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        juce::String title;

        if (::XGetWindowProperty (display, window, XA_WM_NAME, 0, 256, False, AnyPropertyType, &type, &format, &count,
                                  &remaining, &data) == Success && data != nullptr && format == 8)
            title = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) count);

        if (data != nullptr)
            ::XFree (data);

        return title;
    }

    /** What a window manager sends when the user closes a window. */
    void requestClose (::Window window)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = ::XInternAtom (display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) ::XInternAtom (display, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        ::XSendEvent (display, window, False, NoEventMask, &event);
        ::XFlush (display);
    }

    juce::Image screenshot()
    {
        const auto root = DefaultRootWindow (display);
        XWindowAttributes attributes {};
        ::XGetWindowAttributes (display, root, &attributes);
        auto* x = ::XGetImage (display, root, 0, 0, (unsigned) attributes.width, (unsigned) attributes.height, AllPlanes, ZPixmap);

        if (x == nullptr)
            return {};

        juce::Image image (juce::Image::RGB, attributes.width, attributes.height, false);

        for (int py = 0; py < attributes.height; ++py)
            for (int px = 0; px < attributes.width; ++px)
            {
                const auto pixel = XGetPixel (x, px, py);
                image.setPixelAt (px, py, juce::Colour ((juce::uint8) ((pixel >> 16) & 0xff), (juce::uint8) ((pixel >> 8) & 0xff),
                                                       (juce::uint8) (pixel & 0xff)));
            }

        XDestroyImage (x);
        return image;
    }

    ::Display* const display;

private:
    ::Window search (::Window window, pid_t pid)
    {
        if (ownerOf (window) == pid && isViewable (window))
            return window;

        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;

        if (! ::XQueryTree (display, window, &root, &parent, &children, &count))
            return 0;

        ::Window found = 0;

        for (unsigned i = 0; i < count && found == 0; ++i)
            found = search (children[i], pid);

        if (children != nullptr)
            ::XFree (children);

        return found;
    }

    pid_t ownerOf (::Window window)
    {
        const auto atom = ::XInternAtom (display, "_NET_WM_PID", False);
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        pid_t owner = -1;

        if (::XGetWindowProperty (display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success
            && data != nullptr && count == 1)
            owner = (pid_t) *reinterpret_cast<unsigned long*> (data);

        if (data != nullptr)
            ::XFree (data);

        return owner;
    }

    bool isViewable (::Window window)
    {
        XWindowAttributes attributes {};
        return ::XGetWindowAttributes (display, window, &attributes) && attributes.map_state == IsViewable;
    }
};

bool keepScreenshot (const juce::Image& image, const juce::String& name)
{
    const juce::File folder (MORNALY_SCREENS_FOLDER);
    folder.createDirectory();
    const auto file = folder.getChildFile (name + ".png");
    file.deleteFile();
    juce::FileOutputStream stream (file);
    juce::PNGImageFormat png;
    return image.isValid() && stream.openedOk() && png.writeImageToStream (image, stream);
}

bool isRunning (pid_t pid)
{
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    return stat.isNotEmpty() && stat.fromLastOccurrenceOf (")", false, false).trim().substring (0, 1) != "Z";
}

//======================================================================================================================
TEST (ApplicationProcess, ShowsA1280By800WindowAndEndsThroughItsShutdownOnCloseSigtermAndSigint)
{
    ASSERT_EQ (TestDisplay::start(), "");
    XConnection x;
    ASSERT_NE (x.display, nullptr);

    enum class Ending { closeRequest, sigterm, sigint };

    const struct { const char* what; Ending ending; } cases[] = {
        { "close request", Ending::closeRequest },
        { "SIGTERM",       Ending::sigterm },
        { "SIGINT",        Ending::sigint },
    };

    const auto hangFolder = makePluginFolder ({ plugins::hang });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                              .getChildFile ("app-" + juce::String ((int) c.ending));
        home.deleteRecursively();
        ASSERT_TRUE (home.getChildFile (".config/Mornaly").createDirectory());

        // The start-up scan reaches a plug-in that never returns, so a scan worker is busy when the end comes.
        ASSERT_TRUE (home.getChildFile (".config/Mornaly").getChildFile (PluginManager::foldersFileName)
                         .replaceWithText (hangFolder.getFullPathName()));

        RunningApp app (home);
        ASSERT_GT (app.pid, 0);

        ::Window window = 0;
        const auto waitUntil = [&] (const std::function<bool()>& done, int timeoutMs)
        {
            const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

            while (! done() && juce::Time::getMillisecondCounter() < end && ! app.waitForExit (0))
                std::this_thread::sleep_for (std::chrono::milliseconds (50));

            return done();
        };

        ASSERT_TRUE (waitUntil ([&] { return (window = x.findWindowOf (app.pid)) != 0; }, 120000)) << app.log();
        EXPECT_EQ (x.titleOf (window), "Mornaly");

        // The content area keeps its size once the window manager has placed the window.
        ASSERT_TRUE (waitUntil ([&] { return x.sizeOf (window) == juce::Rectangle<int> (1280, 800); }, 10000))
            << x.sizeOf (window).toString();
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        EXPECT_EQ (x.sizeOf (window), juce::Rectangle<int> (1280, 800));

        if (c.ending == Ending::closeRequest)
        {
            // The window is mapped before its content first paints: wait for the console to show.
            juce::Image shot;
            EXPECT_TRUE (waitUntil ([&]
            {
                shot = x.screenshot();
                return shot.isValid()
                    && shot.getPixelAt (shot.getWidth() / 2, shot.getHeight() / 2) != juce::Colours::black;
            }, 20000));
            EXPECT_TRUE (keepScreenshot (shot, "app-window-after-start"));
        }

        ASSERT_TRUE (waitUntil ([&] { return ! app.children().empty(); }, 120000)) << "no scan worker started\n" << app.log();
        const auto workers = app.children();

        // Nothing has written the plug-in list yet: the scan cannot end.
        ASSERT_FALSE (app.appData().getChildFile (PluginManager::listFileName).exists());

        const auto asked = juce::Time::getMillisecondCounter();

        switch (c.ending)
        {
            case Ending::closeRequest: x.requestClose (window); break;
            case Ending::sigterm:      ::kill (app.pid, SIGTERM); break;
            case Ending::sigint:       ::kill (app.pid, SIGINT); break;
        }

        ASSERT_TRUE (app.waitForExit (30000)) << app.log();
        const auto tookMs = juce::Time::getMillisecondCounter() - asked;
        RecordProperty (std::string ("end after ") + c.what + " (ms)", (int) tookMs);
        std::cout << c.what << ": ended after " << tookMs << " ms" << std::endl;

        EXPECT_TRUE (WIFEXITED (app.status)) << "ended by signal " << WTERMSIG (app.status);
        EXPECT_EQ (WEXITSTATUS (app.status), 0) << app.log();
        EXPECT_LT (tookMs, 10000u);
        EXPECT_TRUE (app.appData().getChildFile (PluginManager::listFileName).existsAsFile()) << app.log();

        for (const auto worker : workers)
            EXPECT_FALSE (isRunning (worker)) << "worker " << worker;

        const auto end = juce::Time::getMillisecondCounter() + 5000;

        while (x.findWindowOf (app.pid) != 0 && juce::Time::getMillisecondCounter() < end)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
}

} // namespace
} // namespace mornaly::test
