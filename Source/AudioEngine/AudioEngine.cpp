/*
 * Opens the audio device with its saved settings and drives each audio block from MIDI input
 * through the transport and the render plan to the guarded outputs. The message thread opens and
 * saves the device, and its timer collects from the plan exchange and watches for a lost device.
 * The audio thread takes the current plan from that exchange without a lock. The two sides
 * otherwise meet in atomics, among them the callback count, through which the message thread
 * learns that a block has ended. The device must be initialised before callbacks or the timer run,
 * and the destructor undoes that in reverse.
 */
#include "AudioEngine.h"

#include "JackDeviceType.h"

#include <cmath>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace mornaly
{

namespace
{
    constexpr int maxDeviceChannels = 256;
    // An amplitude of 4 is about 12 dB above full scale, so ordinary overs pass unchanged and only
    // runaway samples are cut.
    constexpr float outputCeiling = 4.0f;
    constexpr int destructorWaitMs = 200;
    const char* const deviceFileName = "AudioDevice.xml";

    // The audio thread reads and writes these without ever waiting.
    static_assert (std::atomic<double>::is_always_lock_free && std::atomic<float>::is_always_lock_free
                   && std::atomic<SteadyClock>::is_always_lock_free, "engine values must be lock-free");
}

AudioEngine::AudioEngine() = default;

AudioEngine::~AudioEngine()
{
    if (deviceInitialised)
    {
        // The timer goes first, so that neither collecting nor the device watch runs during the
        // teardown. The wait has to come before the callback is removed, because afterwards the
        // count no longer moves. The exchange is collected last, once the device is closed and no
        // block can be using a plan.
        stopTimer();

        if (deviceRunning.load())
            waitForTwoCallbacks (destructorWaitMs);

        deviceManager.removeChangeListener (this);
        deviceManager.removeAudioCallback (this);
        deviceManager.closeAudioDevice();
        planExchange.collect();
        deviceInitialised = false;
    }
}

void AudioEngine::DeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    juce::AudioDeviceManager::createAudioDeviceTypes (types);

    for (int i = 0; i < types.size(); ++i)
    {
        // The wrapper takes ownership of the JUCE type already in this slot. The false keeps set()
        // from deleting that old element, which would leave the wrapper holding a destroyed
        // object.
        if (auto* jack = types[i]; jack->getTypeName() == "JACK")
            types.set (i, new JackDeviceType (std::unique_ptr<juce::AudioIODeviceType> (jack)), false);
    }
}

juce::File AudioEngine::getAppDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Mornaly");
}

void AudioEngine::setSteadyClock (SteadyClock clock) noexcept
{
    // Both places need the same clock: readMidiInput() passes the callback's start time to be
    // compared with the hub's message stamps.
    steadyClock = clock;
    midiInputHub.setSteadyClock (clock);
}

void AudioEngine::setMillisecondCounter (MillisecondCounter counter) noexcept
{
    millisecondCounter = counter;
    midiOutputHub.setMillisecondCounter (counter);
}

//======================================================================================================================
juce::String AudioEngine::initialiseDevice()
{
    // A repeated call must not register the callback and listener again; it only reopens a lost
    // device.
    if (deviceInitialised)
        return deviceLost.load() ? reopenDevice() : juce::String();

    std::unique_ptr<juce::XmlElement> saved;
    const auto file = getAppDataFolder().getChildFile (deviceFileName);

    if (file.existsAsFile())
    {
        saved = juce::parseXML (file);

        // The device manager only accepts its own tag spelled exactly; any other spelling of it is still ours.
        if (saved != nullptr && saved->getTagName().equalsIgnoreCase ("DEVICESETUP"))
            saved->setTagName ("DEVICESETUP");
        else
            saved.reset();
    }

    // A null XML, from a missing, unreadable or foreign file, opens the default device. The final
    // true also falls back to a default when the saved device fails to open.
    const auto error = deviceManager.initialise (maxDeviceChannels, maxDeviceChannels, saved.get(), true);

    // With a device already open, adding the callback calls audioDeviceAboutToStart() at once, so
    // the sample rate is set before the first block.
    deviceManager.addAudioCallback (this);
    deviceManager.addChangeListener (this);
    startTimerHz (10);
    // Set even when opening failed: the registrations above exist either way and the destructor
    // must undo them.
    deviceInitialised = true;
    return error;
}

void AudioEngine::saveDeviceSettings()
{
    auto state = deviceManager.createStateXml();

    if (state == nullptr)
        return;

    const auto folder = getAppDataFolder();

    if (! folder.createDirectory())
        return;

    state->writeTo (folder.getChildFile (deviceFileName));
}

