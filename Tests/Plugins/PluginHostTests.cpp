/*
 * Exercises a plug-in host together with a mixer, an engine and a plug-in format manager. Most
 * tests request a plug-in, pump the message loop until the completion answers, then compare the
 * mixer's chain, the host's slot map and the number of render plans published. The fake format
 * decides when and on which thread a created plug-in is handed over, so a test can remove the
 * channel, change the rate or destroy the host while a creation is pending. Further fixtures run
 * real test plug-ins through rendered audio, switch the device's sample rate, and capture states
 * while a device calls back on its own clock. Engine, mixer and manager must outlive the host,
 * which the order of the fixtures' members ensures.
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

#include <atomic>
#include <limits>
#include <optional>

namespace mornaly::test
{
namespace
{

namespace plugins = mornaly::test::plugins;

// Compared with the host's answer character by character, so it has to change together with the
// host's own message.
const juce::String channelGone ("Canalul nu mai exista.");

/** What one insertPlugin completion received; empty until it ran. */
struct Answer
{
    bool arrived = false;
    // Sampled inside the completion itself, because the calling thread cannot be found out
    // afterwards.
    bool onMessageThread = false;
    SlotId slot;
    // Can be filled beside a valid slot: a plug-in whose latency exceeds the limit is placed and
    // still answers with a text.
    juce::String error;
};

/*  A host on a mixer and an engine without a device (48 kHz), with the fake plug-in format beside the real ones. */
struct PluginHostTest : public ::testing::Test
{
    PluginHostTest()
    {
        // The raw pointer stays valid after addFormat takes ownership, so tests can go on steering
        // the format for as long as the manager lives.
        fake = new FakePluginFormat();
        manager.formatManager.addFormat (fake);
        host = std::make_unique<PluginHost> (harness.engine, harness.mixer, manager);
    }

    // The completion holds a reference, so the Answer has to stay alive until the completion has
    // run.
    PluginHost::Completion recordInto (Answer& answer)
    {
        return [&answer] (SlotId slot, const juce::String& error)
        {
            answer = { true, juce::MessageManager::getInstance()->isThisTheMessageThread(), slot, error };
        };
    }

    /** Requests a plug-in and waits for its answer. */
    Answer insert (ChannelId channel, const juce::PluginDescription& description, int index = -1)
    {
        Answer answer;
        host->insertPlugin (channel, description, index, recordInto (answer));
        // The check is an EXPECT because GoogleTest's ASSERT macros only compile in functions
        // returning void. After a timeout the caller sees an Answer with arrived false and an
        // empty slot.
        EXPECT_TRUE (pumpMessagesUntil ([&] { return answer.arrived; }, 20000)) << description.name;
        return answer;
    }

    // Registers the spec with the fake format and inserts the description that it returns. The
    // default index of -1 appends to the chain.
    SlotId insertFake (ChannelId channel, const FakePluginSpec& spec, int index = -1)
    {
        const auto answer = insert (channel, fake->add (spec), index);
        EXPECT_FALSE (answer.slot.isNone()) << answer.error;
        return answer.slot;
    }

    // Reads the chain from the mixer, not from the host, so tests can check the two against each
    // other. The channel must exist, as the lookup's result is dereferenced.
    std::vector<int> chainOf (ChannelId channel)
    {
        std::vector<int> slots;

        for (const auto& insert : harness.mixer.findChannel (channel)->inserts)
            slots.push_back (insert.slot.value);

        return slots;
    }

    // The reference points into the mixer's own list of inserts, so take it afresh after each
    // change to the chain.
    Mixer::Insert& recordOf (ChannelId channel, SlotId slot)
    {
        for (auto& insert : harness.mixer.findChannel (channel)->inserts)
            if (insert.slot == slot)
                return insert;

        // A reference has no empty value to return. GoogleTest reports the exception as a failure
        // of the running test.
        throw std::logic_error ("no such insert");
    }

    // The cast to a reference throws std::bad_cast when the slot holds anything but a fake
    // plug-in, so this cannot be used on the real test plug-ins.
    FakePluginInstance& fakeInstance (SlotId slot)
    {
        return dynamic_cast<FakePluginInstance&> (*host->findSlot (slot)->insert->instance);
    }

    // Members are destroyed in reverse order: the host goes first, while the engine, mixer and
    // manager it was given still exist.
    MixerHarness harness;
    PluginManager manager;
    FakePluginFormat* fake = nullptr;           // owned by the manager's format manager
    std::unique_ptr<PluginHost> host;
};

//======================================================================================================================
// Completion rules

TEST_F (PluginHostTest, AnUnknownChannelIsAnsweredBeforeInsertPluginReturns)
{
    const auto plans = harness.plansPublished;
    Answer answer;
    host->insertPlugin (ChannelId (77), fake->add ({}), -1, recordInto (answer));

    // Nothing has pumped messages since the call, so the answer can only have come from within
    // insertPlugin.
    EXPECT_TRUE (answer.arrived);
    EXPECT_TRUE (answer.slot.isNone());
    EXPECT_EQ (answer.error, channelGone);

    // Gives a creation started in spite of the refusal time to finish, so that it would show up in
    // the plan count, the slots or the live instances.
    pumpMessagesFor (50);
    EXPECT_EQ (harness.plansPublished, plans);
    EXPECT_TRUE (host->slots.empty());
    EXPECT_EQ (FakePluginInstance::liveInstances.load(), 0);

    // An empty completion is allowed.
    host->insertPlugin (ChannelId (77), fake->add ({}), -1, {});
}

// Covers success and three kinds of failure with the same two steps: no answer straight after the
// call, then one on the message thread once messages are pumped.
TEST_F (PluginHostTest, EveryOtherOutcomeArrivesAfterInsertPluginReturns)
{
    FakePluginSpec failing;
    failing.name = "Failing";
    failing.failsToCreate = true;
    failing.creationError = "Modul stricat";

    // Copied after failsToCreate is set, so this one fails as well. Its empty error text makes the
    // host fall back to a message of its own.
    FakePluginSpec silent = failing;
    silent.name = "Silent";
    silent.creationError = {};

    auto unknownFormat = fake->add ({});
    // No registered format has this name, so the request fails in JUCE's format manager, whose
    // message the case expects, and never reaches the fake.
    unknownFormat.pluginFormatName = "Nope";

    const struct
    {
        const char* label;
        juce::PluginDescription description;
        bool succeeds;
        juce::String error;
    } cases[] = {
        { "created",                 fake->add ({}),        true,  {} },
        { "no format accepts it",    unknownFormat,         false, "No compatible plug-in format exists for this plug-in" },
        { "the format's own error",  fake->add (failing),   false, "Modul stricat" },
        { "a failure without text",  fake->add (silent),    false, "Plugin-ul nu a putut fi incarcat." },
    };

    const auto channel = harness.mixer.addChannel (ChannelKind::Input);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        Answer answer;
        host->insertPlugin (channel, c.description, -1, recordInto (answer));
        // Has to come before any pumping, which would let the answer in and make the check
        // meaningless.
        EXPECT_FALSE (answer.arrived);

        ASSERT_TRUE (pumpMessagesUntil ([&] { return answer.arrived; }));
        EXPECT_TRUE (answer.onMessageThread);
        EXPECT_EQ (answer.slot.isNone(), ! c.succeeds);
        EXPECT_EQ (answer.error, c.error);
    }

    // One of the four cases succeeds, so three failures must have left neither a slot in the host
    // nor an insert in the chain.
    EXPECT_EQ (host->slots.size(), 1u);
    EXPECT_EQ (chainOf (channel).size(), 1u);
}

