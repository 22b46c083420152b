/*
 * Checks the top bar in two layers. The plain tests call the `topbar` functions for parsing, text
 * and layout with tables of values and need no window. The `TopBarTest` cases put a real `TopBar`
 * on the private X server over a `MixerHarness`, then either write the engine's fields and run the
 * bar's timer callback by hand, or click its buttons and wait for the engine's fields to change.
 * The engine is the state both sides share: clicks write to it, and the timer reads it back into
 * the texts and toggle states.
 */
#include <gtest/gtest.h>

#include "AudioEngine/MidiLearn.h"
#include "Support/JucePrinters.h"
#include "Support/MixerHarness.h"
#include "Support/TestDisplay.h"
#include "UI/TopBar.h"
#include "UI/TopBarModel.h"
#include "UiTestSupport.h"
#include "XInput.h"

namespace mornaly::test
{
namespace
{

TEST (TopBarTexts, TempoEdits)
{
    struct Case { const char* typed; std::optional<double> tempo; };
    // Comma and point both serve as the decimal mark, and text such as a unit is dropped. A number
    // is then held within 20 to 999, so "12" gives 20 and "2000" gives 999. Zero is not raised to
    // 20: like text without digits, it gives no tempo at all.
    const Case cases[] {
        { "128,5", 128.5 },
        { "128.5", 128.5 },
        { " 90 bpm", 90.0 },
        { "2000", 999.0 },
        { "12", 20.0 },
        { "0", std::nullopt },
        { "", std::nullopt },
        { "abc", std::nullopt },
        { "-5", 20.0 },         // the sign is not among the kept characters
    };

    for (const auto& c : cases)
        EXPECT_EQ (topbar::parseTempo (c.typed), c.tempo) << c.typed;

    EXPECT_EQ (topbar::tempoText (120.0), "120.0");
    // One decimal, rounded rather than cut: 128.46 becomes 128.5.
    EXPECT_EQ (topbar::tempoText (128.46), "128.5");
}

TEST (TopBarTexts, PositionAndTime)
{
    struct Case { double beats, countIn; int numerator, denominator; const char* text; };
    // `beats` and `countIn` are in quarter notes, while the text counts beats of the metre. In 6/8
    // a bar lasts 6 * 4 / 8 = 3 quarters, so 3.5 is half a quarter into bar 2, its second eighth.
    // A position a hair below a beat, such as 2.9999999999, counts as that beat, but 3.999999 is
    // still beat 4. A running count-in replaces the position and is rounded up: 2.5 quarters left
    // in 4/4 read "-3", and 3 quarters in 6/8 read "-6".
    const Case cases[] {
        { 0.0, 0.0, 4, 4, "001:1" },
        { -3.0, 0.0, 4, 4, "001:1" },
        { 3.999999, 0.0, 4, 4, "001:4" },
        { 4.0, 0.0, 4, 4, "002:1" },
        { 3.0, 0.0, 6, 8, "002:1" },        // a metre beat of half a quarter note, a bar of three
        { 3.5, 0.0, 6, 8, "002:2" },
        { 2.9999999999, 0.0, 6, 8, "002:1" },
        { 3996.0, 0.0, 4, 4, "1000:1" },
        { 0.0, 4.0, 4, 4, "-4" },           // a one-bar count-in in 4/4
        { 0.0, 3.0, 4, 4, "-3" },
        { 0.0, 2.5, 4, 4, "-3" },
        { 0.0, 1.0, 4, 4, "-1" },
        { 0.0, 0.25, 4, 4, "-1" },
        { 0.0, 3.0, 6, 8, "-6" },
        { 5.0, 0.0, 4, 0, "002:2" },        // a broken metre reads as quarter notes
    };

    for (const auto& c : cases)
        EXPECT_EQ (topbar::positionText (c.beats, c.countIn, c.numerator, c.denominator), c.text)
            << c.beats << " " << c.countIn << " " << c.numerator << "/" << c.denominator;

    struct Time { double seconds; const char* text; };
    // Tenths are cut, not rounded, so 59.99 stays at 59.9 and never shows a sixtieth second.
    // Minutes run on past 59 without hours: 6000 s is 100 minutes. Negative times read as zero.
    const Time times[] { { 0.0, "00:00.0" }, { -1.0, "00:00.0" }, { 65.3, "01:05.3" }, { 59.99, "00:59.9" },
                         { 6000.0, "100:00.0" }, { 3599.95, "59:59.9" } };

    for (const auto& t : times)
        EXPECT_EQ (topbar::timeText (t.seconds), t.text) << t.seconds;
}

TEST (TopBarTexts, Load)
{
    // The load is a fraction of one, shown to the nearest whole percent and not capped at 100.
    EXPECT_EQ (topbar::loadText (0.4f), "40 %");
    EXPECT_EQ (topbar::loadText (0.006f), "1 %");
    EXPECT_EQ (topbar::loadText (0.004f), "0 %");
    EXPECT_EQ (topbar::loadText (0.0f), "0 %");
    EXPECT_EQ (topbar::loadText (1.234f), "123 %");
    EXPECT_TRUE (topbar::loadIsHigh (0.95f));
    // The limit itself does not count as high if it is 0.9.
    EXPECT_FALSE (topbar::loadIsHigh (0.9f));
}

TEST (TopBarLayout, PiecesFromBothEnds)
{
    using R = juce::Rectangle<int>;
    const auto wide = topbar::layoutFor (1200, 56);
    // The left-hand pieces run from x = 12 rightwards: tempo ends at 96, tap starts 6 further on,
    // and position follows 14 after tap.
    EXPECT_EQ (wide.tempo, R (12, 8, 84, 28));
    EXPECT_EQ (wide.tap, R (102, 15, 46, 26));
    EXPECT_EQ (wide.position, R (162, 8, 230, 40));
    // The right-hand pieces are placed from the right edge inwards, so the menu ends at 1200 - 12
    // = 1188 and rewind comes last.
    EXPECT_EQ (wide.rewind, R (886, 8, 40, 40));
    EXPECT_EQ (wide.play, R (932, 8, 40, 40));
    EXPECT_EQ (wide.record, R (978, 8, 40, 40));
    EXPECT_EQ (wide.metronome, R (1034, 8, 40, 40));
    EXPECT_EQ (wide.load, R (1080, 8, 58, 40));
    EXPECT_EQ (wide.menu, R (1148, 8, 40, 40));

    // A narrow bar: the right-hand pieces take what is left, the rest is empty.
    const auto narrow = topbar::layoutFor (300, 56);
    EXPECT_EQ (narrow.menu, R (248, 8, 40, 40));
    EXPECT_EQ (narrow.load, R (180, 8, 58, 40));
    // Tempo and tap keep their places and end at 148, which with the gap of 14 leaves room from
    // 162. The metronome would end at 174, 6 before the load, so only 174 - 162 = 12 of its 40
    // pixels remain.
    EXPECT_EQ (narrow.metronome, R (162, 8, 12, 40));
    EXPECT_EQ (narrow.record.getWidth() + narrow.play.getWidth() + narrow.rewind.getWidth() + narrow.position.getWidth(), 0);

    const auto none = topbar::layoutFor (0, 0);
    for (const auto& r : { none.tempo, none.tap, none.rewind, none.play, none.record, none.metronome, none.menu,
                           none.position, none.load })
        EXPECT_TRUE (r.getWidth() == 0 && r.getHeight() >= 0) << r.toString();
}

//======================================================================================================================
double tapClockMs = 0.0;
// Stands in for the engine's millisecond counter, so that the time between taps is exact however
// long the clicks take.
double tapClock() noexcept { return tapClockMs; }

/*  A top bar on the private X server, in a window of its own, over an engine without a device. */
struct TopBarTest : public ::testing::Test
{
    void SetUp() override
    {
        ASSERT_EQ (TestDisplay::start(), "");
        bar = std::make_unique<TopBar> (harness.engine, learn);
        bar->setBounds (60, 80, 1000, 56);
        bar->addToDesktop (0);
        bar->setVisible (true);
        ASSERT_TRUE (waitFor ([this] { return bar->isShowing() && bar->getPeer() != nullptr; }));
        // The condition never holds, so this only lets the message loop run for a while after the
        // window has appeared.
        waitFor ([] { return false; }, 300);
    }

