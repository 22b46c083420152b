#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "AudioEngine/Mixer.h"
#include "FaderComponent.h"
#include "PillButton.h"
#include "Plugins/PluginHost.h"

#include <functional>
#include <memory>
#include <vector>

namespace mornaly
{

class AudioEngine;
class MidiLearn;
class PluginManager;

/*  One column of the console: a channel's name, input, plug-in slots, the add-plug-in button, fader with meters, mute,
    solo and record arm, and output. The strip keeps no copy of the model: every operation looks its channel up in the
    mixer again and reads or writes the record and its ChannelRtState directly. Mute, solo and record arm are single
    stores into that state, which the audio thread reads at its next block; structural edits go through the menus the
    buttons open.

    Message thread only. A strip whose channel is gone (before the owner rebuilds its strips) paints its panel and
    does nothing else.
*/
class ChannelStrip final : public juce::Component
{
public:
    ChannelStrip (AudioEngine& engine, Mixer& mixer, PluginManager& pluginManager, PluginHost& host,
                  MidiLearn& midiLearn, ChannelId channelId);
    ~ChannelStrip() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Name, input and output texts and the slot buttons from the model, then meters, layout and a repaint. */
    void refresh();

    /** The three toggles from the channel's state; repaints the fader only when its meters, clip or gain moved.
        Allocates nothing.
    */
    void refreshMeters();

    // The strip's menus.
    void showChannelMenu();
    void showInputMenu();
    void showOutputMenu();
    void showInsertMenu (int insertPosition);
    void addPlugin (const juce::PluginDescription& description, int insertPosition);
    void showSlotMenu (SlotId slot);

    //==================================================================================================================
    // Texts and colours, computed from the model alone.

    /** "In 1-2", "In 5", "Loopback", with " + MIDI 3 <- name" and the like, or "Fara intrare". */
    static juce::String inputText (const Mixer& mixer, const Mixer::Channel& channel);

    /** "Out 3-4", "-> name" (or "-> ?"), "Fara iesire"; empty for a type this strip does not know. */
    static juce::String outputText (const Mixer& mixer, const Mixer::Channel& channel);

    /** The tooltip of a plug-in slot's button. */
    static juce::String slotTooltip (const Mixer& mixer, const PluginHost::SlotInfo& slot);

    static juce::Colour kindColour (ChannelKind kind);

    //==================================================================================================================
    std::function<void (ChannelId)> onSaveChannelPreset;
    std::function<void (SlotId)> onSavePluginPreset;
    std::function<void (SlotId)> onLoadPluginPreset;
    std::function<void (const juce::String&)> onMessage;

    AudioEngine& engine;
    Mixer& mixer;
    PluginManager& pluginManager;
    PluginHost& host;
    MidiLearn& midiLearn;
    const ChannelId channelId;

    juce::Label nameLabel;
    PillButton menuButton { "..." };
    PillButton inputButton { "" };
    std::vector<std::unique_ptr<PillButton>> slotButtons;
    PillButton insertButton { "+ Insert" };
    FaderComponent fader;
    PillButton muteButton { "M" };
    PillButton soloButton { "S" };
    PillButton armButton { "R" };
    PillButton outputButton { "" };

private:
    void rename();
    void toggleMute();
    void toggleSolo();
    void toggleRecordArm();
    void rebuildSlotButtons();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelStrip)
};

} // namespace mornaly
