/*
 * Turns a channel or a plug-in's state into a document with a common header, and such a document
 * back into a live channel or state. Saving looks the target up, captures it and hands the
 * document to Session::writeJson. Loading goes through readDocument and a check of the header
 * before anything live is touched. The plug-in commands and the channel save answer with a Result,
 * while the channel import answers through onDone, as it shares the session's loading flag and
 * plug-in loading.
 */
#include "Presets.h"

#include "Plugins/PluginHost.h"
#include "Plugins/PluginInsert.h"
#include "SessionFormat.h"

namespace mornaly::presets
{

namespace
{
    namespace format = sessionFormat;

    juce::var makeDocument (const char* type)
    {
        // The var owns the object by reference count, so the raw pointer is good for as long as
        // the document is held.
        auto document = juce::var (new juce::DynamicObject());
        auto* object = document.getDynamicObject();
        object->setProperty ("app", format::appName);
        object->setProperty ("type", type);
        object->setProperty ("version", 1);
        return document;
    }

    // A void var, which readDocument gives for a file it cannot use, fails the first test. The
    // isString tests come before toString because that would turn a number or a bool into text as
    // well.
    bool isPresetOfType (const juce::var& document, const char* type)
    {
        return document.getDynamicObject() != nullptr
            && document["app"].isString() && document["app"].toString() == format::appName
            && document["type"].isString() && document["type"].toString() == type;
    }

    // The failure is a whole sentence and the reason follows it: "A." and "b" give "A. b".
    juce::String withReason (const juce::String& failure, const juce::String& reason)
    {
        return reason.isEmpty() ? failure : failure + " " + reason;
    }
}

//======================================================================================================================
juce::var captureChannelPreset (const Session& session, const Mixer::Channel& channel)
{
    auto document = makeDocument (channelType);
    // The import reads this key back through channelType, which holds the same text; the two have
    // to change together.
    document.getDynamicObject()->setProperty ("channel", session.captureChannel (channel));
    return document;
}

juce::var capturePluginPreset (const PluginInsert& insert, const juce::MemoryBlock& state)
{
    auto document = makeDocument (pluginType);
    auto* object = document.getDynamicObject();
    // Loading compares this identifier for equality to recognise the plug-in, while the name below
    // serves only to tell the user whose preset it is.
    object->setProperty ("plugin", insert.description.createIdentifierString());
    object->setProperty ("name", insert.description.name);
    object->setProperty ("state", state.toBase64Encoding());
    return document;
}

juce::var readDocument (const juce::File& file)
{
    format::DocumentBytes bytes;

    if (! format::readDocumentFile (file, bytes))
        return {};

    return format::parseDocument (bytes);
}

//======================================================================================================================
Result saveChannelPreset (const Session& session, ChannelId id, const juce::File& file)
{
    const juce::String failed ("Presetul de canal nu a putut fi salvat.");
    const auto* channel = session.mixer.findChannel (id);

    // The master is refused like a missing channel, with the same message.
    if (channel == nullptr || channel->kind == ChannelKind::Master)
        return { false, failed };

    if (juce::String reason; ! Session::writeJson (file, captureChannelPreset (session, *channel), &reason))
        return { false, withReason (failed, reason) };

    return { true, "Preset de canal salvat: " + file.getFileName() };
}

Result savePluginPreset (PluginHost& host, SlotId id, const juce::File& file)
{
    const juce::String failed ("Presetul de plugin nu a putut fi salvat.");
    const auto* slot = host.findSlot (id);

    // A slot can exist without an insert, and then there is no state to save.
    if (slot == nullptr || slot->insert == nullptr)
        return { false, failed };

    // With the edits the plug-in has not taken yet.
    const auto state = host.captureStates ({ id })[id];

    if (juce::String reason; ! Session::writeJson (file, capturePluginPreset (*slot->insert, state), &reason))
        return { false, withReason (failed, reason) };

    return { true, "Preset de plugin salvat: " + file.getFileName() };
}

Result loadPluginPreset (PluginHost& host, SlotId id, const juce::File& file)
{
    const auto* slot = host.findSlot (id);

    if (slot == nullptr || slot->insert == nullptr)
        return { false, "Plugin-ul nu mai exista." };

    const auto document = readDocument (file);

    // The type, the plug-in and the decoding are checked in turn before the state is handed over,
    // so a refused preset leaves the plug-in as it was.
    if (! isPresetOfType (document, pluginType))
        return { false, "Fisierul nu este un preset de plugin Mornaly valid." };

    auto& insert = *slot->insert;

    if (format::readText (document["plugin"]) != insert.description.createIdentifierString())
        return { false, "Presetul este pentru alt plugin (" + format::readText (document["name"]) + ")." };

    juce::MemoryBlock state;

    if (! format::decodeState (format::readText (document["state"]), state))
        return { false, "Starea din preset nu poate fi citita." };

    // An empty state is not passed on: the plug-in keeps its settings and the load still counts as
    // done. The cast is there because JUCE takes the size as an int.
    if (state.getSize() > 0)
        insert.instance->setStateInformation (state.getData(), (int) state.getSize());

    return { true, "Preset incarcat: " + file.getFileName() };
}

//======================================================================================================================
void addChannelFromPreset (Session& session, const juce::File& file, Session::Completion onDone)
{
    // Holds onDone by reference, so it can be used only until onDone is moved into the load state
    // below. An empty completion is allowed.
    const auto refuse = [&onDone] (const juce::String& message)
    {
        if (onDone)
            onDone (false, { message });
    };

    if (session.loading)
        return refuse ("O incarcare este deja in curs.");

    const auto document = readDocument (file);
    // On a void document this gives a void var, so it can be read before the check below. It
    // refers into the document, which therefore stays in scope until the channel is built.
    const auto& channel = document[channelType];

    if (! isPresetOfType (document, channelType) || channel.getDynamicObject() == nullptr)
        return refuse ("Fisierul nu este un preset de canal Mornaly valid: " + file.getFileName());

    // An import runs in the generation of the console it adds to: a load or an empty start cancels it.
    session.loading = true;
    // Shared because the plug-ins are loaded one after another and the state, with onDone in it,
    // has to outlive this call.
    auto state = std::make_shared<Session::LoadState>();
    state->generation = session.generation;
    state->importing = true;
    state->onDone = std::move (onDone);

    {
        // The channel is created before its links are applied, and the transaction closes before
        // the first plug-in is loaded.
        const Mixer::ScopedTransaction transaction (session.mixer);
        session.createChannel (channel, *state);
        session.applyChannelLinks (channel, *state);
    }

    session.loadNextPlugin (state);
}

} // namespace mornaly::presets
