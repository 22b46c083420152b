/*
 * Keeps the plug-ins that sit on mixer channels. A plug-in is created asynchronously, wrapped in a
 * PluginInsert, entered in its channel's insert chain and then filed in `slots` under the same
 * SlotId, so later calls go from the id to the slot and on to the mixer's record. The two tables
 * must agree, so removal takes an insert out of both. Optional buses are switched on before a
 * route uses them and off only once no route does. A shared lifetime flag lets answers that arrive
 * after the host's destruction fall through harmlessly.
 */
#include "PluginHost.h"

#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/Mixer.h"
#include "PluginManager.h"

#include <algorithm>
#include <cmath>

namespace mornaly
{

namespace
{
    const juce::String channelGoneText ("Canalul nu mai exista.");
    // Used only when the format reports a failure without a text of its own.
    const juce::String loadFailedText ("Plugin-ul nu a putut fi incarcat.");

    /** How long a state capture waits at least for the audio thread's next two callbacks: far beyond an ordinary
        block. The engine waits longer for a device whose blocks are longer.
    */
    constexpr int stateHandshakeLimitMs = 500;

    juce::String latencyLimitedText (int reported)
    {
        return "Latenta raportata de plugin (" + juce::String (reported) + " esantioane) depaseste limita; "
               "se compenseaza doar " + juce::String (InsertProcessor::maxLatencySamples) + " esantioane.";
    }

    /** Device rates that differ by a rounding error are one rate: switching between them must not prepare every
        plug-in again.
    */
    bool sameRate (double a, double b)
    {
        // The tolerance is relative: at 48000 it is about 0.048 Hz, so 44100 against 48000 counts
        // as a change. With `<=`, two zero rates are equal too.
        return std::abs (a - b) <= 1.0e-6 * std::max (std::abs (a), std::abs (b));
    }

    // Null when the channel or the insert is gone. The result points into the channel's own chain,
    // so it must be looked up again after inserts are added or removed.
    Mixer::Insert* findInsertRecord (Mixer& mixer, ChannelId channel, SlotId slot)
    {
        auto* c = mixer.findChannel (channel);

        if (c == nullptr)
            return nullptr;

        const auto found = std::find_if (c->inserts.begin(), c->inserts.end(),
                                         [slot] (const Mixer::Insert& insert) { return insert.slot == slot; });
        return found != c->inserts.end() ? &*found : nullptr;
    }

