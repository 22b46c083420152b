#pragma once

#include <cstdint>

namespace mornaly
{

/*  Receives one channel's post-fader audio on the audio thread, for the part of each block inside the record window.
    Owned by the recorder and lent to a channel; write() must never block.
*/
class RecordSink
{
public:
    virtual ~RecordSink() = default;

    virtual void write (const float* const* channels, int32_t numChannels, int32_t numSamples) = 0;
};

} // namespace mornaly
