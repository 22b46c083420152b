/*
 * Runs the real MornalyApplication inside the test process and checks the order in which it builds
 * and destroys its parts, the audio device it opens, how it quits with work in flight, and which
 * parameter it takes as a session file. The fixture's build() creates the object and sets its
 * hooks; the tests then call initialise() themselves, in place of the framework. Through the
 * lifecycle hook the fixture records events and plants the fake plug-in format as soon as the
 * plug-in manager exists, so build() must come before initialise(). Scan workers are real child
 * processes, found through /proc.
 */
#include <gtest/gtest.h>

#include "Application/MainWindow.h"
#include "Application/MornalyApplication.h"
#include "Application/Session.h"
#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/Mixer.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"
#include "Support/FakeAudioDevice.h"
#include "Support/FakePluginFormat.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/TestDisplay.h"
#include "Support/TestPluginFolder.h"
#include "TestPlugins/TestPlugins.h"
#include "UI/Theme.h"

#include <thread>
#include <unistd.h>

namespace mornaly::test
{
namespace
{

juce::File appFile (const char* name) { return AudioEngine::getAppDataFolder().getChildFile (name); }

// The assertions return from this helper only: a failed write marks the test as failed, but the
// caller goes on. The text is written as UTF-8 without a byte-order mark, and nullptr keeps its
// line ends as they are.
void writeAppFile (const char* name, const juce::String& text)
{
    ASSERT_TRUE (AudioEngine::getAppDataFolder().createDirectory());
    ASSERT_TRUE (appFile (name).replaceWithText (text, false, false, nullptr));
}

/*  The real application object, built in this process on a private display, with the fake audio device and scan
    workers started from the application's own program. Records every component it builds and destroys.
*/
struct ApplicationTest : public ::testing::Test
{
    void SetUp() override
    {
        // An empty text means the display is up. If this fails, the test body is skipped, but
        // TearDown() still runs.
        ASSERT_EQ (TestDisplay::start(), "");

        // The framework asks for a registered factory before it accepts an application object.
        juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    }

    void TearDown() override
    {
        // The hooks use this fixture's events and onSessionGone. Those members are declared after
        // app and so are destroyed before it; resetting here lets a hook fired by the
        // application's destructor still find them alive.
        app.reset();
    }

    void build (FakeDeviceSpec device = {})
    {
        // The new object is constructed before the assignment would destroy an old one. JUCE
        // expects a single application object at a time, so a test that builds again resets app
        // first.
        app = std::make_unique<MornalyApplication>();
        // The device is captured by value because the hook runs inside initialise(), after build()
        // has returned and its parameter is gone.
        app->beforeDeviceOpens = [device] (AudioEngine& engine)
        {
            engine.deviceManager.addAudioDeviceType (std::make_unique<FakeAudioDeviceType> (device));
        };
        app->onLifecycle = [this] (const juce::String& component, bool created)
        {
            events.add ((created ? "+" : "-") + component);

            // The manager is already stored in app when this event comes, and the plug-in host is
            // built after it, so the worker settings and the fake format are in place before the
            // host exists.
            if (created && component == "PluginManager")
            {
                app->pluginManager->getScanner().setWorkerExecutable (appExecutable());
                app->pluginManager->getScanner().setLimits ({ 120000, startingAWorkerMs, 50 });
                fake = new FakePluginFormat();
                fake->listedIn = &app->pluginManager->knownList;    // its plug-ins are installed and scanned
                // The format manager owns the fake from here on.
                app->pluginManager->formatManager.addFormat (fake);
            }

            if (! created && component == "Session" && onSessionGone != nullptr)
                onSessionGone();
        };
    }

