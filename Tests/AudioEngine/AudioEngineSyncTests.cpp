#include <gtest/gtest.h>

#include "Support/AudioThreadProbe.h"
#include "Support/EngineHarness.h"
#include "Support/FakeMidiOutputs.h"
#include "Support/ManualClock.h"
#include "Support/MessageLoop.h"

#include <map>

namespace mornaly
{
namespace
{
    using test::CallbackBuffers;
    using test::FakeMidiOutputs;
    using test::ManualClock;

    constexpr double rate = 48000.0;
    constexpr int tick = 0xf8, start = 0xfa, cont = 0xfb, stop = 0xfc;

    struct Message
    {
        int offset;
        std::vector<int> bytes;
    };

    // One clock message as the output block holds it, at its sample counted from a chosen block's start.
    struct Sent
    {
        int64_t sample;
        int status;
        bool operator== (const Sent& other) const { return sample == other.sample && status == other.status; }
    };

    std::ostream& operator<< (std::ostream& stream, const Sent& s)
    {
        return stream << std::hex << s.status << std::dec << "@" << s.sample;
    }

    /*  An engine at 48 kHz driven block by block without a device. Input messages are made to arrive on the engine's
        steady clock so that the input stage places each at the offset the test asks for; a stand-in MIDI output can
        be opened; the plan can add events of its own to the output block.
    */
    struct SyncFixture
    {
        explicit SyncFixture (int blockSize = 480) : n (blockSize)
        {
            engine.sampleRate = rate;
            engine.setSteadyClock (&ManualClock::steady);
            engine.setMillisecondCounter (&ManualClock::counter);
            engine.midiOutputHub.setDeviceAccess (outputs.access());
            engine.planExchange.publish (new test::FunctionPlan ([this] (const ProcessContext& context)
            {
                for (int i = 0; i < planEvents; ++i)
                    context.midiOut->add ({ 0, 3, { 0x90, 60, 100 } });
            }));

            ManualClock::setSeconds (0.0);
            ManualClock::milliseconds = 0.0;
            block();   // a first block, after which input lands at its own offset
        }

        // Runs one block whose MIDI input holds `messages`, each at its offset (below the previous block's length).
        void block (const std::vector<Message>& messages = {}, int samples = 0)
        {
            deliver (messages);
            render (samples);
            finish (samples);
        }

        // The messages arrive during the previous block, at their offsets from its start.
        void deliver (const std::vector<Message>& messages)
        {
            for (const auto& message : messages)
            {
                ManualClock::setSeconds (((double) previousStart + message.offset + 0.5) / rate);
                juce::uint8 data[3] {};
                int size = 0;

                for (auto byte : message.bytes)
                    data[size++] = (juce::uint8) byte;

                engine.midiInputHub.handleIncomingMidiMessage (nullptr, juce::MidiMessage (data, size));
            }
        }

        // The callback alone, as the audio thread runs it.
        void render (int samples = 0)
        {
            ManualClock::setSeconds ((double) nextStart / rate);
            buffers.run (engine, samples > 0 ? samples : n);
        }

        void finish (int samples = 0)
        {
            for (const auto& event : engine.midiOutputBlock)
                if (event.bytes[0] >= 0xf8)
                    clock.push_back ({ nextStart + event.offset, event.bytes[0] });

            previousStart = nextStart;
            nextStart += samples > 0 ? samples : n;
        }

        // Runs blocks up to `endSample`, with a clock tick at each of `ticks` (absolute samples); calls `check`
        // after the block that carried each tick, with the tick's number from 1.
        void runTicks (const std::vector<int64_t>& ticks, int64_t endSample,
                       const std::function<void (int)>& check = {})
        {
            size_t next = 0;

            while (nextStart < endSample)
            {
                std::vector<Message> messages;
                std::vector<int> carried;

                for (; next < ticks.size() && ticks[next] < nextStart + n; ++next)
                {
                    messages.push_back ({ (int) (ticks[next] - nextStart), { tick } });
                    carried.push_back ((int) next + 1);
                }

                block (messages);

                if (check)
                    for (auto number : carried)
                        check (number);
            }
        }

        std::vector<Sent> clockSince (int64_t origin) const
        {
            std::vector<Sent> result;
            for (const auto& s : clock)
                if (s.sample >= origin)
                    result.push_back ({ s.sample - origin, s.status });
            return result;
        }

