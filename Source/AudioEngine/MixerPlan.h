#pragma once

#include <juce_core/juce_core.h>

#include "ChannelKind.h"
#include "ChannelRtState.h"
#include "InsertProcessor.h"
#include "MidiEventBlock.h"
#include "MixerPlanDescription.h"
#include "RenderPlan.h"
#include "SendRtState.h"

#include <memory>
#include <vector>

namespace mornaly
{

/*  The mixer compiled for the audio thread: flat nodes in plan order, each with its buffers, delay lines, inserts,
    sends, sidechain feeds and output, all allocated when the plan is built. Each device block is rendered in
    sub-blocks of at most maxBlock samples; in each sub-block every node runs once, in order, since signals only ever
    flow to later nodes.

    In the steady state (no fader or send ramping, no delay line after the fader, no record tap or sidechain feed, and
    on the master a limiter that holds its gain) a node runs its fader, limiter, meter, sends and output in one pass
    over the sub-block, and a channel without inserts reads the device input where it lies; neighbours in the plan
    that only output into channels run that pass together, each target summing several of them at once. Anything
    else takes the general path, stage after stage; all of them give the same samples. Every node buffer lives in one
    aligned arena, each one padded so that buffers of neighbouring nodes fall into different cache sets.

    Built and deleted on the message thread (by Mixer::rebuild and the engine's plan exchange); process() runs on the
    audio thread only, one call at a time, and never allocates, locks or frees. Fader, send, limiter and meter state
    live in the shared ChannelRtState and SendRtState, so a new plan carries on where the old one stopped; delay lines
    and MIDI blocks start empty in every plan. Nodes whose buffers or MIDI blocks are never in use at the same time
    share them, so that building a plan for a large console writes little memory.
*/
class MixerPlan final : public RenderPlan
{
public:
    /*  A delay line for one stereo signal. An inactive edge (no delay) passes signals through untouched; an active
        one keeps a ring per channel whose length is a power of two, so that wrapping is a mask.
    */
    struct Edge
    {
        Edge() = default;
        explicit Edge (int32_t delaySamples);

        /** Delays the pair in place by `delay` samples. Active edges only. */
        void pass (float* left, float* right, int count) noexcept;

        bool active = false;
        std::vector<float> ring;    // channel 0 in the first half, channel 1 in the second
        size_t length = 2;
        size_t mask = 1;
        size_t writePos = 0;
        int32_t channels = 0;
        int32_t maxDelay = 0;
        int32_t delay = 0;
    };

    struct AuxRouteNode
    {
        int32_t auxIndex = 0;
        int32_t targetNode = -1;
        Edge edge;
    };

    struct InsertNode
    {
        std::shared_ptr<InsertProcessor> processor;
        bool hasSidechain = false;
        float* sidechainL = nullptr;            // maxBlock samples each in the arena when hasSidechain, else null
        float* sidechainR = nullptr;
        ChannelPair sidechain;                  // the pair handed to the insert
        std::vector<AuxRouteNode> auxRoutes;
    };

    struct SendNode
    {
        int32_t targetNode = -1;
        std::shared_ptr<SendRtState> rt;
        Edge edge;
    };

    /** A send as the one-pass mix reads it: packed, with its target's buffers looked up once, two to a cache line. */
    struct SteadySend
    {
        SendRtState* rt = nullptr;
        float* targetL = nullptr;               // null when the target is not in the plan
        float* targetR = nullptr;
        float gain = 0.0f;                      // the audio thread's reading for the current sub-block
    };

    struct SidechainFeedNode
    {
        int32_t targetNode = -1;
        int32_t insertIndex = -1;
        Edge edge;
    };

    /*  One channel. What every sub-block reads comes first, on the node's first two cache lines; the delay lines
        and the MIDI settings, which the steady state never looks at, come after.
    */
    struct alignas (64) Node
    {
        float* bufferL = nullptr;               // maxBlock samples each, in the plan's arena
        float* bufferR = nullptr;
        std::shared_ptr<ChannelRtState> rt;
        std::vector<InsertNode> inserts;
        ChannelKind kind = ChannelKind::Input;
        int32_t inputType = 0;

        SteadySend* steadySends = nullptr;      // this node's sends, in the plan's steadySends
        MidiEventBlock* midi = nullptr;         // only for nodes that need MIDI, one of the plan's midiBlocks
        int32_t numSends = 0;
        int32_t inputFirst = 0;
        int32_t outputNode = -1;
        int32_t outputHwChannel = -1;
        bool inputStereo = true;
        bool midiToOutputs = false;

        /** Nothing feeds it: it works in the pair that all such nodes share, one after the other. */
        bool sharesBuffer = false;

        /** Reads an input and nothing else feeds it: its input is written over the buffer, which is not cleared. */
        bool inputOverwrites = false;

        /** Shares the pair and reads no input: clears the pair before it starts. */
        bool startsSilent = false;

        /** Reads a hardware input straight, with no delay line, no inserts and nothing else feeding it: in the
            one-pass mix the device's input is read where it lies and the buffer is not used.
        */
        bool readsInputDirectly = false;

        /** No delay line after the fader and no sidechain feed: the one-pass mix may run when the levels are steady. */
        bool fusable = false;

        /** Whether the last sub-block of this node ran as one pass (written by the audio thread, read by tests). */
        bool fusedLastRun = false;

        /** How many nodes, this one first, mix together (1: this node on its own), and their targets in runTargets. */
        int32_t runLength = 1;
        int32_t runTargets = 0;
        int32_t numRunTargets = 0;

        /** No insert has a sidechain or an aux route: the chain runs from the packed processors alone. */
        bool insertsPlain = true;
        int32_t numPlainInserts = 0;
        InsertProcessor* const* plainInserts = nullptr;     // this node's inserts in the plan's plainInserts

