#pragma once

#include "AudioEngine/InsertProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace mornaly
{

/*  One hosted plug-in instance as an insert of a channel's chain. The render plan hands it the channel's stereo pair,
    an optional sidechain pair and the channel's MIDI block; it feeds them to the plug-in's main input bus, its second
    input bus and its MIDI input, puts the plug-in's MIDI output back into the block and keeps up to 16 further output
    buses as aux outputs. It reports the plug-in's latency for delay compensation, keeps that latency while bypassed,
    and is the plug-in's play head, fed from the block's transport.

    Message thread:  construction, prepare(), destruction, onLatencyChanged, and every use of instance, description,
                     bypassed, sidechainWanted, auxOutputsWanted and sampleRate by the host, the session and the UI.
    Audio thread:    process() and getAuxOutput(); the plug-in calls getPosition() from inside its processing.
    Any thread:      audioProcessorChanged() (plug-ins report latency from their own threads), getLatencySamples().

    process() holds the plug-in's processing lock (its callback lock) while it uses the plug-in; prepare() and the
    destructor take the same lock only to suspend and resume it, and the audio thread gets silence meanwhile;
    captureState() takes it only where no audio thread runs the plug-in. The bypass path touches neither the lock nor
    the plug-in.
*/
class PluginInsert final : public InsertProcessor,
                           public juce::AudioProcessorListener,
                           public juce::AudioPlayHead
{
public:
    /** A bus's channels inside workBuffer: its first channel and its channel count; (0, 0) when not available. */
    struct BusRange
    {
        int start = 0;
        int count = 0;

        bool operator== (const BusRange& other) const noexcept { return start == other.start && count == other.count; }
    };

    static constexpr int maxAuxOutputs = 16;

    /** Takes the instance, registers as its play head and listener. The caller then calls prepare(). */
    PluginInsert (std::unique_ptr<juce::AudioPluginInstance> pluginInstance,
                  const juce::PluginDescription& pluginDescription);

    ~PluginInsert() override;

    /** Configures the buses from sidechainWanted and auxOutputsWanted and prepares the plug-in for blocks of up to
        blockSize samples at `newSampleRate` (48000 when not positive). Message thread.
    */
    void prepare (double newSampleRate);

    /** Counts the blocks that process() has run the plug-in for. Any thread. */
    uint32_t getProcessedBlocks() const noexcept    { return processedBlocks.load(); }

    /** How the wait for the audio thread that precedes a state capture ended. */
    enum class Handshake
    {
        noDevice,       // no device runs (or it stopped meanwhile): no audio thread runs any plug-in
        twoCallbacks,   // the engine's next two callbacks ran
        unfinished      // a device runs, but its two callbacks did not come within the limit (it stalls or is late)
    };

    /** The plug-in's state with every parameter edit made before `processedBefore` was read from getProcessedBlocks(),
        provided the caller then waited for the engine's next two callbacks (Handshake::twoCallbacks) or no device
        runs. After an unfinished handshake the plug-in is left to the audio thread: the state is the plug-in's as it
        stands, without the edits that no block has handed to its processor yet (the plug-in keeps them and takes them
        with its next block, so that a later capture has them). The plug-in is never run here while the audio thread
        may run it. Message thread: use it, through PluginHost::captureStates, in place of the instance's
        getStateInformation wherever a state is kept.
    */
    void captureState (juce::MemoryBlock& destination, uint32_t processedBefore, Handshake handshake);

    // InsertProcessor (audio thread; getLatencySamples from any thread)
    void process (float* const* channels, int32_t numChannels, int32_t numSamples,
                  const InsertContext& context) override;
    int32_t getLatencySamples() const override      { return latency.load(); }

    /** What the plug-in itself reported last, before the bound of InsertProcessor::maxLatencySamples that
        getLatencySamples() keeps to; never negative.
    */
    int32_t getReportedLatencySamples() const noexcept { return reportedLatency.load(); }
    ChannelPair getAuxOutput (int32_t auxIndex) const override;

    // AudioProcessorListener
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override;

    // AudioPlayHead: the transport of the block being processed; no position outside processing.
    juce::Optional<PositionInfo> getPosition() const override;

    //==================================================================================================================
    /** Runs on the message thread after the plug-in reported a different latency; the host rebuilds the mixer. */
    std::function<void()> onLatencyChanged;

    const std::unique_ptr<juce::AudioPluginInstance> instance;
    const juce::PluginDescription description;

    const int blockSize = 2048;         // the largest block the plug-in is prepared for
    double sampleRate = 48000.0;        // rate of the last prepare

    bool sidechainWanted = false;       // configure and feed input bus 1 as sidechain (takes effect at prepare)
    bool auxOutputsWanted = false;      // enable output buses 1 to 16 as aux outputs (takes effect at prepare)

    /** Written by the message thread, read once per block: the next block takes the other path. */
    std::atomic<bool> bypassed { false };

    //==================================================================================================================
    // What the last prepare found; read on the message thread between prepares.
    BusRange getMainInput() const noexcept          { return mainInput; }
    BusRange getMainOutput() const noexcept         { return mainOutput; }
    BusRange getSidechainInput() const noexcept     { return sidechainInput; }
    BusRange getAuxOutputRange (int auxIndex) const noexcept;
    int getAuxCount() const noexcept                { return auxCount; }
    bool isPrepared() const noexcept                { return prepared; }

    /** The bypass ring's current delay and write position (audio-thread values; read them when no block runs). */
    int getBypassDelay() const noexcept             { return bypassDelay.delay; }
    int64_t getBypassWritePosition() const noexcept { return bypassDelay.writePosition; }

private:
    /** Keeps the latency while bypassed: a delay line of two channels, written only while bypassed. */
    struct BypassDelay
    {
        static constexpr int64_t length = 65536;
        static constexpr int64_t mask = length - 1;
        static constexpr int numChannels = 2;
        static constexpr int maxDelay = 32768;

        std::vector<float> storage;     // channel 0 in the first `length` samples, channel 1 in the next
        int64_t writePosition = 0;
        int delay = 0;

        /** Samples stored since the current bypass period began: older ring content reads as silence, so that a
            second bypass never replays audio of an earlier one.
        */
        int64_t storedThisPeriod = 0;
        bool active = false;            // the previous block took the bypass path
    };

    juce::AudioProcessor::BusesLayout configureBuses (bool mainStereo) const;

    /** Reads the plug-in's latency into reportedLatency and, bounded, into latency; true when latency changed. */
    bool takeLatencyReport();
    void processBypassed (float* left, float* right, int numSamples) noexcept;
    void copyMidiOut (MidiEventBlock& block, int numSamples) noexcept;

    juce::AudioBuffer<float> workBuffer;    // what the plug-in processes; sized at prepare
    juce::MidiBuffer midiBuffer;            // the MIDI handed to and returned by the plug-in

    BusRange mainInput, mainOutput, sidechainInput;
    std::array<BusRange, maxAuxOutputs> auxOutputRanges {};
    int auxCount = 0;
    bool prepared = false;
    bool acceptsMidi = false, producesMidi = false;

    juce::AudioBuffer<float> auxBuffer;     // aux output k in channels 2k and 2k + 1
    std::array<float*, 2 * maxAuxOutputs> auxPairs {};
    int auxReady = 0;                       // aux outputs filled by the last processed block

    BypassDelay bypassDelay;

    std::atomic<int32_t> latency { 0 };     // never negative, never above InsertProcessor::maxLatencySamples
    std::atomic<int32_t> reportedLatency { 0 };
    std::atomic<uint32_t> processedBlocks { 0 };
    const TransportInfo* transport = nullptr;   // set only while the plug-in processes a block
    std::shared_ptr<bool> lifetimeFlag = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginInsert)
};

/** Writes a stereo pair into a bus of `buffer`: left and right into its first two channels, or their average into a
    mono bus.
*/
void writeStereoToBus (juce::AudioBuffer<float>& buffer, int startChannel, int channelCount,
                       const float* left, const float* right, int numSamples) noexcept;

} // namespace mornaly
