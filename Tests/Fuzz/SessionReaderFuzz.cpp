/*  libFuzzer target over the session reader: any bytes go through the document parser, and whatever it accepts
    through every reading rule of the document, including the plug-in descriptions and states. Bytes that are not a
    document but valid UTF-8 are also read as a description and as a state directly. Besides the sanitizers' findings it
    checks one property: a document the reader accepts, written again by the session writer, is accepted again and
    reads back equal, so that writing it once more gives the same text.
*/

#include "Application/SessionFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
    namespace format = mornaly::sessionFormat;

    volatile unsigned sink = 0;     // keeps the results of the readers alive

    void use (long long value)
    {
        sink = sink + (unsigned) value;
    }

    void readChannel (const juce::var& channel)
    {
        use ((int) format::readKind (channel["kind"]));
        use (format::readText (channel["name"]).length());
        use ((long long) (format::gainFromDb (channel["gainDb"]) * 1000.0f));
        use (format::readBool (channel["mute"], false) + format::readBool (channel["solo"], false)
              + format::readBool (channel["recordArm"], false) + format::readBool (channel["limiter"], true));
        use (format::readInt (channel["id"], 0));

        if (const auto input = format::readInput (channel["input"]))
            use (input->first);

        const auto midi = format::readChannelMidi (channel["midi"]);
        use (midi.midiChannel);
        use (midi.source);

        const auto output = format::readOutput (channel["output"]);
        use (output.first);
        use (output.channel);

        for (const auto& send : format::readArray (channel["sends"]))
            use (format::readSend (send).target);

        for (const auto& spec : format::readArray (channel["inserts"]))
        {
            const auto insert = format::readInsert (spec);
            use (insert.sidechain);
            use ((long long) insert.auxRoutes.size());

            if (const auto xml = format::parseDescription (insert.description))
                use (xml->getNumAttributes());

            juce::MemoryBlock state;

            if (format::decodeState (insert.state, state))
                use ((long long) state.getSize());
        }
    }

    void readDocument (const juce::var& document)
    {
        use (format::isDocumentOfType (document, format::sessionType));

        const auto transport = format::readTransport (document["transport"]);
        use (transport.numerator);
        use (transport.denominator);
        use (transport.countInBars);
        use (format::readRecorderFormat (document["recorder"]));

        const auto& midi = document["midi"];
        use (format::readBool (midi["clockSync"], false) + format::readBool (midi["clockOutput"], true));

        for (const auto& output : format::readArray (midi["outputs"]))
            use (format::readText (output).length());

        for (const auto& binding : format::readArray (midi["learn"]))
        {
            if (const auto b = format::readBinding (binding))
            {
                use (b->channel);
                use (b->number);
            }
        }

        use (format::readBool (document["link"]["enabled"], false));

        for (const auto& channel : format::readArray (document["channels"]))
            readChannel (channel);

        // A preset's single channel has the same form.
        readChannel (document["channel"]);
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto document = format::parseDocument (data, size);

    if (document.isVoid())
    {
        // Descriptions and states reach their readers as texts of a parsed document, which are valid UTF-8.
        if (! juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (data), (int) size))
            return 0;

        const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);

        if (const auto xml = format::parseDescription (text))
            use (xml->getNumChildElements());

        juce::MemoryBlock state;

        if (format::decodeState (text, state))
            use ((long long) state.getSize());

        return 0;
    }

    readDocument (document);

    juce::MemoryOutputStream written;

    if (format::writeDocument (document, written) != (juce::int64) written.getDataSize())
        __builtin_trap();

    const auto back = format::parseDocument (written.getData(), written.getDataSize());
    juce::MemoryOutputStream writtenAgain;
    format::writeDocument (back, writtenAgain);

    if (back.isVoid() || writtenAgain.getDataSize() != written.getDataSize()
        || std::memcmp (writtenAgain.getData(), written.getData(), written.getDataSize()) != 0)
        __builtin_trap();

    return 0;
}
