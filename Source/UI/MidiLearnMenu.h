#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "AudioEngine/MidiLearnTarget.h"

namespace mornaly
{

class MidiLearn;

/** Opens the MIDI learn menu of one control, anchored at the component that was clicked. */
void showMidiLearnMenu (MidiLearn& midiLearn, const MidiLearnTarget& target, juce::Component& anchor);

} // namespace mornaly
