/*
 * Tests how an engine and a Link session agree on tempo, play state and place in the bar. The rule
 * tests call LinkSync::synchronise through RulesFixture, with a fake session and plain members in
 * place of an engine, so one call is one block and its inputs are set by hand. The first block
 * after joining settles which side gives way; later blocks react to what changed since, so the
 * steps of a case build on each other. The session tests run two engines over loopback and wait
 * for them to converge, since finding a peer takes time.
 */
#include <gtest/gtest.h>

#include "Support/AudioThreadProbe.h"
#include "Support/EngineHarness.h"
#include "Support/LoopbackNetwork.h"

#include <cmath>
#include <thread>

// Every test in this program runs inside a network namespace whose only interface is loopback (Tests/Support/
// loopback-only); only the tests that switch Link on need it, and they check it again before they do.

namespace mornaly
{
namespace
{
    using test::CallbackBuffers;
    using test::whyLinkMustStayOff;

    constexpr double rate = 48000.0;
    // Beats per sample at 120 BPM: 120 / 2880000 = 1/24000, so a beat is 24000 samples and beat 8
    // is sample 192000.
    constexpr double bps120 = 120.0 / (rate * 60.0);

    // A captured session state that the test sets up; it records what the rules asked of it.
    struct FakeSession final : public LinkSync::Session
    {
        int numPeers() const override { return peers; }
        double tempo() const override { return linkTempo; }
        bool isPlaying() const override { return playing; }

        void setTempo (double bpm, int64_t atMicros) override
        {
            linkTempo = bpm;
            tempoSetAt = atMicros;
        }

        // Returns the phase the test chose, whatever time and quantum come in, and notes both.
        // Being const, it can record them only because those two members are mutable.
        double phaseAtTime (int64_t atMicros, double quantum) const override
        {
            phaseAskedAt = atMicros;
            askedQuantum = quantum;
            return phase;
        }

        void setIsPlaying (bool shouldPlay, int64_t atMicros) override
        {
            playing = shouldPlay;
            playSetAt = atMicros;
        }

        int peers = 0;
        double linkTempo = 120.0;
        double phase = 0.0;
        bool playing = false;

        int64_t tempoSetAt = -1, playSetAt = -1;
        mutable int64_t phaseAskedAt = -1;
        mutable double askedQuantum = 0.0;
    };

    // The engine's side of the rules, owned by the test.
    struct EngineSide
    {
        // Hands over the engine's values in the order Transport expects. The tests read the
        // outcome from these members after the block, so changes made through the Transport must
        // land here, and this object has to outlive it.
        LinkSync::Transport transport()
        {
            return { tempo, playRequested, numerator, denominator, playing, beatPosition, samplePosition,
                     beatsPerSample, jumpPending };
        }

        std::atomic<double> tempo { 120.0 };
        std::atomic<bool> playRequested { false };
        int numerator = 4, denominator = 4;
        bool playing = false;
        double beatPosition = 0.0;
        int64_t samplePosition = 0;
        double beatsPerSample = bps120;
        bool jumpPending = false;
    };

    struct RulesFixture
    {
        // Runs one block of the rules and returns true when that block changed the session. It
        // goes round the on/off switch, which processBlock obeys.
        bool block (int64_t now = 1000000, int latency = 0, double sampleRate = rate)
        {
            auto transport = engine.transport();
            return sync.synchronise (session, transport, now, sampleRate, latency);
        }

        LinkSync sync;     // its Link session stays switched off
        FakeSession session;
        EngineSide engine;
    };

