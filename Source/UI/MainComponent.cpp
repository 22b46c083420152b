/*
 * Builds the main window's content, places its pieces and keeps them in step with the mixer and
 * the engine. A mixer change reaches the strips through mixer.onChanged, an asynchronous update
 * and rebuildStrips, while meters, status line and notices are polled in timerCallback. Bounds
 * come from computeMainLayout, which depends on the size, on whether the keyboard shows and on
 * whether the master strip exists, so a change of any of these has to be followed by resized.
 * Menus and dialogs finish later, so their callbacks hold a weak reference and test it before
 * touching the component.
 */
#include "MainComponent.h"

#include "AppMenu.h"
#include "Application/Session.h"
#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/MidiLearn.h"
#include "AudioEngine/Mixer.h"
#include "AudioEngine/Recorder.h"
#include "Banner.h"
#include "DesktopFolder.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"
#include "Theme.h"


namespace mornaly
{

namespace
{
    constexpr int topBarHeight = 56, bottomRowHeight = 26, keyboardHeight = 86, stripWidth = 138;
    constexpr int minimumStripHeight = 100, addButtonSize = 40;
}

// Cuts pieces off one shrinking rectangle, so the order of the cuts is the layout. At 1280 by 800
// with keyboard and master, the bar takes y 0 to 56, the bottom row 774 to 800 and the keyboard
// 688 to 774. The routing view gets the 632 rows left, the master starts at x = 1136 and the
// strips' viewport spans x 6 to 1130. A piece that is not wanted keeps an empty rectangle.
MainLayout computeMainLayout (int width, int height, bool keyboardVisible, bool hasMaster)
{
    MainLayout layout;
    auto area = juce::Rectangle<int> (0, 0, std::max (0, width), std::max (0, height));

    layout.topBar = area.removeFromTop (topBarHeight);
    auto row = area.removeFromBottom (bottomRowHeight);

    layout.keysButton = row.removeFromLeft (62).withTrimmedLeft (6).reduced (0, 3);
    // This gap, x 62 to 82, is where paint draws the MIDI activity dot, centred at x = 72. Moving
    // the buttons means moving the dot and the status text with them.
    row.removeFromLeft (20);
    layout.routingButton = row.removeFromLeft (74).reduced (0, 3);
    layout.fullScreenButton = row.removeFromRight (30).withTrimmedRight (6).reduced (0, 1);

    if (keyboardVisible)
        layout.keyboard = area.removeFromBottom (keyboardHeight);

    // Taken before the margins and the master are cut off, since the routing view covers the place
    // of both the strips and the master.
    layout.routingView = area;

    auto middle = area.reduced (6, 8);

    if (hasMaster)
        layout.masterStrip = middle.removeFromRight (stripWidth);

    middle.removeFromRight (6);
    layout.stripsViewport = middle;
    return layout;
}

//======================================================================================================================
MainComponent::MainComponent (AudioEngine& e, Mixer& m, PluginManager& pm, PluginHost& h, MidiLearn& ml, Recorder& r,
                              Session& s, const juce::String& startupNotice, const juce::File& sessionToOpen)
    : engine (e), mixer (m), pluginManager (pm), host (h), midiLearn (ml), recorder (r), session (s),
      topBar (e, ml),
      routingView (e, m, h),
      keyboard (e.midiInputHub.keyboardState)
{
    // An opaque component must paint every pixel of itself; the fillAll at the start of paint
    // keeps that promise.
    setOpaque (true);
    topBar.onMenu = [this] (juce::Component& button) { showAppMenu (button); };
    addAndMakeVisible (topBar);

    // The viewport does not own the container, which is a member here; passing true would have it
    // deleted twice.
    stripsViewport.setViewedComponent (&stripContainer, false);
    stripsViewport.setScrollBarsShown (false, true, false, false);
    stripsViewport.setScrollBarThickness (10);
    addAndMakeVisible (stripsViewport);

    addButton.onColour = theme::accent;
    addButton.setTooltip ("Adauga un canal, un bus sau un grup");
    addButton.onClick = [this] { showAddChannelMenu(); };
    // The add button lives among the strips, so it scrolls with them and stays behind the last
    // one.
    stripContainer.addAndMakeVisible (addButton);

    // Only posts an update, so several changes made in one go lead to one rebuild, and no strip is
    // destroyed while its own mouse or menu handler is still changing the mixer.
    mixer.onChanged = [this] { triggerAsyncUpdate(); };
    recorder.onMessage = [this] (const juce::String& text, bool isError) { showMessage (text, isError); };

    keyboard.setMidiChannel (1);
    keyboard.setVelocity (0.8f, true);
    addChildComponent (keyboard);

    for (auto* button : { &keysButton, &routingButton })
    {
        button->onColour = theme::accent;
        button->offColour = theme::panelRaised;
        button->fontSize = 11.0f;
        button->bold = true;
        button->setClickingTogglesState (true);
    }

    keysButton.setTooltip ("Tastatura MIDI virtuala. Punctul din dreapta arata activitatea MIDI.");
    keysButton.onClick = [this] { toggleKeyboard(); };
    addAndMakeVisible (keysButton);

    routingView.onMessage = [this] (const juce::String& text) { showMessage (text, true); };
    addChildComponent (routingView);
    routingButton.setTooltip ("Vederea de rutare: toate legaturile audio si MIDI, desenate cu linii");
    routingButton.onClick = [this] { toggleRouting(); };
    addAndMakeVisible (routingButton);

    fullScreenButton.onColour = theme::accent;
    fullScreenButton.setTooltip ("Ecran complet (F11)");
    fullScreenButton.onClick = [this] { toggleFullScreen(); };
    addAndMakeVisible (fullScreenButton);

    setWantsKeyboardFocus (true);

    if (startupNotice.isNotEmpty())
        showMessage (startupNotice, true);

    // Strips and master have to exist before setSize, whose resized call gives the master its
    // first bounds.
    rebuildStrips();
    setSize (1280, 800);
    startTimerHz (30);

    if (sessionToOpen.existsAsFile())
    {
        const juce::WeakReference<MainComponent> weak (this);
        const auto name = sessionToOpen.getFileName();

        session.load (sessionToOpen, [weak, name] (bool ok, const juce::StringArray& messages)
        {
            if (weak == nullptr)
                return;

            // A session file that fails to load falls back to the last session. The report comes
            // after the fallback, and the reference is tested again because that call lies in
            // between.
            if (! ok)
                weak->openLastSessionAtStartup();

            if (weak != nullptr)
                weak->reportLoadResult ("Sesiune incarcata: " + name, ok, messages);
        });
    }
    else
    {
        openLastSessionAtStartup();
    }
}

MainComponent::~MainComponent()
{
    // The framework would delete the dialog only in its own shut-down, after the engine that the dialog saves the
    // device settings from as it closes.
    audioSettingsWindow.deleteAndZero();

    // The callbacks go first: a change reported after cancelPendingUpdate would post a new update
    // to an object being destroyed.
    mixer.onChanged = nullptr;
    recorder.onMessage = nullptr;
    cancelPendingUpdate();
    stopTimer();

    // Strips hold callbacks into this component and references to the model, so they are destroyed
    // here, last to first, while the other members still exist.
    while (! strips.empty())
        strips.pop_back();

    masterStrip.reset();
}

//======================================================================================================================
void MainComponent::resized()
{
    const auto layout = computeMainLayout (getWidth(), getHeight(), keyboard.isVisible(), masterStrip != nullptr);

    topBar.setBounds (layout.topBar);
    keysButton.setBounds (layout.keysButton);
    routingButton.setBounds (layout.routingButton);
    fullScreenButton.setBounds (layout.fullScreenButton);
    keyboard.setBounds (layout.keyboard);
    routingView.setBounds (layout.routingView);

    if (masterStrip != nullptr)
        masterStrip->setBounds (layout.masterStrip);

    // The viewport needs its new bounds before layOutStrips, which reads the visible height from
    // it.
    stripsViewport.setBounds (layout.stripsViewport);
    layOutStrips();
    repaint();
}

void MainComponent::layOutStrips()
{
    const auto height = std::max (minimumStripHeight, stripsViewport.getMaximumVisibleHeight());
    auto x = 4;

    for (auto& strip : strips)
    {
        strip->setBounds (x, 0, stripWidth, height);
        x += stripWidth;
    }

    // With three strips x ends at 4 + 3 * 138 = 418, so the button covers 432 to 472 and the
    // container is 490 wide, leaving 18 pixels after the button.
    addButton.setBounds (x + 14, 14, addButtonSize, addButtonSize);
    stripContainer.setSize (x + 72, height);
}

// Brings the strips in line with the mixer's channels and their order, keeping the strip of a
// channel that still exists. With strips A, B, C and channels C, A, D, the strips of C and A are
// moved over and refreshed, D gets a new one, and B stays behind in the old list to be destroyed.
void MainComponent::rebuildStrips()
{
    const auto masterId = mixer.masterId;
    std::vector<std::unique_ptr<ChannelStrip>> rebuilt;
    rebuilt.reserve (mixer.channels.size());

    for (const auto& channel : mixer.channels)
    {
        if (channel.id == masterId)
            continue;

        // A strip already moved into the new list leaves a null pointer here, hence the null test
        // before its id is read.
        auto existing = std::find_if (strips.begin(), strips.end(),
                                      [&] (const auto& strip) { return strip != nullptr && strip->channelId == channel.id; });

        if (existing != strips.end())
        {
            rebuilt.push_back (std::move (*existing));
            rebuilt.back()->refresh();
        }
        else
        {
            rebuilt.push_back (makeStrip (channel.id));
            stripContainer.addAndMakeVisible (*rebuilt.back());
        }
    }

    // What is left are null entries and the strips of removed channels; destroying a strip also
    // takes it out of the container.
    while (! strips.empty())
        strips.pop_back();

    strips = std::move (rebuilt);

    if (masterStrip != nullptr)
    {
        masterStrip->refresh();
    }
    else
    {
        // The master strip is made once and only refreshed later. Its visibility is set before it
        // is added because addChildComponent leaves that flag alone, so it stays hidden if the
        // routing view is showing.
        masterStrip = makeStrip (masterId);
        masterStrip->setVisible (! routingView.isVisible());
        addChildComponent (*masterStrip);
    }

    layOutStrips();
    repaint();
}

// Makes a strip and wires its requests to this component, but gives it no parent: the caller puts
// it in the scrolling container or, for the master, directly in this component. Capturing this is
// sound because the strips are owned here and destroyed first.
std::unique_ptr<ChannelStrip> MainComponent::makeStrip (ChannelId id)
{
    auto strip = std::make_unique<ChannelStrip> (engine, mixer, pluginManager, host, midiLearn, id);
    strip->onMessage = [this] (const juce::String& text) { showMessage (text, true); };
    strip->onSaveChannelPreset = [this] (ChannelId channel) { saveChannelPreset (channel); };
    strip->onSavePluginPreset = [this] (SlotId slot) { savePluginPreset (slot); };
    strip->onLoadPluginPreset = [this] (SlotId slot) { loadPluginPreset (slot); };
    return strip;
}

void MainComponent::handleAsyncUpdate()
{
    rebuildStrips();

    // A hidden routing view is left stale; toggleRouting refreshes it when it is shown.
    if (routingView.isVisible())
        routingView.refresh();
}

//======================================================================================================================
bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    const auto code = key.getKeyCode();
    const auto letter = juce::CharacterFunctions::toUpperCase (key.getTextCharacter());
    // The key code may arrive as either case ('N' is 78, 'n' is 110), and with Ctrl held the text
    // character may be a control character, so code and text are both tried.
    const auto isLetter = [&] (juce::juce_wchar c) { return code == c || code == c + 32 || letter == c; };

