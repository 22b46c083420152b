#include <gtest/gtest.h>

#include "AudioEngine/MidiLearn.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"
#include "Support/JucePrinters.h"
#include "Support/MixerHarness.h"
#include "Support/TestDisplay.h"
#include "UI/ChannelStrip.h"
#include "UI/MainComponent.h"
#include "UI/Theme.h"
#include "UI/TopBarModel.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "Application/Program.h"   // after every other header, as Xlib's are

/*  The real program driven as a user drives it, on the private display with no audio device: popup clicks on the
    strip's controls, the save chooser typed into, menus that open dialogs, and a fader dragged while Ctrl goes down.
    Every step is judged on screenshots of the whole screen, kept in build/screens/.
*/
namespace mornaly::test
{
namespace
{

/** Where the first strip's controls and the master's fader are in the 1280 x 800 window of a fresh start. */
struct FreshConsoleLayout
{
    FreshConsoleLayout()
    {
        MixerHarness harness;
        PluginManager manager;
        PluginHost host (harness.engine, harness.mixer, manager);
        MidiLearn learn (harness.engine, harness.mixer);
        const auto input = harness.mixer.addChannel (ChannelKind::Input);

        const auto main = computeMainLayout (1280, 800, false, true);
        const auto stripHeight = main.stripsViewport.getHeight();

        ChannelStrip strip (harness.engine, harness.mixer, manager, host, learn, input);
        strip.setBounds (main.stripsViewport.getX() + 4, main.stripsViewport.getY(), 138, stripHeight);
        fader = strip.fader.getBounds() + strip.getPosition();
        mute = strip.muteButton.getBounds() + strip.getPosition();
        solo = strip.soloButton.getBounds() + strip.getPosition();
        arm = strip.armButton.getBounds() + strip.getPosition();
        menuButtonOfStrip = strip.menuButton.getBounds() + strip.getPosition();

        // The master strip has no input button: its fader starts higher than an input strip's.
        ChannelStrip master (harness.engine, harness.mixer, manager, host, learn, harness.mixer.masterId);
        master.setBounds (main.masterStrip);
        masterFader = master.fader.getBounds() + master.getPosition();

        const auto topBar = main.topBar;
        menuButton = topbar::layoutFor (topBar.getWidth(), topBar.getHeight()).menu + topBar.getPosition();
        thumbAtUnity = fader.getY() + juce::roundToInt (strip.fader.yOfPosition (FaderComponent::posFromDb (0.0f)));
    }

