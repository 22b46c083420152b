/*
 * Checks that MidiOutputHub sends a block's events at the right time, in order and to every open
 * output, and that its thread rests in between. Blocks reach the hub through an engine's callback
 * or directly through handOver, the hub's own thread sends them, and FakeMidiOutputs records what
 * was sent as text. Time is a manual clock, which has to be set before a block is handed over
 * because due times count from that moment. As sending happens on another thread, tests wait for
 * an expected count, or pause briefly to show that nothing was sent.
 */
#include <gtest/gtest.h>

#include "Support/EngineHarness.h"
#include "Support/FakeMidiOutputs.h"
#include "Support/ManualClock.h"
#include "Support/MessageLoop.h"

#include <condition_variable>
#include <thread>

namespace mornaly
{
namespace
{
    using test::CallbackBuffers;
    using test::FakeMidiOutputs;
    using test::ManualClock;

    // Gives a three-byte message whatever the status, so the recorded text has three hex pairs
    // each time.
    MidiEvent event (int offset, int status, int data1, int data2)
    {
        MidiEvent result;
        result.offset = offset;
        result.size = 3;
        result.bytes[0] = (uint8_t) status;
        result.bytes[1] = (uint8_t) data1;
        result.bytes[2] = (uint8_t) data2;
        return result;
    }

    // Every pass of the output thread reads the counter once: the reads count its wake-ups.
    struct CountingClock
    {
        // Static because counter is a static function with no object to count in, and atomic
        // because the output thread adds to it while the test reads it. It is not reset, so tests
        // compare two readings.
        static inline std::atomic<int> reads { 0 };
        static double counter() noexcept { ++reads; return ManualClock::milliseconds.load(); }
    };

    // Gives the output thread time to do what it should not.
    void letTheOutputThreadRun() { std::this_thread::sleep_for (std::chrono::milliseconds (25)); }

    // Returns once at least count messages are recorded, or false when the time is up. More than
    // count also passes, so callers compare the exact list or number afterwards.
    bool waitForSent (const FakeMidiOutputs& outputs, size_t count)
    {
        return test::pumpMessagesUntil ([&] { return outputs.sentCount() >= count; }, 3000);
    }

    // An engine whose plan emits, in each block, the events the test queued for it.
    struct OutputFixture
    {
        // No device is started here, so sample rate and latency are written straight into the
        // engine. The plan holds this fixture's address and reads nextBlock in each callback, so
        // the fixture has to stay where it was built.
        explicit OutputFixture (double sampleRate = 48000.0, int latency = 0)
        {
            engine.sampleRate = sampleRate;
            engine.outputLatencySamples = latency;
            engine.setMillisecondCounter (&ManualClock::counter);
            engine.midiOutputHub.setDeviceAccess (outputs.access());
            engine.planExchange.publish (new test::FunctionPlan ([this] (const ProcessContext& context)
            {
                for (const auto& e : nextBlock)
                    context.midiOut->add (e);
            }));
        }

        // Replaces the queued events, then runs one callback of n samples, which hands them over
        // at the clock's current time.
        void block (std::vector<MidiEvent> events, int n = 512)
        {
            nextBlock = std::move (events);
            buffers.run (engine, n);
        }

