#pragma once

#include <cstdint>

namespace mornaly
{

/*  The transport snapshot of one audio block, built on the audio thread's stack before the plan runs and valid only
    for that block. Positions count quarter notes; one beat of the metre lasts 4 / denominator quarter notes.
*/
struct TransportInfo
{
    double sampleRate = 44100.0;    // 44100 when the engine knows no positive rate
    int32_t numSamples = 0;
    double tempo = 120.0;
    int32_t numerator = 4;
    int32_t denominator = 4;

    bool playing = false;           // the transport runs in this block (count-in included)
    bool recording = false;         // the global record switch was on at the start of the block
    bool started = false;
    bool stopped = false;
    bool jumped = false;            // a locate, or a large Link correction

    int64_t samplePosition = 0;     // where the block's rolling part begins
    double beatStart = 0.0;         // beat where the block's rolling part begins
    double beatEnd = 0.0;           // beat at the end of the block (beatStart when not playing)
    double beatsPerSample = 0.0;

    int32_t countInSamples = 0;     // leading samples of the block that belong to the count-in
    double countInStartBeat = 0.0;  // negative number of count-in beats still to go at the block start
    double countInEndBeat = 0.0;    // the same after this block's count-in samples

    int32_t recordStart = 0;        // first recorded sample of the block
    int32_t recordEnd = 0;          // one past the last; both 0 when nothing is recorded
};

} // namespace mornaly
