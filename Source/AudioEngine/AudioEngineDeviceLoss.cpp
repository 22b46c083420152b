#include "AudioEngine.h"

// Noticing a device that stopped without being asked to, and opening it again. Message thread.
namespace mornaly
{

namespace
{
    /** How long a running device may go without calling back before it counts as lost: far beyond any block. */
    constexpr juce::uint32 stallLimitMs = 2000;

    juce::String lossMessage (const juce::String& deviceName)
    {
        return "Dispozitivul audio s-a oprit: " + deviceName;
    }
}

void AudioEngine::watchDevice()
{
    const auto now = juce::Time::getMillisecondCounter();
    const auto count = callbackCount.load();
    const bool calledBack = count != watchedCallbackCount;

    // The silence is measured from the last tick that saw the count move, the device stopped, or the first tick.
    if (calledBack || ! deviceRunning.load() || ! deviceWatched)
    {
        watchedCallbackCount = count;
        lastCallbackSeenMs = now;
        deviceWatched = true;
    }

    auto* device = deviceManager.getCurrentAudioDevice();

    if (deviceLost.load())
    {
        // A device that only fell silent (a stalled stream, a suspended machine) may come back by itself.
        if (lostByStalling && calledBack && device != nullptr)
        {
            deviceLost = false;
            lostByStalling = false;

            const juce::ScopedLock lock (errorLock);

            if (lastError == lossMessage (device->getName()))
                lastError.clear();
        }

        return;
    }

    // A stop from the device's own thread that left it closed: JACK's server went away. Its client is gone, so the
    // device is of no more use, and the manager lets go of it (JackDeviceType keeps what libjack may still call).
    // The device types are not scanned again here: scanning JACK while its server is still going down aborts inside
    // libjack.
    // JACK's device marks itself closed only after the stop has been reported, so a tick may come between the two:
    // the stop is kept until the device is seen closed (or a start clears it).
    const bool stopped = stoppedByDevice.load() && device != nullptr && ! device->isOpen();

    if (stopped)
        stoppedByDevice = false;
    const bool stalled = ! stopped && device != nullptr && deviceRunning.load() && now - lastCallbackSeenMs >= stallLimitMs
                      && typesLostBySilence.contains (device->getTypeName());

    if (! stopped && ! stalled)
        return;

    lostSetup = deviceManager.getAudioDeviceSetup();
    lostByStalling = stalled;
    deviceLost = true;

    {
        const juce::ScopedLock lock (errorLock);
        lastError = lossMessage (device->getName());
    }

    if (stopped)
        deviceManager.closeAudioDevice();
}

juce::String AudioEngine::reopenDevice()
{
    if (! deviceLost.load())
        return {};

    // A silent device is closed first (its thread has ended or is stuck); then the same device is made anew, from
    // the device lists of the last scan.
    if (deviceManager.getCurrentAudioDevice() != nullptr)
        deviceManager.closeAudioDevice();

    auto error = deviceManager.setAudioDeviceSetup (lostSetup, false);
    auto* device = deviceManager.getCurrentAudioDevice();

    if (device == nullptr || ! device->isOpen())
        return error.isNotEmpty() ? error : lossMessage (lostSetup.outputDeviceName);

    lostByStalling = false;
    deviceLost = false;

    // The server may have come back at another rate: whoever prepared for the old one hears of the device again.
    deviceManager.sendChangeMessage();
    return {};
}

} // namespace mornaly
