/*
 * Drives a recorder tick by tick through a real mixer and engine on a fake device, then checks its
 * state, its messages and the files on disk. The test sets the record and play switches, calls the
 * recorder's timer callback itself and renders blocks whose samples follow from a running index,
 * so that a file can be compared with what was played. The usual order is a tick with record on to
 * prepare a take, a tick with play on to start it, some blocks, then a tick with a switch off to
 * close and report it.
 */
#include <gtest/gtest.h>

#include "AudioEngine/Recorder.h"
#include "Support/AudioThreadProbe.h"
#include "Support/MixerHarness.h"

#include <FLAC/stream_decoder.h>

#include <chrono>
#include <thread>

namespace mornaly
{
namespace
{
    using test::CallbackBuffers;
    using test::FakeDeviceEngine;
    using test::FakeDeviceSpec;

    constexpr double rate = 48000.0;
    // 60 * 48000 / 16384 = 175.78125. Because the divisor is a power of two, a whole sample
    // position turned into beats is exact in a double, and punch points do not round to a
    // neighbouring sample.
    constexpr double exactTempo = 175.78125;        // at 48 kHz a sample lasts exactly 2^-14 beat
    constexpr int64_t samplesPerBeat = 16384;
    constexpr int numInputs = 3;
    // The size of the fixture's buffers, so render() must not be asked for more. The longest block
    // used here is 3000.
    constexpr int maxBlock = 4096;

    // With a single rate in the list the tests know at which rate the device opens. The number of
    // names has to agree with numInputs, which sizes the callback buffers.
    FakeDeviceSpec recordingDevice (double sampleRate = rate)
    {
        FakeDeviceSpec spec;
        spec.inputNames = { "In 1", "In 2", "In 3" };
        spec.sampleRates = { sampleRate };
        return spec;
    }

    /*  The signal of device input `input` at sample g, in 24-bit units: even numbers up to 2^22, so that the sample
        and half of it are both exact 24-bit values and a file can be compared with the signal bit for bit.
    */
    int32_t signalUnits (int input, int64_t g)
    {
        // Mixes the sample index and the input number into scattered bits, so that neighbouring
        // samples and different inputs get unrelated values. A file that is shifted by one sample,
        // or that has its channels swapped, then differs almost everywhere. The arithmetic is
        // unsigned because it has to wrap.
        auto x = (uint64_t) g * 0x9e3779b97f4a7c15ull + (uint64_t) (input + 1) * 0xbf58476d1ce4e5b9ull;
        x ^= x >> 31;
        x *= 0x94d049bb133111ebull;
        x ^= x >> 29;
        // Keeps 22 bits (0 to 4194303), centres them (-2097152 to 2097151) and doubles them, which
        // gives even values from -4194304 to 4194302. That is at most half of the 24-bit full
        // scale.
        return ((int32_t) (x & 0x3fffff) - 0x200000) * 2;
    }

    // Exact for every value of signalUnits(): a float holds 24 significant bits, and dividing by
    // 2^23 changes just the exponent. 4194302, for example, survives the way to float and back
    // unchanged.
    float toFloat (int32_t units) { return (float) units / 8388608.0f; }

    struct Message
    {
        juce::String text;
        bool isError = false;
    };

    struct FileContents
    {
        // Stays false when the file cannot be opened. The sample vectors are then empty too, so a
        // test that checks their size alone also notices.
        bool readable = false;
        double sampleRate = 0.0;
        unsigned int bitsPerSample = 0;
        unsigned int numChannels = 0;
        std::vector<int32_t> left, right;   // 24-bit units
    };

    // JUCE 7.0.5's FLAC reader shifts negative samples left, which the sanitizer of the test build stops at, so FLAC
    // files are decoded with libFLAC itself.
    FileContents readFlac (const juce::File& file)
    {
        struct Decoding
        {
            // Called once per decoded frame. The buffers belong to the decoder and last only for
            // the call, so the samples are copied to the end of the vectors. The client pointer is
            // the one given to the init call in readFlac().
            static FLAC__StreamDecoderWriteStatus write (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                         const FLAC__int32* const buffer[], void* client)
            {
                auto& contents = *static_cast<FileContents*> (client);
                // Picks the source of the right side without a branch: a mono frame has last = 0
                // and min (1, 0) = 0 reads the left channel again, while a stereo frame has last =
                // 1 and reads channel 1.
                const auto last = frame->header.channels - 1;
                contents.left.insert (contents.left.end(), buffer[0], buffer[0] + frame->header.blocksize);
                contents.right.insert (contents.right.end(), buffer[juce::jmin (1u, last)],
                                       buffer[juce::jmin (1u, last)] + frame->header.blocksize);
                return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
            }

            static void metadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* data, void* client)
            {
                auto& contents = *static_cast<FileContents*> (client);

                // The data union is valid only for the member that matches the type, so the
                // stream_info fields are read for this block type alone.
                if (data->type == FLAC__METADATA_TYPE_STREAMINFO)
                {
                    contents.sampleRate = data->data.stream_info.sample_rate;
                    contents.bitsPerSample = data->data.stream_info.bits_per_sample;
                    contents.numChannels = data->data.stream_info.channels;
                }
            }

            static void error (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client)
            {
                static_cast<FileContents*> (client)->readable = false;
            }
        };

