#include <gtest/gtest.h>

#include "Support/TestDisplay.h"
#include "UI/MainComponent.h"
#include "UI/TopBarModel.h"

#include "Application/RunningApp.h"

#include <algorithm>
#include <optional>

/*  The audio settings dialog of the real program on this build's JACK test server, driven by real input on the private
    display: the application menu opened from its button in the top bar, the dialog chosen from it by keyboard, the
    device type chosen in the framework's selector, the dialog closed with Escape.
*/
namespace mornaly::test
{
namespace
{

/** The device type and output device that a saved device setup names; empty texts when there is none. */
std::pair<juce::String, juce::String> savedDevice (const juce::File& file)
{
    const auto xml = juce::parseXML (file);

    if (xml == nullptr)
        return {};

    return { xml->getStringAttribute ("deviceType"), xml->getStringAttribute ("audioOutputDeviceName") };
}

/** The JACK ports of the server that CTest names in JACK_DEFAULT_SERVER; none when jack_lsp failed, as its client
    may when the server is slow to answer on a busy machine.
*/
std::optional<juce::StringArray> jackPorts()
{
    bool listed = false;
    const auto text = runInputTool ({ "jack_lsp" }, &listed);

    if (! listed)
        return std::nullopt;

    return juce::StringArray::fromLines (text.trim());
}

/** True when jack_lsp answered and the program's JACK client has ports (or, with present false, has none). */
bool programHasJackPorts (bool present = true)
{
    const auto ports = jackPorts();

    if (! ports.has_value())
        return false;

    const auto found = std::any_of (ports->begin(), ports->end(),
                                    [] (const juce::String& port) { return port.startsWith ("JUCEJack:"); });
    return found == present;
}

juce::String describePorts()
{
    const auto ports = jackPorts();
    return ports.has_value() ? ports->joinIntoString (" ") : juce::String ("(jack_lsp failed)");
}

TEST (JackAudioSettings, TheDialogOfTheRealProgramSwitchesToTheJackDeviceAndSavesItsChoice)
{
    ASSERT_EQ (TestDisplay::start(), "");
    XConnection x;
    ASSERT_NE (x.display, nullptr);

    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("audio-settings");
    home.deleteRecursively();
    RunningApp app (home);
    ASSERT_GT (app.pid, 0);
    const auto deviceFile = app.appData().getChildFile ("AudioDevice.xml");

    // True once the condition has been seen to hold: one that only held for a moment is not asked again.
    const auto waitUntil = [&] (const std::function<bool()>& done, int timeoutMs)
    {
        return app.waitWhileRunning (done, timeoutMs, 50);
    };

    const auto windowTitled = [&] (const juce::String& title) -> ::Window
    {
        for (const auto& [window, name] : windowsOf (x, app.pid))
            if (name == title)
                return window;

        return 0;
    };

    // Each check looks for a window again: the one found first may be gone by the next.
    ::Window main = 0;
    ASSERT_TRUE (waitUntil ([&] { return (main = x.findWindowOf (app.pid)) != 0; }, 120000)) << app.log();
    ASSERT_TRUE (waitUntil ([&]
    {
        main = x.findWindowOf (app.pid);
        return main != 0 && x.sizeOf (main) == juce::Rectangle<int> (1280, 800);
    }, 20000)) << x.sizeOf (main).toString();

    // On a fresh start the only type with devices is JACK's: the program opens its device.
    ASSERT_TRUE (waitUntil ([&] { return programHasJackPorts(); }, 30000)) << describePorts();

    // The window is mapped before its content first paints: wait for the console to show.
    ASSERT_TRUE (waitUntil ([&]
    {
        const auto shot = x.screenshot();
        return shot.isValid() && shot.getPixelAt (640, 400) != juce::Colours::black;
    }, 30000));

    // The menu button sits at the right end of the top bar; the audio settings are the second item of the menu.
    const auto topBar = computeMainLayout (1280, 800, false, true).topBar;
    const auto menuButton = topbar::layoutFor (topBar.getWidth(), topBar.getHeight()).menu + topBar.getPosition();
    const auto windowsBefore = windowsOf (x, app.pid).size();
    ASSERT_TRUE (clickInWindow (main, menuButton.getCentre()));
    ASSERT_TRUE (waitUntil ([&] { return windowsOf (x, app.pid).size() > windowsBefore; }, 20000))
        << "the application menu did not open";
    keepScreenshot (x.screenshot(), "audio-settings-real-binary-menu");
    ASSERT_TRUE (pressKeys ({ "Down", "Down", "Return" }));

    ::Window dialog = 0;
    ASSERT_TRUE (waitUntil ([&] { return (dialog = windowTitled ("Setari audio")) != 0; }, 20000))
        << "no audio settings dialog";
    ASSERT_TRUE (waitUntil ([&]
    {
        dialog = windowTitled ("Setari audio");
        return dialog != 0 && x.sizeOf (dialog).getWidth() >= 520 && x.sizeOf (dialog).getHeight() >= 460;
    }, 20000)) << x.sizeOf (dialog).toString();
    std::this_thread::sleep_for (std::chrono::milliseconds (300));   // the first paint, for the picture only
    EXPECT_TRUE (keepScreenshot (x.screenshot(), "audio-settings-real-binary-jack"));

    // The framework's type selector: 35 % from the left, 15 pixels down, 24 high. Its list opens with the current
    // type highlighted; ALSA is above JACK and has no device here.
    const juce::Point<int> typeSelector { 520 * 35 / 100 + 520 * 60 / 200, 15 + 12 };
    // The list is a window of its own. Each click waits for the last list to have gone, and is given again when the
    // list does not come: a click that lands while the dialog is still busy with the last choice is lost. The pointer
    // comes to the selector from below each time, as a user's hand would, not resting where the last click left it.
    const auto withDialog = windowsOf (x, app.pid).size();
    const auto choose = [&] (const char* key)
    {
        if (! waitUntil ([&] { return windowsOf (x, app.pid).size() <= withDialog; }, 20000))
            return false;

        for (int attempt = 0; attempt < 3; ++attempt)
        {
            bool moved = false;
            runInputTool ({ "xdotool", "mousemove", "--window", juce::String ((juce::int64) dialog),
                            juce::String (typeSelector.x), juce::String (typeSelector.y + 150), "sleep", "0.2" }, &moved);

            if (moved && clickInWindow (dialog, typeSelector)
                && waitUntil ([&] { return windowsOf (x, app.pid).size() > withDialog; }, 10000))
                return pressKeys ({ key, "Return" });
        }

        return false;
    };

    ASSERT_TRUE (choose ("Up")) << "the device type list did not open; " << app.endText() << "\n" << app.log();
    ASSERT_TRUE (waitUntil ([&] { return savedDevice (deviceFile).first == "ALSA"; }, 30000))
        << deviceFile.loadFileAsString();
    EXPECT_TRUE (waitUntil ([&] { return programHasJackPorts (false); }, 30000))
        << "the JACK device stayed open";
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    keepScreenshot (x.screenshot(), "audio-settings-real-binary-alsa");

    ASSERT_TRUE (choose ("Down")) << "the device type list did not open; " << app.endText() << "\n" << app.log();
    ASSERT_TRUE (waitUntil ([&] { return programHasJackPorts(); }, 30000))
        << "choosing JACK did not open its device: " << describePorts();
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_TRUE (keepScreenshot (x.screenshot(), "audio-settings-real-binary-jack-chosen"));

    // Escape closes the dialog, which writes the device setup once more.
    deviceFile.deleteFile();
    ASSERT_TRUE (pressKeys ({ "Escape" }));
    ASSERT_TRUE (waitUntil ([&] { return windowTitled ("Setari audio") == 0; }, 20000)) << "the dialog stayed open";
    ASSERT_TRUE (waitUntil ([&] { return deviceFile.existsAsFile(); }, 20000)) << "closing wrote no device setup";
    const auto [type, output] = savedDevice (deviceFile);
    EXPECT_EQ (type, "JACK") << deviceFile.loadFileAsString();
    EXPECT_TRUE (output.isNotEmpty()) << deviceFile.loadFileAsString();

    // A close request ends the program cleanly, with its JACK client gone.
    x.requestClose (main);
    ASSERT_TRUE (app.endsWithin (60000)) << app.log();
    EXPECT_TRUE (WIFEXITED (app.status)) << "ended by signal " << WTERMSIG (app.status);
    EXPECT_EQ (WEXITSTATUS (app.status), 0) << app.log();

    // The server takes an ended client's ports away in its own time.
    bool portsGone = false;

    for (const auto end = juce::Time::getMillisecondCounter() + 20000u;
         ! (portsGone = programHasJackPorts (false)) && juce::Time::getMillisecondCounter() < end;)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));

    EXPECT_TRUE (portsGone) << describePorts();
}

} // namespace
} // namespace mornaly::test
