/*  Render benchmark: the same console rendered by the mixer's compiled plan, driven through the engine's device
    callback, and by a JUCE AudioProcessorGraph with the same channels, inserts, sends, buses, groups and master, on the
    same input blocks. Prints one line per case, so that runs can be compared:

        bench=render topology=CxIxS block=N mornaly_median_us=... mornaly_p99_us=... graph_median_us=...
              graph_p99_us=... ratio=... deadline_pct=...
        bench=ideal ...      a hand-written loop doing the same arithmetic, the floor for 64 x 4 x 2
        bench=rebuild channels=C median_ms=...

    Options: --blocks N (measured blocks per case, default 20000), --quick (16 and 64 channels only),
    --topology CxIxS and --block N (run only that case, for profiling), --mornaly-only (skip the graph).
*/

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/Mixer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace mornaly::bench
{

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int numDeviceInputs = 16;
    constexpr int numDeviceOutputs = 2;
    constexpr int numBuses = 4;
    constexpr int numGroups = 4;
    constexpr int warmUpBlocks = 500;
    constexpr int inputVariety = 32;    // distinct input blocks, cycled

    constexpr float insertGain = 0.95f;
    constexpr float channelFader = 0.8f;
    constexpr float sendLevel = 0.5f;
    constexpr float busFader = 0.7f;
    constexpr float masterFader = 0.9f;

    /** The one trivial processing both sides run per insert. */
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

    /** Noise blocks for the device inputs, the same for every contender. */
    struct InputBlocks
    {
        explicit InputBlocks (int blockSize)
            : samples ((size_t) inputVariety, std::vector<std::vector<float>> (numDeviceInputs,
                                                                               std::vector<float> ((size_t) blockSize)))
        {
            std::mt19937 random (2024);
            std::uniform_real_distribution<float> noise (-0.25f, 0.25f);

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

    struct Timings
    {
        double medianUs = 0.0, p99Us = 0.0;
    };

    template <typename Function>
    Timings timeBlocks (int numBlocks, Function&& renderBlock)
    {
        using Clock = std::chrono::steady_clock;

        for (int b = 0; b < warmUpBlocks; ++b)
            renderBlock (b);

        std::vector<double> durations ((size_t) numBlocks);

        for (int b = 0; b < numBlocks; ++b)
        {
            const auto start = Clock::now();
            renderBlock (b);
            durations[(size_t) b] = std::chrono::duration<double, std::micro> (Clock::now() - start).count();
        }

        std::sort (durations.begin(), durations.end());
        return { durations[durations.size() / 2], durations[(size_t) ((double) (durations.size() - 1) * 0.99)] };
    }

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

    Timings timeMornaly (const Topology& topology, int blockSize, int numBlocks, const InputBlocks& inputs)
    {
        AudioEngine engine;
        engine.sampleRate = sampleRate;
        Mixer mixer ([&engine] (std::unique_ptr<RenderPlan> plan) { engine.planExchange.publish (plan.release()); });
        buildMixer (mixer, topology);

        std::vector<std::vector<float>> outputs (numDeviceOutputs, std::vector<float> ((size_t) blockSize));
        std::vector<float*> outputPointers;

        for (auto& channel : outputs)
            outputPointers.push_back (channel.data());

        const juce::AudioIODeviceCallbackContext context;

        return timeBlocks (numBlocks, [&] (int b)
        {
            engine.audioDeviceIOCallbackWithContext (inputs.get (b), numDeviceInputs, outputPointers.data(),
                                                     numDeviceOutputs, blockSize, context);
        });
    }

    //==================================================================================================================
    Timings timeGraph (const Topology& topology, int blockSize, int numBlocks, const InputBlocks& inputs)
    {
        using Graph = juce::AudioProcessorGraph;
        constexpr auto later = Graph::UpdateKind::async;

        Graph graph;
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

        juce::AudioBuffer<float> buffer (numDeviceInputs, blockSize);
        juce::MidiBuffer midi;

        return timeBlocks (numBlocks, [&] (int b)
        {
            const auto* const* in = inputs.get (b);

            for (int c = 0; c < numDeviceInputs; ++c)
                buffer.copyFrom (c, 0, in[c], blockSize);

            graph.processBlock (buffer, midi);
        });
    }

    //==================================================================================================================
    /*  The floor: the same arithmetic over buffers like the plan's, with nothing else: no meters, ramps, atomics,
        virtual calls or delay lines. Each insert stays a pass of its own, since an insert is a separate processor;
        the fader, the sends and the group feed share one pass.
    */
    Timings timeIdealLoop (const Topology& topology, int blockSize, int numBlocks, const InputBlocks& inputs)
    {
        const auto n = (size_t) blockSize;
        std::vector<std::vector<float>> channels ((size_t) topology.channels, std::vector<float> (2 * n));
        std::vector<std::vector<float>> groups (numGroups, std::vector<float> (2 * n));
        std::vector<std::vector<float>> buses (numBuses, std::vector<float> (2 * n));
        std::vector<float> master (2 * n), outL (n), outR (n);

        return timeBlocks (numBlocks, [&] (int b)
        {
            const auto* const* in = inputs.get (b);

            for (auto* set : { &groups, &buses })
                for (auto& buffer : *set)
                    std::fill (buffer.begin(), buffer.end(), 0.0f);

            for (int c = 0; c < topology.channels; ++c)
            {
                auto* x = channels[(size_t) c].data();
                const auto first = topology.inputPairOf (c);
                std::copy_n (in[first], n, x);
                std::copy_n (in[first + 1], n, x + n);

                for (int i = 0; i < topology.inserts; ++i)
                    for (size_t k = 0; k < 2 * n; ++k)
                        x[k] *= insertGain;

                auto* group = groups[(size_t) topology.groupOf (c)].data();
                auto* bus0 = buses[(size_t) topology.busOf (c, 0)].data();
                auto* bus1 = buses[(size_t) topology.busOf (c, 1)].data();

                for (size_t k = 0; k < 2 * n; ++k)
                {
                    const auto y = x[k] * channelFader;
                    group[k] += y;
                    bus0[k] += y * sendLevel;
                    bus1[k] += y * sendLevel;
                }
            }

            std::fill (master.begin(), master.end(), 0.0f);

            for (auto* set : { &groups, &buses })
                for (auto& buffer : *set)
                    for (size_t k = 0; k < 2 * n; ++k)
                        master[k] += buffer[k] * busFader;

            for (size_t k = 0; k < n; ++k)
            {
                outL[k] = master[k] * masterFader;
                outR[k] = master[n + k] * masterFader;
            }
        });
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

        std::sort (durations.begin(), durations.end());
        return durations[durations.size() / 2];
    }

    int run (const juce::StringArray& args)
    {
        auto numBlocks = 20000;

        if (const auto index = args.indexOf ("--blocks"); index >= 0 && index + 1 < args.size())
            numBlocks = juce::jmax (100, args[index + 1].getIntValue());

        std::vector<int> sizes { 16, 64, 256 };

        if (args.contains ("--quick"))
            sizes = { 16, 64 };

        const auto onlyTopology = args.indexOf ("--topology") >= 0 ? args[args.indexOf ("--topology") + 1] : juce::String();
        const auto onlyBlock = args.indexOf ("--block") >= 0 ? args[args.indexOf ("--block") + 1].getIntValue() : 0;
        const auto withGraph = ! args.contains ("--mornaly-only");

        for (const auto channels : sizes)
        {
            for (const auto blockSize : { 64, 512 })
            {
                if (onlyBlock != 0 && blockSize != onlyBlock)
                    continue;

                const InputBlocks inputs (blockSize);

                for (const auto inserts : { 0, 4 })
                {
                    for (const auto sends : { 0, 2 })
                    {
                        const Topology topology { channels, inserts, sends };

                        if (onlyTopology.isNotEmpty() && topology.name() != onlyTopology)
                            continue;

                        const auto mornaly = timeMornaly (topology, blockSize, numBlocks, inputs);
                        const auto graph = withGraph ? timeGraph (topology, blockSize, numBlocks, inputs) : Timings {};
                        const auto deadlineUs = blockSize / sampleRate * 1.0e6;

                        std::printf ("bench=render topology=%s block=%d mornaly_median_us=%.2f mornaly_p99_us=%.2f "
                                     "graph_median_us=%.2f graph_p99_us=%.2f ratio=%.3f deadline_pct=%.2f\n",
                                     topology.name().toRawUTF8(), blockSize, mornaly.medianUs, mornaly.p99Us,
                                     graph.medianUs, graph.p99Us, mornaly.medianUs / graph.medianUs,
                                     100.0 * mornaly.medianUs / deadlineUs);
                        std::fflush (stdout);

                        if (channels == 64 && inserts == 4 && sends == 2 && blockSize == 64)
                        {
                            const auto ideal = timeIdealLoop (topology, blockSize, numBlocks, inputs);
                            std::printf ("bench=ideal topology=%s block=%d ideal_median_us=%.2f ideal_p99_us=%.2f "
                                         "mornaly_median_us=%.2f ratio=%.3f\n",
                                         topology.name().toRawUTF8(), blockSize, ideal.medianUs, ideal.p99Us,
                                         mornaly.medianUs, mornaly.medianUs / ideal.medianUs);
                            std::fflush (stdout);
                        }
                    }
                }
            }

            if (onlyTopology.isEmpty() && onlyBlock == 0)
            {
                std::printf ("bench=rebuild channels=%d median_ms=%.3f\n", channels, medianRebuildMs ({ channels, 4, 2 }));
                std::fflush (stdout);
            }
        }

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
