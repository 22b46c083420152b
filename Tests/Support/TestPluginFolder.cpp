#include "TestPluginFolder.h"

#include "LeftoverProcesses.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace mornaly::test
{

juce::File testPluginFolder()               { return juce::File (MORNALY_TEST_PLUGIN_FOLDER); }
juce::File testPluginBundle (const char* n) { return testPluginFolder().getChildFile (juce::String (n) + ".vst3"); }
juce::File appExecutable()                  { return juce::File (MORNALY_APP_EXECUTABLE); }

juce::File makePluginFolder (std::initializer_list<const char*> names)
{
    auto folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                      .getNonexistentChildFile ("plugins", {}, false);
    folder.createDirectory();

    for (auto* name : names)
        testPluginBundle (name).createSymbolicLink (folder.getChildFile (juce::String (name) + ".vst3"), false);

    return folder;
}

namespace
{
    /** Calls `visit` with the name of every folder of `path` whose name is a number (processes, threads). */
    template <typename Visitor>
    void forEachNumberedFolder (const char* path, Visitor&& visit)
    {
        auto* folder = ::opendir (path);

        if (folder == nullptr)
            return;

        while (auto* entry = ::readdir (folder))
        {
            const std::string name (entry->d_name);

            if (! name.empty() && name.find_first_not_of ("0123456789") == std::string::npos)
                visit (name);
        }

        ::closedir (folder);
    }

    /** The children of this process as its threads list them: cheap enough to poll, though a child that starts or
        ends meanwhile may be missing from one answer.
    */
    std::vector<std::string> listedChildren()
    {
        std::vector<std::string> found;

        forEachNumberedFolder ("/proc/self/task", [&] (const std::string& thread)
        {
            std::istringstream list (readProcFile ("/proc/self/task/" + thread + "/children"));

            for (std::string child; list >> child;)
                found.push_back (child);
        });

        return found;
    }
}

int processesWithArgument (const juce::String& argument)
{
    int count = 0;

    forEachNumberedFolder ("/proc", [&] (const std::string& process)
    {
        // The arguments are separated by zero bytes.
        auto commandLine = readProcFile ("/proc/" + process + "/cmdline");
        std::replace (commandLine.begin(), commandLine.end(), '\0', '\n');
        const auto arguments = juce::StringArray::fromLines (juce::String (commandLine));
        count += arguments.contains (argument) ? 1 : 0;
    });

    return count;
}

namespace
{
    /** Calls `visit` with the pid and the state letter of every process whose parent is this process. */
    template <typename Visitor>
    void forEachChildProcess (Visitor&& visit)
    {
        const auto self = std::to_string (::getpid());

        forEachNumberedFolder ("/proc", [&] (const std::string& process)
        {
            // "pid (name) state ppid ...": the name may hold spaces, so read after its last ')'.
            const auto stat = readProcFile ("/proc/" + process + "/stat");
            std::istringstream fields (stat.substr (stat.rfind (')') + 1));
            std::string state, parent;
            fields >> state >> parent;

            if (parent == self)
                visit (process, state);
        });
    }
}

int childProcessCount()
{
    int count = 0;
    forEachChildProcess ([&] (const std::string&, const std::string&) { ++count; });
    return count;
}

juce::Array<int> childProcessIds()
{
    juce::Array<int> ids;
    forEachChildProcess ([&] (const std::string& process, const std::string&) { ids.add (std::stoi (process)); });
    return ids;
}

juce::String describeChildProcesses()
{
    juce::String text;

    forEachChildProcess ([&] (const std::string& process, const std::string& state)
    {
        auto commandLine = readProcFile ("/proc/" + process + "/cmdline");
        std::replace (commandLine.begin(), commandLine.end(), '\0', ' ');
        text << "\n  " << process << " " << state << " " << juce::String (commandLine).trim();
    });

    return text;
}

int childrenHoldingPlugin (const char* name)
{
    const auto library = "/" + std::string (name) + ".so";
    int count = 0;

    for (const auto& child : listedChildren())
    {
        // One line per mapping, each ending in the mapped file's path.
        std::istringstream maps (readProcFile ("/proc/" + child + "/maps"));

        for (std::string line; std::getline (maps, line);)
        {
            if (line.size() >= library.size()
                 && line.compare (line.size() - library.size(), library.size(), library) == 0)
            {
                ++count;
                break;
            }
        }
    }

    return count;
}

} // namespace mornaly::test
