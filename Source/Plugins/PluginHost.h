#pragma once

#include "AudioEngine/StrongId.h"
#include "PluginInsert.h"
#include "PluginWindow.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace mornaly
{

class AudioEngine;
class Mixer;
class PluginManager;

/*  Every hosted plug-in of the console: creates plug-in instances asynchronously through the plug-in manager's
    formats, wraps each in a PluginInsert placed in a channel's insert chain under a new slot id, and keeps one Slot per
    slot id with the plug-in's editor window. Sets sidechain sources and aux-output routes, lists a channel's slots for
    the user interface, and prepares every insert again when the device's sample rate changes.

    Message thread only, all of it. The inserts themselves are shared with the audio thread through the plans.
*/
class PluginHost final : public juce::ChangeListener
{
public:
    /** One hosted plug-in. Destroying it closes the editor window before it releases the insert. */
    struct Slot
    {
        ChannelId channel;                          // whose chain holds the insert
        std::shared_ptr<PluginInsert> insert;       // shared with the chain's Mixer::Insert and the plans
        std::unique_ptr<PluginWindow> window;       // the editor while it is open
        bool switchedMidiOn = false;                // its arrival switched the channel's MIDI input on
    };

    /** What the user interface lists of one slot. */
    struct SlotInfo
    {
        SlotId id;
        juce::String name;
        juce::String format;
        int latencySamples = 0;
        bool bypassed = false;
        bool editorOpen = false;
        bool hasSidechainInput = false;     // the plug-in has at least two input buses
        ChannelId sidechainSource;
        int numAuxOutputs = 0;              // output buses beyond the main one, at most 16
    };

    /** Receives the new slot id and an empty text, or slot 0 and a text for the user. A new slot may come with a
        text too: a warning for the user (the plug-in's latency is compensated only up to the limit).
    */
    using Completion = std::function<void (SlotId, const juce::String&)>;

    static constexpr int blockSize = 2048;
    static constexpr int maxAuxOutputs = 16;

    /** Takes the device's rate (48000 without a device) and listens to the device manager for changes. */
    PluginHost (AudioEngine& audioEngine, Mixer& consoleMixer, PluginManager& pluginManager);

    /** Closes every editor and removes every insert from the mixer in one transaction. Plug-ins still loading are
        deleted when they arrive, and their completions never run.
    */
    ~PluginHost() override;

    /** Creates the plug-in asynchronously and places it at `index` of the channel's chain (appended when negative or
        beyond the end). An unknown channel is answered before this returns, every other outcome later.
    */
    void insertPlugin (ChannelId channel, const juce::PluginDescription& description, int index, Completion completion);

    /** Closes the slot's editor and removes its insert from the chain; an unknown slot is ignored. */
    void removePlugin (SlotId slot);

    /** Removes every plug-in of the channel with one rebuild. */
    void removeAllPlugins (ChannelId channel);

    /** Feeds the slot's sidechain input from a channel, or clears it with a none source. False when refused (no
        sidechain bus, a loop); the mixer is then left as it was.
    */
    bool setSidechainSource (SlotId slot, ChannelId source);

    /** Routes one aux output of the slot into a channel, or removes its route with a none target. False when refused
        (no such aux output, the own channel, a loop); a route being replaced is then kept.
    */
    bool setAuxOutputTarget (SlotId slot, int auxOutput, ChannelId target);

    /** The channel's slots in chain order; empty for an unknown channel. */
    std::vector<SlotInfo> getSlots (ChannelId channel) const;

    /** The states of these slots' plug-ins, each with every parameter edit made so far; unknown and empty slots are
        left out. When a device runs, the audio thread's own next blocks hand the edits to the plug-ins it runs (the
        engine's two-callback handshake, waited for once and bounded); the other plug-ins take them here.
    */
    std::map<SlotId, juce::MemoryBlock> captureStates (const std::vector<SlotId>& slots);

    /** Opens the slot's editor window, or brings it to the front when it is open. */
    void showEditor (SlotId slot);

    Slot* findSlot (SlotId slot);
    const Slot* findSlot (SlotId slot) const;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    AudioEngine& engine;
    Mixer& mixer;
    PluginManager& manager;

    /** Every hosted plug-in by slot id; others look slots up here and use their insert and channel. */
    std::map<SlotId, Slot> slots;

    /** The rate every insert was last prepared at. */
    double sampleRate = 48000.0;

    /** True while the host exists; asynchronous completions hold a copy. */
    const std::shared_ptr<bool> lifetimeFlag = std::make_shared<bool> (true);

private:
    struct Request;

    double currentDeviceRate() const;
    void finishCreation (const Request& request, std::unique_ptr<juce::AudioPluginInstance> instance,
                         const juce::String& error);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginHost)
};

} // namespace mornaly
