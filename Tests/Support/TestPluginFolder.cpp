#include "TestPluginFolder.h"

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

int childProcessCount()
{
    const auto self = std::to_string (::getpid());
    int count = 0;

    auto* proc = ::opendir ("/proc");

    while (auto* entry = ::readdir (proc))
    {
        const std::string name (entry->d_name);

        if (name.find_first_not_of ("0123456789") != std::string::npos)
            continue;

        // /proc/<pid>/stat: "pid (name) state ppid ...". The name may hold spaces, so read after its last ')'; the
        // file reports a size of 0, so it is read to its end.
        std::ifstream file ("/proc/" + name + "/stat");
        const std::string stat { std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>() };
        std::istringstream fields (stat.substr (stat.rfind (')') + 1));
        std::string state, parent;
        fields >> state >> parent;

        if (parent == self)
            ++count;
    }

    ::closedir (proc);
    return count;
}

} // namespace mornaly::test
