#include "PluginManager.h"

#include "AudioEngine/AudioEngine.h"

namespace mornaly
{

class PluginManager::ScanThread final : public juce::Thread
{
public:
    ScanThread (PluginManager& managerToUse, bool rescanEverything)
        : juce::Thread ("Mornaly plugin scan"), manager (managerToUse), rescanAll (rescanEverything)
    {
    }

    void run() override    { manager.runScan (rescanAll); }

private:
    PluginManager& manager;
    const bool rescanAll;
};

//======================================================================================================================
PluginManager::PluginManager()
    : listFile (AudioEngine::getAppDataFolder().getChildFile (listFileName)),
      foldersFile (AudioEngine::getAppDataFolder().getChildFile (foldersFileName)),
      crashGuardFile (AudioEngine::getAppDataFolder().getChildFile (crashGuardFileName)),
      scanLockFile (AudioEngine::getAppDataFolder().getChildFile (scanLockFileName))
{
    AudioEngine::getAppDataFolder().createDirectory();

    formatManager.addDefaultFormats();

    auto outOfProcess = std::make_unique<OutOfProcessPluginScanner>();
    scanner = outOfProcess.get();
    knownList.setCustomScanner (std::move (outOfProcess));

    // When no worker can be started, a file is examined inside the application: never one that already crashed.
    scanner->mustNotBeExaminedHere = [this] (const juce::String& fileOrIdentifier)
    {
        return crashGuardBeforeExamining.contains (fileOrIdentifier) || getBlacklistedFiles().contains (fileOrIdentifier);
    };

    readListFile();
    readFoldersFile();

    // While another instance scans, the crash guard names what it examines right now: that crashed nothing.
    processControl::FileLock noScanRuns (scanLockFile);

    if (noScanRuns.tryEnter())
        applyCrashGuard();
}

PluginManager::~PluginManager()
{
    if (scanThread != nullptr)
    {
        scanner->requestCancel();
        scanThread->signalThreadShouldExit();

        // Once cancelled, the scan ends within the limit but for a machine too loaded to run it. The thread is
        // never killed by force: cancelling a thread inside C++ code takes the whole program down here (glibc
        // unwinds it with an exception nobody may catch), and with it what is not saved yet. So past the limit
        // this waits on.
        if (! scanThread->waitForThreadToExit (15000))
        {
            DBG ("The plug-in scan did not end within 15 s of its cancelling; waiting for it");
            scanThread->waitForThreadToExit (-1);
        }

        scanThread.reset();

        const juce::ScopedLock lock (statusLock);
        status.scanning = false;
    }

    savePluginList();
}

void PluginManager::readListFile()
{
    const juce::ScopedLock lock (blacklistLock);
    knownList.clear();
    knownList.clearBlacklistedFiles();

    listFileText = listFile.existsAsFile() ? listFile.loadFileAsString() : juce::String();
    const auto xml = juce::parseXML (listFileText);

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase ("KNOWNPLUGINS"))
        return;

    for (auto* child : xml->getChildIterator())
    {
        juce::PluginDescription description;

        if (child->getTagName().equalsIgnoreCase ("BLACKLISTED"))
            knownList.addToBlacklist (child->getStringAttribute ("id"));
        else if (OutOfProcessPluginScanner::loadDescription (*child, description))
            knownList.addType (description);
    }
}

void PluginManager::readFoldersFile()
{
    userFolders.clear();

    if (! foldersFile.existsAsFile())
        return;

    userFolders = juce::StringArray::fromLines (foldersFile.loadFileAsString());
    userFolders.trim();
    userFolders.removeEmptyStrings();
    userFolders.removeDuplicates (false);
}

bool PluginManager::isScanning() const
{
    return scanThread != nullptr && scanThread->isThreadRunning();
}

//======================================================================================================================
void PluginManager::startScan (bool rescanAll)
{
    if (scanThread != nullptr)
    {
        if (scanThread->isThreadRunning())
            return;

        scanThread.reset();
    }

    scanner->cancel = false;
    scanner->failures = 0;
    scanner->skipped = 0;

    {
        const juce::ScopedLock lock (statusLock);
        status = {};
        status.scanning = true;
    }

    scanThread = std::make_unique<ScanThread> (*this, rescanAll);
    scanThread->startThread (juce::Thread::Priority::normal);
}

