/*
 * Builds the channel, input and output menus of a strip from the mixer's records and carries out
 * the item chosen from them. A build function copies the ids behind its generated items into the
 * menu struct and allots an id range to each list; the matching apply function turns a result back
 * into a position in that copy. The model may change while a menu is open, so the apply functions
 * look records up again by channel id and hold no pointer from the build. Fixed ids are tested
 * before the generated ranges.
 */
#include "StripMenus.h"

#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/MidiLearn.h"
#include "AudioEngine/Mixer.h"
#include "Plugins/PluginHost.h"

namespace mornaly
{

namespace
{
    /** Every channel in mixer order but `self`, and but the master unless `withMaster`. */
    std::vector<ChannelId> otherChannels (const Mixer& mixer, ChannelId self, bool withMaster)
    {
        std::vector<ChannelId> ids;

        for (const auto& channel : mixer.channels)
            if (channel.id != self && (withMaster || channel.id != mixer.masterId))
                ids.push_back (channel.id);

        return ids;
    }
}

juce::String channelNameForMenu (const Mixer& mixer, ChannelId channel)
{
    if (const auto* record = mixer.findChannel (channel))
        return record->name;

    return "?";
}

bool menuMayLink (const Mixer& mixer, ChannelId from, ChannelId to)
{
    // The last test keeps the routing free of loops. If A already feeds B, a link from B to A asks
    // whether A reaches B, finds that it does, and is not offered.
    return from != to && from != mixer.masterId && ! mixer.reaches (to, from);
}

//======================================================================================================================
std::optional<ChannelMenu> buildChannelMenu (const Mixer& mixer, ChannelId channel)
{
    const auto* record = mixer.findChannel (channel);

    if (record == nullptr)
        return std::nullopt;

    ChannelMenu menu;
    menu.master = channel == mixer.masterId;

    // The master gets its limiter switch alone. Returning here leaves the send lists and their id
    // ranges empty.
    if (menu.master)
    {
        menu.items.push_back (MenuItem::makeItem (ChannelMenu::limiterId, "Limiter pe master", true,
                                                  record->rt->limiterOn.load()));
        return menu;
    }

    menu.sendCandidates = otherChannels (mixer, channel, false);

    // The sends' own ids are kept, not their positions, so a result still names the chosen send if
    // the channel's sends have changed since the menu was built.
    for (const auto& send : record->sends)
        menu.sends.push_back (send.id);

    // One MenuIds must serve both lists, since it is what keeps their ranges apart. Each range has
    // to be as long as its list, because items and results are matched by position.
    MenuIds ids;
    menu.addSendIds = ids.allot (menu.sendCandidates.size());
    menu.removeSendIds = ids.allot (menu.sends.size());

    MenuItems sendItems;

    for (size_t k = 0; k < menu.sendCandidates.size(); ++k)
    {
        const auto candidate = menu.sendCandidates[k];
        // A candidate that would close a loop is still listed, only disabled, so item k always
        // stands for sendCandidates[k].
        sendItems.push_back (MenuItem::makeItem (menu.addSendIds.idAt (k), channelNameForMenu (mixer, candidate),
                                                 menuMayLink (mixer, channel, candidate)));
    }

    // Read before the list is moved: as an argument of the same call, empty() could run after the
    // move and see an emptied list.
    const auto anySendCandidate = ! sendItems.empty();
    menu.items.push_back (MenuItem::makeSubmenu ("Adauga send catre", std::move (sendItems), anySendCandidate));

    // Position s means the same send here and in menu.sends, which was filled from this list in
    // the same order.
    for (size_t s = 0; s < record->sends.size(); ++s)
        menu.items.push_back (MenuItem::makeItem (menu.removeSendIds.idAt (s),
                                                  "Sterge send-ul catre "
                                                      + channelNameForMenu (mixer, record->sends[s].target)));

    menu.items.push_back (MenuItem::makeSeparator());
    menu.items.push_back (MenuItem::makeItem (ChannelMenu::midiToOutputsId, "Trimite MIDI-ul canalului la iesirile MIDI",
                                              true, record->midiToOutputs));
    menu.items.push_back (MenuItem::makeSeparator());
    menu.items.push_back (MenuItem::makeItem (ChannelMenu::savePresetId, "Salveaza presetul canalului..."));
    menu.items.push_back (MenuItem::makeItem (ChannelMenu::deleteId, "Sterge canalul"));
    return menu;
}

void deleteChannel (Mixer& mixer, PluginHost& host, MidiLearn& midiLearn, ChannelId channel)
{
    if (channel == mixer.masterId)
        return;

    // The channel itself goes last, so the host and MIDI learn drop what belongs to it while the
    // mixer still has its record.
    host.removeAllPlugins (channel);
    midiLearn.removeChannel (channel);
    mixer.removeChannel (channel);
}

void applyChannelMenuResult (const ChannelMenu& menu, int result, const StripMenuTargets& targets)
{
    if (result == 0)
        return;

    auto& mixer = targets.mixer;

    // Must come before the other ids are tested: limiterId and deleteId are both 1, and only the
    // master flag tells them apart.
    if (menu.master)
    {
        if (result == ChannelMenu::limiterId)
            if (auto* record = mixer.findChannel (targets.channel))
                record->rt->limiterOn.store (! record->rt->limiterOn.load());

        return;
    }

    if (result == ChannelMenu::deleteId)
    {
        deleteChannel (mixer, targets.host, targets.midiLearn, targets.channel);
    }
    else if (result == ChannelMenu::midiToOutputsId)
    {
        if (auto* record = mixer.findChannel (targets.channel))
        {
            // The flag is changed on the record directly and not through a Mixer setter, so the
            // rebuild has to be requested here.
            record->midiToOutputs = ! record->midiToOutputs;
            mixer.rebuild();
        }
    }
    else if (result == ChannelMenu::savePresetId)
    {
        if (targets.onSaveChannelPreset)
            targets.onSaveChannelPreset (targets.channel);
    }
    else if (const auto k = menu.addSendIds.positionOf (result); k >= 0)
    {
        // A negative position means that the id lies outside the range, so the next range is
        // tried. An id in neither range falls through and changes nothing.
        mixer.addSend (targets.channel, menu.sendCandidates[(size_t) k]);
    }
    else if (const auto s = menu.removeSendIds.positionOf (result); s >= 0)
    {
        mixer.removeSend (targets.channel, menu.sends[(size_t) s]);
    }
}

//======================================================================================================================
std::optional<InputMenu> buildInputMenu (const Mixer& mixer, ChannelId channel, int numInputs,
                                         const juce::StringArray& inputNames)
{
    const auto* record = mixer.findChannel (channel);

    if (record == nullptr)
        return std::nullopt;

    InputMenu menu;
    // A negative count is raised to 0 before the casts to size_t below, which would turn it into a
    // huge list length.
    menu.numInputs = juce::jmax (0, numInputs);
    menu.midiSources = otherChannels (mixer, channel, false);

    MenuIds ids;
    // Stereo pairs are rounded down: 5 inputs give 2 pairs and 5 mono items, so the fifth input
    // can be chosen only as mono.
    menu.stereoIds = ids.allot ((size_t) menu.numInputs / 2);
    menu.monoIds = ids.allot ((size_t) menu.numInputs);
    menu.midiSourceIds = ids.allot (menu.midiSources.size());

    const auto& input = record->input;
    const auto& midi = record->midi;
    auto& items = menu.items;

    items.push_back (MenuItem::makeHeader ("Audio"));
    items.push_back (MenuItem::makeItem (InputMenu::noInputId, "Fara intrare audio", true, input.type == InputSource::none));

    if (menu.numInputs >= 2)
    {
        items.push_back (MenuItem::makeHeader ("Stereo"));

        // Steps over whole pairs, in line with the range allotted above: with 5 inputs c is 0 and
        // 2, giving positions 0 and 1, "In 1-2" and "In 3-4".
        for (int c = 0; c + 1 < menu.numInputs; c += 2)
            items.push_back (MenuItem::makeItem (menu.stereoIds.idAt ((size_t) c / 2),
                                                 "In " + juce::String (c + 1) + "-" + juce::String (c + 2), true,
                                                 input.type == InputSource::hardware && input.stereo && input.first == c));
    }

    if (menu.numInputs >= 1)
    {
        items.push_back (MenuItem::makeHeader ("Mono"));

        for (int c = 0; c < menu.numInputs; ++c)
        {
            auto text = "In " + juce::String (c + 1);

            // The name list may be shorter than the input count; inputs beyond it show their
            // number alone.
            if (c < inputNames.size())
                text << "   " << inputNames[c];

            items.push_back (MenuItem::makeItem (menu.monoIds.idAt ((size_t) c), text, true,
                                                 input.type == InputSource::hardware && ! input.stereo && input.first == c));
        }
    }

    items.push_back (MenuItem::makeHeader ("MIDI catre plugin-uri"));
    items.push_back (MenuItem::makeItem (InputMenu::midiOffId, "Oprit", true, ! midi.enabled));
    // Channel 0 stands for all channels; 1 to 16 select a single one.
    items.push_back (MenuItem::makeItem (InputMenu::midiAllChannelsId, "Toate canalele", true,
                                         midi.enabled && midi.channel == 0));

    MenuItems singleChannel;

    // These ids are fixed, not allotted: channel 10 gets 50 + 10 = 60, which
    // applyInputMenuResult() reverses by subtracting the base.
    for (int m = 1; m <= 16; ++m)
        singleChannel.push_back (MenuItem::makeItem (InputMenu::midiChannelBase + m, "Canal " + juce::String (m), true,
                                                     midi.enabled && midi.channel == m));

    items.push_back (MenuItem::makeSubmenu ("Un singur canal", std::move (singleChannel)));

    MenuItems sources;
    sources.push_back (MenuItem::makeItem (InputMenu::noMidiSourceId, "Niciunul", true, midi.source.isNone()));

    for (size_t k = 0; k < menu.midiSources.size(); ++k)
    {
        const auto candidate = menu.midiSources[k];
        // The current source stays enabled whatever menuMayLink() answers, so the ticked item is
        // never greyed out. The candidate comes first in that call because it would feed this
        // channel.
        const auto current = candidate == midi.source;
        sources.push_back (MenuItem::makeItem (menu.midiSourceIds.idAt (k), channelNameForMenu (mixer, candidate),
                                               current || menuMayLink (mixer, candidate, channel), current));
    }

    items.push_back (MenuItem::makeSubmenu ("MIDI de la canalul", std::move (sources)));
    return menu;
}

std::optional<InputMenu> buildInputMenu (const Mixer& mixer, const AudioEngine& engine, ChannelId channel)
{
    return buildInputMenu (mixer, channel, engine.getDeviceInfo().activeInputs, engine.getInputChannelNames());
}

void applyInputMenuResult (const InputMenu& menu, int result, const StripMenuTargets& targets)
{
    if (result == 0)
        return;

    auto& mixer = targets.mixer;
    const auto channel = targets.channel;

    if (result == InputMenu::noInputId)
    {
        // The fields are the type, the first input counted from 0, and whether it is a stereo
        // pair.
        mixer.setInput (channel, { InputSource::none, 0, true });
        return;
    }

    if (const auto pair = menu.stereoIds.positionOf (result); pair >= 0)
    {
        // Position 1 is the item "In 3-4", so its first input is 2 * 1 = 2, counted from 0.
        mixer.setInput (channel, { InputSource::hardware, 2 * pair, true });
        return;
    }

    if (const auto c = menu.monoIds.positionOf (result); c >= 0)
    {
        mixer.setInput (channel, { InputSource::hardware, c, false });
        return;
    }

    // The MIDI items change one part of the channel's MIDI input and keep the rest as it is now.
    const auto* record = mixer.findChannel (channel);

    if (record == nullptr)
        return;

    // A copy is edited, so the record stays untouched until setMidiInput() is given the whole new
    // setting.
    auto midi = record->midi;

    if (result == InputMenu::midiOffId)
    {
        midi.enabled = false;
    }
    else if (result == InputMenu::midiAllChannelsId)
    {
        midi.enabled = true;
        midi.channel = 0;
    }
    else if (result > InputMenu::midiChannelBase && result <= InputMenu::midiChannelBase + 16)
    {
        // Ids 51 to 66 become channels 1 to 16. Choosing a channel also switches MIDI on, while
        // the source items leave the enabled flag alone.
        midi.enabled = true;
        midi.channel = result - InputMenu::midiChannelBase;
    }
    else if (result == InputMenu::noMidiSourceId)
    {
        midi.source = {};
    }
    else if (const auto k = menu.midiSourceIds.positionOf (result); k >= 0)
    {
        midi.source = menu.midiSources[(size_t) k];

        // The link was checked when the menu was built, but the routing may have changed since, so
        // the mixer can still refuse it. The user is told only if a message callback is set.
        // Returning here avoids a second setMidiInput() at the end.
        if (! mixer.setMidiInput (channel, midi) && targets.onMessage)
            targets.onMessage ("Legatura MIDI ar inchide o bucla.");

        return;
    }
    else
    {
        // An unknown id leaves before the shared call below, so the mixer is not asked to set an
        // unchanged input.
        return;
    }

    mixer.setMidiInput (channel, midi);
}

//======================================================================================================================
std::optional<OutputMenu> buildOutputMenu (const Mixer& mixer, ChannelId channel, int numOutputs)
{
    const auto* record = mixer.findChannel (channel);

    if (record == nullptr)
        return std::nullopt;

    OutputMenu menu;
    menu.numOutputs = juce::jmax (0, numOutputs);

    // The master cannot feed another channel, so its target list stays empty and it is offered
    // hardware outputs only. For other channels the master is included as a target.
    if (channel != mixer.masterId)
        menu.targets = otherChannels (mixer, channel, true);

    MenuIds ids;
    menu.targetIds = ids.allot (menu.targets.size());
    // Rounded up, unlike the stereo inputs, to match the loop below: 3 outputs give (3 + 1) / 2 =
    // 2 items, for c = 0 and c = 2.
    menu.hardwareIds = ids.allot (((size_t) menu.numOutputs + 1) / 2);

    const auto& output = record->output;
    auto& items = menu.items;

    items.push_back (MenuItem::makeItem (OutputMenu::noOutputId, "Fara iesire", true, output.type == OutputDestination::none));

    if (channel != mixer.masterId)
    {
        items.push_back (MenuItem::makeHeader ("Canale"));

        for (size_t k = 0; k < menu.targets.size(); ++k)
        {
            const auto candidate = menu.targets[k];
            // The current target stays enabled as well as ticked, even if menuMayLink() would turn
            // it down.
            const auto current = output.type == OutputDestination::toChannel && output.channel == candidate;
            items.push_back (MenuItem::makeItem (menu.targetIds.idAt (k), channelNameForMenu (mixer, candidate),
                                                 current || menuMayLink (mixer, channel, candidate), current));
        }
    }

    items.push_back (MenuItem::makeHeader ("Iesiri hardware"));

    for (int c = 0; c < menu.numOutputs; c += 2)
        items.push_back (MenuItem::makeItem (menu.hardwareIds.idAt ((size_t) c / 2),
                                             "Out " + juce::String (c + 1) + "-" + juce::String (c + 2), true,
                                             output.type == OutputDestination::hardware && output.first == c));

    return menu;
}

std::optional<OutputMenu> buildOutputMenu (const Mixer& mixer, const AudioEngine& engine, ChannelId channel)
{
    return buildOutputMenu (mixer, channel, engine.getDeviceInfo().activeOutputs);
}

void applyOutputMenuResult (const OutputMenu& menu, int result, const StripMenuTargets& targets)
{
    if (result == 0)
        return;

    auto& mixer = targets.mixer;
    const auto channel = targets.channel;

    if (result == OutputMenu::noOutputId)
    {
        auto* record = mixer.findChannel (channel);

        // A channel that is gone or already has no output returns here, which spares a needless
        // rebuild.
        if (record == nullptr || record->output == OutputDestination {})
            return;

        // The output is cleared on the record directly, so the solo state and the rebuild that
        // depend on the routing are requested here, in that order.
        record->output = {};
        mixer.updateSoloState();
        mixer.rebuild();
    }
    else if (const auto k = menu.targetIds.positionOf (result); k >= 0)
    {
        mixer.setOutput (channel, { OutputDestination::toChannel, 0, menu.targets[(size_t) k] });
    }
    else if (const auto pair = menu.hardwareIds.positionOf (result); pair >= 0)
    {
        // Position 1 is "Out 3-4", so the first output is 2, counted from 0.
        mixer.setOutput (channel, { OutputDestination::hardware, 2 * pair, {} });
    }
}

} // namespace mornaly