TEST_F (PluginHostTest, APluginHandedOverOnAnotherThreadIsPlacedOnTheMessageThread)
{
    const auto channel = harness.mixer.addChannel (ChannelKind::Input);
    fake->delivery = FakePluginFormat::Delivery::fromOtherThread;

    Answer answer;
    host->insertPlugin (channel, fake->add ({}), -1, recordInto (answer));
    // The creation reaches the format through the message loop. Delivering before it is pending
    // would hand over nothing.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return fake->pendingCount() == 1; }));
    fake->deliverPending();
    // No messages were pumped since the delivery, so an answer seen here would have run on the
    // delivering thread.
    EXPECT_FALSE (answer.arrived);

    ASSERT_TRUE (pumpMessagesUntil ([&] { return answer.arrived; }));
    EXPECT_TRUE (answer.onMessageThread);
    EXPECT_EQ (chainOf (channel), std::vector<int> { answer.slot.value });
}

TEST_F (PluginHostTest, AChannelRemovedWhileItsPluginLoadsIsAnsweredAndThePluginDeleted)
{
    const auto channel = harness.mixer.addChannel (ChannelKind::Input);
    fake->delivery = FakePluginFormat::Delivery::whenDelivered;
    // Remembered to show that a plug-in which is never placed uses up no slot id.
    const auto nextSlot = harness.mixer.nextSlotId.load();

    Answer answer;
    host->insertPlugin (channel, fake->add ({}), -1, recordInto (answer));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return fake->pendingCount() == 1; }));

    // The removal falls between the request, when the channel still existed, and the delivery, so
    // the host has to look the channel up again when the plug-in arrives.
    harness.mixer.removeChannel (channel);
    fake->deliverPending();

    // With whenDelivered the plug-in is handed over inside deliverPending, so the answer is there
    // without another pump.
    ASSERT_TRUE (answer.arrived);
    EXPECT_TRUE (answer.slot.isNone());
    EXPECT_EQ (answer.error, channelGone);
    EXPECT_EQ (FakePluginInstance::liveInstances.load(), 0);
    EXPECT_TRUE (host->slots.empty());
    EXPECT_EQ (harness.mixer.nextSlotId.load(), nextSlot);
}

// Runs once for each thread a plug-in can arrive on. The requests outlive the host, so whatever
// comes back later must neither touch it nor call a completion.
TEST_F (PluginHostTest, PluginsArrivingAfterTheHostIsGoneAreDeletedAndNobodyIsTold)
{
    for (const auto delivery : { FakePluginFormat::Delivery::whenDelivered, FakePluginFormat::Delivery::fromOtherThread })
    {
        SCOPED_TRACE (delivery == FakePluginFormat::Delivery::whenDelivered ? "message thread" : "other thread");
        // The first pass replaces the fixture's host. The second needs a new one because the first
        // pass ended by destroying its own.
        host = std::make_unique<PluginHost> (harness.engine, harness.mixer, manager);
        const auto channel = harness.mixer.addChannel (ChannelKind::Input);
        fake->delivery = delivery;

        auto unknownFormat = fake->add ({});
        unknownFormat.pluginFormatName = "Nope";

        int completions = 0;
        const auto count = [&completions] (SlotId, const juce::String&) { ++completions; };
        host->insertPlugin (channel, fake->add ({}), -1, count);
        host->insertPlugin (channel, fake->add ({}), 0, count);
        // This request fails without reaching the fake, which leaves its failure answer, too,
        // under way when the host goes.
        host->insertPlugin (channel, unknownFormat, -1, count);
        // Nothing has been pumped yet, so all three requests are still open when the host is
        // destroyed.
        host.reset();

        // Two of the three requests are pending here, since the one with the unknown format never
        // gets to the fake.
        ASSERT_TRUE (pumpMessagesUntil ([&] { return fake->pendingCount() == 2; }));
        fake->deliverPending();
        // Lets messages posted from the other thread, and the failed request's answer, run before
        // the checks. Without it the zero completions would prove little.
        pumpMessagesFor (100);

        EXPECT_EQ (completions, 0);
        EXPECT_EQ (FakePluginInstance::liveInstances.load(), 0);
        EXPECT_TRUE (harness.mixer.findChannel (channel)->inserts.empty());
    }
}

TEST_F (PluginHostTest, TheIndexPlacesThePluginInTheChain)
{
    // The index is the position the new plug-in takes: 1 puts it between a and b. An index equal
    // to the length (2), beyond it (99) or negative (-1) appends.
    const struct
    {
        int index;
        const char* chain;      // a and b are there already, n is the new plug-in
    } cases[] = {
        { 0,  "nab" },
        { 1,  "anb" },
        { 2,  "abn" },
        { 99, "abn" },
        { -1, "abn" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.index);
        // A fresh channel for each case, so the chain starts with exactly a and b.
        const auto channel = harness.mixer.addChannel (ChannelKind::Input);
        const auto a = insertFake (channel, {});
        const auto b = insertFake (channel, {});
        // Read after a and b are in place, so the difference below counts the third insertion
        // alone.
        const auto plans = harness.plansPublished;
        const auto n = insertFake (channel, {}, c.index);

        std::string chain;

        // Turns slot ids into letters to compare with the table; an id that belongs to none of the
        // three shows up as '?'.
        for (const auto slot : chainOf (channel))
            chain += slot == a.value ? 'a' : slot == b.value ? 'b' : slot == n.value ? 'n' : '?';

        EXPECT_EQ (chain, c.chain);
        EXPECT_EQ (harness.plansPublished, plans + 1);
    }
}

