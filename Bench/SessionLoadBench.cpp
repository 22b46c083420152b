/*  Times the session reader on session files of about 1, 32 and 200 MiB, written by the session writer, against the
    reader sessions had before (OldSessionReader.h), and the whole load of the largest files. Two kinds of file:

      - states: channels with their settings and sends (32 per MiB, at most 1024), each with four plug-ins whose
                states fill the file;
      - values: the same channels without plug-ins, and MIDI learn bindings (small objects of small numbers) filling
                the file, or as many as the reader's budgets of values and of arrays and objects allow (the largest
                such file has about 45 MiB).

    For each file it prints

        bench=load mib=N old_ms=X new_ms=Y speedup=X/Y peak_mib=Z doc=KIND old_peak_mib=W cold_old_ms=A cold_new_ms=B
                   cold_speedup=A/B

    old_ms and new_ms are the best of --runs N parses (3 by default, the two readers in turn) of the file's bytes
    already in memory, in this process: the readers' own speed. The rest comes from a fresh process per reader, so that
    no memory an earlier parse freed is reused, as at a program's first load: it reads the file as that reader is
    given it, resets the high-water mark of its resident set, parses, and reports how far the mark rose (peak_mib,
    old_peak_mib: the most memory the parse held at once beyond the file's bytes, the document it made included) and
    how long reading and parsing took together (cold_*_ms, where every first touch of fresh memory counts). Both
    readers must give the same document (checked through the writer's text of each), else the program ends with a
    bench=error line and status 2. Then, for the largest file of each kind,

        bench=session_load mib=N ms=X first_ms=F doc=KIND channels=C warnings=M

    is Session::load from its call to its completion (the best of --runs N loads, and the first): reading, parsing,
    clearing the console and restoring every channel, send and binding, with every plug-in asked for and refused at
    once (the files name plug-ins of a format this program does not host, so that the time is the restore's and not
    a plug-in's). Options: --quick (the 1 and 32 MiB files only), --runs N.
*/

#include "Application/Session.h"
#include "Application/SessionFormat.h"
#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/MidiLearn.h"
#include "AudioEngine/Recorder.h"
#include "OldSessionReader.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>


namespace
{

using namespace mornaly;
namespace format = sessionFormat;

constexpr int maxChannels = 1024;
constexpr int sendsPerChannel = 8;
constexpr int pluginsPerChannel = 4;
constexpr double mib = 1024.0 * 1024.0;

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* made = new juce::DynamicObject();

    for (const auto& [name, value] : properties)
        made->setProperty (name, value);

    return made;
}

// A channel as a session of `count` channels holds it, the last one the master. Its inserts (none or four) name
// plug-ins of a format this program does not host, so that a load asks for each and is refused at once.
juce::var channel (int index, int count, bool withPlugins, const juce::StringArray& states)
{
    juce::Array<juce::var> sends, inserts;

    for (int s = 0; s < sendsPerChannel; ++s)
        sends.add (object ({ { "target", 1 + (index + s + 1) % count }, { "gainDb", -6.020599913279624 - s },
                             { "enabled", s % 3 != 0 } }));

    for (int p = 0; withPlugins && p < pluginsPerChannel; ++p)
    {
        juce::PluginDescription description;
        description.name = "Bench Plugin " + juce::String (index) + "." + juce::String (p);
        description.pluginFormatName = "LV2";
        description.fileOrIdentifier = "urn:mornaly:bench:" + juce::String (p);
        description.manufacturerName = "Bench";
        description.numInputChannels = 2;
        description.numOutputChannels = 2;
        description.uniqueId = 1000 + p;

        inserts.add (object ({ { "name", description.name },
                               { "description", description.createXml()->toString() },
                               { "state", states[(index * pluginsPerChannel + p) % states.size()] },
                               { "bypassed", p == 3 }, { "sidechain", 0 },
                               { "auxRoutes", juce::Array<juce::var>() } }));
    }

    return object ({ { "id", index + 1 },
                     { "kind", index == count - 1 ? "master" : "input" },
                     { "name", juce::String::fromUTF8 ("Canal \xc8\x99i ") + juce::String (index + 1) },
                     { "gainDb", -3.5 + index % 7 },
                     { "mute", index % 5 == 0 },
                     { "solo", false },
                     { "recordArm", index % 2 == 0 },
                     { "input", object ({ { "type", "hardware" }, { "first", index % 16 }, { "stereo", true } }) },
                     { "midi", object ({ { "enabled", false }, { "channel", 0 }, { "source", 0 },
                                         { "toDevices", false } }) },
                     { "output", object ({ { "type", index == count - 1 ? "hardware" : "channel" },
                                           { "first", 0 }, { "channel", count } }) },
                     { "sends", index == count - 1 ? juce::Array<juce::var>() : sends },
                     { "inserts", inserts } });
}

