/*
 * Checks how plug-in files are examined in worker processes, from the text of a reply up to real
 * workers that crash, hang or send malformed messages. The first tests need no process: they give
 * reply texts to readReply() and compare the descriptions it yields. The ScannerFixture tests
 * start the built application as worker, examine one test bundle at a time and then check the
 * result, the names found, the failure count and the number of child processes left. A watcher
 * thread supplies the moments at which a worker holds a plug-in, so that time limits and
 * cancellations are measured from there and not from the worker's start. A true result means that
 * the file is not blamed, even if nothing was found in it.
 */
#include <gtest/gtest.h>

#include "Plugins/OutOfProcessPluginScanner.h"
#include "Plugins/PluginScanWorker.h"
#include "Support/FakePluginFormat.h"
#include "Support/JucePrinters.h"
#include "Support/TestPluginFolder.h"
#include "TestPlugins/TestPlugins.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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

// Builds the element from a real description, so its attributes are those the framework reads
// back. The tag is replaced afterwards to allow spellings other than the usual one, and the XML
// header is left out because the element is placed inside a root.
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

// Keeps the order of the descriptions, so comparing the result with an expected list also checks
// their order.
juce::StringArray namesOf (const juce::OwnedArray<juce::PluginDescription>& descriptions)
{
    juce::StringArray names;

    for (auto* description : descriptions)
        names.add (description->name);

    return names;
}

// The cast drops fractions: 1499.9 ms counts as 1499, so a check for at least 1500 passes only
// once the full time has gone by.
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

    // Only the descriptions found are compared here; whether the text was accepted is left to the
    // later test with its stricter table. The nested case holds a valid description one level too
    // deep, which must not be picked up.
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

    // Each case starts with an empty array, so descriptions from one reply can't make up for those
    // missing from the next.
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

/*  A format whose every file holds the types a test gives it, so that a worker's own code writes the reply. */
class ListingFormat final : public test::InertPluginFormat
{
public:
    // Takes the list by value and moves it in, so the format keeps its own descriptions and the
    // test can go on comparing against its array.
    explicit ListingFormat (juce::Array<juce::PluginDescription> typesToList) : types (std::move (typesToList)) {}

    // Must equal the first line of the request given to the worker code below, which picks the
    // format by this name.
    juce::String getName() const override { return "Listing"; }

    // The path is ignored, so the request can name a file that does not exist. The array owns what
    // is added, hence a new copy of each type.
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& result, const juce::String&) override
    {
        for (const auto& type : types)
            result.add (new juce::PluginDescription (type));
    }

    bool fileMightContainThisPluginType (const juce::String&) override { return true; }

private:
    // Listing types needs no instance, so a request for one is answered at once with null and an
    // error text.
    void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
    {
        callback (nullptr, "no instances");
    }

    const juce::Array<juce::PluginDescription> types;
};

// When answered is false the other two fields only hold their defaults and say nothing about the
// reply.
struct ReadOutcome
{
    bool answered = false;      // false: still reading after the time allowed, and left to it
    bool accepted = false;
    int found = 0;
};

/** Reads a reply on a thread of its own, so that a read that never ends fails the test rather than hanging it. */
ReadOutcome readReplyWithin (const juce::String& text, int milliseconds)
{
    // Shared with the thread because a read that never ends outlives this function: the promise
    // must still exist when the caller has given up. A future obtained from a promise does not
    // block when it is destroyed, unlike one from std::async, so the early return really returns.
    auto result = std::make_shared<std::promise<std::pair<bool, int>>>();
    auto answer = result->get_future();

    // Text and promise are captured by value, since references to this function's variables would
    // dangle once it has timed out. Detaching is needed for the same reason: a join would wait for
    // the read that may never finish.
    std::thread ([text, result]
    {
        juce::OwnedArray<juce::PluginDescription> found;
        const auto accepted = OutOfProcessPluginScanner::readReply (text, found);
        result->set_value ({ accepted, found.size() });
    }).detach();

    if (answer.wait_for (std::chrono::milliseconds (milliseconds)) != std::future_status::ready)
        return {};

    const auto [accepted, found] = answer.get();
    return { true, accepted, found };
}

