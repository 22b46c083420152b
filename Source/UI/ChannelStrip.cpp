/*
 * Shows one mixer channel and passes the user's actions on to it. The strip keeps only the
 * channel's id and looks the channel up for each use, so a removed channel leads to an early
 * return and not to a dangling pointer. refresh() brings over names, routing and plug-in slots and
 * lays the strip out again; refreshMeters() is the light path for levels and button states and
 * repaints as little of the fader as it can. The mute, solo and arm handlers write to the
 * channel's atomics, then call refreshMeters() to show the result.
 */
#include "ChannelStrip.h"

#include "AudioEngine/GainLaw.h"
#include "MidiLearnMenu.h"
#include "Theme.h"

#include <cmath>

namespace mornaly
{

namespace
{
    // Given as UTF-8 bytes through fromUTF8(), because juce::String's plain char constructor
    // expects ASCII.
    const juce::String leftArrow = juce::String::fromUTF8 ("\xe2\x86\x90");     // U+2190
    const juce::String rightArrow = juce::String::fromUTF8 ("\xe2\x86\x92");    // U+2192

    // A route may name a channel that the mixer no longer finds; "?" then stands in for its name.
    juce::String channelName (const Mixer& mixer, ChannelId id)
    {
        if (const auto* c = mixer.findChannel (id))
            return c->name;

        return "?";
    }

