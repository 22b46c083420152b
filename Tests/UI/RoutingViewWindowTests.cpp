#include <gtest/gtest.h>

#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/TestDisplay.h"
#include "UI/RoutingCanvas.h"
#include "UI/RoutingModel.h"
#include "UI/Theme.h"
#include "UiTestSupport.h"

#include <iostream>

namespace mornaly::test
{
namespace
{

using Kind = RoutingMatrix::ConnectionKind;

/** Runs a program to its end while the message loop goes on, so that the window sees what the program does. */
bool runWhilePumping (const juce::StringArray& command, int timeoutMs = 20000)
{
    juce::ChildProcess process;

    if (! process.start (command, 0))
    {
        ADD_FAILURE() << "cannot start " << command.joinIntoString (" ");
        return false;
    }

    const auto ended = pumpMessagesUntil ([&process] { return ! process.isRunning(); }, timeoutMs);
    EXPECT_TRUE (ended) << command.joinIntoString (" ");

    if (! ended)
        process.kill();

    return ended && process.getExitCode() == 0;
}

/** Real pointer and key input into the X server, through xdotool. */
bool xdotool (const juce::StringArray& arguments)
{
    juce::StringArray command { "xdotool" };
    command.addArray (arguments);
    return runWhilePumping (command);
}

juce::StringArray at (juce::Point<int> screen)
{
    return { "mousemove", "--sync", juce::String (screen.x), juce::String (screen.y) };
}

/** The whole screen, popup windows included, as screens/<name>.png. */
void keepScreen (const juce::String& name)
{
    const auto file = screensFolder().getChildFile (name + ".png");
    file.deleteFile();
    EXPECT_TRUE (runWhilePumping ({ "import", "-window", "root", file.getFullPathName() }));
    EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();
}

/** What the mouse does on every window of the program, for the fallback below and for failure messages. */
struct MouseLog final : public juce::MouseListener
{
    void mouseDown (const juce::MouseEvent& e) override { ++downs; events << "down@" << e.getScreenPosition().toString() << " "; }
    void mouseDrag (const juce::MouseEvent& e) override { events << "drag@" << e.getScreenPosition().toString() << " "; }
    void mouseUp (const juce::MouseEvent& e) override   { ++ups; events << "up@" << e.getScreenPosition().toString() << " "; }

    int downs = 0, ups = 0;
    juce::String events;
};

/** A button state delivered through the window's peer, as the X event handler delivers it. */
void injectButton (juce::ComponentPeer& peer, juce::Point<int> screen, bool down)
{
    auto mods = juce::ModifierKeys::currentModifiers.withoutMouseButtons();

    if (down)
        mods = mods.withFlags (juce::ModifierKeys::leftButtonModifier);

    juce::ModifierKeys::currentModifiers = mods;
    peer.handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, peer.globalToLocal (screen.toFloat()), mods,
                           juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                           juce::Time::currentTimeMillis());
}

/*  Waits for the press and release that xdotool has just made at `screen` to arrive. On a loaded machine a release
    now and then never reaches the program (one drag in four with four of these tests at once, Xvfb with openbox; the
    server's pointer is up and a second release does nothing): what did not arrive is then delivered through the
    peer of the window under the pointer, so that one lost event does not fail the test, and the test says so.
*/
void awaitGesture (const MouseLog& log, int downsBefore, int upsBefore, juce::ComponentPeer& peer, juce::Point<int> screen)
{
    if (pumpMessagesUntil ([&] { return log.ups > upsBefore; }, 3000))
        return;

    std::cout << "X lost " << (log.downs > downsBefore ? "the release" : "the press and the release")
              << " at " << screen.toString() << "; delivered through the window's peer\n";

    if (log.downs == downsBefore)
    {
        injectButton (peer, screen, true);
        pumpMessagesFor (150);
    }

    injectButton (peer, screen, false);
    pumpMessagesFor (100);
}

/** A press and a release a moment apart, so that the framework sees the button held before it sees it released. */
juce::StringArray clickAt (juce::Point<int> screen)
{
    auto command = at (screen);
    command.addArray ({ "sleep", "0.3", "mousedown", "1", "sleep", "0.15", "mouseup", "1" });
    return command;
}

/** The popup menu window that is open, if one is. */
juce::Component* openMenuWindow()
{
    auto& desktop = juce::Desktop::getInstance();

    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent (i); c != nullptr && c->getName() == "menu" && c->isShowing())
            return c;

    return nullptr;
}

