#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <initializer_list>
#include <memory>

namespace mornaly
{
class PluginInsert;
class PluginManager;
}

/*  Real plug-in instances for tests, loaded from their VST3 bundles in this process, on the message thread: the
    project's test plug-ins (TestPlugins.h) or any other bundle, and PluginInserts around them. Also the known plug-in
    list as scans would leave it: a session or a channel preset restores only the plug-ins that list holds.
*/
namespace mornaly::test
{

/** The first plug-in type a VST3 bundle holds; an empty description when it holds none. */
juce::PluginDescription describePlugin (const juce::File& bundle);

/** A new instance at this rate and a block of 2048; null (and a test failure) when it cannot be created. */
std::unique_ptr<juce::AudioPluginInstance> createPlugin (const juce::PluginDescription& description,
                                                         double sampleRate = 48000.0);

/** A PluginInsert around a new instance of one of the test plug-ins, with its wishes set and prepared at `rate`. */
std::shared_ptr<PluginInsert> makeTestPluginInsert (const char* name, double rate = 48000.0,
                                                    bool sidechainWanted = false, bool auxOutputsWanted = false);

/** Puts these types in the manager's known list as a scan that examined their files would. */
void listAsScanned (PluginManager& manager, const juce::Array<juce::PluginDescription>& types);

/** Lists the first type of each named test plug-in as a scan would; returns them in the order of the names. */
juce::Array<juce::PluginDescription> listTestPlugins (PluginManager& manager, std::initializer_list<const char*> names);

/** Writes "PluginList.xml" into an application data folder as the scans of earlier starts would have left it, with
    these types and blacklist entries, for a program started on that folder afterwards.
*/
void writeScannedPluginList (const juce::File& appDataFolder, const juce::Array<juce::PluginDescription>& types,
                             const juce::StringArray& blacklisted = {});

/** The plug-in's parameter of this name; null (and a test failure) when it has none. */
juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& processor, const juce::String& name);

/** Sets the test plug-ins' "Latency" parameter (whole samples); the plug-in takes it at its next block. */
void setTestPluginLatency (juce::AudioProcessor& processor, int samples);

/** Sets the test plug-ins' "Gain" parameter (linear, 0 to 2); the plug-in takes it at its next block. */
void setTestPluginGain (juce::AudioProcessor& processor, float gain);

} // namespace mornaly::test