    std::unique_ptr<MornalyApplication> app;
    juce::StringArray events;
    // Null until initialise() has built the plug-in manager, and not to be used once that manager
    // is destroyed, since its format manager deletes the fake.
    FakePluginFormat* fake = nullptr;
    // Runs right after the session is destroyed, while the plug-in host and manager still stand.
    // Most tests leave it empty, hence the null check in the hook.
    std::function<void()> onSessionGone;
};

/** This process's children that are scan workers, running or not yet reaped, with their state letter (R, S, Z...). */
std::vector<std::pair<pid_t, juce::String>> scanWorkers()
{
    std::vector<std::pair<pid_t, juce::String>> found;

    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        // The command name stands in brackets and may itself hold spaces or brackets, so the split
        // starts behind the last one: "123 (a b) S 77 1" gives "S" as field 0, the state, and "77"
        // as field 1, the parent's id.
        const auto fields = juce::StringArray::fromTokens (entry.getChildFile ("stat").loadFileAsString()
                                                               .fromLastOccurrenceOf (")", false, false).trim(), " ", "");

        // This also drops folders of /proc that are no process, and processes that ended during
        // the walk: their stat file reads as empty and gives too few fields.
        if (fields.size() < 2 || fields[1].getIntValue() != (int) ::getpid())
            continue;

        const auto pid = (pid_t) entry.getFileName().getIntValue();
        juce::MemoryBlock bytes;
        entry.getChildFile ("cmdline").loadFileAsData (bytes);

        // The arguments in cmdline are separated by null bytes, and the first would end the text
        // right after the program's name. Turned into spaces, they leave the worker's argument for
        // contains() to find.
        for (size_t i = 0; i < bytes.getSize(); ++i)
            if (bytes[i] == 0)
                bytes[i] = ' ';

        const auto commandLine = bytes.toString();

        // An ended worker keeps only its short name until it is reaped. (JUCE's X11 code leaves a "gsettings" child
        // of its own, which is no worker.)
        const auto name = entry.getChildFile ("comm").loadFileAsString().trim();

        if (commandLine.contains ("mornalypluginscan") || name == "Mornaly")
            found.emplace_back (pid, fields[0]);
    }

