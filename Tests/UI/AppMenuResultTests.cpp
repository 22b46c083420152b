#include <gtest/gtest.h>

#include "AudioEngine/AudioEngine.h"
#include "Support/SessionConsole.h"
#include "Support/TestPluginFolder.h"
#include "TestPlugins/TestPlugins.h"
#include "UI/AppMenu.h"
#include "UI/DesktopFolder.h"

#include <cstdlib>


namespace mornaly::test
{
namespace
{

using namespace appMenu;

/*  A console and the menu's commands, each recording what it was asked. Link's items are left to the tests that run
    inside the loopback-only namespace.
*/
struct MenuConsole
{
    MenuConsole()
    {
        commands.openSession = [this] { called.add ("open"); };
        commands.saveSession = [this] (bool saveAs) { called.add (saveAs ? "save as" : "save"); };
        commands.addChannelFromPreset = [this] { called.add ("from preset"); };
        commands.showAudioSettings = [this] { called.add ("audio settings"); };
        commands.addChannel = [this] (ChannelKind kind) { called.add ("add " + juce::String ((int) kind)); };
        commands.showMessage = [this] (const juce::String& text, bool isError)
        {
            notices.add ((isError ? "error: " : "") + text);
        };
        commands.openFolder = [this] (const juce::File& folder)
        {
            opened.add (folder.getFullPathName());
            return openerWorks;
        };
        commands.quit = [this] { called.add ("quit"); };
    }

    void apply (int result, const juce::Array<juce::MidiDeviceInfo>& outputs = {})
    {
        applyAppMenuResult (result, outputs, c.engine, c.manager, c.learn, c.recorder, c.session, commands);
    }

    AppMenuState state() { return readAppMenuState (c.engine, c.manager, c.learn, c.recorder, c.session); }

