#include "ChannelStrip.h"
#include "MidiLearnMenu.h"

namespace mornaly
{

void ChannelStrip::showChannelMenu() {}
void ChannelStrip::showInputMenu() {}
void ChannelStrip::showOutputMenu() {}
void ChannelStrip::showInsertMenu (int) {}
void ChannelStrip::addPlugin (const juce::PluginDescription&, int) {}
void ChannelStrip::showSlotMenu (SlotId) {}

void showMidiLearnMenu (MidiLearn&, const MidiLearnTarget&, juce::Component&) {}

} // namespace mornaly
