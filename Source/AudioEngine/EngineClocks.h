#pragma once

#include <cstdint>

namespace mornaly
{

/*  The engine's two time sources, as plain function pointers so that tests can drive time by hand.

    The steady clock (nanoseconds) times the audio callback and stamps the arrival of MIDI input: the audio thread and
    the input producers must read the same one, or the sample offsets of incoming MIDI drift. The high-resolution
    millisecond counter schedules MIDI output (the audio thread sets due times, the output thread compares them) and
    measures tap tempo.
*/
using SteadyClock = int64_t (*)() noexcept;
using MillisecondCounter = double (*)() noexcept;

int64_t steadyClockNanos() noexcept;
double highResolutionMilliseconds() noexcept;

} // namespace mornaly
