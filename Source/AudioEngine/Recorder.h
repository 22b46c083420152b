#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "AudioEngine.h"
#include "Mixer.h"
#include "RecordSink.h"
#include "TakeWriter.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace mornaly
{

/*  The take recorder: every record-armed channel goes into a 24-bit stereo file of its own, one folder per take.
    A 30 Hz timer watches the transport's record and play switches and the channels' arm flags, prepares a take
    (folder, files, writers), lends each armed channel a Track as its record sink, and closes the take again.

    Message thread: construction, the timer, finishTake(), getArmedChannels(), every member (the status line and the
                    menus read them here), destruction.
    Audio thread:   Track::write(), reached only through the channels' record sinks.
    "Mornaly recorder" thread: empties the tracks' queues into their files.
*/
class Recorder final : public SharedTimer
{
public:
    static constexpr int32_t idle = 0, armed = 1, rolling = 2;     // state
    static constexpr int32_t wav = 0, flac = 1;                     // format
    static constexpr int queueSamples = 131072;                     // per channel and track

    /*  One armed channel of the current take: the record sink lent to the channel, and the file's writer. */
    class Track final : public RecordSink
    {
    public:
        Track (ChannelId channelId, std::shared_ptr<ChannelRtState> channelState, juce::String filePath,
               std::unique_ptr<juce::AudioFormatWriter> formatWriter, juce::TimeSliceThread& writerThread,
               const AudioEngine& audioEngine, double fileRate);

        /** Audio thread: queues the block whole, or counts it as dropped when the queue cannot take all of it. A block
            that the device delivered at another rate than the file's is left out and marks the track (rateChanged).
        */
        void write (const float* const* channels, int32_t numChannels, int32_t numSamples) noexcept override;

        const ChannelId channel;
        const std::shared_ptr<ChannelRtState> rt;
        const juce::String file;
        std::atomic<int64_t> samplesWritten { 0 };
        std::atomic<int32_t> droppedBlocks { 0 };   // also counts writes the file refused
        std::atomic<bool> rateChanged { false };    // a block came at another rate: the take must end
        std::unique_ptr<TakeWriter> writer;         // deleting it writes out the queue and closes the file

    private:
        const AudioEngine& engine;
        const double rate;                          // the rate in the file's header

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Track)
    };

    /** Starts the writer thread and the 30 Hz timer. */
    Recorder (AudioEngine& audioEngine, Mixer& consoleMixer);

    /** Closes the current take and stops the writer thread (5 s at most). */
    ~Recorder() override;

    /** The take state machine. */
    void timerCallback() override;

    /** Closes the current take: withdraws the sinks, waits two audio blocks, closes the files, keeps those that got
        audio and reports the take. A take that kept nothing removes what it created and says nothing. When the
        running device stalls through the wait, the audio thread may still be inside a write to a track: the files
        are closed all the same, but the tracks are kept (heldTracks) until it has played two more blocks or stopped.
    */
    void finishTake();

    /** Ids of the channels of any kind whose record arm is on, in the mixer's order. */
    std::vector<ChannelId> getArmedChannels() const;

    //==================================================================================================================
    std::function<void (const juce::String& text, bool isError)> onMessage;

    AudioEngine& engine;
    Mixer& mixer;

    int32_t format = wav;
    juce::File recordingsFolder;
    juce::File currentTakeFolder;
    juce::File lastTakeFolder;         // of the last take that kept a file
    juce::TimeSliceThread writerThread { "Mornaly recorder" };
    std::vector<std::unique_ptr<Track>> tracks;
    std::vector<std::unique_ptr<Track>> heldTracks;   // of ended takes, while the audio thread may be in one
    uint32_t heldSince = 0;                            // the engine's callback count when the last were withdrawn
    std::vector<ChannelId> takeChannels;
    double sampleRate = 48000.0;
    int32_t state = idle;
    bool warnedNoArmed = false;

    /** The local time that names take folders; replaceable for tests. */
    std::function<juce::Time()> clock = &juce::Time::getCurrentTime;

private:
    void prepareTake (bool play);
    void openTrack (const Mixer::Channel& channel, juce::AudioFormat& audioFormat, const juce::String& extension);
    void sendMessage (const juce::String& text, bool isError);
    bool deviceRateChanged() const;
    bool audioThreadIsDoneWithHeldTracks() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Recorder)
};

} // namespace mornaly
