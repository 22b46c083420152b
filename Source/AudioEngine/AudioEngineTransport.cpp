// The engine's transport (stage 8 of the callback), the metronome and count-in clicks (stage 10) and tap tempo.

#include "AudioEngine.h"

#include <cmath>

namespace mornaly
{

namespace
{
    constexpr double twoPi = juce::MathConstants<double>::twoPi;
    constexpr double punchTolerance = 0.000000001;   // a punch point exactly on a sample start belongs to that sample
    constexpr double clickDecayRate = 83.33333333333333;   // 1 / 12 ms
    constexpr float clickSilence = 0.0001f;
    constexpr double accentHz = 1760.0, clickHz = 880.0;
    constexpr float offBeatGain = 0.6f;

    constexpr double tapSeriesGap = 2.0;
    constexpr double minTempo = 20.0, maxTempo = 999.0;

    // Count-in beats are negative: -4 is the first beat of its bar in 4/4 too.
    bool isAccent (int64_t beat, int numerator) noexcept
    {
        // In C++ the remainder of an exact multiple is 0 whatever its sign, so -4 % 4 is an accent
        // and -3 % 4, which is -3, is not. The numerator must not be 0.
        return beat % numerator == 0;
    }

    // Samples from the block's rolling start to a punch point; negative once the point has passed.
    double samplesUntil (double beat, double beatStart, double bps) noexcept
    {
        // Rounds up to the first sample at or after the point: 2.5 samples away gives 3, while 3
        // plus a hair of rounding error still gives 3.
        return std::ceil ((beat - beatStart) / bps - punchTolerance);
    }

