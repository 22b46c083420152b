/*
 * Turns the engine's numbers into the bar's texts, reads a typed tempo back, and divides the bar
 * into rectangles. The functions share no state and can be called in any order. The load's text
 * comes from the average but its warning from the peak, so a low percentage can still be flagged.
 */
#include "TopBarModel.h"

#include <cmath>

namespace mornaly::topbar
{

namespace
{
    constexpr double edge = 0.000000001;    // keeps a position that lands exactly on a beat from reading as the one before

    juce::String padded (int64_t value, int digits)
    {
        return juce::String (value).paddedLeft ('0', digits);
    }
}

juce::String tempoText (double bpm)
{
    return juce::String (bpm, 1);
}

std::optional<double> parseTempo (const juce::String& typed)
{
    // Other characters are dropped first, so "97,5 bpm" reads as 97.5; text without digits gives 0
    // and is rejected below.
    const auto number = typed.retainCharacters ("0123456789.,").replaceCharacter (',', '.').getDoubleValue();

    if (! (number > 0.0))
        return std::nullopt;

    return juce::jlimit (20.0, 999.0, number);
}

juce::String positionText (double positionBeats, double countInRemaining, int numerator, int denominator)
{
    // The engine keeps a valid metre; a broken one must still not divide by zero here.
    numerator = juce::jmax (1, numerator);
    // Positions count quarter notes, so one metre beat in 6/8 is 0.5 of them.
    const auto unit = 4.0 / (double) (denominator > 0 ? denominator : 4);

    // Rounds up so a beat under way still counts: 1.2 left in 4/4 shows "-2".
    if (countInRemaining > 0.0)
        return "-" + juce::String ((int64_t) std::ceil (countInRemaining / unit - edge));

    // In 6/8, position 3.5 gives k = 7, shown as "002:2".
    const auto k = (int64_t) std::floor (juce::jmax (positionBeats, 0.0) / unit + edge);
    return padded (k / numerator + 1, 3) + ":" + juce::String (k % numerator + 1);
}

juce::String timeText (double positionSeconds)
{
    // Whole tenths, cut and not rounded: 65.37 s gives 653, shown as "01:05.3".
    const auto t = (int64_t) std::floor (juce::jmax (positionSeconds, 0.0) * 10.0);
    const auto minutes = t / 600;
    const auto seconds = t / 10 - minutes * 60;
    return padded (minutes, 2) + ":" + padded (seconds, 2) + "." + juce::String (t % 10);
}

juce::String loadText (float loadAverage)
{
    return juce::String (juce::roundToInt (loadAverage * 100.0f)) + " %";
}

bool loadIsHigh (float loadPeak) noexcept
{
    return loadPeak > 0.9f;
}

Layout layoutFor (int width, int height)
{
    constexpr int top = 8;
    const auto h = juce::jmax (height - 16, 0);
    juce::Rectangle<int> row (12, top, juce::jmax (width - 24, 0), h);
    Layout layout;

    const auto fromLeft = [&row] (int size, int y, int itemHeight)
    {
        // Each call shrinks the row, so the order of calls sets the order on screen.
        return row.removeFromLeft (size).withY (y).withHeight (itemHeight);
    };

    const auto fromRight = [&row, top, h] (int size)
    {
        return row.removeFromRight (size).withY (top).withHeight (h);
    };

    layout.tempo = fromLeft (84, top, juce::jmax (h - 12, 0));
    row.removeFromLeft (6);
    layout.tap = fromLeft (46, 15, juce::jmax (h - 14, 0));
    row.removeFromLeft (14);

    layout.menu = fromRight (h);
    row.removeFromRight (10);
    layout.load = fromRight (58);
    row.removeFromRight (6);
    layout.metronome = fromRight (h);
    row.removeFromRight (16);
    layout.record = fromRight (h);
    row.removeFromRight (6);
    layout.play = fromRight (h);
    row.removeFromRight (6);
    layout.rewind = fromRight (h);
    row.removeFromRight (14);

    // Taken last, so a narrow bar shortens the position before the buttons.
    layout.position = fromLeft (230, top, h);
    return layout;
}

} // namespace mornaly::topbar
