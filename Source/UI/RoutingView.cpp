/*
 * Shows the console's links and turns the user's edits in the bottom bar into calls on the routing
 * model. refresh is the central path: it lists the console, refills the canvas, renews the
 * selected link and passes control to selectionChanged, which sets the bar and calls resized. The
 * selection lives in the canvas as a copy of a link and is shared by the handlers here. Removing a
 * link or switching a send ends in another refresh, while moving the level slider writes straight
 * through without one.
 */
#include "RoutingView.h"

#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/Mixer.h"
#include "RoutingCanvas.h"
#include "RoutingModel.h"
#include "Theme.h"

namespace mornaly
{

namespace
{
    constexpr int headerHeight = 34;
    constexpr int bottomBarHeight = 40;
    constexpr int sideMargin = 18;
    constexpr int legendItemWidth = 86;
    // Six items of 86, one for each entry of routing::allKinds; a further kind needs a larger
    // width here or paint will not draw it.
    constexpr int legendWidth = 516;
    constexpr int scrollBarThickness = 10;
    constexpr int nodePitch = 36;

    bool isSend (const std::optional<RoutingMatrix::Connection>& selection)
    {
        return selection.has_value() && selection->kind == RoutingMatrix::ConnectionKind::Send;
    }
}

RoutingView::RoutingView (AudioEngine& engine, Mixer& consoleMixer, PluginHost& host)
    : mixer (consoleMixer),
      matrix (engine, consoleMixer, host),
      canvas (std::make_unique<Canvas> (*this))
{
    viewport.setScrollBarsShown (true, false);
    viewport.setScrollBarThickness (scrollBarThickness);
    // The second argument leaves ownership with the canvas pointer, so the viewport does not
    // delete the component.
    viewport.setViewedComponent (canvas.get(), false);

    hint.setFont (theme::font (13.0f, false));
    hint.setMinimumHorizontalScale (0.75f);

    sendLevel.setSliderStyle (juce::Slider::LinearHorizontal);
    sendLevel.setTextBoxStyle (juce::Slider::TextBoxRight, false, 78, 22);
    // The same limits as routing::sliderLevelFor, so a level that it returns fits the slider
    // unchanged.
    sendLevel.setRange (-60.0, 6.0, 0.1);
    sendLevel.setTextValueSuffix (" dB");
    sendLevel.setDoubleClickReturnValue (true, 0.0);
    sendLevel.setColour (juce::Slider::trackColourId, theme::amber);
    sendLevel.setColour (juce::Slider::backgroundColourId, theme::panelRaised);
    sendLevel.setColour (juce::Slider::thumbColourId, theme::text);
    sendLevel.setColour (juce::Slider::textBoxTextColourId, theme::text);
    sendLevel.setColour (juce::Slider::textBoxBackgroundColourId, theme::panel);
    sendLevel.setColour (juce::Slider::textBoxOutlineColourId, theme::outline);
    sendLevel.setTooltip ("Nivelul send-ului selectat. Dublu clic: 0 dB.");

    // The button flips its state before onClick runs, which lets sendSwitchClicked read the new
    // state from it.
    sendActive.setClickingTogglesState (true);
    sendActive.onColour = theme::amber;
    sendActive.setTooltip ("Porneste sau opreste send-ul selectat fara sa il stearga");

    deleteButton.setTooltip ("Sterge legatura selectata (Delete)");

    addAndMakeVisible (viewport);
    addAndMakeVisible (hint);
    // These three start hidden; selectionChanged shows them when a link, or more narrowly a send,
    // is selected.
    addChildComponent (sendLevel);
    addChildComponent (sendActive);
    addChildComponent (deleteButton);

    sendLevel.onValueChange = [this] { sendLevelChanged(); };
    sendActive.onClick = [this] { sendSwitchClicked(); };
    deleteButton.onClick = [this] { removeSelected(); };

    // Comes last because it fills the canvas and updates the label, slider and buttons set up
    // above.
    refresh();
}

RoutingView::~RoutingView()
{
    // The canvas is declared after the viewport and is therefore destroyed before it. Detaching it
    // here keeps the viewport from holding a component that is going away.
    viewport.setViewedComponent (nullptr, false);
}

//======================================================================================================================
juce::String RoutingView::nameFor (RoutingMatrix::ConnectionKind kind)
{
    return routing::nameFor (kind);
}

juce::Colour RoutingView::colourFor (RoutingMatrix::ConnectionKind kind)
{
    using Kind = RoutingMatrix::ConnectionKind;

    switch (kind)
    {
        case Kind::Input:     return juce::Colour (0xff9fb0c4);
        case Kind::Output:    return theme::accent;
        case Kind::Send:      return theme::amber;
        case Kind::Sidechain: return juce::Colour (0xffb07cf0);
        case Kind::AuxRoute:  return juce::Colour (0xff5aa2f0);
        case Kind::Midi:      return theme::meterLow;
    }

    return theme::text;
}

// Computes the bounds without touching any component. For 800 by 500 with all controls shown,
// delete starts at x 708 and is 74 wide, the switch at 636 is 64 wide, the slider at 323 is 305
// wide, and the hint keeps 293 from x 18. The viewport gets the 426 rows between header and bar.
RoutingView::Layout RoutingView::layoutFor (int width, int height, bool sendControlsShown, bool deleteShown)
{
    Layout layout;
    // The header is served first, then the bar, then the viewport: at height 50 they get 34, 16
    // and 0.
    const auto hh = std::min (height, headerHeight);
    const auto bb = std::min (height - hh, bottomBarHeight);

    const auto y = height - bb + 7;
    const auto h = std::max (bb - 14, 0);
    auto a = std::max (width - 2 * sideMargin, 0);
    auto right = width - sideMargin;

    // Cuts a control of width w off the right of what is left, then a gap.
    const auto takeFromRight = [&] (int w, int gap)
    {
        // Width and gap are both cut to what is left, so in a narrow view later controls shrink to
        // nothing instead of overlapping or turning negative.
        w = std::min (a, w);
        right -= w;
        a -= w;
        const juce::Rectangle<int> bounds (right, y, w, h);
        gap = std::min (a, gap);
        right -= gap;
        a -= gap;
        return bounds;
    };

    if (deleteShown)
        layout.deleteButton = takeFromRight (74, 8);

    if (sendControlsShown)
    {
        layout.sendActive = takeFromRight (64, 8);
        // The slider takes half of the remaining width, between 180 and 340. At 360 the half is
        // exactly 180, so its width does not jump there.
        layout.sendLevel = takeFromRight (a < 360 ? 180 : std::min (a / 2, 340), 12);
    }

    layout.hint = { sideMargin, y, a, h };
    layout.viewport = { 0, hh, width, height - hh - bb };
    return layout;
}

//======================================================================================================================
void RoutingView::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();
    g.fillAll (theme::background);