// Ids are given out when a plug-in is placed, not when it is requested, so the request order must
// not show in ids or chain.
TEST_F (PluginHostTest, SlotIdsFollowTheOrderInWhichCreationsComplete)
{
    const auto channel = harness.mixer.addChannel (ChannelKind::Input);
    fake->delivery = FakePluginFormat::Delivery::whenDelivered;

    FakePluginSpec first, second;
    first.name = "First";
    second.name = "Second";

    Answer a, b;
    host->insertPlugin (channel, fake->add (first), -1, recordInto (a));
    host->insertPlugin (channel, fake->add (second), -1, recordInto (b));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return fake->pendingCount() == 2; }));

    // Index 1 is the second request. Taking it out first leaves the first request at index 0 for
    // the next line.
    fake->deliver (1);
    fake->deliver (0);

    ASSERT_TRUE (a.arrived && b.arrived);
    EXPECT_LT (b.slot, a.slot);
    // Both were requested with -1, so each is appended on arrival and the chain reads second,
    // first.
    EXPECT_EQ (chainOf (channel), (std::vector<int> { b.slot.value, a.slot.value }));
    EXPECT_EQ (host->slots.at (b.slot).insert->description.name, "Second");
}

TEST_F (PluginHostTest, AnInstrumentSwitchesItsChannelsMidiInputOn)
{
    FakePluginSpec instrument;
    instrument.name = "Synth";
    instrument.isInstrument = true;
    // An instrument is described here without any input bus, unlike the default spec used for the
    // effect case.
    instrument.numInputBuses = 0;

    const auto source = harness.mixer.addChannel (ChannelKind::Input);

    // Only the enabled flag may change. The 5, the 3 and the source are there to show that the
    // rest of the configuration survives.
    const struct
    {
        const char* label;
        bool isInstrument;
        MidiInputConfig before, after;
    } cases[] = {
        { "instrument, MIDI off",  true,  { false, 5, source }, { true, 5, source } },
        { "effect, MIDI off",      false, { false, 5, source }, { false, 5, source } },
        { "instrument, MIDI on",   true,  { true, 3, {} },      { true, 3, {} } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto channel = harness.mixer.addChannel (ChannelKind::Input);
        ASSERT_TRUE (harness.mixer.setMidiInput (channel, c.before));
        // Taken after setMidiInput, so plans published by preparing the channel are not counted.
        const auto plans = harness.plansPublished;

        insertFake (channel, c.isInstrument ? instrument : FakePluginSpec {});

        EXPECT_EQ (harness.mixer.findChannel (channel)->midi, c.after);
        // The insertion publishes one plan and a changed MIDI setting another: 2 for the
        // instrument on a channel with MIDI off, 1 when MIDI was already on or the plug-in is an
        // effect.
        EXPECT_EQ (harness.plansPublished, plans + (c.before != c.after ? 2 : 1));
    }
}

//======================================================================================================================
// Removing

TEST_F (PluginHostTest, RemovingTakesThePluginOutOfItsChainAndItsSlot)
{
    const auto a = harness.mixer.addChannel (ChannelKind::Input);
    const auto b = harness.mixer.addChannel (ChannelKind::Input);
    const auto a1 = insertFake (a, {});
    const auto b1 = insertFake (b, {});
    const auto a2 = insertFake (a, {});
    const auto a3 = insertFake (a, {});

    // A weak pointer watches the insert without keeping it alive, so the later check shows who
    // else still owns it.
    std::weak_ptr<PluginInsert> removed = host->slots.at (a1).insert;
    // Replaces the host's callback with one that fails the test, so any call during or after the
    // removal is noticed.
    host->slots.at (a1).insert->onLatencyChanged = [] { FAIL() << "a removed insert still rebuilds"; };

    // Makes the rendering side take up the plan that contains a1. That plan goes on owning the
    // insert after the host and the mixer have let go of it.
    harness.render (64);
    auto plans = harness.plansPublished;
    host->removePlugin (a1);
    EXPECT_EQ (chainOf (a), (std::vector<int> { a2.value, a3.value }));
    EXPECT_EQ (host->slots.count (a1), 0u);
    EXPECT_EQ (harness.plansPublished, plans + 1);
    ASSERT_FALSE (removed.expired());                   // the plan the audio thread runs still holds it
    // The insert outlives its slot, so its callback must be emptied; a late latency report would
    // otherwise still reach the host.
    EXPECT_FALSE (removed.lock()->onLatencyChanged);

    plans = harness.plansPublished;
    // A slot removed before and an id never given out are both ignored, without a rebuild.
    host->removePlugin (a1);
    host->removePlugin (SlotId (999));
    EXPECT_EQ (harness.plansPublished, plans);

    host->removeAllPlugins (a);
    EXPECT_TRUE (chainOf (a).empty());
    // Two plug-ins, a2 and a3, go in one plan, so the chain is emptied before the rebuild and not
    // one rebuild at a time.
    EXPECT_EQ (harness.plansPublished, plans + 1);
    EXPECT_EQ (chainOf (b), std::vector<int> { b1.value });
    EXPECT_EQ (host->slots.size(), 1u);

    // With nothing left to remove no plan is published, hence the same count as above.
    host->removeAllPlugins (a);
    EXPECT_EQ (harness.plansPublished, plans + 1);
}

TEST_F (PluginHostTest, DestroyingTheHostRemovesEveryInsertInOneRebuild)
{
    const auto a = harness.mixer.addChannel (ChannelKind::Input);
    const auto b = harness.mixer.addChannel (ChannelKind::Bus);
    insertFake (a, {});
    insertFake (b, {});
    insertFake (a, {});
    // A shared owner, so the insert can still be examined once the host and its slot map are gone.
    const auto insert = host->slots.begin()->second.insert;

    const auto plans = harness.plansPublished;
    // A copy of the host's shared flag, readable after the host's destruction, which has to set it
    // to false.
    const auto alive = host->lifetimeFlag;
    host.reset();

    EXPECT_FALSE (*alive);
    // Three inserts on two channels share this one plan.
    EXPECT_EQ (harness.plansPublished, plans + 1);
    EXPECT_TRUE (chainOf (a).empty());
    EXPECT_TRUE (chainOf (b).empty());
    EXPECT_FALSE (insert->onLatencyChanged);
}

//======================================================================================================================
// Listing

TEST_F (PluginHostTest, SlotsAreListedInChainOrder)
{
    // Of 20 output buses one is the main output, which leaves 19 aux outputs; the listing must
    // stop at 16.
    FakePluginSpec wide;
    wide.name = "Wide";
    wide.numInputBuses = 2;
    wide.numOutputBuses = 20;

    FakePluginSpec plain;
    plain.name = "Plain";

    // Without any output bus, subtracting the main one must not yield -1; the list has to show 0.
    FakePluginSpec noOutputs;
    noOutputs.name = "Sink";
    noOutputs.numOutputBuses = 0;

    const auto channel = harness.mixer.addChannel (ChannelKind::Input);
    const auto source = harness.mixer.addChannel (ChannelKind::Input);
    const auto w = insertFake (channel, wide);
    // Index 0 puts Plain ahead of Wide although its slot is the later one. The chain is then p, w,
    // s while the ids were given out as w, p, s, so a list sorted by id would fail.
    const auto p = insertFake (channel, plain, 0);
    const auto s = insertFake (channel, noOutputs);
    ASSERT_TRUE (host->setSidechainSource (w, source));
    // Set straight on the insert, so the listing has to read the flag from there.
    host->slots.at (p).insert->bypassed = true;

    const auto slots = host->getSlots (channel);
    ASSERT_EQ (slots.size(), 3u);

    EXPECT_EQ (slots[0].id, p);
    EXPECT_EQ (slots[0].name, "Plain");
    EXPECT_EQ (slots[0].format, "Fake");
    EXPECT_TRUE (slots[0].bypassed);
    EXPECT_FALSE (slots[0].hasSidechainInput);
    EXPECT_EQ (slots[0].numAuxOutputs, 0);
    EXPECT_FALSE (slots[0].editorOpen);

    EXPECT_EQ (slots[1].id, w);
    EXPECT_FALSE (slots[1].bypassed);
    EXPECT_TRUE (slots[1].hasSidechainInput);
    EXPECT_EQ (slots[1].sidechainSource, source);
    EXPECT_EQ (slots[1].numAuxOutputs, 16);

    EXPECT_EQ (slots[2].id, s);
    EXPECT_EQ (slots[2].numAuxOutputs, 0);

    // An unknown channel and an existing one without plug-ins give the same empty list.
    EXPECT_TRUE (host->getSlots (ChannelId (99)).empty());
    EXPECT_TRUE (host->getSlots (source).empty());
}

//======================================================================================================================
// Sidechain and aux routes

TEST_F (PluginHostTest, SidechainSourcesAreSetOnlyWhereTheyCanBeFed)
{
    FakePluginSpec keyed;
    keyed.name = "Keyed";
    keyed.numInputBuses = 2;

    auto& mixer = harness.mixer;
    const auto own = mixer.addChannel (ChannelKind::Input);
    const auto key = mixer.addChannel (ChannelKind::Input);
    const auto downstream = mixer.addChannel (ChannelKind::Bus);
    // Makes own feed downstream. Using downstream as a sidechain source of a plug-in in own would
    // then close a loop.
    ASSERT_TRUE (mixer.setOutput (own, toChannel (downstream)));

    const auto plain = insertFake (own, {});
    const auto slot = insertFake (own, keyed);
    auto& insert = *host->slots.at (slot).insert;
    // The fake notes a rate each time it is prepared, so the number of entries tells how often a
    // change of buses had the plug-in prepared again.
    const auto prepares = [this] (SlotId s) { return fakeInstance (s).preparedRates.size(); };

    // No sidechain bus: refused, nothing touched.
    auto plans = harness.plansPublished;
    EXPECT_FALSE (host->setSidechainSource (plain, key));
    EXPECT_FALSE (host->slots.at (plain).insert->sidechainWanted);
    EXPECT_EQ (harness.plansPublished, plans);

    // Clearing a slot without a source is accepted and changes nothing.
    auto prepared = prepares (slot);
    EXPECT_TRUE (host->setSidechainSource (slot, {}));
    // No preparation means the bus layout was left alone, not switched on and back off.
    EXPECT_EQ (prepares (slot), prepared);
    EXPECT_EQ (harness.plansPublished, plans);

    // A source that the own channel feeds would close a loop: refused, and the bus asked for is dropped again.
    EXPECT_FALSE (host->setSidechainSource (slot, downstream));
    EXPECT_FALSE (insert.sidechainWanted);
    EXPECT_TRUE (recordOf (own, slot).sidechainSource.isNone());
    // One preparation for switching the bus on and one for switching it off again after the mixer
    // refused the source.
    EXPECT_EQ (prepares (slot), prepared + 2);
    EXPECT_FALSE (host->setSidechainSource (SlotId (999), key));

    // Accepted: the bus is there before the plan that feeds it.
    prepared = prepares (slot);
    plans = harness.plansPublished;
    EXPECT_TRUE (host->setSidechainSource (slot, key));
    EXPECT_TRUE (insert.sidechainWanted);
    EXPECT_EQ (recordOf (own, slot).sidechainSource, key);
    EXPECT_EQ (prepares (slot), prepared + 1);
    // Switching on the bus and connecting the source are covered by a single plan.
    EXPECT_EQ (harness.plansPublished, plans + 1);

    // A refused change keeps the earlier source and its bus.
    EXPECT_FALSE (host->setSidechainSource (slot, downstream));
    EXPECT_TRUE (insert.sidechainWanted);
    EXPECT_EQ (recordOf (own, slot).sidechainSource, key);
    // Still the one preparation from the accepted call: the bus was already on for key, so the
    // refused attempt had no reason to change it.
    EXPECT_EQ (prepares (slot), prepared + 1);

    // Clearing removes the feed, then the bus.
    plans = harness.plansPublished;
    EXPECT_TRUE (host->setSidechainSource (slot, {}));
    EXPECT_FALSE (insert.sidechainWanted);
    EXPECT_TRUE (recordOf (own, slot).sidechainSource.isNone());
    // Counted from before key was accepted: one preparation when the bus came on, one now that it
    // goes off.
    EXPECT_EQ (prepares (slot), prepared + 2);
    EXPECT_EQ (harness.plansPublished, plans + 1);
}

TEST_F (PluginHostTest, AuxOutputsAreRoutedWithoutLoops)
{
    FakePluginSpec multi;
    multi.name = "Multi";
    multi.numOutputBuses = 20;

    auto& mixer = harness.mixer;
    const auto own = mixer.addChannel (ChannelKind::Input);
    const auto a = mixer.addChannel (ChannelKind::Bus);
    const auto b = mixer.addChannel (ChannelKind::Bus);
    const auto upstream = mixer.addChannel (ChannelKind::Input);
    // Together with the next line this builds the path b to upstream to own, so an aux route from
    // own to b would close a loop across two channels, while a route to a would not.
    ASSERT_TRUE (mixer.setOutput (upstream, toChannel (own)));
    ASSERT_TRUE (mixer.setOutput (b, toChannel (upstream)));

    const auto slot = insertFake (own, multi);
    // A plug-in with the same buses as the other, so that only its place on the master can be the
    // reason for the refusal below.
    const auto onMaster = insertFake (mixer.masterId, multi);
    auto& insert = *host->slots.at (slot).insert;
    // Reads the routes in the order the mixer stores them, because the checks below compare order
    // as well as content.
    const auto routes = [&]
    {
        std::vector<std::pair<int, int>> result;

        for (const auto& route : recordOf (own, slot).auxRoutes)
            result.emplace_back (route.auxOutput, route.target.value);

        return result;
    };
    using Routes = std::vector<std::pair<int, int>>;

    // Out of range (16 aux outputs at most), the own channel, a missing target, the master's plug-ins: refused.
    const auto plans = harness.plansPublished;
    // 16 and -1 are the nearest values on either side of the valid range 0 to 15.
    EXPECT_FALSE (host->setAuxOutputTarget (slot, 16, a));
    EXPECT_FALSE (host->setAuxOutputTarget (slot, -1, a));
    EXPECT_FALSE (host->setAuxOutputTarget (SlotId (999), 0, a));
    EXPECT_FALSE (host->setAuxOutputTarget (slot, 0, own));
    EXPECT_FALSE (host->setAuxOutputTarget (slot, 0, ChannelId (99)));
    EXPECT_FALSE (host->setAuxOutputTarget (onMaster, 0, a));
    EXPECT_TRUE (routes().empty());
    EXPECT_FALSE (insert.auxOutputsWanted);
    EXPECT_EQ (harness.plansPublished, plans);

    // Accepted routes switch the aux outputs on.
    EXPECT_TRUE (host->setAuxOutputTarget (slot, 15, a));
    EXPECT_TRUE (host->setAuxOutputTarget (slot, 0, a));
    EXPECT_TRUE (insert.auxOutputsWanted);
    // Routes stand in the order they were made, not by output number: 15 comes before 0.
    EXPECT_EQ (routes(), (Routes { { 15, a.value }, { 0, a.value } }));
    EXPECT_EQ (harness.plansPublished, plans + 2);

    // The same target again changes nothing.
    EXPECT_TRUE (host->setAuxOutputTarget (slot, 0, a));
    EXPECT_EQ (harness.plansPublished, plans + 2);

    // Re-targeting into a loop is refused; the route it would replace survives, now last.
    EXPECT_FALSE (host->setAuxOutputTarget (slot, 15, b));
    EXPECT_EQ (routes(), (Routes { { 0, a.value }, { 15, a.value } }));
    // The stored order has changed, yet no plan is published, as the same outputs still go to the
    // same channel.
    EXPECT_EQ (harness.plansPublished, plans + 2);

    // Re-targeting elsewhere replaces the route.
    const auto c = mixer.addChannel (ChannelKind::Bus);
    EXPECT_TRUE (host->setAuxOutputTarget (slot, 15, c));
    EXPECT_EQ (routes(), (Routes { { 0, a.value }, { 15, c.value } }));

    // Removing: a missing route is fine; the last route gone switches the aux outputs off.
    const auto prepared = fakeInstance (slot).preparedRates.size();
    EXPECT_TRUE (host->setAuxOutputTarget (slot, 3, {}));
    EXPECT_TRUE (host->setAuxOutputTarget (slot, 0, {}));
    // The route from output 15 is still there, so the aux outputs have to stay on.
    EXPECT_TRUE (insert.auxOutputsWanted);
    EXPECT_TRUE (host->setAuxOutputTarget (slot, 15, {}));
    EXPECT_FALSE (insert.auxOutputsWanted);
    EXPECT_TRUE (routes().empty());
    // Three calls but one preparation: only the removal of the last route changes the plug-in's
    // buses.
    EXPECT_EQ (fakeInstance (slot).preparedRates.size(), prepared + 1);
}

TEST_F (PluginHostTest, ALatencyBeyondTheLimitIsCompensatedOnlyUpToItAndTheUserIsTold)
{
    // The cases sit just below, at and just above the limit. The largest int shows that bounding a
    // report does not overflow.
    constexpr auto limit = InsertProcessor::maxLatencySamples;
    struct Case { int reported, compensated; bool told; };
    const Case cases[] { { limit - 1, limit - 1, false }, { limit, limit, false }, { limit + 1, limit, true },
                         { std::numeric_limits<int>::max(), limit, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("reported " + std::to_string (c.reported));
        auto& mixer = harness.mixer;
        const auto channel = mixer.addChannel (ChannelKind::Input);
        mixer.setOutput (channel, toHardware (0));

        FakePluginSpec spec;
        // A name of its own for each case keeps the descriptions apart in the fake format.
        spec.name = "Latent " + juce::String (c.reported);
        spec.latencySamples = c.reported;
        // Uses insert and not insertFake, since the text that may accompany a successful insertion
        // is what this test is about.
        const auto answer = insert (channel, fake->add (spec));
        ASSERT_FALSE (answer.slot.isNone()) << answer.error;

        if (c.told)
            EXPECT_EQ (answer.error, "Latenta raportata de plugin (" + juce::String (c.reported)
                                         + " esantioane) depaseste limita; se compenseaza doar "
                                         + juce::String (limit) + " esantioane.");
        else
            EXPECT_EQ (answer.error, "");

        EXPECT_EQ (host->findSlot (answer.slot)->insert->getLatencySamples(), c.compensated);
        EXPECT_EQ (host->getSlots (channel)[0].latencySamples, c.compensated);
        EXPECT_EQ (mixer.compensatedLatency, c.compensated);

        // A later report is bounded the same way.
        fakeInstance (answer.slot).setLatencySamples (c.reported == limit ? std::numeric_limits<int>::max() : 10);
        pumpMessagesFor (50);
        EXPECT_EQ (host->findSlot (answer.slot)->insert->getLatencySamples(), c.reported == limit ? limit : 10);

        // compensatedLatency belongs to the whole mixer, so a plug-in left over from this case
        // could influence the value expected in the next.
        host->removeAllPlugins (channel);
        mixer.removeChannel (channel);
    }
}

//======================================================================================================================
// Real plug-ins: the main paths through the mixer and the engine

struct RealPluginHostTest : public PluginHostTest
{
    // Describes the plug-in from its bundle and inserts it at the end of the chain. A failure is
    // reported here but does not stop the test, so callers assert that the slot is not empty
    // before using it.
    SlotId insertTestPlugin (ChannelId channel, const char* name)
    {
        const auto description = describePlugin (testPluginBundle (name));
        const auto answer = insert (channel, description);
        EXPECT_FALSE (answer.slot.isNone()) << name << ": " << answer.error;
        return answer.slot;
    }

    /** Renders blocks of 256 samples with constant inputs and returns the last sample of both outputs. */
    std::pair<float, float> renderConstant (float input0, float input1, int blocks = 4)
    {
        std::fill (harness.device.inputs[0].begin(), harness.device.inputs[0].end(), input0);
        std::fill (harness.device.inputs[1].begin(), harness.device.inputs[1].end(), input1);

        // With the default four blocks, 1023 samples pass before the one that is read, which
        // leaves room for a new plan or a changed parameter to take effect.
        for (int i = 0; i < blocks; ++i)
            harness.render (256);

        return { harness.device.outputs[0][255], harness.device.outputs[1][255] };
    }
};

// Covers the whole way from device input to device output: 0.4 on input 0 at a gain of 0.5 gives
// 0.2, and the mono input must reach both sides.
TEST_F (RealPluginHostTest, ATestPluginRunsInItsChannel)
{
    const auto channel = harness.mixer.addChannel (ChannelKind::Input);
    ASSERT_TRUE (harness.mixer.setInput (channel, monoInput (0)));
    const auto slot = insertTestPlugin (channel, plugins::gain);
    ASSERT_FALSE (slot.isNone());

    const auto slots = host->getSlots (channel);
    ASSERT_EQ (slots.size(), 1u);
    EXPECT_EQ (slots[0].name, plugins::gain);
    EXPECT_EQ (slots[0].format, "VST3");
    // The insert has to carry the rate of the harness's engine.
    EXPECT_EQ (host->slots.at (slot).insert->sampleRate, 48000.0);

    setTestPluginGain (*host->slots.at (slot).insert->instance, 0.5f);
    const auto [left, right] = renderConstant (0.4f, 0.0f);
    EXPECT_NEAR (left, 0.2f, 1.0e-4f);
    EXPECT_NEAR (right, 0.2f, 1.0e-4f);
}

TEST_F (RealPluginHostTest, ALatencyReportRebuildsTheMixer)
{
    const auto channel = harness.mixer.addChannel (ChannelKind::Input);
    // A channel without latency beside the one that is about to report 300 samples.
    harness.mixer.addChannel (ChannelKind::Input);
    const auto slot = insertTestPlugin (channel, plugins::gain);
    ASSERT_FALSE (slot.isNone());
    EXPECT_EQ (harness.mixer.compensatedLatency, 0);

    const auto plans = harness.plansPublished;
    setTestPluginLatency (*host->slots.at (slot).insert->instance, 300);
    // Runs the plug-in for one block after the change, before the message loop is pumped for the
    // report.
    renderConstant (0.0f, 0.0f, 1);

    // Waits for any increase, so the test does not depend on how many rebuilds one report causes.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return harness.plansPublished > plans; }));
    EXPECT_EQ (harness.mixer.compensatedLatency, 300);
    EXPECT_EQ (host->getSlots (channel)[0].latencySamples, 300);
}

TEST_F (RealPluginHostTest, ASidechainSourceReachesTheSidechainPlugin)
{
    auto& mixer = harness.mixer;
    const auto channel = mixer.addChannel (ChannelKind::Input);
    const auto key = mixer.addChannel (ChannelKind::Input);
    ASSERT_TRUE (mixer.setInput (channel, monoInput (0)));
    ASSERT_TRUE (mixer.setInput (key, monoInput (1)));
    // Keeps the key channel itself out of the mix, so its 0.25 can only be heard by way of the
    // sidechain.
    ASSERT_TRUE (mixer.setOutput (key, noOutput()));

    const auto slot = insertTestPlugin (channel, plugins::sidechain);
    ASSERT_FALSE (slot.isNone());
    EXPECT_TRUE (host->getSlots (channel)[0].hasSidechainInput);

    // Without a source the output is the channel's own 0.1, although input 1 already carries 0.25.
    EXPECT_NEAR (renderConstant (0.1f, 0.25f).first, 0.1f, 1.0e-4f);

    ASSERT_TRUE (host->setSidechainSource (slot, key));
    // The plug-in adds its sidechain to its main input: 0.1 + 0.25 = 0.35.
    EXPECT_NEAR (renderConstant (0.1f, 0.25f).first, 0.35f, 1.0e-4f);

    ASSERT_TRUE (host->setSidechainSource (slot, {}));
    EXPECT_NEAR (renderConstant (0.1f, 0.25f).first, 0.1f, 1.0e-4f);
}

TEST_F (RealPluginHostTest, AnInstrumentsAuxOutputsArriveInTheirTargetChannels)
{
    auto& mixer = harness.mixer;
    const auto channel = mixer.addChannel (ChannelKind::Input);
    const auto busA = mixer.addChannel (ChannelKind::Bus);
    const auto busB = mixer.addChannel (ChannelKind::Bus);
    // Takes bus B out of the mix, so aux output 0 adds nothing to the level measured below.
    ASSERT_TRUE (mixer.setOutput (busB, noOutput()));

    const auto slot = insertTestPlugin (channel, plugins::instrument);
    ASSERT_FALSE (slot.isNone());
    EXPECT_TRUE (mixer.findChannel (channel)->midi.enabled);
    EXPECT_EQ (host->getSlots (channel)[0].numAuxOutputs, plugins::numAuxOutputs);

    // No aux output has a target yet, so nothing may be heard although the plug-in is running.
    EXPECT_NEAR (renderConstant (0.0f, 0.0f).first, 0.0f, 1.0e-6f);

    // Aux output 2 (the third bus beyond the main one) into bus A; aux output 0 into bus B, which goes nowhere.
    ASSERT_TRUE (host->setAuxOutputTarget (slot, 2, busA));
    ASSERT_TRUE (host->setAuxOutputTarget (slot, 0, busB));
    // Levels are numbered by output bus with the main one at 0, so aux output 2 is bus 3. An index
    // that is off by one would bring in a different bus's level.
    EXPECT_NEAR (renderConstant (0.0f, 0.0f).first, plugins::auxLevel (3), 1.0e-4f);

    ASSERT_TRUE (host->setAuxOutputTarget (slot, 2, {}));
    EXPECT_NEAR (renderConstant (0.0f, 0.0f).first, 0.0f, 1.0e-6f);
}

//======================================================================================================================
// Device rate changes

struct PluginHostRateTest : public ::testing::Test
{
    // The second rate differs from the first by a billionth of a hertz: the device can really be
    // switched to it, but the host should treat the two as equal.
    static FakeDeviceSpec rates()
    {
        FakeDeviceSpec spec;
        spec.sampleRates = { 44100.0, 44100.000000001, 48000.0 };
        return spec;
    }

    PluginHostRateTest()
    {
        // The device is opened before the host is built, so the host starts out with the device's
        // rate of 44100 Hz.
        EXPECT_EQ (rig.initialise(), "");
        fake = new FakePluginFormat();
        manager.formatManager.addFormat (fake);
        host = std::make_unique<PluginHost> (rig.engine, mixer, manager);
        channel = mixer.addChannel (ChannelKind::Input);
    }

    void setDeviceRate (double rate)
    {
        auto setup = rig.engine.deviceManager.getAudioDeviceSetup();
        setup.sampleRate = rate;
        ASSERT_EQ (rig.engine.deviceManager.setAudioDeviceSetup (setup, true), "");
        // Compared exactly, so even the tiny step to 44100.000000001 is known to have reached the
        // device before the host's reaction is checked.
        ASSERT_EQ (rig.engine.getDeviceInfo().sampleRate, rate);
        pumpMessagesFor (100);

        // Whether or not the broadcast came through yet: one more changes nothing once it has.
        host->changeListenerCallback (&rig.engine.deviceManager);
    }

    SlotId insertFake (FakePluginSpec spec)
    {
        bool done = false;
        SlotId slot;
        host->insertPlugin (channel, fake->add (spec), -1, [&] (SlotId s, const juce::String&) { done = true; slot = s; });
        EXPECT_TRUE (pumpMessagesUntil ([&] { return done; }));
        return slot;
    }

    // Refers to the list inside the plug-in instance, so it shows later preparations too but is
    // valid only while the slot keeps that instance.
    const std::vector<double>& preparedRates (SlotId slot)
    {
        return dynamic_cast<FakePluginInstance&> (*host->slots.at (slot).insert->instance).preparedRates;
    }

    FakeDeviceEngine rig { rates() };
    int plans = 0;
    // Declared after the engine and the counter because its callback uses both, and therefore
    // destroyed before them. The callback counts each plan and gives up ownership of it to the
    // engine's exchange.
    Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan)
                  {
                      ++plans;
                      rig.engine.planExchange.publish (plan.release());
                  } };
    PluginManager manager;
    FakePluginFormat* fake = nullptr;
    std::unique_ptr<PluginHost> host;
    ChannelId channel;
};

