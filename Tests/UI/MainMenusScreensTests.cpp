#include <gtest/gtest.h>

#include "MainSurface.h"
#include "UiTestSupport.h"
#include "XInput.h"

namespace mornaly::test
{
namespace
{

/*  The main component in a window of its own on the private X server, for the menus and dialogs that it opens. */
struct ShownSurface : Surface
{
    ShownSurface()
    {
        main->setTopLeftPosition (0, 0);
        main->addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
        main->setVisible (true);
        waitFor ([this] { return main->isShowing(); });
        waitFor ([] { return false; }, 300);
    }

    ~ShownSurface()
    {
        juce::PopupMenu::dismissAllActiveMenus();
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        waitFor ([] { return openPopupMenu() == nullptr; });
        pumpMessagesFor (50);
    }
};

TEST (MainMenusScreens, ApplicationMenuWithEachSubmenuOpen)
{
    ShownSurface s;
    s.console.engine.midiOutputHub.setDeviceEnabled ("out-a", true);
    s.console.manager.knownList.addToBlacklist ("/plugins/Crashing.vst3");

    // Opened by a real click, as the menu closes itself in a process that is not in the foreground.
    ASSERT_TRUE (clickOn (s.main->topBar.menuButton));
    auto* menu = waitForPopupMenu();
    ASSERT_NE (menu, nullptr);
    EXPECT_TRUE (grabScreen (screensFolder(), "app-menu"));

    // Rows of the root menu, separators included: the submenus' titles are rows 0, 11, 12 and 13.
    const auto rows = popupRows (*menu);
    ASSERT_EQ (rows.size(), 16);

    for (const auto& [row, name] : std::vector<std::pair<int, const char*>> {
             { 0, "app-menu-session" }, { 11, "app-menu-midi" }, { 12, "app-menu-recording" }, { 13, "app-menu-link" } })
    {
        SCOPED_TRACE (name);
        const auto centre = rows[row]->getScreenBounds().getCentre();
        ASSERT_TRUE (runTool ({ "xdotool", "mousemove", "--sync", juce::String (centre.x), juce::String (centre.y) }));
        ASSERT_TRUE (waitFor ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 1
                                          || juce::Desktop::getInstance().getNumComponents() > 2; }, 3000));
        waitFor ([] { return false; }, 500);   // the submenu opens after a short hover, then paints
        EXPECT_TRUE (grabScreen (screensFolder(), name));
    }
}

TEST (MainMenusScreens, AudioSettingsDialog)
{
    ShownSurface s;
    s.main->showAudioSettings();

    juce::DialogWindow* dialog = nullptr;
    ASSERT_TRUE (waitFor ([&]
    {
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* d = dynamic_cast<juce::DialogWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                if (d->isShowing())
                    dialog = d;

        return dialog != nullptr;
    }));

    waitFor ([] { return false; }, 300);
    EXPECT_EQ (dialog->getName(), "Setari audio");
    EXPECT_TRUE (keepScreenshot (dialog->createComponentSnapshot (dialog->getLocalBounds()), "audio-settings"));
    EXPECT_TRUE (grabScreen (screensFolder(), "audio-settings-screen"));

    // Closing it deletes it (and its panel, which writes the device settings).
    const juce::Component::SafePointer<juce::Component> watch (dialog);
    dialog->exitModalState (0);
    ASSERT_TRUE (waitFor ([&] { return watch == nullptr; }));
}

} // namespace
} // namespace mornaly::test