    if (code == juce::KeyPress::F11Key && ! mods.isShiftDown() && ! mods.isCtrlDown() && ! mods.isAltDown()
        && ! mods.isCommandDown())
    {
        toggleFullScreen();
        return true;
    }

    // Returning false passes the key on. Combinations with Alt are left out, so AltGr, which can
    // arrive as Ctrl and Alt together, does not trigger a command.
    if (! mods.isCommandDown() || mods.isAltDown())
        return false;

    if (isLetter ('N') && ! mods.isShiftDown())
    {
        session.startEmpty();
        Session::rememberLastSession ({});
        showMessage ("Sesiune noua", false);
        return true;
    }

    if (isLetter ('O') && ! mods.isShiftDown())
    {
        openSession();
        return true;
    }

    if (isLetter ('S'))
    {
        saveSession (mods.isShiftDown());
        return true;
    }

    return false;
}

void MainComponent::toggleFullScreen()
{
    auto* top = getTopLevelComponent();

    if (top == nullptr)
        return;

    auto& desktop = juce::Desktop::getInstance();
    // The desktop is asked for the present state rather than the button, since F11 comes through
    // here too.
    const auto entering = desktop.getKioskModeComponent() != top;
    desktop.setKioskModeComponent (entering ? top : nullptr, true);
    // A notification would run onClick, which calls this method again and undoes the switch.
    fullScreenButton.setToggleState (entering, juce::dontSendNotification);
}

