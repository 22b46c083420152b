#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace mornaly
{

/*  Lock-free hand-over of immutable snapshots (render plans) from the message thread to the audio thread.

    Message thread: publish(), collect(), the destructor.
    Audio thread:   acquire() once per block.

    The exchange owns every object it holds: the pending one, the current one and the retired ones. Objects are created
    and deleted on the message thread only; one leaves the audio thread only through the retire ring, so it is never
    deleted while the audio thread may still use it. When the ring is full the object that should have been retired is
    kept nowhere and never deleted, rather than freed on the audio thread.
*/
template <typename Snapshot>
class SnapshotExchange
{
public:
    static constexpr uint32_t ringSize = 32;
    static constexpr uint32_t ringMask = ringSize - 1;

    SnapshotExchange() = default;

    /** Call only once the audio thread can no longer call acquire(). */
    ~SnapshotExchange()
    {
        delete pending.exchange (nullptr, std::memory_order_acq_rel);
        delete current;
        current = nullptr;
        collect();
    }

    /** Takes ownership; a null snapshot does nothing. A snapshot still pending from an earlier publish was never
        rendered and is deleted here.
    */
    void publish (Snapshot* snapshot)
    {
        if (snapshot == nullptr)
            return;

        collect();
        swapIntoPending (snapshot);
    }

    /** Audio thread: takes the pending snapshot, if any, and returns the one to render with (null before the first). */
    Snapshot* acquire() noexcept
    {
        if (auto* next = pending.exchange (nullptr, std::memory_order_acq_rel))
        {
            if (current != nullptr)
            {
                const auto write = writeIndex.load (std::memory_order_relaxed);
                const auto nextWrite = (write + 1) & ringMask;

                if (nextWrite != readIndex.load (std::memory_order_acquire))
                {
                    retired[write] = current;
                    writeIndex.store (nextWrite, std::memory_order_release);
                }
                else
                {
                    overflows.fetch_add (1, std::memory_order_relaxed);
                }
            }

            current = next;
        }

        return current;
    }

    /** Message thread: deletes every retired snapshot, oldest first. */
    void collect()
    {
        auto read = readIndex.load (std::memory_order_relaxed);
        const auto write = writeIndex.load (std::memory_order_acquire);

        while (read != write)
        {
            delete retired[read];
            retired[read] = nullptr;
            read = (read + 1) & ringMask;
            readIndex.store (read, std::memory_order_release);
        }
    }

    /** How many snapshots found the retire ring full and were left undeleted. */
    uint32_t getOverflowCount() const noexcept { return overflows.load (std::memory_order_relaxed); }

    /** Number of snapshots waiting in the retire ring; message thread. */
    uint32_t getRetiredCount() const noexcept
    {
        return (writeIndex.load (std::memory_order_acquire) - readIndex.load (std::memory_order_relaxed)) & ringMask;
    }

private:
    template <typename> friend struct SnapshotExchangeTestAccess;

    void swapIntoPending (Snapshot* snapshot)
    {
        delete pending.exchange (snapshot, std::memory_order_acq_rel);
    }

    std::atomic<Snapshot*> pending { nullptr };
    Snapshot* current = nullptr;

    std::array<Snapshot*, ringSize> retired {};
    std::atomic<uint32_t> writeIndex { 0 };
    std::atomic<uint32_t> readIndex { 0 };
    std::atomic<uint32_t> overflows { 0 };

    SnapshotExchange (const SnapshotExchange&) = delete;
    SnapshotExchange& operator= (const SnapshotExchange&) = delete;
};

} // namespace mornaly
