#include <gtest/gtest.h>

#include "Plugins/OutOfProcessPluginScanner.h"
#include "Plugins/PluginScanWorker.h"
#include "Support/JucePrinters.h"
#include "Support/TestPluginFolder.h"
#include "TestPlugins/TestPlugins.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sys/wait.h>

namespace mornaly
{
namespace
{

namespace plugins = test::plugins;

juce::StringArray pluginNamesIn (const juce::String& reply)
{
    juce::OwnedArray<juce::PluginDescription> found;
    OutOfProcessPluginScanner::readReply (reply, found);

    juce::StringArray names;

    for (auto* description : found)
        names.add (description->name);

    return names;
}

TEST (PluginScanWorker, AnswersARequestWithTheTypesItsFormatFinds)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    const auto gain = test::testPluginBundle (plugins::gain).getFullPathName();

    const struct { const char* label; juce::String request; juce::StringArray expected; } cases[] = {
        { "format and file",                 "VST3\n" + gain,     { plugins::gain } },
        { "no newline: a format, no file",   "VST3",              {} },
        { "empty file",                      "VST3\n",            {} },
        { "format names are exact",          "vst3\n" + gain,     {} },
        { "unknown format",                  "LV2\n" + gain,      {} },
        { "empty request",                   "",                  {} },
    };

    for (const auto& c : cases)
    {
        const auto reply = PluginScanWorker::answer (formats, c.request);

        const auto xml = juce::parseXML (reply);
        ASSERT_NE (xml, nullptr) << c.label;
        EXPECT_EQ (xml->getTagName(), "MORNALY_SCAN") << c.label;
        EXPECT_TRUE (reply.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n")) << c.label;
        EXPECT_EQ (pluginNamesIn (reply), c.expected) << c.label;
    }
}

TEST (PluginScanWorker, TellsAWorkerCommandLineFromTheApplicationsOwn)
{
    const struct { juce::String commandLine; bool namesPipe; } cases[] = {
        { "--mornalypluginscan:p0123abcd",           true },
        { "  --mornalypluginscan:p0123abcd  ",       true },
        { "--mornalypluginscan:p1 /some/session",    true },
        { "--mornalypluginscan:",                    false },   // no pipe: the normal application starts
        { "--mornalypluginscan: ",                   false },
        { "/music/set.mornaly",                      false },
        { "/music/set.mornaly --mornalypluginscan:p1", false },
        { "--MORNALYPLUGINSCAN:p1",                  false },
        { "",                                        false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (PluginScanWorker::commandLineNamesPipe (c.commandLine), c.namesPipe) << c.commandLine;
}

/** Polls `done` every 50 ms until it returns true or the time is up; returns its last value. */
bool waitUntil (const std::function<bool()>& done, int milliseconds)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;

    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return done();

        juce::Thread::sleep (50);
    }

    return true;
}

/** Reaps ended children until none is left or the time is up; true when none is left. */
bool childrenEndWithin (int milliseconds)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;

    while (test::childProcessCount() > 0 && juce::Time::getMillisecondCounter() < deadline)
    {
        ::waitpid (-1, nullptr, WNOHANG);
        juce::Thread::sleep (20);
    }

    return test::childProcessCount() == 0;
}

//======================================================================================================================
/*  The application's side of the pipe, keeping every message the worker sends. */
class RecordingCoordinator final : public juce::ChildProcessCoordinator
{
public:
    ~RecordingCoordinator() override { killWorkerProcess(); }

    void handleMessageFromWorker (const juce::MemoryBlock& message) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        messages.add (message.toString());
        condition.notify_all();
    }

    bool waitForMessages (int count)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return condition.wait_for (lock, std::chrono::milliseconds (test::startingAWorkerMs),
                                   [&] { return messages.size() >= count; });
    }

    void send (const juce::String& text)
    {
        ASSERT_TRUE (sendMessageToWorker (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8())));
    }

    std::mutex mutex;
    std::condition_variable condition;
    juce::StringArray messages;
};