TEST_F (PluginHostRateTest, ARateChangePreparesEveryInsertOnceAndRebuildsOnce)
{
    ASSERT_EQ (host->sampleRate, 44100.0);
    const auto first = insertFake ({});
    const auto second = insertFake ({});
    EXPECT_EQ (preparedRates (first), std::vector<double> { 44100.0 });

    // A rounding error is no change.
    auto before = plans;
    setDeviceRate (44100.000000001);
    // One entry still, the preparation at insertion. The host also keeps its old rate and does not
    // take over the nearly equal one.
    EXPECT_EQ (preparedRates (first).size(), 1u);
    EXPECT_EQ (plans, before);
    EXPECT_EQ (host->sampleRate, 44100.0);

    before = plans;
    setDeviceRate (48000.0);
    EXPECT_EQ (preparedRates (first), (std::vector<double> { 44100.0, 48000.0 }));
    EXPECT_EQ (preparedRates (second), (std::vector<double> { 44100.0, 48000.0 }));
    EXPECT_EQ (host->slots.at (second).insert->sampleRate, 48000.0);
    // Two plug-ins were prepared for the new rate, but the mixer is rebuilt once, after both.
    EXPECT_EQ (plans, before + 1);

    // Another broadcaster's changes are not the device's.
    juce::ChangeBroadcaster other;
    // The callback has to check who is calling; a strange broadcaster must not set off a rebuild.
    host->changeListenerCallback (&other);
    EXPECT_EQ (plans, before + 1);
}

