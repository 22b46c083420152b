/*
 * Each block passes through gain and a circular delay line in place, with the sidechain added
 * after the delay. The finished output is then copied to every aux buffer, where getAuxOutput()
 * finds it until the next block, and the context is recorded before its MIDI is replaced.
 */
#include "TestInsert.h"

#include <algorithm>

namespace mornaly::test
{

namespace
{
    constexpr size_t delayCapacity = 65536;
    // Wrapping by mask works only while the capacity is a power of two.
    constexpr size_t delayMask = delayCapacity - 1;
    constexpr size_t auxCapacity = 2048;
}

TestInsert::TestInsert (float gainToApply, int latencySamples, int numAuxOutputs)
    : gain (gainToApply),
      latency (latencySamples),
      delayLine (2 * delayCapacity, 0.0f),
      aux ((size_t) numAuxOutputs, std::vector<float> (2 * auxCapacity, 0.0f))
{
}

void TestInsert::process (float* const* channels, int32_t numChannels, int32_t numSamples,
                          const InsertContext& context)
{
    const auto delay = (size_t) std::clamp (latency.load(), 0, (int) delayCapacity - 1);

    for (int c = 0; c < std::min (numChannels, 2); ++c)
    {
        auto* line = delayLine.data() + (size_t) c * delayCapacity;
        auto* x = channels[c];
        const float* side = nullptr;

        if (mixSidechainIntoOutput && context.sidechain != nullptr)
            side = c == 0 ? context.sidechain->left : context.sidechain->right;

        for (int i = 0; i < numSamples; ++i)
        {
            // Writing before reading lets a delay of 0 return the current sample. The unsigned
            // subtraction may wrap: p = 0 with a delay of 3 reads index 65533.
            const auto p = (delayWrite + (size_t) i) & delayMask;
            line[p] = x[i] * gain;
            x[i] = line[(p - delay) & delayMask] + (side != nullptr ? side[i] : 0.0f);
        }
    }

    delayWrite = (delayWrite + (size_t) numSamples) & delayMask;
    lastNumSamples = numSamples;

    for (auto& output : aux)
    {
        // Blocks must not exceed auxCapacity when there are aux outputs. With one channel, the
        // right half repeats the left.
        std::copy_n (channels[0], numSamples, output.data());
        std::copy_n (channels[std::min (numChannels, 2) - 1], numSamples, output.data() + auxCapacity);
    }

    Call call;
    call.numSamples = numSamples;
    call.hadTransport = context.transport != nullptr;

    if (context.transport != nullptr)
        call.transport = *context.transport;

    call.hadSidechain = context.sidechain != nullptr;
    call.hadMidi = context.midi != nullptr;

    if (context.midi != nullptr)
    {
        call.midiCount = context.midi->count;

        if (context.midi->count > 0)
            call.firstMidi = context.midi->events[0];

        if (! midiToProduce.empty())
        {
            context.midi->clear();

            for (const auto& event : midiToProduce)
                context.midi->add (event);
        }
    }

    // Calls beyond the reserved capacity go unrecorded, so push_back never reallocates here.
    if (calls.size() < calls.capacity())
        calls.push_back (call);
}

ChannelPair TestInsert::getAuxOutput (int32_t auxIndex) const
{
    if (! auxOutputsReady || auxIndex < 0 || (size_t) auxIndex >= aux.size())
        return {};

    auto& output = aux[(size_t) auxIndex];
    return { output.data(), output.data() + auxCapacity };
}

} // namespace mornaly::test
