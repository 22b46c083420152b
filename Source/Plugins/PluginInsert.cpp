#include "PluginInsert.h"

#include <algorithm>
#include <cmath>

namespace mornaly
{

void writeStereoToBus (juce::AudioBuffer<float>& buffer, int startChannel, int channelCount,
                       const float* left, const float* right, int numSamples) noexcept
{
    if (channelCount != 1)
    {
        buffer.copyFrom (startChannel, 0, left, numSamples);
        buffer.copyFrom (startChannel + 1, 0, right, numSamples);
        return;
    }

    auto* mono = buffer.getWritePointer (startChannel);

    for (int i = 0; i < numSamples; ++i)
        mono[i] = (left[i] + right[i]) * 0.5f;
}

namespace
{
    /** Whether a bus range lies inside a buffer of `numChannels` channels, for as many channels as a pair uses. */
    bool fits (const PluginInsert::BusRange& range, int numChannels) noexcept
    {
        return range.count > 0 && range.start + std::min (range.count, 2) <= numChannels;
    }

    /** Copies a bus of the plug-in's buffer to a pair; a mono bus goes to both sides; an unusable range gives
        silence.
    */
    void readBusToPair (const juce::AudioBuffer<float>& buffer, const PluginInsert::BusRange& range,
                        float* left, float* right, int numSamples) noexcept
    {
        if (! fits (range, buffer.getNumChannels()))
        {
            std::fill_n (left, numSamples, 0.0f);
            std::fill_n (right, numSamples, 0.0f);
            return;
        }

        std::copy_n (buffer.getReadPointer (range.start), numSamples, left);
        std::copy_n (buffer.getReadPointer (range.count == 1 ? range.start : range.start + 1), numSamples, right);
    }
}

//======================================================================================================================
PluginInsert::PluginInsert (std::unique_ptr<juce::AudioPluginInstance> pluginInstance,
                            const juce::PluginDescription& pluginDescription)
    : instance (std::move (pluginInstance)), description (pluginDescription)
{
    jassert (instance != nullptr);

    bypassDelay.storage.assign ((size_t) (BypassDelay::numChannels * BypassDelay::length), 0.0f);
    bypassDelay.delay = std::min (BypassDelay::maxDelay, 0);

    auxBuffer.setSize (2 * maxAuxOutputs, blockSize);
    auxBuffer.clear();

    for (int channel = 0; channel < 2 * maxAuxOutputs; ++channel)
        auxPairs[(size_t) channel] = auxBuffer.getWritePointer (channel);

    instance->setPlayHead (this);
    instance->addListener (this);
}

PluginInsert::~PluginInsert()
{
    *lifetimeFlag = false;
    instance->removeListener (this);
    instance->suspendProcessing (true);
    instance->setPlayHead (nullptr);

    if (prepared)
        instance->releaseResources();
}

//======================================================================================================================
juce::AudioProcessor::BusesLayout PluginInsert::configureBuses (bool mainStereo) const
{
    auto layout = instance->getBusesLayout();
    const auto stereo = juce::AudioChannelSet::stereo();

    for (int bus = 0; bus < layout.inputBuses.size(); ++bus)
    {
        auto& set = layout.inputBuses.getReference (bus);

        if (bus == 0)
            set = mainStereo ? stereo : set;
        else if (bus == 1 && sidechainWanted)
            set = instance->getBus (true, 1)->getDefaultLayout();
        else
            set = juce::AudioChannelSet::disabled();
    }

    for (int bus = 0; bus < layout.outputBuses.size(); ++bus)
    {
        auto& set = layout.outputBuses.getReference (bus);

        if (bus == 0)
            set = mainStereo ? stereo : set;
        else if (bus <= maxAuxOutputs && auxOutputsWanted)
            set = instance->getBus (false, bus)->getDefaultLayout();
        else
            set = juce::AudioChannelSet::disabled();
    }

    return layout;
}

void PluginInsert::prepare (double newSampleRate)
{
    instance->suspendProcessing (true);   // under the plug-in's callback lock

    if (prepared)
        instance->releaseResources();

    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;

    // A plug-in that refuses stereo main buses keeps its own main layout (and whatever it makes of the rest).
    if (! instance->setBusesLayout (configureBuses (true)))
        instance->setBusesLayout (configureBuses (false));

    instance->setRateAndBufferSizeDetails (sampleRate, blockSize);
    instance->prepareToPlay (sampleRate, blockSize);

    const auto channelsOf = [this] (bool isInput, int bus)
    {
        return bus < instance->getBusCount (isInput) ? instance->getChannelCountOfBus (isInput, bus) : 0;
    };

    const auto mainIn = channelsOf (true, 0);
    const auto mainOut = channelsOf (false, 0);
    mainInput = mainIn > 0 ? BusRange { 0, mainIn } : BusRange {};
    mainOutput = mainOut > 0 ? BusRange { 0, mainOut } : BusRange {};

    const auto keyChannels = channelsOf (true, 1);
    sidechainInput = sidechainWanted && instance->getBusCount (true) >= 2 && keyChannels > 0
                         ? BusRange { mainIn, keyChannels } : BusRange {};

    auxCount = auxOutputsWanted ? juce::jlimit (0, maxAuxOutputs, instance->getBusCount (false) - 1) : 0;
    int channelsBefore = mainOut;

    for (int k = 0; k < maxAuxOutputs; ++k)
    {
        const auto channels = channelsOf (false, k + 1);
        auxOutputRanges[(size_t) k] = k < auxCount && channels > 0 ? BusRange { channelsBefore, channels } : BusRange {};
        channelsBefore += channels;
    }

    const auto numChannels = std::max ({ 2, instance->getTotalNumInputChannels(),
                                         instance->getTotalNumOutputChannels() });
    workBuffer.setSize (numChannels, blockSize);
    workBuffer.clear();
    midiBuffer.ensureSize (8192);

    acceptsMidi = instance->acceptsMidi();
    producesMidi = instance->producesMidi();
    prepared = true;

    takeLatencyReport();

    instance->suspendProcessing (false);
}

void PluginInsert::captureState (juce::MemoryBlock& destination, uint32_t processedBefore, Handshake handshake)
{
    // A host hands parameter edits to the plug-in's processor with its next block. Where the audio thread runs the
    // plug-in, the second of the two callbacks began after the edits and carried them. Where it does not (no device,
    // bypassed, not yet in a plan) no block is coming: one of no samples hands them over, as VST3 hosts flush
    // parameters, under the processing lock, which no audio thread is then waiting for. Where a device runs but its
    // callbacks did not come in time, whether the audio thread runs the plug-in cannot be told, and it may call back
    // at any moment: the plug-in is left to it, as it is when it carried the edits. Only a bypassed one, which the
    // audio thread does not run, is still handed its edits here.
    const bool leftToAudioThread = ! bypassed.load()
                                && (handshake == Handshake::unfinished
                                    || (handshake == Handshake::twoCallbacks
                                        && processedBlocks.load() != processedBefore));

    if (! leftToAudioThread)
    {
        const juce::ScopedLock processingLock (instance->getCallbackLock());

        if (prepared && ! instance->isSuspended())
        {
            juce::AudioBuffer<float> noSamples (workBuffer.getArrayOfWritePointers(), workBuffer.getNumChannels(), 0);
            juce::MidiBuffer noMidi;
            instance->processBlock (noSamples, noMidi);
        }
    }

    instance->getStateInformation (destination);
}

//======================================================================================================================
void PluginInsert::process (float* const* channels, int32_t numChannels, int32_t numSamples,
                            const InsertContext& context)
{
    auxReady = 0;
    const auto n = (int) numSamples;

    if (n < 1 || numChannels < 2)
        return;

    auto* left = channels[0];
    auto* right = channels[1];

    if (bypassed.load())
    {
        processBypassed (left, right, n);
        return;
    }

    bypassDelay.active = false;

    const juce::ScopedLock processingLock (instance->getCallbackLock());

    if (! prepared || instance->isSuspended() || n > blockSize)
    {
        std::fill_n (left, n, 0.0f);
        std::fill_n (right, n, 0.0f);
        return;
    }

    // The buffer shrinks to the block inside its prepared allocation: nothing is allocated, whatever the number of
    // channels (a buffer that only referred to these channels would allocate its channel list beyond 31).
    workBuffer.setSize (workBuffer.getNumChannels(), n, false, false, true);

    for (int channel = 0; channel < workBuffer.getNumChannels(); ++channel)
        workBuffer.clear (channel, 0, n);

    if (fits (mainInput, workBuffer.getNumChannels()))
        writeStereoToBus (workBuffer, mainInput.start, mainInput.count, left, right, n);

    if (context.sidechain != nullptr && fits (sidechainInput, workBuffer.getNumChannels())
        && context.sidechain->left != nullptr && context.sidechain->right != nullptr)
        writeStereoToBus (workBuffer, sidechainInput.start, sidechainInput.count,
                          context.sidechain->left, context.sidechain->right, n);

    midiBuffer.clear();

    if (context.midi != nullptr && acceptsMidi)
        for (const auto& event : *context.midi)
            midiBuffer.addEvent (event.bytes, (int) event.size, juce::jlimit (0, n - 1, (int) event.offset));

    transport = context.transport;
    instance->processBlock (workBuffer, midiBuffer);
    transport = nullptr;
    processedBlocks.fetch_add (1);

    if (context.midi != nullptr)
    {
        if (acceptsMidi)
            context.midi->clear();   // the plug-in consumed it

        if (producesMidi)
            copyMidiOut (*context.midi, n);
    }

    readBusToPair (workBuffer, mainOutput, left, right, n);

    for (int k = 0; k < auxCount; ++k)
        readBusToPair (workBuffer, auxOutputRanges[(size_t) k], auxPairs[(size_t) (2 * k)],
                       auxPairs[(size_t) (2 * k + 1)], n);

    auxReady = auxCount;
}

void PluginInsert::processBypassed (float* left, float* right, int n) noexcept
{
    auto& ring = bypassDelay;

    if (! ring.active)
    {
        ring.active = true;
        ring.storedThisPeriod = 0;
    }

    const auto reported = latency.load();
    ring.delay = reported < 0 ? 0 : std::min (reported, BypassDelay::maxDelay);

    const auto w = ring.writePosition;
    const auto delay = (int64_t) ring.delay;
    float* const signal[] { left, right };

    for (int channel = 0; channel < BypassDelay::numChannels; ++channel)
    {
        auto* samples = signal[channel];
        auto* store = ring.storage.data() + channel * BypassDelay::length;

        if (delay == 0)
        {
            for (int i = 0; i < n; ++i)
                store[(w + i) & BypassDelay::mask] = samples[i];

            continue;
        }

        auto position = w;

        for (int i = 0; i < n; ++i)
        {
            store[position] = samples[i];
            // What lies further back than this bypass period began is silence, not audio of an earlier bypass.
            samples[i] = ring.storedThisPeriod + i >= delay ? store[(position - delay) & BypassDelay::mask] : 0.0f;
            position = (position + 1) & BypassDelay::mask;
        }
    }

    ring.writePosition = (w + n) & BypassDelay::mask;
    ring.storedThisPeriod = std::min (ring.storedThisPeriod + n, BypassDelay::length);
}

void PluginInsert::copyMidiOut (MidiEventBlock& block, int n) noexcept
{
    for (const auto metadata : midiBuffer)
    {
        // Only short messages fit an event block; system-exclusive messages are never copied, however short.
        if (metadata.numBytes < 1 || metadata.numBytes > 3 || metadata.data[0] == 0xf0)
            continue;

        MidiEvent event;
        event.offset = juce::jlimit (0, n - 1, metadata.samplePosition);
        event.size = (uint8_t) metadata.numBytes;
        std::copy_n (metadata.data, metadata.numBytes, event.bytes);
        block.add (event);   // a full block drops it
    }
}

ChannelPair PluginInsert::getAuxOutput (int32_t auxIndex) const
{
    if (auxIndex < 0 || auxIndex >= auxReady)
        return {};

    return { auxPairs[(size_t) (2 * auxIndex)], auxPairs[(size_t) (2 * auxIndex + 1)] };
}

PluginInsert::BusRange PluginInsert::getAuxOutputRange (int auxIndex) const noexcept
{
    return auxIndex >= 0 && auxIndex < maxAuxOutputs ? auxOutputRanges[(size_t) auxIndex] : BusRange {};
}

//======================================================================================================================
void PluginInsert::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    if (! details.latencyChanged)
        return;

