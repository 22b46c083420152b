/*
 * Checks three popup menus, for inserting a plug-in, for a plug-in slot and for MIDI learn,
 * without clicking them. A test builds a menu as data, compares its printed lines, then passes an
 * item id to the matching chosen or apply function and looks at what changed in the mixer, the
 * host or the learn state. The menu is a snapshot, so several tests change the chain or the known
 * list between building it and applying a result. The insert tests go further, with a real scan, a
 * real plug-in and the main component's notice.
 */
#include <gtest/gtest.h>

#include "AudioEngine/AudioEngine.h"
#include "MainSurface.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/TestDisplay.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"
#include "UI/ChannelStrip.h"
#include "UI/PluginMenus.h"
#include "UiTestSupport.h"

#include <map>

namespace mornaly::test
{
namespace
{

using Lines = std::vector<std::string>;

// Makes a description from plain values, with no plug-in file behind it: the path is put together
// from the name, so "beta" gives "/plugins/beta.vst3" whatever the format. That is enough for
// building menus; creating such a plug-in fails, which the "Ghost" case below relies on.
juce::PluginDescription describe (const juce::String& name, const juce::String& maker, bool instrument = false,
                                  const juce::String& format = "VST3")
{
    juce::PluginDescription d;
    d.name = name;
    d.manufacturerName = maker;
    d.isInstrument = instrument;
    d.pluginFormatName = format;
    d.fileOrIdentifier = "/plugins/" + name + ".vst3";
    return d;
}

// The chain's slot ids in insert order, as plain ints so that a whole chain can be compared with
// one vector. The channel must exist in the mixer, as the lookup's result is used unchecked.
std::vector<int> chainOf (const Mixer& mixer, ChannelId channel)
{
    std::vector<int> slots;

    for (const auto& insert : mixer.findChannel (channel)->inserts)
        slots.push_back (insert.slot.value);

    return slots;
}

//======================================================================================================================
TEST (InsertMenu, GroupsByMakerInCodeOrderAndNumbersByNameIgnoringCase)
{
    // The list is given out of order on purpose. Sorted by name without regard to case it runs
    // Alpha, beta, Delay, gamma, Mystery, Piano, and these places are the ids 1 to 6. The makers
    // sort by character code instead: "(" comes before "A", "Z" before "z", so "Zeta" and "zeta"
    // stay two groups.
    const auto menu = buildInsertMenu ({ describe ("beta", "Acme"),
                                         describe ("Piano", "zeta", true),
                                         describe ("Alpha", "Acme"),
                                         describe ("Mystery", ""),
                                         describe ("gamma", "Acme", false, "AudioUnit"),
                                         describe ("Delay", "Zeta") },
                                       -1);

    // In the printed form "> " starts a submenu, two spaces indent its items, the number is the
    // item's id, "---" is a separator, "#" a heading, "(off)" a disabled item and a final "*" a
    // ticked one.
    EXPECT_EQ (describeMenu (menu.items),
               (Lines { "> (necunoscut)",
                        "  5 Mystery   VST3",
                        "> Acme",
                        "  1 Alpha   VST3",
                        "  2 beta   VST3",
                        "  4 gamma   AudioUnit",
                        "> Zeta",
                        "  3 Delay   VST3",
                        "> zeta",
                        "  6 Piano  (instrument)   VST3" }));

    EXPECT_EQ (menu.insertIndex, -1);

    // A result is a place in the sorted list counted from 1, not the row on the screen: Piano is
    // in the last group here and Mystery in the first, yet they are 6 and 5.
    for (const auto& [result, name] : std::vector<std::pair<int, juce::String>> { { 1, "Alpha" }, { 6, "Piano" } })
    {
        const auto* chosen = chosenPlugin (menu, result);
        ASSERT_NE (chosen, nullptr);
        EXPECT_EQ (chosen->name, name);
    }

    // 0 is a menu closed without a choice, 7 is one past the six plug-ins, and -1 is the id that
    // the placeholder row of an empty menu carries.
    for (const auto ignored : { 0, -1, 7, 100 })
        EXPECT_EQ (chosenPlugin (menu, ignored), nullptr) << ignored;

    // With no plug-ins the menu still has one row, a disabled hint. Its id is -1 rather than 0 or
    // 1, so it can be taken neither for a dismissal nor for the first plug-in.
    const auto empty = buildInsertMenu ({}, -1);
    EXPECT_EQ (describeMenu (empty.items), (Lines { "-1 Niciun plugin gasit. Ruleaza scanarea din meniul aplicatiei. (off)" }));
    EXPECT_EQ (chosenPlugin (empty, -1), nullptr);
    EXPECT_EQ (chosenPlugin (empty, 1), nullptr);
}

/*  The insert menu is built over and over from the known list while a real scan of the test plug-ins (and of the
    system's VST3 folders) adds to it on its own thread: every copy is whole, sorted and numbered without gaps.
*/
TEST (InsertMenu, CopiesAWholeListWhileAScanAddsToIt)
{
    // The data folder has to exist before the folders file can be written into it, and that file
    // is in place before the manager is made, so the scan finds the test plug-ins.
    AudioEngine::getAppDataFolder().createDirectory();
    const auto folder = makePluginFolder ({ plugins::gain, plugins::sidechain, plugins::instrument,
                                            plugins::midiTransform, plugins::editor });
    ASSERT_TRUE (AudioEngine::getAppDataFolder().getChildFile (PluginManager::foldersFileName)
                     .replaceWithText (folder.getFullPathName()));

    PluginManager manager;
    manager.getScanner().setWorkerExecutable (appExecutable());
    manager.getScanner().setLimits ({ 60000, startingAWorkerMs, 50 });
    manager.startScan (false);

    int menusBuilt = 0, largest = 0;

    // Runs on the test's thread while the scan goes on. A failed ASSERT inside leaves the lambda,
    // not the test, so the loop below carries on with its next copy.
    const auto check = [&]
    {
        // The list is copied first and the menu built from the copy, so whatever the scan adds
        // meanwhile shows up in a later round, not halfway through this one.
        const auto menu = buildInsertMenu (copyKnownPlugins (manager), -1);
        ++menusBuilt;

        // Early rounds may come before the scan has found a plug-in; the menu is then the one hint
        // row, which has no plug-in to compare with.
        if (menu.plugins.isEmpty())
        {
            EXPECT_EQ (menu.items.size(), 1u);
            return;
        }

        largest = juce::jmax (largest, menu.plugins.size());
        std::vector<const MenuItem*> items;
        collectItems (menu.items, items);
        ASSERT_EQ ((int) items.size(), menu.plugins.size());

        // With as many items as plug-ins, ids within 1 to n and none seen twice, the ids must be
        // exactly 1 to n. For three plug-ins, 1, 3, 3 would fail on the second 3 and 1, 2, 4 on
        // the range.
        std::vector<bool> seen ((size_t) menu.plugins.size(), false);

        for (const auto* item : items)
        {
            ASSERT_TRUE (item->id >= 1 && item->id <= menu.plugins.size()) << item->id;
            EXPECT_FALSE (seen[(size_t) item->id - 1]);
            seen[(size_t) item->id - 1] = true;
            // The id less one is the index into the copied list, so this ties the row's text to
            // the plug-in that choosing it would give. The text may go on after the name, hence
            // the comparison of its start.
            EXPECT_TRUE (item->text.startsWith (menu.plugins[item->id - 1].name));
        }

        // Comparing neighbours is enough to prove the whole order. Equal names pass, as two
        // plug-ins may share one.
        for (int i = 1; i < menu.plugins.size(); ++i)
            EXPECT_LE (menu.plugins[i - 1].name.compareIgnoreCase (menu.plugins[i].name), 0);
    };

    while (manager.getStatus().scanning)
    {
        check();
        // Lets the message loop run between two menus, so that work posted to this thread during
        // the scan is not held up by the loop.
        pumpMessagesFor (2);
    }

    // The scan can add a plug-in after the loop's last copy and before its status changes, so the
    // finished list is checked once more.
    check();

    const auto final = buildInsertMenu (copyKnownPlugins (manager), -1);

    for (auto* name : plugins::goodPlugins)
        EXPECT_TRUE (std::any_of (final.plugins.begin(), final.plugins.end(),
                                  [&] (const juce::PluginDescription& d) { return d.name == name; }))
            << name;

    std::cout << menusBuilt << " menus built during the scan; the last lists " << final.plugins.size() << " plug-ins\n";
    // Guards against a scan that ends too soon to overlap with the menus, which would let the test
    // pass without trying anything.
    EXPECT_GT (menusBuilt, 10);
    // The check after the loop already saw the finished list, so a larger maximum would mean that
    // some copy taken during the scan held more plug-ins than the final one.
    EXPECT_EQ (largest, final.plugins.size());
}

/*  The menu's result goes through the host like a strip's: the real plug-in lands at the end of the chain, is listed
    among the channel's slots and its editor window opens; a plug-in that cannot be created is reported by name.
*/
TEST (InsertMenu, InsertingARealPluginFromTheMenuResult)
{
    // The start returns an error text, empty on success. It comes first because the inserted
    // plug-in opens an editor window, which needs the display.
    ASSERT_EQ (TestDisplay::start(), "");

    UiConsole console;
    auto& host = *console.host;
    const auto channel = console.mixer().addChannel (ChannelKind::Input);
    // A slot already in the chain, so that "at the end" can be told from "at the front".
    const auto first = console.insertFake (channel, {});
    ASSERT_FALSE (first.isNone());

    const auto menu = buildInsertMenu ({ describePlugin (testPluginBundle (plugins::sidechain)),
                                         describePlugin (testPluginBundle (plugins::gain)),
                                         describe ("Ghost", "Nobody") },
                                       -1);
    // Pins the sorted order that the results below depend on: index 1 is result 2, the gain
    // plug-in, and result 1 is "Ghost".
    ASSERT_EQ (menu.plugins[1].name, plugins::gain);

    // The strip asks the host, as its insert menu's result does.
    ChannelStrip strip (console.harness.engine, console.mixer(), console.manager, host, *console.midiLearn, channel);
    strip.onMessage = [&] (const juce::String& text) { console.messages.add (text); };

    // Applies a menu result and waits for its outcome, as the host answers later: a new message on
    // failure, a chain of two slots on success. The message count is taken before the call so that
    // an older message does not end the wait. The fixed 2 fits one successful insertion after the
    // fake slot; a second success would need another count.
    const auto add = [&] (int result, bool fails)
    {
        const auto* chosen = chosenPlugin (menu, result);
        ASSERT_NE (chosen, nullptr);
        const auto messages = console.messages.size();
        strip.addPlugin (*chosen, menu.insertIndex);
        EXPECT_TRUE (UiConsole::waitUntil ([&]
                                           {
                                               return fails ? console.messages.size() > messages
                                                            : host.getSlots (channel).size() == 2;
                                           }));
    };

    add (2, false);
    const auto slots = host.getSlots (channel);
    ASSERT_EQ (slots.size(), 2u);
    EXPECT_EQ (slots[0].id, first);
    EXPECT_EQ (slots[1].name, plugins::gain);
    EXPECT_EQ (slots[1].format, "VST3");
    EXPECT_TRUE (slots[1].editorOpen);
    // The mixer's chain and the host's list of slots must name the same slots in the same order.
    EXPECT_EQ (chainOf (console.mixer(), channel), (std::vector<int> { first.value, slots[1].id.value }));
    EXPECT_TRUE (console.messages.isEmpty());

    // Called directly so that the buttons are rebuilt from the chain before they are counted.
    strip.refresh();
    ASSERT_EQ (strip.slotButtons.size(), 2u);
    EXPECT_EQ (strip.slotButtons[1]->getButtonText(), plugins::gain) << "the strip shows the new slot";

    add (1, true);
    ASSERT_EQ (console.messages.size(), 1);
    EXPECT_TRUE (console.messages[0].startsWith ("Ghost: ")) << console.messages[0];
    // "Ghost: " is 7 characters long, so a longer message has a reason after the name.
    EXPECT_GT (console.messages[0].length(), 7);
    EXPECT_EQ (host.getSlots (channel).size(), 2u);

    // Show the editor, then let it close with the host.
    pumpMessagesFor (200);
}

/*  A plug-in whose latency is beyond what is compensated is placed from a strip of the main component with its editor
    open, and the host's warning shows in the bottom row as the insert menu's other messages do: after the plug-in's
    name, as an error notice.
*/
TEST (InsertMenu, APluginPlacedWithItsLatencyLimitedIsReportedWithTheWarning)
{
    Surface s;
    ASSERT_EQ (s.main->strips.size(), 1u);
    auto& strip = *s.main->strips.front();

    FakePluginSpec spec;
    spec.name = "Long Delay";
    // Taken from the limit so that it stays beyond it: 192000 + 8000 = 200000 samples, the two
    // figures in the warning expected below. Changing the limit means changing that text too.
    spec.latencySamples = InsertProcessor::maxLatencySamples + 8000;
    const auto menu = buildInsertMenu ({ s.console.fake->add (spec) }, -1);
    // The one plug-in sits in the one maker group, so its id is found by going into the first
    // submenu and taking the first item.
    const auto* chosen = chosenPlugin (menu, menu.items.front().submenu.front().id);
    ASSERT_NE (chosen, nullptr);

    strip.addPlugin (*chosen, menu.insertIndex);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return s.console.host.getSlots (strip.channelId).size() == 1; }, 20000));
    pumpMessagesFor (100);   // the strip shows its new slot

    EXPECT_TRUE (s.console.host.getSlots (strip.channelId).front().editorOpen);
    EXPECT_EQ (s.main->notice.text, "Long Delay: Latenta raportata de plugin (200000 esantioane) depaseste limita; "
                                    "se compenseaza doar 192000 esantioane.");
    EXPECT_TRUE (s.main->notice.isError);
    keepScreenshot (s.main->createComponentSnapshot (s.main->getLocalBounds()), "insert-menu-latency-limited-notice");
}