void PluginManager::clearBlacklist()
{
    {
        const juce::ScopedLock lock (blacklistLock);
        knownList.clearBlacklistedFiles();
    }

    processControl::FileLock noScanRuns (scanLockFile);

    if (! noScanRuns.tryEnter())
        return;

    // What another instance found since is kept; only the blacklist goes.
    if (listFileChangedElsewhere())
    {
        readListFile();

        const juce::ScopedLock lock (blacklistLock);
        knownList.clearBlacklistedFiles();
    }

    crashGuardFile.deleteFile();
    writeListFile();
}

void PluginManager::savePluginList() const
{
    processControl::FileLock noScanRuns (scanLockFile);

    if (noScanRuns.tryEnter())
        writeListFile();
}

bool PluginManager::listFileChangedElsewhere() const
{
    // A list file that has gone holds nothing newer.
    return listFile.existsAsFile() && listFile.loadFileAsString() != listFileText;
}

void PluginManager::writeListFile() const
{
    // Called with the lock file held.
    if (listFileChangedElsewhere())
        return;

    std::unique_ptr<juce::XmlElement> xml;

    {
        const juce::ScopedLock lock (blacklistLock);
        xml = knownList.createXml();
    }

    if (xml != nullptr && xml->writeTo (listFile))
        listFileText = listFile.loadFileAsString();
}

ScanStatus PluginManager::getStatus() const
{
    ScanStatus snapshot;

    {
        const juce::ScopedLock lock (statusLock);
        snapshot = status;
    }

    snapshot.knownCount = knownList.getNumTypes();
    snapshot.blacklistedCount = getBlacklistedFiles().size();
    snapshot.failures = scanner->failures;
    snapshot.workerUnavailable = scanner->workerUnavailable;
    snapshot.skipped = scanner->skipped;
    return snapshot;
}

PluginManager::KnownPlugin PluginManager::findKnownPlugin (const juce::PluginDescription& wanted) const
{
    // The framework's VST3 format picks a file's class by either id in the same way.
    const auto sameIdentity = [&wanted] (const juce::PluginDescription& type)
    {
        return type.pluginFormatName == wanted.pluginFormatName
            && ((wanted.uniqueId != 0 && type.uniqueId == wanted.uniqueId)
                || (wanted.deprecatedUid != 0 && type.deprecatedUid == wanted.deprecatedUid));
    };

    const auto types = knownList.getTypes();     // a copy, taken under the list's lock
    const auto blacklist = getBlacklistedFiles();
    const juce::PluginDescription* chosen = nullptr;
    bool blacklistedFileOfIt = false;

    for (const auto& type : types)
    {
        if (! sameIdentity (type))
            continue;

        if (blacklist.contains (type.fileOrIdentifier))
        {
            blacklistedFileOfIt = true;
            continue;
        }

        if (type.fileOrIdentifier == wanted.fileOrIdentifier)
        {
            chosen = &type;
            break;
        }

        if (chosen == nullptr)
            chosen = &type;
    }

    if (chosen != nullptr)
        return { KnownPlugin::Standing::known, *chosen };

    if (blacklistedFileOfIt || blacklist.contains (wanted.fileOrIdentifier))
        return { KnownPlugin::Standing::blacklisted, {} };

    return {};
}

juce::StringArray PluginManager::getBlacklistedFiles() const
{
    const juce::ScopedLock lock (blacklistLock);
    return knownList.getBlacklistedFiles();
}

//======================================================================================================================
juce::FileSearchPath PluginManager::searchPathFor (juce::AudioPluginFormat& format) const
{
    auto path = format.getDefaultLocationsToSearch();

    for (const auto& folder : userFolders)
        if (juce::File::isAbsolutePath (folder))
            path.addIfNotAlreadyThere (juce::File (folder));

    path.removeNonExistentPaths();
    return path;
}