void MainComponent::toggleRouting()
{
    // The button flips its own state before onClick runs, so this follows the button; calling it
    // without changing the button first switches nothing.
    const auto shown = routingButton.getToggleState();
    routingView.setVisible (shown);
    stripsViewport.setVisible (! shown);

    if (masterStrip != nullptr)
        masterStrip->setVisible (! shown);

    if (shown)
        routingView.refresh();

    resized();
}

void MainComponent::toggleKeyboard()
{
    // Visibility comes before resized, which reserves the keyboard's 86 rows only if it is
    // visible, and the focus comes last because a hidden component cannot take it.
    keyboard.setVisible (keysButton.getToggleState());
    resized();

    if (keyboard.isVisible())
        keyboard.grabKeyboardFocus();
}

//======================================================================================================================
juce::Rectangle<int> MainComponent::bottomRow() const
{
    return getLocalBounds().removeFromBottom (bottomRowHeight);
}

void MainComponent::repaintBottomRow()
{
    repaint (bottomRow());
}

void MainComponent::showMessage (const juce::String& text, bool isError)
{
    notice.show (text, isError, clock());
    repaintBottomRow();
}

void MainComponent::timerCallback()
{
    for (auto& strip : strips)
        strip->refreshMeters();

    if (masterStrip != nullptr)
        masterStrip->refreshMeters();

    if (routingView.isVisible())
    {
        // Refreshes on the first tick and then every 30th, about once a second at 30 Hz. While a
        // mouse button is down the refresh waits, so it cannot disturb a drag; the count goes on
        // falling, and the first tick after the release catches up.
        const auto before = routingRefreshCountdown--;

        if (before <= 1 && ! juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown())
        {
            routingRefreshCountdown = 30;
            routingView.refresh();
        }
    }

    const auto line = buildStatusLine (readStatusValues (engine, mixer, pluginManager, midiLearn, recorder));

    // The dot is lit for a tick in which the count moved: 5, 5, 8, 8 gives off, on, off. Testing
    // for a difference rather than an increase also holds if the counter wraps round.
    const auto count = engine.midiInputHub.receivedCount.load();
    const auto activity = count != lastMidiCount;
    lastMidiCount = count;

    if (activity != midiActivity)
    {
        midiActivity = activity;
        repaintBottomRow();
    }

    // These flags choose the colour of the status line, so the row is repainted even if its text
    // stays the same.
    if (line.midiLearnActive != midiLearnActive || line.recordingActive != recordingActive)
    {
        midiLearnActive = line.midiLearnActive;
        recordingActive = line.recordingActive;
        repaintBottomRow();
    }

    // A device error is shown once when it appears (or changes), so that it does not hide every other notice.
    const auto error = engine.getLastError();

    if (error != lastEngineError)
    {
        lastEngineError = error;

        if (error.isNotEmpty())
            showMessage (error, true);
    }

    // A notice raised before the window was painted on the screen (a start-up notice on a slow start, or while the
    // window manager has yet to map the window) has not been seen: its time starts once it can be.
    if (! hasBeenSeen())
        notice.time = clock();
    else if (notice.expire (clock()))
        repaintBottomRow();

    if (line.text != statusText)
    {
        statusText = line.text;
        repaintBottomRow();
    }
}