// The plug-in is requested at 44100 Hz and delivered at 48000 Hz. The rate must be read at the
// moment of placement, not remembered from the request.
TEST_F (PluginHostRateTest, APluginThatArrivesAfterARateChangeRunsAtTheNewRate)
{
    fake->delivery = FakePluginFormat::Delivery::whenDelivered;
    bool done = false;
    SlotId slot;
    host->insertPlugin (channel, fake->add ({}), -1, [&] (SlotId s, const juce::String&) { done = true; slot = s; });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return fake->pendingCount() == 1; }));

    setDeviceRate (48000.0);
    fake->deliverPending();
    ASSERT_TRUE (done);

    // A single entry shows that it was never prepared at the old rate first.
    EXPECT_EQ (preparedRates (slot), std::vector<double> { 48000.0 });
    EXPECT_EQ (host->slots.at (slot).insert->sampleRate, 48000.0);
}

//======================================================================================================================
// State captures while a device calls back from its own thread

/*  A host on a fake device that calls back on a clock of its own with blocks of 16384 samples at 44.1 kHz, one every
    372 ms, the transport playing. One channel holds the gain test plug-in, a fake plug-in that counts the blocks it
    is run for on the message thread, and a bypassed fake plug-in that counts the same.
*/
struct PluginHostLongBlockTest : public ::testing::Test
{
    // Inserts, hooks and the bypass flag are all in place before the clock starts, because from
    // then on another thread runs the plug-ins.
    PluginHostLongBlockTest()
    {
        EXPECT_EQ (rig.initialise(), "");
        // Every time given in these tests follows from this size: 16384 / 44100 is about 372 ms a
        // block. A device opened with another size would make the limits meaningless.
        EXPECT_EQ (rig.engine.getDeviceInfo().bufferSize, 16384);
        fake = new FakePluginFormat();
        manager.formatManager.addFormat (fake);
        host = std::make_unique<PluginHost> (rig.engine, mixer, manager);
        channel = mixer.addChannel (ChannelKind::Input);

        gain = insert (describePlugin (testPluginBundle (plugins::gain)));
        probe = insert (fake->add ({ "Probe" }));
        bypassedProbe = insert (fake->add ({ "Bypassed" }));
        countRunsOnTheMessageThread (probe, probeRuns);
        countRunsOnTheMessageThread (bypassedProbe, bypassedRuns);
        host->slots.at (bypassedProbe).insert->bypassed = true;

        rig.engine.playRequested = true;
        rig.device()->startClock();

        // Every plug-in runs in the device's blocks before the test goes on.
        EXPECT_TRUE (rig.waitForCallbacks (2));
        EXPECT_GT (host->slots.at (probe).insert->getProcessedBlocks(), 0u);
    }

