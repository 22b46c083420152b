/*
 * Compiles mixer descriptions into plans, renders blocks through them and compares outputs,
 * meters, gains, MIDI and recorded samples with values worked out by hand or by a second console.
 * Most tests set up a mixer, build a plan from its description and push blocks through a context
 * that stands in for the device; a few go through a harness with an engine, where plans are
 * published and retired. Channel and send states are shared between mixer and plan, so a level
 * changed between two runs takes effect without a new plan, while changes of structure need one.
 * Many expected numbers rest on a device block being cut into sub-blocks of at most 2048 samples.
 */
#include <gtest/gtest.h>

#include "Support/AudioThreadProbe.h"
#include "Support/MixerHarness.h"
#include "Support/TestInsert.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <functional>
#include <limits>
#include <random>

namespace mornaly
{
namespace
{
    using test::MixerHarness;
    using test::PlanContext;
    using test::TestInsert;
    using test::toChannel;
    using test::toHardware;
    using test::monoInput;
    using test::stereoInput;

    using test::addTestInsert;
    using test::noOutput;

    /** An input channel on hardware input 0 (mono) that outputs straight to hardware pair 0, bypassing the master. */
    ChannelId addDirectChannel (Mixer& mixer, const char* name = "")
    {
        const auto id = mixer.addChannel (ChannelKind::Input, name);
        mixer.setInput (id, monoInput (0));
        // Going round the master keeps its limiter out of the expected values, and the mono input
        // reaches both sides, so a test can compare output 0 with the input times the fader and
        // then check that output 1 equals output 0.
        mixer.setOutput (id, toHardware (0));
        return id;
    }

    // Sets the whole buffer rather than one block's worth, so a later, longer run still reads the
    // same value.
    void fill (std::vector<float>& channel, float value) { std::fill (channel.begin(), channel.end(), value); }

    // A status of 0xf0 or above gets a length of one byte, so the data bytes written below do not
    // count for it: 0xf8 has size 1, 0x92 has size 3. Everything under 0xf0 is given three bytes,
    // which suits the note-ons used in these tests.
    MidiEvent midi (int offset, uint8_t status, uint8_t data1 = 60, uint8_t data2 = 100)
    {
        MidiEvent event;
        event.offset = offset;
        event.size = status >= 0xf0 ? 1 : 3;
        event.bytes[0] = status;
        event.bytes[1] = data1;
        event.bytes[2] = data2;
        return event;
    }

    /** Remembers every write: its length and its first left and right samples. */
    struct TestSink final : public RecordSink
    {
        // The first sample of each side is enough to tell where a write began, provided the test
        // feeds a signal whose value differs from sample to sample.
        struct Write { int numSamples; float firstLeft, firstRight; };

        // Room for 64 entries is made up front, because writes arrive during rendering, where some
        // tests count allocations.
        TestSink() { writes.reserve (64); }

        void write (const float* const* channels, int32_t numChannels, int32_t numSamples) override
        {
            // Stops at the reserved capacity instead of growing, so a count taken from this sink
            // never passes it. The checks on channels and length also make reading the first
            // sample of both sides valid; a write that is empty or not stereo leaves no entry.
            if (writes.size() < writes.capacity() && numChannels == 2 && numSamples > 0)
                writes.push_back ({ numSamples, channels[0][0], channels[1][0] });
        }

        std::vector<Write> writes;
    };
}

//======================================================================================================================
TEST (MixerPlanEdge, RingsArePowersOfTwoAboveTheDelayAndOnlyDelaysAboveZeroAreActive)
{
    // The length is the smallest power of two strictly greater than the delay, with 2 as the
    // least: 3 fits into 4, but 4 needs 8, and 1024 needs 2048. A power of two lets the mask,
    // length minus 1, stand in for a division when a position wraps.
    struct Case { int delay; bool active; size_t length; };
    const Case cases[] { { 0, false, 2 }, { -5, false, 2 }, { 1, true, 2 }, { 3, true, 4 }, { 4, true, 8 },
                         { 7, true, 8 }, { 8, true, 16 }, { 1000, true, 1024 }, { 1024, true, 2048 } };

    for (const auto& c : cases)
    {
        const MixerPlan::Edge edge (c.delay);
        EXPECT_EQ (edge.active, c.active) << c.delay;
        EXPECT_EQ (edge.length, c.length) << c.delay;
        EXPECT_EQ (edge.mask, c.length - 1) << c.delay;
        EXPECT_EQ (edge.writePos, 0u);
        // An active line has room for its length on both the left and the right side, so a delay
        // of 1000 takes 2 * 1024 floats. With a delay of 0 or below no memory is taken, and a
        // negative delay such as -5 is stored as 0.
        EXPECT_EQ (edge.ring.size(), c.active ? 2 * c.length : 0u) << c.delay;
        EXPECT_EQ (edge.delay, c.active ? c.delay : 0);
        EXPECT_EQ (edge.maxDelay, c.active ? c.delay : 0);
    }
}

TEST (MixerPlanEdge, ASignalComesOutExactlyTheDelayLateAcrossCallsOfAnyLength)
{
    // The fixed seed gives the same noise on every run, and noise makes a shift by even one sample
    // show up, which a constant would hide.
    std::mt19937 random (7);
    std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
    std::vector<float> left (3000), right (3000);

    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = sample (random);
        right[i] = sample (random);
    }

    // The delays sit at the edges of the ring: 3 and 1023 use all but one place of their rings of
    // 4 and 1024, while 4 is the first delay that needs a ring of 8.
    for (const auto delay : { 1, 3, 4, 100, 1023 })
    {
        MixerPlan::Edge edge (delay);
        auto outLeft = left, outRight = right;
        // Calls both shorter and longer than the ring have to give the same result as one long
        // call. One round of lengths adds up to 2468 samples; 1, 5, 64 and 17 then reach 2555, and
        // the next call is cut from 2048 to the remaining 445.
        const int lengths[] { 1, 5, 64, 17, 2048, 333 };

        for (size_t start = 0, k = 0; start < left.size(); ++k)
        {
            const auto n = std::min ((size_t) lengths[k % 6], left.size() - start);
            // The line works in place, overwriting its input with the delayed signal, which is why
            // the test passes copies and keeps the originals for comparison.
            edge.pass (outLeft.data() + start, outRight.data() + start, (int) n);
            start += n;
        }

        for (size_t i = 0; i < left.size(); ++i)
        {
            // Until the line has filled, zeros come out; from then on sample i is input sample i -
            // delay. With a delay of 100, sample 99 is still 0 and sample 100 is the first input
            // sample. Exact comparison holds because the samples are moved, not computed.
            const auto late = (int) i - delay;
            ASSERT_EQ (outLeft[i], late < 0 ? 0.0f : left[(size_t) late]) << "delay " << delay << " sample " << i;
            ASSERT_EQ (outRight[i], late < 0 ? 0.0f : right[(size_t) late]) << "delay " << delay << " sample " << i;
        }
    }
}

//======================================================================================================================
TEST (MixerPlanCompile, BuffersLinesAndMidiBlocksExistOnlyWhereTheDescriptionAsksForThem)
{
    Mixer mixer (nullptr);
    const auto keyed = mixer.addChannel (ChannelKind::Input, "Keyed");
    const auto key = mixer.addChannel (ChannelKind::Input, "Key");
    const auto plain = mixer.addChannel (ChannelKind::Input, "Plain");
    // The 16 samples of latency on the first insert are the source of the delays checked below.
    // The second insert adds none, but it hears the channel 16 samples late, so its sidechain has
    // to be held back by as much.
    addTestInsert (mixer, keyed, 1.0f, 16);
    addTestInsert (mixer, keyed);
    ASSERT_TRUE (mixer.setSidechainSource (keyed, mixer.findChannel (keyed)->inserts[1].slot, key));
    ASSERT_TRUE (mixer.setMidiInput (plain, { true, 2, {} }));

    for (const auto id : { keyed, key, plain })
        mixer.setInput (id, monoInput (0));

    const MixerPlan plan (mixer.describe());
    ASSERT_EQ (plan.nodes.size(), 4u);
    // A plan's largest sub-block is 2048 samples, and the scratch space holds two of them, 4096
    // floats.
    EXPECT_EQ (plan.maxBlock, 2048);
    EXPECT_EQ (plan.scratch.size(), 4096u);

    const auto& keyNode = plan.nodes[0];      // Key feeds Keyed, which becomes ready only in the second pass
    const auto& plainNode = plan.nodes[1];
    const auto& keyedNode = plan.nodes[2];
    const auto& masterNode = plan.nodes[3];

    EXPECT_EQ (keyNode.rt, mixer.findChannel (key)->rt);
    ASSERT_EQ (keyNode.sidechainFeeds.size(), 1u);
    EXPECT_TRUE (keyNode.sidechainFeeds[0].edge.active);    // lined up behind the 16 samples of the first insert
    EXPECT_EQ (keyNode.sidechainFeeds[0].edge.delay, 16);
    // Everything that meets in the master has to arrive equally late. Keyed is 16 samples behind
    // because of its own insert, so Key waits 16 on its way to the master and Plain waits as well,
    // while Keyed needs no line.
    EXPECT_TRUE (keyNode.outputEdge.active);
    EXPECT_EQ (keyNode.outputEdge.delay, 16);

    // The sidechain pointers belong to one insert, not to the channel: the first insert has no
    // source and gets null, the second gets a pair of buffers.
    EXPECT_EQ (keyedNode.inserts[0].sidechainL, nullptr);
    EXPECT_NE (keyedNode.inserts[1].sidechainL, nullptr);
    EXPECT_FALSE (keyedNode.outputEdge.active);
    // A channel without MIDI input has no block at all rather than an empty one, so whatever reads
    // this pointer must expect null.
    EXPECT_EQ (keyedNode.midi, nullptr);

    ASSERT_NE (plainNode.midi, nullptr);
    EXPECT_EQ (plainNode.midiChannel, 2);
    // A new plan starts with an empty list of events.
    EXPECT_EQ (plainNode.midi->count, 0);
    EXPECT_TRUE (plainNode.outputEdge.active);

    EXPECT_EQ (masterNode.kind, ChannelKind::Master);
    EXPECT_EQ (masterNode.outputHwChannel, 0);
    EXPECT_FALSE (masterNode.outputEdge.active);

    // The input channels, which nothing feeds, each finish with their buffers before the next starts: they share one
    // pair. The master and the sidechain have pairs of their own.
    EXPECT_EQ (keyNode.bufferL, plainNode.bufferL);
    EXPECT_EQ (keyNode.bufferR, keyedNode.bufferR);
    EXPECT_NE (keyNode.bufferL, keyNode.bufferR);

    // Every buffer in the arena: aligned to a cache line, room for a whole sub-block, none overlapping another, and
    // no two a whole number of pages apart, which would put their first samples into the same cache sets.
    std::vector<const float*> buffers;

    for (const auto& node : plan.nodes)
    {
        buffers.insert (buffers.end(), { node.bufferL, node.bufferR });

        for (const auto& insert : node.inserts)
            if (insert.hasSidechain)
                buffers.insert (buffers.end(), { insert.sidechainL, insert.sidechainR });
    }

    // The nodes and the sidechain give ten pointers, several of them equal because the inputs
    // share a pair. Sorting brings equal ones together, which unique needs, and six remain: the
    // shared pair, the master's and the sidechain's. The order also makes the differences taken
    // below positive.
    std::sort (buffers.begin(), buffers.end());
    buffers.erase (std::unique (buffers.begin(), buffers.end()), buffers.end());
    ASSERT_EQ (buffers.size(), 6u);
    // The 16 extra floats are 64 bytes, room enough to move the first buffer up to the next cache
    // line wherever the arena's memory happens to begin.
    EXPECT_EQ (plan.arena.size(), 6 * plan.bufferStride + 16);
    const auto* arenaEnd = plan.arena.data() + plan.arena.size();

    for (size_t k = 0; k < buffers.size(); ++k)
    {
        EXPECT_EQ (reinterpret_cast<uintptr_t> (buffers[k]) % 64, 0u) << k;
        EXPECT_GE (buffers[k], plan.arena.data());
        // The end of a full sub-block is checked as well as the start, since a buffer that begins
        // inside the arena could still run past it.
        EXPECT_LE (buffers[k] + plan.maxBlock, arenaEnd) << k;

        for (size_t j = 0; j < k; ++j)
        {
            EXPECT_GE (buffers[k] - buffers[j], plan.maxBlock) << j << " and " << k;
            // 1024 floats are 4096 bytes. Buffers spaced exactly 2048 floats apart would fail
            // here, as 2048 is a multiple of 1024; a spacing of 2064 floats would pass and still
            // be a whole number of cache lines.
            EXPECT_NE ((buffers[k] - buffers[j]) % 1024, 0) << j << " and " << k;
        }
    }

    // Cleared every sub-block: what something adds into (the master) and the sidechain; not the input channels, which
    // nothing feeds and whose input is written over their buffers.
    const std::vector<float*> cleared { masterNode.bufferL, masterNode.bufferR,
                                        keyedNode.inserts[1].sidechainL, keyedNode.inserts[1].sidechainR };
    // Both lists are sorted before they are compared, so the test fixes which buffers are cleared
    // but not in which order.
    auto clearList = plan.clearList;
    std::sort (clearList.begin(), clearList.end());
    auto expected = cleared;
    std::sort (expected.begin(), expected.end());
    EXPECT_EQ (clearList, expected);
}

