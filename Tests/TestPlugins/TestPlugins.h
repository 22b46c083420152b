#pragma once

/*  The project's own VST3 test plug-ins, as host-side tests see them. One plug-in binary is copied into one bundle per
    behaviour below; it reads its behaviour from its own file name when it loads, so the bundle name is the plug-in's
    name and decides its buses, category and what it does when examined.

    Every good plug-in has the parameters "gain" (linear, 0 to 2, default 1) and "latency" (whole samples, 0 to
    maxLatency, default 0). The latency is real: the output is delayed by it, and the reported latency follows the
    parameter, also while the plug-in runs. Every plug-in accepts and produces MIDI.
*/

#include <array>

namespace mornaly::test::plugins
{

// Good plug-ins ------------------------------------------------------------------------------------------------------

/** Stereo in, stereo out: output = input * gain, delayed by the latency. No editor. */
inline constexpr const char* gain = "MornalyTestGain";

/** Stereo in plus a stereo sidechain input bus ("Sidechain"), stereo out: output = (input + sidechain) * gain. */
inline constexpr const char* sidechain = "MornalyTestSidechain";

/** An instrument (category "Instrument|Synth"): no audio input; a stereo main output that holds instrumentLevel while
    any note is held (else silence), and numAuxOutputs stereo aux outputs ("Aux 1".."Aux 16") of which aux output k
    (1-based) always carries auxLevel (k). All outputs are multiplied by gain.
*/
inline constexpr const char* instrument = "MornalyTestInstrument";
inline constexpr int numAuxOutputs = 16;
inline constexpr float instrumentLevel = 0.5f;
constexpr float auxLevel (int oneBasedAux) noexcept { return 0.01f * (float) oneBasedAux; }

/** Stereo pass-through (times gain) that transposes every note-on and note-off by transposeSemitones, clamped to
    0..127; other MIDI messages pass unchanged.
*/
inline constexpr const char* midiTransform = "MornalyTestMidiTransform";
inline constexpr int transposeSemitones = 12;

/** Like gain, but with an editor (the generic parameter editor). */
inline constexpr const char* editor = "MornalyTestEditor";

// Bad plug-ins: each misbehaves as soon as the host creates an instance, which examining the file does ---------------

inline constexpr const char* crash  = "MornalyTestCrash";   // writes through a null pointer
inline constexpr const char* abort  = "MornalyTestAbort";   // calls abort()
inline constexpr const char* hang   = "MornalyTestHang";    // never returns
inline constexpr const char* exit   = "MornalyTestExit";    // calls exit (0)
inline constexpr const char* broken = "MornalyTestBroken";  // the bundle's library is not a loadable library

// Plug-ins that answer like gain but leave something behind in the process that examined them ------------------------

/** Starts a helper process when it is created: "/bin/sleep" with helperSeconds, whose first argument (the name it runs
    under) is $HOME + "/" + helperName, so that a test finds the helpers of its own process by that argument.
*/
inline constexpr const char* helper = "MornalyTestHelper";
inline constexpr const char* helperName = "mornaly-test-helper";
inline constexpr int helperSeconds = 300;

/** Leaves a thread behind when it is created that kills its process (SIGKILL) as soon as the library of any other
    plug-in bundle is loaded into it: a scan worker that answered for this plug-in dies while it examines the next file.
*/
inline constexpr const char* killLater = "MornalyTestKillLater";

// Plug-ins that write into their scan worker's connection to the application as a broken worker would, in the
// framework's message framing; examined anywhere but in a scan worker, they answer like gain -------------------------

/** Sends the application one whole message of oversizedMessageBytes, more than the application takes from a worker. */
inline constexpr const char* oversizedReply = "MornalyTestOversizedReply";
inline constexpr int oversizedMessageBytes = 16 * 1024 * 1024;

/** Sends the start of a message and never the rest: its worker dies cutReplySeconds later, long after the
    application should have stopped waiting for the rest.
*/
inline constexpr const char* cutReply = "MornalyTestCutReply";
inline constexpr int cutReplySeconds = 100;

/** Sends the application one whole message, well within the length it takes from a worker, that reads as a reply
    whose elements nest deepReplyLevels deep, and no other: its worker dies deepReplySeconds later.
*/
inline constexpr const char* deepReply = "MornalyTestDeepReply";
inline constexpr int deepReplyLevels = 1000000;
inline constexpr int deepReplySeconds = 100;

/** Like deepReply, but the one message is hangingReplyText: a reply of two levels on which the framework's XML parser
    loops for ever (a processing instruction followed by text inside an element). It is sent hangingReplyDelayMs after
    the plug-in is created, so that a test that watches the workers sees each one that examines it: so short a
    message is read and refused, and its worker ended, within moments.
*/
inline constexpr const char* hangingReply = "MornalyTestHangingReply";
inline constexpr const char* hangingReplyText = "<MORNALY_SCAN><?x?>b</MORNALY_SCAN>";
inline constexpr int hangingReplyDelayMs = 500;

inline constexpr std::array<const char*, 5> goodPlugins { gain, sidechain, instrument, midiTransform, editor };
inline constexpr std::array<const char*, 5> badPlugins  { crash, abort, hang, exit, broken };

// Parameters ---------------------------------------------------------------------------------------------------------

inline constexpr const char* gainParameter = "gain";
inline constexpr const char* latencyParameter = "latency";
inline constexpr int maxLatency = 8192;

} // namespace mornaly::test::plugins
