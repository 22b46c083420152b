#include "Recorder.h"

#include <iterator>

namespace mornaly
{

namespace
{
    constexpr int timerHz = 30;
    constexpr int handshakeLimitMs = 500;
    constexpr int writerStopLimitMs = 5000;
    constexpr int streamBufferBytes = 16384;
    constexpr int bitsPerSample = 24;

    /*  A file directly inside `folder`. File::getChildFile would read a name that begins with "~" as a home folder
        and leave the folder, and a channel may well be called that.
    */
    juce::File childOf (const juce::File& folder, const juce::String& name)
    {
        return juce::File (folder.getFullPathName() + juce::File::getSeparatorString() + name);
    }

    /*  The first name inside `folder` that is free: base + extension, else the framework's numbering without
        brackets (Voce2, Voce3; "Voce 1" becomes "Voce 1_2"), or in brackets when the base ends in ")".
    */
    juce::File freeChild (const juce::File& folder, const juce::String& base, const juce::String& extension)
    {
        auto file = childOf (folder, base + extension);

        if (! file.exists())
            return file;

        auto prefix = base;
        auto number = 1;
        auto brackets = false;

        if (prefix.trim().endsWithChar (')'))
        {
            brackets = true;
            const auto open = prefix.lastIndexOfChar ('(');
            const auto close = prefix.lastIndexOfChar (')');

            if (open > 0 && close > open && prefix.substring (open + 1, close).containsOnly ("0123456789"))
            {
                number = prefix.substring (open + 1, close).getIntValue();
                prefix = prefix.substring (0, open);
            }
        }

        do
        {
            auto name = prefix;

            if (brackets)
                name << '(' << ++number << ')';
            else
                name << (juce::CharacterFunctions::isDigit (prefix.getLastCharacter()) ? "_" : "") << ++number;

            file = childOf (folder, name + extension);
        }
        while (file.exists());

        return file;
    }

