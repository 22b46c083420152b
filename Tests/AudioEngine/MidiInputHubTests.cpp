/*
 * Tests the way of a MIDI message from a device or the on-screen keyboard into the audio block.
 * The hub stamps what arrives and queues it in a ring; the next audio callback drains the ring
 * into engine.midiInputBlock and places each message by its distance from the previous block's
 * start, so it sounds about one block after it came. All but the last test move a static clock by
 * hand, which is why the time is set before messages arrive and before a block runs. The last one
 * uses real threads to look for losses and repeats.
 */
#include <gtest/gtest.h>

#include "Support/AudioThreadProbe.h"
#include "Support/EngineHarness.h"
#include "Support/ManualClock.h"

#include <thread>

namespace mornaly
{
namespace
{
    using test::CallbackBuffers;
    using test::ManualClock;

    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;

    // An engine at 48 kHz whose steady clock the test moves, driven with blocks of 512 samples.
    struct InputFixture
    {
        InputFixture()
        {
            engine.sampleRate = rate;
            engine.setSteadyClock (&ManualClock::steady);
        }

        // A message from a device, arriving `samplesAfter` samples after `from` (seconds on the steady clock).
        void arrive (double from, double samplesAfter, std::initializer_list<int> bytes)
        {
            // The clock is set before the call because the hub stamps the message by the steady
            // clock as it comes in, not by a time carried in the message.
            ManualClock::setSeconds (from + samplesAfter / rate);
            juce::uint8 data[8] {};
            int size = 0;

            for (auto byte : bytes)
                data[size++] = (juce::uint8) byte;

            engine.midiInputHub.handleIncomingMidiMessage (nullptr, juce::MidiMessage (data, size));
        }

        void blockAt (double seconds, int n = blockSize)
        {
            ManualClock::setSeconds (seconds);
            buffers.run (engine, n);
        }

        std::vector<std::pair<int, int>> offsetsAndNotes() const
        {
            std::vector<std::pair<int, int>> result;
            for (const auto& event : engine.midiInputBlock)
                result.emplace_back (event.offset, event.bytes[1]);
            return result;
        }

        AudioEngine engine;
        CallbackBuffers buffers { 0, 2, blockSize };
    };

    MidiEvent event (const std::vector<int>& bytes, int offset = 0)
    {
        MidiEvent result;
        result.offset = offset;
        for (auto byte : bytes)
            result.bytes[result.size++] = (uint8_t) byte;
        return result;
    }

