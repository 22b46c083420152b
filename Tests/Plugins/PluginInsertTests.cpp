/*
 * Checks PluginInsert by feeding it known signals and comparing the result sample by sample, along
 * with its bus ranges, latency, MIDI and transport. Tests of a lone insert set its wishes, prepare
 * it and push a StereoSignal through in blocks; mixer tests put it into a channel's chain and
 * render device blocks. A new latency needs two steps before it can be measured: the real test
 * plug-in takes it while processing a block, and the report then arrives through the message loop,
 * where a mixer rebuilds. The closing tests run prepare against a processing thread and count
 * allocations and locks during processing.
 */
#include <gtest/gtest.h>

#include "AudioEngine/MixerPlan.h"
#include "Plugins/PluginInsert.h"
#include "Support/AudioThreadProbe.h"
#include "Support/FakePluginFormat.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/MixerHarness.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"

#include <cmath>
#include <thread>
#include <vector>

/*  PluginInsert around real VST3 plug-ins loaded from their bundles (the project's test plug-ins and Debian's
    zam-plugins), driven block by block as the render plan drives it and inside a mixer's channels; the cases that no
    real plug-in shows on demand (mono buses, 20 output buses, MIDI at odd positions, huge latencies) around an
    in-process stand-in.
*/
namespace mornaly
{
namespace
{

namespace plugins = test::plugins;

/** A stereo signal long enough for a few blocks, fed through an insert in blocks of chosen lengths. */
struct StereoSignal
{
    explicit StereoSignal (int length) : left ((size_t) length, 0.0f), right ((size_t) length, 0.0f) {}

    /** Runs the whole signal through the insert in place, in blocks of `blockLength` (the last one shorter). */
    void process (PluginInsert& insert, int blockLength, const InsertContext& context = {})
    {
        // With 3000 samples, a blockLength of 2048 gives blocks of 2048 and 952, and 37 gives 81
        // full blocks and a last one of 3.
        for (int start = 0; start < (int) left.size(); start += blockLength)
        {
            const auto n = std::min (blockLength, (int) left.size() - start);
            // The pointers lead straight into left and right, so the insert overwrites the signal.
            // A test that needs the input afterwards has to copy it first.
            float* channels[] { left.data() + start, right.data() + start };
            insert.process (channels, 2, n, context);
        }
    }

    std::vector<float> left, right;
};

// Left and right differ in sign and height by default, so swapped or mixed channels show up in the
// values. The position is not checked and must lie inside the length.
StereoSignal impulseAt (int length, int position, float leftValue = 1.0f, float rightValue = -0.5f)
{
    StereoSignal signal (length);
    signal.left[(size_t) position] = leftValue;
    signal.right[(size_t) position] = rightValue;
    return signal;
}

/** Positions of the samples that are not zero. */
std::vector<int> nonZero (const std::vector<float>& samples)
{
    // The positions come out in ascending order and the comparison with zero is exact. Comparing
    // the result with a one-element vector therefore proves two things: the impulse arrived at
    // that sample, and every other sample is exactly silent.
    std::vector<int> positions;

    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != 0.0f)
            positions.push_back ((int) i);

    return positions;
}

/** Runs a few silent blocks so that a parameter set on the plug-in takes effect, then the latency report's message. */
void settle (PluginInsert& insert)
{
    // The order matters: the block comes first because the plug-in takes its new values while
    // processing, and the message loop runs afterwards to deliver a latency report caused by that
    // block.
    StereoSignal silence (256);
    silence.process (insert, 256);
    test::pumpMessagesFor (50);
}

/** A stand-in plug-in with these buses, every one stereo or every one mono. */
test::FakePluginSpec withBuses (int numInputBuses, int numOutputBuses, bool mono = false, bool refusesSidechain = false)
{
    test::FakePluginSpec spec;
    spec.numInputBuses = numInputBuses;
    spec.numOutputBuses = numOutputBuses;
    spec.monoBuses = mono;
    spec.refusesSidechain = refusesSidechain;
    return spec;
}

/** An insert around an in-process stand-in plug-in, with its wishes set and prepared at 48 kHz. */
struct FakeInsert
{
    // The wishes are set before prepare because prepare turns them into a bus layout; changing one
    // later has no effect on the ranges until prepare runs again.
    explicit FakeInsert (const test::FakePluginSpec& spec, bool sidechainWanted = false, bool auxOutputsWanted = false)
    {
        auto instance = std::make_unique<test::FakePluginInstance> (spec);
        plugin = instance.get();
        juce::PluginDescription description;
        plugin->fillInPluginDescription (description);
        insert = std::make_shared<PluginInsert> (std::move (instance), description);
        insert->sidechainWanted = sidechainWanted;
        insert->auxOutputsWanted = auxOutputsWanted;
        insert->prepare (48000.0);
    }

    // Not owned: valid only as long as the insert below keeps its instance.
    test::FakePluginInstance* plugin = nullptr;
    std::shared_ptr<PluginInsert> insert;
};

// Builds a three-byte message. The low four bits of the status byte are the MIDI channel, so 0x90
// is a note-on for channel 1 and 0x91 one for channel 2; tests use that to tell events apart.
MidiEvent midiEvent (int offset, uint8_t status, uint8_t data1 = 60, uint8_t data2 = 100)
{
    MidiEvent event;
    event.offset = offset;
    event.size = 3;
    event.bytes[0] = status;
    event.bytes[1] = data1;
    event.bytes[2] = data2;
    return event;
}

/** Offset and status byte of every event of a block, for comparing whole blocks. */
std::vector<std::pair<int, int>> offsetsAndStatus (const MidiEventBlock& block)
{
    // Keeps the order of the block, so a comparison also checks how incoming and added events are
    // sorted.
    std::vector<std::pair<int, int>> result;

    for (const auto& event : block)
        result.emplace_back ((int) event.offset, (int) event.bytes[0]);

    return result;
}

/** Places an insert at the end of a channel's chain the way the plug-in host does: a slot from the mixer's counter,
    and latency reports that rebuild the mixer.
*/
SlotId addPluginInsert (Mixer& mixer, ChannelId channel, const std::shared_ptr<PluginInsert>& insert)
{
    // fetch_add hands out the old counter value and moves the counter on, so two inserts never
    // share a slot id. Callers use the returned id to address this insert, for instance when they
    // choose its sidechain source.
    const SlotId slot (mixer.nextSlotId.fetch_add (1));
    mixer.findChannel (channel)->inserts.push_back ({ slot, insert, {}, {} });
    // The callback refers to the mixer without owning it, so the mixer has to outlive any report
    // that may still be delivered.
    insert->onLatencyChanged = [&mixer] { mixer.rebuild(); };
    mixer.updateSoloState();
    // Rebuilding comes after the insert is in the chain, so that the new plan contains it.
    mixer.rebuild();
    return slot;
}

/** Renders `total` samples in device blocks of `blockLength` with one impulse on a hardware input, every other input
    silent, and returns what hardware output 0 received.
*/
std::vector<float> renderImpulse (test::MixerHarness& rig, int input, int impulseAt, float value, int total,
                                  int blockLength = 256)
{
    // Each round renders a full blockLength, so the result is rounded up to whole blocks: a total
    // of 1000 with blocks of 256 returns 1024 samples.
    std::vector<float> received;

    for (int start = 0; start < total; start += blockLength)
    {
        // The inputs keep their contents between blocks, so without this clearing the impulse
        // would sound again in every later block.
        for (auto& channel : rig.device.inputs)
            std::fill (channel.begin(), channel.end(), 0.0f);

        // Position 1000 with blocks of 256 falls into the block that starts at 768, at index 232.
        // A position of -1 matches no block and gives pure silence, which one test uses to fill a
        // delay ring.
        if (impulseAt >= start && impulseAt < start + blockLength)
            rig.device.inputs[(size_t) input][(size_t) (impulseAt - start)] = value;

        rig.render (blockLength);
        received.insert (received.end(), rig.device.outputs[0].begin(),
                         rig.device.outputs[0].begin() + blockLength);
    }

    return received;
}

/** Renders silent blocks and runs the message loop until `done` holds (a plug-in's latency report and the rebuild
    it causes need both).
*/
bool renderUntil (test::MixerHarness& rig, const std::function<bool()>& done)
{
    // Each check renders one silent block before asking `done`, so rendering and message delivery
    // alternate. The result tells whether the condition was met, and callers assert it.
    return test::pumpMessagesUntil ([&]
    {
        for (auto& channel : rig.device.inputs)
            std::fill (channel.begin(), channel.end(), 0.0f);

        rig.render (256);
        return done();
    });
}

} // namespace

