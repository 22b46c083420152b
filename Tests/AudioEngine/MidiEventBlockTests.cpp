/*
 * Checks that MidiEventBlock sorts events by offset as they are added, keeps arrival order for
 * equal offsets and refuses more when full, with the note number serving as each event's name.
 */
#include <gtest/gtest.h>

#include "AudioEngine/MidiEventBlock.h"

#include <vector>

namespace mornaly
{
namespace
{
    MidiEvent noteOn (int offset, uint8_t note)
    {
        MidiEvent event;
        event.offset = offset;
        event.size = 3;
        event.bytes[0] = 0x90;
        event.bytes[1] = note;
        event.bytes[2] = 100;
        return event;
    }

    std::vector<std::pair<int, int>> offsetsAndNotes (const MidiEventBlock& block)
    {
        std::vector<std::pair<int, int>> result;
        for (const auto& event : block)
            result.emplace_back (event.offset, event.bytes[1]);
        return result;
    }
}

TEST (MidiEventBlock, InsertsByOffsetAndKeepsArrivalOrderForEqualOffsets)
{
    MidiEventBlock block;
    block.add (noteOn (5, 1));
    block.add (noteOn (3, 2));
    block.add (noteOn (5, 3));
    block.add (noteOn (0, 4));

    const std::vector<std::pair<int, int>> expected { { 0, 4 }, { 3, 2 }, { 5, 1 }, { 5, 3 } };
    EXPECT_EQ (offsetsAndNotes (block), expected);
}

TEST (MidiEventBlock, AFullBlockDropsFurtherEventsAndKeepsItsOrder)
{
    MidiEventBlock block;

    // The offsets rise with i and identify the events; the notes wrap at 128.
    for (int i = 0; i < MidiEventBlock::capacity; ++i)
        ASSERT_TRUE (block.add (noteOn (i, (uint8_t) (i & 0x7f))));

    // Offset 0 belongs near the front, so had this event been let in, or had it moved others along
    // before being refused, the offsets checked below would no longer match.
    EXPECT_FALSE (block.add (noteOn (0, 99)));
    ASSERT_EQ (block.count, MidiEventBlock::capacity);

    for (int i = 0; i < block.count; ++i)
        EXPECT_EQ (block.events[i].offset, i);

    block.clear();
    EXPECT_TRUE (block.isEmpty());
}

} // namespace mornaly
