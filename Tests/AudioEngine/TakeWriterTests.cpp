/*
 * Pushes a ramp of known numbers through a TakeWriter into an in-memory format writer and compares
 * what arrives, so a lost, repeated or reordered sample shows up at its index. The fixture owns
 * the capture vectors, the failure counter and the time-slice thread, and hands the writer
 * references to them. Until a test starts the thread, pushed samples stay queued, which makes the
 * free space exact. Destroying the writer delivers the remaining samples and closes the capture,
 * so the tests check totals after that.
 */
#include <gtest/gtest.h>

#include "AudioEngine/TakeWriter.h"

#include <chrono>
#include <thread>

namespace mornaly
{
namespace
{
    // A float writer that keeps what it is given, or refuses every write.
    class CapturingWriter final : public juce::AudioFormatWriter
    {
    public:
        // The captured samples and the closed flag live outside this object, because the tests
        // read them after it has been destroyed.
        CapturingWriter (std::vector<float>& leftOut, std::vector<float>& rightOut, bool& closedFlag, bool refuse)
            : juce::AudioFormatWriter (nullptr, "Capture", 48000.0, 2, 32),
              left (leftOut), right (rightOut), closed (closedFlag), refuseWrites (refuse)
        {
            // Makes the int pointers given to write() carry float bits, which is what the cast
            // there relies on.
            usesFloatingPointData = true;
        }

        ~CapturingWriter() override { closed = true; }

        bool write (const int** samples, int numSamples) override
        {
            if (refuseWrites)
                return false;

            const auto** channels = reinterpret_cast<const float**> (samples);
            left.insert (left.end(), channels[0], channels[0] + numSamples);
            right.insert (right.end(), channels[1], channels[1] + numSamples);
            return true;
        }

    private:
        std::vector<float>& left;
        std::vector<float>& right;
        bool& closed;
        bool refuseWrites;
    };

    struct WriterFixture
    {
        explicit WriterFixture (int queueSamples, bool refuse = false)
            : writer (std::make_unique<TakeWriter> (std::make_unique<CapturingWriter> (left, right, closed, refuse),
                                                    thread, queueSamples, failures))
        {
        }

        // Pushes the next n samples of a ramp: left counts up from 1, right is its negative.
        bool pushRamp (int n, int channelCount = 2)
        {
            // Both sides are filled even when channelCount is 1, so reading the second pointer by
            // mistake would give negative samples.
            std::vector<float> l ((size_t) n), r ((size_t) n);

            for (int i = 0; i < n; ++i)
            {
                l[(size_t) i] = (float) (next + i);
                r[(size_t) i] = -(float) (next + i);
            }

            const float* channels[] { l.data(), r.data() };
            const auto accepted = writer->push (channels, channelCount, n);

            // The ramp advances only for an accepted block, so a refused one leaves no gap in the
            // expected sequence.
            if (accepted)
                next += n;

            return accepted;
        }

        // Polls for at most 400 times 5 ms, about two seconds, then compares once more so that a
        // timeout returns false.
        bool waitUntilDrained (int capacity)
        {
            for (int i = 0; i < 400 && writer->getFreeSpace() != capacity; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));

            return writer->getFreeSpace() == capacity;
        }

        // Declared before the writer so that they are destroyed after it: its destruction still
        // writes samples, sets the flag and may count a failure.
        std::vector<float> left, right;
        bool closed = false;
        std::atomic<int32_t> failures { 0 };
        juce::TimeSliceThread thread { "Take writer test" };
        std::unique_ptr<TakeWriter> writer;
        int next = 1;
    };
}

TEST (TakeWriter, TakesWholeBlocksOnlyAndDeliversEverySampleInOrderAcrossTheWrap)
{
    WriterFixture fixture (1000);   // holds 999 samples per channel

    // The thread does not run yet, so nothing is taken out of the queue.
    EXPECT_TRUE (fixture.pushRamp (600));
    EXPECT_EQ (fixture.writer->getFreeSpace(), 399);
    EXPECT_FALSE (fixture.pushRamp (400));             // one sample too many: none of it goes in
    EXPECT_EQ (fixture.writer->getFreeSpace(), 399);
    EXPECT_TRUE (fixture.pushRamp (399));
    EXPECT_FALSE (fixture.pushRamp (1));
    EXPECT_TRUE (fixture.pushRamp (0));                // an empty block is never refused

    fixture.thread.startThread();
    ASSERT_TRUE (fixture.waitUntilDrained (999));
    EXPECT_EQ (fixture.left.size(), 999u);

    // With 999 samples already gone through 1000 slots, 700 more pass the end. Together with the
    // next 250 they make 950, which fits in 999 even if the thread has drained nothing yet.
    EXPECT_TRUE (fixture.pushRamp (700));              // wraps at the end of the queue
    EXPECT_TRUE (fixture.pushRamp (250));
    // The end of the writer must deliver whatever is still queued: 999 + 700 + 250 = 1949 samples.
    fixture.writer.reset();
    EXPECT_TRUE (fixture.closed);

    ASSERT_EQ (fixture.left.size(), 1949u);
    ASSERT_EQ (fixture.right.size(), 1949u);

    for (size_t i = 0; i < fixture.left.size(); ++i)
    {
        ASSERT_EQ (fixture.left[i], (float) (i + 1)) << "sample " << i;
        ASSERT_EQ (fixture.right[i], -(float) (i + 1)) << "sample " << i;
    }

    EXPECT_EQ (fixture.failures.load(), 0);
    fixture.thread.stopThread (1000);
}

TEST (TakeWriter, ASingleChannelFeedsBothSides)
{
    WriterFixture fixture (100);
    EXPECT_TRUE (fixture.pushRamp (10, 1));
    // The thread was never started, so the ten samples can only arrive through the writer's
    // destruction.
    fixture.writer.reset();

    ASSERT_EQ (fixture.right.size(), 10u);
    EXPECT_EQ (fixture.left, fixture.right);
    EXPECT_EQ (fixture.right[9], 10.0f);
}

TEST (TakeWriter, WritesTheFileRefusesAreCounted)
{
    WriterFixture fixture (1000, true);
    EXPECT_TRUE (fixture.pushRamp (300));
    EXPECT_TRUE (fixture.pushRamp (300));

    // One write of the 600 queued samples, refused.
    fixture.writer.reset();
    EXPECT_EQ (fixture.failures.load(), 1);
    EXPECT_TRUE (fixture.closed);
}

} // namespace mornaly
