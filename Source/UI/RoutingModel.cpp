/*
 * Translates between the console, held by the mixer and the plugin host, and the flat lists of
 * ends and links that a view can show. Reading goes through listConsole, which takes a snapshot.
 * Editing starts with decideDrop, which asks the matrix what is possible, and ends in connect or
 * remove, which write to the mixer or the host. No state is kept here, so after an edit the caller
 * lists the console again and finds its link with findSame or findLink. Send level and switch take
 * a shorter path: the send is looked up by its ids and its real-time values are stored directly.
 */
#include "RoutingModel.h"

#include "AudioEngine/Mixer.h"
#include "Plugins/PluginHost.h"

#include <algorithm>
#include <cmath>

namespace mornaly::routing
{

namespace
{
    // Leaves the send's id, level and switch at their defaults; listConsole fills them in for
    // sends. The ends are taken by value and moved, so a temporary end gives up its label without
    // a copy.
    Connection makeConnection (Kind kind, Endpoint from, Endpoint to)
    {
        Connection link;
        link.kind = kind;
        link.from = std::move (from);
        link.to = std::move (to);
        return link;
    }

    // Looks the send up again by channel id and send id, because a listed link is a copy that may
    // have outlived its channel or send. The result points into the channel's own sends, so
    // callers use it at once and do not keep it.
    Mixer::Send* findSend (Mixer& mixer, const Connection& link)
    {
        if (link.kind != Kind::Send)
            return nullptr;

        auto* channel = mixer.findChannel (link.from.channel);

        if (channel == nullptr)
            return nullptr;

        for (auto& send : channel->sends)
            if (send.id == link.send)
                return &send;

        return nullptr;
    }

