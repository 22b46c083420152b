/*  What the program costs while nothing happens: the Release Mornaly as a user runs it, on a private X server (Xvfb
    with openbox, the pointer away from the window) with a JACK server of this program's own (dummy driver, 48 kHz,
    256 frames) as its audio device and a fresh home, watched from /proc. Two starts: the fresh console (one input and
    the master) and a session of 64 channels (63 inputs on the first two hardware inputs, into the master). Each is
    measured at rest with the inputs silent; the session then again with clicks at the program's inputs (jack_metro,
    ten a second, each rising and decaying), so that every meter moves at every refresh. The fresh console's one
    channel starts muted: a signal moves none of its meters, so it is measured at rest only. Prints per state

        bench=idle channels=N meters=still|moving cpu_pct=X wakeups_per_s=Y

    where cpu_pct is the CPU time of all its threads in percent of one core and wakeups_per_s their voluntary context
    switches per second (the audio callbacks among them, about 187 a second at 256 frames), then the busiest threads
    and the machine's load average, since other work on the machine moves the figures. Last comes what the framework
    costs by itself on the same display: this program run again as an empty window of the same size with a tooltip
    window, as the console has (bench=idle_floor, with the window's size on screen, which must be the console's before
    it is measured). The framework paints every window on a timer at the display's rate, 100 Hz when the display
    names none, as Xvfb does, and each tick wakes its timer thread and the message thread.

    Options: --seconds N (each state, 20 by default), --quick (5 seconds), --program PATH (another build of the
    program, to compare builds on the same machine at the same time). JACK names a client's socket after the
    client alone, so no other program on JACK may run while this one does (on a shared machine, run it under the
    same lock as the JACK tests). Everything it starts is ended by its pid before it exits.
*/

#include <juce_gui_basics/juce_gui_basics.h>

#include "Application/MainWindow.h"
#include "AudioEngine/RealtimeWakeUp.h"
#include "Support/OwnJackServer.h"
#include "Support/TemporaryHome.h"
#include "Support/TestDisplay.h"
#include "UI/Theme.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>

#include "Support/XConnection.h"   // after every other header: Xlib's macros collide with the framework's names

