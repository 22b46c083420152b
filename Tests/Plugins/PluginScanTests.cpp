/*
 * Runs scans from start to end and checks what they leave behind. A test writes the folders file,
 * and sometimes a list or a crash guard, then builds a manager, which loads the list on
 * construction. It starts a scan and pumps the message loop until the status reports the end,
 * since the save is posted to the message thread. Then it compares the known types, the blacklist,
 * the counts, the saved file, the crash guard and the number of child processes. The last tests
 * destroy the manager in the middle of a scan and time it.
 */
#include <gtest/gtest.h>

#include "AudioEngine/AudioEngine.h"
#include "Plugins/PluginManager.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/TestPluginFolder.h"
#include "TestPlugins/TestPlugins.h"

#include <atomic>
#include <chrono>
#include <iostream>

/*  Whole scans through real scan workers of the application built with the tests. Besides the folders they name, the
    scans search the system's own VST3 folders, so third-party plug-ins installed there take part.
*/
namespace mornaly
{
namespace
{

namespace plugins = test::plugins;

juce::File appFile (const char* name)    { return AudioEngine::getAppDataFolder().getChildFile (name); }

// Writes one path per line. It also creates the data folder, which is why some tests write further
// files there afterwards without creating it again.
void useFolders (const juce::StringArray& folders)
{
    AudioEngine::getAppDataFolder().createDirectory();
    ASSERT_TRUE (appFile (PluginManager::foldersFileName).replaceWithText (folders.joinIntoString ("\n")));
}

// The default of two minutes per file keeps a slow machine from failing a good plug-in. A test
// that has to wait for a hanging one passes a shorter limit.
std::unique_ptr<PluginManager> makeManager (int perFileMs = 120000)
{
    auto manager = std::make_unique<PluginManager>();
    // The running program is the test binary, so the scanner has to be told which executable to
    // start as a worker.
    manager->getScanner().setWorkerExecutable (test::appExecutable());
    // The first limit is for one file and the second for a worker to start. The third, 50 ms, is
    // the interval of the cancellation check, on which the time bounds of the last two tests are
    // built.
    manager->getScanner().setLimits ({ perFileMs, test::startingAWorkerMs, 50, 2000 });
    return manager;
}

/** Runs one scan to its end, including the save it posts to the message thread. */
void scan (PluginManager& manager, bool rescanAll)
{
    // With the old file gone, its return shows that this scan has saved. The manager loses
    // nothing, as it holds the list in memory since its construction.
    appFile (PluginManager::listFileName).deleteFile();
    manager.startScan (rescanAll);
    manager.startScan (rescanAll);   // ignored: one is running

    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return ! manager.getStatus().scanning; }, 240000));
    // A second wait, because the status can report the end of the scan before the posted save has
    // run.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return appFile (PluginManager::listFileName).existsAsFile(); }));
}

// Paths are compared as exact strings. An empty name accepts any name, for callers that only care
// whether the file is listed.
bool isListed (const PluginManager& manager, const juce::String& file, const juce::String& name = {})
{
    for (const auto& type : manager.knownList.getTypes())
        if (type.fileOrIdentifier == file && type.pluginFormatName == "VST3" && (name.isEmpty() || type.name == name))
            return true;

    return false;
}

// A missing, an empty and a blank guard file all give an empty array, so callers need not tell
// them apart.
juce::StringArray readCrashGuard()
{
    juce::StringArray guard;
    appFile (PluginManager::crashGuardFileName).readLines (guard);
    guard.removeEmptyStrings();
    return guard;
}

juce::StringArray installedThirdPartyBundles()
{
    juce::StringArray bundles;

    // A bundle is a directory, hence findDirectories, and the search is not recursive: only
    // bundles lying directly in these two folders are returned.
    for (auto folder : { "/usr/lib/vst3", "/usr/local/lib/vst3" })
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File (folder), false, "*.vst3",
                                                               juce::File::findDirectories))
            bundles.add (entry.getFile().getFullPathName());

    return bundles;
}

