#pragma once

#include <juce_core/juce_core.h>

#if defined (__linux__)
 #include <sched.h>
#endif

namespace mornaly::bench
{

/** Keeps the whole run on one core: the one taskset chose, or else the one the program started on. Returns the core
    and how it was chosen, for the benchmark's setup line.
*/
inline juce::String pinToOneCore()
{
   #if defined (__linux__)
    cpu_set_t allowed;
    CPU_ZERO (&allowed);

    if (sched_getaffinity (0, sizeof (allowed), &allowed) != 0)
        return "unknown";

    if (CPU_COUNT (&allowed) == 1)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET (cpu, &allowed))
                return juce::String (cpu) + " (given)";

    const auto cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO (&one);
    CPU_SET (cpu, &one);

    if (cpu >= 0 && sched_setaffinity (0, sizeof (one), &one) == 0)
        return juce::String (cpu) + " (chosen)";
   #endif

    return "unpinned";
}

} // namespace mornaly::bench
