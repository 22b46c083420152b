/*
 * Drives an AudioEngine's audio callback block by block without a device and compares its
 * transport, record window, metronome and tap tempo with values worked out in the tests.
 * TransportFixture publishes a plan that stores the transport state it receives and fills the
 * outputs with a constant; run then appends the finished output, clicks included, to one long
 * signal. The transport and metronome tests write settings to the engine's fields, run some
 * blocks, then read the stored snapshots, the engine's positions or the signal. recordWindows and
 * findOnsets condense those records into lists that compare directly. A setting must be written
 * before the run it should affect. Tap tempo needs no blocks and uses a hand-set clock instead.
 */
#include <gtest/gtest.h>

#include "Support/EngineHarness.h"
#include "Support/ManualClock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mornaly
{
namespace
{
    using test::CallbackBuffers;

    // At 32768 Hz and 120 BPM a sample lasts exactly 2^-14 beat, so every position below is exact.
    constexpr double exactRate = 32768.0;
    // 120 BPM is two beats a second, so a beat takes 32768 / 2 = 16384 samples. Most tests never
    // set a tempo, metre or click level: their numbers rest on the engine starting at 120 BPM, 4/4
    // and level 0.5, and change if those defaults do.
    constexpr double beatsPerSample = 1.0 / 16384.0;

    // A half-open range of samples within one block: start is recorded, end is not, so { 65, 536,
    // 1000 } covers 464 samples. The equality and stream operators let gtest compare whole vectors
    // and print the differing entries.
    struct Window
    {
        int block, start, end;
        bool operator== (const Window& other) const
        {
            return block == other.block && start == other.start && end == other.end;
        }
    };

    std::ostream& operator<< (std::ostream& stream, const Window& w)
    {
        return stream << "block " << w.block << " [" << w.start << ", " << w.end << ")";
    }

    // Runs the engine's callback block by block without a device, keeping every block's transport snapshot and the
    // first output channel as one long signal.
    struct TransportFixture
    {
        // The plan's output defaults to silence because findOnsets looks for samples that are
        // exactly 0; with a constant underneath, it would find no clicks.
        explicit TransportFixture (double rate = exactRate, int maxBlock = 1000, float planOutput = 0.0f)
            : buffers (0, 2, maxBlock)
        {
            engine.sampleRate = rate;
            // The longest test runs 4 * 143 = 572 blocks, so the vector does not reallocate during
            // a callback and references to earlier snapshots stay valid through later runs.
            infos.reserve (1000);
            // The lambda keeps a pointer to this fixture, so the fixture must stay at its address
            // for as long as the engine can call the plan. Publishing in the constructor puts the
            // plan in place before the first block, which lets infos[b] stand for block b.
            engine.planExchange.publish (new test::FunctionPlan ([this, planOutput] (const ProcessContext& context)
            {
                infos.push_back (*context.transport);

                for (int c = 0; c < context.numOutputs; ++c)
                    std::fill (context.outputs[c], context.outputs[c] + context.numSamples, planOutput);
            }));
        }

        void run (int blocks, int n = 1000)
        {
            for (int b = 0; b < blocks; ++b)
            {
                // n must not exceed the maxBlock given to the constructor, since the copy below
                // takes n samples from the channel buffers.
                buffers.run (engine, n);
                signal.insert (signal.end(), buffers.outputs[0].begin(), buffers.outputs[0].begin() + n);
                // Only the first channel goes into the signal, so this check is what lets tests on
                // the signal speak for both channels.
                EXPECT_EQ (buffers.outputs[0], buffers.outputs[1]);
            }
        }

        std::vector<Window> recordWindows() const
        {
            std::vector<Window> windows;
            // The index in infos serves as the block number. Blocks whose range is empty are left
            // out, so a test that expects no recording at all compares with an empty vector.
            for (size_t b = 0; b < infos.size(); ++b)
                if (infos[b].recordEnd > infos[b].recordStart)
                    windows.push_back ({ (int) b, infos[b].recordStart, infos[b].recordEnd });
            return windows;
        }

        AudioEngine engine;
        CallbackBuffers buffers;
        std::vector<TransportInfo> infos;
        std::vector<float> signal;
    };

    //==================================================================================================================
    // A fresh click, worked out independently of the engine: a sine of 1760 Hz (accent) or 880 Hz at the metronome
    // level (0.6 of it off the accent), decaying with a 12 ms time constant.
    float clickSample (int i, bool accent, float level, double rate)
    {
        const auto hz = accent ? 1760.0 : 880.0;
        const auto amplitude = level * (accent ? 1.0 : 0.6);
        // The sine is 0 at i = 0 whatever the level, and the envelope shrinks by a factor of e
        // every 0.012 * rate samples, about 393 at 32768 Hz. The sum is done in double and
        // narrowed once at the end.
        return (float) (std::sin (juce::MathConstants<double>::twoPi * hz * i / rate) * amplitude
                        * std::exp (-i / (0.012 * rate)));
    }

    struct Onset
    {
        int64_t sample;
        bool accent;
        bool operator== (const Onset& other) const { return sample == other.sample && accent == other.accent; }
    };

    std::ostream& operator<< (std::ostream& stream, const Onset& o)
    {
        return stream << (o.accent ? "accent@" : "click@") << o.sample;
    }

    // Where clicks start: a new click replaces the sounding one with phase 0, so its first sample is exactly 0 and the
    // next two are the start of a fresh click.
    std::vector<Onset> findOnsets (const std::vector<float>& signal, float level, double rate)
    {
        std::vector<Onset> onsets;

        // Adding 2 on the left, not subtracting it from the unsigned size, keeps the bound right
        // for signals shorter than two samples. A click in the last two samples goes unreported,
        // as it cannot be identified.
        for (size_t s = 0; s + 2 < signal.size(); ++s)
        {
            if (signal[s] != 0.0f)
                continue;

            // The two samples after the zero tell accent from plain click and from silence: at
            // level 0.5 and 32768 Hz, the first is about 0.165 for an accent and 0.050 for a plain
            // click, far more than the tolerance apart. The level and rate passed in must
            // therefore match the engine's.
            for (const auto accent : { true, false })
            {
                if (std::abs (signal[s + 1] - clickSample (1, accent, level, rate)) < 1.0e-5f
                    && std::abs (signal[s + 2] - clickSample (2, accent, level, rate)) < 1.0e-5f)
                {
                    onsets.push_back ({ (int64_t) s, accent });
                    break;
                }
            }
        }

        return onsets;
    }
}

//======================================================================================================================
TEST (Transport, AOneBarCountInHoldsThePositionAndEndsAtSample536OfBlock65)
{
    TransportFixture fixture;
    auto& engine = fixture.engine;
    engine.recordEnabled = true;
    engine.countInBars = 1;
    engine.playRequested = true;

    std::vector<double> remaining, position;

    // One block per step, because countInRemaining and positionBeats hold only the latest value
    // and must be read after each callback.
    for (int b = 0; b < 67; ++b)
    {
        fixture.run (1);
        remaining.push_back (engine.countInRemaining.load());
        position.push_back (engine.positionBeats.load());
    }

    const auto& first = fixture.infos[0];
    EXPECT_TRUE (first.started);
    EXPECT_TRUE (first.playing);
    EXPECT_EQ (first.beatsPerSample, beatsPerSample);

    // One bar of 4/4 is 4 * 16384 = 65536 samples, so blocks 0 to 64 lie wholly inside the
    // count-in. The song position stays at 0 while the count-in beats climb from -4 towards 0, and
    // the record window stays empty although record is on.
    for (int b = 0; b < 65; ++b)
    {
        SCOPED_TRACE (b);
        const auto& info = fixture.infos[(size_t) b];
        EXPECT_EQ (info.countInSamples, 1000);
        EXPECT_EQ (info.countInStartBeat, -4.0 + b * 1000 * beatsPerSample);
        EXPECT_EQ (info.countInEndBeat, -4.0 + (b + 1) * 1000 * beatsPerSample);
        EXPECT_EQ (info.beatStart, 0.0);
        EXPECT_EQ (info.beatEnd, 0.0);
        EXPECT_EQ (info.recordEnd, 0);
        EXPECT_EQ (remaining[(size_t) b], 4.0 - (b + 1) * 1000 * beatsPerSample);
        EXPECT_EQ (position[(size_t) b], 0.0);
    }

    // The count-in ends inside this block: 65536 - 65 * 1000 = 536. The remaining 464 samples roll
    // from song position 0, so one snapshot describes both a count-in part and a rolling part.
    const auto& last = fixture.infos[65];
    EXPECT_EQ (last.countInSamples, 536);
    EXPECT_EQ (last.countInStartBeat, -536 * beatsPerSample);
    EXPECT_EQ (last.countInEndBeat, 0.0);
    EXPECT_EQ (last.samplePosition, 0);
    EXPECT_EQ (last.beatStart, 0.0);
    EXPECT_EQ (last.beatEnd, 464 * beatsPerSample);
    EXPECT_EQ (last.recordStart, 536);   // the record window starts at the first rolling sample
    EXPECT_EQ (last.recordEnd, 1000);
    EXPECT_EQ (remaining[65], 0.0);
    EXPECT_EQ (position[65], 464 * beatsPerSample);

    const auto& after = fixture.infos[66];
    EXPECT_FALSE (after.started);
    EXPECT_EQ (after.countInSamples, 0);
    EXPECT_EQ (after.samplePosition, 464);
    EXPECT_EQ (after.beatStart, 464 * beatsPerSample);
    EXPECT_EQ (after.recordStart, 0);
    EXPECT_EQ (after.recordEnd, 1000);
    // Only rolling samples count: 464 from block 65 plus 1000 from block 66.
    EXPECT_EQ (engine.positionSeconds.load(), 1464.0 / exactRate);
}

TEST (Transport, TheCountInIsDecidedWhenPlayStartsAndAStopKeepsThePosition)
{
    TransportFixture fixture;
    auto& engine = fixture.engine;
    engine.countInBars = 2;
    engine.numerator = 3;
    engine.denominator = 8;   // 3/8: a bar is 1.5 quarter notes, so two bars are 3 beats

    // Record off at play start: no count-in, and switching record on later does not start one.
    engine.playRequested = true;
    fixture.run (1);
    engine.recordEnabled = true;
    fixture.run (1);

    // Stop, then play again with record on: the count-in comes now, from where the transport stopped.
    engine.playRequested = false;
    fixture.run (1);
    engine.playRequested = true;
    fixture.run (1);

    const auto& infos = fixture.infos;
    EXPECT_TRUE (infos[0].started);
    EXPECT_EQ (infos[0].countInSamples, 0);
    EXPECT_EQ (infos[0].beatEnd, 1000 * beatsPerSample);
    EXPECT_EQ (infos[0].recordEnd, 0);

    EXPECT_EQ (infos[1].countInSamples, 0);
    EXPECT_EQ (infos[1].recordStart, 0);
    EXPECT_EQ (infos[1].recordEnd, 1000);

    EXPECT_TRUE (infos[2].stopped);
    EXPECT_FALSE (infos[2].playing);
    // Two blocks had rolled before the stop. The stopping block itself advances nothing, so its
    // start and end beats are equal.
    EXPECT_EQ (infos[2].beatStart, 2000 * beatsPerSample);
    EXPECT_EQ (infos[2].beatEnd, infos[2].beatStart);
    EXPECT_EQ (infos[2].recordEnd, 0);

    EXPECT_TRUE (infos[3].started);
    EXPECT_EQ (infos[3].countInSamples, 1000);
    // The count-in has its own negative beats, running from -3 up to 0 regardless of the song
    // position, which waits at 2000 samples meanwhile.
    EXPECT_EQ (infos[3].countInStartBeat, -3.0);
    EXPECT_EQ (infos[3].beatStart, 2000 * beatsPerSample);
    EXPECT_EQ (infos[3].beatEnd, infos[3].beatStart);
    EXPECT_EQ (engine.countInRemaining.load(), 3.0 - 1000 * beatsPerSample);
}

TEST (Transport, ThePunchWindowLimitsRecordingToTheSamplesBetweenItsPoints)
{
    struct Case { const char* name; int countInBars; double in, out; std::vector<Window> windows; };

    // Without a count-in, beat 4 is sample 65536, which is sample 536 of block 65, and beat 8 is
    // sample 131072, which is sample 72 of block 131. The blocks between record in full.
    std::vector<Window> fourToEight { { 65, 536, 1000 } };
    for (int b = 66; b < 131; ++b)
        fourToEight.push_back ({ b, 0, 1000 });
    fourToEight.push_back ({ 131, 0, 72 });

    // After a one-bar count-in the transport rolls from sample 536 of block 65; beat 1 is 16384 samples later.
    std::vector<Window> afterCountIn { { 65, 536, 1000 } };
    for (int b = 66; b < 81; ++b)
        afterCountIn.push_back ({ b, 0, 1000 });
    // The count-in's 65536 samples plus one beat of 16384 make 81920, which is sample 920 of block
    // 81.
    afterCountIn.push_back ({ 81, 0, 920 });

    const std::vector<Case> cases {
        { "punch 4 to 8", 0, 4.0, 8.0, fourToEight },
        { "punch out before punch in", 0, 8.0, 4.0, {} },
        { "empty punch window", 0, 4.0, 4.0, {} },
        { "punch from 0 never records the count-in", 1, 0.0, 1.0, afterCountIn },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TransportFixture fixture;
        fixture.engine.recordEnabled = true;
        fixture.engine.countInBars = c.countInBars;
        fixture.engine.punchEnabled = true;
        fixture.engine.punchIn = c.in;
        fixture.engine.punchOut = c.out;
        fixture.engine.playRequested = true;
        // 140 blocks reach sample 140000, past the latest punch-out at 131072, so the lists also
        // show that recording does not resume afterwards.
        fixture.run (140);

        EXPECT_EQ (fixture.recordWindows(), c.windows);
    }
}

TEST (Transport, APunchPointOnASampleStartRecordsFromThatSample)
{
    // At 48000 Hz a sample is 1/24000 beat, which no double holds exactly: a punch point d samples into the block lands
    // a hair to either side of sample d, and must still start (or end) the recording at sample d.
    TransportFixture fixture (48000.0, 1000);
    auto& engine = fixture.engine;
    engine.recordEnabled = true;
    engine.punchEnabled = true;
    engine.playRequested = true;

    for (const auto startBeat : { 0.0, 3.0, 17.5, 250.25 })
    {
        // Steps of 7 give 143 offsets from 1 to 995 for each start beat. The larger start beats
        // matter because doubles are coarser there, so the rounding error of a punch point differs
        // from that near beat 0.
        for (int d = 1; d < 1000; d += 7)
        {
            engine.punchIn = startBeat + d / 24000.0;
            engine.punchOut = startBeat + (d + 300) / 24000.0;
            // Locating before each run puts the block's start exactly on startBeat, so d is both
            // the offset in the punch point and the expected sample. Without it the transport
            // would roll on from the previous block.
            engine.locateTarget = startBeat;
            engine.locateRequested = true;
            fixture.run (1);

            const auto& info = fixture.infos.back();
            ASSERT_EQ (info.beatStart, startBeat);
            ASSERT_EQ (info.recordStart, d) << "from beat " << startBeat;
            // The punch-out lies 300 samples after the punch-in. For d above 700 it falls beyond
            // this block, and the window is cut at 1000.
            ASSERT_EQ (info.recordEnd, juce::jmin (1000, d + 300)) << "from beat " << startBeat;
        }
    }
}

TEST (Transport, ALocateIsReportedAsAJumpAndCancelsACountIn)
{
    TransportFixture fixture;
    auto& engine = fixture.engine;

    // While stopped: a negative target means the start.
    engine.locateTarget = -3.0;
    engine.locateRequested = true;
    fixture.run (1);
    engine.locateTarget = 2.5;
    engine.locateRequested = true;
    fixture.run (1);
    fixture.run (1);

    EXPECT_TRUE (fixture.infos[0].jumped);
    EXPECT_FALSE (fixture.infos[0].playing);
    EXPECT_EQ (fixture.infos[0].beatStart, 0.0);
    EXPECT_TRUE (fixture.infos[1].jumped);
    EXPECT_EQ (fixture.infos[1].beatStart, 2.5);
    EXPECT_EQ (fixture.infos[1].beatEnd, 2.5);
    // 2.5 beats * 16384 samples = 40960, which at 32768 Hz is the 1.25 seconds checked next.
    EXPECT_EQ (fixture.infos[1].samplePosition, 40960);
    EXPECT_EQ (engine.positionSeconds.load(), 1.25);
    EXPECT_FALSE (fixture.infos[2].jumped);
    EXPECT_FALSE (engine.locateRequested.load());

    // While counting in: the count-in is dropped and the block rolls from the target.
    engine.recordEnabled = true;
    engine.countInBars = 1;
    engine.playRequested = true;
    // Ten blocks are 10000 of the count-in's 65536 samples, so the locate below arrives while it
    // is still running.
    fixture.run (10);
    EXPECT_EQ (fixture.infos.back().countInSamples, 1000);

    engine.locateTarget = 8.0;
    engine.locateRequested = true;
    fixture.run (1);

    const auto& jumped = fixture.infos.back();
    EXPECT_TRUE (jumped.jumped);
    EXPECT_TRUE (jumped.playing);
    EXPECT_EQ (jumped.countInSamples, 0);
    EXPECT_EQ (jumped.samplePosition, 131072);
    EXPECT_EQ (jumped.beatStart, 8.0);
    EXPECT_EQ (jumped.beatEnd, 8.0 + 1000 * beatsPerSample);
    EXPECT_EQ (jumped.recordStart, 0);
    EXPECT_EQ (jumped.recordEnd, 1000);
    EXPECT_EQ (engine.countInRemaining.load(), 0.0);

    // A large correction from an external time source is reported once, by the next block.
    engine.jumpPending = true;
    fixture.run (2);
    EXPECT_TRUE (fixture.infos[fixture.infos.size() - 2].jumped);
    EXPECT_FALSE (fixture.infos.back().jumped);
}

TEST (Transport, TheMetreNeverHoldsZeroOrLessWhoeverWritesIt)
{
    // A numerator of 0 would divide by zero on the audio thread, a denominator of 0 give clicks at not-a-number offsets.
    struct Case { int numerator, denominator, heldNumerator, heldDenominator; };
    // The lowest int has no positive counterpart, so a limit built on negation or an absolute
    // value would overflow here.
    constexpr auto lowest = std::numeric_limits<int>::min();
    const Case cases[] {
        { 0, 4, 1, 4 },
        { -3, 4, 1, 4 },
        { 4, 0, 4, 1 },
        { 7, -8, 7, 1 },
        { 0, 0, 1, 1 },
        { lowest, lowest, 1, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.numerator) + "/" + juce::String (c.denominator));
        TransportFixture fixture;
        auto& engine = fixture.engine;
        engine.numerator = c.numerator;
        engine.denominator = c.denominator;
        // Read back before any block runs, so the limit has to apply when the value is written,
        // not when the callback reads it.
        EXPECT_EQ (engine.numerator.load(), c.heldNumerator);
        EXPECT_EQ (engine.denominator.load(), c.heldDenominator);

        // A count-in and the metronome: every click position and accent depends on the metre.
        engine.recordEnabled = true;
        engine.countInBars = 1;
        engine.metronomeEnabled = true;
        engine.playRequested = true;
        fixture.run (40);

        for (const auto& info : fixture.infos)
        {
            ASSERT_EQ (info.numerator, c.heldNumerator);
            ASSERT_EQ (info.denominator, c.heldDenominator);
        }

        EXPECT_TRUE (std::all_of (fixture.signal.begin(), fixture.signal.end(), [] (float x) { return std::isfinite (x); }));
        // The finite check alone would also pass on silence; requiring at least one onset shows
        // that clicks are still produced with the corrected metre.
        EXPECT_FALSE (findOnsets (fixture.signal, 0.5f, exactRate).empty());
    }
}

