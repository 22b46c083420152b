/*  Times the restore of session files of many channels: N input channels into eight buses, each input with a send to
    another bus and the MIDI of the input before it, every other one soloed. All sizes are restored in one process,
    smallest first, each several times over the same size's previous restore, as a user reopens a session.

    A restore's time depends on more than its work: memory that the allocator has handed back to the system comes back
    as new pages, and every new page costs a fault (tens of microseconds on a virtual machine). So the first restore of
    a size, which reaches memory this process never used before, is shown apart (first_ms) from the median of the
    restores after it (ms, us_per_channel), and a last line compares the time per channel of the largest size with
    that of the smallest. With --instructions, each size is also restored under callgrind (valgrind must be on the
    PATH), in a process of its own, and the instructions of its second restore are counted: the figure per channel
    that does not depend on the machine's load.

        bench=restore channels=N file_kb=... first_ms=... ms=... us_per_channel=... link_passes=...
        bench=restore_growth channels=1024/134 per_channel_ratio=...
        bench=restore_instructions channels=N instructions=... per_channel=...

    Options: --quick (134 and 259 channels), --runs N (restores per size, 5 by default), --channels A,B,... (those
    sizes), --instructions. The whole run keeps to one core, as RenderBench does (unless run under taskset -c N).
*/

#include "OneCore.h"
#include "Application/Session.h"
#include "Application/SessionFormat.h"
#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/MidiLearn.h"
#include "AudioEngine/Recorder.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using namespace mornaly;

constexpr int busesAndMaster = 9;