namespace
{

using namespace mornaly;

constexpr const char* serverName = "mornaly-bench";
constexpr const char* clicksClient = "mornaly-bench-clicks";
constexpr int sessionChannels = 64;
constexpr int consoleWidth = 1280, consoleHeight = 800;     // the console's size when it opens

std::atomic<bool> interrupted { false };
RealtimeWakeUp interruption;   // given by the signal handlers too: a semaphore's post is safe there

double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

/** Waits, unless interrupted; false when interrupted. */
bool pause (double seconds)
{
    const auto start = std::chrono::steady_clock::now();

    while (secondsSince (start) < seconds)
    {
        if (interrupted)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }

    return ! interrupted;
}

/** Starts a program with its own environment; its output goes to `log`. It gets SIGTERM should this process die. */
pid_t launch (const juce::StringArray& arguments, const std::vector<std::string>& environment, const juce::File& log)
{
    std::vector<std::string> strings;

    for (const auto& argument : arguments)
        strings.push_back (argument.toStdString());

    std::vector<char*> argv, envp;

    for (auto& s : strings)
        argv.push_back (s.data());

    argv.push_back (nullptr);
    auto environmentCopy = environment;

    for (auto& e : environmentCopy)
        envp.push_back (e.data());

    envp.push_back (nullptr);
    const auto logPath = log.getFullPathName().toStdString();
    const auto pid = ::fork();

    if (pid == 0)
    {
        ::prctl (PR_SET_PDEATHSIG, SIGTERM);
        const auto output = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2 (output, STDOUT_FILENO);
        ::dup2 (output, STDERR_FILENO);
        ::execvpe (argv[0], argv.data(), envp.data());
        ::_exit (127);
    }

    return pid;
}

/** This process's environment with HOME and XDG_CONFIG_HOME pointing into `home`. */
std::vector<std::string> environmentWithHome (const juce::File& home)
{
    std::vector<std::string> environment;

    for (auto** e = environ; *e != nullptr; ++e)
        if (! juce::String (*e).startsWith ("HOME=") && ! juce::String (*e).startsWith ("XDG_CONFIG_HOME="))
            environment.emplace_back (*e);

    environment.push_back ("HOME=" + home.getFullPathName().toStdString());
    environment.push_back ("XDG_CONFIG_HOME=" + home.getChildFile (".config").getFullPathName().toStdString());
    return environment;
}

/** Asks a child to end with SIGTERM and waits for it; SIGKILL when it has not ended within the limit. */
void end (pid_t& pid, int limitMs)
{
    if (pid <= 0)
        return;

    int status = 0;
    ::kill (pid, SIGTERM);

    if (! test::ownJackServer::reap (pid, limitMs, status))
    {
        std::printf ("  (pid %d did not end within %d ms of SIGTERM: killed)\n", (int) pid, limitMs);
        ::kill (pid, SIGKILL);
        test::ownJackServer::reap (pid, 10000, status);
    }

    pid = 0;
}

/** Whether a child still runs; once it has ended (and been reaped here) its pid is forgotten. */
bool isRunning (pid_t& pid)
{
    int status = 0;

    if (pid > 0 && ::waitpid (pid, &status, WNOHANG) == 0)
        return true;

    pid = 0;
    return false;
}

bool succeeds (const juce::StringArray& command)
{
    juce::ChildProcess process;
    return process.start (command, 0) && process.waitForProcessToFinish (20000) && process.getExitCode() == 0;
}

juce::String outputOf (const juce::StringArray& command)
{
    juce::ChildProcess process;

    if (! process.start (command))
        return {};

    const auto output = process.readAllProcessOutput();
    return process.waitForProcessToFinish (20000) && process.getExitCode() == 0 ? output : juce::String();
}

/** The JACK ports whose names start with `prefix`, in the server's order. */
juce::StringArray portsStartingWith (const juce::String& prefix)
{
    juce::StringArray ports;

    for (const auto& line : juce::StringArray::fromLines (outputOf ({ "jack_lsp", "-s", serverName })))
        if (line.startsWith (prefix))
            ports.add (line.trim());

    return ports;
}

/** Whether `pid` has a child process that still runs (a plug-in scan worker). */
bool hasChildren (pid_t pid)
{
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        const auto stat = entry.getChildFile ("stat").loadFileAsString();
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");

        if (fields.size() > 1 && fields[1].getIntValue() == pid && fields[0] != "Z")
            return true;
    }

    return false;
}

//======================================================================================================================
struct ThreadSample
{
    juce::String name;
    double cpuSeconds = 0.0;
    long long wakeups = 0;
};

/** Every thread of a process: its name, the CPU time it has used and its voluntary context switches. */
std::map<int, ThreadSample> sampleThreads (pid_t pid)
{
    std::map<int, ThreadSample> threads;
    const auto ticksPerSecond = (double) ::sysconf (_SC_CLK_TCK);

    for (const auto& task : juce::File ("/proc/" + juce::String (pid) + "/task")
                                .findChildFiles (juce::File::findDirectories, false))
    {
        ThreadSample sample;
        sample.name = task.getChildFile ("comm").loadFileAsString().trim();

        // The scheduler's own count in nanoseconds where the kernel keeps it, else the coarser clock ticks.
        const auto schedstat = juce::StringArray::fromTokens (task.getChildFile ("schedstat").loadFileAsString(), " ", "");

        if (schedstat.size() >= 1 && schedstat[0].isNotEmpty())
        {
            sample.cpuSeconds = (double) schedstat[0].getLargeIntValue() * 1.0e-9;
        }
        else
        {
            const auto stat = task.getChildFile ("stat").loadFileAsString();
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");

            if (fields.size() > 12)   // fields after the name: state is 0, utime 11, stime 12
                sample.cpuSeconds = (double) (fields[11].getLargeIntValue() + fields[12].getLargeIntValue()) / ticksPerSecond;
        }

        for (const auto& line : juce::StringArray::fromLines (task.getChildFile ("status").loadFileAsString()))
            if (line.startsWith ("voluntary_ctxt_switches:"))
                sample.wakeups = line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

        threads[task.getFileName().getIntValue()] = sample;
    }

    return threads;
}

juce::String loadAverage()
{
    return juce::File ("/proc/loadavg").loadFileAsString().upToFirstOccurrenceOf (" ", false, false);
}