    return found;
}

// The names are read now, not when the list was made: a worker reaped in between shows its id and
// old state with an empty name.
juce::String describe (const std::vector<std::pair<pid_t, juce::String>>& processes)
{
    juce::String text;

    for (const auto& [pid, state] : processes)
        text << pid << " " << state << " "
             << juce::File ("/proc/" + juce::String (pid) + "/comm").loadFileAsString().trim() << "; ";

    return text;
}

// Sleeps between tries and does not run the message loop, so what it waits for has to happen
// without help from messages. The condition is tried at least once, even with a timeout of 0.
bool waitWithoutMessages (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    return true;
}

//======================================================================================================================
TEST_F (ApplicationTest, BuildsEveryComponentInOrderAndDestroysThemInReverse)
{
    build();
    app->initialise ({});

    // A scan worker is built first on every launch and dropped again when the command line, empty
    // here, names no pipe; only then does the engine follow.
    EXPECT_EQ (events, juce::StringArray ({ "+PluginScanWorker", "-PluginScanWorker", "+AudioEngine", "+Mixer",
                                            "+PluginManager", "+PluginHost", "+MidiLearn", "+Recorder", "+Session",
                                            "+MainWindow" }));
    EXPECT_EQ (app->scanWorker, nullptr);
    EXPECT_EQ (app->getApplicationName(), "Mornaly");
    EXPECT_EQ (app->getApplicationVersion(), "1.0.0");
    EXPECT_TRUE (app->moreThanOneInstanceAllowed());

    // The device opened before the mixer's first plan, which the engine holds.
    EXPECT_EQ (app->startupNotice, "");
    EXPECT_TRUE (app->engine->getDeviceInfo().open);
    // With no last session, the main component started an empty one: a muted input channel and the master.
    ASSERT_EQ (app->mixer->channels.size(), 2u);
    EXPECT_EQ (app->mixer->channels.front().kind, ChannelKind::Input);
    EXPECT_TRUE (app->mixer->channels.front().rt->mute.load());
    EXPECT_EQ (app->mixer->channels.back().name, "MASTER");
    EXPECT_EQ (app->pluginHost->sampleRate, 44100.0);
    EXPECT_FALSE (app->sessionToOpen.exists());

    auto& window = *app->mainWindow;
    EXPECT_TRUE (window.isVisible());
    EXPECT_EQ (window.getName(), "Mornaly");
    EXPECT_EQ (window.getBackgroundColour(), theme::background);
    EXPECT_TRUE (window.isUsingNativeTitleBar());
    EXPECT_TRUE (window.isResizable());
    // The flags are a set of bits, so the close button's bit is masked out before the comparison.
    EXPECT_EQ (window.getDesktopWindowStyleFlags() & juce::ComponentPeer::windowHasCloseButton, juce::ComponentPeer::windowHasCloseButton);
    ASSERT_NE (window.getContentComponent(), nullptr);
    // Only the size counts here: withZeroOrigin() drops the content's offset inside the window.
    EXPECT_EQ (window.getContentComponent()->getBounds().withZeroOrigin(), juce::Rectangle<int> (1280, 800));
    ASSERT_NE (window.getConstrainer(), nullptr);
    EXPECT_EQ (window.getConstrainer()->getMinimumWidth(), 640);
    EXPECT_EQ (window.getConstrainer()->getMinimumHeight(), 520);
    EXPECT_EQ (window.getConstrainer()->getMaximumWidth(), 16384);
    EXPECT_EQ (window.getConstrainer()->getMaximumHeight(), 16384);

    // The scan of this launch runs.
    EXPECT_TRUE (app->pluginManager->getStatus().scanning || appFile (PluginManager::listFileName).existsAsFile());

    // Closing the window asks for the end of the loop, and nothing else.
    window.closeButtonPressed();
    EXPECT_TRUE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_NE (app->mainWindow, nullptr);

    // Emptied so that the list below holds nothing but what shutdown() removes.
    events.clear();
    app->shutdown();

    EXPECT_EQ (events, juce::StringArray ({ "-MainWindow", "-Session", "-Recorder", "-MidiLearn", "-PluginHost",
                                            "-PluginManager", "-Mixer", "-AudioEngine" }));
    // The list is on disk once shutdown() returns, whether or not the scan had ended by then.
    EXPECT_TRUE (appFile (PluginManager::listFileName).existsAsFile());

    // Nothing is left for the destructor.
    events.clear();
    app.reset();
    EXPECT_TRUE (events.isEmpty());
}

TEST_F (ApplicationTest, ACommandLineNamingAnUnreachableWorkerPipeBuildsNothingAndQuits)
{
    build();
    // The process id in the name keeps test runs side by side from using the same pipe name. With
    // a pipe named, initialise() tries to be a worker, cannot connect, sets the return value 1 and
    // stops before the engine is built.
    app->initialise ("--mornalypluginscan:mornaly-no-such-pipe-" + juce::String (::getpid()));

    EXPECT_EQ (events, juce::StringArray ({ "+PluginScanWorker", "-PluginScanWorker" }));
    EXPECT_EQ (app->engine, nullptr);
    EXPECT_EQ (app->mainWindow, nullptr);
    EXPECT_EQ (app->getApplicationReturnValue(), 1);
    EXPECT_TRUE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), 0);
}

