/*
 * Checks the mixer as an editable model: which links it accepts, what each edit stores, and when
 * it works out solo state and publishes a render plan. Most tests build a fresh rig, edit the
 * mixer through its own calls or by writing to its channels directly, and then compare ids, links
 * and the count of published plans. Links written directly bypass the mixer's own checks, so the
 * tests follow them with updateSoloState() or rebuild() where the result depends on it. The
 * transaction tests at the end rely on guards going out of scope, because deferred work happens
 * only when the outermost one closes.
 */
#include <gtest/gtest.h>

#include "Support/MixerHarness.h"
#include "Support/TestInsert.h"

#include <functional>
#include <optional>
#include <sstream>

namespace mornaly
{
namespace
{
    using test::MixerHarness;
    using test::TestInsert;
    using test::toChannel;
    using test::toHardware;

    /** Everything an edit could change, as text, so that "changed nothing" is one comparison. */
    std::string modelText (const Mixer& mixer)
    {
        // Holds ids, names, links and their order. The values under rt, such as solo or a send's
        // gain, are not part of the text, so the comparison concerns the structure of the model
        // alone.
        std::ostringstream out;

        // Channels are written in the order the mixer keeps them, so a mere reordering changes the
        // text as well.
        for (const auto& c : mixer.channels)
        {
            out << c.id.value << ' ' << (int) c.kind << " '" << c.name << "' in " << c.input.type << ','
                << c.input.first << ',' << c.input.stereo << " midi " << c.midi.enabled << ',' << c.midi.channel << ','
                << c.midi.source.value << ',' << c.midiToOutputs << " out " << c.output.type << ',' << c.output.first
                << ',' << c.output.channel.value << " inserts";

            for (const auto& insert : c.inserts)
            {
                // The brackets keep the sidechain and aux routes of one insert apart from those of
                // the next; a route that moved between two inserts would therefore show.
                out << " [" << insert.slot.value << " sc " << insert.sidechainSource.value;

                for (const auto& route : insert.auxRoutes)
                    out << " aux " << route.auxOutput << "->" << route.target.value;

                out << ']';
            }

            out << " sends";

            for (const auto& send : c.sends)
                out << " " << send.id.value << "->" << send.target.value;

            out << '\n';
        }

        return out.str();
    }

    // The MIDI input itself is left disabled. The source still counts as a link for loop checks
    // and solo, which is what the callers need it for.
    MidiInputConfig midiFrom (ChannelId source, int channel = 0) { return { false, channel, source }; }

    /** Appends an insert with its links already set, as the plug-in host and the session restore place them. */
    SlotId addInsert (Mixer& mixer, ChannelId channel, ChannelId sidechain = {}, std::vector<Mixer::AuxRoute> routes = {})
    {
        Mixer::Insert insert;
        // fetch_add returns the value before the increment, so each insert gets a slot id of its
        // own from the mixer's counter, whichever channel it goes into.
        insert.slot = SlotId (mixer.nextSlotId.fetch_add (1));
        insert.processor = std::make_shared<TestInsert>();
        insert.sidechainSource = sidechain;
        insert.auxRoutes = std::move (routes);
        // The channel must exist, since the result of findChannel is dereferenced unchecked. The
        // list gets a copy, which leaves the local record intact for returning its slot below.
        mixer.findChannel (channel)->inserts.push_back (insert);
        // The mixer does not see links placed by push_back, so both the solo state and the plan
        // have to be brought up to date by hand. Outside a transaction this publishes a plan, so
        // tests read their plan count after calling this helper.
        mixer.updateSoloState();
        mixer.rebuild();
        return insert.slot;
    }

