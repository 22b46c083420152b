#include <gtest/gtest.h>

#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/TestDisplay.h"
#include "UI/RoutingCanvas.h"
#include "UI/Theme.h"
#include "UiTestSupport.h"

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

/** Counts what the mouse does on a component, for the message of a failed expectation. */
struct MouseLog final : public juce::MouseListener
{
    void mouseDown (const juce::MouseEvent&) override { events << "down "; }
    void mouseDrag (const juce::MouseEvent&) override { if (! events.endsWith ("drag ")) events << "drag "; }
    void mouseUp (const juce::MouseEvent&) override   { events << "up "; }

    juce::String events;
};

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
    window.setUsingNativeTitleBar (true);
    window.setContentNonOwned (&view, true);
    window.setTopLeftPosition (60, 60);
    window.setVisible (true);
    window.toFront (true);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return view.isShowing() && window.getPeer() != nullptr; }, 10000));

    // Popup menus close at once while none of the program's windows has the keyboard focus: give it ours.
    const auto windowId = juce::String ((juce::pointer_sized_uint) window.getPeer()->getNativeHandle());
    ASSERT_TRUE (xdotool ({ "windowactivate", "--sync", windowId }));
    ASSERT_TRUE (pumpMessagesUntil ([] { return juce::Process::isForegroundProcess(); }, 10000));
    pumpMessagesFor (300);

    MouseLog log;
    view.canvas->addMouseListener (&log, false);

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

    // Output, Send and MIDI are possible: the chooser opens under the pointer.
    ASSERT_TRUE (pumpMessagesUntil ([] { return openMenuWindow() != nullptr; }, 10000))
        << "canvas saw: " << log.events << "; messages: " << messages.joinIntoString ("\n")
        << "; focused: " << (int) juce::Process::isForegroundProcess();
    pumpMessagesFor (300);
    keepScreen ("routing-view-2-chooser");

    auto* menu = openMenuWindow();
    ASSERT_NE (menu, nullptr);
    ASSERT_EQ (menu->getNumChildComponents(), 4);      // the header, then Output, Send, MIDI
    auto* sendItem = menu->getChildComponent (2);
    ASSERT_TRUE (xdotool (clickAt (sendItem->getScreenBounds().getCentre())));

    ASSERT_TRUE (pumpMessagesUntil ([&] { return mixer.findChannel (voice)->sends.size() == 1; }, 10000))
        << "menu open: " << (int) (openMenuWindow() != nullptr) << "; focused: " << (int) juce::Process::isForegroundProcess();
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
    ASSERT_TRUE (xdotool (clickAt (onScreen (empty))));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! canvas.selected.has_value(); }, 5000));
    EXPECT_FALSE (view.deleteButton.isVisible());

    ASSERT_TRUE (xdotool (clickAt (onScreen (wireMiddle))));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return canvas.selected.has_value(); }, 5000));
    EXPECT_EQ (canvas.selected->kind, Kind::Send);
    EXPECT_EQ (canvas.selected->send, sendId);
    pumpMessagesFor (300);
    saveScreenshot (window.createComponentSnapshot (window.getLocalBounds()), "routing-view-3-send-selected");

    // Delete takes it away, through the keyboard focus the click gave the canvas.
    ASSERT_TRUE (xdotool ({ "key", "Delete" }));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return mixer.findChannel (voice)->sends.empty(); }, 5000));
    pumpMessagesFor (300);

    EXPECT_FALSE (canvas.selected.has_value());
    EXPECT_EQ (canvas.wires.size(), wiresBefore);
    EXPECT_FALSE (view.sendLevel.isVisible());
    EXPECT_TRUE (messages.isEmpty()) << messages.joinIntoString ("\n");
    saveScreenshot (window.createComponentSnapshot (window.getLocalBounds()), "routing-view-4-after-delete");

    view.canvas->removeMouseListener (&log);
    window.setVisible (false);
    window.clearContentComponent();
}

} // namespace
} // namespace mornaly::test