    ~PluginHostLongBlockTest() override
    {
        // The clock must stop before any member goes. The counters are declared last and so
        // destroyed first, while a running callback would still use them, the plug-ins and the
        // engine.
        rig.device()->stopClock();
    }

    SlotId insert (const juce::PluginDescription& description)
    {
        bool done = false;
        SlotId slot;
        juce::String error;
        // The lambda refers to locals of this function, which stay alive because the wait below
        // keeps the function from returning before the answer.
        host->insertPlugin (channel, description, -1, [&] (SlotId s, const juce::String& e)
        {
            done = true;
            slot = s;
            error = e;
        });
        EXPECT_TRUE (pumpMessagesUntil ([&] { return done; }, 20000)) << description.name;
        EXPECT_FALSE (slot.isNone()) << description.name << ": " << error;
        return slot;
    }

    // Set before the clock starts: the audio thread calls it from then on.
    void countRunsOnTheMessageThread (SlotId slot, std::atomic<int>& runs)
    {
        dynamic_cast<FakePluginInstance&> (*host->slots.at (slot).insert->instance).onProcess =
            [&runs] (juce::AudioBuffer<float>&, juce::MidiBuffer&)
            {
                // Runs on the audio thread are expected and not counted. existsAndIsCurrentThread
                // only asks, whereas getInstance would create a message manager if there were
                // none.
                if (juce::MessageManager::existsAndIsCurrentThread())
                    ++runs;
            };
    }