        FileContents contents;
        auto* decoder = FLAC__stream_decoder_new();
        // The && keeps the decoding from starting on a decoder that failed to open its file.
        // Finish and delete follow in both cases, so the decoder is freed either way.
        contents.readable = FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(),
                                                            &Decoding::write, &Decoding::metadata, &Decoding::error,
                                                            &contents) == FLAC__STREAM_DECODER_INIT_STATUS_OK
                            && FLAC__stream_decoder_process_until_end_of_stream (decoder);
        FLAC__stream_decoder_finish (decoder);
        FLAC__stream_decoder_delete (decoder);
        return contents;
    }

    // Chooses the decoder by file extension. Both ways return samples in the units of
    // signalUnits(), so a caller compares WAV and FLAC files with the same code.
    FileContents readBack (const juce::File& file)
    {
        if (file.hasFileExtension ("flac"))
            return readFlac (file);

        juce::WavAudioFormat wav;
        // The reader takes over the released stream. The true makes the format delete the stream
        // if no reader can be made, so it does not leak in that case either.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        FileContents contents;

        if (reader == nullptr)
            return contents;

        contents.readable = true;
        contents.sampleRate = reader->sampleRate;
        contents.bitsPerSample = reader->bitsPerSample;
        contents.numChannels = reader->numChannels;

        // The vectors get their full size before their data pointers are taken below, since a
        // later resize could move the samples elsewhere.
        const auto length = (size_t) reader->lengthInSamples;
        contents.left.resize (length);
        contents.right.resize (length);
        int* destination[] { contents.left.data(), contents.right.data() };
        // Two destination channels, starting at sample 0. A 24-bit sample of -2 arrives here as
        // -512, and the shift by 8 bits below brings it back to -2.
        reader->read (destination, 2, 0, (int) length, false);

        // The reader left-justifies integer samples in 32 bits.
        for (auto* channel : { &contents.left, &contents.right })
            for (auto& sample : *channel)
                sample >>= 8;

        return contents;
    }

    // Lists the folder itself, not its subfolders. A folder that does not exist gives an empty
    // list.
    juce::StringArray namesIn (const juce::File& folder)
    {
        juce::StringArray names;

        // No flag for skipping hidden entries is passed. The naming test needs that, because
        // "..Voce.flac" starts with a dot and counts as hidden on Unix.
        for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            names.add (entry.getFileName());

        // Case-sensitive order, which the expected lists have to follow: '.' comes before '2', so
        // "Voce.wav" stands before "Voce2.wav".
        names.sort (false);
        return names;
    }

    /*  Plays the engine's callback on a thread of its own, as a running device does: a 64-sample block about every
        millisecond, until destroyed.
    */
    class DeviceThread
    {
    public:
        explicit DeviceThread (AudioEngine& engine)
            : thread ([this, &engine]
              {
                  while (! stop.load())
                  {
                      buffers.run (engine, 64);
                      std::this_thread::sleep_for (std::chrono::milliseconds (1));
                  }
              })
        {
        }

        ~DeviceThread()
        {
            // The flag must be set before the join, or the loop would never end. The join must
            // come before the members go, because the loop still uses the buffers and the flag.
            stop = true;
            thread.join();
        }

    private:
        CallbackBuffers buffers { numInputs, 2, 64 };
        std::atomic<bool> stop { false };
        // Declared last on purpose: the thread starts running as soon as it is constructed, and by
        // then buffers and stop have to be initialised.
        std::thread thread;
    };

    /*  A mixer, an engine on a fake device and the recorder, wired as the application wires them. Unless the test
        asks for a running device, the device is stopped after opening: it still reports itself open with its rate,
        the test plays the audio thread's part by calling the engine's callback itself, and a take's end does not
        wait for blocks that the test would have to run at the same time.
    */
    struct RecorderFixture
    {
        explicit RecorderFixture (FakeDeviceSpec spec = recordingDevice(), bool deviceRuns = false)
            : devices (std::move (spec))
        {
            // EXPECT rather than ASSERT, because ASSERT returns from the function on failure and a
            // constructor does not allow that. The code below therefore still has to cope with a
            // missing device.
            EXPECT_EQ (devices.initialise(), "");

            if (! deviceRuns && devices.device() != nullptr)
                devices.device()->stop();

            // Makes one beat exactly samplesPerBeat samples at 48 kHz, which the tests with a
            // count-in or punch points calculate with.
            engine().tempo = exactTempo;
            recorder.onMessage = [this] (const juce::String& text, bool isError) { messages.push_back ({ text, isError }); };
            // The recorder reads the time from the fixture's fixed value, so take names can be
            // predicted.
            recorder.clock = [this] { return now; };
        }

        ~RecorderFixture()
        {
            // With the device stopped, neither the recorder nor the engine waits for blocks on the way out.
            if (auto* device = devices.device())
                device->stop();
        }

        AudioEngine& engine() { return devices.engine; }

        ChannelId addChannel (const juce::String& name, InputSource input, bool arm = true)
        {
            const auto id = mixer.addChannel (ChannelKind::Input, name);
            // The name is written onto the channel once more after adding it. A test thus gets
            // exactly the text it asked for, even if it is empty or already used by another
            // channel, as the naming cases need.
            mixer.findChannel (id)->name = name;
            EXPECT_TRUE (mixer.setInput (id, input));
            mixer.findChannel (id)->rt->recordArm = arm;
            return id;
        }

        void arm (ChannelId id, bool on = true) { mixer.findChannel (id)->rt->recordArm = on; }

        void setSwitches (bool record, bool play)
        {
            engine().recordEnabled = record;
            engine().playRequested = play;
        }

        // Runs the recorder's timer callback directly on the test's thread, so a state changes
        // exactly where the test asks for it and no message loop is needed.
        void tick() { recorder.timerCallback(); }

        /** One callback of n samples with the known signal on every input. */
        void render (int n)
        {
            // The signal depends on the absolute position, not on the position inside the block.
            // Sample i of this block has index rendered + i, so the same stream results whatever
            // block sizes a test chooses.
            for (int input = 0; input < numInputs; ++input)
                for (int i = 0; i < n; ++i)
                    buffers.inputs[(size_t) input][(size_t) i] = toFloat (signalUnits (input, rendered + i));

            buffers.run (engine(), n);
            // Advanced only after the block has been played, so during render() it is the index of
            // the block's first sample. It counts every rendered sample, including those of a
            // count-in or between takes.
            rendered += n;
        }

        void renderSamples (int64_t total, int blockSize)
        {
            // The last block is cut to what is left: 163840 samples in blocks of 300 are 546 full
            // blocks and one of 40.
            for (int64_t done = 0; done < total; done += blockSize)
                render ((int) juce::jmin ((int64_t) blockSize, total - done));
        }

        // Sorted by path, so a take with the plain name comes before the "_2" take of the same
        // second and the index follows the order of recording.
        juce::Array<juce::File> takeFolders() const
        {
            auto folders = recorder.recordingsFolder.findChildFiles (juce::File::findDirectories, false, "Take *");
            folders.sort();
            return folders;
        }

        // Builds the folder name from the same clock value that the recorder gets. The suffix is
        // for takes that find the plain name in use.
        juce::String takeName (const juce::String& suffix = {}) const
        {
            return "Take " + now.formatted ("%Y-%m-%d %H-%M-%S") + suffix;
        }

        // The order of these members matters. Mixer and recorder both refer to the engine in
        // devices, so it has to be constructed before them and destroyed after them. Members
        // declared after the recorder are gone when its destructor runs.
        FakeDeviceEngine devices;
        // Each new render plan goes straight to the engine. The release() gives up the
        // unique_ptr's ownership, so the plan is not deleted at the end of the lambda.
        Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan) { devices.engine.planExchange.publish (plan.release()); } };
        Recorder recorder { devices.engine, mixer };
        CallbackBuffers buffers { numInputs, 2, maxBlock };
        int64_t rendered = 0;
        std::vector<Message> messages;
        // JUCE counts months from 0, so the 2 is March. The last argument makes it local time. As
        // nothing moves this clock, all takes of a test fall into the same second.
        juce::Time now { 2024, 2, 5, 14, 7, 9, 0, true };
    };

    // The message that reports a finished take, with the singular for one file. The seconds are
    // passed as text so that a test states the rounded value it expects instead of repeating the
    // recorder's formatting.
    juce::String closingText (int files, const juce::String& seconds, const juce::File& folder)
    {
        return "Inregistrat " + juce::String (files) + (files == 1 ? " fisier, " : " fisiere, ") + seconds
             + " s, in " + folder.getFullPathName();
    }
}

//======================================================================================================================
// What lands in the files, through the real mixer, render plan and engine callback.