    // Runs both engines' callbacks, a block of 10 ms each, at about real time, until `done` or `seconds` have passed.
    bool runUntil (std::vector<AudioEngine*> engines, const std::function<bool()>& done, double seconds = 10.0)
    {
        CallbackBuffers buffers (0, 2, 480);
        const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;

        while (! done())
        {
            if (juce::Time::getMillisecondCounterHiRes() > end)
                return false;

            // The engines take turns on this one thread, so a test may read their members in
            // `done` without racing their callbacks.
            for (auto* engine : engines)
                buffers.run (*engine, 480);

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return true;
    }

    // Where in its bar an engine is, as a difference to another engine's place that is never more than half a bar.
    double barPhaseDifference (double a, double b, double quantum = 4.0)
    {
        // For positions from 0 up, the raw difference lies between -quantum and +quantum, so one
        // wrap is enough: 3.9 against 4.1 gives 3.9 - 0.1 = 3.8, which becomes -0.2.
        auto d = std::fmod (a, quantum) - std::fmod (b, quantum);
        if (d > quantum / 2.0) d -= quantum;
        if (d < -quantum / 2.0) d += quantum;
        return d;
    }
}

//======================================================================================================================
TEST (LinkSyncRules, ThePositionFollowsTheSessionsPhaseOnlyBeyondTwoHundredthsOfABeat)
{
    struct Case
    {
        const char* name;
        double position;
        double phase;
        double moved;       // beats
        bool jump;
        int numerator = 4, denominator = 4;
    };

    // The shift is the phase minus the place in the bar, taken the shorter way round: 8.0 with
    // phase 3.9 gives 3.9, so -0.1. Before beat 0, 3.85 - 0.05 = 3.8 wraps to -0.2, but the
    // position stops at 0 and so moves by -0.05. In 6/8 the bar is 3 beats long: 7.0 stands at 1.0
    // in it, and phase 1.3 moves it by 0.3.
    const std::vector<Case> cases {
        { "0.01 beat: left alone", 8.0, 0.01, 0.0, false },
        { "0.1 beat ahead", 8.0, 0.1, 0.1, false },
        { "0.1 beat behind", 8.0, 3.9, -0.1, false },
        { "0.5 beat: a jump", 8.0, 0.5, 0.5, true },
        { "across the bar line, backwards", 8.05, 3.95, -0.1, false },
        { "across the bar line, forwards", 11.95, 0.05, 0.1, false },
        { "half a bar away goes back", 8.0, 2.5, -1.5, true },
        { "never before beat 0", 0.05, 3.85, -0.05, false },
        { "6/8 is a bar of three quarter notes", 7.0, 1.3, 0.3, true, 6, 8 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RulesFixture fixture;
        fixture.session.peers = 1;
        fixture.session.phase = c.phase;
        fixture.engine.playing = true;
        fixture.engine.numerator = c.numerator;
        fixture.engine.denominator = c.denominator;
        fixture.engine.beatPosition = c.position;
        fixture.engine.samplePosition = std::llround (c.position / bps120);
        fixture.block();   // first block: agrees the tempo, then corrects
        const auto expected = c.position + c.moved;

        EXPECT_NEAR (fixture.engine.beatPosition, expected, 1.0e-9);
        // Beats and samples must move together: after a shift to beat 8.1 the sample position is
        // 8.1 * 24000 = 194400.
        EXPECT_EQ (fixture.engine.samplePosition, std::llround (expected / bps120));
        EXPECT_EQ (fixture.engine.jumpPending, c.jump);
        EXPECT_DOUBLE_EQ (fixture.session.askedQuantum, c.numerator * 4.0 / c.denominator);
    }
}

TEST (LinkSyncRules, ThePhaseIsLeftAloneWithoutPeersOrWhileStoppedAndSamplesStayWithoutARate)
{
    struct Case { const char* name; int peers; bool playing; double bps; double beat; int64_t samples; };
    // A phase of 0.5 against beat 8.0 would normally shift the position by half a beat. With a
    // rate of 0 the beat still moves to 8.5, but the shift cannot be turned into samples, as that
    // means dividing by the rate.
    const std::vector<Case> cases {
        { "no peers", 0, true, bps120, 8.0, 192000 },
        { "stopped", 1, false, bps120, 8.0, 192000 },
        { "no rate from the previous block", 1, true, 0.0, 8.5, 192000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RulesFixture fixture;
        fixture.session.peers = c.peers;
        fixture.session.phase = 0.5;
        fixture.engine.playing = c.playing;
        fixture.engine.beatsPerSample = c.bps;
        fixture.engine.beatPosition = 8.0;
        fixture.engine.samplePosition = 192000;
        fixture.block();

        EXPECT_DOUBLE_EQ (fixture.engine.beatPosition, c.beat);
        EXPECT_EQ (fixture.engine.samplePosition, c.samples);
    }
}

TEST (LinkSyncRules, TheTempoIsAgreedOnJoiningAndThenWhicheverSideChangedItWins)
{
    // Each step runs one block after setting what the engine and the session hold (negative: unchanged).
    struct Step
    {
        const char* name;
        double engineTempo, linkTempo;
        int peers;
        double expectedEngine, expectedLink;
        bool committed;
    };

    struct Case { const char* name; std::vector<Step> steps; };
    // Alone, the joining engine's 90 replaces the session's 120; with peers, the session's 133
    // replaces the engine's 90. The engine is held between 20 and 999 BPM while the session keeps
    // its own value: at 1500 the engine goes to 999, and the next block must not take that gap for
    // a local change and push 999 to the peers.
    const std::vector<Case> cases {
        { "alone", {
            { "joining: the session takes the engine's tempo", 90.0, 120.0, 0, 90.0, 90.0, true },
            { "nothing changed", -1, -1, 0, 90.0, 90.0, false },
            { "the user changes it", 140.0, -1, 0, 140.0, 140.0, true },
            { "a peer changes it", -1, 100.5, 1, 100.5, 100.5, false },
            { "both: the local change wins", 110.0, 130.0, 1, 110.0, 110.0, true },
            { "a session tempo above 999 is kept within range", -1, 1500.0, 1, 999.0, 1500.0, false },
            { "and then left there", -1, -1, 1, 999.0, 1500.0, false },
        } },
        { "with peers", {
            { "joining: the engine takes the session's tempo", 90.0, 133.0, 2, 133.0, 133.0, false },
            { "nothing changed", -1, -1, 2, 133.0, 133.0, false },
        } },
        { "a slow session", {
            { "joining keeps the engine within range", 90.0, 12.0, 1, 20.0, 12.0, false },
        } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RulesFixture fixture;

        for (const auto& step : c.steps)
        {
            SCOPED_TRACE (step.name);
            if (step.engineTempo > 0) fixture.engine.tempo = step.engineTempo;
            if (step.linkTempo > 0) fixture.session.linkTempo = step.linkTempo;
            fixture.session.peers = step.peers;

            EXPECT_EQ (fixture.block(), step.committed);
            EXPECT_DOUBLE_EQ (fixture.engine.tempo.load(), step.expectedEngine);
            EXPECT_DOUBLE_EQ (fixture.session.linkTempo, step.expectedLink);
            EXPECT_EQ (fixture.sync.numPeers.load(), step.peers);
        }
    }
}

TEST (LinkSyncRules, ChangesTakeEffectWhenTheBlockWillBeHeard)
{
    struct Case { int latency; double sampleRate; int64_t at; };
    // The expected time is the block's own plus its latency in microseconds: 480 samples at 48 kHz
    // are 10000 µs, which turns 5000000 into 5010000.
    const std::vector<Case> cases {
        { 0, 48000.0, 5000000 },
        { 480, 48000.0, 5010000 },
        { 100, 44100.0, 5002268 },    // 2267.57 µs, rounded
        { -64, 48000.0, 5000000 },    // a negative latency counts as none
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.latency);
        RulesFixture fixture;
        fixture.sync.setStartStopSync (true);
        fixture.session.peers = 1;
        fixture.engine.playing = true;
        // This block joins and settles what both sides hold, so that the changes below count as
        // local ones. Its time differs from the second block's, so a time left over from it cannot
        // pass for the expected one.
        fixture.block (4000000, c.latency, c.sampleRate);

        fixture.engine.tempo = 125.0;
        fixture.engine.playRequested = true;
        fixture.block (5000000, c.latency, c.sampleRate);

        EXPECT_EQ (fixture.session.tempoSetAt, c.at);
        EXPECT_EQ (fixture.session.playSetAt, c.at);
        EXPECT_EQ (fixture.session.phaseAskedAt, c.at);
    }
}

TEST (LinkSyncRules, PlayAndStopCrossOnlyWithStartStopSyncAndOnlyWhenOneSideChanges)
{
    struct Step
    {
        const char* name;
        int localPlay, linkPlay;    // -1: unchanged
        bool expectedLocal, expectedLink;
        bool committed;
    };

    struct Case { bool sync; std::vector<Step> steps; };
    // Joining carries no play state across, so the sides may differ until one of them changes: the
    // first step leaves the engine stopped and the session playing. In the step where both change,
    // both go to stop, and the block still reports a commit, which shows that the local change was
    // written.
    const std::vector<Case> cases {
        { true, {
            { "joining changes nothing", 0, 1, false, true, false },
            { "the user plays", 1, -1, true, true, true },
            { "the session stops", -1, 0, false, false, false },
            { "the session plays", -1, 1, true, true, false },
            { "both change: the local change wins", 0, 0, false, false, true },
            { "quiet", -1, -1, false, false, false },
        } },
        { false, {
            { "joining", 0, 1, false, true, false },
            { "the user plays", 1, -1, true, true, false },
            { "the session stops", -1, 0, true, false, false },
        } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sync ? "start/stop sync" : "no start/stop sync");
        RulesFixture fixture;
        fixture.sync.startStopSync = c.sync;
        fixture.session.peers = 1;

        for (const auto& step : c.steps)
        {
            SCOPED_TRACE (step.name);
            if (step.localPlay >= 0) fixture.engine.playRequested = step.localPlay == 1;
            if (step.linkPlay >= 0) fixture.session.playing = step.linkPlay == 1;

            EXPECT_EQ (fixture.block(), step.committed);
            EXPECT_EQ (fixture.engine.playRequested.load(), step.expectedLocal);
            EXPECT_EQ (fixture.session.playing, step.expectedLink);
        }

        // Switching sync on later replays nothing that happened without it.
        const auto local = fixture.engine.playRequested.load();
        const auto link = fixture.session.playing;
        fixture.sync.startStopSync = true;
        // In the case without sync the engine is playing and the session has stopped by now. Had
        // the earlier blocks not kept track of both states, that gap could look like a fresh
        // change here.
        EXPECT_FALSE (fixture.block());
        EXPECT_EQ (fixture.engine.playRequested.load(), local);
        EXPECT_EQ (fixture.session.playing, link);
    }
}

TEST (LinkSyncRules, OffOrWithoutARateTheBlockOnlyForgetsAndTheNextSwitchOnJoinsAgain)
{
    RulesFixture fixture;
    fixture.block();
    ASSERT_TRUE (fixture.sync.initialised);

    // Link is off in this fixture: the real block path must not touch the session or the engine.
    fixture.engine.tempo = 77.0;
    auto transport = fixture.engine.transport();
    fixture.sync.processBlock (transport, rate, 0);
    EXPECT_FALSE (fixture.sync.initialised);
    EXPECT_DOUBLE_EQ (fixture.engine.tempo.load(), 77.0);

    // Setting the flag instead of calling setEnabled leaves the Link session itself off, so this
    // test needs no network check.
    fixture.sync.enabled = true;   // as if switched on, but the device has no rate yet
    fixture.sync.initialised = true;
    fixture.sync.processBlock (transport, 0.0, 0);
    EXPECT_FALSE (fixture.sync.initialised);

    // Switched on again with a peer: the engine takes the session's tempo instead of pushing its own.
    fixture.session.peers = 1;
    fixture.session.linkTempo = 101.0;
    EXPECT_FALSE (fixture.block());
    EXPECT_DOUBLE_EQ (fixture.engine.tempo.load(), 101.0);
}

TEST (LinkSyncRules, SwitchingOffClearsThePeerCount)
{
    LinkSync sync;
    // Stands for a count left by the last block with Link on. Once it is off, no block runs the
    // rules that refresh the count, so setEnabled has to clear it.
    sync.numPeers = 3;
    sync.setEnabled (false);
    EXPECT_EQ (sync.numPeers.load(), 0);
    EXPECT_FALSE (sync.enabled.load());
}

//======================================================================================================================
TEST (LinkSession, TwoEnginesOnLoopbackFindEachOtherAndShareTempoPlayAndPhase)
{
    if (const auto reason = whyLinkMustStayOff(); reason.isNotEmpty())
        GTEST_SKIP() << "Link stays off: " << reason;

    AudioEngine a, b;
    a.sampleRate = b.sampleRate = rate;
    a.tempo = 120.0;
    b.tempo = 90.0;

    a.planExchange.publish (new test::FunctionPlan ({}));
    b.planExchange.publish (new test::FunctionPlan ({}));

    for (auto* engine : { &a, &b })
    {
        engine->linkSync.setStartStopSync (true);
        engine->linkSync.setEnabled (true);
    }

    ASSERT_TRUE (runUntil ({ &a, &b }, [&] { return a.linkSync.numPeers == 1 && b.linkSync.numPeers == 1; }))
        << "the two Link sessions never found each other";

    // Joined into one session, the engines end up on one tempo, whichever it is.
    ASSERT_TRUE (runUntil ({ &a, &b }, [&] { return std::abs (a.tempo - b.tempo) < 0.001; }))
        << a.tempo.load() << " against " << b.tempo.load();

    a.tempo = 150.0;
    EXPECT_TRUE (runUntil ({ &a, &b }, [&] { return std::abs (b.tempo - 150.0) < 0.001; }))
        << "the other engine stayed at " << b.tempo.load();
    EXPECT_DOUBLE_EQ (a.tempo.load(), 150.0);

    a.playRequested = true;
    EXPECT_TRUE (runUntil ({ &a, &b }, [&] { return b.transportPlaying; })) << "play never reached the other engine";

    // Both play on the session's bar: after a second of blocks they stand at the same place in the bar.
    runUntil ({ &a, &b }, [] { return false; }, 1.0);
    EXPECT_TRUE (a.transportPlaying);
    // Each engine may stand about 0.02 beat off the session without being corrected, so two of
    // them can differ by 0.04. The wrapped difference matters when one is just before a bar line
    // and the other just past it.
    EXPECT_NEAR (barPhaseDifference (a.beatPosition, b.beatPosition), 0.0, 0.05);

    b.playRequested = false;
    EXPECT_TRUE (runUntil ({ &a, &b }, [&] { return ! a.transportPlaying; })) << "stop never reached the first engine";

    a.linkSync.setEnabled (false);
    EXPECT_EQ (a.linkSync.numPeers.load(), 0);
}

TEST (LinkSession, TheLinkStageNeitherAllocatesNorLocksWithAPeer)
{
    if (const auto reason = whyLinkMustStayOff(); reason.isNotEmpty())
        GTEST_SKIP() << "Link stays off: " << reason;

    AudioEngine a, b;
    a.sampleRate = b.sampleRate = rate;

    for (auto* engine : { &a, &b })
    {
        engine->linkSync.setStartStopSync (true);
        engine->linkSync.setEnabled (true);
    }

    ASSERT_TRUE (runUntil ({ &a, &b }, [&] { return a.linkSync.numPeers == 1 && b.linkSync.numPeers == 1; }))
        << "the two Link sessions never found each other";

    // The buffers are made and one block is run before the counters are reset, so set-up work is
    // not counted.
    CallbackBuffers buffers (0, 2, 480);
    buffers.run (a, 480);
    test::AudioThreadProbe::reset();

    // Over 300 blocks this gives 15 tempo changes and 6 play toggles, so the blocks that write to
    // the session are measured too.
    for (int block = 0; block < 300; ++block)
    {
        // Message thread, between blocks: tempo changes and play toggles that the block must push to the session.
        if (block % 20 == 0)
            a.tempo = 100.0 + block / 10.0;
        if (block % 50 == 0)
            a.playRequested = ! a.playRequested;

        {
            // The scope covers just this block of a; the test's own writes and the run of b stay
            // outside it.
            const test::AudioThreadProbe::Scope audioThread;
            buffers.run (a, 480);
        }

        buffers.run (b, 480);
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    EXPECT_EQ (test::AudioThreadProbe::allocations(), 0);
    EXPECT_EQ (test::AudioThreadProbe::frees(), 0);
    EXPECT_EQ (test::AudioThreadProbe::locks(), 0);
    // Had the peer been lost on the way, the counts above would say nothing about a block with a
    // peer.
    EXPECT_EQ (a.linkSync.numPeers.load(), 1);
}

} // namespace mornaly
