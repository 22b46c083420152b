#include "FaderComponent.h"

#include "AudioEngine/GainLaw.h"
#include "AudioEngine/Mixer.h"
#include "PopupClick.h"
#include "Theme.h"

#include <cmath>

namespace mornaly
{

namespace
{
    constexpr float trackTop = 30.0f;
    constexpr float meterLeft = 8.0f, meterBarWidth = 5.0f, meterGap = 2.0f, clipLampTop = 23.0f;
    constexpr float meterWidth = 2.0f * meterBarWidth + meterGap;   // both meters
    constexpr float meterCorner = 2.0f, clipLampHeight = 4.0f;
    constexpr float scaleLeft = 25.0f;   // the scale, the track and the thumb lie right of this
    constexpr float grabDistance = 14.0f;      // a press closer than this to the thumb grabs it where it is
    constexpr float fineDragFactor = 0.2f;     // with Shift held
    constexpr float wheelStepDb = 0.5f;
    constexpr float wheelFloorDb = -96.0f;

    // The 0 dB line as a share of the track from the top: 1 - 0.841395.
    constexpr float unityFromTop = 0.15860498f;
}

FaderComponent::FaderComponent (Mixer& consoleMixer, ChannelId controlledChannel)
    : mixer (consoleMixer), channel (controlledChannel)
{
    setTooltip ("Trage pentru nivel. Shift = reglaj fin. Dublu clic = 0 dB.");

    // A fader has no keys: a click on it leaves the keyboard focus where it was. Taken by the click, the focus went on
    // to the strip's first control that wants it (the master strip's menu button), whose repaint, coming right after
    // the MIDI learn menu had opened, closed that menu when the window had painted nothing for a few seconds: on
    // Linux the framework then makes the window's image again and sets the window's bounds once more, and the window
    // manager's answer to that counts as a move of the window, which closes any open popup.
    setMouseClickGrabsKeyboardFocus (false);
}

FaderComponent::~FaderComponent()
{
    onRightClick = nullptr;
}

float FaderComponent::posFromDb (float db) noexcept   { return gainLaw::posFromDb (db); }
float FaderComponent::dbFromPos (float position) noexcept { return gainLaw::dbFromPos (position); }

juce::String FaderComponent::readoutText (float db)
{
    if (! (db > -99.95f))
        return "-inf dB";

    return (db >= 0.0f ? "+" : "") + juce::String (db, 1) + " dB";
}

float FaderComponent::trackLength() const noexcept
{
    return juce::jmax ((float) getHeight() - 42.0f, 10.0f);
}

float FaderComponent::yOfPosition (float position) const noexcept
{
    const auto d = trackLength();
    return trackTop + d - juce::jmin (position, 1.0f) * d;
}

juce::Rectangle<int> FaderComponent::meterArea() const noexcept
{
    return juce::Rectangle<float> (meterLeft, clipLampTop, meterWidth, trackTop + trackLength() - clipLampTop)
               .getSmallestIntegerContainer();
}

juce::Rectangle<int> FaderComponent::meterChange (float fromValue, float toValue) const noexcept
{
    const auto bottom = trackTop + trackLength();
    const auto levelY = [&] (float value) { return juce::jmin (yOfPosition (posFromDb (gainLaw::dbFromGain (value))), bottom); };
    const auto a = levelY (fromValue), b = levelY (toValue);

    // Between the two tops, with the row the top shares and the rounded corners below it; a level near the bottom
    // also reshapes the corners there, as the rounded rectangle gets too low for them.
    const auto top = juce::jmin (a, b) - 1.0f;
    auto lowest = juce::jmax (a, b) + meterCorner + 1.0f;

    if (lowest > bottom - 2.0f * meterCorner - 1.0f)
        lowest = bottom + 1.0f;

    return juce::Rectangle<float> (meterLeft, top, meterWidth, lowest - top).getSmallestIntegerContainer()
               .getIntersection (meterArea());
}

juce::Rectangle<int> FaderComponent::clipLampArea() const noexcept
{
    return juce::Rectangle<float> (meterLeft, clipLampTop, meterWidth, clipLampHeight).getSmallestIntegerContainer();
}

float FaderComponent::currentDb() const
{
    if (const auto* c = mixer.findChannel (channel))
        return gainLaw::dbFromGain (c->rt->gain.load());

    return gainLaw::silenceDb;
}

void FaderComponent::writeDb (float db)
{
    if (auto* c = mixer.findChannel (channel))
        c->rt->gain.store (gainLaw::gainFromDb (db));
}

//======================================================================================================================
void FaderComponent::mouseDown (const juce::MouseEvent& e)
{
    // What the gesture is, is decided here once: a Ctrl pressed in the middle of a level drag must not stop it.
    popupGesture = isPopupClick (e.mods);

    if (popupGesture)
    {
        if (onRightClick != nullptr)
            onRightClick();

        return;
    }

    const auto d = trackLength();
    const auto position = posFromDb (currentDb());
    const auto y = (float) e.getPosition().y;

    if (std::abs (y - yOfPosition (position)) > grabDistance)
    {
        dragStartPos = juce::jlimit (0.0f, 1.0f, (trackTop + d - y) / d);
        writeDb (dbFromPos (dragStartPos));
        repaint();
        return;
    }

    dragStartPos = position;
}

void FaderComponent::mouseDrag (const juce::MouseEvent& e)
{
    if (popupGesture)
        return;

    const auto dy = (float) e.getDistanceFromDragStartY();
    const auto k = e.mods.isShiftDown() ? fineDragFactor : 1.0f;
    const auto position = juce::jlimit (0.0f, 1.0f, dragStartPos - dy * k / trackLength());
    writeDb (dbFromPos (position));
    repaint();
}

void FaderComponent::mouseDoubleClick (const juce::MouseEvent&)
{
    if (auto* c = mixer.findChannel (channel))
        c->rt->gain.store (1.0f);

    repaint();
}

void FaderComponent::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    if (mixer.findChannel (channel) != nullptr)
    {
        const auto from = juce::jmax (currentDb(), wheelFloorDb);
        const auto to = from + (wheel.deltaY > 0.0f ? wheelStepDb : -wheelStepDb);
        writeDb (juce::jlimit (wheelFloorDb, gainLaw::maxDb, to));
    }

