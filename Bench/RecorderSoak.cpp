// Recording soak: 32 armed channels at 48 kHz in 64-sample blocks, through the mixer's render plan and the engine's
// callback, faster than real time, once to WAV and once to FLAC. Prints the blocks dropped (the target is 0), the
// bytes written and the audio thread's time per block inside the tracks' write calls, one bench=record line per format.
//
// Options: --seconds N (seconds of audio, default 60), --speed N (times real time, default 8; 0 = as fast as it
// goes), --quick (10 seconds). Options meant for other benchmarks are ignored.

#include "AudioEngine/Recorder.h"
#include "Support/EngineHarness.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace
{
    using namespace mornaly;
    using Clock = std::chrono::steady_clock;

    constexpr int numChannels = 32;
    constexpr double rate = 48000.0;
    constexpr int blockSize = 64;
    // One second at 48 kHz, and 750 whole blocks of 64, so a block copied from the table never
    // runs past its end. The tones in makeSignals have whole-number frequencies, so they join up
    // where the table wraps.
    constexpr int tableLength = 48000;

    // Forwards to the recorder's track and adds the time the track took to the current block's total.
    class TimedSink final : public RecordSink
    {
    public:
        // Both references are borrowed: the track and the running total must outlive the sink.
        TimedSink (RecordSink& trackToTime, int64_t& blockTotal) : track (trackToTime), total (blockTotal) {}

        void write (const float* const* channels, int32_t count, int32_t numSamples) override
        {
            const auto start = Clock::now();
            track.write (channels, count, numSamples);
            // Adds instead of assigning, because the sinks of all 32 tracks share one total. It is
            // a plain integer, so the writes must come from the thread that runs the block loop.
            total += std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count();
        }

    private:
        RecordSink& track;
        int64_t& total;
    };

    // Figures of one take. Times are in nanoseconds; main divides them by 1000 to print
    // microseconds.
    struct Result
    {
        int32_t dropped = 0;
        int64_t bytes = 0;
        double wallSeconds = 0.0;
        double meanWriteNs = 0.0, p99WriteNs = 0.0, maxWriteNs = 0.0;
        double meanCallbackNs = 0.0;
        juce::String message;
    };

    // One input per channel: a tone of its own with some noise, so that FLAC has real work to do.
    std::vector<std::vector<float>> makeSignals()
    {
        std::vector<std::vector<float>> signals ((size_t) numChannels, std::vector<float> (tableLength));
        // The fixed seed gives every run the same noise, so results can be compared between runs.
        juce::Random random (1234);

        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < tableLength; ++i)
                signals[(size_t) c][(size_t) i] = 0.3f * (float) std::sin (2.0 * juce::MathConstants<double>::pi
                                                                           * (110.0 + 50.0 * c) * i / rate)
                                                  + 0.05f * (random.nextFloat() - 0.5f);

        return signals;
    }

    // Records one take in the given format and measures it. The recorder is stepped by hand
    // through timerCallback: once to arm, once after play is requested, and once to stop after the
    // last block.
    Result soak (AudioEngine& engine, Recorder& recorder, int32_t format, double seconds, double speed)
    {
        Result result;
        recorder.format = format;
        recorder.onMessage = [&result] (const juce::String& text, bool) { result.message = text; };

        engine.recordEnabled = true;
        recorder.timerCallback();

        // On this early return bytes is still 0, which main counts as a failure.
        if (recorder.state != Recorder::armed || (int) recorder.tracks.size() != numChannels)
        {
            result.message = "the take could not be prepared";
            return result;
        }

        int64_t blockWriteNs = 0;
        std::vector<std::unique_ptr<TimedSink>> sinks;

        for (auto& track : recorder.tracks)
        {
            // Each sink is allocated on its own, so the raw pointer given to the track stays valid
            // when the vector grows. The sinks go in before play is requested, so timing covers
            // the take from its first block.
            sinks.push_back (std::make_unique<TimedSink> (*track, blockWriteNs));
            track->rt->recordSink = sinks.back().get();
        }

        engine.playRequested = true;
        recorder.timerCallback();

        // Built on the first call and reused for the second format. It comes before the clock
        // starts, so the work is not counted in the wall time.
        static const auto signals = makeSignals();
        test::CallbackBuffers buffers (numChannels, 2, blockSize);
        // Rounded up to whole blocks: 60 s gives 60 * 48000 / 64 = 45000. Since main asks for at
        // least 1 s, there are at least 750, so the statistics below never divide by zero or read
        // an empty vector.
        const auto blocks = (int64_t) std::ceil (seconds * rate / blockSize);
        std::vector<int64_t> writeTimes;
        // Reserved up front so that push_back does not reallocate during the paced loop.
        writeTimes.reserve ((size_t) blocks);
        int64_t callbackNs = 0;
        const auto start = Clock::now();

        for (int64_t block = 0; block < blocks; ++block)
        {
            // Steps 0, 64, ... 47936 and returns to 0 at block 750.
            const auto offset = (size_t) ((block * blockSize) % tableLength);

            for (int c = 0; c < numChannels; ++c)
                std::copy_n (signals[(size_t) c].begin() + (std::ptrdiff_t) offset, blockSize,
                             buffers.inputs[(size_t) c].begin());

            // Cleared for each block, so the value pushed below is the sum of all tracks' writes
            // in that block alone.
            blockWriteNs = 0;
            const auto before = Clock::now();
            buffers.run (engine, blockSize);
            callbackNs += std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - before).count();
            writeTimes.push_back (blockWriteNs);

            // Keep to the asked speed, checking every 16 blocks.
            if (speed > 0.0 && block % 16 == 15)
            {
                // Due times count from the start, not from the last wake-up, so oversleeping does
                // not build up. At speed 8, 16 blocks are due every 2.67 ms; when the loop is
                // late, the sleep returns at once and it catches up.
                const auto due = start + std::chrono::duration<double> ((double) (block + 1) * blockSize / rate / speed);
                std::this_thread::sleep_until (std::chrono::time_point_cast<Clock::duration> (due));
            }
        }

        // Taken before the take is stopped, so finishing the files is not included.
        result.wallSeconds = std::chrono::duration<double> (Clock::now() - start).count();

        for (const auto& track : recorder.tracks)
            result.dropped += track->droppedBlocks.load();

        // Fetched before the stop, so the size count does not depend on what stopping does to the
        // recorder's field.
        const auto folder = recorder.currentTakeFolder;
        engine.playRequested = false;
        engine.recordEnabled = false;
        recorder.timerCallback();

        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*"))
            result.bytes += file.getSize();

        std::sort (writeTimes.begin(), writeTimes.end());
        int64_t sum = 0;

        for (auto t : writeTimes)
            sum += t;

        result.meanWriteNs = (double) sum / (double) writeTimes.size();
        // With 45000 sorted times this is index 44550; the index stays below the size for any
        // count.
        result.p99WriteNs = (double) writeTimes[(size_t) ((double) writeTimes.size() * 0.99)];
        result.maxWriteNs = (double) writeTimes.back();
        result.meanCallbackNs = (double) callbackNs / (double) blocks;
        return result;
    }
}

