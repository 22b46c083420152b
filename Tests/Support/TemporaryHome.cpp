/*
 * Saves both variables in the initialiser list, before the constructor body redirects them; the
 * destructor deletes the folder tree and then puts the saved values back.
 */
#include "TemporaryHome.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace mornaly::test
{

namespace
{
    std::string getEnvironment (const char* name)
    {
        const auto* value = std::getenv (name);
        return value != nullptr ? value : "";
    }

    void restoreEnvironment (const char* name, const std::string& value)
    {
        // Empty stands for a variable that was not set, so it is removed again rather than left
        // defined as nothing.
        if (value.empty())
            ::unsetenv (name);
        else
            ::setenv (name, value.c_str(), 1);
    }
}

TemporaryHome::TemporaryHome()
    : previousHome (getEnvironment ("HOME")),
      previousConfig (getEnvironment ("XDG_CONFIG_HOME"))
{
    const auto base = std::filesystem::temp_directory_path() / "mornaly-test-XXXXXX";
    std::string pattern = base.string();

    // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards.
    if (::mkdtemp (pattern.data()) == nullptr)
        throw std::runtime_error ("cannot create a temporary home folder");

    folder = pattern;
    std::filesystem::create_directories (folder + "/.config");
    std::filesystem::create_directories (folder + "/Documents");
    ::setenv ("HOME", folder.c_str(), 1);
    ::setenv ("XDG_CONFIG_HOME", (folder + "/.config").c_str(), 1);
}

TemporaryHome::~TemporaryHome()
{
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all (folder, ignored);
    restoreEnvironment ("HOME", previousHome);
    restoreEnvironment ("XDG_CONFIG_HOME", previousConfig);
}

} // namespace mornaly::test
