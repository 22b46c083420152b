#include "TestPluginFolder.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <iterator>
#include <unistd.h>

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
    /** Files under /proc report a size of 0, so they are read to their end rather than by size. */
    std::string readProcFile (const std::string& path)
    {
        std::ifstream file (path);
        return { std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>() };
    }

    /** Calls `visit` with the name of every process folder in /proc. */
    template <typename Visitor>
    void forEachProcess (Visitor&& visit)
    {
        auto* proc = ::opendir ("/proc");

        while (auto* entry = ::readdir (proc))
        {
            const std::string name (entry->d_name);

            if (name.find_first_not_of ("0123456789") == std::string::npos)
                visit (name);
        }

        ::closedir (proc);
    }
}

int processesWithArgument (const juce::String& argument)
{
    int count = 0;

    forEachProcess ([&] (const std::string& process)
    {
        // The arguments are separated by zero bytes.
        auto commandLine = readProcFile ("/proc/" + process + "/cmdline");
        std::replace (commandLine.begin(), commandLine.end(), '\0', '\n');
        const auto arguments = juce::StringArray::fromLines (juce::String (commandLine));
        count += arguments.contains (argument) ? 1 : 0;
    });

    return count;
}

int childProcessCount()
{
    const auto self = std::to_string (::getpid());
    int count = 0;

    forEachProcess ([&] (const std::string& process)
    {
        // "pid (name) state ppid ...": the name may hold spaces, so read after its last ')'.
        const auto stat = readProcFile ("/proc/" + process + "/stat");
        std::istringstream fields (stat.substr (stat.rfind (')') + 1));
        std::string state, parent;
        fields >> state >> parent;

        if (parent == self)
            ++count;
    });

    return count;
}

} // namespace mornaly::test
