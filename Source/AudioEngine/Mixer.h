#pragma once

#include <juce_core/juce_core.h>

#include "ChannelKind.h"
#include "ChannelRtState.h"
#include "InputSource.h"
#include "InsertProcessor.h"
#include "MidiInputConfig.h"
#include "MixerPlanDescription.h"
#include "OutputDestination.h"
#include "RenderPlan.h"
#include "SendRtState.h"
#include "StrongId.h"

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mornaly
{

/*  The console's channel graph as the message thread sees it: input and instrument channels, buses, groups and the
    master, each with its input, MIDI input, output, insert chain and post-fader sends. Every accepted edit keeps the
    graph free of loops and ends in rebuild(), which compiles a new render plan and hands it to publishPlan.

    Message thread only, all of it. The audio thread never sees the Mixer: it reads the shared ChannelRtState,
    SendRtState and InsertProcessor objects through the plans. Other components may edit Channel records in place
    (keeping the invariants: one master, always last, never a source of a link; no loops) and then call
    updateSoloState() where a link changed, and rebuild().
*/
class Mixer final
{
public:
    /** The longest path that delay compensation lines up: four inserts at InsertProcessor::maxLatencySamples. A path
        that reports more is compensated only this far, so that no delay line of a plan grows beyond 2^20 samples per
        channel (8 MB).
    */
    static constexpr int32_t maxCompensatedLatency = 4 * InsertProcessor::maxLatencySamples;

    /** Sends one aux output of an insert into another channel. */
    struct AuxRoute
    {
        int32_t auxOutput = 0;      // 0-based among the insert's aux outputs
        ChannelId target;
    };

    /** One insert of a chain; the plug-in host creates these and places them into chains. */
    struct Insert
    {
        SlotId slot;
        std::shared_ptr<InsertProcessor> processor;
        ChannelId sidechainSource;  // the channel whose post-fader signal feeds the sidechain input; none when unset
        std::vector<AuxRoute> auxRoutes;
    };

    /** One post-fader send; a channel may hold several sends to the same target. */
    struct Send
    {
        SendId id;
        ChannelId target;
        std::shared_ptr<SendRtState> rt = std::make_shared<SendRtState>();
    };

    struct Channel
    {
        ChannelId id;
        ChannelKind kind = ChannelKind::Input;
        juce::String name;
        InputSource input;
        MidiInputConfig midi;
        bool midiToOutputs = false;     // the channel's MIDI, as its inserts leave it, also goes to the MIDI outputs
        OutputDestination output;
        std::vector<Insert> inserts;    // in processing order
        std::vector<Send> sends;        // in creation order
        std::shared_ptr<ChannelRtState> rt = std::make_shared<ChannelRtState>();   // never null
    };

    /** Batches edits: while any guard is open rebuild() and updateSoloState() only mark themselves pending, and the
        last guard to close works solo out once and runs the one rebuild that was asked for, if any. Guards nest.
        Inside a transaction the loop checks of the Mixer's own edits walk one map of the links, kept up to date by
        those edits, so that a batch of N edits costs about N steps instead of N walks over every channel; a
        rebuild() or updateSoloState() from outside (after an edit in place) makes the next check map the links anew.
        Default names given inside a transaction are checked against one set of the names in use, gathered once.
    */
    class ScopedTransaction final
    {
    public:
        explicit ScopedTransaction (Mixer& mixerToBatch);
        ~ScopedTransaction();

    private:
        Mixer& mixer;
        JUCE_DECLARE_NON_COPYABLE (ScopedTransaction)
    };

    using PlanCallback = std::function<void (std::unique_ptr<RenderPlan>)>;

    /** Creates the master (id 1, "MASTER", to hardware pair 0) and publishes the first plan through the callback. */
    explicit Mixer (PlanCallback planCallback);
    ~Mixer();

    //==================================================================================================================
    // Edits. A refused edit changes nothing and returns false or a none id.

    /** Adds a channel just before the master, with a default name when `name` is empty; never refused. */
    ChannelId addChannel (ChannelKind kind, const juce::String& name = {});

    /** Refused for a channel that is not an input channel, or a hardware input below 0. */
    bool setInput (ChannelId channel, const InputSource& source);

    /** The MIDI channel filter is clamped to 0..16. Refused when a new source would close a loop. */
    bool setMidiInput (ChannelId channel, MidiInputConfig config);

    /** Refused for the master into a channel, a loop, a missing target, or a hardware pair below 0. */
    bool setOutput (ChannelId channel, const OutputDestination& destination);

    SendId addSend (ChannelId from, ChannelId to);
    bool removeSend (ChannelId channel, SendId send);

    void removeInsert (ChannelId channel, SlotId slot);

    /** Moves an insert to `index`, clamped into the chain; rebuilds even when the place does not change. */
    void moveInsert (ChannelId channel, SlotId slot, int index);

    /** A none source clears the sidechain and is always accepted. */
    bool setSidechainSource (ChannelId channel, SlotId slot, ChannelId source);

    /** Removes a channel and every reference to it: outputs into it go to the master; sends, MIDI sources,
        sidechain sources and aux routes to it are dropped. The master is never removed. The caller removes the
        channel's plug-ins and MIDI learn bindings first.
    */
    void removeChannel (ChannelId channel);

    //==================================================================================================================
    // Queries.

    /** The channels that `channel` feeds directly, with repetitions: its output, sends and aux routes, then every
        channel that takes it as a sidechain or MIDI source.
    */
    std::vector<ChannelId> successorsOf (ChannelId channel) const;

    /** True when a equals b or a feeds b through any chain of links. */
    bool reaches (ChannelId a, ChannelId b) const;

    /** Whether a link that makes a feed b would be accepted. */
    bool canConnect (ChannelId a, ChannelId b) const;

    /** Recomputes every channel's muted-by-solo flag from the solo flags: with any channel soloed, a channel is
        muted unless it feeds or is fed by a soloed channel. Does not rebuild. Inside a transaction it only marks
        itself pending: the flags are worked out once, when the last guard closes.
    */
    void updateSoloState();

    Channel* findChannel (ChannelId channel);
    const Channel* findChannel (ChannelId channel) const;

    //==================================================================================================================
    /** Orders the channels, computes delay compensation, publishes a new plan and calls onChanged; inside a
        transaction it only marks itself pending.
    */
    void rebuild();

    /** The graph as the next rebuild compiles it: plan order, links and delay compensation. */
    MixerPlanDescription describe() const;

    //==================================================================================================================
    std::function<void()> onChanged;    // runs at the end of every rebuild that was not deferred
    PlanCallback publishPlan;           // takes ownership of every compiled plan

    std::vector<Channel> channels;      // creation order; the master is always last
    ChannelId masterId;

    std::atomic<int32_t> nextChannelId { 1 };
    std::atomic<int32_t> nextSlotId { 1 };     // taken by the plug-in host for each new insert
    std::atomic<int32_t> nextSendId { 1 };

    int32_t inputNameCounter = 0;
    int32_t busNameCounter = 0;
    int32_t groupNameCounter = 0;

    int32_t transactionDepth = 0;
    bool rebuildPending = false;
    bool soloPending = false;

    /** How many times the links of every channel were gathered, by loop checks and solo; for tests. */
    mutable int64_t linkGraphBuilds = 0;

    /** Samples by which the hardware outputs are delayed to line every path up; set by every rebuild. */
    int32_t compensatedLatency = 0;

private:
    struct LinkCache;

    juce::String makeDefaultName (ChannelKind kind);
    Insert* findInsert (Channel& channel, SlotId slot);

    // The steps that end every edit of the Mixer's own: unlike the public rebuild() and updateSoloState(), they
    // keep the transaction's map of the links, which the edit has brought up to date itself.
    void rebuildAfterEdit();
    void soloAfterEdit();
    void computeSoloState();

    bool reachesForEdit (ChannelId a, ChannelId b);
    void linkAdded (ChannelId from, ChannelId to);
    void linkRemoved (ChannelId from, ChannelId to);
    void forgetLinks();

    std::unique_ptr<LinkCache> linkCache;   // only while a transaction is open, and only once a check needed it

    // Every channel's name, gathered by the first default name a transaction gives and kept up to date by the
    // Mixer's own edits until the transaction ends (a name written in place meanwhile is not seen).
    std::unique_ptr<std::unordered_multiset<juce::String>> namesInUse;

    // Where each channel was last found in `channels`; a place that no longer holds the channel is noted again.
    mutable std::unordered_map<ChannelId, size_t> positions;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Mixer)
};

} // namespace mornaly