/** Shows `view` in `window` and gives the window the keyboard focus: popup menus close at once while none of the
    program's windows has it.
*/
bool showFocused (juce::DocumentWindow& window, juce::Component& view)
{
    window.setUsingNativeTitleBar (true);
    window.setContentNonOwned (&view, true);
    window.setTopLeftPosition (60, 60);
    window.setVisible (true);
    window.toFront (true);

    if (! pumpMessagesUntil ([&] { return view.isShowing() && window.getPeer() != nullptr; }, 10000))
        return false;

    const auto windowId = juce::String ((juce::pointer_sized_uint) window.getPeer()->getNativeHandle());
    return xdotool ({ "windowactivate", "--sync", windowId })
        && pumpMessagesUntil ([] { return juce::Process::isForegroundProcess(); }, 10000);
}

int nodeIndex (const std::vector<RoutingView::Canvas::Node>& nodes, ChannelId channel)
{
    for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].endpoint.kind == RoutingMatrix::EndpointKind::Channel && nodes[i].endpoint.channel == channel)
            return (int) i;

    return -1;
}

/*  The routing view in a window of its own on the private X server, used with the real pointer and keyboard: a drag
    from a channel's node onto a bus's node opens the chooser, "Send" makes the send and its wire, a click on empty
    space and then on the wire selects it, and Delete removes it.
*/
TEST (RoutingViewWindow, DragAChannelOntoABusChooseASendSelectItAndDeleteIt)
{
    ASSERT_EQ (TestDisplay::start(), "");

    UiConsole console;
    auto& mixer = console.mixer();
    const auto voice = mixer.addChannel (ChannelKind::Input, "Voce");
    const auto drums = mixer.addChannel (ChannelKind::Bus, "Tobe");
    ASSERT_TRUE (mixer.setOutput (drums, toChannel (mixer.masterId)));

    RoutingView view (console.harness.engine, mixer, *console.host);
    juce::StringArray messages;
    view.onMessage = [&messages] (const juce::String& text) { messages.add (text); };
    view.setSize (900, 420);

    juce::DocumentWindow window ("Mornaly rutare", theme::background, 0);
    ASSERT_TRUE (showFocused (window, view));
    pumpMessagesFor (300);

    MouseLog log;
    juce::Desktop::getInstance().addGlobalMouseListener (&log);
    auto& peer = *window.getPeer();

    /** Clicks at a point of the screen over the peer's window. */
    const auto click = [&log] (juce::ComponentPeer& target, juce::Point<int> screen)
    {
        const auto downs = log.downs, ups = log.ups;
        EXPECT_TRUE (xdotool (clickAt (screen)));
        awaitGesture (log, downs, ups, target, screen);
    };

    auto& canvas = *view.canvas;
    const auto sourceIndex = nodeIndex (canvas.sources, voice);
    const auto targetIndex = nodeIndex (canvas.destinations, drums);
    ASSERT_GE (sourceIndex, 0);
    ASSERT_GE (targetIndex, 0);

    const auto onScreen = [&canvas] (juce::Point<float> p) { return canvas.localPointToGlobal (p).roundToInt(); };
    const auto sourceCentre = canvas.sources[(size_t) sourceIndex].bounds.getCentre().toFloat();
    const auto targetCentre = canvas.destinations[(size_t) targetIndex].bounds.getCentre().toFloat();

    const auto wiresBefore = canvas.wires.size();
    saveScreenshot (window.createComponentSnapshot (window.getLocalBounds()), "routing-view-1-before");

    // Drag from Voce's node to Tobe's, in steps, as a hand would.
    juce::StringArray drag = at (onScreen (sourceCentre));
    drag.addArray ({ "sleep", "0.2", "mousedown", "1", "sleep", "0.2" });

    for (const auto f : { 0.25f, 0.5f, 0.75f })
    {
        drag.addArray (at (onScreen (sourceCentre + (targetCentre - sourceCentre) * f)));
        drag.addArray ({ "sleep", "0.1" });
    }

    drag.addArray (at (onScreen (targetCentre)));
    drag.addArray ({ "sleep", "0.3", "mouseup", "1" });
    ASSERT_TRUE (xdotool (drag));
    awaitGesture (log, 0, 0, peer, onScreen (targetCentre));

    // Output, Send and MIDI are possible: the chooser opens under the pointer.
    ASSERT_TRUE (pumpMessagesUntil ([] { return openMenuWindow() != nullptr; }, 10000))
        << "mouse: " << log.events << "\nmessages: " << messages.joinIntoString ("\n")
        << "; focused: " << (int) juce::Process::isForegroundProcess();
    pumpMessagesFor (300);
    keepScreen ("routing-view-2-chooser");

    auto* menu = openMenuWindow();
    ASSERT_NE (menu, nullptr);
    ASSERT_EQ (menu->getNumChildComponents(), 4);      // the header, then Output, Send, MIDI
    auto* sendItem = menu->getChildComponent (2);
    ASSERT_NE (menu->getPeer(), nullptr);
    click (*menu->getPeer(), sendItem->getScreenBounds().getCentre());

    ASSERT_TRUE (pumpMessagesUntil ([&] { return mixer.findChannel (voice)->sends.size() == 1; }, 10000))
        << "menu open: " << (int) (openMenuWindow() != nullptr) << "; mouse: " << log.events;
    pumpMessagesFor (300);
    EXPECT_TRUE (messages.isEmpty()) << messages.joinIntoString ("\n");

    const auto sendId = mixer.findChannel (voice)->sends[0].id;
    EXPECT_EQ (mixer.findChannel (voice)->sends[0].target, drums);
    ASSERT_EQ (canvas.wires.size(), wiresBefore + 1);

    const auto wire = std::find_if (canvas.wires.begin(), canvas.wires.end(),
                                    [] (const RoutingView::Canvas::Wire& w) { return w.connection.kind == Kind::Send; });
    ASSERT_NE (wire, canvas.wires.end());
    ASSERT_FALSE (wire->path.isEmpty());
    const auto wireMiddle = wire->path.getPointAlongPath (wire->path.getLength() / 2.0f);

    // The new send is selected at once, with its level and switch in the bottom bar.
    ASSERT_TRUE (canvas.selected.has_value());
    EXPECT_EQ (canvas.selected->send, sendId);
    EXPECT_TRUE (view.sendLevel.isVisible());
    EXPECT_TRUE (view.deleteButton.isVisible());
    EXPECT_EQ (view.hint.getText(), "Send:  Voce  ->  Tobe");

    // A click on empty space clears the selection, a click on the wire selects it again.
    const auto empty = juce::Point<float> ((float) canvas.getWidth() / 2.0f, (float) canvas.getHeight() - 20.0f);
    ASSERT_LT (canvas.wireAt (empty), 0);
    click (peer, onScreen (empty));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! canvas.selected.has_value(); }, 5000));
    EXPECT_FALSE (view.deleteButton.isVisible());

    click (peer, onScreen (wireMiddle));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return canvas.selected.has_value(); }, 5000));
    EXPECT_EQ (canvas.selected->kind, Kind::Send);
    EXPECT_EQ (canvas.selected->send, sendId);
    pumpMessagesFor (300);
    saveScreenshot (window.createComponentSnapshot (window.getLocalBounds()), "routing-view-3-send-selected");

    // Delete takes it away, through the keyboard focus the click gave the canvas.
    ASSERT_TRUE (xdotool ({ "key", "Delete" }));

    if (! pumpMessagesUntil ([&] { return mixer.findChannel (voice)->sends.empty(); }, 3000))
    {
        std::cout << "X lost the Delete key; delivered through the window's peer\n";
        peer.handleKeyPress (juce::KeyPress (juce::KeyPress::deleteKey));
    }

    ASSERT_TRUE (pumpMessagesUntil ([&] { return mixer.findChannel (voice)->sends.empty(); }, 5000));
    pumpMessagesFor (300);

    EXPECT_FALSE (canvas.selected.has_value());
    EXPECT_EQ (canvas.wires.size(), wiresBefore);
    EXPECT_FALSE (view.sendLevel.isVisible());
    EXPECT_TRUE (messages.isEmpty()) << messages.joinIntoString ("\n");
    saveScreenshot (window.createComponentSnapshot (window.getLocalBounds()), "routing-view-4-after-delete");

    juce::Desktop::getInstance().removeGlobalMouseListener (&log);
    window.setVisible (false);
    window.clearContentComponent();
}

