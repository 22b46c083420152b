// Standard C++ only: this file is also built on its own under ThreadSanitizer (see Tests/CMakeLists.txt).

#include <gtest/gtest.h>

#include "AudioEngine/EventRing.h"
#include "AudioEngine/MidiEventBlock.h"

#include <mutex>
#include <thread>
#include <vector>

namespace mornaly
{
namespace
{
    // The entry the MIDI rings carry: a time stamp and the eight bytes of an event. The payload repeats the sequence
    // number in every field, so a torn or stale read shows as a mismatch.
    struct Entry
    {
        double time = 0.0;
        MidiEvent event;
    };

    Entry makeEntry (int producer, int sequence)
    {
        Entry entry;
        entry.time = sequence * 0.5;
        entry.event.offset = sequence;
        entry.event.size = 3;
        entry.event.bytes[0] = (uint8_t) (0x90 + producer);
        entry.event.bytes[1] = (uint8_t) ((sequence >> 7) & 0x7f);
        entry.event.bytes[2] = (uint8_t) (sequence & 0x7f);
        return entry;
    }

    bool isIntact (const Entry& entry)
    {
        const auto sequence = entry.event.offset;
        return entry.time == sequence * 0.5 && entry.event.size == 3
            && entry.event.bytes[1] == ((sequence >> 7) & 0x7f) && entry.event.bytes[2] == (sequence & 0x7f);
    }

    // Consumes until `total` entries arrived; checks that each producer's entries come whole, once and in order.
    void consume (EventRing<Entry, 8192>& ring, int producers, int total, std::vector<int>& nextExpected, int& faults)
    {
        nextExpected.assign ((size_t) producers, 0);
        faults = 0;
        Entry entry;

        for (int received = 0; received < total;)
        {
            if (! ring.pop (entry))
            {
                std::this_thread::yield();
                continue;
            }

            const auto producer = entry.event.bytes[0] - 0x90;

            if (producer < 0 || producer >= producers || ! isIntact (entry)
                || entry.event.offset != nextExpected[(size_t) producer])
                ++faults;
            else
                ++nextExpected[(size_t) producer];

            ++received;
        }
    }
}

TEST (EventRing, HoldsOneEntryLessThanItsSizeAndKeepsOrderAcrossTheWrap)
{
    EventRing<int, 8> ring;
    static_assert (EventRing<int, 8>::capacity == 7);

    int value = -1;
    EXPECT_FALSE (ring.pop (value));

    // Several laps, so that the indices wrap while the ring is full and while it is empty.
    int next = 0, expected = 0;

    for (int lap = 0; lap < 5; ++lap)
    {
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE (ring.push (next++));

        EXPECT_FALSE (ring.push (999)) << "a full ring must refuse without overwriting";

        for (int i = 0; i < 3 + lap % 4; ++i)
        {
            ASSERT_TRUE (ring.pop (value));
            ASSERT_EQ (value, expected++);
        }

        while (ring.pop (value))
            ASSERT_EQ (value, expected++);
    }

    EXPECT_EQ (expected, next);
}

TEST (EventRing, OneProducerAndOneConsumerLoseNothingAndTearNothing)
{
    EventRing<Entry, 8192> ring;
    constexpr int total = 200000;

    std::thread producer ([&ring]
    {
        // Retries on a full ring: every entry must arrive exactly once whatever the consumer's pace.
        for (int sequence = 0; sequence < total; ++sequence)
            while (! ring.push (makeEntry (0, sequence)))
                std::this_thread::yield();
    });

    std::vector<int> nextExpected;
    int faults = 0;
    consume (ring, 1, total, nextExpected, faults);
    producer.join();

    EXPECT_EQ (faults, 0);
    EXPECT_EQ (nextExpected[0], total);

    Entry left;
    EXPECT_FALSE (ring.pop (left));
}

TEST (EventRing, TwoProducersSerialisedByAMutexAndALockFreeConsumerLoseAndDuplicateNothing)
{
    // The MIDI input hub's arrangement: device threads and the message thread push under one mutex, the audio thread
    // pops without it.
    EventRing<Entry, 8192> ring;
    std::mutex producerMutex;
    constexpr int perProducer = 100000;

    auto produce = [&] (int producer)
    {
        for (int sequence = 0; sequence < perProducer; ++sequence)
        {
            for (;;)
            {
                bool accepted = false;

                {
                    const std::lock_guard<std::mutex> lock (producerMutex);
                    accepted = ring.push (makeEntry (producer, sequence));
                }

                if (accepted)
                    break;

                std::this_thread::yield();
            }
        }
    };

    std::thread first (produce, 0), second (produce, 1);

    std::vector<int> nextExpected;
    int faults = 0;
    consume (ring, 2, 2 * perProducer, nextExpected, faults);
    first.join();
    second.join();

    EXPECT_EQ (faults, 0);
    EXPECT_EQ (nextExpected, (std::vector<int> { perProducer, perProducer }));
}

} // namespace mornaly
