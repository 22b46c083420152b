#include "Mixer.h"

#include "MixerPlan.h"

#include <unordered_map>
#include <unordered_set>

namespace mornaly
{

namespace
{
    /*  Every link between channels, gathered in one pass over the mixer, so that loop checks and solo cost a walk
        over the links instead of a scan of every channel per step. A channel's list holds, in this order: its output
        target, its send targets, its aux-route targets, then each channel that takes it as a sidechain source (once
        per insert) or as its MIDI source. Ids that no channel has are kept: a dangling link still counts.
    */
    class LinkGraph
    {
    public:
        explicit LinkGraph (const std::vector<Mixer::Channel>& channels)
        {
            for (const auto& channel : channels)
            {
                auto& list = successors[channel.id];

                if (! list.empty())
                    continue;   // a repeated id: the first channel with it is the one edits find

                if (channel.output.type == OutputDestination::toChannel)
                    list.push_back (channel.output.channel);

                for (const auto& send : channel.sends)
                    list.push_back (send.target);

                for (const auto& insert : channel.inserts)
                    for (const auto& route : insert.auxRoutes)
                        list.push_back (route.target);
            }

            for (const auto& channel : channels)
            {
                for (const auto& insert : channel.inserts)
                    if (! insert.sidechainSource.isNone())
                        successors[insert.sidechainSource].push_back (channel.id);

                if (! channel.midi.source.isNone())
                    successors[channel.midi.source].push_back (channel.id);
            }
        }

        const std::vector<ChannelId>& successorsOf (ChannelId id) const
        {
            static const std::vector<ChannelId> none;
            const auto found = successors.find (id);
            return found != successors.end() ? found->second : none;
        }

        /** Depth-first walk from a; true as soon as b is among the successors of a channel visited. */
        bool reaches (ChannelId a, ChannelId b) const
        {
            if (a == b)
                return true;

            std::vector<ChannelId> stack { a };
            std::unordered_set<ChannelId> visited;

            while (! stack.empty())
            {
                const auto current = stack.back();
                stack.pop_back();

                if (! visited.insert (current).second)
                    continue;

                for (const auto next : successorsOf (current))
                {
                    if (next == b)
                        return true;

                    stack.push_back (next);
                }
            }

            return false;
        }

        void add (ChannelId from, ChannelId to)
        {
            successors[from].push_back (to);
            predecessors.clear();
        }

        /** Removes one link from `from` to `to`, if there is one. */
        void remove (ChannelId from, ChannelId to)
        {
            if (const auto found = successors.find (from); found != successors.end())
            {
                auto& list = found->second;

                if (const auto link = std::find (list.begin(), list.end(), to); link != list.end())
                    list.erase (link);
            }

            predecessors.clear();
        }

        /** Every id reachable from any of `starts` (themselves included), following the links forwards or
            backwards: one walk, each channel visited once, however many the starts.
        */
        void closure (const std::vector<ChannelId>& starts, bool forwards, std::unordered_set<ChannelId>& reached) const
        {
            if (! forwards && predecessors.empty())
                buildPredecessors();

            const auto& links = forwards ? successors : predecessors;
            std::vector<ChannelId> stack;

            for (const auto start : starts)
                if (reached.insert (start).second)
                    stack.push_back (start);

            while (! stack.empty())
            {
                const auto current = stack.back();
                stack.pop_back();

                if (const auto found = links.find (current); found != links.end())
                    for (const auto next : found->second)
                        if (reached.insert (next).second)
                            stack.push_back (next);
            }
        }

    private:
        void buildPredecessors() const
        {
            for (const auto& [from, targets] : successors)
                for (const auto to : targets)
                    predecessors[to].push_back (from);
        }

        std::unordered_map<ChannelId, std::vector<ChannelId>> successors;
        mutable std::unordered_map<ChannelId, std::vector<ChannelId>> predecessors;
    };

    // An insert's report is bounded: a garbage figure must neither overflow the sums below nor size delay lines.
    int32_t latencyOf (const Mixer::Insert& insert)
    {
        return insert.processor != nullptr
                   ? juce::jlimit (0, InsertProcessor::maxLatencySamples, (int32_t) insert.processor->getLatencySamples())
                   : 0;
    }

