#pragma once

#include "MidiEventBlock.h"
#include "TransportInfo.h"

#include <cstdint>

namespace mornaly
{

/** A pair of channel pointers: a sidechain feed or one aux output of an insert. */
struct ChannelPair
{
    float* left = nullptr;
    float* right = nullptr;
};

/** The per-call context of InsertProcessor::process. */
struct InsertContext
{
    const TransportInfo* transport = nullptr;
    const ChannelPair* sidechain = nullptr;  // null when the insert has no sidechain feed
    MidiEventBlock* midi = nullptr;          // null when the channel has no MIDI; the insert may replace its content
};

/*  What the render plan sees of one insert of a channel's chain. Shared between the mixer's model and every plan that
    uses it, so it lives until the last such plan is deleted on the message thread.

    process() and getAuxOutput() run on the audio thread; getLatencySamples() is also read on the message thread when a
    plan is compiled, so implementations keep the figure in an atomic.
*/
class InsertProcessor
{
public:
    /** The most latency one insert is compensated for: one second at 192 kHz, the highest rate the console expects a
        device to run at (four seconds at 48 kHz). A plug-in that reports more is taken to have this much.
    */
    static constexpr int32_t maxLatencySamples = 192000;

    virtual ~InsertProcessor() = default;

    /** Processes a stereo block in place; numSamples never exceeds the plan's largest sub-block. */
    virtual void process (float* const* channels, int32_t numChannels, int32_t numSamples,
                          const InsertContext& context) = 0;

    virtual int32_t getLatencySamples() const = 0;

    /** The channel pair of one aux output after this block's process(), valid until the next process(); null pointers
        when the insert has no such output ready.
    */
    virtual ChannelPair getAuxOutput (int32_t auxIndex) const = 0;
};

} // namespace mornaly
