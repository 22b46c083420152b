/*
 * Checks how a plug-in host opens, sizes, titles and deletes the editor windows of its slots, with
 * real windows on a test X display. A test inserts plug-ins into one mixer channel, which finishes
 * only while messages are pumped, and then has the host open an editor. The slot owns its window,
 * so the raw window pointers held here are good only until the window, its slot or the host goes.
 * Plug-ins come from a fake format, except in the last test, which loads the test bundles. Framing
 * by the window manager and deletion by the close button both happen later, so tests that look at
 * them pump messages first.
 */
#include <gtest/gtest.h>

#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"
#include "Support/FakePluginFormat.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/MixerHarness.h"
#include "Support/Screenshots.h"
#include "Support/TestDisplay.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"

#include <algorithm>

#include "Support/XConnection.h"   // after every other header, as Xlib's are

namespace mornaly::test
{
namespace
{

namespace plugins = mornaly::test::plugins;

/*  A host whose editor windows open on a private X server with a window manager. */
struct PluginWindowTest : public ::testing::Test
{
    void SetUp() override
    {
        // An empty string means the display is up. A fatal failure here makes GoogleTest skip the
        // test body but still run TearDown, with `host` still null.
        ASSERT_EQ (TestDisplay::start(), "");

        // JUCE's format manager owns the formats added to it, so `fake` is never deleted here; the
        // raw pointer is kept to add plug-ins to the format later.
        fake = new FakePluginFormat();
        manager.formatManager.addFormat (fake);
        host = std::make_unique<PluginHost> (harness.engine, harness.mixer, manager);
        channel = harness.mixer.addChannel (ChannelKind::Input);
    }

    void TearDown() override
    {
        // Ends the host while the mixer, its channel and the manager still exist. One test has
        // already reset it by now; resetting a null pointer does nothing.
        host.reset();
    }

    // Turns the asynchronous insert into a plain call: messages are pumped until the callback has
    // set `done`, for up to 20 s. Failures are only EXPECTed, because ASSERT needs a function
    // returning void, so after one the caller goes on with whatever id there is.
    SlotId insert (const juce::PluginDescription& description)
    {
        bool done = false;
        SlotId slot;
        juce::String error;
        host->insertPlugin (channel, description, -1, [&] (SlotId s, const juce::String& e) { done = true; slot = s; error = e; });
        EXPECT_TRUE (pumpMessagesUntil ([&] { return done; }, 20000));
        EXPECT_FALSE (slot.isNone()) << error;
        return slot;
    }

    // A default spec `{}` describes a plug-in without an editor of its own, whose window shows the
    // generic one.
    SlotId insertFake (const FakePluginSpec& spec)  { return insert (fake->add (spec)); }

    /** Opens the slot's editor and returns its window. */
    PluginWindow* show (SlotId slot)
    {
        host->showEditor (slot);
        // The slot is dereferenced unchecked, so it must exist; the window may be null, which
        // callers assert. The slot keeps ownership.
        return host->findSlot (slot)->window.get();
    }

    // The limits as minimum width and height, then maximum width and height, so that one
    // comparison covers all four. A window without a constrainer gives four zeros.
    static std::array<int, 4> limitsOf (PluginWindow& window)
    {
        auto* c = window.getConstrainer();

        if (c == nullptr)
            return {};

        return { c->getMinimumWidth(), c->getMinimumHeight(), c->getMaximumWidth(), c->getMaximumHeight() };
    }

    /** Whether the window has this size, with or without the native frame: the limits take in the frame once the
        window manager has told its size, which it does in its own time.
    */
    static bool hasOuterSize (PluginWindow& window, int width, int height)
    {
        const auto frame = window.getPeer() != nullptr ? window.getPeer()->getFrameSize() : juce::BorderSize<int>();
        const auto size = window.getBounds().withZeroOrigin();
        // Positions are dropped, since only the size counts. For 160 x 80 and a frame of 1 pixel
        // left, right and below and 20 on top, bounds of 160 x 80 pass, and so do 158 x 59, which
        // the frame brings to 160 x 80.
        return size == juce::Rectangle<int> (width, height) || frame.addedTo (size).withZeroOrigin() == juce::Rectangle<int> (width, height);
    }

    // False also for a window without content, as the cast of a null pointer gives null; it does
    // not prove that the plug-in's own editor is there.
    static bool isGeneric (PluginWindow& window)
    {
        return dynamic_cast<juce::GenericAudioProcessorEditor*> (window.getContentComponent()) != nullptr;
    }