//======================================================================================================================
TEST (PluginInsertAudio, TheMainBusCarriesTheChannelPairThroughARealPluginInBlocksOfAnyLength)
{
    auto insert = test::makeTestPluginInsert (plugins::gain);
    ASSERT_NE (insert, nullptr);
    EXPECT_EQ (insert->description.name, juce::String (plugins::gain));
    EXPECT_TRUE (insert->isPrepared());
    EXPECT_EQ (insert->getLatencySamples(), 0);
    // A BusRange is a first channel and a channel count, so { 0, 2 } is the plug-in's channels 0
    // and 1.
    EXPECT_EQ (insert->getMainInput(), (PluginInsert::BusRange { 0, 2 }));
    EXPECT_EQ (insert->getMainOutput(), (PluginInsert::BusRange { 0, 2 }));

    test::setTestPluginGain (*insert->instance, 0.5f);
    // Without this the first block measured below could still run at the old gain.
    settle (*insert);

    // 2048 is the block size the insert prepares its plug-in for, 1 is the shortest block, and 37
    // does not divide the signal evenly, so its last block is shorter than the rest.
    for (const auto blockLength : { 2048, 64, 37, 1 })
    {
        StereoSignal signal (3000);

        for (size_t i = 0; i < signal.left.size(); ++i)
        {
            signal.left[i] = std::sin ((float) i * 0.01f);
            signal.right[i] = 0.25f;
        }

        // process works in place, so the expected values need an untouched copy.
        const auto input = signal;
        signal.process (*insert, blockLength);

        for (size_t i = 0; i < signal.left.size(); ++i)
        {
            ASSERT_FLOAT_EQ (signal.left[i], input.left[i] * 0.5f) << "block " << blockLength << ", sample " << i;
            ASSERT_FLOAT_EQ (signal.right[i], 0.125f) << "block " << blockLength << ", sample " << i;
        }
    }

    // A block longer than the plug-in was prepared for is replaced by silence.
    StereoSignal tooLong (4096);
    // The buffers start full of ones: a block that the insert simply skipped would leave them
    // there and fail the checks for silence below.
    std::fill (tooLong.left.begin(), tooLong.left.end(), 1.0f);
    std::fill (tooLong.right.begin(), tooLong.right.end(), 1.0f);
    tooLong.process (*insert, 4096);
    EXPECT_TRUE (nonZero (tooLong.left).empty());
    EXPECT_TRUE (nonZero (tooLong.right).empty());
}

TEST (PluginInsertLatency, AChangeWhileRunningIsReportedOnceOnTheMessageThreadAndTheSignalFollowsIt)
{
    auto insert = test::makeTestPluginInsert (plugins::gain);
    ASSERT_NE (insert, nullptr);

    int reports = 0;
    bool onMessageThread = true;
    // Counts the reports and remembers whether even one of them came from another thread; the flag
    // can only go from true to false.
    insert->onLatencyChanged = [&]
    {
        ++reports;
        onMessageThread = onMessageThread && juce::MessageManager::existsAndIsCurrentThread();
    };

    test::setTestPluginLatency (*insert->instance, 512);
    StereoSignal silence (256);
    silence.process (*insert, 256);   // the plug-in takes the new latency inside its processing

    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return reports > 0; }));
    // The wait above ends at the first report. Running the loop a little longer gives a second,
    // unwanted report the chance to arrive and be counted.
    test::pumpMessagesFor (50);
    EXPECT_EQ (reports, 1);
    EXPECT_TRUE (onMessageThread);
    EXPECT_EQ (insert->getLatencySamples(), 512);

    // The impulse goes in at 100 and has to come out at 100 + 512 = 612, even though blocks of 64
    // split the delay over many calls.
    auto signal = impulseAt (2048, 100);
    signal.process (*insert, 64);
    EXPECT_EQ (nonZero (signal.left), std::vector<int> { 612 });
    EXPECT_EQ (nonZero (signal.right), std::vector<int> { 612 });

    // A report after the insert is gone reaches nobody.
    test::setTestPluginLatency (*insert->instance, 64);
    silence.process (*insert, 256);
    // The insert goes away after the block that changes the latency but before the message loop
    // runs, so a report still under way finds no insert. The count must stay at 1.
    insert.reset();
    test::pumpMessagesFor (100);
    EXPECT_EQ (reports, 1);
}

TEST (PluginInsertBypass, TheBypassRingKeepsTheReportedLatencyOnBothChannelsAcrossBlocks)
{
    auto insert = test::makeTestPluginInsert (plugins::gain);
    ASSERT_NE (insert, nullptr);
    test::setTestPluginGain (*insert->instance, 0.0f);   // bypassed output must not come from the plug-in
    settle (*insert);

    // Latency 0: the audio passes unchanged.
    insert->bypassed = true;
    auto passed = impulseAt (300, 10);
    passed.process (*insert, 100);
    EXPECT_EQ (nonZero (passed.left), std::vector<int> { 10 });
    EXPECT_FLOAT_EQ (passed.left[10], 1.0f);
    EXPECT_FLOAT_EQ (passed.right[10], -0.5f);

    // The plug-in reports 512: blocks of 100 and 37 form one delay line.
    insert->bypassed = false;
    // Bypass is switched off first because the plug-in has to process a block to take its new
    // latency.
    test::setTestPluginLatency (*insert->instance, 512);
    settle (*insert);
    ASSERT_EQ (insert->getLatencySamples(), 512);
    insert->bypassed = true;

    // The ring's position after the earlier blocks is not assumed to be zero; only the distance
    // moved from here is checked.
    const auto writeBefore = insert->getBypassWritePosition();
    auto first = impulseAt (100, 50);
    first.process (*insert, 100);
    StereoSignal second (37);
    second.process (*insert, 37);
    // The ring has 65536 places, so the position wraps with the mask 65535. The two blocks move it
    // by 100 + 37 = 137.
    EXPECT_EQ (insert->getBypassWritePosition(), (writeBefore + 137) & 65535);
    EXPECT_EQ (insert->getBypassDelay(), 512);

    StereoSignal rest (1000);
    rest.process (*insert, 128);
    // Counted from the start of `first`, the impulse at 50 leaves the ring at 50 + 512 = 562. The
    // two earlier blocks used up 137 samples, so it appears at 425 within `rest`.
    EXPECT_EQ (nonZero (rest.left), std::vector<int> { 50 + 512 - 137 });
    EXPECT_EQ (nonZero (rest.right), std::vector<int> { 50 + 512 - 137 });
    EXPECT_FLOAT_EQ (rest.left[(size_t) (50 + 512 - 137)], 1.0f);
    EXPECT_FLOAT_EQ (rest.right[(size_t) (50 + 512 - 137)], -0.5f);
    // A bypassed plug-in has produced nothing, so there is no aux output to read; a null left
    // pointer says so.
    EXPECT_EQ (insert->getAuxOutput (0).left, nullptr);
}

