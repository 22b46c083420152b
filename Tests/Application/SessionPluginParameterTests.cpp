#include <gtest/gtest.h>

#include "Support/SessionConsole.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"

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

} // namespace mornaly
