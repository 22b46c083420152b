/*
 * Text goes in through parseDocument, the resulting juce::var goes through the read functions or
 * out again through writeDocument, and tables of cases state what must come out. A refused
 * document shows as a void var, so most checks of the parser come down to isVoid. The helpers in
 * the unnamed namespace build the input texts, print parsed values so that two of them can be
 * compared exactly, and measure the CPU time and the resident memory a read takes. Those
 * measurements rely on Linux, through /proc and the per-thread form of getrusage. The tests share
 * no variables, so each can run alone or in any order.
 */
#include <gtest/gtest.h>

#include "Application/SessionFormat.h"
#include "Support/JucePrinters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/resource.h>

namespace mornaly
{
namespace
{
    namespace format = sessionFormat;

    // Passes the length along with the pointer, so that a NUL inside the text reaches the parser
    // as a byte of the document instead of ending it. The cases with a raw NUL depend on this.
    juce::var parse (const std::string& text)
    {
        return format::parseDocument (text.data(), text.size());
    }

    // A value as it arrives from a file: the one element of a parsed array.
    juce::var value (const std::string& json)
    {
        // The parser refuses a text or a number at the top level, so the value is wrapped in an
        // array and taken out again: -6 is parsed as [-6].
        const auto document = parse ("[" + json + "]");
        EXPECT_TRUE (document.isArray()) << json;
        // A refused text has already failed the check above; returning a void value then keeps the
        // caller from indexing something that is not a one-element array.
        return document.isArray() && document.size() == 1 ? document[0] : juce::var();
    }

    // Writes the opening part `depth` times, the innermost text once and the closing part `depth`
    // times: depth 2 gives [[]]. An innermost {} adds a level of its own, so a caller that passes
    // one has to ask for one level less to stay at the same depth.
    std::string nested (int depth, const std::string& open = "[", const std::string& close = "]",
                        const std::string& innermost = {})
    {
        std::string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += innermost;
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    }

    // `count` copies of an element, separated by commas, between brackets.
    std::string arrayOf (size_t count, const std::string& element)
    {
        std::string text ("[");
        // Counts a comma for every element and both brackets, so the tens of megabytes the memory
        // test asks for are put together without the text being moved as it grows.
        text.reserve (count * (element.size() + 1) + 2);

        for (size_t i = 0; i < count; ++i)
            (text += i == 0 ? "" : ",") += element;

        return text + "]";
    }

    // `count` copies of a member between braces.
    std::string objectOf (size_t count, const std::string& member)
    {
        // The separators are the same in both forms, so only the two ends are replaced: two copies
        // of "a":0 give {"a":0,"a":0}. The key is the same in every member, unlike in
        // objectOfKeys.
        auto text = arrayOf (count, member);
        text.front() = '{';
        text.back() = '}';
        return text;
    }

    // An object of `count` members "k<first>": 0, "k<first + 1>": 0 and so on.
    std::string objectOfKeys (int first, int count)
    {
        std::string text ("{");

        for (int i = 0; i < count; ++i)
            text += (i == 0 ? "\"k" : ",\"k") + std::to_string (first + i) + "\":0";

        return text + "}";
    }

    // An array of `objects` objects of `keysEach` keys each, all of them distinct: "k0" onwards.
    std::string objectsOfKeys (int objects, int keysEach)
    {
        std::string text ("[");

        // Each object starts numbering where the one before it stopped. With 100 keys each, the
        // first holds k0 to k99 and the second k100 to k199.
        for (int i = 0; i < objects; ++i)
            text += (i == 0 ? "" : ",") + objectOfKeys (i * keysEach, keysEach);

        return text + "]";
    }

    // A value with every type and every digit it has: 0 is an int, 0L an int64, 0.0 a double (-0.0 with its sign).
    std::string exactly (const juce::var& v)
    {
        if (auto* object = v.getDynamicObject())
        {
            std::string text ("{");

            // A text longer than its opening brace already holds a member, and only then is a
            // comma due. Members come out in the order the object keeps them, so comparing two
            // such texts compares the order of the keys as well.
            for (const auto& member : object->getProperties())
                text += (text.size() > 1 ? "," : "") + member.name.toString().toStdString() + ":" + exactly (member.value);

            return text + "}";
        }

        if (auto* array = v.getArray())
        {
            std::string text ("[");

            for (const auto& element : *array)
                text += (text.size() > 1 ? "," : "") + exactly (element);

            return text + "]";
        }

        if (v.isString())   return "\"" + v.toString().toStdString() + "\"";
        if (v.isBool())     return (bool) v ? "true" : "false";
        if (v.isInt())      return std::to_string ((int) v);
        if (v.isInt64())    return std::to_string ((juce::int64) v) + "L";

        if (v.isDouble())
        {
            // Seventeen significant digits tell any two doubles apart, and the longest such text,
            // like -1.2345678901234567e-300, has 24 characters.
            char text[40];
            std::snprintf (text, sizeof (text), "%.17g", (double) v);
            const std::string written (text);
            // A whole double such as 3.0 prints as "3" and would pass for an int, so it gets ".0".
            // A point, an exponent or the n of "inf" and "nan" marks the text as a double already.
            return written.find_first_of (".en") == std::string::npos ? written + ".0" : written;
        }

        // A JSON null and a void var both end here, so a caller that has to tell a refused
        // document from a null tests isVoid first.
        return "null";
    }

