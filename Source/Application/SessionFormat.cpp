#include "SessionFormat.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

namespace mornaly::sessionFormat
{

namespace
{
    // From this size on, a document's bytes get memory of their own rather than the heap's.
    constexpr size_t largeDocumentBytes = (size_t) 2 * 1024 * 1024;

    constexpr bool isJsonSpace (char c) noexcept
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    // A number read in the C locale whatever the program's locale; the text ends at its first character that cannot
    // continue a number.
    double numberInCLocale (const char* text) noexcept
    {
        static const locale_t cLocale = newlocale (LC_ALL_MASK, "C", nullptr);
        return strtod_l (text, nullptr, cLocale);
    }

    /*  The hash of the reader's table of keys. The standard library's hash of a text has a fixed seed, so a file could
        hold thousands of keys found beforehand to share one bucket, and every key read after them would walk the whole
        chain; hashes of that family also collide whatever their seed, so seeding one would not help. SipHash-1-3 under
        a key drawn once per process cannot be aimed at: a file's keys spread over the buckets as any keys do.
    */
    class KeyHash
    {
    public:
        size_t operator() (std::string_view text) const noexcept
        {
            const auto& key = processKey();
            uint64_t v0 = 0x736f6d6570736575ull ^ key[0];
            uint64_t v1 = 0x646f72616e646f6dull ^ key[1];
            uint64_t v2 = 0x6c7967656e657261ull ^ key[0];
            uint64_t v3 = 0x7465646279746573ull ^ key[1];

            const auto round = [&]
            {
                v0 += v1; v1 = rotateLeft (v1, 13); v1 ^= v0; v0 = rotateLeft (v0, 32);
                v2 += v3; v3 = rotateLeft (v3, 16); v3 ^= v2;
                v0 += v3; v3 = rotateLeft (v3, 21); v3 ^= v0;
                v2 += v1; v1 = rotateLeft (v1, 17); v1 ^= v2; v2 = rotateLeft (v2, 32);
            };

            const auto* p = reinterpret_cast<const unsigned char*> (text.data());
            const auto size = text.size();
            const auto* const wholeWords = p + (size & ~(size_t) 7);

            for (; p != wholeWords; p += 8)
            {
                uint64_t word = 0;
                std::memcpy (&word, p, 8);
                v3 ^= word;
                round();
                v0 ^= word;
            }

            auto last = (uint64_t) size << 56;

            for (size_t i = 0; i < (size & 7); ++i)
                last |= (uint64_t) p[i] << (8 * i);

            v3 ^= last;
            round();
            v0 ^= last;
            v2 ^= 0xff;
            round();
            round();
            round();
            return (size_t) (v0 ^ v1 ^ v2 ^ v3);
        }

    private:
        static constexpr uint64_t rotateLeft (uint64_t x, int bits) noexcept
        {
            return (x << bits) | (x >> (64 - bits));
        }

        static const std::array<uint64_t, 2>& processKey() noexcept
        {
            static const auto key = []
            {
                std::array<uint64_t, 2> drawn {};

                // The kernel's pool, or else the framework's random numbers (seeded from the clock and the process).
                if (getrandom (drawn.data(), sizeof (drawn), 0) != (ssize_t) sizeof (drawn))
                {
                    juce::Random random;
                    drawn = { (uint64_t) random.nextInt64(), (uint64_t) random.nextInt64() };
                }

                return drawn;
            }();

            return key;
        }
    };

