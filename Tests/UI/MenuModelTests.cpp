#include <gtest/gtest.h>

#include "Support/JucePrinters.h"
#include "UI/AppMenu.h"
#include "UI/PluginMenus.h"
#include "UI/RoutingModel.h"
#include "UiTestSupport.h"

#include <map>

namespace mornaly::test
{
namespace
{

/*  A console as large as a session may hold (1024 channels, the master among them) on a device of 1100 inputs and
    outputs: the first input channel sends to every other channel, the second holds a plug-in with a sidechain input.
    Long lists are where the ranges of a menu's generated items would run into each other.
*/
struct LargeConsole
{
    static constexpr int numChannels = 1024, numDeviceChannels = 1100;

    LargeConsole()
    {
        {
            const Mixer::ScopedTransaction transaction (mixer());

            while ((int) mixer().channels.size() < numChannels)
                channels.push_back (mixer().addChannel (ChannelKind::Input));

            for (size_t i = 1; i < channels.size(); ++i)
                EXPECT_FALSE (mixer().addSend (sender(), channels[i]).isNone());
        }

        FakePluginSpec spec;
        spec.name = "Keyed";
        spec.numInputBuses = 2;
        slot = console.insertFake (keyed(), spec);
        EXPECT_FALSE (slot.isNone());
    }

    Mixer& mixer()              { return console.mixer(); }
    ChannelId sender() const    { return channels[0]; }
    ChannelId keyed() const     { return channels[1]; }
    ChannelId last() const      { return channels.back(); }