    bool sameRate (double a, double b)
    {
        return std::abs (a - b) <= 1.0e-6 * std::max (std::abs (a), std::abs (b));
    }
}

//======================================================================================================================
Recorder::Track::Track (ChannelId channelId, std::shared_ptr<ChannelRtState> channelState, juce::String filePath,
                        std::unique_ptr<juce::AudioFormatWriter> formatWriter, juce::TimeSliceThread& writerThread,
                        const AudioEngine& audioEngine, double fileRate)
    : channel (channelId),
      rt (std::move (channelState)),
      file (std::move (filePath)),
      writer (std::make_unique<TakeWriter> (std::move (formatWriter), writerThread, queueSamples, droppedBlocks)),
      engine (audioEngine),
      rate (fileRate)
{
}

void Recorder::Track::write (const float* const* channels, int32_t numChannels, int32_t numSamples) noexcept
{
    if (writer == nullptr)
    {
        droppedBlocks.fetch_add (1, std::memory_order_relaxed);
        return;
    }

    if (numSamples <= 0)
        return;

    // The device restarted at another rate: audio at that rate would play back at the wrong speed and pitch from this
    // file, so none goes in, and the recorder's timer ends the take.
    if (! sameRate (engine.sampleRate, rate))
    {
        rateChanged.store (true, std::memory_order_relaxed);
        return;
    }

    if (! writer->push (channels, numChannels, numSamples))
    {
        droppedBlocks.fetch_add (1, std::memory_order_relaxed);
        return;
    }

    samplesWritten.fetch_add (numSamples, std::memory_order_relaxed);
}

//======================================================================================================================
Recorder::Recorder (AudioEngine& audioEngine, Mixer& consoleMixer)
    : engine (audioEngine),
      mixer (consoleMixer),
      recordingsFolder (juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                            .getChildFile ("Mornaly").getChildFile ("Recordings"))
{
    writerThread.startThread (juce::Thread::Priority::normal);
    startTimerHz (timerHz);
}

Recorder::~Recorder()
{
    stopTimer();
    finishTake();

    if (! heldTracks.empty() && ! engine.waitForTwoCallbacks (handshakeLimitMs) && engine.deviceRunning.load())
    {
        // The device still stalls inside a block. Their files are closed; the tracks themselves must outlive any
        // write the audio thread is still in, so they are left to the end of the process rather than freed under it.
        for (auto& track : heldTracks)
            track.release();
    }

    heldTracks.clear();
    writerThread.stopThread (writerStopLimitMs);
}

std::vector<ChannelId> Recorder::getArmedChannels() const
{
    std::vector<ChannelId> result;

    for (const auto& channel : mixer.channels)
        if (channel.rt->recordArm.load())
            result.push_back (channel.id);

    return result;
}

void Recorder::sendMessage (const juce::String& text, bool isError)
{
    if (onMessage)
        onMessage (text, isError);
}

//======================================================================================================================
bool Recorder::deviceRateChanged() const
{
    for (const auto& track : tracks)
        if (track->rateChanged.load (std::memory_order_relaxed))
            return true;

    const auto device = engine.getDeviceInfo();
    return device.open && device.sampleRate > 0.0 && ! sameRate (device.sampleRate, sampleRate);
}

bool Recorder::audioThreadIsDoneWithHeldTracks() const
{
    // A block under way when the sinks were withdrawn ends first, and the count moves only as a block ends.
    return engine.callbacksSince (heldSince) >= 2 || ! engine.deviceRunning.load();
}

void Recorder::timerCallback()
{
    if (! heldTracks.empty() && audioThreadIsDoneWithHeldTracks())
        heldTracks.clear();

    const auto record = engine.recordEnabled.load();
    const auto play = engine.playRequested.load();

    // Each file holds one rate: a take ends when the device changes its rate, keeping everything recorded so far, and
    // while record and play stay on the next ticks start a take at the new rate.
    if (state != idle && deviceRateChanged())
    {
        finishTake();
        return;
    }

    switch (state)
    {
        case rolling:
            if (! record || ! play)
                finishTake();
            break;

        case armed:
            if (! record)
                finishTake();
            else if (play)
                state = rolling;
            else if (getArmedChannels() != takeChannels)
                finishTake();   // the next tick prepares a take with the new set
            break;

        default:
            if (record)
                prepareTake (play);
            else
                warnedNoArmed = false;
            break;
    }
}

void Recorder::prepareTake (bool play)
{
    const auto armedChannels = getArmedChannels();

    if (armedChannels.empty())
    {
        if (play && ! warnedNoArmed)
        {
            sendMessage ("Inregistrarea este armata, dar niciun canal nu are butonul R apasat.", true);
            warnedNoArmed = true;
        }

        return;
    }

    const auto device = engine.getDeviceInfo();

    if (! device.open || ! (device.sampleRate > 0.0))
        return;

    sampleRate = device.sampleRate;

    // Takes are named to the second, so a take that starts in the same second as an earlier one gets a folder of
    // its own rather than sharing, and later cleaning up, the earlier take's folder.
    currentTakeFolder = freeChild (recordingsFolder, "Take " + clock().formatted ("%Y-%m-%d %H-%M-%S"), {});

    if (! currentTakeFolder.createDirectory())
    {
        sendMessage ("Nu pot crea folderul de inregistrare: " + currentTakeFolder.getFullPathName(), true);
        engine.recordEnabled = false;
        return;
    }

    juce::WavAudioFormat wavFormat;
    juce::FlacAudioFormat flacFormat;
    const auto useFlac = format == flac;
    auto& audioFormat = useFlac ? static_cast<juce::AudioFormat&> (flacFormat) : wavFormat;
    const juce::String extension (useFlac ? ".flac" : ".wav");

    for (const auto id : armedChannels)
        if (const auto* channel = mixer.findChannel (id))
            openTrack (*channel, audioFormat, extension);

    if (tracks.empty())
    {
        // Only a folder that holds nothing else goes: deleting a folder removes it only when it is empty.
        currentTakeFolder.deleteFile();
        engine.recordEnabled = false;
        return;
    }

    takeChannels = armedChannels;
    state = armed;
}

void Recorder::openTrack (const Mixer::Channel& channel, juce::AudioFormat& audioFormat, const juce::String& extension)
{
    auto base = juce::File::createLegalFileName (channel.name);

    if (base.isEmpty())
        base = "Canal";

    const auto file = freeChild (currentTakeFolder, base, extension);
    auto stream = std::make_unique<juce::FileOutputStream> (file, streamBufferBytes);

    if (stream->failedToOpen())
    {
        sendMessage ("Nu pot crea fisierul: " + file.getFullPathName(), true);
        return;
    }

    std::unique_ptr<juce::AudioFormatWriter> writer (audioFormat.createWriterFor (stream.get(), sampleRate,
                                                                                  TakeWriter::numChannels,
                                                                                  bitsPerSample, {}, 0));

    if (writer == nullptr)
    {
        sendMessage ("Formatul de inregistrare nu a putut fi initializat pentru " + file.getFileName(), true);
        stream.reset();
        file.deleteFile();
        return;
    }

    stream.release();   // the writer owns it now

    auto track = std::make_unique<Track> (channel.id, channel.rt, file.getFullPathName(), std::move (writer),
                                          writerThread, engine, sampleRate);
    channel.rt->recordSink.store (track.get(), std::memory_order_release);
    tracks.push_back (std::move (track));
}

//======================================================================================================================
void Recorder::finishTake()
{
    if (tracks.empty())
    {
        takeChannels.clear();
        state = idle;
        return;
    }

    for (auto& track : tracks)
        track->rt->recordSink.store (nullptr, std::memory_order_release);

    const auto withdrawnAt = engine.callbackCount.load();

    // The audio thread may still be inside a write it started before the sinks were withdrawn. When the device
    // stalls through the whole wait, it may be in one for longer: the take is closed regardless, so that its files
    // are complete on disk, but its tracks stay alive until the audio thread has moved on.
    const auto audioThreadDone = engine.waitForTwoCallbacks (handshakeLimitMs) || ! engine.deviceRunning.load();

    int64_t longest = 0;
    int32_t dropped = 0;
    int kept = 0;

    for (auto& track : tracks)
    {
        // Writing out the rest of the queue may itself fail, which counts too. A write still under way lands in
        // the queue, which stays with the track.
        track->writer->close();

        const auto written = track->samplesWritten.load();
        longest = juce::jmax (longest, written);
        dropped += track->droppedBlocks.load();

        if (written > 0)
            ++kept;
        else
            juce::File (track->file).deleteFile();
    }

    if (audioThreadDone)
    {
        tracks.clear();
    }
    else
    {
        heldSince = withdrawnAt;
        std::move (tracks.begin(), tracks.end(), std::back_inserter (heldTracks));
        tracks.clear();
    }

    takeChannels.clear();
    state = idle;

    if (kept == 0)
    {
        // Only a folder that holds nothing else goes: deleting a folder removes it only when it is empty.
        currentTakeFolder.deleteFile();
        return;
    }

    lastTakeFolder = currentTakeFolder;

    const auto seconds = sampleRate > 0.0 ? (double) longest / sampleRate : 0.0;
    auto text = "Inregistrat " + juce::String (kept) + (kept == 1 ? " fisier, " : " fisiere, ")
              + juce::String (seconds, 1) + " s, in " + currentTakeFolder.getFullPathName();

    if (dropped > 0)
        text << "  (ATENTIE: " << dropped << " blocuri pierdute, discul nu a tinut pasul)";

    sendMessage (text, dropped > 0);
}

} // namespace mornaly