    Console c;
    AppMenuCommands commands;
    juce::StringArray called, notices, opened;
    bool openerWorks = true;
};

TEST (AppMenuResult, CommandItemsCallTheirCommands)
{
    MenuConsole m;
    const std::vector<std::pair<int, const char*>> cases {
        { openSession, "open" }, { save, "save" }, { saveAs, "save as" }, { channelFromPreset, "from preset" },
        { audioSettings, "audio settings" }, { addInput, "add 0" }, { addBus, "add 1" }, { addGroup, "add 2" },
        { quit, "quit" },
    };

    for (const auto& [id, expected] : cases)
    {
        m.called.clear();
        m.apply (id);
        EXPECT_EQ (m.called, juce::StringArray (expected)) << id;
    }

    EXPECT_TRUE (m.notices.isEmpty());

    // Ids of no item, and a menu dismissed (0), do nothing.
    m.called.clear();
    for (const int id : { 0, (int) noMidiOutput, 999, -7 })
        m.apply (id);
    EXPECT_TRUE (m.called.isEmpty());
    EXPECT_TRUE (m.notices.isEmpty());
}

TEST (AppMenuResult, NewSessionEmptiesTheConsoleAndSaysSo)
{
    MenuConsole m;
    m.c.mixer.addChannel (ChannelKind::Bus, "Reverb");
    m.c.session.currentFile = sessionsFolder().getChildFile ("x.mornaly").getFullPathName();

    m.apply (newSession);
    EXPECT_EQ (m.notices, juce::StringArray ("Sesiune noua"));
    EXPECT_EQ (m.c.named ("Reverb"), nullptr);
    EXPECT_TRUE (m.c.session.currentFile.isEmpty());
    EXPECT_TRUE (m.state().sessionFileName.isEmpty());
}

TEST (AppMenuResult, TogglesAndChoicesChangeTheConsoleAndTheNextMenu)
{
    MenuConsole m;
    auto& e = m.c.engine;
    const auto followBefore = e.followMidiClock.load();
    const auto sendBefore = e.sendMidiClock.load();

    m.apply (followClock);
    m.apply (sendClock);
    EXPECT_EQ (e.followMidiClock.load(), ! followBefore);
    EXPECT_EQ (e.sendMidiClock.load(), ! sendBefore);
    EXPECT_EQ (m.state().followMidiClock, ! followBefore);
    m.apply (followClock);
    m.apply (sendClock);
    EXPECT_EQ (e.followMidiClock.load(), followBefore);
    EXPECT_EQ (e.sendMidiClock.load(), sendBefore);

    m.apply (formatFlac);
    EXPECT_EQ (m.c.recorder.format, Recorder::flac);
    EXPECT_EQ (m.state().recorderFormat, 1);
    m.apply (formatWav);
    EXPECT_EQ (m.c.recorder.format, Recorder::wav);

    for (const auto& [id, bars] : std::vector<std::pair<int, int>> { { countInFour, 4 }, { countInOne, 1 },
                                                                     { countInTwo, 2 }, { countInNone, 0 } })
    {
        m.apply (id);
        EXPECT_EQ (e.countInBars.load(), bars);
        EXPECT_EQ (m.state().countInBars, bars);
    }

    const auto punchBefore = e.punchEnabled.load();
    m.apply (punchSwitch);
    EXPECT_EQ (e.punchEnabled.load(), ! punchBefore);

    // MIDI learn's bindings all go; the item is greyed afterwards.
    m.c.learn.setBindings ({ { true, 1, 7, { MidiLearnTarget::Play, {} }, 0 } });
    EXPECT_TRUE (m.state().hasBindings);
    m.apply (clearBindings);
    EXPECT_TRUE (m.c.learn.bindings.empty());
    EXPECT_FALSE (m.state().hasBindings);
    EXPECT_TRUE (m.notices.isEmpty());
}

TEST (AppMenuResult, PunchPointsAreSetAtThePositionAndKeptInOrder)
{
    struct Case
    {
        const char* what;
        int item;
        double position, in, out;
        double wantIn, wantOut;
    };

    const std::vector<Case> cases {
        { "in between the points",          punchInHere,   8.0,  4.0, 12.0,  8.0, 12.0 },
        { "in after the out point",         punchInHere,  20.0,  4.0, 12.0, 20.0, 20.0 },
        { "in during the count-in",         punchInHere,  -3.0,  4.0, 12.0,  0.0, 12.0 },
        { "out between the points",         punchOutHere,  6.0,  4.0, 12.0,  4.0,  6.0 },
        { "out before the in point",        punchOutHere,  2.0,  4.0, 12.0,  2.0,  2.0 },
        { "out during the count-in",        punchOutHere, -1.0,  4.0, 12.0,  0.0,  0.0 },
        { "in at the out point",            punchInHere,  12.0,  4.0, 12.0, 12.0, 12.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        MenuConsole m;
        auto& e = m.c.engine;
        e.punchIn = c.in;
        e.punchOut = c.out;
        e.positionBeats = c.position;
        m.apply (c.item);
        EXPECT_EQ (e.punchIn.load(), c.wantIn);
        EXPECT_EQ (e.punchOut.load(), c.wantOut);
        EXPECT_LE (e.punchIn.load(), e.punchOut.load());
    }

    // The menu then shows the bars: beat 8 in 4/4 is the start of bar 3.
    MenuConsole m;
    m.c.engine.positionBeats = 8.0;
    m.apply (punchInHere);
    const auto state = m.state();
    EXPECT_EQ (punchBarText (state.punchIn, state.numerator, state.denominator), "3.00");
}

TEST (AppMenuResult, TheRecordingsFolderOpensOrTheMissingOpenerIsSaid)
{
    MenuConsole m;
    m.c.recorder.recordingsFolder = sessionsFolder().getChildFile ("Recordings");
    m.c.recorder.recordingsFolder.deleteRecursively();

    m.apply (recordingsFolder);
    EXPECT_EQ (m.opened, juce::StringArray (m.c.recorder.recordingsFolder.getFullPathName()));
    EXPECT_TRUE (m.c.recorder.recordingsFolder.isDirectory());   // made, so there is something to open
    EXPECT_TRUE (m.notices.isEmpty());

    // The last take's folder when it still exists.
    const auto take = m.c.recorder.recordingsFolder.getChildFile ("Take 1");
    take.createDirectory();
    m.c.recorder.lastTakeFolder = take;
    m.apply (recordingsFolder);
    EXPECT_EQ (m.opened[1], take.getFullPathName());

    take.deleteRecursively();
    m.openerWorks = false;
    m.apply (recordingsFolder);
    EXPECT_EQ (m.opened[2], m.c.recorder.recordingsFolder.getFullPathName());
    EXPECT_EQ (m.notices, juce::StringArray ("error: Folderul de inregistrari nu a putut fi deschis: "
                                             + m.c.recorder.recordingsFolder.getFullPathName()));

    // No opener function at all: the same notice, no crash.
    m.notices.clear();
    m.commands.openFolder = nullptr;
    m.apply (recordingsFolder);
    EXPECT_EQ (m.notices.size(), 1);
}

TEST (AppMenuResult, MidiOutputsOpenAndCloseAndAFailureIsSaid)
{
    MenuConsole m;
    juce::Array<juce::MidiDeviceInfo> shown;
    shown.add ({ "Synth A", "out-a" });
    shown.add ({ "Gone", "out-gone" });
    auto& hub = m.c.engine.midiOutputHub;
    const auto first = midiOutputIds (shown.size()).first;

    m.apply (first, shown);
    EXPECT_TRUE (hub.getOpenOutputIdentifiers().contains ("out-a"));
    EXPECT_TRUE (m.notices.isEmpty());

    auto state = m.state();
    state.midiOutputs = shown;   // the system lists no device here; the stand-ins are what the menu showed
    EXPECT_TRUE (state.openOutputIdentifiers.contains ("out-a"));

    m.apply (first, shown);
    EXPECT_FALSE (hub.getOpenOutputIdentifiers().contains ("out-a"));

    m.apply (first + 1, shown);
    EXPECT_EQ (m.notices, juce::StringArray ("error: Dispozitivul MIDI nu a putut fi deschis: Gone"));
    EXPECT_FALSE (hub.getOpenOutputIdentifiers().contains ("out-gone"));

    // A result past the list that the menu showed does nothing.
    m.apply (first + 2, shown);
    EXPECT_EQ (m.notices.size(), 1);
    EXPECT_TRUE (hub.getOpenOutputIdentifiers().isEmpty());
}

TEST (AppMenuResult, ClearingTheBlacklistEmptiesItAndGreysTheItem)
{
    MenuConsole m;
    m.c.manager.knownList.addToBlacklist ("/plugins/Crashing.vst3");
    EXPECT_FALSE (m.state().blacklistEmpty);

    m.apply (clearBlacklist);
    EXPECT_TRUE (m.c.manager.getBlacklistedFiles().isEmpty());
    EXPECT_TRUE (m.state().blacklistEmpty);
}

/*  "Cauta plugin-uri noi" through a real scan worker. The worker must be the application: by default it is the running
    program, which here is this test program, and a copy of it started as a worker runs the whole test suite instead
    of answering, so every file waits out the worker's start-up limit before it is examined in this process. The scan
    also takes in the system's own VST3 folders, hence the generous limit.
*/
TEST (AppMenuResult, FindingNewPluginsScansInTheBackgroundAndListsTheNewPlugin)
{
    AudioEngine::getAppDataFolder().createDirectory();
    const auto folder = makePluginFolder ({ plugins::gain });
    ASSERT_TRUE (AudioEngine::getAppDataFolder().getChildFile (PluginManager::foldersFileName)
                     .replaceWithText (folder.getFullPathName()));

    MenuConsole m;   // its plug-in manager reads the folders file
    auto& manager = m.c.manager;
    manager.getScanner().setWorkerExecutable (appExecutable());
    manager.getScanner().setLimits ({ 120000, startingAWorkerMs, 50 });
    const auto bundle = folder.getChildFile (juce::String (plugins::gain) + ".vst3").getFullPathName();

    const auto listed = [&]
    {
        for (const auto& type : manager.knownList.getTypes())
            if (type.fileOrIdentifier == bundle && type.name == plugins::gain)
                return true;

        return false;
    };

    ASSERT_FALSE (listed());
    ASSERT_FALSE (m.state().scanRunning);

    m.apply (findNewPlugins);
    EXPECT_TRUE (manager.getStatus().scanning);
    EXPECT_TRUE (manager.isScanning());

    // While it runs the scan items are greyed, and choosing one again starts nothing more.
    const auto during = buildAppMenu (m.state());
    for (const int id : { (int) findNewPlugins, (int) rescanAll, (int) clearBlacklist })
        EXPECT_FALSE (findMenuItem (during, id)->enabled) << id;
    m.apply (findNewPlugins);
    m.apply (rescanAll);

    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! manager.isScanning(); }, 240000)) << "the scan never ended";
    const auto status = manager.getStatus();
    EXPECT_FALSE (status.scanning);
    EXPECT_FALSE (status.workerUnavailable);
    EXPECT_EQ (status.skipped, 0);
    EXPECT_TRUE (listed()) << "the scan did not list " << bundle;
    EXPECT_TRUE (findMenuItem (buildAppMenu (m.state()), findNewPlugins)->enabled);
    EXPECT_TRUE (m.notices.isEmpty());

