#pragma once

#include <juce_events/juce_events.h>

#include "EngineClocks.h"

#include <vector>

namespace mornaly
{

/*  A message-thread timer, used like juce::Timer, for the program's polling: the engine's plan collection and device
    watch, MIDI learn, the recorder, the MIDI device list, the window's meters and texts. Every SharedTimer ticks from
    one clock, on the multiples of its own period counted from one origin, so that the ticks of timers of differing
    rates fall together wherever their periods allow, and work that falls together runs in one wake-up. A juce::Timer
    costs a message from JUCE's timer thread and several wake-ups of both threads at each tick; six of them, at rates
    from 1 to 60 a second, seldom fall together, and kept the program busy while nothing happened.

    The clock runs on a juce::Timer of its own, set for the next tick that is due and stopped while no SharedTimer
    runs. While a window shows, the clock is fed that window's display frames instead (see Clock::frame()), which
    JUCE's painting runs on at the display's rate anyway: the timers then cost no wake-up at all, and the clock's own
    timer only checks once a second that the frames still come.

    Message thread only. Like juce::Timer, a callback may start, stop or delete any SharedTimer, itself included.
*/
class SharedTimer
{
public:
    SharedTimer();
    virtual ~SharedTimer();

    virtual void timerCallback() = 0;

    /** Starts or restarts the timer with a period in milliseconds; a period of 0 or less stops it. */
    void startTimer (int intervalMs);

    /** Starts or restarts the timer at a rate; a rate of 0 or less stops it. */
    void startTimerHz (int timesPerSecond);

    void stopTimer();

    bool isTimerRunning() const noexcept { return periodMs > 0.0; }

    /** The period in milliseconds; 0 when stopped. */
    double getTimerPeriod() const noexcept { return periodMs; }

    class Clock;

private:
    void startWithPeriod (double newPeriodMs);

    juce::SharedResourcePointer<Clock> sharedClock;
    double periodMs = 0.0;
    double nextDueMs = 0.0;
    juce::uint64 lastTick = 0;

    JUCE_DECLARE_NON_COPYABLE (SharedTimer)
};

//======================================================================================================================
/*  The one clock of every SharedTimer, shared through juce::SharedResourcePointer for as long as any of them, or any
    source of frames, exists.
*/
class SharedTimer::Clock final : private juce::Timer
{
public:
    /** A tick runs the timers due within this much of its time, so that a tick a little early does not cost another. */
    static constexpr double earlinessMs = 2.0;

    /** Frames older than this no longer drive the clock: its own timer takes over again. */
    static constexpr double framesTimeoutMs = 250.0;

    /** How often the clock's own timer looks whether the frames still come while they drive it. */
    static constexpr int frameWatchMs = 1000;

    Clock();
    ~Clock() override;

    /** A display frame: runs the timers that are due. Frames from several windows may come. */
    void frame();

    /** Whether frames drive the clock at the moment. */
    bool isDrivenByFrames() const;

    /** The clock's own juce::Timer: its period in milliseconds, 0 while it is stopped. */
    int getOwnTimerInterval() const { return isTimerRunning() ? getTimerInterval() : 0; }

    /** The millisecond counter of the ticks; replaceable for tests. */
    void setTimeSource (MillisecondCounter counter) noexcept { now = counter; }

    /** The origin from which every timer's ticks are counted; replaceable for tests. */
    void setOrigin (double originMs) noexcept { origin = originMs; }

private:
    friend class SharedTimer;

    void add (SharedTimer& timer);
    void remove (SharedTimer& timer);
    double firstTickAfter (double periodMs, double timeMs) const;

    void tick (double timeMs);
    void schedule (double timeMs);
    void timerCallback() override;

    std::vector<SharedTimer*> timers;
    MillisecondCounter now = &highResolutionMilliseconds;
    double origin = 0.0;
    double lastFrameMs = -1.0e12;
    juce::uint64 ticks = 0;

    JUCE_DECLARE_NON_COPYABLE (Clock)
};

} // namespace mornaly
