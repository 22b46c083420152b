#pragma once

#include <juce_core/juce_core.h>

#include <initializer_list>

/*  Helpers for tests that scan the project's test plug-ins (Tests/TestPlugins/TestPlugins.h) through real scan workers:
    where the bundles and the worker program are, folders holding a chosen few bundles, and the test's child processes.
*/
namespace mornaly::test
{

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

} // namespace mornaly::test
