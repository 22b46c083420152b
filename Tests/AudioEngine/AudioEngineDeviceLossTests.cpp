#include <gtest/gtest.h>

#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/JackDeviceType.h"
#include "Support/EngineHarness.h"
#include "Support/FakeAudioDevice.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"

#include <thread>

// Devices that stop without being asked to, through the fake device (the real JACK server's case is in
// JackDeviceLossTests.cpp).
namespace mornaly
{

TEST (AudioEngineDeviceLoss, ADeviceThatClosesItselfIsLostUntilReopenedButAStopAskedForIsNoLoss)
{
    test::FakeDeviceEngine f;
    ASSERT_EQ (f.initialise(), juce::String());
    ASSERT_NE (f.device(), nullptr);
    ASSERT_TRUE (f.device()->render (4));

    // Asked for on the message thread, as the settings and the program's end do: no loss.
    auto& manager = f.engine.deviceManager;
    const auto setup = manager.getAudioDeviceSetup();
    manager.closeAudioDevice();
    test::pumpMessagesFor (250);
    EXPECT_FALSE (f.engine.isDeviceLost());
    EXPECT_EQ (f.engine.getLastError(), juce::String());
    manager.restartLastAudioDevice();
    ASSERT_NE (f.device(), nullptr);
    ASSERT_TRUE (f.engine.deviceRunning.load());

    // Closed from a thread of its own, as a JACK device closes when its server goes away.
    std::thread ([device = f.device()] { device->close(); }).join();
    EXPECT_FALSE (f.engine.deviceRunning.load());
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return f.engine.isDeviceLost(); }, 1000));
    EXPECT_EQ (f.engine.getLastError(), "Dispozitivul audio s-a oprit: Fake Device");
    EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_FALSE (f.engine.getDeviceInfo().open);

    // Asking opens the same device again with the same settings.
    EXPECT_EQ (f.engine.initialiseDevice(), juce::String());
    EXPECT_FALSE (f.engine.isDeviceLost());
    EXPECT_EQ (f.engine.getLastError(), juce::String());
    ASSERT_NE (f.device(), nullptr);
    EXPECT_TRUE (f.engine.getDeviceInfo().open);
    EXPECT_EQ (manager.getAudioDeviceSetup(), setup);
    EXPECT_TRUE (f.device()->render (2));
}

TEST (AudioEngineDeviceLoss, ADeviceThatClosedItselfOutlivesTheManagersHoldOnItAndOneTheProgramClosedDoesNot)
{
    // The JACK type's way, over the fake device: a device that its server shut down is still called by libjack after
    // the engine has noticed the loss and the manager has let go of it.
    auto owned = std::make_unique<AudioEngine>();
    auto& engine = *owned;
    auto fakeType = std::make_unique<test::FakeAudioDeviceType>();
    const auto* const madeBy = fakeType.get();
    engine.deviceManager.addAudioDeviceType (std::make_unique<JackDeviceType> (std::move (fakeType)));
    ASSERT_EQ (engine.initialiseDevice(), juce::String());
    auto* device = test::FakeAudioDeviceType::getLiveDevice();
    ASSERT_NE (device, nullptr);
    ASSERT_TRUE (device->render (4));
    EXPECT_EQ (engine.deviceManager.getCurrentDeviceTypeObject()->getIndexOfDevice (
                   engine.deviceManager.getCurrentAudioDevice(), false), 0);

    std::thread ([device] { device->close(); }).join();
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return engine.isDeviceLost(); }, 1000));
    ASSERT_EQ (engine.deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (test::FakeAudioDeviceType::getLiveDevice(), device);
    EXPECT_EQ (JackDeviceType::getNumKeptDevices(), 1);

    // The library's second shutdown call, late, on its own thread.
    std::thread ([device] { device->close(); }).join();

    // Reopened, and then closed by the program: that device is freed as any other.
    EXPECT_EQ (engine.initialiseDevice(), juce::String());
    auto* reopened = test::FakeAudioDeviceType::getLiveDevice();
    ASSERT_NE (reopened, device);
    ASSERT_TRUE (reopened->render (2));
    engine.deviceManager.closeAudioDevice();
    EXPECT_EQ (test::FakeAudioDeviceType::getLiveDevice(), nullptr);
    EXPECT_EQ (JackDeviceType::getNumKeptDevices(), 1);

    // With the engine gone, the kept device may still call the type that made it: JUCE's JACK device reports to its
    // type a port update that was queued before its server shut down.
    owned.reset();
    EXPECT_EQ (madeBy->getDeviceNames (false), juce::StringArray ("Fake Device"));
}

TEST (AudioEngineDeviceLoss, ALossIsNoticedThoughTheDeviceStillSaysItIsOpenAfterItsStop)
{
    // JUCE's JACK device, when its server goes away, reports the stop first and marks itself closed afterwards, on the
    // server's thread; the engine's timer may look in between, more than once.
    test::FakeDeviceEngine f;
    ASSERT_EQ (f.initialise(), juce::String());
    ASSERT_TRUE (f.device()->render (4));

    juce::WaitableEvent stopped, mayClose;
    f.device()->whileClosing = [&] { stopped.signal(); mayClose.wait (10000); };
    std::thread server ([device = f.device()] { device->close(); });

    ASSERT_TRUE (stopped.wait (5000));
    test::pumpMessagesFor (350);   // several ticks of the engine's 10 Hz timer
    EXPECT_FALSE (f.engine.isDeviceLost()) << "not yet: the device says it is open";
    mayClose.signal();
    server.join();
    f.device()->whileClosing = nullptr;

    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return f.engine.isDeviceLost(); }, 1000));
    EXPECT_EQ (f.engine.getLastError(), "Dispozitivul audio s-a oprit: Fake Device");
    EXPECT_EQ (f.engine.deviceManager.getCurrentAudioDevice(), nullptr);
}

TEST (AudioEngineDeviceLoss, ARunningDeviceThatStopsCallingBackIsLostAndComesBackWhenItCallsAgain)
{
    test::FakeDeviceEngine f;
    ASSERT_EQ (f.initialise(), juce::String());
    ASSERT_TRUE (f.device()->render (4));

    // A device of a type that may rightly stay silent is never lost by silence.
    test::pumpMessagesFor (2300);
    EXPECT_FALSE (f.engine.isDeviceLost());

    // As ALSA devices fail.
    f.engine.typesLostBySilence.add ("Fake");
    EXPECT_TRUE (f.device()->render (1));

    // Well over a block but under the limit: still running.
    test::pumpMessagesFor (1200);
    EXPECT_FALSE (f.engine.isDeviceLost());
    EXPECT_TRUE (f.device()->render (1));

    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return f.engine.isDeviceLost(); }, 4000));
    EXPECT_EQ (f.engine.getLastError(), "Dispozitivul audio s-a oprit: Fake Device");
    EXPECT_FALSE (f.engine.getDeviceInfo().open);
    EXPECT_NE (f.device(), nullptr);

    // A stall that ends by itself (a suspended machine) ends its loss and its message.
    EXPECT_TRUE (f.device()->render (1));
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return ! f.engine.isDeviceLost(); }, 1000));
    EXPECT_EQ (f.engine.getLastError(), juce::String());
    EXPECT_TRUE (f.engine.getDeviceInfo().open);

    // Silent again, then reopened on request.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return f.engine.isDeviceLost(); }, 4000));
    EXPECT_EQ (f.engine.reopenDevice(), juce::String());
    EXPECT_FALSE (f.engine.isDeviceLost());
    ASSERT_NE (f.device(), nullptr);
    EXPECT_TRUE (f.device()->render (1));
}

} // namespace mornaly