int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    // Returns the number after the named option, or the fallback when the name is absent or comes
    // last. Text that is not a number reads as 0, which the limits below turn into 1 second or
    // unpaced running.
    const auto option = [&args] (const char* name, double fallback)
    {
        const auto index = args.indexOf (name);
        return index >= 0 && index + 1 < args.size() ? args[index + 1].getDoubleValue() : fallback;
    };

    // --quick only changes the fallback, so an explicit --seconds wins over it.
    const auto seconds = juce::jmax (1.0, option ("--seconds", args.contains ("--quick") ? 10.0 : 60.0));
    const auto speed = juce::jmax (0.0, option ("--speed", 8.0));

    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("mornaly-recorder-soak-" + juce::String (juce::Time::currentTimeMillis()));

    int status = 0;

    {
        auto spec = test::FakeDeviceSpec::withBlocks (rate, blockSize);
        spec.inputNames.clear();

        for (int c = 0; c < numChannels; ++c)
            spec.inputNames.add ("In " + juce::String (c + 1));

        AudioEngine engine;
        engine.deviceManager.addAudioDeviceType (std::make_unique<test::FakeAudioDeviceType> (spec));
        engine.initialiseDevice();

        // This program plays the audio thread's part itself; the device only has to report itself open.
        if (auto* device = test::FakeAudioDeviceType::getLiveDevice())
            device->stop();

        // release() hands ownership of the plan to the engine's exchange.
        Mixer mixer ([&engine] (std::unique_ptr<RenderPlan> plan) { engine.planExchange.publish (plan.release()); });

        for (int c = 0; c < numChannels; ++c)
        {
            const auto id = mixer.addChannel (ChannelKind::Input, "Canal " + juce::String (c + 1));
            mixer.setInput (id, { InputSource::hardware, c, false });
            mixer.findChannel (id)->rt->recordArm = true;
        }

        // Declared after the engine and mixer it refers to, so it is destroyed before them.
        Recorder recorder (engine, mixer);
        recorder.stopTimer();
        recorder.recordingsFolder = folder;

        for (const auto format : { Recorder::wav, Recorder::flac })
        {
            const auto result = soak (engine, recorder, format, seconds, speed);
            // The speed printed is the one achieved, not the one asked for: 60 s of audio in 7.5 s
            // prints 8.0.
            std::printf ("bench=record format=%s channels=%d block=%d audio_s=%.0f speed=%.1f wall_s=%.2f "
                         "dropped_blocks=%d bytes=%lld write_mean_us=%.2f write_p99_us=%.2f write_max_us=%.2f "
                         "callback_mean_us=%.2f\n  %s\n",
                         format == Recorder::wav ? "WAV" : "FLAC", numChannels, blockSize, seconds,
                         result.wallSeconds > 0.0 ? seconds / result.wallSeconds : 0.0, result.wallSeconds,
                         result.dropped, (long long) result.bytes, result.meanWriteNs / 1000.0,
                         result.p99WriteNs / 1000.0, result.maxWriteNs / 1000.0, result.meanCallbackNs / 1000.0,
                         result.message.toRawUTF8());

            // One failed format sets the exit status, but the loop goes on so both lines are
            // printed.
            if (result.dropped > 0 || result.bytes == 0)
                status = 1;
        }
    }

    // Runs after the inner scope has destroyed the recorder, mixer and engine.
    folder.deleteRecursively();
    return status;
}
