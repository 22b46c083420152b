/*
 * Checks the routing view in three stages: pure layout and naming functions, then selection, key
 * and drag handling over a mixer on a fake device, then the pixels it paints. The fixture builds a
 * small console, and the tests change the mixer directly, call refresh() so the canvas rebuilds
 * its nodes and wires, and feed mouse and key events straight to the canvas. Results are read back
 * from the mixer, from the canvas's selection and drag state, from the bottom bar's controls and
 * from the collected messages. Wires and nodes have to be looked up after the refresh that follows
 * a mixer change.
 */
#include <gtest/gtest.h>

#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"
#include "Support/EngineHarness.h"
#include "Support/JucePrinters.h"
#include "Support/MessageLoop.h"
#include "Support/MixerHarness.h"
#include "UI/RoutingCanvas.h"
#include "UI/RoutingModel.h"
#include "UI/Theme.h"
#include "UiTestSupport.h"

#include <cmath>
#include <optional>
#include <tuple>

namespace mornaly::test
{
namespace
{

using Kind = RoutingMatrix::ConnectionKind;
using EndKind = RoutingMatrix::EndpointKind;
using Rect = juce::Rectangle<int>;

//======================================================================================================================
// Layout

TEST (RoutingViewLayout, TheBottomBarIsCutFromTheRightAndTheViewportTakesWhatHeaderAndBarLeave)
{
    // Vertically the header takes 34 pixels and the bar 40, so a height of 600 leaves 600 - 34 -
    // 40 = 526 for the viewport. The controls sit 7 pixels inside the bar, hence y = 560 + 7 and a
    // height of 26. At height 60 the header still gets its 34 and the bar the remaining 26, which
    // leaves 12 for the controls; at height 20 the header takes everything.
    const struct
    {
        const char* what;
        int w, h;
        bool send, remove;
        // Horizontally the bar keeps 18 pixels free at each side and is cut from the right. For
        // width 1000 the delete button ends at 982 and starts at 908; after a gap of 8 the switch
        // spans 836 to 900, after another 8 the slider spans 488 to 828, and after 12 the hint
        // ends at 476. Controls that are not shown get an empty rectangle.
        Rect viewport, hint, level, active, del;
    } cases[] = {
        { "nothing selected", 1000, 600, false, false,
          { 0, 34, 1000, 526 }, { 18, 567, 964, 26 }, {}, {}, {} },
        { "a send selected", 1000, 600, true, true,
          { 0, 34, 1000, 526 }, { 18, 567, 458, 26 }, { 488, 567, 340, 26 }, { 836, 567, 64, 26 }, { 908, 567, 74, 26 } },
        { "another link selected", 1000, 600, false, true,
          { 0, 34, 1000, 526 }, { 18, 567, 882, 26 }, {}, {}, { 908, 567, 74, 26 } },
        { "a narrow bar gives the slider 180", 400, 300, true, true,
          { 0, 34, 400, 226 }, { 18, 267, 18, 26 }, { 48, 267, 180, 26 }, { 236, 267, 64, 26 }, { 308, 267, 74, 26 } },
        { "a wide bar stops the slider at 340", 2000, 300, true, true,
          { 0, 34, 2000, 226 }, { 18, 267, 1458, 26 }, { 1488, 267, 340, 26 }, { 1836, 267, 64, 26 }, { 1908, 267, 74, 26 } },
        { "too narrow for every control", 100, 300, true, true,
          { 0, 34, 100, 226 }, { 18, 267, 0, 26 }, { 18, 267, 0, 26 }, { 18, 267, 0, 26 }, { 18, 267, 64, 26 } },
        { "shorter than header and bar", 500, 60, false, false,
          { 0, 34, 500, 0 }, { 18, 41, 464, 12 }, {}, {}, {} },
        { "shorter than the header", 500, 20, false, false,
          { 0, 20, 500, 0 }, { 18, 27, 464, 0 }, {}, {}, {} },
    };

    for (const auto& c : cases)
    {
        // In the 100 pixel case 64 pixels remain between the margins; the delete button is cut
        // first and takes them, so the others collapse to zero width at x = 18 instead of going
        // negative.
        const auto layout = RoutingView::layoutFor (c.w, c.h, c.send, c.remove);
        EXPECT_EQ (layout.viewport, c.viewport) << c.what;
        EXPECT_EQ (layout.hint, c.hint) << c.what;
        EXPECT_EQ (layout.sendLevel, c.level) << c.what;
        EXPECT_EQ (layout.sendActive, c.active) << c.what;
        EXPECT_EQ (layout.deleteButton, c.del) << c.what;
    }
}

TEST (RoutingViewLayout, NodesAreAThirdOfTheCanvasBetween150And300PixelsWide)
{
    // The division drops the fraction: 899 / 3 gives 299. At 449 the third is 149, just under the
    // minimum, and at 1200 it is 400, which is cut to 300.
    const std::pair<int, int> widths[] = { { 200, 150 }, { 449, 150 }, { 450, 150 }, { 600, 200 }, { 899, 299 },
                                           { 1200, 300 }, { 3000, 300 } };

    for (const auto& [canvas, node] : widths)
        EXPECT_EQ (RoutingView::Canvas::nodeWidthFor (canvas), node) << canvas;
}

TEST (RoutingViewLayout, KindsHaveTheirNamesAndColours)
{
    // The last row casts a number that is no named kind, to pin the fallback: an empty name and
    // the plain text colour.
    const std::tuple<Kind, const char*, juce::Colour> kinds[] = {
        { Kind::Input, "Intrare", juce::Colour (0xff9fb0c4) }, { Kind::Output, "Iesire", theme::accent },
        { Kind::Send, "Send", theme::amber },                   { Kind::Sidechain, "Sidechain", juce::Colour (0xffb07cf0) },
        { Kind::AuxRoute, "Aux", juce::Colour (0xff5aa2f0) },  { Kind::Midi, "MIDI", theme::meterLow },
        { (Kind) 7, "", theme::text },
    };

    for (const auto& [kind, name, colour] : kinds)
    {
        EXPECT_EQ (RoutingView::nameFor (kind), name);
        EXPECT_EQ (RoutingView::colourFor (kind), colour) << name;
    }
}

//======================================================================================================================
// The view over a console

/*  A console on a fake device with five inputs and five outputs: A (an input channel) -> Bus -> master, B an input
    channel going to the master, and the routing view over them, shown nowhere, 900 x 600.
*/
struct RoutingViewTest : public ::testing::Test
{
    // Five is odd on purpose for the pairing: the fifth input has no partner and gives no pair,
    // while the fifth output still gets one.
    static FakeDeviceSpec fiveByFive()
    {
        FakeDeviceSpec spec;
        spec.inputNames = { "I1", "I2", "I3", "I4", "I5" };
        spec.outputNames = { "O1", "O2", "O3", "O4", "O5" };
        return spec;
    }