        // Declared before the engine and so destroyed after it, because the engine's hub sends to
        // these outputs from its own thread.
        FakeMidiOutputs outputs;
        AudioEngine engine;
        CallbackBuffers buffers { 0, 2, 1024 };
        std::vector<MidiEvent> nextBlock;
    };
}

//======================================================================================================================
TEST (MidiOutputHub, EnablingAndDisablingKeepOneEntryPerOutputInTheOrderEnabled)
{
    FakeMidiOutputs outputs;
    MidiOutputHub hub;
    hub.setDeviceAccess (outputs.access());

    struct Step { const char* identifier; bool enable; bool result; juce::StringArray open; };
    // Each step starts from what the one before left. Enabling out-a again after it was closed
    // puts it behind out-b, since the order is that of opening. The result says whether the output
    // is now in the state asked for, which is why disabling "gone" gives true.
    const std::vector<Step> steps {
        { "out-a", true, true, { "out-a" } },
        { "out-a", true, true, { "out-a" } },             // already open: still one entry
        { "gone", true, false, { "out-a" } },             // cannot be opened
        { "out-b", true, true, { "out-a", "out-b" } },
        { "gone", false, true, { "out-a", "out-b" } },    // disabling what is not open succeeds
        { "out-a", false, true, { "out-b" } },
        { "out-a", true, true, { "out-b", "out-a" } },
        { "out-b", false, true, { "out-a" } },
        { "out-a", false, true, {} },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (juce::String (step.enable ? "enable " : "disable ") + step.identifier);
        EXPECT_EQ (hub.setDeviceEnabled (step.identifier, step.enable), step.result);
        EXPECT_EQ (hub.getOpenOutputIdentifiers(), step.open);
        // The count is kept apart from the list, so it has to be checked after each change, the
        // refused opening included.
        EXPECT_EQ (hub.openOutputCount.load(), step.open.size());
    }
}

TEST (MidiOutputHub, EventsLeaveWhenOutputLatencyPlusTheirOffsetHasPassedInBlockOrderToEveryOutput)
{
    // The device's output latency comes from the device when it starts.
    test::FakeDeviceSpec spec;
    // A single rate leaves the device no other choice, and the due times below are worked out at
    // 48000 Hz.
    spec.sampleRates = { 48000.0 };
    spec.outputLatency = 256;
    test::FakeDeviceEngine fixture (spec);
    auto& engine = fixture.engine;

    FakeMidiOutputs outputs;
    engine.setMillisecondCounter (&ManualClock::counter);
    engine.midiOutputHub.setDeviceAccess (outputs.access());
    ASSERT_TRUE (engine.midiOutputHub.setDeviceEnabled ("out-a", true));
    ASSERT_TRUE (engine.midiOutputHub.setDeviceEnabled ("out-b", true));

    engine.planExchange.publish (new test::FunctionPlan ([] (const ProcessContext& context)
    {
        // Added out of order: the controller at offset 0 goes in second but must leave first,
        // while the two events at offset 100 must keep the order they were added in, press before
        // release.
        context.midiOut->add (event (100, 0x90, 60, 100));
        context.midiOut->add (event (0, 0xb0, 7, 64));
        context.midiOut->add (event (100, 0x80, 60, 0));
    }));

    ASSERT_EQ (fixture.initialise(), "");
    EXPECT_EQ (engine.outputLatencySamples, 256);

    // Set before rendering, since the due times are counted from the clock at the hand-over.
    ManualClock::milliseconds = 1000.0;
    ASSERT_TRUE (fixture.device()->render (1, 512));

    // Offset 0: due after 256 samples, 5.333 ms. Offset 100: 356 samples, 7.417 ms.
    const std::vector<std::pair<double, std::vector<juce::String>>> timeline {
        { 1005.33, {} },
        { 1005.34, { "out-a: b0 07 40", "out-b: b0 07 40" } },
        { 1007.41, { "out-a: b0 07 40", "out-b: b0 07 40" } },
        { 1007.42, { "out-a: b0 07 40", "out-b: b0 07 40", "out-a: 90 3c 64", "out-b: 90 3c 64",
                     "out-a: 80 3c 00", "out-b: 80 3c 00" } },
    };

    // The times lie just before and just after each due time, and each list holds what was sent up
    // to then. One event goes to both outputs before the next event is sent.
    for (const auto& [now, expected] : timeline)
    {
        SCOPED_TRACE (now);
        ManualClock::milliseconds = now;

        // Waiting works only when more is expected than has been sent. Otherwise the thread gets
        // time to send something too early, which the comparison would then show.
        if (expected.size() > outputs.sentCount())
            ASSERT_TRUE (waitForSent (outputs, expected.size()));
        else
            letTheOutputThreadRun();

        EXPECT_EQ (outputs.getSent(), expected);
    }
}

TEST (MidiOutputHub, AnEventThatIsDueWaitsBehindAnEarlierOneThatIsNot)
{
    OutputFixture fixture (48000.0, 0);
    ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", true));

    ManualClock::milliseconds = 2000.0;
    // 480 samples at 48000 Hz are 10 ms. The thread looks at the oldest event first and does not
    // pass over it, so events keep the order of the hand-overs even when a later one is due
    // sooner.
    fixture.block ({ event (480, 0x90, 1, 1) });   // due at 2010
    fixture.block ({ event (0, 0x90, 2, 2) });     // due at 2000, handed over later

    letTheOutputThreadRun();
    EXPECT_EQ (fixture.outputs.sentCount(), 0u);

    ManualClock::milliseconds = 2010.0;
    ASSERT_TRUE (waitForSent (fixture.outputs, 2));
    EXPECT_EQ (fixture.outputs.getSent(), (std::vector<juce::String> { "out-a: 90 01 01", "out-a: 90 02 02" }));
}

TEST (MidiOutputHub, WithNoOutputOpenNothingIsHandedOverOrSentLater)
{
    OutputFixture fixture;
    ManualClock::milliseconds = 0.0;
    fixture.block ({ event (0, 0x90, 60, 100), event (10, 0x80, 60, 0) });

    // Opened only after the block. Had its events been kept, moving the clock far ahead would make
    // them due and they would go out here.
    ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", true));
    ManualClock::milliseconds = 1.0e6;
    letTheOutputThreadRun();
    EXPECT_EQ (fixture.outputs.sentCount(), 0u);

    // Once open, a later block goes out.
    fixture.block ({ event (0, 0xfc, 0, 0) });
    ASSERT_TRUE (waitForSent (fixture.outputs, 1));

    // Disabled again: nothing more.
    ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", false));
    // The clock is still far ahead, so this event would be due at once; it stays away because no
    // output is open, not because it is waiting.
    fixture.block ({ event (0, 0x90, 1, 1) });
    letTheOutputThreadRun();
    EXPECT_EQ (fixture.outputs.sentCount(), 1u);
}

TEST (MidiOutputHub, AFullRingDropsTheRestOfTheBlockAndLaterBlocksStillGoOut)
{
    OutputFixture fixture;

    // The first message holds the output thread in its send until the test lets go, so the ring fills up.
    std::mutex gateMutex;
    std::condition_variable gate;
    bool open = false;
    std::atomic<bool> heldOnce { false };
    fixture.outputs.onSend = [&]
    {
        // Only the first send is held. The exchange also tells the test that the thread has
        // arrived here.
        if (heldOnce.exchange (true))
            return;

        std::unique_lock<std::mutex> lock (gateMutex);
        // The predicate covers a wake-up without cause and a gate that was opened before the wait
        // began.
        gate.wait (lock, [&] { return open; });
    };

    ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", true));
    ManualClock::milliseconds = 0.0;
    fixture.block ({ event (0, 0x90, 0, 0) });
    // The blocks must not start before the thread is held, or it would empty the ring while they
    // fill it. The first message has left the ring by then, which leaves room for the full 16383.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return heldOnce.load(); }));

    // Sixteen blocks of 1024 events: 16384 offered to a ring that holds 16383.
    for (int b = 0; b < 16; ++b)
    {
        std::vector<MidiEvent> events;
        // Offsets run from 0 to 1023 / 16 = 63, so they fit the block of 64 samples. The block
        // number and the low seven bits of i make it possible to tell later which event is
        // missing.
        for (int i = 0; i < MidiEventBlock::capacity; ++i)
            events.push_back (event (i / 16, 0xb0, b, i & 0x7f));   // already in offset order
        fixture.block (events, 64);
    }

    // Moved before the gate opens, so everything in the ring is due as soon as the thread goes on.
    ManualClock::milliseconds = 1.0e6;

    {
        const std::lock_guard<std::mutex> lock (gateMutex);
        open = true;
    }
    gate.notify_all();
    ASSERT_TRUE (waitForSent (fixture.outputs, 1 + 16383));

    // The ring is empty again by now, so this event finds room, and it is due at once.
    fixture.block ({ event (0, 0x90, 127, 127) });
    ASSERT_TRUE (waitForSent (fixture.outputs, 1 + 16383 + 1));
    letTheOutputThreadRun();

    // Index 0 is the held message, so index 16383 is the last event that fitted: i = 1022 in block
    // 15, whose low seven bits are 7e. The one dropped was i = 1023, ending in 7f.
    const auto sent = fixture.outputs.getSent();
    ASSERT_EQ (sent.size(), 1u + 16383u + 1u);
    EXPECT_EQ (sent[1], "out-a: b0 00 00");
    EXPECT_EQ (sent[16383], "out-a: b0 0f 7e");   // the last event of the last full block was dropped
    EXPECT_EQ (sent.back(), "out-a: 90 7f 7f");
}

TEST (MidiOutputHub, SleepsWhileNothingWaitsOutputsOpenOrNotAndAHandOverWakesIt)
{
    FakeMidiOutputs outputs;
    MidiOutputHub hub;
    hub.setDeviceAccess (outputs.access());
    hub.setMillisecondCounter (&CountingClock::counter);
    ManualClock::milliseconds = 0.0;

    // The first pause lets the thread finish what it was doing, then the passes of 200 ms are
    // counted. A thread that looked every millisecond would give about 200, while the limit of 1
    // leaves room for a single stray wake-up.
    const auto passesWhileResting = [&]
    {
        letTheOutputThreadRun();
        const auto before = CountingClock::reads.load();
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        return CountingClock::reads.load() - before;
    };

    EXPECT_LE (passesWhileResting(), 1) << "no output open";

    ASSERT_TRUE (hub.setDeviceEnabled ("out-a", true));
    EXPECT_LE (passesWhileResting(), 1) << "an output open, nothing to send";

    // A hand-over wakes it; the event is due at once and goes out.
    MidiEventBlock block;
    block.add (event (0, 0x90, 60, 100));
    hub.handOver (block, 48000.0, 0);
    ASSERT_TRUE (waitForSent (outputs, 1));
    EXPECT_EQ (outputs.getSent(), std::vector<juce::String> { "out-a: 90 3c 64" });

    // An event not due yet keeps it looking until it is; then it rests again.
    block.clear();
    block.add (event (480, 0x80, 60, 0));   // 10 ms after the hand-over
    hub.handOver (block, 48000.0, 0);
    letTheOutputThreadRun();
    EXPECT_EQ (outputs.sentCount(), 1u);
    // Exactly the due time, 480 / 48000 s after the hand-over at 0: an event goes out when the
    // clock reaches its time, not only once it has passed.
    ManualClock::milliseconds = 10.0;
    ASSERT_TRUE (waitForSent (outputs, 2));
    EXPECT_LE (passesWhileResting(), 1) << "after the last event went out";
}

TEST (MidiOutputHub, StopsItsThreadAndClosesItsOutputsWhenDestroyed)
{
    FakeMidiOutputs outputs;
    auto hub = std::make_unique<MidiOutputHub>();
    hub->setDeviceAccess (outputs.access());
    ASSERT_TRUE (hub->setDeviceEnabled ("out-a", true));
    EXPECT_TRUE (hub->isThreadRunning());
    EXPECT_EQ (hub->getThreadName(), "Mornaly MIDI out");

    // Real time, not the manual clock, because the length of the shutdown itself is measured.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    // The thread is asleep with nothing to send, so the destructor has to get it out of its sleep
    // for this to end within the limit.
    hub.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 500.0);
}

} // namespace mornaly