    // Compares all three bytes even when size is smaller, so the unused ones must be equal too: a
    // one-byte clock tick needs its other two left at their initial values.
    bool sameEvent (const MidiEvent& a, const MidiEvent& b)
    {
        return a.offset == b.offset && a.size == b.size && a.bytes[0] == b.bytes[0] && a.bytes[1] == b.bytes[1]
            && a.bytes[2] == b.bytes[2];
    }
}

//======================================================================================================================
TEST (MidiInputHub, MessagesLandAtTheirDistanceFromThePreviousBlocksStartTruncatedAndClampedToTheBlock)
{
    InputFixture fixture;
    const double previous = 10.0, current = previous + blockSize / rate;
    fixture.blockAt (previous);

    // {samples after the previous block's start, expected offset}; the note number names the message.
    const std::vector<std::pair<double, int>> cases {
        { -40.0, 0 },     // stamped before the previous block began
        { 0.0, 0 },
        { 59.7, 59 },
        { 300.2, 300 },
        { 510.99, 510 },
        { 511.01, 511 },
        { 700.0, 511 },   // more than a block old by the time this block starts
    };

    // The stamps are given in rising order, so events with equal offsets, such as the two at 0 and
    // the two at 511, are expected in arrival order.
    for (size_t i = 0; i < cases.size(); ++i)
        fixture.arrive (previous, cases[i].first, { 0x90, (int) i, 100 });

    // -1 tells a plan that never ran from one that saw no events.
    int seenByPlan = -1;
    fixture.engine.planExchange.publish (new test::FunctionPlan ([&] (const ProcessContext& context)
    {
        seenByPlan = context.midiIn->count;
    }));

    fixture.blockAt (current);

    std::vector<std::pair<int, int>> expected;
    for (size_t i = 0; i < cases.size(); ++i)
        expected.emplace_back (cases[i].second, (int) i);

    EXPECT_EQ (fixture.offsetsAndNotes(), expected);
    EXPECT_EQ (seenByPlan, (int) cases.size());

    // Drained: the next block is empty.
    fixture.blockAt (current + blockSize / rate);
    EXPECT_EQ (fixture.engine.midiInputBlock.count, 0);
}

TEST (MidiInputHub, TwoMessagesOneMillisecondApartLand47Or48SamplesApart)
{
    InputFixture fixture;
    double blockStart = 50.0;
    fixture.blockAt (blockStart);

    for (int phase = 0; phase < 100; ++phase)
    {
        // The largest is 0.37 * 99 + 0.123 = 36.753; with 48 more it stays far below 511, so
        // neither offset is clamped.
        const auto first = 0.37 * phase + 0.123;   // samples after the block start, up to about 37
        ManualClock::setSeconds (blockStart + first / rate);
        fixture.engine.midiInputHub.handleIncomingMidiMessage (nullptr, juce::MidiMessage (0x90, 60, 100));
        // 1 ms is 48 samples. Both offsets are truncated, so 0.123 and 48.123 give 0 and 48;
        // allowing 47 leaves room for a rounding error just below a whole sample. The nanoseconds
        // are added as an integer, so the step itself is exact.
        ManualClock::nanos += 1'000'000;
        fixture.engine.midiInputHub.handleIncomingMidiMessage (nullptr, juce::MidiMessage (0x80, 60, 0));

        blockStart += blockSize / rate;
        fixture.blockAt (blockStart);

        ASSERT_EQ (fixture.engine.midiInputBlock.count, 2);
        const auto spacing = fixture.engine.midiInputBlock.events[1].offset - fixture.engine.midiInputBlock.events[0].offset;
        EXPECT_TRUE (spacing == 47 || spacing == 48) << "spacing " << spacing << " at phase " << phase;
    }
}

TEST (MidiInputHub, EverythingLandsAtZeroAfterADeviceStartAndAnEmptyBlockTakesNothing)
{
    test::FakeDeviceSpec spec;
    spec.sampleRates = { rate };
    spec.defaultBufferSize = blockSize;
    test::FakeDeviceEngine fixture (spec);
    fixture.engine.setSteadyClock (&ManualClock::steady);
    auto& hub = fixture.engine.midiInputHub;

    auto arriveAt = [&] (double seconds, int note)
    {
        ManualClock::setSeconds (seconds);
        hub.handleIncomingMidiMessage (nullptr, juce::MidiMessage (0x90, note, 100));
    };

    auto renderAt = [&] (double seconds)
    {
        ManualClock::setSeconds (seconds);
        ASSERT_TRUE (fixture.device()->render (1));
    };

    ASSERT_EQ (fixture.initialise(), "");
    const auto block = blockSize / rate;

    // The very first block has no previous start to measure from.
    arriveAt (1.0, 1);
    renderAt (1.0 + 100 / rate);
    ASSERT_EQ (fixture.engine.midiInputBlock.count, 1);
    // Measured from a clock reading of 0, the message would lie a second, or 48000 samples, into
    // the block and be clamped to 511. An offset of 0 shows that no previous start was used.
    EXPECT_EQ (fixture.engine.midiInputBlock.events[0].offset, 0);

    arriveAt (1.0 + 300 / rate, 2);
    renderAt (1.0 + 100 / rate + block);
    ASSERT_EQ (fixture.engine.midiInputBlock.count, 1);
    EXPECT_EQ (fixture.engine.midiInputBlock.events[0].offset, 200);

    // A block of no samples leaves the message for the next block, which still measures from the empty block.
    arriveAt (2.0, 3);
    // The clock goes back so that the empty block starts 10.5 samples before the message; measured
    // from there, the offset is truncated to 10. Measured from the block before, about a second
    // earlier, it would be clamped to 511.
    ManualClock::setSeconds (2.0 - 10.5 / rate);
    CallbackBuffers (0, 2, 1).run (fixture.engine, 0);
    EXPECT_EQ (fixture.engine.midiInputBlock.count, 0);
    renderAt (2.0 - 10.5 / rate + block);
    ASSERT_EQ (fixture.engine.midiInputBlock.count, 1);
    EXPECT_EQ (fixture.engine.midiInputBlock.events[0].offset, 10);

    // A restarted device measures from nothing again.
    fixture.engine.deviceManager.closeAudioDevice();
    fixture.engine.deviceManager.restartLastAudioDevice();
    ASSERT_NE (fixture.device(), nullptr);
    arriveAt (3.0, 4);
    renderAt (3.0 + 100 / rate);
    ASSERT_EQ (fixture.engine.midiInputBlock.count, 1);
    // Measured from the last start before the restart, near 2.0, this would be 511.
    EXPECT_EQ (fixture.engine.midiInputBlock.events[0].offset, 0);
}

TEST (MidiInputHub, OnlyShortMessagesOtherThanActiveSensingAreTakenIn)
{
    InputFixture fixture;
    fixture.blockAt (1.0);
    auto& hub = fixture.engine.midiInputHub;

    const juce::uint8 sysex[] { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 };
    const juce::uint8 shortSysex[] { 0xf0, 0xf7 };

    // Length and the active sensing byte decide, not the kind of message: a SysEx of six bytes is
    // refused, one of two bytes is taken.
    const std::vector<std::pair<juce::MidiMessage, bool>> cases {
        { juce::MidiMessage (0xfe), false },                         // active sensing
        { juce::MidiMessage (sysex, (int) sizeof (sysex)), false },
        { juce::MidiMessage (0xf8), true },                          // clock tick, one byte
        { juce::MidiMessage (0xc3, 0x05), true },                    // program change, two bytes
        { juce::MidiMessage (0x90, 60, 100), true },
        { juce::MidiMessage (0xb0, 7, 64), true },
        { juce::MidiMessage (shortSysex, (int) sizeof (shortSysex)), true },   // as short as a note: let through
    };

    std::vector<MidiEvent> expected;

    for (const auto& [message, accepted] : cases)
    {
        // The clock still stands at the previous block's start, so the messages get offset 0, like
        // the entries built below, and keep their arrival order.
        hub.handleIncomingMidiMessage (nullptr, message);

        if (accepted)
        {
            MidiEvent entry;
            entry.size = (uint8_t) message.getRawDataSize();
            for (int i = 0; i < entry.size; ++i)
                entry.bytes[i] = message.getRawData()[i];
            expected.push_back (entry);
        }
    }

    fixture.blockAt (1.0 + blockSize / rate);

    EXPECT_EQ (hub.receivedCount.load(), (int) expected.size());
    ASSERT_EQ (fixture.engine.midiInputBlock.count, (int) expected.size());

    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE (sameEvent (fixture.engine.midiInputBlock.events[i], expected[i])) << "message " << i;
}

TEST (MidiInputHub, AFullRingAndAFullBlockLoseTheMessagesThatDoNotFit)
{
    InputFixture fixture;
    fixture.blockAt (1.0);
    auto& hub = fixture.engine.midiInputHub;

    // 8192 messages while the audio thread is away: the ring keeps 8191.
    ManualClock::setSeconds (1.001);
    // The number i is spread over the bytes in 7-bit parts, since MIDI data bytes stop at 127:
    // 1000 becomes 7 and 104, and (7 << 7) | 104 is 1000 again. Below 8192 the part added to the
    // status byte is 0.
    for (int i = 0; i < (int) MidiInputHub::ringSize; ++i)
        hub.handleIncomingMidiMessage (nullptr, juce::MidiMessage (0xb0 | (i >> 14), (i >> 7) & 0x7f, i & 0x7f));

    EXPECT_EQ (hub.receivedCount.load(), (int) MidiInputHub::ringSize - 1);

    // The block takes the oldest 1024; the rest of the ring is drained and lost.
    fixture.blockAt (1.0 + blockSize / rate);
    ASSERT_EQ (fixture.engine.midiInputBlock.count, MidiEventBlock::capacity);

    // Finding the numbers 0 to 1023 in order shows that the block kept the oldest messages, so the
    // other 7167 of the 8191 are the ones lost.
    for (int i = 0; i < MidiEventBlock::capacity; ++i)
    {
        const auto& got = fixture.engine.midiInputBlock.events[i];
        ASSERT_EQ ((got.bytes[1] << 7) | got.bytes[2], i);
    }

    fixture.blockAt (1.0 + 2 * blockSize / rate);
    EXPECT_EQ (fixture.engine.midiInputBlock.count, 0);

    // Room again.
    hub.handleIncomingMidiMessage (nullptr, juce::MidiMessage (0x90, 1, 1));
    fixture.blockAt (1.0 + 3 * blockSize / rate);
    EXPECT_EQ (fixture.engine.midiInputBlock.count, 1);
    // 8191 from the burst plus this one; the message that the full ring refused was never counted.
    EXPECT_EQ (hub.receivedCount.load(), (int) MidiInputHub::ringSize);
}

TEST (MidiInputHub, TheOnScreenKeyboardSendsNotesWithVelocitiesAsMidiBytes)
{
    InputFixture fixture;
    fixture.blockAt (1.0);
    auto& hub = fixture.engine.midiInputHub;
    auto& keyboard = hub.keyboardState;

    struct Case { std::function<void()> play; std::vector<int> bytes; };
    // The order matters for the note-offs, as JUCE's keyboard state reports one only for a note
    // that is held. Velocities are scaled by 127 and rounded: 0.004 gives 0.508, so 1. MIDI reads
    // a note-on with velocity 0 as a note-off, so 0 is raised to 1 there, while a note-off may
    // carry 0. Note 200 keeps its low 7 bits, which are 72, and channel 17 wraps round to channel
    // 1.
    const std::vector<Case> cases {
        { [&] { keyboard.noteOn (1, 60, 0.004f); },  { 0x90, 60, 1 } },     // a note-on never carries velocity 0
        { [&] { keyboard.noteOn (1, 61, 0.0f); },    { 0x90, 61, 1 } },
        { [&] { keyboard.noteOn (1, 62, 0.5f); },    { 0x90, 62, 64 } },    // 63.5 rounds up
        { [&] { keyboard.noteOn (16, 108, 1.0f); },  { 0x9f, 108, 127 } },
        { [&] { keyboard.noteOff (1, 60, 0.0f); },   { 0x80, 60, 0 } },
        { [&] { keyboard.noteOff (16, 108, 0.5f); }, { 0x8f, 108, 64 } },
        { [&] { keyboard.noteOff (1, 62, 1.0f); },   { 0x80, 62, 127 } },
        // Out-of-range input from a caller other than the keyboard component still makes valid bytes.
        { [&] { hub.handleNoteOn (&keyboard, 17, 200, 1.5f); },   { 0x90, 72, 127 } },
        { [&] { hub.handleNoteOff (&keyboard, 2, 24, -0.25f); },  { 0x81, 24, 0 } },
        { [&] { hub.handleNoteOff (&keyboard, 3, 24, 2.0f); },    { 0x82, 24, 127 } },
    };

    for (const auto& c : cases)
        c.play();

    fixture.blockAt (1.0 + blockSize / rate);
    ASSERT_EQ (fixture.engine.midiInputBlock.count, (int) cases.size());
    EXPECT_EQ (hub.receivedCount.load(), (int) cases.size());

    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE (sameEvent (fixture.engine.midiInputBlock.events[i], event (cases[i].bytes))) << "case " << i;
}

TEST (MidiInputHub, TwoProducerThreadsAndTheAudioThreadLoseAndDuplicateNothing)
{
    AudioEngine engine;
    engine.sampleRate = rate;
    CallbackBuffers buffers (0, 2, 64);
    auto& hub = engine.midiInputHub;

    // The two data bytes used below can hold 16384 numbers, so each of a producer's 6000 messages
    // has a number of its own.
    constexpr int perProducer = 6000;
    std::atomic<int> consumed { 0 };
    std::atomic<int> produced[2] {};
    std::atomic<bool> gaveUp { false };

    // Each producer keeps fewer than 1024 messages outstanding between them, so a block can never overflow and any
    // loss or repeat is the ring's fault.
    auto produce = [&] (int producer)
    {
        for (int sequence = 0; sequence < perProducer; ++sequence)
        {
            // Both threads may pass this check at once, so slightly more than 400 messages can be
            // outstanding, still far below 1024. gaveUp lets them leave the wait once the main
            // loop has stopped consuming; otherwise the joins below could hang.
            while (produced[0].load() + produced[1].load() - consumed.load() > 400 && ! gaveUp.load())
                std::this_thread::yield();

            hub.handleIncomingMidiMessage (nullptr, juce::MidiMessage (0x90 + producer, sequence >> 7, sequence & 0x7f));
            produced[producer].fetch_add (1);
        }
    };

    buffers.run (engine, 64);
    test::AudioThreadProbe::reset();

    std::thread first (produce, 0), second (produce, 1);
    int next[2] { 0, 0 };
    int faults = 0;
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;

    // The deadline ends the loop when messages are lost, since consumed would then never reach
    // 12000.
    while (consumed.load() < 2 * perProducer && juce::Time::getMillisecondCounter() < deadline)
    {
        {
            const test::AudioThreadProbe::Scope audioThread;
            buffers.run (engine, 64);
        }

        for (const auto& got : engine.midiInputBlock)
        {
            const auto producer = got.bytes[0] - 0x90;
            const auto sequence = (got.bytes[1] << 7) | got.bytes[2];

            // next does not advance on a fault, so after one lost message the later ones from that
            // producer are faults too.
            if (producer < 0 || producer > 1 || sequence != next[producer])
                ++faults;
            else
                ++next[producer];
        }

        consumed.fetch_add (engine.midiInputBlock.count);
    }

    gaveUp = true;
    first.join();
    second.join();

    EXPECT_EQ (faults, 0);
    EXPECT_EQ (next[0], perProducer);
    EXPECT_EQ (next[1], perProducer);
    EXPECT_EQ (hub.receivedCount.load(), 2 * perProducer);
    EXPECT_EQ (test::AudioThreadProbe::allocations(), 0);
    EXPECT_EQ (test::AudioThreadProbe::locks(), 0);
}

} // namespace mornaly
