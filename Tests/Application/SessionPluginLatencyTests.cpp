#include <gtest/gtest.h>

#include "Support/SessionConsole.h"

#include <limits>

namespace mornaly
{

// The host tells about a plug-in whose latency it compensates only up to the limit; a session restore passes that on
// among its warnings, named after the plug-in.
TEST (SessionPluginLatency, APluginWhoseLatencyIsCompensatedOnlyUpToTheLimitIsNamedInTheWarnings)
{
    test::FakePluginSpec spec;
    spec.name = "Latent";
    spec.latencySamples = std::numeric_limits<int>::max();

    test::Console original;
    const auto voice = original.mixer.addChannel (ChannelKind::Input, "Voce");
    SlotId slot;
    original.host.insertPlugin (voice, original.fake->add (spec), -1, [&slot] (SlotId s, const juce::String&) { slot = s; });
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return ! slot.isNone(); }));

    const auto file = test::sessionsFolder().getChildFile ("Latent.mornaly");
    ASSERT_TRUE (Session::writeJson (file, original.session.captureSession()));

    test::Console restored;
    restored.fake->add (spec);
    const auto result = restored.start (file);
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return result->calls > 0; }));

    EXPECT_TRUE (result->ok);
    EXPECT_EQ (result->messages,
               juce::StringArray ("Latent: Latenta raportata de plugin (2147483647 esantioane) depaseste limita; "
                                  "se compenseaza doar 192000 esantioane."));
    ASSERT_EQ (restored.named ("Voce")->inserts.size(), 1u);
    EXPECT_EQ (restored.mixer.compensatedLatency, InsertProcessor::maxLatencySamples);
}

} // namespace mornaly
