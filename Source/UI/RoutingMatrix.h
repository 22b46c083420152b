#pragma once

#include <juce_core/juce_core.h>

#include "AudioEngine/StrongId.h"

namespace mornaly
{

class AudioEngine;
class Mixer;
class PluginHost;

/*  The rule book behind the routing view: builds the labelled ends the view draws as nodes, defines the link record it
    draws as a wire, and judges whether a link of a given kind may join two ends. It changes nothing itself: the view
    makes accepted links through the Mixer and the PluginHost, and canConnect() answers exactly as those edits would.

    Message thread only, all of it. It reads the mixer, the host's slots and the device's input names as they are at
    each call and keeps no state of its own.
*/
class RoutingMatrix final
{
public:
    enum class EndpointKind : int32_t
    {
        HardwareInput  = 0,
        HardwareOutput = 1,
        Channel        = 2,
        Sidechain      = 3,     // a plug-in's sidechain input
        AuxOutput      = 4      // one of a plug-in's aux outputs
    };

    /** What each kind joins, and the edit that makes it. */
    enum class ConnectionKind : int32_t
    {
        Input     = 0,  // hardware input -> channel                 Mixer::setInput
        Output    = 1,  // channel -> hardware output or channel     Mixer::setOutput
        Send      = 2,  // channel -> channel                        Mixer::addSend
        Sidechain = 3,  // channel -> sidechain                      PluginHost::setSidechainSource
        AuxRoute  = 4,  // aux output -> channel                     PluginHost::setAuxOutputTarget
        Midi      = 5   // channel -> channel                        Mixer::setMidiInput (from becomes to's MIDI source)
    };

    struct Endpoint
    {
        EndpointKind kind = EndpointKind::Channel;
        int32_t hwChannel = 0;      // first hardware channel of a hardware end, else 0
        bool stereo = true;         // only a single hardware input is not a pair
        bool loopback = false;      // a hardware-input end standing for the loopback source (the view builds it)
        ChannelId channel;          // the channel, or the channel that holds the plug-in; none for hardware ends
        SlotId slot;                // plug-in ends only
        int32_t auxIndex = 0;       // 0-based, aux-output ends only
        juce::String label;
    };

    /** One drawn link; the routing view fills and keeps these. */
    struct Connection
    {
        ConnectionKind kind = ConnectionKind::Output;
        Endpoint from, to;
        SendId send;                // the send a Send link stands for
        float levelDb = 0.0f;       // the send's level, Send links only
        bool enabled = true;        // the send's switch, Send links only
    };

    RoutingMatrix (AudioEngine& audioEngine, Mixer& consoleMixer, PluginHost& pluginHost);

    /** "In 1-2" for a pair; "In 3" for a single input, followed by "  (" + the device's name of it + ")" when the
        open device has such an input.
    */
    Endpoint makeHardwareInput (int32_t first, bool stereo) const;

    /** "Out 5-6" for first 4. */
    Endpoint makeHardwareOutput (int32_t first) const;

    /** Labelled with the channel's name; empty when no channel has the id. */
    Endpoint makeChannel (ChannelId channel) const;

    /** "<channel> / <plug-in> / sidechain", or only the channel's name when the host has no such slot. */
    Endpoint makeSidechain (ChannelId channel, SlotId slot) const;

    /** "<channel> / <plug-in> / <bus name>", with "Aux N" (1-based) for an unnamed or missing bus, or only the
        channel's name when the host has no such slot.
    */
    Endpoint makeAuxOutput (ChannelId channel, SlotId slot, int32_t auxIndex) const;

    /** Whether a link of this kind between these ends would be accepted. Judges legality only, not whether the same
        link exists already; ends of the wrong kinds for `kind` are refused.
    */
    bool canConnect (const Endpoint& from, const Endpoint& to, ConnectionKind kind) const;

    AudioEngine& engine;
    Mixer& mixer;
    PluginHost& host;

private:
    juce::String channelName (ChannelId channel) const;
    bool exists (ChannelId channel) const;

    /** The channel whose chain holds the slot's insert; none when no chain does. */
    ChannelId ownerOf (SlotId slot) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RoutingMatrix)
};

} // namespace mornaly
