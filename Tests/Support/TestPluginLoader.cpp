/*
 * Loads real VST3 plug-ins into the test process and puts them in the forms tests need:
 * descriptions, bare instances, prepared inserts and known plug-in lists. A bundle is first read
 * into a description, and the instance is then created from it. A step that fails records a test
 * failure without ending the test, and returns an empty description or null that the caller has to
 * expect. The list helpers use the same descriptions, either in a living manager or in the file
 * that a later start reads.
 */
#include "TestPluginLoader.h"

#include "Plugins/PluginInsert.h"
#include "Plugins/PluginManager.h"
#include "TestPluginFolder.h"
#include "TestPlugins/TestPlugins.h"

#include <gtest/gtest.h>

namespace mornaly::test
{

juce::PluginDescription describePlugin (const juce::File& bundle)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle.getFullPathName());

    if (found.isEmpty())
    {
        ADD_FAILURE() << "no plug-in in " << bundle.getFullPathName();
        return {};
    }

    // Returns a copy, since the OwnedArray deletes its descriptions when this function ends.
    return *found.getFirst();
}

std::unique_ptr<juce::AudioPluginInstance> createPlugin (const juce::PluginDescription& description,
                                                         double sampleRate)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    juce::String error;
    auto instance = formats.createPluginInstance (description, sampleRate, 2048, error);

    if (instance == nullptr)
        ADD_FAILURE() << "cannot create " << description.name << ": " << error;

    return instance;
}

std::shared_ptr<PluginInsert> makeTestPluginInsert (const char* name, double rate, bool sidechainWanted,
                                                    bool auxOutputsWanted)
{
    const auto description = describePlugin (testPluginBundle (name));
    auto instance = createPlugin (description, rate);

    if (instance == nullptr)
        return nullptr;

    // The insert takes over the instance and gets the description it was created from. Both wishes
    // are set before prepare() runs.
    auto insert = std::make_shared<PluginInsert> (std::move (instance), description);
    insert->sidechainWanted = sidechainWanted;
    insert->auxOutputsWanted = auxOutputsWanted;
    insert->prepare (rate);
    return insert;
}

void listAsScanned (PluginManager& manager, const juce::Array<juce::PluginDescription>& types)
{
    for (const auto& type : types)
        manager.knownList.addType (type);
}

juce::Array<juce::PluginDescription> listTestPlugins (PluginManager& manager, std::initializer_list<const char*> names)
{
    juce::Array<juce::PluginDescription> types;

    // A name without a plug-in still adds an empty description, so the result keeps one entry per
    // name.
    for (auto* name : names)
        types.add (describePlugin (testPluginBundle (name)));

    listAsScanned (manager, types);
    return types;
}

void writeScannedPluginList (const juce::File& appDataFolder, const juce::Array<juce::PluginDescription>& types,
                             const juce::StringArray& blacklisted)
{
    juce::KnownPluginList list;

    for (const auto& type : types)
        list.addType (type);

    for (const auto& entry : blacklisted)
        list.addToBlacklist (entry);

    appDataFolder.createDirectory();
    EXPECT_TRUE (list.createXml()->writeTo (appDataFolder.getChildFile (PluginManager::listFileName)));
}

juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& processor, const juce::String& name)
{
    // Compares the whole name, case included, and takes the first match; 100 is the longest name
    // asked for.
    for (auto* parameter : processor.getParameters())
        if (parameter->getName (100) == name)
            return parameter;

    ADD_FAILURE() << processor.getName() << " has no parameter " << name;
    return nullptr;
}

void setTestPluginLatency (juce::AudioProcessor& processor, int samples)
{
    // setValue() takes a normalised value, so half of maxLatency is passed as 0.5. Integer
    // division would lose the fraction, hence the casts.
    if (auto* parameter = findParameter (processor, "Latency"))
        parameter->setValue ((float) samples / (float) plugins::maxLatency);
}

void setTestPluginGain (juce::AudioProcessor& processor, float gain)
{
    // The gain range is 0 to 2, so unity gain is passed as 0.5.
    if (auto* parameter = findParameter (processor, "Gain"))
        parameter->setValue (gain / 2.0f);
}

} // namespace mornaly::test
