/*
 * Checks a routing matrix from two sides: the labels and ids of the link ends it makes, and its
 * yes or no on whether two ends may be linked. A fixture joins engine, plug-in manager and a fake
 * plug-in format with a console of mixer, host and matrix, and derived fixtures fill that console
 * with a fixed or a random channel graph. The fixed graph is judged through tables of cases that
 * make no link. The random consoles and the last test ask the matrix first and then carry out the
 * same edit on the mixer or host, so a difference between judgement and edit shows up. Plug-ins
 * load asynchronously, so their slot ids are usable only after the insert helpers have pumped the
 * message loop.
 */
#include <gtest/gtest.h>

#include "UI/RoutingMatrix.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"
#include "Support/EngineHarness.h"
#include "Support/FakePluginFormat.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/MixerHarness.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"

#include <map>
#include <random>
#include <sstream>

namespace mornaly::test
{
namespace
{

namespace plugins = mornaly::test::plugins;

using Kind = RoutingMatrix::ConnectionKind;
using EndKind = RoutingMatrix::EndpointKind;
using Endpoint = RoutingMatrix::Endpoint;

// Gives failure messages a readable kind. The switch has no default, so a compiler that warns
// about unhandled enumerators can point here when a kind is added; until then a new kind would
// print as "?".
const char* nameOf (Kind kind)
{
    switch (kind)
    {
        case Kind::Input:     return "Input";
        case Kind::Output:    return "Output";
        case Kind::Send:      return "Send";
        case Kind::Sidechain: return "Sidechain";
        case Kind::AuxRoute:  return "AuxRoute";
        case Kind::Midi:      return "Midi";
    }

    return "?";
}

// Prints the ids and indices of an end rather than its label, because a failing random offer can
// only be understood from the exact channel, slot and aux numbers, and a label leaves those out.
std::string describe (const Endpoint& end)
{
    std::ostringstream text;
    text << "{kind " << (int) end.kind << ", hw " << end.hwChannel << (end.loopback ? ", loopback" : "")
         << ", channel " << end.channel.value << ", slot " << end.slot.value << ", aux " << end.auxIndex << "}";
    return text.str();
}

/*  A mixer, a plug-in host with the fake plug-in format beside the real ones, and a matrix over them, on an engine
    that a test may give a device or not (48 kHz).
*/
struct Console
{
    // The mixer hands each render plan over as a unique_ptr; release() gives up that ownership and
    // passes the raw pointer to the engine's exchange. The lambda keeps a reference to the engine,
    // so the engine has to outlive the console.
    Console (AudioEngine& engine, PluginManager& manager)
        : mixer ([&engine] (std::unique_ptr<RenderPlan> plan) { engine.planExchange.publish (plan.release()); }),
          host (engine, mixer, manager),
          matrix (engine, mixer, host)
    {
    }

    // The order of declaration matters: members are built from top to bottom, and the host is
    // given the mixer, the matrix both of them. Destruction runs the other way, so the matrix goes
    // first and the mixer last.
    Mixer mixer;
    PluginHost host;
    RoutingMatrix matrix;
};

struct RoutingMatrixTest : public ::testing::Test
{
    // Member initialisers run before this body, so the console already exists when the fake format
    // is registered. Inserting a fake plug-in is possible only from here on.
    RoutingMatrixTest()
    {
        fake = new FakePluginFormat();
        manager.formatManager.addFormat (fake);
    }

    using Request = std::pair<ChannelId, juce::PluginDescription>;

    /** Requests every plug-in at once and waits for all of them; a none slot where one failed. */
    std::vector<SlotId> insertAll (PluginHost& host, const std::vector<Request>& requests)
    {
        // Sized up front so that each callback can write to its own index. The result therefore
        // follows the order of the requests, whatever order the answers arrive in.
        std::vector<SlotId> slots (requests.size());
        size_t answered = 0;

        // The index is captured by value, since the loop variable has moved on by the time an
        // answer comes. A failed plug-in still counts as answered, so one failure is reported with
        // its error text and does not hold up the wait for the others.
        for (size_t i = 0; i < requests.size(); ++i)
            host.insertPlugin (requests[i].first, requests[i].second, -1,
                               [&slots, &answered, i] (SlotId slot, const juce::String& error)
                               {
                                   EXPECT_FALSE (slot.isNone()) << error;
                                   slots[i] = slot;
                                   ++answered;
                               });

        // Answers are delivered through the message loop, so it has to be pumped here. With an
        // empty request list the condition holds from the start, which the random consoles rely on
        // when they draw no plug-ins.
        EXPECT_TRUE (pumpMessagesUntil ([&] { return answered == requests.size(); }, 20000));
        return slots;
    }

    SlotId insertFake (ChannelId channel, const FakePluginSpec& spec)
    {
        // Registering the spec with the fake format yields the description that the host is asked
        // to load; the call returns once the host has answered or the wait has run out.
        return insertAll (console->host, { { channel, fake->add (spec) } })[0];
    }

    // Takes the same path as insertFake, but with a description read from a test plug-in's bundle,
    // so a real plug-in format does the loading.
    SlotId insertTestPlugin (ChannelId channel, const char* name)
    {
        return insertAll (console->host, { { channel, describePlugin (testPluginBundle (name)) } })[0];
    }

    // Counts include the main bus: 2 inputs mean main plus sidechain, 3 outputs mean main plus two
    // aux outputs. A plug-in without input buses is marked as an instrument.
    static FakePluginSpec withBuses (const juce::String& name, int inputs, int outputs)
    {
        FakePluginSpec spec;
        spec.name = name;
        spec.numInputBuses = inputs;
        spec.numOutputBuses = outputs;
        spec.isInstrument = inputs == 0;
        return spec;
    }

