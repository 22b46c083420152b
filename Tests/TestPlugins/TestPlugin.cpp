/*  The one binary behind every test plug-in bundle (see TestPlugins.h). It finds its own file when it loads and takes
    its behaviour from the file's name, so that one build of the plug-in framework serves every bundle.
*/

#include "TestPlugins.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace plugins = mornaly::test::plugins;

namespace
{

struct Identity
{
    std::string name;
    std::string category;
    // A fixed base plus a remainder of 0 to 0xffe from the name's hash, so only the lowest three
    // hex digits differ between plug-ins. Two names could still share a remainder.
    int code = 0;
};

// Worked out once, at the first call, and unchanged afterwards. dladdr() is given this function's
// own address, so it reports the library this code was loaded from, not the host program. A
// library file "Abc.so" gives the name "Abc", which therefore has to match one of the names in
// TestPlugins.h exactly to select a behaviour.
const Identity& identity()
{
    static const Identity id = []
    {
        Identity result;
        Dl_info info {};

        if (dladdr (reinterpret_cast<void*> (&identity), &info) != 0 && info.dli_fname != nullptr)
            result.name = juce::File (juce::CharPointer_UTF8 (info.dli_fname)).getFileNameWithoutExtension().toStdString();

        result.category = result.name == plugins::instrument ? "Instrument|Synth" : "Fx";

        // Distinct class codes keep two test plug-ins from looking like one plug-in to a host.
        result.code = 0x4d743000 + (int) (std::hash<std::string>() (result.name) % 0xfff);
        return result;
    }();

    return id;
}

bool is (const char* behaviour)    { return identity().name == behaviour; }

//======================================================================================================================
/** The helper plug-in's process: it outlives the plug-in unless somebody ends it. */
void startHelper()
{
    // One helper per process, however many instances the host creates.
    static std::once_flag once;

    std::call_once (once, []
    {
        const auto* home = std::getenv ("HOME");
        std::string name = std::string (home != nullptr ? home : "/tmp") + "/" + plugins::helperName;
        std::string seconds = std::to_string (plugins::helperSeconds);
        // The first argument is the name the process shows on its command line, so sleep appears
        // under a path in the home folder. A test with a home folder of its own can find its
        // helper by that exact text and not take another test's for it.
        char* arguments[] = { name.data(), seconds.data(), nullptr };

        pid_t helperProcess = 0;
        ::posix_spawn (&helperProcess, "/bin/sleep", nullptr, nullptr, arguments, environ);
    });
}

/** True when a library of another plug-in bundle than this one is loaded into the process. */
bool anotherPluginIsLoaded()
{
    // The leading slash makes the whole file name count: "/Gain.so" does not match the end of
    // "/OtherGain.so".
    static const std::string own = "/" + identity().name + ".so";

    // The walk over the loaded libraries stops at the first callback that returns non-zero and
    // hands that value back, so one foreign bundle library is enough. Libraries outside a bundle,
    // such as the system's, do not count.
    return ::dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void*) -> int
    {
        const std::string path (info->dlpi_name != nullptr ? info->dlpi_name : "");
        const auto inBundle = path.find (".vst3/Contents/") != std::string::npos;
        const auto isOwn = path.size() >= own.size() && path.compare (path.size() - own.size(), own.size(), own) == 0;
        return inBundle && ! isOwn ? 1 : 0;
    }, nullptr) != 0;
}

/** The killing thread of the kill-later plug-in. The library stays loaded for it even if its host lets it go. */
void leaveKiller()
{
    static std::once_flag once;

    std::call_once (once, []
    {
        Dl_info info {};

        // RTLD_NOLOAD finds the library already in memory instead of loading another, and
        // RTLD_NODELETE marks it never to be unmapped. Without this, a host that unloads the
        // plug-in would leave the thread below running code that is no longer there.
        if (::dladdr (reinterpret_cast<void*> (&leaveKiller), &info) != 0 && info.dli_fname != nullptr)
            ::dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);

        std::thread ([]
        {
            // The plug-in itself loads normally; the process dies only once a library from another
            // bundle appears, so the death falls in that other plug-in's time. The short sleep
            // keeps the gap between loading and killing small.
            while (! anotherPluginIsLoaded())
                std::this_thread::sleep_for (std::chrono::microseconds (200));

            ::kill (::getpid(), SIGKILL);
        }).detach();
    });
}

//======================================================================================================================
/** In a scan worker, the pipe on which the worker's framework writes to the application (the worker's command line
    names it); empty in any other process.
*/
std::string pipeToApplication()
{
    std::ifstream commandLine ("/proc/self/cmdline");
    const std::string prefix = "--mornalypluginscan:";

    // The kernel separates the arguments with zero bytes, hence the delimiter. An argument
    // "--mornalypluginscan:abc" gives "/tmp/abc_in".
    for (std::string argument; std::getline (commandLine, argument, '\0');)
        if (argument.rfind (prefix, 0) == 0)
            return "/tmp/" + argument.substr (prefix.size()) + "_in";

    return {};
}

