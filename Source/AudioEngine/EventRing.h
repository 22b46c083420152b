#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace mornaly
{

/*  A fixed ring of entries between one producer and one consumer, lock-free on both sides. Several producers may
    share it when they serialise their pushes themselves (the MIDI input hub does so with a mutex); the consumer never
    takes that lock. The storage is allocated once, at construction, so neither side ever allocates.

    One slot always stays empty, so a ring of Size slots holds at most Size - 1 entries.
*/
template <typename Entry, uint32_t Size>
class EventRing final
{
public:
    static_assert (Size >= 2 && (Size & (Size - 1)) == 0, "the ring size must be a power of two");

    static constexpr uint32_t capacity = Size - 1;

    EventRing() : slots (new Entry[Size]()) {}

    /** Producer side. Returns false, and changes nothing, when the ring is full. */
    bool push (const Entry& entry) noexcept
    {
        const auto write = writeIndex.load (std::memory_order_relaxed);
        const auto next = (write + 1) & mask;

        if (next == readIndex.load (std::memory_order_acquire))
            return false;

        slots[write] = entry;
        writeIndex.store (next, std::memory_order_release);
        return true;
    }

    /** Consumer side. Returns false when the ring is empty. */
    bool pop (Entry& entry) noexcept
    {
        const auto read = readIndex.load (std::memory_order_relaxed);

        if (read == writeIndex.load (std::memory_order_acquire))
            return false;

        entry = slots[read];
        readIndex.store ((read + 1) & mask, std::memory_order_release);
        return true;
    }

private:
    static constexpr uint32_t mask = Size - 1;

    std::unique_ptr<Entry[]> slots;

    // On separate cache lines: each index is written by one side and only read by the other.
    alignas (64) std::atomic<uint32_t> writeIndex { 0 };
    alignas (64) std::atomic<uint32_t> readIndex { 0 };

    EventRing (const EventRing&) = delete;
    EventRing& operator= (const EventRing&) = delete;
};

} // namespace mornaly
