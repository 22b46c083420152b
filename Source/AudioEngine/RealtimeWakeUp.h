#pragma once

#include <juce_core/juce_core.h>

#include <cerrno>
#include <ctime>

#include <semaphore.h>

namespace mornaly
{

/*  A wake-up that the audio thread may give to one waiting thread: wake() neither locks, allocates nor waits (an atomic
    step, and a system call only while the other thread sleeps), where juce::WaitableEvent::signal() takes a mutex.
    Wake-ups given while nobody waits are kept: the next wait returns at once. A POSIX semaphore, whose post is free of
    locks on Linux.

    Any thread: wake(). The waiting thread: wait().
*/
class RealtimeWakeUp
{
public:
    RealtimeWakeUp()  { ::sem_init (&semaphore, 0, 0); }
    ~RealtimeWakeUp() { ::sem_destroy (&semaphore); }

    void wake() noexcept { ::sem_post (&semaphore); }

    /** Waits for a wake-up, at most timeoutMs milliseconds, or without limit when it is negative; true when woken.
        Every wake-up given so far is taken, so that many of them end one wait only.
    */
    bool wait (int timeoutMs) noexcept
    {
        auto woken = false;

        if (timeoutMs < 0)
        {
            while (! woken)
                woken = ::sem_wait (&semaphore) == 0;   // only a signal interrupts it
        }
        else
        {
            timespec until {};
            ::clock_gettime (CLOCK_MONOTONIC, &until);
            const auto nanos = until.tv_nsec + (long) (timeoutMs % 1000) * 1000000L;
            until.tv_sec += timeoutMs / 1000 + nanos / 1000000000L;
            until.tv_nsec = nanos % 1000000000L;

            for (;;)
            {
                if (::sem_clockwait (&semaphore, CLOCK_MONOTONIC, &until) == 0)
                {
                    woken = true;
                    break;
                }

                if (errno != EINTR)
                    break;
            }
        }

        while (::sem_trywait (&semaphore) == 0) {}

        return woken;
    }

private:
    sem_t semaphore;

    JUCE_DECLARE_NON_COPYABLE (RealtimeWakeUp)
};

} // namespace mornaly