//======================================================================================================================
namespace
{
    /** Keeps every sample a record tap writes, in room made beforehand, so that a write never allocates. */
    struct CopySink final : public RecordSink
    {
        // 65536 floats are far more than a case here records. The longest take covers blocks of
        // 512, 64 and 2048 samples, which is 5248 floats for two channels.
        CopySink() { samples.reserve (1 << 16); }

        void write (const float* const* channels, int32_t numChannels, int32_t numSamples) override
        {
            // Each write is stored one channel after the other, so the order of the samples also
            // depends on how the signal was cut into writes. Two sinks match only if both paths
            // made the same writes in the same order.
            for (int32_t c = 0; c < numChannels; ++c)
                samples.insert (samples.end(), channels[c], channels[c] + numSamples);
        }

        std::vector<float> samples;
    };

    /** A console with its own mixer, plan, device buffers and record sink. */
    struct Console
    {
        // The mixer has to be fully built before it is described, since the plan is compiled from
        // that description. The choice of path is set before the first block runs, so both
        // consoles differ in nothing else.
        Console (const std::function<void (Mixer&)>& build, bool generalOnly)
        {
            build (mixer);
            plan = std::make_unique<MixerPlan> (mixer.describe());
            plan->forceGeneralPath = generalOnly;
        }

        ~Console()
        {
            // The sink is the last member and so the first to be destroyed, while the channel
            // states may still point to it. Taking the pointers back here keeps them from
            // outliving it.
            for (auto& channel : mixer.channels)
                channel.rt->recordSink = nullptr;
        }

        // Finds the node by the state object it shares with a channel, then goes by that channel's
        // name, so the order of nodes in the plan does not matter. An unknown name throws, because
        // there is no node a reference could be returned to.
        const MixerPlan::Node& nodeOf (const char* name) const
        {
            for (const auto& node : plan->nodes)
                for (const auto& channel : mixer.channels)
                    if (channel.rt == node.rt && channel.name == name)
                        return node;

            throw std::runtime_error (std::string ("no node for ") + name);
        }

        Mixer mixer { nullptr };
        std::unique_ptr<MixerPlan> plan;
        // Four inputs, two outputs and room for 4096 samples, which covers the longest block of
        // 3000 used with it.
        PlanContext context { 4, 2, 4096 };
        CopySink sink;
    };

    // Compares bits instead of values: two equal NaN patterns count as the same, which == would
    // deny, and 0.0 and -0.0 count as different, which == would not notice. The test for zero
    // length keeps null pointers of empty vectors away from memcmp.
    bool sameBits (const float* a, const float* b, size_t count)
    {
        return count == 0 || std::memcmp (a, b, sizeof (float) * count) == 0;
    }

    // Returns the first channel with the name, or a default id when there is none. The callers
    // dereference what they look up with it, so they must ask for a name the case has created.
    ChannelId channelNamed (Mixer& mixer, const char* name)
    {
        for (const auto& channel : mixer.channels)
            if (channel.name == name)
                return channel.id;

        return {};
    }

    /*  Subject (stereo input 0, fader 0.8, sends to Fx at 0.5 and, switched off, to Verb) and Other (mono input 2,
        two inserts, fader at 1) feed the master through Group; Fx and Verb go to the master, whose limiter is on, as
        in a new console. The one named Subject carries inserts when asked.
    */
    void buildSteadyConsole (Mixer& mixer, bool subjectHasInserts)
    {
        // The names are swapped, not the settings. The channel with the stereo input, the sends
        // and the fader at 0.8 is the first one either way; with inserts wanted, the watched name
        // moves to the second one, which has the mono input, two inserts and its fader at 1.
        const auto subject = mixer.addChannel (ChannelKind::Input, subjectHasInserts ? "Other" : "Subject");
        const auto other = mixer.addChannel (ChannelKind::Input, subjectHasInserts ? "Subject" : "Other");
        const auto group = mixer.addChannel (ChannelKind::Group, "Group");
        const auto fx = mixer.addChannel (ChannelKind::Bus, "Fx");
        const auto verb = mixer.addChannel (ChannelKind::Bus, "Verb");

        mixer.setInput (subject, stereoInput (0));
        mixer.setInput (other, monoInput (2));
        mixer.setOutput (subject, toChannel (group));
        mixer.setOutput (other, toChannel (group));
        mixer.findChannel (subject)->rt->gain = 0.8f;
        mixer.addSend (subject, fx);
        mixer.addSend (subject, verb);
        mixer.findChannel (subject)->sends[0].rt->gain = 0.5f;
        // The send stays in the description although it is off, so it can be switched on later by
        // its state alone, without a new plan.
        mixer.findChannel (subject)->sends[1].rt->enabled = false;
        addTestInsert (mixer, other, 0.9f);
        addTestInsert (mixer, other, 1.1f);
        mixer.findChannel (group)->rt->gain = 0.7f;
        mixer.findChannel (fx)->rt->gain = 0.6f;
        mixer.findChannel (mixer.masterId)->rt->gain = 0.9f;
    }
}