TEST (PluginScan, ListsTheGoodBlacklistsTheBadAndExaminesTheBlacklistedAgain)
{
    useFolders ({ test::testPluginFolder().getFullPathName() });
    const auto thirdParty = installedThirdPartyBundles();

    if (thirdParty.isEmpty())
        std::cout << "No third-party VST3 plug-ins are installed: only the project's test plug-ins are scanned.\n";
    else
        std::cout << "Third-party VST3 plug-ins scanned as well: " << thirdParty.size() << "\n";

    // Both passes must report exactly these as failures and as blacklisted. The broken plug-in is
    // left out on purpose, since it has to be neither listed nor blacklisted.
    const std::array<const char*, 8> failing { plugins::crash, plugins::abort, plugins::hang, plugins::exit,
                                               plugins::oversizedReply, plugins::cutReply, plugins::deepReply,
                                               plugins::hangingReply };
    // Short enough for the hanging plug-in, long enough for the slowest good one (a reverb that takes about 0.7 s
    // alone) on a loaded machine.
    auto manager = makeManager (10000);

    // One manager serves both passes, so the second starts from the types and the blacklist that
    // the first one left.
    for (int pass = 1; pass <= 2; ++pass)
    {
        SCOPED_TRACE ("scan " + std::to_string (pass));
        scan (*manager, false);

        // One copy is taken after the scan, so that the checks below all speak of the same moment.
        const auto status = manager->getStatus();
        EXPECT_FALSE (status.scanning);
        EXPECT_EQ (status.progress, 1.0f);
        EXPECT_TRUE (status.formatName.isEmpty() && status.pluginName.isEmpty());
        EXPECT_FALSE (status.workerUnavailable);

        // The second scan examines the blacklisted files again (and only them): they fail again.
        EXPECT_EQ (status.failures, (int) failing.size());

        for (auto* good : plugins::goodPlugins)
            EXPECT_TRUE (isListed (*manager, test::testPluginBundle (good).getFullPathName(), good)) << good;

        for (const auto& bundle : thirdParty)
            EXPECT_TRUE (isListed (*manager, bundle)) << bundle;

        const auto blacklist = manager->getBlacklistedFiles();

        for (auto* bad : failing)
        {
            EXPECT_TRUE (blacklist.contains (test::testPluginBundle (bad).getFullPathName())) << bad;
            EXPECT_FALSE (isListed (*manager, test::testPluginBundle (bad).getFullPathName())) << bad;
        }

        const auto broken = test::testPluginBundle (plugins::broken).getFullPathName();
        EXPECT_FALSE (isListed (*manager, broken));
        EXPECT_FALSE (blacklist.contains (broken)) << "a library that does not load crashed nothing";

        // Together with the checks by name above, the equal size rules out any further entry,
        // third-party plug-ins included.
        EXPECT_EQ (blacklist.size(), (int) failing.size()) << "no good plug-in is blacklisted";
        EXPECT_EQ (status.knownCount, manager->knownList.getNumTypes());
        EXPECT_EQ (status.blacklistedCount, blacklist.size());

        // The saved list holds both, and nothing is left in the crash guard.
        const auto saved = juce::parseXML (appFile (PluginManager::listFileName));
        ASSERT_NE (saved, nullptr);
        // The file has one element per known type and one per blacklisted file, so a missing or
        // doubled entry changes the sum.
        EXPECT_EQ (saved->getNumChildElements(), manager->knownList.getNumTypes() + blacklist.size());

        for (auto* bad : failing)
        {
            const auto* element = saved->getChildByAttribute ("id", test::testPluginBundle (bad).getFullPathName());
            ASSERT_NE (element, nullptr) << bad;
            EXPECT_EQ (element->getTagName(), "BLACKLISTED");
        }

        const auto guard = readCrashGuard();
        EXPECT_TRUE (guard.isEmpty()) << guard.joinIntoString (", ");

        EXPECT_EQ (test::childProcessCount(), 0) << "no worker outlives the scan" << test::describeChildProcesses();
    }
}

TEST (PluginScan, ALockFileThatCannotBeUsedHoldsUpNoScan)
{
    // Only another instance's hold makes a scan wait; a folder in the lock file's place cannot be held by anybody.
    const auto folder = test::makePluginFolder ({ plugins::gain });
    useFolders ({ folder.getFullPathName() });
    // The scan cannot open a folder as its lock file. Were that taken for a lock held by someone
    // else, the scan would wait and the pumping in scan() would run out.
    ASSERT_TRUE (appFile (PluginManager::scanLockFileName).createDirectory());

    auto manager = makeManager();
    scan (*manager, false);

    const auto gain = folder.getChildFile (juce::String (plugins::gain) + ".vst3").getFullPathName();
    EXPECT_TRUE (isListed (*manager, gain, plugins::gain));
    EXPECT_EQ (manager->getStatus().progress, 1.0f);

    // Reads the list from disk while the first manager is still alive, so it was the scan that
    // saved and not the destructor.
    const PluginManager later;
    EXPECT_TRUE (isListed (later, gain, plugins::gain)) << "the list was saved";
}

