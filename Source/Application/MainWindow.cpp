#include "MainWindow.h"

#include "UI/Theme.h"

namespace mornaly
{

MainWindow::MainWindow (const juce::String& title, std::unique_ptr<juce::Component> content)
    : juce::DocumentWindow (title, theme::background, juce::DocumentWindow::allButtons)
{
    setUsingNativeTitleBar (true);
    setContentOwned (content.release(), true);
    setResizable (true, false);
    setResizeLimits (minWidth, minHeight, maxSize, maxSize);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
}

MainWindow::~MainWindow()
{
    clearContentComponent();
}

void MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

} // namespace mornaly
