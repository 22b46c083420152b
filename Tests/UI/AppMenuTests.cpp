/*
 * Checks the application menu as plain data, without opening a window or running the engine. Each
 * test fills an AppMenuState by hand, passes it to buildAppMenu and reads the order, ids, texts,
 * greying and ticks of the items that come back. A default state is the baseline, and a case
 * changes just the fields it is about. Some positions and ids are written as bare numbers, so
 * moving or renumbering an item fails here.
 */
#include <gtest/gtest.h>

#include "UI/AppMenu.h"

namespace mornaly
{
namespace
{

// Reduces one menu level to its ids so that a whole run of entries can be compared at once.
// Whatever is not a plain item, such as a separator or a submenu title, becomes 0, and submenus
// are not entered.
std::vector<int> idsOf (const MenuItems& items)
{
    std::vector<int> ids;

    for (const auto& item : items)
        ids.push_back (item.kind == MenuItem::Kind::item ? item.id : 0);

    return ids;
}

TEST (AppMenu, RootOrderAndSubmenus)
{
    const auto menu = buildAppMenu ({});

    // An assertion rather than an expectation, because the indices below, up to 15, would read
    // past the end of a shorter menu.
    ASSERT_EQ (menu.size(), 16u);
    EXPECT_EQ (menu[0].text, "Sesiune");
    EXPECT_EQ (menu[1].id, appMenu::audioSettings);
    EXPECT_EQ (menu[1].text, "Setari audio...");
    EXPECT_EQ (idsOf ({ menu[3], menu[4], menu[5] }), (std::vector<int> { 5, 6, 7 }));
    EXPECT_EQ (idsOf ({ menu[7], menu[8], menu[9] }), (std::vector<int> { 2, 3, 4 }));
    EXPECT_EQ (menu[11].text, "MIDI");
    EXPECT_EQ (menu[12].text, "Inregistrare");
    EXPECT_EQ (menu[13].text, "Ableton Link");
    EXPECT_EQ (menu[15].id, appMenu::quit);
    EXPECT_EQ (menu[15].text, "Iesire");

    // Separators are known by their kind, since they have no text to compare.
    for (auto separator : { 2, 6, 10, 14 })
        EXPECT_EQ (menu[(size_t) separator].kind, MenuItem::Kind::separator) << separator;

    const auto& session = menu[0].submenu;
    // The 0 stands for the entry between 27 and 28 that is not an item.
    EXPECT_EQ (idsOf (session), (std::vector<int> { 24, 25, 26, 27, 0, 28 }));
    EXPECT_EQ (session[2].text, "Salveaza...");
}

TEST (AppMenu, StatesGreyAndTick)
{
    struct Case
    {
        const char* what;
        // Applied to a default state; an empty function tests the defaults themselves.
        std::function<void (AppMenuState&)> set;
        int id;
        bool enabled;
        bool ticked;
    };

    // Where two conditions meet, a row sets both: the blacklist is filled and a scan runs, so the
    // greying can come from the scan alone. The last row expects the placeholder for an empty list
    // of MIDI outputs to be present but greyed.
    const std::vector<Case> cases {
        { "blacklist empty", [] (AppMenuState&) {}, appMenu::clearBlacklist, false, false },
        { "blacklist full", [] (AppMenuState& s) { s.blacklistEmpty = false; }, appMenu::clearBlacklist, true, false },
        { "blacklist during scan", [] (AppMenuState& s) { s.blacklistEmpty = false; s.scanRunning = true; },
          appMenu::clearBlacklist, false, false },
        { "scan greys find", [] (AppMenuState& s) { s.scanRunning = true; }, appMenu::findNewPlugins, false, false },
        { "scan greys rescan", [] (AppMenuState& s) { s.scanRunning = true; }, appMenu::rescanAll, false, false },
        { "follow clock", [] (AppMenuState& s) { s.followMidiClock = true; }, appMenu::followClock, true, true },
        { "send clock off", [] (AppMenuState& s) { s.sendMidiClock = false; }, appMenu::sendClock, true, false },
        { "no bindings", [] (AppMenuState&) {}, appMenu::clearBindings, false, false },
        { "bindings", [] (AppMenuState& s) { s.hasBindings = true; }, appMenu::clearBindings, true, false },
        { "WAV", [] (AppMenuState&) {}, appMenu::formatWav, true, true },
        { "FLAC", [] (AppMenuState& s) { s.recorderFormat = 1; }, appMenu::formatFlac, true, true },
        { "count-in 2", [] (AppMenuState& s) { s.countInBars = 2; }, appMenu::countInTwo, true, true },
        { "count-in 3 ticks nothing", [] (AppMenuState& s) { s.countInBars = 3; }, appMenu::countInNone, true, false },
        { "punch", [] (AppMenuState& s) { s.punchEnabled = true; }, appMenu::punchSwitch, true, true },
        { "Link", [] (AppMenuState& s) { s.linkEnabled = true; }, appMenu::linkEnabled, true, true },
        { "Link start/stop", [] (AppMenuState& s) { s.linkStartStopSync = true; }, appMenu::linkStartStop, true, true },
        { "no MIDI output", [] (AppMenuState&) {}, appMenu::noMidiOutput, false, false },
    };

    for (const auto& c : cases)
    {
        AppMenuState state;
        c.set (state);
        const auto menu = buildAppMenu (state);
        const auto* item = findMenuItem (menu, c.id);
        // Stops the whole test, not just this row, since the next lines dereference the item.
        ASSERT_NE (item, nullptr) << c.what;
        EXPECT_EQ (item->enabled, c.enabled) << c.what;
        EXPECT_EQ (item->ticked, c.ticked) << c.what;
    }

    // Count-in 3 is not offered: no item of the group is ticked.
    AppMenuState three;
    // The table's row for 3 looks at one item; here the whole group is checked, so that an unknown
    // value is not shown as its nearest neighbour.
    three.countInBars = 3;
    const auto menu = buildAppMenu (three);
    for (auto id : { appMenu::countInNone, appMenu::countInOne, appMenu::countInTwo, appMenu::countInFour })
        EXPECT_FALSE (findMenuItem (menu, id)->ticked);
}

TEST (AppMenu, SessionSubmenuAndTexts)
{
    AppMenuState state;
    // Loading greys the session submenu as a whole and must leave the other three usable, as the
    // loop over titles checks.
    state.sessionLoading = true;
    state.sessionFileName = "Concert.mornaly";
    state.punchIn = 0.0;
    state.punchOut = 16.0;
    const auto menu = buildAppMenu (state);

    const auto* session = findSubmenu (menu, "Sesiune");
    ASSERT_NE (session, nullptr);
    EXPECT_FALSE (session->enabled);
    // The search also finds items inside a submenu that is greyed.
    EXPECT_EQ (findMenuItem (menu, appMenu::save)->text, "Salveaza (Concert.mornaly)");

    for (auto title : { "MIDI", "Inregistrare", "Ableton Link" })
        EXPECT_TRUE (findSubmenu (menu, title)->enabled) << title;

    // Bars count from 1 and the default state is in 4/4: beat 0 gives 0 / 4 + 1 = 1.00, and beat
    // 16 gives 16 / 4 + 1 = 5.00.
    EXPECT_EQ (findMenuItem (menu, appMenu::punchInHere)->text, "Punch-in la pozitia curenta   (acum: bara 1.00)");
    EXPECT_EQ (findMenuItem (menu, appMenu::punchOutHere)->text, "Punch-out la pozitia curenta   (acum: bara 5.00)");
    // Nine beats fill three such bars, and counting from 1 makes that 4.00.
    EXPECT_EQ (punchBarText (9.0, 6, 8), "4.00");   // a 6/8 bar holds three quarter notes
}

TEST (AppMenu, MidiOutputsListedFromTheCopy)
{
    AppMenuState state;
    state.midiOutputs.add ({ "Synth A", "id-a" });
    state.midiOutputs.add ({ "Synth B", "id-b" });
    // Open outputs are matched by identifier, not by the name shown, so "id-b" must tick "Synth B"
    // and leave "Synth A" unticked.
    state.openOutputIdentifiers = { "id-b" };
    const auto menu = buildAppMenu (state);

    EXPECT_EQ (findMenuItem (menu, appMenu::noMidiOutput), nullptr);
    // Output ids run on from the first one in list order: first + 1 is the second output.
    const auto first = appMenu::midiOutputIds (2).first;
    EXPECT_EQ (findMenuItem (menu, first)->text, "Synth A");
    EXPECT_FALSE (findMenuItem (menu, first)->ticked);
    EXPECT_EQ (findMenuItem (menu, first + 1)->text, "Synth B");
    EXPECT_TRUE (findMenuItem (menu, first + 1)->ticked);
}

} // namespace
} // namespace mornaly
