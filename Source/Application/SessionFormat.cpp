#include "SessionFormat.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mornaly::sessionFormat
{

namespace
{
    /*  Checks that a text is strict JSON that the framework's parser can read without harm, and copies it with every
        escaped surrogate pair turned into the UTF-8 of the character it encodes (the framework's parser would keep
        the two halves as two characters, which garbles names and file paths outside the basic plane).

        The framework's parser recurses once per nesting level, accumulates integers in 64 bits without an overflow
        check, accumulates exponents in an int, and reads past the end of a text that stops inside a number; the
        limits below keep every one of those out of its reach.
    */
    class StrictJson
    {
    public:
        StrictJson (const uint8_t* begin, const uint8_t* endOfText) : p (begin), end (endOfText), copiedUpTo (begin) {}

        bool check()
        {
            skipSpace();

            if (! value (0))
                return false;

            skipSpace();

            if (p != end)
                return false;

            copyUpTo (end);
            return true;
        }

        juce::MemoryOutputStream normalised;

    private:
        static constexpr int maxNumberLength = 1024;
        static constexpr int maxExponentDigits = 9;

        static bool isDigit (uint8_t c) noexcept { return c >= '0' && c <= '9'; }

        void skipSpace() noexcept
        {
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
                ++p;
        }

        bool value (int depth)
        {
            if (p == end)
                return false;

            switch (*p)
            {
                case '{':   return object (depth + 1);
                case '[':   return array (depth + 1);
                case '"':   return string (false);
                case 't':   return literal ("true");
                case 'f':   return literal ("false");
                case 'n':   return literal ("null");
                default:    return number();
            }
        }

        bool object (int depth)
        {
            if (depth > maxNesting)
                return false;

            ++p;
            skipSpace();

            if (p < end && *p == '}')
            {
                ++p;
                return true;
            }

            for (;;)
            {
                // The framework refuses empty property names; refusing them here keeps its assertion quiet.
                if (p == end || *p != '"' || ! string (true))
                    return false;

                skipSpace();

                if (p == end || *p++ != ':')
                    return false;

                skipSpace();

                if (! value (depth))
                    return false;

                skipSpace();

                if (p == end)
                    return false;

                const auto c = *p++;

                if (c == '}')
                    return true;

                if (c != ',')
                    return false;

                skipSpace();
            }
        }

        bool array (int depth)
        {
            if (depth > maxNesting)
                return false;

            ++p;
            skipSpace();

            if (p < end && *p == ']')
            {
                ++p;
                return true;
            }

            for (;;)
            {
                if (! value (depth))
                    return false;

                skipSpace();

                if (p == end)
                    return false;

                const auto c = *p++;

                if (c == ']')
                    return true;

                if (c != ',')
                    return false;

                skipSpace();
            }
        }

        bool literal (const char* word) noexcept
        {
            const auto length = std::strlen (word);

            if ((size_t) (end - p) < length || std::memcmp (p, word, length) != 0)
                return false;

            p += length;
            return true;
        }

        bool number() noexcept
        {
            const auto* start = p;

            if (*p == '-')
                ++p;

            if (p == end || ! isDigit (*p))
                return false;

            // The integer part is accumulated in a signed 64-bit value by the framework, whatever follows it.
            if (*p == '0')
            {
                ++p;
            }
            else
            {
                uint64_t magnitude = 0;
                constexpr auto largest = (uint64_t) std::numeric_limits<int64_t>::max();

                while (p < end && isDigit (*p))
                {
                    const auto digit = (uint64_t) (*p++ - '0');

                    if (magnitude > (largest - digit) / 10)
                        return false;

                    magnitude = magnitude * 10 + digit;
                }
            }

            if (p < end && *p == '.')
            {
                ++p;

                if (p == end || ! isDigit (*p))
                    return false;

                while (p < end && isDigit (*p))
                    ++p;
            }

            if (p < end && (*p == 'e' || *p == 'E'))
            {
                ++p;

                if (p < end && (*p == '+' || *p == '-'))
                    ++p;

                if (p == end || ! isDigit (*p))
                    return false;

                int significantDigits = 0;

                for (; p < end && isDigit (*p); ++p)
                    if ((*p != '0' || significantDigits > 0) && ++significantDigits > maxExponentDigits)
                        return false;
            }

            return p - start <= maxNumberLength;
        }

        static int hexValue (uint8_t c) noexcept
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        }

        bool readHex4 (uint32_t& result) noexcept
        {
            if (end - p < 4)
                return false;

            result = 0;

            for (int i = 0; i < 4; ++i)
            {
                const auto digit = hexValue (*p++);

                if (digit < 0)
                    return false;

                result = (result << 4) | (uint32_t) digit;
            }

            return true;
        }

        bool string (bool isPropertyName)
        {
            ++p;
            bool empty = true;

            for (;;)
            {
                if (p == end)
                    return false;

                const auto c = *p;

                if (c == '"')
                {
                    ++p;
                    return ! (isPropertyName && empty);
                }

                empty = false;

                if (c < 0x20)
                    return false;

                if (c == '\\')
                {
                    if (! escape())
                        return false;
                }
                else if (c < 0x80)
                {
                    ++p;
                }
                else if (! utf8Character())
                {
                    return false;
                }
            }
        }

        bool escape()
        {
            const auto* start = p++;

            if (p == end)
                return false;

            const auto c = *p++;

            if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't')
                return true;

            uint32_t unit = 0;

            if (c != 'u' || ! readHex4 (unit))
                return false;

            // The framework ends a string at an escaped NUL and then reports the file as cut short.
            if (unit == 0)
                return false;

            if (unit < 0xd800 || unit > 0xdfff)
                return true;

            uint32_t character = 0xfffd;    // a half of a pair on its own stands for nothing

            if (unit <= 0xdbff && end - p >= 6 && p[0] == '\\' && p[1] == 'u')
            {
                const auto* afterFirst = p;
                p += 2;
                uint32_t low = 0;

                if (readHex4 (low) && low >= 0xdc00 && low <= 0xdfff)
                    character = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
                else
                    p = afterFirst;
            }

            copyUpTo (start);
            normalised.appendUTF8Char ((juce::juce_wchar) character);
            copiedUpTo = p;
            return true;
        }

        bool utf8Character() noexcept
        {
            const auto lead = *p;
            int continuation = 0;
            uint32_t character = 0, smallest = 0;

            if (lead >= 0xc2 && lead <= 0xdf)       { continuation = 1; character = lead & 0x1fu; smallest = 0x80; }
            else if (lead >= 0xe0 && lead <= 0xef)  { continuation = 2; character = lead & 0x0fu; smallest = 0x800; }
            else if (lead >= 0xf0 && lead <= 0xf4)  { continuation = 3; character = lead & 0x07u; smallest = 0x10000; }
            else                                    return false;

            if (end - p <= continuation)
                return false;

            for (int i = 1; i <= continuation; ++i)
            {
                if ((p[i] & 0xc0) != 0x80)
                    return false;

                character = (character << 6) | (p[i] & 0x3fu);
            }

            if (character < smallest || character > 0x10ffff || (character >= 0xd800 && character <= 0xdfff))
                return false;

            p += continuation + 1;
            return true;
        }

        void copyUpTo (const uint8_t* position)
        {
            if (position > copiedUpTo)
                normalised.write (copiedUpTo, (size_t) (position - copiedUpTo));

            copiedUpTo = position;
        }

        const uint8_t* p;
        const uint8_t* const end;
        const uint8_t* copiedUpTo;
    };

    bool isObject (const juce::var& value)
    {
        return value.getDynamicObject() != nullptr;
    }

    // The leading integer of a text as the framework reads it (white space, a minus sign, digits), saturating where
    // the framework would overflow.
    int64_t leadingInteger (const juce::String& text) noexcept
    {
        auto t = text.getCharPointer().findEndOfWhitespace();
        const bool negative = *t == '-';

        if (negative)
            ++t;

        constexpr auto limit = (uint64_t) std::numeric_limits<int64_t>::max();
        uint64_t magnitude = 0;

        for (; *t >= '0' && *t <= '9'; ++t)
            magnitude = std::min (limit, magnitude * 10 + (uint64_t) (*t - '0'));

        return negative ? -(int64_t) magnitude : (int64_t) magnitude;
    }

    // The leading number of a text, read in the C locale whatever the program's locale.
    double leadingNumber (const juce::String& text) noexcept
    {
        static const locale_t cLocale = newlocale (LC_ALL_MASK, "C", nullptr);
        return strtod_l (text.toRawUTF8(), nullptr, cLocale);
    }

    int saturate (double value) noexcept
    {
        if (std::isnan (value))
            return 0;

        if (value >= (double) std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();

        if (value <= (double) std::numeric_limits<int>::min())
            return std::numeric_limits<int>::min();

        return (int) value;
    }

    // A floating-point setting that is not a number reads as if it were missing.
    double readFinite (const juce::var& value, double ifMissing)
    {
        const auto number = readNumber (value, ifMissing);
        return std::isnan (number) ? ifMissing : number;
    }

    /*  Stands between the framework's JSON writer and the destination (or none, to count only), with "\n" as its line
        break. The writer escapes U+0007 as "\a", which JSON does not have; it becomes "\u0007". Every backslash the
        writer emits begins an escape of at least two characters, so taking them in pairs never mistakes an escaped
        backslash followed by an 'a' for a bell.
    */
    class DocumentTextStream final : public juce::OutputStream
    {
    public:
        explicit DocumentTextStream (juce::OutputStream* destinationOrNull) : out (destinationOrNull)
        {
            setNewLineString ("\n");
        }

        bool write (const void* data, size_t numBytes) override
        {
            auto* p = static_cast<const char*> (data);
            const auto* const end = p + numBytes;

            while (p != end)
            {
                if (afterBackslash)
                {
                    afterBackslash = false;

                    if (*p == 'a')
                    {
                        emit ("\\u0007", 6);
                    }
                    else
                    {
                        emit ("\\", 1);
                        emit (p, 1);
                    }

                    ++p;
                    continue;
                }

                const auto* run = p;

                while (p != end && *p != '\\')
                    ++p;

                emit (run, (size_t) (p - run));

                if (p != end)
                {
                    afterBackslash = true;
                    ++p;
                }
            }

            return ok;
        }

        // The writer indents with runs of spaces; taken whole, not byte by byte.
        bool writeRepeatedByte (juce::uint8 byte, size_t numTimesToRepeat) override
        {
            if (afterBackslash || byte == '\\')
                return OutputStream::writeRepeatedByte (byte, numTimesToRepeat);

            written += (juce::int64) numTimesToRepeat;

            if (out != nullptr && numTimesToRepeat > 0)
                ok = out->writeRepeatedByte (byte, numTimesToRepeat) && ok;

            return ok;
        }

        /** Writes what is still held back; the number of bytes written in all. */
        juce::int64 finish()
        {
            if (afterBackslash)
                emit ("\\", 1);

            afterBackslash = false;
            return written;
        }

        juce::int64 getPosition() override    { return written; }
        bool setPosition (juce::int64) override { return false; }
        void flush() override                 { if (out != nullptr) out->flush(); }

    private:
        void emit (const char* bytes, size_t numBytes)
        {
            if (numBytes == 0)
                return;

            written += (juce::int64) numBytes;

            if (out != nullptr)
                ok = out->write (bytes, numBytes) && ok;
        }

        juce::OutputStream* const out;
        juce::int64 written = 0;
        bool afterBackslash = false;
        bool ok = true;
    };

    constexpr const char* base64Alphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

    /*  Checks that a text is what a plug-in description is written as: an optional XML declaration and one element
        with attributes and no content. The framework's XML parser loops forever on some malformed texts and expands
        entities of a document type declaration without limit; it only ever sees texts of this plain form.
    */
    class PlainElementXml
    {
    public:
        explicit PlainElementXml (const juce::String& text)
            : p (reinterpret_cast<const uint8_t*> (text.toRawUTF8())), end (p + text.getNumBytesAsUTF8()) {}

        bool check()
        {
            skipSpace();

            if (startsWith ("<?xml"))
            {
                const auto* close = std::search (p, end, declarationEnd, declarationEnd + 2);

                if (close == end)
                    return false;

                p = close + 2;
                skipSpace();
            }

            if (! take ('<'))
                return false;

            const auto* nameStart = p;

            if (! name())
                return false;

            const std::string elementName (nameStart, p);

            for (;;)
            {
                const bool spaced = skipSpace();

                if (take ('/'))
                {
                    if (! take ('>'))
                        return false;

                    break;
                }

                if (take ('>'))
                {
                    skipSpace();

                    if (! (take ('<') && take ('/')))
                        return false;

                    const auto* closeStart = p;

                    if (! name() || std::string (closeStart, p) != elementName)
                        return false;

                    skipSpace();

                    if (! take ('>'))
                        return false;

                    break;
                }

                if (! spaced || ! attribute())
                    return false;
            }

            skipSpace();
            return p == end;
        }

    private:
        static constexpr const char* declarationEnd = "?>";

        static bool isNameStart (uint8_t c) noexcept
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        }

        static bool isNameCharacter (uint8_t c) noexcept
        {
            return isNameStart (c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
        }

        bool skipSpace() noexcept
        {
            const auto* start = p;

            while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
                ++p;

            return p != start;
        }

        bool startsWith (const char* word) const noexcept
        {
            const auto length = std::strlen (word);
            return (size_t) (end - p) >= length && std::memcmp (p, word, length) == 0;
        }

        bool take (char c) noexcept
        {
            if (p == end || *p != (uint8_t) c)
                return false;

            ++p;
            return true;
        }

        bool name() noexcept
        {
            if (p == end || ! isNameStart (*p))
                return false;

            while (p < end && isNameCharacter (*p))
                ++p;

            return true;
        }

        bool attribute() noexcept
        {
            if (! name())
                return false;

            skipSpace();

            if (! take ('='))
                return false;

            skipSpace();

            if (p == end || (*p != '"' && *p != '\''))
                return false;

            const auto quote = *p++;

            for (;;)
            {
                if (p == end || *p == '<')
                    return false;

                if (*p == quote)
                {
                    ++p;
                    return true;
                }

                if (*p == '&')
                {
                    if (! entity())
                        return false;
                }
                else
                {
                    ++p;
                }
            }
        }

        bool entity() noexcept
        {
            ++p;

            for (const auto* named : { "amp;", "lt;", "gt;", "quot;", "apos;" })
            {
                if (startsWith (named))
                {
                    p += std::strlen (named);
                    return true;
                }
            }

            if (! take ('#'))
                return false;

            const bool hexadecimal = take ('x');
            const int maxDigits = hexadecimal ? 6 : 7;
            uint32_t character = 0;
            int digits = 0;

            for (; p < end && *p != ';'; ++p, ++digits)
            {
                const auto c = *p;
                const int digit = c >= '0' && c <= '9' ? c - '0'
                                : hexadecimal && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                : hexadecimal && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                      : -1;

                if (digit < 0 || digits >= maxDigits)
                    return false;

                character = character * (hexadecimal ? 16u : 10u) + (uint32_t) digit;
            }

            return take (';') && digits > 0 && character != 0 && character <= 0x10ffff
                && ! (character >= 0xd800 && character <= 0xdfff);
        }

        const uint8_t* p;
        const uint8_t* const end;
    };
}

