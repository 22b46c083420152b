// The engine's stages that keep time with the outside world: following an incoming MIDI clock (stage 5), the MIDI
// learn feed (stage 6), Link (stage 7) and sending MIDI clock (stage 11, before the MIDI output hand-off).

#include "AudioEngine.h"

#include <cmath>

namespace mornaly
{

namespace
{
    constexpr uint8_t clockTick = 0xf8, clockStart = 0xfa, clockContinue = 0xfb, clockStop = 0xfc;
    constexpr double ticksPerBeat = 24.0;
    constexpr int intervalsToAdopt = 6;
    constexpr double lostAfterSeconds = 2.0;
    constexpr double minTempo = 20.0, maxTempo = 999.0;
    constexpr double beatTolerance = 0.000000001;

    // A tick that lies on a sample start must go out on that sample, even when the running beat position carries
    // rounding error: truncated, a hair early would be one sample early, and a tick on the first sample of the next
    // block would land on the last sample of this one.
    constexpr double sampleTolerance = 0.000001;

    MidiEvent realTimeMessage (uint8_t status, int offset) noexcept
    {
        MidiEvent event;
        event.offset = offset;
        event.size = 1;
        event.bytes[0] = status;
        return event;
    }
}

//======================================================================================================================
void AudioEngine::followIncomingClock (int numSamples) noexcept
{
    const auto following = followMidiClock.load();

    for (const auto& event : midiInputBlock)
    {
        switch (event.bytes[0])
        {
            case clockTick:
            {
                const auto position = clockSampleCounter + event.offset;

                if (haveTick && position > lastTickPosition)
                {
                    clockIntervals[clockIntervalIndex] = (double) (position - lastTickPosition);
                    clockIntervalIndex = (clockIntervalIndex + 1) % clockIntervalSlots;
                    clockIntervalCount = juce::jmin (clockIntervalCount + 1, clockIntervalSlots);

                    auto sum = 0.0;

                    for (int i = 0; i < clockIntervalCount; ++i)
                        sum += clockIntervals[i];

                    const auto bpm = 60.0 * sampleRate * clockIntervalCount / (ticksPerBeat * sum);
                    externalClockBpm.store (bpm, std::memory_order_relaxed);

                    // A handful of intervals first, so that a clock that is just starting cannot throw the tempo about.
                    if (following && clockIntervalCount >= intervalsToAdopt && bpm >= minTempo && bpm <= maxTempo)
                        tempo = juce::jlimit (minTempo, maxTempo, std::round (bpm * 10.0) / 10.0);
                }

                lastTickPosition = position;
                haveTick = true;
                break;
            }

            case clockStart:
                if (following)
                {
                    locateTarget = 0.0;
                    locateRequested = true;
                    playRequested = true;
                }
                break;

            case clockContinue:
                if (following)
                    playRequested = true;
                break;

            case clockStop:
                if (following)
                    playRequested = false;
                break;

            default:
                break;
        }
    }

    clockSampleCounter += numSamples;

    if (haveTick && (double) (clockSampleCounter - lastTickPosition) > lostAfterSeconds * sampleRate)
    {
        haveTick = false;
        clockIntervalCount = 0;
        clockIntervalIndex = 0;
        externalClockBpm.store (0.0, std::memory_order_relaxed);
    }
}

void AudioEngine::feedMidiLearn() noexcept
{
    for (const auto& event : midiInputBlock)
    {
        const auto kind = event.bytes[0] & 0xf0;

        if (kind == 0x80 || kind == 0x90 || kind == 0xb0)
            learnRing.push (event);
    }
}

void AudioEngine::synchroniseLink() noexcept
{
    LinkSync::Transport transport { tempo, playRequested, numerator.load(), denominator.load(), transportPlaying,
                                    beatPosition, samplePosition, beatsPerSample, jumpPending };

    linkSync.processBlock (transport, sampleRate, outputLatencySamples);
}

//======================================================================================================================
void AudioEngine::produceMidiClock (const TransportInfo& transport, int numSamples) noexcept
{
    if (midiOutputHub.openOutputCount.load (std::memory_order_relaxed) <= 0 || ! sendMidiClock.load())
    {
        // Whoever listens next must hear Start or Continue before the ticks.
        clockOutRunning = false;
        return;
    }

    if (transport.stopped && clockOutRunning)
    {
        midiOutputBlock.add (realTimeMessage (clockStop, 0));
        clockOutRunning = false;
    }

    const auto rollingStart = transport.countInSamples;   // no clock during the count-in
    const auto bps = transport.beatsPerSample;

    if (! transport.playing || rollingStart >= numSamples || bps <= 0.0)
        return;

    if (clockOutRunning && transport.jumped)
    {
        midiOutputBlock.add (realTimeMessage (clockStop, rollingStart));
        clockOutRunning = false;
    }

    if (! clockOutRunning)
    {
        // No song position is sent, so anything but the very start continues from wherever the receiver is.
        midiOutputBlock.add (realTimeMessage (transport.beatStart < beatTolerance ? clockStart : clockContinue,
                                              rollingStart));
        nextClockTick = (int64_t) std::ceil (transport.beatStart * ticksPerBeat - beatTolerance);
        clockOutRunning = true;
    }

    while ((double) nextClockTick / ticksPerBeat < transport.beatEnd - beatTolerance
           && midiOutputBlock.count < MidiEventBlock::capacity)
    {
        const auto distance = (int64_t) (((double) nextClockTick / ticksPerBeat - transport.beatStart) / bps
                                         + sampleTolerance);
        const auto offset = distance <= 0 ? rollingStart
                                          : (int) juce::jmin ((int64_t) rollingStart + distance, (int64_t) numSamples - 1);
        midiOutputBlock.add (realTimeMessage (clockTick, offset));
        ++nextClockTick;
    }
}

} // namespace mornaly
