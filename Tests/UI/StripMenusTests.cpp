/*
 * Checks the channel, input and output menus of a mixer strip in two halves: what the builders
 * offer for a given console, and what the apply functions do with a chosen id. Menus are compared
 * as lines of text, with ids, ticks and disabled marks; results are judged by the mixer's state,
 * the number of published plans and the reported messages. A menu is a copy taken when it is
 * built, so many tests apply ids to a menu whose console has changed since. LoopConsole supplies
 * the links that make some choices close a loop, and the last test deletes a channel that
 * plug-ins, bindings and other channels refer to.
 */
#include <gtest/gtest.h>

#include "Support/EngineHarness.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/TestDisplay.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"
#include "UiTestSupport.h"

namespace mornaly::test
{
namespace
{

using Lines = std::vector<std::string>;

/** The links of a console as text: outputs, sends, MIDI inputs and the channels' switches. */
std::string linksOf (const Mixer& mixer)
{
    // Tests compare this text before and after a result to see whether a link changed; a setting
    // not printed here, such as the level of a send, would change unnoticed.
    std::string text;

    for (const auto& c : mixer.channels)
    {
        text += c.name.toStdString() + ": in " + std::to_string (c.input.type) + "/" + std::to_string (c.input.first)
              + (c.input.stereo ? "s" : "m") + " out " + std::to_string (c.output.type) + "/"
              + std::to_string (c.output.first) + "/" + std::to_string (c.output.channel.value) + " midi "
              + (c.midi.enabled ? "on" : "off") + "/" + std::to_string (c.midi.channel) + "/"
              + std::to_string (c.midi.source.value) + (c.midiToOutputs ? " to-outputs" : "") + " limiter "
              + (c.rt->limiterOn.load() ? "on" : "off") + " sends";

        // Sends are listed in their stored order by target id, so a second send to the same target
        // shows up too.
        for (const auto& s : c.sends)
            text += " " + std::to_string (s.target.value);

        text += "\n";
    }

    return text;
}

// The submenu for a single MIDI channel, with id 50 + channel: channel 3 is item 53. A value
// outside 1 to 16 ticks none of the lines.
Lines midiChannelLines (int ticked)
{
    Lines lines { "> Un singur canal" };

    for (int m = 1; m <= 16; ++m)
        lines.push_back ("  " + std::to_string (50 + m) + " Canal " + std::to_string (m) + (m == ticked ? " *" : ""));

    return lines;
}

// Joins the parts in order, so a long expected menu can mix literal lines with generated ones.
Lines concat (std::initializer_list<Lines> parts)
{
    Lines all;

    for (const auto& part : parts)
        all.insert (all.end(), part.begin(), part.end());

    return all;
}

/*  Two input channels, a bus and a group: CHAN 1 goes into the bus, the bus into the group, CHAN 2 sends to the bus
    and takes CHAN 1's MIDI. Every other link is to the master.
*/
struct LoopConsole
{
    // Uses EXPECT, because the fatal ASSERT macros can't be used in a constructor; a link that
    // fails is reported and the test goes on.
    explicit LoopConsole (Mixer& mixer)
    {
        in1 = mixer.addChannel (ChannelKind::Input);
        in2 = mixer.addChannel (ChannelKind::Input);
        bus = mixer.addChannel (ChannelKind::Bus);
        group = mixer.addChannel (ChannelKind::Group);
        master = mixer.masterId;
        EXPECT_TRUE (mixer.setOutput (in1, toChannel (bus)));
        EXPECT_TRUE (mixer.setOutput (bus, toChannel (group)));
        EXPECT_FALSE (mixer.addSend (in2, bus).isNone());
        // Channel 0 stands for all MIDI channels; the last value is the source.
        EXPECT_TRUE (mixer.setMidiInput (in2, { true, 0, in1 }));
    }

    // The exhaustive test picks channels by their position in this list, and its loop bound of 5
    // must match the length.
    std::vector<ChannelId> all() const { return { in1, in2, bus, group, master }; }