/*  The one-pass mix against the general path: the same console built twice, one plan forced to render stage by
    stage, the same blocks through both. Every output sample, meter, gain and recorded sample agrees to the bit, and
    the watched channel takes the one-pass mix exactly when nothing in its sub-block needs the general path.
*/
TEST (MixerPlanOnePass, RendersWhatTheGeneralPathRendersAndFallsBackWhereItMust)
{
    using Edit = std::function<void (Console&, int block)>;

    struct Case
    {
        const char* name;
        std::function<void (Mixer&)> build;
        Edit edit;                                  // between blocks, on both consoles alike
        std::function<bool (int block)> fused;      // whether Subject's last sub-block of that block ran in one pass
    };

    // The inner lambda keeps its own copy of the flag, because the case table calls it long after
    // this call has returned.
    auto steady = [] (bool withInserts) { return [withInserts] (Mixer& m) { buildSteadyConsole (m, withInserts); }; };
    // With inserts the watched channel has its fader at the starting level of 1, so unlike the
    // other one it has no ramp even in the first block.
    auto always = [] (int) { return true; };
    auto afterFirst = [] (int block) { return block > 0; };     // the first block ramps the fader from 1 to 0.8
    auto never = [] (int) { return false; };
    auto noEdit = [] (Console&, int) {};
    // The return type is spelled out so that the state itself is handed back; plain deduction
    // would try to return a copy, and edits would not reach the channel.
    auto subjectRt = [] (Console& console) -> ChannelRtState& { return *console.mixer.findChannel (channelNamed (console.mixer, "Subject"))->rt; };

    const Case cases[] {
        { "a channel without inserts reads its input in place", steady (false), noEdit, afterFirst },
        { "a channel with inserts", steady (true), noEdit, always },
        { "fader ramps: a new level, a mute, an unmute", steady (false),
          [&] (Console& console, int block)
          {
              // A change costs the one-pass mix just the sub-block in which the gain moves. After
              // the mute ramps down in block 4, block 5 runs in one pass again at a steady gain of
              // zero, and the new level of block 7 ramps across all of its 64 samples.
              auto& rt = subjectRt (console);
              if (block == 2) rt.gain = 0.3f;
              if (block == 4) rt.mute = true;
              if (block == 6) rt.mute = false;    // ramps in the first sub-block of 3000, steady in the second
              if (block == 7) rt.gain = 1.0f;
          },
          [] (int block) { return block != 0 && block != 2 && block != 4 && block != 7; } },
        { "send ramps: a new level, a send switched on", steady (false),
          [] (Console& console, int block)
          {
              // Each edit takes one block off the one-pass mix. Block 5 is 2048 samples long, a
              // single sub-block, so the ramp of the send switched on there fills it to the end
              // and no steady part follows.
              auto& sends = console.mixer.findChannel (channelNamed (console.mixer, "Subject"))->sends;
              if (block == 2) sends[0].rt->gain = 0.1f;
              if (block == 5) sends[1].rt->enabled = true;
          },
          [] (int block) { return block != 0 && block != 2 && block != 5; } },
        { "an active delay line after the fader",
          [] (Mixer& m)
          {
              const auto subject = m.addChannel (ChannelKind::Input, "Subject");
              const auto late = m.addChannel (ChannelKind::Input, "Late");
              m.setInput (subject, stereoInput (0));
              m.setInput (late, stereoInput (2));
              m.findChannel (subject)->rt->gain = 0.8f;
              // The 16 samples of latency on Late make Subject wait as long on its way to the
              // master. That line is part of the plan and runs in each block, so Subject does not
              // mix in one pass at any point.
              addTestInsert (m, late, 1.0f, 16);
              m.findChannel (m.masterId)->rt->limiterOn = false;
          },
          noEdit, never },
        { "a record tap while a take runs", steady (false),
          [&] (Console& console, int block)
          {
              // The sink is attached for blocks 3 to 5, and the loop below opens the record window
              // over the whole block, so those three blocks take the general path and write to it.
              if (block == 3) subjectRt (console).recordSink = &console.sink;
              if (block == 6) subjectRt (console).recordSink = nullptr;
          },
          [] (int block) { return (block > 0 && block < 3) || block >= 6; } },
        { "a sidechain source",
          [] (Mixer& m)
          {
              const auto subject = m.addChannel (ChannelKind::Input, "Subject");
              const auto keyed = m.addChannel (ChannelKind::Input, "Keyed");
              m.setInput (subject, stereoInput (0));
              m.setInput (keyed, stereoInput (2));
              // Without an output, Subject is heard through the sidechain alone. The keyed insert
              // mixes that sidechain into its own output, so the comparison of the device outputs
              // covers it too.
              m.setOutput (subject, noOutput());
              addTestInsert (m, keyed, 0.5f)->mixSidechainIntoOutput = true;
              m.setSidechainSource (keyed, m.findChannel (keyed)->inserts[0].slot, subject);
              m.findChannel (m.masterId)->rt->limiterOn = false;
          },
          noEdit, never },
        { "the master's limiter: holding at 1, acting, releasing, holding below 1, off and clipping, on again",
          [] (Mixer& m)
          {
              const auto loud = m.addChannel (ChannelKind::Input, "Loud");
              m.setInput (loud, stereoInput (0));
              m.findChannel (loud)->rt->gain = 0.5f;
              auto& master = *m.findChannel (m.masterId);
              // Renaming the master makes it the watched channel, as the checks look for that
              // name. Loud is the ordinary input that drives it.
              master.name = "Subject";
              // At 48000 samples per second this is a time constant of 24 samples. Blocks 2 and 3
              // give 549 samples of release, nearly 23 time constants, enough to come to rest;
              // blocks 7 and 8 give 192, which is 8, so the gain is still moving at the end.
              master.rt->limiterRelease = 0.0005f;   // so that the gain comes to rest within a few blocks
          },
          [&] (Console& console, int block)
          {
              auto& master = subjectRt (console);
              auto& loud = *console.mixer.findChannel (channelNamed (console.mixer, "Loud"))->rt;

              // The noise reaches 0.6, so a fader of 3 gives up to 1.8. Edits run before their
              // block, so an expectation placed here sees what the previous block left behind: the
              // one at block 2 checks the limiting done in block 1.
              if (block == 1) loud.gain = 3.0f;       // the master's peaks reach 1.8: the limiter acts
              if (block == 2)
              {
                  EXPECT_LT (master.limiterGain.load(), 0.9f);
                  loud.gain = 0.5f;                   // and then releases, until single precision stops it
              }
              if (block == 4)
              {
                  // Close to 1 the step of the release becomes too small to change a float, so the
                  // gain settles a little below 1. A gain that holds still is as good as steady,
                  // which is why block 4 runs in one pass although it is not exactly 1.
                  EXPECT_LT (master.limiterGain.load(), 1.0f);
                  EXPECT_GT (master.limiterGain.load(), 0.999f);
              }
              if (block == 5)
              {
                  master.limiterOn = false;
                  loud.gain = 3.0f;
              }
              if (block == 6)
              {
                  // With the limiter off in block 5, peaks above 1 reached the master's meter.
                  // Switching it on again brings the general path back for the remaining blocks,
                  // first limiting, then releasing.
                  EXPECT_TRUE (master.clip.load());
                  master.limiterOn = true;
              }
              if (block == 7) loud.gain = 0.5f;
          },
          [] (int block) { return block == 0 || block == 4 || block == 5; } },
        { "neighbours that only output into channels mix together, target by target",
          [] (Mixer& m)
          {
              const auto subject = m.addChannel (ChannelKind::Input, "Subject");
              const auto other = m.addChannel (ChannelKind::Input, "Other");
              const auto third = m.addChannel (ChannelKind::Input, "Third");
              const auto fourth = m.addChannel (ChannelKind::Input, "Fourth");
              const auto mix = m.addChannel (ChannelKind::Bus, "Mix");
              const auto verb = m.addChannel (ChannelKind::Bus, "Verb");
              m.setInput (subject, stereoInput (0));
              m.setInput (other, monoInput (2));
              m.setInput (third, stereoInput (2));
              m.setInput (fourth, stereoInput (1));

              for (const auto id : { subject, other, third })
                  m.setOutput (id, toChannel (mix));

              m.setOutput (fourth, toChannel (verb));
              m.findChannel (subject)->rt->gain = 0.8f;
              m.findChannel (third)->rt->gain = 0.5f;
              m.findChannel (mix)->rt->gain = 0.7f;
          },
          [&] (Console& console, int block)
          {
              auto rtOf = [&] (const char* name) -> ChannelRtState& { return *console.mixer.findChannel (channelNamed (console.mixer, name))->rt; };

              if (block == 0)
              {
                  // A run is a row of neighbouring nodes mixed together, and its first node
                  // carries the length and the number of different targets. Three channels go to
                  // Mix and one to Verb, hence a length of 4 with 2 targets.
                  EXPECT_EQ (console.nodeOf ("Subject").runLength, 4);    // with Other and Third into Mix, Fourth into Verb
                  EXPECT_EQ (console.nodeOf ("Subject").numRunTargets, 2);
                  EXPECT_EQ (console.nodeOf ("Mix").runLength, 2);        // with Verb, into the master; the run
                                                                          // before ends at Mix, which it feeds
              }
              // Ramps in Other, Third and Verb do not take Subject off the one-pass mix, so the
              // prediction below leaves blocks 2, 4 and 6 as true. Only its own first ramp and its
              // own record tap in block 7 do.
              if (block == 2) rtOf ("Other").gain = 0.3f;
              if (block == 4) rtOf ("Third").mute = true;
              if (block == 6) rtOf ("Verb").gain = 0.2f;
              if (block == 7) subjectRt (console).recordSink = &console.sink;
              if (block == 8) subjectRt (console).recordSink = nullptr;
          },
          [] (int block) { return block != 0 && block != 7; } },
        { "twelve channels straight into the master, as in a new console, summed eight and then four at a time",
          [] (Mixer& m)
          {
              // Twelve sources leave a group of eight and a group of four. Even ones are stereo
              // and odd ones mono, each at its own level from 0.1 to 1.2, so a source dropped,
              // doubled or given the wrong gain changes the sum.
              for (int k = 0; k < 12; ++k)
              {
                  const auto id = m.addChannel (ChannelKind::Input, k == 9 ? "Subject" : "");
                  m.setInput (id, k % 2 == 0 ? stereoInput (k % 4) : monoInput (k % 4));
                  m.findChannel (id)->rt->gain = 0.1f * (float) (k + 1);     // 1.0 for the tenth: unscaled
              }
          },
          [&] (Console& console, int block)
          {
              if (block == 0)
                  EXPECT_EQ (console.plan->nodes[0].runLength, 12);

              // Subject begins at exactly 1, so even block 0 is steady for it while its neighbours
              // ramp. Going down to 0.5 and back up costs it two blocks in a row.
              if (block == 2) subjectRt (console).gain = 0.5f;
              if (block == 3) subjectRt (console).gain = 1.0f;
          },
          [] (int block) { return block != 2 && block != 3; } },
        { "neighbours whose inserts also feed their target through aux outputs mix each on its own",
          [] (Mixer& m)
          {
              const auto first = m.addChannel (ChannelKind::Input, "First");
              const auto second = m.addChannel (ChannelKind::Input, "Second");
              const auto subject = m.addChannel (ChannelKind::Bus, "Subject");
              const auto other = m.addChannel (ChannelKind::Bus, "Other");
              m.setInput (first, stereoInput (0));
              m.setInput (second, stereoInput (2));
              m.setOutput (first, toChannel (subject));
              m.setOutput (second, toChannel (other));

              for (const auto [bus, gain] : { std::pair { subject, 0.9f }, std::pair { other, 1.1f } })
              {
                  // Each bus adds to the master twice, once through its insert's aux output and
                  // once through its own output. Float sums depend on the order of the additions,
                  // so grouping the two buses could alter the last bits; a run length of 1 shows
                  // that they are not grouped.
                  addTestInsert (m, bus, gain, 0, 1);
                  m.findChannel (bus)->inserts[0].auxRoutes.push_back ({ 0, m.masterId });
              }

              // The routes were pushed straight into the inserts, past the mixer's own methods, so
              // the mixer has to be told to rebuild.
              m.rebuild();
          },
          [] (Console& console, int block)
          {
              if (block == 0)
                  EXPECT_EQ (console.nodeOf ("Subject").runLength, 1);
          },
          always },
        { "an output to the device's last channel, which takes both sides",
          [] (Mixer& m)
          {
              const auto subject = m.addChannel (ChannelKind::Input, "Subject");
              m.setInput (subject, stereoInput (0));
              // The pair would begin on the last of the two device channels, so its right half has
              // nowhere to go and both sides end up in the one that exists.
              m.setOutput (subject, toHardware (1));
          },
          noEdit, never },
        { "three sends, two of them and the output into one bus; the third switched off, then on again",
          [] (Mixer& m)
          {
              const auto subject = m.addChannel (ChannelKind::Input, "Subject");
              const auto fx = m.addChannel (ChannelKind::Bus, "Fx");
              const auto verb = m.addChannel (ChannelKind::Bus, "Verb");
              m.setInput (subject, stereoInput (0));
              m.setOutput (subject, toChannel (fx));
              m.findChannel (subject)->rt->gain = 0.8f;

              // Fx receives the signal three times, at 0.8 through the output and at 0.3 and 0.7
              // through sends, so a path that handled each target only once would lose part of the
              // sum.
              for (auto [target, level] : { std::pair { fx, 0.3f }, std::pair { fx, 0.7f }, std::pair { verb, 0.45f } })
              {
                  m.addSend (subject, target);
                  m.findChannel (subject)->sends.back().rt->gain = level;
              }

              m.findChannel (m.masterId)->rt->limiterOn = false;
          },
          [] (Console& console, int block)
          {
              auto& third = *console.mixer.findChannel (channelNamed (console.mixer, "Subject"))->sends[2].rt;
              // Switching the third send off ramps it from 0.45 to 0 within block 1, and switching
              // it on ramps it back in block 4. In between it is steady at zero and the channel
              // mixes in one pass.
              if (block == 1) third.enabled = false;
              if (block == 4) third.enabled = true;
          },
          [] (int block) { return block != 0 && block != 1 && block != 4; } },
        { "non-finite input samples", steady (false),
          [] (Console& console, int block)
          {
              if (block % 2 == 1)
              {
                  // The positions lie inside even the shortest block of 37 samples. The noise
                  // written before the next block covers them again, so the blocks between show
                  // whether anything stays behind in meters, gains or limiter.
                  console.context.inputs[0][5] = std::numeric_limits<float>::quiet_NaN();
                  console.context.inputs[1][7] = std::numeric_limits<float>::infinity();
                  console.context.inputs[2][9] = -std::numeric_limits<float>::infinity();
              }
          },
          afterFirst },
    };

    // The lengths cover a block that is no multiple of a power of two, a sub-block filled exactly,
    // and 3000, which splits into 2048 and 952, so a ramp in the first part can be followed by a
    // steady second part.
    const int lengths[] { 64, 64, 37, 512, 64, 2048, 3000, 64, 128 };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Both consoles come from the same build function, so each has its own states and nothing
        // rendered by one can leak into the other.
        Console onePass (c.build, false), general (c.build, true);
        test::AudioThreadProbe::reset();

        for (int block = 0; block < (int) std::size (lengths); ++block)
        {
            SCOPED_TRACE ("block " + std::to_string (block));
            const auto n = lengths[block];
            std::mt19937 random ((unsigned) block);
            std::uniform_real_distribution<float> noise (-0.6f, 0.6f);

            for (auto& channel : onePass.context.inputs)
                for (int i = 0; i < n; ++i)
                    channel[(size_t) i] = noise (random);

            // The inputs are copied before the edits run, and each edit is then applied to both
            // consoles, so both render the same samples even where an edit writes into the inputs.
            general.context.inputs = onePass.context.inputs;

            for (auto* console : { &onePass, &general })
            {
                c.edit (*console, block);
                // The record window spans the whole block, which leaves it to the presence of a
                // sink whether anything is recorded.
                console->context.transport.recordStart = 0;
                console->context.transport.recordEnd = n;
                // Opened after the edit, so the counters see the rendering and not the changes a
                // message thread would make.
                const test::AudioThreadProbe::Scope audioThread;
                console->context.run (*console->plan, n);
            }

            for (size_t out = 0; out < 2; ++out)
                ASSERT_TRUE (sameBits (onePass.context.outputs[out].data(), general.context.outputs[out].data(),
                                       (size_t) n)) << "output " << out;

            for (size_t k = 0; k < onePass.mixer.channels.size(); ++k)
            {
                const auto& a = *onePass.mixer.channels[k].rt;
                const auto& b = *general.mixer.channels[k].rt;
                SCOPED_TRACE (onePass.mixer.channels[k].name.toStdString());

                // Comparing by value does double duty here: NaN is not equal to itself, so a meter
                // or gain that had turned into NaN on both consoles would still fail.
                for (auto field : { &ChannelRtState::peakL, &ChannelRtState::peakR, &ChannelRtState::meterL,
                                    &ChannelRtState::meterR, &ChannelRtState::currentGain, &ChannelRtState::targetGain,
                                    &ChannelRtState::limiterGain })
                    ASSERT_EQ ((a.*field).load(), (b.*field).load());

                ASSERT_EQ (a.clip.load(), b.clip.load());

                for (size_t s = 0; s < onePass.mixer.channels[k].sends.size(); ++s)
                {
                    ASSERT_EQ (onePass.mixer.channels[k].sends[s].rt->currentGain.load(),
                               general.mixer.channels[k].sends[s].rt->currentGain.load());
                    ASSERT_EQ (onePass.mixer.channels[k].sends[s].rt->targetGain.load(),
                               general.mixer.channels[k].sends[s].rt->targetGain.load());
                }
            }

            // The sizes have to agree first, since the next comparison takes its length from one
            // sink and reads that many samples from both.
            ASSERT_EQ (onePass.sink.samples.size(), general.sink.samples.size());
            ASSERT_TRUE (sameBits (onePass.sink.samples.data(), general.sink.samples.data(), onePass.sink.samples.size()));

            EXPECT_EQ (onePass.nodeOf ("Subject").fusedLastRun, c.fused (block));

            // Shows that the forced console really stayed on the general path. If it had mixed in
            // one pass too, the comparison above would prove nothing.
            for (const auto& node : general.plan->nodes)
                ASSERT_FALSE (node.fusedLastRun);
        }

        // Two empty recordings are equal as well, so the case named after the record tap must have
        // captured something for its comparison to mean anything.
        EXPECT_FALSE (onePass.sink.samples.empty() && std::string (c.name).find ("record") != std::string::npos);
        EXPECT_EQ (test::AudioThreadProbe::allocations(), 0);
        EXPECT_EQ (test::AudioThreadProbe::frees(), 0);
        EXPECT_EQ (test::AudioThreadProbe::locks(), 0);
    }
}

