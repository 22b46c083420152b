#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include "EngineClocks.h"
#include "EventRing.h"
#include "LinkSync.h"
#include "MidiEventBlock.h"
#include "MidiInputHub.h"
#include "MidiOutputHub.h"
#include "RenderPlan.h"
#include "SharedTimer.h"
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

/*  One number of the transport's metre (numerator or denominator), a single value written and read atomically. The
    audio thread divides by it, so it never holds less than 1 whoever writes it: 0 and negative values are taken as 1.
*/
class MetreValue final
{
public:
    explicit MetreValue (int initial) noexcept : value (atLeastOne (initial)) {}

    MetreValue& operator= (int newValue) noexcept
    {
        store (newValue);
        return *this;
    }

    void store (int newValue) noexcept  { value.store (atLeastOne (newValue)); }
    int load() const noexcept           { return value.load(); }

private:
    static int atLeastOne (int v) noexcept { return v < 1 ? 1 : v; }

    std::atomic<int> value;
};

/*  The audio device and everything the audio thread touches outside the mixer's plans: the device callback with its
    fixed order of stages, the transport and metronome, the MIDI hubs, MIDI clock in and out, Link, the MIDI learn
    feed, the hand-over of render plans, the output guard and the load meter.

    Message thread: construction, initialiseDevice(), saveDeviceSettings(), the device queries, the timer, publishing
                    plans, writing the transport controls and the clock and Link switches, tapTempo(), draining the
                    learn ring (MidiLearn), destruction.
    Audio thread:   audioDeviceIOCallbackWithContext(), and the start/stop notifications while the device is not
                    calling back. It reads each transport control once per block and publishes the position values;
                    while it follows MIDI clock or Link it also writes the tempo and the play and locate requests.
*/
class AudioEngine final : public juce::AudioIODeviceCallback,
                          public juce::ChangeListener,
                          private SharedTimer
{
public:
    AudioEngine();
    ~AudioEngine() override;

    /** ~/.config/Mornaly on Linux; not created here. */
    static juce::File getAppDataFolder();

    /** Opens the device saved in "AudioDevice.xml", or the default device. Runs once; returns the error text of the
        last attempt, empty on success. Called again after the device was lost, it opens that device again
        (reopenDevice()).
    */
    juce::String initialiseDevice();

    /** After the device was lost, opens the same device with the same settings again; returns the error text, empty
        on success or when no device was lost. A device chosen in the settings in the meantime ends the loss too.
    */
    juce::String reopenDevice();

    /** The device stopped without being asked to (its server went away, it stopped calling back) and has not been
        opened again since. Its error is then the last error, and getDeviceInfo() reports no open device.
    */
    bool isDeviceLost() const noexcept { return deviceLost.load(); }

    /** Device types whose devices fail only by falling silent (JUCE's ALSA stream thread just ends): a running device
        of such a type that has not called back for 2 s counts as lost. Devices of other types may rightly be silent
        (JACK calls back only while a port is connected). Message thread; tests add their fake type.
    */
    juce::StringArray typesLostBySilence { "ALSA" };

    /** Writes the device manager's state to "AudioDevice.xml" once a device setup has been chosen or restored. */
    void saveDeviceSettings();

    DeviceInfo getDeviceInfo() const;

    /** Names of the active input channels in channel order; unnamed ones are given their 1-based number. */
    juce::StringArray getInputChannelNames() const;

    /** The last error the device reported; cleared when a device starts. */
    juce::String getLastError() const;

    /** Lets a thread that withdrew something from the audio thread make sure the audio thread is done with it: waits,
        1 ms at a time, until two more callbacks have run, the device stops, or the limit has passed. The limit is
        limitMs, or the time of three of the current device's blocks (two, and a third for a late one) where that is
        longer, up to maxHandshakeMs: a device with long blocks calls back less often than limitMs allows for. Does not
        wait when no device runs. True when two callbacks ran. Message thread (it reads the device's settings).
    */
    bool waitForTwoCallbacks (int limitMs) const;

    /** Callbacks ended since callbackCount read `count`. The count wraps round (after about 33 days of 64-sample
        blocks), and the difference of unsigned counts is right across the wrap. Any thread.
    */
    uint32_t callbacksSince (uint32_t count) const noexcept { return callbackCount.load() - count; }

    /** The longest a handshake waits, whatever the device's blocks: a device that claims absurdly long ones must not
        hold the message thread for good.
    */
    static constexpr int maxHandshakeMs = 5000;

    //==================================================================================================================
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String& errorMessage) override;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    /** Sets the tempo from the rhythm of recent taps: the first tap of a series (or one more than 2 s after the
        previous) only starts counting; later ones average the last eight taps.
    */
    void tapTempo();

    //==================================================================================================================
    /** Steady clock of the load meter and of the MIDI input offsets (read twice per block). Replaceable for tests. */
    void setSteadyClock (SteadyClock clock) noexcept;

    /** Millisecond counter of tap tempo and of MIDI output due times. Replaceable for tests. */
    void setMillisecondCounter (MillisecondCounter counter) noexcept;

    /** JUCE's device manager, whose JACK type keeps a device that its server shut down (JackDeviceType). */
    class DeviceManager final : public juce::AudioDeviceManager
    {
    public:
        void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;
    };

    DeviceManager deviceManager;

    //==================================================================================================================
    // Transport controls: written by the message thread (and by the audio thread while it follows an external clock),
    // read once per block by the audio thread. A jump stores locateTarget first, then sets locateRequested.
    std::atomic<double> tempo { 120.0 };           // quarter notes per minute, kept within 20 to 999 by every writer
    MetreValue numerator { 4 };                    // 1 or more, whatever a writer gives
    MetreValue denominator { 4 };                  // 1 or more; one metre beat lasts 4 / denominator quarter notes
    std::atomic<bool> playRequested { false };
    std::atomic<bool> recordEnabled { false };
    std::atomic<int> countInBars { 0 };            // bars of count-in when play starts with record on
    std::atomic<double> locateTarget { 0.0 };
    std::atomic<bool> locateRequested { false };   // taken by the audio thread with an exchange
    std::atomic<bool> punchEnabled { false };
    std::atomic<double> punchIn { 0.0 };
    std::atomic<double> punchOut { 16.0 };
    std::atomic<bool> metronomeEnabled { false };
    std::atomic<float> metronomeLevel { 0.5f };    // amplitude of an accented click

    // Transport state: the audio thread's alone.
    bool transportPlaying = false;
    double beatPosition = 0.0;
    int64_t samplePosition = 0;
    double countInLeft = 0.0;
    double beatsPerSample = 0.0;                   // of the last block
    bool jumpPending = false;                      // reported as a jump by the next block

    // Written by the audio thread after every block, read by the user interface.
    std::atomic<double> positionBeats { 0.0 };
    std::atomic<double> positionSeconds { 0.0 };
    std::atomic<double> countInRemaining { 0.0 };

    // Recent taps, in seconds (message thread only).
    static constexpr int maxTaps = 8;
    double tapTimes[maxTaps] {};
    int tapCount = 0;

    //==================================================================================================================
    // Load meter: working values are the audio thread's; the published copies are read by the user interface.
    int64_t callbackStart = 0;
    float loadAverage = 0.0f;
    float loadPeak = 0.0f;
    std::atomic<float> publishedLoadAverage { 0.0f };
    std::atomic<float> publishedLoadPeak { 0.0f };

    SnapshotExchange<RenderPlan> planExchange;

    MidiInputHub midiInputHub;
    MidiOutputHub midiOutputHub;

    // Following an incoming MIDI clock. The switch is the message thread's; the rest is the audio thread's, but for
    // the measured tempo, which the status line reads.
    static constexpr int clockIntervalSlots = 24;
    std::atomic<bool> followMidiClock { false };   // adopt the clock's tempo, start, continue and stop
    std::atomic<double> externalClockBpm { 0.0 };  // 0 while no clock is heard
    double clockIntervals[clockIntervalSlots] {};  // the last tick intervals in samples, circular
    int clockIntervalCount = 0;
    int clockIntervalIndex = 0;                    // where the next interval goes
    int64_t clockSampleCounter = 0;                // samples since the engine started: the measurement's time base
    int64_t lastTickPosition = 0;
    bool haveTick = false;                         // a tick has been heard and the clock is not lost

    LinkSync linkSync;

    // Sending MIDI clock to the enabled outputs.
    std::atomic<bool> sendMidiClock { true };
    bool clockOutRunning = false;                  // Start or Continue sent, and no Stop since
    int64_t nextClockTick = 0;                     // tick k lies at beat k / 24

    int outputLatencySamples = 0;                  // the running device's, stored when it starts

    // Every note and controller message of the input, for MidiLearn's timer; full means the message is lost.
    static constexpr uint32_t learnRingSize = 4096;
    EventRing<MidiEvent, learnRingSize> learnRing;

    MidiEventBlock midiInputBlock;
    MidiEventBlock midiOutputBlock;

    double sampleRate = 44100.0;
    std::atomic<uint32_t> callbackCount { 0 };     // wraps round: compare counts only through callbacksSince()
    std::atomic<bool> deviceRunning { false };
    bool deviceInitialised = false;

