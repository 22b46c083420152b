#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace mornaly
{

/*  A rounded text button, optionally a toggle: the strips' buttons, the menu buttons, the bottom row and the routing
    view's buttons. A popup click (right button, or Ctrl with the left) runs onRightClick instead of pressing the
    button, when that callback is set.

    Message thread only.
*/
class PillButton final : public juce::Button
{
public:
    /** The text is also the button's name. */
    explicit PillButton (const juce::String& text);
    ~PillButton() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void paintButton (juce::Graphics& g, bool highlighted, bool down) override;

    juce::Colour onColour;
    juce::Colour offColour;
    juce::Justification justification = juce::Justification::centred;
    float fontSize = 13.0f;
    bool bold = false;
    bool dim = false;                       // text in the dim colour whatever the state
    std::function<void()> onRightClick;

private:
    bool gestureWasPopup = false;           // the current press ran onRightClick; its drag and release are ignored

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PillButton)
};

} // namespace mornaly