TEST (OutOfProcessPluginScanner, TakesOnlyTextShapedAsAWorkerWritesItsReplyAndRefusesAnyOtherUnparsed)
{
    // Names, files and makers with every character a plug-in may give, and empty ones: the framework's writer escapes
    // the non-ASCII and control characters as numbered references, the line ends too, and wraps lines between
    // attributes.
    juce::String everyAscii;

    // Starts at 1 because a zero character would end the string. 127 is included, so the control
    // characters at both ends of ASCII are covered.
    for (juce::juce_wchar c = 1; c < 128; ++c)
        everyAscii += juce::String::charToString (c);

    const auto beyondAscii = juce::String::fromUTF8 ("\xc3\xa9 \xc8\x99 \xe4\xb8\xad \xef\xbf\xbd \xf0\x9f\x8e\x9b \xf4\x8f\xbf\xbf");

    juce::Array<juce::PluginDescription> types;
    {
        juce::PluginDescription awkward;
        awkward.name = everyAscii;
        awkward.descriptiveName = beyondAscii + "\r\n" + everyAscii;
        awkward.pluginFormatName = "Listing";
        awkward.category = "Fx|<Odd> & \"quoted\"";
        awkward.manufacturerName = beyondAscii;
        awkward.version = "1.0\t\x7f";
        // The slash is removed from the ASCII run, so the awkward characters all stay within the
        // last part of the path.
        awkward.fileOrIdentifier = "/plugins/" + beyondAscii + " & <" + everyAscii.removeCharacters ("/") + ".vst3";
        awkward.uniqueId = -1;
        awkward.deprecatedUid = 0x7fffffff;
        awkward.isInstrument = true;
        awkward.numInputChannels = 0;
        awkward.numOutputChannels = 34;
        types.add (awkward);

        // Only the format name is set, so the reply also carries attributes with empty values.
        juce::PluginDescription empty;
        empty.pluginFormatName = "Listing";
        types.add (empty);

        juce::PluginDescription plain;
        plain.name = "Plain";
        plain.pluginFormatName = "Listing";
        plain.fileOrIdentifier = "/plugins/Plain.vst3";
        types.add (plain);
    }

    juce::AudioPluginFormatManager formats;
    formats.addFormat (new ListingFormat (types));
    // A request is the format's name, a line feed and the file. The second one names a format that
    // was not added to the manager, which gives a genuine reply with no types in it.
    const auto workersReply = PluginScanWorker::answer (formats, "Listing\n/plugins/Any.vst3");
    const auto workersEmptyReply = PluginScanWorker::answer (formats, "VST3\n/plugins/Any.vst3");
    // Guards the test's own input. &#10; is a line feed from a name, kept as a reference, while
    // the bare line break followed by two spaces is the writer's wrapping between attributes.
    // Without both in the text, the first case below would pass without showing that the reader
    // tells them apart.
    ASSERT_TRUE (workersReply.contains ("&#537;") && workersReply.contains ("&#1114111;")
                 && workersReply.contains ("&#10;") && workersReply.contains ("\r\n  "))
        << "the writer escapes and wraps as this test expects";

    const auto one = pluginElement ("PLUGIN", "One");

    // The first five texts must be accepted and the others refused with nothing found. Many
    // refused ones are well-formed XML, such as a comment or a value in single quotes: the rule is
    // not what XML allows but what the worker's writer produces. Several also hold a valid type
    // beside the offending part, so a reader that kept what it had found before refusing would
    // fail on the count.
    const struct { const char* label; juce::String text; bool accepted; int found; } cases[] = {
        { "a worker's reply",                       workersReply,                                          true, 3 },
        { "a worker's reply that found nothing",    workersEmptyReply,                                     true, 0 },
        { "without the declaration",                "<MORNALY_SCAN>" + one + "</MORNALY_SCAN>",            true, 1 },
        { "the root alone",                         "<MORNALY_SCAN/>",                                     true, 0 },
        { "the root in lower case",                 "<mornaly_scan>" + one + "</mornaly_scan>",            true, 1 },

        { "an instruction and then text, which the parser reads for ever",
          "<MORNALY_SCAN><?x?>b</MORNALY_SCAN>",                                                          false, 0 },
        { "an instruction",                         "<MORNALY_SCAN>" + one + "<?x?></MORNALY_SCAN>",       false, 0 },
        { "another declaration",                    "<?xml version=\"1.0\"?><MORNALY_SCAN/>",              false, 0 },
        { "a comment",                              "<MORNALY_SCAN><!-- x -->" + one + "</MORNALY_SCAN>",  false, 0 },
        { "a comment before the root",              "<!-- x --><MORNALY_SCAN/>",                           false, 0 },
        { "CDATA",                                  "<MORNALY_SCAN><![CDATA[b]]></MORNALY_SCAN>",          false, 0 },
        { "text between elements",                  "<MORNALY_SCAN>" + one + "b" + one + "</MORNALY_SCAN>", false, 0 },
        { "text after the root",                    "<MORNALY_SCAN/>b",                                    false, 0 },
        { "an element after the root",              "<MORNALY_SCAN/>" + repeated ("<a>", 64),              false, 0 },
        { "a document type",                        "<!DOCTYPE r [<!ENTITY e \"<a><a><a>\">]><MORNALY_SCAN/>", false, 0 },
        { "an unknown entity",                      "<MORNALY_SCAN><PLUGIN name=\"&e;\"/></MORNALY_SCAN>", false, 0 },
        { "an entity without its end",              "<MORNALY_SCAN><PLUGIN name=\"&amp\"/></MORNALY_SCAN>", false, 0 },
        { "an entity in capitals",                  "<MORNALY_SCAN><PLUGIN name=\"&AMP;\"/></MORNALY_SCAN>", false, 0 },
        { "a hexadecimal reference",                "<MORNALY_SCAN><PLUGIN name=\"&#x41;\"/></MORNALY_SCAN>", false, 0 },
        { "a reference longer than any character's", "<MORNALY_SCAN><PLUGIN name=\"&#12345678;\"/></MORNALY_SCAN>", false, 0 },
        { "a reference to nothing",                 "<MORNALY_SCAN><PLUGIN name=\"&#0;\"/></MORNALY_SCAN>", false, 0 },
        { "a character the writer escapes",         "<MORNALY_SCAN><PLUGIN name=\"a>b\"/></MORNALY_SCAN>",  false, 0 },
        { "a character beyond ASCII unescaped",
          "<MORNALY_SCAN><PLUGIN name=\"" + beyondAscii + "\"/></MORNALY_SCAN>",                            false, 0 },
        { "a value in single quotes",               "<MORNALY_SCAN><PLUGIN name='x'/></MORNALY_SCAN>",     false, 0 },
        { "an attribute without a value",           "<MORNALY_SCAN><PLUGIN name/></MORNALY_SCAN>",         false, 0 },
        { "attributes without a space between",     "<MORNALY_SCAN><PLUGIN a=\"1\"b=\"2\"/></MORNALY_SCAN>", false, 0 },
        { "an attribute of the root",               "<MORNALY_SCAN a=\"1\"/>",                             false, 0 },
        { "a type with an element inside",          "<MORNALY_SCAN><PLUGIN><a/></PLUGIN></MORNALY_SCAN>",  false, 0 },
        { "a type opened and closed",               "<MORNALY_SCAN><PLUGIN name=\"x\"></PLUGIN></MORNALY_SCAN>", false, 0 },
        { "a million levels",                       repeated ("<a>", 1000000),                             false, 0 },
        { "a root never closed",                    "<MORNALY_SCAN>" + one,                                false, 0 },
        { "a closing of another name",              "<MORNALY_SCAN></MORNALY>",                            false, 0 },
        { "another root",                           "<KNOWNPLUGINS>" + one + "</KNOWNPLUGINS>",            false, 0 },
        { "text without elements",                  "MORNALY_SCAN",                                        false, 0 },
        { "empty",                                  "",                                                    false, 0 },
    };

    for (const auto& c : cases)
    {
        const auto read = readReplyWithin (c.text, 10000);
        // Stops the whole test at the first read that does not end, as its thread is still running
        // and the outcome holds no result to compare.
        ASSERT_TRUE (read.answered) << c.label << ": still reading after 10 s";
        EXPECT_EQ (read.accepted, c.accepted) << c.label;
        EXPECT_EQ (read.found, c.found) << c.label;
    }

    // What the worker wrote comes back whole.
    juce::OwnedArray<juce::PluginDescription> found;
    ASSERT_TRUE (OutOfProcessPluginScanner::readReply (workersReply, found));
    ASSERT_EQ (found.size(), types.size());

    // Comparing the XML of both sides covers every attribute a description writes, not just its
    // name. The false argument makes the order of attributes count as well.
    for (int i = 0; i < types.size(); ++i)
        EXPECT_TRUE (found[i]->createXml()->isEquivalentTo (types[i].createXml().get(), false))
            << found[i]->createXml()->toString() << "\nwas written from\n" << types[i].createXml()->toString();
}

