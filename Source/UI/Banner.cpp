/*
 * Paints the poster from numbers alone: posterBounds() chooses a rectangle in the free part of the
 * viewport, and drawPoster() fills it back to front, from the background through traces, bursts
 * and columns to the word and the border. Positions are fractions of the box, so the picture
 * scales with it, while a few line widths have a lower limit in pixels. What looks random comes
 * from an integer hash with fixed seeds, so every repaint gives the same picture.
 */
#include "Banner.h"

#include <cmath>

namespace mornaly::banner
{

namespace
{
    // Clamps before the conversion because a juce::uint8 would wrap: 1.2 * 255 = 306 would turn
    // into 50, a faint colour in place of a full one. Within the range, 0.55 gives 140.
    juce::uint8 alphaByte (double value)
    {
        if (value <= 0.0) return 0;
        if (value >= 1.0) return 255;
        return (juce::uint8) juce::roundToInt (value * 255.0);
    }

    juce::Colour glowWith (double alpha)      { return glow.withAlpha (alphaByte (alpha)); }
    juce::Colour glowByte (juce::uint8 alpha) { return glow.withAlpha (alpha); }

    // Scrambles u in unsigned 32-bit arithmetic, where overflow wraps by definition, then folds
    // the upper half of the product onto the lower. The result lies in 0 to 65535, and the scale
    // factors at both callers count on that.
    uint32_t mix (uint32_t u) noexcept
    {
        const auto m = (u ^ (u >> 13)) * 0x4bf19f61u;
        return (m % 65536u) ^ (m >> 16);
    }
}

void drawBurst (juce::Graphics& g, juce::Rectangle<float> area, uint32_t seed, float alpha)
{
    const auto ax = (double) area.getX(), ay = (double) area.getY();
    const auto aw = (double) area.getWidth(), ah = (double) area.getHeight();
    // About one bar for every 3.2 pixels, but at least 24: a width of 320 gives 100 bars, and a
    // width of 50 gives 24 narrower ones.
    const auto n = std::max (24, juce::roundToInt (aw * 0.3125));
    const auto slot = aw / n;
    const auto cy = ay + ah / 2.0;
    auto u = seed * 0x27d4eb2fu;

    auto bell = [] (double p, double centre, double width) { const auto x = (p - centre) / width; return std::exp (-x * x); };

    for (int i = 0; i < n; ++i)
    {
        const auto p = (i + 0.5) / n;
        // A main hump in the middle with two small ones near the ends. The hash then scales it by
        // 0.35 to 1.0, since 65535 * 9.9182125e-6 is just under 0.65.
        const auto envelope = bell (p, 0.5, 0.21) + 0.22 * bell (p, 0.82, 0.07) + 0.18 * bell (p, 0.2, 0.06);
        const auto noise = 0.35 + mix (u) * 9.9182125e-6;
        // The floor keeps bars at the ends, where the envelope is nearly 0, at 2% of the height,
        // so the band does not break off.
        const auto level = juce::jlimit (0.02, 1.0, noise * envelope);
        const auto height = level * ah;

        g.setColour (glowWith ((0.45 + 0.55 * level) * alpha));
        // A bar takes 0.44 of its slot with 0.28 free on either side, and grows equally above and
        // below the centre line.
        g.fillRect (juce::Rectangle<double> (ax + (i + 0.28) * slot, cy - height / 2.0, 0.44 * slot, height).toFloat());
        u += 0x165667b1u;
    }

    g.setColour (glowWith (0.55 * alpha));
    // The lower limit of one pixel also keeps the loop's step above zero; with an area of no
    // height the loop would otherwise never end.
    const auto d = std::max (0.018 * ah, 1.0);

    for (auto x = ax - 0.12 * aw; x < ax + aw + 0.12 * aw; x += 3.0 * d)
        g.fillRect (juce::Rectangle<double> (x, cy - d / 2.0, d, d).toFloat());
}

std::optional<juce::Rectangle<float>> posterBounds (juce::Rectangle<int> viewport, int usedWidth)
{
    // The inner max keeps the limits in order for jlimit, whose lower bound must not exceed the
    // upper one.
    const auto used = (double) juce::jlimit (0, std::max (0, viewport.getWidth()), usedWidth);
    const auto free = std::max (0.0, viewport.getWidth() - 20.0 - used);
    const auto room = std::max (0.0, viewport.getHeight() - 36.0);
    // The height is w / 1.64, so 1.64 * room is the width at which the poster fills the height. A
    // 1000 x 400 viewport with 300 used leaves free = 680 and room = 364, hence w = 597 and h =
    // 364, centred in the free part.
    const auto w = std::min ({ 1.64 * room, free, 1100.0 });

    if (w < 260.0)
        return std::nullopt;

    const auto h = w * 0.6097561;
    const auto x = viewport.getX() + used + 10.0 + (free - w) / 2.0;
    const auto y = viewport.getY() + 18.0 + room / 2.0 - h / 2.0;
    return juce::Rectangle<double> (x, y, w, h).toFloat();
}

void drawPoster (juce::Graphics& g, juce::Rectangle<float> box)
{
    const auto x = box.getX(), y = box.getY(), w = box.getWidth(), h = box.getHeight();
    const auto corner = std::min (0.018292682f * w, 10.0f);
    const auto t = std::max (0.0027439024f * w, 1.0f);
    auto at = [&] (float fx, float fy) { return juce::Point<float> (x + fx * w, y + fy * h); };

    // Restores the clip region on return; without it, whatever the caller paints next would be cut
    // to the poster's rounded shape.
    const juce::Graphics::ScopedSaveState saved (g);
    juce::Path clip;
    clip.addRoundedRectangle (box, corner);
    g.reduceClipRegion (clip);

    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff10262e), box.getCentre(),
                                             juce::Colour (0xff050d11), box.getTopLeft(), true));
    g.fillRect (box);

    g.setColour (glowByte (0x09));
    for (int k = 1; k <= 23; ++k)
        g.fillRect (x + w * (float) k / 24.0f, y, 1.0f, h);
    for (int k = 1; k <= 13; ++k)
        g.fillRect (x, y + h * (float) k / 14.0f, w, 1.0f);

    auto polyline = [&] (std::initializer_list<juce::Point<float>> points)
    {
        juce::Path path;
        auto first = true;

        for (auto p : points)
        {
            if (first)
                path.startNewSubPath (at (p.x, p.y));
            else
                path.lineTo (at (p.x, p.y));

            first = false;
        }

        return path;
    };

    g.setColour (glowByte (0x8c));
    const juce::PathStrokeType traceStroke (t, juce::PathStrokeType::mitered, juce::PathStrokeType::rounded);
    g.strokePath (polyline ({ { 0.03f, 0.36f }, { 0.15f, 0.36f }, { 0.26f, 0.13f }, { 0.30f, 0.13f } }), traceStroke);
    g.strokePath (polyline ({ { 0.70f, 0.06f }, { 0.80f, 0.06f }, { 0.90f, 0.30f }, { 0.99f, 0.30f } }), traceStroke);
    g.strokePath (polyline ({ { 0.05f, 0.76f }, { 0.22f, 0.76f }, { 0.30f, 0.90f } }), traceStroke);
    g.strokePath (polyline ({ { 0.72f, 0.88f }, { 0.78f, 0.74f }, { 0.97f, 0.74f } }), traceStroke);

    g.setColour (glowByte (0xe6));
    g.strokePath (polyline ({ { 0.07f, 0.24f }, { 0.12f, 0.15f }, { 0.15f, 0.20f }, { 0.19f, 0.11f },
                              { 0.22f, 0.16f }, { 0.26f, 0.065f } }),
                  juce::PathStrokeType (1.3f * t, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.fillEllipse (juce::Rectangle<float> (5.0f * t, 5.0f * t).withCentre (at (0.26f, 0.065f)));

    // Diameters are given as fractions of the height alone. Scaling x and y by their own sides, as
    // at() does for points, would make ellipses of these.
    auto circle = [&] (juce::Point<float> centre, float diameter)
    {
        return juce::Rectangle<float> (diameter, diameter).withCentre (centre);
    };

    g.setColour (glowByte (0x66));
    g.drawEllipse (circle (at (0.055f, 0.10f), 0.075f * h), t);
    g.setColour (glowByte (0x2e));
    g.drawEllipse (circle (at (0.915f, 0.165f), 0.3f * h), t);
    g.setColour (glowByte (0xbf));
    g.drawEllipse (circle (at (0.915f, 0.165f), 0.115f * h), 1.3f * t);
    g.fillEllipse (circle (at (0.915f, 0.165f), 0.035f * h));

    drawBurst (g, { x + 0.09f * w, y + 0.27f * h, 0.27f * w, 0.24f * h }, 11, 0.95f);
    drawBurst (g, { x + 0.66f * w, y + 0.27f * h, 0.27f * w, 0.24f * h }, 29, 0.95f);
    drawBurst (g, { x + 0.07f * w, y + 0.79f * h, 0.2f * w, 0.16f * h }, 47, 0.8f);

    for (uint32_t i = 0; i < 13; ++i)
    {
        // The hash, at most 65535, is scaled to n = 0 to 7, so a column has 2 to 9 cells. They
        // stack upwards from the bottom edge and brighten from 0.3 to at most 0.3 + 8 / 15 = 0.83.
        const auto k = mix (i * 0x165667b1u + 0x5bb71067u);
        const auto n = juce::roundToInt (0.00010681152 * k);
        const auto cx = x + (0.76715386f + 0.015384616f * (float) i) * w;

        for (int j = 0; j < n + 2; ++j)
        {
            g.setColour (glowWith (0.3 + j / 15.0));
            g.fillRect (cx, y + (0.96287775f - 0.020555556f * (float) (j + 1)) * h, 0.011076923f * w, 0.0148f * h);
        }
    }

    const auto wordBox = juce::Rectangle<float> (x + 0.06f * w, y + 0.44f * h, 0.88f * w, 0.3f * h).toNearestInt();
    g.setFont (juce::Font (0.15f * w, juce::Font::bold));
    // The dark copy goes first, shifted down by 2 * t, so that the light word drawn over it seems
    // to cast a shadow.
    g.setColour (juce::Colour (0x73000000));
    g.drawFittedText ("Velmorra", wordBox.translated (0, juce::roundToInt (2.0f * t)), juce::Justification::centred, 1, 0.6f);
    g.setColour (juce::Colour (0xfff4f6f7));
    g.drawFittedText ("Velmorra", wordBox, juce::Justification::centred, 1, 0.6f);

    g.setColour (glowByte (0x29));
    // Inset by half a pixel, so that the one-pixel line lies wholly inside the box and its clip.
    g.drawRoundedRectangle (x + 0.5f, y + 0.5f, w - 1.0f, h - 1.0f, corner, 1.0f);
}

} // namespace mornaly::banner