TEST (PluginInsertBypass, ASecondBypassNeverReplaysAudioOfTheFirst)
{
    auto insert = test::makeTestPluginInsert (plugins::gain);
    ASSERT_NE (insert, nullptr);
    test::setTestPluginLatency (*insert->instance, 512);
    settle (*insert);
    ASSERT_EQ (insert->getLatencySamples(), 512);

    // The first bypass ends 100 samples after an impulse, which is still inside the ring's delay.
    insert->bypassed = true;
    auto first = impulseAt (200, 100);
    first.process (*insert, 200);
    // Only 200 samples have gone in and the delay is 512, so the impulse is still in the ring and
    // the output is silent.
    EXPECT_TRUE (nonZero (first.left).empty());

    insert->bypassed = false;
    StereoSignal processed (256);
    processed.process (*insert, 256);

    // The second bypass starts with silence for the length of the latency (without it the first impulse would come
    // back at sample 412), then delays its own audio.
    insert->bypassed = true;
    auto second = impulseAt (1200, 600);
    second.process (*insert, 64);
    // 600 + 512 = 1112. That it is the only sample that is not zero also shows that nothing of the
    // first impulse returned, at 412 or elsewhere.
    EXPECT_EQ (nonZero (second.left), std::vector<int> { 1112 });
    EXPECT_EQ (nonZero (second.right), std::vector<int> { 1112 });
}

//======================================================================================================================
// Inside a mixer, through real plug-ins.

TEST (PluginInsertMixer, DelayCompensationLinesUpAnImpulseOnParallelPathsBypassedOrNotAndAfterALatencyChange)
{
    test::MixerHarness rig (1, 2);
    auto& mixer = rig.mixer;
    const auto plain = mixer.addChannel (ChannelKind::Input, "Plain");
    const auto late = mixer.addChannel (ChannelKind::Input, "Late");
    // Both channels listen to the same hardware input, so one impulse takes two paths: one without
    // an insert and one through the plug-in.
    mixer.setInput (plain, test::monoInput (0));
    mixer.setInput (late, test::monoInput (0));

    auto insert = test::makeTestPluginInsert (plugins::gain);
    ASSERT_NE (insert, nullptr);
    addPluginInsert (mixer, late, insert);

    // Noted before the latency changes, so that only a plan published because of the change can
    // end the wait below.
    const auto plans = rig.plansPublished;
    test::setTestPluginLatency (*insert->instance, 300);
    // The insert may know its new latency before the mixer has rebuilt. Waiting for both makes
    // sure the measurement runs on a plan that compensates for 300 samples.
    ASSERT_TRUE (renderUntil (rig, [&] { return insert->getLatencySamples() == 300 && rig.plansPublished > plans; }));

    // One impulse through both paths reaches the master as one sample of twice its height, the latency later.
    const auto expectOneArrival = [&] (int latency)
    {
        // Two paths of 0.25 add up to 0.5 only if they meet on the same sample. With the plain
        // path uncompensated there would be two arrivals, such as 1000 and 1300, and the position
        // check would fail. An ASSERT here leaves only the lambda, not the whole test.
        const auto received = renderImpulse (rig, 0, 1000, 0.25f, 4096);
        ASSERT_EQ (nonZero (received), std::vector<int> { 1000 + latency });
        EXPECT_FLOAT_EQ (received[(size_t) (1000 + latency)], 0.5f);
    };

    {
        SCOPED_TRACE ("processing, latency 300");
        expectOneArrival (300);
    }

    {
        SCOPED_TRACE ("bypassed, latency 300");
        insert->bypassed = true;
        // 1024 samples are more than the latency of 300, so the silent stretch at the start of a
        // bypass is over before the impulse is sent.
        renderImpulse (rig, 0, -1, 0.0f, 1024);   // the ring fills with this bypass's own audio first
        expectOneArrival (300);
    }

    {
        SCOPED_TRACE ("processing again, latency changed to 700 while running");
        insert->bypassed = false;
        // A fresh count is needed, as the plans published so far would otherwise satisfy the wait
        // at once.
        const auto before = rig.plansPublished;
        test::setTestPluginLatency (*insert->instance, 700);
        ASSERT_TRUE (renderUntil (rig, [&] { return insert->getLatencySamples() == 700
                                                    && rig.plansPublished > before; }));
        EXPECT_EQ (rig.plansPublished, before + 1);   // one report, one rebuild
        expectOneArrival (700);
    }
}

TEST (PluginInsertMixer, ASidechainSourceChannelChangesTheOutputOfASidechainPlugin)
{
    test::MixerHarness rig (2, 2);
    auto& mixer = rig.mixer;
    const auto keyed = mixer.addChannel (ChannelKind::Input, "Keyed");
    const auto key = mixer.addChannel (ChannelKind::Input, "Key");
    mixer.setInput (keyed, test::monoInput (0));
    mixer.setInput (key, test::monoInput (1));
    // The key channel goes to no output, so its 0.2 can reach the master only by way of the
    // plug-in's sidechain.
    mixer.setOutput (key, test::noOutput());

    auto insert = test::makeTestPluginInsert (plugins::sidechain, 48000.0, true);
    ASSERT_NE (insert, nullptr);
    // The sidechain follows the main pair in the plug-in's channels: main on 0 and 1, sidechain on
    // 2 and 3.
    EXPECT_EQ (insert->getSidechainInput(), (PluginInsert::BusRange { 2, 2 }));
    const auto slot = addPluginInsert (mixer, keyed, insert);

    // The inputs are constant and stay filled across blocks, so the level settles and one sample
    // at the end of the last block is enough to compare.
    std::fill (rig.device.inputs[0].begin(), rig.device.inputs[0].end(), 0.1f);
    std::fill (rig.device.inputs[1].begin(), rig.device.inputs[1].end(), 0.2f);
    const auto masterAfterAFewBlocks = [&]
    {
        for (int block = 0; block < 4; ++block)
            rig.render (256);

        return std::pair { rig.device.outputs[0][255], rig.device.outputs[1][255] };
    };

    // The sidechain bus is enabled but has no source yet, so it must feed silence and leave the
    // main signal at 0.1.
    const auto alone = masterAfterAFewBlocks();
    EXPECT_FLOAT_EQ (alone.first, 0.1f);
    EXPECT_FLOAT_EQ (alone.second, 0.1f);

    ASSERT_TRUE (mixer.setSidechainSource (keyed, slot, key));
    const auto keyedByKey = masterAfterAFewBlocks();
    // The test plug-in adds the key to the main signal: 0.1 + 0.2 = 0.3 on both sides.
    EXPECT_FLOAT_EQ (keyedByKey.first, 0.3f);
    EXPECT_FLOAT_EQ (keyedByKey.second, 0.3f);

    // A plug-in prepared without the sidechain ignores the feed.
    insert->sidechainWanted = false;
    // The wish alone changes nothing; preparing again applies it and switches the second input bus
    // off. The mixer still names a source for this slot, yet the output has to fall back to 0.1.
    insert->prepare (insert->sampleRate);
    EXPECT_EQ (insert->getSidechainInput(), (PluginInsert::BusRange {}));
    EXPECT_FALSE (insert->instance->getBus (true, 1)->isEnabled());
    EXPECT_FLOAT_EQ (masterAfterAFewBlocks().first, 0.1f);
}

