/*
 * Drives the audio engine without real hardware and checks its callback, load meter, device
 * queries, settings file, shutdown and waiting on callbacks. The callback tests push blocks by
 * hand through a bare engine, usually after publishing a FunctionPlan whose lambda runs inside the
 * block and checks or writes its data. The device tests use a FakeDeviceEngine, whose device calls
 * back only when rendered by hand or when its clock is started. Settings must be on disk before
 * such a fixture initialises, and the tests of them all use the one path given by deviceFile().
 * The realtime tests mark only the callback as audio thread, so publishing and MIDI input between
 * blocks stay out of the counts.
 */
#include <gtest/gtest.h>

#include "Support/AudioThreadProbe.h"
#include "Support/EngineHarness.h"
#include "Support/FakeMidiOutputs.h"
#include "Support/MessageLoop.h"

#include <cmath>
#include <limits>

namespace mornaly
{
namespace
{
    using test::CallbackBuffers;
    using test::FakeDeviceEngine;
    using test::FakeDeviceSpec;
    using test::FunctionPlan;

    constexpr auto inf = std::numeric_limits<float>::infinity();
    constexpr auto nan = std::numeric_limits<float>::quiet_NaN();

    // Starts from the folder the engine itself reports, so the tests and the engine look at the
    // same path.
    juce::File deviceFile() { return AudioEngine::getAppDataFolder().getChildFile ("AudioDevice.xml"); }