    repaint();
}

//======================================================================================================================
void FaderComponent::paint (juce::Graphics& g)
{
    const auto* c = mixer.findChannel (channel);

    if (c == nullptr)
        return;

    const auto w = (float) getWidth();
    const auto d = trackLength();
    const auto bottom = trackTop + d;
    const auto db = gainLaw::dbFromGain (c->rt->gain.load());

    // The meters move many times a second and repaint only the rows they moved over: the texts beside them are then
    // not even laid out.
    const juce::Rectangle<float> readoutArea (0.0f, 0.0f, w, juce::jmin ((float) getHeight(), 22.0f));
    const auto scaleShows = g.clipRegionIntersects (juce::Rectangle<float> (scaleLeft, 0.0f, w - scaleLeft,
                                                                            (float) getHeight()).toNearestIntEdges());

    if (g.clipRegionIntersects (readoutArea.toNearestIntEdges()))
    {
        g.setColour (theme::text);
        g.setFont (theme::font (13.0f, true));
        g.drawText (readoutText (db), readoutArea, juce::Justification::centred, false);
    }

    // Scale.
    if (scaleShows)
    {
        g.setFont (theme::font (10.0f, false));

        for (const auto mark : { 6, 0, -6, -12, -24, -48 })
        {
            const auto y = yOfPosition (posFromDb ((float) mark));
            g.setColour (mark == 0 ? theme::text : theme::outline);
            g.fillRect (juce::Rectangle<float> (28.0f, y - 0.5f, 24.0f, 1.0f));
            g.setColour (theme::textDim);
            g.drawText ((mark > 0 ? "+" : "") + juce::String (mark),
                        juce::Rectangle<float> (60.0f, y - 7.0f, w - 60.0f, 14.0f), juce::Justification::centredLeft,
                        false);
        }

        g.setColour (theme::textDim);
        g.drawText ("-inf", juce::Rectangle<float> (60.0f, 23.0f + d, w - 60.0f, 14.0f), juce::Justification::centredLeft,
                    false);
    }

    // Meters with their clip lamps; the one clip flag lights both. Once the strip's refresh has taken the meters'
    // values, they are drawn as it took them: it repaints exactly the rows between the level shown and the new one,
    // and a value read here at the moment of painting could differ.
    const auto refreshed = lastMeterL >= 0.0f;
    const auto clip = refreshed ? lastClip : c->rt->clip.load();
    const auto unityY = trackTop + unityFromTop * d;

    const auto drawMeter = [&] (float x, float value)
    {
        g.setColour (theme::background);
        g.fillRoundedRectangle (x, trackTop, meterBarWidth, d, meterCorner);

        const auto yL = yOfPosition (posFromDb (gainLaw::dbFromGain (value)));

        if (yL < trackTop - 0.5f + d)
        {
            const auto lowTop = juce::jmax (yL, unityY);
            g.setColour (theme::meterLow);
            g.fillRoundedRectangle (x, lowTop, meterBarWidth, juce::jmax (bottom - lowTop, 0.0f), meterCorner);

            if (yL < unityY)
            {
                g.setColour (theme::meterHigh);
                g.fillRect (juce::Rectangle<float> (x, yL, meterBarWidth, juce::jmax (unityY - yL, 0.0f)));
            }
        }

        if (clip)
        {
            g.setColour (theme::danger);
            g.fillRoundedRectangle (x, clipLampTop, meterBarWidth, clipLampHeight, meterCorner);
        }
    };

    drawMeter (meterLeft, refreshed ? lastMeterL : c->rt->meterL.load());
    drawMeter (meterLeft + meterBarWidth + meterGap, refreshed ? lastMeterR : c->rt->meterR.load());

    if (! scaleShows)
        return;

    // Track and thumb.
    g.setColour (theme::background);
    g.fillRoundedRectangle (38.0f, trackTop, 4.0f, d, 2.0f);

    const auto thumbY = yOfPosition (posFromDb (db));
    g.setColour (theme::accent.withAlpha ((juce::uint8) 0x59));
    g.fillRoundedRectangle (38.0f, thumbY, 4.0f, juce::jmax (bottom - thumbY, 0.0f), 2.0f);
    g.setColour (theme::text);
    g.fillRoundedRectangle (scaleLeft, thumbY - 7.0f, 30.0f, 14.0f, 4.0f);
    g.setColour (theme::background);
    g.fillRect (juce::Rectangle<float> (30.0f, thumbY - 0.75f, 20.0f, 1.5f));
}

} // namespace mornaly
