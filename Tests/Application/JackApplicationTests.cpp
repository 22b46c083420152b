#include <gtest/gtest.h>

#include "Application/Session.h"
#include "Support/JucePrinters.h"
#include "Support/SessionConsole.h"
#include "Support/SessionDocuments.h"
#include "Support/TestDisplay.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"
#include "UI/MainComponent.h"
#include "UI/TopBarModel.h"

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "Application/RunningApp.h"

// The real program on the JACK test server, as a user meets it: started on the private display with a home folder of
// its own whose device settings name JACK, looked at through screenshots, driven by real clicks and key presses, and
// ended by a close request.
namespace mornaly::test
{
namespace
{
    // Where the main component puts things in its 1280 x 800 window.
    const juce::Rectangle<int> noticeArea { 168, 774, 1070, 26 };   // notices and the status line
    const juce::Rectangle<int> keyboardArea { 0, 688, 1280, 86 };
    const juce::Rectangle<int> masterArea { 1136, 64, 138, 702 }, firstStripArea { 10, 64, 138, 702 };
    const juce::Point<int> keysButton { 34, 787 }, routingButton { 119, 787 };
    const juce::Colour errorColour { 0xffe5554c }, accentColour { 0xff5fd0c8 }, statusColour { 0xffb0b5be };

    /** A fresh home whose device settings name the JACK test server's "system" device. */
    juce::File prepareHome (const juce::String& name)
    {
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (name);
        home.deleteRecursively();
        const auto data = home.getChildFile (".config/Mornaly");
        EXPECT_TRUE (data.createDirectory());
        EXPECT_TRUE (data.getChildFile ("AudioDevice.xml").replaceWithText (
            R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n"
            R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system")"
            R"( audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>)" "\n"));
        return home;
    }

    /** Pixels of a window area close to a colour (text drawn in it shows as some tens or hundreds); with a step,
        every step-th pixel of every step-th row only.
    */
    int pixelsLike (const juce::Image& shot, juce::Point<int> origin, juce::Rectangle<int> area, juce::Colour colour,
                    int step = 1)
    {
        int count = 0;
        const auto onScreen = (area + origin).getIntersection (shot.getBounds());
        const juce::Image::BitmapData bits (shot, juce::Image::BitmapData::readOnly);

        for (int y = onScreen.getY(); y < onScreen.getBottom(); y += step)
            for (int x = onScreen.getX(); x < onScreen.getRight(); x += step)
            {
                const auto p = bits.getPixelColour (x, y);

                if (std::abs (p.getRed() - colour.getRed()) < 40 && std::abs (p.getGreen() - colour.getGreen()) < 40
                    && std::abs (p.getBlue() - colour.getBlue()) < 40)
                    ++count;
            }

        return count;
    }

