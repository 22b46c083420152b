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

#if defined (__linux__)
 #include <sched.h>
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

    class GainInsert final : public InsertProcessor
    {
    public:
        explicit GainInsert (float g) : gain (g) {}

        void process (float* const* channels, int32_t numChannels, int32_t numSamples, const InsertContext&) override
        {
            applyGain (channels, numChannels, numSamples, gain);
        }

        int32_t getLatencySamples() const override    { return 0; }
        ChannelPair getAuxOutput (int32_t) const override { return {}; }

    private:
        float gain;
    };

    class GainProcessor final : public juce::AudioProcessor
    {
    public:
        explicit GainProcessor (float g)
            : AudioProcessor (BusesProperties().withInput ("in", juce::AudioChannelSet::stereo())
                                               .withOutput ("out", juce::AudioChannelSet::stereo())),
              gain (g)
        {
        }

        using AudioProcessor::processBlock;

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            applyGain (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples(), gain);
        }

        const juce::String getName() const override                 { return "Gain"; }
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

    private:
        float gain;
    };

    struct Topology
    {
        int channels, inserts, sends;

        int inputPairOf (int channel) const     { return (2 * channel) % numDeviceInputs; }
        int groupOf (int channel) const         { return channel % numGroups; }
        int busOf (int channel, int send) const { return (channel + send) % numBuses; }

        juce::String name() const { return juce::String (channels) + "x" + juce::String (inserts) + "x" + juce::String (sends); }
    };

    /** Noise blocks for the device inputs, the same for every contender, at a level that keeps the sum of all
        channels well inside the engine's output guard (channels share the 16 inputs, so their sums add in step).
    */
    struct InputBlocks
    {
        InputBlocks (int blockSize, int numChannels)
            : samples ((size_t) inputVariety, std::vector<std::vector<float>> (numDeviceInputs,
                                                                               std::vector<float> ((size_t) blockSize)))
        {
            std::mt19937 random (2024);
            const auto level = 0.25f * 16.0f / (float) numChannels;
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
    /** The console as the mixer holds it; the master's limiter is off because the graph has none. */
    void buildMixer (Mixer& mixer, const Topology& topology)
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
        master.limiterOn = false;
        mixer.rebuild();
    }

    /** The plan as the engine's device callback runs it. The engine lives as long as the case, MIDI thread and all. */
    struct MornalyContender
    {
        MornalyContender (const Topology& topology, int blockSize) : size (blockSize), outputs (blockSize)
        {
            engine.sampleRate = sampleRate;
            buildMixer (mixer, topology);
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
            connectPair (master, 0, output);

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
    /*  The floor: the console as plain data read at run time, rendered as directly as it can be. Each channel runs its
        inserts through InsertProcessor on a buffer of its own (reading its input where it lies when it has none), then
        one pass does its fader, peak, sends and group feed; groups and buses feed the master the same way, and the
        master writes the device outputs. Meters keep a decaying peak per side. No ramps, delay lines, MIDI, transport
        or atomics: what remains is the mixing itself.
    */
    struct IdealContender
    {
        struct Send { int bus; float gain; };

        struct Strip
        {
            int inputPair = 0;
            float gain = 1.0f;
            int group = 0;
            std::vector<Send> sends;
            std::vector<std::shared_ptr<InsertProcessor>> inserts;
            float* buffer[2] {};
            float peaks[2] {};
        };

        struct Sum
        {
            float gain = 1.0f;
            float* buffer[2] {};
            float peaks[2] {};
        };

        IdealContender (const Topology& topology, int blockSize) : size (blockSize), outputs (blockSize)
        {
            // Every buffer in one block of memory, each on a cache line and one line past the last, so that
            // neighbours do not fight over the same cache sets.
            const auto stride = ((size_t) blockSize + 15) / 16 * 16 + 16;
            const auto numBuffers = 2 * ((size_t) 1 + numGroups + numBuses + 1);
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

            strips.resize ((size_t) topology.channels);

            // The channels' inserts all work in one pair: each channel is done with it before the next begins.
            float* stripPair[2] {};
            take (stripPair);

            for (int c = 0; c < topology.channels; ++c)
            {
                auto& strip = strips[(size_t) c];
                strip.inputPair = topology.inputPairOf (c);
                strip.gain = channelFader;
                strip.group = topology.groupOf (c);

                for (int s = 0; s < topology.sends; ++s)
                    strip.sends.push_back ({ topology.busOf (c, s), sendLevel });

                for (int i = 0; i < topology.inserts; ++i)
                    strip.inserts.push_back (std::make_shared<GainInsert> (insertGain));

                strip.buffer[0] = stripPair[0];
                strip.buffer[1] = stripPair[1];
            }

            groups.resize (numGroups);
            buses.resize (numBuses);

            for (auto* sums : { &groups, &buses })
            {
                for (auto& sum : *sums)
                {
                    sum.gain = busFader;
                    take (sum.buffer);
                }
            }

            master.gain = masterFader;
            take (master.buffer);
        }

        /** Fader, peak and every target of one side in one pass: sixteen faded samples at a time are kept in
            registers while each target in turn takes them.
        */
        static float mix (const float* source, float gain, float* const* targets, const float* gains,
                          int numTargets, int count) noexcept
        {
            auto peak = 0.0f;
            int i = 0;

           #if defined (__SSE2__)
            const auto magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
            const auto gains4 = _mm_set1_ps (gain);
            __m128 lanes[4] { _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps() };

            for (; i + 16 <= count; i += 16)
            {
                __m128 faded[4];

                for (int lane = 0; lane < 4; ++lane)
                {
                    faded[lane] = _mm_mul_ps (_mm_loadu_ps (source + i + 4 * lane), gains4);
                    lanes[lane] = _mm_max_ps (_mm_and_ps (faded[lane], magnitude), lanes[lane]);
                }

                for (int t = 0; t < numTargets; ++t)
                {
                    auto* target = targets[t] + i;

                    if (gains[t] == 1.0f)
                    {
                        for (int lane = 0; lane < 4; ++lane)
                            _mm_storeu_ps (target + 4 * lane, _mm_add_ps (_mm_loadu_ps (target + 4 * lane), faded[lane]));
                    }
                    else
                    {
                        const auto g = _mm_set1_ps (gains[t]);

                        for (int lane = 0; lane < 4; ++lane)
                            _mm_storeu_ps (target + 4 * lane, _mm_add_ps (_mm_loadu_ps (target + 4 * lane),
                                                                          _mm_mul_ps (faded[lane], g)));
                    }
                }
            }

            alignas (16) float four[4];
            _mm_store_ps (four, _mm_max_ps (_mm_max_ps (lanes[0], lanes[1]), _mm_max_ps (lanes[2], lanes[3])));
            peak = std::max ({ four[0], four[1], four[2], four[3] });
           #endif

            for (; i < count; ++i)
            {
                const auto faded = source[i] * gain;
                peak = std::max (peak, std::abs (faded));

                for (int t = 0; t < numTargets; ++t)
                    targets[t][i] += gains[t] == 1.0f ? faded : faded * gains[t];
            }

            return peak;
        }

        static void meter (float (&peaks)[2], float left, float right, double decay) noexcept
        {
            peaks[0] = std::max ((float) (peaks[0] * decay), left);
            peaks[1] = std::max ((float) (peaks[1] * decay), right);
        }

        void render (const float* const* inputs) noexcept
        {
            const auto n = size;
            const auto decay = std::pow (10.0, -1.3 * n / sampleRate);
            float* targets[8];
            float gains[8];

            for (auto* sums : { &groups, &buses, &masterOnly })
                for (auto& sum : *sums)
                    for (auto* side : sum.buffer)
                        std::fill_n (side, n, 0.0f);

            for (auto& strip : strips)
            {
                const float* sources[] { inputs[strip.inputPair], inputs[strip.inputPair + 1] };

                if (! strip.inserts.empty())
                {
                    float* const channels[] { strip.buffer[0], strip.buffer[1] };
                    std::copy_n (sources[0], n, channels[0]);
                    std::copy_n (sources[1], n, channels[1]);
                    const InsertContext context;

                    for (auto& insert : strip.inserts)
                        insert->process (channels, 2, n, context);

                    sources[0] = channels[0];
                    sources[1] = channels[1];
                }

                float sidePeaks[2];

                for (int side = 0; side < 2; ++side)
                {
                    int numTargets = 0;

                    for (const auto& send : strip.sends)
                    {
                        targets[numTargets] = buses[(size_t) send.bus].buffer[side];
                        gains[numTargets++] = send.gain;
                    }

                    targets[numTargets] = groups[(size_t) strip.group].buffer[side];
                    gains[numTargets++] = 1.0f;
                    sidePeaks[side] = mix (sources[side], strip.gain, targets, gains, numTargets, n);
                }

                meter (strip.peaks, sidePeaks[0], sidePeaks[1], decay);
            }

            for (auto* sums : { &groups, &buses })
            {
                for (auto& sum : *sums)
                {
                    float sidePeaks[2];

                    for (int side = 0; side < 2; ++side)
                    {
                        targets[0] = master.buffer[side];
                        gains[0] = 1.0f;
                        sidePeaks[side] = mix (sum.buffer[side], sum.gain, targets, gains, 1, n);
                    }

                    meter (sum.peaks, sidePeaks[0], sidePeaks[1], decay);
                }
            }

            float sidePeaks[2];

            for (int side = 0; side < 2; ++side)
            {
                auto* out = outputs.pointers[(size_t) side];
                std::fill_n (out, n, 0.0f);
                targets[0] = out;
                gains[0] = 1.0f;
                sidePeaks[side] = mix (master.buffer[side], master.gain, targets, gains, 1, n);
            }

            meter (master.peaks, sidePeaks[0], sidePeaks[1], decay);
        }

        const float* output (int channel) const { return outputs.pointers[(size_t) channel]; }

        int size;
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
        mismatch and ends the program. The floor must equal the plan exactly; the graph adds its inputs in an order of
        its own, so it is allowed a little rounding.
    */
    void checkOutputs (const char* when, const Topology& topology, int blockSize, MornalyContender& mornaly,
                       GraphContender* graph, IdealContender& ideal, const InputBlocks& inputs)
    {
        for (int b = 0; b < inputVariety; ++b)
        {
            mornaly.render (inputs.get (b));
            ideal.render (inputs.get (b));

            if (graph != nullptr)
                graph->render (inputs.get (b));

            for (int c = 0; c < numDeviceOutputs; ++c)
            {
                const auto* m = mornaly.output (c);
                const auto* f = ideal.output (c);
                const auto* g = graph != nullptr ? graph->output (c) : nullptr;

                // A contender that renders nothing would match another that renders nothing.
                const auto silent = std::all_of (m, m + blockSize, [] (float x) { return x == 0.0f; });

                for (int i = 0; i < blockSize; ++i)
                {
                    const auto graphOff = g != nullptr && ! (std::abs (m[i] - g[i]) <= 1.0e-5f * (1.0f + std::abs (m[i])));

                    if (m[i] != f[i] || graphOff || silent)
                    {
                        std::fprintf (stderr, "bench=error topology=%s block=%d check=%s input_block=%d channel=%d "
                                              "sample=%d mornaly=%.9g ideal=%.9g graph=%.9g\n",
                                      topology.name().toRawUTF8(), blockSize, when, b, c, i, (double) m[i],
                                      (double) f[i], g != nullptr ? (double) g[i] : 0.0);
                        std::fflush (stderr);
                        std::exit (2);
                    }
                }
            }
        }
    }

    struct CaseResult
    {
        Timings mornaly, graph, ideal;
        double graphRatio = 0.0, idealRatio = 0.0;
    };

    CaseResult runCase (const Topology& topology, int blockSize, int numBlocks, int numRounds, bool withGraph)
    {
        // The graph is built first, so that where its buffers land does not depend on what the plan allocates: a
        // change to the plan must not move the graph's memory (its block times shift by a third with that alone).
        const InputBlocks inputs (blockSize, topology.channels);
        std::unique_ptr<GraphContender> graph;

        if (withGraph)
            graph = std::make_unique<GraphContender> (topology, blockSize);

        MornalyContender mornaly (topology, blockSize);
        IdealContender ideal (topology, blockSize);

        // Warm-up: the plan is taken and its faders reach their levels, caches and branch predictors settle.
        for (int b = 0; b < warmUpBlocks; ++b)
        {
            mornaly.render (inputs.get (b));
            ideal.render (inputs.get (b));

            if (graph != nullptr)
                graph->render (inputs.get (b));
        }

        checkOutputs ("before", topology, blockSize, mornaly, graph.get(), ideal, inputs);

        const auto perRound = std::max (1, numBlocks / numRounds);
        std::vector<double> allMornaly, allGraph, allIdeal, graphRatios, idealRatios;

        for (int round = 0; round < numRounds; ++round)
        {
            std::vector<double> m, g, f;
            const auto first = round * perRound;

            // Each contender leads in turn, so that none always runs just after another.
            for (int turn = 0; turn < 3; ++turn)
            {
                switch ((round + turn) % 3)
                {
                    case 0:  timeBlocks (mornaly, inputs, first, perRound, m); break;
                    case 1:  if (graph != nullptr) timeBlocks (*graph, inputs, first, perRound, g); break;
                    default: timeBlocks (ideal, inputs, first, perRound, f); break;
                }
            }

            const auto roundMornaly = median (m);

            if (graph != nullptr)
                graphRatios.push_back (roundMornaly / median (g));

            idealRatios.push_back (roundMornaly / median (f));
            allMornaly.insert (allMornaly.end(), m.begin(), m.end());
            allGraph.insert (allGraph.end(), g.begin(), g.end());
            allIdeal.insert (allIdeal.end(), f.begin(), f.end());
        }

        checkOutputs ("after", topology, blockSize, mornaly, graph.get(), ideal, inputs);

        return { summarise (allMornaly), summarise (allGraph), summarise (allIdeal), median (graphRatios),
                 median (idealRatios) };
    }

    double medianRebuildMs (const Topology& topology)
    {
        AudioEngine engine;
        Mixer mixer ([&engine] (std::unique_ptr<RenderPlan> plan) { engine.planExchange.publish (plan.release()); });
        buildMixer (mixer, topology);

        std::vector<double> durations;

        for (int i = 0; i < 41; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            mixer.rebuild();
            durations.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
        }

        return median (durations);
    }

    /** Keeps the whole run on one core: the one taskset chose, or else the one the program started on. */
    juce::String pinToOneCore()
    {
       #if defined (__linux__)
        cpu_set_t allowed;
        CPU_ZERO (&allowed);

        if (sched_getaffinity (0, sizeof (allowed), &allowed) != 0)
            return "unknown";

        if (CPU_COUNT (&allowed) == 1)
        {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET (cpu, &allowed))
                    return juce::String (cpu) + " (given)";
        }

        const auto cpu = sched_getcpu();
        cpu_set_t one;
        CPU_ZERO (&one);
        CPU_SET (cpu, &one);

        if (cpu >= 0 && sched_setaffinity (0, sizeof (one), &one) == 0)
            return juce::String (cpu) + " (chosen)";
       #endif

        return "unpinned";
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

        // Threads started from here on (the engine's MIDI output thread among them) inherit the one core.
        std::printf ("bench=setup cpu=%s rounds=%d blocks=%d\n", pinToOneCore().toRawUTF8(), numRounds, numBlocks);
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

                        const auto result = runCase (topology, blockSize, numBlocks, numRounds, withGraph);
                        results[{ channels, inserts, sends, blockSize }] = result;
                        const auto deadlineUs = blockSize / sampleRate * 1.0e6;

                        std::printf ("bench=render topology=%s block=%d mornaly_median_us=%.2f mornaly_p99_us=%.2f "
                                     "graph_median_us=%.2f graph_p99_us=%.2f ratio=%.3f deadline_pct=%.2f\n",
                                     topology.name().toRawUTF8(), blockSize, result.mornaly.medianUs,
                                     result.mornaly.p99Us, result.graph.medianUs, result.graph.p99Us,
                                     result.graphRatio, 100.0 * result.mornaly.medianUs / deadlineUs);
                        std::printf ("bench=ideal topology=%s block=%d ideal_median_us=%.2f ideal_p99_us=%.2f "
                                     "mornaly_median_us=%.2f ratio=%.3f\n",
                                     topology.name().toRawUTF8(), blockSize, result.ideal.medianUs,
                                     result.ideal.p99Us, result.mornaly.medianUs, result.idealRatio);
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
