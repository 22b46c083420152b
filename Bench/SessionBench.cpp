/*  Times the restore of session files of many channels: N input channels into eight buses, each input with a send to
    another bus and the MIDI of the input before it, every other one soloed. Prints one bench=restore line per N with
    the file's size, the best time of a few restores and the time per channel, which stays about flat while the
    restore grows linearly with the console. Options: --quick (fewer and smaller consoles), --runs N (3 by default).
*/

#include "Application/Session.h"
#include "Application/SessionFormat.h"
#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/MidiLearn.h"
#include "AudioEngine/Recorder.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using namespace mornaly;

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

} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    const auto quick = args.contains ("--quick");
    const auto runsIndex = args.indexOf ("--runs");
    const auto runs = juce::jmax (1, runsIndex >= 0 && runsIndex + 1 < args.size() ? args[runsIndex + 1].getIntValue() : 3);

    // A restore remembers its file as the last session: in a folder of this program's own, not the user's.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("mornaly-session-bench-" + juce::String (juce::Time::currentTimeMillis()));
    folder.createDirectory();
    setenv ("XDG_CONFIG_HOME", folder.getChildFile ("config").getFullPathName().toRawUTF8(), 1);

    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    int status = 0;

    {
        AudioEngine engine;
        Mixer mixer ([&engine] (std::unique_ptr<RenderPlan> plan) { engine.planExchange.publish (plan.release()); });
        PluginManager manager;
        PluginHost host (engine, mixer, manager);
        MidiLearn learn (engine, mixer);
        Recorder recorder (engine, mixer);
        Session session (engine, mixer, host, learn, recorder);

        const auto largest = sessionFormat::maxChannels - 9;    // eight buses and the master besides

        const auto sizes = quick ? std::vector<int> { 125, 250 } : std::vector<int> { 125, 250, 500, largest };

        for (const int inputs : sizes)
        {
            const auto file = folder.getChildFile ("Console" + juce::String (inputs) + ".mornaly");
            const auto text = consoleText (inputs);
            file.replaceWithData (text.data(), text.size());

            double best = 0.0;
            bool ok = true;
            juce::int64 passes = 0;

            for (int run = 0; run < runs; ++run)
            {
                const auto before = mixer.linkGraphBuilds;
                const auto start = std::chrono::steady_clock::now();
                bool loaded = false;
                session.load (file, [&loaded] (bool success, const juce::StringArray& messages)
                              { loaded = success && messages.isEmpty(); });
                const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();

                ok = ok && loaded && (int) mixer.channels.size() == inputs + 9;
                best = run == 0 ? ms : juce::jmin (best, ms);
                passes = mixer.linkGraphBuilds - before;
            }

            std::printf ("bench=restore channels=%d file_kb=%.0f ms=%.2f us_per_channel=%.2f link_passes=%lld%s\n",
                         inputs + 9, (double) text.size() / 1024.0, best, best * 1000.0 / (inputs + 9),
                         (long long) passes, ok ? "" : " FAILED");
            std::fflush (stdout);
            status |= ok ? 0 : 1;
        }

        session.startEmpty();
    }

    folder.deleteRecursively();
    return status;
}