juce::var session (juce::Array<juce::var> channels, juce::Array<juce::var> bindings)
{
    return object ({ { "app", "Mornaly" }, { "type", "session" }, { "version", 1 }, { "file", "/bench/Bench.mornaly" },
                     { "transport", object ({ { "tempo", 120.0 }, { "numerator", 4 }, { "denominator", 4 } }) },
                     { "recorder", object ({ { "format", "wav" } }) },
                     { "midi", object ({ { "clockSync", false }, { "clockOutput", true },
                                         { "outputs", juce::Array<juce::var>() }, { "learn", bindings } }) },
                     { "link", object ({ { "enabled", false }, { "startStop", false } }) },
                     { "channels", channels } });
}

// Plug-in states large enough that the plug-ins of `channels` channels make a file of about the size asked for. A few
// distinct states are used in turn; the writer writes each use in full.
juce::StringArray pluginStates (double fileMib, int channels)
{
    const auto stateChars = fileMib * mib / (channels * pluginsPerChannel) - 900.0;
    const auto bytes = (size_t) std::max (16.0, stateChars * 6.0 / 8.0);
    juce::StringArray states;
    juce::Random random (7);

    for (int i = 0; i < 16; ++i)
    {
        juce::MemoryBlock block (bytes + (size_t) i);
        random.fillBitsRandomly (block.getData(), block.getSize());
        states.add (block.toBase64Encoding());
    }

    return states;
}

juce::int64 writeFile (const juce::File& file, const juce::var& document)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    return format::writeDocument (document, out);
}

// As many channels as a console of that size would have, at most the most a session holds.
int channelsFor (double fileMib)
{
    return juce::jlimit (16, maxChannels, (int) fileMib * 32);
}

juce::File makeStatesFile (const juce::File& folder, double fileMib)
{
    const auto count = channelsFor (fileMib);
    const auto states = pluginStates (fileMib, count);
    juce::Array<juce::var> channels;

    for (int i = 0; i < count; ++i)
        channels.add (channel (i, count, true, states));

    const auto file = folder.getChildFile ("States" + juce::String ((int) fileMib) + ".mornaly");
    writeFile (file, session (channels, {}));
    return file;
}

struct ValueCounts
{
    int values = 0;
    int arraysAndObjects = 0;
};

// What a document holds as the reader counts it against its budgets.
ValueCounts countValues (const juce::var& value)
{
    ValueCounts counts { 1, 0 };
    const auto add = [&counts] (const juce::var& inner)
    {
        const auto c = countValues (inner);
        counts.values += c.values;
        counts.arraysAndObjects += c.arraysAndObjects;
    };

    if (auto* object = value.getDynamicObject())
    {
        ++counts.arraysAndObjects;

        for (const auto& member : object->getProperties())
            add (member.value);
    }
    else if (auto* array = value.getArray())
    {
        ++counts.arraysAndObjects;

        for (const auto& element : *array)
            add (element);
    }

    return counts;
}

juce::File makeValuesFile (const juce::File& folder, double fileMib)
{
    const auto count = channelsFor (fileMib);
    juce::Array<juce::var> channels, distinct, bindings;

    for (int i = 0; i < count; ++i)
        channels.add (channel (i, count, false, {}));

    for (int i = 0; i < 4096; ++i)
        distinct.add (object ({ { "controller", i % 2 == 0 }, { "midiChannel", 1 + i % 16 }, { "number", i % 128 },
                                { "target", i % 9 }, { "channel", i % 9 < 3 ? 0 : 1 + i % count } }));

    // Written once to learn the sizes, then with as many bindings as fill the file and the reader reads.
    const auto base = format::documentSize (session (channels, {}));
    const auto perBinding = (double) (format::documentSize (session (channels, distinct)) - base) / distinct.size();
    const auto baseCounts = countValues (session (channels, {}));
    const auto bindingCounts = countValues (distinct[0]);
    const auto numBindings = std::max (1, std::min ({ (int) ((fileMib * mib - (double) base) / perBinding),
                                                      (format::maxValues - baseCounts.values) / bindingCounts.values,
                                                      (format::maxArraysAndObjects - baseCounts.arraysAndObjects)
                                                          / bindingCounts.arraysAndObjects }));

    for (int i = 0; i < numBindings; ++i)
        bindings.add (distinct[i % distinct.size()]);

    const auto file = folder.getChildFile ("Values" + juce::String ((int) fileMib) + ".mornaly");
    writeFile (file, session (channels, bindings));
    return file;
}

