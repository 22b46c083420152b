#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include "MidiEventBlock.h"
#include "RenderPlan.h"
#include "SnapshotExchange.h"
#include "TransportInfo.h"

#include <atomic>

namespace mornaly
{

/** A snapshot of the current audio device; every field false, empty or 0 when there is none. */
struct DeviceInfo
{
    bool open = false;
    juce::String name;
    juce::String typeName;
    double sampleRate = 0.0;
    int bufferSize = 0;
    int activeInputs = 0;
    int activeOutputs = 0;
    int inputLatency = 0;
    int outputLatency = 0;
    int xruns = 0;
};

/*  The audio device and everything the audio thread touches outside the mixer's plans: the device callback with its
    fixed order of stages, the hand-over of render plans, the output guard and the load meter.

    Message thread: construction, initialiseDevice(), saveDeviceSettings(), the device queries, the timer, publishing
                    plans, destruction.
    Audio thread:   audioDeviceIOCallbackWithContext(), and the start/stop notifications while the device is not
                    calling back.
*/
class AudioEngine final : public juce::AudioIODeviceCallback,
                          public juce::ChangeListener,
                          private juce::Timer
{
public:
    AudioEngine();
    ~AudioEngine() override;

    /** ~/.config/Mornaly on Linux; not created here. */
    static juce::File getAppDataFolder();

    /** Opens the device saved in "AudioDevice.xml", or the default device. Runs once; returns the error text of the
        last attempt, empty on success.
    */
    juce::String initialiseDevice();

    /** Writes the device manager's state to "AudioDevice.xml" once a device setup has been chosen or restored. */
    void saveDeviceSettings();

    DeviceInfo getDeviceInfo() const;

    /** Names of the active input channels in channel order; unnamed ones are given their 1-based number. */
    juce::StringArray getInputChannelNames() const;

    /** The last error the device reported; cleared when a device starts. */
    juce::String getLastError() const;

    /** Lets a thread that withdrew something from the audio thread make sure the audio thread is done with it: waits,
        1 ms at a time, until two more callbacks have run, the device stops, or limitMs have passed. Does not wait
        when no device runs.
    */
    void waitForTwoCallbacks (int limitMs) const;

    //==================================================================================================================
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String& errorMessage) override;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    //==================================================================================================================
    /** Steady clock in nanoseconds, read twice per block by the load meter. Replaceable for tests. */
    using SteadyClock = int64_t (*)() noexcept;
    static int64_t steadyClockNanos() noexcept;
    void setSteadyClock (SteadyClock clock) noexcept { steadyClock = clock; }

    juce::AudioDeviceManager deviceManager;

    //==================================================================================================================
    // Load meter: working values are the audio thread's; the published copies are read by the user interface.
    int64_t callbackStart = 0;
    float loadAverage = 0.0f;
    float loadPeak = 0.0f;
    std::atomic<float> publishedLoadAverage { 0.0f };
    std::atomic<float> publishedLoadPeak { 0.0f };

    SnapshotExchange<RenderPlan> planExchange;

    MidiEventBlock midiInputBlock;
    MidiEventBlock midiOutputBlock;

    double sampleRate = 44100.0;
    std::atomic<int> callbackCount { 0 };
    std::atomic<bool> deviceRunning { false };
    bool deviceInitialised = false;

private:
    void timerCallback() override;

    // Stages of the callback that belong to the transport, MIDI, clock and Link.
    void readMidiInput (int numSamples) noexcept;
    void followIncomingClock (int numSamples) noexcept;
    void feedMidiLearn() noexcept;
    void synchroniseLink (int numSamples) noexcept;
    TransportInfo runTransport (int numSamples) noexcept;
    void renderClicks (const TransportInfo& transport, float* const* outputs, int numOutputs, int numSamples) noexcept;
    void sendMidiOutput (const TransportInfo& transport, int numSamples) noexcept;

    void guardOutputs (float* const* outputs, int numOutputs, int numSamples) noexcept;
    void measureLoad (int numSamples) noexcept;
    void resetLoad() noexcept;

    SteadyClock steadyClock = &AudioEngine::steadyClockNanos;

    mutable juce::CriticalSection errorLock;
    juce::String lastError;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioEngine)
};

} // namespace mornaly