/** Watches the program for `seconds` and prints the state's line and its busiest threads; false when it ended. For
    the floor (no channels), `meters` is the window's size on screen.
*/
bool measure (pid_t& pid, int channels, const char* meters, double seconds)
{
    const auto loadBefore = loadAverage();
    const auto before = sampleThreads (pid);
    const auto start = std::chrono::steady_clock::now();

    if (! pause (seconds) || ! isRunning (pid))
        return false;

    const auto after = sampleThreads (pid);
    const auto elapsed = secondsSince (start);

    struct Row { int tid; juce::String name; double cpuPct, wakeupsPerSecond; };
    std::vector<Row> rows;
    double cpu = 0.0, wakeups = 0.0;

    for (const auto& [tid, end] : after)
    {
        const auto found = before.find (tid);
        const auto& begin = found != before.end() ? found->second : ThreadSample {};
        // The process's first thread is the message thread; the others are named by whoever started them.
        const Row row { tid, tid == pid ? end.name + " (message thread)" : end.name,
                        (end.cpuSeconds - begin.cpuSeconds) * 100.0 / elapsed,
                        (double) (end.wakeups - begin.wakeups) / elapsed };
        cpu += row.cpuPct;
        wakeups += row.wakeupsPerSecond;
        rows.push_back (row);
    }

    if (channels > 0)
        std::printf ("bench=idle channels=%d meters=%s cpu_pct=%.2f wakeups_per_s=%.0f\n", channels, meters, cpu, wakeups);
    else
        std::printf ("bench=idle_floor window=empty size=%s cpu_pct=%.2f wakeups_per_s=%.0f\n", meters, cpu, wakeups);

    std::sort (rows.begin(), rows.end(), [] (const Row& a, const Row& b)
    {
        return a.cpuPct + a.wakeupsPerSecond * 0.001 > b.cpuPct + b.wakeupsPerSecond * 0.001;
    });

    for (size_t i = 0; i < std::min<size_t> (rows.size(), 8); ++i)
        if (rows[i].cpuPct >= 0.01 || rows[i].wakeupsPerSecond >= 0.5)
            std::printf ("  thread=\"%s\" tid=%d cpu_pct=%.2f wakeups_per_s=%.0f\n", rows[i].name.toRawUTF8(),
                         rows[i].tid, rows[i].cpuPct, rows[i].wakeupsPerSecond);

    std::printf ("  loadavg=%s..%s threads=%d\n", loadBefore.toRawUTF8(), loadAverage().toRawUTF8(), (int) after.size());
    std::fflush (stdout);
    return true;
}

/** Puts the pointer in the screen's top-left corner, where no window is: a pointer over the window would show a
    tooltip and make the framework follow it.
*/
void movePointerAwayFromWindows()
{
    if (auto* display = ::XOpenDisplay (nullptr))
    {
        ::XWarpPointer (display, None, DefaultRootWindow (display), 0, 0, 0, 0, 0, 0);
        ::XCloseDisplay (display);
    }
}

