#include "MainWindow.h"

#include "UI/Theme.h"
#include "UI/WindowManagerEchoes.h"

namespace mornaly
{

MainWindow::MainWindow (const juce::String& title, std::unique_ptr<juce::Component> content)
    : juce::DocumentWindow (title, theme::background, juce::DocumentWindow::allButtons, false)
{
    // Built off the desktop and put there once, finished: the title bar and the resizing each make a new X window
    // of a window that is on the desktop already, and JUCE maps each one as it makes it. The window manager would
    // frame a small window that goes again at once, and a program watching the screen could take it for this one.
    setUsingNativeTitleBar (true);
    setContentOwned (content.release(), true);
    setResizable (true, false);
    setResizeLimits (minWidth, minHeight, maxSize, maxSize);
    centreWithSize (getWidth(), getHeight());

    WindowManagerEchoes::install();
    addToDesktop();
    setVisible (true);
}

MainWindow::~MainWindow()
{
    // Full screen is left while the window still exists: the desktop must not keep a window that is being deleted.
    if (juce::Desktop::getInstance().getKioskModeComponent() == this)
        juce::Desktop::getInstance().setKioskModeComponent (nullptr);

    clearContentComponent();
}

void MainWindow::focusGained (FocusChangeType)
{
    if (auto* content = getContentComponent(); content != nullptr && content->getWantsKeyboardFocus())
        content->grabKeyboardFocus();
}

void MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

} // namespace mornaly
