#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace ableton { class Link; }

namespace mornaly
{

/*  Takes part in an Ableton Link session: once per audio block it agrees the tempo with the session, shares play and
    stop when asked to, and pulls the transport's position onto the session's phase for one bar. Link runs its own
    network threads; the audio thread talks to it only through its real-time session state, which never blocks.

    Message thread: construction, setEnabled(), setStartStopSync(), destruction (which leaves the session).
    Audio thread:   processBlock(); it also publishes numPeers.
    The block rules work on the Session interface, which the captured Link state implements, so that the same code
    can run on a stand-in state.
*/
class LinkSync final
{
public:
    /** The operations of a captured session state that the block rules use. Times are Link's clock, microseconds. */
    class Session
    {
    public:
        virtual ~Session() = default;
        virtual int numPeers() const = 0;
        virtual double tempo() const = 0;
        virtual void setTempo (double bpm, int64_t atMicros) = 0;
        virtual double phaseAtTime (int64_t atMicros, double quantum) const = 0;
        virtual bool isPlaying() const = 0;
        virtual void setIsPlaying (bool playing, int64_t atMicros) = 0;
    };

    /** The engine's transport as one block's rules read and write it. */
    struct Transport
    {
        std::atomic<double>& tempo;
        std::atomic<bool>& playRequested;
        int numerator = 4;
        int denominator = 4;
        bool playing = false;           // the transport runs
        double& beatPosition;
        int64_t& samplePosition;
        double beatsPerSample = 0.0;    // of the previous block
        bool& jumpPending;              // set by a correction larger than a quarter beat
    };

    /** Creates the Link session object at 120 BPM, disabled. */
    LinkSync();

    /** Deletes the Link session object, which leaves the session and stops Link's threads. */
    ~LinkSync();

    /** Switches Link on or off; off also clears the peer count. */
    void setEnabled (bool shouldBeEnabled);

    /** Shares play and stop with the session, or stops doing so. */
    void setStartStopSync (bool shouldSync);

    /** Audio thread, once per block before the transport: nothing but forgetting the remembered values unless Link is
        on and the rate is known. `outputLatencySamples` moves the block's time to when it will be heard.
    */
    void processBlock (Transport& transport, double sampleRate, int outputLatencySamples) noexcept;

    /** The rules of one block on a captured state, with Link's clock reading `nowMicros`. Returns true when they
        changed the session state, which must then be committed back to Link.
    */
    bool synchronise (Session& session, Transport& transport, int64_t nowMicros, double sampleRate,
                      int outputLatencySamples) noexcept;

    //==================================================================================================================
    std::unique_ptr<ableton::Link> link;

    std::atomic<bool> enabled { false };
    std::atomic<bool> startStopSync { false };
    std::atomic<int> numPeers { 0 };    // for the status line

    // The audio thread's memory of what engine and session last agreed on; valid while `initialised`.
    bool initialised = false;
    double lastTempo = 120.0;
    bool lastPlay = false;              // the engine's play request as last seen
    bool lastLinkPlay = false;          // the session's playing state as last seen

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LinkSync)
};

} // namespace mornaly