    // Returns void because the ASSERT macros need it. A failed one leaves only this helper, and
    // the calling test carries on.
    void writeDeviceFile (const juce::String& text)
    {
        ASSERT_TRUE (AudioEngine::getAppDataFolder().createDirectory());
        // The null line ending keeps the text as given instead of converting it to CRLF. The test
        // that compares the file with its original text depends on that.
        ASSERT_TRUE (deviceFile().replaceWithText (text, false, false, nullptr));
    }
}

//======================================================================================================================
TEST (AudioEngineCallback, OutputsAreSilentBeforeTheFirstPlanAndTheCallbackStillCounts)
{
    AudioEngine engine;
    CallbackBuffers buffers (2, 2, 256);

    buffers.run (engine, 256, 0.75f);

    for (auto& channel : buffers.outputs)
        for (auto sample : channel)
            ASSERT_EQ (sample, 0.0f);

    // The count moves even with no plan published, so waiting for callbacks does not depend on
    // there being one.
    EXPECT_EQ (engine.callbackCount.load(), 1u);
}

TEST (AudioEngineCallback, ThePlanSeesClearedOutputsAnEmptyMidiOutputBlockAndTheBlocksContext)
{
    AudioEngine engine;
    // The buffers hold 128 samples but the block below is run with 100, so the plan must be told
    // the length of the block and not the capacity.
    CallbackBuffers buffers (3, 2, 128);
    buffers.inputs[1][5] = 0.25f;

    bool ran = false;
    engine.planExchange.publish (new FunctionPlan ([&] (const ProcessContext& context)
    {
        ran = true;
        EXPECT_EQ (context.numInputs, 3);
        EXPECT_EQ (context.numOutputs, 2);
        EXPECT_EQ (context.numSamples, 100);
        EXPECT_EQ (context.inputs[1][5], 0.25f);
        EXPECT_EQ (context.loopbackLeft, nullptr);
        EXPECT_EQ (context.loopbackRight, nullptr);
        // No device has started and the test sets no rate, so this is the value the engine begins
        // with.
        EXPECT_EQ (context.sampleRate, 44100.0);
        // A failing ASSERT returns from the lambda only. The write of 9.0 at its end is then
        // skipped, and the check for 4.0 after the run fails as well.
        ASSERT_NE (context.transport, nullptr);
        EXPECT_EQ (context.transport->numSamples, 100);
        EXPECT_FALSE (context.transport->playing);
        // A stopped transport covers no beats, so the block's range is empty although it has 100
        // samples.
        EXPECT_EQ (context.transport->beatStart, context.transport->beatEnd);
        ASSERT_NE (context.midiIn, nullptr);
        ASSERT_NE (context.midiOut, nullptr);
        EXPECT_EQ (context.midiOut->count, 0);
        EXPECT_EQ (engine.callbackCount.load(), 0u);   // counted only once the block is done

        for (int c = 0; c < context.numOutputs; ++c)
            for (int i = 0; i < context.numSamples; ++i)
                ASSERT_EQ (context.outputs[c][i], 0.0f);

        context.outputs[0][0] = 9.0f;   // the guard after the plan must still see this
    }));

    buffers.run (engine, 100, -3.0f);
    // Without this flag a plan that was never called would skip every check in the lambda
    // unnoticed.
    EXPECT_TRUE (ran);
    // The plan wrote 9.0 and the output guard, which runs after the plan, clamps it to 4.0.
    EXPECT_EQ (buffers.outputs[0][0], 4.0f);
    EXPECT_EQ (engine.callbackCount.load(), 1u);
}

TEST (AudioEngineCallback, WithNoDeviceRateTheTransportFallsBackTo44100WhileTheContextKeepsTheStoredRate)
{
    AudioEngine engine;
    engine.sampleRate = 0.0;
    CallbackBuffers buffers (0, 2, 64);

    // Both start at -1, a value neither check accepts, so the test also fails if the plan never
    // runs.
    double contextRate = -1.0, transportRate = -1.0;
    engine.planExchange.publish (new FunctionPlan ([&] (const ProcessContext& context)
    {
        contextRate = context.sampleRate;
        transportRate = context.transport->sampleRate;
    }));

    buffers.run (engine, 64);
    EXPECT_EQ (contextRate, 0.0);
    EXPECT_EQ (transportRate, 44100.0);
}

TEST (AudioEngineCallback, OutputGuardZeroesNonFiniteSamplesAndClampsToFour)
{
    // Each pair is what the plan writes and what must come out. Infinity becomes 0 and not the
    // limit of 4, while a finite 5 is clamped to 4. Values already in range, the limits included,
    // must pass through unchanged.
    const std::vector<std::pair<float, float>> cases {
        { 5.0f, 4.0f }, { -7.5f, -4.0f }, { inf, 0.0f }, { -inf, 0.0f }, { nan, 0.0f },
        { 3.9f, 3.9f }, { -4.0f, -4.0f }, { 4.0f, 4.0f }, { 0.0f, 0.0f }, { -1.0e-3f, -1.0e-3f },
    };

    AudioEngine engine;
    const auto n = (int) cases.size();
    CallbackBuffers buffers (0, 3, n);
    // The guard has to step over channel 1 and still treat channel 2. The plan below writes to
    // channels 0 and 2 only.
    buffers.outputPointers[1] = nullptr;   // a device may hand over a null channel

    engine.planExchange.publish (new FunctionPlan ([&] (const ProcessContext& context)
    {
        for (int i = 0; i < n; ++i)
        {
            context.outputs[0][i] = cases[(size_t) i].first;
            // Channel 2 gets the negated inputs, so each case is tried with both signs: 5 gives 4
            // on channel 0 and -5 gives -4 here.
            context.outputs[2][i] = -cases[(size_t) i].first;
        }
    }));

    buffers.run (engine, n);

    for (size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ (buffers.outputs[0][i], cases[i].second) << "input " << cases[i].first;
        EXPECT_EQ (buffers.outputs[2][i], cases[i].second == 0.0f ? 0.0f : -cases[i].second);
    }
}

//======================================================================================================================
namespace
{
    // A clock that the test moves by hand; the engine reads it at the start and at the end of each block.
    int64_t fakeNow = 0;
    // Nanoseconds that pass between the two clock reads of one block.
    int64_t fakeBlockCost = 0;
    // False when the next read is a block's start, true when it is its end.
    bool fakeReadEnd = false;