//======================================================================================================================
TEST (Metronome, ClicksOnEveryMetreBeatWithTheAccentOnTheFirstOfEachBar)
{
    // spacing is the number of samples between clicks, 16384 * 4 / denominator: the denominator
    // sets the distance and the numerator only which clicks are accented. In 7/8 the accents fall
    // on clicks 0, 7, 14 and 21.
    struct Case { int numerator, denominator; int64_t spacing; };
    const std::vector<Case> cases {
        { 4, 4, 16384 },
        { 6, 8, 8192 },    // half a quarter note per click, accented every sixth
        { 7, 8, 8192 },
        { 3, 4, 16384 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.numerator) + "/" + juce::String (c.denominator));
        TransportFixture fixture;
        fixture.engine.numerator = c.numerator;
        fixture.engine.denominator = c.denominator;
        fixture.engine.metronomeEnabled = true;
        fixture.engine.playRequested = true;
        fixture.run (200);

        std::vector<Onset> expected;
        // The + 2 matches the bound in findOnsets, so a click too close to the end to be
        // recognised is not expected either. In 4/4, 200000 samples hold 13 clicks, k = 0 to 12.
        for (int64_t k = 0; k * c.spacing + 2 < (int64_t) fixture.signal.size(); ++k)
            expected.push_back ({ k * c.spacing, k % c.numerator == 0 });

        EXPECT_EQ (findOnsets (fixture.signal, 0.5f, exactRate), expected);
    }
}

