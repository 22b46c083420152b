#include <juce_gui_basics/juce_gui_basics.h>

#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/Mixer.h"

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

    void initialise (const juce::String&) override
    {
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
    }

    void systemRequestedQuit() override { quit(); }

private:
    std::unique_ptr<AudioEngine> audioEngine;
    std::unique_ptr<Mixer> mixer;
    std::unique_ptr<juce::DocumentWindow> mainWindow;
};

} // namespace mornaly

START_JUCE_APPLICATION (mornaly::MornalyApplication)