    /*  Builds a document's var from simdjson's walk of it. simdjson checks the UTF-8 of the whole text, where its
        strings begin and end, the control characters in them, and the grammar of everything the walk passes through;
        numbers and the escapes in strings are read here, so that they read as they always have:

        - an integer is an int when it fits in 31 bits and an int64 otherwise, and its magnitude may be at most
          2^63 - 1, with either sign;
        - a number with a fraction or an exponent is a double, the nearest one to its text, however large its integer
          part; beyond the range of doubles it is an infinity of its sign and below it a zero; its exponent has at
          most nine significant digits and the whole number at most maxNumberLength characters;
        - an escaped surrogate pair is the one character it encodes, and a half of a pair on its own is U+FFFD;
        - an escaped NUL is refused, since no text of the framework can hold one;
        - an object keeps its keys in the order of the text; a key given twice keeps its first place and its last
          value, even when the framework would call the two values equal; an empty key is refused, and so is one of
          more than maxKeyBytes once its escapes are resolved.

        Nesting is limited before anything deeper is entered, so the recursion here goes at most maxNesting deep.
        Distinct keys, an object's members, arrays and objects, and values are counted as they are met, and a document
        is refused at the first one beyond its budget, before the time and memory that the rest would take are spent.
    */
    class DocumentReader
    {
    public:
        juce::var read (const char* text, size_t length, size_t allocated)
        {
            namespace od = simdjson::ondemand;

            // A byte-order mark may come first; UTF-8 needs none, but editors write one.
            if (length >= 3 && std::memcmp (text, "\xef\xbb\xbf", 3) == 0)
            {
                text += 3;
                length -= 3;
                allocated -= 3;
            }

            od::parser parser;
            od::document document;
            od::json_type type {};

            if (parser.iterate (text, length, allocated).get (document) != simdjson::SUCCESS
                || document.type().get (type) != simdjson::SUCCESS)
                return {};

            juce::var result;
            bool ok = false;

            if (type == od::json_type::object)
            {
                od::object object;
                ok = document.get_object().get (object) == simdjson::SUCCESS && readObject (object, 1, result);
            }
            else if (type == od::json_type::array)
            {
                od::array array;
                ok = document.get_array().get (array) == simdjson::SUCCESS && readArray (array, 1, result);
            }

            // Nothing but white space may follow the document: the walk must have reached the end of the text.
            const char* next = nullptr;
            return ok && document.current_location().get (next) == simdjson::OUT_OF_BOUNDS ? result : juce::var();
        }

    private:
        static constexpr int maxNumberLength = 1024;
        static constexpr int maxExponentDigits = 9;

        bool readValue (simdjson::ondemand::value& value, int depth, juce::var& result)
        {
            namespace od = simdjson::ondemand;
            od::json_type type {};

            if (++valueCount > maxValues || value.type().get (type) != simdjson::SUCCESS)
                return false;

            switch (type)
            {
                case od::json_type::object:
                {
                    od::object object;
                    return depth < maxNesting && value.get_object().get (object) == simdjson::SUCCESS
                        && readObject (object, depth + 1, result);
                }

                case od::json_type::array:
                {
                    od::array array;
                    return depth < maxNesting && value.get_array().get (array) == simdjson::SUCCESS
                        && readArray (array, depth + 1, result);
                }

                case od::json_type::string:
                {
                    // The token runs from the opening quote to the next token: the closing quote and white space. It
                    // is taken as a string before it is read, so that the walk goes on after it and never takes it
                    // for something else (a string followed by a colon would be skipped as a key).
                    const auto token = value.raw_json_token();
                    auto* end = token.data() + token.size();
                    od::raw_json_string taken;

                    while (end > token.data() && isJsonSpace (end[-1]))
                        --end;

                    juce::String text;

                    if (value.get_raw_json_string().get (taken) != simdjson::SUCCESS || end - token.data() < 2
                        || end[-1] != '"' || ! readText (token.data() + 1, end - 1, text))
                        return false;

                    result = std::move (text);
                    return true;
                }

                case od::json_type::number:
                    return readNumber (value, result);

                case od::json_type::boolean:
                {
                    bool flag = false;

                    if (value.get_bool().get (flag) != simdjson::SUCCESS)
                        return false;

                    result = flag;
                    return true;
                }

                case od::json_type::null:
                {
                    bool isNull = false;
                    return value.is_null().get (isNull) == simdjson::SUCCESS && isNull;
                }
            }

            return false;
        }

