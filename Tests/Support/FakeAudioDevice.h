#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace mornaly::test
{

/** What a fake device reports about itself. */
struct FakeDeviceSpec
{
    juce::String name = "Fake Device";
    juce::StringArray inputNames { "In 1", "In 2" };
    juce::StringArray outputNames { "Out 1", "Out 2" };
    juce::Array<double> sampleRates { 44100.0, 48000.0 };
    juce::Array<int> bufferSizes { 64, 128, 256, 512 };
    int defaultBufferSize = 256;
    int inputLatency = 0;
    int outputLatency = 0;
    int xruns = 0;

    /** A device with one rate and one buffer size, its only choice. */
    static FakeDeviceSpec withBlocks (double rate, int blockSize)
    {
        FakeDeviceSpec spec;
        spec.sampleRates = { rate };
        spec.bufferSizes = { blockSize };
        spec.defaultBufferSize = blockSize;
        return spec;
    }
};

/*  An audio device with no hardware behind it. The test drives the callback that the device manager registered with
    render(), on the test's own thread, with buffers the device owns.
*/
class FakeAudioDevice final : public juce::AudioIODevice
{
public:
    explicit FakeAudioDevice (const FakeDeviceSpec& spec);
    ~FakeAudioDevice() override;

    juce::StringArray getOutputChannelNames() override { return spec.outputNames; }
    juce::StringArray getInputChannelNames() override  { return spec.inputNames; }
    juce::Array<double> getAvailableSampleRates() override { return spec.sampleRates; }
    juce::Array<int> getAvailableBufferSizes() override { return spec.bufferSizes; }
    int getDefaultBufferSize() override { return spec.defaultBufferSize; }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return opened; }
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }

    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return spec.outputLatency; }
    int getInputLatencyInSamples() override { return spec.inputLatency; }
    int getXRunCount() const noexcept override { return spec.xruns; }

    /** Overrides the active-channel masks chosen at open(). */
    void setActiveChannels (const juce::BigInteger& inputs, const juce::BigInteger& outputs);

    /** Runs the registered callback for `blocks` blocks of `numSamples` (the buffer size when 0). Inputs carry
        `inputs` when given (one buffer per active input), else silence. Returns false when not started.
    */
    bool render (int blocks, int numSamples = 0, const juce::AudioBuffer<float>* inputs = nullptr);

    /** Calls back from a thread of its own, as a device's clock does: one block of the buffer size every block period
        (the buffer size over the rate), the first at once, until stopClock(), stop() or close(). Started again after
        a stop, the clock must be started again too.
    */
    void startClock();

    /** Ends the clock's callbacks and waits for its thread. The device stays started: it counts as running, as one
        that stalls does.
    */
    void stopClock();

    /** The outputs of the last render(), one channel per active output. */
    const juce::AudioBuffer<float>& getLastOutput() const { return outputBuffer; }

    /** Runs inside close(), after the callback has been told that the device stopped and before the device reports
        itself closed: the order in which JUCE's JACK device closes when its server goes away.
    */
    std::function<void()> whileClosing;

private:
    FakeDeviceSpec spec;
    std::atomic<bool> opened { false };   // closed from a thread of its own in the loss tests
    double rate = 0.0;
    int bufferSize = 0;
    juce::BigInteger activeInputs, activeOutputs;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::AudioBuffer<float> inputBuffer, outputBuffer;

    // The clock's thread renders while it runs; the test's thread leaves the buffers and the callback to it meanwhile.
    std::thread clockThread;
    std::mutex clockMutex;
    std::condition_variable clockWake;
    bool clockStopping = false;             // under clockMutex
};

/*  A device type with one fake device. Adding it to an AudioDeviceManager before initialise() keeps the manager from
    creating the system's own device types.
*/
class FakeAudioDeviceType final : public juce::AudioIODeviceType
{
public:
    explicit FakeAudioDeviceType (FakeDeviceSpec deviceSpec = {});

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

    /** The fake device that currently exists (the device manager owns it), or null. */
    static FakeAudioDevice* getLiveDevice();

    FakeDeviceSpec spec;
};

} // namespace mornaly::test
