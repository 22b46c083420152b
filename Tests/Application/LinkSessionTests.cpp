#include <gtest/gtest.h>

#include "Support/JucePrinters.h"
#include "Support/LoopbackNetwork.h"
#include "Support/SessionConsole.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"

#include <iostream>
#include <vector>

// The session round trip through everything a session holds: the real mixer, the plug-in host with the project's VST3
// test plug-ins, MIDI learn, the transport, the recorder's format, MIDI clock and outputs, and Link switched on. Link
// talks to the network, so this program runs inside a network namespace whose only interface is loopback
// (Tests/Support/loopback-only); outside one, Link stays off and the test says so.

namespace mornaly
{
namespace
{
    namespace plugins = test::plugins;

    // A plug-in reports a latency set by its parameter at its next block: a few blocks of silence let the reports
    // arrive and the mixer compensate them. Both consoles get the same, so that their ramps and delay lines agree.
    void warmUp (test::Console& c)
    {
        for (int i = 0; i < 4; ++i)
            c.harness.render (256);

        test::pumpMessagesFor (100);
    }

    // Every hosted plug-in's state, in the order of the channels and their chains.
    std::vector<juce::String> pluginStates (test::Console& c)
    {
        std::vector<juce::String> states;

        for (const auto& channel : c.mixer.channels)
        {
            for (const auto& insert : channel.inserts)
            {
                juce::MemoryBlock state;
                c.host.findSlot (insert.slot)->insert->instance->getStateInformation (state);
                states.push_back (juce::String::toHexString (state.getData(), (int) state.getSize(), 0));
            }
        }

        return states;
    }
}

TEST (SessionRoundTrip, AConsoleWithPluginsComesBackWholeAndSoundsTheSame)
{
    const auto whyLinkStaysOff = test::whyLinkMustStayOff();

    if (whyLinkStaysOff.isNotEmpty())
        std::cout << "Link stays off: " << whyLinkStaysOff << std::endl;

    test::Console original;
    test::buildConsole (original);

    const auto voice = original.named ("Voce")->id;
    const auto synth = original.named ("Synth")->id;
    const auto reverb = original.named ("Reverb")->id;
    const auto drums = original.named (juce::String::fromUTF8 ("Tobe \xf0\x9f\xa5\x81"))->id;
    auto& host = original.host;

    // Changed parameters (and so a latency to compensate), an instrument's aux outputs into two other channels, a
    // sidechain from a bus, a bypassed plug-in on the master, and one plug-in twice in a chain.
    const auto gain = original.insertTestPlugin (voice, plugins::gain);
    test::setTestPluginGain (*host.findSlot (gain)->insert->instance, 0.7f);
    test::setTestPluginLatency (*host.findSlot (gain)->insert->instance, 32);

    const auto instrument = original.insertTestPlugin (synth, plugins::instrument);
    test::setTestPluginGain (*host.findSlot (instrument)->insert->instance, 1.5f);
    ASSERT_TRUE (host.setAuxOutputTarget (instrument, 0, reverb));
    ASSERT_TRUE (host.setAuxOutputTarget (instrument, 3, drums));

    const auto keyed = original.insertTestPlugin (drums, plugins::sidechain);
    ASSERT_TRUE (host.setSidechainSource (keyed, reverb));

    const auto transform = original.insertTestPlugin (original.mixer.masterId, plugins::midiTransform);
    host.findSlot (transform)->insert->bypassed = true;

    const auto again = original.insertTestPlugin (voice, plugins::gain);
    test::setTestPluginGain (*host.findSlot (again)->insert->instance, 1.25f);

    warmUp (original);

    if (whyLinkStaysOff.isEmpty())
        original.engine.linkSync.setEnabled (true);

    const auto file = test::sessionsFolder().getChildFile ("Round trip.mornaly");
    original.session.currentFile = file.getFullPathName();
    ASSERT_TRUE (Session::writeJson (file, original.session.captureSession()));

    // The same installation: its scan listed the same plug-ins.
    test::Console restored;
    test::listAsScanned (restored.manager, original.manager.knownList.getTypes());
    const auto result = restored.start (file);
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return result->calls > 0; }, 60000));

    EXPECT_EQ (result->calls, 1);
    EXPECT_TRUE (result->ok);
    EXPECT_EQ (result->messages, juce::StringArray());

    // The same document but for the ids and "file"; the plug-ins' state bytes exactly.
    EXPECT_EQ (restored.capture(), original.capture());
    EXPECT_EQ (pluginStates (restored), pluginStates (original));
    EXPECT_EQ (pluginStates (original).size(), 5u);
    EXPECT_EQ (restored.engine.linkSync.enabled.load(), whyLinkStaysOff.isEmpty());
    EXPECT_TRUE (restored.engine.linkSync.startStopSync.load());

    const auto* restoredDrums = restored.named (juce::String::fromUTF8 ("Tobe \xf0\x9f\xa5\x81"));
    ASSERT_NE (restoredDrums, nullptr);
    EXPECT_EQ (restoredDrums->inserts.at (0).sidechainSource, restored.named ("Reverb")->id);

    // Link would move the tempo to its own resolution and two peers would pull each other's transports; the sound
    // needs neither.
    original.engine.linkSync.setEnabled (false);
    restored.engine.linkSync.setEnabled (false);
    warmUp (restored);

    EXPECT_EQ (restored.mixer.compensatedLatency, original.mixer.compensatedLatency);
    EXPECT_GT (restored.mixer.compensatedLatency, 0);
    test::expectSameSound (original, restored);
}

} // namespace mornaly
