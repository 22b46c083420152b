#include <gtest/gtest.h>

#include "Support/MixerHarness.h"
#include "Support/TestInsert.h"

#include <limits>
#include <map>

namespace mornaly
{
namespace
{
    using test::MixerHarness;
    using test::TestInsert;
    using test::toChannel;
    using test::toHardware;
    using test::monoInput;

    using test::addTestInsert;

    int positionOf (const MixerPlanDescription& description, ChannelId id)
    {
        for (size_t k = 0; k < description.nodes.size(); ++k)
            if (description.nodes[k].id == id)
                return (int) k;

        return -1;
    }

    const MixerPlanDescription::Node& nodeOf (const MixerPlanDescription& description, ChannelId id)
    {
        const auto k = positionOf (description, id);
        EXPECT_GE (k, 0) << "channel " << id.value << " is not in the plan";
        return description.nodes[(size_t) juce::jmax (0, k)];
    }

    std::vector<ChannelId> planOrder (const MixerPlanDescription& description)
    {
        std::vector<ChannelId> ids;

        for (const auto& node : description.nodes)
            ids.push_back (node.id);

        return ids;
    }

    /*  Impulses into hardware inputs, rendered through the engine's callback in device blocks of `blockSize`; returns
        every output channel over `length` samples. A silent block first lets the faders and sends reach the levels
        the test set, which they ramp to over one sub-block.
    */
    struct Impulse { int input; int sample; float value; };

    std::vector<std::vector<float>> renderImpulses (MixerHarness& rig, const std::vector<Impulse>& impulses,
                                                    int length, int blockSize)
    {
        std::vector<std::vector<float>> result (rig.device.outputs.size(), std::vector<float> ((size_t) length));

        for (auto& input : rig.device.inputs)
            std::fill (input.begin(), input.end(), 0.0f);

        rig.render (blockSize);

        for (int start = 0; start < length; start += blockSize)
        {
            const auto n = juce::jmin (blockSize, length - start);

            for (auto& input : rig.device.inputs)
                std::fill (input.begin(), input.end(), 0.0f);

            for (const auto& impulse : impulses)
                if (impulse.sample >= start && impulse.sample < start + n)
                    rig.device.inputs[(size_t) impulse.input][(size_t) (impulse.sample - start)] = impulse.value;

            rig.render (n);

            for (size_t c = 0; c < result.size(); ++c)
                std::copy_n (rig.device.outputs[c].begin(), n, result[c].begin() + start);
        }

        return result;
    }

    /*  An insert that reports one latency and delays its signal by another, with a ring as long as that delay needs:
        a plug-in whose report is garbage, or one that truly takes as long as it says.
    */
    class LatentInsert final : public InsertProcessor
    {
    public:
        LatentInsert (int reportedLatency, int realDelay)
            : reported (reportedLatency), delay ((size_t) realDelay), ring (2 * ((size_t) realDelay + 1), 0.0f)
        {
        }

        void process (float* const* channels, int32_t numChannels, int32_t numSamples, const InsertContext&) override
        {
            const auto length = delay + 1;

            for (int c = 0; c < std::min (numChannels, 2); ++c)
            {
                auto* line = ring.data() + (size_t) c * length;
                auto position = write;

                for (int i = 0; i < numSamples; ++i)
                {
                    line[position] = channels[c][i];
                    position = position + 1 == length ? 0 : position + 1;
                    channels[c][i] = line[position];   // written `delay` samples ago
                }
            }

            write = (write + (size_t) numSamples) % length;
        }

        int32_t getLatencySamples() const override { return reported; }
        ChannelPair getAuxOutput (int32_t) const override { return {}; }

    private:
        const int32_t reported;
        const size_t delay;
        std::vector<float> ring;
        size_t write = 0;
    };

    void addLatentInsert (Mixer& mixer, ChannelId channel, int reportedLatency, int realDelay)
    {
        mixer.findChannel (channel)->inserts.push_back ({ SlotId (mixer.nextSlotId.fetch_add (1)),
                                                          std::make_shared<LatentInsert> (reportedLatency, realDelay),
                                                          {}, {} });
        mixer.rebuild();
    }

    /** The samples of a long signal that are not zero. */
    std::map<int, float> nonZero (const std::vector<float>& signal)
    {
        std::map<int, float> found;

        for (size_t i = 0; i < signal.size(); ++i)
            if (signal[i] != 0.0f)
                found[(int) i] = signal[i];

        return found;
    }

