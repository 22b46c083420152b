#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>

namespace mornaly::banner
{

/*  The decorative poster drawn in the empty part of the strips area. Pure painting: it reads nothing but its
    arguments, so the main component only decides where it goes.
*/
inline const juce::Colour glow { 0xff6fd6cf };

/** One band of bars around a centre line, its heights drawn from the seed. */
void drawBurst (juce::Graphics& g, juce::Rectangle<float> area, uint32_t seed, float alpha);

/** Where the poster goes in the strips viewport, or nothing when the free space is too small for it.
    `viewport` is the viewport's bounds in the painting component; `usedWidth` the strips' width still in view.
*/
std::optional<juce::Rectangle<float>> posterBounds (juce::Rectangle<int> viewport, int usedWidth);

void drawPoster (juce::Graphics& g, juce::Rectangle<float> box);

} // namespace mornaly::banner