        int n;
        FakeMidiOutputs outputs;
        AudioEngine engine;
        CallbackBuffers buffers { 0, 2, 8192 };
        int planEvents = 0;
        int64_t previousStart = 0, nextStart = 0;
        std::vector<Sent> clock;
    };

    std::vector<int64_t> evenTicks (int count, int64_t first, int64_t interval)
    {
        std::vector<int64_t> ticks;
        for (int i = 0; i < count; ++i)
            ticks.push_back (first + i * interval);
        return ticks;
    }
}

//======================================================================================================================
TEST (MidiClockFollow, TicksEvery1000SamplesShow120FromTheSecondTickAndSetTheTempoFromTheSeventh)
{
    for (const auto following : { true, false })
    {
        SCOPED_TRACE (following ? "following" : "not following");
        SyncFixture fixture;
        fixture.engine.tempo = 100.0;
        fixture.engine.followMidiClock = following;

        fixture.runTicks (evenTicks (10, 1000, 1000), 12000, [&] (int number)
        {
            SCOPED_TRACE (number);
            EXPECT_DOUBLE_EQ (fixture.engine.externalClockBpm.load(), number >= 2 ? 120.0 : 0.0);
            EXPECT_DOUBLE_EQ (fixture.engine.tempo.load(), following && number >= 7 ? 120.0 : 100.0);
        });
    }
}

TEST (MidiClockFollow, OnlyTempiFrom20To999AreAdoptedRoundedToOneDecimal)
{
    struct Case { int64_t interval; double shown; double tempo; };
    const std::vector<Case> cases {
        { 12000, 10.0, 100.0 },                 // too slow: shown, never adopted
        { 120, 1000.0, 100.0 },                 // too fast
        { 6000, 20.0, 20.0 },
        { 900, 133.33333333333334, 133.3 },
        { 1153, 104.07632263660018, 104.1 },
        { 1260, 95.238095238095241, 95.2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.interval);
        SyncFixture fixture;
        fixture.engine.tempo = 100.0;
        fixture.engine.followMidiClock = true;
        fixture.runTicks (evenTicks (9, 1000, c.interval), 1000 + 9 * c.interval);

        EXPECT_NEAR (fixture.engine.externalClockBpm.load(), c.shown, 1.0e-9);
        EXPECT_DOUBLE_EQ (fixture.engine.tempo.load(), c.tempo);
    }
}

TEST (MidiClockFollow, TheTempoIsTheAverageOfTheLast24Intervals)
{
    SyncFixture fixture;
    fixture.engine.followMidiClock = true;

    // A jittery clock averages out; then it doubles its speed and the old intervals leave the window one by one.
    std::vector<int64_t> ticks { 1000 };

    for (int i = 0; i < 30; ++i)
        ticks.push_back (ticks.back() + (i % 2 == 0 ? 990 : 1010));

    for (int i = 0; i < 24; ++i)
        ticks.push_back (ticks.back() + 500);

    std::map<int, double> seen;
    fixture.runTicks (ticks, ticks.back() + 1, [&] (int number) { seen[number] = fixture.engine.externalClockBpm.load(); });

    EXPECT_DOUBLE_EQ (seen[31], 120.0);                                      // 15 × 990 + 15 × 1010, last 24 of them even
    EXPECT_NEAR (seen[31 + 12], 60.0 * rate * 24 / (24.0 * (12 * 1000 + 12 * 500)), 1.0e-9);   // half old, half new
    EXPECT_DOUBLE_EQ (seen[31 + 24], 240.0);
    EXPECT_DOUBLE_EQ (fixture.engine.tempo.load(), 240.0);
}

TEST (MidiClockFollow, TheClockIsLostAfterTwoSecondsOfSilenceAndTheNextTickStartsAfresh)
{
    SyncFixture fixture;
    fixture.runTicks (evenTicks (4, 1000, 1000), 5000);
    ASSERT_DOUBLE_EQ (fixture.engine.externalClockBpm.load(), 120.0);

    // Up to exactly 96000 samples after the last tick the clock still counts as running.
    const auto lastTick = fixture.engine.lastTickPosition;

    while (fixture.nextStart < lastTick + 96000)
        fixture.block ({}, (int) juce::jmin ((int64_t) fixture.n, lastTick + 96000 - fixture.nextStart));

    EXPECT_DOUBLE_EQ (fixture.engine.externalClockBpm.load(), 120.0);
    EXPECT_TRUE (fixture.engine.haveTick);

    fixture.block ({}, 1);
    EXPECT_DOUBLE_EQ (fixture.engine.externalClockBpm.load(), 0.0);
    EXPECT_FALSE (fixture.engine.haveTick);

    // A new clock at another speed: its first tick measures nothing, its second shows its own tempo only.
    const auto from = fixture.nextStart + 100;
    fixture.runTicks (evenTicks (2, from, 2000), from + 2000 + 1, [&] (int number)
    {
        EXPECT_DOUBLE_EQ (fixture.engine.externalClockBpm.load(), number == 1 ? 0.0 : 60.0);
    });
}

TEST (MidiClockFollow, StartContinueAndStopDriveTheTransportOnlyWhileFollowing)
{
    for (const auto following : { true, false })
    {
        SCOPED_TRACE (following ? "following" : "not following");
        SyncFixture fixture;
        fixture.engine.followMidiClock = following;
        fixture.engine.playRequested = true;

        for (int i = 0; i < 10; ++i)
            fixture.block();

        const auto playedTo = fixture.engine.beatPosition;
        ASSERT_GT (playedTo, 0.0);

        // Stop: the transport stops in the same block and keeps its place.
        fixture.block ({ { 100, { stop } } });
        EXPECT_EQ (fixture.engine.transportPlaying, ! following);

        fixture.engine.playRequested = false;   // from here on, only the clock may start it
        fixture.block();
        const auto stoppedAt = fixture.engine.beatPosition;

        // Continue: plays on from where it stopped.
        fixture.block ({ { 100, { cont } } });
        EXPECT_EQ (fixture.engine.transportPlaying, following);
        EXPECT_EQ (fixture.engine.beatPosition > stoppedAt, following);

        // Start: back to beat 0 and playing, within this one block.
        fixture.block ({ { 100, { start } } });
        EXPECT_EQ (fixture.engine.transportPlaying, following);

        if (following)
            EXPECT_DOUBLE_EQ (fixture.engine.beatPosition, fixture.n * 120.0 / (rate * 60.0));
        else
            EXPECT_DOUBLE_EQ (fixture.engine.beatPosition, stoppedAt);
    }
}

TEST (MidiClockFollow, ADeviceRestartKeepsTheMeasurement)
{
    SyncFixture fixture;
    fixture.runTicks (evenTicks (3, 1000, 1000), 4000);

    test::FakeAudioDevice device ({});
    device.open ({}, 3, rate, 480);
    fixture.engine.audioDeviceAboutToStart (&device);

    // The first block after a start places input at offset 0, so this tick is seen at the block's start.
    const auto blockStart = fixture.nextStart;
    fixture.block ({ { 0, { tick } } });
    EXPECT_EQ (fixture.engine.clockIntervalCount, 3);
    EXPECT_EQ (fixture.engine.lastTickPosition, blockStart);
    EXPECT_GT (fixture.engine.externalClockBpm.load(), 0.0);
}

//======================================================================================================================
TEST (MidiClockSend, StartThenATickEvery1000SamplesAt120BpmFromTheFirstRollingSample)
{
    struct Case { int blockSize; int countInBars; int64_t rollFrom; };
    const std::vector<Case> cases {
        { 480, 0, 0 },
        { 441, 0, 0 },
        { 700, 1, 96000 },   // the 4-beat count-in ends at sample 100 of a block: no clock before it
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.blockSize);
        SyncFixture fixture (c.blockSize);
        ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", true));
        fixture.engine.recordEnabled = true;
        fixture.engine.countInBars = c.countInBars;
        fixture.engine.playRequested = true;

        const auto origin = fixture.nextStart;

        while (fixture.nextStart < origin + c.rollFrom + 50000)
            fixture.block();

        std::vector<Sent> expected { { c.rollFrom, start } };

        for (int64_t k = 0; k < 50; ++k)
            expected.push_back ({ c.rollFrom + 1000 * k, tick });

        auto sent = fixture.clockSince (origin);
        sent.resize (juce::jmin (sent.size(), expected.size()));
        EXPECT_EQ (sent, expected);
    }
}