struct BitExactCase
{
    const char* name;
    int32_t format;
    int blockSize;
    bool punch;
};

// GoogleTest finds this overload by the argument's namespace and prints the case's name in failure
// messages instead of its raw bytes.
void PrintTo (const BitExactCase& c, std::ostream* os) { *os << c.name; }

class RecorderBitExact : public testing::TestWithParam<BitExactCase> {};

// Two channels are armed and one is not, so two tracks and two files are expected. The fader is
// covered by setting one channel to half gain and leaving the other alone, and the routing by one
// stereo and one mono input.
TEST_P (RecorderBitExact, FilesHoldThePostFaderSignalInsideTheRecordWindowAndNothingOfTheCountIn)
{
    const auto param = GetParam();
    RecorderFixture fixture;
    auto& engine = fixture.engine();

    const auto voice = fixture.addChannel ("Voce", test::stereoInput (0));
    fixture.addChannel ("Chitara", test::monoInput (2));
    fixture.addChannel ("Bas", test::monoInput (1), false);
    fixture.mixer.findChannel (voice)->rt->gain = 0.5f;

    // One bar of count-in (4 beats); the punch points fall inside blocks, away from the count-in's end.
    const auto countIn = 4 * samplesPerBeat;
    // The count-in lasts 65536 samples, so in the device's stream the punch points lie at 90149
    // and 135537. With blocks of 300 they fall on offsets 149 and 237 of their blocks, which makes
    // the recorder cut inside a block at both ends.
    const auto punchIn = 24613, punchOut = 70001;
    const auto rolling = 6 * samplesPerBeat;
    engine.countInBars = 1;
    engine.punchEnabled = param.punch;
    engine.punchIn = (double) punchIn / (double) samplesPerBeat;
    engine.punchOut = (double) punchOut / (double) samplesPerBeat;
    fixture.recorder.format = param.format;

    // Record alone prepares the take and play starts it in the next tick. Blocks may follow only
    // after that, or the first samples would be played before the take rolls.
    fixture.setSwitches (true, false);
    fixture.tick();
    ASSERT_EQ (fixture.recorder.state, Recorder::armed);
    ASSERT_EQ (fixture.recorder.tracks.size(), 2u);

    fixture.setSwitches (true, true);
    fixture.tick();
    ASSERT_EQ (fixture.recorder.state, Recorder::rolling);

    // Count-in and six beats in one run: 65536 + 98304 = 163840 samples. The punch-out at rolling
    // sample 70001 is passed well before the end, so the end of the file is set by the punch
    // window and not by the stop.
    fixture.renderSamples (countIn + rolling, param.blockSize);

    fixture.setSwitches (true, false);
    fixture.tick();
    EXPECT_EQ (fixture.recorder.state, Recorder::idle);
    EXPECT_TRUE (fixture.recorder.tracks.empty());

    // The window is half open: the sample at punchIn is in the file and the one at punchOut is
    // not. With punch the length is 70001 - 24613 = 45388 samples, reported as 0.9 s; without it,
    // it is 98304 samples, reported as 2.0 s.
    const auto from = param.punch ? (int64_t) punchIn : 0;
    const auto to = param.punch ? (int64_t) punchOut : rolling;
    const auto folder = fixture.recorder.recordingsFolder.getChildFile (fixture.takeName());
    const juce::String extension (param.format == Recorder::flac ? ".flac" : ".wav");

    EXPECT_EQ (namesIn (folder), juce::StringArray ("Chitara" + extension, "Voce" + extension));
    EXPECT_EQ (fixture.recorder.lastTakeFolder, folder);

    ASSERT_EQ (fixture.messages.size(), 1u);
    EXPECT_EQ (fixture.messages[0].text,
               closingText (2, juce::String ((double) (to - from) / rate, 1), folder));
    EXPECT_FALSE (fixture.messages[0].isError);

    struct Expected { const char* file; int leftInput, rightInput, divisor; };

    // The stereo channel takes inputs 0 and 1 and is divided by 2 because of its gain of 0.5. The
    // mono channel has input 2 on both sides at full level.
    for (const auto& expected : { Expected { "Voce", 0, 1, 2 }, Expected { "Chitara", 2, 2, 1 } })
    {
        SCOPED_TRACE (expected.file);
        const auto contents = readBack (folder.getChildFile (expected.file + extension));
        ASSERT_TRUE (contents.readable);
        EXPECT_EQ (contents.sampleRate, rate);
        EXPECT_EQ (contents.bitsPerSample, 24u);
        EXPECT_EQ (contents.numChannels, 2u);
        ASSERT_EQ ((int64_t) contents.left.size(), to - from);

        // Differences are counted and reported once with the first position. An assertion on each
        // sample would print thousands of lines when a file is shifted.
        int64_t mismatches = 0, firstMismatch = -1;

        for (auto r = from; r < to; ++r)
        {
            const auto g = countIn + r;   // the device sample of rolling sample r
            const auto i = (size_t) (r - from);

            if (contents.left[i] != signalUnits (expected.leftInput, g) / expected.divisor
                || contents.right[i] != signalUnits (expected.rightInput, g) / expected.divisor)
            {
                if (mismatches++ == 0)
                    firstMismatch = r;
            }
        }

        EXPECT_EQ (mismatches, 0) << "first at rolling sample " << firstMismatch;
    }
}

// The last argument makes the case's name part of the test's name, which may contain only letters,
// digits and underscores. The names of the cases have to keep to that.
INSTANTIATE_TEST_SUITE_P (Formats, RecorderBitExact, testing::Values (
    BitExactCase { "WavPunch", Recorder::wav, 300, true },
    BitExactCase { "FlacPunch", Recorder::flac, 300, true },
    BitExactCase { "WavLongBlocks", Recorder::wav, 3000, false },    // blocks above 2048 reach the sink in parts
    BitExactCase { "FlacLongBlocks", Recorder::flac, 3000, false }),
    [] (const testing::TestParamInfo<BitExactCase>& caseInfo) { return std::string (caseInfo.param.name); });

//======================================================================================================================
// The take state machine.

