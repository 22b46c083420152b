#include <gtest/gtest.h>

#include "AudioEngine/AudioEngine.h"
#include "Support/MessageLoop.h"

// Runs against the JACK server (dummy driver) that the test run starts: see Tests/Support/jack-server.
namespace mornaly
{

TEST (JackDevice, TheEngineOpensJackRunsItsCallbackAndShutsDownWithinTheHandshake)
{
    auto engine = std::make_unique<AudioEngine>();
    engine->initialiseDevice();

    auto& manager = engine->deviceManager;
    manager.setCurrentAudioDeviceType ("JACK", true);

    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr) << "no JACK device: is the test server running? " << manager.getCurrentAudioDeviceType();
    EXPECT_EQ (device->getTypeName(), "JACK");
    ASSERT_TRUE (device->isOpen());
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return engine->callbackCount.load() > 20u; }, 10000))
        << "the JACK callback did not run";

    const auto info = engine->getDeviceInfo();
    EXPECT_TRUE (info.open);
    EXPECT_EQ (info.typeName, "JACK");
    EXPECT_EQ (info.sampleRate, 48000.0);
    EXPECT_EQ (info.bufferSize, 256);
    EXPECT_EQ (engine->sampleRate, 48000.0);
    EXPECT_TRUE (engine->deviceRunning.load());

    // About 187 callbacks a second: the two-block handshake ends by the callbacks, not by its limit (given a long
    // one here, since a loaded machine may hold the server back).
    const auto countBefore = engine->callbackCount.load();
    engine->waitForTwoCallbacks (10000);
    EXPECT_GE (engine->callbacksSince (countBefore), 2u);

    // The destructor waits in the same way, at most 200 ms, and then closes the device.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    engine.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 200.0 + 1500.0)
        << "the handshake's limit, then closing the device";
}

} // namespace mornaly
