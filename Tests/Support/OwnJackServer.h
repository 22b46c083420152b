#pragma once

#include <juce_core/juce_core.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// A JACK server that a test stops to see its device go away, and the JACK clients of the test process pointed at it.
// It is never the build's test server, which other tests use, and never started again once stopped: a server started
// again while this process still holds the client of the one that went away now and then hangs in its start on a
// loaded machine, beyond the reach of any signal.
namespace mornaly::test
{

namespace ownJackServer
{
    inline pid_t spawn (const std::vector<std::string>& arguments, const juce::File& log)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, log.getFullPathName().toRawUTF8(),
                                          O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);

        std::vector<char*> argv;

        for (const auto& argument : arguments)
            argv.push_back (const_cast<char*> (argument.c_str()));

        argv.push_back (nullptr);
        pid_t pid = 0;
        const auto failed = posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0;
        posix_spawn_file_actions_destroy (&actions);
        return failed ? 0 : pid;
    }

    /** Waits for a child; false when it is still running after limitMs. */
    inline bool reap (pid_t pid, int limitMs, int& status)
    {
        for (int waited = 0;; waited += 10)
        {
            const auto result = ::waitpid (pid, &status, WNOHANG);

            if (result == pid || (result < 0 && errno != EINTR))
                return true;

            if (waited >= limitMs)
                return false;

            ::usleep (10000);
        }
    }

    /** A JACK server (dummy driver, 48 kHz, 256 frames) of the test's own, ended by its pid. */
    class OwnJackServer
    {
    public:
        explicit OwnJackServer (juce::String serverName) : name (std::move (serverName)) {}
        ~OwnJackServer() { stop(); }

        /** Starts the server and waits until it answers. */
        bool start()
        {
            constexpr int limitSeconds = 30;
            ::setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
            std::vector<std::string> command { "jackd", "-n", name.toStdString(), "--no-realtime", "-d", "dummy",
                                               "-r", "48000", "-p", "256" };

            // jackd locks its hundred megabytes of shared memory as it starts; on a loaded machine the kernel now and
            // then takes tens of seconds to bring it all in. A test server runs nothing in real time, so it starts
            // under the same limit on locked memory as any user's program, the locking fails at once, and the server
            // goes on without it (root is otherwise exempt from that limit).
            if (::geteuid() == 0 && runs ({ "setpriv", "--bounding-set=-ipc_lock", "true" }))
                command.insert (command.begin(), { "setpriv", "--bounding-set=-ipc_lock" });

            pid = spawn (command, log);

            if (pid == 0)
                return false;

            return runs ({ "jack_wait", "-s", name.toStdString(), "-w", "-t", std::to_string (limitSeconds) },
                         (limitSeconds + 5) * 1000);
        }

        /** Runs a program to its end; true when it exits with 0 within the limit (else it is killed). */
        bool runs (const std::vector<std::string>& arguments, int limitMs = 5000)
        {
            const auto child = spawn (arguments, log);

            if (child == 0)
                return false;

            int status = 0;

            if (! reap (child, limitMs, status))
            {
                ::kill (child, SIGKILL);
                reap (child, 5000, status);
                return false;
            }

            return WIFEXITED (status) && WEXITSTATUS (status) == 0;
        }

        /** Ends the server as a dying server ends, and waits until it has gone. */
        void stop()
        {
            if (pid == 0)
                return;

            int status = 0;
            ::kill (pid, SIGTERM);

            if (! reap (pid, 10000, status))
            {
                ::kill (pid, SIGKILL);
                reap (pid, 10000, status);

                // Killed, it could not take its name out of JACK's shared registry of servers.
                for (const auto& entry : juce::File ("/dev/shm").findChildFiles (juce::File::findFilesAndDirectories,
                                                                                  false))
                    if (entry.getFileName().contains (name))
                        entry.deleteRecursively();
            }

            pid = 0;
        }

        const juce::String name;
        const juce::File log = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("jackd.log");
        pid_t pid = 0;
    };

    /** Points this process's JACK clients at another server for the lifetime of the object. */
    struct ScopedDefaultServer
    {
        explicit ScopedDefaultServer (const juce::String& name)
        {
            if (const auto* current = std::getenv ("JACK_DEFAULT_SERVER"))
                previous = current;

            ::setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
        }

        ~ScopedDefaultServer()
        {
            if (previous.empty())
                ::unsetenv ("JACK_DEFAULT_SERVER");
            else
                ::setenv ("JACK_DEFAULT_SERVER", previous.c_str(), 1);
        }

        std::string previous;
    };

}

using ownJackServer::OwnJackServer;
using ownJackServer::ScopedDefaultServer;

} // namespace mornaly::test