    /** Output buses beyond the main one, which the plan can route elsewhere. */
    int auxOutputsOf (const juce::AudioPluginInstance& instance)
    {
        // Three output buses give 2, one gives 0, and a plug-in with no output at all would give
        // -1, which the lower limit turns into 0.
        return juce::jlimit (0, PluginHost::maxAuxOutputs, instance.getBusCount (false) - 1);
    }
}

/** What a creation in flight remembers until its plug-in arrives. */
struct PluginHost::Request
{
    // May be followed only after `*hostAlive` has been found true.
    PluginHost* host = nullptr;
    // Shared with the host, whose destructor sets it to false; the flag itself lives on as long as
    // a request holds it.
    std::shared_ptr<bool> hostAlive;
    ChannelId channel;
    juce::PluginDescription description;
    // Place in the channel's chain; a negative value appends.
    int index = -1;
    Completion completion;
};

//======================================================================================================================
PluginHost::PluginHost (AudioEngine& audioEngine, Mixer& consoleMixer, PluginManager& pluginManager)
    : engine (audioEngine), mixer (consoleMixer), manager (pluginManager)
{
    // Set here because changeListenerCallback() compares later device rates with it.
    sampleRate = currentDeviceRate();
    engine.deviceManager.addChangeListener (this);
}

PluginHost::~PluginHost()
{
    *lifetimeFlag = false;
    // The lifetime flag is already false here, so creations and window closings still queued as
    // messages do nothing from now on.
    engine.deviceManager.removeChangeListener (this);

    for (auto& [id, slot] : slots)
    {
        // The editor in the window belongs to the plug-in instance, so the window has to go before
        // the insert does.
        slot.window.reset();
        // The callback captures this host, and the insert is shared, so it could otherwise be
        // called after the host has gone.
        slot.insert->onLatencyChanged = nullptr;
    }

    {
        const Mixer::ScopedTransaction transaction (mixer);

        for (auto& [id, slot] : slots)
            mixer.removeInsert (slot.channel, id);
    }

    // The host lets go of its inserts only after the transaction above has closed and the mixer
    // has dropped its records.
    slots.clear();
}

double PluginHost::currentDeviceRate() const
{
    const auto rate = engine.getDeviceInfo().sampleRate;
    // Without a device rate, plug-ins are prepared at 48000, so they are never given a rate of
    // zero.
    return rate > 0.0 ? rate : 48000.0;
}

//======================================================================================================================
void PluginHost::insertPlugin (ChannelId channel, const juce::PluginDescription& description, int index,
                               Completion completion)
{
    if (mixer.findChannel (channel) == nullptr)
    {
        // Here the completion runs before insertPlugin() returns; callers must be ready for that.
        if (completion)
            completion ({}, channelGoneText);

        return;
    }

    // Held by shared pointer because the creation callback and the message that finishes the work
    // may both need it after this function has returned.
    auto request = std::make_shared<Request>();
    request->host = this;
    request->hostAlive = lifetimeFlag;
    request->channel = channel;
    request->description = description;
    request->index = index;
    request->completion = std::move (completion);

    // The formats answer on the message thread, but for those that create plug-ins out of process; their answer is
    // carried over to it first.
    manager.formatManager.createPluginInstanceAsync (
        description, currentDeviceRate(), blockSize,
        [request] (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error)
        {
            // callAsync() takes a std::function, which must be copyable; a lambda holding a
            // unique_ptr is not, so the pointer travels inside a shared one.
            auto arrived = std::make_shared<std::unique_ptr<juce::AudioPluginInstance>> (std::move (instance));

            const auto finish = [request, arrived, error]
            {
                // Tested when the work runs, not when it is queued. If the host has gone
                // meanwhile, the instance is deleted with `arrived` and the completion is never
                // called.
                if (*request->hostAlive)
                    request->host->finishCreation (*request, std::move (*arrived), error);
            };

            if (juce::MessageManager::getInstance()->isThisTheMessageThread())
                finish();
            else
                juce::MessageManager::callAsync (finish);
        });
}

void PluginHost::finishCreation (const Request& request, std::unique_ptr<juce::AudioPluginInstance> instance,
                                 const juce::String& error)
{
    const auto complete = [&request] (SlotId slot, const juce::String& text)
    {
        if (request.completion)
            request.completion (slot, text);
    };

    if (instance == nullptr)
    {
        complete ({}, error.isNotEmpty() ? error : loadFailedText);
        return;
    }

    // Prepared at the rate the other inserts run at now: the device may have changed its rate while this plug-in
    // loaded, and it was created for the rate of the request.
    auto insert = std::make_shared<PluginInsert> (std::move (instance), request.description);
    // Prepared before it joins the chain, so no plan contains an insert that has not been
    // prepared.
    insert->prepare (sampleRate);
    insert->onLatencyChanged = [this] { mixer.rebuild(); };

    // Looked up afresh: the channel may have been removed while the plug-in was loading.
    auto* channel = mixer.findChannel (request.channel);

    if (channel == nullptr)
    {
        // Releases the plug-in before the caller hears of the failure.
        insert.reset();
        complete ({}, channelGoneText);
        return;
    }

    // The id is drawn only once nothing can fail any more, so an empty id in the completion means
    // failure.
    const SlotId slot (mixer.nextSlotId.fetch_add (1));
    auto& chain = channel->inserts;
    // In a chain of 3 inserts, index -1 gives position 3, index 1 gives 1, and index 9 is held to
    // 3. The index was chosen before loading, and the chain may have become shorter since.
    const auto position = request.index < 0 ? chain.size() : std::min ((size_t) request.index, chain.size());
    // The mixer's record and the slot below share ownership of the insert.
    chain.insert (chain.begin() + (std::ptrdiff_t) position, Mixer::Insert { slot, insert, {}, {} });
    mixer.rebuild();

    slots[slot] = Slot { request.channel, insert, nullptr };

    if (request.description.isInstrument)
    {
        if (auto* c = mixer.findChannel (request.channel); c != nullptr && ! c->midi.enabled)
        {
            // Working on a copy keeps the channel's other MIDI settings; only the enabled flag
            // changes.
            auto midi = c->midi;
            midi.enabled = true;
            // Remembers that the MIDI input was switched on for this plug-in rather than by the
            // user.
            slots[slot].switchedMidiOn = mixer.setMidiInput (request.channel, midi);
        }
    }

    // The slot is there and works; the text only tells the user that its delay is not compensated in full.
    const auto reported = insert->getReportedLatencySamples();
    complete (slot, reported > InsertProcessor::maxLatencySamples ? latencyLimitedText (reported) : juce::String());
}

//======================================================================================================================
void PluginHost::removePlugin (SlotId slot)
{
    const auto found = slots.find (slot);

    if (found == slots.end())
        return;

    found->second.window.reset();
    // The insert may outlive its slot through other shared owners, so its way back to this host is
    // cut first.
    found->second.insert->onLatencyChanged = nullptr;
    mixer.removeInsert (found->second.channel, slot);
    slots.erase (found);
}

void PluginHost::removeAllPlugins (ChannelId channel)
{
    // The ids are gathered first because removePlugin() erases from `slots`, which must not happen
    // while the loop walks it.
    std::vector<SlotId> owned;

    for (const auto& [id, slot] : slots)
        if (slot.channel == channel)
            owned.push_back (id);

    const Mixer::ScopedTransaction transaction (mixer);

    for (const auto id : owned)
        removePlugin (id);
}

//======================================================================================================================
bool PluginHost::setSidechainSource (SlotId slotId, ChannelId source)
{
    auto* slot = findSlot (slotId);

    if (slot == nullptr)
        return false;

    auto& insert = *slot->insert;

    const auto setSidechainWanted = [&insert] (bool wanted)
    {
        // The flag and prepare() go together: the bus layout follows the flag when the insert is
        // prepared again, here at the rate it already has.
        insert.sidechainWanted = wanted;
        insert.prepare (insert.sampleRate);
    };

    if (source.isNone())
    {
        if (auto* record = findInsertRecord (mixer, slot->channel, slotId); record != nullptr
                                                                           && ! record->sidechainSource.isNone())
        {
            // Disconnecting goes the opposite way to connecting: the route leaves the plan first,
            // and only then is the bus given up below.
            record->sidechainSource = {};
            mixer.updateSoloState();
            mixer.rebuild();
        }

        if (insert.sidechainWanted)
            setSidechainWanted (false);

        return true;
    }

    // The first input bus is the main one, so a side-chain needs a second.
    if (insert.instance->getBusCount (true) < 2)
        return false;

    // The bus has to exist before a plan feeds it.
    if (! insert.sidechainWanted)
        setSidechainWanted (true);

    if (mixer.setSidechainSource (slot->channel, slotId, source))
        return true;

    // The mixer refused the source. If the record still names an earlier one, that one needs the
    // bus; otherwise the bus switched on above is given up again.
    auto* record = findInsertRecord (mixer, slot->channel, slotId);

    if (record == nullptr || record->sidechainSource.isNone())
        setSidechainWanted (false);

    return false;
}

bool PluginHost::setAuxOutputTarget (SlotId slotId, int auxOutput, ChannelId target)
{
    auto* slot = findSlot (slotId);

    // `auxOutput` counts from 0 after the main bus: with three output buses, 0 and 1 are accepted
    // and 2 is refused.
    if (slot == nullptr || auxOutput < 0 || auxOutput >= auxOutputsOf (*slot->insert->instance))
        return false;

    auto& insert = *slot->insert;
    const auto ownChannel = slot->channel;

    // Called on the spot, so that each return inside it still passes through the check below that
    // settles whether the auxiliary buses are wanted.
    const auto accepted = [&]
    {
        if (target.isNone())
        {
            auto* record = findInsertRecord (mixer, ownChannel, slotId);

            if (record == nullptr)
                return false;

            auto& routes = record->auxRoutes;
            const auto found = std::find_if (routes.begin(), routes.end(),
                                             [auxOutput] (const Mixer::AuxRoute& r) { return r.auxOutput == auxOutput; });

            if (found != routes.end())
            {
                routes.erase (found);
                mixer.updateSoloState();
                mixer.rebuild();
            }

            // Clearing an output that has no route also counts as success, without a rebuild.
            return true;
        }

        if (! insert.auxOutputsWanted)
        {
            // The buses must exist before a plan takes signal from them; if the route is then
            // refused, the end of the function switches them off again.
            insert.auxOutputsWanted = true;
            insert.prepare (insert.sampleRate);
        }

        auto* record = findInsertRecord (mixer, ownChannel, slotId);

        if (record == nullptr)
            return false;

        auto& routes = record->auxRoutes;
        const auto found = std::find_if (routes.begin(), routes.end(),
                                         [auxOutput] (const Mixer::AuxRoute& r) { return r.auxOutput == auxOutput; });
        std::optional<Mixer::AuxRoute> replaced;

        if (found != routes.end())
        {
            // Already routed there: nothing changes and no rebuild is needed.
            if (found->target == target)
                return true;

            replaced = *found;
            routes.erase (found);
        }

        // Checked with the replaced route gone, so that re-targeting is judged on the graph it leaves behind.
        if (target != ownChannel && ownChannel != mixer.masterId && mixer.findChannel (target) != nullptr
            && ! mixer.reaches (target, ownChannel))
        {
            // Reached only if the target exists and does not itself lead back to this channel. If
            // B feeds A, an auxiliary output of A cannot go to B, since that would close a loop.
            routes.push_back ({ auxOutput, target });
            mixer.updateSoloState();
            mixer.rebuild();
            return true;
        }

        if (replaced.has_value())
            routes.push_back (*replaced);

        // The replaced route is back in the list, and the plan was not rebuilt while it was
        // missing, so the two still match.
        return false;
    }();

    auto* record = findInsertRecord (mixer, ownChannel, slotId);
    // Decided by the routes that are left, whichever way the lambda ended. Removing one of two
    // routes keeps the buses on; removing the last switches them off, after the plan has stopped
    // using them.
    const auto wanted = record != nullptr && ! record->auxRoutes.empty();

    if (wanted != insert.auxOutputsWanted)
    {
        insert.auxOutputsWanted = wanted;
        insert.prepare (insert.sampleRate);
    }

    return accepted;
}

//======================================================================================================================
std::vector<PluginHost::SlotInfo> PluginHost::getSlots (ChannelId channel) const
{
    std::vector<SlotInfo> result;
    const auto* c = mixer.findChannel (channel);

    if (c == nullptr)
        return result;

    // Walks the mixer's chain rather than `slots`, so the result is in processing order.
    for (const auto& record : c->inserts)
    {
        const auto* slot = findSlot (record.slot);

        // A record that this host holds no slot for is left out.
        if (slot == nullptr)
            continue;

        const auto& insert = *slot->insert;
        SlotInfo info;
        info.id = record.slot;
        info.name = insert.description.name;
        info.format = insert.description.pluginFormatName;
        info.latencySamples = insert.getLatencySamples();
        info.bypassed = insert.bypassed.load();
        info.editorOpen = slot->window != nullptr;
        info.hasSidechainInput = insert.instance->getBusCount (true) >= 2;
        info.sidechainSource = record.sidechainSource;
        info.numAuxOutputs = auxOutputsOf (*insert.instance);
        result.push_back (info);
    }

    return result;
}

std::map<SlotId, juce::MemoryBlock> PluginHost::captureStates (const std::vector<SlotId>& slotIds)
{
    struct Capture
    {
        SlotId slot;
        PluginInsert* insert;
        // Read before the wait, so that captureState() can tell whether blocks were processed
        // during it.
        uint32_t processedBefore;
    };

    std::vector<Capture> captures;
    bool anyRunnable = false;

    for (const auto id : slotIds)
    {
        // Unknown ids are passed over and get no entry in the result.
        if (auto* slot = findSlot (id); slot != nullptr && slot->insert != nullptr)
        {
            captures.push_back ({ id, slot->insert.get(), slot->insert->getProcessedBlocks() });
            anyRunnable = anyRunnable || ! slot->insert->bypassed.load();
        }
    }

    // One wait for all: the audio thread's next blocks carry the edits to every plug-in it runs. A device that still
    // runs when the wait ends without them (it stalls) keeps its plug-ins to itself. When every plug-in is bypassed,
    // none is the audio thread's and nothing is waited for.
    using Handshake = PluginInsert::Handshake;
    // The wait is tried first; only if it is skipped or fails does the device's running state
    // choose between the other two values.
    const auto handshake = anyRunnable && engine.waitForTwoCallbacks (stateHandshakeLimitMs) ? Handshake::twoCallbacks
                         : engine.deviceRunning.load()                                      ? Handshake::unfinished
                                                                                            : Handshake::noDevice;
    std::map<SlotId, juce::MemoryBlock> states;

    // Indexing `states` creates the entry before the capture, so a captured slot has one even if
    // its block stays empty.
    for (const auto& capture : captures)
        capture.insert->captureState (states[capture.slot], capture.processedBefore, handshake);

    return states;
}

PluginHost::Slot* PluginHost::findSlot (SlotId slot)
{
    // Null for an id that is unknown or already removed; callers test for it, and must not keep
    // the pointer past the slot's removal.
    const auto found = slots.find (slot);
    return found != slots.end() ? &found->second : nullptr;
}

const PluginHost::Slot* PluginHost::findSlot (SlotId slot) const
{
    const auto found = slots.find (slot);
    return found != slots.end() ? &found->second : nullptr;
}

//======================================================================================================================
void PluginHost::showEditor (SlotId slotId)
{
    auto* slot = findSlot (slotId);

    if (slot == nullptr)
        return;

    if (slot->window != nullptr)
    {
        // One window per slot: a second request brings the existing one forward.
        slot->window->setVisible (true);
        slot->window->toFront (true);
        return;
    }

    auto title = slot->insert->description.name;

    if (const auto* channel = mixer.findChannel (slot->channel))
        title = channel->name + " - " + title;

    auto window = std::make_unique<PluginWindow> (title);

    // The close button sits inside the window: the window is deleted from a message of its own, never from there.
    window->onClose = [this, alive = lifetimeFlag, slotId]
    {
        juce::MessageManager::callAsync ([this, alive, slotId]
        {
            // The host may be destroyed between the click and this message, so the flag is read
            // before `this` is used.
            if (! *alive)
                return;

            // Found again by id, since the plug-in may have been removed in the meantime, its
            // window with it.
            if (auto* closing = findSlot (slotId))
                closing->window.reset();
        });
    };

    window->setEditorFor (*slot->insert->instance);
    window->setVisible (true);
    window->toFront (true);
    // From here on the slot owns the window, and getSlots() reports the editor as open.
    slot->window = std::move (window);
}

//======================================================================================================================
void PluginHost::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &engine.deviceManager)
        return;

    const auto rate = currentDeviceRate();

    // The device manager also announces changes that leave the rate alone, such as another buffer
    // size; those end here.
    if (sameRate (rate, sampleRate))
        return;

    // Stored first, so a plug-in that finishes loading later is prepared at the new rate.
    sampleRate = rate;

    for (auto& [id, slot] : slots)
        slot.insert->prepare (rate);

    // One rebuild after all inserts are prepared, since their latencies may differ at the new
    // rate.
    mixer.rebuild();
}

} // namespace mornaly