    juce::Rectangle<int> fader, mute, solo, arm, masterFader, menuButton, menuButtonOfStrip;
    int thumbAtUnity = 0;       // the window's y of the fader's thumb at 0 dB
};

/** Clicks a button (1 left, 3 right) at a point of the screen, the pointer coming to rest there first. */
bool clickAt (juce::Point<int> screen, int button)
{
    return xdotool ({ "mousemove", juce::String (screen.x), juce::String (screen.y), "sleep", "0.2",
                      "click", juce::String (button) });
}

//======================================================================================================================
/*  Right after a fresh start, each popup click on the strip's fader, its mute, solo and record-arm buttons and the
    master's fader opens the MIDI learn menu, at once and with its corner at the pointer: ten clicks, each a first try.
*/
TEST (ApplicationInput, EveryPopupClickAfterAFreshStartOpensItsMenuAtThePointer)
{
    ASSERT_EQ (TestDisplay::start(), "");
    const FreshConsoleLayout layout;
    Program program ("popup-clicks");
    ASSERT_TRUE (program.consoleShows()) << program.notShown << "\n" << program.app.endText() << "\n" << program.app.log();

    const auto at = [] (juce::Rectangle<int> r, float height) { return r.getRelativePoint (0.5f, height); };

    const struct { const char* name; juce::Point<int> point; } tries[] = {
        { "fader-low",         at (layout.fader, 0.8f) },
        { "mute",              at (layout.mute, 0.5f) },
        { "fader-high",        at (layout.fader, 0.2f) },
        { "solo",              at (layout.solo, 0.5f) },
        { "record-arm",        at (layout.arm, 0.5f) },
        { "master-fader",      at (layout.masterFader, 0.6f) },
        { "fader-middle",      at (layout.fader, 0.5f) },
        { "mute-again",        at (layout.mute, 0.3f) },
        { "master-fader-low",  at (layout.masterFader, 0.9f) },
        { "fader-top",         at (layout.fader, 0.1f) },
    };

    int number = 0;

    for (const auto& t : tries)
    {
        SCOPED_TRACE (t.name);
        const auto point = program.onScreen (t.point);
        ASSERT_TRUE (clickAt (point, 3));

        std::vector<::Window> menus;
        const auto opened = program.waitUntil ([&] { return ! (menus = program.windowsTitled ("menu")).empty(); }, 3000);
        const auto name = "app-popup-click-" + juce::String (++number).paddedLeft ('0', 2) + "-" + t.name;
        EXPECT_TRUE (keepScreenshot (program.x.screenshot(), name));

        if (! opened)
        {
            juce::String windows;

            for (const auto& [w, title] : windowsOf (program.x, program.app.pid))
                windows << "'" << title << "' at " << program.screenBoundsOf (w).toString() << "; ";

            ADD_FAILURE() << "no menu after the click; the program's windows: " << windows;
            continue;
        }

        // A menu opened at a point has one of its corners there (which one depends on the room on the screen).
        const auto menu = program.screenBoundsOf (menus.front());
        const auto corners = { menu.getTopLeft(), menu.getTopRight(), menu.getBottomLeft(), menu.getBottomRight() };
        const auto nearest = std::min_element (corners.begin(), corners.end(), [&] (auto a, auto b)
        {
            return a.getDistanceFrom (point) < b.getDistanceFrom (point);
        });
        EXPECT_LE (nearest->getDistanceFrom (point), 8) << menu.toString() << " for a click at " << point.toString();

        ASSERT_TRUE (pressKeys ({ "Escape" }));
        ASSERT_TRUE (program.waitUntil ([&] { return program.windowsTitled ("menu").empty(); }, 5000)) << "the menu stayed";
    }
}

//======================================================================================================================
/*  Ctrl+S on a new session opens the save chooser (JUCE's own here, as on a machine without zenity or kdialog) with
    its name box ready for typing: a name typed at once and Return save the session under that name.
*/
TEST (ApplicationInput, CtrlSThenATypedNameAndReturnSaveTheSessionUnderThatName)
{
    ASSERT_EQ (TestDisplay::start(), "");
    Program program ("save-typed");
    ASSERT_TRUE (program.consoleShows()) << program.notShown << "\n" << program.app.endText() << "\n" << program.app.log();

    ASSERT_TRUE (xdotool ({ "mousemove", juce::String (program.origin.x + 700), juce::String (program.origin.y + 30) }));
    std::this_thread::sleep_for (std::chrono::milliseconds (800));
    const auto before = program.x.screenshot();

    ASSERT_TRUE (pressKeysIn (program.window, "ctrl+s"));
    std::vector<::Window> choosers;
    ASSERT_TRUE (program.waitUntil ([&] { return ! (choosers = program.windowsTitled ("Salveaza sesiunea")).empty(); }))
        << "no save chooser";
    const auto chooser = program.screenBoundsOf (choosers.front());

    // Typed as soon as the chooser shows, as a user would, without clicking into it first.
    bool typed = false;
    runInputTool ({ "xdotool", "type", "--delay", "60", "concert de seara" }, &typed);
    ASSERT_TRUE (typed);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_TRUE (keepScreenshot (program.x.screenshot(), "app-save-chooser-with-a-typed-name"));
    ASSERT_TRUE (pressKeys ({ "Return" }));

    const auto folder = program.app.home.getChildFile ("Documents/Mornaly");
    const auto saved = folder.getChildFile ("concert de seara.mornaly");
    EXPECT_TRUE (program.waitUntil ([&] { return saved.existsAsFile(); }, 20000))
        << "saved: " << folder.findChildFiles (juce::File::findFiles, false).size() << " files in " << folder.getFullPathName();
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, "*.mornaly").size(), 1);

    // The closed chooser leaves nothing behind: where it was, the console shows again. A loaded machine may paint it
    // late, but a picture that stays for good never goes.
    ASSERT_TRUE (program.waitUntil ([&] { return program.windowsTitled ("Salveaza sesiunea").empty(); }, 10000));
    const auto area = chooser.getIntersection (program.screenBoundsOf (program.window));
    juce::Image after;
    const auto repainted = program.waitUntil ([&]
    {
        after = program.x.screenshot();
        return changedPixels (before, after, area) < area.getWidth() * area.getHeight() / 100;
    }, 3000);
    EXPECT_TRUE (keepScreenshot (after, "app-after-saving-under-the-typed-name"));
    EXPECT_TRUE (repainted) << "the chooser's picture stayed at " << area.toString();