void MainComponent::afterPendingPaint (std::function<void()> action)
{
    juce::MessageManager::callAsync ([weak = juce::WeakReference<MainComponent> (this), action = std::move (action)]
    {
        if (weak == nullptr)
            return;

        PendingWindowEvents::paintNow (*weak);
        // Nothing is tested between the painting and this call, so an action that uses the
        // component carries a weak reference of its own, as the one in showAudioSettings does.
        action();
    });
}

// Moves through three states, one timer tick at a time. If the window is found on the screen when
// paints is 3, that 3 is stored and a repaint requested; a later tick that finds paints at 4 sets
// seenOnScreen, which then stays set. Until then the caller keeps restarting the notice's time.
bool MainComponent::hasBeenSeen()
{
    // JUCE paints a new window at once, mapped or not, and what it draws into an unmapped window is lost: only a paint
    // that follows the window's arrival on the screen shows the notice.
    if (! seenOnScreen)
    {
        if (paintsWhenOnScreen < 0)
        {
            // The row is painted again so that a paint surely follows, whether or not the exposure's came first.
            if (windowOnScreen())
            {
                paintsWhenOnScreen = paints;
                repaintBottomRow();
            }
        }
        else
        {
            seenOnScreen = paints > paintsWhenOnScreen;
        }
    }

    return seenOnScreen;
}

