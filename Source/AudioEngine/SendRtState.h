#pragma once

#include <atomic>

namespace mornaly
{

/*  The part of a post-fader send that the audio thread shares, held by the mixer's record and by every plan that
    renders the send. The routing view and the session write the level and the switch on the message thread; the audio
    thread keeps its ramp here so that a new plan continues it.
*/
struct SendRtState
{
    std::atomic<float> gain { 1.0f };       // linear send level
    std::atomic<bool> enabled { true };

    std::atomic<float> currentGain { 1.0f };
    std::atomic<float> targetGain { 1.0f };
};

} // namespace mornaly
