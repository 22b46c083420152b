#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace mornaly
{

class AudioEngine;
class MainWindow;
class MidiLearn;
class Mixer;
class PluginHost;
class PluginManager;
class PluginScanWorker;
class QuitSignals;
class Recorder;
class Session;

/*  The root of ownership. Decides whether this process is the console or a plug-in scan worker; as the console it
    builds every lasting component in a fixed order (the engine first: the mixer's plans go to it), opens the audio
    device, shows the main window and starts a plug-in scan. A quit request, from the window, the system or SIGTERM and
    SIGINT, ends the message loop at once without a question; shutdown() then closes the open popup menus and destroys
    everything in the reverse order, the main window first with the dialogs it opened.

    Message thread only. The components it builds start the audio callback and their own threads.
*/
class MornalyApplication : public juce::JUCEApplication
{
public:
    MornalyApplication();
    ~MornalyApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void systemRequestedQuit() override;

    /** Builds the console (steps 1 to 11). */
    void startApplication();

    /** The first of the parameters that names an existing session file by an absolute path ("~/" for the home
        folder), unquoted, with the extension in any case; an empty file when none does.
    */
    static juce::File findSessionToOpen (const juce::StringArray& parameters);

    /** What the main window shows. */
    std::unique_ptr<juce::Component> createMainContent();

    //==================================================================================================================
    /** Test seam: told the name of each component just after it is built ("AudioEngine", "Mixer", "PluginManager",
        "PluginHost", "MidiLearn", "Recorder", "Session", "MainWindow", "PluginScanWorker") and just after it is
        destroyed (created false).
    */
    std::function<void (const juce::String& component, bool created)> onLifecycle;

    /** Test seam: runs between building the engine and opening its device (a test adds its fake device type here). */
    std::function<void (AudioEngine&)> beforeDeviceOpens;

    // The components, in the order they are built; empty until built and after shutdown.
    std::unique_ptr<PluginScanWorker> scanWorker;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<Mixer> mixer;
    std::unique_ptr<PluginManager> pluginManager;
    std::unique_ptr<PluginHost> pluginHost;
    std::unique_ptr<MidiLearn> midiLearn;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<Session> session;
    std::unique_ptr<MainWindow> mainWindow;

    juce::String startupNotice;     // the audio device's error at start, empty when it opened
    juce::File sessionToOpen;       // the session named on the command line, or none

private:
    template <typename Component>
    void destroy (std::unique_ptr<Component>& component, const char* name);
    void announce (const char* name, bool created);
    void destroyAll();

    std::unique_ptr<QuitSignals> quitSignals;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MornalyApplication)
};

} // namespace mornaly