TEST (RecorderStates, FollowTheRecordAndPlaySwitchesTickByTick)
{
    RecorderFixture fixture;
    fixture.addChannel ("Voce", test::stereoInput (0));

    // One row is one tick: the switches are set, the timer runs once, then the blocks are rendered
    // and the expected values are compared. The message and folder counts are totals at that
    // point, not changes since the previous row.
    struct Step
    {
        bool record, play;
        int renderBlocks;       // 256-sample blocks rendered after the tick
        int32_t state;
        size_t tracks, folders, messages;
    };

    // The rows depend on each other, since the fixture lives through all of them. The folder count
    // goes to 2 and back to 1 because the first take has audio and keeps its folder, while the
    // takes prepared after it stay empty and are removed.
    const Step steps[] {
        { false, false, 0, Recorder::idle,    0, 0, 0 },
        { false, true,  1, Recorder::idle,    0, 0, 0 },   // play without record: no take
        { true,  true,  0, Recorder::armed,   1, 1, 0 },   // a take is prepared even while playing
        { true,  true,  2, Recorder::rolling, 1, 1, 0 },
        { true,  false, 0, Recorder::idle,    0, 1, 1 },   // stop: the take closes and is reported
        { true,  false, 0, Recorder::armed,   1, 2, 1 },   // record still on: the next take is prepared at once
        { false, false, 0, Recorder::idle,    0, 1, 1 },   // record off: the empty take leaves nothing behind
        { true,  false, 0, Recorder::armed,   1, 2, 1 },
        { true,  true,  0, Recorder::rolling, 1, 2, 1 },
        { false, true,  0, Recorder::idle,    0, 1, 1 },   // record off while rolling ends the take; it wrote nothing
        { false, true,  1, Recorder::idle,    0, 1, 1 },
    };

    for (size_t i = 0; i < std::size (steps); ++i)
    {
        const auto& step = steps[i];
        SCOPED_TRACE ("step " + std::to_string (i));

        fixture.setSwitches (step.record, step.play);
        fixture.tick();

        for (int b = 0; b < step.renderBlocks; ++b)
            fixture.render (256);

        EXPECT_EQ (fixture.recorder.state, step.state);
        EXPECT_EQ (fixture.recorder.tracks.size(), step.tracks);
        EXPECT_EQ ((size_t) fixture.takeFolders().size(), step.folders);
        EXPECT_EQ (fixture.messages.size(), step.messages);
    }

    // At most two blocks of 256 samples were recorded, about 0.01 s, so the text says "0.0"
    // although the file is kept. A take counts as empty by its samples and not by the rounded
    // time.
    ASSERT_EQ (fixture.messages.size(), 1u);
    EXPECT_EQ (fixture.messages[0].text,
               closingText (1, "0.0", fixture.recorder.recordingsFolder.getChildFile (fixture.takeName())));
    EXPECT_EQ (fixture.recorder.lastTakeFolder, fixture.recorder.recordingsFolder.getChildFile (fixture.takeName()));
}

// The warning needs record and play together and comes once, however many ticks follow. Switching
// record off and on again makes it due a second time.
TEST (RecorderStates, WithoutAnArmedChannelRecordAndPlayWarnOncePerSwitchOn)
{
    RecorderFixture fixture;
    fixture.addChannel ("Voce", test::stereoInput (0), false);
    const juce::String warning ("Inregistrarea este armata, dar niciun canal nu are butonul R apasat.");

    fixture.setSwitches (true, false);
    fixture.tick();
    EXPECT_TRUE (fixture.messages.empty());     // record alone says nothing yet

    fixture.setSwitches (true, true);

    // Several ticks with unchanged switches, as the timer would produce them. A warning that came
    // with each tick would give five messages here.
    for (int i = 0; i < 5; ++i)
        fixture.tick();

    ASSERT_EQ (fixture.messages.size(), 1u);
    EXPECT_EQ (fixture.messages[0].text, warning);
    EXPECT_TRUE (fixture.messages[0].isError);

    fixture.setSwitches (false, true);
    fixture.tick();
    fixture.setSwitches (true, true);
    fixture.tick();
    fixture.tick();

    ASSERT_EQ (fixture.messages.size(), 2u);
    EXPECT_EQ (fixture.messages[1].text, warning);
    EXPECT_EQ (fixture.recorder.state, Recorder::idle);
    EXPECT_TRUE (fixture.takeFolders().isEmpty());
    EXPECT_FALSE (fixture.recorder.recordingsFolder.exists());   // not created until a take needs it
}

// Follows the set of armed channels through a take. Before play a change costs one tick to close
// the prepared take and one to prepare the next; during play the set stays as it was at the start.
TEST (RecorderStates, ArmingAnotherChannelRepreparesWhileArmedButWaitsWhileRolling)
{
    RecorderFixture fixture;
    const auto voice = fixture.addChannel ("Voce", test::stereoInput (0));
    const auto guitar = fixture.addChannel ("Chitara", test::monoInput (2), false);
    // One folder name serves the whole test: the first prepared take is removed before the second
    // is made, so the plain name is free again and no suffix is needed.
    const auto folder = fixture.recorder.recordingsFolder.getChildFile (fixture.takeName());

    fixture.setSwitches (true, false);
    fixture.tick();
    EXPECT_EQ (namesIn (folder), juce::StringArray ("Voce.wav"));

    // Armed, not playing: the prepared take closes (its empty file goes) and the next tick prepares both channels.
    fixture.arm (guitar);
    fixture.tick();
    EXPECT_EQ (fixture.recorder.state, Recorder::idle);
    EXPECT_FALSE (folder.exists());

    fixture.tick();
    EXPECT_EQ (fixture.recorder.state, Recorder::armed);
    EXPECT_EQ (fixture.recorder.takeChannels, (std::vector<ChannelId> { voice, guitar }));
    EXPECT_EQ (namesIn (folder), juce::StringArray ("Chitara.wav", "Voce.wav"));

    // Rolling: arm changes wait for the end of the take.
    fixture.setSwitches (true, true);
    fixture.tick();
    fixture.render (512);
    // Both channels are disarmed in the middle of the take, and still two files are reported at
    // its end.
    fixture.arm (guitar, false);
    fixture.arm (voice, false);
    fixture.tick();
    EXPECT_EQ (fixture.recorder.state, Recorder::rolling);
    EXPECT_EQ (fixture.recorder.tracks.size(), 2u);
    EXPECT_EQ (fixture.messages.size(), 0u);

    fixture.setSwitches (true, false);
    fixture.tick();
    ASSERT_EQ (fixture.messages.size(), 1u);
    EXPECT_EQ (fixture.messages[0].text, closingText (2, "0.0", folder));
    // The audio thread finds a track through this pointer, so it has to be null once the take is
    // closed and its track is no longer in use.
    EXPECT_EQ (fixture.mixer.findChannel (voice)->rt->recordSink.load(), nullptr);
    EXPECT_EQ (fixture.mixer.findChannel (guitar)->rt->recordSink.load(), nullptr);

    // Nothing is armed any more, so record stays on without preparing a take.
    fixture.tick();
    EXPECT_EQ (fixture.recorder.state, Recorder::idle);
}

TEST (RecorderStates, ATakeThatEndsDuringTheCountInLeavesNoFolderAndNoMessage)
{
    RecorderFixture fixture;
    fixture.addChannel ("Voce", test::stereoInput (0));
    fixture.engine().countInBars = 1;

    fixture.setSwitches (true, true);
    fixture.tick();
    fixture.tick();
    ASSERT_EQ (fixture.recorder.state, Recorder::rolling);

    // Three of the four count-in beats, 49152 of 65536 samples. The take is rolling all that time
    // but must not have written a sample, which makes it an empty take when it ends.
    fixture.renderSamples (3 * samplesPerBeat, 1000);
    EXPECT_GT (fixture.engine().countInRemaining.load(), 0.0);
    EXPECT_EQ (fixture.recorder.tracks[0]->samplesWritten.load(), 0);

    fixture.setSwitches (false, false);
    fixture.tick();
    EXPECT_EQ (fixture.recorder.state, Recorder::idle);
    EXPECT_TRUE (fixture.takeFolders().isEmpty());
    EXPECT_TRUE (fixture.messages.empty());
    EXPECT_EQ (fixture.recorder.lastTakeFolder, juce::File());
}

