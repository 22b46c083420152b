#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "AudioEngine/StrongId.h"

#include <functional>

namespace mornaly
{

class Mixer;

/*  A channel's level control: a vertical fader with its dB readout and scale, and the channel's stereo peak meter with
    clip lamps. It keeps no gain of its own: every gesture writes the channel's ChannelRtState::gain, which the audio
    thread picks up at its next block, and painting reads the gain and meters back from there. The gain law is the
    console's one (gainLaw), shared with MIDI learn.

    Message thread only. A channel that is gone reads as -100 dB; nothing is drawn or written for it.
*/
class FaderComponent final : public juce::Component,
                             public juce::SettableTooltipClient
{
public:
    FaderComponent (Mixer& mixer, ChannelId channel);
    ~FaderComponent() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseDoubleClick (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint (juce::Graphics& g) override;

    static float posFromDb (float db) noexcept;
    static float dbFromPos (float position) noexcept;

    /** The readout's text: "+0.0 dB", "-12.5 dB", or "-inf dB" at -99.95 dB and below. */
    static juce::String readoutText (float db);

    /** Pixels between the top (position 1, at y = 30) and the bottom (position 0) of the track. */
    float trackLength() const noexcept;

    /** Where a position is drawn. */
    float yOfPosition (float position) const noexcept;

    /** Where the meters and their clip lamps are drawn. */
    juce::Rectangle<int> meterArea() const noexcept;

    /** The rows of the meters that differ between a meter showing one value and showing another, across both meters:
        all that a move of that meter needs repainted.
    */
    juce::Rectangle<int> meterChange (float fromValue, float toValue) const noexcept;

    /** The clip lamps. */
    juce::Rectangle<int> clipLampArea() const noexcept;

    /** The channel's gain read as dB; -100 when the channel is gone. */
    float currentDb() const;

    std::function<void()> onRightClick;

    Mixer& mixer;
    const ChannelId channel;
    float dragStartPos = 0.0f;

    // The values of the last repaint, kept and compared by the strip's meter refresh. The meters are drawn from these
    // once it has set them (until then, from the channel's own values).
    float lastMeterL = -1.0f, lastMeterR = -1.0f;
    float lastGainDb = 1000.0f;
    bool lastClip = false;

private:
    void writeDb (float db);

    bool popupGesture = false;      // the current press was a popup click: its drag moves nothing

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FaderComponent)
};

} // namespace mornaly