//======================================================================================================================
juce::var parseDocument (const void* data, size_t numBytes)
{
    if (data == nullptr || numBytes > (size_t) maxDocumentBytes)
        return {};

    auto* begin = static_cast<const uint8_t*> (data);
    auto* end = begin + numBytes;

    if (numBytes >= 3 && begin[0] == 0xef && begin[1] == 0xbb && begin[2] == 0xbf)
        begin += 3;

    StrictJson json (begin, end);

    if (! json.check())
        return {};

    const auto text = juce::String::fromUTF8 (static_cast<const char*> (json.normalised.getData()),
                                              (int) json.normalised.getDataSize());
    juce::var result;

    if (juce::JSON::parse (text, result).failed())
        return {};

    return result;
}

bool readDocumentFile (const juce::File& file, juce::MemoryBlock& result)
{
    result.reset();

    // Opened without waiting (a pipe with no writer would block the open itself) and then judged by what was opened,
    // so that nothing can be swapped in between the check and the read.
    const auto fd = open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
        return false;

    struct stat info {};
    bool ok = fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_size <= maxDocumentBytes;

    if (ok)
    {
        // One byte more than the file had is asked for, so that a file still growing is noticed and refused.
        const auto expected = (size_t) info.st_size;
        result.setSize (expected + 1);
        size_t got = 0;

        while (got < expected + 1)
        {
            const auto n = read (fd, static_cast<char*> (result.getData()) + got, expected + 1 - got);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
                break;

            got += (size_t) n;
        }

        ok = got == expected;
        result.setSize (ok ? expected : 0);
    }

    close (fd);
    return ok;
}

