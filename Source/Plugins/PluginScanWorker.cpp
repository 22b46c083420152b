/*
 * Turns each request text into an XML reply. Incoming messages are decoded and queued under a
 * lock, then an async update on the message thread takes them out oldest first, has the named
 * format examine the file and sends the result back. A request is a format name, a line feed and a
 * file or identifier.
 */
#include "PluginScanWorker.h"

#include "OutOfProcessPluginScanner.h"

namespace mornaly
{

PluginScanWorker::PluginScanWorker()
{
    formatManager.addDefaultFormats();
}

PluginScanWorker::~PluginScanWorker()
{
    // AsyncUpdater expects no update to be pending when it is destroyed.
    cancelPendingUpdate();
}

bool PluginScanWorker::commandLineNamesPipe (const juce::String& commandLine)
{
    const auto prefix = juce::String ("--") + OutOfProcessPluginScanner::workerId + ":";
    const auto trimmed = commandLine.trim();

    // The name ends at the first space: "ab12 --x" after the prefix gives "ab12", while a space
    // right after it gives nothing and so false.
    return trimmed.startsWith (prefix)
        && trimmed.fromFirstOccurrenceOf (prefix, false, false).upToFirstOccurrenceOf (" ", false, false).trim()
               .isNotEmpty();
}

juce::String PluginScanWorker::answer (juce::AudioPluginFormatManager& formats, const juce::String& request)
{
    const auto formatName = request.upToFirstOccurrenceOf ("\n", false, false);
    // Only the first line feed separates; without one this is empty.
    const auto fileOrIdentifier = request.fromFirstOccurrenceOf ("\n", false, false);

    juce::XmlElement reply (OutOfProcessPluginScanner::replyTag);

    for (auto* format : formats.getFormats())
    {
        if (format->getName() != formatName)
            continue;

        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, fileOrIdentifier);

        for (auto* description : found)
            reply.addChildElement (description->createXml().release());

        break;
    }

    // An unknown format or a file without types still yields a reply, just without children.
    return reply.toString();
}

void PluginScanWorker::handleMessageFromCoordinator (const juce::MemoryBlock& message)
{
    {
        const std::lock_guard<std::mutex> lock (queueLock);
        queue.add (juce::String::fromUTF8 (static_cast<const char*> (message.getData()), (int) message.getSize()));
    }

    triggerAsyncUpdate();
}

void PluginScanWorker::handleConnectionMade()
{
    // The first message: until it arrives the application cannot tell a running worker from one that never started.
    sendText (juce::XmlElement (OutOfProcessPluginScanner::replyTag).toString());
}

void PluginScanWorker::handleConnectionLost()
{
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

void PluginScanWorker::handleAsyncUpdate()
{
    // Several triggers may merge into one callback, so it drains the whole queue.
    for (;;)
    {
        juce::String request;

        {
            const std::lock_guard<std::mutex> lock (queueLock);

            if (queue.isEmpty())
                return;

            // Copied out so that the lock is free during the slow examination.
            request = queue[0];
            queue.remove (0);
        }

        sendText (answer (formatManager, request));
    }
}

void PluginScanWorker::sendText (const juce::String& text)
{
    // The byte count leaves out the terminating null.
    sendMessageToCoordinator (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
}

} // namespace mornaly