    // Layout, in pixels.
    constexpr int marginX = 10, marginTop = 8, marginBottom = 8;
    constexpr int topGap = 6, headerHeight = 24, menuButtonWidth = 26, headerGap = 2, afterHeader = 5;
    constexpr int rowHeight = 22, afterInput = 6, afterSlot = 3, afterInsert = 8;
    constexpr int outputHeight = 24, buttonRowHeight = 26, lowerGap = 6, buttonGap = 4;
}

ChannelStrip::ChannelStrip (AudioEngine& audioEngine, Mixer& consoleMixer, PluginManager& plugins, PluginHost& pluginHost,
                            MidiLearn& learn, ChannelId id)
    : engine (audioEngine), mixer (consoleMixer), pluginManager (plugins), host (pluginHost), midiLearn (learn),
      channelId (id), fader (consoleMixer, id)
{
    // An unknown id is treated as an input channel. The kind is read only here, so which buttons
    // are visible stays fixed for the life of the strip.
    const auto* channel = mixer.findChannel (channelId);
    const auto kind = channel != nullptr ? channel->kind : ChannelKind::Input;
    const auto isMaster = kind == ChannelKind::Master;

    nameLabel.setFont (theme::font (13.0f, true));
    nameLabel.setColour (juce::Label::textColourId, theme::text);
    nameLabel.setColour (juce::Label::backgroundWhenEditingColourId, theme::background);
    nameLabel.setColour (juce::Label::textWhenEditingColourId, theme::text);
    nameLabel.setColour (juce::Label::outlineWhenEditingColourId, theme::accent);
    nameLabel.setJustificationType (juce::Justification::centredLeft);
    nameLabel.setMinimumHorizontalScale (0.7f);
    // Only a double click opens the editor, and not on the master. The last argument makes a loss
    // of focus keep the typed text instead of discarding it.
    nameLabel.setEditable (false, ! isMaster, false);

    if (! isMaster)
        nameLabel.setTooltip ("Dublu clic pentru redenumire");

    nameLabel.onTextChange = [this] { rename(); };
    addAndMakeVisible (nameLabel);

    menuButton.setTooltip ("Meniul canalului");
    menuButton.onClick = [this] { showChannelMenu(); };
    addAndMakeVisible (menuButton);

    inputButton.fontSize = 12.0f;
    inputButton.setTooltip ("Sursa de intrare");
    inputButton.onClick = [this] { showInputMenu(); };
    addChildComponent (inputButton);
    // resized() reserves a row for this button only when it is visible, so this has to be settled
    // before the refresh() at the end of the constructor lays out the strip.
    inputButton.setVisible (kind == ChannelKind::Input);

    insertButton.fontSize = 12.0f;
    insertButton.dim = true;
    insertButton.setTooltip ("Adauga un plugin in lant");
    insertButton.onClick = [this] { showInsertMenu (-1); };
    addAndMakeVisible (insertButton);

    // Makes a right-click handler for one parameter of this channel. The handler keeps a reference
    // to anchor, so anchor must live as long as the handler; each control below is a member of the
    // strip and passes itself.
    const auto learnMenu = [this] (MidiLearnTarget::Type type, juce::Component& anchor)
    {
        return [this, type, &anchor] { showMidiLearnMenu (midiLearn, MidiLearnTarget { type, channelId }, anchor); };
    };

    fader.onRightClick = learnMenu (MidiLearnTarget::ChannelVolume, fader);
    muteButton.onRightClick = learnMenu (MidiLearnTarget::ChannelMute, muteButton);
    soloButton.onRightClick = learnMenu (MidiLearnTarget::ChannelSolo, soloButton);
    armButton.onRightClick = learnMenu (MidiLearnTarget::ChannelRecordArm, armButton);

    addAndMakeVisible (fader);

    muteButton.onColour = theme::danger;
    muteButton.bold = true;
    muteButton.setTooltip ("Mute");
    muteButton.onClick = [this] { toggleMute(); };
    addAndMakeVisible (muteButton);

    soloButton.onColour = theme::amber;
    soloButton.bold = true;
    soloButton.setTooltip ("Solo");
    soloButton.onClick = [this] { toggleSolo(); };
    addChildComponent (soloButton);
    soloButton.setVisible (! isMaster);

    armButton.onColour = theme::danger;
    armButton.bold = true;
    armButton.setTooltip ("Armeaza canalul pentru inregistrare");
    armButton.onClick = [this] { toggleRecordArm(); };
    addAndMakeVisible (armButton);

    outputButton.fontSize = 12.0f;
    outputButton.setTooltip ("Destinatia de iesire");
    outputButton.onClick = [this] { showOutputMenu(); };
    addAndMakeVisible (outputButton);

    // Comes last because it fills in the texts, creates the slot buttons and lays out controls
    // that must all have been set up by then.
    refresh();
}

// A JUCE component removes itself from its parent when it is destroyed. Emptying the list here
// lets that happen while the strip and its other members are still whole.
ChannelStrip::~ChannelStrip()
{
    while (! slotButtons.empty())
        slotButtons.pop_back();
}

//======================================================================================================================
juce::String ChannelStrip::inputText (const Mixer& mixer, const Mixer::Channel& channel)
{
    juce::String audio;
    const auto& in = channel.input;

    // Inputs are counted from 0 and shown from 1: first = 2 reads "In 3", or "In 3-4" in stereo.
    // Any other source type leaves the audio part empty.
    if (in.type == InputSource::hardware)
        audio = in.stereo ? "In " + juce::String (in.first + 1) + "-" + juce::String (in.first + 2)
                          : "In " + juce::String (in.first + 1);
    else if (in.type == InputSource::loopback)
        audio = "Loopback";

    juce::String midi;
    const auto& m = channel.midi;

    // A chosen MIDI source is shown even when MIDI is not enabled. Channel 0 appears as plain
    // "MIDI", the others with their number, so a stereo input at first = 2 with MIDI on channel 5
    // gives "In 3-4 + MIDI 5".
    if (m.enabled || ! m.source.isNone())
    {
        midi = m.channel == 0 ? juce::String ("MIDI") : "MIDI " + juce::String (m.channel);

        if (! m.source.isNone())
            midi << " " << leftArrow << " " << channelName (mixer, m.source);
    }

    if (audio.isNotEmpty() && midi.isNotEmpty())
        return audio + " + " + midi;

    // At most one of the two is non-empty here, so joining them gives just that one.
    if (audio.isNotEmpty() || midi.isNotEmpty())
        return audio + midi;

    return "Fara intrare";
}

juce::String ChannelStrip::outputText (const Mixer& mixer, const Mixer::Channel& channel)
{
    const auto& out = channel.output;

    // A hardware output is always written as a pair: first = 0 reads "Out 1-2". An unlisted type
    // gives an empty text, which refresh() takes care not to put on the button.
    switch (out.type)
    {
        case OutputDestination::none:      return "Fara iesire";
        case OutputDestination::hardware:  return "Out " + juce::String (out.first + 1) + "-" + juce::String (out.first + 2);
        case OutputDestination::toChannel: return rightArrow + " " + channelName (mixer, out.channel);
        default:                           return {};
    }
}

// Latency, bypass and sidechain are added only when they apply, so a plain slot shows its name,
// its format and the click hints.
juce::String ChannelStrip::slotTooltip (const Mixer& mixer, const PluginHost::SlotInfo& slot)
{
    auto text = slot.name + "  [" + slot.format + "]";

    if (slot.latencySamples > 0)
        text << ", latenta " << slot.latencySamples << " esantioane";

    if (slot.bypassed)
        text << ", bypass";

    if (! slot.sidechainSource.isNone())
        text << ", sidechain de la " << channelName (mixer, slot.sidechainSource);

    return text + ". Clic: fereastra. Clic dreapta: optiuni.";
}

juce::Colour ChannelStrip::kindColour (ChannelKind kind)
{
    switch (kind)
    {
        case ChannelKind::Bus:    return theme::amber;
        case ChannelKind::Group:  return juce::Colour (0xff8f7be8);
        case ChannelKind::Master: return theme::text;
        case ChannelKind::Input:
        default:                  return theme::accent;
    }
}

//======================================================================================================================
void ChannelStrip::refresh()
{
    const auto* channel = mixer.findChannel (channelId);

    if (channel == nullptr)
        return;

    // Leaves the label alone while its editor is open, so that a refresh does not disturb a name
    // being typed. Setting the text without notification keeps onTextChange from calling rename().
    if (nameLabel.getCurrentTextEditor() == nullptr)
        nameLabel.setText (channel->name, juce::dontSendNotification);

    const auto input = inputText (mixer, *channel);

    if (inputButton.getButtonText() != input)
        inputButton.setButtonText (input);

    // Only the types that outputText() can describe change the button; for any other it keeps its
    // last text.
    if (channel->output.type == OutputDestination::none || channel->output.type == OutputDestination::hardware
        || channel->output.type == OutputDestination::toChannel)
    {
        const auto output = outputText (mixer, *channel);

        if (outputButton.getButtonText() != output)
            outputButton.setButtonText (output);
    }

    // The new slot buttons have no bounds until resized() runs, so the order matters. resized() is
    // called by hand because JUCE calls it only when the strip's own size changes.
    rebuildSlotButtons();
    refreshMeters();
    resized();
    repaint();
}

// Destroys and recreates every slot button, so no pointer or reference to one may be kept across a
// refresh. The buttons follow the order of getSlots(), which is also the order in which resized()
// stacks them.
void ChannelStrip::rebuildSlotButtons()
{
    while (! slotButtons.empty())
        slotButtons.pop_back();

    for (const auto& slot : host.getSlots (channelId))
    {
        auto button = std::make_unique<PillButton> (slot.name);
        button->offColour = theme::panelRaised.brighter (0.06f);
        button->onColour = theme::accent;
        button->justification = juce::Justification::centredLeft;
        button->fontSize = 12.0f;
        button->bold = false;
        button->dim = slot.bypassed;
        button->setTooltip (slotTooltip (mixer, slot));

        // The handlers hold a copy of the slot's id and not the loop's reference, which does not
        // outlast the loop.
        const auto id = slot.id;
        button->onClick = [this, id] { host.showEditor (id); };
        button->onRightClick = [this, id] { showSlotMenu (id); };

        addAndMakeVisible (*button);
        slotButtons.push_back (std::move (button));
    }
}

void ChannelStrip::refreshMeters()
{
    const auto* channel = mixer.findChannel (channelId);

    if (channel == nullptr)
        return;

    const auto& rt = *channel->rt;
    // Set without notification, because otherwise JUCE would treat the change as a click and run
    // the toggle handler again.
    muteButton.setToggleState (rt.mute.load(), juce::dontSendNotification);
    soloButton.setToggleState (rt.solo.load(), juce::dontSendNotification);
    armButton.setToggleState (rt.recordArm.load(), juce::dontSendNotification);

    const auto meterL = rt.meterL.load();
    const auto meterR = rt.meterR.load();
    const auto clip = rt.clip.load();
    const auto db = gainLaw::dbFromGain (rt.gain.load());

    // Differences this small are not worth a repaint. The last value is left as it was, so slow
    // drift adds up until it passes the threshold.
    const auto moved = [] (float value, float last) { return std::abs (value - last) > 0.000002f; };

    // A moved gain repaints the whole fader, so all the remembered values are brought up to date
    // and the partial repaints are skipped. Below the threshold lastGainDb stays put: with steps
    // of 0.004 dB, the third one, at 0.012, triggers the repaint.
    if (std::abs (db - fader.lastGainDb) > 0.01f)
    {
        fader.lastMeterL = meterL;
        fader.lastMeterR = meterR;
        fader.lastClip = clip;
        fader.lastGainDb = db;
        fader.repaint();
        return;
    }

    // With a signal the meters move at every refresh: each repaints only the rows between where it was and where it
    // is, and nothing else of the fader.
    if (moved (meterL, fader.lastMeterL))
    {
        // The area comes from both the old and the new level, so the old one must not be
        // overwritten before this call.
        fader.repaint (fader.meterChange (fader.lastMeterL, meterL));
        fader.lastMeterL = meterL;
    }

    if (moved (meterR, fader.lastMeterR))
    {
        fader.repaint (fader.meterChange (fader.lastMeterR, meterR));
        fader.lastMeterR = meterR;
    }

    if (clip != fader.lastClip)
    {
        fader.repaint (fader.clipLampArea());
        fader.lastClip = clip;
    }
}

//======================================================================================================================
void ChannelStrip::resized()
{
    // Clamped at 0 so that a strip smaller than its margins does not yield a negative size.
    auto area = juce::Rectangle<int> (marginX, marginTop, juce::jmax (getWidth() - 2 * marginX, 0),
                                      juce::jmax (getHeight() - marginTop - marginBottom, 0));
    const auto w = area.getWidth();

    area.removeFromTop (topGap);
    auto header = area.removeFromTop (headerHeight);
    menuButton.setBounds (header.removeFromRight (menuButtonWidth));
    header.removeFromRight (headerGap);
    nameLabel.setBounds (header);
    area.removeFromTop (afterHeader);

    if (inputButton.isVisible())
    {
        inputButton.setBounds (area.removeFromTop (rowHeight));
        area.removeFromTop (afterInput);
    }

    // Rows are taken from the top in turn. removeFromTop() gives no more than is left, so in a
    // strip with too many slots the later controls shrink to nothing instead of leaving the area.
    for (auto& button : slotButtons)
    {
        button->setBounds (area.removeFromTop (rowHeight));
        area.removeFromTop (afterSlot);
    }

    insertButton.setBounds (area.removeFromTop (rowHeight));
    area.removeFromTop (afterInsert);

    // Works upwards from the bottom edge: output first, then the button row, so both keep their
    // place however many slots there are.
    outputButton.setBounds (area.removeFromBottom (outputHeight));
    area.removeFromBottom (lowerGap);
    auto buttons = area.removeFromBottom (buttonRowHeight);
    area.removeFromBottom (lowerGap);

    // The 8 pixels are the two gaps between three buttons. A strip 120 wide has w = 100, so each
    // button gets 92 / 3 = 30 and 2 pixels stay free at the right.
    const auto b = (w - 8) / 3;

    // Solo gets its bounds even on the master, where it is hidden, so mute and arm sit in the same
    // places on every strip.
    for (auto* button : { &muteButton, &soloButton, &armButton })
    {
        button->setBounds (buttons.removeFromLeft (b));
        buttons.removeFromLeft (buttonGap);
    }

    // The fader takes what is left. In an input strip 500 high with three slots, 16 go to margins,
    // 93 to the fixed rows above, 75 to the slots and 62 to the rows below, which leaves 254.
    fader.setBounds (area);
}

void ChannelStrip::paint (juce::Graphics& g)
{
    // The panel keeps 3 pixels free on either side of the strip.
    const auto panelWidth = (float) juce::jmax (getWidth() - 6, 0);
    const juce::Rectangle<float> panel (3.0f, 0.0f, panelWidth, (float) juce::jmax (getHeight(), 0));

    g.setColour (theme::panel);
    g.fillRoundedRectangle (panel, 8.0f);

    const auto* channel = mixer.findChannel (channelId);

    if (channel == nullptr)
        return;

    g.setColour (kindColour (channel->kind));
    // Starts 8 pixels inside the panel and ends 8 before its right edge: a strip 120 wide has its
    // panel from 3 to 117 and this bar from 11 to 109.
    g.fillRoundedRectangle (11.0f, 4.0f, juce::jmax (panelWidth - 16.0f, 0.0f), 4.0f, 2.0f);

    // A veil of about 35% (0x59 of 255) marks a channel silenced by another's solo. JUCE paints
    // children after their parent, so it darkens the panel and the colour bar but not the
    // controls.
    if (channel->rt->mutedBySolo.load())
    {
        g.setColour (theme::background.withAlpha ((juce::uint8) 0x59));
        g.fillRoundedRectangle (panel, 8.0f);
    }
}

//======================================================================================================================
void ChannelStrip::rename()
{
    auto* channel = mixer.findChannel (channelId);

    if (channel == nullptr)
        return;

    const auto text = nameLabel.getText().trim();

    if (text.isNotEmpty())
    {
        channel->name = text;

        if (mixer.onChanged != nullptr)
            mixer.onChanged();

        // onChanged runs outside code that may alter the channel list, so the earlier pointer is
        // not used after it and the channel is looked up again.
        channel = mixer.findChannel (channelId);

        if (channel == nullptr)
            return;
    }

    // Also reached with an empty or blank entry, which puts the old name back. After a valid one
    // it shows the trimmed form: "  Bas " becomes "Bas".
    nameLabel.setText (channel->name, juce::dontSendNotification);
}

void ChannelStrip::toggleMute()
{
    if (auto* channel = mixer.findChannel (channelId))
        channel->rt->mute.store (! channel->rt->mute.load());

    refreshMeters();
}

void ChannelStrip::toggleSolo()
{
    auto* channel = mixer.findChannel (channelId);

    // The master has no solo; its button is hidden, and this check keeps the flag untouched if the
    // handler is reached in another way.
    if (channel != nullptr && channelId != mixer.masterId)
    {
        channel->rt->solo.store (! channel->rt->solo.load());
        // Has to follow the store, so that the mixer works from the new solo flag.
        mixer.updateSoloState();
    }

    refreshMeters();
}

void ChannelStrip::toggleRecordArm()
{
    if (auto* channel = mixer.findChannel (channelId))
        channel->rt->recordArm.store (! channel->rt->recordArm.load());

    refreshMeters();
}

} // namespace mornaly
