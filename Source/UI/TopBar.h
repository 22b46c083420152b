#pragma once

#include "AudioEngine/SharedTimer.h"
#include "IconButton.h"
#include "PillButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace mornaly
{

class AudioEngine;
class MidiLearn;

/*  The transport bar across the top of the main window: tempo field, tap tempo, rewind, play, record, metronome, the
    position as bar and beat (or the count-in), the elapsed time, the DSP load and the application menu button. The
    buttons write the engine's transport controls directly; a popup click on a transport button opens its MIDI learn
    menu. A 20 Hz timer reads what the audio thread publishes and repaints only what changed.

    Message thread only.
*/
class TopBar final : public juce::Component,
                     public SharedTimer
{
public:
    /** Runs the timer's work once, then starts it at 20 Hz. */
    TopBar (AudioEngine& engine, MidiLearn& midiLearn);
    ~TopBar() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    /** Opens the application menu at the button it is given; set by the main component. */
    std::function<void (juce::Component&)> onMenu;

private:
    AudioEngine& engine;
    MidiLearn& midiLearn;

public:
    juce::Label tempoLabel;
    PillButton tapButton { "TAP" };
    IconButton rewindButton { "Rewind", IconButton::Rewind };
    IconButton playButton { "Play", IconButton::Play };
    IconButton recordButton { "Record", IconButton::Record };
    IconButton metronomeButton { "Metronom", IconButton::Metronome };
    IconButton menuButton { "Meniu", IconButton::Menu };

    juce::Rectangle<int> positionArea, loadArea;
    juce::String positionText, timeText, loadText;
    bool loadHigh = false;

private:
    /** The engine's values the texts were last made from. */
    struct Shown
    {
        double beats = 0.0, countIn = 0.0, seconds = 0.0;
        int numerator = 0, denominator = 0;
        float loadAverage = 0.0f, loadPeak = 0.0f;
    };

    void tempoEdited();

    Shown shown;
    bool shownOnce = false;
    double shownTempo = -1.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TopBar)
};

} // namespace mornaly
