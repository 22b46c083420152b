/*
 * Checks how the pill and icon buttons paint and how they answer clicks, along with the theme
 * colours they draw with. The painting tests set a button's state, draw it straight into an image
 * and read single pixels or count colours, so no window is needed. Hover and press are passed in
 * as flags there. The click tests instead send mouse events to the button and count which
 * callbacks ran, with one shared table for both button types.
 */
#include <gtest/gtest.h>

#include "UI/IconButton.h"
#include "UI/PillButton.h"
#include "UI/Theme.h"
#include "UiTestSupport.h"

namespace mornaly::test
{
namespace
{

// Gives the opaque colour that a translucent one leaves on the black ground of paintButtonOnBlack,
// so that it can be compared with a pixel.
juce::Colour overBlack (juce::Colour colour) { return juce::Colours::black.overlaidWith (colour); }

/** Counts the pixels of an image that have exactly this colour. */
int countPixels (const juce::Image& image, juce::Colour colour)
{
    // Pixels blended at the edge of a shape do not match, so the count is lower than the area
    // painted.
    int count = 0;

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y) == colour)
                ++count;

    return count;
}

// Paints a button of either type in a given hover and press state, whatever the mouse does. The
// casts are needed because juce::Button declares paintButton protected; a button of another type
// would leave the image black. The image takes the button's size, so that must be set first and
// must not be zero.
juce::Image paintButtonOnBlack (juce::Button& button, bool highlighted, bool down)
{
    juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
    juce::Graphics g (image);
    g.fillAll (juce::Colours::black);

    if (auto* pill = dynamic_cast<PillButton*> (&button))
        pill->paintButton (g, highlighted, down);
    else if (auto* icon = dynamic_cast<IconButton*> (&button))
        icon->paintButton (g, highlighted, down);

    return image;
}

//======================================================================================================================
TEST (Theme, PaletteAndFont)
{
    // The values are written out so that a change to the palette has to be made here too. Each has
    // full alpha, which lets other tests compare pixels with theme colours exactly.
    EXPECT_EQ (theme::background.getARGB(), 0xff2f3136u);
    EXPECT_EQ (theme::topBar.getARGB(), 0xff35373du);
    EXPECT_EQ (theme::panel.getARGB(), 0xff40434au);
    EXPECT_EQ (theme::panelRaised.getARGB(), 0xff53565eu);
    EXPECT_EQ (theme::outline.getARGB(), 0xff686c75u);
    EXPECT_EQ (theme::text.getARGB(), 0xffe9ebeeu);
    EXPECT_EQ (theme::textDim.getARGB(), 0xffb0b5beu);
    EXPECT_EQ (theme::accent.getARGB(), 0xff5fd0c8u);
    EXPECT_EQ (theme::amber.getARGB(), 0xffe3a73au);
    EXPECT_EQ (theme::danger.getARGB(), 0xffe5554cu);
    EXPECT_EQ (theme::meterLow.getARGB(), 0xff46c489u);
    EXPECT_EQ (theme::meterHigh.getARGB(), 0xffe3c13au);

    EXPECT_EQ (theme::font (13.0f, true).getHeight(), 13.0f);
    EXPECT_TRUE (theme::font (13.0f, true).isBold());
    EXPECT_FALSE (theme::font (10.0f, false).isBold());
}

