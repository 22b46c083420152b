#pragma once

#include "AudioEngine/AudioEngine.h"
#include "Plugins/ScanStatus.h"

#include <juce_core/juce_core.h>

namespace mornaly
{

class Mixer;
class MidiLearn;
class PluginManager;
class Recorder;

/*  The bottom row's status line: what the console is doing, built from values that other threads publish. The values
    are gathered in one plain record so that the text can be built (and tested) without the objects behind them.
    Message thread only.
*/
struct StatusValues
{
    DeviceInfo device;
    int compensatedLatency = 0;
    ScanStatus scan;
    juce::StringArray midiInputs;
    bool linkEnabled = false;
    int linkPeers = 0;
    double externalClockBpm = 0.0;
    bool followMidiClock = false;
    bool midiLearnWaiting = false;
    int recorderState = 0;          // Recorder::idle, armed or rolling
    int recorderFormat = 0;         // Recorder::wav or flac
    double recorderSampleRate = 0.0;
    int takeTracks = 0;
    int64_t mostSamplesWritten = 0;
    int64_t droppedBlocks = 0;
};

struct StatusLine
{
    juce::String text;
    bool midiLearnActive = false;   // drawn in the accent colour
    bool recordingActive = false;   // drawn in the danger colour
};

/** Reads every value the status line shows, without waiting for the threads that publish them. */
StatusValues readStatusValues (AudioEngine&, Mixer&, PluginManager&, MidiLearn&, Recorder&);

StatusLine buildStatusLine (const StatusValues&);

/** The take's running time as "MM:SS.T" from the most samples any track has written. */
juce::String formatTakeTime (int64_t samplesWritten, double sampleRate);

/*  The one notice of the bottom row: a confirmation or an error that replaces the status line for noticeDuration
    milliseconds. Times are the framework's millisecond counter, passed in so that expiry can be tested.
*/
struct Notice
{
    static constexpr juce::uint32 noticeDuration = 8000;

    juce::String text;
    bool isError = true;
    juce::uint32 time = 0;

    void show (const juce::String& newText, bool error, juce::uint32 now) noexcept;

    /** Clears an expired notice; true when it did. */
    bool expire (juce::uint32 now) noexcept;
};

} // namespace mornaly
