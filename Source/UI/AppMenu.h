#pragma once

#include "AudioEngine/ChannelKind.h"
#include "MenuModel.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

namespace mornaly
{

class AudioEngine;
class MidiLearn;
class PluginManager;
class Recorder;
class Session;

/*  The application menu as data: every global command of the console, with texts, ticks and greyed states computed
    from the state below when the menu opens. The result handler applies a chosen id to the objects as they are when
    it arrives; commands of the main component are reached through AppMenuCommands.

    Message thread only.
*/
struct AppMenuState
{
    bool sessionLoading = false;
    juce::String sessionFileName;           // with extension; empty for a session without a file
    bool scanRunning = false;
    bool blacklistEmpty = true;
    bool followMidiClock = false;
    bool sendMidiClock = true;
    juce::Array<juce::MidiDeviceInfo> midiOutputs;  // as the system lists them when the menu opens
    juce::StringArray openOutputIdentifiers;
    bool hasBindings = false;
    int recorderFormat = 0;
    int countInBars = 0;
    bool punchEnabled = false;
    double punchIn = 0.0;
    double punchOut = 16.0;
    int numerator = 4;
    int denominator = 4;
    bool linkEnabled = false;
    bool linkStartStopSync = false;
};

namespace appMenu
{
    enum Id
    {
        audioSettings = 1, findNewPlugins = 2, rescanAll = 3, clearBlacklist = 4,
        addInput = 5, addBus = 6, addGroup = 7, quit = 8,
        followClock = 9, sendClock = 10, clearBindings = 11, linkEnabled = 12, linkStartStop = 13,
        formatWav = 14, formatFlac = 15, countInNone = 16, countInOne = 17, countInTwo = 18, countInFour = 19,
        punchSwitch = 20, punchInHere = 21, punchOutHere = 22, recordingsFolder = 23,
        newSession = 24, openSession = 25, save = 26, saveAs = 27, channelFromPreset = 28,
        noMidiOutput = -1
    };

    static_assert (channelFromPreset < MenuIds::firstGeneratedId);

    /** The ids of the MIDI output items of a menu that lists `count` outputs, one per output in the listed order. */
    MenuIdRange midiOutputIds (int count);
}

/** What the menu's commands do in the main component. */
struct AppMenuCommands
{
    std::function<void()> openSession;
    std::function<void (bool saveAs)> saveSession;
    std::function<void()> addChannelFromPreset;
    std::function<void()> showAudioSettings;
    std::function<void (ChannelKind)> addChannel;
    std::function<void (const juce::String& text, bool isError)> showMessage;
    std::function<bool (const juce::File& folder)> openFolder;
    std::function<void()> quit;
};

AppMenuState readAppMenuState (AudioEngine&, PluginManager&, MidiLearn&, Recorder&, Session&);

MenuItems buildAppMenu (const AppMenuState&);

/** The bar of a punch point as the menu shows it: "1.00" for beat 0 in 4/4. */
juce::String punchBarText (double beats, int numerator, int denominator);

/** Applies one result of the menu. `midiOutputs` is the list that the menu showed. */
void applyAppMenuResult (int result, const juce::Array<juce::MidiDeviceInfo>& midiOutputs, AudioEngine&,
                         PluginManager&, MidiLearn&, Recorder&, Session&, const AppMenuCommands&);

/** The folder that "Deschide folderul de inregistrari" opens: the last take's, else the recordings folder. */
juce::File recordingsFolderToOpen (const Recorder&);

} // namespace mornaly
