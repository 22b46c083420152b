// Standard C++ only: this file is also built on its own under ThreadSanitizer (see Tests/CMakeLists.txt).

#include <gtest/gtest.h>

#include "AudioEngine/MidiInputQueue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace mornaly
{

// The MIDI input hub's producers and its audio thread, each on a thread of its own as on a running system: two input
// threads push time-stamped messages while the audio thread drains blocks. Nothing may be lost, repeated, reordered
// within one producer or torn, and every offset must lie inside its block.
TEST (MidiInputQueue, TwoProducerThreadsAndTheAudioThreadLoseAndDuplicateNothing)
{
    constexpr int perProducer = 20000;
    constexpr int blockSize = 64;
    constexpr double rate = 48000.0;

    // A MidiEventBlock is 8 KB: kept off the audio thread's stack, as the engine keeps its own.
    auto queue = std::make_unique<MidiInputQueue>();
    auto block = std::make_unique<MidiEventBlock>();
    std::atomic<int> consumed { 0 };
    std::atomic<int> produced[2] {};
    std::atomic<bool> stop { false };
    std::atomic<int> refused { 0 };

    // Each producer keeps fewer than 1024 messages outstanding between them, so a block never overflows and any loss
    // or repeat is the queue's fault.
    auto produce = [&] (int producer)
    {
        for (int sequence = 0; sequence < perProducer && ! stop.load(); ++sequence)
        {
            while (produced[0].load() + produced[1].load() - consumed.load() > 400 && ! stop.load())
                std::this_thread::yield();

            const uint8_t bytes[] { (uint8_t) (0x90 + producer), (uint8_t) (sequence >> 7), (uint8_t) (sequence & 0x7f) };

            if (! queue->push (bytes, 3, sequence * 1.0e-6))
                refused.fetch_add (1);

            produced[producer].fetch_add (1);
        }
    };

    int next[2] { 0, 0 };
    int faults = 0, blocks = 0;

    std::thread audio ([&]
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);

        while (consumed.load() < 2 * perProducer && std::chrono::steady_clock::now() < deadline)
        {
            block->clear();
            queue->readBlock (*block, blockSize, rate, blocks * blockSize / rate);
            ++blocks;

            for (const auto& got : *block)
            {
                const auto producer = got.bytes[0] - 0x90;
                const auto sequence = (got.bytes[1] << 7) | got.bytes[2];

                if (producer < 0 || producer > 1 || sequence != next[producer] || got.size != 3
                    || got.offset < 0 || got.offset >= blockSize)
                    ++faults;
                else
                    ++next[producer];
            }

            consumed.fetch_add (block->count);

            if (block->count == 0)
                std::this_thread::yield();
        }

        stop = true;
    });

    std::thread first (produce, 0), second (produce, 1);
    first.join();
    second.join();
    audio.join();

    EXPECT_EQ (refused.load(), 0);
    EXPECT_EQ (faults, 0);
    EXPECT_EQ (next[0], perProducer);
    EXPECT_EQ (next[1], perProducer);
}

} // namespace mornaly