//======================================================================================================================
struct SlotMenuTest : public ::testing::Test
{
    // Sets up a chain of three on CHAN 1, which feeds BUS 1. The middle plug-in alone has a second
    // input bus, so it alone is offered sidechain sources, and the routing makes BUS 1 a source
    // that would close a loop.
    void SetUp() override
    {
        channel = console.mixer().addChannel (ChannelKind::Input);
        other = console.mixer().addChannel (ChannelKind::Input);
        bus = console.mixer().addChannel (ChannelKind::Bus);
        ASSERT_TRUE (console.mixer().setOutput (channel, toChannel (bus)));

        FakePluginSpec keyed;
        keyed.name = "Keyed";
        keyed.numInputBuses = 2;
        first = console.insertFake (channel, {});
        middle = console.insertFake (channel, keyed);
        last = console.insertFake (channel, {});
        ASSERT_FALSE (first.isNone() || middle.isNone() || last.isNone());
    }

    // The slot must be in the fixture channel's chain, since the optional menu is opened
    // unchecked; the cases without a menu call the builder themselves.
    Lines menuOf (SlotId slot) { return describeMenu (buildSlotMenu (console.mixer(), *console.host, channel, slot)->items); }

    UiConsole console;
    ChannelId channel, other, bus;
    SlotId first, middle, last;
};

