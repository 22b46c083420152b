#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace mornaly
{

/*  The JACK device type as the engine uses it: JUCE's own, but a device that closed itself is never freed.

    JUCE 7.0.5's JACK device gives itself to libjack as the argument of both of libjack's shutdown callbacks, and when
    the server goes away libjack calls the first, which closes the device, and later the second, from its own thread,
    whatever the program has done in between. A device freed after the first call is written to by the second. So a
    device that closed itself (only its server's shutdown does that) is kept for the rest of the process once the device
    manager lets go of it: a few kilobytes for each server lost (which JUCE's leak detector lists at exit in a debug
    build). A device the program closed is freed as usual. A kept device also keeps the type that made it: JUCE's
    device reports a change of its ports to its type, and a port update queued before the shutdown still runs.

    Every call goes to the type it wraps, which may be any type, so that tests can give it one whose devices close
    themselves. Message thread, as the device manager calls it.
*/
class JackDeviceType final : public juce::AudioIODeviceType, private juce::AudioIODeviceType::Listener
{
public:
    explicit JackDeviceType (std::unique_ptr<juce::AudioIODeviceType> typeToWrap);
    ~JackDeviceType() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

    /** How many devices that closed themselves are kept, by every type of this kind in the process. */
    static int getNumKeptDevices();

private:
    class Device;

    void audioDeviceListChanged() override;

    std::shared_ptr<juce::AudioIODeviceType> wrapped;   // shared with the devices made by it

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JackDeviceType)
};

} // namespace mornaly