// A closed device is treated as waiting and not as a failure: nothing is reported, and record
// stays on so that the take is prepared by itself once the device is back.
TEST (RecorderStates, ADeviceThatIsClosedLeavesTheRecorderIdleUntilItOpens)
{
    RecorderFixture fixture;
    fixture.addChannel ("Voce", test::stereoInput (0));
    fixture.engine().deviceManager.closeAudioDevice();

    fixture.setSwitches (true, true);
    fixture.tick();
    fixture.tick();
    EXPECT_EQ (fixture.recorder.state, Recorder::idle);
    EXPECT_TRUE (fixture.engine().recordEnabled.load());
    EXPECT_TRUE (fixture.messages.empty());

    fixture.engine().deviceManager.restartLastAudioDevice();
    ASSERT_TRUE (fixture.engine().getDeviceInfo().open);
    // Reopening starts the device again, so it has to be stopped as the fixture did. Otherwise the
    // end of a take would wait for blocks that nobody plays.
    fixture.devices.device()->stop();

    fixture.tick();
    EXPECT_EQ (fixture.recorder.state, Recorder::armed);
    EXPECT_EQ (fixture.recorder.sampleRate, rate);
}

// The two takes have to stay apart: a file has one sample rate, so samples that arrive at the new
// rate must not be added to the file of the old one.
TEST (RecorderStates, ADeviceRateChangeDuringATakeEndsItAndTheNextTakeRecordsAtTheNewRate)
{
    auto spec = recordingDevice();
    spec.sampleRates.add (44100.0);
    RecorderFixture fixture (spec);
    auto& devices = fixture.engine().deviceManager;
    fixture.addChannel ("Voce", test::stereoInput (0));

    // A failed ASSERT in here leaves only the lambda and not the test, and it compiles because the
    // lambda returns nothing.
    const auto setRate = [&] (double newRate)
    {
        auto setup = devices.getAudioDeviceSetup();
        setup.sampleRate = newRate;
        ASSERT_EQ (devices.setAudioDeviceSetup (setup, true), "");
        ASSERT_EQ (fixture.engine().getDeviceInfo().sampleRate, newRate);
        fixture.devices.device()->stop();   // the test plays the audio thread's part itself
    };

    // The device offers two rates, so the first one is chosen explicitly before the take starts.
    setRate (rate);
    fixture.setSwitches (true, true);
    fixture.tick();
    fixture.tick();
    ASSERT_EQ (fixture.recorder.state, Recorder::rolling);
    fixture.renderSamples (3000, 300);

    // The device comes back at another rate while the take runs, and blocks arrive at that rate before the recorder's
    // timer looks again.
    setRate (44100.0);
    // These 1500 samples reach the engine while the recorder still believes its take is rolling.
    // They must end up in neither file, so the first one has to stay at 3000 samples.
    fixture.renderSamples (1500, 300);
    fixture.tick();
    EXPECT_EQ (fixture.recorder.state, Recorder::idle);

    // Record and play are still on: the next ticks start a take at the new rate.
    fixture.tick();
    fixture.tick();
    ASSERT_EQ (fixture.recorder.state, Recorder::rolling);
    EXPECT_EQ (fixture.recorder.sampleRate, 44100.0);
    // The second take starts at signal index 4500: 3000 samples of the first take and 1500 in
    // between. Its file is compared from that index on.
    const auto secondStart = fixture.rendered;
    fixture.renderSamples (2000, 300);
    fixture.setSwitches (false, false);
    fixture.tick();

    const auto folders = fixture.takeFolders();
    ASSERT_EQ (folders.size(), 2);
    ASSERT_EQ (fixture.messages.size(), 2u);
    // 3000 / 48000 is 0.0625 s and is shown as 0.1, while 2000 / 44100 is about 0.045 s and is
    // shown as 0.0.
    EXPECT_EQ (fixture.messages[0].text, closingText (1, "0.1", folders[0]));
    EXPECT_EQ (fixture.messages[1].text, closingText (1, "0.0", folders[1]));

    struct Expected { double rate; int64_t from, to; };
    const Expected expected[] { { rate, 0, 3000 }, { 44100.0, secondStart, secondStart + 2000 } };

    for (int take = 0; take < 2; ++take)
    {
        SCOPED_TRACE ("take " + std::to_string (take + 1));
        const auto& e = expected[take];
        const auto contents = readBack (folders[take].getChildFile ("Voce.wav"));
        ASSERT_TRUE (contents.readable);
        EXPECT_EQ (contents.sampleRate, e.rate);
        ASSERT_EQ ((int64_t) contents.left.size(), e.to - e.from);

        int64_t mismatches = 0;

        for (auto g = e.from; g < e.to; ++g)
            if (contents.left[(size_t) (g - e.from)] != signalUnits (0, g)
                || contents.right[(size_t) (g - e.from)] != signalUnits (1, g))
                ++mismatches;

        EXPECT_EQ (mismatches, 0);
    }
}

//======================================================================================================================
// Files and folders.

/*  Plain C++ containers only: GoogleTest keeps its parameters until after JUCE's leak counters have gone at exit, so a
    JUCE class with a leak detector in here (a StringArray) is reported as leaked by every run of the program.
*/
struct NamingCase
{
    const char* name;
    int32_t format;
    std::vector<juce::String> channelNames;
    std::vector<juce::String> files;
};

void PrintTo (const NamingCase& c, std::ostream* os) { *os << c.name; }

class RecorderNaming : public testing::TestWithParam<NamingCase> {};

// The files are created when the take is prepared, so their names can be checked without playing
// anything. The expected names in each case have to be listed in the order that namesIn() sorts
// them.
TEST_P (RecorderNaming, FilesAreNamedAfterTheirChannelsInsideTheTakeFolder)
{
    const auto& param = GetParam();
    RecorderFixture fixture;
    fixture.recorder.format = param.format;

    for (const auto& name : param.channelNames)
        fixture.addChannel (name, test::stereoInput (0));

    fixture.setSwitches (true, false);
    fixture.tick();
    ASSERT_EQ (fixture.recorder.state, Recorder::armed);

    const auto folder = fixture.recorder.recordingsFolder.getChildFile (fixture.takeName());
    EXPECT_EQ (fixture.recorder.currentTakeFolder, folder);
    EXPECT_EQ (namesIn (folder), juce::StringArray (param.files.data(), (int) param.files.size()));
    EXPECT_TRUE (fixture.messages.empty());

    // Checks the full path of each track, as a name with a slash or a tilde could otherwise place
    // its file outside the take's folder.
    for (const auto& track : fixture.recorder.tracks)
        EXPECT_EQ (juce::File (track->file).getParentDirectory(), folder) << track->file;

    // Files that got no audio go, and with them the folder.
    fixture.setSwitches (false, false);
    fixture.tick();
    EXPECT_FALSE (folder.exists());
    EXPECT_TRUE (fixture.messages.empty());
}