//======================================================================================================================
/*  A scanner that starts real workers from the application built with the tests. */
struct ScannerFixture : public ::testing::Test
{
    // The first default format has to be VST3, since examine() expects that name in each
    // description. Examining may take 120 s, so in tests that don't shorten this limit a slow
    // machine is not mistaken for a hung worker. The last value is the 50 ms between two checks
    // for cancellation.
    ScannerFixture()
    {
        formats.addDefaultFormats();
        format = formats.getFormat (0);
        scanner.setWorkerExecutable (test::appExecutable());
        scanner.setLimits ({ 120000, test::startingAWorkerMs, 50 });
    }

    // A worker stays alive between files, so the pass has to be ended here before counting. The
    // scanner member is destroyed only after this body, which would be too late for the check.
    ~ScannerFixture() override
    {
        scanner.scanFinished();
        EXPECT_EQ (test::childProcessCount(), 0) << "a worker process outlived its scanner"
            << test::describeChildProcesses();
    }

    // Returns what the scanner returned and replaces names with what this file gave, so nothing is
    // left over from an earlier call. The path in each description must be that of the bundle
    // asked for, because the worker's reply is where it comes from.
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

    // Owns the format that the pointer below refers to, so it has to live as long as that pointer
    // is used.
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
        // A false result is what marks the file for the blacklist. The child count of zero shows
        // that the exit status was collected too, before the next file is sent.
        EXPECT_FALSE (examine (bad, names)) << bad;
        EXPECT_TRUE (names.isEmpty()) << bad;
        EXPECT_EQ (test::childProcessCount(), 0) << bad << ": the ended worker is reaped"
            << test::describeChildProcesses();

