/*
 * Stands in for audio hardware by keeping one registered callback and calling it with buffers the
 * device owns. open() settles channels, rate and block size, start() takes the callback, and
 * blocks then come either from direct render() calls or from a clock thread that goes through the
 * same render(). Both paths use the buffers and the callback without a lock, so only one of them
 * may run at a time. stop() therefore joins the clock thread before it lets the callback go.
 */
#include "FakeAudioDevice.h"

#include <chrono>

namespace mornaly::test
{

namespace
{
    FakeAudioDevice* liveDevice = nullptr;
}

FakeAudioDevice::FakeAudioDevice (const FakeDeviceSpec& deviceSpec)
    : juce::AudioIODevice (deviceSpec.name, "Fake"), spec (deviceSpec)
{
    liveDevice = this;
}

FakeAudioDevice::~FakeAudioDevice()
{
    stop();
    // Destroying an older device must not clear the pointer to one constructed after it.
    if (liveDevice == this)
        liveDevice = nullptr;
}

juce::String FakeAudioDevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                    double sampleRate, int bufferSizeSamples)
{
    activeInputs = inputChannels;
    // Drops requested channels that have no name. With two names and bits 0 to 3 requested, the
    // highest bit is 3, so four bits from bit 2 on are cleared and 0 and 1 remain; an empty mask
    // has highest bit -1 and clears nothing.
    activeInputs.setRange (spec.inputNames.size(), juce::jmax (0, activeInputs.getHighestBit() + 1), false);
    activeOutputs = outputChannels;
    activeOutputs.setRange (spec.outputNames.size(), juce::jmax (0, activeOutputs.getHighestBit() + 1), false);
    rate = sampleRate > 0.0 ? sampleRate : spec.sampleRates.getFirst();
    bufferSize = bufferSizeSamples > 0 ? bufferSizeSamples : spec.defaultBufferSize;
    opened = true;
    return {};
}

void FakeAudioDevice::close()
{
    stop();

    if (whileClosing)
        whileClosing();

    opened = false;
}

void FakeAudioDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (! opened || newCallback == nullptr || callback == newCallback)
        return;

    stop();
    // Prepared before it is stored, so render() cannot reach a callback that does not know the
    // device yet.
    newCallback->audioDeviceAboutToStart (this);
    callback = newCallback;
}

void FakeAudioDevice::stop()
{
    stopClock();

    // The exchange empties the pointer first, so a repeated stop(), as from close() and then the
    // destructor, tells the callback only once.
    if (auto* previous = std::exchange (callback, nullptr))
        previous->audioDeviceStopped();
}

void FakeAudioDevice::setActiveChannels (const juce::BigInteger& inputs, const juce::BigInteger& outputs)
{
    activeInputs = inputs;
    activeOutputs = outputs;
}

bool FakeAudioDevice::render (int blocks, int numSamples, const juce::AudioBuffer<float>* inputs)
{
    if (callback == nullptr)
        return false;

    const auto n = numSamples > 0 ? numSamples : bufferSize;
    const auto numIns = activeInputs.countNumberOfSetBits();
    const auto numOuts = activeOutputs.countNumberOfSetBits();

    // One channel is kept even when none is active; the callback still gets the true count, 0.
    inputBuffer.setSize (juce::jmax (1, numIns), n, false, true, true);
    outputBuffer.setSize (juce::jmax (1, numOuts), n, false, true, true);
    inputBuffer.clear();

    if (inputs != nullptr)
        for (int channel = 0; channel < juce::jmin (numIns, inputs->getNumChannels()); ++channel)
            inputBuffer.copyFrom (channel, 0, *inputs, channel, 0, juce::jmin (n, inputs->getNumSamples()));

    for (int block = 0; block < blocks; ++block)
    {
        juce::AudioIODeviceCallbackContext context;
        callback->audioDeviceIOCallbackWithContext (inputBuffer.getArrayOfReadPointers(), numIns,
                                                    outputBuffer.getArrayOfWritePointers(), numOuts, n, context);
    }

    return true;
}

void FakeAudioDevice::startClock()
{
    if (callback == nullptr || clockThread.joinable() || rate <= 0.0 || bufferSize <= 0)
        return;

    clockStopping = false;
    // 256 samples at 48000 Hz give a period of about 5.33 ms.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                            std::chrono::duration<double> (bufferSize / rate));

    clockThread = std::thread ([this, period]
    {
        auto due = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock (clockMutex);

        while (! clockStopping)
        {
            // Unlocked during the callback, so stopClock() can set the flag while a block is
            // running; the wait below then returns at once.
            lock.unlock();
            render (1);
            lock.lock();

            // Due times follow the first block's, as a device's clock does, however long a callback took.
            due += period;
            clockWake.wait_until (lock, due, [this] { return clockStopping; });
        }
    });
}

void FakeAudioDevice::stopClock()
{
    if (! clockThread.joinable())
        return;

    {
        const std::lock_guard<std::mutex> lock (clockMutex);
        clockStopping = true;
    }

    clockWake.notify_all();
    // Waits for a block in progress to end, so this must not be called from within a callback on
    // the clock thread.
    clockThread.join();
}

//======================================================================================================================
FakeAudioDeviceType::FakeAudioDeviceType (FakeDeviceSpec deviceSpec)
    : juce::AudioIODeviceType ("Fake"), spec (std::move (deviceSpec))
{
}

juce::StringArray FakeAudioDeviceType::getDeviceNames (bool) const
{
    return { spec.name };
}

int FakeAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool) const
{
    return device != nullptr && device->getName() == spec.name ? 0 : -1;
}

juce::AudioIODevice* FakeAudioDeviceType::createDevice (const juce::String& outputDeviceName,
                                                        const juce::String& inputDeviceName)
{
    if (outputDeviceName != spec.name && inputDeviceName != spec.name)
        return nullptr;

    return new FakeAudioDevice (spec);
}

FakeAudioDevice* FakeAudioDeviceType::getLiveDevice()
{
    return liveDevice;
}

} // namespace mornaly::test
