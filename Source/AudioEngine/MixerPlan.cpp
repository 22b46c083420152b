#include "MixerPlan.h"

#include "InputSource.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <queue>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace mornaly
{

namespace
{
    constexpr auto relaxed = std::memory_order_relaxed;

    bool isChannelMessage (const MidiEvent& event) noexcept
    {
        return event.bytes[0] >= 0x80 && event.bytes[0] <= 0xef;
    }

    bool matchesChannel (const MidiEvent& event, int32_t midiChannel) noexcept
    {
        return midiChannel == 0 || midiChannel == (event.bytes[0] & 0x0f) + 1;
    }

    // Mixing never adds a buffer into itself (a channel never feeds itself), so the loops may assume no overlap.
    void add (float* __restrict destination, const float* __restrict source, int count) noexcept
    {
        for (int i = 0; i < count; ++i)
            destination[i] += source[i];
    }

    void addScaled (float* __restrict destination, const float* __restrict source, float gain, int count) noexcept
    {
        for (int i = 0; i < count; ++i)
            destination[i] += source[i] * gain;
    }

    /** Short clears, many of them per sub-block: written inline rather than a call each. */
    forcedinline void clear (float* samples, int count) noexcept
    {
        int i = 0;

       #if defined (__SSE2__)
        for (; i + 4 <= count; i += 4)
            _mm_storeu_ps (samples + i, _mm_setzero_ps());
       #endif

        for (; i < count; ++i)
            samples[i] = 0.0f;
    }

    void multiply (float* samples, float gain, int count) noexcept
    {
        for (int i = 0; i < count; ++i)
            samples[i] *= gain;
    }

    /*  A linear gain change over exactly one sub-block: sample i gets current + step * (i + 1), so the last sample has
        the target, whatever the sub-block's length.
    */
    float rampStep (float current, float target, int count) noexcept
    {
        return (target - current) * (1.0f / (float) count);
    }

    void multiplyRamp (float* samples, float current, float step, int count) noexcept
    {
        for (int i = 0; i < count; ++i)
            samples[i] *= current + step * (float) (i + 1);
    }

    void addRamp (float* __restrict destination, const float* __restrict source, float current, float step,
                  int count) noexcept
    {
        for (int i = 0; i < count; ++i)
            destination[i] += source[i] * (current + step * (float) (i + 1));
    }

    /*  The meters' peak search. A not-a-number sample never wins the comparison and so counts as 0. The compiler will
        not vectorise this reduction itself, for fear of changing what a NaN does; MAXPS gives its second operand
        whenever either is a NaN, so with the running peak second a NaN sample is simply passed over.
    */
    inline void takePeak (float sample, float& peak) noexcept
    {
        const auto magnitude = std::abs (sample);
        peak = magnitude > peak ? magnitude : peak;
    }

   #if defined (__SSE2__)
    /*  Four running peaks side by side, so that each MAXPS need not wait for the one before it. Each lane's running
        peak is MAXPS's second operand, so a NaN sample leaves it as it was.
    */
    struct PeakLanes
    {
        void take (int lane, __m128 samples) noexcept
        {
            const auto magnitudeMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
            peaks[lane] = _mm_max_ps (_mm_and_ps (samples, magnitudeMask), peaks[lane]);
        }

        float largest() const noexcept
        {
            return largestOf (_mm_max_ps (_mm_max_ps (peaks[0], peaks[1]), _mm_max_ps (peaks[2], peaks[3])));
        }

        static float largestOf (__m128 four) noexcept
        {
            alignas (16) float lanes[4];
            _mm_store_ps (lanes, four);
            return std::max ({ lanes[0], lanes[1], lanes[2], lanes[3] });
        }

        __m128 peaks[4] { _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps() };
    };
   #else
    struct PeakLanes {};
   #endif

    /** The largest magnitude of the samples. */
    float peakOf (const float* samples, int count) noexcept
    {
        auto peak = 0.0f;
        int i = 0;

       #if defined (__SSE2__)
        PeakLanes lanes;

        for (; i + 16 <= count; i += 16)
            for (int lane = 0; lane < 4; ++lane)
                lanes.take (lane, _mm_loadu_ps (samples + i + 4 * lane));

        peak = lanes.largest();
       #endif

        for (; i < count; ++i)
            takePeak (samples[i], peak);

        return peak;
    }

    /** The largest magnitude of the samples times a gain (the samples themselves at exactly 1), without writing them. */
    float fadedPeakOf (const float* samples, float gain, int count) noexcept
    {
        if (gain == 1.0f)
            return peakOf (samples, count);

        auto peak = 0.0f;
        int i = 0;

       #if defined (__SSE2__)
        const auto gains = _mm_set1_ps (gain);
        PeakLanes lanes;

        for (; i + 16 <= count; i += 16)
            for (int lane = 0; lane < 4; ++lane)
                lanes.take (lane, _mm_mul_ps (_mm_loadu_ps (samples + i + 4 * lane), gains));

        peak = lanes.largest();
       #endif

        for (; i < count; ++i)
            takePeak (samples[i] * gain, peak);

        return peak;
    }

    /** Multiplies the samples by a gain and returns the largest magnitude of the result, in one pass. */
    float multiplyAndPeakOf (float* samples, float gain, int count) noexcept
    {
        auto peak = 0.0f;
        int i = 0;

       #if defined (__SSE2__)
        const auto gains = _mm_set1_ps (gain);
        PeakLanes lanes;

        for (; i + 16 <= count; i += 16)
        {
            for (int lane = 0; lane < 4; ++lane)
            {
                const auto scaled = _mm_mul_ps (_mm_loadu_ps (samples + i + 4 * lane), gains);
                _mm_storeu_ps (samples + i + 4 * lane, scaled);
                lanes.take (lane, scaled);
            }
        }

        peak = lanes.largest();
       #endif

        for (; i < count; ++i)
        {
            samples[i] *= gain;
            takePeak (samples[i], peak);
        }

        return peak;
    }

    /** The fader's gain over one side of a chunk (skipped at exactly 1, as the general path skips it), and its peak
        taken along. Returns where the faded samples are.
    */
    forcedinline const float* fadeChunk (const float* samples, float gain, float* faded, int n, float& peak,
                                         [[maybe_unused]] PeakLanes& lanes) noexcept
    {
        int i = 0;

        if (gain != 1.0f)
        {
           #if defined (__SSE2__)
            const auto gains = _mm_set1_ps (gain);

            for (; i + 16 <= n; i += 16)
            {
                for (int lane = 0; lane < 4; ++lane)
                {
                    const auto scaled = _mm_mul_ps (_mm_loadu_ps (samples + i + 4 * lane), gains);
                    _mm_store_ps (faded + i + 4 * lane, scaled);
                    lanes.take (lane, scaled);
                }
            }
           #endif

            for (; i < n; ++i)
            {
                faded[i] = samples[i] * gain;
                takePeak (faded[i], peak);
            }

            return faded;
        }

       #if defined (__SSE2__)
        for (; i + 16 <= n; i += 16)
            for (int lane = 0; lane < 4; ++lane)
                lanes.take (lane, _mm_loadu_ps (samples + i + 4 * lane));
       #endif

        for (; i < n; ++i)
            takePeak (samples[i], peak);

        return samples;
    }

    /*  A node's one-pass mix: the fader, the peaks, each steady send and the output, a short chunk at a time so
        that the faded samples stay in the first level of cache while every target takes them. Each target receives
        exactly the additions of the general path, in the same order. Serves nodes with more sends taking part than
        mixSides takes.
    */
    void mixInChunks (const float* sourceL, const float* sourceR, float gain, const MixerPlan::SteadySend* sends,
                      int numSends, float* outputL, float* outputR, int count, float* peaks) noexcept
    {
        constexpr int chunk = 256;
        alignas (64) float fadedL[chunk];
        alignas (64) float fadedR[chunk];
        float tailPeaks[2] {};

        PeakLanes lanes[2];

        for (int offset = 0; offset < count; offset += chunk)
        {
            const auto n = juce::jmin (chunk, count - offset);
            const auto* left = fadeChunk (sourceL + offset, gain, fadedL, n, tailPeaks[0], lanes[0]);
            const auto* right = fadeChunk (sourceR + offset, gain, fadedR, n, tailPeaks[1], lanes[1]);

            for (int s = 0; s < numSends; ++s)
            {
                const auto& send = sends[s];

                if (send.targetL != nullptr && send.gain != 0.0f)
                {
                    addScaled (send.targetL + offset, left, send.gain, n);
                    addScaled (send.targetR + offset, right, send.gain, n);
                }
            }

            if (outputL != nullptr)
            {
                add (outputL + offset, left, n);
                add (outputR + offset, right, n);
            }
        }

        for (int side = 0; side < 2; ++side)
        {
           #if defined (__SSE2__)
            peaks[side] = std::max (tailPeaks[side], lanes[side].largest());
           #else
            peaks[side] = tailPeaks[side];
           #endif
        }
    }

   #if defined (__SSE2__)
    /*  A node's one-pass mix with at most two sends taking part: each faded sample is kept in a register while its
        targets take it, both sides in one loop. Every target location gets the additions of the general path in its
        order (the sends in turn, then the output), also when two of them are the same buffer, since every target is
        read again after the one before was written.
    */
    template <int NumSends, bool ToOutput, bool Scaled, bool Limited>
    void mixSidesWith (const float* const* sources, float gain, float limit, float* const (*targets)[2],
                       const float* sendGains, float* const* outputs, int count, float* peaks) noexcept
    {
        const auto gains = _mm_set1_ps (gain);
        const auto limits = _mm_set1_ps (limit);
        __m128 sendGainLanes[NumSends > 0 ? NumSends : 1];

        for (int s = 0; s < NumSends; ++s)
            sendGainLanes[s] = _mm_set1_ps (sendGains[s]);

        // One running peak a side, kept in a register: MAXPS with the running peak second passes NaN samples over.
        const auto magnitudeMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
        __m128 peakLanes[2] { _mm_setzero_ps(), _mm_setzero_ps() };
        int i = 0;

        for (; i + 8 <= count; i += 8)
        {
            for (int side = 0; side < 2; ++side)
            {
                for (int half = 0; half < 2; ++half)
                {
                    const auto at = i + 4 * half;
                    auto x = _mm_loadu_ps (sources[side] + at);

                    if constexpr (Scaled)
                        x = _mm_mul_ps (x, gains);

                    if constexpr (Limited)
                        x = _mm_mul_ps (x, limits);

                    peakLanes[side] = _mm_max_ps (_mm_and_ps (x, magnitudeMask), peakLanes[side]);

                    for (int s = 0; s < NumSends; ++s)
                    {
                        auto* target = targets[s][side] + at;
                        _mm_storeu_ps (target, _mm_add_ps (_mm_loadu_ps (target), _mm_mul_ps (x, sendGainLanes[s])));
                    }

                    if constexpr (ToOutput)
                        _mm_storeu_ps (outputs[side] + at, _mm_add_ps (_mm_loadu_ps (outputs[side] + at), x));
                }
            }
        }

        for (int side = 0; side < 2; ++side)
        {
            peaks[side] = PeakLanes::largestOf (peakLanes[side]);

            for (int k = i; k < count; ++k)
            {
                auto x = sources[side][k];

                if constexpr (Scaled)
                    x *= gain;

                if constexpr (Limited)
                    x *= limit;

                takePeak (x, peaks[side]);

                for (int s = 0; s < NumSends; ++s)
                    targets[s][side][k] += x * sendGains[s];

                if constexpr (ToOutput)
                    outputs[side][k] += x;
            }
        }
    }

    template <int NumSends, bool ToOutput>
    void mixSides (const float* const* sources, float gain, float* const (*targets)[2], const float* sendGains,
                   float* const* outputs, int count, float* peaks) noexcept
    {
        // At exactly 1 the general path skips the multiplication.
        if (gain != 1.0f)
            mixSidesWith<NumSends, ToOutput, true, false> (sources, gain, 1.0f, targets, sendGains, outputs, count, peaks);
        else
            mixSidesWith<NumSends, ToOutput, false, false> (sources, gain, 1.0f, targets, sendGains, outputs, count, peaks);
    }

    /** The master's mix at a limiter gain that holds still below 1 (the master has no sends). */
    template <bool ToOutput>
    void mixLimited (const float* const* sources, float gain, float limit, float* const* outputs, int count,
                     float* peaks) noexcept
    {
        float* const noTargets[1][2] {};

        if (gain != 1.0f)
            mixSidesWith<0, ToOutput, true, true> (sources, gain, limit, noTargets, nullptr, outputs, count, peaks);
        else
            mixSidesWith<0, ToOutput, false, true> (sources, gain, limit, noTargets, nullptr, outputs, count, peaks);
    }
   #endif

    /** Fader, peaks, sends and output of one node in one pass; outputL and outputR are both null or both set. */
    void mixInOnePass (const float* sourceL, const float* sourceR, float gain, const MixerPlan::SteadySend* sends,
                       int numSends, float* outputL, float* outputR, int count, float* peaks) noexcept
    {
       #if defined (__SSE2__)
        float* targets[2][2] {};
        float sendGains[2] {};
        int taking = 0;

        for (int s = 0; s < numSends; ++s)
        {
            const auto& send = sends[s];

            if (send.targetL == nullptr || send.gain == 0.0f)
                continue;

            if (taking == 2)
                return mixInChunks (sourceL, sourceR, gain, sends, numSends, outputL, outputR, count, peaks);

            targets[taking][0] = send.targetL;
            targets[taking][1] = send.targetR;
            sendGains[taking] = send.gain;
            ++taking;
        }

        const float* const sources[] { sourceL, sourceR };
        float* const outputs[] { outputL, outputR };
        const auto run = [&] (auto mix) { mix (sources, gain, targets, sendGains, outputs, count, peaks); };

        switch (2 * taking + (outputL != nullptr ? 1 : 0))
        {
            case 0:  return run (mixSides<0, false>);
            case 1:  return run (mixSides<0, true>);
            case 2:  return run (mixSides<1, false>);
            case 3:  return run (mixSides<1, true>);
            case 4:  return run (mixSides<2, false>);
            default: return run (mixSides<2, true>);
        }
       #else
        mixInChunks (sourceL, sourceR, gain, sends, numSends, outputL, outputR, count, peaks);
       #endif
    }

    /*  Nodes that all output into one target, in one pass: four samples at a time the target's sum stays in a
        register while each node's faded samples are added in node order, so the target receives exactly the additions
        of the nodes' own passes, one after the other, for one read and one write. Each node's running peak
        stays in a register. Bit k of scaled says whether node k's fader multiplies (not at exactly 1).
    */
    template <int NumNodes>
    void mixRunWith (const float* const (*sources)[2], const float* gains, unsigned scaled, float* const* target,
                     int count, float (*peaks)[2]) noexcept
    {
        for (int side = 0; side < 2; ++side)
        {
            auto* sum = target[side];
            int i = 0;

           #if defined (__SSE2__)
            const auto magnitudeMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
            __m128 running[NumNodes], faders[NumNodes];

            for (int k = 0; k < NumNodes; ++k)
            {
                running[k] = _mm_setzero_ps();
                faders[k] = _mm_set1_ps (gains[k]);
            }

            for (; i + 4 <= count; i += 4)
            {
                auto acc = _mm_loadu_ps (sum + i);

                for (int k = 0; k < NumNodes; ++k)
                {
                    auto x = _mm_loadu_ps (sources[k][side] + i);

                    if ((scaled >> k) & 1)
                        x = _mm_mul_ps (x, faders[k]);

                    running[k] = _mm_max_ps (_mm_and_ps (x, magnitudeMask), running[k]);
                    acc = _mm_add_ps (acc, x);
                }

                _mm_storeu_ps (sum + i, acc);
            }

            for (int k = 0; k < NumNodes; ++k)
                peaks[k][side] = PeakLanes::largestOf (running[k]);
           #else
            for (int k = 0; k < NumNodes; ++k)
                peaks[k][side] = 0.0f;
           #endif

            for (; i < count; ++i)
            {
                auto acc = sum[i];

                for (int k = 0; k < NumNodes; ++k)
                {
                    auto x = sources[k][side][i];

                    if ((scaled >> k) & 1)
                        x *= gains[k];

                    takePeak (x, peaks[k][side]);
                    acc += x;
                }

                sum[i] = acc;
            }
        }
    }

    void mixRun (int numNodes, const float* const (*sources)[2], const float* gains, unsigned scaled,
                 float* const* target, int count, float (*peaks)[2]) noexcept
    {
        switch (numNodes)
        {
            case 1:  return mixRunWith<1> (sources, gains, scaled, target, count, peaks);
            case 2:  return mixRunWith<2> (sources, gains, scaled, target, count, peaks);
            case 3:  return mixRunWith<3> (sources, gains, scaled, target, count, peaks);
            case 4:  return mixRunWith<4> (sources, gains, scaled, target, count, peaks);
            case 5:  return mixRunWith<5> (sources, gains, scaled, target, count, peaks);
            case 6:  return mixRunWith<6> (sources, gains, scaled, target, count, peaks);
            case 7:  return mixRunWith<7> (sources, gains, scaled, target, count, peaks);
            default: return mixRunWith<8> (sources, gains, scaled, target, count, peaks);
        }
    }

    /*  The transport as the samples [start, start + count) of the device block see it. A plug-in that follows the
        tempo must see time advance from one sub-block to the next, not the block's start again; the count-in, the
        rolling part and the record window are cut to the sub-block. Start, stop and jump happen at the block's first
        sample, so only the first sub-block reports them.
    */
    TransportInfo sliceTransport (const TransportInfo& block, int blockLength, int start, int count) noexcept
    {
        auto slice = block;
        const auto end = start + count;
        slice.numSamples = count;

        if (start > 0)
            slice.started = slice.stopped = slice.jumped = false;

        if (const auto countIn = block.countInSamples; countIn > 0)
        {
            const auto from = juce::jmin (start, countIn);
            const auto to = juce::jmin (end, countIn);
            const auto span = block.countInEndBeat - block.countInStartBeat;

            slice.countInSamples = to - from;
            slice.countInStartBeat = from == countIn ? block.countInEndBeat : block.countInStartBeat + span * from / countIn;
            slice.countInEndBeat = to == countIn ? block.countInEndBeat : block.countInStartBeat + span * to / countIn;
        }

        if (block.playing)
        {
            const auto rolledBefore = juce::jmax (start, block.countInSamples) - block.countInSamples;
            const auto rolledAfter = juce::jmax (end, block.countInSamples) - block.countInSamples;

            slice.samplePosition = block.samplePosition + rolledBefore;
            slice.beatStart = block.beatStart + rolledBefore * block.beatsPerSample;
            slice.beatEnd = end >= blockLength ? block.beatEnd : block.beatStart + rolledAfter * block.beatsPerSample;
        }

        const auto recordFrom = juce::jmax (block.recordStart, start);
        const auto recordTo = juce::jmin (block.recordEnd, end);
        slice.recordStart = recordFrom < recordTo ? recordFrom - start : 0;
        slice.recordEnd = recordFrom < recordTo ? recordTo - start : 0;
        return slice;
    }
}

//======================================================================================================================
MixerPlan::Edge::Edge (int32_t delaySamples)
{
    if (delaySamples <= 0)
        return;

    active = true;
    channels = 2;
    maxDelay = delaySamples;
    delay = delaySamples;

    while (length < (size_t) delaySamples + 1)
        length *= 2;

    mask = length - 1;
    ring.assign (2 * length, 0.0f);
}

void MixerPlan::Edge::pass (float* left, float* right, int count) noexcept
{
    float* const signals[] { left, right };
    const auto d = (size_t) delay;

    for (int c = 0; c < juce::jmin (channels, 2); ++c)
    {
        auto* line = ring.data() + (size_t) c * length;
        auto* x = signals[c];

        for (int i = 0; i < count; ++i)
        {
            const auto p = (writePos + (size_t) i) & mask;
            line[p] = x[i];

            if (d != 0)
                x[i] = line[(p - d) & mask];
        }
    }

    writePos = (writePos + (size_t) count) & mask;
}

//======================================================================================================================
MixerPlan::MixerPlan (const MixerPlanDescription& description, int32_t maxBlockSize)
    : maxBlock (juce::jmax (1, maxBlockSize)),
      scratch (2 * (size_t) maxBlock, 0.0f)
{
    scratchL = scratch.data();
    scratchR = scratch.data() + maxBlock;

    // One arena for every node and sidechain buffer. Each buffer starts on a 64-byte boundary, one cache line past a
    // whole number of pages after the one before, so that the first samples of the buffers, which are the ones a
    // short block uses, spread over the cache sets instead of all falling into the same few.
    constexpr size_t floatsPerLine = 64 / sizeof (float);
    constexpr size_t floatsPerPage = 4096 / sizeof (float);
    bufferStride = ((size_t) maxBlock + floatsPerPage - 1) / floatsPerPage * floatsPerPage + floatsPerLine;

    nodes.reserve (description.nodes.size());

    for (const auto& described : description.nodes)
    {
        auto& node = nodes.emplace_back();
        node.kind = described.kind;
        node.rt = described.rt;
        node.inputType = described.inputType;
        node.inputFirst = described.inputFirst;
        node.inputStereo = described.inputStereo;
        node.inputEdge = Edge (described.inputDelay);
        node.midiEnabled = described.midiEnabled;
        node.midiChannel = described.midiChannel;
        node.midiSourceNode = described.midiSourceNode;
        node.midiToOutputs = described.midiToOutputs;

        for (const auto& insert : described.inserts)
        {
            auto& insertNode = node.inserts.emplace_back();
            insertNode.processor = insert.processor;
            insertNode.hasSidechain = insert.hasSidechain;

            for (const auto& route : insert.auxRoutes)
                insertNode.auxRoutes.push_back ({ route.auxOutput, route.targetNode, Edge (route.delay) });
        }

        for (const auto& send : described.sends)
            node.sends.push_back ({ send.targetNode, send.rt, Edge (send.delay) });

        for (const auto& feed : described.sidechainFeeds)
            node.sidechainFeeds.push_back ({ feed.targetNode, feed.insertIndex, Edge (feed.delay) });

        node.outputNode = described.outputNode;
        node.outputHwChannel = described.outputHwChannel;
        node.outputEdge = Edge (described.outputDelay);
    }

    shareMidiBlocks (description);

    std::vector<bool> fed (nodes.size(), false);

    auto feeds = [&fed] (int32_t target)
    {
        if (juce::isPositiveAndBelow (target, (int32_t) fed.size()))
            fed[(size_t) target] = true;
    };

    for (const auto& node : nodes)
    {
        feeds (node.outputNode);

        for (const auto& send : node.sends)
            feeds (send.targetNode);

        for (const auto& insert : node.inserts)
            for (const auto& route : insert.auxRoutes)
                feeds (route.targetNode);
    }

    // A node that nothing feeds has nothing in its buffers before it runs, and is done with them by the time the
    // next node starts: all such nodes work in one shared pair, which stays in cache, each clearing it or writing its
    // input over it first, while every node that something feeds keeps a pair of its own.
    size_t numBuffers = 0;
    bool anyShares = false;

    for (size_t k = 0; k < nodes.size(); ++k)
    {
        auto& node = nodes[k];
        node.sharesBuffer = ! fed[k];
        node.inputOverwrites = node.kind == ChannelKind::Input && ! fed[k]
                               && (node.inputType == InputSource::hardware || node.inputType == InputSource::loopback);
        node.startsSilent = node.sharesBuffer && ! node.inputOverwrites;
        anyShares = anyShares || node.sharesBuffer;
        numBuffers += node.sharesBuffer ? 0 : 2;

        for (const auto& insert : node.inserts)
            numBuffers += insert.hasSidechain ? 2 : 0;
    }

    // Every buffer is written before anything reads it (cleared at the start of each sub-block, or by the node that
    // uses it), so the arena is not zeroed; one write per page brings every page into memory here, on the message
    // thread, so that the audio thread never meets a new page.
    numBuffers += anyShares ? 2 : 0;
    arena.resize (numBuffers * bufferStride + floatsPerLine);

    for (size_t i = 0; i < arena.size(); i += floatsPerPage)
        arena[i] = 0.0f;

    arena.back() = 0.0f;
    auto* nextBuffer = arena.data();

    while (reinterpret_cast<uintptr_t> (nextBuffer) % 64 != 0)
        ++nextBuffer;

    auto takeBuffer = [this, &nextBuffer]
    {
        auto* buffer = nextBuffer;
        nextBuffer += bufferStride;
        return buffer;
    };

    float* sharedPair[2] {};

    for (auto& node : nodes)
    {
        if (node.sharesBuffer)
        {
            if (sharedPair[0] == nullptr)
                for (auto*& side : sharedPair)
                    side = takeBuffer();

            node.bufferL = sharedPair[0];
            node.bufferR = sharedPair[1];
        }
        else
        {
            node.bufferL = takeBuffer();
            node.bufferR = takeBuffer();
        }

        for (auto& insert : node.inserts)
        {
            if (insert.hasSidechain)
            {
                insert.sidechainL = takeBuffer();
                insert.sidechainR = takeBuffer();
                insert.sidechain = { insert.sidechainL, insert.sidechainR };
            }
        }

        node.readsInputDirectly = node.inputOverwrites && node.inputType == InputSource::hardware
                                  && node.inserts.empty() && ! node.inputEdge.active;
        node.fusable = node.sidechainFeeds.empty() && ! node.outputEdge.active
                       && std::none_of (node.sends.begin(), node.sends.end(),
                                        [] (const SendNode& send) { return send.edge.active; });

        if (! node.sharesBuffer)
        {
            clearList.push_back (node.bufferL);
            clearList.push_back (node.bufferR);
        }

        for (const auto& insert : node.inserts)
        {
            if (insert.hasSidechain)
            {
                clearList.push_back (insert.sidechainL);
                clearList.push_back (insert.sidechainR);
            }
        }
    }

    for (const auto& node : nodes)
    {
        for (const auto& send : node.sends)
        {
            const auto* target = juce::isPositiveAndBelow (send.targetNode, (int32_t) nodes.size())
                                     ? &nodes[(size_t) send.targetNode] : nullptr;
            steadySends.push_back ({ send.rt.get(), target != nullptr ? target->bufferL : nullptr,
                                     target != nullptr ? target->bufferR : nullptr, 0.0f });
        }
    }

    for (size_t k = 0, first = 0; k < nodes.size(); ++k)
    {
        nodes[k].steadySends = steadySends.data() + first;
        nodes[k].numSends = (int32_t) nodes[k].sends.size();
        first += nodes[k].sends.size();
    }

    for (auto& node : nodes)
    {
        node.insertsPlain = std::none_of (node.inserts.begin(), node.inserts.end(), [] (const InsertNode& insert)
                                          { return insert.hasSidechain || ! insert.auxRoutes.empty(); });

        if (node.insertsPlain)
            for (const auto& insert : node.inserts)
                if (insert.processor != nullptr)
                    plainInserts.push_back (insert.processor.get());
    }

    for (size_t k = 0, first = 0; k < nodes.size(); ++k)
    {
        auto& node = nodes[k];

        if (! node.insertsPlain)
            continue;

        node.plainInserts = plainInserts.data() + first;
        node.numPlainInserts = (int32_t) std::count_if (node.inserts.begin(), node.inserts.end(),
                                                        [] (const InsertNode& insert) { return insert.processor != nullptr; });
        first += (size_t) node.numPlainInserts;
    }

    // Runs of neighbours that only output into a channel, whose signals stay where they are until the last of them
    // has run (the device's input, or a buffer of their own), mix together, target by target. Their inserts run
    // before any of them mixes, so an insert that feeds another channel (an aux route) keeps its node out of a run,
    // and a run ends before a node that one of its own nodes outputs into.
    auto joins = [] (const Node& node)
    {
        return node.fusable && node.insertsPlain && node.kind != ChannelKind::Master && node.sends.empty()
               && node.outputNode >= 0 && (node.readsInputDirectly || ! node.sharesBuffer);
    };

    for (size_t k = 0; k < nodes.size();)
    {
        auto end = k + 1;
        std::vector<int32_t> targets;

        if (joins (nodes[k]))
        {
            targets.push_back (nodes[k].outputNode);

            while (end < nodes.size() && end - k < (size_t) maxRunLength && joins (nodes[end])
                   && std::find (targets.begin(), targets.end(), (int32_t) end) == targets.end())
            {
                if (std::find (targets.begin(), targets.end(), nodes[end].outputNode) == targets.end())
                    targets.push_back (nodes[end].outputNode);

                ++end;
            }
        }

        auto& node = nodes[k];
        node.runLength = (int32_t) (end - k);
        node.runTargets = (int32_t) runTargets.size();

        if (node.runLength > 1)
        {
            for (const auto target : targets)
            {
                runTargets.push_back ({ target, (int32_t) runMembers.size(), 0 });

                for (auto member = k; member < end; ++member)
                {
                    if (nodes[member].outputNode == target)
                    {
                        runMembers.push_back ((int32_t) (member - k));
                        ++runTargets.back().numMembers;
                    }
                }
            }
        }

        node.numRunTargets = (int32_t) runTargets.size() - node.runTargets;
        k = end;
    }
}

/*  A node's MIDI block is used while the node runs and read by the later nodes that take it as their MIDI source; once
    the last of them has run, the next node that needs a block may take it over (it clears it first). So a plan holds
    as many blocks as are in use at once, not one per MIDI channel.
*/
void MixerPlan::shareMidiBlocks (const MixerPlanDescription& description)
{
    const auto numNodes = nodes.size();
    std::vector<size_t> lastUse (numNodes);

    for (size_t k = 0; k < numNodes; ++k)
        lastUse[k] = k;

    for (size_t k = 0; k < numNodes; ++k)
        if (const auto source = nodes[k].midiSourceNode; juce::isPositiveAndBelow (source, (int32_t) numNodes))
            lastUse[(size_t) source] = juce::jmax (lastUse[(size_t) source], k);

    using InUse = std::pair<size_t, MidiEventBlock*>;     // the last node that reads it, the block
    std::priority_queue<InUse, std::vector<InUse>, std::greater<>> inUse;
    std::vector<MidiEventBlock*> unused;

    for (size_t k = 0; k < numNodes; ++k)
    {
        while (! inUse.empty() && inUse.top().first < k)
        {
            unused.push_back (inUse.top().second);
            inUse.pop();
        }

        if (! description.nodes[k].needsMidi)
            continue;

        if (unused.empty())
        {
            midiBlocks.push_back (std::make_unique<MidiEventBlock>());
            unused.push_back (midiBlocks.back().get());
        }

        nodes[k].midi = unused.back();
        unused.pop_back();
        inUse.push ({ lastUse[k], nodes[k].midi });
    }
}

MixerPlan::~MixerPlan() = default;

//======================================================================================================================
void MixerPlan::process (const ProcessContext& context)
{
    const auto numSamples = context.numSamples;

    for (int start = 0; start < numSamples;)
    {
        const auto count = juce::jmin (numSamples - start, (int) maxBlock);

        for (auto* buffer : clearList)
            clear (buffer, count);

        // A block that fits in one sub-block hands the engine's own snapshot on untouched.
        TransportInfo slice;
        const auto* transport = context.transport;

        if (transport != nullptr && count != numSamples)
        {
            slice = sliceTransport (*transport, numSamples, start, count);
            transport = &slice;
        }

        // 26 dB per second, whatever the sub-block's length; worked out again only when the length or rate changes.
        if (count != meterDecayCount || context.sampleRate != meterDecayRate)
        {
            meterDecay = context.sampleRate > 0.0 ? std::pow (10.0, -1.3 * count / context.sampleRate) : 0.0;
            meterDecayCount = count;
            meterDecayRate = context.sampleRate;
        }

        for (size_t k = 0; k < nodes.size();)
        {
            if (nodes[k].runLength > 1 && ! forceGeneralPath)
            {
                renderRun (k, context, transport, start, count);
                k += (size_t) nodes[k].runLength;
            }
            else
            {
                renderNode (nodes[k], context, transport, start, count);
                ++k;
            }
        }

        start += count;
    }
}

void MixerPlan::renderNode (Node& node, const ProcessContext& context, const TransportInfo* transport,
                            int start, int count) noexcept
{
    const float* input[2] {};
    prepareNode (node, context, transport, start, count, input);
    finishNode (node, context, start, count, input);
}

/*  Neighbours in the plan that only output into channels mix together, target by target, when every one of them holds
    still; otherwise each takes its own way, in order.
*/
void MixerPlan::renderRun (size_t first, const ProcessContext& context, const TransportInfo* transport, int start,
                           int count) noexcept
{
    const auto numNodes = (size_t) nodes[first].runLength;
    const float* inputs[maxRunLength][2] {};

    for (size_t k = 0; k < numNodes; ++k)
        prepareNode (nodes[first + k], context, transport, start, count, inputs[k]);

    if (context.sampleRate > 0.0 && mixRunInOnePass (first, inputs, start, count))
        return;

    for (size_t k = 0; k < numNodes; ++k)
        finishNode (nodes[first + k], context, start, count, inputs[k]);
}

bool MixerPlan::mixRunInOnePass (size_t first, const float* const (*inputs)[2], int start, int count) noexcept
{
    const auto& head = nodes[first];
    const auto numNodes = head.runLength;
    const float* sources[maxRunLength][2];
    float gains[maxRunLength];

    for (int k = 0; k < numNodes; ++k)
    {
        auto& node = nodes[first + (size_t) k];
        auto& rt = *node.rt;
        const auto target = rt.mute.load (relaxed) || rt.mutedBySolo.load (relaxed) ? 0.0f : rt.gain.load (relaxed);
        gains[k] = rt.currentGain.load (relaxed);

        if (target != gains[k] || rt.recordSink.load (std::memory_order_acquire) != nullptr)
            return false;

        if (node.readsInputDirectly)
        {
            if (inputs[k][0] == nullptr)
                return false;

            sources[k][0] = inputs[k][0] + start;
            sources[k][1] = inputs[k][1] + start;
        }
        else
        {
            sources[k][0] = node.bufferL;
            sources[k][1] = node.bufferR;
        }
    }

    // Each target takes its nodes' shares in node order, at most mixRunWidth of them per pass over it.
    float peaks[maxRunLength][2];

    for (auto t = head.runTargets; t < head.runTargets + head.numRunTargets; ++t)
    {
        const auto& runTarget = runTargets[(size_t) t];
        const auto& into = nodes[(size_t) runTarget.node];
        float* const target[] { into.bufferL, into.bufferR };
        const auto* members = runMembers.data() + runTarget.firstMember;

        for (int done = 0; done < runTarget.numMembers; done += mixRunWidth)
        {
            const auto width = juce::jmin (mixRunWidth, runTarget.numMembers - done);
            const float* passSources[mixRunWidth][2];
            float passGains[mixRunWidth];
            float passPeaks[mixRunWidth][2];
            unsigned scaled = 0;

            for (int m = 0; m < width; ++m)
            {
                const auto k = members[done + m];
                passSources[m][0] = sources[k][0];
                passSources[m][1] = sources[k][1];
                passGains[m] = gains[k];

                // At exactly 1 a node's own pass skips the multiplication.
                scaled |= gains[k] != 1.0f ? 1u << m : 0u;
            }

            mixRun (width, passSources, passGains, scaled, target, count, passPeaks);

            for (int m = 0; m < width; ++m)
            {
                peaks[members[done + m]][0] = passPeaks[m][0];
                peaks[members[done + m]][1] = passPeaks[m][1];
            }
        }
    }

    for (int k = 0; k < numNodes; ++k)
    {
        auto& node = nodes[first + (size_t) k];
        node.rt->targetGain.store (gains[k], relaxed);
        updateMeters (node, meterDecay, peaks[k]);
        node.fusedLastRun = true;
    }

    return true;
}

/*  The stages before the fader: input, MIDI, inserts and MIDI to the outputs. A channel that reads its input straight
    leaves the device's samples where they lie (input holds where); only the general path copies them into its buffer.
*/
forcedinline void MixerPlan::prepareNode (Node& node, const ProcessContext& context, const TransportInfo* transport, int start,
                             int count, const float** input) noexcept
{
    input[0] = input[1] = nullptr;
    node.fusedLastRun = false;

    if (node.startsSilent)
    {
        clear (node.bufferL, count);
        clear (node.bufferR, count);
    }

    if (node.kind == ChannelKind::Input && node.inputType != InputSource::none)
    {
        findInput (node, context, input[0], input[1]);

        if (! node.readsInputDirectly)
            addInput (node, input[0], input[1], start, count);
    }

    if (node.midi != nullptr)
        gatherMidi (node, context, start, count);

    if (transport != nullptr && ! node.inserts.empty())
        runInserts (node, *transport, count);

    if (node.midiToOutputs)
        sendMidiToOutputs (node, context, start);
}

/** Fader, limiter, meters, record tap, sends, sidechain feeds and output: in one pass when the node holds still. */
forcedinline void MixerPlan::finishNode (Node& node, const ProcessContext& context, int start, int count,
                            const float* const* input) noexcept
{
    const auto* inputL = input[0];
    const auto* inputR = input[1];
    const auto metered = context.sampleRate > 0.0;

    if (node.fusable && metered && ! forceGeneralPath)
    {
        if (! node.readsInputDirectly)
        {
            if (renderInOnePass (node, context, node.bufferL, node.bufferR, start, count))
                return;
        }
        else if (inputL != nullptr && renderInOnePass (node, context, inputL + start, inputR + start, start, count))
        {
            return;
        }
    }

    if (node.readsInputDirectly)
        addInput (node, inputL, inputR, start, count);

    // Where no limiter sits between the fader and the meters, the fader's pass measures the peaks as well.
    const auto limited = node.kind == ChannelKind::Master && metered;
    float peaks[2] {};
    applyFader (node, count, metered && ! limited ? peaks : nullptr);

    if (limited)
    {
        applyLimiter (node, context.sampleRate, count);
        peaks[0] = peakOf (node.bufferL, count);
        peaks[1] = peakOf (node.bufferR, count);
    }

    if (metered)
        updateMeters (node, meterDecay, peaks);

    // The record window belongs to the device block, so the tap reads it from the engine's own snapshot.
    if (context.transport != nullptr)
        tapRecording (node, *context.transport, start, count);

    runSends (node, count);
    feedSidechains (node, count);
    writeOutput (node, context, start, count);
}

forcedinline void MixerPlan::findInput (const Node& node, const ProcessContext& context, const float*& left,
                           const float*& right) const noexcept
{
    left = right = nullptr;

    if (node.inputType == InputSource::hardware)
    {
        const auto first = node.inputFirst;

        if (context.inputs != nullptr && first >= 0 && first < context.numInputs && context.inputs[first] != nullptr)
        {
            left = context.inputs[first];
            right = node.inputStereo && first + 1 < context.numInputs ? context.inputs[first + 1] : left;

            if (right == nullptr)
                right = left;
        }
    }
    else if (node.inputType == InputSource::loopback)
    {
        if (context.loopbackLeft != nullptr && context.loopbackRight != nullptr)
        {
            left = context.loopbackLeft;
            right = context.loopbackRight;
        }
    }
}

/*  Fader, meters, sends and output in one pass over the sub-block, for a node whose levels hold still. Every sample
    and every addition into each target are those of the general path, in the same order, so the two agree to the
    bit. Returns false, having changed nothing, when something in this sub-block needs the general path.
*/
bool MixerPlan::renderInOnePass (Node& node, const ProcessContext& context, const float* left, const float* right,
                                 int start, int count) noexcept
{
    auto& rt = *node.rt;
    const auto isMaster = node.kind == ChannelKind::Master;

    const auto limiting = isMaster && rt.limiterOn.load (relaxed);

    if (rt.recordSink.load (std::memory_order_acquire) != nullptr || (limiting && node.numSends > 0))
        return false;

    const auto target = rt.mute.load (relaxed) || rt.mutedBySolo.load (relaxed) ? 0.0f : rt.gain.load (relaxed);
    const auto gain = rt.currentGain.load (relaxed);

    if (target != gain)
        return false;

    for (int s = 0; s < node.numSends; ++s)
    {
        auto& send = node.steadySends[s];
        auto& sendRt = *send.rt;
        send.gain = sendRt.enabled.load (relaxed) ? sendRt.gain.load (relaxed) : 0.0f;

        if (send.targetL != nullptr && send.gain != sendRt.currentGain.load (relaxed))
            return false;
    }

    float* outputL = nullptr;
    float* outputR = nullptr;

    if (node.outputNode >= 0)
    {
        outputL = nodes[(size_t) node.outputNode].bufferL;
        outputR = nodes[(size_t) node.outputNode].bufferR;
    }
    else if (const auto first = node.outputHwChannel;
             first >= 0 && context.outputs != nullptr && first < context.numOutputs)
    {
        auto* a = context.outputs[first];
        auto* b = first + 1 < context.numOutputs ? context.outputs[first + 1] : nullptr;

        if ((a == nullptr) != (b == nullptr))
            return false;   // the one channel there is gets both sides mixed down

        if (a != nullptr)
        {
            outputL = a + start;
            outputR = b + start;
        }
    }

    // The limiter, when it holds its gain over the whole sub-block, is one more multiplication (none at 1).
    const auto limit = limiting ? rt.limiterGain.load (relaxed) : 1.0f;

    if (limiting && ! limiterHolds (rt, context.sampleRate, left, right, gain, limit, count))
        return false;

    rt.targetGain.store (target, relaxed);

    if (isMaster && ! limiting)
        rt.limiterGain.store (1.0f, relaxed);

    for (int s = 0; s < node.numSends; ++s)
        node.steadySends[s].rt->targetGain.store (node.steadySends[s].gain, relaxed);

    float peaks[2];

    if (limit == 1.0f)
    {
        mixInOnePass (left, right, gain, node.steadySends, node.numSends, outputL, outputR, count, peaks);
    }
    else
    {
       #if defined (__SSE2__)
        const float* const sources[] { left, right };
        float* const outputs[] { outputL, outputR };

        if (outputL != nullptr)
            mixLimited<true> (sources, gain, limit, outputs, count, peaks);
        else
            mixLimited<false> (sources, gain, limit, outputs, count, peaks);
       #else
        return false;
       #endif
    }

    updateMeters (node, meterDecay, peaks);
    node.fusedLastRun = true;
    return true;
}

/*  Whether the master's limiter keeps its running gain over the sub-block, so that limiting is a multiplication by
    it: the release no longer moves the gain (it is 1 until the limiter first acts, and it comes to rest a little
    below 1 where single precision stops the release) and no faded sample is loud enough to pull it down. Then every
    sample of the general path is the faded sample times that gain, bit for bit.
*/
bool MixerPlan::limiterHolds (const ChannelRtState& rt, double sampleRate, const float* left, const float* right,
                              float fader, float gain, int count) noexcept
{
    const auto release = limiterReleaseFor (sampleRate, rt.limiterRelease.load (relaxed));

    if (gain + (1.0f - gain) * (1.0f - release) != gain)
        return false;

    // Dividing by a larger peak never gives a larger quotient, so the loudest sample decides for all of them.
    const auto ceiling = rt.limiterCeiling.load (relaxed);
    const auto peak = juce::jmax (fadedPeakOf (left, fader, count), fadedPeakOf (right, fader, count));
    const auto aim = peak > ceiling ? ceiling / peak : 1.0f;
    return aim >= gain;
}

float MixerPlan::limiterReleaseFor (double sampleRate, float seconds) noexcept
{
    if (sampleRate != limiterReleaseRate || seconds != limiterReleaseSeconds)
    {
        limiterRelease = (float) std::exp (-1.0 / (sampleRate * (double) seconds));
        limiterReleaseRate = sampleRate;
        limiterReleaseSeconds = seconds;
    }

    return limiterRelease;
}

void MixerPlan::addInput (Node& node, const float* left, const float* right, int offset, int count) noexcept
{
    if (node.inputEdge.active)
    {
        if (left != nullptr)
        {
            std::copy_n (left + offset, count, scratchL);
            std::copy_n (right + offset, count, scratchR);
        }
        else
        {
            std::fill_n (scratchL, count, 0.0f);
            std::fill_n (scratchR, count, 0.0f);
        }

        node.inputEdge.pass (scratchL, scratchR, count);
        left = scratchL;
        right = scratchR;
        offset = 0;
    }

    if (node.inputOverwrites)
    {
        if (left != nullptr)
        {
            std::copy_n (left + offset, count, node.bufferL);
            std::copy_n (right + offset, count, node.bufferR);
        }
        else
        {
            std::fill_n (node.bufferL, count, 0.0f);
            std::fill_n (node.bufferR, count, 0.0f);
        }
    }
    else if (left != nullptr)
    {
        add (node.bufferL, left + offset, count);
        add (node.bufferR, right + offset, count);
    }
}

void MixerPlan::gatherMidi (Node& node, const ProcessContext& context, int start, int count) noexcept
{
    auto& block = *node.midi;
    block.clear();

    if (node.midiEnabled && context.midiIn != nullptr)
    {
        for (const auto& event : *context.midiIn)
        {
            if (event.offset < start || event.offset >= start + count)
                continue;

            if (isChannelMessage (event) && matchesChannel (event, node.midiChannel))
            {
                auto moved = event;
                moved.offset -= start;
                block.add (moved);
            }
        }
    }

    if (node.midiSourceNode >= 0)
        if (const auto* source = nodes[(size_t) node.midiSourceNode].midi)
            for (const auto& event : *source)
                if (! isChannelMessage (event) || matchesChannel (event, node.midiChannel))
                    block.add (event);
}

void MixerPlan::runInserts (Node& node, const TransportInfo& transport, int count) noexcept
{
    float* const channels[] { node.bufferL, node.bufferR };

    if (node.insertsPlain)
    {
        if (node.numPlainInserts == 0)
            return;

        InsertContext insertContext;
        insertContext.transport = &transport;
        insertContext.midi = node.midi;

        for (int k = 0; k < node.numPlainInserts; ++k)
            node.plainInserts[k]->process (channels, 2, count, insertContext);

        return;
    }

    for (auto& insert : node.inserts)
    {
        if (insert.processor == nullptr)
            continue;

        InsertContext insertContext;
        insertContext.transport = &transport;
        insertContext.sidechain = insert.hasSidechain ? &insert.sidechain : nullptr;
        insertContext.midi = node.midi;

        insert.processor->process (channels, 2, count, insertContext);

        for (auto& route : insert.auxRoutes)
        {
            if (route.targetNode < 0)
                continue;

            auto pair = insert.processor->getAuxOutput (route.auxIndex);

            if (pair.left == nullptr)
            {
                if (! route.edge.active)
                    continue;

                // Nothing came out this block, but what is still inside the delay line must arrive.
                std::fill_n (scratchL, count, 0.0f);
                std::fill_n (scratchR, count, 0.0f);
                route.edge.pass (scratchL, scratchR, count);
                pair = { scratchL, scratchR };
            }
            else
            {
                if (pair.right == nullptr)
                    pair.right = pair.left;

                pair = throughEdge (route.edge, pair, count);
            }

            auto& target = nodes[(size_t) route.targetNode];
            add (target.bufferL, pair.left, count);
            add (target.bufferR, pair.right, count);
        }
    }
}

void MixerPlan::sendMidiToOutputs (Node& node, const ProcessContext& context, int start) noexcept
{
    if (! node.midiToOutputs || node.midi == nullptr || context.midiOut == nullptr)
        return;

    for (auto event : *node.midi)
    {
        event.offset += start;
        context.midiOut->add (event);
    }
}

void MixerPlan::applyFader (Node& node, int count, float* peaks) noexcept
{
    auto& rt = *node.rt;
    const auto target = rt.mute.load (relaxed) || rt.mutedBySolo.load (relaxed) ? 0.0f : rt.gain.load (relaxed);
    const auto current = rt.currentGain.load (relaxed);
    rt.targetGain.store (target, relaxed);

    if (target != current)
    {
        const auto step = rampStep (current, target, count);
        multiplyRamp (node.bufferL, current, step, count);
        multiplyRamp (node.bufferR, current, step, count);
        rt.currentGain.store (target, relaxed);
    }
    else if (current != 1.0f)
    {
        if (peaks != nullptr)
        {
            peaks[0] = multiplyAndPeakOf (node.bufferL, current, count);
            peaks[1] = multiplyAndPeakOf (node.bufferR, current, count);
            return;
        }

        multiply (node.bufferL, current, count);
        multiply (node.bufferR, current, count);
    }

    if (peaks != nullptr)
    {
        peaks[0] = peakOf (node.bufferL, count);
        peaks[1] = peakOf (node.bufferR, count);
    }
}

void MixerPlan::applyLimiter (Node& node, double sampleRate, int count) noexcept
{
    auto& rt = *node.rt;

    if (! rt.limiterOn.load (relaxed))
    {
        rt.limiterGain.store (1.0f, relaxed);
        return;
    }

    const auto ceiling = rt.limiterCeiling.load (relaxed);
    const auto release = limiterReleaseFor (sampleRate, rt.limiterRelease.load (relaxed));
    auto gain = rt.limiterGain.load (relaxed);
    auto* left = node.bufferL;
    auto* right = node.bufferR;

    for (int i = 0; i < count; ++i)
    {
        // A not-a-number sample counts as 0 on its own side only: a plug-in stuck at NaN on one side must not let a
        // loud other side through.
        const auto l = std::abs (left[i]);
        const auto r = std::abs (right[i]);
        const auto peak = juce::jmax (std::isnan (l) ? 0.0f : l, std::isnan (r) ? 0.0f : r);

        const auto aim = peak > ceiling ? ceiling / peak : 1.0f;
        gain = gain + (1.0f - gain) * (1.0f - release);
        gain = juce::jmin (gain, aim);
        left[i] *= gain;
        right[i] *= gain;
    }

    rt.limiterGain.store (gain, relaxed);
}

void MixerPlan::updateMeters (Node& node, double decay, const float* peaks) noexcept
{
    auto& rt = *node.rt;

    auto meter = [&] (float blockPeak, std::atomic<float>& peak, std::atomic<float>& published)
    {
        if (blockPeak >= 1.0f)
            rt.clip.store (true, relaxed);

        // An infinite sample lights the clip lamp but must not hold the meter at infinity for ever after.
        if (! std::isfinite (blockPeak))
            blockPeak = 0.0f;

        auto value = juce::jmax ((float) (peak.load (relaxed) * decay), blockPeak);

        if (value < 0.000001f)
            value = 0.0f;

        peak.store (value, relaxed);
        published.store (value, relaxed);
    };

    meter (peaks[0], rt.peakL, rt.meterL);
    meter (peaks[1], rt.peakR, rt.meterR);
}

void MixerPlan::tapRecording (Node& node, const TransportInfo& transport, int start, int count) noexcept
{
    auto* sink = node.rt->recordSink.load (std::memory_order_acquire);

    if (sink == nullptr)
        return;

    const auto from = juce::jmax (start, (int) transport.recordStart);
    const auto to = juce::jmin (start + count, (int) transport.recordEnd);

    if (from < to)
    {
        const float* const channels[] { node.bufferL + (from - start), node.bufferR + (from - start) };
        sink->write (channels, 2, to - from);
    }
}

void MixerPlan::runSends (Node& node, int count) noexcept
{
    for (auto& send : node.sends)
    {
        const auto pair = throughEdge (send.edge, { node.bufferL, node.bufferR }, count);
        auto& rt = *send.rt;
        const auto target = rt.enabled.load (relaxed) ? rt.gain.load (relaxed) : 0.0f;
        rt.targetGain.store (target, relaxed);

        if (send.targetNode < 0)
            continue;

        auto& destination = nodes[(size_t) send.targetNode];
        const auto current = rt.currentGain.load (relaxed);

        if (target != current)
        {
            const auto step = rampStep (current, target, count);
            addRamp (destination.bufferL, pair.left, current, step, count);
            addRamp (destination.bufferR, pair.right, current, step, count);
            rt.currentGain.store (target, relaxed);
        }
        else if (current != 0.0f)
        {
            addScaled (destination.bufferL, pair.left, current, count);
            addScaled (destination.bufferR, pair.right, current, count);
        }
    }
}

void MixerPlan::feedSidechains (Node& node, int count) noexcept
{
    for (auto& feed : node.sidechainFeeds)
    {
        if (feed.targetNode < 0 || feed.insertIndex < 0)
            continue;

        auto& inserts = nodes[(size_t) feed.targetNode].inserts;

        if ((size_t) feed.insertIndex >= inserts.size() || ! inserts[(size_t) feed.insertIndex].hasSidechain)
            continue;

        auto& insert = inserts[(size_t) feed.insertIndex];
        const auto pair = throughEdge (feed.edge, { node.bufferL, node.bufferR }, count);
        add (insert.sidechainL, pair.left, count);
        add (insert.sidechainR, pair.right, count);
    }
}

void MixerPlan::writeOutput (Node& node, const ProcessContext& context, int start, int count) noexcept
{
    if (node.outputNode >= 0)
    {
        const auto pair = throughEdge (node.outputEdge, { node.bufferL, node.bufferR }, count);
        auto& target = nodes[(size_t) node.outputNode];
        add (target.bufferL, pair.left, count);
        add (target.bufferR, pair.right, count);
        return;
    }

    const auto first = node.outputHwChannel;

    if (first < 0)
        return;

    // The delay line runs even when the device lacks the pair, so that its timing never depends on the device.
    const auto pair = throughEdge (node.outputEdge, { node.bufferL, node.bufferR }, count);

    if (context.outputs == nullptr || first >= context.numOutputs)
        return;

    auto* a = context.outputs[first];
    auto* b = first + 1 < context.numOutputs ? context.outputs[first + 1] : nullptr;

    if (a != nullptr && b != nullptr)
    {
        add (a + start, pair.left, count);
        add (b + start, pair.right, count);
    }
    else if (auto* only = a != nullptr ? a : b)
    {
        for (int i = 0; i < count; ++i)
            only[start + i] += (pair.left[i] + pair.right[i]) * 0.5f;
    }
}

ChannelPair MixerPlan::throughEdge (Edge& edge, ChannelPair pair, int count) noexcept
{
    if (! edge.active)
        return pair;

    std::copy_n (pair.left, count, scratchL);
    std::copy_n (pair.right, count, scratchR);
    edge.pass (scratchL, scratchR, count);
    return { scratchL, scratchR };
}

} // namespace mornaly