TEST (MidiClockSend, ALocateWhilePlayingStopsAndRestartsInTheSameBlock)
{
    struct Case { double target; int restart; int firstTickOffset; };
    const std::vector<Case> cases {
        { 2.0, cont, 0 },        // beat 2 is tick 48 exactly: it goes out with Continue
        { 0.0, start, 0 },
        { 2.0101, cont, 757 },   // the next tick, 49, lies 0.0315667 beat (757.6 samples) on
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target);
        SyncFixture fixture (1000);
        ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", true));
        fixture.engine.playRequested = true;

        for (int i = 0; i < 5; ++i)
            fixture.block();

        fixture.engine.locateTarget = c.target;
        fixture.engine.locateRequested = true;
        const auto origin = fixture.nextStart;
        fixture.block();

        const std::vector<Sent> expected { { 0, stop }, { 0, c.restart }, { c.firstTickOffset, tick } };
        EXPECT_EQ (fixture.clockSince (origin), expected);
    }
}

TEST (MidiClockSend, StopAtTheBlockWherePlayStopsAndContinueWhenItPlaysOn)
{
    SyncFixture fixture (1000);
    ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", true));
    fixture.engine.playRequested = true;

    for (int i = 0; i < 3; ++i)
        fixture.block();

    fixture.engine.playRequested = false;
    auto origin = fixture.nextStart;
    fixture.block();
    fixture.block();
    EXPECT_EQ (fixture.clockSince (origin), (std::vector<Sent> { { 0, stop } }));

    // Three blocks of 1000 samples reached tick 3: playing on continues there.
    fixture.engine.playRequested = true;
    origin = fixture.nextStart;
    fixture.block();
    EXPECT_EQ (fixture.clockSince (origin), (std::vector<Sent> { { 0, cont }, { 0, tick } }));
}