void AudioEngine::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &deviceManager)
        saveDeviceSettings();
}

void AudioEngine::timerCallback()
{
    planExchange.collect();
    watchDevice();
}

//======================================================================================================================
DeviceInfo AudioEngine::getDeviceInfo() const
{
    DeviceInfo info;

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        // A lost device may still be the manager's current one. It then reports closed here while
        // its name and settings stay filled in.
        info.open = device->isOpen() && ! deviceLost.load();
        info.name = device->getName();
        info.typeName = device->getTypeName();
        info.sampleRate = device->getCurrentSampleRate();
        info.bufferSize = device->getCurrentBufferSizeSamples();
        info.activeInputs = device->getActiveInputChannels().countNumberOfSetBits();
        info.activeOutputs = device->getActiveOutputChannels().countNumberOfSetBits();
        info.inputLatency = device->getInputLatencyInSamples();
        info.outputLatency = device->getOutputLatencyInSamples();
        info.xruns = device->getXRunCount();
    }

    return info;
}

juce::StringArray AudioEngine::getInputChannelNames() const
{
    juce::StringArray result;

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        const auto names = device->getInputChannelNames();
        const auto active = device->getActiveInputChannels();

        // The names are indexed by device channel, not by position among the active ones. With
        // channels 0 and 2 active and a single name "Mic", the result is "Mic" and "3". With none
        // active the highest bit is -1 and the loop does not run.
        for (int channel = 0; channel < active.getHighestBit() + 1; ++channel)
            if (active[channel])
                result.add (juce::isPositiveAndBelow (channel, names.size()) ? names[channel]
                                                                              : juce::String (channel + 1));
    }

    return result;
}

juce::String AudioEngine::getLastError() const
{
    const juce::ScopedLock lock (errorLock);
    return lastError;
}

//======================================================================================================================
void AudioEngine::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    sampleRate = device->getCurrentSampleRate();
    outputLatencySamples = device->getOutputLatencyInSamples();
    clockOutRunning = false;
    deviceRunning = true;
    resetLoad();
    soundingClick.active = false;
    midiInputHub.resetTiming();
    stoppedByDevice = false;
    deviceLost = false;

    const juce::ScopedLock lock (errorLock);
    lastError.clear();
}

void AudioEngine::audioDeviceStopped()
{
    // This also ends a waitForTwoCallbacks() in progress, which would otherwise sit out its limit.
    deviceRunning = false;
    resetLoad();
    soundingClick.active = false;

    // Every stop the program asks for comes from the message thread.
    const auto* messages = juce::MessageManager::getInstanceWithoutCreating();

    if (messages == nullptr || ! messages->isThisTheMessageThread())
        stoppedByDevice = true;
}

void AudioEngine::audioDeviceError (const juce::String& errorMessage)
{
    const juce::ScopedLock lock (errorLock);
    lastError = errorMessage;
}

void AudioEngine::audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                                    float* const* outputChannelData, int numOutputChannels,
                                                    int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    const juce::ScopedNoDenormals noDenormals;
    // Taken before any work, since it serves both as the start of the load measurement and as the
    // block's time for MIDI input.
    callbackStart = steadyClock();
    const auto n = juce::jmax (0, numSamples);

    for (int channel = 0; channel < numOutputChannels; ++channel)
        if (auto* output = outputChannelData[channel])
            juce::FloatVectorOperations::clear (output, n);

    // The MIDI clock and Link stages may change the tempo and the play and locate requests, so
    // they precede runTransport(), which then acts on them within the same block.
    readMidiInput (n);
    followIncomingClock (n);
    feedMidiLearn();
    synchroniseLink();
    const auto transport = runTransport (n);

    // Cleared outside the plan branch: without a plan, the previous block's events would otherwise
    // be handed over again.
    midiOutputBlock.clear();

    if (auto* plan = planExchange.acquire())
    {
        ProcessContext context;
        context.inputs = inputChannelData;
        context.numInputs = numInputChannels;
        context.outputs = outputChannelData;
        context.numOutputs = numOutputChannels;
        context.numSamples = n;
        context.sampleRate = sampleRate;
        context.transport = &transport;
        context.midiIn = &midiInputBlock;
        context.midiOut = &midiOutputBlock;
        plan->process (context);
    }

    renderClicks (transport, outputChannelData, numOutputChannels, n);
    produceMidiClock (transport, n);
    handOverMidiOutput();
    // Comes after the plan and the clicks so that it limits their sum.
    guardOutputs (outputChannelData, numOutputChannels, n);
    measureLoad (n);
    // Counted last, so that a counted callback has finished with its plan and everything else it
    // read.
    callbackCount.fetch_add (1);
}