        // A good file after each bad one proves that a lost worker does not make the scanner give
        // up on workers.
        EXPECT_TRUE (examine (plugins::sidechain, names)) << "after " << bad;
        EXPECT_EQ (names, juce::StringArray (plugins::sidechain)) << "after " << bad;
    }

    // One for each of the three bad files; the good files examined in between add nothing.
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
    // The thread starts watching inside the constructor, so a watch has to be created before the
    // blocking call to examine(). It polls every 10 ms and notes only the change from no worker
    // holding the plug-in to one holding it: a worker stuck for a second gives one moment, and a
    // second worker that takes the file up after the first has ended gives another.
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

                      // Runs on the watching thread and outside the lock, while the test's own
                      // thread is blocked in examine(). Reading the size without the lock is
                      // possible because no other thread changes the vector. The size is 1 only at
                      // the first moment, so a second worker does not trigger the action again.
                      if (onExamining && seen.size() == 1)
                          onExamining();
                  }

                  held = holding;
                  std::this_thread::sleep_for (std::chrono::milliseconds (10));
              }
          })
    {
    }

    // Joins the thread even when a test returns early from a failed assertion; destroying a
    // joinable std::thread would terminate the program.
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
        // Stop is set before the join, which then waits for the current round to end, including
        // its 10 ms pause. The joinable check lets the destructor call this again after a test has
        // already finished the watch.
        stop = true;

        if (thread.joinable())
            thread.join();

        const std::lock_guard<std::mutex> lock (mutex);
        return seen;
    }

private:
    // The thread must stay the last member: it starts running as soon as it is constructed and
    // uses the three members above, which have to be initialised by then.
    std::atomic<bool> stop { false };
    std::mutex mutex;
    std::vector<Clock::time_point> seen;
    std::thread thread;
};

