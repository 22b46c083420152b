#pragma once

#include "StrongId.h"

#include <cstdint>

namespace mornaly
{

/*  The console control that a MIDI learn binding drives: one of a channel's controls, or one of the transport's.
    Stored in sessions by its number, so the numbers never change; an unknown number drives nothing.
*/
struct MidiLearnTarget
{
    enum Type : int32_t
    {
        ChannelVolume = 0,      // continuous, controllers only
        ChannelMute = 1,
        ChannelSolo = 2,        // never the master's
        ChannelRecordArm = 3,
        Play = 4,
        Record = 5,
        ReturnToStart = 6,
        TapTempo = 7,
        Metronome = 8
    };

    int32_t type = ChannelVolume;
    ChannelId channel;          // none for the transport targets

    bool operator== (const MidiLearnTarget& other) const noexcept
    {
        return type == other.type && channel == other.channel;
    }

    bool operator!= (const MidiLearnTarget& other) const noexcept { return ! operator== (other); }
};

} // namespace mornaly