// Puts two jobs in flight, a session load waiting for its plug-in and a worker stuck in a scan,
// then quits. The load must not report back, and no worker may stay behind.
TEST_F (ApplicationTest, QuitWhileASessionRestoresAndAScanRunsEndsCleanly)
{
    // The scan examines a plug-in that never returns, so its worker is busy when the quit comes.
    writeAppFile (PluginManager::foldersFileName, makePluginFolder ({ plugins::hang }).getFullPathName());

    // The folders file has to be written before this point, since the scan starts with the launch.
    build();
    app->initialise ({});

    // Holds the requested plug-in back until the test hands it over, which keeps the session's
    // load open for as long as needed.
    fake->delivery = FakePluginFormat::Delivery::whenDelivered;
    const auto plugin = fake->add ({ "Late" });
    // The description is XML inside a JSON text: JSON::toString adds the outer quotes and escapes
    // those within the XML.
    const auto insert = "{\"name\": \"Late\", \"description\": " + juce::JSON::toString (plugin.createXml()->toString()) + "}";
    const auto file = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("restore.mornaly");
    ASSERT_TRUE (file.replaceWithText ("{\"app\": \"Mornaly\", \"type\": \"session\", \"channels\": "
                                       "[{\"id\": 1, \"kind\": \"master\", \"inserts\": [" + insert + "]}]}"));

    int completions = 0;
    app->session->load (file, [&completions] (bool, const juce::StringArray&) { ++completions; });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return fake->pendingCount() == 1; }));
    ASSERT_TRUE (pumpMessagesUntil ([] { return childrenHoldingPlugin (plugins::hang) > 0; }, 120000))
        << describeChildProcesses();

    // Taken before the quit, to show that there was a worker to end and to name it in the failure
    // text below.
    const auto workers = scanWorkers();
    ASSERT_FALSE (workers.empty());

    // The session's only plug-in, whose arrival would complete the load, arrives after the session is gone, while
    // the host still stands.
    onSessionGone = [this] { fake->deliverPending(); };

    // The request alone only asks the loop to end. No loop runs here, so shutdown() is called by
    // hand, as the framework does after its loop.
    app->systemRequestedQuit();
    app->shutdown();

    // The plug-in did arrive, through onSessionGone, so a count of 0 shows that the destroyed
    // session's callback was not run.
    EXPECT_EQ (completions, 0);
    EXPECT_EQ (app->session, nullptr);
    EXPECT_EQ (app->pluginManager, nullptr);
    EXPECT_TRUE (appFile (PluginManager::listFileName).existsAsFile());
    // scanWorkers() also lists workers that have ended but are not reaped, so an empty list means
    // both are done. The message loop is left out on purpose: after shutdown() nothing would serve
    // it.
    EXPECT_TRUE (waitWithoutMessages ([] { return scanWorkers().empty(); }, endingAWorkerMs))
        << "workers during the scan: " << describe (workers) << "\nafter the end: " << describe (scanWorkers())
        << describeChildProcesses();
}

