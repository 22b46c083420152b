/*
 * Checks the main component from its plain layout arithmetic up to a real window on the desktop,
 * and last that a full-screen window lets go of the desktop when it is destroyed. Most tests build
 * a Surface, which holds the main component, the console behind it and a clock, s.now, that the
 * test moves by hand. They change the mixer, the engine or a button, then either pump the message
 * loop or call timerCallback themselves, and read the strips, the notice or the painted area. That
 * step in between matters, because strips and device errors are not brought up to date at the
 * moment of the change.
 */
#include <gtest/gtest.h>

#include "Application/MainWindow.h"
#include "MainSurface.h"
#include "UiTestSupport.h"
#include "XInput.h"

namespace mornaly::test
{
namespace
{

TEST (MainLayout, SizesWithinTheWindowLimits)
{
    struct Case
    {
        int w, h;
        bool keyboard;
        juce::Rectangle<int> keys, routing, fullScreen, keyboardArea, routingView, master, viewport;
    };

    // The bottom row is 26 pixels high, so at 640 x 520 the middle runs from 56 to 494, which is
    // 438. Strips and master keep 8 pixels free above and below, 438 - 16 = 422. The master is 138
    // wide and ends 6 from the right edge, x = 640 - 6 - 138 = 496; the viewport stops 6 before
    // it, at 490. The keyboard takes its 86 pixels off the bottom of the middle.
    const std::vector<Case> cases {
        { 640, 520, false, { 6, 497, 56, 20 }, { 82, 497, 74, 20 }, { 610, 495, 24, 24 }, {}, { 0, 56, 640, 438 },
          { 496, 64, 138, 422 }, { 6, 64, 484, 422 } },
        { 1280, 800, false, { 6, 777, 56, 20 }, { 82, 777, 74, 20 }, { 1250, 775, 24, 24 }, {}, { 0, 56, 1280, 718 },
          { 1136, 64, 138, 702 }, { 6, 64, 1124, 702 } },
        { 1280, 800, true, { 6, 777, 56, 20 }, { 82, 777, 74, 20 }, { 1250, 775, 24, 24 }, { 0, 688, 1280, 86 },
          { 0, 56, 1280, 632 }, { 1136, 64, 138, 616 }, { 6, 64, 1124, 616 } },
        { 2560, 1000, false, { 6, 977, 56, 20 }, { 82, 977, 74, 20 }, { 2530, 975, 24, 24 }, {}, { 0, 56, 2560, 918 },
          { 2416, 64, 138, 902 }, { 6, 64, 2404, 902 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.w) + "x" + std::to_string (c.h) + (c.keyboard ? " with keyboard" : ""));
        const auto layout = computeMainLayout (c.w, c.h, c.keyboard, true);
        EXPECT_EQ (layout.topBar, juce::Rectangle<int> (0, 0, c.w, 56));
        EXPECT_EQ (layout.keysButton, c.keys);
        EXPECT_EQ (layout.routingButton, c.routing);
        EXPECT_EQ (layout.fullScreenButton, c.fullScreen);
        EXPECT_EQ (layout.keyboard, c.keyboardArea);
        EXPECT_EQ (layout.routingView, c.routingView);
        EXPECT_EQ (layout.masterStrip, c.master);
        EXPECT_EQ (layout.stripsViewport, c.viewport);
    }

    // Too small for anything: nothing negative.
    const auto tiny = computeMainLayout (10, 10, true, true);
    // At 10 x 10 the top bar alone is higher than the window, so plain subtraction would give
    // negative sizes.
    for (auto r : { tiny.keysButton, tiny.routingView, tiny.masterStrip, tiny.stripsViewport, tiny.keyboard })
        EXPECT_TRUE (r.getWidth() >= 0 && r.getHeight() >= 0);
}

TEST (MainComponent, FreshStartHasOneStripBesideTheMaster)
{
    Surface s;
    ASSERT_NE (s.main->masterStrip, nullptr);
    // The master is one of the mixer's channels but has its own member here, so it is not counted
    // among the strips.
    EXPECT_EQ (s.main->strips.size(), s.console.mixer.channels.size() - 1);
    EXPECT_EQ (s.main->getWidth(), 1280);
    EXPECT_EQ (s.main->getHeight(), 800);
}

TEST (MainComponent, SeveralMixerChangesGiveOneStripRebuild)
{
    Surface s;
    const auto before = s.main->strips.size();
    // Kept for comparing addresses after the rebuild: the same address means that the strip was
    // kept, not made again.
    auto* first = before > 0 ? s.main->strips.front().get() : nullptr;

    s.console.mixer.addChannel (ChannelKind::Input, "A");
    s.console.mixer.addChannel (ChannelKind::Bus, "B");
    s.console.mixer.addChannel (ChannelKind::Group, "C");
    EXPECT_EQ (s.main->strips.size(), before);   // nothing until the message loop turns

    pumpMessagesFor (50);
    ASSERT_EQ (s.main->strips.size(), before + 3);

    if (first != nullptr)
    {
        EXPECT_EQ (s.main->strips.front().get(), first);   // strips are kept by channel
    }

    // Each strip is 138 wide, side by side from x = 4; the add button follows the last one.
    for (size_t i = 0; i < s.main->strips.size(); ++i)
        EXPECT_EQ (s.main->strips[i]->getX(), 4 + 138 * (int) i);

    // The button stands 14 pixels after the last strip: with four strips, 4 + 552 + 14 = 570.
    EXPECT_EQ (s.main->addButton.getX(), 4 + 138 * (int) s.main->strips.size() + 14);
}

TEST (MainComponent, KeysReachTheirCommands)
{
    Surface s;
    juce::StringArray asked;
    // Answers in place of the file dialogue and notes the title asked for. An empty File means
    // cancelled, so nothing is saved or loaded and the session stays as it was for the next key.
    s.main->answerChooser = [&] (const juce::String& title, const juce::String&, bool)
    {
        asked.add (title);
        return juce::File();   // cancelled
    };

    const auto command = juce::ModifierKeys::commandModifier;
    EXPECT_TRUE (s.main->keyPressed (juce::KeyPress ('s', command, 0)));
    EXPECT_TRUE (s.main->keyPressed (juce::KeyPress ('s', command | juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_TRUE (s.main->keyPressed (juce::KeyPress ('o', command, 0)));
    // False tells JUCE that the key was not used, so it can go on to other listeners. Extra
    // modifiers matter: Shift is accepted with Ctrl+S but not with Ctrl+O or F11.
    EXPECT_FALSE (s.main->keyPressed (juce::KeyPress ('o', command | juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_FALSE (s.main->keyPressed (juce::KeyPress (juce::KeyPress::F11Key, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_FALSE (s.main->keyPressed (juce::KeyPress ('s', 0, 0)));
    pumpMessagesFor (50);
    EXPECT_EQ (asked, juce::StringArray ({ "Salveaza sesiunea", "Salveaza sesiunea", "Deschide o sesiune" }));

    s.console.mixer.addChannel (ChannelKind::Bus, "X");
    EXPECT_TRUE (s.main->keyPressed (juce::KeyPress ('n', command, 0)));
    EXPECT_EQ (s.main->notice.text, "Sesiune noua");
    EXPECT_FALSE (s.main->notice.isError);

    for (const auto& channel : s.console.mixer.channels)
        EXPECT_NE (channel.name, "X");
}

TEST (MainComponent, DeviceErrorIsShownOnceWhenItAppears)
{
    Surface s;
    s.main->showMessage ("", false);

    // Calls the engine's device callback directly, so no audio device is needed. The engine just
    // keeps the error; the notice appears when the main component's timer looks.
    s.console.engine.audioDeviceError ("Dispozitivul audio s-a oprit.");

    s.main->timerCallback();
    EXPECT_EQ (s.main->notice.text, "Dispozitivul audio s-a oprit.");
    EXPECT_TRUE (s.main->notice.isError);

    // Another notice stays up its full time although the error is still set.
    s.main->showMessage ("Sesiune salvata: a.mornaly", false);
    // After 7000 the notice is still up and after 8001 it is gone. The empty text at the end also
    // shows that the error, already shown once, does not come back when the notice leaves.
    s.now += 7000;
    s.main->timerCallback();
    EXPECT_EQ (s.main->notice.text, "Sesiune salvata: a.mornaly");
    s.now += 1001;
    s.main->timerCallback();
    EXPECT_TRUE (s.main->notice.text.isEmpty());
}

TEST (MainComponent, ANoticeRaisedBeforeTheWindowIsOnTheScreenStartsItsTimeWithTheFirstPaintThere)
{
    // A start-up notice on a slow start: raised, then seconds pass before the window is painted; JUCE paints it before
    // the window manager has mapped it, and more seconds pass before the window shows.
    const juce::String text ("Ultima sesiune nu s-a incarcat.");
    Surface s (false);
    auto& main = *s.main;
    main.showMessage (text, true);
    s.now += 20000;
    main.timerCallback();
    EXPECT_EQ (main.notice.text, text);

    // A snapshot runs the paint code without the window being on the screen. If this paint started
    // the notice's time, the next 20000 would end it unseen.
    main.createComponentSnapshot (main.getLocalBounds());
    s.now += 20000;
    main.timerCallback();
    EXPECT_EQ (main.notice.text, text);

    // Mapped: the pictures painted before went nowhere, and the time starts with the next paint.
    s.onScreen = true;
    // This tick finds the window on the screen, but nothing has been painted since, so another
    // 20000 may pass without using up the notice's time.
    main.timerCallback();
    s.now += 20000;
    main.timerCallback();
    EXPECT_EQ (main.notice.text, text);

    main.createComponentSnapshot (main.getLocalBounds());
    // The limit itself still counts as up: the notice goes when more than noticeDuration has
    // passed since the paint, which is why one more unit ends it.
    s.now += Notice::noticeDuration;
    main.timerCallback();
    EXPECT_EQ (main.notice.text, text);
    s.now += 1;
    main.timerCallback();
    EXPECT_TRUE (main.notice.text.isEmpty());
}

TEST (MainComponent, KeyboardNotesReachTheMidiInput)
{
    Surface s;
    const auto before = s.console.engine.midiInputHub.receivedCount.load();
    auto& state = s.console.engine.midiInputHub.keyboardState;


    // The hub counts both the note-on and the note-off, and does so at once: the count is read
    // without turning the message loop.
    state.noteOn (1, 60, 0.8f);
    state.noteOff (1, 60, 0.0f);
    EXPECT_EQ (s.console.engine.midiInputHub.receivedCount.load(), before + 2);
}

TEST (MainComponent, KeyboardRoutingAndNoticeStates)
{
    Surface s;
    auto& main = *s.main;
    const auto bus = s.console.mixer.addChannel (ChannelKind::Bus, "Reverb");
    s.console.mixer.addSend (s.console.mixer.channels.front().id, bus);
    pumpMessagesFor (50);

    // The keyboard takes 86 pixels of the middle; strips keep at least 100.
    main.keysButton.setToggleState (true, juce::dontSendNotification);
    // The button's state is set without a notification and the handler is then called by hand, so
    // it runs once and with the new state already in place.
    main.toggleKeyboard();
    EXPECT_TRUE (main.keyboard.isVisible());
    EXPECT_EQ (main.keyboard.getBounds(), juce::Rectangle<int> (0, 688, 1280, 86));
    EXPECT_EQ (main.stripsViewport.getHeight(), 616);
    main.showMessage ("Sesiune salvata: concert.mornaly", false);
    EXPECT_TRUE (keepScreenshot (main.createComponentSnapshot (main.getLocalBounds()), "main-keyboard-and-notice"));

    // The routing view takes the strips' place and shows the send.
    main.routingButton.setToggleState (true, juce::dontSendNotification);
    main.toggleRouting();
    EXPECT_TRUE (main.routingView.isVisible());
    EXPECT_FALSE (main.stripsViewport.isVisible());
    EXPECT_FALSE (main.masterStrip->isVisible());
    main.showMessage ("Legatura ar inchide o bucla.", true);
    EXPECT_TRUE (keepScreenshot (main.createComponentSnapshot (main.getLocalBounds()), "main-routing-and-error-notice"));

    // The views are closed in turn to show that hiding the routing view brings back both the
    // strips and the master.
    main.routingButton.setToggleState (false, juce::dontSendNotification);
    main.toggleRouting();
    main.keysButton.setToggleState (false, juce::dontSendNotification);
    main.toggleKeyboard();
    EXPECT_TRUE (main.stripsViewport.isVisible());
    EXPECT_TRUE (main.masterStrip->isVisible());
    EXPECT_FALSE (main.keyboard.isVisible());
}

TEST (MainComponent, OnScreenAtRestItRepaintsNothingAndItsTimersRideTheWindowsFrames)
{
    Surface s;
    auto& main = *s.main;
    auto& engine = s.console.engine;
    main.setTopLeftPosition (0, 0);
    main.addToDesktop (juce::ComponentPeer::windowIsTemporary);   // no window manager moving or exposing it
    main.setVisible (true);
    juce::Desktop::setMousePosition ({ 1599, 999 });   // away from the window: no hover, no tooltip
    ASSERT_TRUE (pumpMessagesUntil ([&] { return main.isShowing(); }));

    PaintWatch watch (main, main.getLocalBounds());
    ASSERT_TRUE (pumpMessagesUntil ([&] { return watch.paints > 0; }));
    // The first paints after showing must be over before anything is counted. No reset comes
    // before the second of rest below, so waitUntilQuiet has to leave the paint count at zero.
    ASSERT_TRUE (watch.waitUntilQuiet());

    // The engine's, MIDI learn's, the recorder's, the MIDI device list's, the top bar's and the component's own
    // timers tick on the window's frames, which come anyway: the clock's own timer only checks that they still come.
    const juce::SharedResourcePointer<SharedTimer::Clock> clock;
    EXPECT_TRUE (clock->isDrivenByFrames());
    EXPECT_EQ (clock->getOwnTimerInterval(), SharedTimer::Clock::frameWatchMs);

    // The hidden keyboard does not look at its state; shown, it does.
    const auto keyboardPolls = [&] { return main.keyboard.isPolling(); };
    EXPECT_FALSE (keyboardPolls());
    main.keysButton.setToggleState (true, juce::dontSendNotification);
    main.toggleKeyboard();
    EXPECT_TRUE (keyboardPolls());
    main.keysButton.setToggleState (false, juce::dontSendNotification);
    main.toggleKeyboard();
    EXPECT_FALSE (keyboardPolls());
    // Opening and closing the keyboard repainted the window, so it has to settle again before the
    // second of rest is measured.
    ASSERT_TRUE (watch.waitUntilQuiet());

    pumpMessagesFor (1000);
    EXPECT_EQ (watch.paints, 0) << watch.covered.getBounds().toString();

    // What changes repaints its own area, nothing more.
    auto& strip = *main.strips.front();
    auto& rt = *s.console.mixer.findChannel (strip.channelId)->rt;
    // The watch records areas in the main component's coordinates, so an area inside a child has
    // to be converted before the two can be compared.
    const auto inMain = [&] (juce::Component& c, juce::Rectangle<int> area) { return main.getLocalArea (&c, area); };

    struct Step
    {
        const char* what;
        // Storing the same value again might repaint nothing and leave the wait below to time out.
        // The meter, for example, gets 0.5, 0.6 and 0.7.
        std::function<void (int)> change;   // a different value at each attempt
        juce::Rectangle<int> within;
    };

    const std::vector<Step> steps {
        { "a meter",      [&] (int i) { rt.meterL = 0.5f + 0.1f * (float) i; },
                          inMain (strip.fader, strip.fader.meterArea()) },
        { "the position", [&] (int i) { engine.positionBeats = 4.0 * (i + 1); },
                          inMain (main.topBar, main.topBar.positionArea) },
        { "the load",     [&] (int i) { engine.publishedLoadAverage = 0.5f + 0.1f * (float) i; },
                          inMain (main.topBar, main.topBar.loadArea) },
        { "a notice",     [&] (int i) { main.showMessage ("Sesiune noua " + juce::String (i), false); },
                          main.getLocalBounds().removeFromBottom (26) },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        juce::Rectangle<int> covered;

        // The window manager may expose the whole window meanwhile: that attempt proves nothing and is made again.
        for (int attempt = 0; attempt < 3 && (attempt == 0 || covered == main.getLocalBounds()); ++attempt)
        {
            watch.reset();
            step.change (attempt);
            ASSERT_TRUE (pumpMessagesUntil ([&] { return watch.paints > 0; }, 2000));
            // Goes on collecting for a while after the first paint, so that a later paint outside
            // the allowed area is caught too.
            pumpMessagesFor (100);
            covered = watch.covered.getBounds();
        }

        EXPECT_TRUE (step.within.contains (covered)) << covered.toString() << " beyond " << step.within.toString();
    }

    EXPECT_TRUE (grabScreen (screensFolder(), "main-on-screen-after-a-meter-position-load-and-notice"));
}

TEST (MainComponent, TheKeyboardOpensAtNote36AndItsKeysFillTheWidth)
{
    Surface s;
    auto& main = *s.main;
    main.keysButton.setToggleState (true, juce::dontSendNotification);
    main.toggleKeyboard();

    // Narrow windows scroll keys of the usual width; wider ones widen the keys from 36 up to fill the row, rather than
    // starting lower or leaving a band without keys at the right.
    const struct { int width; float keyWidth; } cases[] = {
        { 1280, 1280.0f / 43 }, { 640, 22.0f }, { 2560, 2560.0f / 43 }, { 946, 22.0f }, { 1280, 1280.0f / 43 },
    };

    // Notes 36 to 108 hold six octaves of seven white keys and one more, 43 in all. A key is width
    // / 43 wide but at least 22: 1280 gives 29.77, 640 would give 14.9 and so stays at 22, and 946
    // is exactly 43 x 22. The first width comes again at the end to show that the result does not
    // depend on the sizes before it.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.width);
        main.setSize (c.width, 800);
        const auto& keys = main.keyboard;
        ASSERT_EQ (keys.getWidth(), c.width);
        EXPECT_EQ (keys.getLowestVisibleKey(), 36);
        EXPECT_NEAR (keys.getKeyStartPosition (36), 0.0f, 0.01f);
        EXPECT_NEAR (keys.getKeyWidth(), c.keyWidth, 0.001f);
        // The right edge of the last key, 108, must reach the window's edge or lie beyond it.
        EXPECT_GE (keys.getKeyStartPosition (108) + keys.getKeyWidth(), (float) c.width - 0.01f) << "a blank band";
        EXPECT_TRUE (keepScreenshot (main.keyboard.createComponentSnapshot (keys.getLocalBounds()),
                                     "main-keyboard-" + juce::String (c.width) + "-wide"));
    }
}

TEST (MainWindow, LeavesFullScreenBeforeItGoes)
{
    // This test builds no Surface but needs a real window, so it starts the display itself.
    const auto error = TestDisplay::start();
    ASSERT_TRUE (error.isEmpty()) << error;

    auto& desktop = juce::Desktop::getInstance();
    auto content = std::make_unique<juce::Component>();
    content->setSize (640, 520);
    auto window = std::make_unique<MainWindow> ("Mornaly", std::move (content));
    desktop.setKioskModeComponent (window.get(), true);
    ASSERT_EQ (desktop.getKioskModeComponent(), window.get());

    // The desktop outlives the window. If the window did not leave full screen while being
    // destroyed, the desktop would go on pointing at a component that no longer exists.
    window.reset();
    EXPECT_EQ (desktop.getKioskModeComponent(), nullptr);
}

} // namespace
} // namespace mornaly::test
