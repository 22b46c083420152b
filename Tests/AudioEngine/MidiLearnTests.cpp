/*
 * Checks how MidiLearn turns incoming MIDI messages into bindings and bindings into actions on the
 * mixer and the transport. A test builds a LearnFixture, sets bindings or a learning target, feeds
 * raw bytes through receive and then reads the atomics of the engine and its channels. receive
 * fills the learn ring and runs the timer's work at once, so results are there when it returns;
 * the last test instead goes through the input hub, a rendered block and the running timer.
 * Binding lists are compared as text made by describe, so their order counts too.
 */
#include <gtest/gtest.h>

#include "AudioEngine/MidiLearn.h"
#include "Support/ManualClock.h"
#include "Support/MessageLoop.h"
#include "Support/MixerHarness.h"

namespace mornaly
{
namespace
{
    using Binding = MidiLearn::Binding;
    using T = MidiLearnTarget;

    // A console with two input channels and the master, and MIDI learn on it. Messages go straight into the engine's
    // learn ring, as the audio thread puts them there, and the timer's work runs when the test says so.
    struct LearnFixture
    {
        // The channels are added once the members exist, so learn starts on a mixer that has
        // neither a nor b yet.
        LearnFixture()
        {
            a = harness.mixer.addChannel (ChannelKind::Input, "A");
            b = harness.mixer.addChannel (ChannelKind::Input, "B");
        }

        // Each inner list is one raw message, status byte first. The whole batch is in the ring
        // before the timer's work runs once, so messages passed together share one pass, while
        // separate calls give a pass each.
        void receive (std::initializer_list<std::vector<int>> messages)
        {
            for (const auto& bytes : messages)
            {
                MidiEvent event;
                // size is both the write index and, at the end, the message length: { 0xd0, 5 }
                // gives 2. This relies on a new MidiEvent starting at size 0.
                for (auto byte : bytes)
                    event.bytes[event.size++] = (uint8_t) byte;
                harness.engine.learnRing.push (event);
            }

            // Called directly on the test's thread, so no message loop has to run before the
            // effects can be checked.
            learn.timerCallback();
        }

        // The lookup is dereferenced unchecked, so the channel must still be in the mixer. A test
        // that removes a channel has to fetch its state beforehand.
        ChannelRtState& rt (ChannelId channel) { return *harness.mixer.findChannel (channel)->rt; }

        // Declared first because learn and engine are bound to its members, which must exist
        // before them and outlive them.
        test::MixerHarness harness;
        MidiLearn learn { harness.engine, harness.mixer };
        AudioEngine& engine = harness.engine;
        ChannelId a, b;
    };

    // midiChannel counts from 1, one more than the low four bits of the status byte: 0xb1 is MIDI
    // channel 2. lastValue is what the next controller value is compared with to find a rise.
    Binding controller (int midiChannel, int number, MidiLearnTarget target, int lastValue = 0)
    {
        return { true, midiChannel, number, target, lastValue };
    }

    Binding note (int midiChannel, int number, MidiLearnTarget target, int lastValue = 0)
    {
        return { false, midiChannel, number, target, lastValue };
    }