/*  The canvas's presses, gesture by place: the popup click (the right button, or Ctrl with the left one, as on every
    control of the console) opens a wire's menu and does nothing elsewhere; the plain left button selects a wire,
    starts a drag on a source node and clears the selection on empty space. Each press starts with the bus's output
    selected, so that "nothing happens" can be told from a cleared selection. Real popups on the private X server.
*/
TEST (RoutingViewWindow, APressIsAPopupClickOnlyWithTheRightButtonOrCtrlAndLeft)
{
    ASSERT_EQ (TestDisplay::start(), "");

    UiConsole console;
    auto& mixer = console.mixer();
    const auto voice = mixer.addChannel (ChannelKind::Input, "Voce");
    const auto drums = mixer.addChannel (ChannelKind::Bus, "Tobe");
    ASSERT_TRUE (mixer.setOutput (voice, toChannel (drums)));
    ASSERT_TRUE (mixer.setOutput (drums, toChannel (mixer.masterId)));

    RoutingView view (console.harness.engine, mixer, *console.host);
    view.setSize (900, 420);

    juce::DocumentWindow window ("Mornaly rutare", theme::background, 0);
    ASSERT_TRUE (showFocused (window, view));

    auto& canvas = *view.canvas;
    const auto wireFrom = [&canvas] (ChannelId channel) -> const RoutingView::Canvas::Wire&
    {
        for (const auto& wire : canvas.wires)
            if (wire.connection.kind == Kind::Output && wire.connection.from.channel == channel)
                return wire;

        throw std::logic_error ("no output wire");
    };

    const auto voiceWire = wireFrom (voice).connection;
    const auto drumsWire = wireFrom (drums).connection;
    const auto& path = wireFrom (voice).path;
    const auto onWire = path.getPointAlongPath (path.getLength() / 2.0f);
    const auto sourceIndex = nodeIndex (canvas.sources, voice);
    ASSERT_GE (sourceIndex, 0);
    const auto onSource = canvas.sources[(size_t) sourceIndex].bounds.getCentre().toFloat();
    const auto empty = juce::Point<float> ((float) canvas.getWidth() / 2.0f, (float) canvas.getHeight() - 20.0f);
    ASSERT_EQ (canvas.wireAt (onWire), (int) (&wireFrom (voice) - canvas.wires.data()));
    ASSERT_LT (canvas.wireAt (empty), 0);

    using Mods = juce::ModifierKeys;
    const auto right = Mods (Mods::rightButtonModifier), ctrlLeft = Mods (Mods::leftButtonModifier | Mods::ctrlModifier),
               left = Mods (Mods::leftButtonModifier);

    enum class Selection { kept, wire, cleared };

    const struct
    {
        const char* what;
        Mods mods;
        juce::Point<float> at;
        bool menu, drag;
        Selection selection;
    } cases[] = {
        { "right button on a wire",  right,    onWire,   true,  false, Selection::wire },
        { "Ctrl+left on a wire",     ctrlLeft, onWire,   true,  false, Selection::wire },
        { "left on a wire",          left,     onWire,   false, false, Selection::wire },
        { "right button on a source", right,   onSource, false, false, Selection::kept },
        { "Ctrl+left on a source",   ctrlLeft, onSource, false, false, Selection::kept },
        { "left on a source",        left,     onSource, false, true,  Selection::kept },
        { "right button on nothing", right,    empty,    false, false, Selection::kept },
        { "Ctrl+left on nothing",    ctrlLeft, empty,    false, false, Selection::kept },
        { "left on nothing",         left,     empty,    false, false, Selection::cleared },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        canvas.selected = drumsWire;
        canvas.mouseDown (mouseEventAt (canvas, c.at, c.mods));

        const auto menuOpened = pumpMessagesUntil ([] { return openMenuWindow() != nullptr; }, c.menu ? 5000 : 400);
        EXPECT_EQ (menuOpened, c.menu);

        if (menuOpened)
        {
            EXPECT_EQ (openMenuWindow()->getNumChildComponents(), 1) << "the wire's menu has one item";
        }
        EXPECT_EQ (canvas.dragSource >= 0, c.drag);

        switch (c.selection)
        {
            case Selection::kept:
                ASSERT_TRUE (canvas.selected.has_value());
                EXPECT_TRUE (routing::sameConnection (*canvas.selected, drumsWire));
                break;

            case Selection::wire:
                ASSERT_TRUE (canvas.selected.has_value());
                EXPECT_TRUE (routing::sameConnection (*canvas.selected, voiceWire));
                break;

            case Selection::cleared:
                EXPECT_FALSE (canvas.selected.has_value());
                break;
        }

        if (menuOpened && c.mods.isCtrlDown())
        {
            pumpMessagesFor (300);
            keepScreen ("routing-view-wire-menu-from-ctrl-click");
        }

        canvas.mouseUp (mouseEventAt (canvas, c.at, {}));
        juce::PopupMenu::dismissAllActiveMenus();
        ASSERT_TRUE (pumpMessagesUntil ([] { return openMenuWindow() == nullptr; }, 5000));
    }

    EXPECT_EQ (mixer.findChannel (voice)->output, toChannel (drums)) << "no press removed or made a link";
    window.setVisible (false);
    window.clearContentComponent();
}

} // namespace
} // namespace mornaly::test