void MainComponent::paint (juce::Graphics& g)
{
    ++paints;
    g.fillAll (theme::background);

    if (! routingView.isVisible())
    {
        // The right edge of the container as seen in the viewport, after scrolling: the poster may
        // only use the space beyond it.
        const auto used = std::max (0, stripContainer.getWidth() - stripsViewport.getViewPositionX());

        if (const auto box = banner::posterBounds (stripsViewport.getBounds(), used))
            banner::drawPoster (g, *box);
    }

    const auto row = bottomRow();
    g.setColour (theme::topBar);
    g.fillRect (row);

    g.setColour (midiActivity ? theme::accent : theme::outline);
    g.fillEllipse (juce::Rectangle<float> (7.0f, 7.0f).withCentre ({ 72.0f, (float) row.getCentreY() }));

    g.setFont (theme::font (12.0f, false));

    if (notice.text.isEmpty())
    {
        // Recording wins over MIDI learn when both are active. The text starts at 168, past the
        // routing button's end at 156, and stops 42 pixels before the right edge to clear the
        // full-screen button.
        g.setColour (recordingActive ? theme::danger : midiLearnActive ? theme::accent : theme::textDim);
        g.drawText (statusText, 168, row.getY(), std::max (0, getWidth() - 210), row.getHeight(),
                    juce::Justification::centredLeft, true);
    }
    else
    {
        g.setColour (notice.isError ? theme::danger : theme::accent);
        g.drawText (notice.text, 168, row.getY(), std::max (0, getWidth() - 210), row.getHeight(),
                    juce::Justification::centredLeft, true);
    }
}

