#pragma once

#include "AudioEngine/MidiLearnTarget.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace mornaly
{

class MidiLearn;

/** Opens the MIDI learn menu of one control where the popup click on `anchor` was (against `anchor` itself when the
    last click was elsewhere) and returns at once: learn a controller or note for it, cancel its learning, or clear its
    binding. The menu is built by buildMidiLearnMenu (PluginMenus.h); MidiLearn outlives every component, so the
    result needs no check of its owner. Message thread only.
*/
void showMidiLearnMenu (MidiLearn& midiLearn, const MidiLearnTarget& target, juce::Component& anchor);

} // namespace mornaly