/** The framework's own cost: an empty window with a tooltip window, until SIGTERM. The window is built as the
    console's main window is (the native title bar, a content component of the console's size, the same resize limits,
    centred): a window without content of its size is mapped at the window manager's default size.
*/
int showEmptyWindow()
{
    const juce::ScopedJuceInitialiser_GUI gui;
    juce::TooltipWindow tooltips { nullptr, 600 };
    juce::DocumentWindow window ("Mornaly", theme::background, juce::DocumentWindow::allButtons);
    auto content = std::make_unique<juce::Component>();
    content->setSize (consoleWidth, consoleHeight);
    window.setUsingNativeTitleBar (true);
    window.setContentOwned (content.release(), true);
    window.setResizable (true, false);
    window.setResizeLimits (MainWindow::minWidth, MainWindow::minHeight, MainWindow::maxSize, MainWindow::maxSize);
    window.centreWithSize (window.getWidth(), window.getHeight());
    window.setVisible (true);

    // Waits without waking, so that the window's own wake-ups are all that is counted.
    std::thread stopper ([]
    {
        while (! interrupted)
            interruption.wait (-1);

        juce::MessageManager::getInstance()->stopDispatchLoop();
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    stopper.join();
    return 0;
}

/** The size on screen of the viewable top-level window that a process owns; empty while it has none. */
juce::Rectangle<int> windowSizeOf (test::XConnection& x, pid_t pid)
{
    const auto window = x.display != nullptr ? x.findWindowOf (pid) : 0;
    return window != 0 ? x.sizeOf (window) : juce::Rectangle<int>();
}

/** Runs this program as an empty window and measures it like the console, once its window is on screen at the
    console's size.
*/
bool measureFloor (const juce::File& home, double seconds)
{
    auto window = launch ({ juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                            "--empty-window" },
                          environmentWithHome (home), home.getChildFile ("window.log"));

    const auto failed = [&] (const juce::String& what)
    {
        std::printf ("bench=error what=\"%s\"\n%s\n", what.toRawUTF8(),
                     home.getChildFile ("window.log").loadFileAsString().getLastCharacters (4000).toRawUTF8());
        return false;
    };

    test::XConnection x;

    const auto run = [&]
    {
        const auto startTime = std::chrono::steady_clock::now();

        while (windowSizeOf (x, window).isEmpty())
        {
            if (! isRunning (window))
                return failed ("the empty window's program ended");

            if (secondsSince (startTime) > 30.0)
                return failed ("the empty window did not appear");

            if (! pause (0.1))
                return false;
        }

        // The window manager may size the window again after it appeared (one without content of its size went from
        // the console's size to its default of 128 x 128 within 50 ms): its size counts once the start has settled,
        // and it must still be the same when the measurement ends.
        const juce::Rectangle<int> expected (consoleWidth, consoleHeight);

        const auto checkSize = [&]
        {
            const auto size = windowSizeOf (x, window);

            if (size == expected)
                return true;

            return failed ("the empty window is " + juce::String (size.getWidth()) + " x "
                           + juce::String (size.getHeight()) + " on screen, not " + juce::String (consoleWidth) + " x "
                           + juce::String (consoleHeight));
        };

        if (! pause (2.0) || ! isRunning (window) || ! checkSize())
            return false;

        const auto sizeText = juce::String (consoleWidth) + "x" + juce::String (consoleHeight);
        return measure (window, 0, sizeText.toRawUTF8(), seconds) && checkSize();
    };

    const auto ok = run();

    if (isRunning (window))
        end (window, 10000);

    return ok;
}

//======================================================================================================================
/** A session of `channels` channels: inputs on hardware inputs 1 and 2 into the master. */
juce::String sessionText (int channels)
{
    juce::String text = R"({"app": "Mornaly", "type": "session", "channels": [)";

    for (int i = 2; i <= channels; ++i)
        text << R"({"id": )" << i << R"(, "kind": "input", "input": {"type": "hardware", "first": 0, "stereo": true},)"
             << R"( "output": {"type": "channel", "channel": 1}}, )";

    return text + R"({"id": 1, "kind": "master", "output": {"type": "hardware", "first": 0}}]})";
}

/** A fresh home whose device settings name the JACK server's "system" device. */
juce::File freshHome (const juce::File& parent, const juce::String& name)
{
    const auto home = parent.getChildFile (name);
    home.deleteRecursively();
    const auto data = home.getChildFile (".config/Mornaly");
    data.createDirectory();
    home.getChildFile ("Documents").createDirectory();
    data.getChildFile ("AudioDevice.xml").replaceWithText (
        R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n"
        R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system")"
        R"( audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>)" "\n");
    return home;
}

/** One start of the program: at rest with silent inputs, then, when asked, with the clicks at its inputs. */
bool runProgram (const juce::File& program, const juce::File& home, int channels, const juce::File& session,
                 bool withSignal, double seconds)
{
    juce::StringArray command { program.getFullPathName() };

    if (session != juce::File())
        command.add (session.getFullPathName());

    const auto environment = environmentWithHome (home);
    auto running = launch (command, environment, home.getChildFile ("app.log"));
    pid_t clicks = 0;
    bool ok = false;

    const auto failed = [&] (const char* what)
    {
        std::printf ("bench=error channels=%d what=\"%s\"\n%s\n", channels, what,
                     home.getChildFile ("app.log").loadFileAsString().getLastCharacters (4000).toRawUTF8());
        return false;
    };

    const auto run = [&]
    {
        // The device is open once the program's ports are there; the plug-in scan of a fresh home then runs in
        // workers, which must have ended before the program is at rest.
        juce::StringArray inputs;
        const auto startTime = std::chrono::steady_clock::now();

        while ((inputs = portsStartingWith ("JUCEJack")).isEmpty() || ! inputs[0].contains (":"))
            if (! isRunning (running) || secondsSince (startTime) > 120 || ! pause (0.25))
                return failed ("the program did not open its JACK device");

        const auto client = inputs[0].upToFirstOccurrenceOf (":", false, false);
        inputs = portsStartingWith (client + ":in_");

        for (double quiet = 0.0; quiet < 3.0;)
        {
            if (! isRunning (running) || secondsSince (startTime) > 300 || ! pause (0.25))
                return failed ("the plug-in scan did not end");

            quiet = hasChildren (running) ? 0.0 : quiet + 0.25;
        }

        if (! pause (3.0))
            return false;

        if (session != juce::File()
            && ! home.getChildFile (".config/Mornaly/LastSession.txt").loadFileAsString().contains (session.getFileName()))
            return failed ("the session was not loaded");

        if (! measure (running, channels, "still", seconds))
            return failed ("the program ended");

        if (! withSignal)
            return true;

        clicks = launch ({ "jack_metro", "-n", clicksClient, "-b", "600", "-f", "440", "-A", "0.5", "-D", "60" },
                         environment, home.getChildFile ("clicks.log"));
        juce::StringArray outputs;

        while ((outputs = portsStartingWith (juce::String (clicksClient) + ":")).isEmpty())
            if (! isRunning (clicks) || secondsSince (startTime) > 400 || ! pause (0.1))
                return failed ("the clicks did not start");

        for (int i = 0; i < juce::jmin (2, inputs.size()); ++i)
            if (! succeeds ({ "jack_connect", "-s", serverName, outputs[0], inputs[i] }))
                return failed ("the clicks could not be connected");

        if (! pause (2.0))
            return false;

        return measure (running, channels, "moving", seconds) || failed ("the program ended");
    };

    ok = run();

    if (isRunning (clicks))
        end (clicks, 5000);

    if (isRunning (running))
        end (running, 30000);

    return ok;
}

} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    const auto secondsIndex = args.indexOf ("--seconds");
    const auto seconds = secondsIndex >= 0 && secondsIndex + 1 < args.size() ? juce::jmax (1.0, args[secondsIndex + 1].getDoubleValue())
                       : args.contains ("--quick") ? 5.0
                                                   : 20.0;

    std::signal (SIGINT, [] (int) { interrupted = true; interruption.wake(); });
    std::signal (SIGTERM, [] (int) { interrupted = true; interruption.wake(); });

    if (args.contains ("--empty-window"))
        return showEmptyWindow();

    // The server's and the window manager's logs, the homes and the session file live here and go with it.
    test::TemporaryHome home;
    const juce::File folder (home.path());

    if (const auto error = test::TestDisplay::start(); error.isNotEmpty())
    {
        std::printf ("bench=error what=\"%s\"\n", error.toRawUTF8());
        return 1;
    }

    movePointerAwayFromWindows();

    test::ScopedDefaultServer defaultServer (serverName);
    test::OwnJackServer server (serverName);

    if (! server.start())
    {
        std::printf ("bench=error what=\"the JACK server did not start\"\n%s\n", server.log.loadFileAsString().toRawUTF8());
        return 1;
    }

    const auto session = folder.getChildFile ("Console" + juce::String (sessionChannels) + ".mornaly");
    session.replaceWithText (sessionText (sessionChannels));

    const auto programIndex = args.indexOf ("--program");
    const juce::File program (programIndex >= 0 && programIndex + 1 < args.size()
                                  ? juce::File::getCurrentWorkingDirectory().getChildFile (args[programIndex + 1])
                                  : juce::File (MORNALY_APP_EXECUTABLE));

    auto ok = runProgram (program, freshHome (folder, "fresh"), 2, {}, false, seconds);
    ok = ok && runProgram (program, freshHome (folder, "session"), sessionChannels, session, true, seconds);
    ok = ok && measureFloor (freshHome (folder, "window"), seconds);

    server.stop();
    return ok && ! interrupted ? 0 : 1;
}