    int clampToBlock (double distance, int numSamples) noexcept
    {
        // The limit is applied while the distance is still a double, so a punch point hours away
        // cannot overflow the int.
        return distance < 0.0 ? 0 : (int) juce::jmin (distance, (double) numSamples);
    }
}

//======================================================================================================================
TransportInfo AudioEngine::runTransport (int numSamples) noexcept
{
    // An empty block still takes up a locate, a start or a stop; only the positions stay where
    // they are.
    const auto n = juce::jmax (numSamples, 0);

    TransportInfo info;
    info.sampleRate = sampleRate > 0.0 ? sampleRate : 44100.0;
    info.numSamples = n;
    info.tempo = tempo.load();
    info.numerator = numerator.load();
    info.denominator = denominator.load();

    // Beats here are quarter notes: 120 BPM at 48000 Hz gives 1/24000 beat per sample.
    const auto bps = info.tempo / (info.sampleRate * 60.0);
    info.beatsPerSample = bps;
    beatsPerSample = bps;
    info.recording = recordEnabled.load();

    if (jumpPending)
    {
        info.jumped = true;
        jumpPending = false;
    }

    // The exchange takes each request once. Whoever asks must store locateTarget before raising
    // the flag, as followIncomingClock does. This runs before the start below, so a MIDI Start
    // rolls from beat 0 and the count-in chosen there is not wiped by the reset here.
    if (locateRequested.exchange (false))
    {
        beatPosition = juce::jmax (0.0, locateTarget.load());
        // Converted at the present tempo only: beat 4 at 120 BPM and 48000 Hz becomes sample
        // 96000. Later tempo changes do not recompute it.
        samplePosition = (int64_t) std::llround (beatPosition / bps);
        countInLeft = 0.0;
        info.jumped = true;
    }

    const auto play = playRequested.load();

    if (play && ! transportPlaying)
    {
        transportPlaying = true;
        info.started = true;

        // The count-in is decided here, once: switching record on later never starts one.
        const auto bars = countInBars.load();
        // Bars are turned into quarter-note beats: two bars of 6/8 make 2 * 6 * 4 / 8 = 6 beats.
        countInLeft = bars > 0 && info.recording ? bars * (double) info.numerator * 4.0 / (double) info.denominator
                                                 : 0.0;
    }
    else if (! play && transportPlaying)
    {
        transportPlaying = false;
        info.stopped = true;
        countInLeft = 0.0;
    }

    info.playing = transportPlaying;
    info.samplePosition = samplePosition;
    // Captured before the advance below. While stopped, both ends stay equal, which gives an empty
    // beat range.
    info.beatStart = info.beatEnd = beatPosition;

    if (transportPlaying && n > 0)
    {
        auto countInSamples = 0;
        const auto pending = countInLeft;

        if (pending > 0.0)
        {
            info.countInStartBeat = -pending;
            // With 0.01 beat left at 1/24000 beat per sample, 240 samples are needed: a 512-sample
            // block counts in for 240 and rolls for 272. If more than the block is needed, all of
            // it is count-in and the rest carries over. The last block sets the remainder to
            // exactly 0, so rounding cannot leave a stray sample of count-in.
            const auto needed = std::ceil (pending / bps);
            countInSamples = (int) juce::jmin (juce::jmax (needed, 1.0), (double) n);
            countInLeft = needed > n ? juce::jmax (0.0, pending - countInSamples * bps) : 0.0;
            info.countInEndBeat = -countInLeft;
        }

        // The position stands still during the count-in, so beatStart is already the beat at the first rolling sample.
        info.countInSamples = countInSamples;
        const auto rolling = n - countInSamples;
        beatPosition += rolling * bps;
        samplePosition += rolling;
        info.beatEnd = beatPosition;

        if (info.recording && rolling > 0)
        {
            auto start = countInSamples;
            auto end = n;

            if (punchEnabled.load())
            {
                // Punch points are measured from the first rolling sample, hence the added
                // count-in. A punch-in already passed records from there; a punch-out already
                // passed makes end equal countInSamples, so nothing is recorded. A start pushed
                // beyond the block also fails the end > start test.
                start = countInSamples + clampToBlock (samplesUntil (punchIn.load(), info.beatStart, bps), n);
                end = juce::jmin (n, countInSamples + clampToBlock (samplesUntil (punchOut.load(), info.beatStart, bps), n));
            }

            if (end > start)
            {
                info.recordStart = start;
                info.recordEnd = end;
            }
        }
    }

    // Each value is published on its own, so a reader may briefly see the beat of one block beside
    // the seconds of another.
    positionBeats.store (beatPosition, std::memory_order_relaxed);
    positionSeconds.store ((double) samplePosition / info.sampleRate, std::memory_order_relaxed);
    countInRemaining.store (countInLeft, std::memory_order_relaxed);
    return info;
}

//======================================================================================================================
void AudioEngine::renderClicks (const TransportInfo& transport, float* const* outputs, int numOutputs,
                                int numSamples) noexcept
{
    clickCount = 0;

    if (transport.playing)
    {
        // Length of one click step in quarter-note beats: 0.5 in 6/8, which gives six clicks a
        // bar. The loops count k in these steps, so isAccent can test it against the numerator.
        const auto unit = 4.0 / transport.denominator;
        const auto bps = transport.beatsPerSample;
        const auto countIn = transport.countInSamples;

        // Count-in clicks sound whether or not the metronome is on.
        if (countIn > 0 && transport.countInStartBeat < transport.countInEndBeat && bps > 0.0)
        {
            // Starts at the first step at or after the block's beginning and stops before its end,
            // so a click on a boundary belongs to the next block. One 4/4 bar clicks at -4, -3, -2
            // and -1; beat 0 is left to the metronome.
            for (auto k = (int64_t) std::ceil (transport.countInStartBeat / unit); clickCount < maxClicksPerBlock; ++k)
            {
                const auto beat = (double) k * unit;

                if (beat >= transport.countInEndBeat)
                    break;

                const auto offset = (int64_t) ((beat - transport.countInStartBeat) / bps);
                clicks[clickCount++] = { (int32_t) (offset < 0 ? 0 : juce::jmin (offset, (int64_t) countIn - 1)),
                                         isAccent (k, transport.numerator) };
            }
        }

        // These clicks are appended after the count-in's and never lie before countIn, which keeps
        // the list in ascending offset order for the rendering loop below.
        if (metronomeEnabled.load() && countIn < numSamples && transport.beatStart < transport.beatEnd && bps > 0.0)
        {
            for (auto k = (int64_t) std::ceil (transport.beatStart / unit); clickCount < maxClicksPerBlock; ++k)
            {
                const auto beat = (double) k * unit;

                if (beat >= transport.beatEnd)
                    break;

                const auto distance = (int64_t) ((beat - transport.beatStart) / bps);
                clicks[clickCount++] = { (int32_t) (distance < 0 ? countIn
                                                                 : juce::jmin ((int64_t) countIn + distance,
                                                                               (int64_t) numSamples - 1)),
                                         isAccent (k, transport.numerator) };
            }
        }
    }

    if (clickCount == 0)
    {
        // A click keeps ringing into the next blocks, across a stop too.
        renderSoundingClick (outputs, numOutputs, 0, numSamples);
        return;
    }

    const auto rate = transport.sampleRate;
    // Per-sample factor, about 0.99827 at 48000 Hz, so the amplitude falls to 1/e in 12 ms at any
    // rate.
    const auto decay = (float) std::exp (-clickDecayRate / rate);
    const auto level = metronomeLevel.load();
    auto position = 0;

    for (int i = 0; i < clickCount; ++i)
    {
        const auto& click = clicks[i];

        // There is a single voice: the previous click sounds up to this offset, then the new one
        // replaces it.
        if (soundingClick.active && position < click.offset)
            renderSoundingClick (outputs, numOutputs, position, click.offset);

        soundingClick.active = true;
        soundingClick.phase = 0.0;
        soundingClick.increment = twoPi * (click.accent ? accentHz : clickHz) / rate;
        soundingClick.amplitude = level * (click.accent ? 1.0f : offBeatGain);
        soundingClick.decay = decay;
        position = click.offset;
    }

    renderSoundingClick (outputs, numOutputs, position, numSamples);
}

// Adds the click to whatever the outputs already hold, over from up to but not including to. Phase
// and amplitude live in soundingClick, so the next call continues the same wave. Null channels are
// skipped.
void AudioEngine::renderSoundingClick (float* const* outputs, int numOutputs, int from, int to) noexcept
{
    auto& click = soundingClick;

    for (int i = from; i < to && click.active; ++i)
    {
        const auto value = (float) std::sin (click.phase) * click.amplitude;

        for (int channel = 0; channel < numOutputs; ++channel)
            if (auto* output = outputs[channel])
                output[i] += value;

        click.phase += click.increment;

        if (click.phase >= twoPi)
            click.phase -= twoPi;

        click.amplitude *= click.decay;

        // From amplitude 1 this is reached after roughly 110 ms; a click at level 0 ends after one
        // sample.
        if (click.amplitude < clickSilence)
            click.active = false;
    }
}

//======================================================================================================================
void AudioEngine::tapTempo()
{
    const auto now = millisecondCounter() / 1000.0;

    // A gap of exactly 2 s still belongs to the series, so the slowest tempo that can be tapped is
    // 30 BPM.
    if (tapCount > 0 && now - tapTimes[tapCount - 1] > tapSeriesGap)
        tapCount = 0;

    if (tapCount == 0)
    {
        tapTimes[0] = now;
        tapCount = 1;
        return;
    }

    int intervals = 0;

    if (tapCount == maxTaps)
    {
        // Drops the oldest tap, so the average follows the latest maxTaps taps. The forward copy
        // is valid on this overlap because it moves towards the front.
        std::copy (tapTimes + 1, tapTimes + maxTaps, tapTimes);
        tapTimes[maxTaps - 1] = now;
        intervals = maxTaps - 1;
    }
    else
    {
        tapTimes[tapCount++] = now;
        intervals = tapCount - 1;
    }

    // The intervals add up to last minus first, so four taps over 1.5 s give 60 * 3 / 1.5 = 120
    // BPM. Taps within the same millisecond leave no span to divide by; the tap is kept but the
    // tempo stays.
    const auto span = now - tapTimes[0];

    if (span <= 0.0)
        return;

    const auto bpm = juce::jmax (juce::jmin (60.0 * intervals / span, maxTempo), minTempo);
    tempo = juce::jlimit (minTempo, maxTempo, std::round (bpm * 10.0) / 10.0);
}

} // namespace mornaly
