/*
 * Moves recorded samples through a ring buffer: push() copies them in, and a time slice passes
 * them to the format writer. The two sides share only the fifo's positions, which each advances
 * after its copying or writing is done. close() first ends the slices, then drains the rest on its
 * own thread.
 */
#include "TakeWriter.h"

#include <algorithm>

namespace mornaly
{

TakeWriter::TakeWriter (std::unique_ptr<juce::AudioFormatWriter> formatWriter, juce::TimeSliceThread& sliceThread,
                        int queueSamples, std::atomic<int32_t>& failedWrites)
    : fifo (juce::jmax (2, queueSamples)),
      storage ((size_t) fifo.getTotalSize() * numChannels, 0.0f),
      thread (sliceThread),
      writer (std::move (formatWriter)),
      failures (failedWrites)
{
    for (int c = 0; c < numChannels; ++c)
        queue[c] = storage.data() + (size_t) c * (size_t) fifo.getTotalSize();

    // Registered last, because a slice may run at once and needs the queue pointers and the
    // writer.
    thread.addTimeSliceClient (this);
}

TakeWriter::~TakeWriter()
{
    close();
}

void TakeWriter::close()
{
    if (writer == nullptr)
        return;

    // Once removed, no time slice runs or will run, so what is left can be written here.
    thread.removeTimeSliceClient (this);

    while (writeQueued())
    {}

    writer.reset();
}

bool TakeWriter::push (const float* const* channels, int channelCount, int numSamples) noexcept
{
    if (numSamples <= 0)
        return true;

    if (channels == nullptr || channelCount <= 0)
        return false;

    int start1, size1, start2, size2;
    fifo.prepareToWrite (numSamples, start1, size1, start2, size2);

    // Leaving before finishedWrite() keeps the write position, so nothing is queued.
    if (size1 + size2 < numSamples)
        return false;

    for (int c = 0; c < numChannels; ++c)
    {
        // With one channel, both c = 0 and c = 1 pick channels[0].
        const auto* source = channels[juce::jmin (c, channelCount - 1)];
        std::copy (source, source + size1, queue[c] + start1);
        std::copy (source + size1, source + size1 + size2, queue[c] + start2);
    }

    fifo.finishedWrite (size1 + size2);
    return true;
}

int TakeWriter::useTimeSlice()
{
    return writeQueued() ? 0 : pollIntervalMs;
}

bool TakeWriter::writeQueued()
{
    int start1, size1, start2, size2;
    fifo.prepareToRead (fifo.getNumReady(), start1, size1, start2, size2);

    if (size1 + size2 <= 0)
        return false;

    const auto writeRange = [this] (int start, int size)
    {
        if (size <= 0)
            return;

        const float* channels[numChannels + 1] { queue[0] + start, queue[1] + start, nullptr };

        if (! writer->writeFromFloatArrays (channels, numChannels, size))
            failures.fetch_add (1, std::memory_order_relaxed);
    };

    writeRange (start1, size1);
    writeRange (start2, size2);
    // Samples whose write failed are consumed too, not retried; a wrapped read can count two
    // failures.
    fifo.finishedRead (size1 + size2);
    return true;
}

} // namespace mornaly