    const auto hh = std::max (std::min (h, headerHeight), 0);
    // The source title takes its width first and the destination title gets up to 90 of the rest,
    // so the two do not overlap in a narrow view.
    const auto sw = std::min (std::max (w - 2 * sideMargin, 0), 80);
    const auto dw = std::min (w - 2 * sideMargin - sw, 90);

    g.setFont (theme::font (11.0f, true));
    g.setColour (theme::textDim);
    g.drawText ("SURSE", sideMargin, 0, sw, hh, juce::Justification::centredLeft, false);
    g.drawText ("DESTINATII", w - sideMargin - dw, 0, dw, hh, juce::Justification::centredRight, false);

    // The legend, centred between the titles, as many items as fit whole.
    g.setFont (theme::font (11.0f, false));
    const auto r = w - 2 * sideMargin - sw - dw;
    const auto lw = std::min (r, legendWidth);
    const auto left = sideMargin + sw + (r - lw) / 2;

    // Stops before an item that would be cut off. At width 600 the space between the titles is
    // 394, which holds four items (344) but not five (430). All six appear from width 722.
    for (size_t i = 0; i < routing::allKinds.size() && (int) (i + 1) * legendItemWidth <= lw; ++i)
    {
        const auto kind = routing::allKinds[i];
        const auto x = left + legendItemWidth * (int) i;
        g.setColour (colourFor (kind));
        // The swatch covers x + 3 to x + 19 and the name x + 22 to x + 86, which together fill one
        // item's width.
        g.fillRoundedRectangle ((float) x + 3.0f, (float) hh / 2.0f - 1.5f, 16.0f, 3.0f, 1.5f);
        g.setColour (theme::textDim);
        g.drawText (nameFor (kind), x + 22, 0, 64, hh, juce::Justification::centredLeft, false);
    }

    const auto bb = std::min (h, bottomBarHeight);
    g.setColour (theme::topBar);
    g.fillRect (0, h - bb, w, bb);
    g.setColour (theme::outline);
    g.fillRect (0, h - bb, w, 1);
}

