#include <gtest/gtest.h>

#include "Support/EngineHarness.h"
#include "Support/JucePrinters.h"
#include "Support/TestDisplay.h"
#include "UI/ChannelStrip.h"
#include "UI/PluginMenus.h"
#include "UI/StripMenuCallback.h"
#include "UiTestSupport.h"
#include "XInput.h"

/*  The strip's menus as the user meets them: real popups opened by real clicks on the private X server, each kept as a
    screenshot, results chosen by clicking their rows; and results that arrive after their strip is gone.
*/
namespace mornaly::test
{
namespace
{

/*  A console with a device of four inputs, two input channels, a bus and the master, each with its strip, all in one
    window on the private X server. The mixer's changes refresh the strips, as the main component's would.
*/
struct StripPopupTest : public ::testing::Test
{
    void SetUp() override
    {
        ASSERT_EQ (TestDisplay::start(), "");

        FakeDeviceSpec spec;
        spec.inputNames = { "Mic", "Guitar", "Line L", "Line R" };
        spec.outputNames = { "Out 1", "Out 2", "Out 3", "Out 4" };
        console = std::make_unique<UiConsole> (spec);
        auto& mixer = console->mixer();

        in1 = mixer.addChannel (ChannelKind::Input);
        in2 = mixer.addChannel (ChannelKind::Input);
        bus = mixer.addChannel (ChannelKind::Bus);
        ASSERT_TRUE (mixer.setInput (in1, stereoInput (0)));
        ASSERT_FALSE (mixer.addSend (in1, bus).isNone());

        FakePluginSpec keyed;
        keyed.name = "Compresor";
        keyed.numInputBuses = 2;
        keyedSlot = console->insertFake (in1, keyed);
        ASSERT_FALSE (keyedSlot.isNone());

        window = std::make_unique<juce::Component>();
        window->setBounds (40, 40, 4 * 138, 560);

        for (const auto id : { in1, in2, bus, mixer.masterId })
        {
            auto strip = std::make_unique<ChannelStrip> (console->harness.engine, mixer, console->manager, *console->host,
                                                         *console->midiLearn, id);
            strip->setBounds ((int) strips.size() * 138, 0, 138, 560);
            strip->onMessage = [this] (const juce::String& text) { console->messages.add (text); };
            window->addAndMakeVisible (*strip);
            strips.push_back (std::move (strip));
        }

        // Like the main component: the strips are refreshed by a message posted at each change.
        mixer.onChanged = [this]
        {
            juce::MessageManager::callAsync ([this, safe = juce::Component::SafePointer<juce::Component> (window.get())]
                                             {
                                                 if (safe != nullptr)
                                                     for (auto& s : strips)
                                                         s->refresh();
                                             });
        };

        window->addToDesktop (0);
        window->setVisible (true);
        ASSERT_TRUE (waitFor ([this] { return window->isShowing() && window->getPeer() != nullptr; }));
        waitFor ([] { return false; }, 300);
    }

    void TearDown() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        waitFor ([] { return openPopupMenu() == nullptr; });

        if (console != nullptr)
            console->mixer().onChanged = nullptr;

        strips.clear();
        window.reset();
        console.reset();
    }

    ChannelStrip& stripOf (ChannelId id)
    {
        for (auto& s : strips)
            if (s->channelId == id)
                return *s;

        throw std::logic_error ("no strip");
    }

    /** The row of an open popup that shows the entry of `items` whose text is `text`: the rows are the entries,
        headers and separators included, in order.
    */
    static juce::Component* rowNamed (juce::Component& menu, const MenuItems& items, const juce::String& text)
    {
        const auto rows = popupRows (menu);
        EXPECT_EQ (rows.size(), (int) items.size());

        for (size_t i = 0; i < items.size() && (int) i < rows.size(); ++i)
            if (items[i].text == text)
                return rows[(int) i];

        return nullptr;
    }