    // The CPU time this thread has taken, in seconds: unlike the time on the clock, a busy machine leaves it alone.
    double threadSeconds()
    {
        // Adds user and system time, since the page faults of a large document are charged to the
        // system side. The sum counts from the start of the thread, so only the difference between
        // two calls on the same thread means anything.
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return (double) (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
             + (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1.0e-6;
    }

    // Reads one figure of this process from the kernel's status text, whose memory lines look like
    // "VmRSS:  1234 kB". The unit is 1024 bytes, so that line gives 1263616. The result is -1 when
    // the file cannot be opened or has no such field, which no real size can be.
    juce::int64 statusBytes (const char* field)
    {
        std::ifstream status ("/proc/self/status");
        std::string line;

        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a test for a prefix. atoll then skips the blanks after the name and stops at the
        // unit.
        while (std::getline (status, line))
            if (line.rfind (field, 0) == 0)
                return std::atoll (line.c_str() + std::strlen (field)) * 1024;

        return -1;
    }

    // How far the process's resident memory rose above what it was when this was made: the kernel's high-water mark,
    // reset here, less the resident memory then.
    class ResidentPeak
    {
    public:
        // The mark is reset before the resident size is read, so that both start from the same
        // moment. Whatever is to be measured has to be allocated after this object is made, and
        // whatever is not has to be in memory before it.
        ResidentPeak()
        {
            if (std::FILE* refs = std::fopen ("/proc/self/clear_refs", "w"))
            {
                resetOk = std::fputs ("5", refs) >= 0;
                // The text waits in the stream's buffer until the file is closed, so a refusal by
                // the kernel may show only here. The close comes first in the expression so that
                // it happens even when the write has failed.
                resetOk = std::fclose (refs) == 0 && resetOk;
            }

            before = statusBytes ("VmRSS:");
        }

        // False when the mark could not be reset or VmRSS could not be read. A rise taken then
        // could include the peak of something that ran earlier, so a test asks this before it
        // relies on the figure.
        bool isMeasuring() const    { return resetOk && before > 0; }
        // Reads the mark anew at each call, so it belongs right after the work it measures. Memory
        // freed by then still counts, as the mark does not go down by itself.
        juce::int64 rise() const    { return statusBytes ("VmHWM:") - before; }

    private:
        // Stays false when clear_refs cannot be opened at all.
        bool resetOk = false;
        juce::int64 before = 0;
    };
}

//======================================================================================================================
TEST (SessionFormat, GainIsStoredInDecibelsWithSilenceAtMinus100AndAtMostPlus6Restored)
{
    struct WriteCase { float gain; float db; };
    // The floor is a gain of 0.00001, as 20 * log10 (0.00001) is -100. Gains at or below it,
    // negative ones and NaN are stored as -100, while 0.0000101, just above it, keeps its own
    // value of about -99.91.
    const WriteCase writes[] {
        { 1.0f, 0.0f }, { 0.0f, -100.0f }, { 0.00001f, -100.0f }, { -0.5f, -100.0f },
        { 0.5f, 20.0f * std::log10 (0.5f) }, { 2.0f, 20.0f * std::log10 (2.0f) },
        { 0.0000101f, 20.0f * std::log10 (0.0000101f) },
        { std::numeric_limits<float>::quiet_NaN(), -100.0f },
    };

    for (const auto& w : writes)
        EXPECT_FLOAT_EQ (format::gainToDb (w.gain), w.db) << "gain " << w.gain;

    struct ReadCase { const char* stored; float gain; };
    // Stored values of -100 and below give true silence instead of a gain of 0.00001, and those
    // above 6 are held to 6: 9 and 1e400, which parses as infinity, both give 10^0.3, about 1.995.
    // A text is read as the number it holds, so "-6" works like -6. "loud" holds none and counts
    // as 0 dB, and true counts as 1 dB.
    const ReadCase reads[] {
        { "0", 1.0f }, { "null", 1.0f }, { "-100", 0.0f }, { "-100.0", 0.0f }, { "-150", 0.0f },
        { "-99.99", std::pow (10.0f, 0.05f * -99.99f) }, { "-6", std::pow (10.0f, -0.3f) },
        { "6", std::pow (10.0f, 0.3f) }, { "9", std::pow (10.0f, 0.3f) }, { "1e300", std::pow (10.0f, 0.3f) },
        { "-1e300", 0.0f }, { "1e400", std::pow (10.0f, 0.3f) }, { "\"-6\"", std::pow (10.0f, -0.3f) },
        { "\"nan\"", 0.0f }, { "\"loud\"", 1.0f }, { "true", std::pow (10.0f, 0.05f) }, { "[]", 1.0f },
        { "{}", 1.0f },
    };

    // Each stored value passes through the parser first, so it has the type a file would give it
    // rather than one chosen in C++.
    for (const auto& r : reads)
        EXPECT_FLOAT_EQ (format::gainFromDb (value (r.stored)), r.gain) << "stored " << r.stored;

    // Every gain a fader can make comes back within a small fraction of a decibel.
    for (float gain = 0.0001f; gain < 2.0f; gain *= 1.37f)
        EXPECT_NEAR (format::gainFromDb ((double) format::gainToDb (gain)), gain, gain * 1.0e-5f);
}

TEST (SessionFormat, ValuesOfAnyTypeConvertWithoutOverflow)
{
    constexpr auto maxInt = std::numeric_limits<int>::max();
    constexpr auto minInt = std::numeric_limits<int>::min();

    struct Case { const char* json; double number; int integer; bool flag; };
    // Each value is read three ways. As an int it is cut toward zero, so -7.9 gives -7, and held
    // to the range of an int, so 3000000000 gives 2147483647. A text gives the number at its
    // start, 12 for "12abc"; "1e99999999999" is infinite as a number but 1 as an int. "true" and
    // "yes" count as true whatever their case and the spaces around them, although their number is
    // 0. Arrays and objects are 0 as numbers and true as flags.
    const Case cases[] {
        { "7", 7.0, 7, true },
        { "-7.9", -7.9, -7, true },
        { "0.0", 0.0, 0, false },
        { "true", 1.0, 1, true },
        { "false", 0.0, 0, false },
        { "\"12abc\"", 12.0, 12, true },
        { "\"  -3\"", -3.0, -3, true },
        { "\"true\"", 0.0, 0, true },
        { "\" Yes \"", 0.0, 0, true },
        { "\"no\"", 0.0, 0, false },
        { "\"-2147483648\"", -2147483648.0, minInt, true },
        { "\"99999999999999999999999\"", 1.0e23, maxInt, true },
        { "\"1e99999999999\"", HUGE_VAL, 1, true },
        { "9223372036854775807", 9223372036854775807.0, maxInt, true },
        { "-9223372036854775807", -9223372036854775807.0, minInt, true },
        { "3000000000", 3.0e9, maxInt, true },
        { "1e300", 1.0e300, maxInt, true },
        { "-1e300", -1.0e300, minInt, true },
        { "[1]", 0.0, 0, true },
        { "{\"a\": 1}", 0.0, 0, true },
    };

    for (const auto& c : cases)
    {
        const auto v = value (c.json);
        // The last argument is the fallback. 99 is expected nowhere in the table, so a number that
        // fell back to it by mistake would fail its case.
        EXPECT_DOUBLE_EQ (format::readNumber (v, 99.0), c.number) << c.json;
        EXPECT_EQ (format::readInt (v, 99), c.integer) << c.json;
        EXPECT_EQ (format::readBool (v, false), c.flag) << c.json;
    }

    // The fallback stands in for a value that is void or null. A text that is not a usable number
    // is still a value, and gives 0 instead of the 5.
    EXPECT_EQ (format::readInt (value ("\"nan\""), 5), 0);
    EXPECT_EQ (format::readInt (juce::var(), 5), 5);
    EXPECT_EQ (format::readInt (value ("null"), 5), 5);
    EXPECT_TRUE (format::readBool (juce::var(), true));
    EXPECT_EQ (format::readText (value ("12")), "12");
    EXPECT_EQ (format::readText (juce::var()), "");
    // Anything that is not an array reads as an empty one, so a loop over the result simply does
    // nothing.
    EXPECT_EQ (format::readArray (value ("{}")).size(), 0);
    EXPECT_EQ (format::readArray (value ("\"abc\"")).size(), 0);
    EXPECT_EQ (format::readArray (value ("[1, 2]")).size(), 2);
}

TEST (SessionFormat, TransportSettingsTakeTheirDefaultsAndLimits)
{
    struct Case
    {
        const char* json;
        format::TransportSettings expected;
    };

    // Starts from default settings and changes only what the case is about, so every field a case
    // does not name is checked against its default too.
    const auto with = [] (auto change) { format::TransportSettings s; change (s); return s; };

    // The limits are 20 to 999 for the tempo, 1 to 32 for the numerator, 0 to 2 for metronomeGain
    // and 0 to 8 for countInBars. A NaN tempo goes to the lower limit, while a NaN gain or punch
    // point takes its default. Punch points in the wrong order are swapped: 8 and 4 read as 4 and
    // 8. A punchIn of 20 on its own meets the default punchOut of 16, and the two come out as 16
    // and 20.
    const Case cases[] {
        { "{}", {} },
        { "\"not an object\"", {} },
        { "{\"tempo\": 10}", with ([] (auto& s) { s.tempo = 20.0; }) },
        { "{\"tempo\": \"nan\"}", with ([] (auto& s) { s.tempo = 20.0; }) },
        { "{\"tempo\": 1e400}", with ([] (auto& s) { s.tempo = 999.0; }) },
        { "{\"tempo\": 133.25}", with ([] (auto& s) { s.tempo = 133.25; }) },
        { "{\"tempo\": \"140\"}", with ([] (auto& s) { s.tempo = 140.0; }) },
        { "{\"numerator\": 0}", with ([] (auto& s) { s.numerator = 1; }) },
        { "{\"numerator\": -5}", with ([] (auto& s) { s.numerator = 1; }) },
        { "{\"numerator\": 7.9}", with ([] (auto& s) { s.numerator = 7; }) },
        { "{\"numerator\": 99999999999}", with ([] (auto& s) { s.numerator = 32; }) },
        { "{\"metronome\": 1, \"punchEnabled\": \"yes\"}", with ([] (auto& s) { s.metronome = s.punchEnabled = true; }) },
        { "{\"metronomeGain\": 3}", with ([] (auto& s) { s.metronomeGain = 2.0f; }) },
        { "{\"metronomeGain\": -1}", with ([] (auto& s) { s.metronomeGain = 0.0f; }) },
        { "{\"metronomeGain\": \"nan\"}", {} },
        { "{\"metronomeGain\": 0.25}", with ([] (auto& s) { s.metronomeGain = 0.25f; }) },
        { "{\"countInBars\": 9}", with ([] (auto& s) { s.countInBars = 8; }) },
        { "{\"countInBars\": -1}", with ([] (auto& s) { s.countInBars = 0; }) },
        { "{\"punchIn\": 8, \"punchOut\": 4}", with ([] (auto& s) { s.punchIn = 4.0; s.punchOut = 8.0; }) },
        { "{\"punchIn\": -8, \"punchOut\": -4}", with ([] (auto& s) { s.punchIn = 0.0; s.punchOut = 0.0; }) },
        { "{\"punchIn\": 20}", with ([] (auto& s) { s.punchIn = 16.0; s.punchOut = 20.0; }) },
        { "{\"punchIn\": \"nan\", \"punchOut\": \"nan\"}", {} },
    };

    for (const auto& c : cases)
    {
        const auto s = format::readTransport (value (c.json));
        const auto& e = c.expected;
        // The floating-point fields are compared exactly as well. Each expected value is a
        // default, a limit or the very number that was stored, so no rounding is to be allowed
        // for.
        EXPECT_EQ (s.tempo, e.tempo) << c.json;
        EXPECT_EQ (s.numerator, e.numerator) << c.json;
        EXPECT_EQ (s.denominator, e.denominator) << c.json;
        EXPECT_EQ (s.metronome, e.metronome) << c.json;
        EXPECT_EQ (s.metronomeGain, e.metronomeGain) << c.json;
        EXPECT_EQ (s.countInBars, e.countInBars) << c.json;
        EXPECT_EQ (s.punchEnabled, e.punchEnabled) << c.json;
        EXPECT_EQ (s.punchIn, e.punchIn) << c.json;
        EXPECT_EQ (s.punchOut, e.punchOut) << c.json;
    }

    // The denominator snaps down to a power of two; nothing at or below zero is a metre.
    const std::pair<int, int> denominators[] {
        { -3, 4 }, { 0, 4 }, { 1, 1 }, { 2, 2 }, { 3, 2 }, { 4, 4 }, { 7, 4 }, { 8, 8 }, { 15, 8 }, { 16, 16 },
        { 1000, 16 },
    };

    // 15 lies between 8 and 16 and reads as 8, and 1000 stops at 16, the largest. 0 and -3 both
    // read as 4.
    for (auto [stored, read] : denominators)
        EXPECT_EQ (format::readTransport (value ("{\"denominator\": " + std::to_string (stored) + "}")).denominator,
                   read) << stored;
}

TEST (SessionFormat, ChannelPartsReadTheirDefaults)
{
    // The word has to match to the letter: capitals, or an array around the word, give 0, just as
    // a recorder that is absent does.
    EXPECT_EQ (format::readRecorderFormat (value ("{\"format\": \"flac\"}")), 1);
    EXPECT_EQ (format::readRecorderFormat (value ("{\"format\": \"FLAC\"}")), 0);
    EXPECT_EQ (format::readRecorderFormat (value ("{\"format\": [\"flac\"]}")), 0);
    EXPECT_EQ (format::readRecorderFormat (juce::var()), 0);

    EXPECT_EQ (format::readKind (value ("\"bus\"")), ChannelKind::Bus);
    EXPECT_EQ (format::readKind (value ("\"group\"")), ChannelKind::Group);
    EXPECT_EQ (format::readKind (value ("\"master\"")), ChannelKind::Master);
    // Kinds are matched by case too, and a word or type that is not recognised falls back to
    // Input.
    EXPECT_EQ (format::readKind (value ("\"Bus\"")), ChannelKind::Input);
    EXPECT_EQ (format::readKind (value ("3")), ChannelKind::Input);

    EXPECT_EQ (format::readInput (value ("{\"type\": \"hardware\", \"first\": 3}")),
               (InputSource { InputSource::hardware, 3, false }));
    // A loopback source takes no notice of the position and width stored with it: 3 and false come
    // out as 0 and true. The hardware source above keeps its 3 and is not stereo unless the file
    // says so.
    EXPECT_EQ (format::readInput (value ("{\"type\": \"loopback\", \"first\": 3, \"stereo\": false}")),
               (InputSource { InputSource::loopback, 0, true }));
    // A stored "none" and no stored input at all both give an empty optional.
    EXPECT_FALSE (format::readInput (value ("{\"type\": \"none\"}")).has_value());
    EXPECT_FALSE (format::readInput (juce::var()).has_value());

    const auto output = format::readOutput (juce::var());
    EXPECT_EQ (output.type, format::OutputSettings::toChannel);
    EXPECT_EQ (output.channel, 0);
    EXPECT_EQ (format::readOutput (value ("{\"type\": \"hardware\", \"first\": 4}")).first, 4);
    EXPECT_EQ (format::readOutput (value ("{\"type\": \"none\"}")).type, format::OutputSettings::none);

    const auto send = format::readSend (value ("{\"target\": 4}"));
    EXPECT_EQ (send.target, 4);
    EXPECT_EQ (send.gain, 1.0f);
    EXPECT_TRUE (send.enabled);

    // An entry of auxRoutes that is not an object keeps its place with zeros for both numbers, so
    // 7 becomes { 0, 0 } and the route after it stays third. A missing output is 0 as well.
    const auto insert = format::readInsert (value ("{\"name\": \"Comp\", \"sidechain\": 3, \"auxRoutes\": "
                                                   "[{\"output\": 2, \"target\": 5}, 7, {\"target\": 6}]}"));
    EXPECT_EQ (insert.name, "Comp");
    EXPECT_EQ (insert.sidechain, 3);
    EXPECT_FALSE (insert.bypassed);
    EXPECT_EQ (insert.auxRoutes, (std::vector<std::pair<int, int>> { { 2, 5 }, { 0, 0 }, { 0, 6 } }));

    // A target outside the range drops the whole binding instead of being moved to the nearest
    // limit. 8, used below, is still accepted.
    EXPECT_FALSE (format::readBinding (value ("{\"target\": 9}")).has_value());
    EXPECT_FALSE (format::readBinding (value ("{\"target\": -1}")).has_value());
    const auto binding = format::readBinding (value ("{\"controller\": true, \"number\": 7, \"target\": 8}"));
    // The optional is dereferenced from here on, so the test has to stop if it is empty.
    ASSERT_TRUE (binding.has_value());
    EXPECT_TRUE (binding->isController);
    EXPECT_EQ (binding->midiChannel, 0);
    EXPECT_EQ (binding->number, 7);
    EXPECT_EQ (binding->channel, 0);
}

//======================================================================================================================
TEST (SessionFormat, OnlyStrictJsonWithinTheParsersLimitsIsParsed)
{
    struct Case { const char* name; std::string text; bool parsed; };

    // The nesting of 100,000 and more levels is there because a parser that recursed without a
    // limit would run out of stack on it. Texts that contain a NUL are given their length, 7 for
    // the one with a raw NUL, since a literal alone would end there. An exponent of 400 is
    // accepted although no double holds the result, while one beyond the range of an int refuses
    // the document.
    const Case cases[] {
        { "object", R"({"a": [1, -2.5e3, "x", true, false, null, {}]})", true },
        { "byte-order mark", "\xef\xbb\xbf{}", true },
        { "nesting at the limit", nested (format::maxNesting), true },
        { "nesting beyond the limit", nested (format::maxNesting + 1), false },
        { "deeply nested arrays", nested (200000), false },
        { "deeply nested objects", nested (100000, "{\"a\":", "}"), false },
        { "unclosed nesting", std::string (100000, '['), false },
        { "largest 64-bit integer", "[9223372036854775807, -9223372036854775807]", true },
        { "integer beyond 64 bits", "[9223372036854775808]", false },
        { "huge integer part of a fraction", "[123456789012345678901234567890.5]", true },
        { "huge exponent that still fits", "[1e400, 1e-400, 1E+000000000308]", true },
        { "exponent beyond an int", "[1e99999999999]", false },
        { "number cut short", "{\"a\":-", false },
        { "minus alone", "[-]", false },
        { "minus and space", "[- 1]", false },
        { "leading zero", "[01]", false },
        { "fraction without digits", "[1.]", false },
        { "plus sign", "[+1]", false },
        { "hexadecimal", "[0x10]", false },
        { "bare word", "[nan]", false },
        { "not JSON", "Mornaly session", false },
        { "empty", "", false },
        { "white space only", "  \n ", false },
        { "trailing text", "{} {}", false },
        { "trailing comma", "[1,]", false },
        { "single quotes", "['a']", false },
        { "unquoted key", "{a: 1}", false },
        { "empty key", "{\"\": 1}", false },
        { "raw control character", "[\"a\tb\"]", false },
        { "escaped NUL", "[\"a\\u0000b\"]", false },
        { "raw NUL", std::string ("[\"a\0b\"]", 7), false },
        { "unknown escape", "[\"\\q\"]", false },
        { "short unicode escape", "[\"\\u12\"]", false },
        { "unterminated string", "[\"abc", false },
        { "overlong UTF-8", "[\"\xc0\xaf\"]", false },
        { "UTF-8 surrogate", "[\"\xed\xa0\x80\"]", false },
        { "UTF-8 beyond U+10FFFF", "[\"\xf4\x90\x80\x80\"]", false },
        { "cut UTF-8", "[\"\xe2\x82", false },
        { "UTF-16 text", std::string ("\xff\xfe{\0}\0", 6), false },
        { "top-level string", "\"abc\"", false },
        { "top-level number", "12", false },
        { "valid UTF-8", "[\"\xc8\x99i \xe2\x82\xac \xf0\x9f\x8e\xb8\"]", true },
    };

    for (const auto& c : cases)
    {
        const auto document = parse (c.text);
        // A document that parses is an array or an object, so void can only mean that it was
        // refused. What the values are is left to the tests that follow.
        EXPECT_EQ (! document.isVoid(), c.parsed) << c.name;
    }
}

TEST (SessionFormat, TrickyInputsAreReadOrRefusedAsDecided)
{
    // What a document holds, as words: its first element, or its first key for an object.
    const auto describe = [] (const juce::var& document) -> std::string
    {
        if (document.isVoid())
            return "refused";

        // This comes before the indexing below, which is meant for arrays. The name at 0 is read
        // unasked, so a case whose object is accepted has to give it at least one member.
        if (auto* object = document.getDynamicObject())
            return "object " + object->getProperties().getName (0).toString().toStdString();

        const auto& v = document[0];

        if (v.isArray())    return "array";
        if (v.isObject())   return "object";
        if (v.isString())   return "text " + v.toString().toStdString();
        // The reader chooses the type by the value, so the two integer types get different words:
        // 2147483647 is an int and 2147483648 an int64. -2147483648 comes as an int64 too,
        // although an int could hold it.
        if (v.isInt())      return "int " + std::to_string ((int) v);
        if (v.isInt64())    return "int64 " + std::to_string ((juce::int64) v);

        if (v.isDouble())
        {
            const double d = v;
            // With 17 digits an error in the last bit of a double shows, which the case with more
            // digits than a double holds relies on.
            char text[40];
            std::snprintf (text, sizeof (text), "%.17g", d);
            return std::string ("double ") + (d == 0.0 && std::signbit (d) ? "-0" : text);
        }

        return "other";
    };

    // The expected text is UTF-8, in which the replacement character is \xef\xbf\xbd. Where a
    // letter that is also a hexadecimal digit follows it, the literal is split in two, as the
    // compiler would otherwise take the letter into the escape.
    struct Case { const char* name; std::string text; std::string read; };

    // A number without a fraction or exponent has to lie within plus or minus 2^63 - 1, or the
    // document is refused; with either it becomes a double, so 100000000000000000000e-5 gives
    // 10^15. Half of a surrogate pair is replaced, but a broken escape after it still refuses
    // everything. Each pair of an object and an array makes two levels, so maxNesting / 2 pairs
    // reach the limit, and the {} inside them goes one beyond it.
    const Case cases[] {
        { "escaped NUL in a text", R"(["a\u0000b"])", "refused" },
        { "escaped NUL in a key", R"({"a\u0000": 1})", "refused" },
        { "surrogate pair", R"(["\ud83c\udfb8"])", "text \xf0\x9f\x8e\xb8" },
        { "surrogate pair in a key", R"({"\ud83c\udfb8": 1})", "object \xf0\x9f\x8e\xb8" },
        { "lone high surrogate", R"(["a\ud83cb"])", "text a\xef\xbf\xbd" "b" },
        { "lone low surrogate", R"(["\udfb8"])", "text \xef\xbf\xbd" },
        { "high surrogate before another escape", R"(["\ud83c\u0041"])", "text \xef\xbf\xbd" "A" },
        { "high surrogate before a broken escape", R"(["\ud83c\u00zz"])", "refused" },
        { "2^31 - 1", "[2147483647]", "int 2147483647" },
        { "2^31", "[2147483648]", "int64 2147483648" },
        { "-2^31", "[-2147483648]", "int64 -2147483648" },
        { "2^63 - 1", "[9223372036854775807]", "int64 9223372036854775807" },
        { "-(2^63 - 1)", "[-9223372036854775807]", "int64 -9223372036854775807" },
        { "2^63", "[9223372036854775808]", "refused" },
        { "-2^63", "[-9223372036854775808]", "refused" },
        { "-2^63 - 1", "[-9223372036854775809]", "refused" },
        { "2^64", "[18446744073709551616]", "refused" },
        { "2^63 with a fraction", "[9223372036854775808.0]", "double 9.2233720368547758e+18" },
        { "-2^63 - 1 with a fraction", "[-9223372036854775809.5]", "double -9.2233720368547758e+18" },
        { "10^20 with an exponent", "[100000000000000000000e-5]", "double 1000000000000000" },
        { "2^64 with an exponent", "[18446744073709551616e0]", "double 1.8446744073709552e+19" },
        { "30 digits with a fraction", "[123456789012345678901234567890.5]", "double 1.2345678901234568e+29" },
        { "1e400", "[1e400]", "double inf" },
        { "-1e400", "[-1e400]", "double -inf" },
        { "1e-400", "[1e-400]", "double 0" },
        { "-0", "[-0]", "int 0" },
        { "-0.0", "[-0.0]", "double -0" },
        { "more digits than a double holds", "[0.0206003189086600318908691]", "double 0.020600318908660032" },
        { "leading zeros in the exponent", "[2.5E-000000000000000000000001]", "double 0.25" },
        { "arrays nested at the limit", nested (format::maxNesting), "array" },
        { "arrays nested one deeper", nested (format::maxNesting + 1), "refused" },
        { "objects nested at the limit", nested (format::maxNesting - 1, "{\"a\":", "}", "{}"), "object a" },
        { "objects nested one deeper", nested (format::maxNesting, "{\"a\":", "}", "{}"), "refused" },
        { "arrays and objects nested at the limit", nested (format::maxNesting / 2, "{\"a\":[", "]}"), "object a" },
        { "arrays and objects nested one deeper", nested (format::maxNesting / 2, "{\"a\":[", "]}", "{}"), "refused" },
        { "invalid UTF-8 in a key", "{\"a\xc3\": 1}", "refused" },
        { "invalid UTF-8 in a text", "[\"a\xff\"]", "refused" },
        { "UTF-8 cut by the closing quote", "[\"\xe2\x82\"]", "refused" },
        { "byte-order mark", "\xef\xbb\xbf[1]", "int 1" },
        { "byte-order mark twice", "\xef\xbb\xbf\xef\xbb\xbf[1]", "refused" },
        { "byte-order mark alone", "\xef\xbb\xbf", "refused" },
        { "white space after the document", "[1] \n\t\r", "int 1" },
        { "a second document after it", "[1][2]", "refused" },
        { "a closing bracket after it", "[1]]", "refused" },
        { "a word after it", "{\"a\": 1} x", "refused" },
        { "a NUL after it", std::string ("[1]\0", 4), "refused" },
        { "a text followed by a colon in an object", R"({"a": "b": 1})", "refused" },
        { "a text followed by a colon in an array", R"(["a": 1])", "refused" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (describe (parse (c.text)), c.read) << c.name;
}

TEST (SessionFormat, ObjectsKeepTheirKeysInTheOrderOfTheText)
{
    // The keys are out of alphabetical order, so a reader that sorted them would be noticed.
    const auto document = parse (R"({"z": 1, "a": {"y": 2, "b": 3}, "m": 4, "a": 5})");
    ASSERT_TRUE (document.isObject());

    // A key given twice keeps its first place and takes its last value.
    const auto& properties = document.getDynamicObject()->getProperties();
    // Four members are written but a is given twice, so three remain. The names are then read by
    // index, which needs this count to hold.
    ASSERT_EQ (properties.size(), 3);
    EXPECT_EQ (properties.getName (0).toString(), "z");
    EXPECT_EQ (properties.getName (1).toString(), "a");
    EXPECT_EQ (properties.getName (2).toString(), "m");
    // The number given last has replaced the whole inner object that a held first.
    EXPECT_EQ ((int) document["a"], 5);

    // Without a reference, auto copies the properties. The document is a temporary that goes at
    // the end of this statement, so a reference into it would be left dangling.
    const auto inner = parse (R"([{"y": 2, "b": 3}])")[0].getDynamicObject()->getProperties();
    EXPECT_EQ (inner.getName (0).toString(), "y");
    EXPECT_EQ (inner.getName (1).toString(), "b");
}

TEST (SessionFormat, AKeyGivenTwiceInAnObjectTakesItsLaterValueWhateverTheTwoAre)
{
    struct Case { const char* json; const char* read; };

    const Case cases[] {
        { R"({"a": "b", "a": "c"})", "{a:\"c\"}" },
        { R"({"a": 1, "b": 2, "a": 3})", "{a:3,b:2}" },
        { R"({"a": 0.0, "a": -0.0})", "{a:-0.0}" },
        { R"({"a": -0.0, "a": 0.0})", "{a:0.0}" },
        { R"({"a": 1e-20, "a": 0.0})", "{a:0.0}" },
        { R"({"a": 0.1, "a": 0.10000000000000002})", "{a:0.10000000000000002}" },
        { R"({"a": [2], "a": ["2"]})", "{a:[\"2\"]}" },
        { R"({"a": [1], "a": [1.0]})", "{a:[1.0]}" },
        { R"({"a": "1", "a": "1", "a": "01"})", "{a:\"01\"}" },
        { R"({"\u0061": 0.0, "a": -0.0})", "{a:-0.0}" },
        { R"({"a": {"a": 0.0, "b": {"a": 1}, "a": -0.0}, "b": {"a": 2}, "a": {"a": [2], "a": ["2"]}})",
          "{a:{a:[\"2\"]},b:{a:2}}" },
        { R"([{"a": 0.0}, {"a": -0.0}, {"b": 1, "a": [{"a": 2}, {"a": 3, "a": 4}]}])",
          "[{a:0.0},{a:-0.0},{b:1,a:[{a:2},{a:4}]}]" },
    };

    for (const auto& c : cases)
    {
        const auto document = parse (c.json);
        // exactly writes types and signs out, so results that differ only in those do not pass for
        // each other. It gives "null" for a void var, which is why a refusal is caught first.
        EXPECT_EQ (document.isVoid() ? "refused" : exactly (document), c.read) << c.json;
    }
}

TEST (SessionFormat, ADocumentWithinTheReadersBudgetsIsReadAndOneBeyondThemRefused)
{
    using format::maxArraysAndObjects, format::maxKeyBytes, format::maxKeys, format::maxMembers, format::maxValues;
    // The text below is made of whole objects of maxMembers keys. With a remainder it would stay
    // short of the budget it has to reach exactly.
    static_assert (maxKeys % maxMembers == 0);

    const auto key = [] (const std::string& name) { return "{\"" + name + "\": 0}"; };
    // Joins the copies without a separator, unlike arrayOf, because the result goes inside the
    // quotes of a single key.
    const auto repeated = [] (size_t count, const std::string& text)
    {
        std::string result;

        for (size_t i = 0; i < count; ++i)
            result += text;

        return result;
    };

    // maxKeys distinct keys in objects of maxMembers, and then one more.
    const auto keys = objectsOfKeys (maxKeys / maxMembers, maxMembers);

    struct Case { const char* name; std::string text; bool read; };

    // The array around the elements counts too, both as an array and as a value, which is why the
    // cases at those budgets hold one element less. A key given again counts as a member each
    // time, although the object would end up with a single one. The case of one key more drops the
    // closing bracket and adds an object with k<maxKeys>, the first name not used yet.
    const Case cases[] {
        { "members at the budget", objectOfKeys (0, maxMembers), true },
        { "one member more", objectOfKeys (0, maxMembers + 1), false },
        { "one key given once more than the budget", objectOf ((size_t) maxMembers + 1, "\"a\":0"), false },
        { "keys at the budget", keys, true },
        { "one key more", keys.substr (0, keys.size() - 1) + ",{\"k" + std::to_string (maxKeys) + "\":0}]", false },
        { "arrays and objects at the budget", arrayOf ((size_t) maxArraysAndObjects - 1, "{}"), true },
        { "one array more", arrayOf ((size_t) maxArraysAndObjects, "[]"), false },
        { "values at the budget", arrayOf ((size_t) maxValues - 1, "0"), true },
        { "one value more", arrayOf ((size_t) maxValues, "0"), false },
        { "a key at the length limit", key (std::string ((size_t) maxKeyBytes, 'k')), true },
        { "a key one byte longer", key (std::string ((size_t) maxKeyBytes + 1, 'k')), false },
        { "a key at the limit once its escapes are resolved", key (repeated ((size_t) maxKeyBytes, "\\u006b")), true },
        { "a key of two-byte characters one byte longer", key (repeated ((size_t) maxKeyBytes / 2, "\xc8\x99") + "k"),
          false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (! parse (c.text).isVoid(), c.read) << c.name;
}

TEST (SessionFormat, TheLargestSessionAConsoleHoldsIsWithinTheReadersBudgets)
{
    // Every channel, send, plug-in and aux route a session may hold, and a binding for every MIDI source.
    const auto object = [] (std::initializer_list<std::pair<const char*, juce::var>> members)
    {
        // A DynamicObject is reference counted and the var made below takes hold of it, so nothing
        // here deletes it.
        auto* made = new juce::DynamicObject();

        for (const auto& [name, v] : members)
            made->setProperty (name, v);

        return juce::var (made);
    };

    // The loops below share the sends and plug-ins out evenly among the channels, and the aux
    // routes among the plug-ins. With a remainder the session would hold fewer than the limits
    // allow and prove less than it claims.
    static_assert (format::maxSends % format::maxChannels == 0 && format::maxPlugins % format::maxChannels == 0
                   && format::maxAuxRoutes % format::maxPlugins == 0);

    juce::Array<juce::var> channels, bindings, outputs { "midi-out-1", "midi-out-2" };

    for (int c = 0; c < format::maxChannels; ++c)
    {
        juce::Array<juce::var> sends, inserts;

        for (int s = 0; s < format::maxSends / format::maxChannels; ++s)
            sends.add (object ({ { "target", s + 1 }, { "gainDb", -6.5 }, { "enabled", true } }));

        // The budgets checked in the test before this one concern numbers of members, keys,
        // values, arrays and objects and the length of keys. The texts of a plug-in can therefore
        // be as short as these.
        for (int p = 0; p < format::maxPlugins / format::maxChannels; ++p)
        {
            juce::Array<juce::var> routes;

            for (int r = 0; r < format::maxAuxRoutes / format::maxPlugins; ++r)
                routes.add (object ({ { "output", r }, { "target", c + 1 } }));

            inserts.add (object ({ { "name", "P" }, { "description", "<PLUGIN/>" }, { "state", "0." },
                                   { "bypassed", false }, { "sidechain", 0 }, { "auxRoutes", routes } }));
        }

        channels.add (object ({ { "id", c + 1 }, { "kind", "input" }, { "name", "C" }, { "gainDb", 0.0 },
                                { "mute", false }, { "solo", false }, { "recordArm", false }, { "limiter", true },
                                { "input", object ({ { "type", "hardware" }, { "first", 0 }, { "stereo", true } }) },
                                { "midi", object ({ { "enabled", false }, { "channel", 0 }, { "source", 0 },
                                                    { "toDevices", false } }) },
                                { "output", object ({ { "type", "channel" }, { "first", 0 }, { "channel", 1 } }) },
                                { "sends", sends }, { "inserts", inserts } }));
    }

    // The 4096 sources are two kinds times 16 channels times 128 numbers. The lowest bit of source
    // gives the kind, the next four the channel and the rest the number, so each combination
    // appears once. Source 37 is not a controller, has channel 1 + 18 % 16 = 3 and number 37 / 32
    // = 1.
    for (int source = 0; source < 2 * 16 * 128; ++source)
        bindings.add (object ({ { "controller", source % 2 == 0 }, { "midiChannel", 1 + source / 2 % 16 },
                                { "number", source / 32 }, { "target", 1 }, { "channel", 1 + source % 1024 } }));

    const auto session = object ({
        { "app", "Mornaly" }, { "type", "session" }, { "version", 1 }, { "file", "/a/b.mornaly" },
        { "transport", object ({ { "tempo", 120.0 }, { "numerator", 4 }, { "denominator", 4 }, { "metronome", false },
                                 { "metronomeGain", 0.5 }, { "countInBars", 0 }, { "punchEnabled", false },
                                 { "punchIn", 0.0 }, { "punchOut", 16.0 } }) },
        { "recorder", object ({ { "format", "wav" } }) },
        { "midi", object ({ { "clockSync", false }, { "clockOutput", true }, { "outputs", outputs },
                            { "learn", bindings } }) },
        { "link", object ({ { "enabled", false }, { "startStop", false } }) },
        { "channels", channels } });

    // The session goes through the writer, so the budgets are tried on the text a saved session
    // would have.
    juce::MemoryOutputStream out;
    format::writeDocument (session, out);
    const auto back = format::parseDocument (out.getData(), out.getDataSize());
    ASSERT_TRUE (format::isDocumentOfType (back, format::sessionType));
    // checkCounts answers with a text, and an empty one means it has nothing to object to.
    EXPECT_EQ (format::checkCounts (back), "");
}

TEST (SessionFormat, AWideObjectIsRefusedAtOnce)
{
    // Each member of an object is looked for among those before it, so 200,000 distinct keys in one object took 12 s
    // to read; the same keys over many objects become 200,000 identifiers. Refused, either takes a few hundredths of a
    // second of an optimised build, and at most a few tenths of a sanitised one on a busy machine.
    const struct { const char* name; std::string text; } cases[] {
        { "one object", objectOfKeys (0, 200000) },
        { "objects of 100 keys", objectsOfKeys (2000, 100) },
    };

    for (const auto& c : cases)
    {
        // The texts are built before the first reading and the document is destroyed after the
        // second, so only the parse itself is timed.
        const auto start = threadSeconds();
        const auto document = parse (c.text);
        const auto seconds = threadSeconds() - start;
        EXPECT_TRUE (document.isVoid()) << c.name;
        EXPECT_LT (seconds, 0.5) << c.name;
    }
}

TEST (SessionFormat, KeysChosenToShareABucketOfTheStandardHashAreReadAsFastAsAnyOthers)
{
    // The reader's table of keys once used the standard library's hash, whose seed is fixed: keys found beforehand to
    // fall in one bucket of that table at its full size made every later lookup walk a chain of thousands, and a
    // session of 21 MB took a minute to read. Such keys are found here again, and a document that uses them many times
    // must read about as fast as the same document with keys of the same length that fall where they may.
    using StandardTable = std::unordered_map<std::string_view, int>;
    constexpr auto keyCount = (size_t) format::maxKeys;
    constexpr size_t members = 64 * 1024;   // the first keyCount of them name each key once

    // Names of eight small letters, in order: "aaaaaaaa", "aaaaaaab" and so on.
    std::string name (8, 'a');

    // Works like a counter whose digits are letters: the last one goes up, and one that passes z
    // turns back to a and carries to its left, so "aaaaaaaz" is followed by "aaaaaaba".
    const auto next = [&name]
    {
        for (auto c = name.rbegin(); c != name.rend() && ++*c > 'z'; ++c)
            *c = 'a';
    };

    // Both lists are drawn from the same running name, the second going on where the first stops,
    // so they have no name in common and all their keys are eight letters long.
    std::vector<std::string> ordinary, colliding;

    for (; ordinary.size() < keyCount; next())
        ordinary.push_back (name);

    // The bucket count of such a table holding that many keys, and as many names that fall in one of its buckets.
    StandardTable table;

    // The table's keys are views into the strings of `ordinary`, so they go in only once that
    // vector has stopped growing. Strings this short usually keep their letters inside the object,
    // and a reallocation would leave the views dangling.
    for (const auto& k : ordinary)
        table.emplace (k, 0);

    const auto buckets = table.bucket_count();
    const std::hash<std::string_view> hash;
    const auto bucket = hash (ordinary.front()) % buckets;

    // If the hash spreads evenly, about one name in `buckets` qualifies, so this tries far more
    // names than it keeps. Each costs one hash and one division, and names that do not fit are not
    // stored.
    for (; colliding.size() < keyCount; next())
        if (hash (name) % buckets == bucket)
            colliding.push_back (name);

    // The reader's table filled in the same order; the keys it holds at the far end of their bucket's chain are the
    // ones a lookup took longest to find.
    StandardTable crowded;

    // The value is the key's index in `colliding`, which lets the walk along the chain below be
    // turned back into positions in the list.
    for (size_t i = 0; i < keyCount; ++i)
        crowded.emplace (colliding[i], (int) i);

    // The names were chosen for one number of buckets. With another they would spread out again,
    // and the comparison at the end would prove nothing.
    ASSERT_EQ (crowded.bucket_count(), buckets);
    ASSERT_EQ (crowded.bucket_size (bucket), keyCount);
    std::vector<size_t> chain;

    // Iterates over a single bucket, in the order in which a lookup passes its entries.
    for (auto k = crowded.begin (bucket); k != crowded.end (bucket); ++k)
        chain.push_back ((size_t) k->second);

    // Takes the last maxMembers entries, so the chain must be at least that long. The size
    // asserted above ensures it as long as maxKeys is not below maxMembers.
    const std::vector<size_t> farthest (chain.end() - format::maxMembers, chain.end());

    // Objects of maxMembers: the first ones name every key once, the rest the farthest keys over and over.
    const auto documentOf = [&farthest] (const std::vector<std::string>& keys)
    {
        std::string text ("[{");

        // Every maxMembers members the object is closed and the next one opened. The first
        // keyCount members take the key of their own index; later ones go through `farthest`,
        // whose entries are all different, so no object among those names a key twice. The
        // positions are the same for both lists, which makes the two documents equal in shape and
        // length.
        for (size_t member = 0; member < members; ++member)
            text += (member == 0 ? "\"" : member % format::maxMembers == 0 ? "},{\"" : ",\"")
                  + keys[member < keyCount ? member : farthest[member % format::maxMembers]] + "\":0";

        return text + "}]";
    };

    const auto ordinaryDocument = documentOf (ordinary);
    const auto collidingDocument = documentOf (colliding);
    double ordinarySeconds = 0.0, collidingSeconds = 0.0;

    // The best of three reads of each, in turn, so that whatever else the machine does weighs on both alike.
    for (int run = 0; run < 3; ++run)
    {
        for (auto* shape : { &ordinaryDocument, &collidingDocument })
        {
            const auto start = threadSeconds();
            const auto document = parse (*shape);
            const auto seconds = threadSeconds() - start;
            // A refused document could be over sooner than one read in full, and its time would
            // say nothing, so the test stops here.
            ASSERT_TRUE (document.isArray());
            EXPECT_EQ (document.size(), (int) members / format::maxMembers);

            // The address of the text tells which of the two results this run belongs to. The
            // first run stores its time as it is, because both results start at 0 and a minimum
            // with 0 would stay there.
            auto& best = shape == &ordinaryDocument ? ordinarySeconds : collidingSeconds;
            best = run == 0 ? seconds : std::min (best, seconds);
        }
    }

    // The limit is a ratio of two times from the same machine, so it needs no figure that depends
    // on how fast the machine is. The factor of 3 leaves room for noise, far below what chains of
    // thousands would cost.
    EXPECT_LT (collidingSeconds, 3.0 * ordinarySeconds)
        << "colliding keys " << collidingSeconds << " s, ordinary keys " << ordinarySeconds << " s";
}

TEST (SessionFormat, ValuesThatTakeFewBytesOfTextCostAFewTimesTheTextInMemory)
{
    // 32 MiB of empty objects once took 26 times the text in memory, and of zeros 16 times. Now the parser's index of
    // the text (4 bytes for each of these bytes) and the values made before a budget stops them take less than twice
    // the text more; the address sanitizer's shadow memory and the freed blocks it holds back add some.
   #if defined (__SANITIZE_ADDRESS__)
    constexpr juce::int64 timesTheText = 9;
   #elif defined (__has_feature)
    #if __has_feature (address_sanitizer)
    // GCC announces the sanitizer through the macro tested first, Clang through __has_feature. The
    // use of __has_feature is nested in a test of its own because a compiler that lacks it could
    // not evaluate the expression.
    constexpr juce::int64 timesTheText = 9;
    #else
    constexpr juce::int64 timesTheText = 7;
    #endif
   #else
    // Four times the text for the index and less than two for the values make less than six, so 7
    // leaves a margin of one more.
    constexpr juce::int64 timesTheText = 7;
   #endif

    for (const auto* element : { "{}", "0" })
    {
        // An element with its comma takes three bytes for {} and two for 0, so this gives
        // 11,184,810 objects or 16,777,216 zeros, and in both cases a text of about 32 MiB.
        const auto text = arrayOf ((32u << 20) / (std::strlen (element) + 1), element);
        format::DocumentBytes bytes;
        ASSERT_TRUE (bytes.allocate (text.size()));
        // Copying touches every page of the buffer, so the text is resident before the measurement
        // starts and counts in its base instead of in the rise.
        std::memcpy (bytes.getData(), text.data(), text.size());

        const ResidentPeak peak;
        ASSERT_TRUE (peak.isMeasuring());
        const auto document = format::parseDocument (bytes);
        // Taken at once after the parse, before the checks below can allocate anything for their
        // messages.
        const auto rise = peak.rise();

        // Both texts hold more than a budget allows, so what is bounded here is the memory spent
        // up to the refusal.
        EXPECT_TRUE (document.isVoid()) << element;
        EXPECT_LT (rise, timesTheText * (juce::int64) text.size()) << element << ": " << (rise >> 20) << " MiB";
    }
}

TEST (SessionFormat, NumbersTheWriterWritesReadBackEqual)
{
    // Doubles of every size the writer has a form for, some written with more than 18 digits after the point.
    juce::Array<juce::var> numbers { 0, -1, 2147483647, -2147483647, (juce::int64) 3000000000,
                                     (juce::int64) std::numeric_limits<juce::int64>::max(),
                                     -(juce::int64) std::numeric_limits<juce::int64>::max(),
                                     0.1, -2.5, 120.0, 1.0 / 3.0, 0.00012345678901234567, 0.000012345678901234567,
                                     0.0012345678901234567, 123456.78901234567, 1.5e300, -1.5e-300, 4.9e-324,
                                     -6.020599913279624 };

    // The list stops at -(2^63 - 1) because the reader refuses -2^63, and a document with that
    // number in it would not come back at all.
    juce::MemoryOutputStream out;
    format::writeDocument (numbers, out);
    const auto back = format::parseDocument (out.getData(), out.getDataSize());
    ASSERT_TRUE (back.isArray()) << out.toString();
    // Both sides are turned into text by the same framework writer, so one comparison covers the
    // values, their number and their order.
    EXPECT_EQ (juce::JSON::toString (back), juce::JSON::toString (numbers));
}

TEST (SessionFormat, ADocumentFileIsReadWithZeroedRoomAfterIt)
{
    // A small file and one large enough to be read into memory of its own rather than the heap's.
    for (const size_t textBytes : { (size_t) 0, (size_t) 3 << 20 })
    {
        // Adds the size of the padding text to any failure message below, which tells the two
        // passes apart.
        SCOPED_TRACE (textBytes);
        // Removes its file when it goes out of scope, so each pass has a new one.
        const juce::TemporaryFile temporary (".mornaly");
        const auto text = R"({"app": "Mornaly", "list": [1, 2, 3], "text": ")" + std::string (textBytes, 'x') + "\"}";
        ASSERT_TRUE (temporary.getFile().replaceWithData (text.data(), text.size()));

        format::DocumentBytes bytes;
        ASSERT_TRUE (format::readDocumentFile (temporary.getFile(), bytes));
        ASSERT_EQ (bytes.getSize(), text.size());
        EXPECT_EQ (std::string (bytes.getData(), bytes.getSize()), text);

        // These bytes lie beyond getSize and are not part of the text, but they belong to the
        // buffer and have to be zero, however large the file was.
        for (size_t i = 0; i < format::DocumentBytes::padding; ++i)
            ASSERT_EQ (bytes.getData()[bytes.getSize() + i], 0) << i;

        const auto document = format::parseDocument (bytes);
        EXPECT_EQ (document["list"].size(), 3);
        // The filler is plain ASCII, so the number of characters equals the number of bytes.
        EXPECT_EQ ((size_t) document["text"].toString().length(), textBytes);
    }
}

TEST (SessionFormat, EscapedSurrogatePairsBecomeOneCharacter)
{
    // The framework writes characters beyond the basic plane as two escapes and would read them back as two.
    const auto guitar = juce::String::fromUTF8 ("\xf0\x9f\x8e\xb8 Chitara");
    const auto written = juce::JSON::toString (juce::Array<juce::var> { guitar }, true).toStdString();
    // Checks the premise of the test. If the framework wrote the character in another way, the
    // read below would succeed without ever meeting a pair of escapes.
    ASSERT_NE (written.find ("\\ud83c\\udfb8"), std::string::npos) << written;

    EXPECT_EQ (parse (written)[0].toString(), guitar);
    // The hexadecimal digits of an escape may be capitals as well.
    EXPECT_EQ (parse (R"(["\uD83C\uDFB8"])")[0].toString(), juce::String::fromUTF8 ("\xf0\x9f\x8e\xb8"));

    // A half of a pair on its own becomes the replacement character; the rest of the text stays.
    EXPECT_EQ (parse (R"(["a\ud83cb", "\udfb8", "\ud83c\u0041"])")[0].toString(), juce::String::fromUTF8 ("a\xef\xbf\xbd" "b"));
    EXPECT_EQ (parse (R"(["a\ud83cb", "\udfb8", "\ud83c\u0041"])")[1].toString(), juce::String::fromUTF8 ("\xef\xbf\xbd"));
    EXPECT_EQ (parse (R"(["a\ud83cb", "\udfb8", "\ud83c\u0041"])")[2].toString(), juce::String::fromUTF8 ("\xef\xbf\xbd" "A"));
}

TEST (SessionFormat, TheWriterWritesOnlyEscapesTheReaderReadsBack)
{
    // The framework's writer has an escape of its own for U+0007, "\a", which JSON does not; a backslash followed by
    // an 'a' must stay what it is.
    juce::MemoryOutputStream bell;
    // The framework's own parser makes the document, so the writer is tried without relying on the
    // reader of this format. The text holds a bell, a backslash with an a, a backslash with a
    // bell, and a backslash at the very end, where replacing every \a in the output blindly would
    // go wrong.
    const auto document = juce::JSON::parse (R"({"t": "\u0007 \\a \\\u0007 \\"})");
    ASSERT_EQ (document["t"].toString(), juce::String ("\a \\a \\\a \\"));
    const auto bellSize = format::writeDocument (document, bell);
    // The writer returns the number of bytes it has written, which must match what arrived in the
    // stream.
    EXPECT_EQ (bellSize, (juce::int64) bell.getDataSize());
    EXPECT_EQ (bell.toString(), "{\n  \"t\": \"\\u0007 \\\\a \\\\\\u0007 \\\\\"\n}");

    // Every control character, DEL and a character beyond the basic plane, in texts and in a key.
    juce::Array<juce::var> texts;

    // Starts at 1 because a juce::String ends at a NUL, and the reader refuses an escaped one
    // anyway.
    for (juce::juce_wchar ch = 1; ch < 0x20; ++ch)
        texts.add ("<" + juce::String::charToString (ch) + ">");

    texts.add (juce::String::charToString (0x7f) + juce::String::fromUTF8 ("\xf0\x9f\x8e\xb8"));

    auto* object = new juce::DynamicObject();
    object->setProperty ("texts", texts);
    object->setProperty ("key\a", 1);
    // Takes hold of the object, which is reference counted, so it lives as long as this var does.
    const juce::var all (object);

    juce::MemoryOutputStream out;
    const auto size = format::writeDocument (all, out);
    EXPECT_EQ (size, (juce::int64) out.getDataSize());
    // The size worked out in advance has to agree with what is written, also where one character
    // becomes an escape of six.
    EXPECT_EQ (format::documentSize (all), size);
    // The carriage return among the texts must come out as an escape, and lines must end in a bare
    // line feed, so no raw one is left anywhere.
    EXPECT_FALSE (out.toString().containsChar ('\r'));

    const auto back = format::parseDocument (out.getData(), out.getDataSize());
    ASSERT_TRUE (back.isObject()) << out.toString();
    EXPECT_EQ (juce::JSON::toString (back), juce::JSON::toString (all));
}

TEST (SessionFormat, ADocumentNeedsItsAppTypeAndChannels)
{
    struct Case { const char* json; bool accepted; };

    // The order of the members and the version play no part. The app and the type have to match to
    // the letter, an array around the app's name does not count, and channels has to be a real
    // array: an object, or a text that looks like an array, is refused.
    const Case cases[] {
        { R"({"app": "Mornaly", "type": "session", "channels": []})", true },
        { R"({"channels": [], "type": "session", "app": "Mornaly", "version": 7})", true },
        { R"({"app": "mornaly", "type": "session", "channels": []})", false },
        { R"({"app": "Mornaly", "type": "channel", "channels": []})", false },
        { R"({"app": "Mornaly", "type": "session", "channels": {}})", false },
        { R"({"app": "Mornaly", "type": "session", "channels": "[]"})", false },
        { R"({"app": "Mornaly", "type": "session"})", false },
        { R"({"app": ["Mornaly"], "type": "session", "channels": []})", false },
        { R"([{"app": "Mornaly", "type": "session", "channels": []}])", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (format::isDocumentOfType (parse (c.json), format::sessionType), c.accepted) << c.json;
}

//======================================================================================================================
TEST (SessionFormat, StatesDecodeOnlyWhenTheirCountMatchesTheirCharacters)
{
    // Used for every size in turn, so each decode has to set the size of the block afresh and
    // leave nothing of the one before.
    juce::MemoryBlock block;
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    juce::Random random (7);

    // A character carries six bits and a byte eight, so three bytes fill four characters exactly.
    // The sizes from 0 to 6 meet every remainder of that division, and the larger ones follow.
    for (size_t size : { 0, 1, 2, 3, 4, 5, 6, 100, 4097 })
    {
        juce::MemoryBlock original (size);
        random.fillBitsRandomly (original.getData(), size);

        ASSERT_TRUE (format::decodeState (original.toBase64Encoding(), block)) << size;
        ASSERT_EQ (block.getSize(), size);
        // An empty block may have no data pointer at all, and memcmp must not be given a null one
        // even for zero bytes.
        EXPECT_TRUE (size == 0 || std::memcmp (block.getData(), original.getData(), size) == 0) << size;
    }

    // A state is a count of bytes, a point and the characters that hold them. Four bytes are 32
    // bits and need six characters, so five or seven are refused; two bytes need three, so two or
    // four are. The count may have no sign and no space, and one far larger than the text can hold
    // is refused too.
    const char* refused[] {
        "", "abc", ".", "-1.AAAA", "4.", "4.AAAAA", "4.AAAAAAA", "2.AA", "2.AAAA", "99999999999.A", "3.AA AA",
        "3.AA=A", "+3.AAAA", "3 .AAAA",
    };

    for (const auto* text : refused)
        EXPECT_FALSE (format::decodeState (text, block)) << text;
}

TEST (SessionFormat, DescriptionsAreReadOnlyInTheFormTheyAreWrittenIn)
{
    juce::PluginDescription description;
    // Holds the characters that XML writes as entities, and the path below adds a tab and a
    // character beyond the basic plane, so the round trip depends on every kind of escape being
    // read back.
    description.name = "Mornaly Test <&> \"quoted\" 'single'";
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = juce::String::fromUTF8 ("/home/u/.vst3/\xf0\x9f\x8e\xb8\tx.vst3");
    description.numInputChannels = 2;

    const auto text = description.createXml()->toString();
    const auto xml = format::parseDescription (text);
    ASSERT_NE (xml, nullptr) << text;

    juce::PluginDescription read;
    ASSERT_TRUE (read.loadFromXml (*xml));
    // isDuplicateOf compares what identifies a plug-in, which does not include its name, so the
    // name is compared on its own.
    EXPECT_TRUE (read.isDuplicateOf (description));
    EXPECT_EQ (read.name, description.name);
    EXPECT_EQ (read.fileOrIdentifier, description.fileOrIdentifier);

    struct Case { const char* name; std::string text; bool read; };

    // Accepted is a single PLUGIN element with quoted attributes and nothing inside but white
    // space. The declaration in front of it is optional. Numeric entities reach up to 1114111, the
    // last Unicode character, so 1114112 is refused, as are surrogates and NUL. &#00000065; is
    // refused for its length, although its value would be that of an A.
    const Case cases[] {
        { "bare element", "<PLUGIN name='a' uid=\"1\"/>", true },
        { "element with a closing tag", " <PLUGIN name=\"a\" >\r\n </PLUGIN > ", true },
        { "numeric entities", "<PLUGIN name=\"&#65;&#x1F3B8;&#1114111;\"/>", true },
        { "a child element", "<PLUGIN><A/></PLUGIN>", false },
        { "deep nesting", nested (100000, "<a>", "</a>"), false },
        { "text content", "<PLUGIN>text</PLUGIN>", false },
        { "another closing tag", "<PLUGIN></OTHER>", false },
        { "two elements", "<PLUGIN/><PLUGIN/>", false },
        { "document type", "<!DOCTYPE a [<!ENTITY e \"&e;\">]><a>&e;</a>", false },
        { "comment", "<!-- x --><PLUGIN/>", false },
        { "unterminated declaration", "<?xml version=\"1.0\"<PLUGIN/>", false },
        { "attributes without space", "<PLUGIN a=\"1\"b=\"2\"/>", false },
        { "unquoted value", "<PLUGIN a=1/>", false },
        { "unknown entity", "<PLUGIN a=\"&e;\"/>", false },
        { "NUL entity", "<PLUGIN a=\"&#0;\"/>", false },
        { "entity beyond Unicode", "<PLUGIN a=\"&#1114112;\"/>", false },
        { "surrogate entity", "<PLUGIN a=\"&#xD800;\"/>", false },
        { "long entity", "<PLUGIN a=\"&#00000065;\"/>", false },
        { "unterminated entity", "<PLUGIN a=\"&#65\"/>", false },
        { "angle bracket in a value", "<PLUGIN a=\"<\"/>", false },
        { "unterminated value", "<PLUGIN a=\"1/>", false },
        { "trailing text", "<PLUGIN/>x", false },
        { "a parser loop", "<tt><x? a=\"1\"/></tt>", false },
        { "not XML", "not XML", false },
        { "empty", "", false },
    };

    // Null stands for a refusal. The length is passed in bytes, as the text is UTF-8 and may take
    // more bytes than it has characters.
    for (const auto& c : cases)
        EXPECT_EQ (format::parseDescription (juce::String::fromUTF8 (c.text.data(), (int) c.text.size())) != nullptr,
                   c.read) << c.name;
}

} // namespace mornaly
