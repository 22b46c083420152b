/*
 * Draws a round button with one glyph and sorts mouse gestures into ordinary presses and popup
 * clicks. The choice is made once, on the press, and kept in gestureWasPopup, so the drag and
 * release that follow go the same way even if the modifier keys change in between. Painting works
 * from the component's size, its toggle state and its kind, and needs no image.
 */
#include "IconButton.h"

#include "PopupClick.h"
#include "Theme.h"

namespace mornaly
{

IconButton::IconButton (const juce::String& name, Kind glyph)
    : juce::Button (name), onColour (theme::accent), kind (glyph)
{
}

IconButton::~IconButton()
{
    // Lets go of the callback and whatever it captured before the other members and the base class
    // are torn down.
    onRightClick = nullptr;
}

void IconButton::mouseDown (const juce::MouseEvent& e)
{
    // Without a callback a popup click is no popup gesture: it falls through to juce::Button like
    // another press.
    gestureWasPopup = isPopupClick (e.mods) && onRightClick != nullptr;

    if (gestureWasPopup)
    {
        onRightClick();
        return;
    }

    juce::Button::mouseDown (e);
}

void IconButton::mouseDrag (const juce::MouseEvent& e)
{
    if (! gestureWasPopup)
        juce::Button::mouseDrag (e);
}

void IconButton::mouseUp (const juce::MouseEvent& e)
{
    // The base class never saw this gesture's press, so it must not see the release either.
    // Clearing the flag ends the gesture.
    if (gestureWasPopup)
    {
        gestureWasPopup = false;
        return;
    }

    juce::Button::mouseUp (e);
}

void IconButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    const auto on = getToggleState();

    // The disc fills the shorter side less one pixel all round, and the glyph box sits centred in
    // it. At 40 by 40, s = 40 and d = 38, the disc starts at 1, and the glyph box starts at 13
    // with G = 14, so it ends at 27. The clamps keep sizes from going negative in a tiny button.
    const auto s = juce::jmin (w, h);
    const auto d = juce::jmax (s - 2.0f, 0.0f);
    const auto discX = w / 2.0f - s / 2.0f + 1.0f;
    const auto discY = h / 2.0f - s / 2.0f + 1.0f;

    g.setColour (buttonStateColour (on ? onColour : theme::panelRaised, highlighted, down));
    g.fillEllipse (discX, discY, d, d);

    const auto glyphColour = on ? theme::background : theme::text;
    const auto gx = discX + 0.3f * s;
    const auto gy = discY + 0.3f * s;
    const auto G = juce::jmax (d - 0.6f * s, 0.0f);

    g.setColour (glyphColour);
    const juce::PathStrokeType stroke (1.6f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);

    switch (kind)
    {
        case Rewind:
        {
            g.fillRect (juce::Rectangle<float> (gx, gy, 0.16f * G, G));
            juce::Path p;
            p.addTriangle (gx + G, gy, gx + 0.24f * G, gy + G / 2.0f, gx + G, gy + G);
            g.fillPath (p);
            break;
        }
        case Play:
        {
            juce::Path p;
            p.addTriangle (gx + 0.12f * G, gy, gx + G, gy + G / 2.0f, gx + 0.12f * G, gy + G);
            g.fillPath (p);
            break;
        }
        case Record:
            // The dot is red on the resting disc. When the button is on, the disc takes onColour
            // and the dot turns dark to stand out from it.
            g.setColour (on ? theme::background : theme::danger);
            g.fillEllipse (gx, gy, G, G);
            break;

        case Metronome:
        {
            juce::Path body;
            body.startNewSubPath (gx + G / 2.0f - 0.22f * G, gy);
            body.lineTo (gx + G / 2.0f + 0.22f * G, gy);
            body.lineTo (gx + G, gy + G);
            body.lineTo (gx, gy + G);
            body.closeSubPath();
            g.strokePath (body, stroke);

            juce::Path arm;
            arm.startNewSubPath (gx + G / 2.0f, gy + G - 1.0f);
            arm.lineTo (gx + 0.92f * G, gy + 0.15f * G);
            g.strokePath (arm, stroke);
            break;
        }
        case Menu:
            // The fractions are the bars' centre lines; taking off one pixel centres each
            // two-pixel bar on its line.
            for (const auto f : { 0.14f, 0.5f, 0.86f })
                g.fillRoundedRectangle (gx, gy - 1.0f + f * G, G, 2.0f, 1.0f);
            break;

        case Plus:
            g.fillRoundedRectangle (gx, gy + G / 2.0f - 1.0f, G, 2.0f, 1.0f);
            g.fillRoundedRectangle (gx + G / 2.0f - 1.0f, gy, 2.0f, G, 1.0f);
            break;

        case FullScreen:
        {
            const auto a = 0.36f * G;
            juce::Path p;
            // Each corner is a subpath of its own, so that the stroke does not join one corner to
            // the next. With arms of 0.36 G, a gap of 0.28 G stays open on each side.
            const auto bracket = [&p] (float x0, float y0, float x1, float y1, float x2, float y2)
            {
                p.startNewSubPath (x0, y0);
                p.lineTo (x1, y1);
                p.lineTo (x2, y2);
            };
            bracket (gx, gy + a, gx, gy, gx + a, gy);
            bracket (gx + G - a, gy, gx + G, gy, gx + G, gy + a);
            bracket (gx + G, gy + G - a, gx + G, gy + G, gx + G - a, gy + G);
            bracket (gx + a, gy + G, gx, gy + G, gx, gy + G - a);
            g.strokePath (p, stroke);
            break;
        }
        default:
            break;
    }
}

} // namespace mornaly
