#include "LinkSync.h"

#include <ableton/Link.hpp>

#include <cmath>

namespace mornaly
{

namespace
{
    constexpr double initialTempo = 120.0;
    constexpr double minTempo = 20.0, maxTempo = 999.0;
    constexpr double tempoTolerance = 0.000001;
    constexpr double smallestCorrection = 0.02;   // beats; closer than this the position is left alone
    constexpr double largestSilentCorrection = 0.25;   // beats; a larger move is reported to the plug-ins as a jump

    double keepInRange (double bpm) noexcept
    {
        return juce::jlimit (minTempo, maxTempo, bpm);
    }

    // The state Link hands the audio thread for one block, seen through the rules' interface.
    class CapturedSession final : public LinkSync::Session
    {
    public:
        CapturedSession (const ableton::Link& owner, ableton::Link::SessionState& captured) noexcept
            : link (owner), state (captured) {}

        int numPeers() const override        { return (int) link.numPeers(); }
        double tempo() const override        { return state.tempo(); }
        bool isPlaying() const override      { return state.isPlaying(); }

        void setTempo (double bpm, int64_t atMicros) override
        {
            state.setTempo (bpm, std::chrono::microseconds (atMicros));
        }

        double phaseAtTime (int64_t atMicros, double quantum) const override
        {
            return state.phaseAtTime (std::chrono::microseconds (atMicros), quantum);
        }

        void setIsPlaying (bool playing, int64_t atMicros) override
        {
            state.setIsPlaying (playing, std::chrono::microseconds (atMicros));
        }

    private:
        const ableton::Link& link;
        ableton::Link::SessionState& state;
    };
}

LinkSync::LinkSync() : link (std::make_unique<ableton::Link> (initialTempo)) {}

LinkSync::~LinkSync() = default;

void LinkSync::setEnabled (bool shouldBeEnabled)
{
    link->enable (shouldBeEnabled);
    enabled = shouldBeEnabled;

    if (! shouldBeEnabled)
        numPeers = 0;
}

void LinkSync::setStartStopSync (bool shouldSync)
{
    link->enableStartStopSync (shouldSync);
    startStopSync = shouldSync;
}

//======================================================================================================================
void LinkSync::processBlock (Transport& transport, double sampleRate, int outputLatencySamples) noexcept
{
    if (! enabled.load() || sampleRate <= 0.0)
    {
        initialised = false;
        return;
    }

    auto state = link->captureAudioSessionState();
    CapturedSession session (*link, state);

    // Link's own clock: on Linux it is not the steady clock, and mixing the two would let the phase drift.
    if (synchronise (session, transport, (int64_t) link->clock().micros().count(), sampleRate, outputLatencySamples))
        link->commitAudioSessionState (state);
}

bool LinkSync::synchronise (Session& session, Transport& transport, int64_t nowMicros, double sampleRate,
                            int outputLatencySamples) noexcept
{
    // The block is heard one output latency from now; that is the moment it must line up with the session.
    const auto hostTime = nowMicros
                        + (int64_t) std::llround (juce::jmax (outputLatencySamples, 0) * 1000000.0 / sampleRate);

    const auto peers = session.numPeers();
    numPeers.store (peers);

    auto changed = false;
    const auto engineTempo = transport.tempo.load();

    if (initialised)
    {
        if (std::abs (engineTempo - lastTempo) > tempoTolerance)
        {
            // Changed here since the last block (by the user, a session, the MIDI clock or a tap): the session follows.
            session.setTempo (keepInRange (engineTempo), hostTime);
            lastTempo = engineTempo;
            changed = true;
        }
        else if (std::abs (session.tempo() - engineTempo) > tempoTolerance)
        {
            const auto adopted = keepInRange (session.tempo());
            transport.tempo.store (adopted);
            lastTempo = adopted;
        }
    }
    else
    {
        // Joining: a session of our own takes the engine's tempo; an existing one keeps its tempo.
        if (peers == 0)
        {
            session.setTempo (keepInRange (engineTempo), hostTime);
            changed = true;
        }
        else
        {
            transport.tempo.store (keepInRange (session.tempo()));
        }

        lastTempo = transport.tempo.load();
        lastPlay = transport.playRequested.load();
        lastLinkPlay = session.isPlaying();
        initialised = true;
    }

    const auto play = transport.playRequested.load();
    const auto linkPlay = session.isPlaying();

    if (startStopSync.load())
    {
        auto nowPlaying = play;

        if (play != lastPlay)
        {
            session.setIsPlaying (play, hostTime);
            lastLinkPlay = play;
            changed = true;
        }
        else if (linkPlay != lastLinkPlay)
        {
            transport.playRequested.store (linkPlay);
            lastLinkPlay = linkPlay;
            nowPlaying = linkPlay;
        }

        // The value acted on, not a fresh read: a request written meanwhile must still count as a change next block.
        lastPlay = nowPlaying;
    }
    else
    {
        lastPlay = play;
        lastLinkPlay = linkPlay;
    }

    if (peers > 0 && transport.playing && transport.denominator > 0)
    {
        const auto quantum = transport.numerator * 4.0 / transport.denominator;

        if (quantum > 0.0)
        {
            auto difference = session.phaseAtTime (hostTime, quantum) - std::fmod (transport.beatPosition, quantum);

            if (difference > quantum / 2.0)
                difference -= quantum;
            else if (difference < -quantum / 2.0)
                difference += quantum;

            if (std::abs (difference) > smallestCorrection)
            {
                const auto oldBeat = transport.beatPosition;
                const auto newBeat = juce::jmax (0.0, oldBeat + difference);

                if (transport.beatsPerSample > 0.0)
                    transport.samplePosition = juce::jmax ((int64_t) 0, transport.samplePosition
                                                   + (int64_t) std::llround ((newBeat - oldBeat) / transport.beatsPerSample));

                transport.beatPosition = newBeat;

                if (std::abs (newBeat - oldBeat) > largestSilentCorrection)
                    transport.jumpPending = true;
            }
        }
    }

    return changed;
}

} // namespace mornaly
