#pragma once

#include "RecordSink.h"

#include <atomic>

namespace mornaly
{

/*  The part of a channel that the audio thread shares: created with the channel, held by the mixer's record and by
    every plan that renders it, so a removed channel's state outlives it until its last plan is deleted.

    Every field is one atomic value; neither side ever waits for the other. The message thread (fader, strip, MIDI
    learn, session, recorder) writes the controls; the audio thread writes the meters, the clip flag, the limiter's
    running gain and the fader's ramp state, and carries them over from one plan to the next.
*/
struct ChannelRtState
{
    // Controls, written on the message thread.
    std::atomic<float> gain { 1.0f };               // linear fader gain
    std::atomic<bool> mute { false };
    std::atomic<bool> solo { false };               // read by Mixer::updateSoloState, not by the audio thread
    std::atomic<bool> mutedBySolo { false };        // written by Mixer::updateSoloState
    std::atomic<bool> recordArm { false };          // read by the recorder
    std::atomic<RecordSink*> recordSink { nullptr };// lent by the recorder while a take runs, not owned

    // Meters, written on the audio thread; the user interface reads meterL/meterR and clip.
    std::atomic<float> peakL { 0.0f }, peakR { 0.0f };
    std::atomic<float> meterL { 0.0f }, meterR { 0.0f };
    std::atomic<bool> clip { false };               // set when a sub-block's peak reaches 1.0; never cleared here

    // The master's limiter.
    std::atomic<bool> limiterOn { true };
    std::atomic<float> limiterCeiling { 0.98855299f };  // about -0.1 dBFS
    std::atomic<float> limiterRelease { 0.1f };         // seconds
    std::atomic<float> limiterGain { 1.0f };            // the audio thread's running gain

    // The fader's de-zippering ramp, the audio thread's own.
    std::atomic<float> currentGain { 1.0f };
    std::atomic<float> targetGain { 1.0f };
};

static_assert (std::atomic<float>::is_always_lock_free && std::atomic<RecordSink*>::is_always_lock_free,
               "the audio thread must never wait for a channel's state");

} // namespace mornaly
