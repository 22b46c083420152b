#include <gtest/gtest.h>

#include "Application/Presets.h"
#include "Application/SessionFormat.h"
#include "Support/AudioThreadProbe.h"
#include "Support/SessionConsole.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"

#include <atomic>
#include <chrono>
#include <thread>

// A plug-in parameter changed while no audio runs (no device, or one that went away) must be in the saved session:
// the project's VST3 test plug-in, hosted as the application hosts it, saved and loaded into a second console.

namespace mornaly
{
namespace
{
    namespace plugins = test::plugins;

    float gainOf (const PluginInsert& insert)
    {
        auto* parameter = test::findParameter (*insert.instance, "Gain");
        return parameter != nullptr ? parameter->getValue() * 2.0f : -1.0f;
    }

    /** Runs the console's engine as a device would, block after block on a thread of its own marked as the audio
        thread, for the lifetime of the object.
    */
    class RunningDevice
    {
    public:
        explicit RunningDevice (test::Console& c) : console (c)
        {
            console.engine.deviceRunning = true;
            thread = std::thread ([this]
            {
                const test::AudioThreadProbe::Scope audioThread;

                while (! stopping)
                    console.harness.render (256);
            });

            // Every plug-in has taken the current plan before the test goes on.
            const auto start = console.engine.callbackCount.load();
            while (console.engine.callbacksSince (start) < 4)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        ~RunningDevice()
        {
            stopping = true;
            thread.join();
            console.engine.deviceRunning = false;
        }

    private:
        test::Console& console;
        std::atomic<bool> stopping { false };
        std::thread thread;
    };

