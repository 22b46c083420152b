#pragma once

#include "StrongId.h"

namespace mornaly
{

/** Where a channel's post-fader signal goes: nowhere, a hardware output pair, or into another channel. */
struct OutputDestination
{
    static constexpr int32_t none = 0;
    static constexpr int32_t hardware = 1;
    static constexpr int32_t toChannel = 2;

    int32_t type = none;
    int32_t first = 0;      // first hardware output of the pair, 0-based
    ChannelId channel;      // the target when type is toChannel

    bool operator== (const OutputDestination& other) const noexcept
    {
        return type == other.type && first == other.first && channel == other.channel;
    }

    bool operator!= (const OutputDestination& other) const noexcept { return ! operator== (other); }
};

} // namespace mornaly
