#pragma once

#include "UI/PendingWindowEvents.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace mornaly
{

/*  The console's one window: titled with the application's name, the theme's background, the native title bar with
    all three buttons, resizable between 640 x 520 and 16384 x 16384 without a corner handle, centred at its content's
    size. Closing it asks the application to quit.

    Message thread only.
*/
class MainWindow final : public juce::DocumentWindow
{
public:
    MainWindow (const juce::String& title, std::unique_ptr<juce::Component> content);
    ~MainWindow() override;

    void closeButtonPressed() override;

    /** The window takes the keyboard focus when it becomes active: it hands it on to its content, whose keys would
        otherwise do nothing until the user clicks into the window.
    */
    void focusGained (FocusChangeType) override;

    static constexpr int minWidth = 640, minHeight = 520, maxSize = 16384;

private:
    PendingWindowEvents pendingEvents { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};

} // namespace mornaly
