#pragma once

#include "StrongId.h"

namespace mornaly
{

/*  The MIDI input of a channel: the engine's merged MIDI input, filtered to one MIDI channel or not, plus the MIDI of
    another channel (as that channel's inserts leave it), which is merged in whether or not `enabled` is set.
*/
struct MidiInputConfig
{
    bool enabled = false;
    int32_t channel = 0;    // 0 all, 1 to 16 one MIDI channel
    ChannelId source;       // none when no channel's MIDI is merged in

    bool operator== (const MidiInputConfig& other) const noexcept
    {
        return enabled == other.enabled && channel == other.channel && source == other.source;
    }

    bool operator!= (const MidiInputConfig& other) const noexcept { return ! operator== (other); }
};

} // namespace mornaly