//======================================================================================================================
TEST (PillButton, FillFollowsToggleHoverPressAndDisabledState)
{
    struct Case { const char* what; bool on, highlighted, down, enabled; juce::Colour expected; };

    const auto onColour = juce::Colour (0xff3366cc);
    const auto offColour = juce::Colour (0xff808080);
    // A disabled fill keeps 115 / 255 of its strength, about 45 %: over black, the off grey of 128
    // comes out near 58.
    const auto faded = [] (juce::Colour c) { return overBlack (c.withAlpha ((juce::uint8) 115)); };

    // The fills are told apart by number: the off grey 128 becomes 137 when hovered (255 - 127 /
    // 1.08) and 147 when pressed (255 - 127 / 1.18). The row with both flags set expects 147, so a
    // press must replace the hover step and not add to it.
    const Case cases[] = {
        { "off",                    false, false, false, true,  offColour },
        { "on",                     true,  false, false, true,  onColour },
        { "off, hovered",           false, true,  false, true,  offColour.brighter (0.08f) },
        { "on, pressed",            true,  false, true,  true,  onColour.brighter (0.18f) },
        { "pressed wins over hover",false, true,  true,  true,  offColour.brighter (0.18f) },
        { "disabled, on",           true,  false, false, false, faded (onColour) },
        { "disabled, off",          false, false, false, false, faded (offColour) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // No label, so that the pixel read in the middle shows the fill and not a letter.
        PillButton button ("");
        button.onColour = onColour;
        button.offColour = offColour;
        button.setSize (60, 24);
        button.setToggleState (c.on, juce::dontSendNotification);
        button.setEnabled (c.enabled);

        const auto image = paintButtonOnBlack (button, c.highlighted, c.down);
        // (30, 12) is the middle of the 60 by 24 button. The 2 leaves room for rounding in the
        // blend and is much smaller than the steps between the states. The outline below is
        // compared exactly, in the disabled row too, so it must not fade with the fill.
        EXPECT_TRUE (coloursNear (image.getPixelAt (30, 12), c.expected, 2));

        // An outline only while off: the rectangle's left edge at mid height.
        EXPECT_EQ (image.getPixelAt (0, 12) == theme::outline, ! c.on);
    }

    // The brightening is the framework's, truncated: 255 - (255 - c) / 1.18.
    EXPECT_EQ (juce::Colour (0xff53565e).brighter (0.18f), juce::Colour (0xff6d6f76));
}

TEST (PillButton, TextColourFollowsStateDimAndDisabled)
{
    struct Case { const char* what; bool on, dim, enabled; juce::Colour expected; };

    // Being dim or disabled outranks being on: both rows that combine them expect the dim text,
    // not the dark one used on a lit button.
    const Case cases[] = {
        { "off",           false, false, true,  theme::text },
        { "on",            true,  false, true,  theme::background },
        { "dim",           false, true,  true,  theme::textDim },
        { "dim and on",    true,  true,  true,  theme::textDim },
        { "disabled, on",  true,  false, false, theme::textDim },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Wide letters in a large bold font have strokes thick enough to hold fully covered
        // pixels, which countPixels needs for its exact match.
        PillButton button ("MMMM");
        button.fontSize = 30.0f;
        button.bold = true;
        // Fills that differ from the three text colours, so that the background is not counted as
        // text.
        button.onColour = juce::Colours::darkblue;
        button.offColour = juce::Colours::darkgreen;
        button.dim = c.dim;
        button.setSize (120, 40);
        button.setToggleState (c.on, juce::dontSendNotification);
        button.setEnabled (c.enabled);

        const auto image = paintButtonOnBlack (button, false, false);
        EXPECT_GT (countPixels (image, c.expected), 20);

        for (const auto other : { theme::text, theme::background, theme::textDim })
        {
            // None of the other text colours may appear, which shows that the label is drawn in
            // one colour and not over an earlier one.
            if (other != c.expected)
            {
                EXPECT_EQ (countPixels (image, other), 0) << other.toDisplayString (true);
            }
        }
    }
}

TEST (PillButton, ATinyButtonPaintsWithoutTrouble)
{
    // There is nothing to compare here: the test passes when painting at these sizes returns
    // normally.
    PillButton button ("text");
    button.setSize (1, 1);
    paintButtonOnBlack (button, true, true);
    button.setSize (0, 0);
    // The button now has no area, so paintButtonOnBlack could not make an image of its size; a
    // fixed one is used instead.
    juce::Image image (juce::Image::ARGB, 4, 4, true);
    juce::Graphics g (image);
    button.paintButton (g, false, false);
}

//======================================================================================================================
TEST (IconButton, DiscColourAndGlyphColour)
{
    struct Case { const char* what; IconButton::Kind kind; bool on, highlighted, down; juce::Colour disc, glyph; };

    const auto on = juce::Colour (0xff3366cc);

    // While off, the record glyph has a colour of its own and play uses the text colour; while on,
    // both turn to the background colour. The pressed row also sets the hover flag and expects the
    // press step alone.
    const Case cases[] = {
        { "record, off",     IconButton::Record, false, false, false, theme::panelRaised, theme::danger },
        { "record, on",      IconButton::Record, true,  false, false, on,                 theme::background },
        { "record, hovered", IconButton::Record, false, true,  false, theme::panelRaised.brighter (0.08f), theme::danger },
        { "play, pressed",   IconButton::Play,   false, true,  true,  theme::panelRaised.brighter (0.18f), theme::text },
        { "play, on",        IconButton::Play,   true,  false, false, on,                 theme::background },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        IconButton button ("icon", c.kind);
        button.onColour = on;
        button.setSize (40, 40);
        button.setToggleState (c.on, juce::dontSendNotification);

        const auto image = paintButtonOnBlack (button, c.highlighted, c.down);

        // S = 40: the disc spans 1..39, the glyph box 13..27.
        EXPECT_TRUE (coloursNear (image.getPixelAt (20, 6), c.disc));
        // The two points separate disc from glyph: row 6 lies above the glyph box, which starts at
        // 13, and (20, 20) is the middle of the button, covered by both the record and the play
        // glyph.
        EXPECT_TRUE (coloursNear (image.getPixelAt (20, 20), c.glyph));
        // The corner is about 27 pixels from the centre and the disc's radius is 19, so the ground
        // must show through.
        EXPECT_EQ (image.getPixelAt (0, 0), juce::Colours::black);
    }
}

TEST (IconButton, AButtonUnderTwoPixelsDrawsNothing)
{
    IconButton button ("tiny", IconButton::Plus);
    // One side below the limit is enough, however long the other is.
    button.setSize (1, 30);
    const auto image = paintButtonOnBlack (button, false, false);

    // Each of the 30 pixels must still be the black of the ground.
    EXPECT_EQ (countPixels (image, juce::Colours::black), image.getWidth() * image.getHeight());
}

TEST (IconButton, EveryGlyphOnAndOffIsKeptAsAScreenshot)
{
    constexpr int size = 44;
    // One column for each kind, with the off state in the upper row and the on state in the lower.
    juce::Image sheet (juce::Image::ARGB, 7 * size, 2 * size, true);
    juce::Graphics g (sheet);
    g.fillAll (theme::background);

    // Kinds are taken by number, 0 to 6. One numbered 7 or higher would be left out without a
    // failure, so this bound and the sheet's width have to grow with the enumeration.
    for (int kind = 0; kind < 7; ++kind)
    {
        for (int row = 0; row < 2; ++row)
        {
            IconButton button ("glyph", (IconButton::Kind) kind);
            button.setSize (size, size);
            button.setToggleState (row == 1, juce::dontSendNotification);

            // setOrigin moves relative to the current origin, so it has to be restored after each
            // glyph. Otherwise the offsets would add up: the second kind's upper cell would land
            // at (44, 44) instead of (44, 0).
            const juce::Graphics::ScopedSaveState state (g);
            g.setOrigin (kind * size, row * size);
            button.paintButton (g, false, false);

            // Every glyph leaves the disc's colour somewhere inside its box.
            juce::Image single (juce::Image::ARGB, size, size, true);
            // Painted a second time on its own, so that the pixels can be read in the button's own
            // coordinates.
            juce::Graphics gs (single);
            button.paintButton (gs, false, false);
            // onColour is not set in this test, so the lit disc has the button's default, the
            // accent colour.
            const auto disc = row == 1 ? theme::accent : theme::panelRaised;
            int glyphPixels = 0;

            // The 16 by 16 square around the centre lies well inside the disc, so a pixel of
            // another colour there belongs to the glyph. Blended edge pixels count as well, and
            // more than 8 of the 256 are asked for, enough to notice a kind that draws nothing.
            for (int y = 14; y < 30; ++y)
                for (int x = 14; x < 30; ++x)
                    if (single.getPixelAt (x, y) != disc)
                        ++glyphPixels;

            EXPECT_GT (glyphPixels, 8) << "kind " << kind;
        }
    }

    // The sheet is not compared with a stored picture; the test just requires that it could be
    // kept.
    EXPECT_TRUE (keepScreenshot (sheet, "icon-buttons-off-and-on"));
}

//======================================================================================================================
/*  The popup click: right button or Ctrl with the left. With a right-click callback it runs the callback and nothing
    else, whatever the mouse does before it is released; without one the gesture is an ordinary press.
*/
template <typename ButtonType>
void checkPopupClickTable (const std::function<std::unique_ptr<ButtonType>()>& make)
{
    using juce::ModifierKeys;

    struct Case { const char* what; int mods; bool withCallback, drags; int expectedRightClicks, expectedClicks; };

    // The rows without a callback expect an ordinary click even from the right button, so the
    // popup gesture may be taken over only while there is a callback to run. Shift with the left
    // button shows that not every modifier makes a popup click.
    const Case cases[] = {
        { "right button",                 ModifierKeys::rightButtonModifier,                              true,  false, 1, 0 },
        { "ctrl and left button",         ModifierKeys::leftButtonModifier | ModifierKeys::ctrlModifier,  true,  false, 1, 0 },
        { "plain left button",            ModifierKeys::leftButtonModifier,                               true,  false, 0, 1 },
        { "shift and left button",        ModifierKeys::leftButtonModifier | ModifierKeys::shiftModifier, true,  false, 0, 1 },
        { "right button dragged",         ModifierKeys::rightButtonModifier,                              true,  true,  1, 0 },
        { "ctrl and left button dragged", ModifierKeys::leftButtonModifier | ModifierKeys::ctrlModifier,  true,  true,  1, 0 },
        { "right button, no callback",    ModifierKeys::rightButtonModifier,                              false, false, 0, 1 },
        { "ctrl and left, no callback",   ModifierKeys::leftButtonModifier | ModifierKeys::ctrlModifier,  false, false, 0, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new button for each row, so that its toggle state starts off and no press is carried
        // over.
        auto button = make();
        button->setSize (50, 20);
        button->setVisible (true);      // the framework presses only a visible button
        // Makes the toggle state a second witness of a click: a popup click must leave it
        // unchanged as well as not calling onClick.
        button->setClickingTogglesState (true);

        int rightClicks = 0, clicks = 0;
        button->onClick = [&] { ++clicks; };

        if (c.withCallback)
            button->onRightClick = [&] { ++rightClicks; };

        // Both points are inside the 50 by 20 button. A release after the drag would therefore
        // still count as a click if the button forgot that the press was a popup click.
        const juce::Point<float> at (10.0f, 10.0f), to (14.0f, 11.0f);
        const ModifierKeys mods (c.mods);
        button->mouseDown (mouseEventAt (*button, at, mods));

        if (c.drags)
            button->mouseDrag (mouseEventAt (*button, to, mods, at, 1, true));

        // The release carries no mouse button flags: after ctrl and left just ctrl remains, after
        // the right button nothing. The button must therefore decide at the press and remember it,
        // since the release cannot tell it which gesture is ending.
        button->mouseUp (mouseEventAt (*button, c.drags ? to : at, ModifierKeys (c.mods & ~ModifierKeys::allMouseButtonModifiers), at, 1, c.drags));

        EXPECT_EQ (rightClicks, c.expectedRightClicks);
        EXPECT_EQ (clicks, c.expectedClicks);
        // One click turns the fresh button from off to on; with no click it stays off.
        EXPECT_EQ (button->getToggleState(), c.expectedClicks == 1);
        // The popup path must also end the press, or the button would go on looking held down.
        EXPECT_FALSE (button->isDown());
    }
}

TEST (PillButton, PopupClickRunsOnlyTheRightClickCallback)
{
    // The button type is named explicitly because it cannot be deduced from a lambda passed as a
    // std::function.
    checkPopupClickTable<PillButton> ([] { return std::make_unique<PillButton> ("M"); });
}

TEST (IconButton, PopupClickRunsOnlyTheRightClickCallback)
{
    // The same table as for the pill button, so both types have to keep the same click rules.
    checkPopupClickTable<IconButton> ([] { return std::make_unique<IconButton> ("play", IconButton::Play); });
}

} // namespace
} // namespace mornaly::test
