/*
 * Plays MIDI events at their due times on a thread of its own. handOver() stamps each event and
 * pushes it into a ring, then wakes run(), which moves the events into a private queue and sends
 * each to every open output once the counter reaches its time. The output list and the access
 * functions are shared under outputLock, while the audio side reads just an atomic count.
 */
#include "MidiOutputHub.h"

#include <deque>

namespace mornaly
{

namespace
{
    constexpr int stopTimeoutMs = 2000;

    MidiOutputHub::DeviceAccess systemDevices()
    {
        MidiOutputHub::DeviceAccess access;

        access.open = [] (const juce::String& identifier, std::unique_ptr<juce::MidiOutput>& device)
        {
            device = juce::MidiOutput::openDevice (identifier);
            return device != nullptr;
        };

        access.send = [] (MidiOutputHub::OpenOutput& output, const juce::MidiMessage& message)
        {
            // An opened output may have no device, as DeviceAccess allows.
            if (output.device != nullptr)
                output.device->sendMessageNow (message);
        };

        return access;
    }
}

MidiOutputHub::MidiOutputHub() : juce::Thread ("Mornaly MIDI out"), access (systemDevices())
{
    startThread (juce::Thread::Priority::high);
}

MidiOutputHub::~MidiOutputHub()
{
    // The flag must be set before the wake-up: with nothing queued the thread waits without a time
    // limit and looks at the flag only after waking.
    signalThreadShouldExit();
    wakeUp.wake();
    stopThread (stopTimeoutMs);

    const juce::ScopedLock lock (outputLock);
    openOutputs.clear();
    openOutputCount = 0;
}

void MidiOutputHub::setDeviceAccess (DeviceAccess newAccess)
{
    const juce::ScopedLock lock (outputLock);
    access = std::move (newAccess);
}

bool MidiOutputHub::setDeviceEnabled (const juce::String& identifier, bool enable)
{
    std::unique_ptr<juce::MidiOutput> closing;
    decltype (access.open) open;

    {
        const juce::ScopedLock lock (outputLock);

        const auto it = std::find_if (openOutputs.begin(), openOutputs.end(),
                                      [&] (const OpenOutput& output) { return output.identifier == identifier; });

        if (it != openOutputs.end())
        {
            if (enable)
                return true;

            // Moved out so that the device is deleted after the lock is released.
            closing = std::move (it->device);
            openOutputs.erase (it);
            openOutputCount = (int) openOutputs.size();
        }
        else if (! enable)
        {
            return true;
        }

        // A copy, so that the call below needs no lock.
        open = access.open;
    }

    // Opening and closing a device can take a while: the output thread must not wait for it.
    if (! enable)
    {
        closing.reset();
        return true;
    }

    std::unique_ptr<juce::MidiOutput> device;

    if (! open (identifier, device))
        return false;

    const juce::ScopedLock lock (outputLock);
    openOutputs.push_back ({ identifier, std::move (device) });
    openOutputCount = (int) openOutputs.size();
    return true;
}

juce::StringArray MidiOutputHub::getOpenOutputIdentifiers() const
{
    juce::StringArray identifiers;
    const juce::ScopedLock lock (outputLock);

    for (const auto& output : openOutputs)
        identifiers.add (output.identifier);

    return identifiers;
}

//======================================================================================================================
void MidiOutputHub::handOver (const MidiEventBlock& block, double sampleRate, int outputLatencySamples) noexcept
{
    // The count is only a cheap filter, so relaxed order is enough; the output thread goes by the
    // locked list itself.
    if (block.isEmpty() || sampleRate <= 0.0 || openOutputCount.load (std::memory_order_relaxed) <= 0)
        return;

    const auto now = millisecondCounter.load()();
    const auto latency = juce::jmax (outputLatencySamples, 0);

    // With 480 samples of latency, offset 240 and 48000 Hz the event is due 720 * 1000 / 48000 =
    // 15 ms from now.
    for (const auto& event : block)
        if (! ring.push ({ now + (double) (latency + event.offset) * 1000.0 / sampleRate, event }))
            break;

    wakeUp.wake();
}

void MidiOutputHub::run()
{
    // Events wait here, in hand-over order, until they are due; this thread may allocate.
    std::deque<TimedEvent> waiting;

    while (! threadShouldExit())
    {
        TimedEvent entry;

        while (ring.pop (entry))
            waiting.push_back (entry);

        const auto now = millisecondCounter.load()();

        // Only the front is tested, so a later event with an earlier due time waits behind it and
        // hand-over order holds.
        while (! waiting.empty() && now >= waiting.front().due)
        {
            const auto& event = waiting.front().event;
            const juce::MidiMessage message (event.bytes, (int) event.size);

            {
                // Taken per event, so that the message thread can change the list between two
                // events of a burst.
                const juce::ScopedLock lock (outputLock);

                for (auto& output : openOutputs)
                    access.send (output, message);
            }

            waiting.pop_front();
        }

        // With nothing waiting there is nothing to look at the counter for until the next hand-over.
        wakeUp.wait (waiting.empty() ? -1 : 1);
    }
}

} // namespace mornaly