TEST_F (ScannerFixture, AHungFileIsBlamedAtTheLimitInItsOneWorkerAndTheWorkerIsEnded)
{
    constexpr int limitMs = 1500;
    // Shortens only the examination limit. The time allowed for starting a worker stays long, so a
    // slow start is not taken for the hang.
    scanner.setLimits ({ limitMs, test::startingAWorkerMs, 50 });
    juce::StringArray names;

    ExaminationWatch watch (plugins::hang);
    const auto start = Clock::now();
    EXPECT_FALSE (examine (plugins::hang, names));
    const auto end = Clock::now();
    const auto examining = watch.finishAll();

    // Compare the tests where a worker is lost: there the file gets a second worker and the watch
    // notes two moments. A timeout must not be retried, or each hung file would cost the limit
    // twice.
    ASSERT_EQ (examining.size(), 1u) << "a worker that hangs is stuck in this file: no second worker tries it";

    // The limit counts from the request, which comes after the worker's start and before it has the plug-in loaded.
    EXPECT_GE (millisecondsBetween (start, end), limitMs) << "not before the limit";
    EXPECT_LT (millisecondsBetween (examining[0], end), limitMs + test::endingAWorkerMs)
        << "the limit once, then ending the worker";
    EXPECT_EQ (scanner.failures.load(), 1) << "one file failed";
    EXPECT_EQ (test::childProcessCount(), 0) << "the hung worker is terminated and reaped"
        << test::describeChildProcesses();
}

