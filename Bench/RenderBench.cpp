/*  Render benchmark: the same console rendered three ways on the same input blocks, timed alternately in rounds in
    one process on one core, so that whatever else the machine does weighs on all three alike:

      - mornaly: the mixer's compiled plan, driven through the engine's device callback;
      - graph:   a JUCE AudioProcessorGraph with the same channels, inserts, sends, groups, buses and master;
      - ideal:   the floor: the same console as plain data (gains, block size and routing read at run time), inserts
                 called through InsertProcessor, peak meters kept, and nothing of the engine around it.

    Before the rounds and after them, every input block the rounds use is rendered by all three and the outputs
    compared: the floor must match the plan exactly, the graph within float rounding (it sums in an order of its
    own). A mismatch ends the program with an error. The engine, with its MIDI output thread, lives through the
    whole case, so its threads are there for every contender's rounds. Prints one line per case and contender pair:

        bench=render topology=CxIxS block=N mornaly_median_us=... mornaly_p99_us=... graph_median_us=...
              graph_p99_us=... ratio=... deadline_pct=...
        bench=ideal topology=CxIxS block=N ideal_median_us=... ideal_p99_us=... mornaly_median_us=... ratio=...
        bench=per_channel topology=IxS block=N mornaly_16_64_us=... mornaly_64_256_us=... growth=... (graph, ideal)
        bench=rebuild channels=C median_ms=...

    ratio is the median over the rounds of each round's ratio of median block times. Options: --blocks N (measured
    blocks per contender and case, default 6000), --rounds N (default 15), --quick (16 and 64 channels only),
    --topology CxIxS and --block N (run only that case, for profiling), --mornaly-only (skip the graph).
*/

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "OneCore.h"
#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/Mixer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace mornaly::bench
{

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int numDeviceInputs = 16;
    constexpr int numDeviceOutputs = 2;
    constexpr int numBuses = 4;
    constexpr int numGroups = 4;
    constexpr int warmUpBlocks = 200;
    constexpr int inputVariety = 32;    // distinct input blocks, cycled

    constexpr float insertGain = 0.95f;
    constexpr float channelFader = 0.8f;
    constexpr float sendLevel = 0.5f;
    constexpr float busFader = 0.7f;
    constexpr float masterFader = 0.9f;

    /** The one trivial processing every contender runs per insert. */
    inline void applyGain (float* const* channels, int numChannels, int numSamples, float gain) noexcept
    {
        for (int c = 0; c < numChannels; ++c)
        {
            auto* x = channels[c];

            for (int i = 0; i < numSamples; ++i)
                x[i] *= gain;
        }
    }

    /** The master's limiter, sample by sample, as the plan runs it: for the graph, and for the floor's blocks that
        need it.
    */
    inline void limitSamples (float* left, float* right, int n, float ceiling, float release, float& gain) noexcept
    {
        for (int i = 0; i < n; ++i)
        {
            const auto l = std::abs (left[i]);
            const auto r = std::abs (right[i]);
            const auto peak = std::max (std::isnan (l) ? 0.0f : l, std::isnan (r) ? 0.0f : r);
            const auto aim = peak > ceiling ? ceiling / peak : 1.0f;
            gain = gain + (1.0f - gain) * (1.0f - release);
            gain = aim < gain ? aim : gain;
            left[i] *= gain;
            right[i] *= gain;
        }
    }

    const float limiterCeiling = ChannelRtState().limiterCeiling.load();
    const float limiterRelease = (float) std::exp (-1.0 / (sampleRate * (double) ChannelRtState().limiterRelease.load()));

    /*  The inserts' processing, and the graph's nodes that stand for them, start on a cache line of their own: where
        the linker puts them moves with every change of the engine's code, and the speed of their short loop moved
        with it (by half, between two builds), which is no fault of any contender.
    */
    class GainInsert final : public InsertProcessor
    {
    public:
        explicit GainInsert (float g) : gain (g) {}

        __attribute__ ((aligned (64)))
        void process (float* const* channels, int32_t numChannels, int32_t numSamples, const InsertContext&) override
        {
            applyGain (channels, numChannels, numSamples, gain);
        }

        int32_t getLatencySamples() const override    { return 0; }
        ChannelPair getAuxOutput (int32_t) const override { return {}; }

    private:
        float gain;
    };

    /** A stereo node of the graph with nothing but its processing: no MIDI, programs, state or editor. */
    class StereoProcessor : public juce::AudioProcessor
    {
    public:
        StereoProcessor()
            : AudioProcessor (BusesProperties().withInput ("in", juce::AudioChannelSet::stereo())
                                               .withOutput ("out", juce::AudioChannelSet::stereo()))
        {
        }

        using AudioProcessor::processBlock;

        void prepareToPlay (double, int) override                   {}
        void releaseResources() override                            {}
        double getTailLengthSeconds() const override                { return 0.0; }
        bool acceptsMidi() const override                           { return false; }
        bool producesMidi() const override                          { return false; }
        juce::AudioProcessorEditor* createEditor() override         { return nullptr; }
        bool hasEditor() const override                             { return false; }
        int getNumPrograms() override                               { return 1; }
        int getCurrentProgram() override                            { return 0; }
        void setCurrentProgram (int) override                       {}
        const juce::String getProgramName (int) override            { return {}; }
        void changeProgramName (int, const juce::String&) override  {}
        void getStateInformation (juce::MemoryBlock&) override      {}
        void setStateInformation (const void*, int) override        {}
    };

    class GainProcessor final : public StereoProcessor
    {
    public:
        explicit GainProcessor (float g) : gain (g) {}

        using StereoProcessor::processBlock;

        __attribute__ ((aligned (64)))
        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            applyGain (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples(), gain);
        }

        const juce::String getName() const override { return "Gain"; }

    private:
        float gain;
    };

    /** The master's limiter as a node of the graph. */
    class LimiterProcessor final : public StereoProcessor
    {
    public:
        using StereoProcessor::processBlock;

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            limitSamples (buffer.getWritePointer (0), buffer.getWritePointer (1), buffer.getNumSamples(),
                          limiterCeiling, limiterRelease, gain);
        }

        const juce::String getName() const override { return "Limiter"; }

    private:
        float gain = 1.0f;
    };

    struct Topology
    {
        int channels, inserts, sends;

        int inputPairOf (int channel) const     { return (2 * channel) % numDeviceInputs; }
        int groupOf (int channel) const         { return channel % numGroups; }
        int busOf (int channel, int send) const { return (channel + send) % numBuses; }

        juce::String name() const { return juce::String (channels) + "x" + juce::String (inserts) + "x" + juce::String (sends); }
    };

    /*  Noise blocks for the device inputs, the same for every contender. Channels share the 16 inputs, so their sums
        add in step; the level puts the master's peaks near -6 dBFS whatever the console, a mix with headroom in which
        the limiter checks every sample and leaves it as it is. Hot inputs (--hot) are three to six times louder: the
        master's peaks reach +3 to +10 dBFS and the limiter works in nearly every block.
    */
    struct InputBlocks
    {
        InputBlocks (int blockSize, const Topology& topology, bool hot)
            : samples ((size_t) inputVariety, std::vector<std::vector<float>> (numDeviceInputs,
                                                                               std::vector<float> ((size_t) blockSize)))
        {
            std::mt19937 random (2024);
            const auto level = 16.0f / (float) topology.channels
                               * (hot ? 0.25f : 0.0875f / (1.0f + 0.5f * (float) topology.sends));
            std::uniform_real_distribution<float> noise (-level, level);

            for (auto& block : samples)
                for (auto& channel : block)
                    for (auto& x : channel)
                        x = noise (random);

            for (auto& block : samples)
            {
                pointers.emplace_back();

                for (auto& channel : block)
                    pointers.back().push_back (channel.data());
            }
        }

        const float* const* get (int index) const { return pointers[(size_t) (index % inputVariety)].data(); }

        std::vector<std::vector<std::vector<float>>> samples;
        std::vector<std::vector<const float*>> pointers;
    };

    /** Device output buffers. */
    struct Outputs
    {
        explicit Outputs (int blockSize)
            : channels (numDeviceOutputs, std::vector<float> ((size_t) blockSize, 0.0f))
        {
            for (auto& channel : channels)
                pointers.push_back (channel.data());
        }

        std::vector<std::vector<float>> channels;
        std::vector<float*> pointers;
    };

    //==================================================================================================================
    /** The console as the mixer holds it, the master's limiter on as in a new console unless asked otherwise. */
    void buildMixer (Mixer& mixer, const Topology& topology, bool limiter)
    {
        const Mixer::ScopedTransaction transaction (mixer);
        std::vector<ChannelId> groups, buses;

        for (int g = 0; g < numGroups; ++g)
            groups.push_back (mixer.addChannel (ChannelKind::Group));

        for (int b = 0; b < numBuses; ++b)
            buses.push_back (mixer.addChannel (ChannelKind::Bus));

        for (auto id : groups)
            mixer.findChannel (id)->rt->gain = busFader;

        for (auto id : buses)
            mixer.findChannel (id)->rt->gain = busFader;

        for (int c = 0; c < topology.channels; ++c)
        {
            const auto id = mixer.addChannel (ChannelKind::Input);
            mixer.setInput (id, { InputSource::hardware, topology.inputPairOf (c), true });
            mixer.setOutput (id, { OutputDestination::toChannel, 0, groups[(size_t) topology.groupOf (c)] });

            for (int s = 0; s < topology.sends; ++s)
                mixer.addSend (id, buses[(size_t) topology.busOf (c, s)]);

            auto& channel = *mixer.findChannel (id);
            channel.rt->gain = channelFader;

            for (auto& send : channel.sends)
                send.rt->gain = sendLevel;

            for (int i = 0; i < topology.inserts; ++i)
                channel.inserts.push_back ({ SlotId (mixer.nextSlotId.fetch_add (1)),
                                             std::make_shared<GainInsert> (insertGain), {}, {} });
        }

        auto& master = *mixer.findChannel (mixer.masterId)->rt;
        master.gain = masterFader;
        master.limiterOn = limiter;
        mixer.rebuild();
    }

    /** The plan as the engine's device callback runs it. The engine lives as long as the case, MIDI thread and all. */
    struct MornalyContender
    {
        MornalyContender (const Topology& topology, int blockSize, bool limiter) : size (blockSize), outputs (blockSize)
        {
            engine.sampleRate = sampleRate;
            buildMixer (mixer, topology, limiter);
        }

        void render (const float* const* inputs) noexcept
        {
            engine.audioDeviceIOCallbackWithContext (inputs, numDeviceInputs, outputs.pointers.data(),
                                                     numDeviceOutputs, size, context);
        }

        const float* output (int channel) const { return outputs.pointers[(size_t) channel]; }

        int size;
        AudioEngine engine;
        Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan) { engine.planExchange.publish (plan.release()); } };
        Outputs outputs;
        const juce::AudioIODeviceCallbackContext context;
    };

    //==================================================================================================================
    struct GraphContender
    {
        using Graph = juce::AudioProcessorGraph;

        GraphContender (const Topology& topology, int blockSize) : buffer (numDeviceInputs, blockSize)
        {
            constexpr auto later = Graph::UpdateKind::async;
            graph.setPlayConfigDetails (numDeviceInputs, numDeviceOutputs, sampleRate, blockSize);

            auto addGain = [&] (float gain) { return graph.addNode (std::make_unique<GainProcessor> (gain), {}, later)->nodeID; };
            auto connectPair = [&] (Graph::NodeID from, int fromFirst, Graph::NodeID to)
            {
                for (int c = 0; c < 2; ++c)
                    graph.addConnection ({ { from, fromFirst + c }, { to, c } }, later);
            };

            const auto input = graph.addNode (std::make_unique<Graph::AudioGraphIOProcessor> (
                                                  Graph::AudioGraphIOProcessor::audioInputNode), {}, later)->nodeID;
            const auto output = graph.addNode (std::make_unique<Graph::AudioGraphIOProcessor> (
                                                   Graph::AudioGraphIOProcessor::audioOutputNode), {}, later)->nodeID;
            const auto master = addGain (masterFader);
            const auto limiter = graph.addNode (std::make_unique<LimiterProcessor>(), {}, later)->nodeID;
            connectPair (master, 0, limiter);
            connectPair (limiter, 0, output);

            std::vector<Graph::NodeID> groups, buses;

            for (int g = 0; g < numGroups; ++g)
            {
                groups.push_back (addGain (busFader));
                connectPair (groups.back(), 0, master);
            }

            for (int b = 0; b < numBuses; ++b)
            {
                buses.push_back (addGain (busFader));
                connectPair (buses.back(), 0, master);
            }

            for (int c = 0; c < topology.channels; ++c)
            {
                auto previous = input;
                auto previousFirst = topology.inputPairOf (c);

                for (int i = 0; i < topology.inserts; ++i)
                {
                    const auto insert = addGain (insertGain);
                    connectPair (previous, previousFirst, insert);
                    previous = insert;
                    previousFirst = 0;
                }

                const auto fader = addGain (channelFader);
                connectPair (previous, previousFirst, fader);
                connectPair (fader, 0, groups[(size_t) topology.groupOf (c)]);

                for (int s = 0; s < topology.sends; ++s)
                {
                    const auto send = addGain (sendLevel);
                    connectPair (fader, 0, send);
                    connectPair (send, 0, buses[(size_t) topology.busOf (c, s)]);
                }
            }

            graph.prepareToPlay (sampleRate, blockSize);   // builds the render sequence on this (message) thread
        }

        void render (const float* const* inputs) noexcept
        {
            for (int c = 0; c < numDeviceInputs; ++c)
                buffer.copyFrom (c, 0, inputs[c], buffer.getNumSamples());

            graph.processBlock (buffer, midi);
        }

        const float* output (int channel) const { return buffer.getReadPointer (channel); }

        Graph graph;
        juce::AudioBuffer<float> buffer;
        juce::MidiBuffer midi;
    };

    //==================================================================================================================
    /*  The floor: the fastest plain code that does the plan's work on this console, written for its shape (channel c
        into group c mod 4 and, with sends, buses c and c + 1 mod 4; gains, levels and block size read at run time).
        It is register-blocked across channels: consecutive channels a pass (four with sends, eight without), one side
        at a time, four samples at a time, each channel's faded samples stay in a register while its group and buses
        take them, each of those sums is read and written once per pass, and each channel's running peak stays in a
        register for the whole block. Every sum receives its shares in channel order, as the plan adds them, so the output is the plan's
        bit for bit. Channels with inserts first run them through InsertProcessor, each channel of a pass in a pair of its own.
        Groups and buses feed the master the same way, all eight at once into one register; the master fades and
        writes the device outputs, and its limiter passes a block whose peak stays under the ceiling at a gain that
        holds still as it is (which is what the limiter does to it) and runs any other sample by sample. Meters keep a
        decaying peak and the clip flag per side for every channel. No ramps, delay lines, MIDI, transport or atomics:
        what remains is the mixing itself.
    */
    struct IdealContender
    {
        static constexpr int passSize = 4;

        struct Meter
        {
            void take (float blockPeak, int side, double decay) noexcept
            {
                clip = clip || blockPeak >= 1.0f;
                blockPeak = std::isfinite (blockPeak) ? blockPeak : 0.0f;
                auto value = std::max ((float) (peaks[side] * decay), blockPeak);
                peaks[side] = value < 0.000001f ? 0.0f : value;
            }

            float peaks[2] {};
            bool clip = false;
        };

        struct Strip
        {
            int inputPair = 0;
            float gain = 1.0f;
            float levels[2] {};         // its sends', into buses c and c + 1
            std::vector<std::shared_ptr<InsertProcessor>> inserts;
            float* buffer[2] {};        // where its inserts work, one pair per place in a pass
            Meter meter;
        };

        struct Sum
        {
            float gain = 1.0f;
            float* buffer[2] {};
            Meter meter;
        };

        IdealContender (const Topology& topology, int blockSize, bool limiter)
            : size (blockSize), limiterOn (limiter), sends (topology.sends > 0), outputs (blockSize)
        {
            // This shape is what the passes are written for.
            jassert (numGroups == passSize && numBuses == passSize && topology.channels % (2 * passSize) == 0
                     && (topology.sends == 0 || topology.sends == 2));

            for (int c = 0; c < topology.channels; ++c)
                jassert (topology.groupOf (c) == c % passSize
                         && (topology.sends == 0 || (topology.busOf (c, 0) == c % passSize
                                                     && topology.busOf (c, 1) == (c + 1) % passSize)));

            // Every buffer in one block of memory, each on a cache line and one line past the last, so that
            // neighbours do not fight over the same cache sets.
            const auto stride = ((size_t) blockSize + 15) / 16 * 16 + 16;
            const auto numBuffers = 2 * ((size_t) 2 * passSize + numGroups + numBuses + 1);
            arena.assign (numBuffers * stride + 16, 0.0f);
            auto* next = arena.data();

            while (reinterpret_cast<uintptr_t> (next) % 64 != 0)
                ++next;

            auto take = [&] (float* (&pair)[2])
            {
                for (auto*& side : pair)
                {
                    side = next;
                    next += stride;
                }
            };

            // The inserts of a pass's channels work in a pair each, used again by every pass.
            float* passPairs[2 * passSize][2] {};

            for (auto& pair : passPairs)
                take (pair);

            strips.resize ((size_t) topology.channels);

            for (int c = 0; c < topology.channels; ++c)
            {
                auto& strip = strips[(size_t) c];
                strip.inputPair = topology.inputPairOf (c);
                strip.gain = channelFader;

                for (int s = 0; s < topology.sends; ++s)
                    strip.levels[s] = sendLevel;

                for (int i = 0; i < topology.inserts; ++i)
                    strip.inserts.push_back (std::make_shared<GainInsert> (insertGain));

                strip.buffer[0] = passPairs[c % (2 * passSize)][0];
                strip.buffer[1] = passPairs[c % (2 * passSize)][1];
            }

            for (auto* sums : { &groups, &buses })
            {
                sums->resize (passSize);

                for (auto& sum : *sums)
                {
                    sum.gain = busFader;
                    take (sum.buffer);
                }
            }

            master.gain = masterFader;
            take (master.buffer);
        }

       #if defined (__SSE2__)
        /*  One pass: four channels into their groups and, with sends, buses. Channel k of the pass feeds group k and
            buses k and k + 1 (mod 4), so each bus takes two channels' shares, in channel order. peaks[k] carries
            channel k's running peak, NaN passed over as the meters pass it over.
        */
        template <bool Sends>
        static void mixPass (const float* const* sources, const float* faders, const float (*levels)[2],
                             float* const* groupSums, float* const* busSums, __m128* peaks, int n) noexcept
        {
            const auto magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
            const __m128 f[] { _mm_set1_ps (faders[0]), _mm_set1_ps (faders[1]), _mm_set1_ps (faders[2]), _mm_set1_ps (faders[3]) };
            auto p0 = peaks[0], p1 = peaks[1], p2 = peaks[2], p3 = peaks[3];

            for (int i = 0; i < n; i += 4)
            {
                const auto v0 = _mm_mul_ps (_mm_loadu_ps (sources[0] + i), f[0]);
                const auto v1 = _mm_mul_ps (_mm_loadu_ps (sources[1] + i), f[1]);
                const auto v2 = _mm_mul_ps (_mm_loadu_ps (sources[2] + i), f[2]);
                const auto v3 = _mm_mul_ps (_mm_loadu_ps (sources[3] + i), f[3]);
                p0 = _mm_max_ps (_mm_and_ps (v0, magnitude), p0);
                p1 = _mm_max_ps (_mm_and_ps (v1, magnitude), p1);
                p2 = _mm_max_ps (_mm_and_ps (v2, magnitude), p2);
                p3 = _mm_max_ps (_mm_and_ps (v3, magnitude), p3);

                if constexpr (Sends)
                {
                    const auto send = [&] (int k, int s, __m128 v) { return _mm_mul_ps (v, _mm_set1_ps (levels[k][s])); };
                    const auto addTwo = [&] (float* sum, __m128 first, __m128 second)
                    {
                        _mm_storeu_ps (sum + i, _mm_add_ps (_mm_add_ps (_mm_loadu_ps (sum + i), first), second));
                    };

                    addTwo (busSums[0], send (0, 0, v0), send (3, 1, v3));
                    addTwo (busSums[1], send (0, 1, v0), send (1, 0, v1));
                    addTwo (busSums[2], send (1, 1, v1), send (2, 0, v2));
                    addTwo (busSums[3], send (2, 1, v2), send (3, 0, v3));
                }

                _mm_storeu_ps (groupSums[0] + i, _mm_add_ps (_mm_loadu_ps (groupSums[0] + i), v0));
                _mm_storeu_ps (groupSums[1] + i, _mm_add_ps (_mm_loadu_ps (groupSums[1] + i), v1));
                _mm_storeu_ps (groupSums[2] + i, _mm_add_ps (_mm_loadu_ps (groupSums[2] + i), v2));
                _mm_storeu_ps (groupSums[3] + i, _mm_add_ps (_mm_loadu_ps (groupSums[3] + i), v3));
            }

            peaks[0] = p0;
            peaks[1] = p1;
            peaks[2] = p2;
            peaks[3] = p3;
        }

        /*  One pass without sends: eight channels, two into each group (channels k and k + 4 of the pass into group
            k), so that each group sum takes two shares for one read and one write.
        */
        static void mixPassOfEight (const float* const* sources, const float* faders, float* const* groupSums,
                                    __m128* peaks, int n) noexcept
        {
            const auto magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
            __m128 p[8];

            for (int k = 0; k < 8; ++k)
                p[k] = peaks[k];

            for (int i = 0; i < n; i += 4)
            {
                for (int g = 0; g < 4; ++g)
                {
                    const auto first = _mm_mul_ps (_mm_loadu_ps (sources[g] + i), _mm_set1_ps (faders[g]));
                    const auto second = _mm_mul_ps (_mm_loadu_ps (sources[g + 4] + i), _mm_set1_ps (faders[g + 4]));
                    p[g] = _mm_max_ps (_mm_and_ps (first, magnitude), p[g]);
                    p[g + 4] = _mm_max_ps (_mm_and_ps (second, magnitude), p[g + 4]);
                    _mm_storeu_ps (groupSums[g] + i, _mm_add_ps (_mm_add_ps (_mm_loadu_ps (groupSums[g] + i), first), second));
                }
            }

            for (int k = 0; k < 8; ++k)
                peaks[k] = p[k];
        }

        /*  The eight groups and buses into the master, four samples at a time in one register, and the master's
            fader on the way out to the device; the master's sum before its fader is kept for the limiter.
        */
        static void mixMaster (float* const* sums, const float* gains, __m128* peaks, float* masterSum, float masterGain,
                               float* out, __m128& outPeak, int n) noexcept
        {
            const auto magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
            const auto mg = _mm_set1_ps (masterGain);
            __m128 p[8], g[8];

            for (int k = 0; k < 8; ++k)
            {
                p[k] = peaks[k];
                g[k] = _mm_set1_ps (gains[k]);
            }

            auto op = outPeak;

            for (int i = 0; i < n; i += 4)
            {
                auto sum = _mm_setzero_ps();

                for (int k = 0; k < 8; ++k)
                {
                    const auto v = _mm_mul_ps (_mm_loadu_ps (sums[k] + i), g[k]);
                    p[k] = _mm_max_ps (_mm_and_ps (v, magnitude), p[k]);
                    sum = _mm_add_ps (sum, v);
                }

                _mm_storeu_ps (masterSum + i, sum);
                const auto faded = _mm_mul_ps (sum, mg);
                op = _mm_max_ps (_mm_and_ps (faded, magnitude), op);
                _mm_storeu_ps (out + i, faded);
            }

            for (int k = 0; k < 8; ++k)
                peaks[k] = p[k];

            outPeak = op;
        }

        static float largestOf (__m128 four) noexcept
        {
            alignas (16) float lanes[4];
            _mm_store_ps (lanes, four);
            return std::max ({ lanes[0], lanes[1], lanes[2], lanes[3] });
        }
       #endif

        /** out = in x gain, and the largest magnitude of the result (NaN passed over), one sample at a time. */
        static float fade (const float* in, float gain, float* out, int n) noexcept
        {
            auto peak = 0.0f;

            for (int i = 0; i < n; ++i)
            {
                out[i] = in[i] * gain;
                peak = std::abs (out[i]) > peak ? std::abs (out[i]) : peak;
            }

            return peak;
        }

        void render (const float* const* inputs) noexcept
        {
            const auto n = size;

           #if defined (__SSE2__)
            jassert (n % 4 == 0);

            for (auto* sums : { &groups, &buses })
                for (auto& sum : *sums)
                    for (auto* side : sum.buffer)
                        std::fill_n (side, n, 0.0f);

            // Without sends, eight channels a pass: two shares into each group for one read and write of it.
            const auto channelsPerPass = sends ? (size_t) passSize : (size_t) 2 * passSize;

            for (size_t first = 0; first < strips.size(); first += channelsPerPass)
            {
                const auto* pass = strips.data() + first;

                if (! pass[0].inserts.empty())
                {
                    const InsertContext context;

                    for (size_t k = 0; k < channelsPerPass; ++k)
                    {
                        float* const channels[] { pass[k].buffer[0], pass[k].buffer[1] };
                        std::copy_n (inputs[pass[k].inputPair], n, channels[0]);
                        std::copy_n (inputs[pass[k].inputPair + 1], n, channels[1]);

                        for (auto& insert : pass[k].inserts)
                            insert->process (channels, 2, n, context);
                    }
                }

                for (int side = 0; side < 2; ++side)
                {
                    const float* sources[2 * passSize];
                    float faders[2 * passSize], levels[2 * passSize][2];
                    float* groupSums[passSize];
                    float* busSums[passSize];
                    __m128 peaks[2 * passSize];

                    for (size_t k = 0; k < channelsPerPass; ++k)
                    {
                        const auto& strip = pass[k];
                        sources[k] = strip.inserts.empty() ? inputs[strip.inputPair + side] : strip.buffer[side];
                        faders[k] = strip.gain;
                        levels[k][0] = strip.levels[0];
                        levels[k][1] = strip.levels[1];
                        peaks[k] = _mm_setzero_ps();
                    }

                    for (int k = 0; k < passSize; ++k)
                    {
                        groupSums[k] = groups[(size_t) k].buffer[side];
                        busSums[k] = buses[(size_t) k].buffer[side];
                    }

                    if (sends)
                        mixPass<true> (sources, faders, levels, groupSums, busSums, peaks, n);
                    else
                        mixPassOfEight (sources, faders, groupSums, peaks, n);

                    for (size_t k = 0; k < channelsPerPass; ++k)
                        strips[first + k].meter.take (largestOf (peaks[k]), side, decay);
                }
            }

            float masterPeaks[2];

            for (int side = 0; side < 2; ++side)
            {
                float* sums[8];
                float gains[8];
                __m128 peaks[8];

                for (int k = 0; k < 8; ++k)
                {
                    auto& sum = k < passSize ? groups[(size_t) k] : buses[(size_t) (k - passSize)];
                    sums[k] = sum.buffer[side];
                    gains[k] = sum.gain;
                    peaks[k] = _mm_setzero_ps();
                }

                auto outPeak = _mm_setzero_ps();
                mixMaster (sums, gains, peaks, master.buffer[side], master.gain, outputs.pointers[(size_t) side],
                           outPeak, n);
                masterPeaks[side] = largestOf (outPeak);

                for (int k = 0; k < 8; ++k)
                    (k < passSize ? groups[(size_t) k] : buses[(size_t) (k - passSize)]).meter.take (largestOf (peaks[k]), side, decay);
            }
           #else
            float masterPeaks[2] {};
            jassertfalse;   // written for SSE2
           #endif

            if (limiterOn)
            {
                const auto peak = std::max (masterPeaks[0], masterPeaks[1]);
                const auto aim = peak > limiterCeiling ? limiterCeiling / peak : 1.0f;
                const auto holds = limiterGain + (1.0f - limiterGain) * (1.0f - limiterRelease) == limiterGain
                                   && aim >= limiterGain;

                if (! holds || limiterGain != 1.0f)
                {
                    // The master's signal again from its sum, limited sample by sample.
                    auto* left = outputs.pointers[0];
                    auto* right = outputs.pointers[1];
                    fade (master.buffer[0], master.gain, left, n);
                    fade (master.buffer[1], master.gain, right, n);
                    limitSamples (left, right, n, limiterCeiling, limiterRelease, limiterGain);
                    masterPeaks[0] = fade (left, 1.0f, left, n);
                    masterPeaks[1] = fade (right, 1.0f, right, n);
                    limiterActed = true;
                }
            }

            master.meter.take (masterPeaks[0], 0, decay);
            master.meter.take (masterPeaks[1], 1, decay);
        }

        const float* output (int channel) const { return outputs.pointers[(size_t) channel]; }

        int size;
        double decay = std::pow (10.0, -1.3 * size / sampleRate);     // the meters' fall over one block
        bool limiterOn, sends;
        float limiterGain = 1.0f;
        bool limiterActed = false;      // whether any block so far needed the limiter sample by sample

        std::vector<float> arena;
        std::vector<Strip> strips;
        std::vector<Sum> groups, buses, masterOnly { 1 };
        Sum& master = masterOnly.front();
        Outputs outputs;
    };

    //==================================================================================================================
    struct Timings
    {
        double medianUs = 0.0, p99Us = 0.0;
    };

    Timings summarise (std::vector<double> durations)
    {
        if (durations.empty())
            return {};

        std::sort (durations.begin(), durations.end());
        return { durations[durations.size() / 2], durations[(size_t) ((double) (durations.size() - 1) * 0.99)] };
    }

    double median (std::vector<double> values)
    {
        if (values.empty())
            return 0.0;

        std::sort (values.begin(), values.end());
        const auto middle = values.size() / 2;
        return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
    }

    /** Times blocks [first, first + count) of one contender, each on its own, and appends the durations. */
    template <typename Contender>
    void timeBlocks (Contender& contender, const InputBlocks& inputs, int first, int count, std::vector<double>& into)
    {
        using Clock = std::chrono::steady_clock;

        for (int b = first; b < first + count; ++b)
        {
            const auto start = Clock::now();
            contender.render (inputs.get (b));
            into.push_back (std::chrono::duration<double, std::micro> (Clock::now() - start).count());
        }
    }

    /*  Renders every distinct input block through the contenders and compares their outputs; reports the first
        mismatch and ends the program. The floor must equal the plan exactly, and the plan with its limiter off the
        floor with its limiter off; the graph adds its inputs in an order of its own, so it is allowed a little
        rounding.
    */
    void checkOutputs (const char* when, const Topology& topology, int blockSize, MornalyContender& mornaly,
                       GraphContender* graph, IdealContender& ideal, MornalyContender& unlimited,
                       IdealContender& idealUnlimited, const InputBlocks& inputs)
    {
        for (int b = 0; b < inputVariety; ++b)
        {
            mornaly.render (inputs.get (b));
            ideal.render (inputs.get (b));
            unlimited.render (inputs.get (b));
            idealUnlimited.render (inputs.get (b));

            if (graph != nullptr)
                graph->render (inputs.get (b));

            for (int c = 0; c < numDeviceOutputs; ++c)
            {
                const auto* m = mornaly.output (c);
                const auto* f = ideal.output (c);
                const auto* u = unlimited.output (c);
                const auto* v = idealUnlimited.output (c);
                const auto* g = graph != nullptr ? graph->output (c) : nullptr;

                // A contender that renders nothing would match another that renders nothing.
                const auto silent = std::all_of (m, m + blockSize, [] (float x) { return x == 0.0f; });

                for (int i = 0; i < blockSize; ++i)
                {
                    const auto graphOff = g != nullptr && ! (std::abs (m[i] - g[i]) <= 1.0e-5f * (1.0f + std::abs (m[i])));

                    if (m[i] != f[i] || u[i] != v[i] || graphOff || silent)
                    {
                        std::fprintf (stderr, "bench=error topology=%s block=%d check=%s input_block=%d channel=%d "
                                              "sample=%d mornaly=%.9g ideal=%.9g graph=%.9g limiter_off_mornaly=%.9g "
                                              "limiter_off_ideal=%.9g\n",
                                      topology.name().toRawUTF8(), blockSize, when, b, c, i, (double) m[i],
                                      (double) f[i], g != nullptr ? (double) g[i] : 0.0, (double) u[i], (double) v[i]);
                        std::fflush (stderr);
                        std::exit (2);
                    }
                }
            }
        }
    }

    struct CaseResult
    {
        Timings mornaly, graph, ideal, unlimited;
        double graphRatio = 0.0, idealRatio = 0.0, limiterRatio = 0.0;
        bool limiterActed = false;
    };

    CaseResult runCase (const Topology& topology, int blockSize, int numBlocks, int numRounds, bool withGraph, bool hot)
    {
        // The graph is built first, so that where its buffers land does not depend on what the plan allocates: a
        // change to the plan must not move the graph's memory (its block times shift by a third with that alone).
        const InputBlocks inputs (blockSize, topology, hot);
        std::unique_ptr<GraphContender> graph;

        if (withGraph)
            graph = std::make_unique<GraphContender> (topology, blockSize);

        MornalyContender mornaly (topology, blockSize, true);
        IdealContender ideal (topology, blockSize, true);
        MornalyContender unlimited (topology, blockSize, false);
        IdealContender idealUnlimited (topology, blockSize, false);

        // Warm-up: the plan is taken and its faders reach their levels, caches and branch predictors settle.
        for (int b = 0; b < warmUpBlocks; ++b)
        {
            mornaly.render (inputs.get (b));
            ideal.render (inputs.get (b));
            unlimited.render (inputs.get (b));

            if (graph != nullptr)
                graph->render (inputs.get (b));
        }

        checkOutputs ("before", topology, blockSize, mornaly, graph.get(), ideal, unlimited, idealUnlimited, inputs);

        const auto perRound = std::max (1, numBlocks / numRounds);
        std::vector<double> allMornaly, allGraph, allIdeal, allUnlimited, graphRatios, idealRatios, limiterRatios;

        for (int round = 0; round < numRounds; ++round)
        {
            std::vector<double> m, g, f, u;
            const auto first = round * perRound;

            // Each contender leads in turn, so that none always runs just after another.
            for (int turn = 0; turn < 4; ++turn)
            {
                switch ((round + turn) % 4)
                {
                    case 0:  timeBlocks (mornaly, inputs, first, perRound, m); break;
                    case 1:  if (graph != nullptr) timeBlocks (*graph, inputs, first, perRound, g); break;
                    case 2:  timeBlocks (ideal, inputs, first, perRound, f); break;
                    default: timeBlocks (unlimited, inputs, first, perRound, u); break;
                }
            }

            const auto roundMornaly = median (m);

            if (graph != nullptr)
                graphRatios.push_back (roundMornaly / median (g));

            idealRatios.push_back (roundMornaly / median (f));
            limiterRatios.push_back (roundMornaly / median (u));
            allMornaly.insert (allMornaly.end(), m.begin(), m.end());
            allGraph.insert (allGraph.end(), g.begin(), g.end());
            allIdeal.insert (allIdeal.end(), f.begin(), f.end());
            allUnlimited.insert (allUnlimited.end(), u.begin(), u.end());
        }

        checkOutputs ("after", topology, blockSize, mornaly, graph.get(), ideal, unlimited, idealUnlimited, inputs);

        return { summarise (allMornaly), summarise (allGraph), summarise (allIdeal), summarise (allUnlimited),
                 median (graphRatios), median (idealRatios), median (limiterRatios), ideal.limiterActed };
    }

    double medianRebuildMs (const Topology& topology)
    {
        AudioEngine engine;
        Mixer mixer ([&engine] (std::unique_ptr<RenderPlan> plan) { engine.planExchange.publish (plan.release()); });
        buildMixer (mixer, topology, true);

        std::vector<double> durations;

        for (int i = 0; i < 41; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            mixer.rebuild();
            durations.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
        }

        return median (durations);
    }

    int run (const juce::StringArray& args)
    {
        auto numBlocks = 6000;
        auto numRounds = 15;

        if (const auto index = args.indexOf ("--blocks"); index >= 0 && index + 1 < args.size())
            numBlocks = juce::jmax (100, args[index + 1].getIntValue());

        if (const auto index = args.indexOf ("--rounds"); index >= 0 && index + 1 < args.size())
            numRounds = juce::jlimit (1, 1000, args[index + 1].getIntValue());

        std::vector<int> sizes { 16, 64, 256 };

        if (args.contains ("--quick"))
            sizes = { 16, 64 };

        const auto onlyTopology = args.indexOf ("--topology") >= 0 ? args[args.indexOf ("--topology") + 1] : juce::String();
        const auto onlyBlock = args.indexOf ("--block") >= 0 ? args[args.indexOf ("--block") + 1].getIntValue() : 0;
        const auto withGraph = ! args.contains ("--mornaly-only");
        const auto hot = args.contains ("--hot");

        // Threads started from here on (the engine's MIDI output thread among them) inherit the one core.
        std::printf ("bench=setup cpu=%s rounds=%d blocks=%d inputs=%s\n", bench::pinToOneCore().toRawUTF8(), numRounds,
                     numBlocks, hot ? "hot" : "headroom");
        std::fflush (stdout);

        std::map<std::array<int, 4>, CaseResult> results;     // channels, inserts, sends, block

        for (const auto channels : sizes)
        {
            for (const auto blockSize : { 64, 512 })
            {
                if (onlyBlock != 0 && blockSize != onlyBlock)
                    continue;

                for (const auto inserts : { 0, 4 })
                {
                    for (const auto sends : { 0, 2 })
                    {
                        const Topology topology { channels, inserts, sends };

                        if (onlyTopology.isNotEmpty() && topology.name() != onlyTopology)
                            continue;

                        const auto result = runCase (topology, blockSize, numBlocks, numRounds, withGraph, hot);
                        results[{ channels, inserts, sends, blockSize }] = result;
                        const auto deadlineUs = blockSize / sampleRate * 1.0e6;

                        std::printf ("bench=render topology=%s block=%d limiter=on mornaly_median_us=%.2f "
                                     "mornaly_p99_us=%.2f graph_median_us=%.2f graph_p99_us=%.2f ratio=%.3f "
                                     "deadline_pct=%.2f\n",
                                     topology.name().toRawUTF8(), blockSize, result.mornaly.medianUs,
                                     result.mornaly.p99Us, result.graph.medianUs, result.graph.p99Us,
                                     result.graphRatio, 100.0 * result.mornaly.medianUs / deadlineUs);
                        std::printf ("bench=ideal topology=%s block=%d limiter=on ideal_median_us=%.2f "
                                     "ideal_p99_us=%.2f mornaly_median_us=%.2f ratio=%.3f limiter_acted=%s\n",
                                     topology.name().toRawUTF8(), blockSize, result.ideal.medianUs,
                                     result.ideal.p99Us, result.mornaly.medianUs, result.idealRatio,
                                     result.limiterActed ? "yes" : "no");
                        std::printf ("bench=render topology=%s block=%d limiter=off mornaly_median_us=%.2f "
                                     "mornaly_p99_us=%.2f limiter_on_median_us=%.2f limiter_added_pct=%.1f\n",
                                     topology.name().toRawUTF8(), blockSize, result.unlimited.medianUs,
                                     result.unlimited.p99Us, result.mornaly.medianUs,
                                     100.0 * (result.limiterRatio - 1.0));
                        std::fflush (stdout);
                    }
                }
            }

            if (onlyTopology.isEmpty() && onlyBlock == 0)
            {
                std::printf ("bench=rebuild channels=%d median_ms=%.3f\n", channels, medianRebuildMs ({ channels, 4, 2 }));
                std::fflush (stdout);
            }
        }

        // What each added channel costs, from the median block times of the cases above.
        for (const auto blockSize : { 64, 512 })
        {
            for (const auto inserts : { 0, 4 })
            {
                for (const auto sends : { 0, 2 })
                {
                    const auto find = [&] (int channels) -> const CaseResult*
                    {
                        const auto found = results.find ({ channels, inserts, sends, blockSize });
                        return found != results.end() ? &found->second : nullptr;
                    };

                    const auto* at16 = find (16);
                    const auto* at64 = find (64);
                    const auto* at256 = find (256);

                    if (at16 == nullptr || at64 == nullptr || at256 == nullptr)
                        continue;

                    auto costs = [&] (Timings CaseResult::* contender)
                    {
                        const auto low = ((at64->*contender).medianUs - (at16->*contender).medianUs) / 48.0;
                        const auto high = ((at256->*contender).medianUs - (at64->*contender).medianUs) / 192.0;
                        return std::array<double, 3> { low, high, low > 0.0 ? high / low : 0.0 };
                    };

                    const auto m = costs (&CaseResult::mornaly);
                    const auto g = costs (&CaseResult::graph);
                    const auto f = costs (&CaseResult::ideal);

                    std::printf ("bench=per_channel topology=%dx%d block=%d mornaly_16_64_us=%.4f mornaly_64_256_us=%.4f "
                                 "growth=%.3f graph_16_64_us=%.4f graph_64_256_us=%.4f graph_growth=%.3f "
                                 "ideal_16_64_us=%.4f ideal_64_256_us=%.4f ideal_growth=%.3f\n",
                                 inserts, sends, blockSize, m[0], m[1], m[2], g[0], g[1], g[2], f[0], f[1], f[2]);
                }
            }
        }

        std::fflush (stdout);
        return 0;
    }
}

} // namespace mornaly::bench

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    return mornaly::bench::run (args);
}