    // Adds the block cost on every second read only, so no time passes between blocks. With a cost
    // of 15,000,000 and a start of 1,000,000 the reads give 1,000,000, then 16,000,000, and the
    // next block starts at 16,000,000 again. This holds only while the engine reads the clock
    // exactly twice per measured block; one more read would swap start and end.
    int64_t fakeClock() noexcept
    {
        if (fakeReadEnd)
            fakeNow += fakeBlockCost;
        fakeReadEnd = ! fakeReadEnd;
        return fakeNow;
    }
}

TEST (AudioEngineLoadMeter, ABlockThatTakesOneAndAHalfTimesItsLengthPeaksAtOnceAndThenDecays)
{
    AudioEngine engine;
    engine.sampleRate = 48000.0;
    engine.setSteadyClock (&fakeClock);
    CallbackBuffers buffers (0, 2, 480);

    // The block lasts 480 / 48000 = 0.01 s.
    const double dt = 480.0 / 48000.0;
    fakeNow = 1'000'000;
    // The clock's state is shared by the whole process, so it is set afresh here, beginning with a
    // start read.
    fakeReadEnd = false;
    // One and a half times 0.01 s is 15,000,000 ns, which makes a load of 1.5.
    fakeBlockCost = (int64_t) std::llround (1.5 * dt * 1.0e9);

    buffers.run (engine, 480);
    EXPECT_FLOAT_EQ (engine.publishedLoadPeak.load(), 1.5f);
    // The average moves from 0 towards the load by a share of 3.333 * dt, about 0.0333, and so
    // reaches only 0.05 while the peak is already at 1.5.
    EXPECT_FLOAT_EQ (engine.publishedLoadAverage.load(), (float) (1.5 * 3.3333333333333335 * dt));

    fakeBlockCost = 0;
    buffers.run (engine, 480);
    // A block that costs nothing lets the peak fall by the factor 1 - 0.5 * dt = 0.995, from 1.5
    // to 1.4925. The decay depends on the length of the block, not on the number of blocks alone.
    EXPECT_FLOAT_EQ (engine.publishedLoadPeak.load(), (float) (1.5 * (1.0 - 0.5 * dt)));

    buffers.run (engine, 480);
    // The second decay gives 1.5 * 0.995 * 0.995, about 1.48504. The tolerance takes up the float
    // rounding of two steps.
    EXPECT_NEAR (engine.publishedLoadPeak.load(), 1.5 * std::pow (1.0 - 0.5 * dt, 2.0), 1.0e-6);

    // An empty block measures nothing.
    const auto peak = engine.publishedLoadPeak.load();
    buffers.run (engine, 0);
    // The peak must not decay either, since a block of 0 samples lasts no time.
    EXPECT_EQ (engine.publishedLoadPeak.load(), peak);
}

//======================================================================================================================
TEST (AudioEngineDevice, WithNoDeviceTheQueriesAreEmpty)
{
    AudioEngine engine;
    const auto info = engine.getDeviceInfo();

    EXPECT_FALSE (info.open);
    EXPECT_TRUE (info.name.isEmpty());
    EXPECT_TRUE (info.typeName.isEmpty());
    EXPECT_EQ (info.sampleRate, 0.0);
    EXPECT_EQ (info.bufferSize, 0);
    EXPECT_EQ (info.activeInputs + info.activeOutputs + info.inputLatency + info.outputLatency + info.xruns, 0);
    EXPECT_TRUE (engine.getInputChannelNames().isEmpty());
}

TEST (AudioEngineDevice, DeviceInfoAndInputNamesComeFromTheCurrentDevice)
{
    FakeDeviceSpec spec;
    spec.name = "Interface";
    spec.inputNames = { "Mic", "Guitar" };
    spec.inputLatency = 32;
    spec.outputLatency = 64;
    spec.xruns = 3;

    FakeDeviceEngine fixture (spec);
    EXPECT_EQ (fixture.initialise(), "");
    // The device is dereferenced from here on, so the test has to stop if none was opened.
    ASSERT_NE (fixture.device(), nullptr);

    // Eight inputs of which 1 and 3 are active, but the device names only two of them.
    juce::BigInteger inputs, outputs;
    inputs.setBit (1);
    inputs.setBit (3);
    outputs.setRange (0, 2, true);
    fixture.device()->setActiveChannels (inputs, outputs);

    const auto info = fixture.engine.getDeviceInfo();
    EXPECT_TRUE (info.open);
    EXPECT_EQ (info.name, "Interface");
    EXPECT_EQ (info.typeName, "Fake");
    EXPECT_EQ (info.sampleRate, 44100.0);
    EXPECT_EQ (info.bufferSize, 256);
    // Counts the active channels, not the highest index: bits 1 and 3 make two.
    EXPECT_EQ (info.activeInputs, 2);
    EXPECT_EQ (info.activeOutputs, 2);
    EXPECT_EQ (info.inputLatency, 32);
    EXPECT_EQ (info.outputLatency, 64);
    EXPECT_EQ (info.xruns, 3);

    // Names are looked up by channel index, not by position among the active ones. Input 1 is
    // therefore "Guitar", and input 3, which has no name, falls back to its one-based number, "4".
    EXPECT_EQ (fixture.engine.getInputChannelNames(), (juce::StringArray { "Guitar", "4" }));
}

TEST (AudioEngineDevice, StartingADeviceStoresItsRateAndClearsTheLastError)
{
    FakeDeviceSpec spec;
    // The only rate on offer differs from the 44100 the engine begins with, so finding 96000 later
    // shows that it came from the device.
    spec.sampleRates = { 96000.0 };
    FakeDeviceEngine fixture (spec);

    // The error is reported before any device is open, so that the start further down has
    // something to clear.
    fixture.engine.audioDeviceError ("Dispozitiv pierdut");
    EXPECT_EQ (fixture.engine.getLastError(), "Dispozitiv pierdut");

    fixture.initialise();
    ASSERT_NE (fixture.device(), nullptr);
    EXPECT_EQ (fixture.engine.sampleRate, 96000.0);
    EXPECT_TRUE (fixture.engine.deviceRunning.load());
    EXPECT_EQ (fixture.engine.getLastError(), "");

    ASSERT_TRUE (fixture.device()->render (3));
    EXPECT_EQ (fixture.engine.callbackCount.load(), 3u);

    fixture.device()->stop();
    EXPECT_FALSE (fixture.engine.deviceRunning.load());
    // Stopping also resets the published peak, so the load of the last rendered block does not
    // linger.
    EXPECT_EQ (fixture.engine.publishedLoadPeak.load(), 0.0f);
}

//======================================================================================================================
TEST (AudioEngineDeviceFile, ASavedSetupIsRestoredWhateverTheCaseOfItsRootTag)
{
    for (const auto* tag : { "DEVICESETUP", "devicesetup", "DeviceSetup" })
    {
        SCOPED_TRACE (tag);
        writeDeviceFile (juce::String ("<?xml version=\"1.0\"?>\n<") + tag
                         + " deviceType=\"Fake\" audioOutputDeviceName=\"Fake Device\" audioInputDeviceName=\"Fake Device\""
                           " audioDeviceRate=\"48000.0\" audioDeviceBufferSize=\"128\"/>");

        // Built only after the file is written, because the saved setup has to be there when the
        // engine initialises.
        FakeDeviceEngine fixture;
        EXPECT_EQ (fixture.initialise(), "");
        const auto info = fixture.engine.getDeviceInfo();
        // 48000 and 128 differ from the 44100 and 256 that the fixture opens with by default, so
        // they can only come from the file.
        EXPECT_EQ (info.sampleRate, 48000.0);
        EXPECT_EQ (info.bufferSize, 128);
    }
}

TEST (AudioEngineDeviceFile, AForeignOrBrokenFileIsIgnoredAndTheDefaultDeviceOpens)
{
    // The first text is well-formed XML with usable rate and buffer attributes under a foreign
    // root tag, so the engine has to check the tag and not just the attributes.
    const juce::StringArray files {
        "<?xml version=\"1.0\"?>\n<KNOWNPLUGINS audioDeviceRate=\"48000.0\" audioDeviceBufferSize=\"128\"/>",
        "this is not xml at all <<<",
        "",
    };

    for (const auto& text : files)
    {
        SCOPED_TRACE (text.toStdString());
        writeDeviceFile (text);

        FakeDeviceEngine fixture;
        EXPECT_EQ (fixture.initialise(), "");
        const auto info = fixture.engine.getDeviceInfo();
        EXPECT_TRUE (info.open);
        EXPECT_EQ (info.sampleRate, 44100.0);
        EXPECT_EQ (info.bufferSize, 256);

        // Nothing was chosen, so nothing is written over the file.
        fixture.engine.saveDeviceSettings();
        // An exact comparison, which also catches the file being written again with other line
        // endings.
        EXPECT_EQ (deviceFile().loadFileAsString(), text);
    }
}

TEST (AudioEngineDeviceFile, IsWrittenOnlyOnceASetupHasBeenChosen)
{
    FakeDeviceEngine fixture;
    fixture.initialise();
    // Opening the device can broadcast a change as well. Pumping lets it arrive, so the check
    // below covers the save it triggers and the explicit one.
    test::pumpMessagesFor (50);
    fixture.engine.saveDeviceSettings();
    EXPECT_FALSE (deviceFile().exists());

    // Starting from the current setup keeps the device names and channels; only rate and buffer
    // size change.
    auto setup = fixture.engine.deviceManager.getAudioDeviceSetup();
    setup.sampleRate = 48000.0;
    setup.bufferSize = 512;
    // The true marks the setup as chosen by the user. Until that happens the JUCE device manager
    // has no state to hand out for saving.
    EXPECT_EQ (fixture.engine.deviceManager.setAudioDeviceSetup (setup, true), "");

    // The device manager broadcasts the change asynchronously; the engine saves when it hears it.
    ASSERT_TRUE (test::pumpMessagesUntil ([] { return deviceFile().existsAsFile(); }));

    const auto saved = juce::parseXML (deviceFile());
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->getTagName(), "DEVICESETUP");
    EXPECT_EQ (saved->getDoubleAttribute ("audioDeviceRate"), 48000.0);
    EXPECT_EQ (saved->getIntAttribute ("audioDeviceBufferSize"), 512);
    EXPECT_TRUE (deviceFile().loadFileAsString().contains ("\r\n"));