TEST_F (ScannerFixture, AWorkerWhoseMessageIsTooLongCutShortOrNoReplyInShapeIsLostNotAnswered)
{
    // If the plug-in's message fitted the limit, it would no longer be oversized and its case
    // below would test something else.
    static_assert (plugins::oversizedMessageBytes > OutOfProcessPluginScanner::maxMessageBytes);

    constexpr int messageLimitMs = 1000;
    // The examination limit stays at 120 s while the fourth value, which the other tests leave at
    // its default, is set to one second.
    scanner.setLimits ({ 120000, test::startingAWorkerMs, 50, messageLimitMs });
    juce::StringArray names;

    // Neither plug-in hangs the worker's own answering: only what they write into its connection is wrong.
    const struct { const char* plugin; const char* label; } cases[] = {
        { plugins::oversizedReply, "a message longer than any worker sends, sent whole" },
        { plugins::cutReply,       "a message whose rest never comes before the worker dies" },
        { plugins::deepReply,      "a reply nested far deeper than any reply, whose parsing would overflow the stack" },
        { plugins::hangingReply,   "a reply of two levels that the framework's parser would read for ever" },
    };

    for (const auto& c : cases)
    {
        // The cases share one scanner and its counter keeps growing, so each case compares with
        // the count before it.
        const auto failuresBefore = scanner.failures.load();
        ExaminationWatch watch (c.plugin);

        EXPECT_FALSE (examine (c.plugin, names)) << c.label << ": blamed, not taken for an answer";
        EXPECT_TRUE (names.isEmpty()) << c.label;
        // Two workers are lost over the file, yet the failure count checked next rises by one: it
        // counts files, not workers.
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
    // Keeps the real input open under another number so it can be put back. The worker has to be
    // started while the pipe is in place, since a child inherits descriptor 0 as it is at that
    // moment.
    const auto savedInput = ::dup (STDIN_FILENO);
    ASSERT_GE (::dup2 (input[0], STDIN_FILENO), 0);

    juce::StringArray names;
    // The result is only stored here. An assertion that failed at this point would return before
    // the input is restored and leave the later tests reading from the pipe.
    const auto examined = examine (plugins::gain, names);

    ::dup2 (savedInput, STDIN_FILENO);
    ::close (savedInput);
    ::close (input[0]);
    ::close (input[1]);

    ASSERT_TRUE (examined);
    const auto workers = test::childProcessIds();
    ASSERT_EQ (workers.size(), 1) << "the worker stays for the next file" << test::describeChildProcesses();

    // The worker is still running, so its entry under /proc shows what its descriptor 0 really
    // refers to. A process leads its group when the group id equals its own id.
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
    // The worker was lost while it held the second file, but the retry succeeded, so neither file
    // counts as failed.
    EXPECT_EQ (scanner.failures.load(), 0);
    EXPECT_EQ (test::childProcessCount(), 1) << "the fresh worker stays for the next file"
        << test::describeChildProcesses();

    // A file that also takes a fresh worker down is blamed, once.
    EXPECT_FALSE (examine (plugins::crash, names));
    // The worker kept from the previous file and its replacement both go down here, and the file
    // still counts once.
    EXPECT_EQ (scanner.failures.load(), 1);
    EXPECT_EQ (test::childProcessCount(), 0) << test::describeChildProcesses();
}

TEST_F (ScannerFixture, AWorkerEndsWithEveryProcessThatItsPluginsStarted)
{
    // The helper plug-in's process is a child of the worker, which never ends it.
    const auto helperArgument = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                    .getChildFile (plugins::helperName).getFullPathName();
    // The helper is a grandchild of this process, so it is looked up by its argument and not among
    // the test's own children. This also finds it after its worker has died and it has been given
    // another parent.
    const auto helpers = [&] { return test::processesWithArgument (helperArgument); };
    juce::StringArray names;

    // The four ways in which a worker can end. Each entry has to leave the scanner usable for the
    // next one, which begins by examining the helper plug-in again.
    const struct { const char* label; std::function<void()> endWorker; } cases[] = {
        { "the worker timed out", [&]
          {
              scanner.setLimits ({ 1000, test::startingAWorkerMs, 50 });
              EXPECT_FALSE (examine (plugins::hang, names));
              // Back to the long limit, so that loading the helper plug-in in the next case is not
              // cut off after one second.
              scanner.setLimits ({ 120000, test::startingAWorkerMs, 50 });
          } },
        { "the worker was cancelled", [&]
          {
              ExaminationWatch watch (plugins::hang, [this] { scanner.requestCancel(); });
              EXPECT_TRUE (examine (plugins::hang, names));
              // While the flag is set the scanner examines nothing, so without this reset the next
              // case would never start its helper.
              scanner.cancel = false;
          } },
        { "the worker was lost", [&] { EXPECT_FALSE (examine (plugins::crash, names)); } },
        { "the pass ended",      [&] { scanner.scanFinished(); } },
    };

    for (const auto& c : cases)
    {
        // Taking the count first ties the expected rise of one to this case's plug-in.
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
    // The cancellation comes from the watching thread once the worker has loaded the plug-in, so
    // it interrupts a wait for an answer and not the start of a worker.
    ExaminationWatch watch (plugins::hang, [this] { scanner.requestCancel(); });

    // A cancelled file returns true although nothing was found: it did nothing wrong, and false
    // would put it on the blacklist.
    EXPECT_TRUE (examine (plugins::hang, names));
    const auto returned = Clock::now();
    const auto cancelled = watch.finish();

    ASSERT_TRUE (cancelled.has_value()) << "the worker never got to the plug-in";
    // The moment noted is taken just before the cancellation is requested. From there the scanner
    // may need one full interval of 50 ms to notice it, plus the time to end the worker.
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
    // Two different ways of having no worker: one program can't be started at all, the other
    // starts and ends at once without ever connecting.
    const struct { const char* label; juce::File executable; } cases[] = {
        { "missing program",                  juce::File ("/nonexistent/Mornaly") },
        { "a program that is no worker",      juce::File ("/bin/true") },
    };

    constexpr int startLimitMs = 1000;
    const auto gain = test::testPluginBundle (plugins::gain).getFullPathName();
    const auto crash = test::testPluginBundle (plugins::crash).getFullPathName();

    for (const auto& c : cases)
    {
        // A scanner of its own for each case, so the counters start at zero and one case's finding
        // that no worker is available does not carry over.
        OutOfProcessPluginScanner fallback;
        fallback.setWorkerExecutable (c.executable);
        fallback.setLimits ({ 120000, startLimitMs, 50 });
        // Stands in for the list of suspected files. It compares full paths, the same form in
        // which the files are passed to the scanner below.
        fallback.mustNotBeExaminedHere = [&] (const juce::String& file) { return file == crash; };

        // A file known to crash is never loaded here: this test's process would die.
        {
            juce::OwnedArray<juce::PluginDescription> found;
            // The suspected file comes first, so this call is also the one that finds out that no
            // worker can be had. Skipping gives true with nothing found and is counted separately
            // from failures.
            EXPECT_TRUE (fallback.findPluginTypesFor (*format, found, crash)) << c.label << ": skipped, no failure";
            EXPECT_TRUE (found.isEmpty()) << c.label;
            EXPECT_EQ (fallback.skipped.load(), 1) << c.label;
        }

        juce::OwnedArray<juce::PluginDescription> found;
        // Taken after the skipped file, so it times only the second call, including the
        // examination inside this process.
        const auto start = Clock::now();
        EXPECT_TRUE (fallback.findPluginTypesFor (*format, found, gain)) << c.label;

        EXPECT_EQ (namesOf (found), juce::StringArray (plugins::gain)) << c.label;
        // Tells the application that files were examined without a worker's protection, which the
        // result and the failure count alone would not show.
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