    // Escape in the name box still cancels: Ctrl+Shift+S, a name, Escape, and nothing more is written.
    ASSERT_TRUE (pressKeysIn (program.window, "ctrl+shift+s"));
    ASSERT_TRUE (program.waitUntil ([&] { return ! program.windowsTitled ("Salveaza sesiunea").empty(); })) << "no chooser";
    runInputTool ({ "xdotool", "type", "--delay", "60", "alt nume" }, &typed);
    ASSERT_TRUE (typed);
    ASSERT_TRUE (pressKeys ({ "Escape" }));
    EXPECT_TRUE (program.waitUntil ([&] { return program.windowsTitled ("Salveaza sesiunea").empty(); }, 10000))
        << "Escape did not close the chooser";
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, "*.mornaly").size(), 1);
}

//======================================================================================================================
/*  A menu item that opens a dialog (the audio settings, a file chooser) leaves nothing of the menu on the screen: the
    program paints where the menus were before it makes the dialog, and the server carries out one client's requests
    in order, so the moment the dialog shows, the console shows where the menus were, but for the dialog itself. The
    test looks at that moment, however long the program takes to get there, with the server held still between
    seeing the dialog and taking the picture.
*/
TEST (ApplicationInput, AMenuItemThatOpensADialogLeavesNoImageOfTheMenu)
{
    ASSERT_EQ (TestDisplay::start(), "");
    const FreshConsoleLayout layout;
    Program program ("menu-then-dialog");
    ASSERT_TRUE (program.consoleShows()) << program.notShown << "\n" << program.app.endText() << "\n" << program.app.log();

    const struct { const char* name; juce::StringArray keys; size_t menuWindows; const char* dialog; } cases[] = {
        { "audio-settings", { "Down", "Down" },          1, "Setari audio" },
        { "open-chooser",   { "Down", "Right", "Down" }, 2, "Deschide o sesiune" },
    };

    const auto windowArea = program.screenBoundsOf (program.window);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // The console as it is without a menu, the pointer resting away from every control: the screen looked at until
        // two looks in a row are the same (a loaded machine may paint the last case's dialog's area late).
        ASSERT_TRUE (xdotool ({ "mousemove", juce::String (program.origin.x + 700), juce::String (program.origin.y + 30) }));
        juce::Image before, previous;
        const auto still = program.waitUntil ([&]
        {
            previous = std::exchange (before, program.x.screenshot());
            return previous.isValid() && changedPixels (previous, before, windowArea) == 0;
        }, 15000);
        ASSERT_TRUE (still) << "the console kept changing: "
                            << (keepScreenshot (before, "app-console-before-the-menu-" + juce::String (c.name))
                                  ? "screenshot kept" : "no screenshot");

        ASSERT_TRUE (clickAt (program.onScreen (layout.menuButton.getCentre()), 1));
        ASSERT_TRUE (program.waitUntil ([&] { return ! program.windowsTitled ("menu").empty(); }, 10000))
            << "the application menu did not open";
        ASSERT_TRUE (pressKeys (c.keys));
        ASSERT_TRUE (program.waitUntil ([&] { return program.windowsTitled ("menu").size() == c.menuWindows; }, 10000))
            << "the submenu did not open";
        std::this_thread::sleep_for (std::chrono::milliseconds (300));   // only for the screenshot's sake

        // Where the menu and its open submenu are, on the window's part of the screen (the rest is the desktop's).
        juce::Rectangle<int> menus;

        for (const auto w : program.windowsTitled ("menu"))
            menus = menus.isEmpty() ? program.screenBoundsOf (w) : menus.getUnion (program.screenBoundsOf (w));

        menus = menus.getIntersection (windowArea);
        ASSERT_FALSE (menus.isEmpty());
        EXPECT_TRUE (keepScreenshot (program.x.screenshot(), "app-menu-before-it-opens-" + juce::String (c.name)));

        ASSERT_TRUE (pressKeys ({ "Return" }));

        // The dialog looked for and the area taken under one hold of the server: the picture is the screen as it was
        // when the dialog was first seen, however late this thread came to look. The time allowed is only there so
        // that a program that never makes the dialog ends the test.
        juce::Image after;
        juce::Rectangle<int> dialog;
        const auto shown = program.app.waitWhileRunning ([&]
        {
            ::XGrabServer (program.x.display);
            const auto dialogs = program.windowsTitled (c.dialog);

            if (! dialogs.empty())
            {
                dialog = program.screenBoundsOf (dialogs.front());
                after = program.x.grab (menus);
            }

            ::XUngrabServer (program.x.display);
            ::XSync (program.x.display, False);
            return ! dialogs.empty();
        }, 20000, 2);
        ASSERT_TRUE (shown) << "no dialog within 20 s of the choice";
        ASSERT_TRUE (after.isValid());
        EXPECT_TRUE (keepScreenshot (after, "app-where-the-menu-was-when-the-dialog-showed-" + juce::String (c.name)));

        // The dialog may cover part of where the menu was (with its frame); everywhere else the console shows.
        dialog = dialog.expanded (12);
        dialog.setTop (dialog.getY() - 30);
        juce::RectangleList<int> uncovered (menus);
        uncovered.subtract (dialog);
        int stale = 0, looked = 0;

        for (const auto& part : uncovered)
        {
            stale += changedPixels (before.getClippedImage (part), after.getClippedImage (part - menus.getPosition()),
                                    part.withZeroOrigin());
            looked += part.getWidth() * part.getHeight();
        }

        EXPECT_LT (stale, looked / 100 + 20) << stale << " of " << looked << " pixels where the menus were at "
                                             << menus.toString();

        ASSERT_TRUE (pressKeys ({ "Escape" }));
        ASSERT_TRUE (program.waitUntil ([&] { return program.windowsTitled (c.dialog).empty(); }, 10000)) << "the dialog stayed";
    }
}

