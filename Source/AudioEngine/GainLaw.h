#pragma once

#include <algorithm>
#include <cmath>

namespace mornaly
{

/*  The console's one fader law, a fourth power of the position with +6 dB at the top, shared by the strips' faders
    and by MIDI learn's volume controllers so that a controller at a given travel sets the same gain as the fader
    there. Single precision throughout, as the fader stores its gain.
*/
namespace gainLaw
{
    constexpr float silenceDb = -100.0f;
    constexpr float maxDb = 6.0f;

    // Position 1 is +6 dB: 1.1885024^4 = 1.99526. Its inverse puts 0 dB at 0.841395 of the travel.
    constexpr float topScale = 1.1885024f;
    constexpr float unityPosition = 0.841395f;

    /** A linear gain read as dB: never below -100, and -100 for anything at or below 0.00001. */
    inline float dbFromGain (float gain) noexcept
    {
        if (! (gain > 0.00001f))
            return silenceDb;

        return std::max (20.0f * std::log10 (gain), silenceDb);
    }

    /** The gain stored for a dB value: capped at +6 dB, and silence at or below -100 dB. */
    inline float gainFromDb (float db) noexcept
    {
        const auto capped = std::min (db, maxDb);
        return capped > silenceDb ? std::pow (10.0f, capped * 0.05f) : 0.0f;
    }

    /** Fader position (0 to 1) of a dB value; positions above +6 dB stay at the top. */
    inline float posFromDb (float db) noexcept
    {
        const auto capped = std::min (db, maxDb);

        if (capped <= silenceDb)
            return 0.0f;

        const auto gain = std::pow (10.0f, capped / 20.0f);
        return std::clamp (std::pow (gain, 0.25f) * unityPosition, 0.0f, 1.0f);
    }

    /** dB value of a fader position; positions below about 0.0473 read as -100 dB. */
    inline float dbFromPos (float pos) noexcept
    {
        const auto x = std::clamp (pos, 0.0f, 1.0f) * topScale;
        return dbFromGain (x * x * x * x);
    }

    /** The gain a position sets: the position read as dB, then stored as the fader stores a dB value. */
    inline float gainFromPos (float pos) noexcept
    {
        return gainFromDb (dbFromPos (pos));
    }
}

} // namespace mornaly
