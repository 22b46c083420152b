#pragma once

#include <cstdint>
#include <functional>

namespace mornaly
{

/*  A typed 32-bit id: a channel id can never be passed where a slot or send id is wanted. The value 0 means none;
    valid ids start at 1, come from the mixer's counters and are never reused while the program runs.
*/
template <typename Tag>
struct StrongId
{
    constexpr StrongId() noexcept = default;
    constexpr explicit StrongId (int32_t idValue) noexcept : value (idValue) {}

    constexpr bool isNone() const noexcept { return value == 0; }

    constexpr bool operator== (StrongId other) const noexcept { return value == other.value; }
    constexpr bool operator!= (StrongId other) const noexcept { return value != other.value; }
    constexpr bool operator<  (StrongId other) const noexcept { return value <  other.value; }
    constexpr bool operator<= (StrongId other) const noexcept { return value <= other.value; }
    constexpr bool operator>  (StrongId other) const noexcept { return value >  other.value; }
    constexpr bool operator>= (StrongId other) const noexcept { return value >= other.value; }

    int32_t value = 0;
};

struct ChannelIdTag;
struct SlotIdTag;
struct SendIdTag;

using ChannelId = StrongId<ChannelIdTag>;
using SlotId    = StrongId<SlotIdTag>;
using SendId    = StrongId<SendIdTag>;

} // namespace mornaly

template <typename Tag>
struct std::hash<mornaly::StrongId<Tag>>
{
    size_t operator() (mornaly::StrongId<Tag> id) const noexcept { return std::hash<int32_t>() (id.value); }
};
