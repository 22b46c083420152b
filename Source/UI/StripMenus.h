#pragma once

#include "AudioEngine/StrongId.h"
#include "MenuModel.h"

#include <functional>
#include <optional>
#include <vector>

namespace mornaly
{

class AudioEngine;
class MidiLearn;
class Mixer;
class PluginHost;

/*  The routing menus of a channel strip as data: the channel menu (sends, MIDI to the outputs, preset, deletion; the
    master's limiter), the input menu (audio input and MIDI) and the output menu. Each builder reads the model as it is
    when the menu opens and copies the ids that its generated items stand for; each generated list has an id range of
    its own (MenuIds), and an item's id is the range's first id plus its position in the copied list. Each result
    handler applies one chosen id to the model as it is when the result arrives: it ignores 0 (dismissed) and ids
    outside the copied lists, and leaves refusals to the Mixer.

    Message thread only.
*/

/** What the results of a strip's menus act on: the strip's components, its channel and its callbacks. */
struct StripMenuTargets
{
    Mixer& mixer;
    PluginHost& host;
    MidiLearn& midiLearn;
    ChannelId channel;
    std::function<void (ChannelId)> onSaveChannelPreset;
    std::function<void (SlotId)> onSavePluginPreset;
    std::function<void (SlotId)> onLoadPluginPreset;
    std::function<void (const juce::String&)> onMessage;
    std::function<void()> refresh;
};

/** Another channel's name as the menus show it: "?" for a channel that does not exist. */
juce::String channelNameForMenu (const Mixer& mixer, ChannelId channel);

/** Whether a link that makes `from` feed `to` may be offered: they differ, `from` is not the master and `to` does not
    already reach `from`.
*/
bool menuMayLink (const Mixer& mixer, ChannelId from, ChannelId to);

//======================================================================================================================
struct ChannelMenu
{
    static constexpr int limiterId = 1;         // the master's only item
    static constexpr int deleteId = 1;          // every other channel's
    static constexpr int midiToOutputsId = 2;
    static constexpr int savePresetId = 3;
    static_assert (savePresetId < MenuIds::firstGeneratedId);

    MenuItems items;
    bool master = false;
    std::vector<ChannelId> sendCandidates;
    std::vector<SendId> sends;
    MenuIdRange addSendIds, removeSendIds;
};

/** Nothing when the channel does not exist. */
std::optional<ChannelMenu> buildChannelMenu (const Mixer& mixer, ChannelId channel);
void applyChannelMenuResult (const ChannelMenu& menu, int result, const StripMenuTargets& targets);

/** Deletes a channel the way its strip does: its plug-ins (with their editors), its MIDI learn bindings and a
    learning target on it, then the channel itself. The master is never removed.
*/
void deleteChannel (Mixer& mixer, PluginHost& host, MidiLearn& midiLearn, ChannelId channel);

//======================================================================================================================
struct InputMenu
{
    static constexpr int noInputId = 1;
    static constexpr int midiOffId = 2;
    static constexpr int midiAllChannelsId = 3;
    static constexpr int noMidiSourceId = 4;
    static constexpr int midiChannelBase = 50;  // + MIDI channel 1..16
    static_assert (midiChannelBase + 16 < MenuIds::firstGeneratedId);

    MenuItems items;
    int numInputs = 0;
    std::vector<ChannelId> midiSources;
    MenuIdRange stereoIds;                      // one per pair: the pair of position k starts at input 2k
    MenuIdRange monoIds;                        // one per input
    MenuIdRange midiSourceIds;
};

std::optional<InputMenu> buildInputMenu (const Mixer& mixer, ChannelId channel, int numInputs,
                                         const juce::StringArray& inputNames);

/** With the device's active inputs and their names. */
std::optional<InputMenu> buildInputMenu (const Mixer& mixer, const AudioEngine& engine, ChannelId channel);

void applyInputMenuResult (const InputMenu& menu, int result, const StripMenuTargets& targets);

//======================================================================================================================
struct OutputMenu
{
    static constexpr int noOutputId = 1;
    static_assert (noOutputId < MenuIds::firstGeneratedId);

    MenuItems items;
    int numOutputs = 0;
    std::vector<ChannelId> targets;
    MenuIdRange targetIds;
    MenuIdRange hardwareIds;                    // one per pair: the pair of position k starts at output 2k
};

std::optional<OutputMenu> buildOutputMenu (const Mixer& mixer, ChannelId channel, int numOutputs);

/** With the device's active outputs. */
std::optional<OutputMenu> buildOutputMenu (const Mixer& mixer, const AudioEngine& engine, ChannelId channel);

void applyOutputMenuResult (const OutputMenu& menu, int result, const StripMenuTargets& targets);

} // namespace mornaly
