#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

namespace mornaly::test
{

/*  The engine's two clocks, moved by hand: the steady clock (MIDI input arrival and block start) and the millisecond
    counter (MIDI output due times, tap tempo). The output thread reads the counter while the test writes it.
    Install with engine.setSteadyClock (&ManualClock::steady) and engine.setMillisecondCounter (&ManualClock::counter).
*/
struct ManualClock
{
    static inline std::atomic<int64_t> nanos { 0 };
    static inline std::atomic<double> milliseconds { 0.0 };

    static int64_t steady() noexcept  { return nanos.load(); }
    static double counter() noexcept  { return milliseconds.load(); }

    static void setSeconds (double seconds) noexcept { nanos = (int64_t) std::llround (seconds * 1.0e9); }
};

} // namespace mornaly::test
