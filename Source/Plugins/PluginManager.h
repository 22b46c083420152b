#pragma once

#include "OutOfProcessPluginScanner.h"
#include "ScanStatus.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace mornaly
{

/*  The list of known plug-in types with its blacklist, kept in "PluginList.xml", the user's extra plug-in folders of
    "PluginFolders.txt", and one background scan at a time on the thread "Mornaly plugin scan". Every file is examined
    through OutOfProcessPluginScanner; "PluginScanCrashGuard.txt" names the file being examined, so that a file that
    takes the whole application down is blacklisted at the next start.

    Message thread:  everything public, construction and destruction.
    Scan thread:     runScan() and, through it, the scanner.
    The list guards its types with its own lock; its blacklist is only touched under blacklistLock, here and on the
    scan thread, so read it through getBlacklistedFiles() and change it through clearBlacklist().
*/
class PluginManager final
{
public:
    static constexpr const char* listFileName = "PluginList.xml";
    static constexpr const char* foldersFileName = "PluginFolders.txt";
    static constexpr const char* crashGuardFileName = "PluginScanCrashGuard.txt";

    /** Reads the list, the folders and the crash guard from the application data folder; starts no scan. */
    PluginManager();

    /** Stops a running scan (waiting at most 15 s) and saves the list. */
    ~PluginManager();

    /** Starts a scan unless one runs. Without rescanAll only files not yet listed are examined; with it the known
        types are forgotten first and every file is examined again. Blacklisted files are examined by every scan.
    */
    void startScan (bool rescanAll);

    /** Empties the blacklist, deletes the crash guard and saves the list. */
    void clearBlacklist();

    /** Writes the list file whole; a failed write is ignored. */
    void savePluginList() const;

    ScanStatus getStatus() const;

    /** True while the scan thread exists and runs. */
    bool isScanning() const;

    juce::StringArray getBlacklistedFiles() const;
    const juce::StringArray& getUserFolders() const noexcept       { return userFolders; }
    OutOfProcessPluginScanner& getScanner() noexcept                { return *scanner; }

private:
    const juce::File listFile, foldersFile, crashGuardFile;

public:
    /** The formats plug-ins are created with. */
    juce::AudioPluginFormatManager formatManager;

    /** The known types; copy them with getTypes(), which takes the list's lock. */
    juce::KnownPluginList knownList;

private:
    class ScanThread;

    void readListFile();
    void readFoldersFile();
    juce::FileSearchPath searchPathFor (juce::AudioPluginFormat& format) const;
    void runScan (bool rescanAll);
    void scanFormat (juce::AudioPluginFormat& format, bool rescanAll);
    void examine (juce::AudioPluginFormat& format, const juce::String& fileOrIdentifier, bool rescanAll);
    juce::StringArray readCrashGuard() const;
    void writeCrashGuard (const juce::StringArray& entries) const;

    OutOfProcessPluginScanner* scanner = nullptr;
    juce::StringArray crashGuardBeforeExamining;    // scan thread: the crash guard as the file being examined found it
    juce::StringArray userFolders;
    std::unique_ptr<ScanThread> scanThread;
    juce::CriticalSection statusLock;
    ScanStatus status;
    juce::CriticalSection blacklistLock;
    std::shared_ptr<bool> lifetimeFlag = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginManager)
};

} // namespace mornaly