void AudioEngine::guardOutputs (float* const* outputs, int numOutputs, int numSamples) noexcept
{
    for (int channel = 0; channel < numOutputs; ++channel)
    {
        if (auto* samples = outputs[channel])
        {
            int i = 0;

           #if defined (__SSE2__)
            // x - x is 0 exactly for a finite x and NaN for an infinite or NaN one; MAXPS and MINPS keep the sample
            // (its sign included) inside the ceiling.
            const auto high = _mm_set1_ps (outputCeiling);
            const auto low = _mm_set1_ps (-outputCeiling);
            const auto zero = _mm_setzero_ps();

            // Four samples at a time, with the rest left to the scalar loop: 515 samples make 128
            // groups and 3 single ones. Both give the same result: 7 becomes 4, -7 becomes -4, and
            // NaN or infinity becomes 0.
            for (; i + 4 <= numSamples; i += 4)
            {
                const auto x = _mm_loadu_ps (samples + i);
                const auto finite = _mm_cmpeq_ps (_mm_sub_ps (x, x), zero);
                _mm_storeu_ps (samples + i, _mm_and_ps (finite, _mm_min_ps (_mm_max_ps (x, low), high)));
            }
           #endif

            for (; i < numSamples; ++i)
            {
                const auto x = samples[i];
                samples[i] = std::isfinite (x) ? juce::jlimit (-outputCeiling, outputCeiling, x) : 0.0f;
            }
        }
    }
}

void AudioEngine::measureLoad (int numSamples) noexcept
{
    if (numSamples <= 0 || sampleRate <= 0.0)
        return;

    const auto dt = numSamples / sampleRate;
    const auto elapsedSeconds = (double) (steadyClock() - callbackStart) * 1.0e-9;
    // The share of the block's duration spent computing: 64 samples at 48 kHz last 1.33 ms, so 0.4
    // ms of work is a load of 0.3.
    const auto load = (float) (elapsedSeconds / dt);

    // Scaling by dt makes the meter behave alike at every block size. The average follows with a
    // time constant of 0.3 s, the peak falls by about half its value per second at first. The
    // limits keep very long blocks from overshooting the average or turning the peak negative.
    loadAverage += (load - loadAverage) * (float) juce::jmin (3.3333333333333335 * dt, 1.0);
    loadPeak = juce::jmax (load, loadPeak * (float) juce::jmax (0.0, 1.0 - 0.5 * dt));

    publishedLoadAverage.store (loadAverage, std::memory_order_relaxed);
    publishedLoadPeak.store (loadPeak, std::memory_order_relaxed);
}

void AudioEngine::resetLoad() noexcept
{
    loadAverage = 0.0f;
    loadPeak = 0.0f;
    publishedLoadAverage = 0.0f;
    publishedLoadPeak = 0.0f;
}

bool AudioEngine::waitForTwoCallbacks (int limitMs) const
{
    // One callback is not enough: the first to end may have begun before the caller withdrew its
    // object. The second began after the first ended, so it can only have seen the new state.
    const auto startCount = callbackCount.load();
    const auto startTime = juce::Time::getMillisecondCounter();
    auto limit = (double) limitMs;

    // Three blocks of 8192 samples at 44.1 kHz take 557 ms, which replaces a limit of 200; three
    // of 512 take 35 ms and leave it at 200. The upper bound is never below limitMs, so the range
    // stays valid.
    if (const auto device = getDeviceInfo(); device.sampleRate > 0.0 && device.bufferSize > 0)
        limit = juce::jlimit (limit, (double) juce::jmax (limitMs, maxHandshakeMs),
                              3.0 * 1000.0 * device.bufferSize / device.sampleRate);

    while (callbacksSince (startCount) < 2 && deviceRunning.load())
    {
        if ((double) (juce::Time::getMillisecondCounter() - startTime) >= limit)
            break;

        juce::Thread::sleep (1);
    }

    // Counted afresh, so a callback that ended just as the limit passed still counts.
    return callbacksSince (startCount) >= 2;
}

//======================================================================================================================
void AudioEngine::readMidiInput (int numSamples) noexcept
{
    midiInputBlock.clear();

    // The callback's own start time is the block's start on the steady clock that stamped the messages.
    midiInputHub.readBlock (midiInputBlock, numSamples, sampleRate, (double) callbackStart * 1.0e-9);
}

void AudioEngine::handOverMidiOutput() noexcept
{
    // Uses the latency stored at device start, so the audio thread need not query the device.
    midiOutputHub.handOver (midiOutputBlock, sampleRate, outputLatencySamples);
}

} // namespace mornaly
