/*
 * Builds the menus for inserting a plug-in, for an insert slot and for MIDI learn as plain
 * MenuItem lists, and carries out the answers. The first two carry the data their generated ids
 * stand for, so an answer is decoded against the list the user saw, not against the present one.
 * The chosen id then goes to chosenPlugin, applySlotMenuResult or applyMidiLearnMenuResult. The
 * mixer and the host may change while a menu is open, so bypassing and moving look the slot up
 * again.
 */
#include "PluginMenus.h"

#include "AudioEngine/MidiLearn.h"
#include "AudioEngine/Mixer.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"

#include <algorithm>
#include <map>

namespace mornaly
{

// Returned by value, so buildInsertMenu can sort and keep the list without touching the manager's
// own.
juce::Array<juce::PluginDescription> copyKnownPlugins (const PluginManager& manager)
{
    return manager.knownList.getTypes();   // takes the list's lock for the copy
}

//======================================================================================================================
InsertMenu buildInsertMenu (juce::Array<juce::PluginDescription> knownPlugins, int insertIndex)
{
    InsertMenu menu;
    menu.insertIndex = insertIndex;
    menu.plugins = std::move (knownPlugins);

    // Sorted before the ids are given out, because an id is nothing but a position in this order:
    // sorting again later would make chosenPlugin return another plug-in. Case is ignored, and
    // plug-ins of equal name, such as two formats of one plug-in, keep their order from the known
    // list.
    std::stable_sort (menu.plugins.begin(), menu.plugins.end(),
                      [] (const juce::PluginDescription& a, const juce::PluginDescription& b)
                      {
                          return a.name.compareIgnoreCase (b.name) < 0;
                      });

    // Ids start at 1 because juce::PopupMenu reports 0 when it is dismissed; five plug-ins get 1
    // to 5. For an empty list the range holds no id, so chosenPlugin returns null for emptyListId
    // too.
    menu.pluginIds = MenuIds (1).allot ((size_t) menu.plugins.size());

    if (menu.plugins.isEmpty())
    {
        menu.items.push_back (MenuItem::makeItem (InsertMenu::emptyListId,
                                                  "Niciun plugin gasit. Ruleaza scanarea din meniul aplicatiei.", false));
        return menu;
    }

    // juce::String's operator< compares by character code, so upper-case names come before lower-case ones.
    std::map<juce::String, MenuItems> groups;

    // Going through the plug-ins in name order leaves each manufacturer's submenu sorted as well.
    // The id follows the position in the whole list, not in the submenu: the third plug-in has id
    // 3 even when it is the first of its group.
    for (int i = 0; i < menu.plugins.size(); ++i)
    {
        const auto& description = menu.plugins.getReference (i);
        const auto group = description.manufacturerName.isEmpty() ? juce::String ("(necunoscut)")
                                                                   : description.manufacturerName;
        auto text = description.name;

        if (description.isInstrument)
            text << "  (instrument)";

        text << "   " << description.pluginFormatName;
        groups[group].push_back (MenuItem::makeItem (menu.pluginIds.idAt ((size_t) i), text));
    }

    for (auto& [name, items] : groups)
        menu.items.push_back (MenuItem::makeSubmenu (name, std::move (items)));

    return menu;
}

// The pointer leads into menu.plugins, so it is good only while that menu lives and its list is
// unchanged. A dismissed menu, with result 0, gives null.
const juce::PluginDescription* chosenPlugin (const InsertMenu& menu, int result)
{
    const auto position = menu.pluginIds.positionOf (result);
    return position >= 0 ? &menu.plugins.getReference (position) : nullptr;
}

// A none slot means that nothing was placed: no editor opens, and the message goes out even when
// the error text is empty. With a slot the editor opens first, and a message follows only for a
// non-empty error.
void pluginInsertAnswered (PluginHost& host, SlotId slot, const juce::String& pluginName, const juce::String& error,
                           const std::function<void (const juce::String&)>& onMessage)
{
    if (! slot.isNone())
        host.showEditor (slot);

    // A placed plug-in may come with a warning (its latency is compensated only up to the limit).
    if ((slot.isNone() || error.isNotEmpty()) && onMessage)
        onMessage (pluginName + ": " + error);
}

//======================================================================================================================
namespace
{
    /** Moves the slot's insert one place up (-1) or down (+1) from where it stands now; nothing when it is not in the
        channel's chain or already at that end of it.
    */
    void moveByOne (Mixer& mixer, ChannelId channel, SlotId slot, int step)
    {
        const auto* record = mixer.findChannel (channel);

        if (record == nullptr)
            return;

        const auto& chain = record->inserts;
        const auto found = std::find_if (chain.begin(), chain.end(),
                                         [slot] (const Mixer::Insert& i) { return i.slot == slot; });

        if (found == chain.end())
            return;

        // Of four inserts, the one at position 2 moves to 3 with step 1; the one at position 3
        // would go to 4, which is outside the chain, so nothing happens. The chain and the
        // iterator refer to the mixer's own record, so the move comes last and neither is used
        // after it.
        const auto to = (int) std::distance (chain.begin(), found) + step;

        if (to >= 0 && to < (int) chain.size())
            mixer.moveInsert (channel, slot, to);
    }
}

// Gives no menu when the channel is gone or the slot is no longer in its chain. The order and the
// sidechain source come from the mixer, the bypass flag and the buses from the host. A slot the
// host does not know still gets a menu, with bypass unticked and no sidechain submenu.
std::optional<SlotMenu> buildSlotMenu (const Mixer& mixer, const PluginHost& host, ChannelId channel, SlotId slot)
{
    const auto* record = mixer.findChannel (channel);

    if (record == nullptr)
        return std::nullopt;

    const auto& chain = record->inserts;
    const auto found = std::find_if (chain.begin(), chain.end(), [slot] (const Mixer::Insert& i) { return i.slot == slot; });

    if (found == chain.end())
        return std::nullopt;

    SlotMenu menu;
    menu.slot = slot;

    const auto position = (int) std::distance (chain.begin(), found);
    const auto numInserts = (int) chain.size();
    const auto source = found->sidechainSource;
    const auto* hosted = host.findSlot (slot);
    const auto* insert = hosted != nullptr ? hosted->insert.get() : nullptr;
    auto& items = menu.items;

    items.push_back (MenuItem::makeItem (SlotMenu::openEditorId, "Deschide fereastra"));
    items.push_back (MenuItem::makeItem (SlotMenu::bypassId, "Bypass", true, insert != nullptr && insert->bypassed.load()));
    items.push_back (MenuItem::makeSeparator());
    items.push_back (MenuItem::makeItem (SlotMenu::moveUpId, "Muta mai sus", position > 0));
    items.push_back (MenuItem::makeItem (SlotMenu::moveDownId, "Muta mai jos", position < numInserts - 1));

    // The argument true asks for input buses: only a plug-in with an input bus besides its first
    // one is offered a sidechain.
    if (insert != nullptr && insert->instance != nullptr && insert->instance->getBusCount (true) >= 2)
    {
        MenuItems sources;
        sources.push_back (MenuItem::makeItem (SlotMenu::noSidechainId, "Fara sidechain", true, source.isNone()));

        // The candidates are kept as channel ids, so an answer still means the same channel if the
        // mixer's order changes while the menu is open. The slot's own channel is left out.
        for (const auto& other : mixer.channels)
            if (other.id != channel)
                menu.sidechainSources.push_back (other.id);

        // Allotted only once the list is complete, since the range takes its final length here.
        // Three candidates get 100 to 102, and 101 leads back to sidechainSources[1]. The fixed
        // ids of SlotMenu must stay below 100, or the two would clash.
        menu.sidechainIds = MenuIds().allot (menu.sidechainSources.size());

        for (size_t k = 0; k < menu.sidechainSources.size(); ++k)
        {
            const auto candidate = menu.sidechainSources[k];
            const auto current = candidate == source;
            // The current source stays enabled even when menuMayLink refuses it, so the ticked
            // entry is never greyed out.
            sources.push_back (MenuItem::makeItem (menu.sidechainIds.idAt (k), channelNameForMenu (mixer, candidate),
                                                   current || menuMayLink (mixer, candidate, channel), current));
        }

        items.push_back (MenuItem::makeSubmenu ("Sidechain de la", std::move (sources)));
    }

    items.push_back (MenuItem::makeSeparator());
    items.push_back (MenuItem::makeItem (SlotMenu::savePresetId, "Salveaza presetul plugin-ului..."));
    items.push_back (MenuItem::makeItem (SlotMenu::loadPresetId, "Incarca un preset de plugin..."));
    items.push_back (MenuItem::makeSeparator());
    items.push_back (MenuItem::makeItem (SlotMenu::removeId, "Sterge din lant"));
    return menu;
}

// The fixed ids are dealt with in the switch, and each of them returns from there. Any other id
// goes on to the sidechain range, where one that is not in the range does nothing.
void applySlotMenuResult (const SlotMenu& menu, int result, const StripMenuTargets& targets)
{
    const auto slot = menu.slot;

    switch (result)
    {
        case 0:
            return;

        case SlotMenu::openEditorId:
            targets.host.showEditor (slot);
            return;

        case SlotMenu::bypassId:
        {
            // No rebuild: a bypassed insert keeps its latency, and the audio thread reads the flag every block.
            if (auto* hosted = targets.host.findSlot (slot); hosted != nullptr && hosted->insert != nullptr)
                hosted->insert->bypassed.store (! hosted->insert->bypassed.load());

            // The flag is stored directly in the insert, so this call is the only notice given
            // here that it changed. It is made even when the slot was not found.
            if (targets.refresh)
                targets.refresh();

            return;
        }

        case SlotMenu::moveUpId:
            moveByOne (targets.mixer, targets.channel, slot, -1);
            return;

        case SlotMenu::moveDownId:
            moveByOne (targets.mixer, targets.channel, slot, 1);
            return;

        case SlotMenu::noSidechainId:
            targets.host.setSidechainSource (slot, {});
            return;

        case SlotMenu::savePresetId:
            if (targets.onSavePluginPreset)
                targets.onSavePluginPreset (slot);

            return;

        case SlotMenu::loadPresetId:
            if (targets.onLoadPluginPreset)
                targets.onLoadPluginPreset (slot);

            return;

        case SlotMenu::removeId:
            targets.host.removePlugin (slot);
            return;

        default:
            break;
    }

    // The connection is tried whether or not onMessage is set; the callback matters only once the
    // host has refused.
    if (const auto k = menu.sidechainIds.positionOf (result); k >= 0)
        if (! targets.host.setSidechainSource (slot, menu.sidechainSources[(size_t) k]) && targets.onMessage)
            targets.onMessage ("Sidechain-ul nu a putut fi conectat.");
}

//======================================================================================================================
MidiLearnMenu buildMidiLearnMenu (const MidiLearn& midiLearn, const MidiLearnTarget& target)
{
    MidiLearnMenu menu;
    menu.target = target;

    const auto& bindings = midiLearn.bindings;
    // Only the first binding of this target is looked up, and it is the one the menu describes.
    const auto binding = std::find_if (bindings.begin(), bindings.end(),
                                       [&] (const MidiLearn::Binding& b) { return b.target == target; });
    const auto bound = binding != bindings.end();

    menu.items.push_back (MenuItem::makeHeader ("MIDI Learn"));

    // Learning and cancelling are never offered together. While another target is being learned,
    // this menu still offers to learn, and choosing that replaces the other target.
    if (midiLearn.learningTarget.has_value() && *midiLearn.learningTarget == target)
        menu.items.push_back (MenuItem::makeItem (MidiLearnMenu::cancelLearningId, "Anuleaza invatarea"));
    else
        menu.items.push_back (MenuItem::makeItem (MidiLearnMenu::learnId,
                                                  bound ? "Invata alt controler sau alta nota"
                                                        : "Invata: actioneaza apoi un controler sau o nota"));

    // Offered during learning too. A binding to controller 7 on channel 1 reads "CC 7, canal 1".
    if (bound)
        menu.items.push_back (MenuItem::makeItem (MidiLearnMenu::clearBindingId,
                                                  "Sterge asocierea (" + juce::String (binding->isController ? "CC " : "nota ")
                                                      + juce::String (binding->number) + ", canal "
                                                      + juce::String (binding->midiChannel) + ")"));

    return menu;
}

// Learning only records the target here; no binding is made or removed by it. Cancelling clears
// whatever target is being learned at that moment, even if it is no longer the one the menu was
// built for. A dismissed menu changes nothing.
void applyMidiLearnMenuResult (MidiLearn& midiLearn, const MidiLearnTarget& target, int result)
{
    switch (result)
    {
        case MidiLearnMenu::learnId:            midiLearn.learningTarget = target; break;
        case MidiLearnMenu::cancelLearningId:   midiLearn.learningTarget.reset(); break;
        case MidiLearnMenu::clearBindingId:     midiLearn.removeBindingsFor (target); break;
        default: break;
    }
}

} // namespace mornaly