TEST (PluginScan, RescanningAllForgetsTheKnownTypesButKeepsTheBlacklist)
{
    const auto folder = test::makePluginFolder ({ plugins::gain, plugins::crash });
    useFolders ({ folder.getFullPathName() });
    const auto crash = folder.getChildFile (juce::String (plugins::crash) + ".vst3").getFullPathName();
    const auto gain = folder.getChildFile (juce::String (plugins::gain) + ".vst3").getFullPathName();

    // A listed file is not examined again without a rescan of all, even one that would crash.
    juce::PluginDescription listedCrash;
    // Claims the crashing bundle as a known type, under a name that the plug-in itself does not
    // report. Finding that name after a scan shows that the entry was kept and not made anew.
    listedCrash.name = "Listed earlier";
    listedCrash.pluginFormatName = "VST3";
    listedCrash.fileOrIdentifier = crash;
    listedCrash.lastFileModTime = juce::File (crash).getLastModificationTime();   // else it asks for a rescan

    // Same as above except for a file that does not exist, which shows that an ordinary scan does
    // not drop entries whose file is gone.
    juce::PluginDescription stale = listedCrash;
    stale.name = "Gone";
    stale.fileOrIdentifier = "/plugins/Gone.vst3";

    juce::XmlElement list ("KNOWNPLUGINS");
    // The parent element takes ownership of the child, hence the release.
    list.addChildElement (listedCrash.createXml().release());
    list.addChildElement (stale.createXml().release());
    list.createNewChildElement ("BLACKLISTED")->setAttribute ("id", "/plugins/Old.vst3");
    AudioEngine::getAppDataFolder().createDirectory();
    ASSERT_TRUE (list.writeTo (appFile (PluginManager::listFileName)));

    auto manager = makeManager();

    // Only the gain plug-in is new here. Zero failures show that the crashing one was not loaded,
    // because its entry carries the current modification time.
    scan (*manager, false);
    EXPECT_TRUE (isListed (*manager, gain, plugins::gain));
    EXPECT_TRUE (isListed (*manager, crash, "Listed earlier"));
    EXPECT_TRUE (isListed (*manager, "/plugins/Gone.vst3"));
    EXPECT_EQ (manager->getStatus().failures, 0);
    EXPECT_EQ (manager->getBlacklistedFiles(), juce::StringArray ("/plugins/Old.vst3"));

    // Now the known types are dropped first, so the crashing file is examined and fails, and the
    // entry for the missing file is not found again. The old blacklist entry stays, is not counted
    // as a failure, and keeps its place before the new one.
    scan (*manager, true);
    EXPECT_TRUE (isListed (*manager, gain, plugins::gain));
    EXPECT_FALSE (isListed (*manager, crash));
    EXPECT_FALSE (isListed (*manager, "/plugins/Gone.vst3"));
    EXPECT_EQ (manager->getStatus().failures, 1);
    EXPECT_EQ (manager->getBlacklistedFiles(), juce::StringArray ("/plugins/Old.vst3", crash));
    EXPECT_EQ (test::childProcessCount(), 0) << test::describeChildProcesses();
}