    void TearDown() override
    {
        // An open menu may still refer to the bar's buttons, so it has to be gone before the bar
        // is destroyed.
        juce::PopupMenu::dismissAllActiveMenus();
        waitFor ([] { return openPopupMenu() == nullptr; });
        bar.reset();
    }

    MixerHarness harness;
    // Built from the harness, so it must be declared after it; the bar uses both and is declared
    // last, to be destroyed first.
    MidiLearn learn { harness.engine, harness.mixer };
    std::unique_ptr<TopBar> bar;
};

TEST_F (TopBarTest, TimerShowsWhatTheEnginePublishes)
{
    auto& engine = harness.engine;
    EXPECT_EQ (bar->positionText, "001:1") << "the constructor runs the timer's work once";
    EXPECT_EQ (bar->timeText, "00:00.0");
    EXPECT_EQ (bar->loadText, "0 %");
    EXPECT_EQ (bar->tempoLabel.getText(), "120.0");

    engine.numerator = 6;
    engine.denominator = 8;
    engine.positionBeats = 3.5;
    engine.positionSeconds = 65.3;
    // Average and peak differ on purpose: the text follows the average, 40 %, while the high mark
    // follows the peak of 0.95.
    engine.publishedLoadAverage = 0.4f;
    engine.publishedLoadPeak = 0.95f;
    engine.playRequested = true;
    engine.metronomeEnabled = true;
    engine.tempo = 133.25;
    bar->timerCallback();

    EXPECT_EQ (bar->positionText, "002:2");
    EXPECT_EQ (bar->timeText, "01:05.3");
    EXPECT_EQ (bar->loadText, "40 %");
    EXPECT_TRUE (bar->loadHigh);
    EXPECT_TRUE (bar->playButton.getToggleState());
    EXPECT_FALSE (bar->recordButton.getToggleState());
    EXPECT_TRUE (bar->metronomeButton.getToggleState());
    // 133.25 lies exactly midway between two tenths and shows as the lower one.
    EXPECT_EQ (bar->tempoLabel.getText(), "133.2");

    engine.countInRemaining = 3.0;
    bar->timerCallback();
    EXPECT_EQ (bar->positionText, "-6");

    // While the tempo is being typed the timer leaves the field alone.
    bar->tempoLabel.showEditor();
    ASSERT_TRUE (bar->tempoLabel.isBeingEdited());
    engine.tempo = 90.0;
    bar->timerCallback();
    EXPECT_EQ (bar->tempoLabel.getText(), "133.2");
    // Passing true discards the editor's contents, so the engine keeps 90 and the next timer run
    // shows it.
    bar->tempoLabel.hideEditor (true);
    bar->timerCallback();
    EXPECT_EQ (bar->tempoLabel.getText(), "90.0");

    EXPECT_TRUE (keepScreenshot (bar->createComponentSnapshot (bar->getLocalBounds()), "top-bar"));
}

TEST_F (TopBarTest, TempoFieldEdits)
{
    auto& engine = harness.engine;
    struct Case { const char* typed; double tempo; const char* shown; };
    // The order matters, since the tempo carries over: "abc" and "0" are refused, so engine and
    // field go back to the 128.5 set by the first case.
    const Case cases[] { { "128,5", 128.5, "128.5" }, { "abc", 128.5, "128.5" }, { "0", 128.5, "128.5" },
                         { "2000", 999.0, "999.0" }, { "12", 20.0, "20.0" } };

    for (const auto& c : cases)
    {
        // The synchronous notification runs the bar's handler before `setText` returns, so the
        // checks need no wait.
        bar->tempoLabel.setText (c.typed, juce::sendNotificationSync);
        EXPECT_EQ (engine.tempo.load(), c.tempo) << c.typed;
        EXPECT_EQ (bar->tempoLabel.getText(), c.shown) << c.typed;
    }
}

TEST_F (TopBarTest, ClicksWriteTheTransportControls)
{
    auto& engine = harness.engine;
    juce::Component* menuAnchor = nullptr;
    bar->onMenu = [&] (juce::Component& anchor) { menuAnchor = &anchor; };

    ASSERT_TRUE (clickOn (bar->playButton));
    ASSERT_TRUE (waitFor ([&] { return engine.playRequested.load(); }));
    bar->timerCallback();
    EXPECT_TRUE (bar->playButton.getToggleState()) << "the button shows the request";

    ASSERT_TRUE (clickOn (bar->playButton));
    ASSERT_TRUE (waitFor ([&] { return ! engine.playRequested.load(); }));

    ASSERT_TRUE (clickOn (bar->recordButton));
    ASSERT_TRUE (waitFor ([&] { return engine.recordEnabled.load(); }));

    ASSERT_TRUE (clickOn (bar->metronomeButton));
    ASSERT_TRUE (waitFor ([&] { return engine.metronomeEnabled.load(); }));

    // A target other than zero shows that rewind itself writes the 0.0.
    engine.locateTarget = 17.0;
    ASSERT_TRUE (clickOn (bar->rewindButton));
    ASSERT_TRUE (waitFor ([&] { return engine.locateRequested.load(); }));
    EXPECT_EQ (engine.locateTarget.load(), 0.0);

    ASSERT_TRUE (clickOn (bar->menuButton));
    ASSERT_TRUE (waitFor ([&] { return menuAnchor != nullptr; }));
    EXPECT_EQ (menuAnchor, &bar->menuButton);

    // Tap tempo through the engine's rule: taps 400 ms apart give 150 BPM.
    engine.setMillisecondCounter (tapClock);
    tapClockMs = 100000.0;

    for (int tap = 0; tap < 4; ++tap)
    {
        const auto taps = engine.tapCount;
        ASSERT_TRUE (clickOn (bar->tapButton));
        // The clock may move on only after the engine has taken the tap. A count already at
        // `maxTaps` need not change, so that also ends the wait.
        ASSERT_TRUE (waitFor ([&] { return engine.tapCount != taps || engine.tapCount == AudioEngine::maxTaps; }));
        tapClockMs += 400.0;
    }

    // 60000 / 400 = 150.
    EXPECT_NEAR (engine.tempo.load(), 150.0, 1e-6);
    // Record was left on and play off by the clicks above, so both are on only if a later click
    // also started play.
    EXPECT_FALSE (engine.recordEnabled.load() && engine.playRequested.load()) << "no click reached another control";
}

/*  A right click on the play button opens its MIDI learn menu; choosing the learn item and moving a controller binds
    the controller to play.
*/
TEST_F (TopBarTest, MidiLearnMenuOnATransportButtonBindsIt)
{
    ASSERT_TRUE (clickOn (bar->playButton, 3));
    auto* menu = waitForPopupMenu();
    ASSERT_NE (menu, nullptr);
    EXPECT_FALSE (harness.engine.playRequested.load()) << "a popup click does not press the button";
    EXPECT_TRUE (grabScreen (screensFolder(), "top-bar-midi-learn-menu"));

    const auto rows = popupRows (*menu);
    ASSERT_EQ (rows.size(), 2) << "the header and the learn item";
    ASSERT_TRUE (clickOn (*rows[1]));
    ASSERT_TRUE (waitFor ([this] { return learn.learningTarget.has_value(); })) << "the learn row was clicked";
    EXPECT_EQ (*learn.learningTarget, (MidiLearnTarget { MidiLearnTarget::Play, {} }));

    MidiEvent controller;
    controller.size = 3;
    controller.bytes[0] = 0xb2;     // MIDI channel 3
    controller.bytes[1] = 20;
    controller.bytes[2] = 127;
    ASSERT_TRUE (harness.engine.learnRing.push (controller));
    // Running the timer's callback by hand takes the event from the ring at once. The low four
    // bits of 0xb2 are 2, and channels are counted from 1, hence 3 below.
    learn.timerCallback();

    ASSERT_EQ (learn.bindings.size(), 1u);
    EXPECT_TRUE (learn.bindings[0].isController);
    EXPECT_EQ (learn.bindings[0].midiChannel, 3);
    EXPECT_EQ (learn.bindings[0].number, 20);
    EXPECT_EQ (learn.bindings[0].target, (MidiLearnTarget { MidiLearnTarget::Play, {} }));

    // The menu now offers to clear the binding.
    ASSERT_TRUE (waitFor ([] { return openPopupMenu() == nullptr; }));
    ASSERT_TRUE (clickOn (bar->playButton, 3));
    // The earlier popup had to close first, or this could return the old menu.
    menu = waitForPopupMenu();
    ASSERT_NE (menu, nullptr);
    EXPECT_TRUE (grabScreen (screensFolder(), "top-bar-midi-learn-menu-bound"));
    const auto boundRows = popupRows (*menu);
    ASSERT_EQ (boundRows.size(), 3);
    ASSERT_TRUE (clickOn (*boundRows[2]));
    ASSERT_TRUE (waitFor ([this] { return learn.bindings.empty(); }));
}

} // namespace
} // namespace mornaly::test
