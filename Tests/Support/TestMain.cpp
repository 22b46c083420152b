#include <gtest/gtest.h>

#include "HangWatch.h"
#include "LeftoverProcesses.h"
#include "TemporaryHome.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>

// Sanitizer settings live in the test programs so that a plain `ctest` behaves like the test command.
extern "C" const char* __asan_default_options()  { return "detect_leaks=0:abort_on_error=1"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

namespace
{
    /*  Nothing this program started may outlive it: a process still here at the very end was forgotten, or forked by a
        plug-in or by JUCE and stuck before it could exec (see LeftoverProcesses.h). Registered first thing in main, so
        it runs after the objects made since have been destroyed, the test display's servers stopping themselves.
    */
    void endLeftoverProcesses()
    {
        const auto leftovers = mornaly::test::endDescendantProcesses();

        if (! leftovers.empty())
            std::fprintf (stderr, "Ended processes this test program left behind:\n%s", leftovers.c_str());
    }
}

int main (int argc, char** argv)
{
    std::atexit (endLeftoverProcesses);

    // Before anything reads the environment: every test process gets a home folder of its own, so that settings,
    // recordings and plug-in lists of one test never meet another's, nor the user's.
    mornaly::test::TemporaryHome home;

    // Only the device test programs talk to JACK: CTest gives them this build's own test server (Tests/Support/jack-server)
    // and runs them one at a time. JACK names a client's socket after the client alone (/dev/shm/jack_<client>_<uid>_0),
    // whatever its server, so two processes of one user opening clients of the same name at once (JUCE's device scan,
    // its device) take each other's socket and one of them fails. Every other test process gets a server name that no
    // server answers to, so that its scan gives up before making a client; none talks to a server the user may run.
    ::setenv ("JACK_DEFAULT_SERVER", MORNALY_JACK_SERVER "-none", 0);
    ::setenv ("JACK_NO_START_SERVER", "1", 1);

    // Without a DISPLAY, JUCE (here, in the scan workers, and in every plug-in they load) connects to ":0.0", which on
    // a shared machine may be another test's private X server; when that server ends, every client dies with it.
    // A name without a colon is no display at all: X refuses it without connecting anywhere. Tests that open windows
    // start a server of their own (TestDisplay), which sets DISPLAY.
    ::setenv ("DISPLAY", "none", 0);

    testing::InitGoogleTest (&argc, argv);
    auto& listeners = testing::UnitTest::GetInstance()->listeners();
    auto* hangWatch = new mornaly::test::HangWatch();
    listeners.Append (hangWatch);

    int result = 0;

    {
        const juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    delete listeners.Release (hangWatch);
    return result;
}
