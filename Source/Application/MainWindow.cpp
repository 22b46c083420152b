#include "MainWindow.h"

#include "UI/Theme.h"
#include "UI/WindowManagerEchoes.h"

namespace mornaly
{

MainWindow::MainWindow (const juce::String& title, std::unique_ptr<juce::Component> content)
    : juce::DocumentWindow (title, theme::background, juce::DocumentWindow::allButtons)
{
    setUsingNativeTitleBar (true);
    WindowManagerEchoes::install();
    setContentOwned (content.release(), true);
    setResizable (true, false);
    setResizeLimits (minWidth, minHeight, maxSize, maxSize);
    centreWithSize (getWidth(), getHeight());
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