TEST (PluginScanWorker, TheApplicationRunsAsAWorkerThatGreetsAndAnswersInOrder)
{
    auto coordinator = std::make_unique<RecordingCoordinator>();
    ASSERT_TRUE (coordinator->launchWorkerProcess (test::appExecutable(), OutOfProcessPluginScanner::workerId,
                                                   test::startingAWorkerMs, 0));

    ASSERT_TRUE (coordinator->waitForMessages (1)) << "the worker's greeting";
    EXPECT_TRUE (pluginNamesIn (coordinator->messages[0]).isEmpty());
    EXPECT_TRUE (coordinator->messages[0].contains ("MORNALY_SCAN"));

    // Sent back to back, the requests queue up in the worker before its message thread gets to them.
    coordinator->send ("VST3\n" + test::testPluginBundle (plugins::instrument).getFullPathName());
    coordinator->send ("VST3\n" + test::testPluginBundle (plugins::gain).getFullPathName());
    coordinator->send ("VST3");

    ASSERT_TRUE (coordinator->waitForMessages (4));
    EXPECT_EQ (pluginNamesIn (coordinator->messages[1]), juce::StringArray (plugins::instrument));
    EXPECT_EQ (pluginNamesIn (coordinator->messages[2]), juce::StringArray (plugins::gain));
    EXPECT_TRUE (pluginNamesIn (coordinator->messages[3]).isEmpty());
    EXPECT_TRUE (juce::parseXML (coordinator->messages[3]) != nullptr);

    // Ending the connection ends the worker by itself.
    coordinator.reset();
    EXPECT_TRUE (childrenEndWithin (3000));
}

TEST (PluginScanWorker, AWorkerEndsWithTheProcessThatStartedIt)
{
    // The application's end of the worker's pipe, speaking the framework's coordinator protocol by hand: this test
    // process holds the pipe, while a stand-in parent process starts the worker and then dies.
    static constexpr juce::uint32 frameworkCoordinatorHeader = 0x712baf04;

    struct PipeEnd final : public juce::InterprocessConnection
    {
        PipeEnd() : juce::InterprocessConnection (false, frameworkCoordinatorHeader) {}
        ~PipeEnd() override { disconnect(); }
        void connectionMade() override {}
        void connectionLost() override {}

        void messageReceived (const juce::MemoryBlock& message) override
        {
            if (message.toString().contains (OutOfProcessPluginScanner::replyTag))
                greeted = true;
        }

        bool sendSpecial (const char* message)  { return sendMessage (juce::MemoryBlock (message, 8)); }

        std::atomic<bool> greeted { false };
    } pipe;

    const auto pipeName = "pscantest" + juce::String::toHexString (juce::Random().nextInt64());
    // A worker takes a while to start under sanitizers on a loaded machine; until it does, the pipe waits.
    ASSERT_TRUE (pipe.createPipe (pipeName, 60000, true));

    // The stand-in parent: a shell that starts the worker and then becomes a long sleep, which the test ends. Left
    // alone, the worker would live as long as its pipe, and one stuck in a plug-in would never end.
    const auto command = "\"" + test::appExecutable().getFullPathName() + "\" --mornalypluginscan:" + pipeName
                       + " & exec sleep 600";
    juce::ChildProcess parent;
    ASSERT_TRUE (parent.start (juce::StringArray { "/bin/sh", "-c", command }, 0));

    struct EndedOnReturn
    {
        ~EndedOnReturn()
        {
            if (process.isRunning())
                process.kill();

            process.waitForProcessToFinish (10000);
        }

        juce::ChildProcess& process;
    } parentEndsWithTheTest { parent };

    const auto workerRuns = [&] { return test::processesWithArgument ("--mornalypluginscan:" + pipeName) > 0; };

    // The worker greets once it is connected and has the framework's start message, which can only be sent once the
    // worker has opened its end of the pipe (the pipe waits for that up to its time-out).
    ASSERT_TRUE (pipe.sendSpecial ("__ipc_st")) << "the worker never opened its end of the pipe";
    ASSERT_TRUE (waitUntil ([&] { return pipe.greeted.load(); }, 60000)) << "the worker never answered";
    ASSERT_TRUE (workerRuns());

    ASSERT_TRUE (parent.kill());
    ASSERT_TRUE (parent.waitForProcessToFinish (10000));

    // The pipe stays and keeps pinging, so that the worker has no reason of its own to leave: only the death of its
    // parent ends it.
    EXPECT_TRUE (waitUntil ([&]
    {
        pipe.sendSpecial ("__ipc_p_");
        return ! workerRuns();
    }, 20000)) << "the worker outlived the process that started it";

    EXPECT_TRUE (childrenEndWithin (1000));
}

TEST (PluginScanWorker, AWorkerWhosePipeIsGoneExitsInsteadOfStartingTheConsole)
{
    juce::ChildProcess process;
    ASSERT_TRUE (process.start (juce::StringArray { test::appExecutable().getFullPathName(),
                                                    "--mornalypluginscan:pnobodyhere" }, 0));

    ASSERT_TRUE (process.waitForProcessToFinish (20000));
    EXPECT_EQ (process.getExitCode(), 1u);
}

} // namespace
} // namespace mornaly