TEST (PluginInsertMixer, EngineMidiPlaysAnInstrumentWhoseAuxOutputsArriveInTheChannelsTheyAreRoutedTo)
{
    // Six hardware outputs hold three stereo pairs: the master is read on 0 and 1, the two aux
    // channels on 2 and 3 and on 4 and 5.
    test::MixerHarness rig (0, 6);
    auto& mixer = rig.mixer;
    const auto synth = mixer.addChannel (ChannelKind::Input, "Synth");
    const auto low = mixer.addChannel (ChannelKind::Bus, "Aux 1");
    const auto high = mixer.addChannel (ChannelKind::Bus, "Aux 16");
    mixer.setOutput (low, test::toHardware (2));
    mixer.setOutput (high, test::toHardware (4));
    mixer.setMidiInput (synth, { true, 0, {} });

    auto insert = test::makeTestPluginInsert (plugins::instrument, 48000.0, false, true);
    ASSERT_NE (insert, nullptr);
    EXPECT_EQ (insert->getMainInput(), (PluginInsert::BusRange {}));
    EXPECT_EQ (insert->getAuxCount(), plugins::numAuxOutputs);
    // Aux output n starts at channel 2 + 2 * n, after the main pair: index 0 at channel 2, index
    // 15 at 32.
    EXPECT_EQ (insert->getAuxOutputRange (0), (PluginInsert::BusRange { 2, 2 }));
    EXPECT_EQ (insert->getAuxOutputRange (15), (PluginInsert::BusRange { 32, 2 }));

    addPluginInsert (mixer, synth, insert);
    // The routes are set after addPluginInsert has already rebuilt the mixer, so solo state and
    // plan have to be brought up to date once more, or the routes would not be in the plan.
    mixer.findChannel (synth)->inserts[0].auxRoutes = { { 0, low }, { 15, high } };
    mixer.updateSoloState();
    mixer.rebuild();

    const auto render = [&] { for (int block = 0; block < 3; ++block) rig.render (256); };
    const auto& out = rig.device.outputs;

    render();
    EXPECT_FLOAT_EQ (out[0][100], 0.0f);   // no note held
    // The aux outputs carry a level even while no note is held, each one its own, so a wrong route
    // shows as a wrong number. Route index 0 is level 1 and index 15 is level 16.
    EXPECT_FLOAT_EQ (out[2][100], plugins::auxLevel (1));
    EXPECT_FLOAT_EQ (out[3][100], plugins::auxLevel (1));
    EXPECT_FLOAT_EQ (out[4][100], plugins::auxLevel (16));
    EXPECT_FLOAT_EQ (out[5][100], plugins::auxLevel (16));

    // Notes enter through the engine's keyboard state, so this covers the whole way from the
    // engine's MIDI input to the plug-in, not just a block handed to the insert.
    rig.engine.midiInputHub.keyboardState.noteOn (1, 60, 0.8f);
    render();
    EXPECT_FLOAT_EQ (out[0][100], plugins::instrumentLevel);
    EXPECT_FLOAT_EQ (out[1][100], plugins::instrumentLevel);

    rig.engine.midiInputHub.keyboardState.noteOff (1, 60, 0.0f);
    render();
    EXPECT_FLOAT_EQ (out[0][100], 0.0f);
}

TEST (PluginInsertMixer, AMidiEffectsOutputReachesTheNextInsertAndTheOutputs)
{
    // No harness or device here: the plan is built from the mixer's description and run directly,
    // which allows MIDI at an exact offset and a look at the MIDI output.
    Mixer mixer (nullptr);
    const auto twice = mixer.addChannel (ChannelKind::Input, "Two octaves up");
    const auto played = mixer.addChannel (ChannelKind::Input, "Played");
    mixer.setMidiInput (twice, { true, 0, {} });
    mixer.setMidiInput (played, { true, 0, {} });
    mixer.setOutput (twice, test::noOutput());
    // Only this channel sends its MIDI to the outputs. `played` receives the same note but adds
    // nothing, which is why a single event is expected.
    mixer.findChannel (twice)->midiToOutputs = true;

    // Two transforms in series: the second has to receive the output of the first, or the note
    // would be raised only once.
    for (auto* name : { plugins::midiTransform, plugins::midiTransform })
        addPluginInsert (mixer, twice, test::makeTestPluginInsert (name));

    addPluginInsert (mixer, played, test::makeTestPluginInsert (plugins::midiTransform));
    addPluginInsert (mixer, played, test::makeTestPluginInsert (plugins::instrument));

    MixerPlan plan (mixer.describe());
    test::PlanContext context (0, 2, 512);
    context.midiIn.add (midiEvent (10, 0x90, 60, 100));
    context.run (plan, 256);

    // One event and not two or three: the transposed note takes the place of the incoming one at
    // each step and keeps its offset of 10.
    ASSERT_EQ (context.midiOut.count, 1);
    EXPECT_EQ (context.midiOut.events[0].offset, 10);
    EXPECT_EQ (context.midiOut.events[0].bytes[0], 0x90);
    EXPECT_EQ (context.midiOut.events[0].bytes[1], 60 + 2 * plugins::transposeSemitones);

    // Sample 200 lies well after the note-on at offset 10, so the instrument must be sounding by
    // then.
    EXPECT_FLOAT_EQ (context.outputs[0][200], plugins::instrumentLevel);   // the transposed note sounds
}

TEST (PluginInsertThirdParty, DebiansZamPluginsProcessThroughTheInsertAndKeepTheirLatencyWhenBypassed)
{
    const juce::File folder ("/usr/lib/vst3");
    int examined = 0;

    for (const auto* name : { "ZamCompX2", "ZamComp", "ZaMaximX2", "ZamAutoSat" })
    {
        const auto bundle = folder.getChildFile (juce::String (name) + ".vst3");

        // A bundle that is not installed is passed over; the test is skipped as a whole only if
        // none of the four was found.
        if (! bundle.isDirectory())
            continue;

        SCOPED_TRACE (name);
        ++examined;
        const auto description = test::describePlugin (bundle);
        auto instance = test::createPlugin (description);
        ASSERT_NE (instance, nullptr);
        PluginInsert insert (std::move (instance), description);
        insert.prepare (48000.0);
        ASSERT_TRUE (insert.isPrepared());
        EXPECT_GT (insert.getMainInput().count, 0);
        EXPECT_GT (insert.getMainOutput().count, 0);
        // The insert reports the plug-in's own figure, with a negative one raised to 0.
        EXPECT_EQ (insert.getLatencySamples(), std::max (0, insert.instance->getLatencySamples()));

        StereoSignal signal (48000);

        for (size_t i = 0; i < signal.left.size(); ++i)
            signal.left[i] = signal.right[i] = 0.5f * std::sin ((float) i * 0.05f);

        signal.process (insert, 512);

        for (const auto* side : { &signal.left, &signal.right })   // a mono plug-in's output reaches both sides
        {
            float peak = 0.0f;

            // The samples must be finite as well as loud enough: a NaN would drop out of std::max
            // unnoticed and leave a plausible peak.
            for (auto sample : *side)
            {
                ASSERT_TRUE (std::isfinite (sample));
                peak = std::max (peak, std::abs (sample));
            }

            EXPECT_GT (peak, 0.01f);
        }

        insert.bypassed = true;
        const auto latency = insert.getLatencySamples();
        // More silence than the latency goes through the bypass first, so the ring holds only
        // zeros when the impulse arrives. It must then come out unprocessed, exactly the latency
        // later.
        StereoSignal fill (std::max (latency, 1) + 512);
        fill.process (insert, 512);
        auto impulse = impulseAt (latency + 1024, 100);
        impulse.process (insert, 512);
        EXPECT_EQ (nonZero (impulse.left), std::vector<int> { 100 + latency });
    }

    if (examined == 0)
        GTEST_SKIP() << "no zam-plugins VST3 bundles in " << folder.getFullPathName();
}

