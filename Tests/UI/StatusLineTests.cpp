/*
 * Checks the text and the flags that buildStatusLine makes of a StatusValues, the clock text of
 * formatTakeTime and the expiry of a Notice. The main table compares whole lines, so the order of
 * the pieces, the separators and the singular and plural words are held as well as the numbers.
 * Time is passed in as plain milliseconds, so the expiry test needs no waiting.
 */
#include <gtest/gtest.h>

#include "UI/StatusLine.h"

namespace mornaly
{
namespace
{

// An open device with the given rate and buffer; the other fields keep their defaults, so a case
// shows just what its own setter adds.
StatusValues deviceAt (double rate, int buffer)
{
    StatusValues v;
    v.device.open = true;
    v.device.name = "Dummy";
    v.device.sampleRate = rate;
    v.device.bufferSize = buffer;
    return v;
}

// An armed take goes in front of the device piece, while a rolling one replaces the whole line.
TEST (StatusLine, PiecesInOrder)
{
    struct Case
    {
        const char* what;
        // Edits the values of deviceAt (44100.0, 256); an empty body tests that line as it is.
        std::function<void (StatusValues&)> set;
        const char* expected;
    };

    // Buffer times come from buffer / rate: 256 / 44100 is 5.8 ms and 256 / 48000 is 5.3 ms. The
    // rolling take counts with the recorder's rate, not the device's: 2940000 / 48000 is 61.25 s,
    // shown as 01:01.2.
    const std::vector<Case> cases {
        { "no device, empty list", [] (StatusValues& v) { v.device = {}; },
          "Niciun dispozitiv audio   |   0 plugin-uri" },
        { "44.1 kHz", [] (StatusValues&) {},
          "Dummy   44100 Hz   256 es. (5.8 ms)   |   0 plugin-uri" },
        { "48 kHz and a latency", [] (StatusValues& v) { v.device.sampleRate = 48000.0; v.compensatedLatency = 480; },
          "Dummy   48000 Hz   256 es. (5.3 ms)   |   latenta compensata 480 es.   |   0 plugin-uri" },
        { "scan with blacklist", [] (StatusValues& v)
          {
              // A progress of 0.424 reads 42 %, and the scan piece takes the place of the plug-in
              // count.
              v.scan.scanning = true; v.scan.formatName = "VST3"; v.scan.progress = 0.424f;
              v.scan.pluginName = "Gain"; v.scan.blacklistedCount = 2;
          },
          "Dummy   44100 Hz   256 es. (5.8 ms)   |   scanare VST3 42 %  Gain   (2 pe lista neagra)" },
        { "known plug-ins, MIDI inputs", [] (StatusValues& v)
          { v.scan.knownCount = 7; v.midiInputs = { "Keys", "Pads" }; },
          "Dummy   44100 Hz   256 es. (5.8 ms)   |   7 plugin-uri   |   MIDI: Keys, Pads" },
        { "Link alone", [] (StatusValues& v) { v.linkEnabled = true; },
          "Dummy   44100 Hz   256 es. (5.8 ms)   |   0 plugin-uri   |   Link: niciun alt participant" },
        { "Link with one peer", [] (StatusValues& v) { v.linkEnabled = true; v.linkPeers = 1; },
          "Dummy   44100 Hz   256 es. (5.8 ms)   |   0 plugin-uri   |   Link: 1 participant" },
        { "Link with peers, clock followed", [] (StatusValues& v)
          { v.linkEnabled = true; v.linkPeers = 3; v.externalClockBpm = 121.04; v.followMidiClock = true; },
          "Dummy   44100 Hz   256 es. (5.8 ms)   |   0 plugin-uri   |   Link: 3 participanti"
          "   |   clock extern 121.0 BPM (sincronizat)" },
        { "armed take", [] (StatusValues& v) { v.recorderState = 1; v.takeTracks = 1; },
          "Inregistrare pregatita: 1 canal armat. Apasa Play.   |   Dummy   44100 Hz   256 es. (5.8 ms)   |   0 plugin-uri" },
        { "rolling take", [] (StatusValues& v)
          { v.recorderState = 2; v.takeTracks = 2; v.recorderSampleRate = 48000.0; v.mostSamplesWritten = 2940000; },
          "REC  01:01.2   2 canale   WAV 24 bit" },
        { "rolling FLAC take with drops", [] (StatusValues& v)
          {
              v.recorderState = 2; v.takeTracks = 1; v.recorderFormat = 1; v.recorderSampleRate = 48000.0;
              v.droppedBlocks = 3;
          },
          "REC  00:00.0   1 canal   FLAC 24 bit   ATENTIE: 3 blocuri pierdute" },
    };

    for (const auto& c : cases)
    {
        // Built anew for each case, so that no setter sees what an earlier one left.
        auto v = deviceAt (44100.0, 256);
        c.set (v);
        const auto line = buildStatusLine (v);
        EXPECT_EQ (line.text, juce::String (c.expected)) << c.what;
        EXPECT_FALSE (line.midiLearnActive) << c.what;
        // An armed take (state 1) doesn't count as recording; state 2 does.
        EXPECT_EQ (line.recordingActive, v.recorderState == 2) << c.what;
    }
}

TEST (StatusLine, MidiLearnPromptWinsOverRecording)
{
    auto v = deviceAt (48000.0, 64);
    v.recorderState = 2;
    // With both states set, the prompt takes the text and the recording flag stays off.
    v.midiLearnWaiting = true;
    const auto line = buildStatusLine (v);
    EXPECT_EQ (line.text, "MIDI Learn: actioneaza un controler sau apasa o nota (clic dreapta pe control pentru anulare)");
    EXPECT_TRUE (line.midiLearnActive);
    EXPECT_FALSE (line.recordingActive);
}

TEST (StatusLine, TakeTimes)
{
    EXPECT_EQ (formatTakeTime (0, 48000.0), "00:00.0");
    EXPECT_EQ (formatTakeTime (2940000, 48000.0), "01:01.2");
    // 6000 s are 100 minutes: the minutes run past 99 instead of turning into hours.
    EXPECT_EQ (formatTakeTime (48000 * 6000, 48000.0), "100:00.0");
    // A rate of zero gives a zero time, whatever the sample count.
    EXPECT_EQ (formatTakeTime (123456, 0.0), "00:00.0");
}

TEST (StatusLine, NoticeExpiresAfterEightSeconds)
{
    Notice notice;
    notice.show ("Sesiune noua", false, 1000);
    // Shown at 1000, the notice is exactly 8000 ms old at 9000 and still stands; one millisecond
    // later it goes. expire returns true just for the call that clears the text, so the call at
    // 20000 returns false.
    EXPECT_FALSE (notice.expire (9000));
    EXPECT_EQ (notice.text, "Sesiune noua");
    EXPECT_TRUE (notice.expire (9001));
    EXPECT_TRUE (notice.text.isEmpty());
    EXPECT_FALSE (notice.expire (20000));

    // The millisecond counter wraps after 49 days; a notice set just before the wrap still lasts its 8 s.
    notice.show ("x", true, 0xffffff00u);
    // The notice was set 256 ms before the wrap, so its age is 1256 ms here and 8256 ms at the
    // next call.
    EXPECT_FALSE (notice.expire (1000));
    EXPECT_TRUE (notice.expire (8000));
}

} // namespace
} // namespace mornaly