        std::vector<SendNode> sends;
        Edge inputEdge;
        bool midiEnabled = false;
        int32_t midiChannel = 0;
        int32_t midiSourceNode = -1;
        std::vector<SidechainFeedNode> sidechainFeeds;
        Edge outputEdge;
    };

    /** Message thread: allocates every buffer, ring and MIDI block the description asks for. */
    explicit MixerPlan (const MixerPlanDescription& description, int32_t maxBlockSize = 2048);
    ~MixerPlan() override;

    /** Audio thread: renders one device block. */
    void process (const ProcessContext& context) override;

    /** Adds samples [offset, offset + count) of a device input pair to the node's buffers through its input edge
        (writes them, for a node whose buffers were not cleared). left and right are both null when the input does not
        exist; the delay line then still runs, on silence.
    */
    void addInput (Node& node, const float* left, const float* right, int offset, int count) noexcept;

    /** The pair run through an active edge, in the scratch buffers (valid until the scratch is used again); the pair
        itself when the edge is inactive.
    */
    ChannelPair throughEdge (Edge& edge, ChannelPair pair, int count) noexcept;

    std::vector<Node> nodes;
    int32_t maxBlock = 2048;
    std::vector<float> scratch;
    float* scratchL = nullptr;
    float* scratchR = nullptr;

    /** Leaves new elements as they are: the plan's buffers are written before they are read. */
    template <typename T>
    struct UninitialisedAllocator : std::allocator<T>
    {
        template <typename U> struct rebind { using other = UninitialisedAllocator<U>; };

        UninitialisedAllocator() = default;
        template <typename U> UninitialisedAllocator (const UninitialisedAllocator<U>&) noexcept {}

        template <typename U> void construct (U* place) noexcept { ::new ((void*) place) U; }
    };

    /** Every node and sidechain buffer, each bufferStride floats apart from a 64-byte boundary. */
    std::vector<float, UninitialisedAllocator<float>> arena;
    size_t bufferStride = 0;

    /** The buffers each sub-block starts by clearing: every node buffer that something adds into, and every
        sidechain buffer.
    */
    std::vector<float*> clearList;

    /** Every node's sends, packed for the one-pass mix, node after node. */
    std::vector<SteadySend> steadySends;

    /** The processors of every chain without sidechains or aux routes, packed node after node (empty slots left
        out), so that running a chain reads one short array.
    */
    std::vector<InsertProcessor*> plainInserts;

    /** A target of a run and the run's nodes that output into it, in node order (their places in the run are in
        runMembers).
    */
    struct RunTarget
    {
        int32_t node = -1;
        int32_t firstMember = 0;
        int32_t numMembers = 0;
    };

    std::vector<RunTarget> runTargets;
    std::vector<int32_t> runMembers;

    /** The MIDI blocks, each used by nodes whose uses do not overlap (a block is free again once every node that
        takes its node as MIDI source has run).
    */
    std::vector<std::unique_ptr<MidiEventBlock>> midiBlocks;

    /** Renders every node stage by stage, never in one pass: the reference that the one-pass mix must match. */
    bool forceGeneralPath = false;

private:
    double meterDecay = 0.0;        // the meters' fall over the current sub-block
    int meterDecayCount = -1;       // the sub-block length and sample rate meterDecay was worked out for
    double meterDecayRate = 0.0;
    float limiterRelease = 0.0f;            // the limiter's release coefficient per sample, for the rate and time below
    double limiterReleaseRate = -1.0;
    float limiterReleaseSeconds = -1.0f;

    void shareMidiBlocks (const MixerPlanDescription& description);
    void findInput (const Node& node, const ProcessContext& context, const float*& left,
                    const float*& right) const noexcept;
    bool renderInOnePass (Node& node, const ProcessContext& context, const float* left, const float* right,
                          int start, int count) noexcept;

    static constexpr int maxRunLength = 32;     // nodes that mix together
    static constexpr int mixRunWidth = 8;       // nodes that add into one target in one pass over it

    void renderNode (Node& node, const ProcessContext& context, const TransportInfo* transport,
                     int start, int count) noexcept;
    void renderRun (size_t first, const ProcessContext& context, const TransportInfo* transport, int start,
                    int count) noexcept;
    bool mixRunInOnePass (size_t first, const float* const (*inputs)[2], int start, int count) noexcept;
    void prepareNode (Node& node, const ProcessContext& context, const TransportInfo* transport, int start, int count,
                      const float** input) noexcept;
    void finishNode (Node& node, const ProcessContext& context, int start, int count, const float* const* input) noexcept;
    void gatherMidi (Node& node, const ProcessContext& context, int start, int count) noexcept;
    void runInserts (Node& node, const TransportInfo& transport, int count) noexcept;
    void sendMidiToOutputs (Node& node, const ProcessContext& context, int start) noexcept;
    void applyFader (Node& node, int count, float* peaks) noexcept;
    void applyLimiter (Node& node, double sampleRate, int count) noexcept;
    bool limiterHolds (const ChannelRtState& rt, double sampleRate, const float* left, const float* right, float fader,
                       float gain, int count) noexcept;
    float limiterReleaseFor (double sampleRate, float seconds) noexcept;
    void updateMeters (Node& node, double decay, const float* peaks) noexcept;
    void tapRecording (Node& node, const TransportInfo& transport, int start, int count) noexcept;
    void runSends (Node& node, int count) noexcept;
    void feedSidechains (Node& node, int count) noexcept;
    void writeOutput (Node& node, const ProcessContext& context, int start, int count) noexcept;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MixerPlan)
};

} // namespace mornaly