TEST (MidiClockSend, NothingWithoutAnOpenOutputOrWithSendingOffAndContinueOnceItIsBack)
{
    SyncFixture fixture (1000);
    fixture.planEvents = 1;
    fixture.engine.playRequested = true;

    for (int i = 0; i < 3; ++i)
        fixture.block();

    EXPECT_TRUE (fixture.clock.empty());
    EXPECT_FALSE (fixture.engine.clockOutRunning);

    ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", true));
    fixture.engine.sendMidiClock = false;
    fixture.block();
    EXPECT_TRUE (fixture.clock.empty());
    EXPECT_EQ (fixture.engine.midiOutputBlock.count, 1);   // the plan's own MIDI still goes out

    fixture.engine.sendMidiClock = true;
    const auto origin = fixture.nextStart;
    fixture.block();
    EXPECT_EQ (fixture.clockSince (origin), (std::vector<Sent> { { 0, cont }, { 0, tick } }));

    // Closing the output forgets that the clock runs: the next listener hears Continue first.
    ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", false));
    fixture.block();
    EXPECT_FALSE (fixture.engine.clockOutRunning);
}

TEST (MidiClockSend, ADeviceStartMakesTheNextPlayingBlockSendContinueAgain)
{
    SyncFixture fixture (1000);
    ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", true));
    fixture.engine.playRequested = true;
    fixture.block();
    ASSERT_TRUE (fixture.engine.clockOutRunning);

    test::FakeAudioDevice device ({});
    device.open ({}, 3, rate, 1000);
    fixture.engine.audioDeviceAboutToStart (&device);
    EXPECT_FALSE (fixture.engine.clockOutRunning);

    const auto origin = fixture.nextStart;
    fixture.block();
    ASSERT_FALSE (fixture.clockSince (origin).empty());
    EXPECT_EQ (fixture.clockSince (origin).front(), (Sent { 0, cont }));
}

TEST (MidiClockSend, AFullOutputBlockHoldsBackTicksUntilTheNextBlock)
{
    SyncFixture fixture (1000);
    ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", true));
    fixture.planEvents = MidiEventBlock::capacity - 1;   // room for Start only
    fixture.engine.playRequested = true;
    fixture.block();
    EXPECT_EQ (fixture.clockSince (0), (std::vector<Sent> { { 1000, start } }));

    fixture.planEvents = 0;
    fixture.block();

    // Tick 0 went out late, at the next block's start; tick 1 is on time.
    EXPECT_EQ (fixture.clockSince (2000), (std::vector<Sent> { { 0, tick }, { 0, tick } }));
}