// Hashes what passes through, so that two documents can be compared by their written text without keeping it.
class HashStream final : public juce::OutputStream
{
public:
    bool write (const void* data, size_t numBytes) override
    {
        auto* p = static_cast<const uint8_t*> (data);

        for (size_t i = 0; i < numBytes; ++i)
            hash = (hash ^ p[i]) * 1099511628211ull;

        position += (juce::int64) numBytes;
        return true;
    }

    juce::int64 getPosition() override        { return position; }
    bool setPosition (juce::int64) override   { return false; }
    void flush() override                     {}

    uint64_t hash = 14695981039346656037ull;
    juce::int64 position = 0;
};

uint64_t hashOf (const juce::var& document)
{
    HashStream out;
    format::writeDocument (document, out);
    return out.hash;
}

juce::int64 statusKb (const char* field)
{
    std::ifstream status ("/proc/self/status");
    std::string line;

    while (std::getline (status, line))
        if (line.rfind (field, 0) == 0)
            return std::atoll (line.c_str() + std::strlen (field));

    return -1;
}

// Run as a process of its own (--cold old|new FILE), so that no memory an earlier parse freed is reused: reads the
// file as that reader is given it, resets the resident set's high-water mark, parses, and prints how far the mark
// rose (MiB) and how long the reading and the parsing took together (ms).
int coldParse (const juce::String& reader, const juce::File& file)
{
    juce::MemoryBlock oldBytes;
    format::DocumentBytes newBytes;
    const auto start = std::chrono::steady_clock::now();

    if (! (reader == "old" ? file.loadFileAsData (oldBytes) : format::readDocumentFile (file, newBytes)))
        return 1;

    const auto read = std::chrono::steady_clock::now();

    if (std::FILE* refs = std::fopen ("/proc/self/clear_refs", "w"))
    {
        std::fputs ("5", refs);
        std::fclose (refs);
    }

    const auto before = statusKb ("VmRSS:");
    const auto parseStart = std::chrono::steady_clock::now();
    const auto document = reader == "old" ? oldSessionReader::parseDocument (oldBytes.getData(), oldBytes.getSize())
                                          : format::parseDocument (newBytes);
    const auto end = std::chrono::steady_clock::now();

    std::printf ("%.1f %.1f\n", (double) (statusKb ("VmHWM:") - before) / 1024.0,
                 std::chrono::duration<double, std::milli> ((read - start) + (end - parseStart)).count());
    return document.isVoid() ? 1 : 0;
}

struct Cold
{
    double peakMib = -1.0;
    double ms = -1.0;
};

Cold cold (const char* reader, const juce::File& file)
{
    juce::ChildProcess child;
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();

    if (! child.start (juce::StringArray { self, "--cold", reader, file.getFullPathName() }))
        return {};

    const auto output = juce::StringArray::fromTokens (child.readAllProcessOutput(), false);

    if (child.getExitCode() != 0 || output.size() < 2)
        return {};

    return { output[0].getDoubleValue(), output[1].getDoubleValue() };
}

template <typename Parse>
double bestMs (int runs, Parse&& parse)
{
    double best = 0.0;

    for (int run = 0; run < runs; ++run)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto document = parse();
        const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        best = run == 0 ? ms : std::min (best, ms);

        if (document.isVoid())
            return -1.0;
    }

    return best;
}