bool isDocumentOfType (const juce::var& document, const char* type)
{
    return isObject (document)
        && document["app"].isString() && document["app"].toString() == appName
        && document["type"].isString() && document["type"].toString() == type
        && document["channels"].isArray();
}

juce::String checkCounts (const juce::var& document)
{
    const auto& channels = readArray (document["channels"]);
    juce::int64 sends = 0, plugins = 0, auxRoutes = 0;

    for (const auto& channel : channels)
    {
        sends += readArray (channel["sends"]).size();

        for (const auto& insert : readArray (channel["inserts"]))
        {
            ++plugins;
            auxRoutes += readArray (insert["auxRoutes"]).size();
        }
    }

    const auto over = [] (const char* what, juce::int64 count, int limit)
    {
        return "prea multe " + juce::String (what) + " (" + juce::String (count) + ", cel mult " + juce::String (limit)
             + ")";
    };

    if (channels.size() > maxChannels)  return over ("canale", channels.size(), maxChannels);
    if (sends > maxSends)               return over ("send-uri", sends, maxSends);
    if (plugins > maxPlugins)           return over ("plugin-uri", plugins, maxPlugins);
    if (auxRoutes > maxAuxRoutes)       return over ("iesiri auxiliare de plugin", auxRoutes, maxAuxRoutes);
    return {};
}