    // Two lists give the same text only if they agree in order, source, target and last value.
    // Controller 7 on MIDI channel 1 starts as "cc7/1".
    std::string describe (const std::vector<Binding>& bindings)
    {
        std::string text;
        for (const auto& b : bindings)
            text += (b.isController ? "cc" : "note") + std::to_string (b.number) + "/" + std::to_string (b.midiChannel)
                  + "->" + std::to_string (b.target.type) + ":" + std::to_string (b.target.channel.value)
                  + " last " + std::to_string (b.lastValue) + "; ";
        return text;
    }
}

//======================================================================================================================
TEST (MidiLearn, TheFirstControllerOrNotePressIsLearnedWhileReleasesAreIgnored)
{
    struct Case
    {
        const char* name;
        std::vector<std::vector<int>> messages;
        bool learned;
        Binding binding;
    };

    // The targets carry no channel yet, because the ids come from a fixture built for each case;
    // the loop fills them in. The note press has velocity 1 but expects a last value of 127: a
    // learned press is stored as 127, not as its velocity. A controller keeps the value it was
    // learned at, such as 99.
    const std::vector<Case> cases {
        { "controller of any value", { { 0xb1, 7, 0 } }, true, controller (2, 7, { T::ChannelVolume, {} }, 0) },
        { "note press", { { 0x9f, 60, 1 } }, true, note (16, 60, { T::ChannelVolume, {} }, 127) },
        { "note-off, then a controller", { { 0x80, 60, 0 }, { 0xb0, 1, 99 } }, true,
          controller (1, 1, { T::ChannelVolume, {} }, 99) },
        { "note-on with velocity 0 is a release", { { 0x90, 60, 0 } }, false, {} },
        { "pitch bend and pressure are not learned", { { 0xe0, 0, 64 }, { 0xd0, 5 }, { 0xa0, 60, 3 } }, false, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LearnFixture fixture;
        const MidiLearnTarget target { T::ChannelVolume, fixture.a };
        fixture.learn.learningTarget = target;

        // One pass per message, so in the note-off case learning has to outlast a pass that
        // brought nothing to learn.
        for (const auto& message : c.messages)
            fixture.receive ({ message });

        if (c.learned)
        {
            auto expected = c.binding;
            expected.target = target;
            EXPECT_FALSE (fixture.learn.learningTarget.has_value());
            EXPECT_EQ (describe (fixture.learn.bindings), describe ({ expected }));
        }
        else
        {
            // An ignored message must leave learning armed for the next one, not just add no
            // binding.
            EXPECT_EQ (fixture.learn.learningTarget, std::optional<MidiLearnTarget> (target));
            EXPECT_TRUE (fixture.learn.bindings.empty());
        }
    }
}

TEST (MidiLearn, ANewBindingReplacesTheTargetsOldBindingAndTheSourcesOldBinding)
{
    // One fixture serves all the cases, since each overwrites the bindings and the learning
    // target. A control moved by mistake in one case would still be seen in the next.
    LearnFixture fixture;
    const MidiLearnTarget muteA { T::ChannelMute, fixture.a }, soloA { T::ChannelSolo, fixture.a },
                          play { T::Play, {} }, volumeB { T::ChannelVolume, fixture.b };

    struct Case
    {
        const char* name;
        std::vector<Binding> before;
        MidiLearnTarget learning;
        std::vector<int> message;
        std::vector<Binding> after;
    };

    // In the third case controller 8 is learned for muteA. Controller 7 goes because it had that
    // target, the soloA binding goes because it had that source, the note stays and the new
    // binding is appended, so three become two. A source is kind, number and MIDI channel
    // together, which is why the last two cases remove nothing.
    const std::vector<Case> cases {
        { "the same controller moves to the second control",
          { controller (1, 7, muteA) }, soloA, { 0xb0, 7, 10 }, { controller (1, 7, soloA, 10) } },
        { "a control learned again drops its old source",
          { controller (1, 7, muteA), controller (1, 8, soloA) }, muteA, { 0xb0, 9, 0 },
          { controller (1, 8, soloA), controller (1, 9, muteA, 0) } },
        { "both at once, the others keeping their order",
          { controller (1, 7, muteA), note (1, 60, play), controller (1, 8, soloA) }, muteA, { 0xb0, 8, 127 },
          { note (1, 60, play), controller (1, 8, muteA, 127) } },
        { "a note and a controller of one number are different sources",
          { note (1, 7, play) }, volumeB, { 0xb0, 7, 5 }, { note (1, 7, play), controller (1, 7, volumeB, 5) } },
        { "the same number on another MIDI channel is another source",
          { controller (1, 7, muteA) }, soloA, { 0xb1, 7, 5 }, { controller (1, 7, muteA), controller (2, 7, soloA, 5) } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        fixture.learn.bindings = c.before;
        fixture.learn.learningTarget = c.learning;
        fixture.receive ({ c.message });

        EXPECT_EQ (describe (fixture.learn.bindings), describe (c.after));

        // Nothing was applied while learning.
        EXPECT_FALSE (fixture.rt (fixture.a).mute.load());
        EXPECT_FALSE (fixture.rt (fixture.a).solo.load());
        EXPECT_FALSE (fixture.engine.playRequested.load());
        EXPECT_FLOAT_EQ (fixture.rt (fixture.b).gain.load(), 1.0f);
    }
}

TEST (MidiLearn, AControllerTogglesWhenItRisesThrough64AndANoteOnEveryPress)
{
    // state is the mute flag expected after the message, not whether the message changed it.
    struct Step { std::vector<int> message; bool state; };
    struct Case { const char* name; Binding binding; std::vector<Step> steps; };

    // A controller toggles when its last value was below 64 and the new one is 64 or more. After
    // 127 turns mute on, 100 and 127 do nothing because the last value was already high; 63 only
    // re-arms it, and 64 then turns mute off. A note needs no such memory: velocity 1 toggles,
    // while a note-off and a note-on with velocity 0 do not.
    const std::vector<Case> cases {
        { "controller", controller (1, 20, { T::ChannelMute, {} }),
          { { { 0xb0, 20, 0 }, false }, { { 0xb0, 20, 127 }, true }, { { 0xb0, 20, 100 }, true },
            { { 0xb0, 20, 127 }, true }, { { 0xb0, 20, 63 }, true }, { { 0xb0, 20, 64 }, false },
            { { 0xb0, 20, 0 }, false }, { { 0xb0, 20, 64 }, true } } },
        { "controller learned at 127 waits for a fall first", controller (1, 20, { T::ChannelMute, {} }, 127),
          { { { 0xb0, 20, 127 }, false }, { { 0xb0, 20, 10 }, false }, { { 0xb0, 20, 90 }, true } } },
        { "note", note (1, 20, { T::ChannelMute, {} }),
          { { { 0x90, 20, 100 }, true }, { { 0x80, 20, 64 }, true }, { { 0x90, 20, 0 }, true },
            { { 0x90, 20, 1 }, false }, { { 0x90, 20, 127 }, true } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LearnFixture fixture;
        auto binding = c.binding;
        binding.target.channel = fixture.a;
        // setBindings has to keep the last value it is given. Were 127 taken as 0 here, the first
        // 127 of the second case would count as a rise and toggle too early.
        fixture.learn.setBindings ({ binding });

        for (const auto& step : c.steps)
        {
            SCOPED_TRACE (step.message[2]);
            fixture.receive ({ step.message });
            EXPECT_EQ (fixture.rt (fixture.a).mute.load(), step.state);
        }
    }
}

TEST (MidiLearn, EveryTargetTypeActsOnItsControl)
{
    // The clock is static and runs on from case to case. Its start does not matter, only the 400
    // ms added between the presses: 60000 / 400 = 150 BPM.
    test::ManualClock::milliseconds = 10000.0;

    // What each control looks like after the first and after the second of two presses 0.4 s apart: a toggle goes
    // on and off again, a trigger fires on both, and two taps set 150 BPM.
    struct Case
    {
        int type;
        bool onChannelA;
        // Takes the fixture as an argument because each case builds its own after this table
        // exists.
        std::function<bool (LearnFixture&)> acted;
        bool afterFirst, afterSecond;
    };

    const std::vector<Case> cases {
        { T::ChannelMute, true, [] (LearnFixture& f) { return f.rt (f.a).mute.load(); }, true, false },
        { T::ChannelSolo, true, [] (LearnFixture& f) { return f.rt (f.a).solo.load() && f.rt (f.b).mutedBySolo.load(); },
          true, false },
        { T::ChannelRecordArm, true, [] (LearnFixture& f) { return f.rt (f.a).recordArm.load(); }, true, false },
        { T::Play, false, [] (LearnFixture& f) { return f.engine.playRequested.load(); }, true, false },
        { T::Record, false, [] (LearnFixture& f) { return f.engine.recordEnabled.load(); }, true, false },
        { T::ReturnToStart, false, [] (LearnFixture& f)
          { return f.engine.locateRequested.load() && f.engine.locateTarget.load() == 0.0; }, true, true },
        { T::TapTempo, false, [] (LearnFixture& f) { return f.engine.tempo.load() == 150.0; }, false, true },
        { T::Metronome, false, [] (LearnFixture& f) { return f.engine.metronomeEnabled.load(); }, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.type);
        LearnFixture fixture;
        // With the engine on the manual clock the taps are exactly 400 ms apart, so the tempo can
        // be compared with 150.0 without a tolerance.
        fixture.engine.setMillisecondCounter (&test::ManualClock::counter);
        fixture.learn.setBindings ({ note (1, 36, { c.type, c.onChannelA ? fixture.a : ChannelId() }) });

        // A start other than 0, so a locate target of 0.0 afterwards shows that the press wrote
        // it.
        fixture.engine.locateTarget = 7.0;
        // The release shares the batch with the press. If it acted too, a toggle would already be
        // off again at the check.
        fixture.receive ({ { 0x90, 36, 100 }, { 0x80, 36, 0 } });
        EXPECT_EQ (c.acted (fixture), c.afterFirst);

        // Both are put back so that the second press has to request the locate anew and cannot
        // pass on what the first one left.
        fixture.engine.locateTarget = 7.0;
        fixture.engine.locateRequested = false;
        test::ManualClock::milliseconds = test::ManualClock::milliseconds + 400.0;
        fixture.receive ({ { 0x90, 36, 100 } });
        EXPECT_EQ (c.acted (fixture), c.afterSecond);
    }
}

TEST (MidiLearn, AControllerOnAVolumeBindingSetsTheFadersGainOnEveryValue)
{
    LearnFixture fixture;
    // The two bindings share number and MIDI channel and differ in kind, so a controller message
    // can reach channel a only and a note channel b only.
    fixture.learn.setBindings ({ controller (1, 7, { T::ChannelVolume, fixture.a }),
                                 note (1, 7, { T::ChannelVolume, fixture.b }) });

    struct Step { int value; float gain; float tolerance; };
    // +6 dB is a gain of 10^(6/20) = 1.99526. The steps build on each other: going from 107 to 40
    // is a fall, which would leave a toggle alone, yet the gain has to follow.
    const std::vector<Step> steps {
        { 127, 1.99526f, 1.0e-4f },   // +6 dB
        { 0, 0.0f, 0.0f },
        { 107, 1.0f, 0.01f },         // 0 dB within the curve's resolution
        { 40, 0.019635f, 1.0e-5f },   // below 64: no edge needed
        { 127, 1.99526f, 1.0e-4f },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.value);
        fixture.receive ({ { 0xb0, 7, step.value } });
        EXPECT_NEAR (fixture.rt (fixture.a).gain.load(), step.gain, step.tolerance);
    }

    // A note never moves a fader.
    fixture.receive ({ { 0x90, 7, 100 }, { 0x90, 7, 1 } });
    EXPECT_FLOAT_EQ (fixture.rt (fixture.b).gain.load(), 1.0f);
}

TEST (MidiLearn, MessagesMatchOnlyBindingsOfTheirKindNumberAndMidiChannel)
{
    LearnFixture fixture;
    // setBindings accepts two bindings with one source, although learning the second would have
    // replaced the first. MIDI channel 10 is 9 in the status byte, hence 0xb9 below.
    fixture.learn.setBindings ({ controller (10, 7, { T::ChannelMute, fixture.a }),
                                 controller (10, 7, { T::ChannelRecordArm, fixture.b }) });

    struct Case { std::vector<int> message; bool matches; };
    const std::vector<Case> cases {
        { { 0xb0, 7, 127 }, false },     // MIDI channel 1
        { { 0xba, 7, 127 }, false },     // MIDI channel 11
        { { 0xb9, 8, 127 }, false },     // another controller
        { { 0x99, 7, 127 }, false },     // a note of the same number
        { { 0xb9, 7, 127 }, true },      // channel 10: both bindings, in list order
    };

    // The matching case has to come last: the fixture is shared, and the toggles it switches on
    // stay on.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message[0]);
        // The value 0 that follows takes the controller below 64 again. A fall does not toggle, so
        // a match still reads as on.
        fixture.receive ({ c.message, { c.message[0], c.message[1], 0 } });
        EXPECT_EQ (fixture.rt (fixture.a).mute.load(), c.matches);
        EXPECT_EQ (fixture.rt (fixture.b).recordArm.load(), c.matches);
    }
}

TEST (MidiLearn, BindingsWithoutAChannelToActOnDoNothing)
{
    LearnFixture fixture;
    auto& mixer = fixture.harness.mixer;
    // Fetched before the removal, because the checks at the end need this state when the mixer can
    // no longer look the channel up.
    const auto removed = mixer.findChannel (fixture.b)->rt;

    fixture.learn.setBindings ({
        controller (1, 1, { T::ChannelSolo, mixer.masterId }),     // the master is never soloed
        controller (1, 2, { T::ChannelMute, fixture.b }),          // its channel is removed below
        controller (1, 3, { T::ChannelVolume, fixture.b }),
        controller (1, 4, { T::ChannelMute, {} }),                 // a channel target without a channel
        controller (1, 5, { 9, fixture.a }),                       // a type this version does not know
        controller (1, 6, { -1, fixture.a }),
    });
    // Removed after the bindings are set, so those on b were made for a channel that existed then.
    mixer.removeChannel (fixture.b);

    for (int number = 1; number <= 6; ++number)
        fixture.receive ({ { 0xb0, number, 127 }, { 0xb0, number, 0 }, { 0xb0, number, 127 } });

    EXPECT_FALSE (mixer.findChannel (mixer.masterId)->rt->solo.load());
    EXPECT_FALSE (removed->mute.load());
    EXPECT_FLOAT_EQ (removed->gain.load(), 1.0f);

    const auto& a = fixture.rt (fixture.a);
    EXPECT_FALSE (a.mute.load() || a.solo.load() || a.recordArm.load());
    EXPECT_FLOAT_EQ (a.gain.load(), 1.0f);
    EXPECT_FALSE (fixture.engine.playRequested.load() || fixture.engine.recordEnabled.load()
                  || fixture.engine.metronomeEnabled.load() || fixture.engine.locateRequested.load());
}

TEST (MidiLearn, SettingRemovingAndChannelDeletionEditTheBindingsAndTheLearningTarget)
{
    LearnFixture fixture;
    const MidiLearnTarget muteA { T::ChannelMute, fixture.a }, muteB { T::ChannelMute, fixture.b },
                          volumeA { T::ChannelVolume, fixture.a }, play { T::Play, {} };

    fixture.learn.learningTarget = play;
    // Setting the bindings ends the learning of play begun just above, so a message meant for the
    // new set is not swallowed as something to learn.
    fixture.learn.setBindings ({ controller (1, 1, muteA), controller (1, 2, muteB), controller (1, 3, volumeA),
                                 note (1, 4, play) });
    EXPECT_FALSE (fixture.learn.learningTarget.has_value());
    EXPECT_EQ (fixture.learn.bindings.size(), 4u);

    // Removal goes by the whole target: muteA has the same type and stays, since its channel
    // differs.
    fixture.learn.removeBindingsFor (muteB);
    EXPECT_EQ (describe (fixture.learn.bindings),
               describe ({ controller (1, 1, muteA), controller (1, 3, volumeA), note (1, 4, play) }));

    // Deleting channel A: its bindings go, and so does learning one of its controls; others stay.
    fixture.learn.learningTarget = volumeA;
    fixture.learn.removeChannel (fixture.a);
    EXPECT_EQ (describe (fixture.learn.bindings), describe ({ note (1, 4, play) }));
    EXPECT_FALSE (fixture.learn.learningTarget.has_value());

    // The counterpart of the check above: learning a control of channel b survives the removal of
    // a.
    fixture.learn.learningTarget = muteB;
    fixture.learn.removeChannel (fixture.a);
    EXPECT_EQ (fixture.learn.learningTarget, std::optional<MidiLearnTarget> (muteB));

    // An empty list is valid input. It clears the bindings and also ends the learning of muteB,
    // which is still armed here.
    fixture.learn.setBindings ({});
    EXPECT_TRUE (fixture.learn.bindings.empty());
    EXPECT_FALSE (fixture.learn.learningTarget.has_value());
}

TEST (MidiLearn, AControllerFromAnInputReachesItsChannelThroughTheCallbackAndTheTimer)
{
    LearnFixture fixture;
    fixture.learn.setBindings ({ controller (3, 64, { T::ChannelMute, fixture.a }) });

    // The message goes in where a device's would, and nothing happens to the mute until a block is
    // rendered and the timer has run.
    fixture.engine.midiInputHub.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (3, 64, 127));
    fixture.harness.render (256);

    // Pumping the message loop lets the timer run by itself. The wait ends as soon as mute is set,
    // so the limit costs time only on failure.
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return fixture.rt (fixture.a).mute.load(); }, 1000));
}

} // namespace mornaly