    juce::String pairText (const Endpoint& from, const Endpoint& to, const char* separator)
    {
        return from.label + separator + to.label;
    }
}

//======================================================================================================================
juce::String nameFor (Kind kind)
{
    // There is no default case, so a compiler that checks enum switches can point out a kind that
    // was added without a name.
    switch (kind)
    {
        case Kind::Input:     return "Intrare";
        case Kind::Output:    return "Iesire";
        case Kind::Send:      return "Send";
        case Kind::Sidechain: return "Sidechain";
        case Kind::AuxRoute:  return "Aux";
        case Kind::Midi:      return "MIDI";
    }

    return {};
}

juce::String chooserTextFor (Kind kind)
{
    switch (kind)
    {
        case Kind::Input:     return "Intrare hardware";
        case Kind::Output:    return "Iesire principala (inlocuieste destinatia curenta)";
        case Kind::Send:      return "Send (cu nivel propriu)";
        case Kind::Sidechain: return "Sidechain";
        case Kind::AuxRoute:  return "Iesire auxiliara de plugin";
        case Kind::Midi:      return "MIDI (iesirea MIDI a sursei catre destinatie)";
    }

    return {};
}

juce::String tagFor (EndKind kind)
{
    switch (kind)
    {
        case EndKind::HardwareInput:  return "IN";
        case EndKind::HardwareOutput: return "OUT";
        case EndKind::Channel:        return "CH";
        case EndKind::Sidechain:      return "SC";
        case EndKind::AuxOutput:      return "AUX";
    }

    return {};
}

bool sameEndpoint (const Endpoint& a, const Endpoint& b)
{
    if (a.kind != b.kind)
        return false;

    // The kinds are equal from here on, so one switch on a.kind serves both ends and compares just
    // the fields that identify that kind.
    switch (a.kind)
    {
        case EndKind::HardwareInput:
            // Two loopback ends match whatever their channel and pair flag hold. Otherwise both
            // count: the pair starting at input 2 and the single input 2 share a channel but are
            // different ends.
            return a.loopback == b.loopback && (a.loopback || (a.hwChannel == b.hwChannel && a.stereo == b.stereo));

        case EndKind::HardwareOutput: return a.hwChannel == b.hwChannel;
        case EndKind::Channel:        return a.channel == b.channel;
        // The owning channel is not compared here or for aux outputs, so this relies on slot ids
        // being unique across the whole console.
        case EndKind::Sidechain:      return a.slot == b.slot;
        case EndKind::AuxOutput:      return a.slot == b.slot && a.auxIndex == b.auxIndex;
    }

    return false;
}

bool sameConnection (const Connection& a, const Connection& b)
{
    // Two channels may be joined by several sends with the same ends, and the send id is what
    // tells them apart. For the other kinds the id carries no meaning and is ignored.
    return a.kind == b.kind && sameEndpoint (a.from, b.from) && sameEndpoint (a.to, b.to)
        && (a.kind != Kind::Send || a.send == b.send);
}

// Uses channel 0 and the pair flag, the same values that connect writes for a loopback input.
// listConsole does not add this end to the sources; it appears there only as the start of an input
// link.
Endpoint loopbackInput()
{
    Endpoint end;
    end.kind = EndKind::HardwareInput;
    end.hwChannel = 0;
    end.stereo = true;
    end.loopback = true;
    end.label = "Loopback  (sunetul sistemului)";
    return end;
}

//======================================================================================================================
Listing listConsole (const RoutingMatrix& matrix, int activeInputs, int activeOutputs)
{
    Listing listing;
    const auto& mixer = matrix.mixer;
    const auto& host = matrix.host;

    // A pair needs both of its channels: with 5 active inputs this lists pairs at 0 and 2, and the
    // loop below then lists singles 0 to 4.
    for (int i = 0; i + 1 < activeInputs; i += 2)
        listing.sources.push_back (matrix.makeHardwareInput (i, true));

    for (int i = 0; i < activeInputs; ++i)
        listing.sources.push_back (matrix.makeHardwareInput (i, false));

    for (const auto& channel : mixer.channels)
    {
        listing.sources.push_back (matrix.makeChannel (channel.id));

        // Aux outputs follow their channel directly, slot by slot, so a channel with one slot of
        // two aux outputs gives three neighbouring sources.
        for (const auto& slot : host.getSlots (channel.id))
            for (int k = 0; k < slot.numAuxOutputs; ++k)
                listing.sources.push_back (matrix.makeAuxOutput (channel.id, slot.id, k));
    }

    for (const auto& channel : mixer.channels)
    {
        listing.destinations.push_back (matrix.makeChannel (channel.id));

        for (const auto& slot : host.getSlots (channel.id))
            if (slot.hasSidechainInput)
                listing.destinations.push_back (matrix.makeSidechain (channel.id, slot.id));
    }

    // Outputs are listed by the first channel of each step of two. Unlike the input pairs, a start
    // with no second channel is kept, so a device with one active output still offers a
    // destination.
    for (int i = 0; i < activeOutputs; i += 2)
        listing.destinations.push_back (matrix.makeHardwareOutput (i));

    auto& links = listing.connections;

    // Each link is read from the channel that stores it: input, output and sends from the channel
    // itself, MIDI and sidechain from the receiving side, aux routes from the channel holding the
    // plugin. One pass therefore finds a link once, without looking at it from both ends.
    for (const auto& channel : mixer.channels)
    {
        const auto self = matrix.makeChannel (channel.id);

        if (channel.kind == ChannelKind::Input)
        {
            if (channel.input.type == InputSource::hardware)
                links.push_back (makeConnection (Kind::Input, matrix.makeHardwareInput (channel.input.first,
                                                                                       channel.input.stereo), self));
            else if (channel.input.type == InputSource::loopback)
                links.push_back (makeConnection (Kind::Input, loopbackInput(), self));
        }

        // A destination that is neither hardware nor none is treated as a channel and read from
        // output.channel.
        if (channel.output.type == OutputDestination::hardware)
            links.push_back (makeConnection (Kind::Output, self, matrix.makeHardwareOutput (channel.output.first)));
        else if (channel.output.type != OutputDestination::none)
            links.push_back (makeConnection (Kind::Output, self, matrix.makeChannel (channel.output.channel)));

        for (const auto& send : channel.sends)
        {
            auto link = makeConnection (Kind::Send, self, matrix.makeChannel (send.target));
            link.send = send.id;
            // Level and switch are loaded from the values that the audio thread shares, so the
            // listing shows them as they are at this moment. A gain of 0.5 is listed as about -6
            // dB.
            link.levelDb = levelDbForGain (send.rt->gain.load());
            link.enabled = send.rt->enabled.load();
            links.push_back (std::move (link));
        }

        if (! channel.midi.source.isNone())
            links.push_back (makeConnection (Kind::Midi, matrix.makeChannel (channel.midi.source), self));

        // The sidechain and aux ends above come from the host's slots, while these links come from
        // the mixer's inserts. Both name a slot by its id, which is how sameEndpoint can match a
        // link to its node.
        for (const auto& insert : channel.inserts)
        {
            if (! insert.sidechainSource.isNone())
                links.push_back (makeConnection (Kind::Sidechain, matrix.makeChannel (insert.sidechainSource),
                                                 matrix.makeSidechain (channel.id, insert.slot)));

            for (const auto& route : insert.auxRoutes)
                links.push_back (makeConnection (Kind::AuxRoute,
                                                 matrix.makeAuxOutput (channel.id, insert.slot, route.auxOutput),
                                                 matrix.makeChannel (route.target)));
        }
    }

    return listing;
}

float levelDbForGain (float gain)
{
    // Written as a negation so that NaN also ends here, along with zero and negative gains, for
    // which the logarithm has no finite value. The threshold is itself -100 dB, so the scale has
    // no jump.
    if (! (gain > 0.00001f))
        return -100.0f;

    return std::max (-100.0f, 20.0f * std::log10 (gain));
}

// Reverses levelDbForGain between the limits: -6 dB gives about 0.501. Above them 12 dB is written
// as 6 dB, about 1.995, and at the bottom -100 dB becomes true silence instead of 0.00001.
float gainForLevelDb (float levelDb)
{
    if (levelDb <= -100.0f)
        return 0.0f;

    return std::pow (10.0f, std::min (levelDb, 6.0f) / 20.0f);
}

std::optional<Connection> findSame (const std::vector<Connection>& connections, const Connection& wanted)
{
    // Searching from the back lets the later of two equal links win. The result is a copy, so it
    // stays valid after the list is rebuilt.
    for (auto it = connections.rbegin(); it != connections.rend(); ++it)
        if (sameConnection (*it, wanted))
            return *it;

    return std::nullopt;
}

std::optional<Connection> findLink (const std::vector<Connection>& connections, Kind kind, const Endpoint& from,
                                    const Endpoint& to)
{
    // The send id is left out of this comparison because connect returns a bool and not the new
    // send's id. With two sends between the same channels, the later one in the list is returned.
    for (auto it = connections.rbegin(); it != connections.rend(); ++it)
        if (it->kind == kind && sameEndpoint (it->from, from) && sameEndpoint (it->to, to))
            return *it;

    return std::nullopt;
}

//======================================================================================================================
std::vector<Kind> validKinds (const RoutingMatrix& matrix, const Endpoint& from, const Endpoint& to)
{
    std::vector<Kind> kinds;

    for (const auto kind : allKinds)
        if (matrix.canConnect (from, to, kind))
            kinds.push_back (kind);

    return kinds;
}

// Judges the drop without editing anything. No valid kind refuses with a text, one kind connects
// at once, and two or more, such as Output and Send between two channels, go to the chooser.
Drop decideDrop (const RoutingMatrix& matrix, const Endpoint& from, const Endpoint& to)
{
    Drop drop;
    drop.kinds = validKinds (matrix, from, to);

    if (drop.kinds.empty())
    {
        drop.action = Drop::Action::refuse;
        drop.message = impossibleText (from, to);
    }
    else
    {
        drop.action = drop.kinds.size() == 1 ? Drop::Action::connect : Drop::Action::choose;
    }

    return drop;
}

namespace
{
    /** The chooser has nothing but its list of kinds: they are numbered from 1. */
    MenuIdRange kindIds (size_t count)
    {
        // chooserMenu and chosenKind both number through here, so an id shown in the menu maps
        // back to the same position. Starting at 1 leaves 0 free for a dismissed menu.
        return MenuIds (1).allot (count);
    }
}

MenuItems chooserMenu (const Endpoint& from, const Endpoint& to, const std::vector<Kind>& kinds)
{
    MenuItems menu { MenuItem::makeHeader (pairText (from, to, " -> ")) };
    const auto ids = kindIds (kinds.size());

    for (size_t i = 0; i < kinds.size(); ++i)
        menu.push_back (MenuItem::makeItem (ids.idAt (i), chooserTextFor (kinds[i])));

    return menu;
}

std::optional<Kind> chosenKind (int result, const std::vector<Kind>& kinds)
{
    // The result is just a position, so this needs the same list in the same order as chooserMenu
    // had. With Output and Send, result 2 is position 1 and gives Send, while 0 gives no kind.
    const auto position = kindIds (kinds.size()).positionOf (result);

    if (position < 0)
        return std::nullopt;

    return kinds[(size_t) position];
}

MenuItems wireMenu()
{
    return { MenuItem::makeItem (1, "Sterge legatura") };
}

bool wireMenuRemoves (int result)
{
    // Has to match the id that wireMenu gives its item.
    return result == 1;
}

//======================================================================================================================
bool connect (RoutingMatrix& matrix, const Endpoint& from, const Endpoint& to, Kind kind)
{
    // Checked again although decideDrop has already asked, since the console can change while the
    // chooser is open. The switch below also depends on it: it reads the fields of each end
    // without testing that the end is of the right sort.
    if (! matrix.canConnect (from, to, kind))
        return false;

    auto& mixer = matrix.mixer;
    auto& host = matrix.host;

    switch (kind)
    {
        case Kind::Input:
        {
            const auto source = from.loopback ? InputSource { InputSource::loopback, 0, true }
                                              : InputSource { InputSource::hardware, from.hwChannel, from.stereo };
            return mixer.setInput (to.channel, source);
        }

        case Kind::Output:
        {
            // The field that the chosen type does not use is left at zero or empty.
            const auto destination = to.kind == EndKind::HardwareOutput
                                         ? OutputDestination { OutputDestination::hardware, to.hwChannel, {} }
                                         : OutputDestination { OutputDestination::toChannel, 0, to.channel };
            return mixer.setOutput (from.channel, destination);
        }

        case Kind::Send:
            // addSend answers with the new send's id, and an empty id means that no send was made.
            return ! mixer.addSend (from.channel, to.channel).isNone();

        case Kind::Sidechain:
            return host.setSidechainSource (to.slot, from.channel);

        case Kind::AuxRoute:
            return host.setAuxOutputTarget (from.slot, from.auxIndex, to.channel);

        case Kind::Midi:
        {
            const auto* target = mixer.findChannel (to.channel);

            if (target == nullptr)
                return false;

            // Changes the source in a copy of the target's present MIDI settings, because
            // setMidiInput takes the whole configuration and the other settings have to survive.
            auto config = target->midi;
            config.source = from.channel;
            return mixer.setMidiInput (to.channel, config);
        }
    }

    return false;
}

// Clears the place where the link is stored: the receiving channel for input and MIDI, the sending
// channel for output and sends, the slot for sidechain and aux. Apart from sends, the present
// value is not compared with the link's other end, so pass a link from a current listing.
bool remove (RoutingMatrix& matrix, const Connection& connection)
{
    auto& mixer = matrix.mixer;
    auto& host = matrix.host;

    switch (connection.kind)
    {
        case Kind::Input:
            return mixer.setInput (connection.to.channel, InputSource { InputSource::none, 0, true });

        case Kind::Output:
            return mixer.setOutput (connection.from.channel, OutputDestination { OutputDestination::none, 0, {} });

        case Kind::Send:
            return mixer.removeSend (connection.from.channel, connection.send);

        case Kind::Sidechain:
            return host.setSidechainSource (connection.to.slot, {});

        case Kind::AuxRoute:
            return host.setAuxOutputTarget (connection.from.slot, connection.from.auxIndex, {});

        case Kind::Midi:
        {
            const auto* target = mixer.findChannel (connection.to.channel);

            if (target == nullptr)
                return false;

            // As in connect, the source alone is emptied and the channel's other MIDI settings
            // stay.
            auto config = target->midi;
            config.source = {};
            return mixer.setMidiInput (connection.to.channel, config);
        }
    }

    return false;
}

bool setSendLevel (Mixer& mixer, const Connection& send, float levelDb)
{
    auto* found = findSend (mixer, send);

    if (found == nullptr)
        return false;

    // The level is limited on the way: 10 dB is stored as the gain of 6 dB. The slider's lowest
    // value, -60 dB, stores 0.001, which is quiet but not zero.
    found->rt->gain.store (gainForLevelDb (levelDb));
    return true;
}

bool setSendEnabled (Mixer& mixer, const Connection& send, bool enabled)
{
    auto* found = findSend (mixer, send);

    if (found == nullptr)
        return false;

    // The gain is left alone, so a send switched on again returns at its earlier level.
    found->rt->enabled.store (enabled);
    return true;
}

double sliderLevelFor (float levelDb)
{
    // Limits what is displayed, not the send: one at -100 dB shows at -60 and keeps its own gain
    // until the slider is moved.
    return juce::jlimit (-60.0, 6.0, (double) levelDb);
}

//======================================================================================================================
juce::String hintFor (const std::optional<Connection>& selection)
{
    if (! selection.has_value())
        return "Trage de la o sursa (stanga) la o destinatie (dreapta). Clic pe o curba pentru a o selecta.";

    return nameFor (selection->kind) + ":  " + pairText (selection->from, selection->to, "  ->  ");
}

juce::String impossibleText (const Endpoint& from, const Endpoint& to)
{
    return "Legatura " + pairText (from, to, " -> ") + " nu este posibila: tipurile nu se potrivesc sau s-ar crea o bucla.";
}

juce::String refusedText (const Endpoint& from, const Endpoint& to)
{
    return "Legatura " + pairText (from, to, " -> ") + " a fost refuzata.";
}

juce::String removalRefusedText()
{
    return "Legatura nu a putut fi stearsa.";
}

} // namespace mornaly::routing
