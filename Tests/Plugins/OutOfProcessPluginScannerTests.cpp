#include <gtest/gtest.h>

#include "Plugins/OutOfProcessPluginScanner.h"
#include "Support/JucePrinters.h"
#include "Support/TestPluginFolder.h"
#include "TestPlugins/TestPlugins.h"

#include <chrono>
#include <thread>

namespace mornaly
{
namespace
{

namespace plugins = test::plugins;
using Clock = std::chrono::steady_clock;

juce::String pluginElement (const juce::String& tag, const juce::String& name)
{
    juce::PluginDescription description;
    description.name = name;
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = "/plugins/" + name + ".vst3";

    auto xml = description.createXml();
    xml->setTagName (tag);
    return xml->toString (juce::XmlElement::TextFormat().withoutHeader());
}

juce::StringArray namesOf (const juce::OwnedArray<juce::PluginDescription>& descriptions)
{
    juce::StringArray names;

    for (auto* description : descriptions)
        names.add (description->name);

    return names;
}

long long millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
}

TEST (OutOfProcessPluginScanner, ReadsPluginDescriptionsOnlyFromAScanReply)
{
    const auto one = pluginElement ("PLUGIN", "One");
    const auto two = pluginElement ("PLUGIN", "Two");

    const struct { const char* label; juce::String reply; juce::StringArray expected; } cases[] = {
        { "two types, in order",           "<MORNALY_SCAN>" + one + two + "</MORNALY_SCAN>",  { "One", "Two" } },
        { "root in lower case",            "<mornaly_scan>" + one + "</mornaly_scan>",        { "One" } },
        { "child tag in lower case",       "<MORNALY_SCAN>" + pluginElement ("plugin", "Low") + "</MORNALY_SCAN>",
                                                                                              { "Low" } },
        { "children that are no plug-in",  "<MORNALY_SCAN><NOTE/>" + two + "<PLUGINS/></MORNALY_SCAN>", { "Two" } },
        { "nothing found",                 "<MORNALY_SCAN/>",                                 {} },
        { "another root",                  "<KNOWNPLUGINS>" + one + "</KNOWNPLUGINS>",        {} },
        { "not XML",                       "MORNALY_SCAN " + one,                             {} },
        { "empty",                         "",                                                {} },
    };

    for (const auto& c : cases)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        OutOfProcessPluginScanner::readReply (c.reply, found);
        EXPECT_EQ (namesOf (found), c.expected) << c.label;
    }
}

//======================================================================================================================
/*  A scanner that starts real workers from the application built with the tests. */
struct ScannerFixture : public ::testing::Test
{
    ScannerFixture()
    {
        formats.addDefaultFormats();
        format = formats.getFormat (0);
        scanner.setWorkerExecutable (test::appExecutable());
    }

    ~ScannerFixture() override
    {
        scanner.scanFinished();
        EXPECT_EQ (test::childProcessCount(), 0) << "a worker process outlived its scanner";
    }

    bool examine (const char* plugin, juce::StringArray& names)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        const auto result = scanner.findPluginTypesFor (*format, found, test::testPluginBundle (plugin).getFullPathName());
        names = namesOf (found);

        for (auto* description : found)
        {
            EXPECT_EQ (description->pluginFormatName, "VST3");
            EXPECT_EQ (description->fileOrIdentifier, test::testPluginBundle (plugin).getFullPathName());
        }

        return result;
    }

    juce::AudioPluginFormatManager formats;

    juce::AudioPluginFormat* format = nullptr;
    OutOfProcessPluginScanner scanner;
};