        bool readObject (simdjson::ondemand::object& object, int depth, juce::var& result)
        {
            if (++arraysAndObjects > maxArraysAndObjects)
                return false;

            auto* made = new juce::DynamicObject();
            result = juce::var (made);
            auto& properties = made->getProperties();
            const auto serial = ++objectSerial;
            int members = 0;

            for (auto entry : object)
            {
                simdjson::ondemand::field field;
                int key = 0;
                juce::var value;

                if (++members > maxMembers || std::move (entry).get (field) != simdjson::SUCCESS
                    || ! readKey (field.key().raw(), key) || ! readValue (field.value(), depth, value))
                    return false;

                // The set's own check of a key given before keeps the earlier value when the two compare loosely equal
                // (0.0 and -0.0, [2] and ["2"]); the later value always wins here.
                auto& holder = holderOf (depth, key);

                if (holder == serial)
                {
                    *properties.getVarPointer (keyNames[(size_t) key]) = std::move (value);
                }
                else
                {
                    holder = serial;
                    properties.set (keyNames[(size_t) key], std::move (value));
                }
            }

            return true;
        }

        bool readArray (simdjson::ondemand::array& array, int depth, juce::var& result)
        {
            if (++arraysAndObjects > maxArraysAndObjects)
                return false;

            result = juce::Array<juce::var>();
            auto& elements = *result.getArray();

            for (auto entry : array)
            {
                simdjson::ondemand::value element;
                juce::var value;

                if (std::move (entry).get (element) != simdjson::SUCCESS || ! readValue (element, depth, value))
                    return false;

                elements.add (std::move (value));
            }

            return true;
        }

        // The number of a key, from its first character after the opening quote. Keys are numbered in the order they
        // first appear, by their text with its escapes resolved.
        bool readKey (const char* begin, int& result)
        {
            // The walk has found the closing quote already; an escape is a backslash and the character after it.
            auto* end = begin;

            while (*end != '"')
                end += *end == '\\' ? 2 : 1;

            if (end == begin)
                return false;

            std::string_view text (begin, (size_t) (end - begin));

            if (std::memchr (begin, '\\', text.size()) != nullptr)
            {
                if (! unescape (begin, end))
                    return false;

                text = unescaped;
            }

            if (text.size() > (size_t) maxKeyBytes)
                return false;

            if (const auto known = keyNumbers.find (text); known != keyNumbers.end())
            {
                result = known->second;
                return true;
            }

            if (keyNames.size() >= (size_t) maxKeys)
                return false;

            // Looked up by the identifier's own text from now on, which lives as long as the identifier.
            const juce::Identifier name (juce::String (juce::CharPointer_UTF8 (text.data()),
                                                       juce::CharPointer_UTF8 (text.data() + text.size())));
            const auto* pooled = name.getCharPointer().getAddress();
            result = (int) keyNames.size();
            keyNames.push_back (name);
            keyNumbers.emplace (std::string_view (pooled, std::strlen (pooled)), result);
            return true;
        }

        // Where it is noted which object at a depth has a key: the serial of the object that has it, or of one that
        // had it. Objects at one depth are read one after another, never inside each other, so the one being read has
        // the key exactly when its own serial is noted.
        uint32_t& holderOf (int depth, int key)
        {
            if ((size_t) depth >= holders.size())
                holders.resize ((size_t) depth + 1);

            auto& atDepth = holders[(size_t) depth];

            if ((size_t) key >= atDepth.size())
                atDepth.resize (keyNames.size(), 0);

            return atDepth[(size_t) key];
        }

        // The text between a string's quotes, its escapes resolved.
        bool readText (const char* begin, const char* end, juce::String& result)
        {
            if (begin == end)
            {
                result = {};
                return true;
            }

            if (std::memchr (begin, '\\', (size_t) (end - begin)) == nullptr)
            {
                result = juce::String (juce::CharPointer_UTF8 (begin), juce::CharPointer_UTF8 (end));
                return true;
            }

            if (! unescape (begin, end))
                return false;

            result = unescaped.empty() ? juce::String()
                                       : juce::String (juce::CharPointer_UTF8 (unescaped.data()),
                                                       juce::CharPointer_UTF8 (unescaped.data() + unescaped.size()));
            return true;
        }

        static int hexValue (char c) noexcept
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        }

        static bool readHex4 (const char*& p, const char* end, uint32_t& result) noexcept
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

