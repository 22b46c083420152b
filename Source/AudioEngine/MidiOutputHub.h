#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include "EngineClocks.h"
#include "EventRing.h"
#include "MidiEventBlock.h"
#include "RealtimeWakeUp.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace mornaly
{

/*  The "Mornaly MIDI out" thread: sends the MIDI that the audio callback hands over once per block to every output
    the user enabled, each event when its due time on the high-resolution millisecond counter comes, in the order it
    was handed over. While no event waits the thread sleeps, outputs open or not, until the audio thread hands one
    over; while one waits it looks at the counter every millisecond.

    Message thread: construction, setDeviceEnabled(), getOpenOutputIdentifiers(), destruction.
    Audio thread:   handOver(), which reads only the open-output count and never locks.
    Output thread:  run(); the list of open outputs is shared with the message thread under outputLock.
*/
class MidiOutputHub final : public juce::Thread
{
public:
    struct OpenOutput
    {
        juce::String identifier;
        std::unique_ptr<juce::MidiOutput> device;   // deleting it closes the output
    };

    struct TimedEvent
    {
        double due = 0.0;   // high-resolution milliseconds
        MidiEvent event;    // its offset is no longer used
    };

    /** How outputs are opened and reached. Replaceable so that tests, which cannot create a device, can stand in
        for one: `open` reports whether the output is usable (it may leave the device empty), `send` delivers one
        message to one open output and runs on the output thread under outputLock.
    */
    struct DeviceAccess
    {
        std::function<bool (const juce::String& identifier, std::unique_ptr<juce::MidiOutput>& device)> open;
        std::function<void (OpenOutput& output, const juce::MidiMessage& message)> send;
    };

    static constexpr uint32_t ringSize = 16384;

    /** Starts the thread with no output enabled. */
    MidiOutputHub();

    /** Stops the thread (2 s at most), then closes every output. */
    ~MidiOutputHub() override;

    /** Opens or closes one output by its system identifier. Enabling an open output or disabling a closed one
        succeeds at once; returns false only when the device cannot be opened.
    */
    bool setDeviceEnabled (const juce::String& identifier, bool enable);

    /** Identifiers of the enabled outputs, in the order they were enabled. */
    juce::StringArray getOpenOutputIdentifiers() const;

    /** Audio thread: queues the block's events with due times from the output latency and each event's offset, and
        wakes the output thread. With no output open the events are dropped; a full ring drops the rest of the block.
    */
    void handOver (const MidiEventBlock& block, double sampleRate, int outputLatencySamples) noexcept;

    void setDeviceAccess (DeviceAccess newAccess);

    /** Must be the one the audio thread's hand-over uses; replaceable for tests. */
    void setMillisecondCounter (MillisecondCounter counter) noexcept { millisecondCounter.store (counter); }

    /** Guards the list of open outputs; held by the output thread while it sends. */
    juce::CriticalSection outputLock;

    /** The number of open outputs, read by the audio thread every block without the lock. */
    std::atomic<int> openOutputCount { 0 };

private:
    void run() override;

    std::vector<OpenOutput> openOutputs;
    DeviceAccess access;
    EventRing<TimedEvent, ringSize> ring;
    RealtimeWakeUp wakeUp;
    std::atomic<MillisecondCounter> millisecondCounter { &highResolutionMilliseconds };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiOutputHub)
};

} // namespace mornaly
