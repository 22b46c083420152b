#include "PluginWindow.h"

#include <algorithm>

namespace mornaly
{

PluginWindow::PluginWindow (const juce::String& title)
    : juce::DocumentWindow (title, juce::Colour (backgroundColour), minimiseButton | closeButton, false)
{
    setUsingNativeTitleBar (true);
}

PluginWindow::~PluginWindow()
{
    // The editor refers to its plug-in and to this window; it goes before either.
    clearContentComponent();
}

juce::Rectangle<int> PluginWindow::genericEditorSize (int width, int height)
{
    return { std::max (width, 480), std::min (std::max (height, 200), 640) };
}

void PluginWindow::setEditorFor (juce::AudioPluginInstance& plugin)
{
    // A plug-in keeps one active editor, and that one may already sit in a window of someone else's: only a new
    // editor is shown here. Editors are created on the message thread alone, so nothing can slip in between.
    juce::AudioProcessorEditor* editor = nullptr;

    if (plugin.hasEditor() && plugin.getActiveEditor() == nullptr)
        editor = plugin.createEditorIfNeeded();

    const auto generic = editor == nullptr;

    if (generic)
    {
        editor = new juce::GenericAudioProcessorEditor (plugin);
        const auto size = genericEditorSize (editor->getWidth(), editor->getHeight());
        editor->setSize (size.getWidth(), size.getHeight());
    }

    setContentOwned (editor, true);

    // The native frame resizes the window; it gets no resize corner of its own.
    const auto resizable = generic || editor->isResizable();
    setResizable (resizable, false);

    if (! resizable)
    {
        // The framework gives every window default limits; a fixed editor keeps its own size, however small.
        setConstrainer (nullptr);
    }
    else
    {
        auto* editorConstrainer = generic ? nullptr : editor->getConstrainer();

        if (editorConstrainer == nullptr)
        {
            setResizeLimits (defaultMinWidth, defaultMinHeight, maxSize, maxSize);
        }
        else
        {
            const auto minWidth = std::max (editorConstrainer->getMinimumWidth(), smallestMinWidth);
            const auto minHeight = std::max (editorConstrainer->getMinimumHeight(), smallestMinHeight);
            setResizeLimits (minWidth, minHeight,
                             std::max (editorConstrainer->getMaximumWidth(), minWidth),
                             std::max (editorConstrainer->getMaximumHeight(), minHeight));
        }
    }

    centreWithSize (getWidth(), getHeight());

    if (auto* windowConstrainer = getConstrainer())
        windowConstrainer->checkComponentBounds (this);

    // Only now, finished: the title bar and each change of resizing make a new X window of a window on the desktop,
    // and JUCE maps every one as it makes it, each a moment's window for the window manager to frame.
    addToDesktop();
}

void PluginWindow::closeButtonPressed()
{
    if (onClose)
        onClose();
}

} // namespace mornaly
