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
      crashGuardFile (AudioEngine::getAppDataFolder().getChildFile (crashGuardFileName))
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

    const juce::ScopedLock lock (blacklistLock);
    juce::PluginDirectoryScanner::applyBlacklistingsFromDeadMansPedal (knownList, crashGuardFile);
}

PluginManager::~PluginManager()
{
    *lifetimeFlag = false;

    if (scanThread != nullptr)
    {
        scanner->cancel = true;
        scanThread->signalThreadShouldExit();
        scanThread->stopThread (15000);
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

    const auto xml = listFile.existsAsFile() ? juce::parseXML (listFile) : nullptr;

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

    crashGuardFile.deleteFile();
    savePluginList();
}

void PluginManager::savePluginList() const
{
    std::unique_ptr<juce::XmlElement> xml;

    {
        const juce::ScopedLock lock (blacklistLock);
        xml = knownList.createXml();
    }

    if (xml != nullptr)
        xml->writeTo (listFile);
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

    {
        const juce::ScopedLock lock (statusLock);
        status.scanning = false;
        status.progress = 1.0f;
        status.formatName = {};
        status.pluginName = {};
    }

    juce::MessageManager::callAsync ([this, alive = lifetimeFlag]
    {
        if (*alive)
            savePluginList();
    });
}

void PluginManager::scanFormat (juce::AudioPluginFormat& format, bool rescanAll)
{
    auto path = searchPathFor (format);

    // What the crash guard names took an application down while it was examined.
    {
        const juce::ScopedLock lock (blacklistLock);
        juce::PluginDirectoryScanner::applyBlacklistingsFromDeadMansPedal (knownList, crashGuardFile);
    }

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
    {
        const juce::ScopedLock lock (blacklistLock);
        knownList.addToBlacklist (fileOrIdentifier);
    }

    for (auto* description : found)
        knownList.addType (*description);

    guard.removeString (fileOrIdentifier);
    writeCrashGuard (guard);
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