    // Ids are handed out upwards from 2 and no test here creates more than a few channels, so no
    // channel ever has this one.
    const ChannelId nowhere { 999 };
}

//======================================================================================================================
TEST (MixerModel, AFreshMixerHoldsTheMasterAloneAndTheFirstChannelGoesBeforeIt)
{
    MixerHarness rig;
    auto& mixer = rig.mixer;

    ASSERT_EQ (mixer.channels.size(), 1u);
    // Read only before the first addChannel below, which puts the new channel at position 0 in the
    // master's place.
    const auto& master = mixer.channels[0];
    EXPECT_EQ (master.id, ChannelId (1));
    EXPECT_EQ (mixer.masterId, ChannelId (1));
    EXPECT_EQ (master.kind, ChannelKind::Master);
    EXPECT_EQ (master.name, "MASTER");
    EXPECT_EQ (master.output, toHardware (0));
    EXPECT_EQ (master.input, InputSource());
    EXPECT_EQ (master.midi, MidiInputConfig());
    EXPECT_TRUE (master.rt->limiterOn.load());
    EXPECT_EQ (master.rt->limiterCeiling.load(), 0.98855299f);
    // Construction publishes a plan by itself. Counts in the tests therefore start at 1, and the
    // first added channel brings this one to 2.
    EXPECT_EQ (rig.plansPublished, 1);
    EXPECT_EQ (mixer.nextChannelId.load(), 2);
    EXPECT_EQ (mixer.compensatedLatency, 0);

    const auto first = mixer.addChannel (ChannelKind::Input);
    EXPECT_EQ (first, ChannelId (2));
    ASSERT_EQ (mixer.channels.size(), 2u);
    EXPECT_EQ (mixer.channels[0].id, first);
    EXPECT_EQ (mixer.channels[0].name, "CHAN 1");
    EXPECT_EQ (mixer.channels[0].output, toChannel (mixer.masterId));
    EXPECT_EQ (mixer.channels[0].input, (InputSource { InputSource::none, 0, true }));
    EXPECT_NE (mixer.channels[0].rt, nullptr);
    // New channels are inserted just before the master, so it stays last however many are added.
    EXPECT_EQ (mixer.channels.back().id, mixer.masterId);
    EXPECT_EQ (rig.plansPublished, 2);

    const auto second = mixer.addChannel (ChannelKind::Bus);
    EXPECT_EQ (second, ChannelId (3));
    EXPECT_EQ (mixer.channels[1].id, second);
    EXPECT_EQ (mixer.channels.back().id, mixer.masterId);
}

// Runs one list of steps twice, because a transaction gathers the names in use once and must then
// keep that set right through additions and removals by itself.
TEST (MixerModel, DefaultNamesCountPerKindAndSkipNamesAlreadyTaken)
{
    // A step adds a channel (kind, name given, name expected), or removes the first channel with a name.
    struct Step { ChannelKind kind; const char* given; const char* expected; const char* removed = nullptr; };
    // Each kind keeps a running number, and a default name takes the next number whose name is
    // free. For inputs, CHAN 1 was given by hand, so the defaults run 2, 3, 4, 5. CHAN 5 can still
    // be handed out because it had only been a given name, whereas BUS 3 came from the running
    // number, so the next bus after its removal is BUS 4. The steps build on each other, so their
    // order matters.
    const Step steps[] {
        { ChannelKind::Bus,   "BUS 2",  "BUS 2" },      // a name given is kept exactly
        { ChannelKind::Bus,   "",       "BUS 1" },
        { ChannelKind::Bus,   "",       "BUS 3" },      // 2 is taken
        { ChannelKind::Input, "CHAN 1", "CHAN 1" },
        { ChannelKind::Input, "",       "CHAN 2" },
        { ChannelKind::Group, "",       "GROUP 1" },
        { ChannelKind::Input, "Voce",   "Voce" },
        { ChannelKind::Input, "Voce",   "Voce" },       // no uniqueness check on given names
        { ChannelKind::Input, "chan 3", "chan 3" },
        { ChannelKind::Input, "",       "CHAN 3" },     // names compare case-sensitively
        { ChannelKind::Input, "CHAN 5", "CHAN 5" },
        { {}, nullptr, nullptr, "CHAN 5" },             // a name given back by a removal is free again
        { ChannelKind::Input, "",       "CHAN 4" },
        { ChannelKind::Input, "",       "CHAN 5" },
        { {}, nullptr, nullptr, "BUS 3" },              // a removal does not give its number back
        { ChannelKind::Bus,   "",       "BUS 4" },
        { ChannelKind::Group, "GROUP 2", "GROUP 2" },
        { ChannelKind::Group, "GROUP 2", "GROUP 2" },
        { {}, nullptr, nullptr, "GROUP 2" },            // the other one keeps the name taken
        { ChannelKind::Group, "",       "GROUP 3" },
    };

    // Edit by edit, and all of them inside one transaction, where the names in use are gathered once.
    for (const auto batched : { false, true })
    {
        SCOPED_TRACE (batched ? "in one transaction" : "edit by edit");
        MixerHarness rig;
        auto& mixer = rig.mixer;
        // Optional, so that the guard exists in one of the two runs only. It is declared after the
        // rig and is therefore destroyed first, while the mixer it closes on is still alive.
        std::optional<Mixer::ScopedTransaction> transaction;

        if (batched)
            transaction.emplace (mixer);

        for (const auto& step : steps)
        {
            if (step.removed != nullptr)
            {
                // Takes the first channel with that name. With two channels called GROUP 2, one
                // remains after the removal and keeps the name in use.
                const auto found = std::find_if (mixer.channels.begin(), mixer.channels.end(),
                                                 [&] (const Mixer::Channel& c) { return c.name == step.removed; });
                ASSERT_NE (found, mixer.channels.end()) << step.removed;
                mixer.removeChannel (found->id);
                continue;
            }

            const auto id = mixer.addChannel (step.kind, step.given);
            // Stops the test before the next line would dereference a null pointer.
            ASSERT_NE (mixer.findChannel (id), nullptr);
            EXPECT_EQ (mixer.findChannel (id)->name, step.expected) << step.given;
        }
    }
}

//======================================================================================================================
namespace
{
    /*  A, B, C input channels and bus D, all into the master, except A, which outputs into B; A carries one insert. */
    struct Graph
    {
        // The links start as A to B to master, with C and D each going to the master by the
        // default output. The cases below add to or close loops over these links. The rig must
        // outlive the graph, which keeps a reference to its mixer.
        explicit Graph (MixerHarness& rig) : mixer (rig.mixer)
        {
            a = mixer.addChannel (ChannelKind::Input, "A");
            b = mixer.addChannel (ChannelKind::Input, "B");
            c = mixer.addChannel (ChannelKind::Input, "C");
            d = mixer.addChannel (ChannelKind::Bus, "D");
            master = mixer.masterId;
            mixer.setOutput (a, toChannel (b));
            // C gets an insert too. Its slot serves the sidechain cases on C and, paired with
            // channel A, stands for a slot that the named channel does not have.
            slotA = addInsert (mixer, a);
            slotC = addInsert (mixer, c);
        }

        // Looks the channel up on each use, so no reference is kept across edits that may move
        // channels. The id must belong to an existing channel.
        Mixer::Channel& operator[] (ChannelId id) { return *mixer.findChannel (id); }