    /** Every sample is zero but those listed; a misaligned path shows up as a value at another sample. */
    void expectSparse (const std::vector<float>& signal, const std::map<int, float>& expected, const char* what)
    {
        for (size_t i = 0; i < signal.size(); ++i)
        {
            const auto found = expected.find ((int) i);
            const auto value = found != expected.end() ? found->second : 0.0f;
            EXPECT_NEAR (signal[i], value, 1.0e-6f) << what << " at sample " << i;
        }
    }
}

//======================================================================================================================
TEST (MixerRebuild, TheWorkedExampleOrdersBAMasterAndLinesEveryPathUpAt64)
{
    MixerHarness rig;
    auto& mixer = rig.mixer;
    const auto a = mixer.addChannel (ChannelKind::Input, "A");
    const auto b = mixer.addChannel (ChannelKind::Input, "B");
    const auto master = mixer.masterId;
    mixer.setInput (a, monoInput (0));
    mixer.setInput (b, monoInput (1));
    addTestInsert (mixer, a, 1.0f, 64);
    const auto send = mixer.addSend (b, a);
    mixer.findChannel (b)->sends[0].rt->gain = 0.5f;
    ASSERT_FALSE (send.isNone());

    const auto description = mixer.describe();
    EXPECT_EQ (planOrder (description), (std::vector<ChannelId> { b, a, master }));
    EXPECT_EQ (description.compensatedLatency, 64);
    EXPECT_EQ (mixer.compensatedLatency, 64);

    const auto& nodeB = nodeOf (description, b);
    EXPECT_EQ (nodeB.inputDelay, 0);
    EXPECT_EQ (nodeB.outputNode, 2);
    EXPECT_EQ (nodeB.outputHwChannel, -1);
    EXPECT_EQ (nodeB.outputDelay, 64);
    ASSERT_EQ (nodeB.sends.size(), 1u);
    EXPECT_EQ (nodeB.sends[0].targetNode, 1);
    EXPECT_EQ (nodeB.sends[0].delay, 0);

    const auto& nodeA = nodeOf (description, a);
    EXPECT_EQ (nodeA.inputDelay, 0);
    EXPECT_EQ (nodeA.outputDelay, 0);

    const auto& nodeMaster = nodeOf (description, master);
    EXPECT_EQ (nodeMaster.inputDelay, 64);
    EXPECT_EQ (nodeMaster.outputHwChannel, 0);
    EXPECT_EQ (nodeMaster.outputNode, -1);
    EXPECT_EQ (nodeMaster.outputDelay, 0);

    // B's impulse reaches the master directly and through A's insert; both arrive at 10 + 64, summed. A's own
    // impulse arrives 64 samples after it went in.
    const auto out = renderImpulses (rig, { { 1, 10, 0.25f }, { 0, 30, 0.125f } }, 256, 32);
    expectSparse (out[0], { { 74, 0.25f + 0.125f }, { 94, 0.125f } }, "left");
    expectSparse (out[1], { { 74, 0.25f + 0.125f }, { 94, 0.125f } }, "right");
}

TEST (MixerRebuild, DelayCompensationLinesUpAuxRoutesSidechainsAndParallelPaths)
{
    struct Case
    {
        const char* name;
        // Builds the mixer; returns the impulses to send and the samples where they must come out on output 0.
        std::function<void (Mixer&, std::vector<Impulse>&, std::map<int, float>&)> build;
        int compensatedLatency;
    };

    const Case cases[] {
        { "two channels to hardware pairs, one with latency 100",
          [] (Mixer& m, std::vector<Impulse>& in, std::map<int, float>& out)
          {
              const auto x = m.addChannel (ChannelKind::Input);
              const auto y = m.addChannel (ChannelKind::Input);
              m.setInput (x, monoInput (0));
              m.setInput (y, monoInput (1));
              m.setOutput (x, toHardware (0));
              m.setOutput (y, toHardware (0));
              addTestInsert (m, x, 1.0f, 100);

              const auto d = m.describe();
              EXPECT_EQ (nodeOf (d, x).outputDelay, 0);
              EXPECT_EQ (nodeOf (d, y).outputDelay, 100);
              EXPECT_EQ (nodeOf (d, m.masterId).outputDelay, 100);   // the master's silence is delayed as well

              in = { { 0, 5, 0.5f }, { 1, 7, 0.25f } };
              out = { { 105, 0.5f }, { 107, 0.25f } };
          }, 100 },

        { "a negative latency counts as none",
          [] (Mixer& m, std::vector<Impulse>& in, std::map<int, float>& out)
          {
              const auto x = m.addChannel (ChannelKind::Input);
              m.setInput (x, monoInput (0));
              auto insert = addTestInsert (m, x, 1.0f, 0);
              insert->latency = -40;
              m.rebuild();
              EXPECT_EQ (nodeOf (m.describe(), x).outputDelay, 0);

              in = { { 0, 3, 0.5f } };
              out = { { 3, 0.5f } };
          }, 0 },

        { "an aux route from an earlier insert of a channel that also outputs into the target",
          [] (Mixer& m, std::vector<Impulse>& in, std::map<int, float>& out)
          {
              const auto a = m.addChannel (ChannelKind::Input, "A");
              const auto b = m.addChannel (ChannelKind::Bus, "B");
              m.setInput (a, monoInput (0));
              m.setOutput (a, toChannel (b));
              addTestInsert (m, a, 0.5f, 10, 1);
              addTestInsert (m, a, 0.25f, 20);
              m.findChannel (a)->inserts[0].auxRoutes.push_back ({ 0, b });
              m.rebuild();

              const auto d = m.describe();
              EXPECT_EQ (nodeOf (d, b).inputDelay, 30);
              ASSERT_EQ (nodeOf (d, a).inserts[0].auxRoutes.size(), 1u);
              EXPECT_EQ (nodeOf (d, a).inserts[0].auxRoutes[0].delay, 20);
              EXPECT_EQ (nodeOf (d, a).inserts[0].auxRoutes[0].targetNode, positionOf (d, b));
              EXPECT_EQ (nodeOf (d, a).outputDelay, 0);

              // The aux output carries 0.5 of the impulse, the main path 0.5 x 0.25: together at 40 + 30.
              in = { { 0, 40, 0.5f } };
              out = { { 70, 0.5f * 0.5f + 0.5f * 0.5f * 0.25f } };
          }, 30 },

        { "a sidechain into the second insert of a channel whose first has latency 32",
          [] (Mixer& m, std::vector<Impulse>& in, std::map<int, float>& out)
          {
              const auto s = m.addChannel (ChannelKind::Input, "S");
              const auto c = m.addChannel (ChannelKind::Input, "C");
              m.setInput (s, monoInput (0));
              m.setInput (c, monoInput (1));
              m.findChannel (s)->rt->gain = 0.25f;
              addTestInsert (m, c, 0.5f, 32);
              addTestInsert (m, c, 1.0f, 0)->mixSidechainIntoOutput = true;
              EXPECT_TRUE (m.setSidechainSource (c, m.findChannel (c)->inserts[1].slot, s));

              const auto d = m.describe();
              ASSERT_EQ (nodeOf (d, s).sidechainFeeds.size(), 1u);
              EXPECT_EQ (nodeOf (d, s).sidechainFeeds[0].delay, 32);
              EXPECT_EQ (nodeOf (d, s).sidechainFeeds[0].insertIndex, 1);
              EXPECT_EQ (nodeOf (d, s).sidechainFeeds[0].targetNode, positionOf (d, c));
              EXPECT_EQ (nodeOf (d, c).inputDelay, 0);
              EXPECT_TRUE (nodeOf (d, c).inserts[1].hasSidechain);
              EXPECT_FALSE (nodeOf (d, c).inserts[0].hasSidechain);
              EXPECT_EQ (nodeOf (d, s).outputDelay, 32);

              // S's post-fader impulse arrives directly and through C's sidechain at the same sample.
              in = { { 0, 10, 1.0f }, { 1, 50, 0.5f } };
              out = { { 42, 0.25f + 0.25f }, { 82, 0.25f } };
          }, 32 },

        { "parallel paths through a latent bus, a send and a direct output",
          [] (Mixer& m, std::vector<Impulse>& in, std::map<int, float>& out)
          {
              const auto a = m.addChannel (ChannelKind::Input, "A");
              const auto slow = m.addChannel (ChannelKind::Bus, "Slow");
              const auto fast = m.addChannel (ChannelKind::Bus, "Fast");
              m.setInput (a, monoInput (0));
              addTestInsert (m, slow, 0.5f, 100);
              m.addSend (a, slow);
              m.addSend (a, fast);
              m.findChannel (a)->sends[1].rt->gain = 0.125f;

              const auto d = m.describe();
              EXPECT_EQ (nodeOf (d, a).outputDelay, 100);
              EXPECT_EQ (nodeOf (d, a).sends[0].delay, 0);
              EXPECT_EQ (nodeOf (d, a).sends[1].delay, 0);
              EXPECT_EQ (nodeOf (d, slow).outputDelay, 0);
              EXPECT_EQ (nodeOf (d, fast).outputDelay, 100);
              EXPECT_EQ (nodeOf (d, m.masterId).inputDelay, 100);

              in = { { 0, 20, 0.5f } };
              out = { { 120, 0.5f + 0.5f * 0.5f + 0.5f * 0.125f } };
          }, 100 },
    };

    for (const auto& testCase : cases)
    {
        for (const auto block : { 64, 7, 512 })
        {
            SCOPED_TRACE (testCase.name + std::string (", device blocks of ") + std::to_string (block));
            MixerHarness rig (2, 2);
            std::vector<Impulse> impulses;
            std::map<int, float> expected;
            testCase.build (rig.mixer, impulses, expected);

            EXPECT_EQ (rig.mixer.compensatedLatency, testCase.compensatedLatency);
            expectSparse (renderImpulses (rig, impulses, 512, block)[0], expected, "output");
        }
    }
}

//======================================================================================================================
TEST (MixerRebuild, FeedersGoFirstAndTiesKeepMixerOrder)
{
    Mixer mixer (nullptr);
    const auto a = mixer.addChannel (ChannelKind::Input, "A");
    const auto b = mixer.addChannel (ChannelKind::Input, "B");
    const auto c = mixer.addChannel (ChannelKind::Input, "C");
    const auto master = mixer.masterId;

    EXPECT_EQ (planOrder (mixer.describe()), (std::vector<ChannelId> { a, b, c, master }));

    // C feeds A; B and C are ready in the first pass, A only in the second.
    ASSERT_TRUE (mixer.setOutput (c, toChannel (a)));
    EXPECT_EQ (planOrder (mixer.describe()), (std::vector<ChannelId> { b, c, a, master }));

    // A MIDI link orders as well: B takes C's MIDI, so C must come before B.
    ASSERT_TRUE (mixer.setMidiInput (b, { false, 0, c }));
    EXPECT_EQ (planOrder (mixer.describe()), (std::vector<ChannelId> { c, a, b, master }));

    const auto d = mixer.describe();
    EXPECT_EQ (nodeOf (d, b).midiSourceNode, positionOf (d, c));
    EXPECT_TRUE (nodeOf (d, b).needsMidi);
    EXPECT_TRUE (nodeOf (d, c).needsMidi);     // named as a source, though its own input is off
    EXPECT_FALSE (nodeOf (d, a).needsMidi);
    EXPECT_EQ (nodeOf (d, master).outputHwChannel, 0);
}

TEST (MixerRebuild, ALoopMadeInPlaceLeavesItAndEverythingDownstreamOutAndTheRestRenders)
{
    MixerHarness rig;
    auto& mixer = rig.mixer;
    const auto x = mixer.addChannel (ChannelKind::Bus, "X");
    const auto y = mixer.addChannel (ChannelKind::Bus, "Y");
    const auto z = mixer.addChannel (ChannelKind::Bus, "Z");
    const auto w = mixer.addChannel (ChannelKind::Input, "W");
    const auto v = mixer.addChannel (ChannelKind::Input, "V");
    mixer.setInput (w, monoInput (0));
    mixer.setOutput (w, toHardware (0));
    mixer.addSend (w, x);
    mixer.setMidiInput (v, { true, 0, w });
    mixer.addSend (y, z);
    mixer.setOutput (z, toHardware (0));

    // X and Y output into each other and Y sends to Z; W sends into the loop, and V takes W's MIDI.
    mixer.findChannel (x)->output = toChannel (y);
    mixer.findChannel (y)->output = toChannel (x);
    mixer.rebuild();

    auto d = mixer.describe();
    EXPECT_EQ (planOrder (d), (std::vector<ChannelId> { w, v, mixer.masterId }));
    EXPECT_TRUE (nodeOf (d, w).sends.empty());
    EXPECT_EQ (nodeOf (d, v).midiSourceNode, positionOf (d, w));
    EXPECT_EQ (nodeOf (d, w).outputHwChannel, 0);

    auto out = renderImpulses (rig, { { 0, 3, 0.5f } }, 64, 64);
    expectSparse (out[0], { { 3, 0.5f } }, "W renders beside the loop");

    // A loop that feeds the master takes the master out as well: silence until the loop is gone.
    mixer.setOutput (w, toChannel (mixer.masterId));
    mixer.findChannel (z)->output = toChannel (mixer.masterId);
    mixer.findChannel (mixer.masterId)->midi.source = z;   // the master made to depend on the loop
    mixer.rebuild();
    d = mixer.describe();
    EXPECT_EQ (positionOf (d, mixer.masterId), -1);
    out = renderImpulses (rig, { { 0, 3, 0.5f } }, 64, 64);
    expectSparse (out[0], {}, "silence");
}

//======================================================================================================================
TEST (MixerRebuild, ReportedLatenciesAreBoundedPerInsertAndSummedWithoutOverflow)
{
    constexpr auto limit = InsertProcessor::maxLatencySamples;
    constexpr auto pathLimit = Mixer::maxCompensatedLatency;
    constexpr auto huge = std::numeric_limits<int32_t>::max();
    static_assert (pathLimit >= 2 * limit);

    struct Case
    {
        const char* name;
        std::vector<int> slowChain;     // latencies reported by the inserts of channel S, in chain order
        int compensated;                // what the mixer lines the paths up to
    };

    const Case cases[] {
        { "one insert just below the limit", { limit - 1 }, limit - 1 },
        { "one insert at the limit", { limit }, limit },
        { "one insert just beyond the limit", { limit + 1 }, limit },
        { "one insert reporting the largest int", { huge }, limit },
        { "a chain of three reporting the largest int", { huge, huge, huge }, std::min (3 * limit, pathLimit) },
        { "a chain of twenty reporting the largest int", std::vector<int> (20, huge), pathLimit },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Mixer mixer (nullptr);
        const auto slow = mixer.addChannel (ChannelKind::Input, "S");
        const auto fast = mixer.addChannel (ChannelKind::Input, "F");
        const auto bus = mixer.addChannel (ChannelKind::Bus, "B");
        mixer.setOutput (slow, toHardware (0));
        mixer.setOutput (fast, toHardware (0));

        // A parallel path: both channels also send into the bus, which reaches the hardware through the master.
        mixer.addSend (slow, bus);
        mixer.addSend (fast, bus);

        for (const auto latency : c.slowChain)
            addTestInsert (mixer, slow, 1.0f, latency);

        const auto d = mixer.describe();
        EXPECT_EQ (d.compensatedLatency, c.compensated);
        EXPECT_EQ (nodeOf (d, slow).outputDelay, 0);
        EXPECT_EQ (nodeOf (d, fast).outputDelay, c.compensated);
        EXPECT_EQ (nodeOf (d, bus).inputDelay, c.compensated);
        EXPECT_EQ (nodeOf (d, slow).sends[0].delay, 0);
        EXPECT_EQ (nodeOf (d, fast).sends[0].delay, c.compensated);
        EXPECT_EQ (nodeOf (d, mixer.masterId).outputDelay, 0);
    }
}

TEST (MixerRebuild, AnImpulseThroughInsertsAtTheLatencyLimitStillLinesUp)
{
    constexpr auto limit = InsertProcessor::maxLatencySamples;

    // S runs through two plug-ins that each take the limit (one of them reports far more); F is direct. Both reach
    // the master and, through a send, a bus that also goes to the master: every copy must arrive at the same sample.
    MixerHarness rig (2, 2, 2048);
    auto& mixer = rig.mixer;
    const auto slow = mixer.addChannel (ChannelKind::Input, "S");
    const auto fast = mixer.addChannel (ChannelKind::Input, "F");
    const auto bus = mixer.addChannel (ChannelKind::Bus, "B");
    mixer.setInput (slow, monoInput (0));
    mixer.setInput (fast, monoInput (1));
    mixer.addSend (slow, bus);
    mixer.addSend (fast, bus);
    addLatentInsert (mixer, slow, limit, limit);
    addLatentInsert (mixer, slow, std::numeric_limits<int32_t>::max(), limit);
    EXPECT_EQ (mixer.compensatedLatency, 2 * limit);

    const auto out = renderImpulses (rig, { { 0, 100, 0.125f }, { 1, 100, 0.0625f } }, 2 * limit + 2048, 2048);
    const auto both = 2 * (0.125f + 0.0625f);   // each channel reaches the master directly and through the bus
    EXPECT_EQ (nonZero (out[0]), (std::map<int, float> { { 2 * limit + 100, both } }));
    EXPECT_EQ (nonZero (out[1]), (std::map<int, float> { { 2 * limit + 100, both } }));
}

} // namespace mornaly