//======================================================================================================================
// Around an in-process stand-in.

TEST (PluginInsertBuses, TheLayoutFollowsTheWishesAndTheRangesFollowTheLayout)
{
    using Range = PluginInsert::BusRange;

    struct Case
    {
        const char* name;
        test::FakePluginSpec spec;
        bool sidechainWanted, auxWanted;
        Range mainIn, mainOut, sidechainIn;
        int auxCount;
        Range firstAux, lastAux;
    };

    // Of 20 output buses one is the main bus and 19 remain, of which 16 are taken: the first at
    // channel 2, the last at 2 + 15 * 2 = 32. With three output buses there are two aux outputs,
    // so index 15 is empty. A mono plug-in's sidechain sits directly after its single main
    // channel, at { 1, 1 }. A sidechain that the plug-in refuses leaves the same ranges as one
    // that was never wanted.
    const Case cases[] {
        { "stereo effect",            withBuses (1, 1),              false, false, { 0, 2 }, { 0, 2 }, {},       0, {}, {} },
        { "mono plug-in keeps mono",  withBuses (1, 1, true),        false, false, { 0, 1 }, { 0, 1 }, {},       0, {}, {} },
        { "stereo sidechain wanted",  withBuses (2, 1),              true,  false, { 0, 2 }, { 0, 2 }, { 2, 2 }, 0, {}, {} },
        { "mono sidechain on mono",   withBuses (2, 1, true),        true,  false, { 0, 1 }, { 0, 1 }, { 1, 1 }, 0, {}, {} },
        { "sidechain refused",        withBuses (2, 1, false, true), true,  false, { 0, 2 }, { 0, 2 }, {},       0, {}, {} },
        { "sidechain not wanted",     withBuses (2, 1),              false, false, { 0, 2 }, { 0, 2 }, {},       0, {}, {} },
        { "20 output buses wanted",   withBuses (1, 20),             false, true,  { 0, 2 }, { 0, 2 }, {},      16, { 2, 2 }, { 32, 2 } },
        { "20 output buses unwanted", withBuses (1, 20),             false, false, { 0, 2 }, { 0, 2 }, {},       0, {}, {} },
        { "one output bus wanted",    withBuses (1, 1),              false, true,  { 0, 2 }, { 0, 2 }, {},       0, {}, {} },
        { "instrument without input", withBuses (0, 3),              false, true,  {},       { 0, 2 }, {},       2, { 2, 2 }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FakeInsert fake (c.spec, c.sidechainWanted, c.auxWanted);
        auto& insert = *fake.insert;

        EXPECT_EQ (insert.getMainInput(), c.mainIn);
        EXPECT_EQ (insert.getMainOutput(), c.mainOut);
        EXPECT_EQ (insert.getSidechainInput(), c.sidechainIn);
        EXPECT_EQ (insert.getAuxCount(), c.auxCount);
        EXPECT_EQ (insert.getAuxOutputRange (0), c.firstAux);
        EXPECT_EQ (insert.getAuxOutputRange (15), c.lastAux);
        // The block size is the same for every layout and is the limit beyond which a block is
        // silenced.
        EXPECT_EQ (fake.plugin->preparedBlockSize, 2048);
        EXPECT_EQ (fake.plugin->preparedRates, std::vector<double> { 48000.0 });

        // Buses beyond what is wanted are switched off.
        for (int bus = 1; bus < fake.plugin->getBusCount (false); ++bus)
            EXPECT_EQ (fake.plugin->getBus (false, bus)->isEnabled(), c.auxWanted && bus <= 16) << "output bus " << bus;

        if (fake.plugin->getBusCount (true) > 1)
        {
            // A sidechain bus that is unwanted or refused has to end up with no channels, which is
            // the count of the empty range.
            EXPECT_EQ (fake.plugin->getChannelCountOfBus (true, 1), c.sidechainIn.count);
        }
    }

    // Preparing again releases the plug-in first and takes the new rate; a rate of 0 means 48 kHz.
    FakeInsert fake (withBuses (1, 1));
    fake.insert->prepare (44100.0);
    // One call after two prepares: the first one, in FakeInsert, had nothing to release.
    EXPECT_EQ (fake.plugin->releaseCalls, 1);
    EXPECT_DOUBLE_EQ (fake.insert->sampleRate, 44100.0);
    fake.insert->prepare (0.0);
    EXPECT_DOUBLE_EQ (fake.insert->sampleRate, 48000.0);
    EXPECT_EQ (fake.plugin->preparedRates, (std::vector<double> { 48000.0, 44100.0, 48000.0 }));
}

TEST (PluginInsertBuses, MonoBusesTakeTheAverageAndFeedBothSidesAndMissingBusesGiveSilence)
{
    struct Case
    {
        const char* name;
        test::FakePluginSpec spec;
        float seenFirst, seenSecond;     // what the plug-in finds in its first two channels
        float outLeft, outRight;         // the channel pair after the plug-in doubled its first channel(s)
    };

    // Mono: the average (0.2 + 0.4) / 2 = 0.3 goes in, is doubled, and 0.6 comes back on both
    // sides. Without a main input the plug-in finds silence instead of the channel's audio.
    // Without a main output it still sees 0.2 and 0.4, but the pair ends up silent and does not
    // keep its input.
    const Case cases[] {
        { "stereo",         withBuses (1, 1),       0.2f, 0.4f, 0.4f, 0.8f },
        { "mono",           withBuses (1, 1, true), 0.3f, 0.0f, 0.6f, 0.6f },
        { "no main input",  withBuses (0, 1),       0.0f, 0.0f, 0.0f, 0.0f },
        { "no main output", withBuses (1, 0),       0.2f, 0.4f, 0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FakeInsert fake (c.spec);
        float seen[2] {};
        fake.plugin->onProcess = [&] (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
        {
            // Channel 1 is read in every case, even for the mono plug-in, so this relies on the
            // insert handing over a buffer of at least two channels with silence in the unused
            // one.
            for (int channel = 0; channel < 2; ++channel)
            {
                seen[channel] = buffer.getSample (channel, 5);
                buffer.applyGain (channel, 0, buffer.getNumSamples(), 2.0f);
            }
        };

        StereoSignal signal (64);
        std::fill (signal.left.begin(), signal.left.end(), 0.2f);
        std::fill (signal.right.begin(), signal.right.end(), 0.4f);
        signal.process (*fake.insert, 64);

        EXPECT_FLOAT_EQ (seen[0], c.seenFirst);
        EXPECT_FLOAT_EQ (seen[1], c.seenSecond);
        EXPECT_FLOAT_EQ (signal.left[63], c.outLeft);
        EXPECT_FLOAT_EQ (signal.right[63], c.outRight);
    }
}

TEST (PluginInsertBuses, AuxOutputsAreReadyOnlyAfterAProcessedBlock)
{
    FakeInsert fake (withBuses (1, 3), false, true);
    // Each channel is filled with a tenth of its own number, so a value read back names the
    // channel it came from: 0.4 is channel 4.
    fake.plugin->onProcess = [] (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
    {
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), 0.1f * (float) channel,
                                               buffer.getNumSamples());
    };

    auto& insert = *fake.insert;
    StereoSignal signal (32);
    signal.process (insert, 32);

    // Index 1 is the second aux output. Main takes channels 0 and 1, aux 0 takes 2 and 3, and so
    // aux 1 takes 4 and 5.
    const auto second = insert.getAuxOutput (1);
    ASSERT_NE (second.left, nullptr);
    EXPECT_FLOAT_EQ (second.left[31], 0.4f);    // output bus 2 holds channels 4 and 5
    EXPECT_FLOAT_EQ (second.right[31], 0.5f);
    // Three output buses leave two aux outputs, so index 2 is past the end. An index out of range,
    // negative ones included, gives a null pair.
    EXPECT_EQ (insert.getAuxOutput (2).left, nullptr);
    EXPECT_EQ (insert.getAuxOutput (-1).left, nullptr);

    // Silenced blocks (too long, suspended, never prepared) and bypassed blocks leave no aux output ready.
    StereoSignal tooLong (4096);
    tooLong.process (insert, 4096);
    EXPECT_EQ (insert.getAuxOutput (0).left, nullptr);

    // A normal block makes the aux outputs ready again. The null found after the suspended block
    // is then that block's doing and not left over from the one that was too long.
    signal.process (insert, 32);
    insert.instance->suspendProcessing (true);
    std::fill (signal.left.begin(), signal.left.end(), 1.0f);
    signal.process (insert, 32);
    EXPECT_EQ (insert.getAuxOutput (0).left, nullptr);
    EXPECT_TRUE (nonZero (signal.left).empty());
    insert.instance->suspendProcessing (false);

    // Again a processed block first, so that the bypassed one has something to withdraw.
    signal.process (insert, 32);
    insert.bypassed = true;
    signal.process (insert, 32);
    EXPECT_EQ (insert.getAuxOutput (0).left, nullptr);

    auto unprepared = std::make_unique<test::FakePluginInstance> (withBuses (1, 1));
    // prepare is never called on this insert, so it has no layout to run with and must clear the
    // ones in the buffer.
    PluginInsert neverPrepared (std::move (unprepared), {});
    std::fill (signal.left.begin(), signal.left.end(), 1.0f);
    signal.process (neverPrepared, 32);
    EXPECT_TRUE (nonZero (signal.left).empty());
}

TEST (PluginInsertMidi, TheBlockIsConsumedKeptOrExtendedAsThePluginAcceptsAndProducesMidi)
{
    // What the plug-in claims about MIDI, how many events it should find, and the block the next
    // insert would receive.
    struct Case
    {
        const char* name;
        bool accepts, produces;
        int seenByPlugin;
        std::vector<std::pair<int, int>> after;
    };

    // A plug-in that does not accept MIDI sees none, and the block keeps its events. One that only
    // accepts consumes them, and what it adds itself is dropped. With both, the block becomes what
    // the plug-in leaves in its buffer: this callback removes nothing, so the three events stay,
    // without duplicates. At equal offsets an incoming event comes before an added one, such as
    // 0x91 before 0xb0 at 5.
    const Case cases[] {
        { "neither",        false, false, 0, { { 0, 0x90 }, { 5, 0x91 }, { 9, 0x92 } } },
        { "accepts only",   true,  false, 3, {} },
        { "produces only",  false, true,  0, { { 0, 0x90 }, { 5, 0x91 }, { 5, 0xb0 }, { 9, 0x92 }, { 9, 0xb1 } } },
        { "both",           true,  true,  3, { { 0, 0x90 }, { 5, 0x91 }, { 5, 0xb0 }, { 9, 0x92 }, { 9, 0xb1 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto spec = withBuses (1, 1);
        spec.acceptsMidi = c.accepts;
        spec.producesMidi = c.produces;
        FakeInsert fake (spec);
        // -1 tells a plug-in that was never called from one that was called without events.
        int seen = -1;
        fake.plugin->onProcess = [&] (juce::AudioBuffer<float>&, juce::MidiBuffer& midi)
        {
            seen = midi.getNumEvents();
            // Added whatever the spec says, so the cases that do not produce MIDI show that the
            // insert discards it. The statuses are 0xb0 for channel 1 and 0xb1 for channel 2.
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 1), 5);
            midi.addEvent (juce::MidiMessage::controllerEvent (2, 7, 1), 9);
        };

        MidiEventBlock block;
        block.add (midiEvent (0, 0x90));
        block.add (midiEvent (5, 0x91));
        block.add (midiEvent (9, 0x92));
        InsertContext context;
        context.midi = &block;
        StereoSignal signal (16);
        signal.process (*fake.insert, 16, context);

        EXPECT_EQ (seen, c.seenByPlugin);
        EXPECT_EQ (offsetsAndStatus (block), c.after);
    }
}

TEST (PluginInsertMidi, OutputLandsInsideTheBlockAndOnlyShortMessagesAreCopied)
{
    auto spec = withBuses (1, 1);
    spec.producesMidi = true;
    FakeInsert fake (spec);
    fake.plugin->onProcess = [] (juce::AudioBuffer<float>&, juce::MidiBuffer& midi)
    {
        const juce::uint8 longSysex[] { 0xf0, 0x01, 0x02, 0xf7 };
        const juce::uint8 shortSysex[] { 0xf0, 0x7d, 0xf7 };
        // Offset 110 lies past the end of the 100-sample block and -5, further down, before its
        // start.
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), 100 + 10);
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 1), 3);
        midi.addEvent (longSysex, 4, 3);
        midi.addEvent (shortSysex, 3, 3);
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), -5);
        midi.addEvent (juce::MidiMessage::midiClock(), 50);
    };

    MidiEventBlock block;
    block.add (midiEvent (3, 0xe0));
    InsertContext context;
    context.midi = &block;
    StereoSignal signal (100);
    signal.process (*fake.insert, 100, context);

    // The note-on at -5 moves to 0 and the note-off at 110 to 99, the last sample of the block.
    // Both sysex messages are dropped, even the one whose three bytes would fit. The incoming 0xe0
    // stays ahead of the plug-in's 0xb0 at the same offset.
    const std::vector<std::pair<int, int>> expected { { 0, 0x90 }, { 3, 0xe0 }, { 3, 0xb0 }, { 50, 0xf8 },
                                                      { 99, 0x80 } };
    EXPECT_EQ (offsetsAndStatus (block), expected);
    // The clock message is a single byte, and its size has to survive the copy.
    EXPECT_EQ (block.events[3].size, 1);

    // A full block takes no more.
    MidiEventBlock full;

    // The plug-in never sends status 0xa0, so an event that was overwritten would be noticed
    // below, not just a wrong count.
    for (int i = 0; i < MidiEventBlock::capacity; ++i)
        full.add (midiEvent (i % 100, 0xa0));

    context.midi = &full;
    signal.process (*fake.insert, 100, context);
    EXPECT_EQ (full.count, MidiEventBlock::capacity);

    for (const auto& event : full)
        ASSERT_EQ (event.bytes[0], 0xa0);
}

