#pragma once

#include <juce_events/juce_events.h>

#include "MidiLearnTarget.h"
#include "SharedTimer.h"

#include <optional>
#include <vector>

namespace mornaly
{

class AudioEngine;
class Mixer;

/*  MIDI learn: binds a controller or a note to one control of the console and applies the bindings. The audio thread
    copies every note and controller message into the engine's learn ring; a 60 Hz timer drains it, and either learns
    a binding for the control that waits to be learned or applies the bindings to the channels' shared state and to
    the transport controls.

    Message thread only: construction, the timer, every edit of the bindings and of the learning target (the menus and
    the session write them directly), destruction. The audio thread is reached only through single atomic values.
*/
class MidiLearn final : public SharedTimer
{
public:
    struct Binding
    {
        bool isController = false;  // a control change, else a note
        int32_t midiChannel = 1;    // 1 to 16
        int32_t number = 0;         // controller or note number
        MidiLearnTarget target;
        int32_t lastValue = 0;      // last value seen from the source (127 or 0 for a note), for the rising edge
    };

    /** Starts the 60 Hz timer. */
    MidiLearn (AudioEngine& engineToControl, Mixer& mixerToControl);

    /** Stops the timer. */
    ~MidiLearn() override;

    /** Drains the learn ring: learns from the first controller or note press while a target waits, otherwise applies
        every binding whose source matches, in binding order.
    */
    void timerCallback() override;

    /** Takes the list over and stops learning (clearing all bindings, restoring a session's). */
    void setBindings (std::vector<Binding> newBindings);

    /** Removes the bindings that drive `target` (the menus' clearing of one control's binding). */
    void removeBindingsFor (const MidiLearnTarget& target);

    /** Before a channel is deleted: removes its bindings and stops learning a control of it. */
    void removeChannel (ChannelId channel);

    std::vector<Binding> bindings;                  // in creation order
    std::optional<MidiLearnTarget> learningTarget;  // the control that waits to be learned

private:
    void learn (bool isController, int midiChannel, int number, int value);
    void apply (Binding& binding, bool isController, bool press, int value);

    AudioEngine& engine;
    Mixer& mixer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiLearn)
};

} // namespace mornaly