TEST (Metronome, AClickIsADecayingSineAddedOntoThePlansOutput)
{
    TransportFixture fixture (exactRate, 1000, 0.25f);
    fixture.engine.metronomeLevel = 0.8f;
    fixture.engine.metronomeEnabled = true;
    fixture.engine.playRequested = true;
    fixture.run (20);

    // The accented click at beat 0 and the plain one at beat 1, sample by sample, on top of the plan's 0.25.
    for (const auto& [start, accent] : { std::pair<int, bool> { 0, true }, { 16384, false } })
        for (int i = 0; i < 400; ++i)
            ASSERT_NEAR (fixture.signal[(size_t) (start + i)], 0.25f + clickSample (i, accent, 0.8f, exactRate), 2.0e-5f)
                << (accent ? "accented" : "plain") << " click, sample " << i;
}

TEST (Metronome, AClickRingsOnAcrossAStopUntilItFallsBelowTheThreshold)
{
    TransportFixture fixture (exactRate, 256);
    fixture.engine.metronomeEnabled = true;
    fixture.engine.playRequested = true;
    // One block of 256 samples starts the click at beat 0. The transport stops long before beat 1
    // at sample 16384, so what sounds afterwards can only be the tail of that one click.
    fixture.run (1, 256);
    fixture.engine.playRequested = false;
    fixture.run (100, 256);

    EXPECT_TRUE (fixture.infos[1].stopped);

    // 0.5 * exp (-t / 12 ms) falls below 0.0001 after sample 3349 at this rate; no new click comes after the stop.
    float loudestNearTheEnd = 0.0f;

    for (size_t i = 0; i < fixture.signal.size(); ++i)
    {
        if (i <= 3349)
            ASSERT_NEAR (fixture.signal[i], clickSample ((int) i, true, 0.5f, exactRate), 2.0e-5f) << "sample " << i;
        else
            ASSERT_EQ (fixture.signal[i], 0.0f) << "sample " << i;

        // Near its end the tail is only about 0.0001 high, not far above the tolerance used above.
        // Taking the peak over 50 samples, more than two periods of 1760 Hz, avoids judging it by
        // a sample near a zero crossing.
        if (i >= 3300 && i <= 3349)
            loudestNearTheEnd = juce::jmax (loudestNearTheEnd, std::abs (fixture.signal[i]));
    }

    EXPECT_GT (loudestNearTheEnd, 0.00005f);

    // A device stop silences a sounding click at once.
    fixture.engine.playRequested = true;
    fixture.run (1, 256);
    fixture.engine.playRequested = false;
    fixture.engine.audioDeviceStopped();
    fixture.run (1, 256);
    EXPECT_TRUE (std::all_of (fixture.signal.end() - 256, fixture.signal.end(), [] (float x) { return x == 0.0f; }));
}