    RoutingViewTest()
    {
        // The constructor uses EXPECT because the ASSERT macros return from the function, which a
        // constructor does not allow. A failed setup is therefore reported, but the test body
        // still runs.
        EXPECT_EQ (rig.initialise(), "");
        a = mixer.addChannel (ChannelKind::Input, "A");
        b = mixer.addChannel (ChannelKind::Input, "B");
        bus = mixer.addChannel (ChannelKind::Bus, "Bus");
        EXPECT_TRUE (mixer.setOutput (a, toChannel (bus)));
        EXPECT_TRUE (mixer.setOutput (bus, toChannel (mixer.masterId)));

        view = std::make_unique<RoutingView> (rig.engine, mixer, host);
        // Messages land in a list in the order they come, so a test can compare the whole list and
        // also notice a message it did not expect.
        view->onMessage = [this] (const juce::String& text) { messages.add (text); };
        view->setSize (900, 600);

        // The device's change notice reaches the host asynchronously, and may rebuild once.
        pumpMessagesFor (50);
    }

    ~RoutingViewTest() override
    {
        // The view goes first, while the message list its callback writes to is still alive; by
        // member order alone `messages` would be destroyed before `view`.
        view.reset();
    }

    RoutingView::Canvas& canvas() { return *view->canvas; }