    // The order matters: members are destroyed from the last to the first, so the host goes before
    // the manager and the harness it was built on.
    MixerHarness harness;
    PluginManager manager;
    FakePluginFormat* fake = nullptr;
    std::unique_ptr<PluginHost> host;
    ChannelId channel;
};

TEST_F (PluginWindowTest, EachSlotHasOneWindowAndShowingItAgainRaisesIt)
{
    const auto slot = insertFake ({});
    const auto other = insertFake ({});
    // Taken after both inserts and before the first window, so that any later difference is made
    // by editor windows alone.
    const auto windowsBefore = juce::Desktop::getInstance().getNumComponents();

    auto* window = show (slot);
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (window->isVisible());
    EXPECT_TRUE (window->isOnDesktop());
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    EXPECT_EQ (window->getBackgroundColour(), juce::Colour (0xff1c1d20));
    EXPECT_TRUE (host->getSlots (channel)[0].editorOpen);
    EXPECT_FALSE (host->getSlots (channel)[1].editorOpen);
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), windowsBefore + 1);

    // Hides the window without deleting it. Showing the editor again has to return the same
    // pointer and make it visible, with the count of desktop components unchanged.
    window->setVisible (false);
    EXPECT_EQ (show (slot), window);
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), windowsBefore + 1);

    EXPECT_NE (show (other), window);
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), windowsBefore + 2);

    // Calls the host directly, because show() would dereference the slot that this id does not
    // have. An unknown id has to be ignored, without opening a window.
    host->showEditor (SlotId (999));
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), windowsBefore + 2);
}

