/*
 * Finds and kills the processes descended from this one, using what /proc says of them. Each round
 * reaps dead children, maps living processes to their parents, walks that map down from this
 * process and sends SIGKILL to whatever it finds. Rounds repeat until a look finds nothing or ten
 * have passed. The report gathers one line per pid across the rounds.
 */
#include "LeftoverProcesses.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mornaly::test
{

std::string readProcFile (const std::string& path)
{
    std::string text;
    const auto file = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);

    if (file < 0)
        return text;

    char buffer[4096];

    for (ssize_t count; (count = ::read (file, buffer, sizeof (buffer))) > 0;)
        text.append (buffer, (size_t) count);

    ::close (file);
    return text;
}

namespace
{
    /** Every living process's parent, zombies left out (they hold nothing and their parent reaps them). */
    std::map<pid_t, pid_t> parentsOfLivingProcesses()
    {
        std::map<pid_t, pid_t> parents;
        auto* folder = ::opendir ("/proc");

        if (folder == nullptr)
            return parents;

        while (auto* entry = ::readdir (folder))
        {
            const std::string name (entry->d_name);

            if (name.empty() || name.find_first_not_of ("0123456789") != std::string::npos)
                continue;

            // "pid (name) state ppid ...": the name may hold spaces, so read after its last ')'.
            const auto stat = readProcFile ("/proc/" + name + "/stat");
            const auto close = stat.rfind (')');

            if (close == std::string::npos)
                continue;

            // For "42 (my app) S 7 ..." the stream starts after the bracket and yields state S and
            // parent 7.
            std::istringstream fields (stat.substr (close + 1));
            std::string state;
            pid_t parent = 0;

            if (fields >> state >> parent && state != "Z" && state != "X")
                parents[(pid_t) std::stol (name)] = parent;
        }

        ::closedir (folder);
        return parents;
    }

    // The list grows while it is walked, so each process found is searched for children in turn.
    // With root 100, 101 a child of 100 and 102 a child of 101, it becomes 100, 101, 102, and the
    // root is dropped at the end.
    std::vector<pid_t> livingDescendantsOf (pid_t root)
    {
        const auto parents = parentsOfLivingProcesses();
        std::vector<pid_t> found { root };

        for (size_t i = 0; i < found.size(); ++i)
            for (const auto& [pid, parent] : parents)
                if (parent == found[i] && std::find (found.begin(), found.end(), pid) == found.end())
                    found.push_back (pid);

        found.erase (found.begin());
        return found;
    }

    // Stops at 0 (children remain but none has ended) or -1 (no children). It collects the exit
    // status of any child, so code that waits for a particular one must have done so before.
    void reapChildren()
    {
        while (::waitpid (-1, nullptr, WNOHANG) > 0)
        {
        }
    }
}

std::string endDescendantProcesses()
{
    std::string report;
    std::set<pid_t> ended;
    const auto self = ::getpid();

    // A process may fork again while its parent is being ended: look until nothing is left, a few times at most.
    for (int round = 0; round < 10; ++round)
    {
        reapChildren();
        const auto left = livingDescendantsOf (self);

        if (left.empty())
            break;

        for (const auto pid : left)
        {
            // A pid still there in a later round is killed again but reported once. The command
            // line is read before the kill because it is gone once the process is dead; its
            // arguments are separated by zero bytes, hence the replacement.
            if (ended.insert (pid).second)
            {
                auto commandLine = readProcFile ("/proc/" + std::to_string (pid) + "/cmdline");
                std::replace (commandLine.begin(), commandLine.end(), '\0', ' ');
                report += std::to_string (pid) + " " + commandLine + "\n";
            }

            ::kill (pid, SIGKILL);
        }

        // Gives the killed processes time to die, so that the next look does not count them again.
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    reapChildren();
    return report;
}

} // namespace mornaly::test
