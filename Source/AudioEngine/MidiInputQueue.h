#pragma once

#include "EventRing.h"
#include "MidiEventBlock.h"

#include <cstdint>
#include <mutex>

namespace mornaly
{

/*  The part of the MIDI input hub that crosses threads: time-stamped messages from any number of producers (MIDI
    input threads, the on-screen keyboard) into one ring, and the audio thread's drain of that ring into a block, each
    message at the sample offset that keeps its distance from the previous block's start (a fixed latency of one
    block). Standard C++ only, so that it is also built and tested under ThreadSanitizer.

    Producers:      push(), serialised by a mutex that the audio thread never takes.
    Audio thread:   readBlock(); resetTiming() when a device starts, while it is not calling back.
*/
class MidiInputQueue final
{
public:
    struct TimedMessage
    {
        double arrival = 0.0;   // steady-clock seconds
        MidiEvent event;        // offset 0; bytes beyond the size 0
    };

    static constexpr uint32_t ringSize = 8192;

    /** Any producer thread: queues one message of 1 to 3 bytes. False when the ring is full (the message is lost). */
    bool push (const uint8_t* bytes, int size, double arrivalSeconds)
    {
        TimedMessage entry;
        entry.arrival = arrivalSeconds;
        entry.event.size = (uint8_t) size;

        for (int i = 0; i < size && i < 3; ++i)
            entry.event.bytes[i] = bytes[i];

        const std::lock_guard<std::mutex> lock (producerMutex);
        return ring.push (entry);
    }

    /** Audio thread: moves everything in the ring into `block` (already cleared by the caller), with offsets measured
        from the previous block's start. Nothing is taken when numSamples is 0. `blockStart` is this block's start on
        the steady clock, in seconds.
    */
    void readBlock (MidiEventBlock& block, int numSamples, double sampleRate, double blockStart) noexcept
    {
        if (numSamples > 0)
        {
            const auto timed = sampleRate > 0.0 && lastBlockStartValid;
            const auto last = numSamples - 1;
            TimedMessage entry;

            while (ring.pop (entry))
            {
                auto offset = 0;

                if (timed)
                {
                    const auto x = (entry.arrival - lastBlockStart) * sampleRate;
                    offset = x <= 0.0 ? 0 : (x >= (double) last ? last : (int) x);
                }

                entry.event.offset = offset;
                block.add (entry.event);   // a full block loses the message
            }
        }

        lastBlockStart = blockStart;
        lastBlockStartValid = true;
    }

    /** After a device start the next block places every message at offset 0. */
    void resetTiming() noexcept { lastBlockStartValid = false; }

private:
    EventRing<TimedMessage, ringSize> ring;
    std::mutex producerMutex;

    double lastBlockStart = 0.0;
    bool lastBlockStartValid = false;
};

} // namespace mornaly