//======================================================================================================================
TEST (MixerPlanSubBlocks, ADeviceBlockOf5000RunsAs2048_2048And904ThroughEveryInsert)
{
    MixerHarness rig (2, 2, 5000);
    const auto a = rig.mixer.addChannel (ChannelKind::Input);
    const auto bus = rig.mixer.addChannel (ChannelKind::Bus);
    auto first = addTestInsert (rig.mixer, a);
    auto second = addTestInsert (rig.mixer, bus);
    auto onMaster = addTestInsert (rig.mixer, rig.mixer.masterId);

    for (auto* insert : { first.get(), second.get(), onMaster.get() })
        insert->recordCalls (8);

    // An empty device block yields no sub-block, so no insert is called with a length of zero.
    rig.render (0);
    EXPECT_TRUE (first->calls.empty());

    rig.render (5000);

    for (auto* insert : { first.get(), second.get(), onMaster.get() })
    {
        // An insert on a channel, on a bus and on the master all see the same cuts, so the
        // sub-blocks go round the whole plan and not round single channels. 2048 + 2048 + 904
        // gives the 5000.
        ASSERT_EQ (insert->calls.size(), 3u);
        EXPECT_EQ (insert->calls[0].numSamples, 2048);
        EXPECT_EQ (insert->calls[1].numSamples, 2048);
        EXPECT_EQ (insert->calls[2].numSamples, 904);
    }
}

