/*  One start of the console as far as the reopening of the last session, for the start-up tests that need a process
    which may die: it builds the engine (without a device), mixer, plug-in manager and host, MIDI learn, recorder and
    session, reopens the last session of the home folder it inherits, waits for the reopen to end, and prints what it
    saw. A plug-in that crashes while the session loads ends it before the line "done".
*/

#include "Application/Session.h"
#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/MidiLearn.h"
#include "AudioEngine/Recorder.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"

#include <juce_events/juce_events.h>

#include <iostream>

#if defined (__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main()
{
    using namespace mornaly;

    const juce::ScopedJuceInitialiser_GUI juce;

    AudioEngine engine;
    Mixer mixer ([&engine] (std::unique_ptr<RenderPlan> plan) { engine.planExchange.publish (plan.release()); });
    PluginManager manager;
    PluginHost host (engine, mixer, manager);
    MidiLearn learn (engine, mixer);
    Recorder recorder (engine, mixer);
    Session session (engine, mixer, host, learn, recorder);

    bool called = false;

    session.openLastSession ([&called] (bool ok, const juce::StringArray& messages)
    {
        called = true;
        std::cout << "ok " << (ok ? "true" : "false") << "\n";

        for (const auto& message : messages)
            std::cout << "message " << message << "\n";
    });

    for (const auto end = juce::Time::getMillisecondCounter() + 60000;
         session.loading && juce::Time::getMillisecondCounter() < end;)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    std::cout << "called " << (called ? "true" : "false") << "\n"
              << "channels " << mixer.channels.size() << "\n"
              << "file " << session.currentFile << "\n"
              << "done" << std::endl;
    return 0;
}
