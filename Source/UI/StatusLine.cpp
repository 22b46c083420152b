/*
 * Turns the state of the engine, mixer, plug-in scan, MIDI learn and recorder into one line of
 * text plus flags for its colour. Data passes in two steps: readStatusValues() copies the live
 * values into a StatusValues, then buildStatusLine() works from that copy alone. The values are
 * loaded one after another, so a copy can mix moments slightly apart. Notice is independent of
 * both and keeps its own text and start time.
 */
#include "StatusLine.h"

#include "AudioEngine/MidiLearn.h"
#include "AudioEngine/Mixer.h"
#include "AudioEngine/Recorder.h"
#include "Plugins/PluginManager.h"

namespace mornaly
{

namespace
{
    const juce::String gap ("   |   ");

    // Pads but never cuts: 7 gives "07", while 125 minutes stay "125".
    juce::String padTwo (int64_t value)
    {
        return juce::String (value).paddedLeft ('0', 2);
    }

    // The shortest form with up to six significant digits: 44100, 88200, 44100.5.
    juce::String formatRate (double rate)
    {
        char buffer[64];
        std::snprintf (buffer, sizeof (buffer), "%.6g", rate);
        return buffer;
    }
}

StatusValues readStatusValues (AudioEngine& engine, Mixer& mixer, PluginManager& pluginManager, MidiLearn& midiLearn,
                               Recorder& recorder)
{
    StatusValues values;
    values.device = engine.getDeviceInfo();
    values.compensatedLatency = mixer.compensatedLatency;
    values.scan = pluginManager.getStatus();

    for (const auto& input : engine.midiInputHub.getOpenInputs())
        values.midiInputs.add (input.name);

    values.linkEnabled = engine.linkSync.enabled.load();
    values.linkPeers = engine.linkSync.numPeers.load();
    values.externalClockBpm = engine.externalClockBpm.load();
    values.followMidiClock = engine.followMidiClock.load();
    values.midiLearnWaiting = midiLearn.learningTarget.has_value();

    values.recorderState = recorder.state;
    values.recorderFormat = recorder.format;
    values.recorderSampleRate = recorder.sampleRate;
    values.takeTracks = (int) recorder.tracks.size();

    // The take counts as long as its longest track, while lost blocks are summed over the tracks.
    // With no tracks both stay 0.
    for (const auto& track : recorder.tracks)
    {
        values.mostSamplesWritten = std::max (values.mostSamplesWritten, (int64_t) track->samplesWritten.load());
        values.droppedBlocks += track->droppedBlocks.load();
    }

    return values;
}

juce::String formatTakeTime (int64_t samplesWritten, double sampleRate)
{
    // Works in whole tenths, rounded down, so the parts cannot disagree. 2690100 samples at 44100
    // Hz are 610 tenths: 1 minute, 61 - 60 = 1 second, giving "01:01.0". A rate of 0 gives
    // "00:00.0" instead of a division by zero.
    const auto tenths = sampleRate > 0.0 ? (int64_t) ((double) samplesWritten * 10.0 / sampleRate) : (int64_t) 0;
    const auto minutes = tenths / 600;
    const auto seconds = tenths / 10 - minutes * 60;
    return padTwo (minutes) + ":" + padTwo (seconds) + "." + juce::String (tenths % 10);
}

StatusLine buildStatusLine (const StatusValues& v)
{
    juce::String text;

    if (v.device.open)
    {
        // One buffer's duration: 512 samples at 48000 Hz show as 10.7 ms.
        const auto ms = v.device.sampleRate > 0.0 ? v.device.bufferSize * 1000.0 / v.device.sampleRate : 0.0;
        text << v.device.name << "   " << formatRate (v.device.sampleRate) << " Hz   " << v.device.bufferSize
             << " es. (" << juce::String (ms, 1) << " ms)";
    }
    else
    {
        text << "Niciun dispozitiv audio";
    }

    if (v.compensatedLatency > 0)
        text << gap << "latenta compensata " << v.compensatedLatency << " es.";

    if (v.scan.scanning)
        text << gap << "scanare " << v.scan.formatName << " " << juce::roundToInt (v.scan.progress * 100.0f) << " %  "
             << v.scan.pluginName;
    else
        text << gap << v.scan.knownCount << " plugin-uri";

    if (v.scan.blacklistedCount > 0)
        text << "   (" << v.scan.blacklistedCount << " pe lista neagra)";

    text << v.scan.skippedText();

    if (! v.midiInputs.isEmpty())
        text << gap << "MIDI: " << v.midiInputs.joinIntoString (", ");

    if (v.linkEnabled)
    {
        text << gap << "Link: ";

        if (v.linkPeers <= 0)
            text << "niciun alt participant";
        else
            text << v.linkPeers << (v.linkPeers == 1 ? " participant" : " participanti");
    }

    if (v.externalClockBpm > 0.0)
    {
        text << gap << "clock extern " << juce::String (v.externalClockBpm, 1) << " BPM";

        if (v.followMidiClock)
            text << " (sincronizat)";
    }

    StatusLine line;

    // The learn prompt replaces everything built so far and returns before the recorder is looked
    // at, so recordingActive stays false even during a take.
    if (v.midiLearnWaiting)
    {
        line.text = "MIDI Learn: actioneaza un controler sau apasa o nota (clic dreapta pe control pentru anulare)";
        line.midiLearnActive = true;
        return line;
    }

    if (v.recorderState == Recorder::armed)
    {
        // Armed puts its prompt in front of the usual text; rolling below assigns a new text and
        // drops the device, scan and MIDI parts.
        text = "Inregistrare pregatita: " + juce::String (v.takeTracks)
             + (v.takeTracks == 1 ? " canal armat" : " canale armate") + ". Apasa Play." + gap + text;
    }
    else if (v.recorderState == Recorder::rolling)
    {
        text = "REC  " + formatTakeTime (v.mostSamplesWritten, v.recorderSampleRate) + "   "
             + juce::String (v.takeTracks) + (v.takeTracks == 1 ? " canal" : " canale")
             + (v.recorderFormat == Recorder::flac ? "   FLAC 24 bit" : "   WAV 24 bit");

        if (v.droppedBlocks >= 1)
            text << "   ATENTIE: " << juce::String (v.droppedBlocks) << " blocuri pierdute";

        line.recordingActive = true;
    }

    line.text = text;
    return line;
}

void Notice::show (const juce::String& newText, bool error, juce::uint32 now) noexcept
{
    isError = error;
    text = newText;
    time = now;
}

bool Notice::expire (juce::uint32 now) noexcept
{
    // Unsigned subtraction survives the counter's wrap: shown at 4294967290 and checked at 10, the
    // age is 16 ms. At exactly 8000 ms the notice still stays.
    if (text.isEmpty() || now - time <= noticeDuration)
        return false;

    text.clear();
    return true;
}

} // namespace mornaly