    // Gives the node's index in the canvas's source list, or -1 when the channel has no node.
    // Callers cast the result to size_t for indexing, so they must know that the channel is there.
    int sourceOf (ChannelId id)
    {
        for (size_t i = 0; i < canvas().sources.size(); ++i)
            if (canvas().sources[i].endpoint.kind == EndKind::Channel && canvas().sources[i].endpoint.channel == id)
                return (int) i;

        return -1;
    }

    // For a channel endpoint `id` decides and `hw` is ignored; for the other kinds it is the
    // reverse, which is why callers pass an empty id with a hardware channel.
    int destinationOf (EndKind kind, ChannelId id, int hw = 0)
    {
        for (size_t i = 0; i < canvas().destinations.size(); ++i)
        {
            const auto& end = canvas().destinations[i].endpoint;

            if (end.kind == kind && (kind == EndKind::Channel ? end.channel == id : end.hwChannel == hw))
                return (int) i;
        }

        return -1;
    }

    // Returns the first wire with this kind and source channel, whatever its target, so with two
    // sends from one channel the second is not reachable this way. The pointer leads into the
    // canvas's own list and should be fetched again after a refresh.
    const RoutingView::Canvas::Wire* wireOf (Kind kind, ChannelId from) const
    {
        for (const auto& wire : view->canvas->wires)
            if (wire.connection.kind == kind && wire.connection.from.channel == from)
                return &wire;

        return nullptr;
    }

