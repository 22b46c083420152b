#include <gtest/gtest.h>

#include "AudioEngine/SharedTimer.h"
#include "Support/ManualClock.h"
#include "Support/MessageLoop.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace mornaly
{
namespace
{
    using test::ManualClock;
    using Clock = SharedTimer::Clock;

    /** A timer that notes the clock's time at each of its ticks and runs what a test gives it. */
    struct NotingTimer final : SharedTimer
    {
        explicit NotingTimer (std::function<double()> timeNow) : now (std::move (timeNow)) {}
        ~NotingTimer() override { stopTimer(); }

        void timerCallback() override
        {
            ticks.push_back (now());

            if (onTick)
                onTick();
        }

        std::function<double()> now;
        std::vector<double> ticks;
        std::function<void()> onTick;
    };

    double realMilliseconds() { return juce::Time::getMillisecondCounterHiRes(); }
    double manualMilliseconds() { return ManualClock::milliseconds.load(); }

    /** The shared clock on the hand-moved counter from time 0, for a test's lifetime. */
    struct ManualTimeClock
    {
        ManualTimeClock()
        {
            ManualClock::milliseconds = 0.0;
            clock->setTimeSource (&ManualClock::counter);
            clock->setOrigin (0.0);
        }

        ~ManualTimeClock()
        {
            clock->setTimeSource (&highResolutionMilliseconds);
            clock->setOrigin (highResolutionMilliseconds());
        }

        /** Frames every `periodMs` of hand-moved time, up to `untilMs`. */
        void framesEvery (double periodMs, double untilMs)
        {
            for (auto t = ManualClock::milliseconds.load() + periodMs; t <= untilMs + 0.001; t += periodMs)
            {
                ManualClock::milliseconds = t;
                clock->frame();
            }
        }

        juce::SharedResourcePointer<Clock> clock;
    };

    /** How many distinct moments a set of timers ticked at: the wake-ups they cost together. */
    size_t distinctMoments (const std::vector<const NotingTimer*>& timers, double within)
    {
        std::vector<double> all;

        for (const auto* timer : timers)
            all.insert (all.end(), timer->ticks.begin(), timer->ticks.end());

        std::sort (all.begin(), all.end());
        size_t moments = 0;

        for (size_t i = 0; i < all.size(); ++i)
            if (i == 0 || all[i] - all[i - 1] > within)
                ++moments;

        return moments;
    }
}

//======================================================================================================================
TEST (SharedTimer, TimersOfDifferingRatesKeepTheirRatesAndTickTogetherOnSharedMultiples)
{
    // Over one second of frames, each timer ticks at its own rate, and all of them at no more moments than the
    // fastest alone: each rate here divides 60 Hz, so every tick falls on one of the 60 Hz timer's.
    for (const double framePeriod : { 1.0, 10.0 })
    {
        SCOPED_TRACE ("frames every " + std::to_string (framePeriod) + " ms");
        ManualTimeClock time;
        std::vector<std::unique_ptr<NotingTimer>> timers;
        const std::vector<int> rates { 60, 30, 20, 10, 1 };

        for (const auto rate : rates)
        {
            timers.push_back (std::make_unique<NotingTimer> (&manualMilliseconds));
            timers.back()->startTimerHz (rate);
        }

        time.framesEvery (framePeriod, 1000.0);

        for (size_t i = 0; i < rates.size(); ++i)
            EXPECT_EQ (timers[i]->ticks.size(), (size_t) rates[i]) << rates[i] << " Hz";

        EXPECT_EQ (distinctMoments ({ timers[0].get(), timers[1].get(), timers[2].get(), timers[3].get(),
                                      timers[4].get() }, 0.0), 60u);
    }
}

TEST (SharedTimer, TheClockRunsOnlyWhileATimerDoesAndWakesOnlyWhenOneIsDue)
{
    juce::SharedResourcePointer<Clock> clock;
    EXPECT_EQ (clock->getOwnTimerInterval(), 0);

    NotingTimer a (&realMilliseconds), b (&realMilliseconds), c (&realMilliseconds);
    a.startTimerHz (30);
    b.startTimerHz (20);
    c.startTimerHz (10);
    EXPECT_GT (clock->getOwnTimerInterval(), 0);

    test::pumpMessagesFor (1000);
    a.stopTimer();
    b.stopTimer();
    c.stopTimer();
    EXPECT_EQ (clock->getOwnTimerInterval(), 0);

    // About 30, 20 and 10 ticks; a loaded machine may lose some.
    EXPECT_GE (a.ticks.size(), 15u);
    EXPECT_GE (b.ticks.size(), 10u);
    EXPECT_GE (c.ticks.size(), 5u);
    EXPECT_LE (a.ticks.size(), 31u);

    // The 20 and 10 Hz ticks fall on 30 Hz ones where their multiples meet: about 40 moments in the second, where
    // three juce::Timers would have woken the program about 60 times.
    EXPECT_LE (distinctMoments ({ &a, &b, &c }, 1.0), 45u);

    const auto ticks = a.ticks.size();
    test::pumpMessagesFor (100);
    EXPECT_EQ (a.ticks.size(), ticks);
}

TEST (SharedTimer, FramesDriveTheTimersAndWhenTheyStopTheClocksOwnTimerTakesOverWithinASecond)
{
    juce::SharedResourcePointer<Clock> clock;
    NotingTimer timer (&realMilliseconds);
    timer.startTimerHz (30);

    // A window's frames at 100 Hz for 300 ms: they run the timer; the clock's own timer only watches for them.
    const auto framesEnd = realMilliseconds() + 300.0;

    while (realMilliseconds() < framesEnd)
    {
        clock->frame();
        test::pumpMessagesFor (10);
    }

    EXPECT_TRUE (clock->isDrivenByFrames());
    EXPECT_EQ (clock->getOwnTimerInterval(), Clock::frameWatchMs);
    EXPECT_GE (timer.ticks.size(), 4u);

    // No more frames: the timer goes on.
    test::pumpMessagesFor (Clock::frameWatchMs + 500);
    EXPECT_FALSE (clock->isDrivenByFrames());
    const auto ticksBefore = timer.ticks.size();
    test::pumpMessagesFor (400);
    EXPECT_GE (timer.ticks.size() - ticksBefore, 5u);
}

TEST (SharedTimer, ACallbackMayStopOrDeleteTimersItselfIncluded)
{
    ManualTimeClock time;
    auto first = std::make_unique<NotingTimer> (&manualMilliseconds);
    auto second = std::make_unique<NotingTimer> (&manualMilliseconds);
    NotingTimer third (&manualMilliseconds);

    // All three are due at the same frame; the first goes before the others in the clock's list.
    first->startTimerHz (10);
    second->startTimerHz (10);
    third.startTimerHz (10);

    first->onTick = [&] { second.reset(); first->stopTimer(); };
    time.framesEvery (10.0, 300.0);

    EXPECT_EQ (first->ticks.size(), 1u);
    EXPECT_EQ (second, nullptr);
    EXPECT_EQ (third.ticks.size(), 3u);

    // Restarted, it ticks again; started at 0 it stops.
    first->onTick = nullptr;
    first->startTimerHz (10);
    time.framesEvery (10.0, 500.0);
    EXPECT_EQ (first->ticks.size(), 3u);

    third.startTimer (0);
    EXPECT_FALSE (third.isTimerRunning());
    const auto thirdTicks = third.ticks.size();
    time.framesEvery (10.0, 700.0);
    EXPECT_EQ (third.ticks.size(), thirdTicks);
}

} // namespace mornaly
