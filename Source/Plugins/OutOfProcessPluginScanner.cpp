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
    if (! nestsLikeAReply (replyText))
        return false;

    const auto xml = juce::parseXML (replyText);

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (replyTag))
        return true;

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
    /*  Reads XML text as the framework's parser (juce::XmlDocument) does, as far as it holds what a worker writes:
        the declaration, elements with quoted attributes, text, comments, CDATA and the plain character entities.
        There the depth it counts is the parser's. From anything else on (another entity, a tag the parser would read
        otherwise or give up on) it no longer trusts the closings it sees and counts every '<' that could open an
        element, which is never less than the parser's depth.
    */
    class ReplyDepth
    {
    public:
        using Pointer = juce::String::CharPointerType;

        /** False when the parser could go deeper than `maxDepth` elements. */
        static bool isWithin (const juce::String& text, int maxDepth)
        {
            // A document type may define entities that make elements of text that the scan does not see as elements.
            if (text.contains ("<!DOCTYPE"))
                return false;

            ReplyDepth scan (text.getCharPointer(), maxDepth);
            return scan.read();
        }

    private:
        ReplyDepth (Pointer start, int maxDepth) : p (start), limit (maxDepth) {}

        bool read()
        {
            for (;;)
            {
                const auto c = *p;

                if (c == 0)
                    return true;

                if (c == '&')
                {
                    if (! skipEntity())
                        return countOpenings();

                    continue;
                }

                if (c != '<')
                {
                    ++p;
                    continue;
                }

                const auto next = p[1];

                if (next == '/')
                {
                    // The parser ends the element at the next '>'; at the root's end, or without a '>', it reads no
                    // further.
                    const auto end = p.indexOf ((juce::juce_wchar) '>');

                    if (depth == 0 || end < 0)
                        return true;

                    p += end + 1;

                    if (--depth == 0)
                        return true;

                    continue;
                }

                // Processing instructions and comments are skipped wherever the parser looks for an element, CDATA
                // sections inside one; without their end it reads no further.
                if (next == '?' || startsWith ("<!--") || (depth > 0 && startsWith ("<![CDATA[")))
                {
                    const auto* end = next == '?' ? "?>" : p[2] == '-' ? "-->" : "]]>";
                    p += next == '?' ? 2 : p[2] == '-' ? 4 : 9;

                    if (! skipPast (end))
                        return true;

                    continue;
                }

                if (! isNameCharacter (next))
                    return countOpenings();

                if (++depth > limit)
                    return false;

                p += 1;

                switch (readTag())
                {
                    case Tag::open:         break;
                    case Tag::closed:       if (--depth == 0) return true; break;
                    case Tag::unknown:      return countOpenings();
                    case Tag::endOfText:    return true;
                }
            }
        }

        enum class Tag { open, closed, unknown, endOfText };

        // From the element's name to the end of its tag.
        Tag readTag()
        {
            skipName();

            for (;;)
            {
                skipSpace();
                const auto c = *p;

                if (c == 0)
                    return Tag::endOfText;

                if (c == '/' && p[1] == '>')
                {
                    p += 2;
                    return Tag::closed;
                }

                if (c == '>')
                {
                    ++p;
                    return Tag::open;
                }

                if (! isNameCharacter (c))
                    return Tag::unknown;

                skipName();
                skipSpace();

                if (*p != '=')
                    return Tag::unknown;

                ++p;
                skipSpace();
                const auto quote = *p;

                if (quote != '"' && quote != '\'')
                    return Tag::unknown;

                for (++p; *p != quote;)
                {
                    if (*p == 0)
                        return Tag::endOfText;

                    if (*p == '&')
                    {
                        if (! skipEntity())
                            return Tag::unknown;
                    }
                    else
                    {
                        ++p;
                    }
                }

                ++p;
            }
        }

        // Only what the parser takes as exactly one character, ending at the ';' (it reads other forms past a quote or
        // a closing, or makes elements of them).
        bool skipEntity()
        {
            for (const auto* named : { "&amp;", "&quot;", "&apos;", "&lt;", "&gt;" })
            {
                const auto length = (int) std::strlen (named);

                if (p.compareUpTo (juce::CharPointer_ASCII (named), length) == 0)
                {
                    p += length;
                    return true;
                }
            }

            if (p[1] != '#')
                return false;

            const bool hex = p[2] == 'x' || p[2] == 'X';
            auto digit = p + (hex ? 3 : 2);
            int numDigits = 0;

            for (; *digit != ';'; ++digit)
            {
                const bool isDigit = hex ? juce::CharacterFunctions::getHexDigitValue (*digit) >= 0
                                         : (*digit >= '0' && *digit <= '9');

                if (! isDigit || ++numDigits > (hex ? 8 : 12))
                    return false;
            }

            if (numDigits == 0)
                return false;

            p = digit + 1;
            return true;
        }

        // The rest of the text, each '<' that may open an element counted as one that does.
        bool countOpenings()
        {
            for (auto c = *p; c != 0; c = *++p)
                if (c == '<' && p[1] != '/' && ++depth > limit)
                    return false;

            return true;
        }

        bool startsWith (const char* text) const
        {
            return p.compareUpTo (juce::CharPointer_ASCII (text), (int) std::strlen (text)) == 0;
        }

        bool skipPast (const char* end)
        {
            const auto at = p.indexOf (juce::CharPointer_ASCII (end));

            if (at < 0)
                return false;

            p += at + (int) std::strlen (end);
            return true;
        }

        void skipName()     { while (isNameCharacter (*p)) ++p; }
        void skipSpace()    { while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p; }

        // The characters of a name as the parser has them, but only those of ASCII: a name written otherwise is left
        // to the count.
        static bool isNameCharacter (juce::juce_wchar c)
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '_' || c == '-' || c == ':' || c == '.';
        }

        Pointer p;
        const int limit;
        int depth = 0;
    };
}

bool OutOfProcessPluginScanner::nestsLikeAReply (const juce::String& replyText)
{
    return ReplyDepth::isWithin (replyText, maxReplyDepth);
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

                // No worker of ours sends such a message, and parsing it could take the application down: the worker
                // is lost, as one whose connection broke.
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
