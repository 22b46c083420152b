#pragma once

#include "AudioEngine/Mixer.h"
#include "AudioEngine/MixerPlan.h"
#include "EngineHarness.h"
#include "TestInsert.h"

#include <vector>

namespace mornaly::test
{

/*  A mixer wired to an engine as the application wires them, with device buffers for driving the engine's callback
    directly. Counts the plans the mixer publishes.
*/
struct MixerHarness
{
    explicit MixerHarness (int numInputs = 2, int numOutputs = 2, int maxSamples = 8192, double rate = 48000.0)
        : device (numInputs, numOutputs, maxSamples)
    {
        engine.sampleRate = rate;
    }

    /** One device callback of n samples. */
    void render (int n) { device.run (engine, n); }

    AudioEngine engine;
    int plansPublished = 0;
    Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan)
                  {
                      ++plansPublished;
                      engine.planExchange.publish (plan.release());
                  } };
    CallbackBuffers device;
};

inline OutputDestination toChannel (ChannelId target) { return { OutputDestination::toChannel, 0, target }; }
inline OutputDestination toHardware (int first)       { return { OutputDestination::hardware, first, {} }; }
inline OutputDestination noOutput()                   { return { OutputDestination::none, 0, {} }; }
inline InputSource monoInput (int first)              { return { InputSource::hardware, first, false }; }
inline InputSource stereoInput (int first)            { return { InputSource::hardware, first, true }; }

/** Appends a TestInsert to a chain the way the plug-in host does (a slot from the mixer's counter), then rebuilds. */
inline std::shared_ptr<TestInsert> addTestInsert (Mixer& mixer, ChannelId channel, float gain = 1.0f, int latency = 0,
                                                  int numAuxOutputs = 0)
{
    auto processor = std::make_shared<TestInsert> (gain, latency, numAuxOutputs);
    mixer.findChannel (channel)->inserts.push_back ({ SlotId (mixer.nextSlotId.fetch_add (1)), processor, {}, {} });
    mixer.updateSoloState();
    mixer.rebuild();
    return processor;
}

/*  Everything a render plan reads from the engine for one block, owned by the test, so that a plan can be run with a
    transport, MIDI and device channels of the test's choosing.
*/
struct PlanContext
{
    PlanContext (int numInputs, int numOutputs, int maxSamples)
        : inputs ((size_t) numInputs, std::vector<float> ((size_t) maxSamples, 0.0f)),
          outputs ((size_t) numOutputs, std::vector<float> ((size_t) maxSamples, 0.0f))
    {
        for (auto& channel : inputs)  inputPointers.push_back (channel.data());
        for (auto& channel : outputs) outputPointers.push_back (channel.data());
    }

    /** Clears the outputs and the MIDI output, then renders n samples. */
    void run (RenderPlan& plan, int n)
    {
        for (auto& channel : outputs)
            std::fill (channel.begin(), channel.end(), 0.0f);

        midiOut.clear();
        transport.numSamples = n;

        ProcessContext context;
        context.inputs = inputPointers.empty() ? nullptr : inputPointers.data();
        context.numInputs = (int32_t) inputPointers.size();
        context.outputs = outputPointers.empty() ? nullptr : outputPointers.data();
        context.numOutputs = (int32_t) outputPointers.size();
        context.numSamples = n;
        context.sampleRate = sampleRate;
        context.transport = withTransport ? &transport : nullptr;
        context.midiIn = &midiIn;
        context.midiOut = &midiOut;
        plan.process (context);
    }

    std::vector<std::vector<float>> inputs, outputs;
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;
    double sampleRate = 48000.0;
    TransportInfo transport;
    bool withTransport = true;
    MidiEventBlock midiIn, midiOut;
};

} // namespace mornaly::test
