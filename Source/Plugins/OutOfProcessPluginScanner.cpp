#include "OutOfProcessPluginScanner.h"

#include "ProcessControl.h"

#include <chrono>

namespace mornaly
{

namespace
{
    // A worker that was asked to leave normally exits within a fraction of this.
    constexpr int gracefulExitMs = 2000;
}

//======================================================================================================================
OutOfProcessPluginScanner::Coordinator::~Coordinator()
{
    // Ending the connection here, not in the base class, keeps this object whole while the connection thread reports
    // the loss of the connection.
    killWorkerProcess();
}

void OutOfProcessPluginScanner::Coordinator::handleMessageFromWorker (const juce::MemoryBlock& message)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        reply = juce::String::fromUTF8 (static_cast<const char*> (message.getData()), (int) message.getSize());
        gotReply = true;
    }

    condition.notify_all();
}

void OutOfProcessPluginScanner::Coordinator::handleConnectionLost()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        connectionLost = true;
    }

    condition.notify_all();
}

//======================================================================================================================
OutOfProcessPluginScanner::OutOfProcessPluginScanner()
    : workerExecutable (juce::File::getSpecialLocation (juce::File::currentExecutableFile))
{
}

OutOfProcessPluginScanner::~OutOfProcessPluginScanner()
{
    endWorker (cancel.load());
}

juce::String OutOfProcessPluginScanner::makeRequest (const juce::String& formatName,
                                                     const juce::String& fileOrIdentifier)
{
    return formatName + "\n" + fileOrIdentifier;
}

void OutOfProcessPluginScanner::readReply (const juce::String& replyText,
                                           juce::OwnedArray<juce::PluginDescription>& result)
{
    const auto xml = juce::parseXML (replyText);

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (replyTag))
        return;

    for (auto* child : xml->getChildIterator())
    {
        juce::PluginDescription description;

        if (loadDescription (*child, description))
            result.add (new juce::PluginDescription (description));
    }
}

bool OutOfProcessPluginScanner::loadDescription (const juce::XmlElement& xml, juce::PluginDescription& description)
{
    static constexpr const char* tag = "PLUGIN";

    if (! xml.getTagName().equalsIgnoreCase (tag))
        return false;

    if (xml.getTagName() == tag)
        return description.loadFromXml (xml);

    // The framework's loader accepts any case too, but treats it as a programming error in debug builds.
    juce::XmlElement renamed (xml);
    renamed.setTagName (tag);
    return description.loadFromXml (renamed);
}

//======================================================================================================================
bool OutOfProcessPluginScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                                    juce::OwnedArray<juce::PluginDescription>& result,
                                                    const juce::String& fileOrIdentifier)
{
    if (cancel)
        return true;

    const auto request = makeRequest (format.getName(), fileOrIdentifier);

    // A worker found dead before the request goes out died of an earlier file, which was already judged; this file
    // gets a fresh worker. A fresh worker that is dead at once counts as one that could not be started.
    // A worker may also die while it examines this file of something an earlier plug-in left running in it, so a
    // file is blamed only when a fresh worker fails on it as well.
    int failedTries = 0;

    for (;;)
    {
        const auto fresh = coordinator == nullptr;

        if (fresh && ! startWorker())
            break;

        if (workerIsGone())
        {
            endWorker (true);

            if (fresh)
                break;

            continue;
        }

        juce::String replyText;

        switch (send (request, replyText))
        {
            case Outcome::reply:
                readReply (replyText, result);
                return true;

            case Outcome::cancelled:
                endWorker (true);
                return true;

            case Outcome::lost:
            case Outcome::timedOut:
                endWorker (true);

                if (++failedTries < triesPerFile)
                    continue;

                ++failures;
                return false;
        }
    }

    if (cancel)
        return true;

    // A file that took a worker down is never loaded here when the next worker does not start: it is blamed.
    if (failedTries > 0)
    {
        ++failures;
        return false;
    }

    // No worker: the file is examined here, under the protection of the crash guard only, so never one that is known
    // to take its process down.
    workerUnavailable = true;

    if (mustNotBeExaminedHere != nullptr && mustNotBeExaminedHere (fileOrIdentifier))
    {
        ++skipped;
        return true;
    }

    format.findAllTypesForFile (result, fileOrIdentifier);
    return true;
}

void OutOfProcessPluginScanner::scanFinished()
{
    endWorker (false);
}

//======================================================================================================================
bool OutOfProcessPluginScanner::startWorker()
{
    // The framework's launch would report a missing program as started.
    if (! workerExecutable.existsAsFile())
        return false;

    // The start limit is also the connection's time-out: how long the pipe waits for its other end. The worker leads
    // a process group of its own, which is ended with it, so that nothing a plug-in started in it stays behind.
    coordinator = std::make_unique<Coordinator>();
    auto launched = false;

    workerProcess = processControl::launchInOwnGroup ([&]
    {
        launched = coordinator->launchWorkerProcess (workerExecutable, workerId, limits.startMs, 0);
    });

    if (! launched)
    {
        endWorker (true);
        return false;
    }

    // The pipe opens whether or not anybody is at its other end; only the worker's first message shows that it runs.
    juce::String greeting;

    if (waitForMessage (limits.startMs, greeting) != Outcome::reply)
    {
        endWorker (true);
        return false;
    }

    return true;
}

void OutOfProcessPluginScanner::endWorker (bool workerIsStuck)
{
    coordinator.reset();

    processControl::endGroupAndReap (workerProcess, workerIsStuck ? 0 : gracefulExitMs);
    workerProcess = 0;
}

bool OutOfProcessPluginScanner::workerIsGone()
{
    {
        const std::lock_guard<std::mutex> lock (coordinator->mutex);

        if (coordinator->connectionLost)
            return true;
    }

    return workerProcess != 0 && processControl::hasEnded (workerProcess);
}

OutOfProcessPluginScanner::Outcome OutOfProcessPluginScanner::send (const juce::String& request,
                                                                    juce::String& replyText)
{
    bool lostAlready = false;

    {
        const std::lock_guard<std::mutex> lock (coordinator->mutex);
        coordinator->gotReply = false;
        coordinator->reply = {};
        lostAlready = coordinator->connectionLost;
    }

    if (lostAlready
         || ! coordinator->sendMessageToWorker (juce::MemoryBlock (request.toRawUTF8(), request.getNumBytesAsUTF8())))
        return Outcome::lost;

    return waitForMessage (limits.perFileMs, replyText);
}

OutOfProcessPluginScanner::Outcome OutOfProcessPluginScanner::waitForMessage (int limitMs, juce::String& replyText)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (limitMs);
    const auto checkInterval = std::chrono::milliseconds (juce::jmax (1, limits.cancelCheckMs));

    std::unique_lock<std::mutex> lock (coordinator->mutex);

    for (;;)
    {
        if (coordinator->gotReply)
        {
            replyText = coordinator->reply;
            return Outcome::reply;
        }

        if (coordinator->connectionLost)
            return Outcome::lost;

        // A worker that ends before it opens its end of the pipe never makes the connection fail.
        if (workerProcess != 0 && processControl::hasEnded (workerProcess))
            return Outcome::lost;

        if (cancel)
            return Outcome::cancelled;

        const auto now = Clock::now();

        if (now >= deadline)
            return Outcome::timedOut;

        coordinator->condition.wait_for (lock, std::min<Clock::duration> (checkInterval, deadline - now));
    }
}

} // namespace mornaly
