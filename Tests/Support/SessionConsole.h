#pragma once

#include "Application/Session.h"
#include "AudioEngine/MidiLearn.h"
#include "AudioEngine/Recorder.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"
#include "Support/FakeMidiOutputs.h"
#include "Support/FakePluginFormat.h"
#include "Support/MessageLoop.h"
#include "Support/MixerHarness.h"
#include "Support/SessionDocuments.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace mornaly::test
{

/** Where the session tests keep their files: inside the test's own home folder. */
inline juce::File sessionsFolder()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("sessions");
}

/** Writes the bytes of a file for a test to load. */
inline juce::File writeText (const juce::String& name, const std::string& text)
{
    const auto file = sessionsFolder().getChildFile (name);
    file.getParentDirectory().createDirectory();
    file.replaceWithData (text.data(), text.size());
    return file;
}

/*  A console as the application builds one (engine without a device, mixer, plug-in manager and host, MIDI learn,
    recorder and session), with stand-ins for MIDI output devices and the fake plug-in format beside the real ones.
    Its fake plug-ins are in its known list as soon as they are added; of the VST3 test plug-ins, those it inserts and
    those listTestPlugins names: a session restores only what the list holds.
*/
struct Console
{
    struct LoadResult
    {
        int calls = 0;
        bool ok = false;
        juce::StringArray messages;
    };

    Console()
    {
        engine.midiOutputHub.setDeviceAccess (midiOutputs.access());
        fake = new FakePluginFormat();
        fake->listedIn = &manager.knownList;
        manager.formatManager.addFormat (fake);
    }

    /** Lists VST3 test plug-ins in this console's known list, as a scan that found them installed would. */
    juce::Array<juce::PluginDescription> listTestPlugins (std::initializer_list<const char*> names)
    {
        return test::listTestPlugins (manager, names);
    }

    // What the load's completion said when it ran, however late.
    std::shared_ptr<LoadResult> start (const juce::File& file)
    {
        auto result = std::make_shared<LoadResult>();
        session.load (file, [result] (bool ok, const juce::StringArray& messages)
                      {
                          ++result->calls;
                          result->ok = ok;
                          result->messages = messages;
                      });
        return result;
    }

    // Inserts one of the project's VST3 test plug-ins at the end of a channel's chain and waits for it. Like the
    // insert menu, which offers the known list, it takes the plug-in from the list, listing it first when not there.
    SlotId insertTestPlugin (ChannelId channel, const char* name)
    {
        SlotId slot;
        juce::String error;
        bool arrived = false;

        const auto listed = manager.knownList.getTypeForFile (testPluginBundle (name).getFullPathName());
        host.insertPlugin (channel, listed != nullptr ? *listed : listTestPlugins ({ name })[0], -1,
                           [&] (SlotId s, const juce::String& e)
                           {
                               slot = s;
                               error = e;
                               arrived = true;
                           });

        EXPECT_TRUE (pumpMessagesUntil ([&] { return arrived; }, 30000)) << name;
        EXPECT_FALSE (slot.isNone()) << name << ": " << error;
        return slot;
    }

    /** The state a slot's plug-in gives now. */
    juce::MemoryBlock pluginState (SlotId slot)
    {
        juce::MemoryBlock state;
        host.findSlot (slot)->insert->instance->getStateInformation (state);
        return state;
    }

    // Answers the fake format's requests one at a time until none comes any more.
    void deliverAll()
    {
        while (pumpMessagesUntil ([this] { return fake->pendingCount() > 0; }, 200))
            fake->deliver (0);
    }

    std::vector<juce::String> chainNames (const Mixer::Channel& channel) const
    {
        std::vector<juce::String> names;

        for (const auto& insert : channel.inserts)
        {
            const auto* slot = host.findSlot (insert.slot);
            names.push_back (slot != nullptr ? slot->insert->description.name : juce::String ("?"));
        }

        return names;
    }

    // Loads a file; what the completion said before load() returned.
    LoadResult load (const juce::File& file)
    {
        return *start (file);
    }

    LoadResult loadText (const std::string& text, const juce::String& name = "test.mornaly")
    {
        return load (writeText (name, text));
    }

    juce::String capture() const { return normalisedSession (session.captureSession()); }

    Mixer::Channel* named (const juce::String& name)
    {
        for (auto& c : mixer.channels)
            if (c.name == name)
                return &c;

        return nullptr;
    }

    Mixer::Channel& master() { return mixer.channels.back(); }