    ChannelId in1, in2, bus, group, master;
};

enum class Kind { channel, input, output };

/** A menu's items and the ids of its generated link items: sends, MIDI sources, channel outputs. */
struct LinkMenu
{
    MenuItems items;
    MenuIdRange links;
};

// The pointers lead into menu.items, so the menu must outlive the result. Items whose id lies
// outside the links range, such as the fixed commands, are left out.
std::vector<const MenuItem*> linkItems (const LinkMenu& menu)
{
    std::vector<const MenuItem*> all, links;
    collectItems (menu.items, all);

    for (const auto* item : all)
        if (menu.links.positionOf (item->id) >= 0)
            links.push_back (item);

    return links;
}

// The channel must exist, since the builders' optional is dereferenced unchecked. The input and
// output menus are built for a device with two channels, but only links between channels go into
// the range: hardware items are offered and not collected.
LinkMenu buildMenu (UiConsole& console, Kind kind, ChannelId channel)
{
    switch (kind)
    {
        case Kind::channel:
        {
            const auto menu = *buildChannelMenu (console.mixer(), channel);
            return { menu.items, menu.addSendIds };
        }

        case Kind::input:
        {
            const auto menu = *buildInputMenu (console.mixer(), channel, 2, {});
            return { menu.items, menu.midiSourceIds };
        }

        case Kind::output:
        {
            const auto menu = *buildOutputMenu (console.mixer(), channel, 2);
            return { menu.items, menu.targetIds };
        }
    }

    // Reached only by a value outside the enumeration.
    return {};
}

// Builds the menu again from the console it is applied to. An id taken from another console fits
// only if both were built by the same steps.
void applyResult (UiConsole& console, Kind kind, ChannelId channel, int result)
{
    const auto targets = console.targets (channel);

    switch (kind)
    {
        case Kind::channel: applyChannelMenuResult (*buildChannelMenu (console.mixer(), channel), result, targets); break;
        case Kind::input:   applyInputMenuResult (*buildInputMenu (console.mixer(), channel, 2, {}), result, targets); break;
        case Kind::output:  applyOutputMenuResult (*buildOutputMenu (console.mixer(), channel, 2), result, targets); break;
    }
}

//======================================================================================================================
TEST (StripMenus, InputAndOutputMenusOfADeviceWithSeveralInputs)
{
    FakeDeviceSpec spec;
    spec.inputNames = { "Mic", "Guitar", "Line L", "Line R", "Talkback" };
    spec.outputNames = { "Out 1", "Out 2", "Out 3" };
    FakeDeviceEngine fixture (spec);
    ASSERT_EQ (fixture.initialise(), "");
    // The expected lists below depend on this count, so the test stops here if the device opened
    // with another.
    ASSERT_EQ (fixture.engine.getDeviceInfo().activeInputs, 5);

    // The callback drops the plans, because this test looks at menus and never renders.
    Mixer mixer ([] (std::unique_ptr<RenderPlan>) {});
    const auto in1 = mixer.addChannel (ChannelKind::Input);
    // Inputs count from 0 here and from 1 in the menu: stereoInput (2) is In 3-4, the ticked item
    // 101.
    ASSERT_TRUE (mixer.setInput (in1, stereoInput (2)));
    ASSERT_TRUE (mixer.setMidiInput (in1, { true, 3, {} }));

    const auto input = buildInputMenu (mixer, fixture.engine, in1);
    ASSERT_TRUE (input.has_value());
    EXPECT_EQ (input->numInputs, 5);
    // Generated ids run on from 100 through both lists: two pairs take 100 and 101, then five mono
    // inputs take 102 to 106. The mixer has no other channel to take MIDI from, so only "Niciunul"
    // is left as a source.
    EXPECT_EQ (describeMenu (input->items),
               concat ({ { "# Audio",
                           "1 Fara intrare audio",
                           "# Stereo",
                           "100 In 1-2",
                           "101 In 3-4 *",              // In 5 has no partner: mono only
                           "# Mono",
                           "102 In 1   Mic",
                           "103 In 2   Guitar",
                           "104 In 3   Line L",
                           "105 In 4   Line R",
                           "106 In 5   Talkback",
                           "# MIDI catre plugin-uri",
                           "2 Oprit",
                           "3 Toate canalele" },
                         midiChannelLines (3),
                         { "> MIDI de la canalul",
                           "  4 Niciunul *" } }));

    // Three outputs offer a second pair whose right half does not exist.
    const auto output = buildOutputMenu (mixer, fixture.engine, in1);
    ASSERT_TRUE (output.has_value());
    EXPECT_EQ (describeMenu (output->items),
               (Lines { "1 Fara iesire", "# Canale", "100 MASTER *", "# Iesiri hardware", "101 Out 1-2",
                        "102 Out 3-4" }));

    // The master has no list of channels to go into, so its hardware pairs start at 100 instead of
    // 101.
    const auto masterOutput = buildOutputMenu (mixer, fixture.engine, mixer.masterId);
    EXPECT_EQ (describeMenu (masterOutput->items),
               (Lines { "1 Fara iesire", "# Iesiri hardware", "100 Out 1-2 *", "101 Out 3-4" }));

    // An id that the mixer doesn't know gives an empty optional from all three builders.
    EXPECT_FALSE (buildInputMenu (mixer, fixture.engine, ChannelId (99)).has_value());
    EXPECT_FALSE (buildOutputMenu (mixer, fixture.engine, ChannelId (99)).has_value());
    EXPECT_FALSE (buildChannelMenu (mixer, ChannelId (99)).has_value());
}

TEST (StripMenus, InputSectionsFollowTheNumberOfInputs)
{
    Mixer mixer ([] (std::unique_ptr<RenderPlan>) {});
    const auto in1 = mixer.addChannel (ChannelKind::Input);
    // This is In 2. The case with one input therefore has no item to tick, and the setting isn't
    // shown at all.
    ASSERT_TRUE (mixer.setInput (in1, monoInput (1)));

    struct Case { int inputs; juce::StringArray names; Lines audio; };
    // The names may be fewer than the inputs: an input without a name gets its number alone, and
    // pairs show no names.
    const Case cases[] {
        { 0, {}, { "# Audio", "1 Fara intrare audio" } },
        { 1, { "Mic" }, { "# Audio", "1 Fara intrare audio", "# Mono", "100 In 1   Mic" } },
        { 2, { "Mic" }, { "# Audio", "1 Fara intrare audio", "# Stereo", "100 In 1-2", "# Mono", "101 In 1   Mic",
                          "102 In 2 *" } },
        { 4, {}, { "# Audio", "1 Fara intrare audio", "# Stereo", "100 In 1-2", "101 In 3-4", "# Mono", "102 In 1",
                   "103 In 2 *", "104 In 3", "105 In 4" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.inputs);
        const auto lines = describeMenu (buildInputMenu (mixer, in1, c.inputs, c.names)->items);
        // The min keeps the range inside a menu that came out too short; the comparison then fails
        // instead of reading past the end.
        const Lines audio (lines.begin(), lines.begin() + (std::ptrdiff_t) std::min (lines.size(), c.audio.size()));
        EXPECT_EQ (audio, c.audio);
        // Fatal, because the next line reads the element just after the audio part.
        ASSERT_GT (lines.size(), c.audio.size());
        EXPECT_EQ (lines[c.audio.size()], "# MIDI catre plugin-uri") << "nothing else in the audio part";
    }
}

TEST (StripMenus, ChannelMenusOfAConsoleWithBusesAndGroups)
{
    UiConsole console;
    auto& mixer = console.mixer();
    const LoopConsole c (mixer);
    // A send that already exists doesn't disable its target: CHAN 2 and GROUP 1 are still offered
    // below, and each also gets a removal item. The removals take their ids after the three
    // candidates, hence 103 and 104.
    ASSERT_FALSE (mixer.addSend (c.in1, c.in2).isNone());
    ASSERT_FALSE (mixer.addSend (c.in1, c.group).isNone());
    mixer.findChannel (c.in1)->midiToOutputs = true;

    // CHAN 2 takes CHAN 1's MIDI, yet a send back from CHAN 2 into CHAN 1 would close a loop.
    EXPECT_EQ (describeMenu (buildChannelMenu (mixer, c.in1)->items),
               (Lines { "> Adauga send catre",
                        "  100 CHAN 2",
                        "  101 BUS 1",
                        "  102 GROUP 1",
                        "103 Sterge send-ul catre CHAN 2",
                        "104 Sterge send-ul catre GROUP 1",
                        "---",
                        "2 Trimite MIDI-ul canalului la iesirile MIDI *",
                        "---",
                        "3 Salveaza presetul canalului...",
                        "1 Sterge canalul" }));

    // All three channels already lead into GROUP 1, directly or through the bus, so a send from it
    // to one of them would close a loop. They stay listed, but disabled.
    EXPECT_EQ (describeMenu (buildChannelMenu (mixer, c.group)->items),
               (Lines { "> Adauga send catre",
                        "  100 CHAN 1 (off)",
                        "  101 CHAN 2 (off)",
                        "  102 BUS 1 (off)",
                        "---",
                        "2 Trimite MIDI-ul canalului la iesirile MIDI",
                        "---",
                        "3 Salveaza presetul canalului...",
                        "1 Sterge canalul" }));

    // Id 1 is the limiter here and the delete command in the other channels' menus, so a result
    // means nothing without its menu.
    EXPECT_EQ (describeMenu (buildChannelMenu (mixer, mixer.masterId)->items), (Lines { "1 Limiter pe master *" }));

    // Beside the master there is no other channel, and the master is no send target, so the
    // submenu itself is disabled.
    UiConsole lonely;
    const auto only = lonely.mixer().addChannel (ChannelKind::Input);
    const auto menu = buildChannelMenu (lonely.mixer(), only);
    EXPECT_EQ (describeMenu (menu->items)[0], "> Adauga send catre (off)");
    EXPECT_TRUE (menu->sendCandidates.empty());
}

TEST (StripMenus, EveryOfferedLinkIsEnabledExactlyWhenTheMixerAcceptsIt)
{
    // Counts the items tried, so that the test can't pass just because the menus came out empty.
    int checked = 0;

    for (const auto kind : { Kind::channel, Kind::input, Kind::output })
    {
        for (size_t which = 0; which < 5; ++which)
        {
            // Plain values, not item pointers, because the menu and its console are gone at the
            // end of the block below.
            std::vector<std::pair<int, bool>> offered;   // id, enabled
            std::vector<bool> ticked;

            {
                UiConsole console;
                const LoopConsole c (console.mixer());
                const auto channel = c.all()[which];

                // Kept in a local, since linkItems returns pointers into it.
                const auto menu = buildMenu (console, kind, channel);

                for (const auto* item : linkItems (menu))
                {
                    offered.emplace_back (item->id, item->enabled);
                    ticked.push_back (item->ticked);
                }
            }

            for (size_t i = 0; i < offered.size(); ++i)
            {
                const auto [id, enabled] = offered[i];
                SCOPED_TRACE ("menu " + std::to_string ((int) kind) + " of channel " + std::to_string (which)
                              + ", item " + std::to_string (id));

                // A new console for each item: a link accepted earlier could otherwise close a
                // loop for the next one. LoopConsole takes the same steps each time, so the ids
                // match those collected above.
                UiConsole console;
                const LoopConsole c (console.mixer());
                const auto before = linksOf (console.mixer());
                // Drops what building the console may have reported, so the count below belongs to
                // this one result.
                console.messages.clear();
                applyResult (console, kind, c.all()[which], id);
                // Acceptance is read from the links themselves, as applyResult returns nothing.
                const auto accepted = linksOf (console.mixer()) != before;

                // Choosing what is already set leaves the links alone, so it would look like a
                // refusal; ticked items are therefore judged apart from the rule that enabled
                // equals accepted.
                if (ticked[i])
                {
                    EXPECT_TRUE (enabled) << "the current setting stays enabled";
                    EXPECT_FALSE (accepted) << "choosing the current setting changes nothing";
                }
                else
                {
                    EXPECT_EQ (enabled, accepted);
                }

                // Only a refused MIDI source is reported.
                EXPECT_EQ (console.messages.size(), kind == Kind::input && ! accepted && ! ticked[i] ? 1 : 0);
                ++checked;
            }
        }
    }

    EXPECT_GT (checked, 30);
}

TEST (StripMenus, TheCurrentSettingStaysEnabledWhenAnEditInPlaceClosedALoop)
{
    UiConsole console;
    auto& mixer = console.mixer();
    const LoopConsole c (mixer);

    // Edits in place that the mixer would have refused: BUS 1 back into CHAN 1, CHAN 2 into CHAN 1.
    mixer.findChannel (c.bus)->output = toChannel (c.in1);
    // Writing the field directly skips the loop check of setOutput. It also takes BUS 1 out of
    // GROUP 1, which decides what the two menus below may offer.
    mixer.findChannel (c.in2)->output = toChannel (c.in1);

    // The range skips "1 Fara iesire" and the heading. BUS 1 closes a loop with CHAN 1 but is the
    // current output, so it stays enabled; CHAN 2 closes one too and is disabled.
    const auto output = describeMenu (buildOutputMenu (mixer, c.in1, 2)->items);
    EXPECT_EQ (Lines (output.begin() + 2, output.begin() + 6),
               (Lines { "100 CHAN 2 (off)", "101 BUS 1 *", "102 GROUP 1", "103 MASTER" }));

    // CHAN 2 sends to BUS 1, so the bus can't be its source. GROUP 1 can, because the bus no
    // longer feeds it.
    const auto input = describeMenu (buildInputMenu (mixer, c.in2, 0, {})->items);
    EXPECT_EQ (Lines (input.end() - 4, input.end()),
               (Lines { "  4 Niciunul", "  100 CHAN 1 *", "  101 BUS 1 (off)", "  102 GROUP 1" }));
}

//======================================================================================================================
TEST (StripMenus, ChannelMenuResults)
{
    UiConsole console;
    auto& mixer = console.mixer();
    const LoopConsole c (mixer);
    ASSERT_FALSE (mixer.addSend (c.in1, c.in2).isNone());
    ASSERT_FALSE (mixer.addSend (c.in1, c.group).isNone());
    const auto targets = console.targets (c.in1);
    // Built once and used to the end while the mixer changes under it. Its ids are 100 to 102 for
    // new sends to CHAN 2, BUS 1 and GROUP 1, then 103 and 104 to remove the sends to CHAN 2 and
    // GROUP 1.
    const auto menu = *buildChannelMenu (mixer, c.in1);

    // Results that stand for nothing, each against the menu as it was copied.
    for (const auto ignored : { 0, 4, 99, 105, 999, 1000, -1, 5000 })
    {
        const auto before = linksOf (mixer);
        // An unchanged count shows that the result didn't even cause a rebuild with the same
        // links.
        const auto plans = console.harness.plansPublished;
        applyChannelMenuResult (menu, ignored, targets);
        EXPECT_EQ (linksOf (mixer), before) << ignored;
        EXPECT_EQ (console.harness.plansPublished, plans) << ignored;
    }

    EXPECT_TRUE (console.channelPresetsSaved.empty());

    applyChannelMenuResult (menu, 104, targets);
    ASSERT_EQ (mixer.findChannel (c.in1)->sends.size(), 1u);
    EXPECT_EQ (mixer.findChannel (c.in1)->sends[0].target, c.in2) << "the second send went";

    // The same id again must not take the remaining send to CHAN 2 in place of the missing one.
    applyChannelMenuResult (menu, 104, targets);
    EXPECT_EQ (mixer.findChannel (c.in1)->sends.size(), 1u) << "a send already gone is not found again";

    // The new send goes to the end of the list, behind the one to CHAN 2.
    applyChannelMenuResult (menu, 101, targets);
    ASSERT_EQ (mixer.findChannel (c.in1)->sends.size(), 2u);
    EXPECT_EQ (mixer.findChannel (c.in1)->sends[1].target, c.bus);

    auto plans = console.harness.plansPublished;
    applyChannelMenuResult (menu, 2, targets);
    EXPECT_TRUE (mixer.findChannel (c.in1)->midiToOutputs);
    // One result publishes exactly one plan.
    EXPECT_EQ (console.harness.plansPublished, plans + 1);

    applyChannelMenuResult (menu, 3, targets);
    EXPECT_EQ (console.channelPresetsSaved, std::vector<ChannelId> { c.in1 });

    // The master's result 1 flips the limiter, with no rebuild.
    const auto masterMenu = *buildChannelMenu (mixer, mixer.masterId);
    const auto masterTargets = console.targets (mixer.masterId);
    // A reference to the live atomic, so each load below sees the flag as the last result left it.
    auto& limiter = mixer.findChannel (mixer.masterId)->rt->limiterOn;
    plans = console.harness.plansPublished;
    applyChannelMenuResult (masterMenu, 1, masterTargets);
    EXPECT_FALSE (limiter.load());
    applyChannelMenuResult (masterMenu, 1, masterTargets);
    EXPECT_TRUE (limiter.load());
    // 2 and 3 are commands in the other channels' menus; applied to the master's they must do
    // nothing.
    applyChannelMenuResult (masterMenu, 2, masterTargets);
    applyChannelMenuResult (masterMenu, 3, masterTargets);
    EXPECT_EQ (console.harness.plansPublished, plans);
    EXPECT_EQ (mixer.channels.size(), 5u);
    EXPECT_EQ (console.channelPresetsSaved.size(), 1u) << "the master's menu has no preset item";

    // A non-master's result 1 deletes it.
    applyChannelMenuResult (menu, 1, targets);
    EXPECT_EQ (mixer.findChannel (c.in1), nullptr);
}

TEST (StripMenus, InputMenuResults)
{
    UiConsole console;
    auto& mixer = console.mixer();
    const LoopConsole c (mixer);
    // MIDI starts switched off but with a filter and a source, so a step that wrongly resets one
    // of them shows in the comparison.
    ASSERT_TRUE (mixer.setMidiInput (c.in2, { false, 7, c.in1 }));
    const auto targets = console.targets (c.in2);
    // Five inputs give pairs at 100 and 101, mono inputs at 102 to 106 and the three MIDI sources
    // at 107 to 109.
    const auto menu = *buildInputMenu (mixer, c.in2, 5, {});
    // Refers to the live record, so it shows each step's effect; no channel is added or deleted
    // while it is in use.
    const auto& record = *mixer.findChannel (c.in2);
    ASSERT_EQ (menu.midiSources, (std::vector<ChannelId> { c.in1, c.bus, c.group }));

    // The rows build on each other: each gives the full state after its result, including the
    // fields it must leave alone, so their order matters.
    struct Case { int result; InputSource input; MidiInputConfig midi; };
    const Case cases[] {
        { 101,  stereoInput (2),                    { false, 7, c.in1 } },
        { 106,  monoInput (4),                      { false, 7, c.in1 } },
        { 1,    { InputSource::none, 0, true },     { false, 7, c.in1 } },
        { 100,  stereoInput (0),                    { false, 7, c.in1 } },
        { 3,    stereoInput (0),                    { true, 0, c.in1 } },  // all channels: the source stays
        { 55,   stereoInput (0),                    { true, 5, c.in1 } },
        { 2,    stereoInput (0),                    { false, 5, c.in1 } }, // off keeps the filter and the source
        { 4,    stereoInput (0),                    { false, 5, {} } },
        { 107,  stereoInput (0),                    { false, 5, c.in1 } },
        // Results outside the copied lists: below the first list, a seventeenth MIDI channel, a fourth source, and
        // the dismissal.
        { 99,   stereoInput (0),                    { false, 5, c.in1 } },
        { 67,   stereoInput (0),                    { false, 5, c.in1 } },
        { 50,   stereoInput (0),                    { false, 5, c.in1 } },
        { 110,  stereoInput (0),                    { false, 5, c.in1 } },
        { 0,    stereoInput (0),                    { false, 5, c.in1 } },
    };

    for (const auto& step : cases)
    {
        SCOPED_TRACE (step.result);
        applyInputMenuResult (menu, step.result, targets);
        EXPECT_EQ (record.input, step.input);
        EXPECT_EQ (record.midi, step.midi);
    }

    // None of the steps so far, the ignored ids included, may report anything.
    EXPECT_TRUE (console.messages.isEmpty());

    // CHAN 2 sends into BUS 1, which goes into GROUP 1: GROUP 1 may not be its MIDI source; the refusal is reported.
    applyInputMenuResult (menu, 109, targets);
    EXPECT_EQ (record.midi, (MidiInputConfig { false, 5, c.in1 }));
    EXPECT_EQ (console.messages, juce::StringArray { "Legatura MIDI ar inchide o bucla." });

    // A bus refuses a hardware input, silently.
    applyInputMenuResult (*buildInputMenu (mixer, c.bus, 2, {}), 100, console.targets (c.bus));
    EXPECT_EQ (mixer.findChannel (c.bus)->input.type, InputSource::none);
    EXPECT_EQ (console.messages.size(), 1);
}

TEST (StripMenus, OutputMenuResults)
{
    UiConsole console;
    auto& mixer = console.mixer();
    const LoopConsole c (mixer);
    const auto targets = console.targets (c.in2);
    // The four targets take 100 to 103, and three outputs give two hardware pairs: 104 is Out 1-2
    // and 105 is Out 3-4, which is toHardware (2).
    const auto menu = *buildOutputMenu (mixer, c.in2, 3);
    const auto& output = mixer.findChannel (c.in2)->output;
    ASSERT_EQ (menu.targets, (std::vector<ChannelId> { c.in1, c.bus, c.group, c.master }));

    applyOutputMenuResult (menu, 105, targets);
    EXPECT_EQ (output, toHardware (2));

    // 106 lies just past the last pair, and 2 is no command in this menu.
    for (const auto ignored : { 0, 106, 99, 1000, 2 })
    {
        applyOutputMenuResult (menu, ignored, targets);
        EXPECT_EQ (output, toHardware (2)) << ignored;
    }

    applyOutputMenuResult (menu, 102, targets);
    EXPECT_EQ (output, toChannel (c.group));

    // CHAN 1 feeds CHAN 2 (its MIDI source), so CHAN 2 may not go into CHAN 1: refused silently.
    applyOutputMenuResult (menu, 100, targets);
    EXPECT_EQ (output, toChannel (c.group));
    EXPECT_TRUE (console.messages.isEmpty());

    // The plan count separates a real change from a repeat: the first clearing publishes once, the
    // second not at all.
    auto plans = console.harness.plansPublished;
    applyOutputMenuResult (menu, 1, targets);
    EXPECT_EQ (output, noOutput());
    EXPECT_EQ (console.harness.plansPublished, plans + 1);

    plans = console.harness.plansPublished;
    applyOutputMenuResult (menu, 1, targets);
    EXPECT_EQ (console.harness.plansPublished, plans) << "clearing an output that is already clear does nothing";
}

TEST (StripMenus, ResultsForAChannelThatIsGoneChangeNothingButThePresetCommand)
{
    UiConsole console;
    auto& mixer = console.mixer();
    const LoopConsole c (mixer);
    // The targets and the three menus are taken while CHAN 1 still exists, like menus left open
    // when their channel is deleted.
    const auto targets = console.targets (c.in1);
    const auto channelMenu = *buildChannelMenu (mixer, c.in1);
    const auto inputMenu = *buildInputMenu (mixer, c.in1, 4, {});
    const auto outputMenu = *buildOutputMenu (mixer, c.in1, 4);

    deleteChannel (mixer, *console.host, *console.midiLearn, c.in1);
    ASSERT_EQ (mixer.findChannel (c.in1), nullptr);

    // Taken after the deletion, so only what the late results do can make a difference.
    const auto before = linksOf (mixer);
    const auto plans = console.harness.plansPublished;
    std::vector<const MenuItem*> items;
    collectItems (channelMenu.items, items);

    // Goes through the menu's collected items whether enabled or not, the delete command among
    // them.
    for (const auto* item : items)
        applyChannelMenuResult (channelMenu, item->id, targets);

    // Emptied between menus, so that the ids of one menu aren't applied to another.
    items.clear();
    collectItems (inputMenu.items, items);

    for (const auto* item : items)
        applyInputMenuResult (inputMenu, item->id, targets);

    items.clear();
    collectItems (outputMenu.items, items);

    for (const auto* item : items)
        applyOutputMenuResult (outputMenu, item->id, targets);

    EXPECT_EQ (linksOf (mixer), before);
    EXPECT_EQ (console.harness.plansPublished, plans);
    EXPECT_TRUE (console.messages.isEmpty());
    // The save command is passed on once even though its channel is gone.
    EXPECT_EQ (console.channelPresetsSaved, std::vector<ChannelId> { c.in1 }) << "the command reports its own error";
}

//======================================================================================================================
/*  Deleting a channel that everything names: plug-ins with open editor windows, MIDI learn bindings and learning,
    a send into it, an output into it and a sidechain keyed from it.
*/
TEST (StripMenus, DeletingAChannelRemovesEverythingThatNamedIt)
{
    // The test opens real editor windows, so it needs a display first; the returned text is empty
    // on success.
    ASSERT_EQ (TestDisplay::start(), "");

    UiConsole console;
    auto& mixer = console.mixer();
    auto& host = *console.host;
    auto& learn = *console.midiLearn;
    const auto doomed = mixer.addChannel (ChannelKind::Input);
    const auto keyed = mixer.addChannel (ChannelKind::Input);
    const auto sender = mixer.addChannel (ChannelKind::Input);
    const auto feeder = mixer.addChannel (ChannelKind::Input);

    // Waits for the insert, which ends in a callback: the callback writes to locals of this
    // lambda, so the messages are pumped until done is set. A failure is an EXPECT because ASSERT
    // can't be used in a function that returns a value.
    const auto insert = [&] (ChannelId channel, const char* plugin)
    {
        bool done = false;
        SlotId slot;
        juce::String error;
        host.insertPlugin (channel, describePlugin (testPluginBundle (plugin)), -1,
                           [&] (SlotId s, const juce::String& e) { done = true; slot = s; error = e; });
        UiConsole::pumpUntil (done);
        EXPECT_FALSE (slot.isNone()) << plugin << ": " << error;
        return slot;
    };

    const auto editorSlot = insert (doomed, plugins::editor);
    const auto gainSlot = insert (doomed, plugins::gain);
    const auto sidechainSlot = insert (keyed, plugins::sidechain);
    // Stops here if an insert failed, since the slots are dereferenced below.
    ASSERT_FALSE (editorSlot.isNone() || gainSlot.isNone() || sidechainSlot.isNone());

    host.showEditor (editorSlot);
    host.showEditor (gainSlot);
    ASSERT_NE (host.findSlot (editorSlot)->window, nullptr);
    ASSERT_NE (host.findSlot (gainSlot)->window, nullptr);
    // Gives the windows time to come up, so that the deletion meets editors really in use.
    pumpMessagesFor (200);

    ASSERT_TRUE (host.setSidechainSource (sidechainSlot, doomed));
    ASSERT_FALSE (mixer.addSend (sender, doomed).isNone());
    // A second send, to a channel that stays, shows that only the send into the deleted channel is
    // removed.
    ASSERT_FALSE (mixer.addSend (sender, keyed).isNone());
    ASSERT_TRUE (mixer.setOutput (feeder, toChannel (doomed)));
    ASSERT_TRUE (mixer.setMidiInput (keyed, { true, 0, doomed }));

    const MidiLearnTarget play { MidiLearnTarget::Play, {} };
    const MidiLearnTarget doomedMute { MidiLearnTarget::ChannelMute, doomed };
    const MidiLearnTarget keyedMute { MidiLearnTarget::ChannelMute, keyed };
    // Bindings of the deleted channel alternate with two that must survive, so the check after the
    // deletion also covers neighbours and order.
    learn.bindings = { { true, 1, 7, { MidiLearnTarget::ChannelVolume, doomed }, 0 },
                       { true, 1, 8, play, 0 },
                       { false, 2, 60, doomedMute, 0 },
                       { true, 1, 9, keyedMute, 0 } };
    // Learning is still waiting for a control of the channel; the deletion must end that as well.
    learn.learningTarget = MidiLearnTarget { MidiLearnTarget::ChannelSolo, doomed };

    // Renders once with all the links in place, so the deletion changes a console that has already
    // run.
    console.harness.render (256);

    const auto menu = *buildChannelMenu (mixer, doomed);
    applyChannelMenuResult (menu, 1, console.targets (doomed));

    EXPECT_EQ (mixer.findChannel (doomed), nullptr);
    EXPECT_EQ (host.findSlot (editorSlot), nullptr);
    EXPECT_EQ (host.findSlot (gainSlot), nullptr);
    EXPECT_TRUE (host.getSlots (doomed).empty());
    // Only the sidechain plug-in on the other channel is left.
    EXPECT_EQ (host.slots.size(), 1u);

    // Fatal, because the bindings are read by index next.
    ASSERT_EQ (learn.bindings.size(), 2u);
    EXPECT_EQ (learn.bindings[0].target, play);
    EXPECT_EQ (learn.bindings[1].target, keyedMute);
    EXPECT_FALSE (learn.learningTarget.has_value());

    const auto& keyedRecord = *mixer.findChannel (keyed);
    // The keyed plug-in stays in its channel and loses only its key source.
    EXPECT_TRUE (keyedRecord.inserts[0].sidechainSource.isNone());
    EXPECT_TRUE (keyedRecord.midi.source.isNone());
    ASSERT_EQ (mixer.findChannel (sender)->sends.size(), 1u);
    EXPECT_EQ (mixer.findChannel (sender)->sends[0].target, keyed);
    // A channel that went into the deleted one falls back to the master instead of being left
    // without an output.
    EXPECT_EQ (mixer.findChannel (feeder)->output, toChannel (mixer.masterId));

    // The next plan holds every remaining channel and names no removed one, and it renders.
    const auto plan = mixer.describe();
    EXPECT_EQ (plan.nodes.size(), mixer.channels.size());

    for (const auto& node : plan.nodes)
    {
        EXPECT_NE (node.id, doomed);
        // Output and send targets are positions in plan.nodes, so one left over from the larger
        // console could point past the end.
        EXPECT_LT (node.outputNode, (int32_t) plan.nodes.size());

        for (const auto& send : node.sends)
            EXPECT_TRUE (send.targetNode >= 0 && send.targetNode < (int32_t) plan.nodes.size());
    }

    for (int block = 0; block < 8; ++block)
        console.harness.render (256);

    // Lets pending window messages run before the windows are counted.
    pumpMessagesFor (100);
    EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 0) << "the editor windows closed with their plug-ins";
}

} // namespace
} // namespace mornaly::test