TEST (PluginScan, AListedFileThatAScanBlacklistsLeavesTheKnownListAndClearingTheBlacklistBringsItNotBack)
{
    const auto folder = test::makePluginFolder ({ plugins::crash });
    useFolders ({ folder.getFullPathName() });
    const auto crash = folder.getChildFile (juce::String (plugins::crash) + ".vst3").getFullPathName();

    // An earlier scan listed the file; it has changed since (a new version, which crashes), so the scan examines it.
    juce::PluginDescription listed;
    listed.name = "Listed earlier";
    listed.pluginFormatName = "VST3";
    listed.fileOrIdentifier = crash;
    // Any id but 0 serves. With 0 the search further down would answer notFound for want of an
    // identity, whatever the list held.
    listed.uniqueId = 0x4d740001;
    // A time that differs from the file's own makes the scan examine the file again although it is
    // listed.
    listed.lastFileModTime = juce::File (crash).getLastModificationTime() - juce::RelativeTime::days (1);

    juce::XmlElement list ("KNOWNPLUGINS");
    list.addChildElement (listed.createXml().release());
    AudioEngine::getAppDataFolder().createDirectory();
    ASSERT_TRUE (list.writeTo (appFile (PluginManager::listFileName)));

    auto manager = makeManager();
    // Makes sure that the entry was loaded; otherwise its absence after the scan would prove
    // nothing.
    ASSERT_TRUE (isListed (*manager, crash, "Listed earlier"));

    scan (*manager, false);
    EXPECT_EQ (manager->getStatus().failures, 1);
    EXPECT_EQ (manager->getBlacklistedFiles(), juce::StringArray (crash));
    EXPECT_FALSE (isListed (*manager, crash)) << "blacklisted, so no longer known";

    const auto saved = juce::parseXML (appFile (PluginManager::listFileName));
    ASSERT_NE (saved, nullptr);
    // A type stores its path in the attribute "file" and a blacklist entry in "id", so this finds
    // only a leftover type.
    EXPECT_EQ (saved->getChildByAttribute ("file", crash), nullptr) << "nor in the saved list";

    manager->clearBlacklist();
    EXPECT_FALSE (isListed (*manager, crash)) << "clearing the blacklist lists nothing";
    EXPECT_EQ ((int) manager->findKnownPlugin (listed).standing, (int) PluginManager::KnownPlugin::Standing::notFound);
    // The temporary manager loads what clearBlacklist() has just written, so this checks the file
    // and not the memory of the first manager.
    EXPECT_FALSE (isListed (PluginManager(), crash)) << "nor does the list saved then";

    // The next scan examines it again, as any file that is not listed.
    scan (*manager, false);
    EXPECT_EQ (manager->getStatus().failures, 1);
    EXPECT_EQ (manager->getBlacklistedFiles(), juce::StringArray (crash));
    EXPECT_FALSE (isListed (*manager, crash));
    EXPECT_EQ (test::childProcessCount(), 0) << test::describeChildProcesses();
}

TEST (PluginScan, WithoutAWorkerNoBlacklistedFileNorOneInTheCrashGuardIsLoadedIntoTheApplication)
{
    const auto folder = test::makePluginFolder ({ plugins::gain, plugins::crash, plugins::abort });
    useFolders ({ folder.getFullPathName() });
    const auto bundle = [&] (const char* name) { return folder.getChildFile (juce::String (name) + ".vst3").getFullPathName(); };

    // The crash plug-in was blacklisted by an earlier scan; the abort plug-in took the application down while it was
    // examined inside it.
    juce::XmlElement list ("KNOWNPLUGINS");
    list.createNewChildElement ("BLACKLISTED")->setAttribute ("id", bundle (plugins::crash));
    ASSERT_TRUE (list.writeTo (appFile (PluginManager::listFileName)));
    // Written before the manager is built, since a guard found at the start is what puts its file
    // on the blacklist.
    ASSERT_TRUE (appFile (PluginManager::crashGuardFileName).replaceWithText (bundle (plugins::abort), true, true));

    auto manager = makeManager();
    // Replaces the executable set by makeManager() with one that cannot be started, so the scan
    // has to examine files inside this process.
    manager->getScanner().setWorkerExecutable (juce::File ("/nonexistent/Mornaly"));

    // The second pass rescans everything, which forgets the known types but must still not load a
    // suspect file.
    for (int pass = 1; pass <= 2; ++pass)
    {
        SCOPED_TRACE ("scan " + std::to_string (pass));
        scan (*manager, pass == 2);   // this test's process would die if either were loaded into it

        const auto status = manager->getStatus();
        EXPECT_TRUE (status.workerUnavailable);
        EXPECT_EQ (status.failures, 0);
        // One of the two comes from the list file and the other from the crash guard. Skipped
        // files are counted apart from failures, which stay at 0.
        EXPECT_EQ (status.skipped, 2);
        EXPECT_EQ (status.skippedText(), "   (2 plugin-uri suspecte sarite, fara proces de scanare)");
        EXPECT_TRUE (isListed (*manager, bundle (plugins::gain), plugins::gain)) << "the others are examined here";
        EXPECT_EQ (manager->getBlacklistedFiles(), juce::StringArray (bundle (plugins::crash), bundle (plugins::abort)));
    }

    // The scans above only produce the plural text. The singular and the empty text for 0 are
    // checked on a status filled in by hand.
    ScanStatus one;
    one.skipped = 1;
    EXPECT_EQ (one.skippedText(), "   (1 plugin suspect sarit, fara proces de scanare)");
    EXPECT_EQ (ScanStatus().skippedText(), "");
}