    // A second engine comes back with the same setup.
    FakeDeviceEngine second;
    second.initialise();
    EXPECT_EQ (second.engine.getDeviceInfo().sampleRate, 48000.0);
    EXPECT_EQ (second.engine.getDeviceInfo().bufferSize, 512);
}

TEST (AudioEngineDeviceFile, AFolderThatCannotBeCreatedSkipsTheWriteSilently)
{
    // A plain file where the settings folder should be.
    const auto folder = AudioEngine::getAppDataFolder();
    ASSERT_TRUE (folder.getParentDirectory().createDirectory());
    // With a file at that path the directory cannot be created, so the engine has nowhere to put
    // its settings.
    ASSERT_TRUE (folder.replaceWithText ("in the way"));

    FakeDeviceEngine fixture;
    fixture.initialise();
    auto setup = fixture.engine.deviceManager.getAudioDeviceSetup();
    setup.bufferSize = 64;
    // A chosen setup gives the engine something to save; without it the write would be skipped for
    // another reason and the test would prove nothing.
    fixture.engine.deviceManager.setAudioDeviceSetup (setup, true);
    test::pumpMessagesFor (50);
    // The pumping above gives the save on change its turn, and this asks for one directly. Neither
    // may disturb the file in the way.
    fixture.engine.saveDeviceSettings();

    EXPECT_TRUE (folder.existsAsFile());
    EXPECT_EQ (folder.loadFileAsString(), "in the way");
}

