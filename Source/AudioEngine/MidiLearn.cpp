/*
 * Turns the note and controller events that the engine queues into either a new binding or a
 * change to the console. The timer drains the queue: while a learning target waits, learn() binds
 * the first suitable event to it; otherwise apply() runs for every binding with the same source.
 * Each binding carries the last value of its source, so that a controller fires a toggle once per
 * rise.
 */
#include "MidiLearn.h"

#include "AudioEngine.h"
#include "GainLaw.h"
#include "Mixer.h"

#include <algorithm>

namespace mornaly
{

namespace
{
    constexpr int timerHz = 60;
    constexpr int risingEdge = 64;   // a controller fires a toggle when it rises through this value

    template <typename Flag>
    void invert (Flag& flag) noexcept
    {
        flag.store (! flag.load());
    }
}

MidiLearn::MidiLearn (AudioEngine& engineToControl, Mixer& mixerToControl)
    : engine (engineToControl), mixer (mixerToControl)
{
    startTimerHz (timerHz);
}

MidiLearn::~MidiLearn()
{
    // Ends the callbacks before the bindings they walk through are destroyed.
    stopTimer();
}

// Drops a waiting learning target too, so that the next event is applied to the new list instead
// of changing it.
void MidiLearn::setBindings (std::vector<Binding> newBindings)
{
    bindings = std::move (newBindings);
    learningTarget.reset();
}

void MidiLearn::removeBindingsFor (const MidiLearnTarget& target)
{
    bindings.erase (std::remove_if (bindings.begin(), bindings.end(),
                                    [&] (const Binding& b) { return b.target == target; }),
                    bindings.end());
}

void MidiLearn::removeChannel (ChannelId channel)
{
    bindings.erase (std::remove_if (bindings.begin(), bindings.end(),
                                    [&] (const Binding& b) { return b.target.channel == channel; }),
                    bindings.end());

    // Without this the next key press would bind a control of a channel that is gone.
    if (learningTarget.has_value() && learningTarget->channel == channel)
        learningTarget.reset();
}

//======================================================================================================================
void MidiLearn::timerCallback()
{
    MidiEvent event;

    while (engine.learnRing.pop (event))
    {
        const auto status = (int) event.bytes[0];
        const auto kind = status & 0xf0;

        // Only note-off, note-on and control change go on. Status 0xb2, for example, gives kind
        // 0xb0 and MIDI channel 3.
        if (kind != 0x80 && kind != 0x90 && kind != 0xb0)
            continue;

        const auto isController = kind == 0xb0;
        const auto midiChannel = (status & 0x0f) + 1;
        const auto number = (int) event.bytes[1];
        const auto value = (int) event.bytes[2];
        const auto press = kind == 0x90 && value > 0;   // a note-on with velocity 0 is a release

        if (learningTarget.has_value())
        {
            // A release never ends learning: lifting the key that was pressed before the menu opened must not bind.
            if (isController || press)
                learn (isController, midiChannel, number, value);

            // The event that ends learning is not applied as well, but later events in this same
            // drain are.
            continue;
        }

        // A note-off matches a note's binding too, so a release reaches apply() and sets its last
        // value to 0.
        for (auto& binding : bindings)
            if (binding.isController == isController && binding.midiChannel == midiChannel && binding.number == number)
                apply (binding, isController, press, value);
    }
}

void MidiLearn::learn (bool isController, int midiChannel, int number, int value)
{
    const auto target = *learningTarget;
    learningTarget.reset();

    // One binding per control and one control per source: the new binding replaces both kinds of old one.
    bindings.erase (std::remove_if (bindings.begin(), bindings.end(), [&] (const Binding& b)
                                    {
                                        return b.target == target
                                            || (b.isController == isController && b.midiChannel == midiChannel
                                                && b.number == number);
                                    }),
                    bindings.end());

    // Starting from the learned value keeps a controller already above the edge from firing at
    // once: learned at 100, it must fall below 64 and rise again.
    bindings.push_back ({ isController, midiChannel, number, target, isController ? value : 127 });
}

void MidiLearn::apply (Binding& binding, bool isController, bool press, int value)
{
    bool fires = false;
    int newValue = 0;

    if (isController)
    {
        // Going from 60 to 70 fires; 70 to 100 does not, nor does 100 to 20.
        fires = value >= risingEdge && binding.lastValue < risingEdge;
        newValue = value;
    }
    else
    {
        fires = press;
        newValue = press ? 127 : 0;
    }

    // Stored only after the comparison above, which needs the previous value.
    binding.lastValue = newValue;

    // Stays null for the transport targets and for a channel the mixer does not find; the channel
    // cases then do nothing.
    auto* channel = binding.target.channel.isNone() ? nullptr : mixer.findChannel (binding.target.channel);

    switch (binding.target.type)
    {
        case MidiLearnTarget::ChannelVolume:
            if (isController && channel != nullptr)
                channel->rt->gain.store (gainLaw::gainFromPos ((float) value / 127.0f));
            break;

        case MidiLearnTarget::ChannelMute:
            if (fires && channel != nullptr)
                invert (channel->rt->mute);
            break;

        case MidiLearnTarget::ChannelSolo:
            if (fires && channel != nullptr && channel->id != mixer.masterId)
            {
                // The flag alone silences no other channel: updateSoloState() derives every
                // channel's mutedBySolo from it.
                invert (channel->rt->solo);
                mixer.updateSoloState();
            }
            break;

        case MidiLearnTarget::ChannelRecordArm:
            if (fires && channel != nullptr)
                invert (channel->rt->recordArm);
            break;

        case MidiLearnTarget::Play:
            if (fires)
                invert (engine.playRequested);
            break;

        case MidiLearnTarget::Record:
            if (fires)
                invert (engine.recordEnabled);
            break;

        case MidiLearnTarget::ReturnToStart:
            if (fires)
            {
                // The position goes in before the request that refers to it.
                engine.locateTarget = 0.0;
                engine.locateRequested = true;
            }
            break;

        case MidiLearnTarget::TapTempo:
            if (fires)
                engine.tapTempo();
            break;

        case MidiLearnTarget::Metronome:
            if (fires)
                invert (engine.metronomeEnabled);
            break;

        default:
            break;   // a type this version does not know, from a session file
    }
}

} // namespace mornaly