TEST (Metronome, CountInClicksSoundWhateverTheMetronomeSaysAndTheBarAfterFollowsIt)
{
    for (const auto metronome : { false, true })
    {
        SCOPED_TRACE (metronome ? "metronome on" : "metronome off");
        TransportFixture fixture;
        fixture.engine.recordEnabled = true;
        fixture.engine.countInBars = 1;
        fixture.engine.metronomeEnabled = metronome;
        fixture.engine.playRequested = true;
        // 70 blocks reach sample 70000, just past the end of the count-in at 65536, so the first
        // click of the rolling bar is included and the one on beat 1 is not.
        fixture.run (70);

        // Count-in beats -4 (accented), -3, -2 and -1, then beat 0 where the count-in ends.
        std::vector<Onset> expected { { 0, true }, { 16384, false }, { 32768, false }, { 49152, false } };
        if (metronome)
            expected.push_back ({ 65536, true });

        EXPECT_EQ (findOnsets (fixture.signal, 0.5f, exactRate), expected);
    }
}

TEST (Metronome, ABlockKeepsAtMost64Clicks)
{
    // 999 BPM in 16/16 gives a click every 492 samples: a block of 65536 samples would hold more than 130.
    for (const auto countIn : { false, true })
    {
        SCOPED_TRACE (countIn ? "count-in clicks" : "metronome clicks");
        TransportFixture fixture (exactRate, 65536);
        auto& engine = fixture.engine;
        engine.tempo = 999.0;
        engine.numerator = 16;
        engine.denominator = 16;
        engine.metronomeEnabled = ! countIn;
        engine.recordEnabled = countIn;
        engine.countInBars = countIn ? 8 : 0;   // 32 beats of count-in: 128 clicks
        engine.playRequested = true;
        // One callback covers the whole length, as the limit is per block; in smaller blocks the
        // clicks would be spread over several callbacks and none would reach 64.
        fixture.run (1, 65536);

        // Beats per sample at 999 BPM. A click every quarter of a beat comes 0.25 / bps = 492.01
        // samples after the last, and the cast below drops the fraction: click 1 is at sample 492,
        // click 63 at 30996.
        const auto bps = 999.0 / (exactRate * 60.0);
        const auto start = countIn ? -32.0 : 0.0;
        std::vector<Onset> expected;

        // The first 64 clicks are the ones kept and the later ones are dropped. Both variants give
        // the same list, because the count-in starts on a bar line at beat -32 just as the
        // metronome does at 0.
        for (int k = 0; k < 64; ++k)
            expected.push_back ({ (int64_t) ((start + k * 0.25 - start) / bps), k % 16 == 0 });

        EXPECT_EQ (findOnsets (fixture.signal, 0.5f, exactRate), expected);

        // Nothing but the last click's tail after it.
        const auto tailEnd = (size_t) expected.back().sample + 3400;
        EXPECT_TRUE (std::all_of (fixture.signal.begin() + (long) tailEnd, fixture.signal.end(),
                                  [] (float x) { return x == 0.0f; }));
    }
}