// A repeated name gets a number. After a digit it is set off with an underscore, as "Voce 12"
// would read as another channel, and a number already in brackets is counted up. Characters that a
// file name cannot have are dropped, and a name with nothing left becomes "Canal". The tilde cases
// are there because JUCE on Unix takes a path that begins with "~" as absolute.
INSTANTIATE_TEST_SUITE_P (Names, RecorderNaming, testing::Values (
    NamingCase { "SameName", Recorder::wav, { "Voce", "Voce", "Voce" }, { "Voce.wav", "Voce2.wav", "Voce3.wav" } },
    NamingCase { "EndsInDigit", Recorder::wav, { "Voce 1", "Voce 1" }, { "Voce 1.wav", "Voce 1_2.wav" } },
    NamingCase { "EndsInBracket", Recorder::flac, { "Solo (1)", "Solo (1)" }, { "Solo (1).flac", "Solo (2).flac" } },
    NamingCase { "Unusable", Recorder::wav, { "???", "<>|", "" }, { "Canal.wav", "Canal2.wav", "Canal3.wav" } },
    NamingCase { "Slashes", Recorder::flac, { "../Voce", "a/b" }, { "..Voce.flac", "ab.flac" } },
    NamingCase { "Tilde", Recorder::wav, { "~", "~root" }, { "~.wav", "~root.wav" } }),
    [] (const testing::TestParamInfo<NamingCase>& caseInfo) { return std::string (caseInfo.param.name); });

// The fixture's clock stands still, so all three takes want the same folder name. The second and
// third have to get a suffix instead of writing into a folder that is in use.
TEST (RecorderFolders, TwoTakesInTheSameSecondNeverLoseAFile)
{
    RecorderFixture fixture;
    fixture.addChannel ("Voce", test::stereoInput (0));
    const auto first = fixture.recorder.recordingsFolder.getChildFile (fixture.takeName());
    const auto second = fixture.recorder.recordingsFolder.getChildFile (fixture.takeName ("_2"));
    const auto third = fixture.recorder.recordingsFolder.getChildFile (fixture.takeName ("_3"));

    // A short take, then stop: with record still on the next take is prepared within the same second.
    fixture.setSwitches (true, true);
    fixture.tick();
    fixture.tick();
    fixture.renderSamples (4800, 2400);
    fixture.setSwitches (true, false);
    fixture.tick();
    fixture.tick();

    ASSERT_EQ (fixture.messages.size(), 1u);
    EXPECT_EQ (fixture.messages[0].text, closingText (1, "0.1", first));
    EXPECT_EQ (fixture.recorder.currentTakeFolder, second);
    EXPECT_EQ (namesIn (second), juce::StringArray ("Voce.wav"));

    // A second take with audio in the same second, then a third that records nothing.
    fixture.setSwitches (true, true);
    // One tick is enough here, because the take was already prepared by the tick after the stop.
    fixture.tick();
    fixture.render (2400);
    fixture.setSwitches (true, false);
    fixture.tick();
    fixture.tick();
    EXPECT_EQ (fixture.recorder.currentTakeFolder, third);
    fixture.setSwitches (false, false);
    fixture.tick();

    // 2400 samples are 0.05 s, which rounds up to 0.1. The third take got no audio, so there is no
    // third message and lastTakeFolder still names the second.
    ASSERT_EQ (fixture.messages.size(), 2u);
    EXPECT_EQ (fixture.messages[1].text, closingText (1, "0.1", second));
    EXPECT_EQ (fixture.recorder.lastTakeFolder, second);
    EXPECT_FALSE (third.exists());

    ASSERT_EQ (fixture.takeFolders(), juce::Array<juce::File> ({ first, second }));
    EXPECT_EQ (readBack (first.getChildFile ("Voce.wav")).left.size(), 4800u);
    EXPECT_EQ (readBack (second.getChildFile ("Voce.wav")).left.size(), 2400u);
}

// Cleaning up goes file by file: the recorder removes the files it made, and the folder goes only
// if nothing else is in it.
TEST (RecorderFolders, AnEmptyTakeRemovesOnlyWhatItCreated)
{
    RecorderFixture fixture;
    fixture.addChannel ("Voce", test::stereoInput (0));

    fixture.setSwitches (true, false);
    fixture.tick();
    const auto folder = fixture.recorder.currentTakeFolder;
    ASSERT_TRUE (folder.getChildFile ("Voce.wav").existsAsFile());

    // Someone else's file arrives in the take's folder while it waits for play.
    ASSERT_TRUE (folder.getChildFile ("note.txt").replaceWithText ("strofa 2"));

    fixture.setSwitches (false, false);
    fixture.tick();
    EXPECT_EQ (namesIn (folder), juce::StringArray ("note.txt"));
    EXPECT_TRUE (fixture.messages.empty());
}

//======================================================================================================================
// Failures.

TEST (RecorderFailures, AFolderThatCannotBeCreatedSwitchesRecordOff)
{
    RecorderFixture fixture;
    fixture.addChannel ("Voce", test::stereoInput (0));

    // A plain file stands where the recordings folder's parent should be, so creating the folder
    // fails whatever rights the user has.
    const auto blocker = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("blocker");
    ASSERT_TRUE (blocker.replaceWithText ("a file, not a folder"));
    fixture.recorder.recordingsFolder = blocker.getChildFile ("Recordings");

    fixture.setSwitches (true, true);
    fixture.tick();

    ASSERT_EQ (fixture.messages.size(), 1u);
    EXPECT_EQ (fixture.messages[0].text, "Nu pot crea folderul de inregistrare: "
                                             + blocker.getFullPathName() + "/Recordings/" + fixture.takeName());
    EXPECT_TRUE (fixture.messages[0].isError);
    // Record has to go off after this failure. With it left on, the next tick would try again and
    // report the same error, and the tick below checks that this does not happen.
    EXPECT_FALSE (fixture.engine().recordEnabled.load());
    EXPECT_EQ (fixture.recorder.state, Recorder::idle);

    fixture.tick();
    EXPECT_EQ (fixture.messages.size(), 1u);
}

