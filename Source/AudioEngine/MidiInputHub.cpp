#include "MidiInputHub.h"

#include "SharedTimer.h"

namespace mornaly
{

/*  The framework tells nobody on Linux when MIDI devices come and go, so the message thread looks at the list about
    once a second and refreshes when it differs from the one the last refresh saw. Without a sequencer device there is
    nothing to list, and asking would only make the sound library complain on stderr every second.
*/
class MidiInputHub::DeviceListWatcher final : private SharedTimer
{
public:
    explicit DeviceListWatcher (MidiInputHub& owner) : hub (owner) { startTimer (1000); }
    ~DeviceListWatcher() override { stopTimer(); }

private:
    static bool sequencerPresent()
    {
       #if JUCE_LINUX
        return juce::File ("/dev/snd/seq").exists();
       #else
        return true;
       #endif
    }

    void timerCallback() override
    {
        if (! sequencerPresent() && hub.listedIdentifiers.isEmpty())
            return;

        juce::StringArray identifiers;

        for (const auto& info : juce::MidiInput::getAvailableDevices())
            identifiers.add (info.identifier);

        if (identifiers != hub.listedIdentifiers)
            hub.refreshDevices();
    }

    MidiInputHub& hub;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceListWatcher)
};

//======================================================================================================================
MidiInputHub::MidiInputHub()
{
    keyboardState.addListener (this);
    deviceListWatcher = std::make_unique<DeviceListWatcher> (*this);
    refreshDevices();
}

MidiInputHub::~MidiInputHub()
{
    deviceListWatcher.reset();
    keyboardState.removeListener (this);

    for (auto& input : openInputs)
        input.device->stop();

    openInputs.clear();
}

void MidiInputHub::refreshDevices()
{
    const auto available = juce::MidiInput::getAvailableDevices();

    listedIdentifiers.clear();

    for (const auto& info : available)
        listedIdentifiers.add (info.identifier);

    for (auto it = openInputs.begin(); it != openInputs.end();)
    {
        if (listedIdentifiers.contains (it->identifier))
        {
            ++it;
            continue;
        }

        it->device->stop();
        it = openInputs.erase (it);
    }

    for (const auto& info : available)
    {
        const auto isOpen = std::any_of (openInputs.begin(), openInputs.end(),
                                         [&] (const OpenInput& input) { return input.identifier == info.identifier; });

        if (isOpen)
            continue;

        if (auto device = juce::MidiInput::openDevice (info.identifier, this))
        {
            device->start();
            openInputs.push_back ({ info.identifier, info.name, std::move (device) });
        }
    }
}

//======================================================================================================================
void MidiInputHub::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    const auto size = message.getRawDataSize();
    const auto* bytes = message.getRawData();

    // System exclusive and anything longer than a short message, and active sensing, never enter the system.
    if (size < 1 || size > 3 || bytes[0] == 0xfe)
        return;

    push (bytes, size);
}

void MidiInputHub::handleNoteOn (juce::MidiKeyboardState*, int midiChannel, int midiNoteNumber, float velocity)
{
    // A note-on with velocity 0 would mean note-off to whatever receives it.
    const juce::uint8 bytes[] { (juce::uint8) (0x90 + ((midiChannel - 1) & 0x0f)),
                                (juce::uint8) (midiNoteNumber & 0x7f),
                                (juce::uint8) juce::jlimit (1, 127, (int) std::lround ((double) velocity * 127.0)) };
    push (bytes, 3);
}

void MidiInputHub::handleNoteOff (juce::MidiKeyboardState*, int midiChannel, int midiNoteNumber, float velocity)
{
    const juce::uint8 bytes[] { (juce::uint8) (0x80 + ((midiChannel - 1) & 0x0f)),
                                (juce::uint8) (midiNoteNumber & 0x7f),
                                (juce::uint8) juce::jlimit (0, 127, (int) std::lround ((double) velocity * 127.0)) };
    push (bytes, 3);
}

void MidiInputHub::push (const juce::uint8* bytes, int size)
{
    if (queue.push (bytes, size, (double) steadyClock.load()() * 1.0e-9))
        receivedCount.fetch_add (1);
}

} // namespace mornaly