//======================================================================================================================
juce::int64 writeDocument (const juce::var& document, juce::OutputStream& out)
{
    DocumentTextStream text (&out);
    juce::JSON::writeToStream (text, document, false, 15);
    return text.finish();
}

juce::int64 documentSize (const juce::var& document)
{
    DocumentTextStream text (nullptr);
    juce::JSON::writeToStream (text, document, false, 15);
    return text.finish();
}

//======================================================================================================================
double readNumber (const juce::var& value, double ifMissing)
{
    if (value.isVoid() || value.isUndefined())
        return ifMissing;

    if (value.isString())
        return leadingNumber (value.toString());

    if (value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
        return (double) value;

    return 0.0;
}

int readInt (const juce::var& value, int ifMissing)
{
    if (value.isVoid() || value.isUndefined())
        return ifMissing;

    if (value.isInt())
        return (int) value;

    if (value.isString())
        return (int) juce::jlimit ((int64_t) std::numeric_limits<int>::min(), (int64_t) std::numeric_limits<int>::max(),
                                   leadingInteger (value.toString()));

    return saturate (readNumber (value, 0.0));
}

bool readBool (const juce::var& value, bool ifMissing)
{
    if (value.isVoid() || value.isUndefined())
        return ifMissing;

    if (value.isString())
    {
        const auto text = value.toString();
        const auto trimmed = text.trim();
        return leadingInteger (text) != 0 || trimmed.equalsIgnoreCase ("true") || trimmed.equalsIgnoreCase ("yes");
    }

    return (bool) value;
}

juce::String readText (const juce::var& value)
{
    return value.toString();
}

const juce::Array<juce::var>& readArray (const juce::var& value)
{
    static const juce::Array<juce::var> none;

    if (auto* array = value.getArray())
        return *array;

    return none;
}

float gainToDb (float gain) noexcept
{
    return gain > 0.00001f ? std::max (20.0f * std::log10 (gain), -100.0f) : -100.0f;
}

float gainFromDb (const juce::var& storedDb)
{
    // Limited in double precision first, so that the conversion to single precision cannot overflow.
    const auto stored = readNumber (storedDb, 0.0);

    if (! (stored > -100.0))
        return 0.0f;

    const auto db = (float) std::min (stored, 6.0);
    return db > -100.0f ? std::pow (10.0f, 0.05f * db) : 0.0f;
}

//======================================================================================================================
TransportSettings readTransport (const juce::var& transport)
{
    TransportSettings s;

    const auto tempo = readNumber (transport["tempo"], 120.0);
    s.tempo = ! (tempo >= 20.0) ? 20.0 : std::min (tempo, 999.0);

    const auto numerator = readInt (transport["numerator"], 4);
    s.numerator = numerator <= 0 ? 1 : std::min (numerator, 32);

    const auto denominator = readInt (transport["denominator"], 4);
    s.denominator = denominator <= 0 ? 4
                  : denominator == 1 ? 1
                  : denominator <= 3 ? 2
                  : denominator <= 7 ? 4
                  : denominator <= 15 ? 8
                                      : 16;

    s.metronome = readBool (transport["metronome"], false);

    const auto level = (float) juce::jlimit (0.0, 2.0, readFinite (transport["metronomeGain"], 0.5));
    s.metronomeGain = level;

    s.countInBars = juce::jlimit (0, 8, readInt (transport["countInBars"], 0));
    s.punchEnabled = readBool (transport["punchEnabled"], false);

    const auto in = readFinite (transport["punchIn"], 0.0);
    const auto out = readFinite (transport["punchOut"], 16.0);
    s.punchIn = std::max (0.0, std::min (in, out));
    s.punchOut = std::max (0.0, std::max (in, out));
    return s;
}

int readRecorderFormat (const juce::var& recorder)
{
    const auto& format = recorder["format"];
    return format.isString() && format.toString() == "flac" ? 1 : 0;
}

ChannelKind readKind (const juce::var& kind)
{
    const auto text = readText (kind);

    if (text == "bus")      return ChannelKind::Bus;
    if (text == "group")    return ChannelKind::Group;
    if (text == "master")   return ChannelKind::Master;
    return ChannelKind::Input;
}

std::optional<InputSource> readInput (const juce::var& input)
{
    const auto type = readText (input["type"]);

    if (type == "hardware")
        return InputSource { InputSource::hardware, readInt (input["first"], 0), readBool (input["stereo"], false) };

    if (type == "loopback")
        return InputSource { InputSource::loopback, 0, true };

    return std::nullopt;
}

OutputSettings readOutput (const juce::var& output)
{
    OutputSettings s;
    const auto type = readText (output["type"]);
    s.type = type == "hardware" ? OutputSettings::hardware
           : type == "none"     ? OutputSettings::none
                                : OutputSettings::toChannel;
    s.first = readInt (output["first"], 0);
    s.channel = readInt (output["channel"], 0);
    return s;
}

ChannelMidiSettings readChannelMidi (const juce::var& midi)
{
    ChannelMidiSettings s;
    s.enabled = readBool (midi["enabled"], false);
    s.midiChannel = readInt (midi["channel"], 0);
    s.source = readInt (midi["source"], 0);
    s.toDevices = readBool (midi["toDevices"], false);
    return s;
}

SendSettings readSend (const juce::var& send)
{
    SendSettings s;
    s.target = readInt (send["target"], 0);
    s.gain = gainFromDb (send["gainDb"]);
    s.enabled = readBool (send["enabled"], true);
    return s;
}

InsertSettings readInsert (const juce::var& insert)
{
    InsertSettings s;
    s.name = readText (insert["name"]);
    s.description = readText (insert["description"]);
    s.state = readText (insert["state"]);
    s.bypassed = readBool (insert["bypassed"], false);
    s.sidechain = readInt (insert["sidechain"], 0);

    for (const auto& route : readArray (insert["auxRoutes"]))
        s.auxRoutes.emplace_back (readInt (route["output"], 0), readInt (route["target"], 0));

    return s;
}

std::optional<BindingSettings> readBinding (const juce::var& binding)
{
    BindingSettings s;
    s.target = readInt (binding["target"], 0);

    if (s.target < 0 || s.target > 8)
        return std::nullopt;

    s.isController = readBool (binding["controller"], false);
    s.midiChannel = readInt (binding["midiChannel"], 0);
    s.number = readInt (binding["number"], 0);
    s.channel = readInt (binding["channel"], 0);
    return s;
}

std::unique_ptr<juce::XmlElement> parseDescription (const juce::String& text)
{
    if (! PlainElementXml (text).check())
        return nullptr;

    return juce::XmlDocument::parse (text);
}

bool decodeState (const juce::String& text, juce::MemoryBlock& result)
{
    auto t = text.getCharPointer();
    uint64_t count = 0;
    int digits = 0;

    for (; *t >= '0' && *t <= '9'; ++t, ++digits)
    {
        count = count * 10 + (uint64_t) (*t - '0');

        if (count > (uint64_t) std::numeric_limits<int>::max())
            return false;
    }

    if (digits == 0 || *t != '.')
        return false;

    uint64_t characters = 0;

    for (++t; ! t.isEmpty(); ++t, ++characters)
        if (*t > 127 || std::strchr (base64Alphabet, (int) *t) == nullptr)
            return false;

    if (characters != (count * 8 + 5) / 6)
        return false;

    return result.fromBase64Encoding (text);
}

} // namespace mornaly::sessionFormat
