#pragma once

#include <juce_core/juce_core.h>

#include "Application/Session.h"
#include "AudioEngine/Mixer.h"

namespace mornaly
{

class PluginHost;
class PluginInsert;

/*  Channel presets (".mornalychannel": one channel with its plug-ins) and plug-in presets (".mornalypreset": the state
    of one plug-in): their documents, and the preset commands once their file has been chosen. Documents are written
    like sessions, whole through a temporary file, and read with the session reader's limits, so a damaged or hostile
    preset is refused rather than trusted.

    Message thread only. The commands look their channel or slot up again, since it may have gone while the file was
    being chosen.
*/
namespace presets
{

inline constexpr const char* channelType = "channel";
inline constexpr const char* pluginType = "plugin";

/** What a command shows: an information notice when ok, an error notice otherwise. */
struct Result
{
    bool ok = false;
    juce::String text;
};

/** The channel preset document of a channel: "app", "type", "version", then the channel as a session holds it. */
juce::var captureChannelPreset (const Session& session, const Mixer::Channel& channel);

/** The plug-in preset document of an insert: "app", "type", "version", "plugin" (the description's identifier
    string), "name" and "state" (the state PluginHost::captureStates gave, as memory-block text).
*/
juce::var capturePluginPreset (const PluginInsert& insert, const juce::MemoryBlock& state);

/** A preset file's document, read as session files are: a void var unless it is a regular file no larger than a
    session may be, holding a document that the session reader accepts. Never waits on a pipe or a device.
*/
juce::var readDocument (const juce::File& file);

Result saveChannelPreset (const Session& session, ChannelId channel, const juce::File& file);
Result savePluginPreset (PluginHost& host, SlotId slot, const juce::File& file);

/** Hands a plug-in preset's state to the plug-in of a slot; its bypass, place in the chain and routing stay. */
Result loadPluginPreset (PluginHost& host, SlotId slot, const juce::File& file);

/** Adds the channel of a channel preset to the console through the session's restore, its plug-ins one at a time.
    Refused, through onDone with false and one message before returning, while a load or another import runs or when
    the file is no channel preset. Otherwise the session is loading until onDone gets true and the plug-ins' warnings;
    a session loaded or started meanwhile abandons the import without calling onDone. What the channel sends to other
    channels (output to a channel, sends, MIDI source, sidechains, aux routes) is left out without a warning.
*/
void addChannelFromPreset (Session& session, const juce::File& file, Session::Completion onDone);

} // namespace presets
} // namespace mornaly