/** Writes a message header of the framework's framing (its connection header, then the `length` it announces)
    followed by `body` to the application; in one write when it fits in one.
*/
void writeFramedToApplication (uint32_t length, const std::string& body)
{
    // Outside a scan worker the path is empty and nothing is written, so the plug-in can be loaded
    // there without disturbing anything.
    const auto path = pipeToApplication();

    if (path.empty())
        return;

    const auto pipe = ::open (path.c_str(), O_WRONLY | O_CLOEXEC);

    if (pipe < 0)
        return;

    // The eight bytes before the body are this word and then the length, both in the machine's
    // byte order. The length is sent as given and never checked against the body, which lets a
    // caller announce more than it sends.
    constexpr uint32_t connectionHeader = 0x712baf04;
    std::string message (8, '\0');
    std::memcpy (message.data(), &connectionHeader, 4);
    std::memcpy (message.data() + 4, &length, 4);
    message += body;

    // A pipe may accept only part of a large message, so the rest is offered again from where the
    // last write stopped. An error, for example when the reader has gone, ends the attempt.
    for (size_t written = 0; written < message.size();)
    {
        const auto count = ::write (pipe, message.data() + written, message.size() - written);

        if (count <= 0)
            break;

        written += (size_t) count;
    }

    ::close (pipe);
}

/** A header announcing `length` bytes, followed by `body` bytes of blanks. */
void writeToApplication (uint32_t length, size_t body)
{
    writeFramedToApplication (length, std::string (body, ' '));
}

/** One whole message whose body is `body`. */
void writeMessageToApplication (const std::string& body)
{
    writeFramedToApplication ((uint32_t) body.size(), body);
}

//======================================================================================================================
class TestProcessor final : public juce::AudioProcessor
{
public:
    // The buses go to the base class before any member exists, which works because makeBuses() is
    // static and depends only on the file's name. The parameters are built by their member
    // initialiser before this body looks them up. The atomics belong to that member, so
    // processBlock() can read them without a search by name.
    TestProcessor() : juce::AudioProcessor (makeBuses())
    {
        gainParameter = parameters.getRawParameterValue (plugins::gainParameter);
        latencyParameter = parameters.getRawParameterValue (plugins::latencyParameter);
    }

    const juce::String getName() const override                 { return identity().name; }
    bool acceptsMidi() const override                           { return true; }
    bool producesMidi() const override                          { return true; }
    double getTailLengthSeconds() const override                { return 0.0; }
    bool hasEditor() const override                             { return is (plugins::editor); }
    juce::AudioProcessorEditor* createEditor() override         { return new juce::GenericAudioProcessorEditor (*this); }

    int getNumPrograms() override                               { return 1; }
    int getCurrentProgram() override                            { return 0; }
    void setCurrentProgram (int) override                       {}
    const juce::String getProgramName (int) override            { return "Default"; }
    void changeProgramName (int, const juce::String&) override  {}

    // Accepts stereo or disabled for each bus, but the main output has to be stereo. A host may
    // therefore switch off the sidechain or the aux outputs, and the processing code must cope
    // with buses that have no channels.
    bool isBusesLayoutSupported (const BusesLayout& layout) const override
    {
        const auto stereoOrOff = [] (const juce::AudioChannelSet& set)
        {
            return set.isDisabled() || set == juce::AudioChannelSet::stereo();
        };

        for (auto& set : layout.inputBuses)
            if (! stereoOrOff (set))
                return false;

        for (auto& set : layout.outputBuses)
            if (! stereoOrOff (set))
                return false;

        return layout.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
    }

    // Starts from silence: the ring is emptied, and notes held before are forgotten. The latency
    // is reported here so that the host knows it before the first block.
    void prepareToPlay (double, int) override
    {
        delay.setSize (juce::jmax (2, getTotalNumOutputChannels()), delaySize);
        delay.clear();
        writePosition = 0;
        heldNotes = 0;
        setLatencySamples (currentLatency());
    }

    void releaseResources() override {}

    // The sound is made or mixed first, then scaled, then delayed, so a gain change is heard only
    // after the latency has passed. The gain covers the whole buffer, aux outputs included, and
    // has no ramp. MIDI is not delayed.
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        const juce::ScopedNoDenormals noDenormals;
        const auto numSamples = buffer.getNumSamples();
        const auto latency = currentLatency();

        // Reported only when it changes. The same value is passed to applyDelay() below, so the
        // reported latency and the real delay agree within the block.
        if (latency != getLatencySamples())
            setLatencySamples (latency);