// Parses one file with both readers; false when they disagree.
bool benchParse (const juce::File& file, const char* kind, int runs)
{
    juce::MemoryBlock oldBytes;
    format::DocumentBytes newBytes;

    if (! file.loadFileAsData (oldBytes) || ! format::readDocumentFile (file, newBytes))
    {
        std::fprintf (stderr, "bench=error doc=%s file=%s unreadable\n", kind, file.getFullPathName().toRawUTF8());
        return false;
    }

    const auto sameDocument = hashOf (oldSessionReader::parseDocument (oldBytes.getData(), oldBytes.getSize()))
                           == hashOf (format::parseDocument (newBytes));

    double oldMs = 0.0, newMs = 0.0;

    // Alternately, so that whatever else the machine does weighs on both alike.
    for (int run = 0; run < runs; ++run)
    {
        const auto o = bestMs (1, [&]
                               { return oldSessionReader::parseDocument (oldBytes.getData(), oldBytes.getSize()); });
        const auto n = bestMs (1, [&] { return format::parseDocument (newBytes); });
        oldMs = run == 0 ? o : std::min (oldMs, o);
        newMs = run == 0 ? n : std::min (newMs, n);
    }

    const auto size = oldBytes.getSize();
    oldBytes.reset();
    newBytes.reset();

    const auto oldCold = cold ("old", file);
    const auto newCold = cold ("new", file);

    if (! sameDocument || oldMs < 0.0 || newMs < 0.0 || oldCold.ms < 0.0 || newCold.ms < 0.0)
    {
        std::fprintf (stderr, "bench=error doc=%s mib=%.0f the readers disagree or refuse the file\n", kind,
                      (double) size / mib);
        return false;
    }

    std::printf ("bench=load mib=%.0f old_ms=%.1f new_ms=%.1f speedup=%.1f peak_mib=%.0f doc=%s old_peak_mib=%.0f "
                 "cold_old_ms=%.0f cold_new_ms=%.0f cold_speedup=%.1f\n",
                 (double) size / mib, oldMs, newMs, oldMs / newMs, newCold.peakMib, kind, oldCold.peakMib, oldCold.ms,
                 newCold.ms, oldCold.ms / newCold.ms);
    std::fflush (stdout);
    return true;
}

} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    if (args[0] == "--cold" && args.size() == 3)
        return coldParse (args[1], juce::File (args[2]));

    const auto quick = args.contains ("--quick");
    const auto runsIndex = args.indexOf ("--runs");
    const auto runs = juce::jmax (1, runsIndex >= 0 && runsIndex + 1 < args.size() ? args[runsIndex + 1].getIntValue()
                                                                                    : 3);

    // Files, settings and the last-session memory in a folder of this program's own, not the user's.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("mornaly-load-bench-" + juce::String (juce::Time::currentTimeMillis()));
    folder.createDirectory();
    setenv ("XDG_CONFIG_HOME", folder.getChildFile ("config").getFullPathName().toRawUTF8(), 1);

    int status = 0;
    std::vector<std::pair<juce::File, const char*>> largest;

    for (const double size : quick ? std::vector<double> { 1.0, 32.0 } : std::vector<double> { 1.0, 32.0, 200.0 })
    {
        for (const auto* kind : { "states", "values" })
        {
            const auto file = std::strcmp (kind, "states") == 0 ? makeStatesFile (folder, size)
                                                                : makeValuesFile (folder, size);

            if (! benchParse (file, kind, runs))
                status = 2;

            if (size == (quick ? 32.0 : 200.0))
                largest.emplace_back (file, kind);
            else
                file.deleteFile();
        }
    }

    // What the first touches of fresh memory cost here: a reader that makes a document of N MiB pays at least this.
    if (! largest.empty())
    {
        const auto bytes = (size_t) largest.front().first.getSize();
        const auto start = std::chrono::steady_clock::now();
        auto* memory = static_cast<volatile char*> (std::malloc (bytes));

        for (size_t i = 0; memory != nullptr && i < bytes; i += 4096)
            memory[i] = 1;

        const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        std::free (const_cast<char*> (memory));
        std::printf ("bench=first_touch mib=%.0f ms=%.0f\n", (double) bytes / mib, ms);
    }

    {
        const juce::ScopedJuceInitialiser_GUI juceRuntime;
        AudioEngine engine;
        Mixer mixer ([&engine] (std::unique_ptr<RenderPlan> plan) { engine.planExchange.publish (plan.release()); });
        PluginManager manager;
        PluginHost host (engine, mixer, manager);
        MidiLearn learn (engine, mixer);
        Recorder recorder (engine, mixer);
        Session session (engine, mixer, host, learn, recorder);

        for (const auto& [file, kind] : largest)
        {
            double first = 0.0, best = 0.0;
            int warnings = 0, channels = 0;

            for (int run = 0; run < runs; ++run)
            {
                bool done = false;
                const auto start = std::chrono::steady_clock::now();

                session.load (file, [&] (bool ok, const juce::StringArray& messages)
                              {
                                  done = true;
                                  warnings = ok ? messages.size() : -1;
                                  channels = (int) mixer.channels.size();
                              });

                while (! done)
                    juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

                const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start)
                                    .count();
                first = run == 0 ? ms : first;
                best = run == 0 ? ms : std::min (best, ms);
                session.startEmpty();
            }

            std::printf ("bench=session_load mib=%.0f ms=%.0f first_ms=%.0f doc=%s channels=%d warnings=%d\n",
                         (double) file.getSize() / mib, best, first, kind, channels, warnings);
            std::fflush (stdout);
            status = warnings < 0 ? 2 : status;
        }
    }

    folder.deleteRecursively();
    return status;
}
