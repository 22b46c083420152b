#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>
#include <vector>

namespace mornaly
{

/*  Carries one recorded track from the audio thread to its file: a fixed two-channel queue that the audio thread
    fills, emptied into an audio format writer by a time-slice thread. The audio thread never wakes that thread,
    because waking a juce::Thread takes a mutex; the writer looks at its queue every few milliseconds instead, which
    a queue of seconds easily absorbs.

    Audio thread:   push(), which never blocks, allocates or locks.
    Writer thread:  the time slices, which write whatever is queued.
    Message thread: construction, close() and destruction; either of the last two writes out what is still queued and
                    closes the file.
*/
class TakeWriter final : private juce::TimeSliceClient
{
public:
    static constexpr int numChannels = 2;
    static constexpr int pollIntervalMs = 5;

    /** Takes the writer (and with it its stream) and starts being served by `thread`. The queue holds
        queueSamples - 1 samples per channel. Every write to the file that fails adds 1 to failedWrites, which must
        outlive this object.
    */
    TakeWriter (std::unique_ptr<juce::AudioFormatWriter> writer, juce::TimeSliceThread& thread, int queueSamples,
                std::atomic<int32_t>& failedWrites);

    ~TakeWriter() override;

    /** Writes out what is queued and closes the file. The queue stays, so that a push the audio thread is still in
        the middle of lands in memory that is still there; nothing empties it any more. Later calls do nothing.
    */
    void close();

    /** Audio thread: queues numSamples of each channel (a single channel feeds both sides), all of them or none.
        Returns false, queueing nothing, when they do not fit.
    */
    bool push (const float* const* channels, int channelCount, int numSamples) noexcept;

    /** Samples per channel that push() can still take. */
    int getFreeSpace() const noexcept { return fifo.getFreeSpace(); }

private:
    int useTimeSlice() override;

    /** Writes everything queued; returns false when nothing was. */
    bool writeQueued();

    juce::AbstractFifo fifo;
    std::vector<float> storage;
    float* queue[numChannels] {};
    juce::TimeSliceThread& thread;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    std::atomic<int32_t>& failures;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TakeWriter)
};

} // namespace mornaly
