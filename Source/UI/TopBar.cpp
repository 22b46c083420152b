/*
 * Shows and edits the transport: tempo, tap, rewind, play, record, metronome, position and DSP
 * load. Control goes one way and display the other. Clicks and tempo edits write to the engine's
 * shared values, and a 20 Hz timer reads them back into the buttons and texts, so changes made
 * elsewhere appear too. The timer prepares the position and load texts and repaints their areas,
 * while paint() only draws what is stored. The bounds come from resized().
 */
#include "TopBar.h"

#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/MidiLearn.h"
#include "MidiLearnMenu.h"
#include "Theme.h"
#include "TopBarModel.h"

namespace mornaly
{

namespace
{
    template <typename Flag>
    void invert (Flag& flag) noexcept
    {
        flag.store (! flag.load());
    }
}

TopBar::TopBar (AudioEngine& audioEngine, MidiLearn& learn)
    : engine (audioEngine), midiLearn (learn)
{
    tempoLabel.setFont (theme::font (22.0f, true));
    tempoLabel.setColour (juce::Label::textColourId, theme::text);
    tempoLabel.setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    tempoLabel.setColour (juce::Label::outlineWhenEditingColourId, theme::accent);
    tempoLabel.setColour (juce::Label::backgroundWhenEditingColourId, theme::panel);
    tempoLabel.setColour (juce::Label::textWhenEditingColourId, theme::text);
    tempoLabel.setJustificationType (juce::Justification::centredRight);
    // One click or a double click opens the editor. The last argument is false, so losing focus
    // keeps the typed text and leads to tempoEdited() instead of discarding it.
    tempoLabel.setEditable (true, true, false);
    tempoLabel.setTooltip ("Tempo (BPM). Clic pentru editare.");
    // Sent without notification, or the label would call onTextChange for a text that nobody
    // typed.
    tempoLabel.setText (topbar::tempoText (engine.tempo.load()), juce::dontSendNotification);
    tempoLabel.onTextChange = [this] { tempoEdited(); };

    tapButton.onColour = theme::accent;
    tapButton.offColour = theme::panelRaised;
    tapButton.justification = juce::Justification::centred;
    tapButton.fontSize = 12.0f;
    tapButton.bold = true;
    tapButton.setTooltip ("Tap tempo");

    rewindButton.onColour = theme::accent;
    rewindButton.setTooltip ("Inapoi la inceput");
    playButton.onColour = theme::accent;
    playButton.setTooltip ("Play / Stop");
    recordButton.onColour = theme::danger;
    recordButton.setTooltip ("Armeaza inregistrarea");
    metronomeButton.onColour = theme::accent;
    metronomeButton.setTooltip ("Metronom");
    menuButton.onColour = theme::accent;
    menuButton.setTooltip ("Meniu");

    tapButton.onClick = [this] { engine.tapTempo(); };
    rewindButton.onClick = [this]
    {
        // The target is stored before the request flag, so whoever sees the flag finds the new
        // position already there.
        engine.locateTarget.store (0.0);
        engine.locateRequested.store (true);
    };
    // The three toggles change only the engine's flag; the button lights up when timerCallback()
    // next reads it.
    playButton.onClick = [this] { invert (engine.playRequested); };
    recordButton.onClick = [this] { invert (engine.recordEnabled); };
    metronomeButton.onClick = [this] { invert (engine.metronomeEnabled); };
    menuButton.onClick = [this]
    {
        if (onMenu)
            onMenu (menuButton);
    };

    // Makes a right-click handler for one button. The button is captured by reference, which holds
    // because the buttons are members of this object; the type is copied, since the parameter is
    // gone when the handler runs.
    const auto learnOn = [this] (juce::Component& button, int32_t type)
    {
        return [this, &button, type] { showMidiLearnMenu (midiLearn, MidiLearnTarget { type, {} }, button); };
    };

    tapButton.onRightClick = learnOn (tapButton, MidiLearnTarget::TapTempo);
    rewindButton.onRightClick = learnOn (rewindButton, MidiLearnTarget::ReturnToStart);
    playButton.onRightClick = learnOn (playButton, MidiLearnTarget::Play);
    recordButton.onRightClick = learnOn (recordButton, MidiLearnTarget::Record);
    metronomeButton.onRightClick = learnOn (metronomeButton, MidiLearnTarget::Metronome);

    for (auto* child : std::initializer_list<juce::Component*> { &tempoLabel, &tapButton, &rewindButton, &playButton,
                                                                  &recordButton, &metronomeButton, &menuButton })
        addAndMakeVisible (child);

    // Called once by hand so that texts and toggles are filled at once, not 50 ms later at the
    // first tick.
    timerCallback();
    startTimerHz (20);
}

TopBar::~TopBar()
{
    // Stopped before the members are destroyed, since a tick uses the labels, buttons and stored
    // texts.
    stopTimer();
}

void TopBar::tempoEdited()
{
    // Text that does not parse leaves the tempo alone. The label is rewritten in both cases, so it
    // returns to the engine's tempo in its standard form.
    if (const auto tempo = topbar::parseTempo (tempoLabel.getText()))
        engine.tempo.store (*tempo);

    tempoLabel.setText (topbar::tempoText (engine.tempo.load()), juce::dontSendNotification);
}

//======================================================================================================================
void TopBar::resized()
{
    const auto layout = topbar::layoutFor (getWidth(), getHeight());
    tempoLabel.setBounds (layout.tempo);
    tapButton.setBounds (layout.tap);
    rewindButton.setBounds (layout.rewind);
    playButton.setBounds (layout.play);
    recordButton.setBounds (layout.record);
    metronomeButton.setBounds (layout.metronome);
    menuButton.setBounds (layout.menu);
    // These two areas have no component of their own: paint() draws in them and the timer repaints
    // them by these bounds.
    positionArea = layout.position;
    loadArea = layout.load;
}

void TopBar::paint (juce::Graphics& g)
{
    const auto w = getWidth(), h = getHeight();
    g.fillAll (theme::topBar);
    g.setColour (theme::outline);
    g.fillRect (0, h - 1, w, 1);

    const auto label = tempoLabel.getBounds();
    g.setColour (theme::textDim);
    g.setFont (theme::font (10.0f, true));
    g.drawText ("BPM", label.getX() + 6, label.getBottom() - 2, juce::jmax (label.getWidth() - 12, 0), 12,
                juce::Justification::centredRight, false);

    // The musical position takes the left half and the time the rest, so an odd width loses
    // nothing: 201 splits into 100 and 101.
    const auto half = positionArea.getWidth() / 2;
    g.setColour (theme::text);
    g.setFont (theme::font (22.0f, true));
    g.drawText (positionText, positionArea.withWidth (half), juce::Justification::centred, false);
    g.setColour (theme::textDim);
    g.setFont (theme::font (18.0f, false));
    g.drawText (timeText, positionArea.withTrimmedLeft (half), juce::Justification::centred, false);

    const auto x = loadArea.getX(), y = loadArea.getY(), lw = loadArea.getWidth(), lh = loadArea.getHeight();
    g.setColour (theme::textDim);
    g.setFont (theme::font (10.0f, true));
    // Caption and value meet at the middle line. With a height of 48 the caption spans 8 to 24 and
    // the value 24 to 40; jmax keeps a very low bar from giving negative heights.
    g.drawText ("DSP", x, y + 8, lw, juce::jmax (lh / 2 - 8, 0), juce::Justification::centredBottom, false);
    g.setColour (loadHigh ? theme::danger : theme::text);
    g.setFont (theme::font (15.0f, true));
    g.drawText (loadText, x, y + lh / 2, lw, juce::jmax (lh - lh / 2 - 8, 0), juce::Justification::centredTop, false);
}

void TopBar::timerCallback()
{
    // Texts are made only when a value they show from has moved, so an idle tick allocates nothing.
    const auto tempo = engine.tempo.load();

    // While the label is being edited its text is left alone and shownTempo is not updated, so a
    // tempo that moved meanwhile is shown on the first tick after editing.
    if (! tempoLabel.isBeingEdited() && tempo != shownTempo)
    {
        const auto text = topbar::tempoText (tempo);

        if (tempoLabel.getText() != text)
            tempoLabel.setText (text, juce::dontSendNotification);

        shownTempo = tempo;
    }

    playButton.setToggleState (engine.playRequested.load(), juce::dontSendNotification);
    recordButton.setToggleState (engine.recordEnabled.load(), juce::dontSendNotification);
    metronomeButton.setToggleState (engine.metronomeEnabled.load(), juce::dontSendNotification);

    // One snapshot serves the comparisons, the texts and the next tick. The initialisers must
    // follow the order of Shown's fields.
    const Shown now { engine.positionBeats.load(), engine.countInRemaining.load(), engine.positionSeconds.load(),
                      engine.numerator.load(), engine.denominator.load(), engine.publishedLoadAverage.load(),
                      engine.publishedLoadPeak.load() };

    // shownOnce forces the first pass, when there is no earlier snapshot to compare with.
    if (! shownOnce || now.beats != shown.beats || now.countIn != shown.countIn || now.seconds != shown.seconds
        || now.numerator != shown.numerator || now.denominator != shown.denominator)
    {
        const auto position = topbar::positionText (now.beats, now.countIn, now.numerator, now.denominator);
        const auto time = topbar::timeText (now.seconds);

        // A value can move without changing its text, so the area is repainted only when the text
        // differs.
        if (position != positionText || time != timeText)
        {
            positionText = position;
            timeText = time;
            repaint (positionArea);
        }
    }

    if (! shownOnce || now.loadAverage != shown.loadAverage || now.loadPeak != shown.loadPeak)
    {
        const auto load = topbar::loadText (now.loadAverage);
        // The number shows the average load, but its colour follows the peak, so it can turn red
        // beside a modest figure.
        const auto high = topbar::loadIsHigh (now.loadPeak);

        if (load != loadText || high != loadHigh)
        {
            loadText = load;
            loadHigh = high;
            repaint (loadArea);
        }
    }

    // Stored even when nothing was repainted, because the next tick compares with the last values
    // read, not the last ones drawn.
    shown = now;
    shownOnce = true;
}

} // namespace mornaly
