#pragma once

/*  The session reader as it was before it parsed with simdjson: a strict JSON checker in front of the framework's own
    JSON parser. Kept only so that SessionLoadBench can time the reader against it on the same documents; nothing else
    uses it.
*/

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace mornaly::oldSessionReader
{

inline constexpr int maxNesting = 64;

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

inline juce::var parseDocument (const void* data, size_t numBytes)
{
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

} // namespace mornaly::oldSessionReader