//======================================================================================================================
TEST (TapTempo, FollowsTheLastEightTapsOfASeriesRoundedToOneDecimal)
{
    // taps are in seconds, and tempoAfter holds the tempo expected after the tap of the same
    // index, so the two lists need equal lengths. The first tap of a series has no interval and
    // leaves the tempo alone: hence 90 after the first tap, and 120 still standing after the tap
    // at 3.0 s.
    struct Case { const char* name; std::vector<double> taps; std::vector<double> tempoAfter; };
    const std::vector<Case> cases {
        { "four taps half a second apart", { 0.0, 0.5, 1.0, 1.5 }, { 90.0, 120.0, 120.0, 120.0 } },
        { "a gap of more than 2 s starts a new series", { 0.0, 0.5, 3.0, 3.4 }, { 90.0, 120.0, 120.0, 150.0 } },
        { "a gap of exactly 2 s continues it", { 0.0, 2.0 }, { 90.0, 30.0 } },
        { "the ninth tap drops the first",
          { 0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 3.8 },
          { 90.0, 120.0, 120.0, 120.0, 120.0, 120.0, 120.0, 120.0, 127.3 } },   // 7 intervals in 3.3 s
        { "rounded to one decimal", { 0.0, 0.7, 1.15 }, { 90.0, 85.7, 104.3 } },
        { "no faster than 999", { 0.0, 0.01, 0.02 }, { 90.0, 999.0, 999.0 } },
        { "two taps at once change nothing", { 5.0, 5.0 }, { 90.0, 90.0 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new engine for each case, so that taps from the previous case cannot join the series.
        AudioEngine engine;
        engine.setMillisecondCounter (&test::ManualClock::counter);
        engine.tempo = 90.0;

        for (size_t i = 0; i < c.taps.size(); ++i)
        {
            // The clock is a static value shared by all cases and stands still unless set, so it
            // must be set before each tap. Seconds become milliseconds on top of a fixed base: a
            // tap at 1.15 s reads 1001150.
            test::ManualClock::milliseconds = 1.0e6 + c.taps[i] * 1000.0;
            engine.tapTempo();
            EXPECT_EQ (engine.tempo.load(), c.tempoAfter[i]) << "after tap " << i + 1;
        }
    }
}

} // namespace mornaly
