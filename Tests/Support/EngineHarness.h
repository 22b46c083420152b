#pragma once

#include "AudioEngine/AudioEngine.h"
#include "FakeAudioDevice.h"

#include <functional>
#include <vector>

namespace mornaly::test
{

/** A render plan that runs a test's function; creation and deletion are counted. */
class FunctionPlan final : public RenderPlan
{
public:
    using Body = std::function<void (const ProcessContext&)>;

    explicit FunctionPlan (Body planBody, int* deletions = nullptr) : body (std::move (planBody)), deleted (deletions) {}
    ~FunctionPlan() override { if (deleted != nullptr) ++*deleted; }

    void process (const ProcessContext& context) override { if (body) body (context); }

private:
    Body body;
    int* deleted;
};

/*  Device buffers for driving AudioEngine::audioDeviceIOCallbackWithContext directly, as a device would. */
class CallbackBuffers
{
public:
    CallbackBuffers (int numInputs, int numOutputs, int maxSamples)
        : inputs ((size_t) numInputs, std::vector<float> ((size_t) maxSamples)),
          outputs ((size_t) numOutputs, std::vector<float> ((size_t) maxSamples))
    {
        for (auto& channel : inputs)  inputPointers.push_back (channel.data());
        for (auto& channel : outputs) outputPointers.push_back (channel.data());
    }

    /** Runs one callback of n samples; outputs are first filled with `garbage` to show what the engine clears. */
    void run (AudioEngine& engine, int n, float garbage = 0.0f)
    {
        for (auto& channel : outputs)
            std::fill (channel.begin(), channel.end(), garbage);

        juce::AudioIODeviceCallbackContext context;
        engine.audioDeviceIOCallbackWithContext (inputPointers.data(), (int) inputPointers.size(),
                                                 outputPointers.data(), (int) outputPointers.size(), n, context);
    }

    std::vector<std::vector<float>> inputs, outputs;
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;
};

/** An engine whose device manager knows only the fake device type, initialised and started on it. */
struct FakeDeviceEngine
{
    explicit FakeDeviceEngine (FakeDeviceSpec spec = {})
    {
        engine.deviceManager.addAudioDeviceType (std::make_unique<FakeAudioDeviceType> (std::move (spec)));
    }

    juce::String initialise() { return engine.initialiseDevice(); }
    FakeAudioDevice* device() const { return FakeAudioDeviceType::getLiveDevice(); }

    /** Waits until `count` more callbacks have ended, while the device calls back on its own clock; right after one,
        the next is a whole block period away. False when they did not come within `timeoutMs`.
    */
    bool waitForCallbacks (int count, int timeoutMs = 10000) const
    {
        const auto start = engine.callbackCount.load();
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (engine.callbacksSince (start) < (uint32_t) count)
        {
            if ((int) (end - juce::Time::getMillisecondCounter()) <= 0)
                return false;

            juce::Thread::sleep (1);
        }

        return true;
    }

    AudioEngine engine;
};

} // namespace mornaly::test
