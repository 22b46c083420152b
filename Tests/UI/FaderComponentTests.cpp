/*
 * Drives one channel's fader with made-up mouse events and checks the law between position,
 * decibels and readout, the gain that each gesture leaves behind, and the pixels painted. Gestures
 * go in through press, dragBy and wheel, and their result is read back from the channel's
 * real-time state in the mixer. A drag is measured from the last press, so press has to come
 * before dragBy. The painting test works the other way: it stores gain, meter and clip values
 * first, then looks at single pixels.
 */
#include <gtest/gtest.h>

#include "AudioEngine/GainLaw.h"
#include "Support/JucePrinters.h"
#include "Support/MixerHarness.h"
#include "UI/FaderComponent.h"
#include "UI/Theme.h"
#include "UiTestSupport.h"

namespace mornaly::test
{
namespace
{

using juce::ModifierKeys;

/*  A fader of height 242, so the track is 200 pixels long: position p is drawn at y = 230 - 200 p, and 0 dB
    (position 0.841395) at y = 61.72.
*/
struct FaderTest : public ::testing::Test
{
    // A new channel starts at unity gain, and several tests grab the thumb at y = 61.72 without
    // storing a gain first. Another starting gain would turn those grabs into jumps.
    void SetUp() override
    {
        channel = harness.mixer.addChannel (ChannelKind::Input);
        fader = std::make_unique<FaderComponent> (harness.mixer, channel);
        fader->setSize (118, 242);
    }

    ChannelRtState& rt() { return *harness.mixer.findChannel (channel)->rt; }
    float gain() { return rt().gain.load(); }

    // Remembers where the button went down, because dragBy builds both its current point and its
    // press point from it.
    void press (float y, int mods = ModifierKeys::leftButtonModifier)
    {
        pressY = y;
        fader->mouseDown (mouseEventAt (*fader, { 40.0f, y }, ModifierKeys (mods)));
    }

    // dy is the whole distance from the press, not a step from the previous drag, so dragBy (50)
    // twice ends where one call does. Positive is down: 50 pixels lower the position by 50 / 200 =
    // 0.25.
    void dragBy (float dy, int mods = ModifierKeys::leftButtonModifier)
    {
        fader->mouseDrag (mouseEventAt (*fader, { 40.0f, pressY + dy }, ModifierKeys (mods), { 40.0f, pressY }, 1, true));
    }

    void wheel (float deltaX, float deltaY)
    {
        juce::MouseWheelDetails details { deltaX, deltaY, false, false, false };
        fader->mouseWheelMove (mouseEventAt (*fader, { 40.0f, 100.0f }, {}), details);
    }

    static float gainAt (float position) { return gainLaw::gainFromPos (position); }