    /** How many pixels of an area differ between two screenshots. */
    int changedPixels (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
    {
        int count = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    ++count;

        return count;
    }

    /** Runs a program to its end and returns what it printed; empty when it failed. */
    juce::String outputOf (const juce::StringArray& command)
    {
        juce::ChildProcess process;

        if (! process.start (command))
            return {};

        const auto output = process.readAllProcessOutput();
        return process.waitForProcessToFinish (20000) && process.getExitCode() == 0 ? output : juce::String();
    }

    /** Whether a process runs the program's executable (a pid seen once may belong to anybody later). */
    bool isTheProgram (pid_t pid)
    {
        return juce::File ("/proc/" + juce::String (pid) + "/exe").getLinkedTarget() == appExecutable();
    }

    /*  One run of the program on the private display, with what a test needs to watch it: its window once the
        console shows, screenshots, clicks and keys at the window's own coordinates, and its end.
    */
    struct AppRun
    {
        explicit AppRun (const juce::File& home, const juce::StringArray& arguments = {}) : app (home, arguments) {}

        /** Ends, by their pids, the program's children that outlived it (see noteChildren). */
        ~AppRun()
        {
            app.waitForExit (0);

            for (const auto child : seenChildren)
                if (isRunning (child) && isTheProgram (child) && ::kill (child, SIGKILL) == 0)
                    std::cout << "ended child " << child << " that outlived the program" << std::endl;
        }

        /** Keeps the program's children as they come: a scan worker's start (a fork that allocates before it runs the
            worker) can hang in a build with sanitizers, and the hung copy outlives the program.
        */
        void noteChildren()
        {
            for (const auto child : app.children())
                if (std::find (seenChildren.begin(), seenChildren.end(), child) == seenChildren.end())
                    seenChildren.push_back (child);
        }

        /** Waits for a condition while the program runs; false when the time is up or the program ended. */
        bool waitUntil (const std::function<bool()>& done, int timeoutMs = 60000)
        {
            return app.waitWhileRunning ([&] { noteChildren(); return done(); }, timeoutMs, 50);
        }

        /** The window, at its size, with the console painted in it. Each check looks for the window again: the one
            found first may be gone by the next.
        */
        bool consoleShows()
        {
            return waitUntil ([&] { return findWindow(); }, 120000)
                && waitUntil ([&] { return windowSize() == juce::Rectangle<int> (1280, 800); }, 20000)
                && waitUntil ([&]
                   {
                       if (windowSize() != juce::Rectangle<int> (1280, 800))
                           return false;

                       origin = x.originOf (window);
                       consoleShot = x.screenshot();
                       return pixelsLike (consoleShot, origin, { 0, 0, 1280, 800 }, juce::Colour (0xff2f3136), 4) > 6000;
                   }, 30000);
        }

        /** Looks for the program's window again; false when it has none. */
        bool findWindow()  { return (window = x.findWindowOf (app.pid)) != 0; }

        /** The size of the program's window as it is now; empty when it has none. */
        juce::Rectangle<int> windowSize()  { return findWindow() ? x.sizeOf (window) : juce::Rectangle<int>(); }

        /** The notice of the start in this colour, from the screenshot that first showed the console on: a start-up
            notice is painted with the console and shows for its time from there, which on a busy machine may pass
            before a later screenshot is taken.
        */
        juce::Image startNotice (juce::Colour colour)
        {
            if (consoleShot.isValid() && noticePixels (consoleShot, colour) > 30)
                return consoleShot;

            return waitForScreen ([&] (const juce::Image& s) { return noticePixels (s, colour) > 30; });
        }

        /** Waits until the screen shows what `seen` looks for, and returns that screenshot. */
        juce::Image waitForScreen (const std::function<bool (const juce::Image&)>& seen, int timeoutMs = 30000)
        {
            juce::Image shot;
            const auto found = waitUntil ([&] { shot = x.screenshot(); return shot.isValid() && seen (shot); },
                                          timeoutMs);
            return found ? shot : juce::Image();
        }

        int noticePixels (const juce::Image& shot, juce::Colour colour) { return pixelsLike (shot, origin, noticeArea, colour); }
        bool click (juce::Point<int> inWindow)                        { return clickOnScreen (origin + inWindow); }
        bool press (const juce::String& keys)                         { return pressKeysIn (window, keys); }

        /** Asks the window to close as its close button does; the program ends by itself with status 0. */
        void closeCleanly()
        {
            ASSERT_NE (window, 0u);
            noteChildren();
            x.requestClose (window);
            waitUntil ([] { return false; }, 30000);
            ASSERT_TRUE (app.exited) << app.log();
            EXPECT_TRUE (WIFEXITED (app.status)) << "ended by signal " << WTERMSIG (app.status) << "\n" << app.log();
            EXPECT_EQ (WEXITSTATUS (app.status), 0) << app.log();
        }

        RunningApp app;
        XConnection x;
        ::Window window = 0;
        juce::Point<int> origin;
        juce::Image consoleShot;   // the screenshot in which consoleShows() saw the console
        std::vector<pid_t> seenChildren;
    };

    /** A viewable window of the running program with this title; 0 when there is none. */
    ::Window windowTitled (AppRun& run, const juce::String& title)
    {
        for (const auto& [window, name] : windowsOf (run.x, run.app.pid))
            if (name == title)
                return window;

        return 0;
    }

    /** The JACK test server's ports with their connections, as jack_lsp lists them. */
    juce::String jackPorts()
    {
        return outputOf ({ "jack_lsp", "-c" });
    }

    // The description of the test plug-in that crashes when it is created, from a bundle link of the test's own.
    // Describing it would create it, so it is made from a good test plug-in's description with the crashing one's
    // name, file and class id (the test plug-ins derive their class code from their name).
    juce::PluginDescription crashingPlugin (const juce::File& bundle)
    {
        const auto uniqueIdOf = [] (const char* name)
        {
            const auto code = (juce::uint32) (0x4d743000 + (int) (std::hash<std::string>() (name) % 0xfff));
            const juce::uint32 words[] { 0xABCDEF01u, 0x9182FAEBu, 0x4d726e6cu /* 'Mrnl' */, code };
            juce::uint32 value = 0;

            for (const auto word : words)
                value = value * 31 + word;

            return (int) value;
        };

        auto description = describePlugin (testPluginBundle (plugins::gain));
        EXPECT_EQ (description.uniqueId, uniqueIdOf (plugins::gain)) << "the test plug-ins' class ids changed";
        description.name = description.descriptiveName = plugins::crash;
        description.fileOrIdentifier = bundle.getFullPathName();
        description.uniqueId = uniqueIdOf (plugins::crash);
        description.deprecatedUid = 0;
        return description;
    }
}

//======================================================================================================================
TEST (JackApplication, AFreshStartOpensTheJackDeviceWithOneMutedInputAndTheMaster)
{
    ASSERT_EQ (TestDisplay::start(), "");
    const auto home = prepareHome ("fresh");
    AppRun run (home);
    ASSERT_TRUE (run.consoleShows()) << run.app.log();
    EXPECT_EQ (run.x.titleOf (run.window), "Mornaly");

    // The status line comes (the device, the scan), and no notice: neither a device error nor a load report.
    const auto shot = run.waitForScreen ([&] (const juce::Image& s) { return run.noticePixels (s, statusColour) > 30; });
    ASSERT_TRUE (shot.isValid()) << run.app.log();
    EXPECT_TRUE (keepScreenshot (shot, "app-fresh-start-jack"));
    EXPECT_EQ (run.noticePixels (shot, errorColour), 0);
    EXPECT_EQ (run.noticePixels (shot, accentColour), 0);

    // The input strip's mute button is lit, the master's is not.
    EXPECT_GT (pixelsLike (shot, run.origin, firstStripArea, errorColour), 300);
    EXPECT_EQ (pixelsLike (shot, run.origin, masterArea, errorColour), 0);

    // Its JACK client is on the test server, playing into the system's outputs.
    const auto ports = jackPorts();
    EXPECT_TRUE (ports.contains ("JUCEJack:out_1\n   system:playback_1")) << ports;

    const auto data = run.app.appData();
    EXPECT_FALSE (data.getChildFile (Session::lastSessionFileName).exists());
    EXPECT_FALSE (data.getChildFile (Session::startupGuardFileName).exists());
    EXPECT_TRUE (data.getChildFile ("AudioDevice.xml").loadFileAsString().contains ("deviceType=\"JACK\""));

    run.closeCleanly();
    EXPECT_FALSE (jackPorts().contains ("JUCEJack")) << "the client stayed on the server";
}

//======================================================================================================================
TEST (JackApplication, ASessionOnTheCommandLineComesBackWithItsPluginsAndRoutes)
{
    ASSERT_EQ (TestDisplay::start(), "");

    // A session made in a console of the test's own: a gain on "Synth" sending to the bus "Reverb", whose sidechain
    // plug-in listens to the first input, which plays into the bus.
    const auto sessionFile = sessionsFolder().getChildFile ("Concert.mornaly");
    juce::var written;
    juce::Array<juce::PluginDescription> scanned;
    {
        Console c;
        c.session.startEmpty();
        const auto first = c.mixer.channels.front().id;
        const auto synth = c.mixer.addChannel (ChannelKind::Input, "Synth");
        const auto bus = c.mixer.addChannel (ChannelKind::Bus, "Reverb");
        c.insertTestPlugin (synth, plugins::gain);
        const auto sidechain = c.insertTestPlugin (bus, plugins::sidechain);
        ASSERT_FALSE (c.mixer.addSend (synth, bus).isNone());
        ASSERT_TRUE (c.host.setSidechainSource (sidechain, first));
        OutputDestination toBus;
        toBus.type = OutputDestination::toChannel;
        toBus.channel = bus;
        ASSERT_TRUE (c.mixer.setOutput (first, toBus));
        written = c.session.captureSession();
        ASSERT_TRUE (Session::writeJson (sessionFile, written));
        scanned = c.manager.knownList.getTypes();
    }

    // Its time in the past, so that a save shows.
    ASSERT_TRUE (sessionFile.setLastModificationTime (juce::Time (2020, 0, 1, 0, 0)));
    const auto home = prepareHome ("command-line");
    writeScannedPluginList (home.getChildFile (".config/Mornaly"), scanned);
    AppRun run (home, { sessionFile.getFullPathName() });
    ASSERT_TRUE (run.consoleShows()) << run.app.log();

    // The load reports itself as an information notice.
    const auto loaded = run.waitForScreen ([&] (const juce::Image& s) { return run.noticePixels (s, accentColour) > 30; });
    ASSERT_TRUE (loaded.isValid()) << run.app.log();
    EXPECT_TRUE (keepScreenshot (loaded, "app-session-from-command-line"));
    EXPECT_EQ (run.noticePixels (loaded, errorColour), 0);
    EXPECT_EQ (run.app.appData().getChildFile (Session::lastSessionFileName).loadFileAsString().trim(),
               sessionFile.getFullPathName());

    // Saved from the keyboard into the same file, the console is what the file described.
    ASSERT_TRUE (run.press ("ctrl+s"));
    ASSERT_TRUE (run.waitUntil ([&] { return sessionFile.getLastModificationTime().getYear() > 2020; }, 30000))
        << run.app.log();
    const auto saved = juce::JSON::parse (sessionFile.loadFileAsString());
    EXPECT_EQ (normalisedSession (saved), normalisedSession (written));
    EXPECT_EQ (saved["channels"].size(), 4);
    EXPECT_TRUE (keepScreenshot (run.waitForScreen ([] (const juce::Image&) { return true; }),
                                 "app-session-from-command-line-saved"));

    run.closeCleanly();
}

//======================================================================================================================
TEST (JackApplication, AStartThatCrashedWhileReopeningIsFollowedByAnEmptyStartAndThenTheSessionAgain)
{
    ASSERT_EQ (TestDisplay::start(), "");

    // The last session holds a plug-in that crashes the process when it is created, installed as a link of the test's
    // own, and a good plug-in on another channel.
    const auto pluginFolder = makePluginFolder ({ plugins::crash });
    const auto crashBundle = pluginFolder.getChildFile (juce::String (plugins::crash) + ".vst3");
    const auto sessionFile = sessionsFolder().getChildFile ("Crashing.mornaly");
    juce::Array<juce::PluginDescription> scanned;
    {
        Console c;
        c.session.startEmpty();
        const auto keeps = c.mixer.addChannel (ChannelKind::Input, "Keeps");
        c.insertTestPlugin (keeps, plugins::gain);
        auto document = c.session.captureSession();
        auto* crashing = new juce::DynamicObject();
        crashing->setProperty ("name", plugins::crash);
        crashing->setProperty ("description", crashingPlugin (crashBundle).createXml()->toString());
        for (const auto& channel : *document["channels"].getArray())
            if (channel["name"] == "Keeps")
                channel["inserts"].getArray()->add (juce::var (crashing));

        ASSERT_TRUE (Session::writeJson (sessionFile, document));
        scanned = c.manager.knownList.getTypes();
        scanned.add (crashingPlugin (crashBundle));
    }

    // Earlier scans listed both: the crashing one passed its examination and crashes only when a session creates it.
    const auto home = prepareHome ("crash");
    const auto data = home.getChildFile (".config/Mornaly");
    writeScannedPluginList (data, scanned);
    const auto guard = data.getChildFile (Session::startupGuardFileName);
    ASSERT_TRUE (data.getChildFile (Session::lastSessionFileName).replaceWithText (sessionFile.getFullPathName()));

    const auto crashesInThePlugin = [] (AppRun& run)
    {
        run.waitUntil ([] { return false; }, 120000);
        EXPECT_TRUE (run.app.exited) << run.app.log();
        EXPECT_FALSE (WIFEXITED (run.app.status) && WEXITSTATUS (run.app.status) == 0) << run.app.log();
        EXPECT_TRUE (run.app.log().contains (juce::String (plugins::crash) + ".so")) << run.app.log();
    };

    // First start: the plug-in takes the program down while the session loads; the guard stays behind.
    {
        AppRun run (home);
        crashesInThePlugin (run);
        EXPECT_TRUE (guard.loadFileAsString().startsWith ("startup " + juce::String (run.app.pid) + " "))
            << guard.loadFileAsString();
    }

    // Second start: an empty console, and the guard's message as an error notice; the memory of the session stays.
    {
        AppRun run (home);
        ASSERT_TRUE (run.consoleShows()) << run.app.log();
        const auto shot = run.startNotice (errorColour);
        ASSERT_TRUE (shot.isValid()) << run.app.log();
        EXPECT_TRUE (keepScreenshot (shot, "app-guard-after-crash"));
        EXPECT_FALSE (guard.exists());
        EXPECT_EQ (data.getChildFile (Session::lastSessionFileName).loadFileAsString().trim(), sessionFile.getFullPathName());
        run.closeCleanly();
    }

    // Third start: the session is loaded again, and so is the plug-in that crashes.
    {
        AppRun run (home);
        crashesInThePlugin (run);
        EXPECT_TRUE (guard.loadFileAsString().startsWith ("startup " + juce::String (run.app.pid) + " "))
            << guard.loadFileAsString();
    }

    // Fourth start, the guard's again: the empty console once more.
    {
        AppRun run (home);
        ASSERT_TRUE (run.consoleShows()) << run.app.log();
        EXPECT_TRUE (run.startNotice (errorColour).isValid()) << run.app.log();
        run.closeCleanly();
    }

    // With the crashing plug-in removed from the system, the next start brings the session back, the missing plug-in
    // named in its report.
    ASSERT_EQ (::unlink (crashBundle.getFullPathName().toRawUTF8()), 0);
    {
        AppRun run (home);
        ASSERT_TRUE (run.consoleShows()) << run.app.log();
        const auto shot = run.startNotice (errorColour);
        ASSERT_TRUE (shot.isValid()) << run.app.log();
        EXPECT_TRUE (keepScreenshot (shot, "app-session-again"));
        EXPECT_FALSE (guard.exists());

        // It is the current session again: a save goes into its file, with the plug-in that is still there.
        ASSERT_TRUE (sessionFile.setLastModificationTime (juce::Time (2020, 0, 1, 0, 0)));
        ASSERT_TRUE (run.press ("ctrl+s"));
        ASSERT_TRUE (run.waitUntil ([&] { return sessionFile.getLastModificationTime().getYear() > 2020; }, 30000))
            << run.app.log();
        const auto saved = juce::JSON::parse (sessionFile.loadFileAsString());
        juce::StringArray names;

        for (const auto& channel : *saved["channels"].getArray())
            for (const auto& insert : *channel["inserts"].getArray())
                names.add (channel["name"].toString() + ": " + insert["name"].toString());

        EXPECT_TRUE (names.contains (juce::String ("Keeps: ") + plugins::gain)) << names.joinIntoString (", ");
        run.closeCleanly();
    }
}

//======================================================================================================================
TEST (JackApplication, TheKeyboardTheRoutingViewFullScreenAndANoticeByRealInput)
{
    ASSERT_EQ (TestDisplay::start(), "");
    const auto home = prepareHome ("input");
    AppRun run (home);
    ASSERT_TRUE (run.consoleShows()) << run.app.log();
    const auto before = run.waitForScreen ([&] (const juce::Image& s) { return run.noticePixels (s, statusColour) > 30; });
    ASSERT_TRUE (before.isValid());

    // KEYS shows the keyboard under the strips: white keys where the strips were.
    ASSERT_TRUE (run.click (keysButton));
    const auto keyboard = run.waitForScreen ([&] (const juce::Image& s)
    {
        return pixelsLike (s, run.origin, keyboardArea, juce::Colours::white) > 40000;
    });
    ASSERT_TRUE (keyboard.isValid());
    EXPECT_TRUE (keepScreenshot (keyboard, "app-keyboard"));

    // ROUTING puts the routing view in the strips' place: the master strip goes.
    ASSERT_TRUE (run.click (routingButton));
    const auto routing = run.waitForScreen ([&] (const juce::Image& s)
    {
        return changedPixels (s, keyboard, masterArea + run.origin) > 20000;
    });
    ASSERT_TRUE (routing.isValid());
    EXPECT_TRUE (keepScreenshot (routing, "app-routing"));

    // Ctrl+N reaches the console with the keyboard focused: a new session, said in an information notice.
    ASSERT_TRUE (run.press ("ctrl+n"));
    const auto notice = run.waitForScreen ([&] (const juce::Image& s) { return run.noticePixels (s, accentColour) > 30; });
    ASSERT_TRUE (notice.isValid());
    EXPECT_TRUE (keepScreenshot (notice, "app-notice"));
    EXPECT_EQ (run.noticePixels (notice, errorColour), 0);

    // F11 takes the whole screen and gives it back.
    const auto screen = run.x.sizeOf (DefaultRootWindow (run.x.display));
    ASSERT_TRUE (run.press ("F11"));
    EXPECT_TRUE (run.waitUntil ([&] { return run.windowSize() == screen; }, 20000)) << run.windowSize().toString();
    ASSERT_TRUE (run.press ("F11"));
    EXPECT_TRUE (run.waitUntil ([&] { return run.windowSize() == juce::Rectangle<int> (1280, 800); }, 20000))
        << run.windowSize().toString();

    run.closeCleanly();
}

//======================================================================================================================
/*  Quitting, by the window's close button and by SIGTERM, while something the framework shows modally is open: the
    audio settings dialog closes first, saving the device settings from the engine that still exists, and the program
    ends cleanly, as it does with the application menu or the file chooser open. (In the sanitizer build a dialog left
    to the framework's own shut-down saved from the freed engine and ended the program with an error report.)
*/
TEST (JackApplication, QuittingWithTheAudioSettingsOpenClosesThemFirstAndSavesTheDevice)
{
    ASSERT_EQ (TestDisplay::start(), "");

    enum class Open { audioSettings, applicationMenu, fileChooser };
    enum class Ending { closeRequest, sigterm };
    const struct { const char* what; Open open; Ending ending; const char* screenshot; } cases[] {
        { "audio settings, close request", Open::audioSettings,   Ending::closeRequest, "app-quit-settings-open" },
        { "audio settings, SIGTERM",       Open::audioSettings,   Ending::sigterm,      nullptr },
        { "application menu, SIGTERM",     Open::applicationMenu, Ending::sigterm,      "app-quit-menu-open" },
        { "file chooser, close request",   Open::fileChooser,     Ending::closeRequest, "app-quit-chooser-open" },
    };

    const auto topBar = computeMainLayout (1280, 800, false, true).topBar;
    const auto menuButton = topbar::layoutFor (topBar.getWidth(), topBar.getHeight()).menu + topBar.getPosition();
    int runs = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        AppRun run (prepareHome ("quit-with-something-open-" + juce::String (runs++)));
        ASSERT_TRUE (run.consoleShows()) << run.app.log();
        const auto deviceFile = run.app.appData().getChildFile ("AudioDevice.xml");

        // The pointer left where the last run clicked would show a control's tooltip, a window that comes and goes.
        ASSERT_TRUE (xdotool ({ "mousemove", "0", "0" }));
        std::this_thread::sleep_for (std::chrono::milliseconds (700));
        std::set<::Window> windowsBefore;

        for (const auto& [window, name] : windowsOf (run.x, run.app.pid))
            windowsBefore.insert (window);

        const auto newWindow = [&]
        {
            for (const auto& [window, name] : windowsOf (run.x, run.app.pid))
                if (windowsBefore.count (window) == 0)
                    return true;

            return false;
        };

        if (c.open == Open::fileChooser)
        {
            ASSERT_TRUE (run.press ("ctrl+o"));
            ASSERT_TRUE (run.waitUntil ([&] { return windowTitled (run, "Deschide o sesiune") != 0; }, 20000))
                << "no file chooser\n" << run.app.log();
        }
        else
        {
            // A click that lands while the program is still busy starting is lost: it is given again.
            for (int attempt = 0; attempt < 3 && ! newWindow(); ++attempt)
            {
                ASSERT_TRUE (run.click (menuButton.getCentre()));
                run.waitUntil (newWindow, 10000);
            }

            ASSERT_TRUE (newWindow()) << "the application menu did not open";
        }

        // "Setari audio..." is the second item of the application menu.
        if (c.open == Open::audioSettings)
        {
            ASSERT_TRUE (pressKeys ({ "Down", "Down", "Return" }));
            ASSERT_TRUE (run.waitUntil ([&] { return windowTitled (run, "Setari audio") != 0; }, 20000))
                << "no audio settings dialog\n" << run.app.log();

            // Only the dialog's closing writes the settings from here on.
            ASSERT_TRUE (deviceFile.deleteFile());
        }

        if (c.screenshot != nullptr)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (300));   // its first paint, for the picture
            EXPECT_TRUE (keepScreenshot (run.x.screenshot(), c.screenshot));
        }

        run.noteChildren();

        if (c.ending == Ending::closeRequest)
            run.x.requestClose (run.window);
        else
            ::kill (run.app.pid, SIGTERM);

        ASSERT_TRUE (run.app.endsWithin (60000)) << run.app.log();
        EXPECT_TRUE (WIFEXITED (run.app.status)) << "ended by signal " << WTERMSIG (run.app.status);
        EXPECT_EQ (WEXITSTATUS (run.app.status), 0);
        EXPECT_FALSE (run.app.log().contains ("AddressSanitizer")) << run.app.log();

        if (c.open != Open::audioSettings)
            continue;

        const auto saved = juce::parseXML (deviceFile);
        EXPECT_NE (saved, nullptr) << "no well-formed device settings: " << deviceFile.loadFileAsString();

        if (saved != nullptr)
        {
            EXPECT_EQ (saved->getTagName(), "DEVICESETUP");
            EXPECT_EQ (saved->getStringAttribute ("deviceType"), "JACK");
            EXPECT_EQ (saved->getStringAttribute ("audioOutputDeviceName"), "system");
        }
    }
}

} // namespace mornaly::test