TEST (PluginInsertPlayHead, ThePluginSeesTheBlocksTransportOnlyWhileItProcesses)
{
    // Transport values given to the insert and what the plug-in should read from them; the last
    // three fields are the expected results.
    struct Case
    {
        const char* name;
        int numerator, denominator;
        double beat;
        bool playing, recording;
        int countIn;
        double lastBarStart;
        bool reportsPlaying, reportsRecording;
    };

    // A 6/8 bar is 6 * 4 / 8 = 3 quarter notes long, so beat 7.5 is in the bar that began at 6.
    // The block has 128 samples: a count-in of 128 covers it all and reports neither playing nor
    // recording, while one of 100 leaves room for both. Recording is reported only together with
    // playing. With a numerator of 0 there is no bar length, and the bar start falls back to 0.
    const Case cases[] {
        { "6/8 at 7.5",                 6, 8, 7.5,  true,  false, 0,   6.0,  true,  false },
        { "4/4 recording",              4, 4, 9.0,  true,  true,  0,   8.0,  true,  true },
        { "all count-in",               4, 4, 0.0,  true,  true,  128, 0.0,  false, false },
        { "partly count-in",            3, 4, 0.0,  true,  true,  100, 0.0,  true,  true },
        { "stopped but recording flag", 4, 4, 5.0,  false, true,  0,   4.0,  false, false },
        { "no metre",                   0, 4, 5.0,  true,  false, 0,   0.0,  true,  false },
    };

    FakeInsert fake (withBuses (1, 1));
    juce::Optional<juce::AudioPlayHead::PositionInfo> seen;
    // The position is read from inside the callback, since the insert offers it only while the
    // plug-in processes.
    fake.plugin->onProcess = [&] (juce::AudioBuffer<float>&, juce::MidiBuffer&)
    {
        seen = fake.plugin->getPlayHead()->getPosition();
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TransportInfo transport;
        transport.sampleRate = 48000.0;
        transport.numSamples = 128;
        transport.tempo = 96.0;
        transport.numerator = c.numerator;
        transport.denominator = c.denominator;
        transport.playing = c.playing;
        transport.recording = c.recording;
        transport.samplePosition = 96000;
        transport.beatStart = c.beat;
        transport.countInSamples = c.countIn;
        InsertContext context;
        context.transport = &transport;

        StereoSignal signal (128);
        signal.process (*fake.insert, 128, context);

        ASSERT_TRUE (seen.hasValue());
        EXPECT_EQ (seen->getTimeSignature()->numerator, c.numerator);
        EXPECT_EQ (seen->getTimeSignature()->denominator, c.denominator);
        EXPECT_EQ (*seen->getTimeInSamples(), 96000);
        // 96000 samples at 48 kHz are 2 seconds.
        EXPECT_DOUBLE_EQ (*seen->getTimeInSeconds(), 2.0);
        EXPECT_DOUBLE_EQ (*seen->getBpm(), 96.0);
        EXPECT_DOUBLE_EQ (*seen->getPpqPosition(), c.beat);
        EXPECT_DOUBLE_EQ (*seen->getPpqPositionOfLastBarStart(), c.lastBarStart);
        EXPECT_EQ (seen->getIsPlaying(), c.reportsPlaying);
        EXPECT_EQ (seen->getIsRecording(), c.reportsRecording);
        // The insert leaves values it has no source for unset, so the plug-in does not mistake a
        // default for real information.
        EXPECT_FALSE (seen->getBarCount().hasValue());
        EXPECT_FALSE (seen->getLoopPoints().hasValue());
        EXPECT_FALSE (seen->getHostTimeNs().hasValue());
    }

    EXPECT_FALSE (fake.insert->getPosition().hasValue());   // outside processing

    StereoSignal signal (16);
    signal.process (*fake.insert, 16, InsertContext {});      // a block without a transport
    // `seen` still held the last case's position, so being empty now shows that the plug-in asked
    // again and got no position.
    EXPECT_FALSE (seen.hasValue());
}