TEST_F (ScannerFixture, AWorkerExaminesGoodFilesAndACrashOnlyCostsThatFile)
{
    juce::StringArray names;

    EXPECT_TRUE (examine (plugins::gain, names));
    EXPECT_EQ (names, juce::StringArray (plugins::gain));
    EXPECT_EQ (test::childProcessCount(), 1) << "the worker stays for the next file";

    EXPECT_TRUE (examine (plugins::instrument, names));
    EXPECT_EQ (names, juce::StringArray (plugins::instrument));
    EXPECT_EQ (test::childProcessCount(), 1) << "the second file reuses the worker";

    // Each of these ends the worker; the file is reported for the blacklist and the next one gets a fresh worker.
    for (auto* bad : { plugins::crash, plugins::abort, plugins::exit })
    {
        EXPECT_FALSE (examine (bad, names)) << bad;
        EXPECT_TRUE (names.isEmpty()) << bad;
        EXPECT_EQ (test::childProcessCount(), 0) << bad << ": the ended worker is reaped";

        EXPECT_TRUE (examine (plugins::sidechain, names)) << "after " << bad;
        EXPECT_EQ (names, juce::StringArray (plugins::sidechain)) << "after " << bad;
    }

    EXPECT_EQ (scanner.failures.load(), 3);
    EXPECT_FALSE (scanner.workerUnavailable.load());

    // A library that does not load is no failure: nothing found, nothing to blacklist.
    EXPECT_TRUE (examine (plugins::broken, names));
    EXPECT_TRUE (names.isEmpty());
    EXPECT_EQ (scanner.failures.load(), 3);
}

TEST_F (ScannerFixture, AHungWorkerTimesOutAtTheLimitAndIsEnded)
{
    scanner.setLimits ({ 1500, 8000, 50 });
    juce::StringArray names;

    const auto start = Clock::now();
    EXPECT_FALSE (examine (plugins::hang, names));
    const auto elapsed = millisecondsSince (start);

    EXPECT_GE (elapsed, 1500);
    EXPECT_LT (elapsed, 1500 + 8000 + 2000) << "start, limit and ending the worker";
    EXPECT_EQ (scanner.failures.load(), 1);
    EXPECT_EQ (test::childProcessCount(), 0) << "the hung worker is terminated and reaped";
}

TEST_F (ScannerFixture, CancellingEndsTheWaitWithinFiftyMillisecondsAndBlacklistsNothing)
{
    juce::StringArray names;
    Clock::time_point cancelledAt;

    std::thread canceller ([&]
    {
        // Long enough for the worker to start and be stuck in the plug-in.
        std::this_thread::sleep_for (std::chrono::milliseconds (1500));
        cancelledAt = Clock::now();
        scanner.cancel = true;
    });

    EXPECT_TRUE (examine (plugins::hang, names));
    const auto afterCancel = millisecondsSince (cancelledAt);
    canceller.join();

    EXPECT_TRUE (names.isEmpty());
    EXPECT_LT (afterCancel, 50 + 250) << "one cancellation check plus ending the worker";
    EXPECT_EQ (scanner.failures.load(), 0);
    EXPECT_EQ (test::childProcessCount(), 0);

    // A cancelled scanner examines nothing more.
    EXPECT_TRUE (examine (plugins::gain, names));
    EXPECT_TRUE (names.isEmpty());
}

TEST_F (ScannerFixture, WithoutAWorkerTheFileIsExaminedInTheApplication)
{
    const struct { const char* label; juce::File executable; } cases[] = {
        { "missing program",                  juce::File ("/nonexistent/Mornaly") },
        { "a program that is no worker",      juce::File ("/bin/true") },
    };

    for (const auto& c : cases)
    {
        OutOfProcessPluginScanner fallback;
        fallback.setWorkerExecutable (c.executable);
        fallback.setLimits ({ 120000, 1000, 50 });

        juce::OwnedArray<juce::PluginDescription> found;
        const auto start = Clock::now();
        EXPECT_TRUE (fallback.findPluginTypesFor (*format, found, test::testPluginBundle (plugins::gain).getFullPathName()))
            << c.label;

        EXPECT_EQ (namesOf (found), juce::StringArray (plugins::gain)) << c.label;
        EXPECT_TRUE (fallback.workerUnavailable.load()) << c.label;
        EXPECT_EQ (fallback.failures.load(), 0) << c.label;
        EXPECT_LT (millisecondsSince (start), 4000) << c.label << ": within the start limit";
        EXPECT_EQ (test::childProcessCount(), 0) << c.label;
    }
}

} // namespace
} // namespace mornaly
