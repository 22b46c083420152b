#include "OutOfProcessPluginScanner.h"

#include "ProcessControl.h"

#include <chrono>
#include <cstring>

namespace mornaly
{

namespace
{
    // A worker that was asked to leave normally exits within a fraction of this.
    constexpr int gracefulExitMs = 2000;
}

//======================================================================================================================
namespace
{
    // The framework's coordinator protocol, which its worker class expects.
    constexpr juce::uint32 connectionHeader = 0x712baf04;
    constexpr size_t specialMessageSize = 8;
    constexpr const char* startMessage = "__ipc_st";
    constexpr const char* killMessage  = "__ipc_k_";
    constexpr const char* pingMessage  = "__ipc_p_";

    // A worker that hears nothing for its time-out (8 s) leaves; this keeps it well within.
    constexpr auto pingInterval = std::chrono::milliseconds (1000);
}

OutOfProcessPluginScanner::Coordinator::Coordinator (int connectionTimeoutMs, int messageLimitMs)
    : juce::Thread ("Mornaly scan worker pipe"), timeoutMs (connectionTimeoutMs), messageMs (messageLimitMs)
{
}

OutOfProcessPluginScanner::Coordinator::~Coordinator()
{
    // Closing the pipe ends a read at once; the thread is never stopped by force.
    signalThreadShouldExit();
    pipe.close();
    waitForThreadToExit (-1);
}

bool OutOfProcessPluginScanner::Coordinator::createPipe (const juce::String& pipeName)
{
    if (! pipe.createNewPipe (pipeName, false))
        return false;

    startThread();
    return true;
}

bool OutOfProcessPluginScanner::Coordinator::sendSpecial (Special message)
{
    const auto* text = message == Special::start ? startMessage : message == Special::kill ? killMessage : pingMessage;
    return sendMessage (text, specialMessageSize);
}

bool OutOfProcessPluginScanner::Coordinator::sendText (const juce::String& text)
{
    return sendMessage (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

bool OutOfProcessPluginScanner::Coordinator::sendMessage (const void* data, size_t size)
{
    // Header and body in one write, as the framework's connection sends them.
    const juce::uint32 header[2] = { juce::ByteOrder::swapIfBigEndian (connectionHeader),
                                     juce::ByteOrder::swapIfBigEndian ((juce::uint32) size) };
    juce::MemoryBlock message (sizeof (header) + size);
    message.copyFrom (header, 0, sizeof (header));
    message.copyFrom (data, sizeof (header), size);

    return pipe.write (message.getData(), (int) message.getSize(), timeoutMs) == (int) message.getSize();
}

void OutOfProcessPluginScanner::Coordinator::interrupt()
{
    // The pipe's own close is made for this: it stops a read or a write waiting on another thread.
    pipe.close();
}

void OutOfProcessPluginScanner::Coordinator::run()
{
    juce::MemoryBlock message;

    while (! threadShouldExit() && readMessage (message))
        if (! message.isEmpty())
            messageReceived (message);

    {
        const std::lock_guard<std::mutex> lock (mutex);
        lost = true;
    }

    condition.notify_all();
}

bool OutOfProcessPluginScanner::Coordinator::readMessage (juce::MemoryBlock& message)
{
    // A read gives all it was asked for or fails (silence past its limit, a closed pipe). A worker that stays silent
    // past the connection's time-out, sends what the protocol does not know, announces more than any worker sends or
    // dies before its message is whole is lost: a message cut short is never passed on.
    juce::uint32 header[2] = {};

    if (pipe.read (header, (int) sizeof (header), timeoutMs) != (int) sizeof (header)
         || juce::ByteOrder::swapIfBigEndian (header[0]) != connectionHeader)
        return false;

    const auto size = juce::ByteOrder::swapIfBigEndian (header[1]);

    if (size > (juce::uint32) maxMessageBytes)
        return false;

    message.setSize (size);
    return size == 0 || pipe.read (message.getData(), (int) size, messageMs) == (int) size;
}

void OutOfProcessPluginScanner::Coordinator::messageReceived (const juce::MemoryBlock& message)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        heardFrom = true;
        lastHeard = Clock::now();

        if (message.getSize() == specialMessageSize && message.matches (pingMessage, specialMessageSize))
            return;

        reply = juce::String::fromUTF8 (static_cast<const char*> (message.getData()), (int) message.getSize());
        gotReply = true;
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

bool OutOfProcessPluginScanner::readReply (const juce::String& replyText,
                                           juce::OwnedArray<juce::PluginDescription>& result)
{
    if (! isShapedLikeAReply (replyText))
        return false;

    const auto xml = juce::parseXML (replyText);

    if (xml == nullptr)
        return false;

    for (auto* child : xml->getChildIterator())
    {
        juce::PluginDescription description;

        if (loadDescription (*child, description))
            result.add (new juce::PluginDescription (description));
    }

    return true;
}

namespace
{
    /*  The shape of what a worker writes (PluginScanWorker::answer, the framework's XmlElement::toString with its
        default format): the framework's declaration, then the root, empty or holding empty elements, one per plug-in
        type, each with attributes in double quotes; between them only white space (its line ends and indentation).
        The framework's writer leaves a value's letters, digits, space and some punctuation as they are, and writes
        every other character as "&amp;", "&quot;", "&lt;", "&gt;" or a decimal numbered reference, "&#233;".
        Anything else, however harmless it looks, is refused: the framework's parser goes one call deeper for every
        element it opens, and loops for ever on some text (an instruction followed by text inside an element).
    */
    class ReplyShape
    {
    public:
        static bool matches (const juce::String& text)
        {
            ReplyShape shape (text.getCharPointer());
            return shape.readReply();
        }

    private:
        using Pointer = juce::String::CharPointerType;

        explicit ReplyShape (Pointer start) : p (start) {}

        bool readReply()
        {
            skip ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
            skipSpace();

            juce::String rootName;

            if (! skip ("<") || ! readName (rootName) || ! rootName.equalsIgnoreCase (OutOfProcessPluginScanner::replyTag))
                return false;

            if (! skip ("/>"))
            {
                if (! skip (">"))
                    return false;

                for (;;)
                {
                    skipSpace();

                    if (skip ("</"))
                    {
                        juce::String closingName;

                        if (! readName (closingName) || closingName != rootName || ! skip (">"))
                            return false;

                        break;
                    }

                    if (! skip ("<") || ! readEmptyElement())
                        return false;
                }
            }

            skipSpace();
            return *p == 0;
        }

        // From the element's name to its "/>".
        bool readEmptyElement()
        {
            juce::String name;

            if (! readName (name))
                return false;

            for (;;)
            {
                const auto spaced = skipSpace();

                if (skip ("/>"))
                    return true;

                if (! spaced || ! readName (name) || ! skip ("=\""))
                    return false;

                while (! skip ("\""))
                    if (! skipValueCharacter())
                        return false;
            }
        }

        bool skipValueCharacter()
        {
            const auto c = *p;

            if (isLeftAsItIs (c))
            {
                ++p;
                return true;
            }

            if (c != '&')
                return false;

            for (const auto* entity : { "&amp;", "&quot;", "&lt;", "&gt;", "&apos;" })
                if (skip (entity))
                    return true;

            if (p[1] != '#' || p[2] < '1' || p[2] > '9')
                return false;

            // A character's number has at most 7 digits.
            p += 2;

            for (int digits = 0; *p != ';'; ++p)
                if (*p < '0' || *p > '9' || ++digits > 7)
                    return false;

            ++p;
            return true;
        }

        // The characters the framework's writer puts into a value as they are (its LegalCharLookupTable).
        static bool isLeftAsItIs (juce::juce_wchar c)
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || (c != 0 && c < 128 && std::strchr (" .,;:-()_+=?!$#@[]/|*%~{}'\\", (int) c) != nullptr);
        }

        // Names as the framework writes them: ASCII letters, digits and "_-:.".
        bool readName (juce::String& name)
        {
            const auto start = p;

            while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')
                   || *p == '_' || *p == '-' || *p == ':' || *p == '.')
                ++p;

            name = juce::String (start, p);
            return p != start;
        }

        bool skip (const char* text)
        {
            const auto length = (int) std::strlen (text);

            if (p.compareUpTo (juce::CharPointer_ASCII (text), length) != 0)
                return false;

            p += length;
            return true;
        }

        bool skipSpace()
        {
            const auto start = p;

            while (*p == ' ' || *p == '\r' || *p == '\n')
                ++p;

            return p != start;
        }

        Pointer p;
    };
}

bool OutOfProcessPluginScanner::isShapedLikeAReply (const juce::String& replyText)
{
    return ReplyShape::matches (replyText);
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
    // file whose worker died is blamed only when a fresh worker dies on it as well. A worker that runs past the limit
    // is stuck in this file: it is blamed at once.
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
            case Outcome::cancelled:
                endWorker (true);
                return true;

            case Outcome::timedOut:
                endWorker (true);
                ++failures;
                return false;

            case Outcome::reply:
                if (readReply (replyText, result))
                    return true;

                // No worker of ours sends such a message, and parsing it could take the application down or never
                // end: the worker is lost, as one whose connection broke.
                [[fallthrough]];

            case Outcome::lost:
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
void OutOfProcessPluginScanner::requestCancel()
{
    cancel = true;

    const std::lock_guard<std::mutex> lock (coordinatorLock);

    if (coordinator != nullptr)
        coordinator->interrupt();
}

bool OutOfProcessPluginScanner::startWorker()
{
    if (! workerExecutable.existsAsFile())
        return false;

    // The start limit is also the connection's time-out: how long a write waits for the worker to open its end of
    // the pipe. Made under the lock, so that a cancel either finds the connection to interrupt or is seen here.
    // (The framework's coordinator names its pipes so too.)
    const auto pipeName = "p" + juce::String::toHexString (juce::Random().nextInt64());

    {
        const std::lock_guard<std::mutex> lock (coordinatorLock);

        if (cancel)
            return false;

        auto connection = std::make_unique<Coordinator> (limits.startMs, limits.messageMs);

        if (! connection->createPipe (pipeName))
            return false;

        coordinator = std::move (connection);
    }

    // The worker leads a process group of its own, which is ended with it, so that nothing a plug-in started in it
    // stays behind.
    workerProcess = processControl::startInOwnGroup ({ workerExecutable.getFullPathName(),
                                                       juce::String ("--") + workerId + ":" + pipeName });
    const auto launched = workerProcess != 0;

    // The worker pings as soon as it has opened its end of the pipe; only then does the start message go out, so that
    // no write waits for a worker that died or was cancelled before it connected. Its first message shows that it
    // runs. Both waits share the start limit.
    juce::String greeting;
    const auto startEnd = juce::Time::getMillisecondCounter() + (juce::uint32) limits.startMs;
    const auto timeLeft = [startEnd] { return juce::jmax (1, (int) (startEnd - juce::Time::getMillisecondCounter())); };

    if (! launched || waitForMessage (timeLeft(), greeting, Awaited::anyMessage) != Outcome::reply
         || ! coordinator->sendSpecial (Coordinator::Special::start)
         || waitForMessage (timeLeft(), greeting) != Outcome::reply)
    {
        endWorker (true);
        return false;
    }

    return true;
}

void OutOfProcessPluginScanner::endWorker (bool workerIsStuck)
{
    // A worker that runs is asked to leave; one that is stuck is not (the message would wait for it to read).
    if (coordinator != nullptr && ! workerIsStuck)
        coordinator->sendSpecial (Coordinator::Special::kill);

    {
        const std::lock_guard<std::mutex> lock (coordinatorLock);
        coordinator.reset();
    }

    processControl::endGroupAndReap (workerProcess, workerIsStuck ? 0 : gracefulExitMs);
    workerProcess = 0;
}

bool OutOfProcessPluginScanner::workerIsGone()
{
    {
        const std::lock_guard<std::mutex> lock (coordinator->mutex);

        if (coordinator->lost)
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
        lostAlready = coordinator->lost;
    }

    if (lostAlready || ! coordinator->sendText (request))
        return cancel ? Outcome::cancelled : Outcome::lost;

    return waitForMessage (limits.perFileMs, replyText);
}

OutOfProcessPluginScanner::Outcome OutOfProcessPluginScanner::waitForMessage (int limitMs, juce::String& replyText,
                                                                              Awaited awaited)
{
    using Clock = Coordinator::Clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (limitMs);
    const auto checkInterval = std::chrono::milliseconds (juce::jmax (1, limits.cancelCheckMs));

    // Like the framework's coordinator: a worker that has spoken and then stays silent (it pings every second) for
    // longer than the connection's time-out is lost.
    const auto silenceLimit = std::chrono::milliseconds (limits.startMs + 1000);
    auto nextPing = Clock::now() + pingInterval;

    std::unique_lock<std::mutex> lock (coordinator->mutex);

    for (;;)
    {
        if (coordinator->gotReply)
        {
            replyText = coordinator->reply;
            return Outcome::reply;
        }

        if (awaited == Awaited::anyMessage && coordinator->heardFrom)
            return Outcome::reply;

        if (cancel)
            return Outcome::cancelled;

        if (coordinator->lost)
            return Outcome::lost;

        // A worker that ends before it opens its end of the pipe never makes the connection fail.
        if (workerProcess != 0 && processControl::hasEnded (workerProcess))
            return Outcome::lost;

        auto now = Clock::now();

        if (coordinator->heardFrom && now - coordinator->lastHeard > silenceLimit)
            return Outcome::lost;

        if (now >= deadline)
            return Outcome::timedOut;

        // Only to a worker that has spoken: a write waits for the worker to open its end of the pipe.
        if (coordinator->heardFrom && now >= nextPing)
        {
            // Without the lock: the connection thread takes it to deliver what the worker sends meanwhile.
            lock.unlock();
            coordinator->sendSpecial (Coordinator::Special::ping);
            lock.lock();
            nextPing = Clock::now() + pingInterval;
            now = Clock::now();

            if (now >= deadline)
                continue;
        }

        const auto until = std::min ({ deadline, nextPing, now + checkInterval });
        coordinator->condition.wait_until (lock, until);
    }
}

} // namespace mornaly
