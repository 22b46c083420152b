#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>

namespace mornaly
{

/*  What the top bar shows and where, as plain functions of the engine's values and of the bar's size, so that the
    texts and the layout can be checked without showing the bar.
*/
namespace topbar
{
    /** The tempo as the tempo field shows it: one decimal. */
    juce::String tempoText (double bpm);

    /** The tempo typed into the field: digits and the decimal point or comma only; nothing when the number is not
        above 0, else kept within 20 to 999.
    */
    std::optional<double> parseTempo (const juce::String& typed);

    /** Bar and beat of the metre ("001:1"), or the metre beats of count-in still to come ("-4"). */
    juce::String positionText (double positionBeats, double countInRemaining, int numerator, int denominator);

    /** Elapsed time as minutes, seconds and tenths ("01:05.3"). */
    juce::String timeText (double positionSeconds);

    /** The DSP load as a whole percentage ("40 %"). */
    juce::String loadText (float loadAverage);

    /** Whether the load text is drawn in the danger colour. */
    bool loadIsHigh (float loadPeak) noexcept;

    struct Layout
    {
        juce::Rectangle<int> tempo, tap, rewind, play, record, metronome, menu, position, load;
    };

    /** The places of the bar's controls and areas for a bar of this size. */
    Layout layoutFor (int width, int height);
}

} // namespace mornaly
