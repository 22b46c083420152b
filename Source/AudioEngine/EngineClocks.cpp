/*
 * Reads the standard monotonic clock as whole nanoseconds and JUCE's counter as fractional
 * milliseconds; compare readings of one clock only.
 */
#include "EngineClocks.h"

#include <juce_core/juce_core.h>

#include <chrono>

namespace mornaly
{

int64_t steadyClockNanos() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

double highResolutionMilliseconds() noexcept
{
    return juce::Time::getMillisecondCounterHiRes();
}

} // namespace mornaly