/*  A second "VST3" format for the manager to scan, whose folder walks are counted and wait at a gate until the test
    opens it (5 s at most).
*/
struct WalkGate
{
    // Atomic, because the scan raises it while the test's own thread reads it.
    std::atomic<int> walks { 0 };
    // Both events are reset by hand and so stay signalled: once the gate is open, a further walk
    // would pass without waiting and only raise the count.
    juce::WaitableEvent entered { true }, open { true };
};

// Inherits the name "VST3" and all other behaviour, so the manager treats it as a format like the
// real one; only the folder walk is held up.
class GatedWalkFormat final : public juce::VST3PluginFormat
{
public:
    // The format belongs to the manager's format manager, so the gate is shared: the test can
    // still read it whichever of the two goes first.
    explicit GatedWalkFormat (std::shared_ptr<WalkGate> gateToUse) : gate (std::move (gateToUse)) {}

    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath& path, bool recursive, bool async) override
    {
        ++gate->walks;
        gate->entered.signal();
        // The walk is counted and announced before it waits, so the test knows that it is held
        // here. The limit lets the scan go on even if the test never opens the gate.
        gate->open.wait (5000);
        return juce::VST3PluginFormat::searchPathsForPlugins (path, recursive, async);
    }

private:
    std::shared_ptr<WalkGate> gate;
};

TEST (PluginScan, AStatusPollNeverWaitsForAFolderWalkAndEachPassWalksOnce)
{
    const auto folder = test::makePluginFolder ({ plugins::gain });
    useFolders ({ folder.getFullPathName() });

    auto gate = std::make_shared<WalkGate>();
    auto manager = makeManager();
    // The format manager takes ownership of the raw pointer.
    manager->formatManager.addFormat (new GatedWalkFormat (gate));   // scanned after the real one

    manager->startScan (false);
    // The long limit covers the complete scan of the real format, which comes first.
    ASSERT_TRUE (gate->entered.wait (240000)) << "the gated format's walk began";

    const auto start = std::chrono::steady_clock::now();
    const auto status = manager->getStatus();
    const auto pollMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start);
    // Opened only after the time was taken. A poll that waited for the walk would have needed
    // about 5000 ms, far above the 1000 allowed below.
    gate->open.signal();

    EXPECT_TRUE (status.scanning);
    EXPECT_LT (pollMs.count(), 1000) << "the poll does not wait for the walk, held for 5 s";

    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return ! manager->getStatus().scanning; }, 240000));
    EXPECT_EQ (gate->walks.load(), 1) << "the folders are walked once per pass";
    EXPECT_TRUE (isListed (*manager, folder.getChildFile (juce::String (plugins::gain) + ".vst3").getFullPathName(),
                           plugins::gain));
}

TEST (PluginScan, TwoInstancesScanningAtOnceTakeTurnsAndShareTheListAndTheCrashGuard)
{
    const auto folder = test::makePluginFolder ({ plugins::gain, plugins::crash });
    useFolders ({ folder.getFullPathName() });
    const auto bundle = [&] (const char* name) { return folder.getChildFile (juce::String (name) + ".vst3").getFullPathName(); };

    // Two running instances of the application on one application data folder.
    auto first = makeManager();
    auto second = makeManager();
    first->startScan (false);
    second->startScan (false);

    // The largest number of guard entries seen in any poll. Two instances examining at the same
    // time would show as 2.
    int mostExaminedAtOnce = 0;
    juce::String examinedWhenAThirdStarted;

    // The condition does the observing as well: it runs again and again while both scans are going
    // on, and ends the wait when neither is scanning.
    ASSERT_TRUE (test::pumpMessagesUntil ([&]
    {
        const auto guard = readCrashGuard();
        mostExaminedAtOnce = juce::jmax (mostExaminedAtOnce, guard.size());

        // The crash guard names the file being examined: an instance that starts now must not take it for one that
        // crashed an application.
        if (examinedWhenAThirdStarted.isEmpty() && guard.size() == 1)
        {
            examinedWhenAThirdStarted = guard[0];
            // Built once only, at the first moment a single file is in the guard, and destroyed at
            // the end of this block.
            const PluginManager third;
            EXPECT_FALSE (third.getBlacklistedFiles().contains (guard[0])) << guard[0];
        }

        return ! first->getStatus().scanning && ! second->getStatus().scanning;
    }, 280000));

    // Without this the next check could pass with 0, from polls that never met a file under
    // examination.
    EXPECT_TRUE (examinedWhenAThirdStarted.isNotEmpty()) << "a file was seen in the crash guard";
    EXPECT_LE (mostExaminedAtOnce, 1) << "one instance examines at a time";

    // Whichever instance had its turn first, both must end with the same result.
    for (auto* manager : { first.get(), second.get() })
    {
        EXPECT_TRUE (isListed (*manager, bundle (plugins::gain), plugins::gain));
        EXPECT_EQ (manager->getBlacklistedFiles(), juce::StringArray (bundle (plugins::crash)))
            << "nothing good is blacklisted";
    }

    // What the scans found is in the list file, and nothing is left in the crash guard.
    const PluginManager later;
    EXPECT_TRUE (isListed (later, bundle (plugins::gain), plugins::gain));
    EXPECT_EQ (later.getBlacklistedFiles(), juce::StringArray (bundle (plugins::crash)));
    EXPECT_TRUE (readCrashGuard().isEmpty()) << readCrashGuard().joinIntoString (", ");
}