    // The latency at a point of a path, summed in 64 bits and compensated no further than the mixer's limit. Every
    // figure of a description goes through here, so that every delay (a difference of two of them) stays within
    // 0 and the limit.
    int32_t pathLatency (int64_t samples)
    {
        return (int32_t) juce::jlimit ((int64_t) 0, (int64_t) Mixer::maxCompensatedLatency, samples);
    }

    constexpr int32_t maxSubBlock = 2048;
}

/*  The links as they stand inside a transaction: gathered by the first loop check that needs them and kept up to
    date by the Mixer's own edits, until the transaction ends or a rebuild() or updateSoloState() from outside says
    that something was edited in place.
*/
struct Mixer::LinkCache
{
    explicit LinkCache (const std::vector<Channel>& channels) : graph (channels) {}

    LinkGraph graph;
};

//======================================================================================================================
Mixer::ScopedTransaction::ScopedTransaction (Mixer& mixerToBatch) : mixer (mixerToBatch)
{
    ++mixer.transactionDepth;
}

Mixer::ScopedTransaction::~ScopedTransaction()
{
    if (--mixer.transactionDepth > 0)
        return;

    mixer.forgetLinks();
    mixer.namesInUse.reset();

    if (mixer.soloPending)
        mixer.computeSoloState();

    if (mixer.rebuildPending)
        mixer.rebuild();
}

//======================================================================================================================
Mixer::Mixer (PlanCallback planCallback) : publishPlan (std::move (planCallback))
{
    Channel master;
    master.id = ChannelId (nextChannelId.fetch_add (1));
    master.kind = ChannelKind::Master;
    master.name = "MASTER";
    master.output = { OutputDestination::hardware, 0, {} };

    masterId = master.id;
    channels.push_back (std::move (master));
    rebuild();
}

Mixer::~Mixer() = default;

const Mixer::Channel* Mixer::findChannel (ChannelId channel) const
{
    return const_cast<Mixer*> (this)->findChannel (channel);
}

Mixer::Insert* Mixer::findInsert (Channel& channel, SlotId slot)
{
    for (auto& insert : channel.inserts)
        if (insert.slot == slot)
            return &insert;

    return nullptr;
}

juce::String Mixer::makeDefaultName (ChannelKind kind)
{
    auto [prefix, counter] = kind == ChannelKind::Input ? std::pair { "CHAN ", &inputNameCounter }
                           : kind == ChannelKind::Bus   ? std::pair { "BUS ", &busNameCounter }
                                                        : std::pair { "GROUP ", &groupNameCounter };

    // Inside a transaction the names in use are gathered once and kept up to date by addChannel, so that a batch
    // of new channels does not compare every name with every channel's.
    if (transactionDepth > 0 && namesInUse == nullptr)
    {
        namesInUse = std::make_unique<std::unordered_multiset<juce::String>>();

        for (const auto& c : channels)
            namesInUse->insert (c.name);
    }

    const auto taken = [this] (const juce::String& name)
    {
        if (namesInUse != nullptr)
            return namesInUse->count (name) > 0;

        return std::any_of (channels.begin(), channels.end(), [&] (const Channel& c) { return c.name == name; });
    };

    for (;;)
    {
        const auto name = prefix + juce::String (++*counter);

        if (! taken (name))
            return name;
    }
}

Mixer::Channel* Mixer::findChannel (ChannelId channel)
{
    if (const auto found = positions.find (channel); found != positions.end())
        if (found->second < channels.size() && channels[found->second].id == channel)
            return &channels[found->second];

    // Not placed yet, or moved since: one scan finds it, and when it is there every place is noted again.
    const auto found = std::find_if (channels.begin(), channels.end(), [channel] (const Channel& c) { return c.id == channel; });

    if (found == channels.end())
        return nullptr;

    positions.clear();

    for (size_t k = channels.size(); k-- > 0;)
        positions[channels[k].id] = k;      // backwards, so that the first channel with an id is the one kept

    return &*found;
}

//======================================================================================================================
ChannelId Mixer::addChannel (ChannelKind kind, const juce::String& name)
{
    Channel channel;
    channel.id = ChannelId (nextChannelId.fetch_add (1));
    channel.kind = kind;
    channel.name = name.isNotEmpty() ? name : makeDefaultName (kind);
    channel.output = { OutputDestination::toChannel, 0, masterId };

    const auto id = channel.id;

    if (namesInUse != nullptr)
        namesInUse->insert (channel.name);

    channels.insert (channels.end() - 1, std::move (channel));
    positions[id] = channels.size() - 2;
    positions[masterId] = channels.size() - 1;
    linkAdded (id, masterId);

    soloAfterEdit();
    rebuildAfterEdit();
    return id;
}

bool Mixer::setInput (ChannelId channel, const InputSource& source)
{
    auto* c = findChannel (channel);

    if (c == nullptr || c->kind != ChannelKind::Input || (source.type == InputSource::hardware && source.first < 0))
        return false;

    if (c->input != source)
    {
        c->input = source;
        rebuildAfterEdit();
    }

    return true;
}

bool Mixer::setMidiInput (ChannelId channel, MidiInputConfig config)
{
    auto* c = findChannel (channel);

    if (c == nullptr)
        return false;

    config.channel = juce::jlimit (0, 16, (int) config.channel);

    // Only a new source can close a loop; keeping the current one while changing the filter needs no check.
    if (! config.source.isNone() && config.source != c->midi.source)
        if (config.source == channel || config.source == masterId || findChannel (config.source) == nullptr
            || reachesForEdit (channel, config.source))
            return false;

    if (c->midi != config)
    {
        if (c->midi.source != config.source)
        {
            if (! c->midi.source.isNone())
                linkRemoved (c->midi.source, channel);

            if (! config.source.isNone())
                linkAdded (config.source, channel);
        }

        c->midi = config;
        soloAfterEdit();
        rebuildAfterEdit();
    }

    return true;
}

bool Mixer::setOutput (ChannelId channel, const OutputDestination& destination)
{
    auto* c = findChannel (channel);

    if (c == nullptr)
        return false;

    if (destination.type == OutputDestination::toChannel
        && (destination.channel == channel || channel == masterId || findChannel (destination.channel) == nullptr
            || reachesForEdit (destination.channel, channel)))
        return false;

    if (destination.type == OutputDestination::hardware && destination.first < 0)
        return false;

    if (c->output != destination)
    {
        if (c->output.type == OutputDestination::toChannel)
            linkRemoved (channel, c->output.channel);

        if (destination.type == OutputDestination::toChannel)
            linkAdded (channel, destination.channel);

        c->output = destination;
        soloAfterEdit();
        rebuildAfterEdit();
    }

    return true;
}

SendId Mixer::addSend (ChannelId from, ChannelId to)
{
    auto* c = findChannel (from);

    if (c == nullptr || from == to || from == masterId || findChannel (to) == nullptr || reachesForEdit (to, from))
        return {};

    Send send;
    send.id = SendId (nextSendId.fetch_add (1));
    send.target = to;
    c->sends.push_back (send);
    linkAdded (from, to);

    soloAfterEdit();
    rebuildAfterEdit();
    return send.id;
}

bool Mixer::removeSend (ChannelId channel, SendId send)
{
    auto* c = findChannel (channel);

    if (c == nullptr)
        return false;

    const auto removed = std::remove_if (c->sends.begin(), c->sends.end(), [send] (const Send& s) { return s.id == send; });

    if (removed == c->sends.end())
        return false;

    for (auto s = removed; s != c->sends.end(); ++s)
        linkRemoved (channel, s->target);

    c->sends.erase (removed, c->sends.end());
    soloAfterEdit();
    rebuildAfterEdit();
    return true;
}

void Mixer::removeInsert (ChannelId channel, SlotId slot)
{
    auto* c = findChannel (channel);

    if (c == nullptr)
        return;

    const auto removed = std::remove_if (c->inserts.begin(), c->inserts.end(),
                                         [slot] (const Insert& insert) { return insert.slot == slot; });

    if (removed == c->inserts.end())
        return;

    for (auto insert = removed; insert != c->inserts.end(); ++insert)
    {
        if (! insert->sidechainSource.isNone())
            linkRemoved (insert->sidechainSource, channel);

        for (const auto& route : insert->auxRoutes)
            linkRemoved (channel, route.target);
    }

    c->inserts.erase (removed, c->inserts.end());
    soloAfterEdit();
    rebuildAfterEdit();
}

void Mixer::moveInsert (ChannelId channel, SlotId slot, int index)
{
    auto* c = findChannel (channel);

    if (c == nullptr)
        return;

    auto& chain = c->inserts;
    const auto found = std::find_if (chain.begin(), chain.end(), [slot] (const Insert& insert) { return insert.slot == slot; });

    if (found == chain.end())
        return;

    auto insert = std::move (*found);
    chain.erase (found);
    chain.insert (chain.begin() + juce::jlimit (0, (int) chain.size(), index), std::move (insert));
    rebuildAfterEdit();
}

bool Mixer::setSidechainSource (ChannelId channel, SlotId slot, ChannelId source)
{
    auto* c = findChannel (channel);
    auto* insert = c != nullptr ? findInsert (*c, slot) : nullptr;

    if (insert == nullptr)
        return false;

    if (! source.isNone()
        && (source == channel || source == masterId || findChannel (source) == nullptr
            || reachesForEdit (channel, source)))
        return false;

    if (insert->sidechainSource != source)
    {
        if (! insert->sidechainSource.isNone())
            linkRemoved (insert->sidechainSource, channel);

        if (! source.isNone())
            linkAdded (source, channel);

        insert->sidechainSource = source;
        soloAfterEdit();
        rebuildAfterEdit();
    }

    return true;
}

void Mixer::removeChannel (ChannelId channel)
{
    if (channel == masterId)
        return;

    const auto found = std::find_if (channels.begin(), channels.end(), [channel] (const Channel& c) { return c.id == channel; });

    if (found == channels.end())
        return;

    if (namesInUse != nullptr)
        if (const auto name = namesInUse->find (found->name); name != namesInUse->end())
            namesInUse->erase (name);

    channels.erase (found);

    for (auto& c : channels)
    {
        if (c.output.type == OutputDestination::toChannel && c.output.channel == channel)
            c.output = { OutputDestination::toChannel, 0, masterId };

        c.sends.erase (std::remove_if (c.sends.begin(), c.sends.end(), [channel] (const Send& s) { return s.target == channel; }),
                       c.sends.end());

        if (c.midi.source == channel)
            c.midi.source = {};

        for (auto& insert : c.inserts)
        {
            if (insert.sidechainSource == channel)
                insert.sidechainSource = {};

            auto& routes = insert.auxRoutes;
            routes.erase (std::remove_if (routes.begin(), routes.end(), [channel] (const AuxRoute& r) { return r.target == channel; }),
                          routes.end());
        }
    }

    updateSoloState();
    rebuild();
}

//======================================================================================================================
std::vector<ChannelId> Mixer::successorsOf (ChannelId channel) const
{
    return LinkGraph (channels).successorsOf (channel);
}

bool Mixer::reaches (ChannelId a, ChannelId b) const
{
    if (a == b)
        return true;

    ++linkGraphBuilds;
    return LinkGraph (channels).reaches (a, b);
}

bool Mixer::reachesForEdit (ChannelId a, ChannelId b)
{
    if (transactionDepth == 0 || a == b)
        return reaches (a, b);

    if (linkCache == nullptr)
    {
        ++linkGraphBuilds;
        linkCache = std::make_unique<LinkCache> (channels);
    }

    return linkCache->graph.reaches (a, b);
}

void Mixer::linkAdded (ChannelId from, ChannelId to)
{
    if (linkCache != nullptr)
        linkCache->graph.add (from, to);
}

void Mixer::linkRemoved (ChannelId from, ChannelId to)
{
    if (linkCache != nullptr)
        linkCache->graph.remove (from, to);
}

void Mixer::forgetLinks()
{
    linkCache.reset();
}

bool Mixer::canConnect (ChannelId a, ChannelId b) const
{
    return a != b && a != masterId && findChannel (a) != nullptr && findChannel (b) != nullptr && ! reaches (b, a);
}

void Mixer::updateSoloState()
{
    forgetLinks();
    soloAfterEdit();
}

void Mixer::soloAfterEdit()
{
    if (transactionDepth > 0)
        soloPending = true;
    else
        computeSoloState();
}

void Mixer::computeSoloState()
{
    soloPending = false;
    ++linkGraphBuilds;
    const LinkGraph graph (channels);

    // A channel stays audible when a soloed channel reaches it or it reaches a soloed channel: everything downstream
    // of the soloed channels and everything upstream of them, each found in one walk over the links.
    std::vector<ChannelId> soloed;

    for (const auto& c : channels)
        if (c.id != masterId && c.rt->solo.load())
            soloed.push_back (c.id);

    std::unordered_set<ChannelId> downstream, upstream;

    if (! soloed.empty())
    {
        graph.closure (soloed, true, downstream);
        graph.closure (soloed, false, upstream);
    }

    for (auto& c : channels)
        c.rt->mutedBySolo = ! soloed.empty() && c.id != masterId && downstream.count (c.id) == 0
                            && upstream.count (c.id) == 0;
}

//======================================================================================================================
MixerPlanDescription Mixer::describe() const
{
    const auto n = (int) channels.size();
    const LinkGraph graph (channels);

    std::unordered_map<ChannelId, int> idToIndex;

    for (int i = 0; i < n; ++i)
        idToIndex.emplace (channels[(size_t) i].id, i);   // the first channel with an id wins

    auto indexOf = [&idToIndex] (ChannelId id)
    {
        const auto found = idToIndex.find (id);
        return found != idToIndex.end() ? found->second : -1;
    };

    // Links as indices, and how many links arrive at each channel.
    std::vector<std::vector<int>> successors ((size_t) n);
    std::vector<int> inDegree ((size_t) n, 0);

    for (int i = 0; i < n; ++i)
    {
        for (const auto id : graph.successorsOf (channels[(size_t) i].id))
        {
            if (const auto s = indexOf (id); s >= 0)
            {
                successors[(size_t) i].push_back (s);
                ++inDegree[(size_t) s];
            }
        }
    }

    // Kahn's algorithm by passes in index order: among channels that become ready together the lower index goes
    // first, and with no links the plan keeps the mixer's order. Channels on a loop, and everything they feed, never
    // become ready and stay out of the plan.
    std::vector<int> order;
    std::vector<bool> taken ((size_t) n, false);

    for (bool tookAny = true; tookAny;)
    {
        tookAny = false;

        for (int i = 0; i < n; ++i)
        {
            if (taken[(size_t) i] || inDegree[(size_t) i] != 0)
                continue;

            taken[(size_t) i] = true;
            tookAny = true;
            order.push_back (i);

            for (const auto s : successors[(size_t) i])
                --inDegree[(size_t) s];
        }
    }

    std::vector<int> position ((size_t) n, -1);

    for (size_t k = 0; k < order.size(); ++k)
        position[(size_t) order[k]] = (int) k;

    auto inPlan = [&] (int index) { return index >= 0 && position[(size_t) index] >= 0; };

    // Latencies are read once, so that every figure of this description agrees even if a plug-in changes its own
    // meanwhile (it then asks for another rebuild). before[i][j] sums the inserts of channel i ahead of insert j.
    std::vector<std::vector<int32_t>> latency ((size_t) n);
    std::vector<std::vector<int64_t>> before ((size_t) n);

    for (int i = 0; i < n; ++i)
    {
        auto& own = latency[(size_t) i];
        auto& ahead = before[(size_t) i];
        ahead.push_back (0);

        for (const auto& insert : channels[(size_t) i].inserts)
        {
            own.push_back (latencyOf (insert));
            ahead.push_back (ahead.back() + own.back());
        }
    }

    // Which inserts take each channel as their sidechain source, channels in index order.
    struct SidechainUser { int channel; int insert; };
    std::vector<std::vector<SidechainUser>> sidechainUsers ((size_t) n);
    std::unordered_set<ChannelId> midiSources;

    for (int c = 0; c < n; ++c)
    {
        const auto& channel = channels[(size_t) c];

        for (int j = 0; j < (int) channel.inserts.size(); ++j)
            if (const auto source = indexOf (channel.inserts[(size_t) j].sidechainSource); source >= 0)
                sidechainUsers[(size_t) source].push_back ({ c, j });

        if (! channel.midi.source.isNone())
            midiSources.insert (channel.midi.source);
    }

    // Delay compensation: arrival[i] is the latency every signal reaching channel i is lined up to, outputLatency[i]
    // that of its post-fader signal. Every target comes later in the plan than its sources, so each arrival is final
    // by the time its channel is reached.
    std::vector<int32_t> arrival ((size_t) n, 0), outputLatency ((size_t) n, 0);

    auto arriveAt = [&] (int target, int32_t latencySamples)
    {
        if (target >= 0)
            arrival[(size_t) target] = juce::jmax (arrival[(size_t) target], latencySamples);
    };

    for (const auto u : order)
    {
        const auto& channel = channels[(size_t) u];
        auto total = arrival[(size_t) u];

        for (size_t j = 0; j < channel.inserts.size(); ++j)
        {
            total = pathLatency ((int64_t) total + latency[(size_t) u][j]);

            for (const auto& route : channel.inserts[j].auxRoutes)
                arriveAt (indexOf (route.target), total);
        }

        outputLatency[(size_t) u] = total;

        if (channel.output.type == OutputDestination::toChannel)
            arriveAt (indexOf (channel.output.channel), total);

        for (const auto& send : channel.sends)
            arriveAt (indexOf (send.target), total);

        for (const auto& user : sidechainUsers[(size_t) u])
            arriveAt (user.channel, pathLatency (total - before[(size_t) user.channel][(size_t) user.insert]));
    }

    MixerPlanDescription description;

    for (const auto u : order)
        if (channels[(size_t) u].output.type == OutputDestination::hardware)
            description.compensatedLatency = juce::jmax (description.compensatedLatency, outputLatency[(size_t) u]);

    for (const auto u : order)
    {
        const auto& channel = channels[(size_t) u];
        const auto out = outputLatency[(size_t) u];
        MixerPlanDescription::Node node;

        node.id = channel.id;
        node.kind = channel.kind;
        node.rt = channel.rt;
        node.inputType = channel.input.type;
        node.inputFirst = channel.input.first;
        node.inputStereo = channel.input.stereo;
        node.inputDelay = arrival[(size_t) u];

        node.midiEnabled = channel.midi.enabled;
        node.midiChannel = channel.midi.channel;
        const auto midiSource = indexOf (channel.midi.source);
        node.midiSourceNode = inPlan (midiSource) ? position[(size_t) midiSource] : -1;
        node.midiToOutputs = channel.midiToOutputs;
        node.needsMidi = node.midiEnabled || node.midiSourceNode >= 0 || node.midiToOutputs
                         || midiSources.count (channel.id) > 0;

        for (size_t j = 0; j < channel.inserts.size(); ++j)
        {
            const auto& insert = channel.inserts[j];
            MixerPlanDescription::Insert described;
            described.processor = insert.processor;
            described.hasSidechain = inPlan (indexOf (insert.sidechainSource));

            const auto routeLatency = pathLatency (arrival[(size_t) u] + before[(size_t) u][j] + latency[(size_t) u][j]);

            for (const auto& route : insert.auxRoutes)
                if (const auto target = indexOf (route.target); inPlan (target))
                    described.auxRoutes.push_back ({ route.auxOutput, position[(size_t) target],
                                                     arrival[(size_t) target] - routeLatency });

            node.inserts.push_back (std::move (described));
        }

        for (const auto& send : channel.sends)
            if (const auto target = indexOf (send.target); inPlan (target))
                node.sends.push_back ({ position[(size_t) target], send.rt, arrival[(size_t) target] - out });

        for (const auto& user : sidechainUsers[(size_t) u])
            if (inPlan (user.channel))
                node.sidechainFeeds.push_back ({ position[(size_t) user.channel], user.insert,
                                                 pathLatency (arrival[(size_t) user.channel]
                                                              + before[(size_t) user.channel][(size_t) user.insert])
                                                     - out });

        if (channel.output.type == OutputDestination::hardware)
        {
            node.outputHwChannel = channel.output.first;
            node.outputDelay = description.compensatedLatency - out;
        }
        else if (const auto target = indexOf (channel.output.channel);
                 channel.output.type == OutputDestination::toChannel && inPlan (target))
        {
            node.outputNode = position[(size_t) target];
            node.outputDelay = arrival[(size_t) target] - out;
        }

        description.nodes.push_back (std::move (node));
    }

    return description;
}

void Mixer::rebuild()
{
    forgetLinks();
    rebuildAfterEdit();
}

void Mixer::rebuildAfterEdit()
{
    if (transactionDepth > 0)
    {
        rebuildPending = true;
        return;
    }

    rebuildPending = false;

    const auto description = describe();
    compensatedLatency = description.compensatedLatency;

    if (publishPlan)
        publishPlan (std::make_unique<MixerPlan> (description, maxSubBlock));

    if (onChanged)
        onChanged();
}

} // namespace mornaly