//======================================================================================================================
void MainComponent::showAppMenu (juce::Component& menuButton)
{
    const auto state = readAppMenuState (engine, pluginManager, midiLearn, recorder, session);
    auto menu = toPopupMenu (buildAppMenu (state));
    const juce::WeakReference<MainComponent> weak (this);
    // The list the menu was built from travels with the callback, so the choice is matched against
    // that list even if the outputs have changed while the menu was open.
    const auto outputs = state.midiOutputs;

    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&menuButton),
                        [weak, outputs] (int result)
    {
        // Zero means the menu was dismissed without a choice.
        if (result == 0 || weak == nullptr)
            return;

        auto& self = *weak;
        AppMenuCommands commands;
        // The commands test the reference for themselves because one may run, or finish in a file
        // chooser, after this callback has returned.
        commands.openSession = [weak] { if (weak != nullptr) weak->openSession(); };
        commands.saveSession = [weak] (bool saveAs) { if (weak != nullptr) weak->saveSession (saveAs); };
        commands.addChannelFromPreset = [weak]
        {
            if (weak == nullptr)
                return;

            weak->chooseFile ("Adauga canal dintr-un preset", ".mornalychannel", false, [weak] (const juce::File& file)
            {
                if (weak != nullptr)
                    weak->addChannelFromPreset (file);
            });
        };
        commands.showAudioSettings = [weak] { if (weak != nullptr) weak->showAudioSettings(); };
        commands.addChannel = [weak] (ChannelKind kind) { if (weak != nullptr) weak->addChannel (kind); };
        commands.showMessage = [weak] (const juce::String& text, bool isError)
        {
            if (weak != nullptr)
                weak->showMessage (text, isError);
        };
        commands.openFolder = [] (const juce::File& folder) { return openFolderInFileManager (folder); };
        commands.quit = []
        {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        };

        applyAppMenuResult (result, outputs, self.engine, self.pluginManager, self.midiLearn, self.recorder,
                            self.session, commands);
    });
}

void MainComponent::showAddChannelMenu()
{
    juce::PopupMenu menu;
    menu.addItem (1, "Canal de intrare / instrument");
    menu.addItem (2, "Bus (send / return)");
    menu.addItem (3, "Grup");

    const juce::WeakReference<MainComponent> weak (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&addButton), [weak] (int result)
    {
        // A dismissed menu gives 0, which the range test drops along with the case of a destroyed
        // component.
        if (weak == nullptr || result < 1 || result > 3)
            return;

        weak->addChannel (result == 1 ? ChannelKind::Input : result == 2 ? ChannelKind::Bus : ChannelKind::Group);
    });
}

void MainComponent::addChannel (ChannelKind kind)
{
    // The transaction has to be a named object to last until the end of the function; a temporary
    // would be over before the channel is added. No strip is made here, as strips follow
    // mixer.onChanged.
    const Mixer::ScopedTransaction transaction (mixer);
    mixer.addChannel (kind, {});
}

namespace
{
    // The device panel, which writes the device settings once more when its window closes.
    class AudioSettingsContent final : public juce::Component
    {
    public:
        // Accepts 0 to 256 channels each way, lists them singly rather than as stereo pairs, and
        // leaves out the MIDI selectors.
        explicit AudioSettingsContent (AudioEngine& e)
            : engine (e), selector (e.deviceManager, 0, 256, 0, 256, false, false, false, false)
        {
            addAndMakeVisible (selector);
            setSize (520, 460);
        }

        // Uses the engine, so the window holding this panel must be gone before the engine is; the
        // main component's destructor sees to that.
        ~AudioSettingsContent() override { engine.saveDeviceSettings(); }

        void resized() override { selector.setBounds (getLocalBounds()); }

        AudioEngine& engine;
        juce::AudioDeviceSelectorComponent selector;
    };
}

void MainComponent::showAudioSettings()
{
    afterPendingPaint ([weak = juce::WeakReference<MainComponent> (this)]
    {
        if (weak == nullptr)
            return;

        auto selector = std::make_unique<AudioSettingsContent> (weak->engine);

        juce::DialogWindow::LaunchOptions options;
        // Ownership passes to the dialog here, so the panel is destroyed, and the settings saved,
        // when the dialog goes.
        options.content.setOwned (selector.release());
        options.dialogTitle = "Setari audio";
        options.dialogBackgroundColour = theme::panel;
        options.componentToCentreAround = weak.get();
        options.escapeKeyTriggersCloseButton = true;
        options.useNativeTitleBar = true;
        options.resizable = true;
        options.useBottomRightCornerResizer = false;
        weak->audioSettingsWindow = options.launchAsync();
    });
}

} // namespace mornaly
