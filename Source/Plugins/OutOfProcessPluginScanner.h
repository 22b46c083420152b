#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sys/types.h>

namespace mornaly
{

/*  The known-plug-in list's custom scanner: every plug-in file is examined by a scan worker, a second copy of this
    executable (PluginScanWorker), so that a plug-in that crashes or hangs takes down only the worker and is blacklisted.
    When no worker can be started, the file is examined here in the application.

    Scan thread:     findPluginTypesFor(), scanFinished() (through the list) and the worker launches.
    Message thread:  construction, destruction (after the scan thread has stopped), requestCancel().
    Any thread:      reading `failures` and `workerUnavailable`.
*/
class OutOfProcessPluginScanner final : public juce::KnownPluginList::CustomScanner
{
public:
    /** The worker's command-line identifier: a worker is started with "--" + workerId + ":" + pipe name. */
    static constexpr const char* workerId = "mornalypluginscan";

    /** How many workers a file may crash or lose before it is blamed: each try has a fresh worker of its own but the
        first, which may be one that earlier files used (and an earlier plug-in may have left broken). A worker that
        runs past the time limit is stuck in the file it examines: that file is blamed then, without a second try.
    */
    static constexpr int triesPerFile = 2;

    /** The longest message a worker may send; a longer one ends the worker as lost, unread. Far beyond any plug-in
        list: a reply describes some 500 bytes per plug-in type.
    */
    static constexpr int maxMessageBytes = 4 * 1024 * 1024;

    /** The root element of every reply; compared ignoring case when read. */
    static constexpr const char* replyTag = "MORNALY_SCAN";

    /** How long a worker may take. Only tests change them. */
    struct Limits
    {
        int perFileMs = 120000;     // examining one file
        int startMs = 8000;         // from launch to the worker's greeting; also the connection's time-out
        int cancelCheckMs = 50;     // longest wait between two looks at `cancel`
        int messageMs = 8000;       // from a message's header to its last byte, which a worker writes at once
    };

    OutOfProcessPluginScanner();
    ~OutOfProcessPluginScanner() override;

    bool findPluginTypesFor (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override;

    /** The end of one format's pass: the worker is ended. */
    void scanFinished() override;

    //==================================================================================================================
    /** The request text: the format name, a newline and the file or identifier. */
    static juce::String makeRequest (const juce::String& formatName, const juce::String& fileOrIdentifier);

    /** Appends every plug-in description of a reply to `result`; children that are no plug-in description are
        skipped. False, giving nothing, for text not shaped as a worker writes a reply (isShapedLikeAReply), which is
        never parsed: no worker of ours sent it.
    */
    static bool readReply (const juce::String& replyText, juce::OwnedArray<juce::PluginDescription>& result);

    /** True for text of the shape a worker writes: the framework's XML declaration, the root, and inside it only
        empty elements whose attributes hold the characters and entities the framework's writer puts in a value, with
        white space between them; read without parsing it, in time linear in its length. Only such text is handed to
        the framework's XML parser, which loops for ever on some other text and goes one call deeper for every element
        it opens.
    */
    static bool isShapedLikeAReply (const juce::String& replyText);

    /** Loads a "PLUGIN" element, its tag written in any case, as the framework's description loader does. */
    static bool loadDescription (const juce::XmlElement& xml, juce::PluginDescription& description);

    //==================================================================================================================
    /** Test settings: the executable started as a worker (default: this program) and the time limits. Set them while
        no scan runs.
    */
    void setWorkerExecutable (const juce::File& executable)     { workerExecutable = executable; }
    void setLimits (Limits newLimits)                           { limits = newLimits; }

    /** Files that must never be loaded into the application, asked about a file only when no worker can be started
        for it: such a file is then skipped (nothing found, no failure). Set it while no scan runs; it is called on
        the scan thread.
    */
    std::function<bool (const juce::String& fileOrIdentifier)> mustNotBeExaminedHere;

    /** Ends the scan soon: the file being examined is given up (not blamed) and the rest are passed over. A wait for
        a worker that has not opened its end of the pipe yet ends at once rather than at the start limit.
    */
    void requestCancel();

    std::atomic<bool> cancel { false };
    std::atomic<bool> workerUnavailable { false };
    std::atomic<int> failures { 0 };    // files that failed every try
    std::atomic<int> skipped { 0 };     // files that mustNotBeExaminedHere kept out of the application

private:
    class Coordinator;

    enum class Outcome { reply, lost, cancelled, timedOut };
    enum class Awaited { reply, anyMessage };

    bool startWorker();
    void endWorker (bool workerIsStuck);
    bool workerIsGone();
    Outcome send (const juce::String& request, juce::String& replyText);
    Outcome waitForMessage (int limitMs, juce::String& replyText, Awaited awaited = Awaited::reply);

    std::unique_ptr<Coordinator> coordinator;
    std::mutex coordinatorLock;     // held by the scan thread while it makes or ends `coordinator`, and by requestCancel()
    pid_t workerProcess = 0;        // also the id of the worker's process group; 0 when none runs
    juce::File workerExecutable;
    Limits limits;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutOfProcessPluginScanner)
};

//======================================================================================================================
/*  The application's end of one worker's connection, speaking the framework's coordinator protocol (its connection
    header, its message framing and its start, kill and ping messages), which the worker's side
    (juce::ChildProcessWorker) expects. It is not the framework's coordinator, nor its connection class: their writes
    wait up to the connection's time-out for a worker that has not opened its end of the pipe, and nothing outside
    them can end that wait (a scan cancelled then, as the user quits while a worker starts, would hold the shut-down
    for several such waits); and their reading trusts the worker, taking any length it announces (up to 2 GiB,
    allocated at once) and passing on a message cut short as if it were whole.

    Messages and the loss of the connection arrive on the connection's own thread; the scan thread waits for them on
    the condition variable.
*/
class OutOfProcessPluginScanner::Coordinator final : private juce::Thread
{
public:
    using Clock = std::chrono::steady_clock;

    /** timeoutMs: how long a write waits for the worker, and the longest silence between two messages; messageMs: how
        long the rest of a message may take once its header has come.
    */
    Coordinator (int timeoutMs, int messageMs);
    ~Coordinator() override;

    /** Makes the pipe and starts listening; false when the pipe cannot be made. */
    bool createPipe (const juce::String& pipeName);

    /** The framework's special messages: the worker starts on the first, leaves on the second; pings keep the two
        ends alive.
    */
    enum class Special { start, kill, ping };

    /** Waits, within the connection's time-out, for the worker to open its end if it has not; false when the message
        did not go out. Scan thread only.
    */
    bool sendSpecial (Special message);
    bool sendText (const juce::String& text);

    /** Closes the pipe from any thread: a write waiting for the worker returns at once. */
    void interrupt();

    std::mutex mutex;
    std::condition_variable condition;
    juce::String reply;
    bool gotReply = false;
    bool lost = false;          // the connection ended, went silent or carried what no worker sends
    bool heardFrom = false;
    Clock::time_point lastHeard;

private:
    void run() override;
    bool readMessage (juce::MemoryBlock& message);
    bool sendMessage (const void* data, size_t size);
    void messageReceived (const juce::MemoryBlock& message);

    juce::NamedPipe pipe;
    const int timeoutMs, messageMs;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Coordinator)
};

} // namespace mornaly