void RoutingView::resized()
{
    // Reads visibility from the controls themselves, so it has to be set before this runs. The
    // slider stands for both send controls, which are shown and hidden together.
    const auto layout = layoutFor (getWidth(), getHeight(), sendLevel.isVisible(), deleteButton.isVisible());
    deleteButton.setBounds (layout.deleteButton);
    sendActive.setBounds (layout.sendActive);
    sendLevel.setBounds (layout.sendLevel);
    hint.setBounds (layout.hint);

    // A change of selection rearranges the bottom bar alone, so the canvas is not laid out again
    // while the viewport keeps its bounds.
    if (viewport.getBounds() == layout.viewport)
        return;

    viewport.setBounds (layout.viewport);
    // Follows setBounds because the canvas size is derived from the viewport's new size, and the
    // canvas can lay out its nodes only after that.
    sizeCanvas();
    canvas->layout();
}

void RoutingView::sizeCanvas()
{
    // The longer column sets the height: 20 nodes need 36 * 20 + 20 = 740, and a shorter canvas is
    // stretched to fill the viewport. Room for the scroll bar is taken off the width whether or
    // not the bar is showing.
    const auto nodes = (int) std::max (canvas->sources.size(), canvas->destinations.size());
    canvas->setSize (std::max (viewport.getWidth() - scrollBarThickness, 200),
                     std::max (viewport.getHeight(), nodePitch * nodes + 20));
}

//======================================================================================================================
void RoutingView::refresh()
{
    const auto device = matrix.engine.getDeviceInfo();
    const auto listing = routing::listConsole (matrix, device.activeInputs, device.activeOutputs);

    auto& c = *canvas;
    c.sources.clear();
    c.destinations.clear();
    c.wires.clear();

    for (const auto& end : listing.sources)
        c.sources.push_back ({ end, {} });

    for (const auto& end : listing.destinations)
        c.destinations.push_back ({ end, {} });

    for (const auto& link : listing.connections)
        c.wires.push_back ({ link, {} });

    // Replaces the stored copy with the freshly listed link, which brings in its present level and
    // switch. A link that no longer exists leaves the selection empty.
    if (c.selected.has_value())
        c.selected = routing::findSame (listing.connections, *c.selected);

    // Ends a drag in progress, since its source and target refer to the columns that have just
    // been replaced.
    c.dragSource = -1;
    c.hoverTarget = -1;
    c.hoverValid = false;

    // Needs the refilled columns to count nodes, and has to precede the canvas layout. It is
    // called directly because resized skips the canvas when the viewport has not moved.
    sizeCanvas();
    c.layout();
    selectionChanged();
}

void RoutingView::selectionChanged()
{
    const auto& selection = canvas->selected;
    hint.setText (routing::hintFor (selection), juce::dontSendNotification);

    if (selection.has_value())
    {
        hint.setColour (juce::Label::textColourId, colourFor (selection->kind));

        if (isSend (selection))
        {
            // A refresh during a drag must not pull the thumb from under the mouse. Setting the
            // value silently matters too: a notification would run sendLevelChanged and write the
            // limited value back, turning a send at -100 dB into one at -60.
            if (! sendLevel.isMouseButtonDown())
                sendLevel.setValue (routing::sliderLevelFor (selection->levelDb), juce::dontSendNotification);

            // Silent as well, so that showing the state is not handled as a click that edits the
            // send and refreshes again.
            sendActive.setToggleState (selection->enabled, juce::dontSendNotification);
        }
    }
    else
    {
        hint.setColour (juce::Label::textColourId, theme::textDim);
    }

    sendLevel.setVisible (isSend (selection));
    sendActive.setVisible (isSend (selection));
    deleteButton.setVisible (selection.has_value());
    // Called by hand because the view's own size has not changed, yet showing or hiding controls
    // alters how the bar is divided.
    resized();
}

void RoutingView::removeSelected()
{
    if (! canvas->selected.has_value())
        return;

    // Copied before the selection is reset, since the removal still needs the link. The selection
    // stays empty even when the removal is refused.
    const auto link = *canvas->selected;
    canvas->selected.reset();

    if (! routing::remove (matrix, link))
        report (routing::removalRefusedText());

    refresh();
}

void RoutingView::sendLevelChanged()
{
    auto& selection = canvas->selected;

    if (! isSend (selection))
        return;

    // Keeps the selected copy in step with the slider, because no refresh follows and rebuilding
    // the nodes for each movement would be wasteful.
    selection->levelDb = (float) sendLevel.getValue();
    routing::setSendLevel (mixer, *selection, selection->levelDb);
}

void RoutingView::sendSwitchClicked()
{
    const auto& selection = canvas->selected;

    if (! isSend (selection))
        return;

    routing::setSendEnabled (mixer, *selection, sendActive.getToggleState());
    // Lists the send again so that its wire and the selection carry the new switch state; if the
    // send has gone, this clears the selection.
    refresh();
}

void RoutingView::report (const juce::String& text)
{
    if (onMessage)
        onMessage (text);
}

} // namespace mornaly