    MixerHarness harness;
    ChannelId channel;
    // Declared after the harness and so destroyed before it: the fader is built on the harness's
    // mixer and must not outlive it.
    std::unique_ptr<FaderComponent> fader;
    float pressY = 0.0f;
};

//======================================================================================================================
TEST (FaderLaw, PositionsDbValuesAndReadouts)
{
    struct Case { float position; float db; const char* readout; };

    // The rows fit 6 + 80 log10 (position) dB: half-way up gives 6 - 24.08 = -18.08 dB. At 0.0473
    // the formula passes -100 dB, and from there down the level is held at -100, which reads as
    // silence.
    const Case cases[] = {
        { 1.0f,      6.0f,     "+6.0 dB" },
        { 0.841395f, 0.0f,     "+0.0 dB" },
        { 0.5f,     -18.0824f, "-18.1 dB" },
        { 0.25f,    -42.1648f, "-42.2 dB" },
        { 0.0474f,  -99.9377f, "-99.9 dB" },
        { 0.0473f,  -100.0f,   "-inf dB" },
        { 0.0f,     -100.0f,   "-inf dB" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.position);
        EXPECT_NEAR (FaderComponent::dbFromPos (c.position), c.db, 2.0e-3f);
        EXPECT_EQ (FaderComponent::readoutText (FaderComponent::dbFromPos (c.position)), c.readout);

        // Near the bottom the way back is not checked: 0.0473 and 0 both give -100 dB, so that
        // level cannot lead back to each of them.
        if (c.db > -99.0f)
        {
            EXPECT_NEAR (FaderComponent::posFromDb (c.db), c.position, 1.0e-5f);
        }
    }

    struct Text { float db; const char* readout; };

    // The sign comes from the value before rounding, so -0.04 reads -0.0. Silence starts where one
    // decimal would round to -100.0: -99.9 is still a number, -99.95 is already -inf.
    const Text texts[] = {
        { 12.04f, "+12.0 dB" }, { -12.5f, "-12.5 dB" }, { -0.04f, "-0.0 dB" }, { -99.9f, "-99.9 dB" },
        { -99.95f, "-inf dB" }, { -100.0f, "-inf dB" },
    };

    for (const auto& t : texts)
        EXPECT_EQ (FaderComponent::readoutText (t.db), t.readout) << t.db;

    EXPECT_NEAR (FaderComponent::posFromDb (12.0f), 1.0f, 1.0e-6f);
    EXPECT_EQ (FaderComponent::posFromDb (-100.0f), 0.0f);
}

TEST_F (FaderTest, TrackLengthHasAFloorOfTenPixels)
{
    // The track is the height less 42 pixels: 242 gives 200 and 52 gives exactly 10. A height of
    // 20 would give -22, a length that no position can be worked out from, so the floor takes
    // over.
    EXPECT_EQ (fader->trackLength(), 200.0f);
    fader->setSize (118, 52);
    EXPECT_EQ (fader->trackLength(), 10.0f);
    fader->setSize (118, 20);
    EXPECT_EQ (fader->trackLength(), 10.0f);
    EXPECT_EQ (fader->yOfPosition (1.0f), 30.0f);
    EXPECT_EQ (fader->yOfPosition (0.0f), 40.0f);
}

//======================================================================================================================
TEST_F (FaderTest, APressFarFromTheThumbJumpsAndTheDragContinuesFromThere)
{
    press (200.0f);                 // position 30 / 200
    EXPECT_FLOAT_EQ (gain(), gainAt (0.15f));
    EXPECT_FLOAT_EQ (fader->dragStartPos, 0.15f);

    dragBy (-20.0f);
    EXPECT_FLOAT_EQ (gain(), gainAt (0.25f));
}

TEST_F (FaderTest, APressNearTheThumbGrabsItWithoutMovingIt)
{
    press (61.72f + 13.0f);         // 74 after rounding: within 14 pixels
    EXPECT_EQ (gain(), 1.0f);

    dragBy (50.0f);                 // a quarter of the track down
    EXPECT_FLOAT_EQ (gain(), gainAt (0.841395f - 0.25f));

    // Shift rescales the whole movement from the press, not from where the drag had got to.
    dragBy (50.0f, ModifierKeys::leftButtonModifier | ModifierKeys::shiftModifier);
    // With Shift the same 50 pixels count for a fifth, 0.25 / 5 = 0.05. Rescaling just the
    // movement since the last drag would leave the thumb near 0.59.
    EXPECT_FLOAT_EQ (gain(), gainAt (0.841395f - 0.05f));
}

TEST_F (FaderTest, DraggingToTheBottomIsSilenceAndADoubleClickIsExactlyUnity)
{
    press (61.72f);
    dragBy (1000.0f);
    EXPECT_EQ (gain(), 0.0f);
    EXPECT_EQ (FaderComponent::readoutText (fader->currentDb()), "-inf dB");

    // Any position below about 0.0473 is silence too.
    press (230.0f - 9.0f);
    EXPECT_EQ (gain(), 0.0f);

    fader->mouseDoubleClick (mouseEventAt (*fader, { 40.0f, 150.0f }, ModifierKeys (ModifierKeys::leftButtonModifier)));
    EXPECT_EQ (gain(), 1.0f);
    EXPECT_EQ (FaderComponent::readoutText (fader->currentDb()), "+0.0 dB");
}

TEST_F (FaderTest, AGainAboveTheTopShowsItsTrueValueUntilAGestureCapsIt)
{
    // A gain of 4 is 20 log10 (4) = 12.04 dB, above the +6 dB at the top of the scale. Grabbing
    // the thumb leaves it alone, but a drag, even of 0 pixels, writes the gain of position 1.
    rt().gain.store (4.0f);
    EXPECT_EQ (FaderComponent::readoutText (fader->currentDb()), "+12.0 dB");

    press (30.0f);                  // the thumb sits at the top: grabbed, not moved
    EXPECT_EQ (gain(), 4.0f);
    dragBy (0.0f);
    EXPECT_FLOAT_EQ (gain(), gainLaw::gainFromDb (6.0f));
}

TEST_F (FaderTest, PopupClicksRunTheCallbackAndNothingElse)
{
    int rightClicks = 0;

    // No callback is set yet, so this round shows that a popup click can do without one. Taken as
    // a level press, y = 200 would jump to position 0.15.
    for (const int mods : { (int) ModifierKeys::rightButtonModifier, ModifierKeys::leftButtonModifier | ModifierKeys::ctrlModifier })
    {
        press (200.0f, mods);
        dragBy (-100.0f, mods);
        EXPECT_EQ (gain(), 1.0f);
    }

    EXPECT_EQ (rightClicks, 0);

    fader->onRightClick = [&] { ++rightClicks; };

    for (const int mods : { (int) ModifierKeys::rightButtonModifier, ModifierKeys::leftButtonModifier | ModifierKeys::ctrlModifier })
    {
        press (200.0f, mods);
        dragBy (-100.0f, mods);
    }

    EXPECT_EQ (rightClicks, 2);
    EXPECT_EQ (gain(), 1.0f);
}

TEST_F (FaderTest, AGesturesKindIsDecidedWhenItStarts)
{
    const int left = ModifierKeys::leftButtonModifier, ctrl = ModifierKeys::ctrlModifier;

    // A level drag goes on when Ctrl is pressed half-way.
    press (61.72f);
    dragBy (50.0f);
    dragBy (100.0f, left | ctrl);
    EXPECT_FLOAT_EQ (gain(), gainAt (0.841395f - 0.5f));
    dragBy (150.0f, left | ctrl);
    EXPECT_FLOAT_EQ (gain(), gainAt (0.841395f - 0.75f));

    // A Ctrl-click stays a popup click when Ctrl is let go before the drag.
    rt().gain.store (1.0f);
    press (200.0f, left | ctrl);
    dragBy (-100.0f);
    EXPECT_EQ (gain(), 1.0f);
}

TEST_F (FaderTest, TheWheelMovesHalfADecibelBetweenMinus96AndPlus6)
{
    struct Case { const char* what; float startGain; float deltaX, deltaY; float expectedDb; };

    // The level is first held to the range, then moved by 0.5 dB, then held again. Up from
    // silence, -100 becomes -96 and then -95.5; holding it just at the end would give -96. Down
    // from silence, -96.5 is held at -96. A sideways move has deltaY = 0, which is not upwards and
    // so counts as down.
    const Case cases[] = {
        { "up from silence",          0.0f,                         0.0f,  1.0f, -95.5f },
        { "down from silence",        0.0f,                         0.0f, -1.0f, -96.0f },
        { "down at the floor",        gainLaw::gainFromDb (-96.0f), 0.0f, -1.0f, -96.0f },
        { "up at the top",            gainLaw::gainFromDb (6.0f),   0.0f,  1.0f,  6.0f },
        { "up from unity",            1.0f,                         0.0f,  1.0f,  0.5f },
        { "sideways counts as down",  1.0f,                         1.0f,  0.0f, -0.5f },
        { "up from above the top",    4.0f,                         0.0f,  1.0f,  6.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        rt().gain.store (c.startGain);
        wheel (c.deltaX, c.deltaY);
        EXPECT_NEAR (fader->currentDb(), c.expectedDb, 1.0e-3f);
    }
}

TEST_F (FaderTest, AFaderWhoseChannelIsGoneChangesNothingAndDrawsNothing)
{
    // Taken before the removal, because rt() cannot find the channel afterwards. It shows whether
    // a gesture still wrote to the old state.
    const auto state = harness.mixer.findChannel (channel)->rt;
    state->gain.store (0.5f);
    harness.mixer.removeChannel (channel);

    press (200.0f);
    dragBy (-50.0f);
    wheel (0.0f, 1.0f);
    fader->mouseDoubleClick (mouseEventAt (*fader, { 40.0f, 150.0f }, ModifierKeys (ModifierKeys::leftButtonModifier)));

    EXPECT_EQ (state->gain.load(), 0.5f);
    EXPECT_EQ (fader->currentDb(), -100.0f);

    const auto image = paintOnBlack (*fader);

    for (int y = 0; y < image.getHeight(); y += 3)
        for (int x = 0; x < image.getWidth(); x += 3)
            ASSERT_EQ (image.getPixelAt (x, y), juce::Colours::black) << x << ", " << y;
}

//======================================================================================================================
TEST_F (FaderTest, MetersClipLampsAndThumbArePaintedFromTheChannelsState)
{
    constexpr int leftX = 10, rightX = 17;
    // 1 - 0.841395 = 0.158605 of the track lies above the 0 dB line. The rows read below sit on
    // either side of it: y = 45 is position 0.925, y = 220 is position 0.05.
    const auto unityY = 30.0f + 0.15860498f * 200.0f;     // 61.72

    // Left at 0 dB: green from the 0 dB line down. Right at +6 dB: yellow above the line, green below it.
    rt().meterL.store (1.0f);
    rt().meterR.store (gainLaw::gainFromDb (6.0f));
    rt().gain.store (0.0f);

    auto image = paintOnBlack (*fader);
    EXPECT_EQ (image.getPixelAt (leftX, 45), theme::background);
    EXPECT_EQ (image.getPixelAt (leftX, (int) unityY + 3), theme::meterLow);
    EXPECT_EQ (image.getPixelAt (leftX, 220), theme::meterLow);
    EXPECT_EQ (image.getPixelAt (rightX, 45), theme::meterHigh);
    EXPECT_EQ (image.getPixelAt (rightX, 220), theme::meterLow);
    EXPECT_NE (image.getPixelAt (leftX, 24), theme::danger);
    EXPECT_NE (image.getPixelAt (rightX, 24), theme::danger);
    EXPECT_TRUE (keepScreenshot (image, "fader-silent-meters-at-0-and-plus-6-dB"));

    // Silent meters leave the trough empty; one clip flag lights both lamps, and stays lit.
    rt().meterL.store (0.0f);
    rt().meterR.store (0.0f);
    rt().clip.store (true);
    rt().gain.store (1.0f);

    image = paintOnBlack (*fader);
    EXPECT_EQ (image.getPixelAt (leftX, 220), theme::background);
    EXPECT_EQ (image.getPixelAt (rightX, 220), theme::background);
    EXPECT_EQ (image.getPixelAt (leftX, 24), theme::danger);
    EXPECT_EQ (image.getPixelAt (rightX, 24), theme::danger);

    // The thumb's cap at 0 dB with its centre line, the lit track below it.
    EXPECT_EQ (image.getPixelAt (28, (int) unityY - 4), theme::text);
    EXPECT_EQ (image.getPixelAt (40, (int) unityY), theme::background);
    // y = 150 lies below the thumb, on the lit part. 0x59 is 89 of 255, so about 35 % accent over
    // the background; blending rounds, hence the near match.
    EXPECT_TRUE (coloursNear (image.getPixelAt (40, 150), theme::background.overlaidWith (theme::accent.withAlpha ((juce::uint8) 0x59))));
    EXPECT_TRUE (keepScreenshot (image, "fader-unity-clip-lamps-lit"));

    paintOnBlack (*fader);
    EXPECT_TRUE (rt().clip.load());

    // The top of the travel with full meters.
    rt().gain.store (gainLaw::gainFromDb (6.0f));
    rt().meterL.store (gainLaw::gainFromDb (6.0f));
    rt().meterR.store (gainLaw::gainFromDb (6.0f));
    image = paintOnBlack (*fader);
    EXPECT_EQ (image.getPixelAt (28, 30 - 4), theme::text);
    EXPECT_EQ (image.getPixelAt (leftX, 33), theme::meterHigh);
    EXPECT_TRUE (keepScreenshot (image, "fader-top-meters-full-clipping"));
}

} // namespace
} // namespace mornaly::test