    juce::AudioPluginInstance& gainInstance() { return *host->slots.at (gain).insert->instance; }

    /** The gain a state holds, read back by a fresh instance of the plug-in. */
    static float gainIn (const juce::MemoryBlock& state)
    {
        const auto instance = createPlugin (describePlugin (testPluginBundle (plugins::gain)), 44100.0);

        if (instance == nullptr)
            return -1.0f;

        instance->setStateInformation (state.getData(), (int) state.getSize());
        auto* parameter = findParameter (*instance, "Gain");
        // The parameter's value runs from 0 to 1 and stands for a gain of 0 to 2: 0.125 reads back
        // as 0.25, and 0.5 as a gain of 1. The -1 for a failure matches no gain a test expects.
        return parameter != nullptr ? parameter->getValue() * 2.0f : -1.0f;
    }

    static double millisecondsSince (double start) { return juce::Time::getMillisecondCounterHiRes() - start; }

    FakeDeviceEngine rig { FakeDeviceSpec::withBlocks (44100.0, 16384) };
    Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan) { rig.engine.planExchange.publish (plan.release()); } };
    PluginManager manager;
    FakePluginFormat* fake = nullptr;
    std::unique_ptr<PluginHost> host;
    ChannelId channel;
    SlotId gain, probe, bypassedProbe;
    // Atomic because the hooks that refer to them are also run by the audio thread.
    std::atomic<int> probeRuns { 0 }, bypassedRuns { 0 };
};

