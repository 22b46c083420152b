/*
 * Turns the state of the engine, plug-in manager, MIDI Learn, recorder and session into a menu,
 * and turns the id chosen from that menu back into an action on them. readAppMenuState() copies
 * what the menu shows into a plain struct, and buildAppMenu() works from that copy alone.
 * applyAppMenuResult() reads the live objects again, so a toggle flips the value of that moment
 * and not the one ticked on screen. Builder and handler must be given the same MIDI output list,
 * because an output's id stands only for its position in it.
 */
#include "AppMenu.h"

#include "Application/Session.h"
#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/MidiLearn.h"
#include "AudioEngine/Recorder.h"
#include "Plugins/PluginManager.h"

namespace mornaly
{

using namespace appMenu;

// Starts from a fresh MenuIds at every call, so equal counts give equal ranges. The builder and
// the result handler depend on this to agree on ids without passing the range between them. A
// negative count is treated as 0.
MenuIdRange appMenu::midiOutputIds (int count)
{
    return MenuIds().allot ((size_t) juce::jmax (0, count));
}

// Each atomic is loaded on its own, so the values need not all belong to one instant. The system's
// MIDI outputs are listed anew at each call; the caller has to keep state.midiOutputs and hand
// that same list to applyAppMenuResult().
AppMenuState readAppMenuState (AudioEngine& engine, PluginManager& pluginManager, MidiLearn& midiLearn,
                               Recorder& recorder, Session& session)
{
    AppMenuState state;
    state.sessionLoading = session.loading;
    state.sessionFileName = session.currentFile.isEmpty() ? juce::String()
                                                          : juce::File (session.currentFile).getFileName();
    state.scanRunning = pluginManager.isScanning();
    state.blacklistEmpty = pluginManager.getBlacklistedFiles().isEmpty();
    state.followMidiClock = engine.followMidiClock.load();
    state.sendMidiClock = engine.sendMidiClock.load();
    state.midiOutputs = juce::MidiOutput::getAvailableDevices();
    state.openOutputIdentifiers = engine.midiOutputHub.getOpenOutputIdentifiers();
    state.hasBindings = ! midiLearn.bindings.empty();
    state.recorderFormat = recorder.format;
    state.countInBars = engine.countInBars.load();
    state.punchEnabled = engine.punchEnabled.load();
    state.punchIn = engine.punchIn.load();
    state.punchOut = engine.punchOut.load();
    state.numerator = engine.numerator.load();
    state.denominator = engine.denominator.load();
    state.linkEnabled = engine.linkSync.enabled.load();
    state.linkStartStopSync = engine.linkSync.startStopSync.load();
    return state;
}

// Beats are quarter notes, so a bar lasts numerator * 4 / denominator of them. In 6/8 that is 3
// beats, and beat 4.5 gives 4.5 / 3 + 1 = "2.50", the middle of the second bar.
juce::String punchBarText (double beats, int numerator, int denominator)
{
    // A zero denominator or a numerator of 0 or less leaves no usable bar length; the text is then
    // "1.00" whatever the beat, and nothing is divided by zero.
    const auto beatsPerBar = denominator != 0 ? numerator * 4.0 / denominator : 0.0;
    const auto bar = beatsPerBar > 0.0 ? beats / beatsPerBar + 1.0 : 1.0;
    return juce::String (bar, 2);
}

MenuItems buildAppMenu (const AppMenuState& s)
{
    using Item = MenuItem;

    const auto saveText = s.sessionFileName.isEmpty() ? juce::String ("Salveaza...")
                                                      : "Salveaza (" + s.sessionFileName + ")";
    MenuItems session {
        Item::makeItem (newSession, "Sesiune noua"),
        Item::makeItem (openSession, "Deschide..."),
        Item::makeItem (save, saveText),
        Item::makeItem (saveAs, "Salveaza ca..."),
        Item::makeSeparator(),
        Item::makeItem (channelFromPreset, "Adauga canal dintr-un preset..."),
    };

    MenuItems midi {
        Item::makeItem (followClock, "Sincronizeaza transportul cu MIDI clock extern", true, s.followMidiClock),
        Item::makeItem (sendClock, "Trimite MIDI clock catre iesirile activate", true, s.sendMidiClock),
        Item::makeHeader ("Iesiri MIDI"),
    };

    // With no outputs the header would stand over nothing, so a greyed line explains the gap. Its
    // id, noMidiOutput, is negative and has no case in the result handler.
    if (s.midiOutputs.isEmpty())
        midi.push_back (Item::makeItem (noMidiOutput, "Niciun dispozitiv MIDI de iesire", false));

    // Takes the count from the same list that the loop below walks, so that idAt (i) belongs to
    // midiOutputs[i] and the handler can go back from id to index.
    const auto outputIds = midiOutputIds (s.midiOutputs.size());

    // The tick is decided by identifier, not by name, so two devices that share a name are still
    // ticked separately.
    for (int i = 0; i < s.midiOutputs.size(); ++i)
        midi.push_back (Item::makeItem (outputIds.idAt ((size_t) i), s.midiOutputs[i].name, true,
                                        s.openOutputIdentifiers.contains (s.midiOutputs[i].identifier)));

    midi.push_back (Item::makeSeparator());
    midi.push_back (Item::makeItem (clearBindings, "Sterge toate asocierile MIDI Learn", s.hasBindings));

    // The ticks compare with plain numbers: 0 and 1 for the format have to agree with
    // Recorder::wav and Recorder::flac, which the handler stores. A count-in outside 0, 1, 2 and 4
    // leaves that whole group without a tick.
    const MenuItems recording {
        Item::makeHeader ("Format"),
        Item::makeItem (formatWav, "WAV, 24 bit", true, s.recorderFormat == 0),
        Item::makeItem (formatFlac, "FLAC, 24 bit", true, s.recorderFormat == 1),
        Item::makeHeader ("Count-in"),
        Item::makeItem (countInNone, "Fara", true, s.countInBars == 0),
        Item::makeItem (countInOne, "1 masura", true, s.countInBars == 1),
        Item::makeItem (countInTwo, "2 masuri", true, s.countInBars == 2),
        Item::makeItem (countInFour, "4 masuri", true, s.countInBars == 4),
        Item::makeHeader ("Punch"),
        Item::makeItem (punchSwitch, "Inregistreaza doar intre punch-in si punch-out", true, s.punchEnabled),
        Item::makeItem (punchInHere, "Punch-in la pozitia curenta   (acum: bara "
                                         + punchBarText (s.punchIn, s.numerator, s.denominator) + ")"),
        Item::makeItem (punchOutHere, "Punch-out la pozitia curenta   (acum: bara "
                                          + punchBarText (s.punchOut, s.numerator, s.denominator) + ")"),
        Item::makeSeparator(),
        Item::makeItem (recordingsFolder, "Deschide folderul de inregistrari"),
    };

    const MenuItems link {
        Item::makeItem (linkEnabled, "Activat", true, s.linkEnabled),
        Item::makeItem (linkStartStop, "Sincronizeaza si Start / Stop", true, s.linkStartStopSync),
    };

    // What must not run at a given time is greyed here: the session commands while a session loads
    // and the three plug-in commands during a scan. Clearing the blacklist also needs an entry in
    // it.
    return {
        Item::makeSubmenu ("Sesiune", std::move (session), ! s.sessionLoading),
        Item::makeItem (audioSettings, "Setari audio..."),
        Item::makeSeparator(),
        Item::makeItem (addInput, "Adauga canal de intrare"),
        Item::makeItem (addBus, "Adauga bus"),
        Item::makeItem (addGroup, "Adauga grup"),
        Item::makeSeparator(),
        Item::makeItem (findNewPlugins, "Cauta plugin-uri noi", ! s.scanRunning),
        Item::makeItem (rescanAll, "Rescaneaza toate plugin-urile", ! s.scanRunning),
        Item::makeItem (clearBlacklist, "Goleste lista neagra", ! s.scanRunning && ! s.blacklistEmpty),
        Item::makeSeparator(),
        Item::makeSubmenu ("MIDI", std::move (midi)),
        Item::makeSubmenu ("Inregistrare", recording),
        Item::makeSubmenu ("Ableton Link", link),
        Item::makeSeparator(),
        Item::makeItem (quit, "Iesire"),
    };
}

// The last take's folder may have been moved or deleted since it was recorded, hence the check on
// disk before it is preferred. The recordings folder is returned without such a check, so the
// caller creates it when needed.
juce::File recordingsFolderToOpen (const Recorder& recorder)
{
    if (recorder.lastTakeFolder != juce::File() && recorder.lastTakeFolder.isDirectory())
        return recorder.lastTakeFolder;

    return recorder.recordingsFolder;
}

void applyAppMenuResult (int result, const juce::Array<juce::MidiDeviceInfo>& midiOutputs, AudioEngine& engine,
                         PluginManager& pluginManager, MidiLearn& midiLearn, Recorder& recorder, Session& session,
                         const AppMenuCommands& commands)
{
    // A command that the caller left empty is skipped, since calling an empty std::function throws
    // std::bad_function_call.
    auto call = [] (const auto& function, auto&&... args)
    {
        if (function)
            function (std::forward<decltype (args)> (args)...);
    };

    // Output ids are generated at run time and cannot be case labels, so they are tried before the
    // switch. positionOf() yields a negative index for an id outside the range.
    if (const auto index = midiOutputIds (midiOutputs.size()).positionOf (result); index >= 0)
    {
        const auto& output = midiOutputs.getReference (index);
        // Whether the device is open is asked now and not taken from the menu's tick, so the
        // choice reverses the present state even if that changed while the menu was open.
        const auto isOpen = engine.midiOutputHub.getOpenOutputIdentifiers().contains (output.identifier);

        if (! engine.midiOutputHub.setDeviceEnabled (output.identifier, ! isOpen))
            call (commands.showMessage, "Dispozitivul MIDI nu a putut fi deschis: " + output.name, true);

        return;
    }

    // Read once, so that both punch points below are worked out from the same position even while
    // the transport moves.
    const auto position = engine.positionBeats.load();

    switch (result)
    {
        case newSession:        session.newSession(); call (commands.showMessage, "Sesiune noua", false); break;
        case openSession:       call (commands.openSession); break;
        case save:              call (commands.saveSession, false); break;
        case saveAs:            call (commands.saveSession, true); break;
        case channelFromPreset: call (commands.addChannelFromPreset); break;
        case audioSettings:     call (commands.showAudioSettings); break;
        case addInput:          call (commands.addChannel, ChannelKind::Input); break;
        case addBus:            call (commands.addChannel, ChannelKind::Bus); break;
        case addGroup:          call (commands.addChannel, ChannelKind::Group); break;
        case findNewPlugins:    pluginManager.startScan (false); break;
        case rescanAll:         pluginManager.startScan (true); break;
        case clearBlacklist:    pluginManager.clearBlacklist(); break;
        case followClock:       engine.followMidiClock = ! engine.followMidiClock.load(); break;
        case sendClock:         engine.sendMidiClock = ! engine.sendMidiClock.load(); break;
        case clearBindings:     midiLearn.setBindings ({}); break;
        case formatWav:         recorder.format = Recorder::wav; break;
        case formatFlac:        recorder.format = Recorder::flac; break;
        case countInNone:       engine.countInBars = 0; break;
        case countInOne:        engine.countInBars = 1; break;
        case countInTwo:        engine.countInBars = 2; break;
        case countInFour:       engine.countInBars = 4; break;
        case punchSwitch:       engine.punchEnabled = ! engine.punchEnabled.load(); break;

        // Keeps punch-in at or before punch-out by pushing the out point along. With a range of 0
        // to 16 and the position at 20, both become 20; at 6 the range becomes 6 to 16. A negative
        // position counts as 0.
        case punchInHere:
            engine.punchIn = std::max (0.0, position);
            engine.punchOut = std::max ({ 0.0, position, engine.punchOut.load() });
            break;

        // The mirror of the case above: the in point is pulled back when it would lie after the
        // new out point. With a range of 8 to 16 and the position at 5, both become 5.
        case punchOutHere:
            engine.punchOut = std::max (0.0, position);
            engine.punchIn = std::max (0.0, std::min (position, engine.punchIn.load()));
            break;

        case recordingsFolder:
        {
            // The folder is created first because it may not exist yet; for one that exists this
            // changes nothing.
            const auto folder = recordingsFolderToOpen (recorder);
            folder.createDirectory();

            // Called directly and not through call(), because its result matters here: a missing
            // openFolder and one that returns false both end in the error message.
            if (! commands.openFolder || ! commands.openFolder (folder))
                call (commands.showMessage, "Folderul de inregistrari nu a putut fi deschis: " + folder.getFullPathName(),
                      true);
            break;
        }

        case linkEnabled:       engine.linkSync.setEnabled (! engine.linkSync.enabled.load()); break;
        case linkStartStop:     engine.linkSync.setStartStopSync (! engine.linkSync.startStopSync.load()); break;
        case quit:              call (commands.quit); break;
        default:                break;
    }
}

} // namespace mornaly