private:
    void timerCallback() override;

    // Noticing a lost device: JUCE's JACK and ALSA devices report no error when they die. A JACK device whose server
    // went away stops itself from JACK's thread; an ALSA device whose stream failed just stops calling back.
    void watchDevice();

    std::atomic<bool> deviceLost { false };
    std::atomic<bool> stoppedByDevice { false };            // a stop that came from the device's own thread
    juce::AudioDeviceManager::AudioDeviceSetup lostSetup;   // what reopenDevice() opens (message thread)
    bool lostByStalling = false;                            // the device is still the manager's, but silent
    uint32_t watchedCallbackCount = 0;
    juce::uint32 lastCallbackSeenMs = 0;
    bool deviceWatched = false;                             // lastCallbackSeenMs has been set

    // Stages of the callback that belong to the transport, MIDI, clock and Link.
    void readMidiInput (int numSamples) noexcept;
    void followIncomingClock (int numSamples) noexcept;
    void feedMidiLearn() noexcept;
    void synchroniseLink() noexcept;
    TransportInfo runTransport (int numSamples) noexcept;
    void renderClicks (const TransportInfo& transport, float* const* outputs, int numOutputs, int numSamples) noexcept;
    void renderSoundingClick (float* const* outputs, int numOutputs, int from, int to) noexcept;
    void produceMidiClock (const TransportInfo& transport, int numSamples) noexcept;
    void handOverMidiOutput() noexcept;

    void guardOutputs (float* const* outputs, int numOutputs, int numSamples) noexcept;
    void measureLoad (int numSamples) noexcept;
    void resetLoad() noexcept;

    // Metronome state, the audio thread's alone: this block's clicks and the click that is sounding.
    struct Click
    {
        int32_t offset = 0;
        bool accent = false;
    };

    struct SoundingClick
    {
        bool active = false;
        double phase = 0.0;
        double increment = 0.0;
        float amplitude = 0.0f;
        float decay = 0.0f;
    };

    static constexpr int maxClicksPerBlock = 64;
    Click clicks[maxClicksPerBlock];
    int clickCount = 0;
    SoundingClick soundingClick;

    SteadyClock steadyClock = &steadyClockNanos;
    MillisecondCounter millisecondCounter = &highResolutionMilliseconds;

    mutable juce::CriticalSection errorLock;
    juce::String lastError;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioEngine)
};

} // namespace mornaly