        if (is (plugins::instrument))
            renderInstrument (buffer, midi);
        else if (is (plugins::sidechain))
            addSidechain (buffer);

        if (is (plugins::midiTransform))
            transpose (midi);

        buffer.applyGain (gainParameter->load());
        applyDelay (buffer, numSamples, latency);
    }

    void getStateInformation (juce::MemoryBlock& data) override
    {
        if (auto xml = parameters.copyState().createXml())
            copyXmlToBinary (*xml, data);
    }

    void setStateInformation (const void* data, int size) override
    {
        // Data that does not hold the expected XML gives null, and the parameters keep their
        // values.
        if (auto xml = getXmlFromBinary (data, size))
            parameters.replaceState (juce::ValueTree::fromXml (*xml));
    }

private:
    static constexpr int delaySize = 16384;   // a power of two above plugins::maxLatency

    // The instrument has no input, and its aux outputs follow the main output as buses 1 to
    // numAuxOutputs. An effect has one input and one output; the sidechain plug-in's key becomes
    // input bus 1, the index that addSidechain() reads.
    static BusesProperties makeBuses()
    {
        const auto stereo = juce::AudioChannelSet::stereo();

        if (is (plugins::instrument))
        {
            auto buses = BusesProperties().withOutput ("Output", stereo, true);

            for (int aux = 1; aux <= plugins::numAuxOutputs; ++aux)
                buses = buses.withOutput ("Aux " + juce::String (aux), stereo, true);

            return buses;
        }

        auto buses = BusesProperties().withInput ("Input", stereo, true).withOutput ("Output", stereo, true);

        if (is (plugins::sidechain))
            buses = buses.withInput ("Sidechain", stereo, true);

        return buses;
    }

    // With the defaults, gain 1 and latency 0, the audio passes through unchanged. The ranges
    // matter to the tests, which set normalised values worked out from 0 to 2 and 0 to maxLatency.
    static juce::AudioProcessorValueTreeState::ParameterLayout makeParameters()
    {
        return { std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { plugins::gainParameter, 1 }, "Gain",
                                                              juce::NormalisableRange<float> (0.0f, 2.0f), 1.0f),
                 std::make_unique<juce::AudioParameterInt> (juce::ParameterID { plugins::latencyParameter, 1 },
                                                            "Latency", 0, plugins::maxLatency, 0) };
    }

    // The parameter is stored as a float. Rounding gives whole samples, and the limit keeps the
    // delay inside the ring.
    int currentLatency() const
    {
        return juce::jlimit (0, plugins::maxLatency, juce::roundToInt (latencyParameter->load()));
    }

    // Counts held notes without regard to pitch or channel. The level is chosen after all of the
    // block's events and fills the whole block, so a note that starts at sample 100 sounds from
    // sample 0, and one that starts and ends in the same block is silent. A note-off with nothing
    // held is ignored, which keeps the count from going below zero.
    void renderInstrument (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi)
    {
        for (const auto event : midi)
        {
            const auto message = event.getMessage();

            if (message.isNoteOn())
                ++heldNotes;
            else if (message.isNoteOff() && heldNotes > 0)
                --heldNotes;
        }

        buffer.clear();
        const auto mainLevel = heldNotes > 0 ? plugins::instrumentLevel : 0.0f;

        for (int channel = 0; channel < juce::jmin (2, buffer.getNumChannels()); ++channel)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), mainLevel, buffer.getNumSamples());

        // Aux outputs carry their constant level whether or not a note is held, so each can be
        // told apart by its level. A disabled bus has no channels and is passed over by the inner
        // loop.
        for (int aux = 1; aux <= plugins::numAuxOutputs && aux < getBusCount (false); ++aux)
        {
            auto auxBuffer = getBusBuffer (buffer, false, aux);

            for (int channel = 0; channel < auxBuffer.getNumChannels(); ++channel)
                juce::FloatVectorOperations::fill (auxBuffer.getWritePointer (channel), plugins::auxLevel (aux),
                                                   auxBuffer.getNumSamples());
        }
    }

    void addSidechain (juce::AudioBuffer<float>& buffer)
    {
        if (getBusCount (true) < 2 || getChannelCountOfBus (true, 1) == 0)
            return;

        // Both are views into the host's buffer, not copies, so adding to the main input changes
        // the samples that go out as the main output.
        const auto key = getBusBuffer (buffer, true, 1);
        auto main = getBusBuffer (buffer, true, 0);

        for (int channel = 0; channel < juce::jmin (key.getNumChannels(), main.getNumChannels()); ++channel)
            main.addFrom (channel, 0, key, channel, 0, buffer.getNumSamples());
    }

    // Note-ons and note-offs move by the same interval, so each release still meets its note.
    // Results outside 0 to 127 are held at the limit. Other messages pass unchanged, and all keep
    // their sample positions.
    static void transpose (juce::MidiBuffer& midi)
    {
        juce::MidiBuffer transposed;

        for (const auto event : midi)
        {
            auto message = event.getMessage();

            if (message.isNoteOnOrOff())
                message.setNoteNumber (juce::jlimit (0, 127, message.getNoteNumber() + plugins::transposeSemitones));

            transposed.addEvent (message, event.samplePosition);
        }

        midi.swapWith (transposed);
    }

    // Each sample is written to the ring before the delayed one is read, so latency 0 returns the
    // sample just written. Channels beyond those of the ring, such as a sidechain's, are left
    // undelayed.
    void applyDelay (juce::AudioBuffer<float>& buffer, int numSamples, int latency)
    {
        const auto channels = juce::jmin (buffer.getNumChannels(), delay.getNumChannels());
        const auto mask = delaySize - 1;

        for (int channel = 0; channel < channels; ++channel)
        {
            auto* samples = buffer.getWritePointer (channel);
            auto* ring = delay.getWritePointer (channel);

            for (int i = 0; i < numSamples; ++i)
            {
                const auto position = (writePosition + i) & mask;
                ring[position] = samples[i];
                // The mask also wraps negative positions, because the ring's size is a power of
                // two: position 5 with latency 10 gives -5, which becomes 16379.
                samples[i] = ring[(position - latency) & mask];
            }
        }

        // Moved on once, after the channel loop, so that all channels use the same ring positions
        // for a block.
        writePosition = (writePosition + numSamples) & mask;
    }

    juce::AudioProcessorValueTreeState parameters { *this, nullptr, "STATE", makeParameters() };
    std::atomic<float>* gainParameter = nullptr;
    std::atomic<float>* latencyParameter = nullptr;
    juce::AudioBuffer<float> delay;
    int writePosition = 0;
    int heldNotes = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestProcessor)
};

} // namespace