    std::unique_ptr<UiConsole> console;
    std::unique_ptr<juce::Component> window;
    std::vector<std::unique_ptr<ChannelStrip>> strips;
    ChannelId in1, in2, bus;
    SlotId keyedSlot;
};

TEST_F (StripPopupTest, ChannelInputAndOutputMenusOpenAtTheirButtonsAndApplyAClickedRow)
{
    // Channel menu: its first row opens the send submenu.
    ASSERT_TRUE (clickOn (stripOf (in1).menuButton));
    auto* menu = waitForPopupMenu();
    ASSERT_NE (menu, nullptr);
    const auto channelItems = buildChannelMenu (console->mixer(), in1)->items;
    EXPECT_EQ (popupRows (*menu).size(), (int) channelItems.size());
    EXPECT_TRUE (grabScreen (screensFolder(), "strip-channel-menu"));
    juce::PopupMenu::dismissAllActiveMenus();
    ASSERT_TRUE (waitFor ([] { return openPopupMenu() == nullptr; }));

    // Input menu of a four-input device: the row "In 3-4" sets a stereo pair.
    ASSERT_TRUE (clickOn (stripOf (in1).inputButton));
    menu = waitForPopupMenu();
    ASSERT_NE (menu, nullptr);
    EXPECT_TRUE (grabScreen (screensFolder(), "strip-input-menu"));
    const auto inputItems = buildInputMenu (console->mixer(), console->harness.engine, in1)->items;
    auto* pair = rowNamed (*menu, inputItems, "In 3-4");
    ASSERT_NE (pair, nullptr);
    ASSERT_TRUE (clickOn (*pair));
    ASSERT_TRUE (waitFor ([this] { return console->mixer().findChannel (in1)->input == stereoInput (2); }));
    EXPECT_TRUE (waitFor ([this] { return stripOf (in1).inputButton.getButtonText() == "In 3-4"; }));

    // Output menu: the row of the bus routes the channel into it.
    ASSERT_TRUE (clickOn (stripOf (in2).outputButton));
    menu = waitForPopupMenu();
    ASSERT_NE (menu, nullptr);
    EXPECT_TRUE (grabScreen (screensFolder(), "strip-output-menu"));
    const auto outputItems = buildOutputMenu (console->mixer(), console->harness.engine, in2)->items;
    auto* busRow = rowNamed (*menu, outputItems, "BUS 1");
    ASSERT_NE (busRow, nullptr);
    ASSERT_TRUE (clickOn (*busRow));
    ASSERT_TRUE (waitFor ([this] { return console->mixer().findChannel (in2)->output == toChannel (bus); }));

    // The master's channel menu: the limiter.
    ASSERT_TRUE (clickOn (stripOf (console->mixer().masterId).menuButton));
    menu = waitForPopupMenu();
    ASSERT_NE (menu, nullptr);
    EXPECT_TRUE (grabScreen (screensFolder(), "strip-master-channel-menu"));
    ASSERT_EQ (popupRows (*menu).size(), 1);
    ASSERT_TRUE (clickOn (*popupRows (*menu)[0]));
    ASSERT_TRUE (waitFor ([this] { return ! console->mixer().findChannel (console->mixer().masterId)->rt->limiterOn.load(); }));
}

TEST_F (StripPopupTest, InsertSlotAndMidiLearnMenus)
{
    // The insert menu lists the known plug-ins by maker; hovering the maker opens the group, clicking a plug-in
    // inserts it, opens its window and the strip shows its slot.
    FakePluginSpec delay;
    delay.name = "Ecou";
    const auto delayDescription = console->fake->add (delay);
    console->manager.knownList.addType (delayDescription);

    auto& strip = stripOf (in2);
    ASSERT_TRUE (clickOn (strip.insertButton));
    auto* menu = waitForPopupMenu();
    ASSERT_NE (menu, nullptr);
    const auto groups = popupRows (*menu);
    ASSERT_EQ (groups.size(), 1);
    ASSERT_TRUE (moveToScreen (groups[0]->getScreenBounds().getCentre()));
    ASSERT_TRUE (waitFor ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() >= 2; }));
    auto* submenu = waitForPopupMenu();
    ASSERT_NE (submenu, nullptr);
    ASSERT_NE (submenu, menu);
    EXPECT_TRUE (grabScreen (screensFolder(), "strip-insert-menu"));
    ASSERT_EQ (popupRows (*submenu).size(), 1);
    ASSERT_TRUE (clickOn (*popupRows (*submenu)[0]));
    ASSERT_TRUE (waitFor ([&] { return console->host->getSlots (in2).size() == 1; }, 20000));
    const auto slot = console->host->getSlots (in2)[0].id;
    ASSERT_TRUE (waitFor ([&] { return console->host->findSlot (slot)->window != nullptr; }));
    ASSERT_TRUE (waitFor ([&] { return strip.slotButtons.size() == 1; }));
    EXPECT_EQ (strip.slotButtons[0]->getButtonText(), "Ecou");
    console->host->findSlot (slot)->window.reset();
    waitFor ([] { return false; }, 200);

    // The slot menu opens at the mouse; its bypass row bypasses the plug-in.
    auto& keyedButton = *stripOf (in1).slotButtons[0];
    ASSERT_TRUE (clickOn (keyedButton, 3));
    menu = waitForPopupMenu();
    ASSERT_NE (menu, nullptr);
    EXPECT_TRUE (grabScreen (screensFolder(), "strip-slot-menu"));
    EXPECT_TRUE (menu->getScreenBounds().expanded (4).contains (keyedButton.getScreenBounds().getCentre()))
        << "the menu opens at the mouse";
    const auto slotItems = buildSlotMenu (console->mixer(), *console->host, in1, keyedSlot)->items;
    auto* bypass = rowNamed (*menu, slotItems, "Bypass");
    ASSERT_NE (bypass, nullptr);
    ASSERT_TRUE (clickOn (*bypass));
    ASSERT_TRUE (waitFor ([this] { return console->host->findSlot (keyedSlot)->insert->bypassed.load(); }));
    EXPECT_TRUE (stripOf (in1).slotButtons[0]->dim) << "the strip was refreshed at once";

    // The fader's MIDI learn menu.
    ASSERT_TRUE (clickOn (stripOf (in1).fader, 3));
    menu = waitForPopupMenu();
    ASSERT_NE (menu, nullptr);
    EXPECT_TRUE (grabScreen (screensFolder(), "strip-fader-midi-learn-menu"));
    ASSERT_EQ (popupRows (*menu).size(), 2);
    ASSERT_TRUE (clickOn (*popupRows (*menu)[1]));
    ASSERT_TRUE (waitFor ([this] { return console->midiLearn->learningTarget.has_value(); }));
    EXPECT_EQ (*console->midiLearn->learningTarget, (MidiLearnTarget { MidiLearnTarget::ChannelVolume, in1 }));
}

