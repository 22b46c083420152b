#include "MainSurface.h"

#include "AudioEngine/AudioEngine.h"
#include "Support/JucePrinters.h"
#include "Support/OwnJackServer.h"
#include "UiTestSupport.h"

#include <cstdlib>

// The main component over a real JACK device whose server goes away.
namespace mornaly::test
{
namespace
{

TEST (JackMainComponent, AServerThatStopsIsShownOnceAsADeviceErrorThatLeavesLaterNoticesAlone)
{
    const auto* buildServer = std::getenv ("JACK_DEFAULT_SERVER");
    OwnJackServer server (juce::String (buildServer != nullptr ? buildServer : "mornaly-test") + "-ui");
    ASSERT_TRUE (server.start()) << server.log.loadFileAsString();
    const ScopedDefaultServer useIt (server.name);

    Surface s;
    auto& main = *s.main;
    auto& engine = s.console.engine;
    engine.initialiseDevice();
    engine.deviceManager.setCurrentAudioDeviceType ("JACK", true);
    auto* device = engine.deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr) << "no JACK device on " << server.name;
    ASSERT_TRUE (device->isOpen());
    const auto deviceName = device->getName();
    const auto errorText = "Dispozitivul audio s-a oprit: " + deviceName;

    ASSERT_TRUE (pumpMessagesUntil ([&] { return engine.callbackCount.load() > 20u; }, 10000));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return main.statusText.contains ("48000 Hz"); }, 10000)) << main.statusText;
    main.showMessage ("", false);
    pumpMessagesFor (100);
    EXPECT_TRUE (main.notice.text.isEmpty()) << main.notice.text;

    // The server goes: the main component's timer finds the engine's error and shows it.
    server.stop();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return main.notice.text.isNotEmpty(); }, 5000));
    EXPECT_EQ (main.notice.text, errorText);
    EXPECT_TRUE (main.notice.isError);
    EXPECT_TRUE (main.statusText.contains ("Niciun dispozitiv audio")) << main.statusText;
    EXPECT_TRUE (keepScreenshot (main.createComponentSnapshot (main.getLocalBounds()), "main-device-stopped"));

    // While the device stays lost, the error is not shown again: a later notice stays up its full time, and once it
    // has gone the bottom row goes back to the status line.
    main.showMessage ("Sesiune salvata: concert.mornaly", false);
    s.now += Notice::noticeDuration - 1;
    pumpMessagesFor (500);
    EXPECT_EQ (main.notice.text, "Sesiune salvata: concert.mornaly");
    s.now += 2;
    pumpMessagesFor (500);
    EXPECT_TRUE (main.notice.text.isEmpty()) << main.notice.text;
    EXPECT_TRUE (engine.isDeviceLost());
    EXPECT_EQ (engine.getLastError(), errorText);
}

} // namespace
} // namespace mornaly::test