TEST (MixerPlanSubBlocks, EachSubBlockSeesTheTransportAdvancedToItsFirstSample)
{
    Mixer mixer (nullptr);
    auto insert = addTestInsert (mixer, mixer.addChannel (ChannelKind::Input));
    insert->recordCalls (8);
    MixerPlan plan (mixer.describe());
    PlanContext context (0, 2, 5000);

    // At 120 beats per minute and 48000 samples per second one beat is 24000 samples. The position
    // of 48000 set below is therefore beat 2, which is where the block begins.
    const auto bps = 120.0 / (48000.0 * 60.0);
    auto& block = context.transport;
    block.sampleRate = 48000.0;
    block.playing = true;
    block.started = true;
    block.jumped = true;
    block.recording = true;
    block.beatsPerSample = bps;

    // What one sub-block should be told. Offsets such as the count-in and the record window count
    // from the start of the sub-block, while position and beats are those of its own first sample.
    struct Expected { int countIn; double countInStart, countInEnd; int64_t position; double beatStart, beatEnd;
                      int recordStart, recordEnd; };
    struct Case { const char* name; int countIn; int recordStart, recordEnd; std::vector<Expected> subBlocks; };

    // Where there is a count-in, 3000 samples of it remain at the block's start.
    const auto countInBeats = 3000 * bps;

    // In the first case the window of 100 to 4500 ends at 4500 - 4096 = 404 in the last piece. In
    // the second, 2048 of 3000 count-in samples use up the first sub-block; 952 remain for the
    // next, which then rolls for 1096 samples, and the record window opens at that same 952.
    const Case cases[] {
        { "rolling all through", 0, 100, 4500, {
            { 0, 0, 0, 48000,        2.0,               2.0 + 2048 * bps,   100, 2048 },
            { 0, 0, 0, 48000 + 2048, 2.0 + 2048 * bps,  2.0 + 4096 * bps,   0,   2048 },
            { 0, 0, 0, 48000 + 4096, 2.0 + 4096 * bps,  2.0 + 5000 * bps,   0,   404 } } },
        { "a count-in that ends inside the second sub-block", 3000, 3000, 5000, {
            { 2048, -countInBeats, -countInBeats + 2048 * bps, 48000, 2.0, 2.0,               0,   0 },
            { 952,  -countInBeats + 2048 * bps, 0.0,           48000, 2.0, 2.0 + 1096 * bps,  952, 2048 },
            { 0,    0.0, 0.0,                                  48000 + 1096, 2.0 + 1096 * bps, 2.0 + 2000 * bps, 0, 904 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        insert->calls.clear();
        block.countInSamples = c.countIn;
        block.countInStartBeat = c.countIn > 0 ? -countInBeats : 0.0;
        block.countInEndBeat = 0.0;
        block.samplePosition = 48000;
        block.beatStart = 2.0;
        // Beats pass only while the transport rolls, so the count-in is taken off: with 3000
        // samples of it the block advances by 2000 samples' worth of beats.
        block.beatEnd = 2.0 + (5000 - c.countIn) * bps;
        block.recordStart = c.recordStart;
        block.recordEnd = c.recordEnd;

        context.run (plan, 5000);
        ASSERT_EQ (insert->calls.size(), 3u);

        for (size_t k = 0; k < 3; ++k)
        {
            SCOPED_TRACE (k);
            const auto& seen = insert->calls[k].transport;
            const auto& expected = c.subBlocks[k];
            EXPECT_EQ (seen.numSamples, k < 2 ? 2048 : 904);
            EXPECT_EQ (seen.countInSamples, expected.countIn);
            EXPECT_NEAR (seen.countInStartBeat, expected.countInStart, 1.0e-12);
            EXPECT_NEAR (seen.countInEndBeat, expected.countInEnd, 1.0e-12);
            EXPECT_EQ (seen.samplePosition, expected.position);
            EXPECT_NEAR (seen.beatStart, expected.beatStart, 1.0e-12);
            EXPECT_NEAR (seen.beatEnd, expected.beatEnd, 1.0e-12);
            EXPECT_EQ (seen.recordStart, expected.recordStart);
            EXPECT_EQ (seen.recordEnd, expected.recordEnd);
            // A start or a jump happens once, at the head of the device block. If later sub-blocks
            // saw the flag as well, an insert would react to it three times.
            EXPECT_EQ (seen.started, k == 0);
            EXPECT_EQ (seen.jumped, k == 0);
            EXPECT_TRUE (seen.playing);
            EXPECT_TRUE (seen.recording);
            EXPECT_EQ (seen.tempo, 120.0);
            EXPECT_EQ (seen.beatsPerSample, bps);
        }
    }

    // The last sub-block ends exactly where the block does; a stopped transport stays where it is.
    EXPECT_EQ (insert->calls[2].transport.beatEnd, block.beatEnd);

    // With equal start and end beats and playing off, the three sub-blocks must all report the
    // same place, although each begins 2048 samples after the one before.
    block.playing = false;
    block.beatEnd = block.beatStart;
    block.countInSamples = 0;
    insert->calls.clear();
    context.run (plan, 5000);

    for (const auto& call : insert->calls)
    {
        EXPECT_EQ (call.transport.samplePosition, 48000);
        EXPECT_EQ (call.transport.beatStart, 2.0);
        EXPECT_EQ (call.transport.beatEnd, 2.0);
    }

    // A block that fits one sub-block sees the engine's snapshot itself.
    insert->calls.clear();
    block.numSamples = 512;
    context.run (plan, 512);
    ASSERT_EQ (insert->calls.size(), 1u);
    // The record end is still 5000 from the last case, beyond the 512 samples of this block, and
    // arrives unclipped. That shows the snapshot is passed on as it is instead of being cut as it
    // is for several sub-blocks.
    EXPECT_EQ (insert->calls[0].transport.recordEnd, block.recordEnd);
    EXPECT_EQ (insert->calls[0].transport.started, true);

    // Without a transport no insert runs.
    insert->calls.clear();
    context.withTransport = false;
    context.run (plan, 512);
    EXPECT_TRUE (insert->calls.empty());
}

//======================================================================================================================
TEST (MixerPlanFader, AGainChangeRampsLinearlyOverExactlyOneSubBlock)
{
    // Every case names a level that is settled first, a change made through the channel's state,
    // and the level the ramp has to end on.
    struct Case
    {
        const char* name;
        float from;                         // reached before the measured block
        std::function<void (ChannelRtState&)> change;
        float to;
        int blockSize;
    };

    const Case cases[] {
        { "full level to silence",        1.0f,  [] (ChannelRtState& rt) { rt.gain = 0.0f; },  0.0f,  256 },
        { "down to half",                 1.0f,  [] (ChannelRtState& rt) { rt.gain = 0.5f; },  0.5f,  100 },
        { "mute",                         0.8f,  [] (ChannelRtState& rt) { rt.mute = true; },  0.0f,  64 },
        { "muted by solo elsewhere",      0.8f,  [] (ChannelRtState& rt) { rt.mutedBySolo = true; }, 0.0f, 64 },
        { "unmute",                       0.0f,  [] (ChannelRtState& rt) { rt.mute = false; rt.gain = 0.8f; }, 0.8f, 32 },
        { "a change in a device block of 5000 ramps over its first sub-block",
                                          1.0f,  [] (ChannelRtState& rt) { rt.gain = 0.25f; }, 0.25f, 5000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Mixer mixer (nullptr);
        const auto id = addDirectChannel (mixer);
        auto& rt = *mixer.findChannel (id)->rt;
        MixerPlan plan (mixer.describe());
        PlanContext context (1, 2, 5000);
        fill (context.inputs[0], 0.5f);

        rt.gain = c.from;
        // A starting level of zero is reached by muting, so the unmute case has something to undo.
        rt.mute = c.from == 0.0f;
        context.run (plan, 64);
        // The short run before ends exactly on the wanted level, not merely near it. Without that
        // the measured ramp would begin somewhere else.
        ASSERT_EQ (rt.currentGain.load(), c.from);

        c.change (rt);
        context.run (plan, c.blockSize);
        const auto rampLength = std::min (c.blockSize, 2048);

        for (int i = 0; i < c.blockSize; ++i)
        {
            // Sample i carries the gain after step i + 1, so the ramp moves at once and lands on
            // its target with its last sample. Going from 1 to 0.5 over 100 samples gives 0.995
            // for sample 0 and exactly 0.5 for sample 99. In the block of 5000 the target is
            // reached at sample 2047 and held.
            const auto gain = i < rampLength ? c.from + (c.to - c.from) * (double) (i + 1) / rampLength : c.to;
            ASSERT_NEAR (context.outputs[0][(size_t) i], 0.5 * gain, 1.0e-6) << "sample " << i;
            ASSERT_EQ (context.outputs[1][(size_t) i], context.outputs[0][(size_t) i]);
        }

        EXPECT_EQ (rt.targetGain.load(), c.to);
        EXPECT_EQ (rt.currentGain.load(), c.to);

        context.run (plan, 64);

        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (context.outputs[0][(size_t) i], 0.5f * c.to) << "after the ramp, sample " << i;
    }
}

TEST (MixerPlanSends, ASendRampsToItsNewLevelOverOneSubBlockAndAddsNothingOnceOff)
{
    Mixer mixer (nullptr);
    const auto a = mixer.addChannel (ChannelKind::Input);
    const auto bus = mixer.addChannel (ChannelKind::Bus);
    mixer.setInput (a, monoInput (0));
    // The channel has no output of its own and the bus goes straight to the hardware, so the
    // outputs hold what came through the send and nothing else.
    mixer.setOutput (a, noOutput());
    mixer.setOutput (bus, toHardware (0));
    mixer.addSend (a, bus);
    auto& send = *mixer.findChannel (a)->sends[0].rt;
    MixerPlan plan (mixer.describe());
    PlanContext context (1, 2, 256);
    fill (context.inputs[0], 0.5f);

    // Renders one block and checks that the level moves in a straight line between the two values;
    // equal values check a steady send. The send keeps its gain from call to call, so each call
    // has to start from the level the one before ended on.
    auto expectRamp = [&] (float from, float to, int n)
    {
        context.run (plan, n);

        for (int i = 0; i < n; ++i)
            ASSERT_NEAR (context.outputs[0][(size_t) i], 0.5 * (from + (to - from) * (i + 1.0) / n), 1.0e-6) << i;

        EXPECT_EQ (send.targetGain.load(), to);
        EXPECT_EQ (send.currentGain.load(), to);
    };

    expectRamp (1.0f, 1.0f, 128);
    send.gain = 0.25f;
    expectRamp (1.0f, 0.25f, 128);
    expectRamp (0.25f, 0.25f, 200);
    // Switching off does not cut the signal, it ramps down to zero. The level of 0.25 is kept
    // meanwhile, so switching on again climbs back to it without being set anew.
    send.enabled = false;
    expectRamp (0.25f, 0.0f, 256);
    expectRamp (0.0f, 0.0f, 64);
    send.enabled = true;
    expectRamp (0.0f, 0.25f, 50);
}

//======================================================================================================================
TEST (MixerPlanLimiter, AConstantTwoIsHeldAtTheCeilingAndTheGainRecoversWithTheReleaseCoefficient)
{
    Mixer mixer (nullptr);
    const auto a = mixer.addChannel (ChannelKind::Input);
    mixer.setInput (a, monoInput (0));
    auto& master = *mixer.findChannel (mixer.masterId)->rt;
    MixerPlan plan (mixer.describe());
    PlanContext context (1, 2, 480);

    // A constant input of 2 needs a gain of 0.494276495 to come out at 0.98855299. The check below
    // begins with sample 0, so the gain has to drop at once, without letting the first samples
    // through.
    fill (context.inputs[0], 2.0f);
    context.run (plan, 480);

    EXPECT_NEAR (master.limiterGain.load(), 0.494276495, 1.0e-7);

    for (int i = 0; i < 480; ++i)
        ASSERT_EQ (context.outputs[0][(size_t) i], 0.98855299f) << i;

    // Below the ceiling the gain climbs back towards 1 by (1 - g)(1 - a) per sample.
    const auto a48 = std::exp (-1.0 / (48000.0 * 0.1));
    // The model starts from the gain the limiter itself reports and then goes its own way in
    // double precision, so that only the release is compared, not the attack before it.
    auto g = (double) master.limiterGain.load();
    fill (context.inputs[0], 0.5f);
    context.run (plan, 480);

    for (int i = 0; i < 480; ++i)
    {
        // With a release of 0.1 seconds the coefficient is exp (-1 / 4800), so each step closes
        // about 0.000208 of the gap to 1. From 0.4943 the first step adds about 0.000105, and
        // after the 480 samples the gain is near 0.5424.
        g += (1.0 - g) * (1.0 - a48);
        ASSERT_NEAR (context.outputs[0][(size_t) i], 0.5 * g, 1.0e-6) << i;
    }

    // The tolerance is wider than for a single sample, as rounding in single precision adds up
    // over the whole block.
    EXPECT_NEAR (master.limiterGain.load(), g, 1.0e-5);

    // A not-a-number sample counts as silence for the gain; the signal around it is still limited.
    fill (context.inputs[0], 2.0f);
    context.inputs[0][10] = std::numeric_limits<float>::quiet_NaN();
    context.run (plan, 480);
    EXPECT_TRUE (std::isfinite (master.limiterGain.load()));
    EXPECT_EQ (context.outputs[0][479], 0.98855299f);

    // Switched off: untouched, and the running gain rests at 1.
    master.limiterOn = false;
    context.run (plan, 480);
    EXPECT_EQ (master.limiterGain.load(), 1.0f);
    // A value of 2 passes through at full size, so nothing after the limiter clamps the output.
    // Sample 100 is looked at because sample 10 still holds the not-a-number value.
    EXPECT_EQ (context.outputs[0][100], 2.0f);
}

TEST (MixerPlanLimiter, ANotANumberOnOneSideStillLimitsTheOtherSide)
{
    // A plug-in stuck at NaN on one side must not open the limiter for a loud signal on the other.
    struct Case { int nanSide; const char* name; };
    // Both sides are tried because any comparison with NaN is false: taking the larger of two
    // values then gives a different result depending on which of them comes first.
    const Case cases[] { { 0, "NaN on the left" }, { 1, "NaN on the right" } };

    for (const auto& c : cases)
    {
        Mixer mixer (nullptr);
        const auto a = mixer.addChannel (ChannelKind::Input);
        mixer.setInput (a, stereoInput (0));
        auto& master = *mixer.findChannel (mixer.masterId)->rt;
        MixerPlan plan (mixer.describe());
        PlanContext context (2, 2, 480);

        const auto loudSide = (size_t) (1 - c.nanSide);
        fill (context.inputs[(size_t) c.nanSide], std::numeric_limits<float>::quiet_NaN());
        fill (context.inputs[loudSide], 2.0f);
        context.run (plan, 480);

        // The gain is the same as for a constant 2 on both sides, so the broken side neither
        // raises nor lowers it.
        EXPECT_NEAR (master.limiterGain.load(), 0.494276495, 1.0e-7) << c.name;

        for (int i = 0; i < 480; ++i)
            ASSERT_EQ (context.outputs[loudSide][(size_t) i], 0.98855299f) << c.name << ", sample " << i;
    }
}

//======================================================================================================================
TEST (MixerPlanMeters, PeaksDecayBy26DbPerSecondAndFullScaleLightsTheClip)
{
    Mixer mixer (nullptr);
    const auto a = mixer.addChannel (ChannelKind::Input);
    mixer.setInput (a, stereoInput (0));
    // Nothing leaves the channel, yet its meters are expected to run, so metering does not depend
    // on an output.
    mixer.setOutput (a, noOutput());
    auto& rt = *mixer.findChannel (a)->rt;
    MixerPlan plan (mixer.describe());
    PlanContext context (2, 2, 480);

    // The left peak is negative, so 0.5 shows that the magnitude is metered. The right one stays
    // just below 1 to show that the clip does not light early.
    context.inputs[0][17] = -0.5f;
    context.inputs[1][300] = 0.999f;
    context.run (plan, 480);
    EXPECT_EQ (rt.peakL.load(), 0.5f);
    EXPECT_EQ (rt.meterL.load(), 0.5f);
    EXPECT_EQ (rt.meterR.load(), 0.999f);
    EXPECT_FALSE (rt.clip.load());

    fill (context.inputs[0], 0.0f);
    fill (context.inputs[1], 0.0f);
    // 480 samples at 48000 per second are 0.01 seconds, so 26 dB per second is 0.26 dB per block.
    // Divided by 20 that is the exponent 0.013, a factor of about 0.9705.
    const auto factor = std::pow (10.0, -0.013);
    auto expected = 0.5;

    for (int k = 1; k < 600; ++k)
    {
        context.run (plan, 480);
        expected *= factor;

        // Below a millionth the meter goes to exactly zero instead of creeping on through ever
        // smaller numbers. From 0.5 that takes about 439 blocks, well within the 600 allowed.
        if (expected < 0.000001)
        {
            EXPECT_EQ (rt.meterL.load(), 0.0f) << "sub-block " << k;
            EXPECT_EQ (rt.peakL.load(), 0.0f);
            break;
        }

        ASSERT_NEAR (rt.meterL.load(), expected, expected * 1.0e-5) << "sub-block " << k;
    }

    EXPECT_EQ (rt.meterL.load(), 0.0f);
    EXPECT_FALSE (rt.clip.load());

    // A sample of exactly 1 already counts as clipping, whereas the 0.999 of the first block did
    // not.
    context.inputs[1][3] = 1.0f;
    context.run (plan, 480);
    EXPECT_TRUE (rt.clip.load());

    context.inputs[1][3] = 0.0f;
    context.run (plan, 480);
    EXPECT_TRUE (rt.clip.load());   // stays lit: only the user interface clears it
}

TEST (MixerPlanMeters, ThePeakIsFoundWhereverItFallsAndWhateverTheFaderDoes)
{
    // A fader of 1 and one that scales are both tried, as is each length with the peak at its
    // start, middle and end. The lengths lie around multiples of 16, so a peak among samples left
    // over after whole groups has to be found too.
    for (const auto fader : { 1.0f, 0.5f })
    {
        for (const auto count : { 1, 15, 16, 17, 37, 64, 479 })
        {
            for (const auto where : { 0, count / 2, count - 1 })
            {
                SCOPED_TRACE ("fader " + std::to_string (fader) + ", " + std::to_string (count) + " samples, peak at "
                              + std::to_string (where));
                Mixer mixer (nullptr);
                const auto a = mixer.addChannel (ChannelKind::Input);
                mixer.setInput (a, stereoInput (0));
                auto& rt = *mixer.findChannel (a)->rt;
                auto& master = *mixer.findChannel (mixer.masterId)->rt;
                rt.gain = fader;
                // Setting the running gain along with the wanted one leaves nothing to ramp.
                // Otherwise the fader would move from 1 to 0.5 during the block and the metered
                // peak would depend on where it falls.
                rt.currentGain = fader;
                MixerPlan plan (mixer.describe());
                PlanContext context (2, 2, count);

                for (int i = 0; i < count; ++i)
                {
                    // The background is not silent but lower than the peaks on both sides, so a
                    // meter that missed the peak would report a believable wrong value and fail.
                    context.inputs[0][(size_t) i] = i % 2 == 0 ? 0.125f : -0.0625f;
                    context.inputs[1][(size_t) i] = 0.0625f;
                }

                context.inputs[0][(size_t) where] = -0.75f;
                context.inputs[1][(size_t) where] = 0.25f;
                context.run (plan, count);

                EXPECT_EQ (rt.meterL.load(), 0.75f * fader);
                EXPECT_EQ (rt.meterR.load(), 0.25f * fader);
                // At most 0.75 reaches the master, which is below the limiter's ceiling, so its
                // gain stays at 1 and the values can be compared exactly.
                EXPECT_EQ (master.meterL.load(), 0.75f * fader);   // the master's peaks are taken after its limiter
                EXPECT_EQ (master.meterR.load(), 0.25f * fader);
            }
        }
    }
}

TEST (MixerPlanMeters, ANonFiniteSampleNeverLeavesTheMeterStuck)
{
    // A NaN is passed over, while an infinity of either sign lights the clip. In both cases the
    // meter itself has to stay finite.
    struct Case { const char* name; float bad; bool clips; };
    const Case cases[] { { "not a number", std::numeric_limits<float>::quiet_NaN(), false },
                         { "infinity", std::numeric_limits<float>::infinity(), true },
                         { "minus infinity", -std::numeric_limits<float>::infinity(), true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Mixer mixer (nullptr);
        const auto a = mixer.addChannel (ChannelKind::Input);
        mixer.setInput (a, monoInput (0));
        mixer.setOutput (a, noOutput());
        auto& rt = *mixer.findChannel (a)->rt;
        MixerPlan plan (mixer.describe());
        PlanContext context (1, 2, 480);

        context.inputs[0][5] = c.bad;
        context.inputs[0][6] = 0.25f;
        context.run (plan, 480);
        EXPECT_TRUE (std::isfinite (rt.meterL.load()));
        EXPECT_TRUE (std::isfinite (rt.peakL.load()));
        EXPECT_EQ (rt.clip.load(), c.clips);

        fill (context.inputs[0], 0.0f);
        context.inputs[0][0] = 0.75f;
        context.run (plan, 480);
        // Reading exactly 0.75 means that whatever the bad block left behind had fallen below
        // that. An infinite or NaN meter could not decay and would hide each later peak.
        EXPECT_EQ (rt.meterL.load(), 0.75f);
        EXPECT_EQ (rt.meterR.load(), 0.75f);
    }
}

//======================================================================================================================
TEST (MixerPlanRecordTap, WritesThePostFaderSignalInsideTheBlocksRecordWindow)
{
    struct Case
    {
        const char* name;
        int blockSize, recordStart, recordEnd;
        std::vector<std::pair<int, int>> writes;   // first sample of the block, length
    };

    // A window is cut wherever a sub-block ends. From 3000 to 5000, the second sub-block gives
    // samples 3000 to 4095, which is 1096, and the third gives 904. From 10 to 4100 the pieces are
    // 2038, 2048 and 4. An empty window makes no write at all.
    const Case cases[] {
        { "a window inside one block",              512,  100, 300,  { { 100, 200 } } },
        { "the whole block",                        512,  0,   512,  { { 0, 512 } } },
        { "nothing recorded",                       512,  0,   0,    {} },
        { "a window within the first sub-block",    5000, 0,   1000, { { 0, 1000 } } },
        { "a window across two sub-blocks",         5000, 3000, 5000, { { 3000, 1096 }, { 4096, 904 } } },
        { "a window across all three",              5000, 10,  4100, { { 10, 2038 }, { 2048, 2048 }, { 4096, 4 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Mixer mixer (nullptr);
        const auto a = addDirectChannel (mixer);
        auto& rt = *mixer.findChannel (a)->rt;
        rt.gain = 0.5f;
        TestSink sink;
        MixerPlan plan (mixer.describe());
        PlanContext context (1, 2, 5000);

        // A rising line makes each sample tell its own position, and dividing by a power of two
        // keeps the values exact in a float. A write that starts at sample 100 must therefore
        // begin with exactly 0.5 * 100 / 8192.
        for (size_t i = 0; i < 5000; ++i)
            context.inputs[0][i] = (float) i / 8192.0f;

        context.run (plan, 64);    // the fader reaches 0.5 before the sink is lent
        rt.recordSink = &sink;
        context.transport.recordStart = c.recordStart;
        context.transport.recordEnd = c.recordEnd;
        context.run (plan, c.blockSize);

        ASSERT_EQ (sink.writes.size(), c.writes.size());

        for (size_t k = 0; k < c.writes.size(); ++k)
        {
            EXPECT_EQ (sink.writes[k].numSamples, c.writes[k].second);
            EXPECT_EQ (sink.writes[k].firstLeft, 0.5f * (float) c.writes[k].first / 8192.0f);
            EXPECT_EQ (sink.writes[k].firstRight, sink.writes[k].firstLeft);
        }

        // Taking the sink away has to stop the writes with the next block, even though the record
        // window is still open.
        rt.recordSink = nullptr;
        context.run (plan, c.blockSize);
        EXPECT_EQ (sink.writes.size(), c.writes.size());
    }
}

//======================================================================================================================
TEST (MixerPlanHardware, InputsAndOutputsBeyondTheDeviceAreSilentAndNeverTouched)
{
    // Each case changes one thing about the device or the routing and states the level expected in
    // each output buffer.
    struct Case
    {
        const char* name;
        InputSource input;
        int outputFirst;
        std::function<void (PlanContext&)> device;     // what the device hands over differently
        // When just one channel of an output pair exists, it gets the mean of both sides: (0.25 +
        // 0.5) / 2 = 0.375. An input pair that lacks its second channel plays the first on both
        // sides, but one that lacks its first is silent, even if the second is there.
        float out0, out1;
    };

    const auto asIs = [] (PlanContext&) {};

    // Input 0 carries 0.25 and input 1 carries 0.5; the device has two inputs and two outputs.
    const Case cases[] {
        { "stereo pair",                stereoInput (0), 0, asIs, 0.25f, 0.5f },
        { "mono input to both sides",   monoInput (1),   0, asIs, 0.5f, 0.5f },
        { "stereo whose second input does not exist", stereoInput (1), 0, asIs, 0.5f, 0.5f },
        { "input beyond the device",    stereoInput (2), 0, asIs, 0.0f, 0.0f },
        { "a null second input",        stereoInput (0), 0, [] (PlanContext& c) { c.inputPointers[1] = nullptr; }, 0.25f, 0.25f },
        { "a null first input",         stereoInput (0), 0, [] (PlanContext& c) { c.inputPointers[0] = nullptr; }, 0.0f, 0.0f },
        { "no input array",             stereoInput (0), 0, [] (PlanContext& c) { c.inputPointers.clear(); }, 0.0f, 0.0f },
        { "the loopback source",        { InputSource::loopback, 0, true }, 0, asIs, 0.0f, 0.0f },
        { "output pair on the last channel", stereoInput (0), 1, asIs, 0.0f, 0.375f },
        { "output pair beyond the device", stereoInput (0), 2, asIs, 0.0f, 0.0f },
        { "a null first output",        stereoInput (0), 0, [] (PlanContext& c) { c.outputPointers[0] = nullptr; }, 0.0f, 0.375f },
        { "no output array",            stereoInput (0), 0, [] (PlanContext& c) { c.outputPointers.clear(); }, 0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Mixer mixer (nullptr);
        const auto a = mixer.addChannel (ChannelKind::Input);
        mixer.setInput (a, c.input);
        mixer.setOutput (a, toHardware (c.outputFirst));
        MixerPlan plan (mixer.describe());

        // Channels of exactly one block, so that any access outside the device's channels is caught.
        constexpr int n = 64;
        PlanContext context (2, 2, n);
        fill (context.inputs[0], 0.25f);
        fill (context.inputs[1], 0.5f);
        // The pointers are changed after the buffers are filled, so a signal does exist behind a
        // missing pointer and would be noticed if it were still used.
        c.device (context);
        context.run (plan, n);

        for (int i = 0; i < n; ++i)
        {
            // Where an output pointer is null, the buffer it used to point to is still there and
            // has to keep its zeros.
            ASSERT_EQ (context.outputs[0][(size_t) i], c.out0) << i;
            ASSERT_EQ (context.outputs[1][(size_t) i], c.out1) << i;
        }
    }
}

TEST (MixerPlanHardware, AChannelWhoseInputGoesAwayRendersSilenceNotItsLastBlock)
{
    struct Case { const char* name; bool fedByASend; std::function<void (PlanContext&)> takeAway; };
    // Input is written over a channel's buffers, and channels that nothing feeds are not cleared
    // beforehand. If the input goes away, something must still put silence there, or the last
    // block would sound again.
    const Case cases[] {
        { "input pointer gone",                    false, [] (PlanContext& c) { c.inputPointers[0] = nullptr; } },
        { "all inputs gone",                       false, [] (PlanContext& c) { c.inputPointers.clear(); } },
        { "input gone on a channel fed by a send", true,  [] (PlanContext& c) { c.inputPointers.clear(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Mixer mixer (nullptr);
        const auto a = mixer.addChannel (ChannelKind::Input);
        mixer.setInput (a, stereoInput (0));
        mixer.setOutput (a, toHardware (0));

        // Being fed by another channel puts this one among those cleared in each sub-block, which
        // is a different way to silence. The bus itself carries no signal, so any sound can come
        // only from the input.
        if (c.fedByASend)
            mixer.addSend (mixer.addChannel (ChannelKind::Bus), a);

        MixerPlan plan (mixer.describe());
        PlanContext context (2, 2, 64);
        fill (context.inputs[0], 0.25f);
        fill (context.inputs[1], 0.5f);
        context.run (plan, 64);
        // The signal has to be there first, otherwise the silence checked afterwards would prove
        // nothing.
        ASSERT_EQ (context.outputs[0][10], 0.25f);

        c.takeAway (context);
        context.run (plan, 64);

        for (int i = 0; i < 64; ++i)
        {
            ASSERT_EQ (context.outputs[0][(size_t) i], 0.0f) << i;
            ASSERT_EQ (context.outputs[1][(size_t) i], 0.0f) << i;
        }
    }
}

//======================================================================================================================
TEST (MixerPlanMidi, ChannelsTakeTheEngineInputThroughTheirFilterAndMergeTheirSourceAsItsInsertsLeftIt)
{
    Mixer mixer (nullptr);
    std::map<std::string, std::shared_ptr<TestInsert>> seen;
    std::map<std::string, ChannelId> ids;

    // The three settings are whether the engine's input is taken, which MIDI channel passes, with
    // 0 for all of them, and an optional channel whose MIDI is merged in.
    struct Setup { const char* name; MidiInputConfig midi; };
    for (const auto& s : { Setup { "ch3", { true, 3, {} } }, Setup { "all", { true, 0, {} } },
                           Setup { "ch4", { true, 4, {} } }, Setup { "off", { false, 0, {} } },
                           Setup { "source", { true, 0, {} } } })
    {
        ids[s.name] = mixer.addChannel (ChannelKind::Input, s.name);
        mixer.setMidiInput (ids[s.name], s.midi);
        seen[s.name] = addTestInsert (mixer, ids[s.name]);
        seen[s.name]->recordCalls (8);
    }

    // The source's insert replaces its MIDI by a clock byte and a note on MIDI channel 5.
    seen["source"]->midiToProduce = { midi (5, 0xf8), midi (6, 0x94) };
    const auto receiver = mixer.addChannel (ChannelKind::Input, "receiver");
    // The receiver ignores the engine's input and takes the source's events through a filter for
    // MIDI channel 3, so what it gets can come only from the source's insert.
    mixer.setMidiInput (receiver, { false, 3, ids["source"] });
    mixer.findChannel (receiver)->midiToOutputs = true;
    // The flag for the MIDI outputs was set directly on the channel, past the mixer's methods,
    // hence the explicit rebuild.
    mixer.rebuild();
    auto onReceiver = addTestInsert (mixer, receiver);
    onReceiver->recordCalls (8);

    MixerPlan plan (mixer.describe());
    PlanContext context (0, 2, 5000);
    context.midiIn.add (midi (10, 0x92));     // note-on, MIDI channel 3
    context.midiIn.add (midi (11, 0xf8));     // clock from the device: no channel takes it
    context.midiIn.add (midi (3000, 0x90));   // note-on, MIDI channel 1, in the second sub-block
    context.run (plan, 5000);

    // One count for each sub-block, then the first event of the first one. The low half of a
    // status byte counts channels from 0, so 0x92 is channel 3 and 0x94 is channel 5. The source's
    // insert produces its two events in each sub-block, so the receiver gets one clock byte each
    // time.
    struct Expected { const char* name; std::vector<int> counts; int firstOffset; uint8_t firstStatus; };
    const Expected expected[] {
        { "ch3",      { 1, 0, 0 }, 10, 0x92 },
        { "all",      { 1, 1, 0 }, 10, 0x92 },
        { "ch4",      { 0, 0, 0 }, 0, 0 },
        { "off",      { 0, 0, 0 }, 0, 0 },
        { "receiver", { 1, 1, 1 }, 5, 0xf8 },   // the clock passes whatever the filter; the note on 5 does not
    };

    for (const auto& e : expected)
    {
        SCOPED_TRACE (e.name);
        // The name is turned into a string so that the text is compared and not two pointers.
        const auto& calls = e.name == std::string ("receiver") ? onReceiver->calls : seen[e.name]->calls;
        ASSERT_EQ (calls.size(), 3u);

        for (size_t k = 0; k < 3; ++k)
        {
            EXPECT_EQ (calls[k].midiCount, e.counts[k]) << "sub-block " << k;
        }

        if (e.counts[0] > 0)
        {
            EXPECT_EQ (calls[0].firstMidi.offset, e.firstOffset);
            EXPECT_EQ (calls[0].firstMidi.bytes[0], e.firstStatus);
        }
    }

    // The engine's event in the second sub-block arrives at its offset within that sub-block.
    EXPECT_EQ (seen["all"]->calls[1].firstMidi.offset, 3000 - 2048);

    // Channels whose MIDI no later channel reads take turns with one block, the source last; it keeps that block until
    // the receiver, which needs a second one, has read it. What each channel saw above was its own MIDI all the same.
    EXPECT_EQ (plan.midiBlocks.size(), 2u);
    // A channel with neither engine input nor source hands its insert no MIDI block, which is not
    // the same as a block with a count of zero.
    EXPECT_FALSE (seen["off"]->calls[0].hadMidi);

    // What the receiver sends to the MIDI outputs is placed back in the device block.
    ASSERT_EQ (context.midiOut.count, 3);
    // Offsets inside a sub-block are small again, so its start has to be added on the way out: 5
    // in the second sub-block becomes 2053 in the device block.
    EXPECT_EQ (context.midiOut.events[0].offset, 5);
    EXPECT_EQ (context.midiOut.events[1].offset, 2048 + 5);
    EXPECT_EQ (context.midiOut.events[2].offset, 4096 + 5);
    EXPECT_EQ (context.midiOut.events[2].bytes[0], 0xf8);
}

TEST (MixerPlanMidi, AFullChannelBlockDropsTheRest)
{
    Mixer mixer (nullptr);
    const auto a = mixer.addChannel (ChannelKind::Input);
    mixer.setMidiInput (a, { true, 0, {} });
    mixer.findChannel (a)->midiToOutputs = true;
    mixer.rebuild();
    MixerPlan plan (mixer.describe());
    PlanContext context (0, 2, 2048);

    // Exactly as many events as one channel block can take, so the first run loses none. The note
    // numbers repeat after 128, which gives the last event, number 1023, the note 127.
    for (int i = 0; i < 1024; ++i)
        context.midiIn.add (midi (i, 0x90, (uint8_t) (i % 128)));

    context.run (plan, 2048);
    EXPECT_EQ (context.midiOut.count, 1024);

    // The channel's block takes 1024 of the engine's; a second source's events find it full.
    const auto b = mixer.addChannel (ChannelKind::Input);
    mixer.setMidiInput (b, { true, 0, {} });
    // Both channels take the same 1024 events, so the first one is offered 2048 in all. The
    // engine's come first and fill the block, and those of the second channel are dropped without
    // disturbing what is already there. The new source needs a new plan, as it decides which
    // channel runs first.
    mixer.setMidiInput (a, { true, 0, b });
    MixerPlan merged (mixer.describe());
    context.run (merged, 2048);
    EXPECT_EQ (context.midiOut.count, 1024);
    EXPECT_EQ (context.midiOut.events[1023].bytes[1], 1023 % 128);
}

//======================================================================================================================
TEST (MixerPlanAuxRoutes, ADelayedAuxRouteDeliversItsTailEvenWhenTheInsertHasNoOutputReady)
{
    MixerHarness rig (1, 2);
    auto& mixer = rig.mixer;
    const auto a = mixer.addChannel (ChannelKind::Input);
    const auto b = mixer.addChannel (ChannelKind::Bus);
    mixer.setInput (a, monoInput (0));
    mixer.setOutput (a, toChannel (b));
    auto withAux = addTestInsert (mixer, a, 1.0f, 0, 1);
    addTestInsert (mixer, a, 0.5f, 50);
    // The aux output leaves before the second insert with its 50 samples of latency, yet both
    // signals meet in the same bus. The route therefore gets a delay of 50 of its own to arrive
    // together with the main signal.
    mixer.findChannel (a)->inserts[0].auxRoutes.push_back ({ 0, b });
    mixer.rebuild();
    ASSERT_EQ (mixer.describe().nodes[0].inserts[0].auxRoutes[0].delay, 50);

    rig.render (32);
    rig.device.inputs[0][10] = 0.25f;
    rig.render (32);
    // The buffer is read again in each block, so the impulse has to be taken out or it would be
    // repeated.
    rig.device.inputs[0][10] = 0.0f;

    withAux->auxOutputsReady = false;
    rig.render (32);
    // The impulse enters at sample 10 of the second block and comes out 50 later, at 60, which is
    // sample 28 of the third. By then the insert has no aux output ready, so the line must keep
    // running on silence. The main signal brings 0.125 and the aux route 0.25.
    EXPECT_EQ (rig.device.outputs[0][28], 0.25f * 0.5f + 0.25f);   // sample 60 of the impulse's block

    // With no output ready and nothing left in the line, nothing else arrives.
    rig.render (32);
    rig.render (32);

    for (int i = 0; i < 32; ++i)
        ASSERT_EQ (rig.device.outputs[0][(size_t) i], 0.0f);
}

//======================================================================================================================
TEST (MixerPlanOwnership, APlanKeepsRemovedChannelsSendsAndInsertsAliveUntilTheMessageThreadDeletesIt)
{
    MixerHarness rig;
    auto& mixer = rig.mixer;
    const auto a = mixer.addChannel (ChannelKind::Input);
    const auto bus = mixer.addChannel (ChannelKind::Bus);
    const auto send = mixer.addSend (a, bus);
    addTestInsert (mixer, a);
    const auto slot = mixer.findChannel (a)->inserts[0].slot;

    // Weak pointers let the test see when an object is destroyed without keeping it alive itself.
    std::weak_ptr<InsertProcessor> processor = mixer.findChannel (a)->inserts[0].processor;
    std::weak_ptr<SendRtState> sendState = mixer.findChannel (a)->sends[0].rt;
    std::weak_ptr<ChannelRtState> channelState = mixer.findChannel (a)->rt;
    rig.render (64);   // the audio thread now renders with them

    mixer.removeInsert (a, slot);
    mixer.removeSend (a, send);
    mixer.removeChannel (a);
    // The mixer has let go of all three, so what keeps them alive is the plan that the last render
    // used and might use again.
    EXPECT_FALSE (processor.expired());
    EXPECT_FALSE (sendState.expired());
    EXPECT_FALSE (channelState.expired());

    rig.render (64);                        // takes the newest plan, retires the one that used them
    // Taking the newer plan retires the old one but does not delete it. Still being alive here
    // means that rendering did not free anything; that is left to the collect call.
    EXPECT_FALSE (processor.expired());
    rig.engine.planExchange.collect();      // the engine's timer on the message thread
    EXPECT_TRUE (processor.expired());
    EXPECT_TRUE (sendState.expired());
    EXPECT_TRUE (channelState.expired());
}

//======================================================================================================================
TEST (MixerPlanRealtime, EveryFeatureRendersWithoutAllocatingOrLockingAcrossPlanSwaps)
{
    MixerHarness rig (4, 4, 5000);
    auto& mixer = rig.mixer;
    const auto vox = mixer.addChannel (ChannelKind::Input, "Vox");
    const auto synth = mixer.addChannel (ChannelKind::Input, "Synth");
    const auto keyed = mixer.addChannel (ChannelKind::Input, "Keyed");
    const auto fx = mixer.addChannel (ChannelKind::Bus, "Fx");
    const auto group = mixer.addChannel (ChannelKind::Group, "Group");

    mixer.setInput (vox, stereoInput (0));
    mixer.setInput (synth, monoInput (2));
    mixer.setInput (keyed, stereoInput (3));            // second input beyond the device
    mixer.setOutput (vox, toChannel (group));
    mixer.setOutput (fx, toHardware (2));
    // The latencies of 37, 12 and 5 samples differ, so lines are needed before the group, the bus,
    // the sidechain and the master. Of the two aux outputs the second is routed, and the MIDI
    // produced here goes on to Synth.
    addTestInsert (mixer, vox, 0.9f, 37, 2)->midiToProduce = { midi (1, 0x90), midi (2, 0xf8) };
    mixer.findChannel (vox)->inserts[0].auxRoutes.push_back ({ 1, fx });
    addTestInsert (mixer, vox, 1.0f, 12);
    addTestInsert (mixer, keyed, 1.0f, 5);
    addTestInsert (mixer, keyed, 1.0f, 0);
    mixer.setSidechainSource (keyed, mixer.findChannel (keyed)->inserts[1].slot, synth);
    mixer.addSend (vox, fx);
    mixer.addSend (synth, fx);
    mixer.setMidiInput (vox, { true, 0, {} });
    mixer.setMidiInput (synth, { true, 1, vox });
    mixer.findChannel (synth)->midiToOutputs = true;
    mixer.findChannel (keyed)->rt->mute = true;
    mixer.rebuild();

    TestSink sink;
    mixer.findChannel (vox)->rt->recordSink = &sink;

    // The same long sine on all four inputs peaks at 2.5, so even after the 0.9 of the first
    // insert Vox is far above full scale.
    for (auto& channel : rig.device.inputs)
        for (size_t i = 0; i < channel.size(); ++i)
            channel[i] = std::sin ((float) i * 0.01f) * 2.5f;   // loud enough for the limiter and the clip lamps

    // Rolling and recording, so that the record tap writes; MIDI arrives from the on-screen keyboard.
    rig.engine.playRequested = true;
    rig.engine.recordEnabled = true;
    rig.render (5000);   // first use of everything lazily built, outside the measurement
    test::AudioThreadProbe::reset();
    // 2049 leaves a second sub-block of a single sample and 1 is a block of nothing but that,
    // while 5000 needs three sub-blocks.
    const int sizes[] { 5000, 64, 37, 2048, 2049, 1 };

    for (int block = 0; block < 60; ++block)
    {
        // Message thread, between blocks: notes from the keyboard, and every few blocks a new plan with fresh delay
        // lines.
        rig.engine.midiInputHub.keyboardState.noteOn (1 + block % 3, 40 + block, 0.8f);

        if (block % 6 == 3)
        {
            // Each exchange brings a new latency, 15 the first time and 21 the next, so delay
            // lines are rebuilt with other lengths. The insert it replaces is still used by the
            // running plan and must not be freed while that renders.
            mixer.findChannel (vox)->inserts[1].processor = std::make_shared<TestInsert> (1.0f, 12 + block);
            mixer.findChannel (keyed)->rt->mute = ! mixer.findChannel (keyed)->rt->mute.load();
            mixer.findChannel (fx)->rt->gain = 0.1f * (float) (block % 5);
            mixer.rebuild();
        }

        // Opened after the changes, which do allocate, so the counters cover the render call
        // alone.
        const test::AudioThreadProbe::Scope audioThread;
        rig.render (sizes[block % 6]);
    }

    EXPECT_EQ (test::AudioThreadProbe::allocations(), 0);
    EXPECT_EQ (test::AudioThreadProbe::frees(), 0);
    EXPECT_EQ (test::AudioThreadProbe::locks(), 0);
    // The ten exchanges in the loop come on top of what the setup published. The bound makes sure
    // that the zero counts above were taken across real plan swaps.
    EXPECT_GT (rig.plansPublished, 10);
    // Each block gives at least one write, and the sink stops at 64 entries, so 60 is a lower
    // bound that can be met although many more writes were made.
    EXPECT_GE (sink.writes.size(), 60u);
    EXPECT_TRUE (mixer.findChannel (vox)->rt->clip.load());
    EXPECT_LE (mixer.findChannel (mixer.masterId)->rt->meterL.load(), 0.98855299f);   // held by the limiter

    // The sink is destroyed before the harness, because it was declared later, so the channel has
    // to give up its pointer first.
    mixer.findChannel (vox)->rt->recordSink = nullptr;
}

} // namespace mornaly
