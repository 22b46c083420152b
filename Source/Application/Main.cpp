#include <juce_gui_basics/juce_gui_basics.h>

#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/Mixer.h"
#include "Plugins/OutOfProcessPluginScanner.h"
#include "Plugins/PluginScanWorker.h"
#include "Plugins/ProcessControl.h"

#if defined (__SANITIZE_ADDRESS__)
// Builds with sanitizers also run as scan workers, which plug-ins may end at any moment: a leak report at such an exit
// would only slow the scan down.
extern "C" const char* __asan_default_options()  { return "detect_leaks=0"; }
#endif

namespace mornaly
{

/*  The program's entry point for now: opens the audio device, builds the mixer with its master channel and shows an
    empty main window. */
class MornalyApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return "Mornaly"; }
    const juce::String getApplicationVersion() override { return JUCE_APPLICATION_VERSION_STRING; }
    bool moreThanOneInstanceAllowed() override          { return true; }

    void initialise (const juce::String& commandLine) override
    {
        // A worker is tied to the application's life before it does anything else: connecting to the pipe can take
        // seconds on a busy machine, and an application that died meanwhile would leave it running.
        const auto namesWorkerPipe = PluginScanWorker::commandLineNamesPipe (commandLine);

        if (namesWorkerPipe)
            processControl::endWithParent();

        scanWorker = std::make_unique<PluginScanWorker>();

        if (scanWorker->initialiseFromCommandLine (commandLine, OutOfProcessPluginScanner::workerId))
        {
            processControl::hideFromDesktop();
            return;
        }

        scanWorker.reset();

        // A worker whose application has gone must not turn into a second console with the audio device and a scan.
        if (namesWorkerPipe)
        {
            setApplicationReturnValue (1);
            quit();
            return;
        }

        audioEngine = std::make_unique<AudioEngine>();
        audioEngine->initialiseDevice();

        mixer = std::make_unique<Mixer> ([this] (std::unique_ptr<RenderPlan> plan)
        {
            audioEngine->planExchange.publish (plan.release());
        });

        mainWindow = std::make_unique<juce::DocumentWindow> ("Mornaly", juce::Colour (0xff2f3136),
                                                             juce::DocumentWindow::allButtons);
        mainWindow->setUsingNativeTitleBar (true);
        mainWindow->setResizable (true, false);
        mainWindow->centreWithSize (1000, 700);
        mainWindow->setVisible (true);
    }

    void shutdown() override
    {
        mainWindow.reset();
        mixer.reset();
        audioEngine.reset();
        scanWorker.reset();
    }

    void systemRequestedQuit() override { quit(); }

private:
    std::unique_ptr<PluginScanWorker> scanWorker;
    std::unique_ptr<AudioEngine> audioEngine;
    std::unique_ptr<Mixer> mixer;
    std::unique_ptr<juce::DocumentWindow> mainWindow;
};

} // namespace mornaly

START_JUCE_APPLICATION (mornaly::MornalyApplication)