        Mixer& mixer;
        ChannelId a, b, c, d, master;
        SlotId slotA, slotC;
    };

    // One attempted edit on a fresh graph. The set-up runs before the model is recorded, so its
    // links are part of the starting state and only the edit itself is judged.
    struct EditCase
    {
        const char* name;
        std::function<void (Graph&)> setUp;     // in-place links made before the edit, as other components make them
        std::function<bool (Graph&)> edit;      // true when accepted
    };
}

// Records the model as text and the plan count, tries one forbidden edit, and expects a refusal
// with both unchanged.
TEST (MixerEdits, EveryLinkThatWouldCloseALoopOrBreakTheRulesIsRefusedAndChangesNothing)
{
    // The set-up is called for every case, and calling an empty std::function throws, so cases
    // without one use this function that does nothing.
    const auto none = [] (Graph&) {};
    // Links made in place are followed by updateSoloState(), as the mixer's users do after such an edit.
    const auto auxRouteAToC = [] (Graph& g) { g[g.a].inserts[0].auxRoutes.push_back ({ 0, g.c }); g.mixer.updateSoloState(); };
    // A sidechain source feeds the channel that names it, so this link runs from A to C although
    // it is stored in C. The MIDI source in the next set-up has the same direction.
    const auto cTakesAsSidechain = [] (Graph& g) { g[g.c].inserts[0].sidechainSource = g.a; g.mixer.updateSoloState(); };
    const auto cTakesMidiOfA = [] (Graph& g) { g[g.c].midi.source = g.a; g.mixer.updateSoloState(); };
    const auto cSendsToD = [] (Graph& g) { g.mixer.addSend (g.c, g.d); };

    // An edit reports true when accepted, so the send cases turn "got an id" into true. In the
    // longest loop, A to B comes from the graph and the set-up adds C to D and D to A; the output
    // from B to C would then close A, B, C, D, A. "Sidechain of no insert" uses a slot that does
    // exist, but in C and not in A.
    const EditCase cases[] {
        // Outputs.
        { "output back into the feeder",   none, [] (Graph& g) { return g.mixer.setOutput (g.b, toChannel (g.a)); } },
        { "output into itself",            none, [] (Graph& g) { return g.mixer.setOutput (g.a, toChannel (g.a)); } },
        { "master into a channel",         none, [] (Graph& g) { return g.mixer.setOutput (g.master, toChannel (g.d)); } },
        { "output into no channel",        none, [] (Graph& g) { return g.mixer.setOutput (g.a, toChannel (nowhere)); } },
        { "output of no channel",          none, [] (Graph& g) { return g.mixer.setOutput (nowhere, toHardware (0)); } },
        { "hardware pair -1",              none, [] (Graph& g) { return g.mixer.setOutput (g.a, toHardware (-1)); } },
        // Sends.
        { "send back into the feeder",     none, [] (Graph& g) { return ! g.mixer.addSend (g.b, g.a).isNone(); } },
        { "send to itself",                none, [] (Graph& g) { return ! g.mixer.addSend (g.a, g.a).isNone(); } },
        { "send from the master",          none, [] (Graph& g) { return ! g.mixer.addSend (g.master, g.d).isNone(); } },
        { "send to no channel",            none, [] (Graph& g) { return ! g.mixer.addSend (g.a, nowhere).isNone(); } },
        { "send from no channel",          none, [] (Graph& g) { return ! g.mixer.addSend (nowhere, g.d).isNone(); } },
        // MIDI sources.
        { "MIDI from a channel it feeds",  none, [] (Graph& g) { return g.mixer.setMidiInput (g.a, midiFrom (g.b)); } },
        { "MIDI from itself",              none, [] (Graph& g) { return g.mixer.setMidiInput (g.a, midiFrom (g.a)); } },
        { "MIDI from the master",          none, [] (Graph& g) { return g.mixer.setMidiInput (g.a, midiFrom (g.master)); } },
        { "MIDI from no channel",          none, [] (Graph& g) { return g.mixer.setMidiInput (g.a, midiFrom (nowhere)); } },
        { "MIDI of no channel",            none, [] (Graph& g) { return g.mixer.setMidiInput (nowhere, {}); } },
        // Sidechains.
        { "sidechain from a channel it feeds", none, [] (Graph& g) { return g.mixer.setSidechainSource (g.a, g.slotA, g.b); } },
        { "sidechain from itself",         none, [] (Graph& g) { return g.mixer.setSidechainSource (g.a, g.slotA, g.a); } },
        { "sidechain from the master",     none, [] (Graph& g) { return g.mixer.setSidechainSource (g.a, g.slotA, g.master); } },
        { "sidechain from no channel",     none, [] (Graph& g) { return g.mixer.setSidechainSource (g.a, g.slotA, nowhere); } },
        { "sidechain of no insert",        none, [] (Graph& g) { return g.mixer.setSidechainSource (g.a, g.slotC, {}); } },
        // Inputs and removals.
        { "input of a bus",                none, [] (Graph& g) { return g.mixer.setInput (g.d, { InputSource::hardware, 0, true }); } },
        { "hardware input -1",             none, [] (Graph& g) { return g.mixer.setInput (g.a, { InputSource::hardware, -1, true }); } },
        { "input of no channel",           none, [] (Graph& g) { return g.mixer.setInput (nowhere, {}); } },
        { "remove an unknown send",        none, [] (Graph& g) { return g.mixer.removeSend (g.a, SendId (77)); } },
        // Each kind of link counts when the loop check walks the graph.
        { "loop through an aux route",     auxRouteAToC,      [] (Graph& g) { return ! g.mixer.addSend (g.c, g.a).isNone(); } },
        { "loop through a sidechain",      cTakesAsSidechain, [] (Graph& g) { return g.mixer.setOutput (g.c, toChannel (g.a)); } },
        { "loop through a MIDI source",    cTakesMidiOfA,     [] (Graph& g) { return g.mixer.setMidiInput (g.a, midiFrom (g.c)); } },
        { "loop through a send",           cSendsToD,         [] (Graph& g) { return g.mixer.setSidechainSource (g.c, g.slotC, g.d); } },
        { "loop over four channels",       [] (Graph& g) { g.mixer.addSend (g.c, g.d); g.mixer.setOutput (g.d, toChannel (g.a)); },
                                           [] (Graph& g) { return g.mixer.setOutput (g.b, toChannel (g.c)); } },
    };

    // Again inside a transaction whose loop checks have mapped the links before the set-up: its edits, the mixer's
    // own and those made in place, must all reach that map.
    for (const bool inTransaction : { false, true })
    {
        for (const auto& testCase : cases)
        {
            SCOPED_TRACE (testCase.name);
            SCOPED_TRACE (inTransaction ? "inside a transaction" : "alone");
            // Every case gets its own mixer, so links added by one set-up cannot close a loop for
            // another.
            MixerHarness rig;
            Graph graph (rig);
            std::optional<Mixer::ScopedTransaction> transaction;

            if (inTransaction)
            {
                transaction.emplace (graph.mixer);
                // A already outputs into B, so this is refused and leaves the graph as built. It
                // is made for the loop check it sets off, which maps the links before the set-up
                // changes them.
                EXPECT_FALSE (graph.mixer.setOutput (graph.b, toChannel (graph.a)));
            }

            testCase.setUp (graph);
            // Taken after the set-up, so that the links it made do not count as changes by the
            // edit.
            const auto before = modelText (graph.mixer);
            const auto plans = rig.plansPublished;

            EXPECT_FALSE (testCase.edit (graph));
            EXPECT_EQ (modelText (graph.mixer), before);
            // Inside a transaction publishing waits for the guard to close, so it is the run
            // without one that shows whether a refused edit asked for a plan.
            EXPECT_EQ (rig.plansPublished, plans);
        }
    }
}

// Each case makes an edit that must be accepted, looks the stored value up afterwards, and counts
// the plans that the edit alone published.
TEST (MixerEdits, AcceptedEditsStoreTheirValueAndRebuildOnlyWhenSomethingChanged)
{
    // An accepted edit may still publish nothing: success means the requested state holds, not
    // that anything had to change.
    struct Case
    {
        const char* name;
        std::function<bool (Graph&)> edit;
        std::function<bool (Graph&)> stored;
        int plans;   // plans published by the edit
    };

    // MIDI channels are clamped to 0 to 16 before they are compared with the stored value. Channel
    // -8 becomes 0, which with the input off and no source equals the default C already has, so no
    // plan follows. Each send is an edit of its own, hence two plans for two sends. Moving an
    // insert differs from the setters: it rebuilds even when the insert ends up where it was.
    const Case cases[] {
        { "hardware input",
          [] (Graph& g) { return g.mixer.setInput (g.a, { InputSource::hardware, 3, false }); },
          [] (Graph& g) { return g[g.a].input == InputSource { InputSource::hardware, 3, false }; }, 1 },
        { "same input again",
          [] (Graph& g) { return g.mixer.setInput (g.a, {}); },
          [] (Graph& g) { return g[g.a].input == InputSource(); }, 0 },
        { "MIDI channel 40 is stored as 16",
          [] (Graph& g) { return g.mixer.setMidiInput (g.c, { true, 40, {} }); },
          [] (Graph& g) { return g[g.c].midi == MidiInputConfig { true, 16, {} }; }, 1 },
        { "MIDI channel -3 is stored as 0",
          [] (Graph& g) { return g.mixer.setMidiInput (g.c, { true, -3, g.a }); },
          [] (Graph& g) { return g[g.c].midi == MidiInputConfig { true, 0, g.a }; }, 1 },
        { "MIDI equal after the clamp",
          [] (Graph& g) { return g.mixer.setMidiInput (g.c, { false, -8, {} }); },
          [] (Graph& g) { return g[g.c].midi == MidiInputConfig(); }, 0 },
        { "output nowhere, any first",
          [] (Graph& g) { return g.mixer.setOutput (g.a, { OutputDestination::none, 12, {} }); },
          [] (Graph& g) { return g[g.a].output == OutputDestination { OutputDestination::none, 12, {} }; }, 1 },
        { "same output again",
          [] (Graph& g) { return g.mixer.setOutput (g.a, toChannel (g.b)); },
          [] (Graph& g) { return g[g.a].output == toChannel (g.b); }, 0 },
        { "master to another hardware pair",
          [] (Graph& g) { return g.mixer.setOutput (g.master, toHardware (6)); },
          [] (Graph& g) { return g[g.master].output == toHardware (6); }, 1 },
        { "two sends to the same bus",
          [] (Graph& g) { return ! g.mixer.addSend (g.a, g.d).isNone() && ! g.mixer.addSend (g.a, g.d).isNone(); },
          [] (Graph& g) { return g[g.a].sends.size() == 2 && g[g.a].sends[0].id != g[g.a].sends[1].id
                                 && g[g.a].sends[0].rt != g[g.a].sends[1].rt; }, 2 },
        { "sidechain source set",
          [] (Graph& g) { return g.mixer.setSidechainSource (g.c, g.slotC, g.a); },
          [] (Graph& g) { return g[g.c].inserts[0].sidechainSource == g.a; }, 1 },
        { "sidechain cleared when it was already clear",
          [] (Graph& g) { return g.mixer.setSidechainSource (g.c, g.slotC, {}); },
          [] (Graph& g) { return g[g.c].inserts[0].sidechainSource.isNone(); }, 0 },
        { "move an insert to where it already is",
          [] (Graph& g) { g.mixer.moveInsert (g.c, g.slotC, 0); return true; },
          [] (Graph& g) { return g[g.c].inserts.size() == 1; }, 1 },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        MixerHarness rig;
        Graph graph (rig);
        // Building the graph publishes several plans, so only the difference from here on belongs
        // to the edit.
        const auto plans = rig.plansPublished;

        EXPECT_TRUE (testCase.edit (graph));
        EXPECT_TRUE (testCase.stored (graph));
        EXPECT_EQ (rig.plansPublished - plans, testCase.plans);
    }
}

// Shows that the loop check depends on the source being new: with the same source, a change of
// channel or enabled flag passes even while the graph holds a loop.
TEST (MixerEdits, KeepingTheCurrentMidiSourceWhileChangingTheFilterNeedsNoLoopCheck)
{
    MixerHarness rig;
    Graph g (rig);
    ASSERT_TRUE (g.mixer.setMidiInput (g.c, midiFrom (g.b)));

    // A loop made in place, as a careless in-place edit could: C now also feeds B.
    g[g.c].output = toChannel (g.b);
    // Confirms the loop is really there: B feeds C by MIDI and C now feeds B by its output.
    // Without it, the accepted edit below would prove nothing.
    ASSERT_TRUE (g.mixer.reaches (g.c, g.b));

    EXPECT_TRUE (g.mixer.setMidiInput (g.c, { true, 5, g.b }));
    EXPECT_EQ (g[g.c].midi, (MidiInputConfig { true, 5, g.b }));
    // A outputs into B and B feeds C's MIDI, so A already reaches C and a link from C to A would
    // close a loop.
    EXPECT_FALSE (g.mixer.setMidiInput (g.a, { true, 5, g.c }));   // a new source still is checked
}

TEST (MixerEdits, InsertsAndSendsAreRemovedAndMovedBySlotKeepingTheOrderOfTheOthers)
{
    MixerHarness rig;
    auto& mixer = rig.mixer;
    const auto a = mixer.addChannel (ChannelKind::Input);
    const auto bus = mixer.addChannel (ChannelKind::Bus);

    const auto s1 = addInsert (mixer, a);
    const auto s2 = addInsert (mixer, a);
    const auto s3 = addInsert (mixer, a);
    const auto s4 = addInsert (mixer, a);

    // Reads the chain again on each call, so it gives the order after the latest edit.
    auto slots = [&]
    {
        std::vector<int> result;
        for (const auto& insert : mixer.findChannel (a)->inserts)
            result.push_back (insert.slot.value);
        return result;
    };

    struct Move { SlotId slot; int index; std::vector<int> expected; };
    // The moves apply one after another to the chain s1, s2, s3, s4. The index is the position in
    // the finished chain, clamped to its ends: s1 to 2 gives s2, s3, s1, s4; then -5 puts s4 first
    // and 99 puts it last again.
    const Move moves[] {
        { s1, 2,   { s2.value, s3.value, s1.value, s4.value } },
        { s4, -5,  { s4.value, s2.value, s3.value, s1.value } },
        { s4, 99,  { s2.value, s3.value, s1.value, s4.value } },
        { s3, 3,   { s2.value, s1.value, s4.value, s3.value } },
    };

    for (const auto& move : moves)
    {
        mixer.moveInsert (a, move.slot, move.index);
        EXPECT_EQ (slots(), move.expected) << "slot " << move.slot.value << " to " << move.index;
    }

    // Two records with one slot id (made in place) both go.
    mixer.findChannel (a)->inserts.push_back (mixer.findChannel (a)->inserts[1]);
    // After the last move s1 is at position 1, so the copy makes the chain s2, s1, s4, s3, s1.
    // Appending it in place publishes nothing, and removing both records must cost a single plan.
    const auto plans = rig.plansPublished;
    mixer.removeInsert (a, s1);
    EXPECT_EQ (slots(), (std::vector<int> { s2.value, s4.value, s3.value }));
    EXPECT_EQ (rig.plansPublished, plans + 1);

    // An unknown slot or channel is ignored without a rebuild, so the plan count stays where the
    // removal left it.
    mixer.removeInsert (a, SlotId (500));
    mixer.moveInsert (a, SlotId (500), 0);
    mixer.removeInsert (nowhere, s2);
    EXPECT_EQ (rig.plansPublished, plans + 1);

    // Both sends have the same target, so only the send id can tell which one is meant. Removing
    // the first must leave the second, and asking for the first again must fail.
    const auto first = mixer.addSend (a, bus);
    const auto second = mixer.addSend (a, bus);
    EXPECT_TRUE (mixer.removeSend (a, first));
    ASSERT_EQ (mixer.findChannel (a)->sends.size(), 1u);
    EXPECT_EQ (mixer.findChannel (a)->sends[0].id, second);
    EXPECT_FALSE (mixer.removeSend (a, first));
}

//======================================================================================================================
TEST (MixerQueries, SuccessorsComeInLinkOrderWithRepetitionsAndIncludeLinksOfMissingChannels)
{
    MixerHarness rig;
    auto& mixer = rig.mixer;
    const auto a = mixer.addChannel (ChannelKind::Input, "A");
    const auto b = mixer.addChannel (ChannelKind::Bus, "B");
    const auto c = mixer.addChannel (ChannelKind::Bus, "C");
    const auto d = mixer.addChannel (ChannelKind::Bus, "D");
    const auto e = mixer.addChannel (ChannelKind::Input, "E");
    const auto f = mixer.addChannel (ChannelKind::Input, "F");

    ASSERT_TRUE (mixer.setOutput (a, toChannel (b)));
    mixer.addSend (a, c);
    mixer.addSend (a, c);
    // Each route pairs an aux output with its target, so A feeds D and then C through this insert.
    addInsert (mixer, a, {}, { { 0, d }, { 1, c } });
    // E names A as sidechain source in two inserts and as MIDI source below, which makes three
    // separate links from A to E.
    addInsert (mixer, e, a);
    addInsert (mixer, e, a);
    ASSERT_TRUE (mixer.setMidiInput (e, midiFrom (a)));
    addInsert (mixer, f, nowhere);   // a sidechain source that no channel has, set in place

    // A's own links come first: the output to B, two sends to C, then the aux routes to D and C.
    // The links that other channels hold with A as source follow, which gives E three times.
    EXPECT_EQ (mixer.successorsOf (a), (std::vector<ChannelId> { b, c, c, d, c, e, e, e }));
    // Links stored at the receiver are found by the source id they name, so an id without a
    // channel can still have a successor.
    EXPECT_EQ (mixer.successorsOf (nowhere), (std::vector<ChannelId> { f }));
    EXPECT_EQ (mixer.successorsOf (mixer.masterId), std::vector<ChannelId>());

    struct Query { ChannelId from, to; bool reaches, canConnect; };
    // The first flag tells whether a path exists, and an id always reaches itself, even one
    // without a channel. The second tells whether a new link would be allowed. B and C have no
    // path between them, so a link from B to C is fine, while the master and ids without a channel
    // can never be its source.
    const Query queries[] {
        { a, a,           true,  false },
        { nowhere, nowhere, true, false },
        { a, e,           true,  true },
        { a, mixer.masterId, true, true },
        { e, a,           false, false },    // A already reaches E
        { b, c,           false, true },
        { mixer.masterId, b, false, false }, // the master feeds nothing
        { a, nowhere,     false, false },
        { nowhere, f,     true,  false },
    };

    for (const auto& q : queries)
    {
        EXPECT_EQ (mixer.reaches (q.from, q.to), q.reaches) << q.from.value << " -> " << q.to.value;
        EXPECT_EQ (mixer.canConnect (q.from, q.to), q.canConnect) << q.from.value << " -> " << q.to.value;
    }
}

//======================================================================================================================
TEST (MixerSolo, SoloKeepsEverythingThatFeedsOrIsFedByASoloedChannelAudible)
{
    // The channels listed as muted must have mutedBySolo set after the update, and all others, the
    // master included, must have it clear.
    struct Case
    {
        const char* name;
        std::vector<const char*> soloed;
        std::vector<const char*> muted;
    };

    // A -> B -> master, C -> master, D -> bus E (by a send) -> master, F takes A's MIDI.
    const Case cases[] {
        { "nothing soloed",        {},           {} },
        { "B soloed",              { "B" },      { "C", "D", "E", "F" } },
        { "A soloed",              { "A" },      { "C", "D", "E" } },
        { "the bus fed by a send", { "E" },      { "A", "B", "C", "F" } },
        { "the MIDI receiver",     { "F" },      { "B", "C", "D", "E" } },
        { "two soloed",            { "C", "D" }, { "A", "B", "F" } },
        { "only the master",       { "MASTER" }, {} },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        MixerHarness rig;
        auto& mixer = rig.mixer;
        std::map<std::string, ChannelId> ids;

        for (const auto* name : { "A", "B", "C", "D", "E", "F" })
            ids[name] = mixer.addChannel (std::string (name) == "E" ? ChannelKind::Bus : ChannelKind::Input, name);

        ids["MASTER"] = mixer.masterId;
        mixer.setOutput (ids["A"], toChannel (ids["B"]));
        // D and F output nowhere, so the send is D's only link and A's MIDI is F's. Solo must then
        // follow those two kinds of link, not an output into the master.
        mixer.setOutput (ids["D"], { OutputDestination::none, 0, {} });
        mixer.addSend (ids["D"], ids["E"]);
        mixer.setMidiInput (ids["F"], midiFrom (ids["A"]));
        mixer.setOutput (ids["F"], { OutputDestination::none, 0, {} });

        for (const auto* name : testCase.soloed)
            mixer.findChannel (ids[name])->rt->solo = true;

        const auto plans = rig.plansPublished;
        // Setting the solo flag alone changes nothing until this call works out who is muted. The
        // result is stored in the channels' rt values, so no new plan is needed.
        mixer.updateSoloState();
        EXPECT_EQ (rig.plansPublished, plans);

        for (const auto& [name, id] : ids)
        {
            // The name is a std::string, so this compares characters and not the addresses of two
            // literals.
            const auto expected = std::find_if (testCase.muted.begin(), testCase.muted.end(),
                                                [&] (const char* m) { return name == m; }) != testCase.muted.end();
            EXPECT_EQ (mixer.findChannel (id)->rt->mutedBySolo.load(), expected) << name;
        }
    }
}

// Uses a pair of channels joined by one link at a time, so that the muted state shows at once
// whether an edit brought the solo state up to date.
TEST (MixerSolo, RemovingTheInsertThatCarriedTheOnlyLinkMutesAtOnce)
{
    MixerHarness rig;
    auto& mixer = rig.mixer;
    const auto key = mixer.addChannel (ChannelKind::Input, "Key");
    const auto gate = mixer.addChannel (ChannelKind::Input, "Gate");
    // Without an output, the sidechain into the gate is the key channel's only link to a soloed
    // channel.
    mixer.setOutput (key, { OutputDestination::none, 0, {} });
    const auto slot = addInsert (mixer, gate, key);

    mixer.findChannel (gate)->rt->solo = true;
    mixer.updateSoloState();
    EXPECT_FALSE (mixer.findChannel (key)->rt->mutedBySolo.load());

    // No call to updateSoloState() follows, since the removal has to do that itself; otherwise the
    // key channel would stay audible with nothing left that joins it to the gate.
    mixer.removeInsert (gate, slot);
    EXPECT_TRUE (mixer.findChannel (key)->rt->mutedBySolo.load());

    // Other edits that change links recompute it too.
    mixer.addSend (key, gate);
    EXPECT_FALSE (mixer.findChannel (key)->rt->mutedBySolo.load());
}

//======================================================================================================================
TEST (MixerRemoveChannel, EveryReferenceToTheRemovedChannelIsCleanedInOneRebuild)
{
    MixerHarness rig;
    auto& mixer = rig.mixer;
    const auto a = mixer.addChannel (ChannelKind::Input, "A");
    const auto b = mixer.addChannel (ChannelKind::Bus, "B");
    const auto c = mixer.addChannel (ChannelKind::Bus, "C");
    const auto d = mixer.addChannel (ChannelKind::Input, "D");

    // A both feeds B and is fed by it, links that only in-place edits can make; removal must clean them all.
    const auto keptSend = mixer.addSend (a, c);
    // This reference is used again after the removal, so no channel may be added while it is held.
    auto& channelA = *mixer.findChannel (a);
    channelA.output = toChannel (b);
    channelA.sends.push_back ({ SendId (mixer.nextSendId.fetch_add (1)), b });
    channelA.sends.push_back ({ SendId (mixer.nextSendId.fetch_add (1)), b });
    channelA.midi = { true, 7, b };
    // Two of the three routes go to B, one on either side of the route to C. The clean-up has to
    // drop both and keep the one between them.
    channelA.inserts.push_back ({ SlotId (1), std::make_shared<TestInsert>(), b, { { 0, b }, { 1, c }, { 2, b } } });
    mixer.findChannel (b)->rt->solo = true;
    mixer.updateSoloState();
    mixer.rebuild();
    // D has no link to the soloed B, so it is muted now; this gives the last solo check below
    // something to undo.
    ASSERT_TRUE (mixer.findChannel (d)->rt->mutedBySolo.load());

    const auto plans = rig.plansPublished;
    mixer.removeChannel (b);

    EXPECT_EQ (rig.plansPublished, plans + 1);
    EXPECT_EQ (mixer.findChannel (b), nullptr);
    // Four input and bus channels plus the master made five, and B is gone.
    ASSERT_EQ (mixer.channels.size(), 4u);
    EXPECT_EQ (mixer.channels[0].id, a);
    EXPECT_EQ (mixer.channels[1].id, c);
    EXPECT_EQ (mixer.channels[2].id, d);

    // Shows that A is still in the place channelA refers to, before the reference is read again.
    ASSERT_EQ (mixer.findChannel (a), &mixer.channels[0]);
    // An output that pointed at the removed channel falls back to the master, while sends and aux
    // routes to it are deleted altogether.
    EXPECT_EQ (channelA.output, toChannel (mixer.masterId));
    ASSERT_EQ (channelA.sends.size(), 1u);
    EXPECT_EQ (channelA.sends[0].id, keptSend);
    // Only the source is cleared; the enabled flag and the channel filter keep their values.
    EXPECT_EQ (channelA.midi, (MidiInputConfig { true, 7, {} }));
    EXPECT_TRUE (channelA.inserts[0].sidechainSource.isNone());
    ASSERT_EQ (channelA.inserts[0].auxRoutes.size(), 1u);
    EXPECT_EQ (channelA.inserts[0].auxRoutes[0].target, c);

    // The soloed channel went, so nothing is muted by solo any more.
    EXPECT_FALSE (mixer.findChannel (d)->rt->mutedBySolo.load());

    // Removing the master or an unknown channel does nothing and publishes no plan.
    mixer.removeChannel (mixer.masterId);
    mixer.removeChannel (nowhere);
    EXPECT_EQ (mixer.channels.size(), 4u);
    EXPECT_EQ (rig.plansPublished, plans + 1);
}

//======================================================================================================================
TEST (MixerTransaction, EditsInsideATransactionGiveOnePlanWhenTheOutermostGuardCloses)
{
    MixerHarness rig;
    auto& mixer = rig.mixer;
    int changes = 0;
    std::vector<std::string> events;
    // Assigned after construction, so the plan published by the constructor is not counted as a
    // change.
    mixer.onChanged = [&] { ++changes; events.push_back ("changed"); };

    {
        const Mixer::ScopedTransaction outer (mixer);
        const auto a = mixer.addChannel (ChannelKind::Input);

        {
            // Guards nest by a depth count. When this one closes the outer guard is still open, so
            // the rebuild stays pending.
            const Mixer::ScopedTransaction inner (mixer);
            const auto bus = mixer.addChannel (ChannelKind::Bus);
            mixer.addSend (a, bus);
        }

        // The one plan counted here is the constructor's.
        EXPECT_EQ (rig.plansPublished, 1);
        EXPECT_EQ (changes, 0);
        EXPECT_TRUE (mixer.rebuildPending);
        mixer.rebuild();   // an explicit rebuild inside is deferred too
        EXPECT_EQ (rig.plansPublished, 1);
    }

    EXPECT_EQ (rig.plansPublished, 2);
    EXPECT_EQ (changes, 1);
    EXPECT_FALSE (mixer.rebuildPending);
    EXPECT_EQ (mixer.transactionDepth, 0);

    {
        // A transaction by itself asks for nothing. The input is already the default, so no
        // rebuild is pending at the close and neither the plan count nor the change count moves.
        const Mixer::ScopedTransaction nothing (mixer);
        mixer.setInput (mixer.channels[0].id, {});   // identical: no rebuild asked for
    }

    EXPECT_EQ (rig.plansPublished, 2);
    EXPECT_EQ (changes, 1);
}

// Makes and removes links inside one transaction, each edit depending on the ones before it, and
// then counts how often the links were mapped.
TEST (MixerTransaction, LoopChecksFollowEveryEditAndSoloIsWorkedOutOnceWhenTheTransactionCloses)
{
    MixerHarness rig;
    auto& mixer = rig.mixer;
    // Taken after construction, so only the maps built by the edits below are counted.
    const auto passes = mixer.linkGraphBuilds;
    ChannelId a, b, c, alone;

    {
        const Mixer::ScopedTransaction transaction (mixer);
        a = mixer.addChannel (ChannelKind::Input, "A");
        b = mixer.addChannel (ChannelKind::Bus, "B");
        c = mixer.addChannel (ChannelKind::Bus, "C");
        alone = mixer.addChannel (ChannelKind::Input, "Alone");
        mixer.findChannel (a)->rt->solo = true;
        // Inside a transaction this only marks the solo state as pending; the work is done at the
        // close, with the links as they are by then.
        mixer.updateSoloState();

        EXPECT_TRUE (mixer.setOutput (a, toChannel (b)));
        const auto send = mixer.addSend (b, c);
        ASSERT_FALSE (send.isNone());
        EXPECT_TRUE (mixer.addSend (c, a).isNone());                // a feeds c through b

        // Links taken away free the way, and new ones close it again.
        EXPECT_TRUE (mixer.removeSend (b, send));
        EXPECT_TRUE (mixer.setMidiInput (a, midiFrom (c)));
        EXPECT_TRUE (mixer.addSend (b, c).isNone());                // c feeds b through a
        // Moving A's output to the hardware cuts the link from A to B. C still feeds A by MIDI,
        // but that path now ends at A, so the send from B to C is accepted.
        EXPECT_TRUE (mixer.setOutput (a, toHardware (0)));
        EXPECT_FALSE (mixer.addSend (b, c).isNone());

        EXPECT_FALSE (mixer.findChannel (alone)->rt->mutedBySolo.load());     // not worked out yet
    }

    // One map of the links for every check inside, and one solo pass as the transaction closed.
    EXPECT_EQ (mixer.linkGraphBuilds - passes, 2);
    // This channel outputs only into the master and has no link to the soloed A, so the solo pass
    // at the close mutes it.
    EXPECT_TRUE (mixer.findChannel (alone)->rt->mutedBySolo.load());
    EXPECT_FALSE (mixer.findChannel (a)->rt->mutedBySolo.load());
    EXPECT_FALSE (mixer.findChannel (b)->rt->mutedBySolo.load());   // feeds C, which feeds A's MIDI
    EXPECT_FALSE (mixer.findChannel (c)->rt->mutedBySolo.load());
    EXPECT_FALSE (mixer.soloPending);
}

TEST (MixerTransaction, OnChangedRunsAfterThePlanIsHandedOverAndAlsoWithoutAPlanCallback)
{
    std::vector<std::string> events;
    // The constructor already calls this callback, so the event list has to be declared first. The
    // plan is owned by the callback's parameter and is freed when the call returns.
    Mixer mixer ([&] (std::unique_ptr<RenderPlan> plan) { events.push_back (plan != nullptr ? "plan" : "null"); });
    mixer.onChanged = [&] { events.push_back ("changed"); };
    mixer.addChannel (ChannelKind::Input);
    // The first plan comes from construction, before onChanged was set. The added channel gives
    // the second, followed by its change notice.
    EXPECT_EQ (events, (std::vector<std::string> { "plan", "plan", "changed" }));

    Mixer silent (nullptr);
    int changes = 0;
    silent.onChanged = [&] { ++changes; };
    const auto a = silent.addChannel (ChannelKind::Input);
    // Placed directly, so it triggers no rebuild of its own. The change of output below picks it
    // up, which is why only two changes are counted: the added channel and the output.
    silent.findChannel (a)->inserts.push_back ({ SlotId (1), std::make_shared<TestInsert> (1.0f, 25), {}, {} });
    silent.setOutput (a, toHardware (2));
    EXPECT_EQ (changes, 2);
    EXPECT_EQ (silent.compensatedLatency, 25);   // still computed with nobody to hand a plan to
}

} // namespace mornaly
