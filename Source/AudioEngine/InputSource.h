#pragma once

#include <cstdint>

namespace mornaly
{

/*  The audio input of a channel. Stereo takes hardware inputs first and first + 1; mono feeds input first to both
    sides. The loopback source is stored and routed like any other but is silent: nothing captures the system's output.
*/
struct InputSource
{
    static constexpr int32_t none = 0;
    static constexpr int32_t hardware = 1;
    static constexpr int32_t loopback = 2;

    int32_t type = none;
    int32_t first = 0;      // 0-based hardware input
    bool stereo = true;

    bool operator== (const InputSource& other) const noexcept
    {
        return type == other.type && first == other.first && stereo == other.stereo;
    }

    bool operator!= (const InputSource& other) const noexcept { return ! operator== (other); }
};

} // namespace mornaly