    // Nothing new since: a second search examines nothing and finds the same list.
    const auto known = manager.knownList.getNumTypes();
    m.apply (findNewPlugins);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! manager.isScanning(); }, 240000));
    EXPECT_EQ (manager.knownList.getNumTypes(), known);
    EXPECT_TRUE (listed());
}

/*  Puts a PATH of one folder in place for a test and the old one back afterwards. */
struct ScopedPath
{
    explicit ScopedPath (const juce::File& folder)
        : previous (juce::SystemStats::getEnvironmentVariable ("PATH", {}))
    {
        ::setenv ("PATH", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~ScopedPath() { ::setenv ("PATH", previous.toRawUTF8(), 1); }

    juce::String previous;
};

TEST (DesktopFolder, WithoutAnOpenerTheAnswerIsNoAndTheFolderGoesAsOneArgument)
{
    const auto bin = sessionsFolder().getChildFile ("bin");
    bin.createDirectory();
    const auto folder = sessionsFolder().getChildFile ("Take $(touch pwned) 'one'");
    folder.createDirectory();

    {
        const ScopedPath path (bin);
        EXPECT_EQ (findFolderOpener(), juce::File());
        EXPECT_FALSE (openFolderInFileManager (folder));
    }

    // A stand-in opener that writes down the arguments it got, one a line.
    const auto record = sessionsFolder().getChildFile ("opened.txt");
    const auto opener = bin.getChildFile ("xdg-open");
    opener.replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                            + record.getFullPathName() + "'\n", false, false, "\n");
    opener.setExecutePermission (true);

    {
        const ScopedPath path (bin);
        EXPECT_EQ (findFolderOpener(), opener);
        EXPECT_FALSE (openFolderInFileManager (sessionsFolder().getChildFile ("missing")));
        EXPECT_TRUE (openFolderInFileManager (folder));
    }

    ASSERT_TRUE (pumpMessagesUntil ([&] { return record.existsAsFile() && record.getSize() > 0; }));
    EXPECT_EQ (juce::StringArray::fromLines (record.loadFileAsString().trimEnd()),
               juce::StringArray (folder.getFullPathName()));
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("pwned").exists());
}

} // namespace
} // namespace mornaly::test
