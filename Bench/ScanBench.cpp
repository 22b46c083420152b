/*  Times the examination of the test plug-ins through scan workers against examining them in this process, and prints
    the worker's cost per file. The hanging plug-in is given a limit of one second; plug-ins that crash, abort, exit,
    kill their process later or start a helper process are left out of the in-process pass, which they would end or
    outlive, and so are those that break only their worker's connection, so that both passes compare the same work.
*/

#include "Plugins/OutOfProcessPluginScanner.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdio>

namespace
{

using namespace mornaly;

struct Pass
{
    double totalMs = 0.0;
    double firstMs = 0.0;
    int files = 0;
    int types = 0;
    int failures = 0;
};

double millisecondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

/** Examines each bundle once through `scanner`, or in this process when it is null. */
Pass examine (juce::AudioPluginFormat& format, const juce::StringArray& bundles, OutOfProcessPluginScanner* scanner)
{
    Pass pass;
    const auto start = std::chrono::steady_clock::now();

    for (const auto& bundle : bundles)
    {
        const auto fileStart = std::chrono::steady_clock::now();
        juce::OwnedArray<juce::PluginDescription> found;

        if (scanner == nullptr)
            format.findAllTypesForFile (found, bundle);
        else if (! scanner->findPluginTypesFor (format, found, bundle))
            ++pass.failures;

        if (pass.files++ == 0)
            pass.firstMs = millisecondsSince (fileStart);

        pass.types += found.size();
    }

    if (scanner != nullptr)
        scanner->scanFinished();

    pass.totalMs = millisecondsSince (start);
    return pass;
}

void print (const char* label, const Pass& pass)
{
    std::printf ("%-44s %3d files %3d types %2d failures %9.1f ms total %8.1f ms/file (first %7.1f ms)\n", label,
                 pass.files, pass.types, pass.failures, pass.totalMs, pass.totalMs / juce::jmax (1, pass.files),
                 pass.firstMs);
}

} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;

    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    auto& format = *formats.getFormat (0);

    const juce::StringArray ending { "MornalyTestCrash", "MornalyTestAbort",     "MornalyTestExit",
                                     "MornalyTestHang",  "MornalyTestKillLater", "MornalyTestHelper",
                                     "MornalyTestOversizedReply", "MornalyTestCutReply", "MornalyTestDeepReply",
                                     "MornalyTestHangingReply" };
    juce::StringArray all, safe;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File (MORNALY_TEST_PLUGIN_FOLDER), false, "*.vst3",
                                                           juce::File::findDirectories))
    {
        const auto path = entry.getFile().getFullPathName();
        all.add (path);

        if (! ending.contains (entry.getFile().getFileNameWithoutExtension()))
            safe.add (path);
    }

    all.sort (false);
    safe.sort (false);

    OutOfProcessPluginScanner scanner;
    scanner.setWorkerExecutable (juce::File (MORNALY_APP_EXECUTABLE));
    scanner.setLimits ({ 1000, 8000, 50 });

    const auto workers = examine (format, safe, &scanner);
    const auto inProcess = examine (format, safe, nullptr);
    const auto everything = examine (format, all, &scanner);

    print ("Through one worker (good and broken bundles)", workers);
    print ("In this process (the same bundles)", inProcess);
    print ("Through workers (every bundle, hang 1 s)", everything);

    std::printf ("Worker overhead: %.1f ms per file, of which starting the worker %.1f ms\n",
                 (workers.totalMs - inProcess.totalMs) / juce::jmax (1, workers.files),
                 workers.firstMs - inProcess.firstMs);
    return 0;
}
