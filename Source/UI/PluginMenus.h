#pragma once

#include "AudioEngine/MidiLearnTarget.h"
#include "StripMenus.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace mornaly
{

class PluginManager;

/*  The plug-in menus of a channel strip and the MIDI learn menu as data: the insert menu (every known plug-in, grouped
    by manufacturer), the slot menu of one plug-in (window, bypass, order, sidechain source, presets, removal) and the
    MIDI learn menu of one control. As with the routing menus, builders copy what their items stand for when the menu
    opens and result handlers apply one chosen id later, ignoring 0 and ids outside the copies.

    Message thread only.
*/

/** The known plug-in types, copied under the list's own lock (the scan thread adds to the list meanwhile). */
juce::Array<juce::PluginDescription> copyKnownPlugins (const PluginManager& manager);

//======================================================================================================================
struct InsertMenu
{
    static constexpr int emptyListId = -1;

    MenuItems items;
    juce::Array<juce::PluginDescription> plugins;   // sorted by name
    MenuIdRange pluginIds;                          // from 1: the menu has no fixed item but the hint
    int insertIndex = -1;                           // where the chosen plug-in goes; -1 appends
};

/** Sorts the copy by name ignoring case and groups it by manufacturer, groups in code order of their names. */
InsertMenu buildInsertMenu (juce::Array<juce::PluginDescription> knownPlugins, int insertIndex);

/** The description an insert menu result chose, or null for any other result. */
const juce::PluginDescription* chosenPlugin (const InsertMenu& menu, int result);

/** What a strip does with the host's answer for a plug-in it asked for: opens the new slot's editor, or reports
    the plug-in's name and the host's error through onMessage; a new slot's warning is reported the same way.
*/
void pluginInsertAnswered (PluginHost& host, SlotId slot, const juce::String& pluginName, const juce::String& error,
                           const std::function<void (const juce::String&)>& onMessage);

//======================================================================================================================
struct SlotMenu
{
    static constexpr int openEditorId = 1;
    static constexpr int bypassId = 2;
    static constexpr int moveUpId = 3;
    static constexpr int moveDownId = 4;
    static constexpr int removeId = 5;
    static constexpr int savePresetId = 6;
    static constexpr int loadPresetId = 7;
    static constexpr int noSidechainId = 8;
    static_assert (noSidechainId < MenuIds::firstGeneratedId);

    MenuItems items;
    SlotId slot;
    std::vector<ChannelId> sidechainSources;
    MenuIdRange sidechainIds;
};

/** Nothing when the channel or the slot's insert in its chain cannot be found. */
std::optional<SlotMenu> buildSlotMenu (const Mixer& mixer, const PluginHost& host, ChannelId channel, SlotId slot);

/** The moves take the slot one place up or down from where it stands when the result arrives: plug-ins still arriving
    from a restore may have changed the chain while the menu was open.
*/
void applySlotMenuResult (const SlotMenu& menu, int result, const StripMenuTargets& targets);

//======================================================================================================================
struct MidiLearnMenu
{
    static constexpr int learnId = 1;
    static constexpr int cancelLearningId = 2;
    static constexpr int clearBindingId = 3;

    MenuItems items;
    MidiLearnTarget target;
};

MidiLearnMenu buildMidiLearnMenu (const MidiLearn& midiLearn, const MidiLearnTarget& target);
void applyMidiLearnMenuResult (MidiLearn& midiLearn, const MidiLearnTarget& target, int result);

} // namespace mornaly