TEST_F (ApplicationTest, TheDeviceIsRestoredFromItsFileOrTheDefaultOpens)
{
    // Only the root element's name varies and the attributes stay the same, so a case that falls
    // back does so because of that name. Its upper or lower case does not matter.
    const auto setup = [] (const juce::String& tag)
    {
        return "<?xml version=\"1.0\"?>\n<" + tag + " deviceType=\"Fake\" audioOutputDeviceName=\"Fake Device\""
               " audioInputDeviceName=\"Fake Device\" audioDeviceRate=\"48000.0\" audioDeviceBufferSize=\"128\"/>";
    };

    // An empty file text with folder false writes nothing at all; folder true puts a directory
    // where the file should be.
    struct Case { const char* what; juce::String file; bool folder; double rate; int bufferSize; double hostRate; };

    const Case cases[] = {
        { "no file",                  {},                        false, 44100.0, 256, 44100.0 },
        { "saved set-up",             setup ("DEVICESETUP"),     false, 48000.0, 128, 48000.0 },
        { "saved set-up, small tag",  setup ("devicesetup"),     false, 48000.0, 128, 48000.0 },
        { "saved set-up, mixed tag",  setup ("DeviceSetup"),     false, 48000.0, 128, 48000.0 },
        { "another root element",     setup ("KNOWNPLUGINS"),    false, 44100.0, 256, 44100.0 },
        { "not XML",                  "<<< not xml",             false, 44100.0, 256, 44100.0 },
        { "a folder of that name",    {},                        true,  44100.0, 256, 44100.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The cases share one application folder, so whatever an earlier one left under this name,
        // file or folder, goes first.
        appFile ("AudioDevice.xml").deleteRecursively();

        if (c.folder)
            ASSERT_TRUE (appFile ("AudioDevice.xml").createDirectory());
        else if (c.file.isNotEmpty())
            writeAppFile ("AudioDevice.xml", c.file);

        build();
        app->initialise ({});

        const auto info = app->engine->getDeviceInfo();
        // A set-up that cannot be used is passed over without a notice: the default device opens
        // at 44100 and 256 instead of the saved 48000 and 128.
        EXPECT_EQ (app->startupNotice, "");
        EXPECT_TRUE (info.open);
        EXPECT_EQ (info.sampleRate, c.rate);
        EXPECT_EQ (info.bufferSize, c.bufferSize);
        EXPECT_EQ (app->pluginHost->sampleRate, c.hostRate);

        app->shutdown();
        app.reset();
    }

    // A device that opens at a rate of 0 gives the plug-in host 48000.
    appFile ("AudioDevice.xml").deleteRecursively();
    FakeDeviceSpec rateless;
    rateless.sampleRates = { 0.0 };
    build (rateless);
    app->initialise ({});
    // The engine goes on reporting the device's own 0; the replacement reaches only the plug-in
    // host.
    EXPECT_EQ (app->engine->getDeviceInfo().sampleRate, 0.0);
    EXPECT_EQ (app->pluginHost->sampleRate, 48000.0);
    app->shutdown();
}

//======================================================================================================================
TEST (ApplicationCommandLine, TheFirstParameterNamingAnExistingSessionFileByAnAbsolutePathIsOpened)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto folder = home.getChildFile ("cmdline");
    ASSERT_TRUE (folder.createDirectory());

    const auto make = [&] (const juce::String& name)
    {
        const auto file = folder.getChildFile (name);
        // An EXPECT, because the lambda returns a value and a failing ASSERT returns without one,
        // which would not compile.
        EXPECT_TRUE (file.replaceWithText ("{}"));
        return file;
    };

    const auto plain = make ("plain.mornaly");
    const auto spaced = make ("with space.mornaly");
    const auto upper = make ("LOUD.MORNALY");
    const auto second = make ("second.mornaly");
    // This file exists, so only its extension can rule it out.
    const auto other = make ("notes.txt");
    const auto inHome = home.getChildFile ("home.mornaly");
    ASSERT_TRUE (inHome.replaceWithText ("{}"));
    ASSERT_TRUE (folder.getChildFile ("folder.mornaly").createDirectory());

    const auto path = [] (const juce::File& f) { return f.getFullPathName(); };

    // An empty File as the expected value means that no parameter may be accepted; its path name
    // is empty too, so the comparison below covers both outcomes.
    struct Case { const char* what; juce::StringArray parameters; juce::File expected; };

    // In "failures are skipped" the search passes "-v" and the existing text file and takes the
    // third parameter. Only a tilde followed by a slash stands for the home folder. In the last
    // case the two bytes form one character in front of the slash, so the path is no longer
    // absolute.
    const Case cases[] = {
        { "absolute path",               { path (plain) },                                    plain },
        { "quoted path with a space",    { "\"" + path (spaced) + "\"" },                     spaced },
        { "single-quoted",               { "'" + path (plain) + "'" },                        plain },
        { "extension in capitals",       { path (upper) },                                    upper },
        { "the first of two",            { path (second), path (plain) },                     second },
        { "failures are skipped",        { "-v", path (other), path (plain) },                plain },
        { "relative path",               { "cmdline/plain.mornaly" },                         {} },
        { "dot-relative path",           { "./plain.mornaly" },                               {} },
        { "a folder named like a session", { path (folder.getChildFile ("folder.mornaly")) }, {} },
        { "missing file",                { path (folder.getChildFile ("gone.mornaly")) },     {} },
        { "tilde and slash",             { "~/home.mornaly" },                                inHome },
        { "quoted tilde",                { "\"~/home.mornaly\"" },                            inHome },
        { "bare tilde",                  { "~" },                                             {} },
        { "tilde and another user",      { "~nobody/home.mornaly" },                          {} },
        { "tilde without a slash",       { "~home.mornaly" },                                 {} },
        { "nothing",                     {},                                                  {} },
        { "non-ASCII first character",   { juce::String::fromUTF8 ("\xc8\x99") + path (plain) }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (MornalyApplication::findSessionToOpen (c.parameters).getFullPathName(), c.expected.getFullPathName());
    }
}

} // namespace
} // namespace mornaly::test