//======================================================================================================================
TEST (AudioEngineShutdown, DestroyingWithAStoppedDeviceDoesNotWait)
{
    auto fixture = std::make_unique<FakeDeviceEngine>();
    fixture->initialise();
    fixture->device()->stop();

    const auto start = juce::Time::getMillisecondCounterHiRes();
    fixture.reset();
    // Well below the 190 ms that the next test requires as a minimum, so a destructor that waited
    // out its limit would be caught.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 100.0);
}

TEST (AudioEngineShutdown, DestroyingWithARunningDeviceThatNeverCallsBackGivesUpAfterTheLimit)
{
    auto fixture = std::make_unique<FakeDeviceEngine>();
    fixture->initialise();
    // The device counts as running although its clock was never started, so the destructor has a
    // reason to wait but no callback will come.
    ASSERT_TRUE (fixture->engine.deviceRunning.load());

    int deletions = 0;
    fixture->engine.planExchange.publish (new FunctionPlan ({}, &deletions));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    fixture.reset();
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

    // The lower bound shows that the destructor did wait for callbacks, the upper one that it gave
    // up.
    EXPECT_GE (elapsed, 190.0);
    EXPECT_LT (elapsed, 1000.0);
    // No callback ever ran the plan, yet it must be deleted, and exactly once.
    EXPECT_EQ (deletions, 1);
}

//======================================================================================================================
TEST (AudioEngineHandshake, TheWaitLastsForTwoBlocksOfADeviceWhoseBlocksAreLong)
{
    // Blocks of 372 ms: two of them take longer than the shortest limit a handshake is given.
    struct Case { double rate; int blockSize; };

    // Both cases last about 371.5 ms per block, 16384 / 44100 and 8192 / 22050, so the wait has to
    // follow the duration and not the sample count alone.
    for (const auto& c : { Case { 44100.0, 16384 }, Case { 22050.0, 8192 } })
    {
        SCOPED_TRACE (juce::String (c.blockSize) + " at " + juce::String (c.rate));
        FakeDeviceEngine rig (FakeDeviceSpec::withBlocks (c.rate, c.blockSize));
        ASSERT_EQ (rig.initialise(), "");
        ASSERT_EQ (rig.engine.getDeviceInfo().bufferSize, c.blockSize);
        rig.device()->startClock();

        // Ensures the device is already delivering blocks, so its start-up does not eat into the
        // wait under test.
        ASSERT_TRUE (rig.waitForCallbacks (1));
        const auto before = rig.engine.callbackCount.load();
        // Two blocks take about 743 ms, so the 500 ms asked for must be stretched for this to
        // succeed.
        EXPECT_TRUE (rig.engine.waitForTwoCallbacks (500));
        EXPECT_GE (rig.engine.callbacksSince (before), 2u);

        rig.device()->stopClock();
    }
}

