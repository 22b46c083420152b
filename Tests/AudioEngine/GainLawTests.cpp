/*
 * Checks the conversions between fader position, decibels and linear gain against worked tables,
 * then sends decibel values to positions and back. The tables cover the middle of the range and
 * both ends, where the law is no longer a plain formula. Settings are capped at +6 dB at the top,
 * and at -100 dB the gain is exactly 0.
 */
#include <gtest/gtest.h>

#include "AudioEngine/GainLaw.h"

namespace mornaly
{

TEST (GainLaw, PositionsGiveTheFadersGains)
{
    struct Case { float position; float db; float gain; };
    const std::vector<Case> cases {
        { 1.0f, 6.0f, 1.99526f },                   // the top is +6 dB
        { 2.0f, 6.0f, 1.99526f },                   // beyond the top stays there
        { 0.841395f, 0.0f, 1.0f },                  // unity gain
        { 107.0f / 127.0f, 0.04641f, 1.005357f },   // a controller at 107 is about 0 dB
        { 0.5f, -18.0824f, 0.124704f },
        { 0.0474f, -99.9377f, 1.00720e-5f },        // just above the floor
        { 0.0472f, -100.0f, 0.0f },                 // below about 0.0473: silence
        { 0.0f, -100.0f, 0.0f },
        { -1.0f, -100.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.position);
        EXPECT_NEAR (gainLaw::dbFromPos (c.position), c.db, 1.0e-3f);
        // The tolerance scales with the expected gain, since gains here run from 1e-5 to about 2.
        // For a silent case it is 0, so the gain must be exactly 0.
        EXPECT_NEAR (gainLaw::gainFromPos (c.position), c.gain, c.gain * 1.0e-4f);
    }
}

TEST (GainLaw, DbValuesGiveGainsAndPositionsCappedAtPlus6AndSilentAtMinus100)
{
    struct Case { float db; float gain; float position; };
    const std::vector<Case> cases {
        { 12.0f, 1.99526f, 1.0f },
        { 6.0f, 1.99526f, 1.0f },
        { 0.0f, 1.0f, 0.841395f },
        { -6.0f, 0.501187f, 0.707946f },
        { -48.0f, 0.00398107f, 0.211349f },
        { -99.9f, 1.01158e-5f, 0.047451f },
        { -100.0f, 0.0f, 0.0f },
        { -150.0f, 0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.db);
        EXPECT_NEAR (gainLaw::gainFromDb (c.db), c.gain, c.gain * 1.0e-4f);
        // Positions do not run evenly down to 0: -99.9 dB sits at 0.047451, while -100 dB drops to
        // 0.
        EXPECT_NEAR (gainLaw::posFromDb (c.db), c.position, 1.0e-5f);
    }
}

TEST (GainLaw, GainsReadAsDbWithTheirTrueValueAboveTheTopAndAFloorOfMinus100)
{
    struct Case { float gain; float db; };
    const std::vector<Case> cases {
        { 4.0f, 12.0412f },      // shown as it is; only storing caps at +6
        { 1.0f, 0.0f },
        { 0.5f, -6.0206f },
        { 0.0000101f, -99.9136f },
        { 0.00001f, -100.0f },
        { 0.0f, -100.0f },
        { -1.0f, -100.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.gain);
        EXPECT_NEAR (gainLaw::dbFromGain (c.gain), c.db, 1.0e-3f);
    }
}

TEST (GainLaw, PositionAndDbAreEachOthersInverseOverTheFadersRange)
{
    // Steps of 0.25 are exact in a float, so the loop ends on 6.0 itself. It starts at -99, clear
    // of the floor.
    for (auto db = -99.0f; db <= 6.0f; db += 0.25f)
    {
        SCOPED_TRACE (db);
        EXPECT_NEAR (gainLaw::dbFromPos (gainLaw::posFromDb (db)), db, 2.0e-3f);
    }
}

} // namespace mornaly
