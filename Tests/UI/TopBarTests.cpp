#include <gtest/gtest.h>

#include "Support/JucePrinters.h"
#include "UI/TopBarModel.h"

namespace mornaly::test
{
namespace
{

TEST (TopBarTexts, TempoEdits)
{
    struct Case { const char* typed; std::optional<double> tempo; };
    const Case cases[] {
        { "128,5", 128.5 },
        { "128.5", 128.5 },
        { " 90 bpm", 90.0 },
        { "2000", 999.0 },
        { "12", 20.0 },
        { "0", std::nullopt },
        { "", std::nullopt },
        { "abc", std::nullopt },
        { "-5", 20.0 },         // the sign is not among the kept characters
    };

    for (const auto& c : cases)
        EXPECT_EQ (topbar::parseTempo (c.typed), c.tempo) << c.typed;

    EXPECT_EQ (topbar::tempoText (120.0), "120.0");
    EXPECT_EQ (topbar::tempoText (128.45), "128.5");
}

TEST (TopBarTexts, PositionAndTime)
{
    struct Case { double beats, countIn; int numerator, denominator; const char* text; };
    const Case cases[] {
        { 0.0, 0.0, 4, 4, "001:1" },
        { -3.0, 0.0, 4, 4, "001:1" },
        { 3.999999, 0.0, 4, 4, "001:4" },
        { 4.0, 0.0, 4, 4, "002:1" },
        { 3.0, 0.0, 6, 8, "002:1" },        // a metre beat of half a quarter note, a bar of three
        { 3.5, 0.0, 6, 8, "002:2" },
        { 2.9999999999, 0.0, 6, 8, "002:1" },
        { 3996.0, 0.0, 4, 4, "1000:1" },
        { 0.0, 4.0, 4, 4, "-4" },           // a one-bar count-in in 4/4
        { 0.0, 3.0, 4, 4, "-3" },
        { 0.0, 2.5, 4, 4, "-3" },
        { 0.0, 1.0, 4, 4, "-1" },
        { 0.0, 0.25, 4, 4, "-1" },
        { 0.0, 3.0, 6, 8, "-6" },
        { 5.0, 0.0, 4, 0, "002:2" },        // a broken metre reads as quarter notes
    };

    for (const auto& c : cases)
        EXPECT_EQ (topbar::positionText (c.beats, c.countIn, c.numerator, c.denominator), c.text)
            << c.beats << " " << c.countIn << " " << c.numerator << "/" << c.denominator;

    struct Time { double seconds; const char* text; };
    const Time times[] { { 0.0, "00:00.0" }, { -1.0, "00:00.0" }, { 65.3, "01:05.3" }, { 59.99, "00:59.9" },
                         { 6000.0, "100:00.0" }, { 3599.95, "59:59.9" } };

    for (const auto& t : times)
        EXPECT_EQ (topbar::timeText (t.seconds), t.text) << t.seconds;
}

TEST (TopBarTexts, Load)
{
    EXPECT_EQ (topbar::loadText (0.4f), "40 %");
    EXPECT_EQ (topbar::loadText (0.005f), "1 %");
    EXPECT_EQ (topbar::loadText (0.0f), "0 %");
    EXPECT_EQ (topbar::loadText (1.234f), "123 %");
    EXPECT_TRUE (topbar::loadIsHigh (0.95f));
    EXPECT_FALSE (topbar::loadIsHigh (0.9f));
}

TEST (TopBarLayout, PiecesFromBothEnds)
{
    using R = juce::Rectangle<int>;
    const auto wide = topbar::layoutFor (1200, 56);
    EXPECT_EQ (wide.tempo, R (12, 8, 84, 28));
    EXPECT_EQ (wide.tap, R (102, 15, 46, 26));
    EXPECT_EQ (wide.position, R (162, 8, 230, 40));
    EXPECT_EQ (wide.rewind, R (886, 8, 40, 40));
    EXPECT_EQ (wide.play, R (932, 8, 40, 40));
    EXPECT_EQ (wide.record, R (978, 8, 40, 40));
    EXPECT_EQ (wide.metronome, R (1034, 8, 40, 40));
    EXPECT_EQ (wide.load, R (1080, 8, 58, 40));
    EXPECT_EQ (wide.menu, R (1148, 8, 40, 40));

    // A narrow bar: the right-hand pieces take what is left, the rest is empty.
    const auto narrow = topbar::layoutFor (300, 56);
    EXPECT_EQ (narrow.menu, R (248, 8, 40, 40));
    EXPECT_EQ (narrow.load, R (190, 8, 58, 40));
    EXPECT_EQ (narrow.metronome, R (162, 8, 12, 40));
    EXPECT_EQ (narrow.record.getWidth() + narrow.play.getWidth() + narrow.rewind.getWidth() + narrow.position.getWidth(), 0);

    const auto none = topbar::layoutFor (0, 0);
    for (const auto& r : { none.tempo, none.tap, none.rewind, none.play, none.record, none.metronome, none.menu,
                           none.position, none.load })
        EXPECT_TRUE (r.getWidth() == 0 && r.getHeight() >= 0) << r.toString();
}

} // namespace
} // namespace mornaly::test