TEST (AudioEngineHandshake, TheWaitForADeviceThatStallsWhileRunningEndsAfterItsLimit)
{
    // The limit, or three blocks where they take longer.
    struct Case { int blockSize; double lowestMs, highestMs; };

    // Three blocks of 256 last about 17 ms, so the 500 ms limit decides. Three of 16384 last about
    // 1115 ms and take over from it. The lower bounds sit slightly under these figures to allow
    // for timer tolerance.
    for (const auto& c : { Case { 256, 490.0, 900.0 }, Case { 16384, 1100.0, 1600.0 } })
    {
        SCOPED_TRACE (c.blockSize);
        FakeDeviceEngine rig (FakeDeviceSpec::withBlocks (44100.0, c.blockSize));
        ASSERT_EQ (rig.initialise(), "");
        rig.device()->startClock();
        ASSERT_TRUE (rig.waitForCallbacks (1));
        // Stops only the callbacks, not the device. With deviceRunning still true the wait cannot
        // end early and has to run into its limit.
        rig.device()->stopClock();
        ASSERT_TRUE (rig.engine.deviceRunning.load());

        const auto start = juce::Time::getMillisecondCounterHiRes();
        EXPECT_FALSE (rig.engine.waitForTwoCallbacks (500));
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

        EXPECT_GE (elapsed, c.lowestMs);
        EXPECT_LT (elapsed, c.highestMs);
    }
}

TEST (AudioEngineHandshake, TwoCallbacksAreCountedAcrossTheWrapOfTheCount)
{
    // After 2^31 and 2^32 callbacks: about 33 and 66 days of 64-sample blocks at 48 kHz.
    for (const auto start : { (uint32_t) std::numeric_limits<int32_t>::max(), std::numeric_limits<uint32_t>::max() })
    {
        SCOPED_TRACE (start);
        FakeDeviceEngine rig (FakeDeviceSpec::withBlocks (48000.0, 64));
        ASSERT_EQ (rig.initialise(), "");
        // Set before the clock starts, as from then on the device's callbacks advance the count.
        rig.engine.callbackCount = start;
        rig.device()->startClock();

        EXPECT_TRUE (rig.engine.waitForTwoCallbacks (500));
        EXPECT_TRUE (rig.waitForCallbacks (2));

        rig.device()->stopClock();
    }
}

//======================================================================================================================
TEST (AudioEngineRealtime, TheCallbackFrameNeitherAllocatesNorLocksAcrossPlanSwaps)
{
    AudioEngine engine;
    engine.sampleRate = 48000.0;
    CallbackBuffers buffers (2, 2, 512);
    int deletions = 0;

    auto makePlan = [&deletions] (float gain)
    {
        return new FunctionPlan ([gain] (const ProcessContext& context)
        {
            for (int c = 0; c < juce::jmin (context.numInputs, context.numOutputs); ++c)
                for (int i = 0; i < context.numSamples; ++i)
                    context.outputs[c][i] = context.inputs[c][i] * gain;
        }, &deletions);
    };

    buffers.run (engine, 512);   // first use of every lazily built thing outside the measurement

    test::AudioThreadProbe::reset();

    for (int block = 0; block < 200; ++block)
    {
        // Publishes 20 plans, at blocks 0, 10 and so on up to 190, each with its own gain.
        if (block % 10 == 0)
            engine.planExchange.publish (makePlan ((float) block));   // message thread, between blocks

        // Marks the thread until the end of this iteration. It comes after the publish, which
        // allocates and may delete and would otherwise be counted.
        const test::AudioThreadProbe::Scope audioThread;
        // Changing the length on every block would expose a buffer that is resized inside the
        // callback.
        buffers.run (engine, block % 2 == 0 ? 512 : 37);
    }

    EXPECT_EQ (test::AudioThreadProbe::allocations(), 0);
    EXPECT_EQ (test::AudioThreadProbe::frees(), 0);
    EXPECT_EQ (test::AudioThreadProbe::locks(), 0);
    // Of the 20 plans the newest is still in use, and the bound leaves room for one more that is
    // waiting to be deleted.
    EXPECT_GE (deletions, 18);   // retired plans were deleted by later publishes, on this side of the probe
}