TEST (RecorderFailures, AFileThatCannotBeCreatedIsReportedAndTheOtherChannelsRecord)
{
    RecorderFixture fixture;

    // 128 two-byte letters: a legal name for the framework, but longer than the 255 bytes a file name may have.
    const auto longName = juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) 0x103), 128);
    // 128 letters of two UTF-8 bytes are 256 bytes, and 260 with ".wav", so the system refuses the
    // file. The channel comes first to show that its failure does not stop the next one.
    fixture.addChannel (longName, test::stereoInput (0));
    fixture.addChannel ("Voce", test::stereoInput (0));

    fixture.setSwitches (true, false);
    fixture.tick();

    const auto folder = fixture.recorder.recordingsFolder.getChildFile (fixture.takeName());
    ASSERT_EQ (fixture.messages.size(), 1u);
    EXPECT_EQ (fixture.messages[0].text, "Nu pot crea fisierul: " + folder.getChildFile (longName + ".wav").getFullPathName());
    EXPECT_TRUE (fixture.messages[0].isError);
    EXPECT_EQ (fixture.recorder.state, Recorder::armed);
    EXPECT_EQ (fixture.recorder.tracks.size(), 1u);
    EXPECT_EQ (namesIn (folder), juce::StringArray ("Voce.wav"));
    EXPECT_TRUE (fixture.engine().recordEnabled.load());
}

// Each refused file is reported by name. With no track left there is nothing to record, so the
// take is given up, its folder removed and record switched off, unlike the case above where one
// track remained.
TEST (RecorderFailures, ATakeWithoutAUsableWriterLeavesNothingAndSwitchesRecordOff)
{
    // FLAC cannot describe a rate of 2 MHz, so its writer refuses the files.
    RecorderFixture fixture (recordingDevice (2000000.0));
    fixture.recorder.format = Recorder::flac;
    fixture.addChannel ("Voce", test::stereoInput (0));
    fixture.addChannel ("Chitara", test::monoInput (2));

    fixture.setSwitches (true, false);
    fixture.tick();

    ASSERT_EQ (fixture.messages.size(), 2u);
    EXPECT_EQ (fixture.messages[0].text, "Formatul de inregistrare nu a putut fi initializat pentru Voce.flac");
    EXPECT_EQ (fixture.messages[1].text, "Formatul de inregistrare nu a putut fi initializat pentru Chitara.flac");
    EXPECT_TRUE (fixture.messages[0].isError && fixture.messages[1].isError);
    EXPECT_EQ (fixture.recorder.state, Recorder::idle);
    EXPECT_FALSE (fixture.engine().recordEnabled.load());
    EXPECT_TRUE (fixture.takeFolders().isEmpty());
}

//======================================================================================================================
// The audio thread's side.

namespace
{
    // Occupies the writer thread until released, as a disk that does not answer would.
    struct StallingClient final : public juce::TimeSliceClient
    {
        // Signals first, so that the test knows the writer thread is occupied before it fills the
        // queue. The wait is limited to 10 seconds so that a test that fails early does not hang
        // for good. A negative return value makes the thread drop this client.
        int useTimeSlice() override
        {
            entered.signal();
            release.wait (10000);
            return -1;
        }

        juce::WaitableEvent entered, release;
    };
}

// When the writer cannot keep up, a block is either queued completely or left out and counted. The
// audio thread does not wait for space.
TEST (RecorderRealtime, BlocksThatFindTheQueueFullAreDroppedWholeAndCounted)
{
    RecorderFixture fixture;
    fixture.addChannel ("Voce", test::stereoInput (0));

    StallingClient stall;
    fixture.recorder.writerThread.addTimeSliceClient (&stall);
    // Without this wait the writer thread might still be free when the blocks arrive and could
    // empty the queue, which would make the counts below depend on timing.
    ASSERT_TRUE (stall.entered.wait (5000));

    fixture.setSwitches (true, true);
    fixture.tick();
    fixture.tick();

    // The queue holds 131071 samples: 131 blocks of 1000 fit, the 71 samples left never take a block in part.
    for (int block = 0; block < 140; ++block)
        fixture.render (1000);

    // Of the 140 blocks, 131 are queued and 9 find too little space. The lost ones are the last,
    // so the recorded part has no gap and can be compared from index 0.
    const auto& track = *fixture.recorder.tracks[0];
    EXPECT_EQ (track.samplesWritten.load(), 131000);
    EXPECT_EQ (track.droppedBlocks.load(), 9);

    // The writer thread is freed before the take ends, because the queued samples still have to
    // reach the file. 131000 samples are about 2.7 s.
    stall.release.signal();
    fixture.setSwitches (true, false);
    fixture.tick();

    const auto folder = fixture.recorder.recordingsFolder.getChildFile (fixture.takeName());
    ASSERT_EQ (fixture.messages.size(), 1u);
    EXPECT_EQ (fixture.messages[0].text,
               closingText (1, "2.7", folder) + "  (ATENTIE: 9 blocuri pierdute, discul nu a tinut pasul)");
    EXPECT_TRUE (fixture.messages[0].isError);

    const auto contents = readBack (folder.getChildFile ("Voce.wav"));
    ASSERT_EQ (contents.left.size(), 131000u);

    // Spot checks, one sample in 997. The step does not divide the block size of 1000, so the
    // checks hit a different offset in each block. The last sample is checked separately below.
    for (int64_t g = 0; g < 131000; g += 997)
        ASSERT_EQ (contents.left[(size_t) g], signalUnits (0, g)) << "sample " << g;

    EXPECT_EQ (contents.right.back(), signalUnits (1, 130999));
}

TEST (RecorderRealtime, RecordingNeitherAllocatesNorLocksOnTheAudioThread)
{
    RecorderFixture fixture;
    fixture.recorder.format = Recorder::flac;
    fixture.addChannel ("Voce", test::stereoInput (0));
    fixture.addChannel ("Chitara", test::monoInput (2));
    // Recording from beat 1 to beat 3 lets the measured blocks run through the stretch before the
    // window, the window and the time after it.
    fixture.engine().punchEnabled = true;
    fixture.engine().punchIn = 1.0;
    fixture.engine().punchOut = 3.0;

    fixture.setSwitches (true, true);
    fixture.tick();
    fixture.tick();
    // One block runs before the counters are reset, so that work done once at the start of a take
    // is not counted.
    fixture.render (512);

    test::AudioThreadProbe::reset();

    for (int block = 0; block < 200; ++block)
    {
        // Marks this thread as the audio thread for the duration of one block. Everything inside
        // counts, including the fixture's own signal code, so render() must not allocate either.
        const test::AudioThreadProbe::Scope audioThread;
        fixture.render (block % 2 == 0 ? 512 : 3000);
    }

    EXPECT_EQ (test::AudioThreadProbe::allocations(), 0);
    EXPECT_EQ (test::AudioThreadProbe::frees(), 0);
    EXPECT_EQ (test::AudioThreadProbe::locks(), 0);
    // Beats 1 to 3 are 32768 samples. This proves that the blocks measured above really recorded
    // something, as a recorder that did nothing would pass the checks for allocations and locks
    // too.
    EXPECT_EQ (fixture.recorder.tracks[0]->samplesWritten.load(), 2 * samplesPerBeat);
}