    SlotId insertFake (test::Console& c, ChannelId channel, const juce::PluginDescription& description)
    {
        SlotId slot;
        c.host.insertPlugin (channel, description, -1, [&slot] (SlotId s, const juce::String&) { slot = s; });
        EXPECT_TRUE (test::pumpMessagesUntil ([&slot] { return ! slot.isNone(); }));
        return slot;
    }
}

TEST (SessionPluginParameters, AnEditMadeWhileNoAudioRunsIsSavedAndSoundsAsEdited)
{
    // A JUCE-built plug-in takes an edit on the message thread only while it believes the transport stopped; after
    // blocks of a playing transport it waits for its next block, as other plug-ins always do.
    struct Case { const char* name; bool playedBefore; };
    const Case cases[] { { "a plug-in that never processed", false },
                         { "a plug-in whose device went away while the transport played", true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        test::Console original;
        const auto voice = original.mixer.addChannel (ChannelKind::Input, "Voce");
        original.mixer.setInput (voice, test::stereoInput (0));
        const auto slot = original.insertTestPlugin (voice, plugins::gain);
        ASSERT_FALSE (slot.isNone());
        auto& insert = *original.host.findSlot (slot)->insert;

        if (c.playedBefore)
        {
            original.engine.playRequested = true;

            for (int block = 0; block < 4; ++block)
                original.harness.render (256);
        }

        // From here on no block runs: the edit has no audio thread to take it to the plug-in.
        test::setTestPluginGain (*insert.instance, 0.25f);
        EXPECT_FLOAT_EQ (gainOf (insert), 0.25f);

        const auto file = test::sessionsFolder().getChildFile ("Edited.mornaly");
        ASSERT_TRUE (Session::writeJson (file, original.session.captureSession()));

        test::Console restored;
        restored.listTestPlugins ({ plugins::gain });
        const auto result = restored.start (file);
        ASSERT_TRUE (test::pumpMessagesUntil ([&] { return result->calls > 0; }, 60000));
        EXPECT_TRUE (result->ok);
        EXPECT_EQ (result->messages, juce::StringArray());

        const auto* restoredVoice = restored.named ("Voce");
        ASSERT_NE (restoredVoice, nullptr);
        ASSERT_EQ (restoredVoice->inserts.size(), 1u);
        const auto* restoredSlot = restored.host.findSlot (restoredVoice->inserts[0].slot);
        ASSERT_NE (restoredSlot, nullptr);
        EXPECT_NEAR (gainOf (*restoredSlot->insert), 0.25f, 1.0e-6f);

        // The restored console sounds as edited: a steady 0.5 on both inputs comes out at 0.5 x 0.25.
        auto& device = restored.harness.device;

        for (size_t input = 0; input < 2; ++input)
            std::fill (device.inputs[input].begin(), device.inputs[input].end(), 0.5f);

        for (int block = 0; block < 4; ++block)
            restored.harness.render (256);

        for (size_t output = 0; output < 2; ++output)
            for (size_t i = 0; i < 256; ++i)
                ASSERT_NEAR (device.outputs[output][i], 0.125f, 1.0e-6f) << "output " << output << ", sample " << i;
    }
}

TEST (SessionPluginParameters, ASaveWhileADeviceRunsLeavesThePluginsToTheAudioThreadWhichCarriesTheEdits)
{
    test::Console original;
    const auto voice = original.mixer.addChannel (ChannelKind::Input, "Voce");
    original.mixer.setInput (voice, test::stereoInput (0));
    const auto running = original.insertTestPlugin (voice, plugins::gain);
    const auto bypassed = original.insertTestPlugin (voice, plugins::gain);
    original.host.findSlot (bypassed)->insert->bypassed = true;

    // A heavy plug-in: every block it processes takes 2 ms, so that one run on the message thread under its
    // processing lock keeps the audio thread waiting for it.
    const test::FakePluginSpec heavySpec { "Heavy" };
    const auto heavySlot = insertFake (original, voice, original.fake->add (heavySpec));
    ASSERT_FALSE (heavySlot.isNone());
    auto& heavy = dynamic_cast<test::FakePluginInstance&> (*original.host.findSlot (heavySlot)->insert->instance);
    std::atomic<int> runOnMessageThread { 0 };

    heavy.onProcess = [&] (juce::AudioBuffer<float>&, juce::MidiBuffer&)
    {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++runOnMessageThread;

        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    };

    const auto file = test::sessionsFolder().getChildFile ("Running.mornaly");
    const auto preset = test::sessionsFolder().getChildFile ("Running.mornalypreset");

    {
        const RunningDevice device (original);
        test::AudioThreadProbe::reset();

        test::setTestPluginGain (*original.host.findSlot (running)->insert->instance, 0.25f);
        test::setTestPluginGain (*original.host.findSlot (bypassed)->insert->instance, 0.75f);

        ASSERT_TRUE (Session::writeJson (file, original.session.captureSession()));
        ASSERT_TRUE (presets::savePluginPreset (original.host, running, preset).ok);
    }

    EXPECT_EQ (test::AudioThreadProbe::waits(), 0);
    EXPECT_EQ (runOnMessageThread.load(), 0);

    // Both edits are saved: the one the audio thread carried and the one to the plug-in it does not run.
    test::Console restored;
    restored.listTestPlugins ({ plugins::gain });
    restored.fake->add (heavySpec);
    const auto result = restored.start (file);
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return result->calls > 0; }, 60000));
    EXPECT_TRUE (result->ok);
    EXPECT_EQ (result->messages, juce::StringArray());

    const auto* restoredVoice = restored.named ("Voce");
    ASSERT_NE (restoredVoice, nullptr);
    ASSERT_EQ (restoredVoice->inserts.size(), 3u);
    EXPECT_NEAR (gainOf (*restored.host.findSlot (restoredVoice->inserts[0].slot)->insert), 0.25f, 1.0e-6f);
    EXPECT_NEAR (gainOf (*restored.host.findSlot (restoredVoice->inserts[1].slot)->insert), 0.75f, 1.0e-6f);

    const auto presetDocument = presets::readDocument (preset);
    juce::MemoryBlock presetState;
    ASSERT_TRUE (sessionFormat::decodeState (presetDocument["state"].toString(), presetState));
    auto& target = *restored.host.findSlot (restoredVoice->inserts[1].slot)->insert;
    target.instance->setStateInformation (presetState.getData(), (int) presetState.getSize());
    EXPECT_NEAR (gainOf (target), 0.25f, 1.0e-6f);
}

} // namespace mornaly
