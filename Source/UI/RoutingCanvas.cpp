/*
 * Draws the link graph and turns mouse and key gestures on it into edits of the routing. Nodes and
 * wires are filled from outside, then layout() places the nodes and derives each curve from them,
 * so it has to run again whenever the lists or the width change. A press either starts a drag by
 * setting dragSource or selects a wire, and the drag handlers do nothing while dragSource is
 * negative. Finished gestures end in connect(), in the owner's removeSelected(), or in a menu
 * whose answer arrives later. Painting and hit testing read the same paths and the same selection,
 * which keeps what is seen and what is clicked in step.
 */
#include "RoutingCanvas.h"

#include "PopupClick.h"
#include "RoutingModel.h"
#include "Theme.h"

#include <cmath>

namespace mornaly
{

namespace
{
    constexpr int margin = 18;
    constexpr int top = 10;
    // The pitch exceeds the node height by 6, which is the gap between two stacked nodes; the
    // drag's target test relies on that gap.
    constexpr int nodePitch = 36;
    constexpr int nodeHeight = 30;
    constexpr float wireHitWidth = 12.0f;

    juce::Point<float> rightMiddle (juce::Rectangle<int> r)
    {
        return { (float) r.getRight(), (float) (r.getY() + r.getHeight() / 2) };
    }

    juce::Point<float> leftMiddle (juce::Rectangle<int> r)
    {
        return { (float) r.getX(), (float) (r.getY() + r.getHeight() / 2) };
    }

