#include "SharedTimer.h"

#include <algorithm>
#include <cmath>

namespace mornaly
{

namespace
{
    // Multiples of different periods that meet (3 x 1000/60 and 1000/20) differ in their last bits: within this they
    // are the same moment.
    constexpr double roundingMs = 1.0e-6;
}

SharedTimer::SharedTimer() = default;

SharedTimer::~SharedTimer()
{
    stopTimer();
}

void SharedTimer::startTimer (int intervalMs)
{
    startWithPeriod ((double) intervalMs);
}

void SharedTimer::startTimerHz (int timesPerSecond)
{
    startWithPeriod (timesPerSecond > 0 ? 1000.0 / timesPerSecond : 0.0);
}

void SharedTimer::startWithPeriod (double newPeriodMs)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (newPeriodMs <= 0.0)
    {
        stopTimer();
        return;
    }

    const auto wasRunning = isTimerRunning();
    periodMs = newPeriodMs;
    nextDueMs = sharedClock->firstTickAfter (periodMs, sharedClock->now());

    if (! wasRunning)
        sharedClock->add (*this);
    else
        sharedClock->schedule (sharedClock->now());
}

void SharedTimer::stopTimer()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! isTimerRunning())
        return;

    periodMs = 0.0;
    sharedClock->remove (*this);
}

//======================================================================================================================
SharedTimer::Clock::Clock() : origin (now()) {}

SharedTimer::Clock::~Clock()
{
    stopTimer();
}

void SharedTimer::Clock::add (SharedTimer& timer)
{
    timers.push_back (&timer);
    schedule (now());
}

void SharedTimer::Clock::remove (SharedTimer& timer)
{
    timers.erase (std::remove (timers.begin(), timers.end(), &timer), timers.end());
    schedule (now());
}

double SharedTimer::Clock::firstTickAfter (double periodMs, double timeMs) const
{
    return origin + (std::floor ((timeMs - origin) / periodMs + roundingMs / periodMs) + 1.0) * periodMs;
}

bool SharedTimer::Clock::isDrivenByFrames() const
{
    return now() - lastFrameMs < framesTimeoutMs;
}

void SharedTimer::Clock::frame()
{
    JUCE_ASSERT_MESSAGE_THREAD

    const juce::SharedResourcePointer<Clock> keepAlive;   // a callback may delete the last timer, and the clock with it
    const auto wasDriven = isDrivenByFrames();
    const auto time = now();
    lastFrameMs = time;
    tick (time);

    if (! wasDriven)
        schedule (time);
}

void SharedTimer::Clock::timerCallback()
{
    const juce::SharedResourcePointer<Clock> keepAlive;   // a callback may delete the last timer, and the clock with it
    const auto time = now();

    if (! isDrivenByFrames())
        tick (time);

    schedule (time);
}

void SharedTimer::Clock::tick (double timeMs)
{
    // One timer at a time, looked up again after every callback: a callback may start, stop or delete any timer.
    const auto serial = ++ticks;

    for (;;)
    {
        const auto due = std::find_if (timers.begin(), timers.end(), [&] (const SharedTimer* t)
        {
            return t->lastTick != serial && t->nextDueMs <= timeMs + earlinessMs + roundingMs;
        });

        if (due == timers.end())
            break;

        auto& timer = **due;
        timer.lastTick = serial;

        // Ticks missed while the message thread was busy are not made up for, as with juce::Timer.
        timer.nextDueMs = firstTickAfter (timer.periodMs, timeMs + earlinessMs);
        timer.timerCallback();
    }
}

void SharedTimer::Clock::schedule (double timeMs)
{
    if (timers.empty())
    {
        stopTimer();
        return;
    }

    if (isDrivenByFrames())
    {
        if (getOwnTimerInterval() != frameWatchMs)
            startTimer (frameWatchMs);

        return;
    }

    auto earliest = timers.front()->nextDueMs;

    for (const auto* timer : timers)
        earliest = std::min (earliest, timer->nextDueMs);

    // Restarted at every tick: juce::Timer counts its period from when it is started.
    startTimer (std::max (1, (int) std::ceil (earliest - timeMs)));
}

} // namespace mornaly
