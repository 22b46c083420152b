#include <gtest/gtest.h>

#include "Plugins/PluginInsert.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"

#include <cmath>
#include <vector>

/*  PluginInsert around real VST3 plug-ins loaded from their bundles (the project's test plug-ins), driven block by
    block as the render plan drives it.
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
        for (int start = 0; start < (int) left.size(); start += blockLength)
        {
            const auto n = std::min (blockLength, (int) left.size() - start);
            float* channels[] { left.data() + start, right.data() + start };
            insert.process (channels, 2, n, context);
        }
    }

    std::vector<float> left, right;
};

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
    std::vector<int> positions;

    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != 0.0f)
            positions.push_back ((int) i);

    return positions;
}

/** Runs a few silent blocks so that a parameter set on the plug-in takes effect, then the latency report's message. */
void settle (PluginInsert& insert)
{
    StereoSignal silence (256);
    silence.process (insert, 256);
    test::pumpMessagesFor (50);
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
    EXPECT_EQ (insert->getMainInput(), (PluginInsert::BusRange { 0, 2 }));
    EXPECT_EQ (insert->getMainOutput(), (PluginInsert::BusRange { 0, 2 }));

    test::setTestPluginGain (*insert->instance, 0.5f);
    settle (*insert);

    for (const auto blockLength : { 2048, 64, 37, 1 })
    {
        StereoSignal signal (3000);

        for (size_t i = 0; i < signal.left.size(); ++i)
        {
            signal.left[i] = std::sin ((float) i * 0.01f);
            signal.right[i] = 0.25f;
        }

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
    insert->onLatencyChanged = [&]
    {
        ++reports;
        onMessageThread = onMessageThread && juce::MessageManager::existsAndIsCurrentThread();
    };

    test::setTestPluginLatency (*insert->instance, 512);
    StereoSignal silence (256);
    silence.process (*insert, 256);   // the plug-in takes the new latency inside its processing

    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return reports > 0; }));
    test::pumpMessagesFor (50);
    EXPECT_EQ (reports, 1);
    EXPECT_TRUE (onMessageThread);
    EXPECT_EQ (insert->getLatencySamples(), 512);

    auto signal = impulseAt (2048, 100);
    signal.process (*insert, 64);
    EXPECT_EQ (nonZero (signal.left), std::vector<int> { 612 });
    EXPECT_EQ (nonZero (signal.right), std::vector<int> { 612 });

    // A report after the insert is gone reaches nobody.
    test::setTestPluginLatency (*insert->instance, 64);
    silence.process (*insert, 256);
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
    test::setTestPluginLatency (*insert->instance, 512);
    settle (*insert);
    ASSERT_EQ (insert->getLatencySamples(), 512);
    insert->bypassed = true;

    const auto writeBefore = insert->getBypassWritePosition();
    auto first = impulseAt (100, 50);
    first.process (*insert, 100);
    StereoSignal second (37);
    second.process (*insert, 37);
    EXPECT_EQ (insert->getBypassWritePosition(), (writeBefore + 137) & 65535);
    EXPECT_EQ (insert->getBypassDelay(), 512);

    StereoSignal rest (1000);
    rest.process (*insert, 128);
    EXPECT_EQ (nonZero (rest.left), std::vector<int> { 50 + 512 - 137 });
    EXPECT_EQ (nonZero (rest.right), std::vector<int> { 50 + 512 - 137 });
    EXPECT_FLOAT_EQ (rest.left[(size_t) (50 + 512 - 137)], 1.0f);
    EXPECT_FLOAT_EQ (rest.right[(size_t) (50 + 512 - 137)], -0.5f);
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
    EXPECT_TRUE (nonZero (first.left).empty());

    insert->bypassed = false;
    StereoSignal processed (256);
    processed.process (*insert, 256);

    // The second bypass starts with silence for the length of the latency (without it the first impulse would come
    // back at sample 412), then delays its own audio.
    insert->bypassed = true;
    auto second = impulseAt (1200, 600);
    second.process (*insert, 64);
    EXPECT_EQ (nonZero (second.left), std::vector<int> { 1112 });
    EXPECT_EQ (nonZero (second.right), std::vector<int> { 1112 });
}

} // namespace mornaly