    // Gives null when no node stands for the end. The pointer aims into the caller's list, so it
    // must not be kept once that list is refilled.
    template <typename Nodes>
    const RoutingView::Canvas::Node* findNode (const Nodes& nodes, const RoutingMatrix::Endpoint& end)
    {
        for (const auto& node : nodes)
            if (routing::sameEndpoint (node.endpoint, end))
                return &node;

        return nullptr;
    }
}

RoutingView::Canvas::Canvas (RoutingView& owningView) : owner (owningView)
{
    // Needed for the focus grab in mouseDown() to work: keyPressed() receives Delete and Backspace
    // only through keyboard focus.
    setWantsKeyboardFocus (true);
}

RoutingView::Canvas::~Canvas() = default;

//======================================================================================================================
int RoutingView::Canvas::nodeWidthFor (int canvasWidth)
{
    // A third of the canvas, kept between 150 and 300: 450 gives 150, 600 gives 200, and 900 or
    // more gives 300. Both branches meet at 150, so nodes don't jump in size while the view is
    // resized.
    return canvasWidth >= 450 ? std::min (canvasWidth / 3, 300) : 150;
}

juce::Path RoutingView::Canvas::curveBetween (juce::Point<float> start, juce::Point<float> end)
{
    // Both control points lie level with their ends, which makes the curve horizontal at the
    // ports. Ends 400 apart get a reach of 180; below about 111 the minimum of 50 takes over, so
    // close ends still bend visibly.
    const auto dx = std::max (0.45f * std::abs (end.x - start.x), 50.0f);
    juce::Path path;
    path.startNewSubPath (start);
    path.cubicTo (start.x + dx, start.y, end.x - dx, end.y, end.x, end.y);
    return path;
}

void RoutingView::Canvas::layout()
{
    const auto w = getWidth();
    const auto nw = nodeWidthFor (w);

    for (size_t i = 0; i < sources.size(); ++i)
        sources[i].bounds = { margin, top + nodePitch * (int) i, nw, nodeHeight };

    // Mirrors the source column: at width 600 the sources span 18 to 218 and the destinations 382
    // to 582.
    for (size_t j = 0; j < destinations.size(); ++j)
        destinations[j].bounds = { w - nw - margin, top + nodePitch * (int) j, nw, nodeHeight };

    for (auto& wire : wires)
    {
        // Cleared before the ends are looked up, so a wire that has lost a node keeps no old
        // curve. An empty path is the mark by which wireAt() and paintWire() skip it.
        wire.path.clear();
        const auto* from = findNode (sources, wire.connection.from);
        const auto* to = findNode (destinations, wire.connection.to);

        if (from == nullptr || to == nullptr)
            continue;

        // Links of different kinds between the same two nodes lie side by side.
        const auto offset = 3.0f * (float) wire.connection.kind - 7.5f;
        // Kind values 0 to 5 give offsets from -7.5 to 7.5 in steps of 3, centred on the port and
        // well inside the node's height of 30.
        wire.path = curveBetween (rightMiddle (from->bounds).translated (0.0f, offset),
                                  leftMiddle (to->bounds).translated (0.0f, offset));
    }

    repaint();
}

std::vector<RoutingView::Canvas::Kind> RoutingView::Canvas::validKinds (const Endpoint& from, const Endpoint& to) const
{
    return routing::validKinds (owner.matrix, from, to);
}

void RoutingView::Canvas::connect (const Endpoint& from, const Endpoint& to, Kind kind)
{
    if (! routing::connect (owner.matrix, from, to, kind))
    {
        owner.report (routing::refusedText (from, to));
        return;
    }

    // The refresh has to come before the search below, since the new link is looked up among the
    // wires it leaves behind.
    owner.refresh();

    std::vector<Connection> links;

    for (const auto& wire : wires)
        links.push_back (wire.connection);

    selected = routing::findLink (links, kind, from, to);
    owner.selectionChanged();
    repaint();
}

//======================================================================================================================
bool RoutingView::Canvas::isSelected (const Wire& wire) const
{
    // Compares by value, not by position in the list, so the selection does not depend on the
    // order of the wires.
    return selected.has_value() && routing::sameConnection (wire.connection, *selected);
}

int RoutingView::Canvas::wireAt (juce::Point<float> point) const
{
    // Reaches 6 to each side of the curve. Parallel links lie only 3 apart, so their hit areas
    // overlap and the search order decides which one is meant.
    const juce::PathStrokeType hitStroke (wireHitWidth, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);

    const auto hits = [&] (const Wire& wire)
    {
        if (wire.path.isEmpty())
            return false;

        juce::Path outline;
        hitStroke.createStrokedPath (outline, wire.path);
        return outline.contains (point);
    };

    // The selected wire is painted on top, so it also answers first; otherwise a click on it could
    // pick a neighbour. The loops run backwards because later wires are painted over earlier ones.
    // The index is tested before it is decremented, which keeps the unsigned counter from wrapping
    // at 0.
    if (selected.has_value())
        for (size_t i = wires.size(); i-- > 0;)
            if (isSelected (wires[i]) && hits (wires[i]))
                return (int) i;

    for (size_t i = wires.size(); i-- > 0;)
        if (hits (wires[i]))
            return (int) i;

    return -1;
}

void RoutingView::Canvas::select (const std::optional<Connection>& connection)
{
    selected = connection;
    owner.selectionChanged();
    repaint();
}

void RoutingView::Canvas::mouseDown (const juce::MouseEvent& e)
{
    grabKeyboardFocus();
    const auto p = e.position;
    const auto hit = wireAt (p);

    // The console's popup click, as on every other control: on a node or on empty space it does nothing.
    if (isPopupClick (e.mods))
    {
        if (hit >= 0)
        {
            // The wire is selected first because the menu's removal acts on the selection, not on
            // a wire passed to it.
            select (wires[(size_t) hit].connection);
            showWireMenu();
        }

        return;
    }

    const auto pressed = p.toInt();

    // Source nodes are tested before the wire hit is used, so a press on a node starts a drag even
    // where a wire runs into it, and the selection stays as it was.
    for (size_t i = 0; i < sources.size(); ++i)
    {
        if (sources[i].bounds.contains (pressed))
        {
            dragSource = (int) i;
            dragPoint = p;
            hoverTarget = -1;
            repaint();
            return;
        }
    }

    // A press that hits no wire clears the selection.
    select (hit >= 0 ? std::optional<Connection> (wires[(size_t) hit].connection) : std::nullopt);
}

void RoutingView::Canvas::mouseDrag (const juce::MouseEvent& e)
{
    if (dragSource < 0)
        return;

    dragPoint = e.position;
    hoverTarget = -1;
    hoverValid = false;

    for (size_t j = 0; j < destinations.size(); ++j)
    {
        // Growing by 3 above and below closes the gap between nodes: the first covers 7 to 43 and
        // the second starts at 43. A drag down the column therefore always has a target between
        // neighbours, and never two.
        if (destinations[j].bounds.expanded (10, 3).toFloat().contains (dragPoint))
        {
            hoverTarget = (int) j;
            hoverValid = ! validKinds (sources[(size_t) dragSource].endpoint, destinations[j].endpoint).empty();
            break;
        }
    }

    if (auto* viewport = findParentComponentOfClass<juce::Viewport>())
    {
        // The viewport expects its own coordinates, while the drag point is in those of the
        // scrolled canvas. Scrolling starts within 24 of an edge, at up to 8 per call.
        const auto inViewport = viewport->getLocalPoint (this, dragPoint).roundToInt();
        viewport->autoScroll (inViewport.x, inViewport.y, 24, 8);
    }

    repaint();
}

void RoutingView::Canvas::mouseUp (const juce::MouseEvent&)
{
    if (dragSource < 0)
        return;

    // The drag state is reset before anything acts on the drop, so a refresh or an open menu never
    // meets a half-finished drag.
    const auto source = dragSource;
    const auto target = hoverTarget;
    dragSource = -1;
    hoverTarget = -1;
    repaint();

    if (target < 0)
        return;

    // Copies, not references: connect() refreshes the view, which refills the node lists while the
    // ends are still in use.
    const auto from = sources[(size_t) source].endpoint;
    const auto to = destinations[(size_t) target].endpoint;
    const auto drop = routing::decideDrop (owner.matrix, from, to);

    switch (drop.action)
    {
        case routing::Drop::Action::connect: connect (from, to, drop.kinds.front()); break;
        case routing::Drop::Action::refuse:  owner.report (drop.message); break;
        case routing::Drop::Action::choose:  showChooser (from, to, drop.kinds); break;
    }
}

bool RoutingView::Canvas::keyPressed (const juce::KeyPress& key)
{
    const auto code = key.getKeyCode();
    const auto modifiers = juce::ModifierKeys::shiftModifier | juce::ModifierKeys::ctrlModifier
                         | juce::ModifierKeys::altModifier | juce::ModifierKeys::commandModifier;

    // With a modifier held or nothing selected the key is left unhandled, so it stays available to
    // other components.
    if ((code != juce::KeyPress::deleteKey && code != juce::KeyPress::backspaceKey)
        || key.getModifiers().testFlags (modifiers) || ! selected.has_value())
        return false;

    owner.removeSelected();
    return true;
}

//======================================================================================================================
void RoutingView::Canvas::showWireMenu()
{
    // The menu returns at once and its answer comes later, when the canvas may be gone; the safe
    // pointer is then null. The removal applies to whatever is selected at that moment.
    toPopupMenu (routing::wireMenu())
        .showMenuAsync (juce::PopupMenu::Options().withMousePosition(),
                        [safe = juce::Component::SafePointer<Canvas> (this)] (int result)
                        {
                            if (safe != nullptr && routing::wireMenuRemoves (result))
                                safe->owner.removeSelected();
                        });
}

void RoutingView::Canvas::showChooser (const Endpoint& from, const Endpoint& to, const std::vector<Kind>& kinds)
{
    // The ends and kinds are captured by value because the nodes may be rebuilt while the menu is
    // open. The choice goes through connect(), which can still refuse and report it.
    toPopupMenu (routing::chooserMenu (from, to, kinds))
        .showMenuAsync (juce::PopupMenu::Options().withMousePosition(),
                        [safe = juce::Component::SafePointer<Canvas> (this), from, to, kinds] (int result)
                        {
                            if (safe == nullptr)
                                return;

                            if (const auto kind = routing::chosenKind (result, kinds))
                                safe->connect (from, to, *kind);
                        });
}

//======================================================================================================================
void RoutingView::Canvas::paint (juce::Graphics& g)
{
    for (const auto& wire : wires)
        if (! isSelected (wire))
            paintWire (g, wire, false);

    // A second pass puts the selected wire above the others, matching the order in wireAt().
    for (const auto& wire : wires)
        if (isSelected (wire))
            paintWire (g, wire, true);

    if (dragSource >= 0)
    {
        const auto start = rightMiddle (sources[(size_t) dragSource].bounds);
        auto end = dragPoint;
        auto colour = theme::textDim;

        if (hoverTarget >= 0)
        {
            // Over a target the line snaps to its port, and the colour tells before the release
            // whether a link is possible.
            end = leftMiddle (destinations[(size_t) hoverTarget].bounds);
            colour = hoverValid ? theme::text : theme::danger;
        }

        const juce::PathStrokeType stroke (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
        const float dashes[] = { 6.0f, 5.0f };
        juce::Path dashed;
        // The 2 is the number of dash entries: 6 drawn, 5 left out. The result is already an
        // outline, so it is filled, not stroked.
        stroke.createDashedStroke (dashed, curveBetween (start, end), dashes, 2);
        g.setColour (colour);
        g.fillPath (dashed);
    }

    // Nodes come last, so their boxes and ports cover the ends of the wires.
    for (size_t i = 0; i < sources.size(); ++i)
        paintNode (g, sources[i], true, (int) i == dragSource, false);

    for (size_t j = 0; j < destinations.size(); ++j)
    {
        const auto hovered = (int) j == hoverTarget;
        paintNode (g, destinations[j], false, hovered && hoverValid, hovered && ! hoverValid);
    }
}

void RoutingView::Canvas::paintWire (juce::Graphics& g, const Wire& wire, bool isSelectedWire) const
{
    if (wire.path.isEmpty())
        return;

    const auto& link = wire.connection;
    const auto switchedOff = link.kind == Kind::Send && ! link.enabled;
    auto colour = RoutingView::colourFor (link.kind);

    // The cast selects the overload that takes alpha as a byte: 0x59 is 89 of 255, about 35
    // percent.
    if (switchedOff)
        colour = colour.withAlpha ((juce::uint8) 0x59);

    float width = 2.0f;

    if (isSelectedWire)
    {
        g.setColour (colour.withAlpha ((juce::uint8) 0x40));
        g.strokePath (wire.path, juce::PathStrokeType (8.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        width = 3.0f;
    }
    else if (selected.has_value() && ! switchedOff)
    {
        // Unselected wires step back to about 55 percent while another is selected. Switched-off
        // sends are left out because withAlpha() replaces the alpha, which would make them
        // stronger than their 35 percent.
        colour = colour.withAlpha ((juce::uint8) 0x8c);
    }

    g.setColour (colour);
    g.strokePath (wire.path, juce::PathStrokeType (width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    constexpr float disc = 7.0f;
    const auto start = wire.path.getPointAlongPath (0.0f);
    const auto end = wire.path.getCurrentPosition();
    g.fillEllipse (start.x - disc / 2.0f, start.y - disc / 2.0f, disc, disc);
    g.fillEllipse (end.x - disc / 2.0f, end.y - disc / 2.0f, disc, disc);
}

void RoutingView::Canvas::paintNode (juce::Graphics& g, const Node& node, bool isSource, bool highlighted,
                                     bool invalid) const
{
    const auto b = node.bounds;
    // The half-pixel inset centres a one-pixel outline on whole pixels, and the limits keep the
    // size from going negative.
    const auto box = juce::Rectangle<float> ((float) b.getX() + 0.5f, (float) b.getY() + 0.5f,
                                             (float) std::max (b.getWidth() - 1, 0),
                                             (float) std::max (b.getHeight() - 1, 0));

    g.setColour (highlighted ? theme::panelRaised.brighter (0.12f) : theme::panel);
    g.fillRoundedRectangle (box, 6.0f);
    g.setColour (invalid ? theme::danger : highlighted ? theme::accent : theme::outline);
    g.drawRoundedRectangle (box, 6.0f, highlighted || invalid ? 1.6f : 1.0f);

    // Ten units stay free on each side, and the tag takes up to 34 of the rest. A source 200 wide
    // has its tag at 10 and its label from 44, 146 wide; a destination mirrors this, with the tag
    // at 156. With no inner width the height becomes 0 as well, so no text is drawn.
    const auto iw = std::max (b.getWidth() - 20, 0);
    const auto h = iw > 0 ? b.getHeight() : 0;
    const auto tw = std::min (iw, 34);
    const auto innerX = b.getX() + 10;
    const auto tagX = isSource ? innerX : innerX + iw - tw;
    const auto labelX = isSource ? innerX + tw : innerX;
    const auto justification = isSource ? juce::Justification::centredLeft : juce::Justification::centredRight;

    g.setFont (theme::font (10.0f, true));
    g.setColour (theme::textDim);
    g.drawText (routing::tagFor (node.endpoint.kind), tagX, b.getY(), tw, h, justification, false);

    g.setFont (theme::font (13.0f, false));
    g.setColour (theme::text);
    g.drawFittedText (node.endpoint.label, labelX, b.getY(), iw - tw, h, justification, 1, 0.75f);

    // The same point as rightMiddle() or leftMiddle(), so the port sits where the curves are
    // anchored.
    const auto port = isSource ? juce::Point<float> ((float) b.getRight(), (float) (b.getY() + b.getHeight() / 2))
                               : juce::Point<float> ((float) b.getX(), (float) (b.getY() + b.getHeight() / 2));
    g.setColour (theme::background);
    g.fillEllipse (port.x - 5.5f, port.y - 5.5f, 11.0f, 11.0f);
    g.setColour (highlighted ? theme::accent : theme::textDim);
    g.drawEllipse (port.x - 4.5f, port.y - 4.5f, 9.0f, 9.0f, 1.5f);
}

} // namespace mornaly