TEST (PluginScan, DestroyingTheManagerWhileAWorkerHasNotConnectedYetReturnsQuickly)
{
    // A worker that runs but never opens its end of the pipe, as a worker on a very busy machine, or one stuck before
    // it could start: left alone, the scan would wait for it up to the start limit (60 s here).
    const auto folder = test::makePluginFolder ({ plugins::gain });
    useFolders ({ folder.getFullPathName() });

    const auto silentWorker = AudioEngine::getAppDataFolder().getChildFile ("silent-worker");
    // The line end is given because a carriage return after /bin/sh would keep the script from
    // starting. With exec the shell becomes the sleep, so there is one child to count and to end,
    // not two.
    ASSERT_TRUE (silentWorker.replaceWithText ("#!/bin/sh\nexec sleep 600\n", false, false, "\n"));
    ASSERT_TRUE (silentWorker.setExecutePermission (true));

    auto manager = makeManager();
    manager->getScanner().setWorkerExecutable (silentWorker);
    manager->startScan (false);
    // Destroying the manager before the worker runs would not test the wait for its connection.
    ASSERT_TRUE (test::pumpMessagesUntil ([] { return test::childProcessCount() == 1; }, 60000)) << "the worker runs";

    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start);

    // The bound is far below the start limit, so a destructor that sat out the wait for the worker
    // would exceed it.
    EXPECT_LT (elapsed.count(), 50 + test::endingAWorkerMs) << "one cancellation check, then ending the worker";
    EXPECT_EQ (test::childProcessCount(), 0) << test::describeChildProcesses();
    // The scan never got as far as a result, so the file comes from the save on destruction.
    EXPECT_TRUE (appFile (PluginManager::listFileName).existsAsFile());
}

TEST (PluginScan, DestroyingTheManagerDuringAHungExaminationReturnsQuicklyAndSaves)
{
    const auto folder = test::makePluginFolder ({ plugins::hang });
    useFolders ({ folder.getFullPathName() });

    auto manager = makeManager();
    manager->startScan (false);

    const auto hang = folder.getChildFile (juce::String (plugins::hang) + ".vst3").getFullPathName();
    // While a file is examined the status gives its full path as the plug-in name. That alone does
    // not show that the worker has loaded it, hence the second wait.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return manager->getStatus().pluginName == hang; }, 60000));
    ASSERT_TRUE (test::pumpMessagesUntil ([] { return test::childrenHoldingPlugin (plugins::hang) == 1; }, 60000))
        << "the worker starts and is stuck in the plug-in";

    const auto start = std::chrono::steady_clock::now();
    // With the default limit of 120 s per file, a timeout of the examination cannot be what ends
    // the worker in the time allowed below.
    manager.reset();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start);

    EXPECT_LT (elapsed.count(), 50 + test::endingAWorkerMs) << "one cancellation check, then ending the worker";
    EXPECT_EQ (test::childProcessCount(), 0) << "the hung worker is terminated and reaped"
        << test::describeChildProcesses();

    const auto saved = juce::parseXML (appFile (PluginManager::listFileName));
    ASSERT_NE (saved, nullptr) << "the destructor saves";
    // Being cut off by the destructor must not count as a hang, or closing the application during
    // a scan would blacklist whatever was being examined.
    EXPECT_EQ (saved->getChildByName ("BLACKLISTED"), nullptr) << "a cancelled file is not blacklisted";
}

} // namespace
} // namespace mornaly
