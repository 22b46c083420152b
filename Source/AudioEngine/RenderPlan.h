#pragma once

#include "MidiEventBlock.h"
#include "TransportInfo.h"

namespace mornaly
{

/*  Everything the audio callback hands to a render plan for one block. Lives on the audio thread's stack; nothing
    keeps a pointer to it after the block.
*/
struct ProcessContext
{
    const float* const* inputs = nullptr;   // the device's input channels; an entry may be null
    int32_t numInputs = 0;
    const float* loopbackLeft = nullptr;    // no capture of the system's own output exists: always null
    const float* loopbackRight = nullptr;
    float* const* outputs = nullptr;        // every non-null channel is already cleared for the block
    int32_t numOutputs = 0;
    int32_t numSamples = 0;
    double sampleRate = 44100.0;            // the engine's stored rate, not the transport's fallback
    const TransportInfo* transport = nullptr;
    const MidiEventBlock* midiIn = nullptr; // all MIDI that arrived for this block
    MidiEventBlock* midiOut = nullptr;      // empty at the call; the plan adds what channels send to the MIDI outputs
};

/*  A compiled mixer graph. Created and deleted on the message thread; while it is current it belongs to the audio
    thread, which calls process() once per block. process() must not allocate, lock or delete plans.
*/
class RenderPlan
{
public:
    virtual ~RenderPlan() = default;

    virtual void process (const ProcessContext& context) = 0;
};

} // namespace mornaly