// Sidechain sources are numbered from 100 in mixer order without the slot's own channel: CHAN 2 is
// 100, BUS 1 is 101, MASTER is 102. Sources that cannot be used are listed as disabled and keep
// their numbers.
TEST_F (SlotMenuTest, ItemsFollowThePlaceInTheChainAndTheBuses)
{
    // The end that the three menus of this chain share; the cases below spell out the part before
    // it.
    const Lines tail { "---", "6 Salveaza presetul plugin-ului...", "7 Incarca un preset de plugin...", "---",
                       "5 Sterge din lant" };
    const auto withTail = [&] (Lines head)
    {
        head.insert (head.end(), tail.begin(), tail.end());
        return head;
    };

    // CHAN 1 goes into BUS 1, so BUS 1 may not key it; the master never may.
    EXPECT_EQ (menuOf (middle), withTail ({ "1 Deschide fereastra", "2 Bypass", "---", "3 Muta mai sus", "4 Muta mai jos",
                                            "> Sidechain de la", "  8 Fara sidechain *", "  100 CHAN 2",
                                            "  101 BUS 1 (off)", "  102 MASTER (off)" }));
    // At the front there is no place to move up to, and with no second input bus the sidechain
    // submenu is left out.
    EXPECT_EQ (menuOf (first), withTail ({ "1 Deschide fereastra", "2 Bypass", "---", "3 Muta mai sus (off)",
                                           "4 Muta mai jos" }));
    EXPECT_EQ (menuOf (last), withTail ({ "1 Deschide fereastra", "2 Bypass", "---", "3 Muta mai sus",
                                          "4 Muta mai jos (off)" }));

    // In a chain of one the slot is both first and last, so both moves are disabled. They are rows
    // 3 and 4, counted from 0, after the window item, the bypass item and a separator.
    const auto alone = console.insertFake (other, {});
    const auto aloneMenu = describeMenu (buildSlotMenu (console.mixer(), *console.host, other, alone)->items);
    EXPECT_EQ (Lines (aloneMenu.begin() + 3, aloneMenu.begin() + 5), (Lines { "3 Muta mai sus (off)", "4 Muta mai jos (off)" }));

    // Set on the insert itself, not through the menu: the tick is read from the live state when a
    // menu is built.
    console.host->findSlot (first)->insert->bypassed = true;
    EXPECT_EQ (menuOf (first)[1], "2 Bypass *");

    // The slot exists, but on CHAN 1, so asking for it on CHAN 2 gives no menu, just as an id that
    // no channel has does.
    EXPECT_FALSE (buildSlotMenu (console.mixer(), *console.host, other, first).has_value()) << "not in that chain";
    EXPECT_FALSE (buildSlotMenu (console.mixer(), *console.host, ChannelId (99), first).has_value());
}