// A block may already have picked up a track's sink when the take ends. Waiting for two more
// blocks makes sure that such a block is over before the track goes away.
TEST (RecorderRealtime, ATakeEndsOnlyAfterTheRunningDeviceHasPlayedTwoMoreBlocks)
{
    RecorderFixture fixture (recordingDevice(), true);
    fixture.addChannel ("Voce", test::stereoInput (0));
    const auto& engine = fixture.engine();
    ASSERT_TRUE (engine.deviceRunning.load());

    {
        // From here on this thread alone plays the engine's blocks, so the test must not call
        // render(). The scope ends before the results are read, which joins the thread.
        const DeviceThread device (fixture.engine());

        for (int take = 0; take < 6; ++take)
        {
            fixture.setSwitches (true, true);
            fixture.tick();
            fixture.tick();
            ASSERT_EQ (fixture.recorder.state, Recorder::rolling);

            // The reference is valid only while the take is open and must not be used after the
            // tick that ends it.
            const auto& track = *fixture.recorder.tracks[0];
            const auto deadline = juce::Time::getMillisecondCounter() + 5000;

            // Waits until the take has some audio, since an empty one would leave neither a file
            // nor a message. The deadline keeps a fault from turning into an endless loop.
            while (track.samplesWritten.load() == 0 && juce::Time::getMillisecondCounter() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));

            // The device keeps playing while the take ends, as it does when record goes off during play.
            fixture.setSwitches (false, true);
            // Read before the tick, so that only blocks played while the tick was ending the take
            // are counted.
            const auto before = engine.callbackCount.load();
            fixture.tick();
            EXPECT_GE (engine.callbacksSince (before), 2u);
            EXPECT_EQ (fixture.recorder.state, Recorder::idle);
        }
    }

    ASSERT_EQ (fixture.messages.size(), 6u);

    for (const auto& message : fixture.messages)
    {
        EXPECT_TRUE (message.text.startsWith ("Inregistrat 1 fisier, ")) << message.text;
        EXPECT_FALSE (message.isError);
    }

    const auto folders = fixture.takeFolders();
    ASSERT_EQ (folders.size(), 6);

    for (const auto& folder : folders)
        EXPECT_GT (readBack (folder.getChildFile ("Voce.wav")).left.size(), 0u) << folder.getFullPathName();
}

// The device reports itself running but nobody calls its callback, so the two blocks that a take's
// end waits for never come. The wait has to give up by itself.
TEST (RecorderRealtime, AHungAudioThreadHoldsATakeEndUpFor500MillisecondsAtMost)
{
    RecorderFixture fixture (recordingDevice(), true);
    fixture.addChannel ("Voce", test::stereoInput (0));

    fixture.setSwitches (true, false);
    fixture.tick();
    ASSERT_EQ (fixture.recorder.state, Recorder::armed);

    // The device runs but plays no block.
    fixture.setSwitches (false, false);
    const auto start = juce::Time::getMillisecondCounter();
    fixture.tick();
    const auto elapsed = juce::Time::getMillisecondCounter() - start;

    // The lower bound shows that the recorder did wait, and the upper one is wide enough for a
    // slow machine. The difference is unsigned, so it stays right if the millisecond counter
    // wraps.
    EXPECT_GE (elapsed, 500u);
    EXPECT_LT (elapsed, 2000u);
    EXPECT_EQ (fixture.recorder.state, Recorder::idle);
    EXPECT_TRUE (fixture.takeFolders().isEmpty());
}

// Closing the file and freeing the track are separate steps. If the wait for blocks runs out, the
// file is finished and reported, but the track moves to heldTracks until blocks are seen again.
TEST (RecorderRealtime, ATakeThatEndsWhileTheDeviceStallsIsClosedButItsTracksOutliveTheAudioThreadsWrite)
{
    RecorderFixture fixture (recordingDevice(), true);
    const auto voice = fixture.addChannel ("Voce", test::stereoInput (0));
    fixture.setSwitches (true, true);
    fixture.tick();
    fixture.tick();
    ASSERT_EQ (fixture.recorder.state, Recorder::rolling);
    // The test plays these blocks itself. After them none follows, so to the recorder the running
    // device looks stalled when the take ends.
    fixture.renderSamples (4800, 480);
    const auto folder = fixture.recorder.currentTakeFolder;

    // The audio thread took the channel's sink for a block and stalls before writing to it; the device still runs.
    auto* sink = fixture.mixer.findChannel (voice)->rt->recordSink.load();
    ASSERT_NE (sink, nullptr);

    fixture.setSwitches (false, false);
    fixture.tick();
    EXPECT_EQ (fixture.recorder.state, Recorder::idle);

    // The take is on disk and reported at once.
    ASSERT_EQ (fixture.messages.size(), 1u);
    EXPECT_EQ (fixture.messages[0].text, closingText (1, "0.1", folder));
    EXPECT_EQ (readBack (folder.getChildFile ("Voce.wav")).left.size(), 4800u);

    // The write the audio thread was in goes on into memory that is still the track's.
    const std::vector<float> block (64, 0.25f);
    const float* const channels[] { block.data(), block.data() };
    // Stands for the late write of the stalled block. The sink was detached from the channel
    // above, but its memory has to be valid still. The file is finished, so these 64 samples must
    // not appear in it.
    sink->write (channels, 2, 64);
    EXPECT_EQ (fixture.recorder.heldTracks.size(), 1u);

    // A tick alone must not free the track, since no block has been played since the take ended.
    fixture.tick();
    EXPECT_EQ (fixture.recorder.heldTracks.size(), 1u) << "freed before the audio thread played two more blocks";

    // Two blocks prove that the audio thread has left the block in which it held the old sink. The
    // next tick may then release the track.
    fixture.render (64);
    fixture.render (64);
    fixture.tick();
    EXPECT_TRUE (fixture.recorder.heldTracks.empty());
    EXPECT_EQ (readBack (folder.getChildFile ("Voce.wav")).left.size(), 4800u);
}

//======================================================================================================================
TEST (RecorderLifetime, DestroyingTheRecorderClosesAndReportsARunningTake)
{
    // Both are declared outside the inner block, because they are read after the fixture is gone.
    std::vector<Message> messages;
    juce::File folder;

    {
        RecorderFixture fixture;
        fixture.addChannel ("Voce", test::stereoInput (0));
        fixture.setSwitches (true, true);
        fixture.tick();
        fixture.tick();
        fixture.renderSamples (24000, 2400);
        folder = fixture.recorder.currentTakeFolder;

        // The report comes from the recorder's destructor. The fixture's own message list is
        // declared after the recorder and is destroyed before it, so the callback is replaced by
        // one that writes to the list outside.
        fixture.recorder.onMessage = [&messages] (const juce::String& text, bool isError)
        {
            messages.push_back ({ text, isError });
        };
    }

    ASSERT_EQ (messages.size(), 1u);
    // 24000 samples at 48 kHz are 0.5 s. The file is complete, so the destructor also waited for
    // the queued samples to be written.
    EXPECT_EQ (messages[0].text, closingText (1, "0.5", folder));
    EXPECT_EQ (readBack (folder.getChildFile ("Voce.wav")).left.size(), 24000u);
}

} // namespace mornaly
