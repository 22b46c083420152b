/*
 * Builds labelled ends from the current mixer, plug-in slots and device names, and judges whether
 * a link of a given kind may join two of them. The make functions fill in an end even when its
 * channel or slot is unknown and only shorten the label, so a built end proves nothing about
 * legality. That is left to canConnect(), which looks the ids up again and leaves the question of
 * channel-to-channel paths to the mixer. For plug-in ends it first finds the channel whose chain
 * holds the slot.
 */
#include "RoutingMatrix.h"

#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/Mixer.h"
#include "Plugins/PluginHost.h"

#include <algorithm>

namespace mornaly
{

namespace
{
    /** Output buses beyond the main one, as the plug-in host counts them. */
    int auxOutputsOf (const juce::AudioPluginInstance& instance)
    {
        // Three output buses give 2 aux outputs. An instance without outputs would give -1 and is
        // raised to 0, and buses beyond the host's maximum are not counted.
        return juce::jlimit (0, PluginHost::maxAuxOutputs, instance.getBusCount (false) - 1);
    }
}

RoutingMatrix::RoutingMatrix (AudioEngine& audioEngine, Mixer& consoleMixer, PluginHost& pluginHost)
    : engine (audioEngine), mixer (consoleMixer), host (pluginHost)
{
}

//======================================================================================================================
RoutingMatrix::Endpoint RoutingMatrix::makeHardwareInput (int32_t first, bool stereo) const
{
    Endpoint end;
    end.kind = EndpointKind::HardwareInput;
    end.hwChannel = first;
    end.stereo = stereo;

    if (stereo)
    {
        end.label = "In " + juce::String (first + 1) + "-" + juce::String (first + 2);
        return end;
    }

    end.label = "In " + juce::String (first + 1);
    const auto names = engine.getInputChannelNames();

    // The index may lie outside the device's list, for instance when it has fewer inputs; the
    // label then stays at its number.
    if (juce::isPositiveAndBelow (first, names.size()))
        end.label << "  (" << names[first] << ")";

    return end;
}

RoutingMatrix::Endpoint RoutingMatrix::makeHardwareOutput (int32_t first) const
{
    Endpoint end;
    end.kind = EndpointKind::HardwareOutput;
    end.hwChannel = first;
    end.label = "Out " + juce::String (first + 1) + "-" + juce::String (first + 2);
    return end;
}

RoutingMatrix::Endpoint RoutingMatrix::makeChannel (ChannelId channel) const
{
    Endpoint end;
    end.kind = EndpointKind::Channel;
    end.channel = channel;
    end.label = channelName (channel);
    return end;
}

RoutingMatrix::Endpoint RoutingMatrix::makeSidechain (ChannelId channel, SlotId slot) const
{
    Endpoint end;
    end.kind = EndpointKind::Sidechain;
    end.channel = channel;
    end.slot = slot;
    end.label = channelName (channel);

    // The slot may be gone from the host; the end still carries its ids, with the channel's name
    // alone as label.
    if (const auto* s = host.findSlot (slot))
        end.label << " / " << s->insert->description.name << " / sidechain";

    return end;
}

RoutingMatrix::Endpoint RoutingMatrix::makeAuxOutput (ChannelId channel, SlotId slot, int32_t auxIndex) const
{
    Endpoint end;
    end.kind = EndpointKind::AuxOutput;
    end.channel = channel;
    end.slot = slot;
    end.auxIndex = auxIndex;
    end.label = channelName (channel);

    if (const auto* s = host.findSlot (slot))
    {
        // Bus 0 is the main output: aux output k is bus k + 1, and a negative index names no aux output at all.
        juce::String busName;

        if (auxIndex >= 0)
            if (const auto* bus = s->insert->instance->getBus (false, auxIndex + 1))
                busName = bus->getName();

        // Index 2 reads bus 3 and, if that bus is missing or has no name, is shown as "Aux 3".
        end.label << " / " << s->insert->description.name << " / "
                  << (busName.isNotEmpty() ? busName : "Aux " + juce::String (auxIndex + 1));
    }

    return end;
}

//======================================================================================================================
bool RoutingMatrix::canConnect (const Endpoint& from, const Endpoint& to, ConnectionKind kind) const
{
    // Each case checks the kinds of the ends first, since fields such as slot or hwChannel have
    // meaning only for certain kinds.
    const auto isChannel = [] (const Endpoint& end) { return end.kind == EndpointKind::Channel; };

    switch (kind)
    {
        case ConnectionKind::Input:
        {
            if (from.kind != EndpointKind::HardwareInput || ! isChannel (to))
                return false;

            const auto* target = mixer.findChannel (to.channel);
            // Only input channels take a hardware input. A loopback end passes whatever its
            // hwChannel holds, because it stands for no hardware channel.
            return target != nullptr && target->kind == ChannelKind::Input && (from.loopback || from.hwChannel >= 0);
        }

        case ConnectionKind::Output:
        {
            if (! isChannel (from) || ! exists (from.channel))
                return false;

            if (isChannel (to))
                return mixer.canConnect (from.channel, to.channel);     // never from the master

            // Only the sign is checked here; the number of outputs the device has plays no part in
            // the answer.
            return to.kind == EndpointKind::HardwareOutput && to.hwChannel >= 0;
        }

        case ConnectionKind::Send:
        case ConnectionKind::Midi:
            return isChannel (from) && isChannel (to) && mixer.canConnect (from.channel, to.channel);

        case ConnectionKind::Sidechain:
        {
            if (! isChannel (from) || to.kind != EndpointKind::Sidechain)
                return false;

            const auto* slot = host.findSlot (to.slot);

            // Input bus 0 is the main input, so a plug-in needs at least a second input bus to
            // have a sidechain.
            if (slot == nullptr || slot->insert->instance->getBusCount (true) <= 1)
                return false;

            // The path is judged against the channel that holds the plug-in now, not against the
            // channel stored in the end, which may be out of date. A slot that is in no chain
            // fails the existence test.
            const auto owner = ownerOf (to.slot);
            return exists (owner) && mixer.canConnect (from.channel, owner);
        }

        case ConnectionKind::AuxRoute:
        {
            if (from.kind != EndpointKind::AuxOutput || ! isChannel (to))
                return false;

            const auto* slot = host.findSlot (from.slot);

            // With 2 aux outputs, indices 0 and 1 pass, while 2 and negative ones are refused.
            if (slot == nullptr || ! juce::isPositiveAndBelow (from.auxIndex, auxOutputsOf (*slot->insert->instance)))
                return false;

            const auto owner = ownerOf (from.slot);
            // The aux signal leaves from the plug-in's own channel, so that channel is the start
            // of the path being judged.
            return exists (owner) && mixer.canConnect (owner, to.channel);
        }
    }

    // Reached only by a value outside the listed kinds, which is refused.
    return false;
}

//======================================================================================================================
juce::String RoutingMatrix::channelName (ChannelId channel) const
{
    const auto* c = mixer.findChannel (channel);
    return c != nullptr ? c->name : juce::String();
}

bool RoutingMatrix::exists (ChannelId channel) const
{
    return mixer.findChannel (channel) != nullptr;
}

ChannelId RoutingMatrix::ownerOf (SlotId slot) const
{
    // Searches the chains in mixer order and returns the first match. The empty id at the end is
    // why callers test exists() before using the result.
    for (const auto& c : mixer.channels)
        if (std::any_of (c.inserts.begin(), c.inserts.end(),
                         [slot] (const Mixer::Insert& insert) { return insert.slot == slot; }))
            return c.id;

    return {};
}

} // namespace mornaly