TEST_F (SlotMenuTest, Results)
{
    auto& mixer = console.mixer();
    const auto targets = console.targets (channel);
    const auto menu = *buildSlotMenu (mixer, *console.host, channel, middle);
    // A reference, so later reads see the mixer's changes without another lookup. It relies on no
    // channel being added or removed in this test.
    const auto& record = *mixer.findChannel (channel);
    // Looks the slot up by id each time, since its place in the chain is not fixed. The slot must
    // still be in the chain, so this is not called after the removal below.
    const auto sidechainOf = [&]
    {
        const auto insert = std::find_if (record.inserts.begin(), record.inserts.end(),
                                          [&] (const Mixer::Insert& i) { return i.slot == middle; });
        return insert->sidechainSource;
    };
    // Belongs to the middle slot's insert, so it may be read only until result 5 removes that
    // slot.
    auto& bypassed = console.host->findSlot (middle)->insert->bypassed;

    // Ids that no item has: 0 for a dismissal, 9 and 99 in the gap between the fixed items and the
    // sources, 103 just past the last source, 102.
    for (const auto ignored : { 0, 9, 99, 103, -1 })
    {
        const auto plans = console.harness.plansPublished;
        applySlotMenuResult (menu, ignored, targets);
        EXPECT_EQ (console.harness.plansPublished, plans) << ignored;
    }

    auto plans = console.harness.plansPublished;
    // The result toggles, so the same id a second time turns bypass off again.
    applySlotMenuResult (menu, 2, targets);
    EXPECT_TRUE (bypassed.load());
    EXPECT_EQ (console.refreshes, 1);
    EXPECT_EQ (console.harness.plansPublished, plans) << "bypass needs no rebuild";
    applySlotMenuResult (menu, 2, targets);
    EXPECT_FALSE (bypassed.load());

    applySlotMenuResult (menu, 100, targets);
    EXPECT_EQ (sidechainOf(), other);
    applySlotMenuResult (menu, 100, targets);
    EXPECT_EQ (sidechainOf(), other) << "choosing the current source again keeps it";

    // The menu shows BUS 1 as disabled, but the result is applied anyway: CHAN 1 feeds BUS 1, so
    // the mixer itself must refuse the loop, keep CHAN 2 as the source and have the failure
    // reported.
    applySlotMenuResult (menu, 101, targets);
    EXPECT_EQ (sidechainOf(), other) << "a loop is refused";
    EXPECT_EQ (console.messages, juce::StringArray { "Sidechain-ul nu a putut fi conectat." });

    applySlotMenuResult (menu, 8, targets);
    EXPECT_TRUE (sidechainOf().isNone());

    // The test console records the slot that the preset commands were called with, which shows
    // that the menu passes on its own slot and calls each once.
    applySlotMenuResult (menu, 6, targets);
    applySlotMenuResult (menu, 7, targets);
    EXPECT_EQ (console.pluginPresetsSaved, std::vector<SlotId> { middle });
    EXPECT_EQ (console.pluginPresetsLoaded, std::vector<SlotId> { middle });

    // Each move goes from the slot's place when it comes.
    applySlotMenuResult (menu, 3, targets);
    // The menu was built with the slot at index 1. Up takes it to 0, and down then starts from 0,
    // not from 1, which brings the first order back.
    EXPECT_EQ (chainOf (mixer, channel), (std::vector<int> { middle.value, first.value, last.value }));
    applySlotMenuResult (menu, 4, targets);
    EXPECT_EQ (chainOf (mixer, channel), (std::vector<int> { first.value, middle.value, last.value }));

    applySlotMenuResult (menu, 5, targets);
    EXPECT_EQ (chainOf (mixer, channel), (std::vector<int> { first.value, last.value }));
    // Removal must clear both sides: the mixer's chain no longer lists the slot and the host no
    // longer finds it.
    EXPECT_EQ (console.host->findSlot (middle), nullptr);

    // Everything again for the slot that is gone: nothing happens but the preset commands and the refresh.
    plans = console.harness.plansPublished;
    console.messages.clear();

    for (const auto result : { 1, 2, 3, 4, 5, 8, 100, 101, 102 })
        applySlotMenuResult (menu, result, targets);

    EXPECT_EQ (console.harness.plansPublished, plans);
    EXPECT_EQ (chainOf (mixer, channel), (std::vector<int> { first.value, last.value }));
    // The three come from 100, 101 and 102. Result 8, which clears the source, and results 1 to 5
    // say nothing about a slot that is gone.
    EXPECT_EQ (console.messages.size(), 3) << "each refused source is reported";
}

