#pragma once

#include "AudioEngine/MidiOutputHub.h"

#include <mutex>
#include <vector>

namespace mornaly::test
{

/*  Stands in for MIDI output devices, which a test cannot create: the identifiers listed in `available` open, and
    every message the output thread sends is recorded as "identifier: hex bytes".
*/
class FakeMidiOutputs
{
public:
    explicit FakeMidiOutputs (juce::StringArray availableIdentifiers = { "out-a", "out-b" })
        : available (std::move (availableIdentifiers)) {}

    MidiOutputHub::DeviceAccess access()
    {
        MidiOutputHub::DeviceAccess result;
        result.open = [this] (const juce::String& identifier, std::unique_ptr<juce::MidiOutput>&)
        {
            return available.contains (identifier);
        };
        result.send = [this] (MidiOutputHub::OpenOutput& output, const juce::MidiMessage& message)
        {
            if (onSend)
                onSend();

            const auto text = output.identifier + ": "
                            + juce::String::toHexString (message.getRawData(), message.getRawDataSize());
            const std::lock_guard<std::mutex> lock (mutex);
            sent.push_back (text);
        };
        return result;
    }

    std::vector<juce::String> getSent() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return sent;
    }

    size_t sentCount() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return sent.size();
    }

    juce::StringArray available;
    std::function<void()> onSend;   // runs on the output thread before each message is recorded

private:
    mutable std::mutex mutex;
    std::vector<juce::String> sent;
};

} // namespace mornaly::test
