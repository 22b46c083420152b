#pragma once

#include "RoutingView.h"

#include <optional>
#include <vector>

namespace mornaly
{

/*  The routing view's drawing surface: the source nodes on the left, the destination nodes on the right and one curve
    per link, coloured by kind. A click selects a wire, a popup click (the right button, or Ctrl with the left) offers
    its removal, Delete or Backspace removes the selection, and a drag from a source node to a destination node makes
    a link, through a chooser when more than one kind is possible. The nodes, wires and selection are filled by
    RoutingView::refresh.

    Message thread only; popup results arrive on it asynchronously and do nothing once the canvas is gone.
*/
class RoutingView::Canvas final : public juce::Component
{
public:
    using Endpoint = RoutingMatrix::Endpoint;
    using Connection = RoutingMatrix::Connection;
    using Kind = RoutingMatrix::ConnectionKind;

    struct Node
    {
        Endpoint endpoint;
        juce::Rectangle<int> bounds;        // set by layout()
    };

    struct Wire
    {
        Connection connection;
        juce::Path path;                    // empty when an end has no node
    };

    explicit Canvas (RoutingView& owningView);
    ~Canvas() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    bool keyPressed (const juce::KeyPress& key) override;

    /** Places the nodes for the current width and builds every wire's curve. */
    void layout();

    /** The kinds of link possible from one end to the other, in kind order. */
    std::vector<Kind> validKinds (const Endpoint& from, const Endpoint& to) const;

    /** Makes one link, refreshes the view and selects the new wire; a refusal is reported instead. */
    void connect (const Endpoint& from, const Endpoint& to, Kind kind);

    void paintWire (juce::Graphics& g, const Wire& wire, bool isSelected) const;
    void paintNode (juce::Graphics& g, const Node& node, bool isSource, bool highlighted, bool invalid) const;

    /** Offers the removal of the selected wire at the mouse position. */
    void showWireMenu();

    /** The wire under a point: the selected one first, then the others from the top of the drawing down; -1 for none. */
    int wireAt (juce::Point<float> point) const;

    /** Node width for a canvas of this width. */
    static int nodeWidthFor (int canvasWidth);

    /** The curve from a source node's port to a destination node's port, leaving and arriving horizontally. */
    static juce::Path curveBetween (juce::Point<float> start, juce::Point<float> end);

    std::optional<Connection> selected;
    RoutingView& owner;
    std::vector<Node> sources, destinations;
    std::vector<Wire> wires;
    int dragSource = -1;
    int hoverTarget = -1;
    bool hoverValid = false;
    juce::Point<float> dragPoint;

private:
    bool isSelected (const Wire& wire) const;
    void select (const std::optional<Connection>& connection);
    void showChooser (const Endpoint& from, const Endpoint& to, const std::vector<Kind>& kinds);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Canvas)
};

} // namespace mornaly