TEST (AudioEngineRealtime, TransportClicksAndBothMidiStagesNeitherAllocateNorLock)
{
    test::FakeMidiOutputs outputs;   // outlives the engine, whose output thread may still be sending at the end
    AudioEngine engine;
    engine.sampleRate = 48000.0;
    engine.outputLatencySamples = 128;
    CallbackBuffers buffers (2, 2, 512);

    // The fake access goes in first, so that enabling "out-a" on the next line opens a fake
    // output.
    engine.midiOutputHub.setDeviceAccess (outputs.access());
    ASSERT_TRUE (engine.midiOutputHub.setDeviceEnabled ("out-a", true));

    // Copies each incoming event to the output, so the input stage and the output stage both have
    // work in the measured blocks.
    engine.planExchange.publish (new FunctionPlan ([] (const ProcessContext& context)
    {
        for (const auto& event : *context.midiIn)
            context.midiOut->add (event);
    }));

    // Everything the transport can do at once: a count-in, punch, clicks at a high tempo, jumps.
    engine.tempo = 240.0;
    engine.recordEnabled = true;
    engine.countInBars = 1;
    engine.punchEnabled = true;
    engine.punchIn = 2.0;
    engine.punchOut = 6.0;
    engine.metronomeEnabled = true;
    engine.playRequested = true;

    // Takes the first block, with whatever is set up on first use, out of the measurement.
    buffers.run (engine, 512);
    test::AudioThreadProbe::reset();

    for (int block = 0; block < 400; ++block)
    {
        // Message thread, between blocks: keyboard notes, a device message, the odd jump.
        engine.midiInputHub.keyboardState.noteOn (1, 60 + block % 12, 0.8f);
        // With the note-on above and the controller below this makes three messages per block,
        // 1200 over the 400 blocks.
        engine.midiInputHub.keyboardState.noteOff (1, 60 + block % 12, 0.0f);
        engine.midiInputHub.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 7, block % 128));

        // True at blocks 96, 193, 290 and 387, so four jumps fall inside the measurement.
        if (block % 97 == 96)
        {
            engine.locateTarget = 1.0;
            engine.locateRequested = true;
        }

        const test::AudioThreadProbe::Scope audioThread;
        buffers.run (engine, block % 3 == 0 ? 512 : 77);
    }

    EXPECT_EQ (test::AudioThreadProbe::allocations(), 0);
    EXPECT_EQ (test::AudioThreadProbe::frees(), 0);
    EXPECT_EQ (test::AudioThreadProbe::locks(), 0);

    // The MIDI went through to the output.
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return outputs.sentCount() >= 1200; }));
}

// Shows that the probe does count, without which the zeros expected in the realtime tests would
// mean little. The same kinds of operation run first unmarked and then marked.
TEST (AudioThreadProbe, SeesAllocationsAndLocksOfTheMarkedThreadOnly)
{
    test::AudioThreadProbe::reset();
    std::mutex mutex;

    {
        auto unmarked = std::make_unique<int> (1);
        const std::lock_guard<std::mutex> guard (mutex);
    }

    EXPECT_EQ (test::AudioThreadProbe::allocations(), 0);
    EXPECT_EQ (test::AudioThreadProbe::locks(), 0);

    {
        // Declared first and so destroyed last: the locals below are released while the thread is
        // still marked, which is why the free of the int is counted.
        const test::AudioThreadProbe::Scope audioThread;
        auto marked = std::make_unique<int> (2);
        const std::lock_guard<std::mutex> guard (mutex);
        const juce::CriticalSection section;
        const juce::ScopedLock sectionLock (section);
    }

    EXPECT_EQ (test::AudioThreadProbe::allocations(), 1);
    EXPECT_EQ (test::AudioThreadProbe::frees(), 1);
    // One lock is the std::mutex and the other the juce::CriticalSection, so the probe sees both
    // kinds.
    EXPECT_EQ (test::AudioThreadProbe::locks(), 2);
}

} // namespace mornaly