    if (! takeLatencyReport())
        return;

    juce::MessageManager::callAsync ([this, alive = lifetimeFlag]
    {
        if (*alive && onLatencyChanged)
            onLatencyChanged();
    });
}

bool PluginInsert::takeLatencyReport()
{
    const auto reported = std::max (0, instance->getLatencySamples());
    reportedLatency = reported;
    const auto bounded = std::min (reported, InsertProcessor::maxLatencySamples);
    return latency.exchange (bounded) != bounded;
}

juce::Optional<juce::AudioPlayHead::PositionInfo> PluginInsert::getPosition() const
{
    if (transport == nullptr)
        return {};

    const auto& t = *transport;
    PositionInfo position;
    position.setTimeSignature (TimeSignature { t.numerator, t.denominator });
    position.setTimeInSamples (t.samplePosition);
    position.setTimeInSeconds ((double) t.samplePosition / t.sampleRate);
    position.setBpm (t.tempo);
    position.setPpqPosition (t.beatStart);

    const auto quartersPerBar = t.denominator != 0 ? t.numerator * 4.0 / t.denominator : 0.0;
    position.setPpqPositionOfLastBarStart (quartersPerBar > 0.0
                                               ? std::floor (t.beatStart / quartersPerBar) * quartersPerBar : 0.0);

    const auto playing = t.playing && t.countInSamples < t.numSamples;
    position.setIsPlaying (playing);
    position.setIsRecording (playing && t.recording);
    return position;
}

} // namespace mornaly
