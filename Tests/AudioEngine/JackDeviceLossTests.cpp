#include <gtest/gtest.h>

#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/JackDeviceType.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/MixerHarness.h"
#include "Support/OwnJackServer.h"

#include <atomic>
#include <cstdlib>

// Losing the JACK server under a running engine. The test stops and restarts a server of its own (dummy driver), named
// after this build's test server, so that the other device tests never see their server go away.
namespace mornaly
{
namespace
{
    using test::OwnJackServer;
    using test::ScopedDefaultServer;

    /** An insert that counts the blocks it processes. */
    struct CountingInsert final : InsertProcessor
    {
        void process (float* const*, int32_t, int32_t, const InsertContext&) override { calls.fetch_add (1); }
        int32_t getLatencySamples() const override { return 0; }
        ChannelPair getAuxOutput (int32_t) const override { return {}; }

        std::atomic<int> calls { 0 };
    };
}

TEST (JackDeviceLoss, ALostServerIsReportedWithinASecondAndAnEarlyReopenFails)
{
    const auto* buildServer = std::getenv ("JACK_DEFAULT_SERVER");
    OwnJackServer server (juce::String (buildServer != nullptr ? buildServer : "mornaly-test") + "-loss");
    ASSERT_TRUE (server.start()) << server.log.loadFileAsString();
    const ScopedDefaultServer useIt (server.name);

    auto harness = std::make_unique<test::MixerHarness>();
    auto& engine = harness->engine;
    auto& mixer = harness->mixer;

    const auto counting = std::make_shared<CountingInsert>();
    mixer.findChannel (mixer.masterId)->inserts.push_back ({ SlotId (mixer.nextSlotId.fetch_add (1)), counting, {}, {} });
    mixer.rebuild();

    engine.initialiseDevice();
    engine.deviceManager.setCurrentAudioDeviceType ("JACK", true);
    auto* device = engine.deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr) << "no JACK device on " << server.name;
    ASSERT_TRUE (device->isOpen());
    const auto deviceName = device->getName();
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return counting->calls.load() > 20; }, 10000));

    // The server goes away: within a second the engine knows, says so, and has no open device.
    server.stop();
    const auto stoppedAt = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return engine.isDeviceLost(); }, 5000));
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - stoppedAt, 1000.0);
    EXPECT_EQ (engine.getLastError(), "Dispozitivul audio s-a oprit: " + deviceName);
    EXPECT_FALSE (engine.getDeviceInfo().open);
    EXPECT_FALSE (engine.deviceRunning.load());
    EXPECT_TRUE (engine.getInputChannelNames().isEmpty());

    // libjack may still call the device it shut down: it is kept, not freed.
    EXPECT_EQ (JackDeviceType::getNumKeptDevices(), 1);

    const auto callsWhenLost = counting->calls.load();
    test::pumpMessagesFor (300);
    EXPECT_EQ (counting->calls.load(), callsWhenLost);
    EXPECT_TRUE (engine.isDeviceLost());

    // Asked while the server is away, the reopen fails and the loss stands.
    EXPECT_NE (engine.reopenDevice(), juce::String());
    EXPECT_TRUE (engine.isDeviceLost());
    EXPECT_FALSE (engine.getDeviceInfo().open);

    // How the same engine opens its device again once it calls back is tested on the fake device: a JACK server
    // started again while this process still holds the client of the one that went away now and then hangs in its
    // start on a loaded machine, beyond the reach of any signal.
}

} // namespace mornaly