/*  The chain changes while a slot's menu is open (another slot removed or moved, a plug-in placed before it): "Muta mai
    sus" and "Muta mai jos" take the slot one place from where it stands when the result arrives, and do nothing when
    it already stands at that end. Each case has a chain of its own, A B C, on a channel of its own.
*/
TEST_F (SlotMenuTest, MovesGoFromWhereTheSlotStandsWhenTheResultArrives)
{
    auto& mixer = console.mixer();
    auto& host = *console.host;

    // Keeps the letters given at the start. A removed slot's entry stays in the map, which does no
    // harm as letters are looked up from the chain's ids.
    struct Chain
    {
        ChannelId channel;
        std::map<char, SlotId> slots;
    };

    // The chain as its slots' letters; "n" for a slot that came later.
    const auto lettersOf = [&] (const Chain& chain)
    {
        std::string letters;

        for (const auto slot : chainOf (mixer, chain.channel))
        {
            const auto named = std::find_if (chain.slots.begin(), chain.slots.end(),
                                             [slot] (const auto& entry) { return entry.second.value == slot; });
            letters += named != chain.slots.end() ? named->first : 'n';
        }

        return letters;
    };

    using Change = std::function<void (Chain&)>;
    const Change removeA = [&] (Chain& chain) { host.removePlugin (chain.slots['A']); };
    // Index 2 is the last place in a chain of three, so A B C becomes B C A.
    const Change aToTheEnd = [&] (Chain& chain) { mixer.moveInsert (chain.channel, chain.slots['A'], 2); };
    // The insertion ends in a callback, which sets a local flag by reference. Waiting here until
    // it has run keeps the flag alive for it and makes sure the new slot stands at index 0 before
    // the result is applied.
    const Change oneInFront = [&] (Chain& chain)
    {
        bool done = false;
        host.insertPlugin (chain.channel, console.fake->add ({}), 0,
                           [&] (SlotId, const juce::String&) { done = true; });
        UiConsole::pumpUntil (done);
    };

    struct Case { const char* what; char opened; Change change; int result; std::string expected; };
    // In the first case removing A leaves B C, with C at 1, so up gives C B; counting from its old
    // place 2 would have left it where it was. In the second the chain is n A B C and B goes from
    // 2 to 3. In the last two the slot already stands at the end it is sent to.
    const Case cases[] {
        { "up, after the slot above it went",               'C', removeA,    SlotMenu::moveUpId,   "CB" },
        { "down, after a plug-in came in front",            'B', oneInFront, SlotMenu::moveDownId, "nACB" },
        { "down, after it was moved to the end",            'A', aToTheEnd,  SlotMenu::moveDownId, "BCA" },
        { "up, after the slot above it went and left it first", 'B', removeA, SlotMenu::moveUpId,  "BC" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Chain chain;
        chain.channel = mixer.addChannel (ChannelKind::Input);

        for (const auto letter : { 'A', 'B', 'C' })
            chain.slots[letter] = console.insertFake (chain.channel, {});

        ASSERT_EQ (lettersOf (chain), "ABC");
        // Built before the change and used after it, as a menu left open would be.
        const auto menu = *buildSlotMenu (mixer, host, chain.channel, chain.slots[c.opened]);

        c.change (chain);
        const auto before = lettersOf (chain);
        const auto plans = console.harness.plansPublished;
        applySlotMenuResult (menu, c.result, console.targets (chain.channel));
        EXPECT_EQ (lettersOf (chain), c.expected);

        // True for the last two cases, where the order before the result is already the expected
        // one.
        if (before == c.expected)
        {
            EXPECT_EQ (console.harness.plansPublished, plans) << "a move that moves nothing rebuilds nothing";
        }
    }
}

//======================================================================================================================
TEST (MidiLearnMenu, ItemsForEachStateOfATarget)
{
    UiConsole console;
    auto& learn = *console.midiLearn;
    const auto channel = console.mixer().addChannel (ChannelKind::Input);
    const MidiLearnTarget mute { MidiLearnTarget::ChannelMute, channel };
    const MidiLearnTarget play { MidiLearnTarget::Play, {} };

    // The learn state to set up, its bindings and the target being learned, and the lines expected
    // for the mute target's menu.
    struct Case
    {
        const char* what;
        std::vector<MidiLearn::Binding> bindings;
        std::optional<MidiLearnTarget> learning;
        Lines items;
    };

    // In a binding the flag is true for a controller and false for a note, then come the channel
    // and the number: false, 10, 60 prints as note 60 on channel 10. In the last case the first
    // binding is for Play and is passed over, so the first one for mute, CC 7, is shown, although
    // a second follows.
    const Case cases[] {
        { "unbound", {}, std::nullopt,
          { "# MIDI Learn", "1 Invata: actioneaza apoi un controler sau o nota" } },
        { "learning", {}, mute,
          { "# MIDI Learn", "2 Anuleaza invatarea" } },
        { "another control learning", {}, play,
          { "# MIDI Learn", "1 Invata: actioneaza apoi un controler sau o nota" } },
        { "bound to a note", { { false, 10, 60, mute, 0 } }, std::nullopt,
          { "# MIDI Learn", "1 Invata alt controler sau alta nota", "3 Sterge asocierea (nota 60, canal 10)" } },
        { "bound and learning, first binding shown", { { true, 2, 5, play, 0 }, { true, 1, 7, mute, 0 }, { false, 3, 1, mute, 0 } },
          mute, { "# MIDI Learn", "2 Anuleaza invatarea", "3 Sterge asocierea (CC 7, canal 1)" } },
    };

    for (const auto& c : cases)
    {
        // Both fields are overwritten in every round, as one learn object serves all the cases.
        learn.bindings = c.bindings;
        learn.learningTarget = c.learning;
        EXPECT_EQ (describeMenu (buildMidiLearnMenu (learn, mute).items), c.items) << c.what;
    }
}

TEST (MidiLearnMenu, Results)
{
    UiConsole console;
    auto& learn = *console.midiLearn;
    const auto channel = console.mixer().addChannel (ChannelKind::Input);
    const MidiLearnTarget solo { MidiLearnTarget::ChannelSolo, channel };
    const MidiLearnTarget record { MidiLearnTarget::Record, {} };

    // Bindings of two targets take turns, so a removal that went by place instead of by target
    // would take the wrong ones.
    learn.bindings = { { true, 1, 1, solo, 0 }, { true, 1, 2, record, 0 }, { false, 1, 3, solo, 0 }, { true, 1, 4, record, 0 } };
    learn.learningTarget = record;

    // 4 is just past the last item's id, 3.
    for (const auto ignored : { 0, 4, -1 })
        applyMidiLearnMenuResult (learn, solo, ignored);

    EXPECT_EQ (learn.bindings.size(), 4u);
    EXPECT_EQ (learn.learningTarget, std::optional<MidiLearnTarget> (record));

    applyMidiLearnMenuResult (learn, solo, 1);
    EXPECT_EQ (learn.learningTarget, std::optional<MidiLearnTarget> (solo)) << "learning another control replaces it";

    applyMidiLearnMenuResult (learn, solo, 2);
    EXPECT_FALSE (learn.learningTarget.has_value());

    // The menu names just one binding, but its removal item takes every binding of the target:
    // numbers 1 and 3 go, and Record's 2 and 4 stay in their order.
    applyMidiLearnMenuResult (learn, solo, 3);
    ASSERT_EQ (learn.bindings.size(), 2u);
    EXPECT_EQ (learn.bindings[0].number, 2);
    EXPECT_EQ (learn.bindings[1].number, 4);
}

} // namespace
} // namespace mornaly::test