//======================================================================================================================
/*  The window manager answers the activation that every click asks for with a ConfigureNotify of its own, reporting
    the window where it is; on a busy machine it comes after the click has opened a menu. The menu stays open then,
    and a real move of the window (the title bar dragged) still closes it.
*/
TEST (ApplicationInput, AMenuStaysOpenWhenTheWindowManagerReportsTheWindowUnmoved)
{
    ASSERT_EQ (TestDisplay::start(), "");
    const FreshConsoleLayout layout;
    Program program ("window-manager-answer");
    ASSERT_TRUE (program.consoleShows()) << program.notShown << "\n" << program.app.endText() << "\n" << program.app.log();

    const auto tellWindowAt = [&] (juce::Point<int> where)
    {
        XEvent event {};
        event.xconfigure.type = ConfigureNotify;
        event.xconfigure.event = event.xconfigure.window = program.window;
        event.xconfigure.x = where.x;
        event.xconfigure.y = where.y;
        event.xconfigure.width = 1280;
        event.xconfigure.height = 800;
        ::XSendEvent (program.x.display, program.window, False, StructureNotifyMask, &event);
        ::XFlush (program.x.display);
    };

    const struct { const char* name; juce::Point<int> moveBy; bool staysOpen; } cases[] = {
        { "unmoved", {}, true },
        { "moved",   { 40, 30 }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (clickAt (program.onScreen (layout.menuButton.getCentre()), 1));
        ASSERT_TRUE (program.waitUntil ([&] { return ! program.windowsTitled ("menu").empty(); }, 10000))
            << "the application menu did not open";

        // The window where it is, then where the case has it: only a report that moves it is a drag.
        tellWindowAt (program.origin);
        tellWindowAt (program.origin + c.moveBy);
        std::this_thread::sleep_for (std::chrono::milliseconds (1000));
        EXPECT_TRUE (keepScreenshot (program.x.screenshot(), "app-menu-after-a-window-manager-report-" + juce::String (c.name)));
        EXPECT_EQ (! program.windowsTitled ("menu").empty(), c.staysOpen);

        if (! program.windowsTitled ("menu").empty())
        {
            ASSERT_TRUE (pressKeys ({ "Escape" }));
        }

        ASSERT_TRUE (program.waitUntil ([&] { return program.windowsTitled ("menu").empty(); }, 5000)) << "the menu stayed";
    }
}

//======================================================================================================================
/*  A fader drag goes on when Ctrl is pressed half-way: the thumb, grabbed at 0 dB, follows the pointer all the way
    down, Ctrl held or not.
*/
TEST (ApplicationInput, AFaderDraggedWithCtrlPressedHalfWayKeepsMoving)
{
    ASSERT_EQ (TestDisplay::start(), "");
    const FreshConsoleLayout layout;
    Program program ("fader-ctrl-drag");
    ASSERT_TRUE (program.consoleShows()) << program.notShown << "\n" << program.app.endText() << "\n" << program.app.log();

    // The thumb's cap is the only thing drawn in the text colour in this column of the fader, below its readout.
    const auto capColumn = layout.fader.getX() + 26;
    const auto thumbY = [&] (const juce::Image& shot)
    {
        std::vector<int> rows;

        for (int y = layout.fader.getY() + 24; y < layout.fader.getBottom(); ++y)
        {
            const auto p = shot.getPixelAt (program.origin.x + capColumn, program.origin.y + y);

            if (std::abs (p.getRed() - theme::text.getRed()) + std::abs (p.getGreen() - theme::text.getGreen())
                    + std::abs (p.getBlue() - theme::text.getBlue()) < 30)
                rows.push_back (y);
        }

        return rows.empty() ? -1 : (rows.front() + rows.back()) / 2;
    };

    ASSERT_NEAR (thumbY (program.x.screenshot()), layout.thumbAtUnity, 2);

    const auto start = program.onScreen ({ layout.fader.getX() + 40, layout.thumbAtUnity });
    juce::StringArray drag { "mousemove", juce::String (start.x), juce::String (start.y), "sleep", "0.3",
                             "mousedown", "1", "sleep", "0.2" };

    const auto stepDown = [&] (int from, int to)
    {
        for (int dy = from + 10; dy <= to; dy += 10)
            drag.addArray ({ "mousemove", juce::String (start.x), juce::String (start.y + dy), "sleep", "0.05" });
    };

    stepDown (0, 80);
    drag.addArray ({ "keydown", "ctrl", "sleep", "0.2" });
    stepDown (80, 200);
    drag.addArray ({ "sleep", "0.3" });
    ASSERT_TRUE (xdotool (drag));

    // Ctrl and the button are still held: the thumb is where the pointer is.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    const auto held = program.x.screenshot();
    EXPECT_TRUE (keepScreenshot (held, "app-fader-dragged-with-ctrl-pressed-half-way"));
    EXPECT_NEAR (thumbY (held), layout.thumbAtUnity + 200, 3) << "the fader stopped when Ctrl went down";

    ASSERT_TRUE (xdotool ({ "mouseup", "1", "keyup", "ctrl" }));
}

//======================================================================================================================
/*  A tooltip goes, window and picture, when what it describes is no longer under the pointer: when a menu opens over
    the control and when the pointer leaves the window (then nothing else comes to make the window paint again).
*/
TEST (ApplicationInput, TooltipsDoNotStayBesideOpenMenusNorAfterThePointerLeft)
{
    ASSERT_EQ (TestDisplay::start(), "");
    const FreshConsoleLayout layout;
    Program program ("tooltips");
    ASSERT_TRUE (program.consoleShows()) << program.notShown << "\n" << program.app.endText() << "\n" << program.app.log();

    const auto window = program.screenBoundsOf (program.window);

    // Points of the desktop beside the window, half-way to the screen's edge on each side that has room: where the
    // window manager put the window decides which sides those are.
    const auto desktop = program.x.screenshot().getBounds();
    std::vector<juce::Point<int>> outside;

    if (desktop.getRight() - window.getRight() >= 10)
        outside.push_back ({ (window.getRight() + desktop.getRight()) / 2, window.getCentreY() });

    if (window.getX() >= 10)
        outside.push_back ({ window.getX() / 2, window.getCentreY() });

    if (desktop.getBottom() - window.getBottom() >= 10)
        outside.push_back ({ window.getCentreX(), (window.getBottom() + desktop.getBottom()) / 2 });

    if (window.getY() >= 10)
        outside.push_back ({ window.getCentreX(), window.getY() / 2 });

    ASSERT_FALSE (outside.empty()) << "the window covers the screen";
    const auto moveTo = [] (juce::Point<int> screen)
    {
        return xdotool ({ "mousemove", juce::String (screen.x), juce::String (screen.y) });
    };

    // The console as it looks with the pointer away from it.
    ASSERT_TRUE (moveTo (outside[0]));
    std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    const auto console = program.x.screenshot();

    /** Rests the pointer on a point of the window until a tooltip shows; where it shows, or nothing. */
    const auto restOn = [&] (juce::Point<int> inWindow) -> juce::Rectangle<int>
    {
        std::vector<::Window> tips;

        // A loaded machine may let the first rest pass unseen by the tooltip's poll: the pointer moves by a pixel and
        // rests again, as a user's would.
        for (int attempt = 0; attempt < 3; ++attempt)
            if (moveTo (program.onScreen (inWindow + juce::Point<int> (attempt, 0)))
                && program.waitUntil ([&] { return ! (tips = program.windowsTitled ("tooltip")).empty(); }, 5000))
                return program.screenBoundsOf (tips.front());

        return {};
    };

    /** Pixels where a tooltip was (but for `except`) that are not the console's. */
    const auto leftOver = [&] (juce::Rectangle<int> tip, juce::Rectangle<int> except)
    {
        const auto shot = program.x.screenshot();
        juce::RectangleList<int> area (tip.getIntersection (window));
        area.subtract (except);
        int count = 0;

        for (const auto& part : area)
            count += changedPixels (console, shot, part);

        return count;
    };

    // (JUCE shows no tip where the last click was: no rest below is where an earlier one clicked.)
    const juce::Point<int> offCentre (5, 3);

    const struct { const char* name; juce::Rectangle<int> control; int button; } menus[] = {
        { "strip-menu-button", layout.menuButtonOfStrip, 1 },
        { "fader-popup-click", layout.fader,             3 },
        { "mute-popup-click",  layout.mute,              3 },
    };

    for (const auto& m : menus)
    {
        SCOPED_TRACE (m.name);
        const auto tip = restOn (m.control.getCentre() + offCentre);
        ASSERT_FALSE (tip.isEmpty()) << "no tooltip over the control";
        ASSERT_TRUE (xdotool ({ "click", juce::String (m.button) }));
        std::vector<::Window> open;
        ASSERT_TRUE (program.waitUntil ([&] { return ! (open = program.windowsTitled ("menu")).empty(); }, 5000))
            << "no menu";
        std::this_thread::sleep_for (std::chrono::milliseconds (1000));
        EXPECT_TRUE (keepScreenshot (program.x.screenshot(), "app-open-menu-without-tooltip-" + juce::String (m.name)));
        EXPECT_TRUE (program.windowsTitled ("tooltip").empty()) << "a tooltip beside the open menu";
        EXPECT_LT (leftOver (tip, program.screenBoundsOf (open.front())), 10) << "the tooltip's picture beside the open menu";
        ASSERT_TRUE (pressKeys ({ "Escape" }));
        ASSERT_TRUE (program.waitUntil ([&] { return program.windowsTitled ("menu").empty(); }, 5000));
    }

    // Out of the window, over the desktop: the tooltip of the control the pointer left goes, every time.
    const juce::Rectangle<int> controls[] = { layout.fader, layout.masterFader, layout.mute, layout.arm };

    for (int i = 0; i < 12; ++i)
    {
        SCOPED_TRACE ("leaving " + juce::String (i));
        const auto tip = restOn (controls[i % 4].getCentre() - offCentre - juce::Point<int> (i % 3, i % 3));
        ASSERT_FALSE (tip.isEmpty()) << "no tooltip over the control";
        ASSERT_TRUE (moveTo (outside[(size_t) i % outside.size()]));
        std::this_thread::sleep_for (std::chrono::milliseconds (1000));
        EXPECT_TRUE (program.windowsTitled ("tooltip").empty()) << "a tooltip stayed after the pointer left the window";
        const auto stale = leftOver (tip, {});
        EXPECT_LT (stale, 10) << "the tooltip's picture stayed after the pointer left the window";

        if (stale >= 10 || i == 0)
        {
            EXPECT_TRUE (keepScreenshot (program.x.screenshot(), "app-no-tooltip-after-the-pointer-left-"
                                                                     + juce::String (i)));
        }
    }
}

} // namespace
} // namespace mornaly::test
