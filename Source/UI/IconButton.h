#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace mornaly
{

/*  A round button drawing one glyph: the transport's, the menu, add and full-screen buttons. The name is the
    component's name and is never drawn. A popup click (right button, or Ctrl with the left) runs onRightClick instead
    of pressing the button, when that callback is set.

    Message thread only.
*/
class IconButton final : public juce::Button
{
public:
    enum Kind : int
    {
        Rewind = 0,
        Play = 1,
        Record = 2,
        Metronome = 3,
        Menu = 4,
        Plus = 5,
        FullScreen = 6
    };

    IconButton (const juce::String& name, Kind kind);
    ~IconButton() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void paintButton (juce::Graphics& g, bool highlighted, bool down) override;

    juce::Colour onColour;
    std::function<void()> onRightClick;
    Kind kind;

private:
    bool gestureWasPopup = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (IconButton)
};

} // namespace mornaly
