/*
 * Looks for the opener along PATH, starts it as a separate process and returns without waiting for
 * it. A true answer therefore means only that the process was started, not that a folder window
 * appeared.
 */
#include "DesktopFolder.h"

#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace mornaly
{

juce::File findFolderOpener()
{
    const auto path = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/local/bin:/usr/bin:/bin");

    for (const auto& folder : juce::StringArray::fromTokens (path, ":", ""))
    {
        // Relative or empty entries are skipped, as juce::File needs an absolute path.
        if (! juce::File::isAbsolutePath (folder))
            continue;

        const auto candidate = juce::File (folder).getChildFile ("xdg-open");

        // A file without execute permission does not end the search; a later folder may hold a
        // usable one.
        if (candidate.existsAsFile() && ::access (candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
            return candidate;
    }

    return {};
}

bool openFolderInFileManager (const juce::File& folder)
{
    const auto opener = findFolderOpener();

    if (! opener.existsAsFile() || ! folder.isDirectory())
        return false;

    // Both strings must live until posix_spawn returns, because the argument array only points
    // into them.
    const auto program = opener.getFullPathName().toStdString();
    const auto target = folder.getFullPathName().toStdString();
    char* arguments[] = { const_cast<char*> (program.c_str()), const_cast<char*> (target.c_str()), nullptr };

    pid_t pid = 0;

    if (::posix_spawn (&pid, program.c_str(), nullptr, nullptr, arguments, environ) != 0)
        return false;

    // The opener hands the folder to the file manager and ends; its exit status is collected off the message thread.
    std::thread ([pid] { int status = 0; ::waitpid (pid, &status, 0); }).detach();
    return true;
}

} // namespace mornaly
