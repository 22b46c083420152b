#pragma once

#include <juce_core/juce_core.h>

#include "AudioEngine/Mixer.h"

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace mornaly
{

class AudioEngine;
class MidiLearn;
class PluginHost;
class Recorder;

/*  The session: the whole console captured into a JSON document and written to a ".mornaly" file, and such a file
    restored into the running console, one plug-in at a time, each plug-in's completion starting the next. Also empty
    sessions, and the memory of the last session in "LastSession.txt".

    Message thread only, all of it. A restore is cancelled by any later load or empty start (`generation`); the
    completions of a restore check `lifetimeFlag` first, so a Session may be destroyed while plug-ins still load.
*/
class Session final
{
public:
    using Completion = std::function<void (bool ok, const juce::StringArray& messages)>;

    static constexpr const char* lastSessionFileName = "LastSession.txt";

    /** Exists, naming the process (see startupGuard), from just before the start-up load of the last session until
        that load ends.
    */
    static constexpr const char* startupGuardFileName = "StartupLoadInProgress.txt";

    /** The state of one restore, shared by the steps of its plug-in chain and every completion still pending. */
    struct LoadState
    {
        struct PluginJob
        {
            ChannelId channel;
            juce::var spec;             // the insert object of the file
        };

        struct PendingRoutes
        {
            SlotId slot;
            int sidechainSource = 0;                        // an id of the file, 0 none
            std::vector<std::pair<int, int>> auxRoutes;     // aux output index, target id of the file
        };

        struct PendingMidi
        {
            ChannelId channel;
            bool enabled = false;
            int midiChannel = 0;
            int source = 0;             // an id of the file, 0 none
        };

        int generation = 0;
        bool importing = false;
        Completion onDone;
        juce::StringArray messages;     // warnings, in the order they arose
        std::map<int, ChannelId> idMap; // id in the file -> id of the channel made for it
        std::vector<PluginJob> jobs;
        size_t nextJob = 0;
        std::vector<PendingRoutes> pendingRoutes;
        std::vector<PendingMidi> pendingMidi;
        juce::var learn;                // the file's "learn" array
    };

    Session (AudioEngine& engine, Mixer& mixer, PluginHost& host, MidiLearn& midiLearn, Recorder& recorder);

    /** Clears lifetimeFlag: completions still to come do nothing. */
    ~Session();

    //==================================================================================================================
    // Capture and writing.

    /** The whole console as a session document; `currentFile` is written as its "file". Plug-in states hold every
        parameter edit made so far (PluginHost::captureStates), which may wait for two blocks of a running device.
    */
    juce::var captureSession() const;

    /** One channel object of the document (also the body of a channel preset). */
    juce::var captureChannel (const Mixer::Channel& channel) const;

    /** Writes a document through a temporary file in the target's folder, which is created first, and moves it over
        the target; a target that is a symbolic link keeps being one, and the file it leads to gets the document. The
        new file keeps the permissions and group of the file it replaces, and its owner when this process may give
        it; a file without write permission for this user is not replaced, whoever the user is. On failure the
        target keeps its previous content and no temporary file is left. A document larger than the reader reads, a
        file that may not be replaced, a FIFO, socket or device in the file's place, links that lead round in a loop
        and a folder that takes no file are refused with the reason in `error` when it is given.
    */
    static bool writeJson (const juce::File& target, const juce::var& document, juce::String* error = nullptr);

    //==================================================================================================================
    // Restoring.

    /** Refuses a file that is not a session (onDone false with one message, before returning, nothing changed);
        otherwise clears the console and restores the file. onDone then runs once with true and the warnings: before
        returning when the file holds no plug-in, else after the last plug-in's answer; never for a restore that a
        later load or empty start cancelled. Plug-ins are created only as the known list has them
        (PluginManager::findKnownPlugin), from the file the list knows; others are left out with a warning.
    */
    void load (const juce::File& file, Completion onDone);

    /** Cancels any restore and leaves the master and one muted stereo input channel on the first hardware inputs.
        Transport, recorder, MIDI clock, MIDI outputs and Link keep their settings.
    */
    void startEmpty();

    /** An empty session that also forgets the last session. */
    void newSession();

    /** Reduces the console to the master, reset to its defaults, with the default names counting from 1 again. */
    void clearEverything();

    // The steps of a restore; public because importing a channel preset drives them itself. They run inside one
    // Mixer::ScopedTransaction, whose end works solo out once, with every channel and link in place.
    void createChannel (const juce::var& spec, LoadState& state);
    void applyChannelLinks (const juce::var& spec, LoadState& state);
    void loadNextPlugin (const std::shared_ptr<LoadState>& state);

    /** Records the file's full path in "LastSession.txt", or deletes that file for an empty path. */
    static void rememberLastSession (const juce::File& file);

    //==================================================================================================================
    // Reopening the last session at start-up.

    /** Reopens the session named in "LastSession.txt", behind the start-up guard: a guard left behind by a process
        that has ended means that the previous start never finished loading that session, which is then left alone
        this time. A guard whose process still runs is another instance reopening the session now: not a crash.

        - no usable path in the memory (none, or not starting with "/" or "~"): a guard left behind goes, an empty
          session starts and onDone is not called;
        - guard left behind, or the session file missing or a folder: an empty session starts and onDone gets true
          and one message; the memory stays, so the start after this one tries the session again;
        - otherwise the guard is written (unless another instance holds it) and the file loaded; the load's end
          deletes this process's guard first, starts an empty session when the file was refused, and passes its
          result on to onDone.

        A newer load or empty start that cancels this load deletes the guard too, and so does destroying the session
        while it runs: neither is a load that failed to finish. onDone may be empty.
    */
    void openLastSession (Completion onDone);

    /** "StartupLoadInProgress.txt" in the application data folder. */
    static juce::File getStartupGuardFile();

    //==================================================================================================================
    AudioEngine& engine;
    Mixer& mixer;
    PluginHost& host;
    MidiLearn& midiLearn;
    Recorder& recorder;

    juce::String currentFile;       // the session file last loaded or saved; empty for a new session
    bool loading = false;           // a restore or an import runs
    int generation = 0;             // counts loads and empty starts
    std::shared_ptr<bool> lifetimeFlag = std::make_shared<bool> (true);

private:
    /** A channel object with the plug-in states already captured; an insert without one is left out. */
    juce::var channelObject (const Mixer::Channel& channel, const std::map<SlotId, juce::MemoryBlock>& states) const;

    void pluginArrived (const std::shared_ptr<LoadState>& state, const LoadState::PluginJob& job, SlotId slot,
                        const juce::String& error);
    void finishLoad (LoadState& state);
    ChannelId translate (const LoadState& state, int fileId) const;
    void releaseStartupGuardOfCancelledLoad();

    int startupLoadGeneration = 0;  // the generation of the start-up load while it runs; 0 when none does

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Session)
};

} // namespace mornaly
