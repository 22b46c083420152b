#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace mornaly
{

/*  The top-level window that shows one hosted plug-in's editor: the plug-in's own, or the generic parameter editor
    when it has none. Owned by the plug-in's slot in PluginHost, which alone deletes it; the close button only tells
    the host, through onClose, which then deletes the window from a posted message.

    Message thread only.
*/
class PluginWindow final : public juce::DocumentWindow
{
public:
    static constexpr juce::uint32 backgroundColour = 0xff1c1d20;

    // Resize limits of the generic editor and of a plug-in editor without a constrainer.
    static constexpr int defaultMinWidth = 320, defaultMinHeight = 200, maxSize = 16384;

    // The smallest limits a plug-in's own constrainer may set.
    static constexpr int smallestMinWidth = 160, smallestMinHeight = 80;

    /** A window with the native title bar, minimise and close buttons, not yet on the desktop. */
    explicit PluginWindow (const juce::String& title);

    /** Deletes the editor first, then the window. */
    ~PluginWindow() override;

    /** Puts the plug-in's own editor, or a generic one, into the window; sizes the window and sets its resize
        limits, centred on the screen; then adds it to the desktop, not yet visible. Once per window. The plug-in must
        outlive the window.
    */
    void setEditorFor (juce::AudioPluginInstance& plugin);

    /** The size a generic editor of the given size is given: at least 480 wide and between 200 and 640 high. */
    static juce::Rectangle<int> genericEditorSize (int width, int height);

    void closeButtonPressed() override;

    std::function<void()> onClose;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginWindow)
};

} // namespace mornaly
