/*
 * Wraps a device type and each device it creates, forwarding calls while recording whether the
 * program's last open still stands. createDevice() puts the wrapped type's device into a Device
 * that also shares ownership of the type. When that Device is deleted, its destructor checks the
 * record against the real device's state, then frees the device or moves it into a process-wide
 * list. The list has no lock, so deletions must stay on one thread.
 */
#include "JackDeviceType.h"

#include <vector>

namespace mornaly
{

namespace
{
    struct KeptDevice
    {
        std::shared_ptr<juce::AudioIODeviceType> madeBy;
        std::unique_ptr<juce::AudioIODevice> device;
    };

    // Never destroyed, so that nothing frees what it holds at exit either, while a library thread may still run.
    std::vector<KeptDevice>& keptDevices()
    {
        // Only the pointer is static, and a pointer has no destructor to run at exit; the first
        // call creates the vector.
        static auto* const devices = new std::vector<KeptDevice>();
        return *devices;
    }
}

//======================================================================================================================
class JackDeviceType::Device final : public juce::AudioIODevice
{
public:
    // The base class is initialised before the members, so the names are read while deviceToWrap
    // still holds the device; it must not be null.
    Device (std::unique_ptr<juce::AudioIODevice> deviceToWrap, std::shared_ptr<juce::AudioIODeviceType> type)
        : juce::AudioIODevice (deviceToWrap->getName(), deviceToWrap->getTypeName()),
          madeBy (std::move (type)),
          wrapped (std::move (deviceToWrap))
    {
    }

    ~Device() override
    {
        // Opened, then found closed without close() having run: the device closed itself and is
        // kept. After close() or a failed open the flag is false, and a device still open fails
        // the second test; both are freed with the members.
        if (openedHere && ! wrapped->isOpen())
            keptDevices().push_back ({ std::move (madeBy), std::move (wrapped) });
    }

    juce::AudioIODevice& getWrapped() const noexcept { return *wrapped; }

    juce::StringArray getOutputChannelNames() override   { return wrapped->getOutputChannelNames(); }
    juce::StringArray getInputChannelNames() override    { return wrapped->getInputChannelNames(); }
    juce::Array<double> getAvailableSampleRates() override { return wrapped->getAvailableSampleRates(); }
    juce::Array<int> getAvailableBufferSizes() override  { return wrapped->getAvailableBufferSizes(); }
    int getDefaultBufferSize() override                  { return wrapped->getDefaultBufferSize(); }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override
    {
        auto error = wrapped->open (inputChannels, outputChannels, sampleRate, bufferSizeSamples);
        openedHere = wrapped->isOpen();
        return error;
    }

    void close() override
    {
        // Without this, the destructor would take the program's own close for the device closing
        // itself, and keep it.
        openedHere = false;
        wrapped->close();
    }

    bool isOpen() override                                  { return wrapped->isOpen(); }
    void start (juce::AudioIODeviceCallback* callback) override { wrapped->start (callback); }
    void stop() override                                    { wrapped->stop(); }
    bool isPlaying() override                               { return wrapped->isPlaying(); }
    juce::String getLastError() override                    { return wrapped->getLastError(); }
    int getCurrentBufferSizeSamples() override              { return wrapped->getCurrentBufferSizeSamples(); }
    double getCurrentSampleRate() override                  { return wrapped->getCurrentSampleRate(); }
    int getCurrentBitDepth() override                       { return wrapped->getCurrentBitDepth(); }
    juce::BigInteger getActiveOutputChannels() const override { return wrapped->getActiveOutputChannels(); }
    juce::BigInteger getActiveInputChannels() const override  { return wrapped->getActiveInputChannels(); }
    int getOutputLatencyInSamples() override                { return wrapped->getOutputLatencyInSamples(); }
    int getInputLatencyInSamples() override                 { return wrapped->getInputLatencyInSamples(); }
    // The base class has default answers for this and the three below, so a missing override would
    // compile yet hide the wrapped device's answer.
    bool hasControlPanel() const override                   { return wrapped->hasControlPanel(); }
    bool showControlPanel() override                        { return wrapped->showControlPanel(); }
    bool setAudioPreprocessingEnabled (bool on) override    { return wrapped->setAudioPreprocessingEnabled (on); }
    int getXRunCount() const noexcept override              { return wrapped->getXRunCount(); }

private:
    // Declared before the device because members are destroyed in reverse order: the device goes
    // first, while its type still exists.
    std::shared_ptr<juce::AudioIODeviceType> madeBy;
    std::unique_ptr<juce::AudioIODevice> wrapped;
    bool openedHere = false;   // opened, and not closed by the program since

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Device)
};

//======================================================================================================================
JackDeviceType::JackDeviceType (std::unique_ptr<juce::AudioIODeviceType> typeToWrap)
    : juce::AudioIODeviceType (typeToWrap->getTypeName()),
      wrapped (std::move (typeToWrap))
{
    wrapped->addListener (this);
}

JackDeviceType::~JackDeviceType()
{
    // Devices share the wrapped type and can outlive this object, so a listener left registered
    // could be called after its deletion.
    wrapped->removeListener (this);
}

void JackDeviceType::scanForDevices()                               { wrapped->scanForDevices(); }
juce::StringArray JackDeviceType::getDeviceNames (bool wantInputNames) const { return wrapped->getDeviceNames (wantInputNames); }
int JackDeviceType::getDefaultDeviceIndex (bool forInput) const     { return wrapped->getDefaultDeviceIndex (forInput); }
bool JackDeviceType::hasSeparateInputsAndOutputs() const            { return wrapped->hasSeparateInputsAndOutputs(); }

// A null pointer or a device of another class fails the cast and is passed on unchanged.
int JackDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    // The wrapped type knows its own devices only; the device manager asks about the ones made here.
    if (auto* made = dynamic_cast<Device*> (device))
        device = &made->getWrapped();

    return wrapped->getIndexOfDevice (device, asInput);
}

juce::AudioIODevice* JackDeviceType::createDevice (const juce::String& outputDeviceName,
                                                   const juce::String& inputDeviceName)
{
    std::unique_ptr<juce::AudioIODevice> device (wrapped->createDevice (outputDeviceName, inputDeviceName));
    // The caller owns the result. Copying the shared pointer keeps the type alive for as long as
    // the device.
    return device != nullptr ? new Device (std::move (device), wrapped) : nullptr;
}

int JackDeviceType::getNumKeptDevices()
{
    // Nothing removes entries, so the count only grows; compare it with an earlier reading.
    return (int) keptDevices().size();
}

void JackDeviceType::audioDeviceListChanged()
{
    // Listeners register with this object, not the wrapped type, so its notice has to be repeated
    // here.
    callDeviceChangeListeners();
}

} // namespace mornaly