TEST_F (PluginHostLongBlockTest, ACaptureWaitsForTwoLongBlocksAndLeavesThePluginsToTheAudioThread)
{
    // Right after a callback, the next two end two whole blocks (743 ms) later: beyond 500 ms, within the wait.
    ASSERT_TRUE (rig.waitForCallbacks (1));
    // Made after the callback, so the edit has yet to be handed to the plug-in's processor by a
    // later block.
    setTestPluginGain (gainInstance(), 0.25f);
    const auto callbacksBefore = rig.engine.callbackCount.load();

    const auto states = host->captureStates ({ gain, probe });

    // Two callbacks counted since then mean that at least one complete block ran in between,
    // whether a block is counted at its start or its end. That block carries the edit into the
    // state.
    EXPECT_GE (rig.engine.callbacksSince (callbacksBefore), 2u);
    // The wait was long enough, so the capture had no reason to run the plug-in itself.
    EXPECT_EQ (probeRuns.load(), 0);
    ASSERT_EQ (states.count (gain), 1u);
    EXPECT_NEAR (gainIn (states.at (gain)), 0.25f, 1.0e-6f);
}

TEST_F (PluginHostLongBlockTest, ACaptureWhileTheDeviceStallsLeavesThePluginsToItAndTheNextCaptureAfterItResumesHasTheEdits)
{
    rig.device()->stopClock();
    // Stopping the clock ends the callbacks, but the engine still regards the device as running.
    // The host therefore cannot tell beforehand that no block will come.
    ASSERT_TRUE (rig.engine.deviceRunning.load());
    const auto callbacksBefore = rig.engine.callbackCount.load();
    setTestPluginGain (gainInstance(), 0.25f);

    // The wait ends after three of the device's blocks, and no plug-in that the device may run is run here. The
    // bypassed one, which the audio thread does not run, is handed its edits here as ever.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    auto states = host->captureStates ({ gain, probe, bypassedProbe });
    const auto elapsed = millisecondsSince (start);

    // Confirms the stall: no block ran during the capture, so the edit cannot have got into the
    // state that way.
    EXPECT_EQ (rig.engine.callbackCount.load(), callbacksBefore);
    // Three blocks take about 1115 ms. The lower bound tells this from a wait of two blocks (743
    // ms), the upper one leaves time for a slow machine.
    EXPECT_GE (elapsed, 1000.0);
    EXPECT_LT (elapsed, 3000.0);
    EXPECT_EQ (probeRuns.load(), 0);
    // Exactly one run: the capture runs the bypassed plug-in once itself, as no block of the
    // device would.
    EXPECT_EQ (bypassedRuns.load(), 1);
    // A wait that ran out still yields a state for each slot asked for, not only for the bypassed
    // one.
    ASSERT_EQ (states.size(), 3u);

    // The state is the plug-in's as it stands: the edit, which no block has handed to its processor, is not in it
    // (the plug-in left its gain at 1). The plug-in keeps the edit: the blocks after the stall carry it into the next
    // capture.
    EXPECT_NEAR (gainIn (states.at (gain)), 1.0f, 1.0e-6f);
    rig.device()->startClock();
    // The blocks run again, so this capture gets the edit through the audio thread, and the
    // probe's count must stay at zero.
    states = host->captureStates ({ gain, probe });

    EXPECT_EQ (probeRuns.load(), 0);
    ASSERT_EQ (states.count (gain), 1u);
    EXPECT_NEAR (gainIn (states.at (gain)), 0.25f, 1.0e-6f);
}

} // namespace
} // namespace mornaly::test
