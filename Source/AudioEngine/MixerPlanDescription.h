#pragma once

#include "ChannelKind.h"
#include "ChannelRtState.h"
#include "InsertProcessor.h"
#include "SendRtState.h"
#include "StrongId.h"

#include <memory>
#include <vector>

namespace mornaly
{

/*  The mixer's graph as the render plan is compiled from it: the channels in plan order (every channel after all
    channels that feed it), links as positions in that order, and the delay that lines each link up with the other
    signals arriving at its target. Built by Mixer::describe() on the message thread; shares the real-time states and
    processors with the mixer's model.
*/
struct MixerPlanDescription
{
    struct AuxRoute
    {
        int32_t auxOutput = 0;
        int32_t targetNode = -1;
        int32_t delay = 0;
    };

    struct Insert
    {
        std::shared_ptr<InsertProcessor> processor;
        bool hasSidechain = false;      // a sidechain source is set and renders in this plan
        std::vector<AuxRoute> auxRoutes;
    };

    struct Send
    {
        int32_t targetNode = -1;
        std::shared_ptr<SendRtState> rt;
        int32_t delay = 0;
    };

    /** Feeds this channel's post-fader signal into the sidechain input of an insert of a later channel. */
    struct SidechainFeed
    {
        int32_t targetNode = -1;
        int32_t insertIndex = -1;
        int32_t delay = 0;
    };

    struct Node
    {
        ChannelId id;
        ChannelKind kind = ChannelKind::Input;
        std::shared_ptr<ChannelRtState> rt;

        int32_t inputType = 0;
        int32_t inputFirst = 0;
        bool inputStereo = true;
        int32_t inputDelay = 0;

        bool needsMidi = false;
        bool midiEnabled = false;
        int32_t midiChannel = 0;
        int32_t midiSourceNode = -1;
        bool midiToOutputs = false;

        std::vector<Insert> inserts;
        std::vector<Send> sends;
        std::vector<SidechainFeed> sidechainFeeds;

        int32_t outputNode = -1;
        int32_t outputHwChannel = -1;
        int32_t outputDelay = 0;
    };

    std::vector<Node> nodes;

    /** The delay compensation of the hardware outputs: the largest latency of any channel that outputs to hardware. */
    int32_t compensatedLatency = 0;
};

} // namespace mornaly
