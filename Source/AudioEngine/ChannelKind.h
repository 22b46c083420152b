#pragma once

#include <cstdint>

namespace mornaly
{

/** What a mixer channel is; the numbers are stored in session files. */
enum class ChannelKind : int32_t
{
    Input  = 0,     // an input or instrument channel, the only kind that reads a hardware input
    Bus    = 1,
    Group  = 2,
    Master = 3      // exactly one, always last in the mixer
};

} // namespace mornaly
