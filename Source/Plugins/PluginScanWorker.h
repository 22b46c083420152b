#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <mutex>

namespace mornaly
{

/*  The scan worker: this executable started with "--mornalypluginscan:" + pipe name by OutOfProcessPluginScanner.
    It examines the plug-in files it is asked about with its own format manager and answers with what it found, one
    request at a time and in order. It tells the application it runs by answering once, with nothing, as soon as the
    connection is made, and it quits when the connection is lost.

    Connection thread:  the message and connection handlers; they queue requests and never examine anything.
    Message thread:     construction, handleAsyncUpdate() (examining and answering), destruction.
*/
class PluginScanWorker final : public juce::ChildProcessWorker,
                               private juce::AsyncUpdater
{
public:
    PluginScanWorker();
    ~PluginScanWorker() override;

    /** True when the command line names a pipe for a worker ("--mornalypluginscan:" and a pipe name), whether or not
        it can be reached.
    */
    static bool commandLineNamesPipe (const juce::String& commandLine);

    /** The reply to one request text: "MORNALY_SCAN" with one plug-in description per type found. */
    static juce::String answer (juce::AudioPluginFormatManager& formats, const juce::String& request);

    void handleMessageFromCoordinator (const juce::MemoryBlock& message) override;
    void handleConnectionMade() override;
    void handleConnectionLost() override;

private:
    void handleAsyncUpdate() override;
    void sendText (const juce::String& text);

    juce::AudioPluginFormatManager formatManager;
    std::mutex queueLock;
    juce::StringArray queue;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginScanWorker)
};

} // namespace mornaly
