#pragma once

#include "OutOfProcessPluginScanner.h"
#include "ProcessControl.h"
#include "ScanStatus.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace mornaly
{

/*  The list of known plug-in types with its blacklist, kept in "PluginList.xml", the user's extra plug-in folders of
    "PluginFolders.txt", and one background scan at a time on the thread "Mornaly plugin scan". Every file is examined
    through OutOfProcessPluginScanner; "PluginScanCrashGuard.txt" names the file being examined, so that a file that
    takes the whole application down is blacklisted at the next start. A file that is blacklisted leaves the known
    types: clearing the blacklist does not bring them back, a scan that lists the file again does. When no worker can
    be started a file is examined inside the application, but never one that is blacklisted or named in the crash
    guard: those are skipped and counted (ScanStatus::skipped). The scan thread writes the list when the scan ends,
    cancelled or not.

    Message thread:  everything public, construction and destruction.
    Scan thread:     runScan() and, through it, the scanner.
    The list guards its types with its own lock; its blacklist is only touched under blacklistLock, here and on the
    scan thread, so read it through getBlacklistedFiles() and change it through clearBlacklist().

    Several instances of the program may share the application data folder. The one that scans holds the lock file
    "PluginScan.lock" for the whole scan; a scan asked for meanwhile in another instance waits for it and then goes on
    from the list that it wrote. Only a hold by another instance makes a scan wait: a lock file that cannot be used
    (a folder in its place, a settings folder that cannot be written) leaves each instance to scan on its own. The crash guard is written, applied and deleted only by the holder of the lock (while
    another instance scans, it names what that one examines, not what crashed), and the list file is written only
    under the lock and only over the list that this instance last read or wrote.
*/
class PluginManager final
{
public:
    static constexpr const char* listFileName = "PluginList.xml";
    static constexpr const char* foldersFileName = "PluginFolders.txt";
    static constexpr const char* crashGuardFileName = "PluginScanCrashGuard.txt";
    static constexpr const char* scanLockFileName = "PluginScan.lock";

    /** Reads the list, the folders and the crash guard from the application data folder; starts no scan. */
    PluginManager();

    /** Stops a running scan (waiting at most 15 s) and saves the list. */
    ~PluginManager();

    /** Starts a scan unless one runs. Without rescanAll only files not yet listed are examined; with it the known
        types are forgotten first and every file is examined again. Blacklisted files are examined by every scan.
    */
    void startScan (bool rescanAll);

    /** Empties the blacklist, deletes the crash guard and saves the list. While a scan runs, here or in another
        instance, only the blacklist in memory is emptied: the scan owns the crash guard and saves when it ends.
    */
    void clearBlacklist();

    /** Writes the list file whole, unless a scan runs (here or in another instance) or another instance has written
        the file since this one last read or wrote it: that list is then the newer one, and this one holds nothing
        that was not saved. A failed write is ignored.
    */
    void savePluginList() const;

    /** What the known list says of a plug-in that a document (a session, a channel preset) names. */
    struct KnownPlugin
    {
        enum class Standing
        {
            known,          // `description` is the list's own: its file is one that a scan examined
            notFound,       // no scan has listed a plug-in of this format and identity
            blacklisted     // the only files of it that the list knows, or the file the document names, are blacklisted
        };

        Standing standing = Standing::notFound;
        juce::PluginDescription description;
    };

    /** Looks a document's plug-in up in the known list by its format and identity (the class id, in either of the
        two forms the framework writes it), never by the file the document names: a document may name any library,
        and the program runs only those a scan examined. Of several known files of that identity, the one the
        document names comes first, then the list's order; a blacklisted file is never given. Message thread.
    */
    KnownPlugin findKnownPlugin (const juce::PluginDescription& wanted) const;

    ScanStatus getStatus() const;

    /** True while the scan thread exists and runs. */
    bool isScanning() const;

    juce::StringArray getBlacklistedFiles() const;
    const juce::StringArray& getUserFolders() const noexcept       { return userFolders; }
    OutOfProcessPluginScanner& getScanner() noexcept                { return *scanner; }

private:
    const juce::File listFile, foldersFile, crashGuardFile, scanLockFile;

public:
    /** The formats plug-ins are created with. */
    juce::AudioPluginFormatManager formatManager;

    /** The known types; copy them with getTypes(), which takes the list's lock. */
    juce::KnownPluginList knownList;

private:
    class ScanThread;

    void readListFile();
    bool listFileChangedElsewhere() const;
    void writeListFile() const;
    void readFoldersFile();
    juce::FileSearchPath searchPathFor (juce::AudioPluginFormat& format) const;
    void runScan (bool rescanAll);
    void scanFormat (juce::AudioPluginFormat& format, bool rescanAll);
    void examine (juce::AudioPluginFormat& format, const juce::String& fileOrIdentifier, bool rescanAll);
    void blacklist (const juce::String& fileOrIdentifier);
    void applyCrashGuard();
    juce::StringArray readCrashGuard() const;
    void writeCrashGuard (const juce::StringArray& entries) const;

    OutOfProcessPluginScanner* scanner = nullptr;
    juce::StringArray crashGuardBeforeExamining;    // scan thread: the crash guard as the file being examined found it
    juce::StringArray userFolders;
    std::unique_ptr<ScanThread> scanThread;
    juce::CriticalSection statusLock;
    ScanStatus status;
    juce::CriticalSection blacklistLock;
    processControl::FileLock scanLock { scanLockFile };     // the scan thread's hold on the lock file
    mutable juce::String listFileText;                      // the list file as this instance last read or wrote it

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginManager)
};

} // namespace mornaly
