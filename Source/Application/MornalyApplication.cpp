#include "MornalyApplication.h"

#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/MidiLearn.h"
#include "AudioEngine/Mixer.h"
#include "AudioEngine/Recorder.h"
#include "MainWindow.h"
#include "Plugins/OutOfProcessPluginScanner.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"
#include "Plugins/PluginScanWorker.h"
#include "Plugins/ProcessControl.h"
#include "QuitSignals.h"
#include "Session.h"
#include "UI/MainComponent.h"

namespace mornaly
{

MornalyApplication::MornalyApplication() = default;

MornalyApplication::~MornalyApplication()
{
    destroyAll();
}

// In exactly the reverse order of their building.
void MornalyApplication::destroyAll()
{
    destroy (mainWindow, "MainWindow");
    destroy (session, "Session");
    destroy (recorder, "Recorder");
    destroy (midiLearn, "MidiLearn");
    destroy (pluginHost, "PluginHost");
    destroy (pluginManager, "PluginManager");
    destroy (mixer, "Mixer");
    destroy (engine, "AudioEngine");
    destroy (scanWorker, "PluginScanWorker");
}

const juce::String MornalyApplication::getApplicationName()    { return "Mornaly"; }
const juce::String MornalyApplication::getApplicationVersion() { return "1.0.0"; }
bool MornalyApplication::moreThanOneInstanceAllowed()          { return true; }

void MornalyApplication::announce (const char* name, bool created)
{
    if (onLifecycle != nullptr)
        onLifecycle (name, created);
}

template <typename Component>
void MornalyApplication::destroy (std::unique_ptr<Component>& component, const char* name)
{
    if (component == nullptr)
        return;

    component.reset();
    announce (name, false);
}

//======================================================================================================================
void MornalyApplication::initialise (const juce::String& commandLine)
{
    // A worker is tied to the application's life before it does anything else: connecting to the pipe can take
    // seconds on a busy machine, and an application that died meanwhile would leave it running.
    const auto namesWorkerPipe = PluginScanWorker::commandLineNamesPipe (commandLine);

    if (namesWorkerPipe)
        processControl::endWithParent();

    scanWorker = std::make_unique<PluginScanWorker>();
    announce ("PluginScanWorker", true);

    if (scanWorker->initialiseFromCommandLine (commandLine, OutOfProcessPluginScanner::workerId))
    {
        processControl::hideFromDesktop();
        return;
    }

    destroy (scanWorker, "PluginScanWorker");

    // A worker whose application has gone must not turn into a second console with the audio device and a scan.
    if (namesWorkerPipe)
    {
        setApplicationReturnValue (1);
        quit();
        return;
    }

    startApplication();
}

void MornalyApplication::startApplication()
{
    quitSignals = std::make_unique<QuitSignals> ([this] { systemRequestedQuit(); });

    // 1. The engine: MIDI inputs, the MIDI output thread and Link.
    engine = std::make_unique<AudioEngine>();
    announce ("AudioEngine", true);

    if (beforeDeviceOpens != nullptr)
        beforeDeviceOpens (*engine);

    // 2. The audio device; from here on the callback runs, silent until the first plan.
    startupNotice = engine->initialiseDevice();

    // 3. The mixer with its master; its first rebuild publishes the first plan.
    mixer = std::make_unique<Mixer> ([this] (std::unique_ptr<RenderPlan> plan)
    {
        if (engine != nullptr)
            engine->planExchange.publish (plan.release());
    });
    announce ("Mixer", true);

    // 4 to 8.
    pluginManager = std::make_unique<PluginManager>();
    announce ("PluginManager", true);
    pluginHost = std::make_unique<PluginHost> (*engine, *mixer, *pluginManager);
    announce ("PluginHost", true);
    midiLearn = std::make_unique<MidiLearn> (*engine, *mixer);
    announce ("MidiLearn", true);
    recorder = std::make_unique<Recorder> (*engine, *mixer);
    announce ("Recorder", true);
    session = std::make_unique<Session> (*engine, *mixer, *pluginHost, *midiLearn, *recorder);
    announce ("Session", true);

    // 9. The session named on the command line.
    sessionToOpen = findSessionToOpen (getCommandLineParameterArray());

    // 10. The main window.
    mainWindow = std::make_unique<MainWindow> (getApplicationName(), createMainContent());
    announce ("MainWindow", true);

    // 11. The scan of plug-ins not known yet, at every launch, after the session load has started.
    pluginManager->startScan (false);
}

std::unique_ptr<juce::Component> MornalyApplication::createMainContent()
{
    return std::make_unique<MainComponent> (*engine, *mixer, *pluginManager, *pluginHost, *midiLearn, *recorder,
                                            *session, startupNotice, sessionToOpen);
}

juce::File MornalyApplication::findSessionToOpen (const juce::StringArray& parameters)
{
    for (const auto& parameter : parameters)
    {
        const auto path = parameter.unquoted();

        if (! path.endsWithIgnoreCase (".mornaly"))
            continue;

        if (! path.startsWithChar ('/') && ! path.startsWithChar ('~'))
            continue;

        // A bare "~" or "~name" is not a path from the home folder.
        if (path.startsWithChar ('~') && ! path.startsWith ("~/"))
            continue;

        const auto file = path.startsWithChar ('~')
                              ? juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (path.substring (2))
                              : juce::File (path);

        if (file.existsAsFile())
            return file;
    }

    return {};
}

//======================================================================================================================
void MornalyApplication::systemRequestedQuit()
{
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

void MornalyApplication::shutdown()
{
    quitSignals.reset();

    // Popup menus are the framework's and would stay until its own shut-down, after this one: they are closed before
    // the components they were opened from and act on. The windows that components open themselves (the audio
    // settings, the file chooser, the plug-in editors) go with their owners, before anything they use.
    juce::PopupMenu::dismissAllActiveMenus();

    destroyAll();
}

} // namespace mornaly