    // Engine and manager stand before the console because its constructor takes references to
    // both; as the last member, the console is also the first to be destroyed.
    AudioEngine engine;
    PluginManager manager;
    FakePluginFormat* fake = nullptr;       // owned by the manager's format manager
    std::unique_ptr<Console> console = std::make_unique<Console> (engine, manager);
};

//======================================================================================================================
// Labels

TEST_F (RoutingMatrixTest, HardwareEndsAreNumberedFromOne)
{
    auto& matrix = console->matrix;

    // Channel indices count from zero and labels from one: a pair starting at 6 covers 6 and 7 and
    // reads "In 7-8", a single input 2 reads "In 3". Outputs take no stereo flag and come back as
    // pairs.
    const struct
    {
        Endpoint end;
        EndKind kind;
        int hwChannel;
        bool stereo;
        const char* label;
    } cases[] = {
        { matrix.makeHardwareInput (0, true),  EndKind::HardwareInput,  0, true,  "In 1-2" },
        { matrix.makeHardwareInput (6, true),  EndKind::HardwareInput,  6, true,  "In 7-8" },
        { matrix.makeHardwareInput (2, false), EndKind::HardwareInput,  2, false, "In 3" },    // no device is open
        { matrix.makeHardwareInput (11, false), EndKind::HardwareInput, 11, false, "In 12" },
        { matrix.makeHardwareOutput (4),       EndKind::HardwareOutput, 4, true,  "Out 5-6" },
        { matrix.makeHardwareOutput (0),       EndKind::HardwareOutput, 0, true,  "Out 1-2" },
    };

    // The label doubles as the trace text, so a failed field check tells which row it belongs to.
    // The last four checks make sure that a hardware end leaves the channel, slot, aux and
    // loopback fields at their neutral values.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        EXPECT_EQ (c.end.label, c.label);
        EXPECT_EQ (c.end.kind, c.kind);
        EXPECT_EQ (c.end.hwChannel, c.hwChannel);
        EXPECT_EQ (c.end.stereo, c.stereo);
        EXPECT_FALSE (c.end.loopback);
        EXPECT_TRUE (c.end.channel.isNone());
        EXPECT_TRUE (c.end.slot.isNone());
        EXPECT_EQ (c.end.auxIndex, 0);
    }
}

TEST_F (RoutingMatrixTest, ASingleHardwareInputCarriesTheDevicesNameOfIt)
{
    // Each call starts a new engine on a fake device with the given input names and puts a second
    // console on it, because the fixture's own engine has no device. Engine and console end with
    // the call; only the label strings leave it.
    const auto labelsWith = [this] (juce::StringArray inputNames)
    {
        FakeDeviceSpec spec;
        spec.inputNames = std::move (inputNames);
        FakeDeviceEngine rig (spec);
        EXPECT_EQ (rig.initialise(), "");
        Console withDevice (rig.engine, manager);
        auto& matrix = withDevice.matrix;

        // The five labels are, in order: the first input, the third input, the pair starting at
        // the third, a fifth input that neither device has, and the index -1.
        return juce::StringArray { matrix.makeHardwareInput (0, false).label, matrix.makeHardwareInput (2, false).label,
                                   matrix.makeHardwareInput (2, true).label,  matrix.makeHardwareInput (4, false).label,
                                   matrix.makeHardwareInput (-1, false).label };
    };

    // The name is looked up by the zero-based index, so input 2 gets the third name, "Chitara". A
    // pair carries no name, and index 4 lies past the end of four names and stays a plain "In 5".
    // Index -1 is numbered like the others, -1 + 1, and reads "In 0".
    EXPECT_EQ (labelsWith ({ "Mic L", "Mic R", "Chitara", "Bas" }),
               (juce::StringArray { "In 1  (Mic L)", "In 3  (Chitara)", "In 3-4", "In 5", "In 0" }));

    // A device with only two inputs has no name for the third.
    EXPECT_EQ (labelsWith ({ "Mic L", "Mic R" }),
               (juce::StringArray { "In 1  (Mic L)", "In 3", "In 3-4", "In 5", "In 0" }));
}

TEST_F (RoutingMatrixTest, ChannelEndsCarryTheChannelsName)
{
    auto& mixer = console->mixer;
    // The non-ASCII letters are written as UTF-8 bytes, which keeps the test independent of the
    // source file's encoding. A hex escape swallows every hex digit after it; the "i" following
    // \x99 is not one, so the literal needs no split there.
    const auto voice = mixer.addChannel (ChannelKind::Input, juce::String::fromUTF8 ("Voce \xc8\x99i chitar\xc4\x83"));
    // Added without a name, so the expected label further down is read back from the mixer instead
    // of being spelled out.
    const auto bus = mixer.addChannel (ChannelKind::Bus);

    const auto end = console->matrix.makeChannel (voice);
    EXPECT_EQ (end.kind, EndKind::Channel);
    EXPECT_EQ (end.channel, voice);
    EXPECT_TRUE (end.stereo);
    EXPECT_EQ (end.label, juce::String::fromUTF8 ("Voce \xc8\x99i chitar\xc4\x83"));
    EXPECT_EQ (console->matrix.makeChannel (bus).label, mixer.findChannel (bus)->name);
    EXPECT_EQ (console->matrix.makeChannel (mixer.masterId).label, "MASTER");

    // No such channel: the id stays, the label is empty.
    const auto missing = console->matrix.makeChannel (ChannelId (99));
    EXPECT_EQ (missing.channel, ChannelId (99));
    EXPECT_EQ (missing.label, "");
}

TEST_F (RoutingMatrixTest, PluginEndsNameTheChannelThePluginAndTheBus)
{
    auto& mixer = console->mixer;
    const auto voice = mixer.addChannel (ChannelKind::Input, "Voce");
    const auto synth = mixer.addChannel (ChannelKind::Input, "Synth");

    auto named = withBuses ("Sintetizator", 0, 3);
    // Bus 0 is the main output and not an aux, so aux index n stands for output bus n + 1: aux 0
    // is "Tobe", and aux 1 is the bus with the empty name.
    named.outputBusNames = { "Principal", "Tobe", "" };       // bus 2 has no name, bus 3 does not exist

    const auto compressor = insertFake (voice, withBuses ("Compresor", 2, 1));
    const auto instrument = insertFake (synth, named);
    auto& matrix = console->matrix;

    // Where a bus has no name or does not exist, the label falls back to "Aux" and the index plus
    // one: aux 1 gives "Aux 2", aux 2 gives "Aux 3", aux -1 gives "Aux 0". A missing channel
    // leaves only its own part empty, so the label starts with " / ", whereas a missing slot drops
    // everything after the channel's name.
    const struct
    {
        const char* what;
        Endpoint end;
        const char* label;
    } cases[] = {
        { "sidechain",             matrix.makeSidechain (voice, compressor),          "Voce / Compresor / sidechain" },
        { "aux 0 is bus 1",        matrix.makeAuxOutput (synth, instrument, 0),       "Synth / Sintetizator / Tobe" },
        { "an unnamed bus",        matrix.makeAuxOutput (synth, instrument, 1),       "Synth / Sintetizator / Aux 2" },
        { "no such bus",           matrix.makeAuxOutput (synth, instrument, 2),       "Synth / Sintetizator / Aux 3" },
        { "a negative aux",        matrix.makeAuxOutput (synth, instrument, -1),      "Synth / Sintetizator / Aux 0" },
        { "no such channel",       matrix.makeSidechain (ChannelId (99), compressor), " / Compresor / sidechain" },
        { "no such slot",          matrix.makeSidechain (voice, SlotId (99)),         "Voce" },
        { "no such slot, aux",     matrix.makeAuxOutput (synth, SlotId (99), 0),      "Synth" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.end.label, c.label) << c.what;

    // Ends are compared by fields as well as by label: the zero-based index 1 must be kept as it
    // was given, although the label shows it as "Aux 2".
    const auto aux = matrix.makeAuxOutput (synth, instrument, 1);
    EXPECT_EQ (aux.kind, EndKind::AuxOutput);
    EXPECT_EQ (aux.channel, synth);
    EXPECT_EQ (aux.slot, instrument);
    EXPECT_EQ (aux.auxIndex, 1);
    EXPECT_TRUE (aux.stereo);

    const auto sidechain = matrix.makeSidechain (voice, compressor);
    EXPECT_EQ (sidechain.kind, EndKind::Sidechain);
    EXPECT_EQ (sidechain.channel, voice);
    EXPECT_EQ (sidechain.slot, compressor);
    EXPECT_EQ (sidechain.auxIndex, 0);

    // Once the plug-in is gone, its ends show only the channel, and nothing links to them.
    console->host.removePlugin (compressor);
    // The end is built again after the removal, as the label is made when the end is. The link is
    // refused although synth and voice are separate inputs with no loop between them, so the
    // missing slot alone is enough.
    const auto orphan = matrix.makeSidechain (voice, compressor);
    EXPECT_EQ (orphan.label, "Voce");
    EXPECT_FALSE (matrix.canConnect (matrix.makeChannel (synth), orphan, Kind::Sidechain));
}

//======================================================================================================================
// canConnect: the rules by kind, on one console

/*  in1 -> bus -> grp -> master, in2 -> bus, and `side` straight to a hardware pair, so that nothing there feeds the
    master and only the master's own rule refuses it. Sidechain plug-ins on in2 and side, a one-input effect on grp,
    a plug-in with 18 output buses (17 beyond the main one, of which 16 are aux outputs) on in1, one with aux outputs
    on the bus and one on the master.
*/
struct RoutingRulesTest : public RoutingMatrixTest
{
    // Every test of this fixture starts from this same graph. The setup edits are themselves
    // expected to succeed, because a refused one would change which links count as loops and make
    // the case tables misleading.
    RoutingRulesTest()
    {
        auto& mixer = console->mixer;
        in1 = mixer.addChannel (ChannelKind::Input, "In 1");
        in2 = mixer.addChannel (ChannelKind::Input, "In 2");
        bus = mixer.addChannel (ChannelKind::Bus);
        grp = mixer.addChannel (ChannelKind::Group);
        side = mixer.addChannel (ChannelKind::Bus, "Side");
        master = mixer.masterId;
        EXPECT_TRUE (mixer.setOutput (in1, toChannel (bus)));
        EXPECT_TRUE (mixer.setOutput (in2, toChannel (bus)));
        EXPECT_TRUE (mixer.setOutput (bus, toChannel (grp)));
        EXPECT_TRUE (mixer.setOutput (grp, toChannel (master)));
        EXPECT_TRUE (mixer.setOutput (side, toHardware (2)));

        // The bus counts decide what each plug-in can prove: "Key" and "SideKey" have a second
        // input bus, "Plain" has only its main ones, "Many" has no input bus at all, and the two
        // "Aux" plug-ins have two outputs beyond the main one.
        const auto slots = insertAll (console->host, { { in2, fake->add (withBuses ("Key", 2, 1)) },
                                                       { grp, fake->add (withBuses ("Plain", 1, 1)) },
                                                       { in1, fake->add (withBuses ("Many", 0, 18)) },
                                                       { bus, fake->add (withBuses ("BusAux", 1, 3)) },
                                                       { master, fake->add (withBuses ("MasterAux", 1, 3)) },
                                                       { side, fake->add (withBuses ("SideKey", 2, 1)) } });
        // The ids come back in request order, so these positions have to change together with the
        // list above.
        keyed = slots[0];
        plain = slots[1];
        many = slots[2];
        busAux = slots[3];
        masterAux = slots[4];
        sideKey = slots[5];
    }

    Endpoint channel (ChannelId id) const                { return console->matrix.makeChannel (id); }
    Endpoint hwIn (int first, bool stereo = false) const { return console->matrix.makeHardwareInput (first, stereo); }
    Endpoint hwOut (int first) const                     { return console->matrix.makeHardwareOutput (first); }

    // Looks up the channel that holds the slot, so a case names only the plug-in and its end still
    // carries the right owner.
    Endpoint sidechain (SlotId slot) const
    {
        return console->matrix.makeSidechain (ownerOf (slot), slot);
    }

    Endpoint aux (SlotId slot, int index) const
    {
        return console->matrix.makeAuxOutput (ownerOf (slot), slot, index);
    }

    // Built on hardware input -1, which is refused as an ordinary input. When a case with this end
    // is accepted, it is the loopback flag that made it so and not a valid channel number.
    Endpoint loopbackEnd() const
    {
        auto end = hwIn (-1);
        end.loopback = true;
        end.label = "Loopback";
        return end;
    }

    // A slot the host does not know yields the none channel instead of a null dereference.
    ChannelId ownerOf (SlotId slot) const
    {
        const auto* s = console->host.findSlot (slot);
        return s != nullptr ? s->channel : ChannelId();
    }

    struct Case
    {
        const char* what;
        Endpoint from, to;
        Kind kind;
        bool accepted;
    };

    // Only asks for a judgement and edits nothing, so the cases do not influence each other and
    // can be reordered or extended freely. EXPECT lets the remaining rows run after a failure.
    void check (std::initializer_list<Case> cases) const
    {
        for (const auto& c : cases)
            EXPECT_EQ (console->matrix.canConnect (c.from, c.to, c.kind), c.accepted)
                << nameOf (c.kind) << ": " << c.what;
    }

    // The ids refer to the fixture's own console. The unknown id 99 matches no channel, as the
    // constructor adds only five beside the master.
    ChannelId in1, in2, bus, grp, side, master;
    SlotId keyed, plain, many, busAux, masterAux, sideKey;
    const ChannelId unknown { 99 };
};

// The target has to be a channel of the input kind, and the source a hardware or loopback end. No
// device is open here, yet input 0 and the pair at 2 are accepted, so a link is not judged by what
// the current device offers.
TEST_F (RoutingRulesTest, InputLinksGoFromAHardwareInputToAnInputChannel)
{
    check ({
        { "mono input to an input channel",     hwIn (0),        channel (in1),     Kind::Input, true },
        { "a pair to an input channel",         hwIn (2, true),  channel (in2),     Kind::Input, true },
        { "to a bus",                           hwIn (0),        channel (bus),     Kind::Input, false },
        { "to a group",                         hwIn (0),        channel (grp),     Kind::Input, false },
        { "to the master",                      hwIn (0),        channel (master),  Kind::Input, false },
        { "to no channel",                      hwIn (0),        channel (unknown), Kind::Input, false },
        { "the loopback end",                   loopbackEnd(),   channel (in1),     Kind::Input, true },
        { "the loopback end to a bus",          loopbackEnd(),   channel (bus),     Kind::Input, false },
        { "hardware input -1",                  hwIn (-1),       channel (in1),     Kind::Input, false },
        { "from an output",                     hwOut (0),       channel (in1),     Kind::Input, false },
        { "from a channel",                     channel (in2),   channel (in1),     Kind::Input, false },
    });
}

// Loops follow from the existing outputs: in1 goes to bus and bus to grp, so bus to in1 closes a
// loop after one link and grp to in1 after two. Going forward is allowed even when it skips a
// step, as with in1 straight to grp.
TEST_F (RoutingRulesTest, OutputLinksGoToAHardwarePairOrAChannelThatDoesNotFeedTheSource)
{
    check ({
        { "the master to a channel",            channel (master), channel (side),    Kind::Output, false },
        { "the master to output 0",             channel (master), hwOut (0),         Kind::Output, true },
        { "a channel to output 6",              channel (in1),    hwOut (6),         Kind::Output, true },
        { "to output -1",                       channel (in1),    hwOut (-1),        Kind::Output, false },
        { "into a group",                       channel (in1),    channel (grp),     Kind::Output, true },
        { "into the master",                    channel (grp),    channel (master),  Kind::Output, true },
        { "back into its source",               channel (bus),    channel (in1),     Kind::Output, false },
        { "two links back",                     channel (grp),    channel (in1),     Kind::Output, false },
        { "into itself",                        channel (in1),    channel (in1),     Kind::Output, false },
        { "into no channel",                    channel (in1),    channel (unknown), Kind::Output, false },
        { "from no channel",                    channel (unknown), hwOut (0),        Kind::Output, false },
        { "into a hardware input",              channel (in1),    hwIn (0),          Kind::Output, false },
        { "into a sidechain",                   channel (in1),    sidechain (keyed), Kind::Output, false },
    });
}

// Both kinds share one table, so they must give the same answer in each row. A second path in the
// same direction is no loop: in1 may send to bus although its output goes there already. From grp
// to in2 is refused because in2 reaches grp by way of bus.
TEST_F (RoutingRulesTest, SendAndMidiLinksRefuseLoopsTheMasterAndMissingChannels)
{
    for (const auto kind : { Kind::Send, Kind::Midi })
        check ({
            { "into a bus it feeds already",    channel (in1),    channel (bus),     kind, true },
            { "between parallel inputs",        channel (in1),    channel (in2),     kind, true },
            { "into the master",                channel (grp),    channel (master),  kind, true },
            { "B already feeds A",              channel (bus),    channel (in1),     kind, false },
            { "B feeds A over two links",       channel (grp),    channel (in2),     kind, false },
            { "from the master",                channel (master), channel (side),    kind, false },
            { "into a channel beside the master", channel (grp),  channel (side),    kind, true },
            { "A to A",                         channel (in1),    channel (in1),     kind, false },
            { "into no channel",                channel (in1),    channel (unknown), kind, false },
            { "from no channel",                channel (unknown), channel (grp),    kind, false },
            { "to a hardware output",           channel (in1),    hwOut (0),         kind, false },
            { "from a hardware input",          hwIn (0),         channel (in1),     kind, false },
        });
}

// A sidechain makes its source feed the channel holding the plug-in, so the loop check runs
// against that channel. "Key" sits on in2, which reaches bus and then grp, so both are refused as
// sources, while the parallel in1 is fine. The rows with "Plain" and "Many" use sources that would
// close no loop, which leaves the missing second input bus as the reason.
TEST_F (RoutingRulesTest, SidechainLinksNeedASecondInputBusAndNoLoop)
{
    check ({
        { "from another input",                 channel (in1),    sidechain (keyed), Kind::Sidechain, true },
        { "from its own channel",               channel (in2),    sidechain (keyed), Kind::Sidechain, false },
        { "from the bus its channel feeds",     channel (bus),    sidechain (keyed), Kind::Sidechain, false },
        { "from the group behind that bus",     channel (grp),    sidechain (keyed), Kind::Sidechain, false },
        { "from the master",                    channel (master), sidechain (sideKey), Kind::Sidechain, false },
        { "into a channel beside the master",   channel (grp),    sidechain (sideKey), Kind::Sidechain, true },
        { "from no channel",                    channel (unknown), sidechain (keyed), Kind::Sidechain, false },
        { "into a one-input-bus plug-in",       channel (in1),    sidechain (plain), Kind::Sidechain, false },
        { "into a plug-in without inputs",      channel (in2),    sidechain (many),  Kind::Sidechain, false },
        { "into no slot",                       channel (in1),    console->matrix.makeSidechain (in2, SlotId (99)),
                                                                                     Kind::Sidechain, false },
        { "into a channel",                     channel (in1),    channel (in2),     Kind::Sidechain, false },
        { "from an aux output",                 aux (many, 0),    sidechain (keyed), Kind::Sidechain, false },
    });

    // The end's own channel is not what counts: the channel that holds the slot is.
    auto elsewhere = sidechain (keyed);
    // The slot still sits on in2, while the end now claims in1. Going by the claim would turn both
    // answers around: in1 would look like a link to itself, and in2 like a harmless parallel
    // input.
    elsewhere.channel = in1;
    check ({ { "an end naming another channel", channel (in2), elsewhere, Kind::Sidechain, false },
             { "an end naming another channel", channel (in1), elsewhere, Kind::Sidechain, true } });
}

// "Many" has 18 output buses, so 17 lie beyond the main one, with indices 0 to 16; the limit of
// sixteen makes 15 the last valid index and refuses 16 although its bus exists. "BusAux" has 3,
// leaving 0 and 1. Its aux 1 into in1 is a valid output refused for the loop, as in1 feeds the
// bus; its aux 2 into grp closes no loop and is refused for the index.
TEST_F (RoutingRulesTest, AuxRoutesCountSixteenAuxOutputsAtMostAndRefuseLoops)
{
    check ({
        { "aux 0 into the group it feeds",      aux (many, 0),       channel (grp),     Kind::AuxRoute, true },
        { "aux 15 into the master",             aux (many, 15),      channel (master),  Kind::AuxRoute, true },
        { "aux 16 of 18 output buses",          aux (many, 16),      channel (grp),     Kind::AuxRoute, false },
        { "aux -1",                             aux (many, -1),      channel (grp),     Kind::AuxRoute, false },
        { "into its own channel",               aux (many, 0),       channel (in1),     Kind::AuxRoute, false },
        { "into a parallel input",              aux (many, 0),       channel (in2),     Kind::AuxRoute, true },
        { "into no channel",                    aux (many, 0),       channel (unknown), Kind::AuxRoute, false },
        { "from a bus back into its source",    aux (busAux, 1),     channel (in1),     Kind::AuxRoute, false },
        { "aux 2 of 3 output buses",            aux (busAux, 2),     channel (grp),     Kind::AuxRoute, false },
        { "from a plug-in on the master",       aux (masterAux, 0),  channel (side),    Kind::AuxRoute, false },
        { "a plug-in without aux outputs",      aux (plain, 0),      channel (master),  Kind::AuxRoute, false },
        { "no slot",                            console->matrix.makeAuxOutput (in1, SlotId (99), 0),
                                                                     channel (grp),     Kind::AuxRoute, false },
        { "into a hardware output",             aux (many, 0),       hwOut (0),         Kind::AuxRoute, false },
        { "from a channel",                     channel (in1),       channel (grp),     Kind::AuxRoute, false },
    });
}

//======================================================================================================================
// canConnect agrees with the edits themselves, on random consoles

/*  Builds random consoles (channels of every kind, outputs, sends, MIDI sources, plug-ins with 0 to 2 input buses and
    1 to 18 output buses, sidechains and aux routes, a removed channel and a removed plug-in), then offers random links
    of every kind between ends of the right kinds, some of them missing. Every answer of canConnect must be what the
    mixer's or the host's own edit then does; accepted links stay, so later links meet denser graphs, and now and then
    a link is taken away again.
*/
struct RandomConsoleTest : public RoutingMatrixTest
{
    // The fixed seed gives the same consoles and offers on each run, so a reported console and
    // offer number can be reached again. The distributions are left to the standard library's
    // implementation, so another library may draw a different sequence. Adding or removing a draw
    // shifts all that follow.
    std::mt19937 random { 20240611 };

    // Both bounds are included, so pick (0, 3) can return any of four values, and callers choosing
    // an index pass size - 1.
    int pick (int low, int high) { return std::uniform_int_distribution<int> (low, high) (random); }
    bool chance (double p)        { return std::bernoulli_distribution (p) (random); }

    // The list must not be empty: the upper bound would be -1, below the lower one, which the
    // distribution does not allow.
    template <typename T>
    T pickFrom (const std::vector<T>& items) { return items[(size_t) pick (0, (int) items.size() - 1)]; }

    // Returns a copy of the ids, so callers can loop over it while they edit the mixer.
    std::vector<ChannelId> allChannels() const
    {
        std::vector<ChannelId> ids;

        for (const auto& c : console->mixer.channels)
            ids.push_back (c.id);

        return ids;
    }

    /** Existing channels most of the time, else one that was removed or never was. */
    ChannelId anyChannel()
    {
        // One draw in ten gives an id without a channel. If a channel was removed in this console,
        // half of those use its id and the other half 1000; otherwise all of them use 1000.
        if (chance (0.1))
            return chance (0.5) && ! removedChannel.isNone() ? removedChannel : ChannelId (1000);

        return pickFrom (allChannels());
    }

    // Works like anyChannel, with one addition: a console without plug-ins always gets a missing
    // slot, since there is nothing to choose from. The iterator is advanced step by step because
    // the slots are keyed by id and not by position.
    SlotId anySlot()
    {
        if (chance (0.1) || console->host.slots.empty())
            return chance (0.5) && ! removedSlot.isNone() ? removedSlot : SlotId (1000);

        auto it = console->host.slots.begin();
        std::advance (it, pick (0, (int) console->host.slots.size() - 1));
        return it->first;
    }

    // One time in ten the owner is replaced by anyChannel, so some ends name a channel that does
    // not hold the slot. The host's edits are given only the slot, so the matrix has to judge by
    // the slot's real owner to agree with them.
    ChannelId ownerOrAny (SlotId slot)
    {
        const auto* s = console->host.findSlot (slot);
        return s != nullptr && chance (0.9) ? s->channel : anyChannel();
    }

    void buildConsole()
    {
        // The new console is complete before the assignment destroys the old one, so for a moment
        // both exist on the same engine. The ids of removed items are cleared because they belong
        // to the old console.
        console = std::make_unique<Console> (engine, manager);
        removedChannel = {};
        removedSlot = {};
        auto& mixer = console->mixer;
        auto& host = console->host;

        // Input appears twice, so about half of the added channels are inputs. Input links are
        // accepted on no other kind, and a rarer one would leave too few accepted offers.
        const ChannelKind kinds[] = { ChannelKind::Input, ChannelKind::Input, ChannelKind::Bus, ChannelKind::Group };

        for (int i = pick (2, 7); i > 0; --i)
            mixer.addChannel (kinds[pick (0, 3)]);

        // The targets are drawn blindly, so some edits are refused, for instance those that would
        // close a loop. The results are not looked at: the setup only has to produce varied
        // graphs, not particular ones.
        for (const auto id : allChannels())
        {
            if (chance (0.5))
                mixer.setOutput (id, toChannel (pickFrom (allChannels())));

            if (chance (0.3))
                mixer.addSend (id, pickFrom (allChannels()));

            if (chance (0.2))
                mixer.setMidiInput (id, { true, 0, pickFrom (allChannels()) });
        }

        std::vector<Request> requests;
        // The counts surround the limit of sixteen aux outputs: 1 bus leaves no aux, 17 leave
        // exactly sixteen, and 18 leave one too many.
        const int outputBuses[] = { 1, 2, 4, 17, 18 };

        for (int i = pick (0, 4); i > 0; --i)
        {
            // The fake format tells its plug-ins apart by name.
            const auto inputs = pick (0, 2);
            const auto outputs = outputBuses[pick (0, 4)];
            // Both counts go into the name, for example "Random 2x18", so two specs share a name
            // only when their buses are the same too.
            const auto name = "Random " + juce::String (inputs) + "x" + juce::String (outputs);
            requests.push_back ({ pickFrom (allChannels()), fake->add (withBuses (name, inputs, outputs)) });
        }

        // Waits for the plug-ins, so the slots exist before the loop below links them.
        insertAll (host, requests);

        for (const auto& [slot, record] : host.slots)
        {
            if (chance (0.4))
                host.setSidechainSource (slot, pickFrom (allChannels()));

            // Index 0 to 2 may lie beyond what the plug-in has; with a single output bus even aux
            // 0 is missing and the host has to refuse it.
            if (chance (0.4))
                host.setAuxOutputTarget (slot, pick (0, 2), pickFrom (allChannels()));
        }

        // Comes after the linking, so the removed plug-in may have had a sidechain source or aux
        // targets. Its id is noted before the removal and later offered as a slot that no longer
        // exists.
        if (chance (0.4) && ! host.slots.empty())
        {
            removedSlot = host.slots.rbegin()->first;
            host.removePlugin (removedSlot);
        }

        if (chance (0.4))
        {
            // When the draw falls on the master nothing is removed. Otherwise the channel's
            // plug-ins leave the host first, while their channel still exists, and only then the
            // channel leaves the mixer.
            const auto victim = pickFrom (allChannels());

            if (victim != mixer.masterId)
            {
                host.removeAllPlugins (victim);
                mixer.removeChannel (victim);
                removedChannel = victim;
            }
        }
    }

    /** Takes one link of the console away again, of any kind. */
    void removeSomeLink()
    {
        // The channel and the kind of link are drawn without regard to what is there, so a call
        // may find no send or no plug-in and change nothing.
        auto& mixer = console->mixer;
        auto& c = mixer.channels[(size_t) pick (0, (int) mixer.channels.size() - 1)];

        switch (pick (0, 3))
        {
            // Pointing the output at a hardware pair is how a channel-to-channel output is taken
            // away; the channel still has an output afterwards.
            case 0:  mixer.setOutput (c.id, toHardware (0)); break;
            case 1:  if (! c.sends.empty()) mixer.removeSend (c.id, c.sends.front().id); break;
            // Keeps the enabled flag and the MIDI channel and clears only the source, which is the
            // part that links two channels.
            case 2:  mixer.setMidiInput (c.id, { c.midi.enabled, c.midi.channel, {} }); break;
            default:
                if (! c.inserts.empty())
                {
                    // Takes both possible links off the first plug-in: what feeds its sidechain
                    // and where its first aux output goes. An empty channel id means no link.
                    const auto slot = c.inserts.front().slot;
                    console->host.setSidechainSource (slot, {});
                    console->host.setAuxOutputTarget (slot, 0, {});
                }
                break;
        }
    }

    struct Offer
    {
        Kind kind;
        Endpoint from, to;
    };

    Offer randomOffer()
    {
        auto& matrix = console->matrix;
        // The cast relies on the six kinds having the values 0 to 5. A new kind needs a higher
        // bound here, a case below and one in makeLink.
        const auto kind = static_cast<Kind> (pick (0, 5));

        switch (kind)
        {
            case Kind::Input:
            {
                // Index -1 is among the draws as a hardware input to be refused. The loopback flag
                // is set on top of any index, -1 included, so the matrix must let the flag win
                // over the number.
                auto from = matrix.makeHardwareInput (pick (-1, 3), chance (0.5));
                from.loopback = chance (0.15);
                return { kind, from, matrix.makeChannel (anyChannel()) };
            }

            case Kind::Output:
                // About three targets in ten are hardware outputs, again with -1 as an invalid
                // one; the others are channels, where loops and missing ids come into play.
                return { kind, matrix.makeChannel (anyChannel()),
                         chance (0.3) ? matrix.makeHardwareOutput (pick (-1, 4)) : matrix.makeChannel (anyChannel()) };

            case Kind::Send:
            case Kind::Midi:
                return { kind, matrix.makeChannel (anyChannel()), matrix.makeChannel (anyChannel()) };

            case Kind::Sidechain:
            {
                const auto slot = anySlot();
                return { kind, matrix.makeChannel (anyChannel()), matrix.makeSidechain (ownerOrAny (slot), slot) };
            }

            case Kind::AuxRoute:
            {
                const auto slot = anySlot();
                // Most indices stay between 0 and 2, where small plug-ins have outputs and links
                // can succeed. One in five ranges from -1 to 17 and so falls on both sides of the
                // sixteen-output limit.
                const auto index = chance (0.2) ? pick (-1, 17) : pick (0, 2);
                return { kind, matrix.makeAuxOutput (ownerOrAny (slot), slot, index),
                         matrix.makeChannel (anyChannel()) };
            }
        }

        return { kind, {}, {} };
    }

    /** Makes the link as the routing view does, through the mixer or the host; true when the edit took it. */
    bool makeLink (const Offer& offer)
    {
        // Passes on the ids and flags of the ends but not their labels, and makes no check of its
        // own: a refusal has to come from the mixer or the host, or the comparison with canConnect
        // would prove nothing.
        auto& mixer = console->mixer;
        auto& host = console->host;
        const auto& from = offer.from;
        const auto& to = offer.to;

        switch (offer.kind)
        {
            case Kind::Input:
                // The loopback flag decides before the channel number is read; a loopback source
                // is sent with channel 0 and as stereo, whatever the end says.
                return mixer.setInput (to.channel, from.loopback ? InputSource { InputSource::loopback, 0, true }
                                                                 : InputSource { InputSource::hardware, from.hwChannel,
                                                                                 from.stereo });
            case Kind::Output:
                return mixer.setOutput (from.channel, to.kind == EndKind::HardwareOutput ? toHardware (to.hwChannel)
                                                                                         : toChannel (to.channel));
            case Kind::Send:
                // addSend answers with the id of the new send, so a none id is its way of
                // refusing.
                return ! mixer.addSend (from.channel, to.channel).isNone();

            case Kind::Midi:
            {
                // Starts from the target's present settings so that only the source changes. A
                // missing target gets default settings and is still passed on, which leaves the
                // refusal to the mixer.
                auto config = mixer.findChannel (to.channel) != nullptr ? mixer.findChannel (to.channel)->midi
                                                                         : MidiInputConfig();
                config.source = from.channel;
                return mixer.setMidiInput (to.channel, config);
            }

            case Kind::Sidechain:
                // The end's channel is not handed over, since the host finds it from the slot.
                // This is where an end with the wrong owner meets the edit.
                return host.setSidechainSource (to.slot, from.channel);

            case Kind::AuxRoute:
                return host.setAuxOutputTarget (from.slot, from.auxIndex, to.channel);
        }

        return false;
    }

    ChannelId removedChannel;
    SlotId removedSlot;
};

// An accepted link stays in place and becomes part of the graph for the next offer, so the later
// offers of a round test longer and more tangled paths than the earlier ones.
TEST_F (RandomConsoleTest, CanConnectAnswersAsTheEditsDo)
{
    constexpr int consoles = 120;
    constexpr int offersPerConsole = 60;

    // Counts start at zero because operator[] creates missing pairs value-initialised. With 120
    // consoles of 60 offers there are 7200 in all, about 1200 for each of the six kinds.
    std::map<Kind, std::pair<int, int>> outcomes;     // accepted, refused

    for (int round = 0; round < consoles; ++round)
    {
        buildConsole();

        for (int i = 0; i < offersPerConsole; ++i)
        {
            // Without this the graphs would only grow denser, and more and more offers would be
            // refused as loops.
            if (chance (0.15))
                removeSomeLink();

            const auto offer = randomOffer();
            // Must come before makeLink, because an accepted edit changes the very graph that is
            // being judged.
            const auto judged = console->matrix.canConnect (offer.from, offer.to, offer.kind);
            const auto made = makeLink (offer);

            // ASSERT ends the test at the first difference, since all later offers build on the
            // state that this one left behind.
            ASSERT_EQ (judged, made) << "console " << round << ", offer " << i << ": " << nameOf (offer.kind)
                                     << " from " << describe (offer.from) << " to " << describe (offer.to);

            (made ? outcomes[offer.kind].first : outcomes[offer.kind].second)++;
        }
    }

    // Every kind met both answers often enough to mean something.
    for (const auto kind : { Kind::Input, Kind::Output, Kind::Send, Kind::Sidechain, Kind::AuxRoute, Kind::Midi })
    {
        // The floor of 50 guards against an agreement that means little: a generator whose offers
        // of one kind were nearly all refused would pass the comparison without testing the
        // accepting side. A kind that never came up has a count of zero and fails here.
        EXPECT_GE (outcomes[kind].first, 50) << nameOf (kind) << " accepted";
        EXPECT_GE (outcomes[kind].second, 50) << nameOf (kind) << " refused";
    }
}

//======================================================================================================================
// Real plug-ins

TEST_F (RoutingMatrixTest, TheTestPluginsEndsAreLabelledAndLinkedAsJudged)
{
    auto& mixer = console->mixer;
    auto& matrix = console->matrix;
    auto& host = console->host;
    const auto voice = mixer.addChannel (ChannelKind::Input, "Voce");
    const auto key = mixer.addChannel (ChannelKind::Input, "Cheie");
    const auto synth = mixer.addChannel (ChannelKind::Input, "Synth");
    const auto drums = mixer.addChannel (ChannelKind::Bus, "Tobe");

    const auto sidechainSlot = insertTestPlugin (voice, plugins::sidechain);
    const auto instrumentSlot = insertTestPlugin (synth, plugins::instrument);
    const auto gainSlot = insertTestPlugin (key, plugins::gain);
    // ASSERT rather than EXPECT, as everything below needs all three slots.
    ASSERT_FALSE (sidechainSlot.isNone() || instrumentSlot.isNone() || gainSlot.isNone());

    const auto sidechainEnd = matrix.makeSidechain (voice, sidechainSlot);
    EXPECT_EQ (sidechainEnd.label, "Voce / " + juce::String (plugins::sidechain) + " / sidechain");

    const auto prefix = "Synth / " + juce::String (plugins::instrument) + " / ";
    EXPECT_EQ (matrix.makeAuxOutput (synth, instrumentSlot, 0).label, prefix + "Aux 1");
    EXPECT_EQ (matrix.makeAuxOutput (synth, instrumentSlot, 15).label, prefix + "Aux 16");

    // The judgement first, then the host's own edit.
    EXPECT_TRUE (matrix.canConnect (matrix.makeChannel (key), sidechainEnd, Kind::Sidechain));
    // This link stays, so from here on key feeds voice, and the checks that follow run against
    // that graph.
    EXPECT_TRUE (host.setSidechainSource (sidechainSlot, key));

    // The sidechain sits on voice itself, so its own channel is refused as a source by the matrix
    // and by the host alike.
    EXPECT_FALSE (matrix.canConnect (matrix.makeChannel (voice), sidechainEnd, Kind::Sidechain));
    EXPECT_FALSE (host.setSidechainSource (sidechainSlot, voice));

    // The gain plug-in sits on key, which already feeds voice through the sidechain link made
    // above, so this offer also runs against that link.
    const auto gainEnd = matrix.makeSidechain (key, gainSlot);
    EXPECT_FALSE (matrix.canConnect (matrix.makeChannel (voice), gainEnd, Kind::Sidechain));
    EXPECT_FALSE (host.setSidechainSource (gainSlot, voice));

    // Sixteen aux outputs, no more.
    for (int aux = 0; aux < plugins::numAuxOutputs; ++aux)
    {
        // All the outputs go to the same channel, and each is judged while the earlier ones are
        // already routed there, so several links between the same two channels must not count as a
        // loop.
        const auto end = matrix.makeAuxOutput (synth, instrumentSlot, aux);
        EXPECT_TRUE (matrix.canConnect (end, matrix.makeChannel (drums), Kind::AuxRoute)) << aux;
        EXPECT_TRUE (host.setAuxOutputTarget (instrumentSlot, aux, drums)) << aux;
    }

    // The count used as an index is one past the last valid output: with sixteen outputs the
    // indices end at 15 and this is 16.
    const auto seventeenth = matrix.makeAuxOutput (synth, instrumentSlot, plugins::numAuxOutputs);
    EXPECT_FALSE (matrix.canConnect (seventeenth, matrix.makeChannel (drums), Kind::AuxRoute));
    EXPECT_FALSE (host.setAuxOutputTarget (instrumentSlot, plugins::numAuxOutputs, drums));

    // The index is valid and already routed to the drums, so what gets refused is the target: the
    // plug-in's own channel.
    EXPECT_FALSE (matrix.canConnect (matrix.makeAuxOutput (synth, instrumentSlot, 0), matrix.makeChannel (synth),
                                     Kind::AuxRoute));
    EXPECT_FALSE (host.setAuxOutputTarget (instrumentSlot, 0, synth));

    // The drums now hear the synth: a send back from them would close a loop.
    EXPECT_FALSE (matrix.canConnect (matrix.makeChannel (drums), matrix.makeChannel (synth), Kind::Send));
    // A none id means that the mixer refused the send, in agreement with the judgement. An aux
    // route made through the host thus counts in the mixer's loop check as well.
    EXPECT_TRUE (mixer.addSend (drums, synth).isNone());
}

} // namespace
} // namespace mornaly::test
