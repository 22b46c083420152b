#pragma once

#include <cstdint>

namespace mornaly
{

/*  One short MIDI message placed at a sample offset of the current block. The same eight bytes travel through the MIDI
    input ring, the per-block event lists and the MIDI output ring, so the layout is fixed.
*/
struct MidiEvent
{
    int32_t offset = 0;     // sample offset within the block, 0 to numSamples - 1
    uint8_t size = 0;       // number of message bytes, 1 to 3
    uint8_t bytes[3] {};    // status byte first; bytes beyond size carry no meaning
};

static_assert (sizeof (MidiEvent) == 8, "MidiEvent must stay exactly 8 bytes");

/*  A fixed list of MIDI events for one audio block, kept in ascending offset order; events with the same offset keep
    the order in which they were added. Never allocates: used on the audio thread only.
*/
struct MidiEventBlock
{
    static constexpr int capacity = 1024;

    MidiEvent events[capacity];
    int32_t count = 0;

    /** Inserts in offset order, after every event whose offset is less than or equal to the new one's.
        A full block drops the event silently; returns false then.
    */
    bool add (const MidiEvent& event) noexcept
    {
        if (count >= capacity)
            return false;

        auto p = count;

        while (p > 0 && events[p - 1].offset > event.offset)
        {
            events[p] = events[p - 1];
            --p;
        }

        events[p] = event;
        ++count;
        return true;
    }

    void clear() noexcept         { count = 0; }
    bool isEmpty() const noexcept { return count == 0; }

    const MidiEvent* begin() const noexcept { return events; }
    const MidiEvent* end() const noexcept   { return events + count; }
};

} // namespace mornaly
