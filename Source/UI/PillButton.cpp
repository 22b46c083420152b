/*
 * Paints a rounded text button and sorts each mouse gesture at its press: a popup click runs
 * onRightClick when that is set, and everything else goes to juce::Button. The decision stays in
 * gestureWasPopup until the release, so that no part of a popup gesture reaches the framework's
 * button.
 */
#include "PillButton.h"

#include "PopupClick.h"
#include "Theme.h"

namespace mornaly
{

PillButton::PillButton (const juce::String& buttonText)
    : juce::Button (buttonText), onColour (theme::accent), offColour (theme::panelRaised)
{
    setButtonText (buttonText);
}

PillButton::~PillButton()
{
    onRightClick = nullptr;
}

void PillButton::mouseDown (const juce::MouseEvent& e)
{
    // Decided anew at every press, so a flag left over from a gesture without a release cannot
    // swallow the next one.
    gestureWasPopup = isPopupClick (e.mods) && onRightClick != nullptr;

    if (gestureWasPopup)
    {
        onRightClick();
        return;
    }

    juce::Button::mouseDown (e);
}

// The framework's drag would mark the button pressed and its release would then click it.
void PillButton::mouseDrag (const juce::MouseEvent& e)
{
    if (! gestureWasPopup)
        juce::Button::mouseDrag (e);
}

void PillButton::mouseUp (const juce::MouseEvent& e)
{
    if (gestureWasPopup)
    {
        gestureWasPopup = false;
        return;
    }

    juce::Button::mouseUp (e);
}

void PillButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    const auto on = getToggleState();
    const auto enabled = isEnabled();

    auto fill = buttonStateColour (on ? onColour : offColour, highlighted, down);

    // Scales the alpha the fill already has: an opaque 255 becomes 115.
    if (! enabled)
        fill = fill.withAlpha ((juce::uint8) juce::jmin (255, juce::roundToInt (fill.getAlpha() * 0.45f)));

    // Inset by half a pixel because a stroke is centred on its path: the one-pixel outline then
    // stays within the bounds. The limits keep an empty button from giving a negative size.
    const juce::Rectangle<float> body (0.5f, 0.5f, juce::jmax (w - 1.0f, 0.0f), juce::jmax (h - 1.0f, 0.0f));
    g.setColour (fill);
    g.fillRoundedRectangle (body, 6.0f);

    auto textColour = theme::background;

    if (! on)
    {
        g.setColour (theme::outline);
        g.drawRoundedRectangle (body, 6.0f, 1.0f);
        textColour = theme::text;
    }

    // Comes last, so that it overrides the text colour of both toggle states.
    if (dim || ! enabled)
        textColour = theme::textDim;

    g.setColour (textColour);
    g.setFont (theme::font (fontSize, bold));
    g.drawFittedText (getButtonText(), juce::Rectangle<int> (7, 0, juce::jmax (getWidth() - 14, 0), juce::jmax (getHeight(), 0)),
                      justification, 1, 0.8f);
}

} // namespace mornaly
