#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include "EngineClocks.h"
#include "MidiInputQueue.h"

#include <atomic>
#include <memory>
#include <vector>

namespace mornaly
{

/*  Every MIDI input of the system and the on-screen keyboard, merged into one time-stamped ring that the audio
    callback drains once per block into the engine's MIDI input block, each message at the sample offset that keeps
    its distance from the previous block's start (a fixed latency of one block).

    Message thread: construction, refreshDevices(), getOpenInputs(), the keyboard (keyboardState), destruction.
    Input threads:  handleIncomingMidiMessage(); producers are serialised by a mutex that the audio thread never takes.
    Audio thread:   readBlock(); resetTiming() when a device starts, while it is not calling back.

    What crosses threads lives in MidiInputQueue; this class adds the devices, the keyboard and the time stamps.
*/
class MidiInputHub final : public juce::MidiInputCallback,
                           public juce::MidiKeyboardState::Listener
{
public:
    struct OpenInput
    {
        juce::String identifier;
        juce::String name;
        std::unique_ptr<juce::MidiInput> device;   // deleting it closes the input
    };

    using TimedMessage = MidiInputQueue::TimedMessage;

    static constexpr uint32_t ringSize = MidiInputQueue::ringSize;

    /** Opens and starts every MIDI input present and watches for inputs that come and go. */
    MidiInputHub();
    ~MidiInputHub() override;

    /** Closes the inputs that are gone and opens those that are new; an input that cannot be opened is skipped. */
    void refreshDevices();

    /** The inputs opened by the hub, in opening order (for the status line). */
    const std::vector<OpenInput>& getOpenInputs() const noexcept { return openInputs; }

    //==================================================================================================================
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;
    void handleNoteOn (juce::MidiKeyboardState* source, int midiChannel, int midiNoteNumber, float velocity) override;
    void handleNoteOff (juce::MidiKeyboardState* source, int midiChannel, int midiNoteNumber, float velocity) override;

    //==================================================================================================================
    /** Audio thread: moves everything in the ring into `block` (already cleared by the caller), with offsets measured
        from the previous block's start. Nothing is taken when numSamples is 0. `blockStart` is this block's start on
        the steady clock, in seconds.
    */
    void readBlock (MidiEventBlock& block, int numSamples, double sampleRate, double blockStart) noexcept
    {
        queue.readBlock (block, numSamples, sampleRate, blockStart);
    }

    /** After a device start the next block places every message at offset 0. */
    void resetTiming() noexcept { queue.resetTiming(); }

    /** Must be the engine's own steady clock; replaceable for tests. */
    void setSteadyClock (SteadyClock clock) noexcept { steadyClock.store (clock); }

    //==================================================================================================================
    juce::MidiKeyboardState keyboardState;

    /** Messages accepted into the ring. */
    std::atomic<int> receivedCount { 0 };

private:
    class DeviceListWatcher;

    void push (const juce::uint8* bytes, int size);

    std::vector<OpenInput> openInputs;
    juce::StringArray listedIdentifiers;   // the system's inputs as the last refresh saw them
    std::unique_ptr<DeviceListWatcher> deviceListWatcher;

    MidiInputQueue queue;
    std::atomic<SteadyClock> steadyClock { &steadyClockNanos };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiInputHub)
};

} // namespace mornaly