    UiConsole console;
    std::vector<ChannelId> channels;    // every channel but the master, in mixer order
    SlotId slot;
};

/** Every item's id is its own: none is 0 (a dismissal) and no two items share one. */
::testing::AssertionResult idsAreDistinct (const MenuItems& menu)
{
    std::vector<const MenuItem*> items;
    collectItems (menu, items);
    std::map<int, const MenuItem*> seen;

    for (const auto* item : items)
    {
        if (item->id == 0)
            return ::testing::AssertionFailure() << "\"" << item->text << "\" has the id 0";

        if (const auto [found, added] = seen.emplace (item->id, item); ! added)
            return ::testing::AssertionFailure() << "\"" << found->second->text << "\" and \"" << item->text
                                                 << "\" share the id " << item->id;
    }

    return ::testing::AssertionSuccess() << items.size() << " items";
}

/** The id of the item with exactly this text, searched through the submenus; 0 when there is none. */
int idOf (const MenuItems& menu, const juce::String& text)
{
    std::vector<const MenuItem*> items;
    collectItems (menu, items);

    for (const auto* item : items)
        if (item->text == text)
            return item->id;

    return 0;
}

//======================================================================================================================
TEST (MenuIds, EveryMenuOfALargeConsoleGivesEachItemAnIdOfItsOwn)
{
    LargeConsole large;
    auto& mixer = large.mixer();
    ASSERT_EQ (mixer.findChannel (large.sender())->sends.size(), (size_t) LargeConsole::numChannels - 2);

    juce::Array<juce::PluginDescription> plugins;
    AppMenuState app;

    for (int i = 0; i < LargeConsole::numDeviceChannels; ++i)
    {
        juce::PluginDescription description;
        description.name = "Plugin " + juce::String (i);
        description.manufacturerName = "Maker " + juce::String (i % 7);
        description.pluginFormatName = "VST3";
        plugins.add (description);
        app.midiOutputs.add ({ "Port " + juce::String (i), "port-" + juce::String (i) });
    }

    const auto bound = MidiLearnTarget { MidiLearnTarget::ChannelMute, large.sender() };
    large.console.midiLearn->bindings = { { true, 1, 7, bound, 0 } };
    large.console.midiLearn->learningTarget = bound;

    const auto n = LargeConsole::numDeviceChannels;
    const RoutingMatrix::Endpoint from, to;

    const std::pair<const char*, MenuItems> menus[] {
        { "channel",          buildChannelMenu (mixer, large.sender())->items },
        { "master's channel", buildChannelMenu (mixer, mixer.masterId)->items },
        { "input",            buildInputMenu (mixer, large.sender(), n, {})->items },
        { "output",           buildOutputMenu (mixer, large.sender(), n)->items },
        { "master's output",  buildOutputMenu (mixer, mixer.masterId, n)->items },
        { "slot",             buildSlotMenu (mixer, *large.console.host, large.keyed(), large.slot)->items },
        { "insert",           buildInsertMenu (plugins, -1).items },
        { "application",      buildAppMenu (app) },
        { "MIDI learn",       buildMidiLearnMenu (*large.console.midiLearn, bound).items },
        { "routing chooser",  routing::chooserMenu (from, to, { routing::Kind::Input, routing::Kind::Output,
                                                                routing::Kind::Send, routing::Kind::Sidechain,
                                                                routing::Kind::AuxRoute, routing::Kind::Midi }) },
        { "routing wire",     routing::wireMenu() },
    };

    for (const auto& [what, items] : menus)
        EXPECT_TRUE (idsAreDistinct (items)) << what << " menu";
}

/*  The items at the far ends of the long lists, chosen in the large console, do what their text says: a wrong range
    would make "Sterge send-ul" add a send, or a mono input choose a stereo pair.
*/
TEST (MenuIds, ItemsAtTheEndsOfLongListsActOnWhatTheyName)
{
    LargeConsole large;
    auto& mixer = large.mixer();
    const auto sender = large.sender();
    const auto targets = large.console.targets (sender);
    const auto n = LargeConsole::numDeviceChannels;
    const auto& record = *mixer.findChannel (sender);
    const auto lastName = mixer.findChannel (large.last())->name;
    const auto firstTarget = large.channels[1];
    const auto firstTargetName = mixer.findChannel (firstTarget)->name;

    const auto sendsTo = [&] (ChannelId target)
    {
        return std::count_if (record.sends.begin(), record.sends.end(),
                              [target] (const Mixer::Send& s) { return s.target == target; });
    };

    // The channel menu: removing the last and the first send, adding one to the last channel.
    {
        const auto menu = *buildChannelMenu (mixer, sender);
        const auto sends = record.sends.size();

        applyChannelMenuResult (menu, idOf (menu.items, "Sterge send-ul catre " + lastName), targets);
        EXPECT_EQ (record.sends.size(), sends - 1);
        EXPECT_EQ (sendsTo (large.last()), 0);

        applyChannelMenuResult (menu, idOf (menu.items, "Sterge send-ul catre " + firstTargetName), targets);
        EXPECT_EQ (record.sends.size(), sends - 2);
        EXPECT_EQ (sendsTo (firstTarget), 0);

        applyChannelMenuResult (menu, idOf (menu.items, lastName), targets);
        EXPECT_EQ (sendsTo (large.last()), 1) << "the last candidate of \"Adauga send catre\"";
        EXPECT_EQ (record.sends.size(), sends - 1);
    }

    // The slot menu: the last sidechain source.
    {
        const auto menu = *buildSlotMenu (mixer, *large.console.host, large.keyed(), large.slot);
        applySlotMenuResult (menu, idOf (menu.items, lastName), large.console.targets (large.keyed()));
        EXPECT_EQ (mixer.findChannel (large.keyed())->inserts.front().sidechainSource, large.last());
    }

    // The input menu of another channel (the sender reaches every channel, so none may feed it): the last pair, the
    // last single input, the first, the last MIDI source.
    {
        const auto channel = large.channels[2];
        const auto menu = *buildInputMenu (mixer, channel, n, {});
        const auto& input = *mixer.findChannel (channel);

        const std::pair<juce::String, InputSource> choices[] {
            { "In 1099-1100", stereoInput (1098) },
            { "In 1100",      monoInput (1099) },
            { "In 1",         monoInput (0) },
            { "In 1-2",       stereoInput (0) },
        };

        for (const auto& [text, expected] : choices)
        {
            applyInputMenuResult (menu, idOf (menu.items, text), large.console.targets (channel));
            EXPECT_EQ (input.input, expected) << text;
        }

        applyInputMenuResult (menu, idOf (menu.items, lastName), large.console.targets (channel));
        EXPECT_EQ (input.midi.source, large.last()) << "the last candidate of \"MIDI de la canalul\"";
    }

    // The output menu of a third channel: the last pair, the first, the last channel.
    {
        const auto channel = large.channels[3];
        const auto menu = *buildOutputMenu (mixer, channel, n);
        const auto& output = mixer.findChannel (channel)->output;

        const std::pair<juce::String, OutputDestination> choices[] {
            { "Out 1099-1100", toHardware (1098) },
            { "Out 1-2",       toHardware (0) },
            { lastName,        toChannel (large.last()) },
        };

        for (const auto& [text, expected] : choices)
        {
            applyOutputMenuResult (menu, idOf (menu.items, text), large.console.targets (channel));
            EXPECT_EQ (output, expected) << text;
        }
    }

    EXPECT_TRUE (large.console.messages.isEmpty()) << large.console.messages.joinIntoString ("\n");
}

} // namespace
} // namespace mornaly::test