        void appendUTF8 (uint32_t character)
        {
            char bytes[4];
            const auto size = juce::CharPointer_UTF8::getBytesRequiredFor ((juce::juce_wchar) character);
            juce::CharPointer_UTF8 (bytes).write ((juce::juce_wchar) character);
            unescaped.append (bytes, size);
        }

        bool unescape (const char* p, const char* end)
        {
            unescaped.clear();

            while (p < end)
            {
                const auto* run = p;
                p = static_cast<const char*> (std::memchr (p, '\\', (size_t) (end - p)));

                if (p == nullptr)
                {
                    unescaped.append (run, end);
                    return true;
                }

                unescaped.append (run, p);

                if (++p == end)
                    return false;

                switch (const auto c = *p++)
                {
                    case '"': case '\\': case '/':  unescaped += c; break;
                    case 'b':   unescaped += '\b'; break;
                    case 'f':   unescaped += '\f'; break;
                    case 'n':   unescaped += '\n'; break;
                    case 'r':   unescaped += '\r'; break;
                    case 't':   unescaped += '\t'; break;

                    case 'u':
                    {
                        uint32_t unit = 0;

                        if (! readHex4 (p, end, unit) || unit == 0)
                            return false;

                        auto character = unit;

                        if (unit >= 0xd800 && unit <= 0xdfff)
                        {
                            character = 0xfffd;     // a half of a pair on its own stands for nothing

                            if (unit <= 0xdbff && end - p >= 6 && p[0] == '\\' && p[1] == 'u')
                            {
                                auto* low = p + 2;
                                uint32_t second = 0;

                                if (readHex4 (low, end, second) && second >= 0xdc00 && second <= 0xdfff)
                                {
                                    character = 0x10000 + ((unit - 0xd800) << 10) + (second - 0xdc00);
                                    p = low;
                                }
                            }
                        }

                        appendUTF8 (character);
                        break;
                    }

                    default:
                        return false;
                }
            }

            return true;
        }

        static bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }

        bool readNumber (simdjson::ondemand::value& value, juce::var& result)
        {
            const auto token = value.raw_json_token();
            const auto* p = token.data();
            auto* end = p + token.size();

            while (end > p && isJsonSpace (end[-1]))
                --end;

            if (end - p > maxNumberLength)
                return false;

            const bool negative = p < end && *p == '-';

            if (negative)
                ++p;

            if (p == end || ! isDigit (*p))
                return false;

            uint64_t magnitude = 0;
            bool beyondInt64 = false;   // matters only to an integer: a fraction or an exponent makes it a double
            int mantissaDigits = 0;     // from the first one that is not a zero

            if (*p == '0')
            {
                ++p;
            }
            else
            {
                constexpr auto largest = (uint64_t) std::numeric_limits<int64_t>::max();

                for (; p < end && isDigit (*p); ++p, ++mantissaDigits)
                {
                    const auto digit = (uint64_t) (*p - '0');

                    if (beyondInt64 || magnitude > (largest - digit) / 10)
                        beyondInt64 = true;
                    else
                        magnitude = magnitude * 10 + digit;
                }
            }

            bool integral = true;

            if (p < end && *p == '.')
            {
                integral = false;

                if (++p == end || ! isDigit (*p))
                    return false;

                for (; p < end && isDigit (*p); ++p)
                    if (*p != '0' || mantissaDigits > 0)
                        ++mantissaDigits;
            }

            if (p < end && (*p == 'e' || *p == 'E'))
            {
                integral = false;
                ++p;

                if (p < end && (*p == '+' || *p == '-'))
                    ++p;

                if (p == end || ! isDigit (*p))
                    return false;

                int exponentDigits = 0;

                for (; p < end && isDigit (*p); ++p)
                    if ((*p != '0' || exponentDigits > 0) && ++exponentDigits > maxExponentDigits)
                        return false;
            }

            if (p != end)
                return false;

            if (integral)
            {
                // Taken as simdjson reads it too, so that the walk goes on after it.
                int64_t signedValue = 0;

                if (beyondInt64 || value.get_int64().get (signedValue) != simdjson::SUCCESS)
                    return false;

                result = (magnitude >> 31) != 0 ? juce::var ((juce::int64) signedValue) : juce::var ((int) signedValue);
                return true;
            }

            double number = 0.0;

            // simdjson's fast reading of a double is exact only for at most 19 digits (beyond them this version can
            // lose digits), and it refuses a value beyond the range of doubles; strtod reads those, an infinity for
            // the latter. A number simdjson has not taken is stepped over by the walk.
            if (mantissaDigits > 19 || value.get_double().get (number) != simdjson::SUCCESS)
            {
                char copy[maxNumberLength + 1];
                std::memcpy (copy, token.data(), (size_t) (end - token.data()));
                copy[end - token.data()] = 0;
                number = numberInCLocale (copy);
            }

            result = number;
            return true;
        }