/*  An editor's window is handed to the window manager once, finished: one window, at its size. A window that goes
    again a moment after the window manager has framed it flashes on the screen.
*/
TEST_F (PluginWindowTest, AnEditorsWindowIsHandedToTheWindowManagerOnceAtItsSize)
{
    FakePluginSpec resizable;
    resizable.name = "Resizable";
    resizable.editor = FakePluginSpec::Editor::resizable;
    resizable.minWidth = 200;
    resizable.minHeight = 100;
    FakePluginSpec fixed;
    fixed.name = "Fixed";
    fixed.editor = FakePluginSpec::Editor::fixedSize;
    fixed.editorHeight = 150;

    // The expected sizes are the content's. The fixed spec sets only its height, 150, and keeps
    // the default width of 300; the generic editor is brought up to its minimum of 480 x 200.
    const struct
    {
        const char* label;
        FakePluginSpec spec;
        juce::Rectangle<int> size;
    } cases[] = {
        { "generic",    {},        { 480, 200 } },
        { "resizable",  resizable, { 300, 200 } },
        { "fixed-size", fixed,     { 300, 150 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto slot = insertFake (c.spec);
        // Exists before the editor is shown, so that the record covers the window's first framing.
        FramedWindows framed;
        auto* window = show (slot);
        ASSERT_NE (window, nullptr);
        ASSERT_NE (window->getPeer(), nullptr);
        // On Linux the peer's native handle is the X window id, which is what the framing record
        // lists.
        const auto shown = (::Window) window->getPeer()->getNativeHandle();

        ASSERT_TRUE (pumpMessagesUntil ([&]
        {
            // Held in a local so that both iterators come from the same vector.
            const auto ids = framed.windows();
            return std::find (ids.begin(), ids.end(), shown) != ids.end();
        }, 20000)) << "the window was never framed; framed: " << framed.describe();

        // The picture once the editor has painted in its window.
        XConnection x;
        // Lives outside the lambda, so the last picture taken is kept even when the wait runs out,
        // and a failed run still leaves a screenshot to look at.
        juce::Image shot;
        EXPECT_TRUE (pumpMessagesUntil ([&]
        {
            // A new picture on each poll. A centre pixel that is no longer black is taken as the
            // sign that the editor has painted.
            shot = x.screenshot();
            return shot.getPixelAt (window->getScreenBounds().getCentreX(), window->getScreenBounds().getCentreY())
                != juce::Colours::black;
        }, 10000));
        EXPECT_TRUE (keepScreenshot (shot, juce::String ("plugin-window-framed-once-") + c.label));

        // Compares the whole list, not just membership: a second framed window fails here even
        // though the right one is present.
        EXPECT_EQ (framed.windows(), std::vector<::Window> { shown }) << "framed: " << framed.describe();
        EXPECT_EQ (framed.sizeWhenFramed (shown), c.size) << "framed: " << framed.describe();
        host->findSlot (slot)->window.reset();
    }
}

TEST_F (PluginWindowTest, TheGenericEditorIsSizedWithinItsBounds)
{
    // The width is at least 480 and the height is held between 200 and 640: 400 x 125 grows to 480
    // x 200, while 600 x 900 keeps its width and drops to 640. Sizes within the bounds or exactly
    // on them stay as they are.
    const struct
    {
        int width, height, expectedWidth, expectedHeight;
    } sizes[] = {
        { 400, 125, 480, 200 },
        { 600, 900, 600, 640 },
        { 500, 300, 500, 300 },
        { 480, 640, 480, 640 },
    };

    for (const auto& s : sizes)
        EXPECT_EQ (PluginWindow::genericEditorSize (s.width, s.height),
                   juce::Rectangle<int> (s.expectedWidth, s.expectedHeight)) << s.width << " x " << s.height;

    // A plug-in without an editor: JUCE's generic editor, at least 480 x 200, resizable within the default limits.
    FakePluginSpec few;
    few.numParameters = 1;
    FakePluginSpec many;
    many.name = "Many";
    many.numParameters = 30;

    // One parameter ends at the minimum height of 200; thirty give 400, which lies inside the
    // range and is kept.
    for (const auto& [spec, height] : { std::pair (few, 200), std::pair (many, 400) })
    {
        SCOPED_TRACE (spec.numParameters);
        auto* window = show (insertFake (spec));
        ASSERT_NE (window, nullptr);
        EXPECT_TRUE (isGeneric (*window));
        EXPECT_EQ (window->getContentComponent()->getWidth(), 480);
        EXPECT_EQ (window->getContentComponent()->getHeight(), height);
        EXPECT_TRUE (window->isResizable());
        // The minimum width of 320 is below the opening width of 480, so the user can make the
        // window narrower than it starts.
        EXPECT_EQ (limitsOf (*window), (std::array<int, 4> { 320, 200, 16384, 16384 }));
    }
}

TEST_F (PluginWindowTest, APluginEditorsConstrainerSetsTheWindowsLimits)
{
    // Limits below 160 x 80 are raised to it. With a maximum of 120 x 60 both ends become 160 x
    // 80, so the 300 x 200 editor shrinks to that single size. Roomy limits pass through unchanged
    // and leave 300 x 200 alone. Without a constrainer the default minimum of 320 x 200 widens the
    // editor from 300 to 320.
    const struct
    {
        const char* label;
        bool hasConstrainer;
        int minWidth, minHeight, maxWidth, maxHeight;
        std::array<int, 4> limits;
        int width, height;
    } cases[] = {
        { "tiny limits",      true,  100, 50, 120, 60,    { 160, 80, 160, 80 },       160, 80 },
        { "roomy limits",     true,  200, 100, 800, 600,  { 200, 100, 800, 600 },     300, 200 },
        { "no constrainer",   false, 0, 0, 0, 0,          { 320, 200, 16384, 16384 }, 320, 200 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        FakePluginSpec spec;
        spec.name = c.label;
        spec.editor = FakePluginSpec::Editor::resizable;
        spec.editorHasConstrainer = c.hasConstrainer;
        spec.minWidth = c.minWidth;
        spec.minHeight = c.minHeight;
        spec.maxWidth = c.maxWidth;
        spec.maxHeight = c.maxHeight;

        auto* window = show (insertFake (spec));
        ASSERT_NE (window, nullptr);
        EXPECT_FALSE (isGeneric (*window));
        EXPECT_TRUE (window->isResizable());
        EXPECT_EQ (limitsOf (*window), c.limits);
        EXPECT_TRUE (hasOuterSize (*window, c.width, c.height))
            << window->getBounds().toString() << ", frame " << window->getPeer()->getFrameSize().getLeftAndRight()
            << " x " << window->getPeer()->getFrameSize().getTopAndBottom();
    }
}

TEST_F (PluginWindowTest, AFixedSizeEditorGivesAWindowWithoutLimits)
{
    FakePluginSpec spec;
    spec.editor = FakePluginSpec::Editor::fixedSize;
    spec.editorWidth = 100;     // smaller than any limit a window has by default
    spec.editorHeight = 60;

    auto* window = show (insertFake (spec));
    ASSERT_NE (window, nullptr);
    EXPECT_FALSE (isGeneric (*window));
    EXPECT_FALSE (window->isResizable());
    // No constrainer at all, as the default minimum of 320 x 200 would stretch this 100 x 60
    // editor.
    EXPECT_EQ (window->getConstrainer(), nullptr);
    EXPECT_EQ (window->getContentComponent()->getBounds(), juce::Rectangle<int> (100, 60));
    // With a native title bar the window's bounds leave out the frame, so they equal the editor's
    // size.
    EXPECT_EQ (window->getBounds().getWidth(), 100);
    EXPECT_EQ (window->getBounds().getHeight(), 60);
}

TEST_F (PluginWindowTest, AnEditorThePluginAlreadyShowsElsewhereIsNotTakenOver)
{
    FakePluginSpec spec;
    spec.editor = FakePluginSpec::Editor::fixedSize;
    const auto slot = insertFake (spec);
    const auto insert = host->findSlot (slot)->insert;     // keeps the plug-in beyond its slot
    auto& instance = *insert->instance;

    // A JUCE processor has one active editor at a time, and asking again returns that same one. It
    // belongs to this test now; a window that took it over would make a second owner and delete it
    // twice.
    std::unique_ptr<juce::AudioProcessorEditor> elsewhere (instance.createEditorIfNeeded());
    ASSERT_NE (elsewhere, nullptr);

    auto* window = show (slot);
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (isGeneric (*window));

    host->removePlugin (slot);
    // Removing the slot deletes its window and the generic editor in it, and must leave the test's
    // editor active.
    EXPECT_EQ (instance.getActiveEditor(), elsewhere.get());
    // JUCE needs an editor deleted before its processor, which `insert` still keeps alive here.
    elsewhere.reset();
}

TEST_F (PluginWindowTest, TheTitleNamesTheChannelWhileItExists)
{
    FakePluginSpec spec;
    spec.name = "Reverb";
    const auto slot = insertFake (spec);
    harness.mixer.findChannel (channel)->name = "Voce";

    auto* window = show (slot);
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "Voce - Reverb");

    // The title is checked on a fresh window, so the old one goes first. The slot outlives its
    // channel, and the title falls back to the plug-in's name alone.
    host->findSlot (slot)->window.reset();
    harness.mixer.removeChannel (channel);
    window = show (slot);
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "Reverb");
}

TEST_F (PluginWindowTest, TheCloseButtonDeletesTheWindowLater)
{
    const auto slot = insertFake ({});
    auto* window = show (slot);
    ASSERT_NE (window, nullptr);
    // Becomes null when the component is deleted, so it can be tested after the window is gone,
    // unlike `window`.
    juce::Component::SafePointer<juce::Component> editor (window->getContentComponent());

    window->closeButtonPressed();
    // Still there right after the press: a button press arrives through the window's own code,
    // which must not have its object deleted underneath it.
    EXPECT_EQ (host->findSlot (slot)->window.get(), window);

    ASSERT_TRUE (pumpMessagesUntil ([&] { return host->findSlot (slot)->window == nullptr; }));
    EXPECT_EQ (editor, nullptr);
    EXPECT_FALSE (host->getSlots (channel)[0].editorOpen);

    // Opening again makes a new window with a new editor.
    window = show (slot);
    ASSERT_NE (window, nullptr);
    EXPECT_NE (window->getContentComponent(), nullptr);
}

TEST_F (PluginWindowTest, ClosingAndThenRemovingTheSlotDeletesTheWindowOnce)
{
    const auto slot = insertFake ({});
    const auto kept = insertFake ({});
    auto* window = show (slot);
    ASSERT_NE (window, nullptr);
    juce::Component::SafePointer<juce::Component> safeWindow (window);
    auto* keptWindow = show (kept);

    window->closeButtonPressed();
    // The close message is still queued at this point. Removal deletes the window at once, which
    // leaves that message nothing to delete.
    host->removePlugin (slot);
    EXPECT_EQ (safeWindow, nullptr);

    // Runs the leftover close message, which must touch neither the deleted window nor the other
    // slot's.
    pumpMessagesFor (100);
    EXPECT_EQ (host->findSlot (kept)->window.get(), keptWindow);

    // The same with the host gone before the message runs.
    keptWindow->closeButtonPressed();
    // Deletes the window along with the host, so `keptWindow` dangles from here on, and the
    // pending message must not reach either of them.
    host.reset();
    pumpMessagesFor (100);
}

TEST_F (PluginWindowTest, RealTestPluginsShowTheirOwnEditorOrTheGenericOne)
{
    const auto withEditor = insert (describePlugin (testPluginBundle (plugins::editor)));
    const auto without = insert (describePlugin (testPluginBundle (plugins::gain)));

    // The VST3 host gives a plug-in's own editor a fixed size.
    auto* own = show (withEditor);
    ASSERT_NE (own, nullptr);
    EXPECT_FALSE (isGeneric (*own));
    EXPECT_FALSE (own->isResizable());
    EXPECT_EQ (own->getConstrainer(), nullptr);
    EXPECT_GT (own->getContentComponent()->getWidth(), 0);

    auto* generic = show (without);
    ASSERT_NE (generic, nullptr);
    EXPECT_TRUE (isGeneric (*generic));
    EXPECT_EQ (generic->getContentComponent()->getBounds(), juce::Rectangle<int> (480, 200));

    // Lets both editors run for a while before they are removed with their windows still open; the
    // second pump then runs whatever messages the removal left behind.
    pumpMessagesFor (200);
    host->removeAllPlugins (channel);
    pumpMessagesFor (100);
}

} // namespace
} // namespace mornaly::test
