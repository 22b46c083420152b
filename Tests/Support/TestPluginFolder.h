#pragma once

#include <juce_core/juce_core.h>

#include <initializer_list>

/*  Helpers for tests that scan the project's test plug-ins (Tests/TestPlugins/TestPlugins.h) through real scan workers:
    where the bundles and the worker program are, folders holding a chosen few bundles, and the test's child processes.
*/
namespace mornaly::test
{

/** How long a test allows for ending a scan worker, on top of the limit it checks. Ending one takes turns of several
    threads and the exit of a large process, which on a loaded machine (two cores, the whole suite at once) took up
    to about 1.2 s; this stays below the 2 s that a worker asked to leave is given, and far below any scan limit.
*/
inline constexpr int endingAWorkerMs = 1500;

/** How long a test lets a worker take to start. Under sanitizers on a loaded machine a start can take longer than the
    connection's default time-out, and a worker that does not start in time makes the scanner examine the file in the
    test's own process, where a plug-in that hangs would hang the test.
*/
inline constexpr int startingAWorkerMs = 60000;

/** The folder of the build tree that holds every test plug-in bundle. */
juce::File testPluginFolder();

/** The bundle of one test plug-in, by its name (TestPlugins.h). */
juce::File testPluginBundle (const char* name);

/** The program that scan workers are started from (the application built with the tests). */
juce::File appExecutable();

/** A fresh folder inside the test's home folder holding links to the named bundles only. */
juce::File makePluginFolder (std::initializer_list<const char*> names);

/** Running processes (of anybody) that have this exact argument on their command line. */
int processesWithArgument (const juce::String& argument);

/** Processes started by this test process that have not been reaped, running or not. */
int childProcessCount();

/** The ids of those processes. */
juce::Array<int> childProcessIds();

/** One line per such process: its pid, state and command line, for the message of a failed expectation. */
juce::String describeChildProcesses();

/** Processes started by this test process that have the named test plug-in's library loaded: a scan worker that holds
    it has received the request for that plug-in and is examining it.
*/
int childrenHoldingPlugin (const char* name);

} // namespace mornaly::test
