#include <gtest/gtest.h>

#include "Plugins/OutOfProcessPluginScanner.h"
#include "Support/JucePrinters.h"
#include "Support/TestPluginFolder.h"
#include "TestPlugins/TestPlugins.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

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

long long millisecondsBetween (Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (to - from).count();
}

long long millisecondsSince (Clock::time_point start)
{
    return millisecondsBetween (start, Clock::now());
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
        { "nested deeper than a reply",    "<MORNALY_SCAN><X>" + one + "</X></MORNALY_SCAN>", {} },
    };

    for (const auto& c : cases)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        OutOfProcessPluginScanner::readReply (c.reply, found);
        EXPECT_EQ (namesOf (found), c.expected) << c.label;
    }
}

juce::String repeated (const juce::String& text, int times)
{
    return juce::String::repeatedString (text, times);
}

TEST (OutOfProcessPluginScanner, TellsAReplyFromTextTheParserWouldReadDeeperHoweverItHidesItsDepth)
{
    // A worker's reply as it writes it: the declaration, lines wrapped between attributes, and attribute values with
    // every character the writer escapes. Wide is no deeper.
    juce::XmlElement reply (OutOfProcessPluginScanner::replyTag);

    for (int i = 0; i < 1000; ++i)
    {
        juce::PluginDescription description;
        description.name = "Plug-in \"" + juce::String (i) + "\" <a/> </a> & 'more' \x01 "
                             + juce::String::fromUTF8 ("\xc3\xa9");
        description.pluginFormatName = "VST3";
        description.fileOrIdentifier = "/plugins/" + juce::String (i) + ".vst3";
        reply.addChildElement (description.createXml().release());
    }

    // Each of the deep ones opens 64 elements, one inside another, as the parser reads it, and shows fewer to a count
    // that takes every "/>" or "</" for a closing.
    const struct { const char* label; juce::String text; bool isReply; } cases[] = {
        { "a worker's reply",                        reply.toString(),                                     true },
        { "a reply that found nothing",              "<MORNALY_SCAN/>",                                    true },
        { "a reply with a comment before it",        "<!-- x --><MORNALY_SCAN><PLUGIN/></MORNALY_SCAN>",   true },
        { "text without elements",                   "MORNALY_SCAN",                                       true },
        { "empty",                                   "",                                                   true },
        { "what follows the root is not read",       "<MORNALY_SCAN/>" + repeated ("<a>", 64),             true },
        { "three levels",                            "<MORNALY_SCAN><PLUGIN><a/></PLUGIN></MORNALY_SCAN>", false },
        { "a million levels",                        repeated ("<a>", 1000000),                            false },
        { "closings inside attribute values",        repeated ("<a x=\"/>\" y='</a>'>", 64),               false },
        { "closings in text",                        repeated ("<a>/>", 64),                               false },
        { "closings inside comments",                repeated ("<a><!-- </a> -->", 64),                    false },
        { "closings inside CDATA",                   repeated ("<a><![CDATA[</a>]]>", 64),                 false },
        { "closings inside processing instructions", repeated ("<a><?x </a>?>", 64),                       false },
        { "an entity that swallows its closing quote", repeated ("<a x=\"&#x\"/>\">", 64),                 false },
        { "an entity that swallows a closing",       repeated ("<a>&x</a>;", 64),                          false },
        { "a space before the name",                 repeated ("< a>", 64),                                false },
        { "a document type, whose entities may hold elements",
          "<!DOCTYPE r [<!ENTITY e \"<a><a><a>\">]><r>&e;</r>",                                             false },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (OutOfProcessPluginScanner::nestsLikeAReply (c.text), c.isReply) << c.label;

        // What is refused never reaches the parser.
        juce::OwnedArray<juce::PluginDescription> found;
        EXPECT_EQ (OutOfProcessPluginScanner::readReply (c.text, found), c.isReply) << c.label;

        if (! c.isReply)
        {
            EXPECT_TRUE (found.isEmpty()) << c.label;
        }
    }

    juce::OwnedArray<juce::PluginDescription> found;
    EXPECT_TRUE (OutOfProcessPluginScanner::readReply (reply.toString(), found));
    EXPECT_EQ (found.size(), 1000);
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
        scanner.setLimits ({ 120000, test::startingAWorkerMs, 50 });
    }

    ~ScannerFixture() override
    {
        scanner.scanFinished();
        EXPECT_EQ (test::childProcessCount(), 0) << "a worker process outlived its scanner"
            << test::describeChildProcesses();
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
    EXPECT_EQ (test::childProcessCount(), 1) << "the worker stays for the next file" << test::describeChildProcesses();

    EXPECT_TRUE (examine (plugins::instrument, names));
    EXPECT_EQ (names, juce::StringArray (plugins::instrument));
    EXPECT_EQ (test::childProcessCount(), 1) << "the second file reuses the worker" << test::describeChildProcesses();

    // Each of these ends the worker; the file is reported for the blacklist and the next one gets a fresh worker.
    for (auto* bad : { plugins::crash, plugins::abort, plugins::exit })
    {
        EXPECT_FALSE (examine (bad, names)) << bad;
        EXPECT_TRUE (names.isEmpty()) << bad;
        EXPECT_EQ (test::childProcessCount(), 0) << bad << ": the ended worker is reaped"
            << test::describeChildProcesses();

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

/*  Watches, on a thread of its own, for workers of this test process to load a plug-in, which a worker does once it has
    the request for it, so that the scanner is then waiting for the answer. Notes each moment a worker was seen taking
    it up (after a moment when none held it) and runs `onExamining` at the first. Starting a worker takes a while on a
    loaded machine, so the tests time the wait from these moments.
*/
class ExaminationWatch
{
public:
    explicit ExaminationWatch (const char* plugin, std::function<void()> onExamining = {})
        : thread ([this, plugin, onExamining]
          {
              for (bool held = false; ! stop;)
              {
                  const auto holding = test::childrenHoldingPlugin (plugin) > 0;

                  if (holding && ! held)
                  {
                      {
                          const std::lock_guard<std::mutex> lock (mutex);
                          seen.push_back (Clock::now());
                      }

                      if (onExamining && seen.size() == 1)
                          onExamining();
                  }

                  held = holding;
                  std::this_thread::sleep_for (std::chrono::milliseconds (10));
              }
          })
    {
    }

    ~ExaminationWatch()     { finish(); }

    /** Stops watching; the first moment a worker was seen examining, if one was. */
    std::optional<Clock::time_point> finish()
    {
        const auto all = finishAll();
        return all.empty() ? std::nullopt : std::optional<Clock::time_point> (all.front());
    }

    /** Stops watching; every moment a worker was seen taking the plug-in up. */
    std::vector<Clock::time_point> finishAll()
    {
        stop = true;

        if (thread.joinable())
            thread.join();

        const std::lock_guard<std::mutex> lock (mutex);
        return seen;
    }

private:
    std::atomic<bool> stop { false };
    std::mutex mutex;
    std::vector<Clock::time_point> seen;
    std::thread thread;
};

TEST_F (ScannerFixture, AHungFileIsBlamedAtTheLimitInItsOneWorkerAndTheWorkerIsEnded)
{
    constexpr int limitMs = 1500;
    scanner.setLimits ({ limitMs, test::startingAWorkerMs, 50 });
    juce::StringArray names;

    ExaminationWatch watch (plugins::hang);
    const auto start = Clock::now();
    EXPECT_FALSE (examine (plugins::hang, names));
    const auto end = Clock::now();
    const auto examining = watch.finishAll();

    ASSERT_EQ (examining.size(), 1u) << "a worker that hangs is stuck in this file: no second worker tries it";

    // The limit counts from the request, which comes after the worker's start and before it has the plug-in loaded.
    EXPECT_GE (millisecondsBetween (start, end), limitMs) << "not before the limit";
    EXPECT_LT (millisecondsBetween (examining[0], end), limitMs + test::endingAWorkerMs)
        << "the limit once, then ending the worker";
    EXPECT_EQ (scanner.failures.load(), 1) << "one file failed";
    EXPECT_EQ (test::childProcessCount(), 0) << "the hung worker is terminated and reaped"
        << test::describeChildProcesses();
}

TEST_F (ScannerFixture, AWorkerWhoseMessageIsTooLongCutShortOrNestedTooDeepIsLostNotAnswered)
{
    static_assert (plugins::oversizedMessageBytes > OutOfProcessPluginScanner::maxMessageBytes);

    constexpr int messageLimitMs = 1000;
    scanner.setLimits ({ 120000, test::startingAWorkerMs, 50, messageLimitMs });
    juce::StringArray names;

    // Neither plug-in hangs the worker's own answering: only what they write into its connection is wrong.
    const struct { const char* plugin; const char* label; } cases[] = {
        { plugins::oversizedReply, "a message longer than any worker sends, sent whole" },
        { plugins::cutReply,       "a message whose rest never comes before the worker dies" },
        { plugins::deepReply,      "a reply nested far deeper than any reply, whose parsing would overflow the stack" },
    };

    for (const auto& c : cases)
    {
        const auto failuresBefore = scanner.failures.load();
        ExaminationWatch watch (c.plugin);

        EXPECT_FALSE (examine (c.plugin, names)) << c.label << ": blamed, not taken for an answer";
        EXPECT_TRUE (names.isEmpty()) << c.label;
        EXPECT_EQ (watch.finishAll().size(), 2u) << c.label << ": a lost worker, so a fresh one tries again";
        EXPECT_EQ (scanner.failures.load(), failuresBefore + 1) << c.label;
        EXPECT_EQ (test::childProcessCount(), 0) << c.label << ": the worker is ended"
            << test::describeChildProcesses();
    }
}

TEST_F (ScannerFixture, AWorkerReadsNothingOfTheApplicationsInput)
{
    // The application's input may be its terminal: a worker, in a process group of its own, that read it would be
    // stopped by the terminal. Here the input is a pipe, to tell it from /dev/null.
    int input[2] = { -1, -1 };
    ASSERT_EQ (::pipe (input), 0);
    const auto savedInput = ::dup (STDIN_FILENO);
    ASSERT_GE (::dup2 (input[0], STDIN_FILENO), 0);

    juce::StringArray names;
    const auto examined = examine (plugins::gain, names);

    ::dup2 (savedInput, STDIN_FILENO);
    ::close (savedInput);
    ::close (input[0]);
    ::close (input[1]);

    ASSERT_TRUE (examined);
    const auto workers = test::childProcessIds();
    ASSERT_EQ (workers.size(), 1) << "the worker stays for the next file" << test::describeChildProcesses();

    const auto procFolder = juce::File ("/proc/" + juce::String (workers[0]));
    EXPECT_EQ (procFolder.getChildFile ("fd/0").getNativeLinkedTarget(), "/dev/null");
    EXPECT_EQ (::getpgid (workers[0]), workers[0]) << "the worker leads a process group of its own";
}

TEST_F (ScannerFixture, AFileWhoseWorkerDiesUnderItIsExaminedAgainInAFreshWorker)
{
    juce::StringArray names;

    // This plug-in answers, and the thread it leaves behind kills the worker as soon as the next file is loaded.
    EXPECT_TRUE (examine (plugins::killLater, names));
    EXPECT_EQ (names, juce::StringArray (plugins::killLater));

    EXPECT_TRUE (examine (plugins::gain, names)) << "the next file is not blamed for a death it only witnessed";
    EXPECT_EQ (names, juce::StringArray (plugins::gain));
    EXPECT_EQ (scanner.failures.load(), 0);
    EXPECT_EQ (test::childProcessCount(), 1) << "the fresh worker stays for the next file"
        << test::describeChildProcesses();

    // A file that also takes a fresh worker down is blamed, once.
    EXPECT_FALSE (examine (plugins::crash, names));
    EXPECT_EQ (scanner.failures.load(), 1);
    EXPECT_EQ (test::childProcessCount(), 0) << test::describeChildProcesses();
}

TEST_F (ScannerFixture, AWorkerEndsWithEveryProcessThatItsPluginsStarted)
{
    // The helper plug-in's process is a child of the worker, which never ends it.
    const auto helperArgument = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                    .getChildFile (plugins::helperName).getFullPathName();
    const auto helpers = [&] { return test::processesWithArgument (helperArgument); };
    juce::StringArray names;

    const struct { const char* label; std::function<void()> endWorker; } cases[] = {
        { "the worker timed out", [&]
          {
              scanner.setLimits ({ 1000, test::startingAWorkerMs, 50 });
              EXPECT_FALSE (examine (plugins::hang, names));
              scanner.setLimits ({ 120000, test::startingAWorkerMs, 50 });
          } },
        { "the worker was cancelled", [&]
          {
              ExaminationWatch watch (plugins::hang, [this] { scanner.requestCancel(); });
              EXPECT_TRUE (examine (plugins::hang, names));
              scanner.cancel = false;
          } },
        { "the worker was lost", [&] { EXPECT_FALSE (examine (plugins::crash, names)); } },
        { "the pass ended",      [&] { scanner.scanFinished(); } },
    };

    for (const auto& c : cases)
    {
        const auto before = helpers();
        EXPECT_TRUE (examine (plugins::helper, names)) << c.label;
        ASSERT_EQ (helpers(), before + 1) << c.label << ": the plug-in started its helper";

        c.endWorker();

        // Killed processes leave the process list a moment after the signal.
        for (int i = 0; i < 500 && helpers() > 0; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        EXPECT_EQ (helpers(), 0) << c.label << ": the helper ends with its worker";
        EXPECT_EQ (test::childProcessCount(), 0) << c.label << test::describeChildProcesses();
    }
}

TEST_F (ScannerFixture, CancellingEndsTheWaitWithinFiftyMillisecondsAndBlacklistsNothing)
{
    // Left alone, the wait would last the default limit of 120 s.
    juce::StringArray names;
    ExaminationWatch watch (plugins::hang, [this] { scanner.requestCancel(); });

    EXPECT_TRUE (examine (plugins::hang, names));
    const auto returned = Clock::now();
    const auto cancelled = watch.finish();

    ASSERT_TRUE (cancelled.has_value()) << "the worker never got to the plug-in";
    EXPECT_LT (millisecondsBetween (*cancelled, returned), 50 + test::endingAWorkerMs)
        << "one cancellation check, then ending the worker";
    EXPECT_TRUE (names.isEmpty());
    EXPECT_EQ (scanner.failures.load(), 0);
    EXPECT_EQ (test::childProcessCount(), 0) << test::describeChildProcesses();

    // A cancelled scanner examines nothing more.
    EXPECT_TRUE (examine (plugins::gain, names));
    EXPECT_TRUE (names.isEmpty());
}

TEST_F (ScannerFixture, WithoutAWorkerOnlyFilesNotSuspectedAreExaminedInTheApplication)
{
    const struct { const char* label; juce::File executable; } cases[] = {
        { "missing program",                  juce::File ("/nonexistent/Mornaly") },
        { "a program that is no worker",      juce::File ("/bin/true") },
    };

    constexpr int startLimitMs = 1000;
    const auto gain = test::testPluginBundle (plugins::gain).getFullPathName();
    const auto crash = test::testPluginBundle (plugins::crash).getFullPathName();

    for (const auto& c : cases)
    {
        OutOfProcessPluginScanner fallback;
        fallback.setWorkerExecutable (c.executable);
        fallback.setLimits ({ 120000, startLimitMs, 50 });
        fallback.mustNotBeExaminedHere = [&] (const juce::String& file) { return file == crash; };

        // A file known to crash is never loaded here: this test's process would die.
        {
            juce::OwnedArray<juce::PluginDescription> found;
            EXPECT_TRUE (fallback.findPluginTypesFor (*format, found, crash)) << c.label << ": skipped, no failure";
            EXPECT_TRUE (found.isEmpty()) << c.label;
            EXPECT_EQ (fallback.skipped.load(), 1) << c.label;
        }

        juce::OwnedArray<juce::PluginDescription> found;
        const auto start = Clock::now();
        EXPECT_TRUE (fallback.findPluginTypesFor (*format, found, gain)) << c.label;

        EXPECT_EQ (namesOf (found), juce::StringArray (plugins::gain)) << c.label;
        EXPECT_TRUE (fallback.workerUnavailable.load()) << c.label;
        EXPECT_EQ (fallback.failures.load(), 0) << c.label;
        EXPECT_EQ (fallback.skipped.load(), 1) << c.label << ": a file that may be loaded here is examined";

        // A worker that ends without connecting is given up as soon as it has ended; at worst it costs the start
        // limit set here, and a scanner that kept the default limit would need that default.
        EXPECT_LT (millisecondsSince (start), OutOfProcessPluginScanner::Limits().startMs)
            << c.label << ": the start limit in force is the one set";
        EXPECT_EQ (test::childProcessCount(), 0) << c.label << test::describeChildProcesses();
    }
}

} // namespace
} // namespace mornaly