        std::string unescaped;
        std::vector<juce::Identifier> keyNames;                             // by the key's number
        std::unordered_map<std::string_view, int, KeyHash> keyNumbers;      // by the text of the key's identifier
        std::vector<std::vector<uint32_t>> holders;                         // by depth, then by the key's number
        uint32_t objectSerial = 0;
        int valueCount = 1;     // the document itself
        int arraysAndObjects = 0;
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
        return numberInCLocale (text.toRawUTF8());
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
DocumentBytes::~DocumentBytes()
{
    reset();
}

bool DocumentBytes::allocate (size_t numBytes)
{
    reset();
    const auto total = numBytes + padding;

    // Most of the time it takes to read a large file goes into the first touches of fresh memory, one page fault per
    // page. A large document gets a mapping of its own, asked for in huge pages and made present in one go (Linux
    // 5.14 and later; before it, or without huge pages, pages come as they are first touched, as on the heap).
    if (total >= largeDocumentBytes)
    {
        auto* mapped = mmap (nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

        if (mapped == MAP_FAILED)
            return false;

        madvise (mapped, total, MADV_HUGEPAGE);
       #ifdef MADV_POPULATE_WRITE
        madvise (mapped, total, MADV_POPULATE_WRITE);
       #endif

        data = static_cast<char*> (mapped);
        mappedBytes = total;
    }
    else
    {
        data = static_cast<char*> (std::malloc (total));

        if (data == nullptr)
            return false;
    }

    std::memset (data + numBytes, 0, padding);
    size = numBytes;
    return true;
}

void DocumentBytes::reset() noexcept
{
    if (mappedBytes > 0)
        munmap (data, mappedBytes);
    else
        std::free (data);

    data = nullptr;
    size = 0;
    mappedBytes = 0;
}

//======================================================================================================================
juce::var parseDocument (const DocumentBytes& bytes)
{
    static_assert (DocumentBytes::padding >= simdjson::SIMDJSON_PADDING);

    if (bytes.getData() == nullptr || bytes.getSize() > (size_t) maxDocumentBytes)
        return {};

    return DocumentReader().read (bytes.getData(), bytes.getSize(), bytes.getSize() + DocumentBytes::padding);
}

juce::var parseDocument (const void* data, size_t numBytes)
{
    DocumentBytes bytes;

    if (data == nullptr || numBytes > (size_t) maxDocumentBytes || ! bytes.allocate (numBytes))
        return {};

    std::memcpy (bytes.getData(), data, numBytes);
    return parseDocument (bytes);
}

bool readDocumentFile (const juce::File& file, DocumentBytes& result)
{
    result.reset();

    // Opened without waiting (a pipe with no writer would block the open itself) and then judged by what was opened,
    // so that nothing can be swapped in between the check and the read.
    const auto fd = open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
        return false;

    struct stat info {};
    bool ok = fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_size <= maxDocumentBytes
           && result.allocate ((size_t) info.st_size);

    if (ok)
    {
        // One byte more than the file had is asked for (into the room after it), so that a file still growing is
        // noticed and refused.
        const auto expected = (size_t) info.st_size;
        size_t got = 0;

        while (got < expected + 1)
        {
            const auto n = read (fd, result.getData() + got, expected + 1 - got);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
                break;

            got += (size_t) n;
        }

        ok = got == expected;

        if (! ok)
            result.reset();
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
