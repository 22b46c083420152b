#pragma once

#include "AudioEngine/ChannelKind.h"
#include "AudioEngine/SharedTimer.h"
#include "AudioEngine/StrongId.h"
#include "ChannelStrip.h"
#include "IconButton.h"
#include "OnScreenKeyboard.h"
#include "PendingWindowEvents.h"
#include "PillButton.h"
#include "RoutingView.h"
#include "StatusLine.h"
#include "TopBar.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace mornaly
{

class AudioEngine;
class MidiLearn;
class Mixer;
class PluginHost;
class PluginManager;
class Recorder;
class Session;

/*  Where the main component's pieces go for a given size: plain numbers, so that the layout can be checked without a
    window. `stripsHeight` is the height the strips get inside the viewport.
*/
struct MainLayout
{
    juce::Rectangle<int> topBar, keysButton, routingButton, fullScreenButton, keyboard, routingView, masterStrip,
                         stripsViewport;
};

MainLayout computeMainLayout (int width, int height, bool keyboardVisible, bool hasMaster);

/*  The content of the main window: the transport bar, the strips with the master at the right, the routing view that
    can take their place, the bottom row with its buttons, status line and notices, and the on-screen keyboard. It
    wires the model's callbacks to the surface and owns the session and preset commands that menus and keys call.

    Message thread only. It is created after every model object and destroyed before any of them.
*/
class MainComponent final : public juce::Component,
                            private juce::AsyncUpdater,
                            private SharedTimer
{
public:
    MainComponent (AudioEngine&, Mixer&, PluginManager&, PluginHost&, MidiLearn&, Recorder&, Session&,
                   const juce::String& startupNotice, const juce::File& sessionToOpen);
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress&) override;

    void rebuildStrips();
    std::unique_ptr<ChannelStrip> makeStrip (ChannelId id);

    //==================================================================================================================
    // Notices and the status line.
    void showMessage (const juce::String& text, bool isError);

    // Session and preset commands.
    using FileChosen = std::function<void (const juce::File&)>;
    void chooseFile (const juce::String& title, const juce::String& extension, bool forSaving, FileChosen onChosen);
    void saveSession (bool saveAs);
    void openSession();
    void loadSessionFile (const juce::File& file);
    void reportLoadResult (const juce::String& title, bool ok, const juce::StringArray& messages);
    void openLastSessionAtStartup();
    void saveChannelPreset (ChannelId channel);
    void savePluginPreset (SlotId slot);
    void loadPluginPreset (SlotId slot);
    void addChannelFromPreset (const juce::File& file);

    // Menus and commands of the bottom row and the transport bar.
    void showAppMenu (juce::Component& menuButton);
    void showAddChannelMenu();
    void addChannel (ChannelKind kind);
    void showAudioSettings();
    void toggleFullScreen();
    void toggleRouting();
    void toggleKeyboard();

    /** Runs `action` in a message of its own, once the window has painted what the server asked it to (where a menu
        that has just closed was): making a dialog and painting it first keep the message thread from repainting the
        window for a while, and the menu's picture would stay there meanwhile.
    */
    void afterPendingPaint (std::function<void()> action);

    /** Answers the file choosers instead of the desktop's panel (an empty file cancels). For tests. */
    std::function<juce::File (const juce::String& title, const juce::String& extension, bool forSaving)> answerChooser;

    //==================================================================================================================
    AudioEngine& engine;
    Mixer& mixer;
    PluginManager& pluginManager;
    PluginHost& host;
    MidiLearn& midiLearn;
    Recorder& recorder;
    Session& session;

    TopBar topBar;
    juce::Viewport stripsViewport;
    juce::Component stripContainer;
    std::vector<std::unique_ptr<ChannelStrip>> strips;
    std::unique_ptr<ChannelStrip> masterStrip;
    IconButton addButton { "Adauga canal", IconButton::Plus };
    PillButton routingButton { "ROUTING" };
    RoutingView routingView;
    int routingRefreshCountdown = 0;
    IconButton fullScreenButton { "Ecran complet", IconButton::FullScreen };
    PillButton keysButton { "KEYS" };
    OnScreenKeyboard keyboard;
    int lastMidiCount = 0;
    bool midiActivity = false;
    juce::TooltipWindow tooltipWindow { nullptr, 600 };
    std::unique_ptr<juce::FileChooser> fileChooser;
    juce::Component::SafePointer<juce::Component> audioSettingsWindow;   // while it is open
    juce::String statusText;
    Notice notice;
    int paints = 0;                          // paint() calls so far
    int paintsWhenOnScreen = -1;             // paints counted when the window was first seen on the screen
    bool seenOnScreen = false;               // painted since the window is on the screen
    juce::String lastEngineError;
    bool midiLearnActive = false;
    bool recordingActive = false;

    /** The millisecond counter the notices run on; replaced by tests. */
    std::function<juce::uint32()> clock = [] { return juce::Time::getMillisecondCounter(); };

    /** Whether the window is on the screen (mapped by the window manager); replaced by tests. */
    std::function<bool()> windowOnScreen = [this] { return PendingWindowEvents::isOnScreen (*this); };

    /** Whether the window has been painted on the screen, so that a notice in it can have been seen. */
    bool hasBeenSeen();

    /** While the component shows, the display frames of its window drive every SharedTimer. */
    juce::SharedResourcePointer<SharedTimer::Clock> timerClock;
    juce::VBlankAttachment frames { this, [this] { timerClock->frame(); } };

    void timerCallback() override;

private:
    void handleAsyncUpdate() override;
    void layOutStrips();
    void repaintBottomRow();
    juce::Rectangle<int> bottomRow() const;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MainComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};

} // namespace mornaly