TEST (PluginInsertLatency, ReportsFromAnyThreadAreClampedAndTheBypassDelayStopsAt32768)
{
    FakeInsert fake (withBuses (1, 1));
    auto& insert = *fake.insert;
    // Atomic because these tests of reports allow for a callback on the wrong thread, which is
    // exactly what the flag is there to catch.
    std::atomic<int> reports { 0 };
    std::atomic<bool> onMessageThread { true };
    insert.onLatencyChanged = [&]
    {
        ++reports;
        onMessageThread = onMessageThread && juce::MessageManager::existsAndIsCurrentThread();
    };

    std::thread pluginThread ([&] { fake.plugin->setLatencySamples (40000); });
    pluginThread.join();
    // The new figure can be read as soon as the setting thread has finished, before the message
    // loop has run; only the callback waits for the message thread.
    EXPECT_EQ (insert.getLatencySamples(), 40000);
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return reports.load() == 1; }));
    EXPECT_TRUE (onMessageThread.load());

    insert.bypassed = true;
    auto signal = impulseAt (40000, 10);
    signal.process (insert, 2048);
    // The reported latency stays at 40000, but the bypass delay is held at 32768. The impulse at
    // 10 therefore appears at 32778 and not at 40010, which would lie outside the signal.
    EXPECT_EQ (insert.getBypassDelay(), 32768);
    EXPECT_EQ (nonZero (signal.left), std::vector<int> { 10 + 32768 });

    // A negative report counts as 0; a report of the same figure again tells nobody.
    fake.plugin->setLatencySamples (-7);
    EXPECT_EQ (insert.getLatencySamples(), 0);
    fake.plugin->setLatencySamples (3);
    fake.plugin->setLatencySamples (3);
    test::pumpMessagesFor (50);
    // Three reports in total: 40000, then 0 for the -7, then 3. The last two were made before the
    // loop ran and still count separately; the repeated 3 adds none.
    EXPECT_EQ (reports.load(), 3);

    // Preparing takes the plug-in's figure.
    fake.plugin->setLatencySamples (64);
    test::pumpMessagesFor (20);
    insert.prepare (48000.0);
    EXPECT_EQ (insert.getLatencySamples(), 64);
}

//======================================================================================================================
// The audio thread.

TEST (PluginInsertRealtime, PreparingWhileTheAudioThreadProcessesGivesSilenceOrTheSignalNeverAnythingElse)
{
    // 17 stereo output buses make 34 channels when the aux outputs are wanted, and 2 when they are
    // not.
    FakeInsert fake (withBuses (1, 17));
    auto& insert = *fake.insert;
    std::atomic<bool> running { true };
    std::atomic<int> processedBlocks { 0 };
    // Plain integers are enough: the audio thread alone writes them, and they are read after join.
    // processedBlocks is atomic because this thread polls it while the other still runs.
    int silentBlocks = 0, wrongBlocks = 0;

    std::thread audioThread ([&]
    {
        StereoSignal signal (64);

        while (running.load())
        {
            // Filled anew for each block, because process overwrites the signal and a silenced
            // block would otherwise feed silence into the next.
            std::fill (signal.left.begin(), signal.left.end(), 0.25f);
            std::fill (signal.right.begin(), signal.right.end(), -0.25f);
            signal.process (insert, 64);

            const auto passed = signal.left[0] == 0.25f && signal.right[63] == -0.25f;
            const auto silent = nonZero (signal.left).empty() && nonZero (signal.right).empty();
            if (passed)
                ++processedBlocks;
            else
                ++(silent ? silentBlocks : wrongBlocks);
        }
    });

    // Each prepare switches the aux outputs, so the plug-in's buffer changes between 2 and 34 channels.
    for (int i = 0; i < 300; ++i)
    {
        // Layout and rate change at different intervals, every second and every third round, so
        // six rounds go through each combination of the two.
        insert.auxOutputsWanted = i % 2 == 0;
        insert.prepare (i % 3 == 0 ? 44100.0 : 48000.0);
    }

    // On a loaded machine the audio thread may have met only preparing: once preparing is over, it gets through.
    for (int waited = 0; processedBlocks.load() == 0 && waited < 10000; ++waited)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    running = false;
    // The join has to come before the plain counters are read.
    audioThread.join();

    EXPECT_EQ (wrongBlocks, 0);
    EXPECT_GT (processedBlocks.load(), 0);
    // A silenced block must not have reached the plug-in, so its calls match the blocks that
    // passed exactly.
    EXPECT_EQ (fake.plugin->processCalls, processedBlocks.load());
}


