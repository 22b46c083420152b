#pragma once

#include "PillButton.h"
#include "RoutingMatrix.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace mornaly
{

class AudioEngine;
class Mixer;
class PluginHost;

/*  The routing page: every audio and MIDI link of the console drawn as a wire from a column of sources to a column of
    destinations on a scrolling canvas, with a legend above and a bar below that follows the selection (its ends, a
    send's level and switch, the delete button). What is listed, offered, made and removed is decided in RoutingModel;
    this component draws it and forwards the user's input there, then refreshes itself from the model.

    Message thread only. Its owner shows it, refreshes it when the mixer changes while it is shown, and shows the texts
    it reports through onMessage.
*/
class RoutingView final : public juce::Component
{
public:
    class Canvas;

    RoutingView (AudioEngine& engine, Mixer& mixer, PluginHost& host);
    ~RoutingView() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Rebuilds every node and wire from the console, keeping the selection while its link still exists. */
    void refresh();

    /** Updates the bottom bar from the canvas's selection. */
    void selectionChanged();

    /** Removes the selected link from the console; a refusal is reported through onMessage. */
    void removeSelected();

    /** The kind's name in the legend and the hint. */
    static juce::String nameFor (RoutingMatrix::ConnectionKind kind);

    /** The colour of the kind's wires, legend swatch and hint. */
    static juce::Colour colourFor (RoutingMatrix::ConnectionKind kind);

    /** Where the children go in a view of this size, given which bottom-bar controls are shown. */
    struct Layout
    {
        juce::Rectangle<int> viewport, hint, sendLevel, sendActive, deleteButton;
    };

    static Layout layoutFor (int width, int height, bool sendControlsShown, bool deleteShown);

    /** Receives the text of every refused or failed edit; the texts are dropped while it is empty. */
    std::function<void (const juce::String&)> onMessage;

    Mixer& mixer;
    RoutingMatrix matrix;
    juce::Viewport viewport;
    std::unique_ptr<Canvas> canvas;
    juce::Label hint;
    juce::Slider sendLevel;
    PillButton sendActive { "Activ" };
    PillButton deleteButton { "Sterge" };

private:
    void report (const juce::String& text);
    void sizeCanvas();
    void sendLevelChanged();
    void sendSwitchClicked();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RoutingView)
};

} // namespace mornaly