std::string consoleText (int inputs)
{
    std::string text = R"({"app": "Mornaly", "type": "session", "channels": [)";

    for (int bus = 1; bus <= 8; ++bus)
        text += R"({"id": )" + std::to_string (bus) + R"(, "kind": "bus", "output": {"type": "hardware"}}, )";

    for (int i = 0; i < inputs; ++i)
        text += R"({"id": )" + std::to_string (100 + i) + R"(, "solo": )" + (i % 2 == 0 ? "true" : "false")
              + R"(, "output": {"type": "channel", "channel": )" + std::to_string (1 + i % 8)
              + R"(}, "sends": [{"target": )" + std::to_string (1 + (i + 1) % 8)
              + R"(}], "midi": {"enabled": true, "source": )" + std::to_string (i > 0 ? 99 + i : 0) + "}}, ";

    return text + R"({"id": 1, "kind": "master"}]})";
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

struct Console
{
    Console()
        : mixer ([this] (std::unique_ptr<RenderPlan> plan) { engine.planExchange.publish (plan.release()); })
    {
    }

    AudioEngine engine;
    Mixer mixer;
    PluginManager manager;
    PluginHost host { engine, mixer, manager };
    MidiLearn learn { engine, mixer };
    Recorder recorder { engine, mixer };
    Session session { engine, mixer, host, learn, recorder };
};

/*  One restore, whole: with no plug-ins in the file it is done when Session::load returns. Two functions of their own
    so that callgrind counts the measured restores alone (--toggle-collect).
*/
bool restore (Session& session, const juce::File& file)
{
    bool loaded = false;
    session.load (file, [&loaded] (bool success, const juce::StringArray& messages) { loaded = success && messages.isEmpty(); });
    return loaded;
}

__attribute__ ((noipa)) bool firstRestore (Session& session, const juce::File& file)    { return restore (session, file); }
__attribute__ ((noipa)) bool measuredRestore (Session& session, const juce::File& file) { return restore (session, file); }

/** Restores each size under callgrind in a process of its own; returns the instructions of one measured restore. */
juce::int64 countInstructions (int channels)
{
    juce::ChildProcess valgrind;
    const juce::StringArray command { "valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                      "--toggle-collect=*measuredRestore*",
                                      juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                      "--channels", juce::String (channels), "--runs", "2", "--counted" };

    if (! valgrind.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return -1;

    const auto output = valgrind.readAllProcessOutput();
    const auto collected = output.fromLastOccurrenceOf ("Collected :", false, false).trim();
    return collected.isNotEmpty() ? collected.getLargeIntValue() : -1;
}

} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    const auto runsIndex = args.indexOf ("--runs");
    const auto runs = juce::jmax (2, runsIndex >= 0 && runsIndex + 1 < args.size() ? args[runsIndex + 1].getIntValue() : 5);

    std::vector<int> sizes { 134, 259, 509, sessionFormat::maxChannels };

    if (args.contains ("--quick"))
        sizes = { 134, 259 };

    if (const auto only = args.indexOf ("--channels"); only >= 0 && only + 1 < args.size())
    {
        sizes.clear();

        for (const auto& size : juce::StringArray::fromTokens (args[only + 1], ",", ""))
            sizes.push_back (juce::jlimit (busesAndMaster, sessionFormat::maxChannels, size.getIntValue()));
    }

    // A restore remembers its file as the last session: in a home folder of this program's own, not the user's.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("mornaly-session-bench-" + juce::String (juce::Time::currentTimeMillis()));
    folder.createDirectory();
    setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", folder.getChildFile (".config").getFullPathName().toRawUTF8(), 1);

    const auto withInstructions = args.contains ("--instructions");
    const auto underValgrind = args.contains ("--counted");     // the restores --instructions runs under callgrind

    // Threads started from here on (the engine's MIDI output thread among them) inherit the one core.
    if (! underValgrind)
    {
        std::printf ("bench=setup cpu=%s runs=%d\n", bench::pinToOneCore().toRawUTF8(), runs);
        std::fflush (stdout);
    }

    int status = 0;

    {
        const juce::ScopedJuceInitialiser_GUI juceRuntime;
        std::vector<double> perChannel;

        {
            Console console;

            for (const int channels : sizes)
            {
                const auto file = folder.getChildFile ("Console" + juce::String (channels) + ".mornaly");
                const auto text = consoleText (channels - busesAndMaster);
                file.replaceWithData (text.data(), text.size());

                std::vector<double> times;
                bool ok = true;
                juce::int64 passes = 0;

                for (int run = 0; run < runs; ++run)
                {
                    const auto before = console.mixer.linkGraphBuilds;
                    const auto start = std::chrono::steady_clock::now();
                    const auto loaded = run == 0 ? firstRestore (console.session, file)
                                                 : measuredRestore (console.session, file);
                    times.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
                    ok = ok && loaded && (int) console.mixer.channels.size() == channels;
                    passes = console.mixer.linkGraphBuilds - before;
                }

                const auto warm = median (std::vector<double> (times.begin() + 1, times.end()));
                perChannel.push_back (warm * 1000.0 / channels);

                if (! underValgrind)
                    std::printf ("bench=restore channels=%d file_kb=%.0f first_ms=%.2f ms=%.2f us_per_channel=%.2f "
                                 "link_passes=%lld%s\n",
                                 channels, (double) text.size() / 1024.0, times.front(), warm, perChannel.back(),
                                 (long long) passes, ok ? "" : " FAILED");

                std::fflush (stdout);
                status |= ok ? 0 : 1;
            }

            console.session.startEmpty();
        }

        if (sizes.size() > 1 && ! underValgrind)
            std::printf ("bench=restore_growth channels=%d/%d per_channel_ratio=%.3f\n", sizes.back(), sizes.front(),
                         perChannel.back() / perChannel.front());

        if (withInstructions)
        {
            for (const int channels : sizes)
            {
                const auto instructions = countInstructions (channels);

                if (instructions < 0)
                    std::printf ("bench=restore_instructions channels=%d skipped (callgrind did not run)\n", channels);
                else
                    std::printf ("bench=restore_instructions channels=%d instructions=%lld per_channel=%.0f\n", channels,
                                 (long long) instructions, (double) instructions / channels);

                std::fflush (stdout);
            }
        }
    }

    folder.deleteRecursively();
    return status;
}