TEST (MidiClockSend, TheOutputHearsStartTicksStopAndContinueInOrder)
{
    SyncFixture fixture (1000);
    ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", true));
    fixture.engine.playRequested = true;
    fixture.block();   // Start, tick 0
    fixture.block();   // tick 1
    fixture.engine.locateTarget = 1.0;
    fixture.engine.locateRequested = true;
    fixture.block();   // Stop, Continue, tick 24
    fixture.engine.playRequested = false;
    fixture.block();   // Stop

    ManualClock::milliseconds = 1000.0;
    const std::vector<juce::String> expected { "out-a: fa", "out-a: f8", "out-a: f8", "out-a: fc", "out-a: fb",
                                               "out-a: f8", "out-a: fc" };
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return fixture.outputs.sentCount() >= expected.size(); }));
    EXPECT_EQ (fixture.outputs.getSent(), expected);
}

//======================================================================================================================
TEST (MidiLearnFeed, OnlyNotesAndControllersReachTheRingInBlockOrder)
{
    SyncFixture fixture;
    fixture.block ({ { 0, { 0x90, 60, 100 } }, { 1, { 0xa0, 60, 10 } }, { 2, { 0xb3, 7, 99 } }, { 3, { 0xc0, 5 } },
                     { 4, { 0xd0, 20 } }, { 5, { 0xe0, 0, 64 } }, { 6, { tick } }, { 7, { 0x8f, 61, 0 } },
                     { 8, { 0xf2, 1, 2 } }, { 9, { 0xbf, 64, 127 } } });

    std::vector<std::vector<int>> seen;
    MidiEvent event;

    while (fixture.engine.learnRing.pop (event))
        seen.push_back ({ event.bytes[0], event.bytes[1], event.bytes[2] });

    const std::vector<std::vector<int>> expected { { 0x90, 60, 100 }, { 0xb3, 7, 99 }, { 0x8f, 61, 0 },
                                                   { 0xbf, 64, 127 } };
    EXPECT_EQ (seen, expected);
}

TEST (MidiLearnFeed, AFullRingKeepsTheFirst4095AndDropsTheRest)
{
    SyncFixture fixture (1024);

    for (int b = 0; b < 5; ++b)
    {
        std::vector<Message> messages;

        for (int i = 0; i < 1000; ++i)
        {
            const auto number = b * 1000 + i;
            messages.push_back ({ i, { 0xb0, (number >> 7) & 0x7f, number & 0x7f } });
        }

        fixture.block (messages);
    }

    int count = 0;
    MidiEvent event;

    while (fixture.engine.learnRing.pop (event))
    {
        EXPECT_EQ ((event.bytes[1] << 7) | event.bytes[2], count);
        ++count;
    }

    EXPECT_EQ (count, 4095);
}

//======================================================================================================================
TEST (AudioEngineRealtime, ClockFollowingTheLearnFeedAndClockSendingNeitherAllocateNorLock)
{
    SyncFixture fixture (256);
    ASSERT_TRUE (fixture.engine.midiOutputHub.setDeviceEnabled ("out-a", true));
    fixture.engine.followMidiClock = true;
    fixture.engine.playRequested = true;
    fixture.block();

    test::AudioThreadProbe::reset();

    for (int b = 0; b < 400; ++b)
    {
        // A tick every block (468.75 BPM), a start now and then, controllers and notes for the learn feed.
        std::vector<Message> messages { { 10, { tick } }, { 200, { 0xb0, 1, b % 128 } }, { 201, { 0x90, 60, 1 } } };

        if (b % 50 == 49)
            messages.push_back ({ 250, { start } });

        fixture.deliver (messages);

        {
            const test::AudioThreadProbe::Scope audioThread;
            fixture.render();
        }

        fixture.finish();
    }

    EXPECT_EQ (test::AudioThreadProbe::allocations(), 0);
    EXPECT_EQ (test::AudioThreadProbe::frees(), 0);
    EXPECT_EQ (test::AudioThreadProbe::locks(), 0);
    EXPECT_GT (fixture.engine.externalClockBpm.load(), 0.0);
    EXPECT_FALSE (fixture.clock.empty());
}

} // namespace mornaly
