#pragma once

#include "AudioEngine/InsertProcessor.h"

#include <atomic>
#include <cstddef>
#include <vector>

namespace mornaly::test
{

/*  A small insert for tests of the mixer and its plans: a gain, a true delay of its reported latency, aux outputs
    that carry its processed signal, an optional sidechain mixed into its output, optional MIDI it puts out in place
    of what it received, and a record of what each call saw. Nothing in process() allocates while the record of calls
    stays within the capacity reserved by recordCalls().
*/
class TestInsert final : public InsertProcessor
{
public:
    struct Call
    {
        int numSamples = 0;
        bool hadTransport = false;
        TransportInfo transport;
        bool hadSidechain = false;
        bool hadMidi = false;
        int midiCount = 0;
        MidiEvent firstMidi;
    };

    explicit TestInsert (float gainToApply = 1.0f, int latencySamples = 0, int numAuxOutputs = 0);

    void process (float* const* channels, int32_t numChannels, int32_t numSamples,
                  const InsertContext& context) override;
    int32_t getLatencySamples() const override { return latency.load(); }
    ChannelPair getAuxOutput (int32_t auxIndex) const override;

    /** Keeps a record of up to `capacity` calls. */
    void recordCalls (size_t capacity) { calls.clear(); calls.reserve (capacity); }

    float gain = 1.0f;
    std::atomic<int32_t> latency { 0 };     // reported as-is; the signal is delayed by max (0, latency)
    bool mixSidechainIntoOutput = false;
    bool auxOutputsReady = true;

    /** When not empty, replaces the channel's MIDI block content on every call (offsets taken as given). */
    std::vector<MidiEvent> midiToProduce;

    std::vector<Call> calls;

private:
    std::vector<float> delayLine;           // two channels of 2 x 65536 samples
    size_t delayWrite = 0;
    mutable std::vector<std::vector<float>> aux;    // per aux output: left then right, 2 x 2048
    int lastNumSamples = 0;
};

} // namespace mornaly::test