TEST (PluginInsertRealtime, TheInsertsOwnWorkTakesOnlyThePluginsLockAndNeverAllocates)
{
    // Everything the insert can handle is switched on at once: sidechain, 16 aux outputs, and MIDI
    // in both directions.
    auto spec = withBuses (2, 17);
    spec.acceptsMidi = spec.producesMidi = true;
    FakeInsert fake (spec, true, true);
    fake.plugin->onProcess = [] (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
    {
        buffer.applyGain (0.5f);
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 1), 0);
    };

    ASSERT_GE (fake.plugin->getTotalNumOutputChannels(), 34);   // more channels than a referring buffer holds inline

    // As long as the largest block, since the insert reads the key for the full length of each
    // block.
    std::vector<float> keyLeft (2048, 0.1f), keyRight (2048, 0.1f);
    const ChannelPair key { keyLeft.data(), keyRight.data() };
    TransportInfo transport;
    MidiEventBlock block;
    InsertContext context;
    context.transport = &transport;
    context.sidechain = &key;
    context.midi = &block;
    StereoSignal signal (2048);

    // Buffers that grow on first use do so here, at the full block size, so the measurement sees
    // only the steady state.
    signal.process (*fake.insert, 2048, context);   // first use outside the measurement
    test::AudioThreadProbe::reset();
    int processed = 0;

    {
        const test::AudioThreadProbe::Scope audioThread;

        for (const auto n : { 2048, 64, 1, 2047, 37 })
        {
            // The block is not emptied between rounds, so its events pile up. Offsets run up to
            // 19, which for the block of one sample lies beyond its end.
            for (int i = 0; i < 20; ++i)
                block.add (midiEvent (i, 0x90));

            float* channels[] { signal.left.data(), signal.right.data() };
            fake.insert->process (channels, 2, n, context);
            ++processed;
        }

        // From here on the plug-in is not called, so these blocks are left out of `processed`.
        fake.insert->bypassed = true;

        for (const auto n : { 2048, 100, 37 })
        {
            float* channels[] { signal.left.data(), signal.right.data() };
            fake.insert->process (channels, 2, n, context);
        }
    }

    EXPECT_EQ (test::AudioThreadProbe::allocations(), 0);
    EXPECT_EQ (test::AudioThreadProbe::frees(), 0);
    // Equality also shows that the three bypassed blocks took no lock at all.
    EXPECT_EQ (test::AudioThreadProbe::locks(), processed);   // the plug-in's processing lock, once per block
    // The extra call is the one made before the probe was reset.
    EXPECT_EQ (fake.plugin->processCalls, processed + 1);
}

TEST (PluginInsertRealtime, RealPluginsInAMixerRenderWithoutAllocatingOnTheAudioThread)
{
    // Plug-ins built with JUCE 7.0.5 allocate inside their own VST3 wrapper on every block: a channel map for each
    // audio input bus, and a channel list when they have more than 31 channels (the instrument with its aux outputs).
    // So the effects here are Debian's zam-plugins, and the project's instrument (no audio input) runs without its aux
    // outputs; the insert's own handling of 34 channels is measured around the in-process stand-in above.
    const juce::File folder ("/usr/lib/vst3");
    const auto compressor = folder.getChildFile ("ZamCompX2.vst3");
    const auto limiter = folder.getChildFile ("ZaMaximX2.vst3");

    // Both plug-ins are needed, so a single absent bundle skips the test.
    if (! compressor.isDirectory() || ! limiter.isDirectory())
        GTEST_SKIP() << "zam-plugins' VST3 bundles are not installed";

    // Sets the wish before preparing, in the same order as FakeInsert, because prepare is what
    // applies it.
    const auto makeInsert = [] (const juce::File& bundle, bool sidechainWanted)
    {
        const auto description = test::describePlugin (bundle);
        auto insert = std::make_shared<PluginInsert> (test::createPlugin (description), description);
        insert->sidechainWanted = sidechainWanted;
        insert->prepare (48000.0);
        return insert;
    };

    test::MixerHarness rig (2, 4, 2048);
    auto& mixer = rig.mixer;
    const auto keyed = mixer.addChannel (ChannelKind::Input, "Keyed");
    const auto synth = mixer.addChannel (ChannelKind::Input, "Synth");
    mixer.setInput (keyed, test::stereoInput (0));
    mixer.setMidiInput (synth, { true, 0, {} });

    auto maximiser = makeInsert (limiter, false);
    addPluginInsert (mixer, keyed, maximiser);
    const auto keyedSlot = addPluginInsert (mixer, keyed, makeInsert (compressor, true));
    auto instrument = test::makeTestPluginInsert (plugins::instrument);
    ASSERT_NE (instrument, nullptr);
    addPluginInsert (mixer, synth, instrument);
    // The synth channel keys the compressor, so the sidechain path between two channels is part of
    // what is measured.
    ASSERT_TRUE (mixer.setSidechainSource (keyed, keyedSlot, synth));
    EXPECT_GT (mixer.compensatedLatency, 0);   // the maximiser looks ahead

    // The harness inputs are filled once and stay in place, so every block that follows carries
    // audio through the chain.
    for (auto& channel : rig.device.inputs)
        for (size_t i = 0; i < channel.size(); ++i)
            channel[i] = 0.3f * std::sin ((float) i * 0.02f);

    // First use of everything outside the measurement, MIDI included: JUCE's VST3 hosting grows its event lists then.
    for (int block = 0; block < 4; ++block)
    {
        // A note-on and a release in separate blocks let both kinds of event pass through the
        // plug-in hosting before the measurement.
        rig.engine.midiInputHub.keyboardState.noteOn (1, 40 + block, 0.8f);
        rig.render (2048);
        rig.engine.midiInputHub.keyboardState.allNotesOff (1);
        rig.render (2048);
    }

    test::AudioThreadProbe::reset();
    // From one sample up to the harness's full 2048, in an order that follows large blocks with
    // small ones and the reverse.
    const int sizes[] { 256, 64, 2048, 37, 1, 512 };

    for (int block = 0; block < 60; ++block)
    {
        rig.engine.midiInputHub.keyboardState.noteOn (1, 40 + block % 20, 0.8f);

        // True for blocks 3, 10, 17 and so on to 59. Since 7 and 6 have no common factor, the
        // bypass switches on a different block size each time until all six have had a turn.
        if (block % 7 == 3)
        {
            maximiser->bypassed = ! maximiser->bypassed.load();
            rig.engine.midiInputHub.keyboardState.allNotesOff (1);
        }

        // The scope opens after the notes and the bypass switch, so the work of this thread's MIDI
        // calls is not counted, and it closes at the end of each round.
        const test::AudioThreadProbe::Scope audioThread;
        rig.render (sizes[block % 6]);
    }

    // The locks the probe sees are the plug-ins' processing locks and the ones JUCE's VST3 hosting takes, uncontended,
    // around its MIDI event lists inside processBlock.
    EXPECT_EQ (test::AudioThreadProbe::allocations(), 0);
    EXPECT_EQ (test::AudioThreadProbe::frees(), 0);
    // A count above zero also confirms that the probe was watching; otherwise the two zeros above
    // would prove nothing.
    EXPECT_GT (test::AudioThreadProbe::locks(), 0);
}

} // namespace mornaly
