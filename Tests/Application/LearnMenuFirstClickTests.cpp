#include <gtest/gtest.h>

#include "Support/MessageLoop.h"
#include "Support/SessionConsole.h"
#include "Support/TestDisplay.h"
#include "UI/MainComponent.h"
#include "UI/Theme.h"

#include <map>
#include <utility>

#include "Application/Program.h"   // after every other header, as Xlib's are

/*  The MIDI learn menus of the real program at the very first click after a start: whatever control a user reaches for
    first, by the right button or by Ctrl with the left, its menu opens and stays open.
*/
namespace mornaly::test
{
namespace
{

enum class LearnControl { stripFader, stripMute, stripSolo, stripArm, masterFader, masterMute, masterArm };

/** Where each MIDI learn control of a fresh start lies in the program's 1280 x 800 window, as the main component
    lays out a new console: its strip and the master strip.
*/
struct FreshStartControls
{
    FreshStartControls()
    {
        Console console;
        MainComponent main (console.engine, console.mixer, console.manager, console.host, console.learn,
                            console.recorder, console.session, {}, {});
        pumpMessagesFor (50);   // the empty start's mixer change reaches the strips
        main.setSize (1280, 800);

        if (main.strips.size() != 1 || main.masterStrip == nullptr)
            return;

        const auto inMain = [&] (juce::Component& c) { return main.getLocalArea (&c, c.getLocalBounds()); };
        auto& strip = *main.strips.front();
        auto& master = *main.masterStrip;

        bounds = { { LearnControl::stripFader,  inMain (strip.fader) },
                   { LearnControl::stripMute,   inMain (strip.muteButton) },
                   { LearnControl::stripSolo,   inMain (strip.soloButton) },
                   { LearnControl::stripArm,    inMain (strip.armButton) },
                   { LearnControl::masterFader, inMain (master.fader) },
                   { LearnControl::masterMute,  inMain (master.muteButton) },
                   { LearnControl::masterArm,   inMain (master.armButton) } };
    }

    std::map<LearnControl, juce::Rectangle<int>> bounds;
};

struct FirstClick
{
    const char* name;
    LearnControl control;
    bool withCtrl;      // Ctrl with the left button, else the right button
};

void PrintTo (const FirstClick& click, std::ostream* out) { *out << click.name; }

class LearnMenuFirstClick : public ::testing::TestWithParam<FirstClick> {};

//======================================================================================================================
/*  A fresh start whose first input, after the console has been left alone for a few seconds, is a popup click on one
    control: the menu's window shows, and is still there a second later.
*/
TEST_P (LearnMenuFirstClick, OpensTheMenuAndItStays)
{
    ASSERT_EQ (TestDisplay::start(), "");
    const auto& c = GetParam();
    const FreshStartControls layout;
    ASSERT_EQ (layout.bounds.size(), 7u) << "the fresh console is not one strip and the master";
    const auto control = layout.bounds.at (c.control);
    ASSERT_FALSE (control.isEmpty());

    Program program ("first-click");
    auto& x = program.x;
    const auto& origin = program.origin;
    const auto menus = [&] { return program.windowsTitled ("menu"); };

    // The console on the screen, painted as far as its bottom row: what a user sees before reaching for a control.
    ASSERT_TRUE (program.consoleShows()) << program.notShown << "\n" << program.app.endText() << "\n"
                                         << program.app.log();

    // The status line settled: the start's plug-in scan, which reports its progress there, has ended.
    const auto bottomRow = [&] { return x.grab ({ origin.x, origin.y + 774, 1280, 26 }); };
    auto row = bottomRow();
    ASSERT_TRUE (program.waitUntil ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (1500));
        const auto before = std::exchange (row, bottomRow());
        return changedPixels (before, row, row.getBounds()) == 0;
    }, 120000)) << "the status line kept changing";

    // The console left alone for a while, the pointer resting on the middle of the window away from every control, as
    // a user looks at it before reaching for one: the window paints nothing meanwhile (it let go of its image after
    // 3 s, and the first paint after a click made it again, moving the window and so closing the menu just opened).
    const auto middle = origin + juce::Point<int> (640, 400);
    ASSERT_TRUE (xdotool ({ "mousemove", juce::String (middle.x), juce::String (middle.y), "sleep", "5" }));

    // A third of the way down the control and off its centre, where a hand lands rather than a ruler.
    const auto point = origin + control.getRelativePoint (0.4f, 0.35f);
    juce::StringArray click { "mousemove", juce::String (point.x), juce::String (point.y), "sleep", "0.2" };
    click.addArray (c.withCtrl ? juce::StringArray { "keydown", "ctrl", "click", "1", "keyup", "ctrl" }
                               : juce::StringArray { "click", "3" });
    ASSERT_TRUE (xdotool (click));

    std::vector<::Window> shown;
    const auto opened = program.waitUntil ([&] { return ! (shown = menus()).empty(); }, 5000);
    std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    const auto stayed = ! menus().empty();
    const auto name = "app-learn-menu-at-the-first-click-" + juce::String (c.name);
    EXPECT_TRUE (keepScreenshot (x.screenshot(), name));

    EXPECT_TRUE (opened) << "no menu after the first click at " << point.toString();
    EXPECT_TRUE (! opened || stayed) << "the menu closed within a second of opening";

    if (opened && stayed)
    {
        const auto menu = program.screenBoundsOf (shown.front());
        EXPECT_TRUE (menu.expanded (8).contains (point)) << menu.toString() << " for a click at " << point.toString();
        ASSERT_TRUE (pressKeys ({ "Escape" }));
        EXPECT_TRUE (program.waitUntil ([&] { return menus().empty(); }, 5000)) << "Escape left the menu open";
    }

    x.requestClose (program.window);
    EXPECT_TRUE (program.app.endsWithin (30000));
}

constexpr FirstClick firstClicks[] = {
    { "strip-fader-right-button",   LearnControl::stripFader,  false },
    { "strip-fader-ctrl-click",     LearnControl::stripFader,  true },
    { "strip-mute-right-button",    LearnControl::stripMute,   false },
    { "strip-mute-ctrl-click",      LearnControl::stripMute,   true },
    { "strip-solo-right-button",    LearnControl::stripSolo,   false },
    { "strip-solo-ctrl-click",      LearnControl::stripSolo,   true },
    { "strip-arm-right-button",     LearnControl::stripArm,    false },
    { "strip-arm-ctrl-click",       LearnControl::stripArm,    true },
    { "master-fader-right-button",  LearnControl::masterFader, false },
    { "master-fader-ctrl-click",    LearnControl::masterFader, true },
    { "master-mute-right-button",   LearnControl::masterMute,  false },
    { "master-mute-ctrl-click",     LearnControl::masterMute,  true },
    { "master-arm-right-button",    LearnControl::masterArm,   false },
    { "master-arm-ctrl-click",      LearnControl::masterArm,   true },
};

INSTANTIATE_TEST_SUITE_P (EveryLearnControl, LearnMenuFirstClick, ::testing::ValuesIn (firstClicks),
                          [] (const ::testing::TestParamInfo<FirstClick>& tried)
                          {
                              return juce::String (tried.param.name).replaceCharacter ('-', '_').toStdString();
                          });

} // namespace
} // namespace mornaly::test
