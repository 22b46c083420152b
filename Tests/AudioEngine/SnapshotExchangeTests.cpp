#include <gtest/gtest.h>

#include "AudioEngine/SnapshotExchange.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace mornaly
{

/** Hands a plan over without the collect that publish() does first, as if many blocks ran between two timer ticks. */
template <typename Snapshot>
struct SnapshotExchangeTestAccess
{
    static void swapIntoPending (SnapshotExchange<Snapshot>& exchange, Snapshot* snapshot)
    {
        exchange.swapIntoPending (snapshot);
    }
};

namespace
{
    /** A plan stand-in that records which plans were deleted, and on which threads. */
    struct TrackedPlan
    {
        struct Log
        {
            std::mutex lock;
            std::vector<int> deleted;
            std::set<std::thread::id> deletingThreads;
        };

        TrackedPlan (int planId, Log& planLog) : id (planId), log (planLog) {}

        ~TrackedPlan()
        {
            const std::lock_guard<std::mutex> guard (log.lock);
            log.deleted.push_back (id);
            log.deletingThreads.insert (std::this_thread::get_id());
        }

        int id;
        Log& log;
    };
}

TEST (SnapshotExchange, APlanReplacedBeforeTheAudioThreadTookItIsDeletedUnrendered)
{
    TrackedPlan::Log log;

    {
        SnapshotExchange<TrackedPlan> exchange;
        EXPECT_EQ (exchange.acquire(), nullptr);

        exchange.publish (new TrackedPlan (1, log));
        exchange.publish (new TrackedPlan (2, log));
        EXPECT_EQ (log.deleted, std::vector<int> { 1 });

        auto* current = exchange.acquire();
        ASSERT_NE (current, nullptr);
        EXPECT_EQ (current->id, 2);
        EXPECT_EQ (exchange.acquire(), current);

        exchange.publish (nullptr);
        EXPECT_EQ (exchange.acquire(), current);

        // The plan the audio thread was using waits in the ring until the message thread collects it.
        exchange.publish (new TrackedPlan (3, log));
        EXPECT_EQ (exchange.acquire()->id, 3);
        EXPECT_EQ (log.deleted, std::vector<int> { 1 });
        EXPECT_EQ (exchange.getRetiredCount(), 1u);

        exchange.collect();
        EXPECT_EQ (log.deleted, (std::vector<int> { 1, 2 }));

        // A plan published but never taken goes with the exchange, after the current one.
        exchange.publish (new TrackedPlan (4, log));
    }

    EXPECT_EQ (log.deleted, (std::vector<int> { 1, 2, 4, 3 }));
}

TEST (SnapshotExchange, AFullRetireRingHoldsThirtyOnePlansAndNeverDeletesTheOverflow)
{
    TrackedPlan::Log log;
    std::unique_ptr<TrackedPlan> overflowed;

    {
        SnapshotExchange<TrackedPlan> exchange;
        using Access = SnapshotExchangeTestAccess<TrackedPlan>;

        // Plan 0 becomes current; plans 1..32 each retire their predecessor: 32 retirements, 31 slots.
        for (int id = 0; id <= 32; ++id)
        {
            Access::swapIntoPending (exchange, new TrackedPlan (id, log));
            exchange.acquire();
        }

        EXPECT_EQ (exchange.getRetiredCount(), 31u);
        EXPECT_EQ (exchange.getOverflowCount(), 1u);

        exchange.collect();
        ASSERT_EQ (log.deleted.size(), 31u);

        for (int id = 0; id < 31; ++id)
            EXPECT_EQ (log.deleted[(size_t) id], id);
    }

    // Plan 32 was current and goes with the exchange; plan 31 was neither retired nor deleted.
    EXPECT_EQ (log.deleted.size(), 32u);
    EXPECT_EQ (log.deleted.back(), 32);
    EXPECT_EQ (std::count (log.deleted.begin(), log.deleted.end(), 31), 0);
}

TEST (SnapshotExchange, PlansAreOnlyEverDeletedOnThePublishingThreadWhileAnAudioThreadRenders)
{
    TrackedPlan::Log log;
    constexpr int numPlans = 2000;
    std::atomic<bool> running { true };
    std::atomic<int> lastSeen { -1 };
    std::atomic<int> outOfOrder { 0 };

    {
        SnapshotExchange<TrackedPlan> exchange;

        std::thread audioThread ([&]
        {
            while (running.load())
            {
                if (auto* plan = exchange.acquire())
                {
                    // Touch the plan as a render would: it must still be alive, and plans only move forward.
                    const auto id = plan->id;
                    if (id < lastSeen.load())
                        outOfOrder.fetch_add (1);
                    lastSeen.store (id);
                }
            }
        });

        for (int id = 0; id < numPlans; ++id)
        {
            exchange.publish (new TrackedPlan (id, log));
            if (id % 64 == 0)
                exchange.collect();
            std::this_thread::yield();
        }

        running = false;
        audioThread.join();
        EXPECT_EQ (exchange.getOverflowCount(), 0u);
    }

    EXPECT_EQ (outOfOrder.load(), 0);
    EXPECT_EQ (log.deleted.size(), (size_t) numPlans);
    EXPECT_EQ (log.deletingThreads, std::set<std::thread::id> { std::this_thread::get_id() });
}

} // namespace mornaly