    // Sends the press without a release, which is enough for selecting because the canvas selects
    // on mouse down.
    void press (juce::Point<float> p, juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
    {
        canvas().mouseDown (mouseEventAt (canvas(), p, mods));
    }

    /** A press on a source node, a drag onto a destination node and the release there. */
    void dragNode (int source, int destination)
    {
        // Both centres are taken before the first event, so the gesture keeps its coordinates even
        // if the drop makes the canvas rebuild its nodes. The release carries no button, as the
        // button is already up by then.
        const auto from = canvas().sources[(size_t) source].bounds.getCentre().toFloat();
        const auto to = canvas().destinations[(size_t) destination].bounds.getCentre().toFloat();
        const auto button = juce::ModifierKeys::leftButtonModifier;
        canvas().mouseDown (mouseEventAt (canvas(), from, button));
        canvas().mouseDrag (mouseEventAt (canvas(), to, button, from, 1, true));
        canvas().mouseUp (mouseEventAt (canvas(), to, {}, from, 1, true));
    }

    static juce::Point<float> middleOf (const RoutingView::Canvas::Wire& wire)
    {
        // Half the path's length gives a point on the curve itself, clear of both end nodes; the
        // centre of the path's bounds need not lie on the line.
        return wire.path.getPointAlongPath (wire.path.getLength() / 2.0f);
    }

    // The order of these members matters. The mixer's callback uses `rig` and `plans`, and the
    // host takes the engine, the mixer and the manager, so each has to be built before its user
    // and destroyed after it.
    FakeDeviceEngine rig { fiveByFive() };
    int plans = 0;
    // Counts the render plans the mixer issues, then gives up ownership of each to the engine's
    // exchange. The count lets a test prove that an edit did not need a new plan.
    Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan) { ++plans; rig.engine.planExchange.publish (plan.release()); } };
    PluginManager manager;
    PluginHost host { rig.engine, mixer, manager };
    std::unique_ptr<RoutingView> view;
    juce::StringArray messages;
    ChannelId a, b, bus;
};

TEST_F (RoutingViewTest, NodesComeFromTheDeviceAndTheConsoleAndWiresJoinThem)
{
    auto& c = canvas();
    juce::StringArray sources, destinations;

    for (const auto& node : c.sources)      sources.add (node.endpoint.label);
    for (const auto& node : c.destinations) destinations.add (node.endpoint.label);

    // Two input pairs, five single inputs and four channels make eleven sources; the tests below
    // rely on index 0 being the pair In 1-2 and index 10 being the master.
    EXPECT_EQ (sources, (juce::StringArray { "In 1-2", "In 3-4", "In 1  (I1)", "In 2  (I2)", "In 3  (I3)", "In 4  (I4)",
                                             "In 5  (I5)", "A", "B", "Bus", "MASTER" }));
    EXPECT_EQ (destinations, (juce::StringArray { "A", "B", "Bus", "MASTER", "Out 1-2", "Out 3-4", "Out 5-6" }));

    // The canvas fills the viewport but for the scroll bar, and is at least tall enough for eleven rows of nodes.
    EXPECT_EQ (view->viewport.getBounds(), Rect (0, 34, 900, 526));
    // The scroll bar takes 10 of the 900 pixels. At height 300 the viewport has 226 left, less
    // than the rows need, so the canvas grows to 36 * 11 + 20 = 416 and scrolls.
    EXPECT_EQ (c.getWidth(), 890);
    EXPECT_EQ (c.getHeight(), 526);
    view->setSize (900, 300);
    EXPECT_EQ (c.getHeight(), 36 * 11 + 20);
    view->setSize (900, 600);

    // Row i starts at 10 + 36 * i and is 30 high, so row 10 starts at 370. The width is 890 / 3 =
    // 296, and the destination column ends 18 pixels before the right edge, starting at 576.
    EXPECT_EQ (c.sources[0].bounds, Rect (18, 10, 296, 30));
    EXPECT_EQ (c.sources[10].bounds, Rect (18, 370, 296, 30));
    EXPECT_EQ (c.destinations[6].bounds, Rect (890 - 296 - 18, 226, 296, 30));

    // Each output wire leaves its source node's port and reaches its destination node's, 4.5 pixels up for outputs.
    const auto* output = wireOf (Kind::Output, a);
    ASSERT_NE (output, nullptr);
    // The wire starts at the right edge of the source, 18 + 296 = 314. A is source row 7 and Bus
    // is destination row 2, so the heights are 272.5 and 92.5. Both points are copies and stay
    // usable after the refresh below.
    const auto start = output->path.getPointAlongPath (0.0f);
    const auto end = output->path.getCurrentPosition();
    EXPECT_EQ (start, juce::Point<float> (314.0f, 10.0f + 36.0f * 7 + 15.0f - 4.5f));
    EXPECT_EQ (end, juce::Point<float> (576.0f, 10.0f + 36.0f * 2 + 15.0f - 4.5f));

    // A send beside the output between the same nodes lies 3 pixels below it at both ends.
    ASSERT_FALSE (mixer.addSend (a, bus).isNone());
    view->refresh();
    const auto* send = wireOf (Kind::Send, a);
    ASSERT_NE (send, nullptr);
    EXPECT_EQ (send->path.getPointAlongPath (0.0f), start.translated (0.0f, 3.0f));
    EXPECT_EQ (send->path.getCurrentPosition(), end.translated (0.0f, 3.0f));

    // A loopback input has no node to start from and is not drawn.
    ASSERT_TRUE (mixer.setInput (b, { InputSource::loopback, 0, true }));
    view->refresh();
    // The connection keeps its entry in the wire list and just has an empty path, so code that
    // walks the wires must be ready for one without a point to draw or click.
    const auto loopback = std::find_if (c.wires.begin(), c.wires.end(),
                                        [] (const auto& w) { return w.connection.from.loopback; });
    ASSERT_NE (loopback, c.wires.end());
    EXPECT_TRUE (loopback->path.isEmpty());
}

TEST_F (RoutingViewTest, TheBottomBarFollowsTheSelection)
{
    const auto sendId = mixer.addSend (a, b);
    mixer.findChannel (a)->sends[0].rt->gain = 0.0005f;     // -66 dB
    view->refresh();
    auto& c = canvas();
    const auto help = routing::hintFor (std::nullopt);

    EXPECT_EQ (view->hint.getText(), help);
    EXPECT_EQ (view->hint.findColour (juce::Label::textColourId), theme::textDim);
    // The three are joined with "or", so one visible control is enough to fail the check.
    EXPECT_FALSE (view->deleteButton.isVisible() || view->sendLevel.isVisible() || view->sendActive.isVisible());

    press (middleOf (*wireOf (Kind::Send, a)));
    ASSERT_TRUE (c.selected.has_value());
    EXPECT_EQ (c.selected->send, sendId);
    EXPECT_EQ (view->hint.getText(), "Send:  A  ->  B");
    EXPECT_EQ (view->hint.findColour (juce::Label::textColourId), theme::amber);
    EXPECT_TRUE (view->sendLevel.isVisible() && view->sendActive.isVisible() && view->deleteButton.isVisible());
    EXPECT_EQ (view->sendLevel.getValue(), -60.0);          // below the slider's range
    EXPECT_TRUE (view->sendActive.getToggleState());
    EXPECT_EQ (view->sendLevel.getBounds(), RoutingView::layoutFor (900, 600, true, true).sendLevel);

    press (middleOf (*wireOf (Kind::Output, bus)));
    ASSERT_TRUE (c.selected.has_value());
    EXPECT_EQ (c.selected->kind, Kind::Output);
    EXPECT_EQ (view->hint.getText(), "Iesire:  Bus  ->  MASTER");
    EXPECT_EQ (view->hint.findColour (juce::Label::textColourId), theme::accent);
    EXPECT_FALSE (view->sendLevel.isVisible() || view->sendActive.isVisible());
    EXPECT_TRUE (view->deleteButton.isVisible());

    // A right click on nothing changes nothing; a left click on empty space clears the selection.
    const juce::Point<float> empty (450.0f, 420.0f);
    ASSERT_LT (c.wireAt (empty), 0);
    press (empty, juce::ModifierKeys::rightButtonModifier);
    EXPECT_TRUE (c.selected.has_value());
    press (empty);
    EXPECT_FALSE (c.selected.has_value());
    EXPECT_EQ (view->hint.getText(), help);
    EXPECT_FALSE (view->deleteButton.isVisible());
}

TEST_F (RoutingViewTest, TheSelectionSurvivesARefreshOnlyWhileItsLinkExists)
{
    const auto sendId = mixer.addSend (a, b);
    view->refresh();
    press (middleOf (*wireOf (Kind::Send, a)));
    ASSERT_TRUE (canvas().selected.has_value());

    // Changed elsewhere: the refreshed selection carries the new level and switch.
    auto& state = *mixer.findChannel (a)->sends[0].rt;
    state.gain = 0.5f;
    state.enabled = false;
    view->refresh();
    ASSERT_TRUE (canvas().selected.has_value());
    // A gain of 0.5 is 20 * log10 (0.5) = -6.02 dB. The slider's wider tolerance accepts that
    // value as well as one rounded to -6.0.
    EXPECT_NEAR (canvas().selected->levelDb, -6.02f, 0.01f);
    EXPECT_NEAR (view->sendLevel.getValue(), -6.0, 0.05);
    EXPECT_FALSE (view->sendActive.getToggleState());

    // Removed elsewhere: cleared, and the bar shows the help again.
    ASSERT_TRUE (mixer.removeSend (a, sendId));
    view->refresh();
    EXPECT_FALSE (canvas().selected.has_value());
    EXPECT_EQ (view->hint.getText(), routing::hintFor (std::nullopt));
    EXPECT_FALSE (view->sendLevel.isVisible());
}

TEST_F (RoutingViewTest, TheSendControlsWriteTheSendsStateAndOnlyTheSwitchRefreshes)
{
    mixer.addSend (a, b);
    view->refresh();
    press (middleOf (*wireOf (Kind::Send, a)));
    auto& state = *mixer.findChannel (a)->sends[0].rt;
    // Taken after the send was added, so that the plan made for adding it is not counted.
    const auto plansBefore = plans;

    // The synchronous notification runs the slider's callback inside setValue(), so the gain can
    // be read on the next line: -20 dB is 10 ^ (-20 / 20) = 0.1, and 6 dB below is 10 ^ (6 / 20) =
    // 1.99526.
    view->sendLevel.setValue (-20.0, juce::sendNotificationSync);
    EXPECT_NEAR (state.gain.load(), 0.1f, 1.0e-5f);
    EXPECT_EQ (canvas().selected->levelDb, -20.0f);

    view->sendLevel.setValue (6.0, juce::sendNotificationSync);
    EXPECT_NEAR (state.gain.load(), 1.99526f, 1.0e-4f);

    view->sendActive.triggerClick();
    pumpMessagesFor (50);       // the click arrives asynchronously
    EXPECT_FALSE (state.enabled.load());
    ASSERT_TRUE (canvas().selected.has_value());
    EXPECT_FALSE (canvas().selected->enabled);

    // Level and switch travel through the send's shared state, so neither change may publish a new
    // render plan.
    EXPECT_EQ (plans, plansBefore);

    // With another kind selected the controls write nothing.
    press (middleOf (*wireOf (Kind::Output, bus)));
    // The slider is hidden now, but setting it still runs its callback; the kind of the selected
    // link is what keeps the old send at 1.99526.
    view->sendLevel.setValue (-30.0, juce::sendNotificationSync);
    EXPECT_NEAR (state.gain.load(), 1.99526f, 1.0e-4f);
}

TEST_F (RoutingViewTest, DeleteOrBackspaceWithoutModifiersRemovesTheSelection)
{
    // Two sends with the same ends, which differ by their id, show that deleting takes away one of
    // them and not every link between the two channels.
    mixer.addSend (a, b);
    mixer.addSend (a, b);
    view->refresh();
    auto& c = canvas();

    // Three removal keys, each spoiled by a modifier, and one unrelated key without any. A false
    // result means the canvas did not consume the key, so it can travel on to other handlers.
    const juce::KeyPress withModifiers[] = {
        { juce::KeyPress::deleteKey, juce::ModifierKeys::shiftModifier, 0 },
        { juce::KeyPress::deleteKey, juce::ModifierKeys::ctrlModifier, 0 },
        { juce::KeyPress::backspaceKey, juce::ModifierKeys::altModifier, 0 },
        { 'x', {}, 'x' },
    };

    press (middleOf (*wireOf (Kind::Send, a)));

    for (const auto& key : withModifiers)
        EXPECT_FALSE (c.keyPressed (key)) << key.getTextDescription();

    EXPECT_EQ (mixer.findChannel (a)->sends.size(), 2u);

    EXPECT_TRUE (c.keyPressed (juce::KeyPress (juce::KeyPress::deleteKey)));
    EXPECT_EQ (mixer.findChannel (a)->sends.size(), 1u);
    EXPECT_FALSE (c.selected.has_value());

    // Nothing selected: the key is left to others.
    EXPECT_FALSE (c.keyPressed (juce::KeyPress (juce::KeyPress::backspaceKey)));

    press (middleOf (*wireOf (Kind::Output, a)));
    EXPECT_TRUE (c.keyPressed (juce::KeyPress (juce::KeyPress::backspaceKey)));
    // Removing an output link leaves the channel with no output at all; it does not fall back to
    // the master.
    EXPECT_EQ (mixer.findChannel (a)->output, noOutput());
    EXPECT_TRUE (messages.isEmpty()) << messages.joinIntoString ("\n");
}

TEST_F (RoutingViewTest, ARefusedRemovalIsReportedAndTheViewRefreshed)
{
    view->refresh();
    press (middleOf (*wireOf (Kind::Output, a)));
    ASSERT_TRUE (canvas().selected.has_value());

    // The channel goes while its wire is still selected.
    mixer.removeChannel (a);
    // No refresh and no message pumping come in between, so the canvas still holds the link of a
    // channel that is gone. The removal fails, is reported once, and the refresh then drops the
    // node and the selection.
    view->removeSelected();
    EXPECT_EQ (messages, juce::StringArray { "Legatura nu a putut fi stearsa." });
    EXPECT_EQ (sourceOf (a), -1);
    EXPECT_FALSE (canvas().selected.has_value());

    // Without a selection nothing happens.
    view->removeSelected();
    EXPECT_EQ (messages.size(), 1);
}

TEST_F (RoutingViewTest, DropsConnectAtOnceReportTheImpossibleOrWaitForTheChooser)
{
    auto& c = canvas();

    // B onto Out 3-4: only an output is possible, and it is made and selected.
    dragNode (sourceOf (b), destinationOf (EndKind::HardwareOutput, {}, 2));
    EXPECT_EQ (mixer.findChannel (b)->output, toHardware (2));
    ASSERT_TRUE (c.selected.has_value());
    EXPECT_EQ (c.selected->kind, Kind::Output);
    EXPECT_EQ (c.selected->to.hwChannel, 2);
    // -1 means that no drag is under way; the release has to reset it whether or not a link was
    // made.
    EXPECT_EQ (c.dragSource, -1);

    // The master onto a channel: nothing is possible.
    dragNode (sourceOf (mixer.masterId), destinationOf (EndKind::Channel, a));
    // The list holds this one message, which also proves that the successful drop before it
    // reported nothing.
    EXPECT_EQ (messages, juce::StringArray {
                   "Legatura MASTER -> A nu este posibila: tipurile nu se potrivesc sau s-ar crea o bucla." });

    // An input pair onto a bus: nothing either, and the drag showed the destination as invalid on the way.
    const auto from = c.sources[0].bounds.getCentre().toFloat();
    const auto busNode = destinationOf (EndKind::Channel, bus);
    const auto to = c.destinations[(size_t) busNode].bounds.getCentre().toFloat();
    c.mouseDown (mouseEventAt (c, from, juce::ModifierKeys::leftButtonModifier));
    c.mouseDrag (mouseEventAt (c, to, juce::ModifierKeys::leftButtonModifier, from, 1, true));
    // `hoverTarget` is an index into the destinations and is set even when the drop would be
    // refused; `hoverValid` holds the verdict. Both are read before the release, and so is the
    // picture taken.
    EXPECT_EQ (c.hoverTarget, busNode);
    EXPECT_FALSE (c.hoverValid);
    saveScreenshot (paintOnBlack (*view), "routing-view-drag-refused");
    c.mouseUp (mouseEventAt (c, to, {}, from, 1, true));
    EXPECT_EQ (messages.size(), 2);

    // The same pair onto an input channel is valid while dragging; released on empty space it does nothing.
    const auto aNode = destinationOf (EndKind::Channel, a);
    c.mouseDown (mouseEventAt (c, from, juce::ModifierKeys::leftButtonModifier));
    c.mouseDrag (mouseEventAt (c, c.destinations[(size_t) aNode].bounds.getCentre().toFloat(),
                               juce::ModifierKeys::leftButtonModifier, from, 1, true));
    EXPECT_EQ (c.hoverTarget, aNode);
    EXPECT_TRUE (c.hoverValid);
    const juce::Point<float> empty (450.0f, 420.0f);
    c.mouseDrag (mouseEventAt (c, empty, juce::ModifierKeys::leftButtonModifier, from, 1, true));
    // Leaving the node clears the target, so the release has nothing to connect: the input stays
    // unset and, unlike a refused drop, no message is added.
    EXPECT_EQ (c.hoverTarget, -1);
    c.mouseUp (mouseEventAt (c, empty, {}, from, 1, true));
    EXPECT_EQ (mixer.findChannel (a)->input.type, InputSource::none);
    EXPECT_EQ (messages.size(), 2);

    // A drop that offers several kinds opens the chooser, which needs a display: the window test covers it.
}

TEST_F (RoutingViewTest, APressOnASourceNodeStartsADragEvenOverAWire)
{
    // On a narrow canvas the destination column overlaps the sources, so wires cross source nodes.
    view->setSize (210, 600);
    auto& c = canvas();
    // A third of this canvas is far below the minimum, so the nodes keep 150. With a 200 pixel
    // canvas the sources span 18 to 168 and the destinations start at 200 - 150 - 18 = 32.
    ASSERT_EQ (RoutingView::Canvas::nodeWidthFor (c.getWidth()), 150);
    const auto source = sourceOf (bus);
    const auto node = c.sources[(size_t) source].bounds;

    // Searches the node pixel by pixel for the first point that also hits a wire, so the test does
    // not depend on the exact shape of the curves. Without such a point the press would prove
    // nothing about priority, hence the assertion after the loops.
    std::optional<juce::Point<float>> onAWire;

    for (int y = node.getY(); y < node.getBottom() && ! onAWire; ++y)
        for (int x = node.getX(); x < node.getRight() && ! onAWire; ++x)
            if (c.wireAt ({ (float) x, (float) y }) >= 0)
                onAWire = juce::Point<float> ((float) x, (float) y);

    ASSERT_TRUE (onAWire.has_value());

    press (*onAWire);
    EXPECT_EQ (c.dragSource, source);
    EXPECT_FALSE (c.selected.has_value());
    // A release in place, with no movement, ends the drag quietly: no link is tried and no message
    // appears.
    c.mouseUp (mouseEventAt (c, *onAWire, {}, *onAWire, 1, false));
    EXPECT_EQ (c.dragSource, -1);
    EXPECT_TRUE (messages.isEmpty());
    saveScreenshot (paintOnBlack (*view), "routing-view-narrow");
}

TEST_F (RoutingViewTest, ConnectingASecondSendSelectsTheNewOne)
{
    auto& c = canvas();
    // These endpoints are copies, not references, because connect() changes the links and may
    // rebuild the node lists they come from.
    const auto from = c.sources[(size_t) sourceOf (a)].endpoint;
    const auto to = c.destinations[(size_t) destinationOf (EndKind::Channel, b)].endpoint;

    c.connect (from, to, Kind::Send);
    c.connect (from, to, Kind::Send);
    const auto& sends = mixer.findChannel (a)->sends;
    ASSERT_EQ (sends.size(), 2u);
    ASSERT_TRUE (c.selected.has_value());
    // Both sends have the same kind and ends, so the id is the one thing that tells them apart;
    // the newer one stands last in the channel's list.
    EXPECT_EQ (c.selected->send, sends[1].id);

    // The rules refuse a send back: reported, nothing made, the selection kept.
    c.connect (to, from, Kind::Send);
    // A already sends to B, so a send from B to A would close a loop. The text differs from the
    // one for an impossible drop because here one definite kind was asked for and turned down.
    EXPECT_EQ (messages, juce::StringArray { "Legatura B -> A a fost refuzata." });
    EXPECT_EQ (mixer.findChannel (b)->sends.size(), 0u);
    EXPECT_EQ (c.selected->send, sends[1].id);
}

TEST_F (RoutingViewTest, TheSelectedWireIsDrawnInItsKindsColourAndTheOthersDimmed)
{
    mixer.addSend (b, bus);
    view->refresh();
    const auto* send = wireOf (Kind::Send, b);
    const auto* output = wireOf (Kind::Output, a);
    // Both wire pointers are used again after this press, so it must select without rebuilding the
    // wire list.
    press (middleOf (*send));

    const auto image = paintOnBlack (*view);
    saveScreenshot (image, "routing-view-send-selected-offscreen");

    const auto pixelOf = [&] (const RoutingView::Canvas::Wire& wire)
    {
        // The wire's points are in canvas coordinates while the picture is of the whole view, so
        // the canvas's offset below the header has to be added before a pixel is read.
        const auto p = view->getLocalPoint (&canvas(), middleOf (wire));
        return image.getPixelAt ((int) std::floor (p.x), (int) std::floor (p.y));
    };

    EXPECT_TRUE (coloursNear (pixelOf (*send), theme::amber, 2));
    // 0x8c is 140, so a wire that is not selected is blended about 55 percent accent over the
    // background (140 / 255 = 0.549). The tolerances leave room for rounding in the drawing.
    EXPECT_TRUE (coloursNear (pixelOf (*output), theme::background.interpolatedWith (theme::accent, 0x8c / 255.0f), 3));
}

} // namespace
} // namespace mornaly::test