void PluginManager::runScan (bool rescanAll)
{
    // One instance scans at a time; this one waits for another that scans and then goes on from the list it wrote.
    // (A lock file that cannot be used is held here alone: it keeps no scan waiting.)
    while (! scanLock.tryEnter())
    {
        if (juce::Thread::currentThreadShouldExit())
        {
            const juce::ScopedLock lock (statusLock);
            status.scanning = false;
            return;
        }

        juce::Thread::sleep (50);
    }

    if (listFileChangedElsewhere())
        readListFile();

    if (rescanAll)
        knownList.clear();

    const auto formats = formatManager.getFormats();

    for (auto* format : formats)
    {
        if (juce::Thread::currentThreadShouldExit())
            break;

        if (format->canScanForPlugins())
            scanFormat (*format, rescanAll);
    }

    // Saved before another instance may scan; a cancelled scan saves what it found so far.
    writeListFile();
    scanLock.exit();

    const juce::ScopedLock lock (statusLock);
    status.scanning = false;
    status.progress = 1.0f;
    status.formatName = {};
    status.pluginName = {};
}

void PluginManager::scanFormat (juce::AudioPluginFormat& format, bool rescanAll)
{
    auto path = searchPathFor (format);

    // What the crash guard names took an application down while it was examined.
    applyCrashGuard();

    // The one walk of the pass, under no lock: walking thousands of folders takes seconds, and the status line polls
    // meanwhile. (The framework's directory scanner would walk once more, and pass over blacklisted files, which
    // every scan examines again.) Files that crashed last time go last, to give the others a chance.
    path.removeRedundantPaths();
    auto files = format.searchPathsForPlugins (path, true, true);

    for (const auto& crashed : readCrashGuard())
        if (files.contains (crashed))
            files.move (files.indexOf (crashed), -1);

    for (int i = 0; i < files.size() && ! juce::Thread::currentThreadShouldExit(); ++i)
    {
        {
            const juce::ScopedLock lock (statusLock);
            status.formatName = format.getName();
            status.pluginName = format.getNameOfPluginFromIdentifier (files[i]);
            status.progress = (float) i / (float) files.size();
        }

        examine (format, files[i], rescanAll);
    }

    // Tells the list, and through it the scanner, that the pass has ended.
    knownList.scanFinished();
}

void PluginManager::examine (juce::AudioPluginFormat& format, const juce::String& fileOrIdentifier, bool rescanAll)
{
    if (fileOrIdentifier.isEmpty() || (! rescanAll && knownList.isListingUpToDate (fileOrIdentifier, format)))
        return;

    auto guard = readCrashGuard();
    crashGuardBeforeExamining = guard;
    guard.removeString (fileOrIdentifier);
    guard.add (fileOrIdentifier);
    writeCrashGuard (guard);

    juce::OwnedArray<juce::PluginDescription> found;

    if (! scanner->findPluginTypesFor (format, found, fileOrIdentifier))
        blacklist (fileOrIdentifier);

    for (auto* description : found)
        knownList.addType (*description);

    guard.removeString (fileOrIdentifier);
    writeCrashGuard (guard);
}

void PluginManager::blacklist (const juce::String& fileOrIdentifier)
{
    const juce::ScopedLock lock (blacklistLock);
    knownList.addToBlacklist (fileOrIdentifier);

    // What earlier scans listed for the file would otherwise come back as known, and be loaded into the application,
    // once the blacklist is cleared; only a scan that examines the file again lists it again.
    for (const auto& type : knownList.getTypes())
        if (type.fileOrIdentifier == fileOrIdentifier)
            knownList.removeType (type);
}

void PluginManager::applyCrashGuard()
{
    // Read as the framework reads its "dead man's pedal" file.
    for (const auto& crashed : readCrashGuard())
        blacklist (crashed);
}

juce::StringArray PluginManager::readCrashGuard() const
{
    juce::StringArray entries;
    crashGuardFile.readLines (entries);
    entries.removeEmptyStrings();
    return entries;
}

void PluginManager::writeCrashGuard (const juce::StringArray& entries) const
{
    // The framework's own form of the file: UTF-16 with a byte-order mark, "\r\n" line ends.
    crashGuardFile.replaceWithText (entries.joinIntoString ("\n"), true, true);
}

} // namespace mornaly