//======================================================================================================================
extern "C" const char* mornalyTestPluginName (void)      { return identity().name.c_str(); }
// The text belongs to the static identity, so the pointer stays valid while the library is loaded
// and the caller must not free it.
extern "C" const char* mornalyTestPluginCategory (void)  { return identity().category.c_str(); }
extern "C" int mornalyTestPluginCode (void)              { return identity().code; }

// Called by the plug-in framework for each new instance, and the place where most misbehaviour
// happens. The crash, abort, exit and hang plug-ins never return from here. The helper, kill-later
// and oversized-reply plug-ins do their part and then yield a working processor.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    if (is (plugins::crash))
    {
        // Read through a volatile pointer so that the compiler cannot turn the write into a trap of its own.
        static int* volatile target = nullptr;
        *target = 1;
    }

    if (is (plugins::abort))
        std::abort();

    // Ends the host process with a status of success, so the exit code alone does not show that
    // anything went wrong.
    if (is (plugins::exit))
        std::exit (0);

    if (is (plugins::hang))
        for (;;)
            std::this_thread::sleep_for (std::chrono::seconds (1));

    if (is (plugins::helper))
        startHelper();

    if (is (plugins::killLater))
        leaveKiller();

    if (is (plugins::oversizedReply))
        writeToApplication ((uint32_t) plugins::oversizedMessageBytes, (size_t) plugins::oversizedMessageBytes);

    // The pipe check limits this to scan workers; in any other process these plug-ins skip the
    // wait and the kill and load normally.
    if ((is (plugins::deepReply) || is (plugins::hangingReply)) && ! pipeToApplication().empty())
    {
        std::string reply;

        if (is (plugins::hangingReply))
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (plugins::hangingReplyDelayMs));
            reply = plugins::hangingReplyText;
        }
        else
        {
            // The tags are opened and never closed: two levels would give "<MORNALY_SCAN><a><a>".
            // The text is cut off, yet a parser has to go one level deeper for each tag before it
            // finds out.
            reply = "<MORNALY_SCAN>";

            for (int level = 0; level < plugins::deepReplyLevels; ++level)
                reply += "<a>";
        }

        // Then silence, so that the application judges this message, never the worker's own reply after it.
        writeMessageToApplication (reply);
        std::this_thread::sleep_for (std::chrono::seconds (plugins::deepReplySeconds));
        ::kill (::getpid(), SIGKILL);
    }

    if (is (plugins::cutReply) && ! pipeToApplication().empty())
    {
        // Small enough to go out in one piece, far from the length announced even with the worker's pings after it.
        writeToApplication (64 * 1024, 1000);
        // Of the 65536 bytes announced, 1000 have been sent, so the application is left waiting
        // inside a message. The kill then closes the pipe with that message still incomplete.
        std::this_thread::sleep_for (std::chrono::seconds (plugins::cutReplySeconds));
        ::kill (::getpid(), SIGKILL);
    }

    return new TestProcessor();
}
