#pragma once

#include "MenuModel.h"
#include "RoutingMatrix.h"

#include <array>
#include <optional>
#include <vector>

namespace mornaly
{

class Mixer;

/*  What the routing view decides, apart from anything it paints: the ends and links it lists for a console, which kinds
    of link a drag from one end to another offers, what each choice and each removal does to the Mixer and the
    PluginHost, the send edits that reach the audio thread without a new plan, and the view's texts. RoutingView and its
    canvas only draw these and forward the user's input to them.

    Message thread only, like the Mixer and the PluginHost it edits.
*/
namespace routing
{

using Kind = RoutingMatrix::ConnectionKind;
using EndKind = RoutingMatrix::EndpointKind;
using Endpoint = RoutingMatrix::Endpoint;
using Connection = RoutingMatrix::Connection;

/** The legend's order, which is also the order in which kinds are offered. */
inline constexpr std::array<Kind, 6> allKinds { Kind::Input, Kind::Output, Kind::Send, Kind::Sidechain, Kind::AuxRoute,
                                                Kind::Midi };

/** "Intrare", "Iesire", "Send", "Sidechain", "Aux", "MIDI"; empty for any other value. */
juce::String nameFor (Kind kind);

/** The kind's line in the chooser that a drop with several possible kinds opens. */
juce::String chooserTextFor (Kind kind);

/** "IN", "OUT", "CH", "SC", "AUX"; empty for any other value. */
juce::String tagFor (EndKind kind);

/** The same end whatever its label: hardware inputs by loopback flag, or else channel and pair flag; hardware
    outputs by channel; channels by id; sidechains by slot; aux outputs by slot and index.
*/
bool sameEndpoint (const Endpoint& a, const Endpoint& b);

/** The same link: kind, both ends and, for a send, the send. Level and switch are not compared. */
bool sameConnection (const Connection& a, const Connection& b);

/** The hardware-input end standing for the loopback source, which only a session can choose. */
Endpoint loopbackInput();

//======================================================================================================================
/** Every end and link of a console in the order the view lays them out. */
struct Listing
{
    std::vector<Endpoint> sources;          // hardware input pairs, single inputs, then each channel and its aux outputs
    std::vector<Endpoint> destinations;     // each channel and its sidechain inputs, then the hardware output pairs
    std::vector<Connection> connections;    // per channel: input, output, sends, MIDI, then per insert its links
};

/** Lists the console that the matrix reads, for a device with these numbers of active inputs and outputs. */
Listing listConsole (const RoutingMatrix& matrix, int activeInputs, int activeOutputs);

/** A send's level as the view shows it: 20 log10 (gain), at least -100 dB, and -100 dB for gains up to 0.00001. */
float levelDbForGain (float gain);

/** The gain written for a level: 10^(min (dB, 6) / 20), or 0 at -100 dB and below. */
float gainForLevelDb (float levelDb);

/** The last connection that is the same as `wanted`; none when there is none. */
std::optional<Connection> findSame (const std::vector<Connection>& connections, const Connection& wanted);

/** The last connection of this kind between these ends: the link that a connect has just made. */
std::optional<Connection> findLink (const std::vector<Connection>& connections, Kind kind, const Endpoint& from,
                                    const Endpoint& to);

//======================================================================================================================
/** The kinds that may join the two ends, in kind order. */
std::vector<Kind> validKinds (const RoutingMatrix& matrix, const Endpoint& from, const Endpoint& to);

/** What releasing a drag over a destination does. */
struct Drop
{
    enum class Action
    {
        connect,    // the one possible kind at once
        choose,     // offer the kinds in the chooser
        refuse      // report `message`
    };

    Action action = Action::refuse;
    std::vector<Kind> kinds;
    juce::String message;
};

Drop decideDrop (const RoutingMatrix& matrix, const Endpoint& from, const Endpoint& to);

/** The chooser of a drop: the header "from -> to", then one item per kind in the given order, numbered from 1. */
MenuItems chooserMenu (const Endpoint& from, const Endpoint& to, const std::vector<Kind>& kinds);

/** The kind a chooser result stands for; none for a dismissed menu or a result outside the list. */
std::optional<Kind> chosenKind (int result, const std::vector<Kind>& kinds);

/** The menu of a right-clicked wire, and whether its result asks for the wire's removal. */
MenuItems wireMenu();
bool wireMenuRemoves (int result);

//======================================================================================================================
/** Makes one link through the Mixer or the PluginHost, after the matrix's own judgement; false when refused, the
    console then being unchanged.
*/
bool connect (RoutingMatrix& matrix, const Endpoint& from, const Endpoint& to, Kind kind);

/** Takes one listed link away; false when refused. An output removed leaves its channel going nowhere. */
bool remove (RoutingMatrix& matrix, const Connection& connection);

/** Writes a send's level straight into its real-time state, for the audio thread's next block, without a new plan.
    False, and nothing written, when the link is not a send or its channel or send is gone.
*/
bool setSendLevel (Mixer& mixer, const Connection& send, float levelDb);

/** Switches a send on or off the same way. */
bool setSendEnabled (Mixer& mixer, const Connection& send, bool enabled);

/** Where the level slider stands for a send's level: -60 to +6 dB. */
double sliderLevelFor (float levelDb);

//======================================================================================================================
// Texts

/** The bottom bar's text for a selection, or the help text without one. */
juce::String hintFor (const std::optional<Connection>& selection);

/** A drop between ends that no kind of link joins. */
juce::String impossibleText (const Endpoint& from, const Endpoint& to);

/** A link the Mixer or the PluginHost refused. */
juce::String refusedText (const Endpoint& from, const Endpoint& to);

/** A removal that was refused. */
juce::String removalRefusedText();

} // namespace routing
} // namespace mornaly
