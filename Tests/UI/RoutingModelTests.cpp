/*
 * Google Test cases that check how console routing is listed, offered, made, removed and compared,
 * run against a real mixer, plug-in host and routing matrix. The fixtures build a console in their
 * constructors. The tests then take a fresh listing, hand its ends or links to the routing
 * functions, and compare both the mixer's own records and a second listing with what is expected.
 * Listings are turned into text first, so one comparison covers content and order, and a failure
 * prints readable lines. Many tests also watch the harness's count of published plans: making or
 * removing a link has to raise it, while refusals and send level edits must leave it alone.
 */
#include <gtest/gtest.h>

#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"
#include "Support/FakePluginFormat.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/MixerHarness.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"
#include "UI/RoutingModel.h"
#include "UiTestSupport.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace mornaly::test
{
namespace
{

namespace plugins = mornaly::test::plugins;
using Kind = routing::Kind;
using Endpoint = routing::Endpoint;
using Connection = routing::Connection;
using Action = routing::Drop::Action;

// Gives one line of text per link, built from the kind's name and the labels at both ends. The
// expected lists below are written in this form, for example "Send: Cheie -> Tobe (-6.0 dB, off)",
// so a change here changes what they have to say.
juce::String describe (const Connection& link)
{
    auto text = routing::nameFor (link.kind) + ": " + link.from.label + " -> " + link.to.label;

    // Level and switch are printed for sends alone. They are also what tells two sends between the
    // same ends apart in a text comparison.
    if (link.kind == Kind::Send)
        text << " (" << juce::String (link.levelDb, 1) << " dB" << (link.enabled ? "" : ", off") << ")";

    return text;
}

// Keeps the order of the links, so comparing two results also checks the order of the listing.
juce::StringArray describe (const std::vector<Connection>& links)
{
    juce::StringArray lines;

    for (const auto& link : links)
        lines.add (describe (link));

    return lines;
}

// Puts the kind's tag before each label, so that ends with similar labels stay distinct: the
// channel reads "CH Voce", and the sidechain of its plug-in starts with "SC Voce /".
juce::StringArray labelsOf (const std::vector<Endpoint>& ends)
{
    juce::StringArray labels;

    for (const auto& end : ends)
        labels.add (routing::tagFor (end.kind) + " " + end.label);

    return labels;
}

// Turns kinds into names in the order given, which lets a test compare the offered kinds and their
// order at once. No kinds gives an empty array, the form used for a refused drop.
juce::StringArray kindNames (const std::vector<Kind>& kinds)
{
    juce::StringArray names;

    for (const auto kind : kinds)
        names.add (routing::nameFor (kind));

    return names;
}

/*  A console wired as the application wires it, with a plug-in host that also knows the fake format and a routing
    matrix over both; the mixer counts the plans it publishes and the engine's callback can be run directly.
*/
struct RoutingModelTest : public ::testing::Test
{
    RoutingModelTest()
    {
        fake = new FakePluginFormat();
        // The format manager takes ownership here. The raw pointer is kept because insertFake
        // still has to register plug-ins with the format later.
        manager.formatManager.addFormat (fake);
    }

    // Inserts a plug-in and waits for the result, so callers can use the slot at once. The host
    // answers through a callback, and the message loop is pumped until it has run. The checks are
    // EXPECT rather than ASSERT because an ASSERT needs a function that returns void; after a
    // failure the caller therefore goes on with whatever slot it got, and the host's error text is
    // in the output.
    SlotId insert (ChannelId channel, const juce::PluginDescription& description)
    {
        bool done = false;
        SlotId slot;
        juce::String error;
        host.insertPlugin (channel, description, -1, [&] (SlotId s, const juce::String& e) { done = true; slot = s; error = e; });
        EXPECT_TRUE (pumpMessagesUntil ([&] { return done; }, 20000));
        EXPECT_FALSE (slot.isNone()) << error;
        return slot;
    }

    SlotId insertTestPlugin (ChannelId channel, const char* name)
    {
        return insert (channel, describePlugin (testPluginBundle (name)));
    }

    // Registers a fake plug-in with the given bus counts and inserts it. No input buses makes it
    // an instrument. Of the output buses the first is the main one, so 4 of them give aux indices
    // 0 to 2.
    SlotId insertFake (ChannelId channel, const juce::String& name, int inputBuses, int outputBuses)
    {
        FakePluginSpec spec;
        spec.name = name;
        spec.numInputBuses = inputBuses;
        spec.numOutputBuses = outputBuses;
        spec.isInstrument = inputBuses == 0;
        return insert (channel, fake->add (spec));
    }

    // Builds a new listing on every call, so a test that calls it after an edit sees the edited
    // console. The active hardware channel counts are passed in, which lets a test try any device
    // size.
    routing::Listing list (int inputs = 2, int outputs = 2) const { return routing::listConsole (matrix, inputs, outputs); }

    Endpoint channelEnd (ChannelId id) const { return matrix.makeChannel (id); }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. The host holds on to the rig and the manager, and the matrix uses the host, so each
    // has to come after what it is given.
    MixerHarness rig;
    Mixer& mixer = rig.mixer;
    PluginManager manager;
    FakePluginFormat* fake = nullptr;       // owned by the manager's format manager
    PluginHost host { rig.engine, rig.mixer, manager };
    RoutingMatrix matrix { rig.engine, rig.mixer, host };
};

//======================================================================================================================
// Listing

/*  Every kind of link on one console, with the project's sidechain and instrument (16 aux outputs) plug-ins:
    Voce (hardware input 3) -> Tobe, its sidechain plug-in keyed by Cheie; Cheie (inputs 1-2) -> Out 3-4 with two sends
    into Tobe, one of them at -6 dB and switched off; Synth (the loopback input) -> master, playing Cheie's MIDI, its
    instrument's aux 1 into Tobe and aux 4 into the master; Tobe -> master -> Out 1-2.
*/
struct FullConsoleTest : public RoutingModelTest
{
    // The channels are listed later in the order they are added here, with the master last. Both
    // plug-ins have to be inserted before the sidechain and aux calls at the end, since those need
    // their slots.
    FullConsoleTest()
    {
        voce = mixer.addChannel (ChannelKind::Input, "Voce");
        synth = mixer.addChannel (ChannelKind::Input, "Synth");
        cheie = mixer.addChannel (ChannelKind::Input, "Cheie");
        tobe = mixer.addChannel (ChannelKind::Bus, "Tobe");
        master = mixer.masterId;

        // Hardware channels count from 0 while labels count from 1: monoInput (2) is listed as "In
        // 3", stereoInput (0) as "In 1-2" and toHardware (2) as "Out 3-4".
        EXPECT_TRUE (mixer.setInput (voce, monoInput (2)));
        EXPECT_TRUE (mixer.setInput (cheie, stereoInput (0)));
        EXPECT_TRUE (mixer.setInput (synth, { InputSource::loopback, 0, true }));
        EXPECT_TRUE (mixer.setOutput (voce, toChannel (tobe)));
        EXPECT_TRUE (mixer.setOutput (cheie, toHardware (2)));
        EXPECT_TRUE (mixer.setOutput (synth, toChannel (master)));
        EXPECT_TRUE (mixer.setOutput (tobe, toChannel (master)));
        sendPlain = mixer.addSend (cheie, tobe);
        sendQuiet = mixer.addSend (cheie, tobe);
        // Writes the second send's live state directly instead of going through the routing
        // functions, so the listing is checked apart from the code that sets levels. The gain is
        // 10^(-6/20), about 0.501, which has to be listed as -6.0 dB.
        auto& quiet = *mixer.findChannel (cheie)->sends[1].rt;
        quiet.gain = std::pow (10.0f, -6.0f / 20.0f);
        quiet.enabled = false;
        // The three values are the switch, the filter and the source channel. The removal test
        // expects the first two to outlive the source.
        EXPECT_TRUE (mixer.setMidiInput (synth, { true, 5, cheie }));

        keyed = insertTestPlugin (voce, plugins::sidechain);
        instrument = insertTestPlugin (synth, plugins::instrument);
        EXPECT_TRUE (host.setSidechainSource (keyed, cheie));
        // Aux outputs also count from 0 here, so index 0 is listed as "Aux 1" and index 3 as "Aux
        // 4".
        EXPECT_TRUE (host.setAuxOutputTarget (instrument, 0, tobe));
        EXPECT_TRUE (host.setAuxOutputTarget (instrument, 3, master));
    }

    ChannelId voce, synth, cheie, tobe, master;
    SendId sendPlain, sendQuiet;
    SlotId keyed, instrument;
    // Held as juce::String so that they can be joined to string literals with +, which two plain
    // character pointers would not allow.
    const juce::String sidechainName { plugins::sidechain };
    const juce::String instrumentName { plugins::instrument };
};

TEST_F (FullConsoleTest, ListsEveryEndAndEveryLinkInLayoutOrder)
{
    // An odd count shows the different rounding of the two sides: five inputs give the pairs 1-2
    // and 3-4 plus five single inputs, while five outputs give three pairs, the last one being
    // 5-6.
    const auto listing = list (5, 5);

    juce::StringArray sources { "IN In 1-2", "IN In 3-4", "IN In 1", "IN In 2", "IN In 3", "IN In 4", "IN In 5",
                                "CH Voce", "CH Synth" };

    // The aux outputs follow directly after the channel that holds their instrument and come
    // before the next channel, whether or not they are routed anywhere.
    for (int k = 1; k <= plugins::numAuxOutputs; ++k)
        sources.add ("AUX Synth / " + instrumentName + " / Aux " + juce::String (k));

    sources.addArray ({ "CH Cheie", "CH Tobe", "CH MASTER" });
    EXPECT_EQ (labelsOf (listing.sources), sources);

    EXPECT_EQ (labelsOf (listing.destinations),
               (juce::StringArray { "CH Voce", "SC Voce / " + sidechainName + " / sidechain", "CH Synth", "CH Cheie",
                                    "CH Tobe", "CH MASTER", "OUT Out 1-2", "OUT Out 3-4", "OUT Out 5-6" }));

    // Links are grouped by channel, in channel order. Inputs, MIDI and sidechain keys stand under
    // the channel that receives them, outputs, sends and aux routes under the channel they leave.
    // So Cheie's key into Voce's plug-in appears in Voce's group, ahead of everything Synth has.
    EXPECT_EQ (describe (listing.connections),
               (juce::StringArray { "Intrare: In 3 -> Voce",
                                    "Iesire: Voce -> Tobe",
                                    "Sidechain: Cheie -> Voce / " + sidechainName + " / sidechain",
                                    "Intrare: Loopback  (sunetul sistemului) -> Synth",
                                    "Iesire: Synth -> MASTER",
                                    "MIDI: Cheie -> Synth",
                                    "Aux: Synth / " + instrumentName + " / Aux 1 -> Tobe",
                                    "Aux: Synth / " + instrumentName + " / Aux 4 -> MASTER",
                                    "Intrare: In 1-2 -> Cheie",
                                    "Iesire: Cheie -> Out 3-4",
                                    "Send: Cheie -> Tobe (0.0 dB)",
                                    "Send: Cheie -> Tobe (-6.0 dB, off)",
                                    "Iesire: Tobe -> MASTER",
                                    "Iesire: MASTER -> Out 1-2" }));

    // The records behind the wires: the ends the canvas finds its nodes by, and the sends by id.
    const auto& links = listing.connections;
    // The positions used from here on are those of the expected text above: 10 and 11 are the two
    // sends, 6 and 7 the aux routes. A link added to the fixture shifts them, so both places have
    // to be changed together.
    EXPECT_EQ (links[10].send, sendPlain);
    EXPECT_EQ (links[11].send, sendQuiet);
    EXPECT_TRUE (links[3].from.loopback);
    EXPECT_EQ (links[6].from.slot, instrument);
    EXPECT_EQ (links[6].from.auxIndex, 0);
    EXPECT_EQ (links[7].from.auxIndex, 3);
    EXPECT_EQ (links[2].to.slot, keyed);
    EXPECT_FALSE (links[0].from.stereo);
    EXPECT_TRUE (links[8].from.stereo);

    // Every wire but the loopback input has a node at both ends.
    for (const auto& link : links)
    {
        // Looks for a node with sameEndpoint, so the match rests on what the ends stand for and
        // not on their labels.
        const auto hasNode = [] (const std::vector<Endpoint>& nodes, const Endpoint& end)
        {
            return std::any_of (nodes.begin(), nodes.end(), [&end] (const Endpoint& n) { return routing::sameEndpoint (n, end); });
        };

        // One comparison covers both directions: a loopback source must have no node, and every
        // other source must have one.
        EXPECT_EQ (hasNode (listing.sources, link.from), ! link.from.loopback) << describe (link);
        EXPECT_TRUE (hasNode (listing.destinations, link.to)) << describe (link);
    }
}

TEST_F (FullConsoleTest, ListsTheConsoleLeftAfterChannelsAreRemoved)
{
    // As the strip removes a channel: its plug-ins first, then the channel.
    host.removeAllPlugins (cheie);
    // Cheie is the source of Synth's MIDI and the key of Voce's plug-in, so removing it has to
    // clear settings held by other channels, not just its own links.
    mixer.removeChannel (cheie);
    host.removeAllPlugins (tobe);
    mixer.removeChannel (tobe);

    const auto listing = list (0, 2);
    // With no hardware inputs the sources are Voce, Synth and MASTER, hence 3, plus the
    // instrument's aux outputs.
    EXPECT_EQ (listing.sources.size(), 3u + (size_t) plugins::numAuxOutputs);
    EXPECT_EQ (labelsOf (listing.destinations),
               (juce::StringArray { "CH Voce", "SC Voce / " + sidechainName + " / sidechain", "CH Synth", "CH MASTER",
                                    "OUT Out 1-2" }));

    // Voce went into Tobe, so now into the master; the sends, the MIDI source, the sidechain key and the aux route into
    // the removed channels are gone.
    EXPECT_EQ (describe (listing.connections),
               (juce::StringArray { "Intrare: In 3 -> Voce",
                                    "Iesire: Voce -> MASTER",
                                    "Intrare: Loopback  (sunetul sistemului) -> Synth",
                                    "Iesire: Synth -> MASTER",
                                    "Aux: Synth / " + instrumentName + " / Aux 4 -> MASTER",
                                    "Iesire: MASTER -> Out 1-2" }));
}

// Checks the rounding at small device sizes. A single input offers no pair, while a single output
// still offers Out 1-2. With no active channels there are no hardware ends at all.
TEST_F (RoutingModelTest, HardwareEndsFollowTheDevicesActiveChannels)
{
    const struct
    {
        int inputs, outputs;
        juce::StringArray hardwareSources, hardwareDestinations;
    } cases[] = {
        { 0, 0, {}, {} },
        { 1, 1, { "IN In 1" }, { "OUT Out 1-2" } },
        { 2, 2, { "IN In 1-2", "IN In 1", "IN In 2" }, { "OUT Out 1-2" } },
        { 5, 5, { "IN In 1-2", "IN In 3-4", "IN In 1", "IN In 2", "IN In 3", "IN In 4", "IN In 5" },
                { "OUT Out 1-2", "OUT Out 3-4", "OUT Out 5-6" } },
    };

    for (const auto& c : cases)
    {
        const auto listing = list (c.inputs, c.outputs);
        auto sources = labelsOf (listing.sources);
        auto destinations = labelsOf (listing.destinations);

        // The console itself is the master alone.
        EXPECT_EQ (sources[sources.size() - 1], "CH MASTER");
        // The master is the last source but the first destination, because hardware inputs come
        // before the channels and hardware outputs after them. It is taken off at opposite ends
        // below, leaving only the hardware ends to compare.
        EXPECT_EQ (destinations[0], "CH MASTER");
        sources.removeRange (sources.size() - 1, 1);
        destinations.remove (0);
        EXPECT_EQ (sources, c.hardwareSources) << c.inputs;
        EXPECT_EQ (destinations, c.hardwareDestinations) << c.outputs;
    }
}

TEST (RoutingModelLevels, SendLevelsReadAndWriteInDecibels)
{
    // Decibels are 20 * log10 (gain), so 0.5 gives -6.0206. The reading stops at -100 dB: a gain
    // of 0.00001 lands there exactly, and zero or negative gains, which have no logarithm, read
    // the same.
    const struct { float gain, db; } reads[] = {
        { 1.0f, 0.0f }, { 0.5f, -6.0206f }, { 2.0f, 6.0206f }, { 0.001f, -60.0f },
        { 0.00002f, -93.98f }, { 0.00001f, -100.0f }, { 0.0f, -100.0f }, { -1.0f, -100.0f },
    };

    for (const auto& r : reads)
        EXPECT_NEAR (routing::levelDbForGain (r.gain), r.db, 0.01) << r.gain;

    // The way back is limited at both ends. Anything above +6 dB becomes 10^(6/20) = 1.99526, as
    // the 12 dB row shows. At -100 dB and below the gain is exactly 0, while -99.9 dB still gives
    // a tiny gain, so the step to silence is at -100 itself.
    const struct { float db, gain; } writes[] = {
        { 0.0f, 1.0f }, { -60.0f, 0.001f }, { 6.0f, 1.99526f }, { 12.0f, 1.99526f }, { -99.9f, 0.0000101158f },
        { -100.0f, 0.0f }, { -120.0f, 0.0f },
    };

    // The tolerance is a thousandth of the expected gain, which keeps the check strict for very
    // small gains. The added constant leaves a little room when the expected gain is 0.
    for (const auto& w : writes)
        EXPECT_NEAR (routing::gainForLevelDb (w.db), w.gain, w.gain * 0.001 + 1.0e-9) << w.db;

    // The slider covers -60 to +6 dB, less than a level can hold. A silent send at -100 dB
    // therefore shows at the bottom of the slider, and values inside the range pass through
    // unchanged.
    EXPECT_EQ (routing::sliderLevelFor (-100.0f), -60.0);
    EXPECT_EQ (routing::sliderLevelFor (-12.5f), -12.5);
    EXPECT_EQ (routing::sliderLevelFor (7.0f), 6.0);
}

//======================================================================================================================
// Dragging from one end to another

/*  in1 (an input channel with a sidechain plug-in) -> bus -> master; in2 plays an instrument with three aux outputs,
    whose aux 1 already goes into the bus.
*/
struct DragTest : public RoutingModelTest
{
    DragTest()
    {
        in1 = mixer.addChannel (ChannelKind::Input, "In1");
        in2 = mixer.addChannel (ChannelKind::Input, "In2");
        bus = mixer.addChannel (ChannelKind::Bus, "Bus");
        master = mixer.masterId;
        EXPECT_TRUE (mixer.setOutput (in1, toChannel (bus)));
        EXPECT_TRUE (mixer.setOutput (bus, toChannel (master)));
        // The second of the two input buses is the one that serves as the sidechain.
        keyed = insertFake (in1, "Key", 2, 1);
        // No inputs and four output buses: the main one and three aux outputs, so index 3 is the
        // first that does not exist.
        synth = insertFake (in2, "Synth", 0, 4);
        EXPECT_TRUE (host.setAuxOutputTarget (synth, 0, bus));
    }

    // These helpers build ends through the matrix, so that they carry the same labels and ids as
    // the listed ones. An end can be made for something that is not there, such as aux (3); it is
    // the drop decision that turns it down.
    Endpoint hwIn (int first, bool stereo) const { return matrix.makeHardwareInput (first, stereo); }
    Endpoint hwOut (int first) const             { return matrix.makeHardwareOutput (first); }
    Endpoint sidechain() const                   { return matrix.makeSidechain (in1, keyed); }
    Endpoint aux (int index) const               { return matrix.makeAuxOutput (in2, synth, index); }

    ChannelId in1, in2, bus, master;
    SlotId keyed, synth;
};

// The refusals come from the type of the ends or from loops. In1 feeds Bus, so Bus may not go back
// into In1, nor key the plug-in inside In1. A link that already exists does not remove its kind
// from the offer: In1 onto Bus still offers all three.
TEST_F (DragTest, EachPairOfEndsOffersTheKindsThatWouldBeAccepted)
{
    const struct
    {
        const char* what;
        Endpoint from, to;
        juce::StringArray offered;
    } cases[] = {
        { "a channel to a bus that does not reach it", channelEnd (in2), channelEnd (bus),    { "Iesire", "Send", "MIDI" } },
        { "a channel to the bus it already feeds",     channelEnd (in1), channelEnd (bus),    { "Iesire", "Send", "MIDI" } },
        { "a channel to the master",                   channelEnd (in1), channelEnd (master), { "Iesire", "Send", "MIDI" } },
        { "a channel to a parallel input channel",     channelEnd (in1), channelEnd (in2),    { "Iesire", "Send", "MIDI" } },
        { "a bus back to a channel that feeds it",     channelEnd (bus), channelEnd (in1),    {} },
        { "a channel onto itself",                     channelEnd (in1), channelEnd (in1),    {} },
        { "the master onto a channel",                 channelEnd (master), channelEnd (in1), {} },
        { "the master onto an output pair",            channelEnd (master), hwOut (0),        { "Iesire" } },
        { "a channel onto an output pair",             channelEnd (in2), hwOut (2),           { "Iesire" } },
        { "an input pair onto an input channel",       hwIn (0, true),   channelEnd (in2),    { "Intrare" } },
        { "a single input onto an input channel",      hwIn (1, false),  channelEnd (in1),    { "Intrare" } },
        { "an input pair onto a bus",                  hwIn (0, true),   channelEnd (bus),    {} },
        { "an input pair onto the master",             hwIn (0, true),   channelEnd (master), {} },
        { "an input onto an output pair",              hwIn (0, true),   hwOut (0),           {} },
        { "a channel onto a sidechain",                channelEnd (in2), sidechain(),         { "Sidechain" } },
        { "the sidechain's own channel onto it",       channelEnd (in1), sidechain(),         {} },
        { "the bus its channel feeds onto it",         channelEnd (bus), sidechain(),         {} },
        { "an aux output onto a bus",                  aux (1),          channelEnd (bus),    { "Aux" } },
        { "an aux output onto its own channel",        aux (0),          channelEnd (in2),    {} },
        { "an aux output onto an output pair",         aux (0),          hwOut (0),           {} },
        { "an aux output beyond the plug-in's",        aux (3),          channelEnd (bus),    {} },
    };

    for (const auto& c : cases)
    {
        // The decision and the plain list of valid kinds have to agree, so both are compared with
        // the same expected names, order included.
        const auto drop = routing::decideDrop (matrix, c.from, c.to);
        EXPECT_EQ (kindNames (drop.kinds), c.offered) << c.what;
        EXPECT_EQ (kindNames (routing::validKinds (matrix, c.from, c.to)), c.offered) << c.what;

        // The action follows from the number of kinds alone: none refuses, one connects without
        // asking, several open the chooser. In2 onto Bus has three and asks; the master onto an
        // output pair has one and connects.
        const auto expected = c.offered.isEmpty() ? Action::refuse : c.offered.size() == 1 ? Action::connect : Action::choose;
        EXPECT_EQ (drop.action, expected) << c.what;

        if (expected == Action::refuse)
            EXPECT_EQ (drop.message, "Legatura " + c.from.label + " -> " + c.to.label
                                         + " nu este posibila: tipurile nu se potrivesc sau s-ar crea o bucla.") << c.what;
        else
            EXPECT_EQ (drop.message, "") << c.what;
    }
}

TEST_F (DragTest, TheChooserListsTheOfferedKindsAndAnswersOnlyForItsOwnItems)
{
    const auto from = channelEnd (in2);
    const auto to = channelEnd (bus);
    // The same list has to be given to chooserMenu and to chosenKind, since an item's id is its
    // position in that list plus one. Here id 2 stands for the second kind, Send.
    const auto kinds = routing::decideDrop (matrix, from, to).kinds;
    const auto menu = routing::chooserMenu (from, to, kinds);

    EXPECT_EQ (describeMenu (menu), (std::vector<std::string> { "# In2 -> Bus",
                                                              "1 Iesire principala (inlocuieste destinatia curenta)",
                                                              "2 Send (cu nivel propriu)",
                                                              "3 MIDI (iesirea MIDI a sursei catre destinatie)" }));

    EXPECT_EQ (routing::chosenKind (1, kinds), Kind::Output);
    EXPECT_EQ (routing::chosenKind (2, kinds), Kind::Send);
    EXPECT_EQ (routing::chosenKind (3, kinds), Kind::Midi);

    // A JUCE popup menu returns 0 when it is dismissed, so 0 must choose nothing. The other values
    // lie outside the three items.
    for (const auto ignored : { 0, -1, 4, 100 })
        EXPECT_FALSE (routing::chosenKind (ignored, kinds).has_value()) << ignored;

    EXPECT_EQ (describeMenu (routing::wireMenu()), (std::vector<std::string> { "1 Sterge legatura" }));
    EXPECT_TRUE (routing::wireMenuRemoves (1));
    // Here too 0 is a menu closed without a choice, and it must not delete the wire.
    EXPECT_FALSE (routing::wireMenuRemoves (0));
    EXPECT_FALSE (routing::wireMenuRemoves (2));
}

TEST_F (DragTest, EachChoiceMakesItsLinkThroughTheMixerOrTheHost)
{
    // Gives In1 a switch and a filter but no MIDI source, so the MIDI case can show that
    // connecting sets the source and leaves the other two values as they were.
    mixer.findChannel (in1)->midi = { true, 7, {} };

    // The cases run in order on one console and nothing is reset between them. The second send
    // expects two because the case before it left one, and the aux case expects two routes because
    // the fixture already made one from aux 0. Each check looks its channel up again when it is
    // called, after the connection.
    const struct
    {
        const char* what;
        Endpoint from, to;
        Kind kind;
        std::function<bool()> made;
    } cases[] = {
        { "a stereo hardware input", hwIn (2, true), channelEnd (in2), Kind::Input,
          [&] { return mixer.findChannel (in2)->input == stereoInput (2); } },
        { "a mono hardware input", hwIn (1, false), channelEnd (in2), Kind::Input,
          [&] { return mixer.findChannel (in2)->input == monoInput (1); } },
        { "the loopback input", routing::loopbackInput(), channelEnd (in1), Kind::Input,
          [&] { return mixer.findChannel (in1)->input == InputSource { InputSource::loopback, 0, true }; } },
        { "an output into a channel", channelEnd (in2), channelEnd (bus), Kind::Output,
          [&] { return mixer.findChannel (in2)->output == toChannel (bus); } },
        { "an output to a hardware pair", channelEnd (in1), hwOut (4), Kind::Output,
          [&] { return mixer.findChannel (in1)->output == toHardware (4); } },
        { "a send", channelEnd (in2), channelEnd (in1), Kind::Send,
          [&] { const auto& s = mixer.findChannel (in2)->sends; return s.size() == 1 && s[0].target == in1; } },
        { "a second send beside the first", channelEnd (in2), channelEnd (in1), Kind::Send,
          [&] { const auto& s = mixer.findChannel (in2)->sends; return s.size() == 2 && s[1].target == in1; } },
        { "a MIDI source, keeping the switch and the filter", channelEnd (in2), channelEnd (in1), Kind::Midi,
          [&] { return mixer.findChannel (in1)->midi == MidiInputConfig { true, 7, in2 }; } },
        { "a sidechain source", channelEnd (in2), sidechain(), Kind::Sidechain,
          [&] { return mixer.findChannel (in1)->inserts[0].sidechainSource == in2; } },
        { "an aux route", aux (2), channelEnd (in1), Kind::AuxRoute,
          [&] { const auto& r = mixer.findChannel (in2)->inserts[0].auxRoutes;
                // The route made by the fixture stays first and the new one is added after it.
                return r.size() == 2 && r[1].auxOutput == 2 && r[1].target == in1; } },
    };

    for (const auto& c : cases)
    {
        // Taken anew for each case, since the earlier ones have already raised the count. The
        // check only asks for an increase, not for exactly one plan per link.
        const auto plansBefore = rig.plansPublished;
        EXPECT_TRUE (routing::connect (matrix, c.from, c.to, c.kind)) << c.what;
        EXPECT_TRUE (c.made()) << c.what;
        EXPECT_GT (rig.plansPublished, plansBefore) << c.what;

        // The listing now holds the new link, which is what the view selects.
        const auto made = routing::findLink (list().connections, c.kind, c.from, c.to);
        // An ASSERT, because the value is read just below.
        ASSERT_TRUE (made.has_value()) << c.what;

        if (c.kind == Kind::Send)
        {
            // After the second send case two sends join the same ends, and only the id tells them
            // apart. The lookup has to return the newer one, otherwise the older send would be
            // taken for the link just made. Both send cases start at In2, so its list is the one
            // to look in.
            EXPECT_EQ (made->send, mixer.findChannel (in2)->sends.back().id) << c.what;
        }
    }
}

// Calls connect directly, without asking for the valid kinds first, so it shows that connect
// applies the rules itself. That matters when the console changes between the offer and the
// choice, as in the case of the channel that no longer exists.
TEST_F (DragTest, ALinkTheRulesRefuseChangesNothingAndSaysWhy)
{
    const struct
    {
        const char* what;
        Endpoint from, to;
        Kind kind;
    } cases[] = {
        { "an input into a bus",                   hwIn (0, true),      channelEnd (bus),    Kind::Input },
        { "an output closing a loop",              channelEnd (bus),    channelEnd (in1),    Kind::Output },
        { "a send from the master",                channelEnd (master), channelEnd (in1),    Kind::Send },
        { "a MIDI source onto itself",             channelEnd (in2),    channelEnd (in2),    Kind::Midi },
        { "a sidechain from its own channel",      channelEnd (in1),    sidechain(),         Kind::Sidechain },
        { "an aux route into its own channel",     aux (1),             channelEnd (in2),    Kind::AuxRoute },
        { "a kind that does not join these ends",  channelEnd (in1),    hwOut (0),           Kind::Send },
        { "a channel removed meanwhile",           matrix.makeChannel (ChannelId (99)), channelEnd (bus), Kind::Send },
    };

    // One snapshot serves all the cases, because none of them may change anything. A refused link
    // that still published a plan would show in the count even if the listing looked the same.
    const auto before = describe (list().connections);
    const auto plansBefore = rig.plansPublished;

    for (const auto& c : cases)
        EXPECT_FALSE (routing::connect (matrix, c.from, c.to, c.kind)) << c.what;

    EXPECT_EQ (describe (list().connections), before);
    EXPECT_EQ (rig.plansPublished, plansBefore);
    EXPECT_EQ (routing::refusedText (channelEnd (bus), channelEnd (in1)), "Legatura Bus -> In1 a fost refuzata.");
}

//======================================================================================================================
// Removal

TEST_F (FullConsoleTest, EachKindOfLinkIsRemovedThroughItsOwnEdit)
{
    // Finds the first link of a kind that touches the channel at either end. For Cheie's sends
    // that is the one at 0.0 dB, and for Synth's aux routes the one from Aux 1, which is why the
    // checks below expect the other one to remain.
    const auto linkOf = [this] (Kind kind, ChannelId channel) -> std::optional<Connection>
    {
        // The listing lives only as long as this loop, so the link is returned as a copy.
        for (const auto& link : list().connections)
            if (link.kind == kind && (link.from.channel == channel || link.to.channel == channel))
                return link;

        return std::nullopt;
    };

    // The cases share one console and each removes a different link, so every later case starts
    // from a listing that is shorter by one.
    const struct
    {
        const char* what;
        Kind kind;
        ChannelId channel;
        std::function<bool()> removed;
    } cases[] = {
        { "an input leaves the channel with none", Kind::Input, voce,
          [&] { return mixer.findChannel (voce)->input == InputSource { InputSource::none, 0, true }; } },
        { "an output leaves the channel going nowhere, not to the master", Kind::Output, voce,
          [&] { return mixer.findChannel (voce)->output == noOutput(); } },
        { "a send goes, its sibling stays", Kind::Send, cheie,
          [&] { const auto& s = mixer.findChannel (cheie)->sends; return s.size() == 1 && s[0].id == sendQuiet; } },
        { "a MIDI source keeps the switch and the filter", Kind::Midi, synth,
          [&] { return mixer.findChannel (synth)->midi == MidiInputConfig { true, 5, {} }; } },
        { "a sidechain key", Kind::Sidechain, voce,
          [&] { return mixer.findChannel (voce)->inserts[0].sidechainSource.isNone(); } },
        { "an aux route goes, the other stays", Kind::AuxRoute, synth,
          [&] { const auto& r = mixer.findChannel (synth)->inserts[0].auxRoutes;
                // Index 3 is the route from Aux 4 into the master.
                return r.size() == 1 && r[0].auxOutput == 3; } },
    };

    for (const auto& c : cases)
    {
        const auto link = linkOf (c.kind, c.channel);
        ASSERT_TRUE (link.has_value()) << c.what;

        const auto before = describe (list().connections);
        const auto plansBefore = rig.plansPublished;
        EXPECT_TRUE (routing::remove (matrix, *link)) << c.what;
        EXPECT_TRUE (c.removed()) << c.what;
        EXPECT_GT (rig.plansPublished, plansBefore) << c.what;

        // Exactly that link left the listing.
        auto expected = before;
        // removeString takes out every equal line, so this works only while the lines are unique.
        // Cheie's two sends have the same ends and differ just by the level and switch in their
        // text. The comparison also proves that no link was added, such as a new one from Voce to
        // the master.
        expected.removeString (describe (*link));
        EXPECT_EQ (describe (list().connections), expected) << c.what;
    }
}

TEST_F (FullConsoleTest, RemovingALinkWhoseEndsAreGoneIsRefused)
{
    // Copied before Voce is removed, so these records can outlive what they describe, as a wire
    // still held by a view might.
    const auto links = list().connections;
    // Returns a copy of the first link of a kind, which the test can then alter. The kind has to
    // be present in the listing, because the result of the search is read without a check.
    const auto find = [&links] (Kind kind) { return *std::find_if (links.begin(), links.end(),
                                                                   [kind] (const Connection& l) { return l.kind == kind; }); };

    auto sendGone = find (Kind::Send);
    // The ends stay valid and only the id is unknown, so the refusal shows that a send is looked
    // up by its id.
    sendGone.send = SendId (999);

    auto inputOfABus = find (Kind::Input);
    // Voce's input link is pointed at Tobe, a bus, which has no hardware input to clear.
    inputOfABus.to = channelEnd (tobe);

    auto aux17 = find (Kind::AuxRoute);
    // Indices run from 0, so the count itself is the first index past the end.
    aux17.from.auxIndex = plugins::numAuxOutputs;

    // The first output and the only sidechain link both belong to Voce, so removing Voce below
    // makes them stale. The MIDI link runs from Cheie to Synth and is not affected.
    const auto outputOfVoce = find (Kind::Output);
    const auto sidechain = find (Kind::Sidechain);
    const auto midi = find (Kind::Midi);

    // The links of a channel removed after the listing was made.
    host.removeAllPlugins (voce);
    mixer.removeChannel (voce);

    const struct
    {
        const char* what;
        Connection link;
    } cases[] = {
        { "a send that no longer exists", sendGone },
        { "an input of a bus", inputOfABus },
        { "an aux output the plug-in does not have", aux17 },
        { "an output of a removed channel", outputOfVoce },
        { "the sidechain of a removed plug-in", sidechain },
    };

    // Taken after Voce has gone, so that its own missing links are not mistaken for an effect of
    // the refused removals.
    const auto before = describe (list().connections);

    for (const auto& c : cases)
        EXPECT_FALSE (routing::remove (matrix, c.link)) << c.what;

    EXPECT_EQ (describe (list().connections), before);
    EXPECT_EQ (routing::removalRefusedText(), "Legatura nu a putut fi stearsa.");

    // A MIDI link into a channel that exists is removed even when it was already gone.
    EXPECT_TRUE (routing::remove (matrix, midi));
    // The first call has already cleared the source; Synth still exists, so asking again succeeds.
    EXPECT_TRUE (routing::remove (matrix, midi));
}

//======================================================================================================================
// Send edits

TEST_F (RoutingModelTest, SendLevelAndSwitchReachTheAudioThreadWithoutANewPlan)
{
    // Hardware input 1 -> a (going nowhere) -> send -> bus -> Out 1-2.
    const auto a = mixer.addChannel (ChannelKind::Input, "A");
    const auto bus = mixer.addChannel (ChannelKind::Bus, "Bus");
    EXPECT_TRUE (mixer.setInput (a, monoInput (0)));
    // With no output of its own, A reaches the hardware only through the send. A direct path would
    // add to the level measured below.
    EXPECT_TRUE (mixer.setOutput (a, noOutput()));
    EXPECT_TRUE (mixer.setOutput (bus, toHardware (0)));
    EXPECT_TRUE (routing::connect (matrix, channelEnd (a), channelEnd (bus), Kind::Send));

    auto& input = rig.device.inputs[0];
    // A constant signal makes the last sample of a settled block equal to 0.5 times the send's
    // gain, so the gain can be read straight from the output.
    std::fill (input.begin(), input.end(), 0.5f);

    /** Two blocks, the first of which ramps; the level the second one ends at. */
    const auto settledOutput = [this]
    {
        rig.render (256);
        rig.render (256);
        // The last sample of the second 256-sample block, well after the gain has stopped moving.
        return rig.device.outputs[0][255];
    };

    EXPECT_NEAR (settledOutput(), 0.5f, 1.0e-6f);

    // Taken after the send has been made, since that publishes a plan of its own. Every level and
    // switch edit from here to the comparison further down has to leave this number as it is.
    const auto plans = rig.plansPublished;
    // A copy that keeps the level it was listed with. The edits below go on using it, so they must
    // find the send by its identity and not by its old level.
    const auto send = *routing::findLink (list().connections, Kind::Send, channelEnd (a), channelEnd (bus));
    // Refers to the send's live state, the same values the audio callback works from. It is read
    // only while the send still exists.
    const auto& state = *mixer.findChannel (a)->sends[0].rt;

    EXPECT_TRUE (routing::setSendLevel (mixer, send, -12.0f));
    // 10^(-12/20) is 0.251189, so the 0.5 input should come out at about 0.1256.
    EXPECT_NEAR (state.gain.load(), 0.251189f, 1.0e-5f);
    EXPECT_NEAR (settledOutput(), 0.5f * 0.251189f, 1.0e-5f);
    // Lists the console again and finds the same send there, although its level and switch now
    // differ from those in the old record.
    const auto listed = [&] { return *routing::findSame (list().connections, send); };
    EXPECT_NEAR (listed().levelDb, -12.0f, 1.0e-4f);

    EXPECT_TRUE (routing::setSendEnabled (mixer, send, false));
    EXPECT_FALSE (state.enabled.load());
    // A switched-off send has to end at exact silence once the ramp is over, so there is no
    // tolerance.
    EXPECT_EQ (settledOutput(), 0.0f);
    EXPECT_FALSE (listed().enabled);

    EXPECT_TRUE (routing::setSendEnabled (mixer, send, true));
    EXPECT_TRUE (routing::setSendLevel (mixer, send, 20.0f));      // at most +6 dB
    EXPECT_NEAR (settledOutput(), 0.5f * 1.99526f, 1.0e-4f);
    // The send is switched on at this point, so the silence comes from the level alone: -100 dB
    // stands for a gain of 0.
    EXPECT_TRUE (routing::setSendLevel (mixer, send, -100.0f));
    EXPECT_EQ (settledOutput(), 0.0f);

    EXPECT_EQ (rig.plansPublished, plans);

    // Nothing is written for a link that is not a send, nor for a send that is gone.
    auto output = send;
    // Only the kind is changed. The send id is still valid, so the refusal has to come from the
    // kind.
    output.kind = Kind::Output;
    EXPECT_FALSE (routing::setSendLevel (mixer, output, 0.0f));
    EXPECT_TRUE (routing::remove (matrix, send));
    EXPECT_FALSE (routing::setSendLevel (mixer, send, 0.0f));
    EXPECT_FALSE (routing::setSendEnabled (mixer, send, true));
}

//======================================================================================================================
// Identity and texts

TEST (RoutingModelIdentity, EndsAndLinksAreComparedByWhatTheyStandFor)
{
    // Sets every field of an end, including those its kind does not use, so a case can vary one
    // field and show whether it counts.
    const auto end = [] (routing::EndKind kind, int hw, bool stereo, bool loopback, int channel, int slot, int aux,
                         const char* label)
    {
        Endpoint e;
        e.kind = kind;
        e.hwChannel = hw;
        e.stereo = stereo;
        e.loopback = loopback;
        e.channel = ChannelId (channel);
        e.slot = SlotId (slot);
        e.auxIndex = aux;
        e.label = label;
        return e;
    };

    using E = routing::EndKind;
    // Each kind has its own identity: channels their id, sidechains their slot, aux outputs slot
    // and index, hardware outputs the first channel, hardware inputs the channel and whether they
    // are a pair. Two loopback ends are equal whatever else they hold. A kind outside the known
    // ones equals nothing, not even an identical copy.
    const struct
    {
        const char* what;
        Endpoint a, b;
        bool same;
    } cases[] = {
        { "labels are not compared",       end (E::Channel, 0, true, false, 3, 0, 0, "A"), end (E::Channel, 0, true, false, 3, 0, 0, "B"), true },
        { "channels by id",                end (E::Channel, 0, true, false, 3, 0, 0, ""),  end (E::Channel, 0, true, false, 4, 0, 0, ""),  false },
        { "kinds differ",                  end (E::Channel, 0, true, false, 3, 0, 0, ""),  end (E::Sidechain, 0, true, false, 3, 0, 0, ""), false },
        { "input pair and single input",   end (E::HardwareInput, 0, true, false, 0, 0, 0, ""), end (E::HardwareInput, 0, false, false, 0, 0, 0, ""), false },
        { "inputs by channel",             end (E::HardwareInput, 0, false, false, 0, 0, 0, ""), end (E::HardwareInput, 1, false, false, 0, 0, 0, ""), false },
        { "loopback ends whatever else",   end (E::HardwareInput, 0, true, true, 0, 0, 0, ""), end (E::HardwareInput, 5, false, true, 0, 0, 0, ""), true },
        { "loopback and hardware",         end (E::HardwareInput, 0, true, true, 0, 0, 0, ""), end (E::HardwareInput, 0, true, false, 0, 0, 0, ""), false },
        { "outputs by channel only",       end (E::HardwareOutput, 2, true, false, 0, 0, 0, ""), end (E::HardwareOutput, 2, false, false, 7, 0, 0, ""), true },
        { "sidechains by slot only",       end (E::Sidechain, 0, true, false, 3, 8, 0, ""), end (E::Sidechain, 0, true, false, 4, 8, 0, ""), true },
        { "sidechains of other slots",     end (E::Sidechain, 0, true, false, 3, 8, 0, ""), end (E::Sidechain, 0, true, false, 3, 9, 0, ""), false },
        { "aux outputs by slot and index", end (E::AuxOutput, 0, true, false, 3, 8, 1, ""), end (E::AuxOutput, 0, true, false, 3, 8, 2, ""), false },
        { "the same aux output",           end (E::AuxOutput, 0, true, false, 3, 8, 1, "x"), end (E::AuxOutput, 0, true, false, 5, 8, 1, "y"), true },
        { "an unknown kind",               end ((E) 9, 0, true, false, 3, 0, 0, ""),  end ((E) 9, 0, true, false, 3, 0, 0, ""),  false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (routing::sameEndpoint (c.a, c.b), c.same) << c.what;

    Connection send;
    send.kind = Kind::Send;
    send.from = end (E::Channel, 0, true, false, 2, 0, 0, "");
    send.to = end (E::Channel, 0, true, false, 3, 0, 0, "");
    send.send = SendId (4);

    // Level and switch are settings and not identity, so this copy has to count as the same link.
    // That lets a selected send be found again after its level was changed.
    auto level = send;
    level.levelDb = -20.0f;
    level.enabled = false;
    auto other = send;
    other.send = SendId (5);
    auto output = send;
    output.kind = Kind::Output;
    // The send id counts only for sends. Two outputs with the same ends are one link even when
    // their ids differ.
    auto outputOther = output;
    outputOther.send = SendId (5);

    EXPECT_TRUE (routing::sameConnection (send, level));
    EXPECT_FALSE (routing::sameConnection (send, other));
    EXPECT_FALSE (routing::sameConnection (send, output));
    EXPECT_TRUE (routing::sameConnection (output, outputOther));

    // The last of several equal links is the one found.
    level.levelDb = -30.0f;
    // Both the first and the third entry match by id, and the level of -30 dB shows that the later
    // one is returned. The other two differ by id and by kind.
    const auto found = routing::findSame ({ send, other, level, output }, send);
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (found->levelDb, -30.0f);
    EXPECT_FALSE (routing::findSame ({ other, output }, send).has_value());
}

TEST (RoutingModelTexts, KindsTagsAndTheHintHaveTheirTexts)
{
    // This order is also the one in which a drop offers its kinds, for example Iesire, Send, MIDI.
    EXPECT_EQ (kindNames ({ routing::allKinds.begin(), routing::allKinds.end() }),
               (juce::StringArray { "Intrare", "Iesire", "Send", "Sidechain", "Aux", "MIDI" }));
    // A value outside the six kinds gives an empty text; the tags below do the same for an unknown
    // end.
    EXPECT_EQ (routing::nameFor ((Kind) 6), "");
    EXPECT_EQ (routing::chooserTextFor (Kind::Input), "Intrare hardware");
    EXPECT_EQ (routing::chooserTextFor (Kind::Sidechain), "Sidechain");
    EXPECT_EQ (routing::chooserTextFor (Kind::AuxRoute), "Iesire auxiliara de plugin");

    using E = routing::EndKind;
    EXPECT_EQ ((juce::StringArray { routing::tagFor (E::HardwareInput), routing::tagFor (E::HardwareOutput),
                                    routing::tagFor (E::Channel), routing::tagFor (E::Sidechain),
                                    routing::tagFor (E::AuxOutput), routing::tagFor ((E) 5) }),
               (juce::StringArray { "IN", "OUT", "CH", "SC", "AUX", "" }));

    // With nothing selected the hint explains how to use the view; with a link it names the kind
    // and both ends.
    EXPECT_EQ (routing::hintFor (std::nullopt),
               "Trage de la o sursa (stanga) la o destinatie (dreapta). Clic pe o curba pentru a o selecta.");

    Connection midi;
    midi.kind = Kind::Midi;
    midi.from.label = "Clape";
    midi.to.label = "Synth";
    EXPECT_EQ (routing::hintFor (midi), "MIDI:  Clape  ->  Synth");
}

} // namespace
} // namespace mornaly::test