    MixerHarness harness { 4, 4 };
    FakeMidiOutputs midiOutputs;
    PluginManager manager;
    FakePluginFormat* fake = nullptr;     // owned by the manager's format manager
    PluginHost host { harness.engine, harness.mixer, manager };
    MidiLearn learn { harness.engine, harness.mixer };
    Recorder recorder { harness.engine, harness.mixer };
    Session session { harness.engine, harness.mixer, host, learn, recorder };
    Mixer& mixer = harness.mixer;
    AudioEngine& engine = harness.engine;
};

/** Sets every kind of value that a session keeps but plug-ins, none of them at its default. Link stays off: switching
    it on would reach the network outside a loopback-only namespace.
*/
inline void buildConsole (Console& c)
{
    auto& mixer = c.mixer;
    const auto voice = mixer.addChannel (ChannelKind::Input, "Voce");
    const auto synth = mixer.addChannel (ChannelKind::Input, "Synth");
    const auto keys = mixer.addChannel (ChannelKind::Input, "Clape");
    const auto reverb = mixer.addChannel (ChannelKind::Bus, "Reverb");
    const auto drums = mixer.addChannel (ChannelKind::Group, juce::String::fromUTF8 ("Tobe \xf0\x9f\xa5\x81"));

    mixer.setInput (voice, stereoInput (2));
    mixer.setInput (synth, monoInput (3));
    mixer.setInput (keys, { InputSource::loopback, 0, true });
    mixer.setOutput (voice, toChannel (drums));
    mixer.setOutput (reverb, toHardware (2));
    mixer.setOutput (keys, noOutput());
    mixer.setMidiInput (synth, { true, 2, keys });
    mixer.findChannel (synth)->midiToOutputs = true;

    const auto wet = mixer.addSend (voice, reverb);
    mixer.addSend (voice, reverb);
    mixer.addSend (synth, drums);

    for (auto& s : mixer.findChannel (voice)->sends)
        if (s.id == wet)
        {
            s.rt->gain = 0.25f;
            s.rt->enabled = false;
        }

    auto& voiceRt = *mixer.findChannel (voice)->rt;
    voiceRt.gain = 0.5f;
    voiceRt.recordArm = true;
    mixer.findChannel (synth)->rt->gain = 0.0f;
    voiceRt.solo = true;
    mixer.findChannel (keys)->rt->mute = true;
    mixer.updateSoloState();

    auto& masterRt = *c.master().rt;
    masterRt.gain = 0.8f;
    masterRt.limiterOn = false;
    mixer.rebuild();

    c.learn.setBindings ({ { true, 3, 7, { MidiLearnTarget::ChannelVolume, voice }, 99 },
                           { false, 10, 36, { MidiLearnTarget::Play, {} }, 0 },
                           { true, 1, 20, { MidiLearnTarget::ChannelSolo, reverb }, 0 } });

    auto& e = c.engine;
    e.tempo = 133.5;
    e.numerator = 7;
    e.denominator = 8;
    e.metronomeEnabled = true;
    e.metronomeLevel = 0.75f;
    e.countInBars = 2;
    e.punchEnabled = true;
    e.punchIn = 4.0;
    e.punchOut = 12.5;
    e.followMidiClock = true;
    e.sendMidiClock = false;
    e.midiOutputHub.setDeviceEnabled ("out-b", true);
    e.midiOutputHub.setDeviceEnabled ("out-a", true);
    e.linkSync.setStartStopSync (true);
    c.recorder.format = Recorder::flac;
}

/** Runs both consoles' engines on the same input and compares every output sample. A gain read back from decibels
    may differ from the one written in its last bit, so samples may too.
*/
inline void expectSameSound (Console& a, Console& b)
{
    std::vector<float> loudest (a.harness.device.outputs.size());

    for (int block = 0; block < 8; ++block)
    {
        for (auto* console : { &a, &b })
            for (size_t ch = 0; ch < console->harness.device.inputs.size(); ++ch)
                for (size_t i = 0; i < 256; ++i)
                    console->harness.device.inputs[ch][i] = std::sin ((float) (block * 256 + (int) i) * 0.01f
                                                                      * (float) (ch + 1)) * 0.5f;

        a.harness.render (256);
        b.harness.render (256);

        for (size_t ch = 0; ch < a.harness.device.outputs.size(); ++ch)
            for (size_t i = 0; i < 256; ++i)
            {
                ASSERT_NEAR (a.harness.device.outputs[ch][i], b.harness.device.outputs[ch][i], 1.0e-6f)
                    << "block " << block << ", output " << ch << ", sample " << i;
                loudest[ch] = std::max (loudest[ch], std::abs (a.harness.device.outputs[ch][i]));
            }
    }

    // The master's pair and the bus's own pair carry sound; the others have nothing routed to them.
    EXPECT_GT (loudest[0], 0.05f);
    EXPECT_GT (loudest[2], 0.05f);
}
} // namespace mornaly::test