//======================================================================================================================
TEST_F (StripPopupTest, ResultsAfterTheStripIsGoneDoNothing)
{
    auto& mixer = console->mixer();
    const auto channelMenu = *buildChannelMenu (mixer, in2);
    auto callback = makeStripMenuCallback (stripOf (in2), [channelMenu] (int result, const StripMenuTargets& targets)
                                           {
                                               applyChannelMenuResult (channelMenu, result, targets);
                                           });

    // While the strip exists a result is applied; a dismissal is not.
    callback (0);
    EXPECT_FALSE (mixer.findChannel (in2)->midiToOutputs);
    callback (2);
    EXPECT_TRUE (mixer.findChannel (in2)->midiToOutputs);

    // A plug-in that arrives after its strip is gone opens no window and reports nothing.
    FakePluginSpec failing;
    failing.name = "Defect";
    failing.failsToCreate = true;
    failing.creationError = "nu merge";
    stripOf (in2).addPlugin (console->fake->add (failing), -1);
    stripOf (in2).addPlugin (console->fake->add ({}), -1);

    strips.erase (std::find_if (strips.begin(), strips.end(), [this] (auto& s) { return s->channelId == in2; }));
    callback (1);
    EXPECT_NE (mixer.findChannel (in2), nullptr) << "the deletion chosen after the strip went is not run";

    ASSERT_TRUE (waitFor ([this] { return console->host->getSlots (in2).size() == 1; }, 20000));
    waitFor ([] { return false; }, 200);
    EXPECT_EQ (console->host->findSlot (console->host->getSlots (in2)[0].id)->window, nullptr);
    EXPECT_TRUE (console->messages.isEmpty());

    // With the strip there, the failure is reported with the plug-in's name.
    stripOf (in1).addPlugin (console->fake->add (failing), -1);
    ASSERT_TRUE (waitFor ([this] { return ! console->messages.isEmpty(); }, 20000));
    EXPECT_TRUE (console->messages[0].startsWith ("Defect: ")) << console->messages[0];
    EXPECT_TRUE (console->messages[0].contains ("nu merge")) << console->messages[0];
}

} // namespace
} // namespace mornaly::test
