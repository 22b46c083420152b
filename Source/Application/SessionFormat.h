#pragma once

#include <juce_core/juce_core.h>

#include "AudioEngine/ChannelKind.h"
#include "AudioEngine/InputSource.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

/*  The reading side of the session document, and the one rule that writing shares with it (the gain in decibels).
    Everything here turns bytes and `var` values into plain settings with the document's defaults and limits; nothing
    touches the console. It depends on juce_core and simdjson alone, so that the fuzz target can build it without the
    rest of JUCE.

    Any thread; no state.
*/
namespace mornaly::sessionFormat
{

inline constexpr const char* appName = "Mornaly";
inline constexpr const char* sessionType = "session";

/** The deepest nesting of arrays and objects that the reader accepts. Our own documents nest six levels deep; the limit
    bounds the reader's recursion whatever a file holds.
*/
inline constexpr int maxNesting = 64;

/** What the reader accepts of a document's breadth: distinct keys in the whole document, members in one object (a key
    given twice counts twice), arrays and objects in all, and values of every kind in all (arrays and objects among
    them). Our own documents use about fifty distinct keys, objects of at most thirteen members, and under 35,000
    arrays and objects and 200,000 values for a session at every limit below. Within these a document reads in time
    about proportional to its size whatever it holds (an object finds a key among its members one by one, so a wide
    object costs the square of its width), and the memory its values take, 16 bytes and more each however few bytes of
    text they come from (some 70 for an object), stays bounded; a document beyond them is refused as it is read.
*/
inline constexpr int maxKeys = 4096;
inline constexpr int maxMembers = 256;
inline constexpr int maxArraysAndObjects = 500000;
inline constexpr int maxValues = 2000000;

/** The longest key the reader accepts, in bytes of its text with the escapes resolved. Our own keys have at most 13
    characters. Each distinct key becomes an identifier, which the framework's global pool finds by comparing its text
    with others there character by character: thousands of long keys that share a beginning took seconds.
*/
inline constexpr int maxKeyBytes = 256;

/** The largest document the reader reads, and so the largest the writer writes: files beyond it are refused unread. */
inline constexpr juce::int64 maxDocumentBytes = (juce::int64) 256 * 1024 * 1024;

/** The most channels, sends, plug-ins and aux routes a session may hold, counted over all its channels. A console
    restores in time about proportional to these counts; documents beyond them are refused before anything changes.
*/
inline constexpr int maxChannels = 1024;
inline constexpr int maxSends = 8192;
inline constexpr int maxPlugins = 4096;
inline constexpr int maxAuxRoutes = 8192;

//======================================================================================================================
// Parsing.

/** A document's bytes followed by zeroed room that the parser may read ahead into, so that a document read from a
    file is parsed where it was read, without a copy.
*/
class DocumentBytes
{
public:
    /** The zeroed bytes that follow the document. */
    static constexpr size_t padding = 64;

    DocumentBytes() = default;
    ~DocumentBytes();

    /** Room for numBytes (left unfilled) and the zeroed bytes after them. False, with nothing held, when the memory
        cannot be had.
    */
    bool allocate (size_t numBytes);
    void reset() noexcept;

    char* getData() noexcept                { return data; }
    const char* getData() const noexcept    { return data; }
    size_t getSize() const noexcept         { return size; }

private:
    char* data = nullptr;
    size_t size = 0;
    size_t mappedBytes = 0;     // 0 when the bytes come from the heap

    JUCE_DECLARE_NON_COPYABLE (DocumentBytes)
};

/** Parses a document: strict JSON (RFC 8259) in UTF-8, an optional byte-order mark, an object or an array at the top,
    arrays and objects nested at most maxNesting deep and within the budgets above, keys that are not empty and have at
    most maxKeyBytes, integers (numbers without a fraction or an exponent) of at most 2^63 - 1 either way, exponents of
    at most nine significant digits. Anything else gives a void var. Objects keep their keys in the order of the text; a
    key given twice in one object keeps its first place and takes its last value, whatever the two values are. Escaped
    surrogate pairs are read as the one character they encode and a half of a pair on its own as U+FFFD; an escaped NUL
    is refused. Numbers beyond the range of doubles read as infinities.
*/
juce::var parseDocument (const DocumentBytes& bytes);

/** The same for bytes without the room after them: they are copied first. */
juce::var parseDocument (const void* data, size_t numBytes);

/** Reads a whole document file: only a regular file (a link to one included) of at most maxDocumentBytes, checked
    before anything is read; false, with nothing held, for anything else. Never waits for a pipe or a device.
*/
bool readDocumentFile (const juce::File& file, DocumentBytes& result);

/** An object whose "app" is "Mornaly", whose "type" is `type` and whose "channels" is an array. */
bool isDocumentOfType (const juce::var& document, const char* type);

/** Empty when a session's channels hold no more channels, sends, plug-ins and aux routes than the limits above;
    otherwise what is over its limit, as words for a message: "prea multe canale (1025, cel mult 1024)".
*/
juce::String checkCounts (const juce::var& document);

//======================================================================================================================
// Writing.

/** Writes a document as session files hold it: the framework's JSON writer with its default layout, lines ending in
    "\n", and only escapes that parseDocument reads back (the framework writes U+0007 as "\a", which JSON has not;
    it becomes "\u0007"). Returns the number of bytes written.
*/
juce::int64 writeDocument (const juce::var& document, juce::OutputStream& out);

/** The number of bytes writeDocument would write, without keeping them. */
juce::int64 documentSize (const juce::var& document);

//======================================================================================================================
// Values. A missing key (or null) reads as the default given; other types are converted as the framework's `var`
// does, without its overflows: numbers beyond the int range saturate, texts give their leading number or 0.

double readNumber (const juce::var& value, double ifMissing);
int readInt (const juce::var& value, int ifMissing);
bool readBool (const juce::var& value, bool ifMissing);
juce::String readText (const juce::var& value);

/** The elements of an array; anything else has none. */
const juce::Array<juce::var>& readArray (const juce::var& value);

/** A linear gain as it is stored: decibels, -100 for silence (also for every gain up to 0.00001). */
float gainToDb (float gain) noexcept;

/** A stored gain back to linear: at most +6 dB; -100 dB, anything below and anything that is not a number is 0. */
float gainFromDb (const juce::var& storedDb);

//======================================================================================================================
// The document's parts, read with their defaults and limits.

struct TransportSettings
{
    double tempo = 120.0;
    int numerator = 4;
    int denominator = 4;
    bool metronome = false;
    float metronomeGain = 0.5f;
    int countInBars = 0;
    bool punchEnabled = false;
    double punchIn = 0.0;
    double punchOut = 16.0;
};

TransportSettings readTransport (const juce::var& transport);

/** 1 (FLAC) for exactly "flac", else 0 (WAV). */
int readRecorderFormat (const juce::var& recorder);

ChannelKind readKind (const juce::var& kind);

/** The input a channel object asks for; none when its type is neither "hardware" nor "loopback". */
std::optional<InputSource> readInput (const juce::var& input);

struct OutputSettings
{
    enum Type { hardware, none, toChannel };

    Type type = toChannel;
    int first = 0;
    int channel = 0;    // an id of the file
};

OutputSettings readOutput (const juce::var& output);

struct ChannelMidiSettings
{
    bool enabled = false;
    int midiChannel = 0;
    int source = 0;     // an id of the file
    bool toDevices = false;
};

ChannelMidiSettings readChannelMidi (const juce::var& midi);

struct SendSettings
{
    int target = 0;     // an id of the file
    float gain = 1.0f;
    bool enabled = true;
};

SendSettings readSend (const juce::var& send);

struct InsertSettings
{
    juce::String name;
    juce::String description;
    juce::String state;
    bool bypassed = false;
    int sidechain = 0;                              // an id of the file
    std::vector<std::pair<int, int>> auxRoutes;     // aux output index, target id of the file
};

InsertSettings readInsert (const juce::var& insert);

struct BindingSettings
{
    bool isController = false;
    int midiChannel = 0;
    int number = 0;
    int target = 0;
    int channel = 0;    // an id of the file; 0 for the transport's targets
};

/** None when the target is outside 0 to 8. */
std::optional<BindingSettings> readBinding (const juce::var& binding);

/** The description's XML element; none unless the text is what a description is written as: an optional XML
    declaration and one element with attributes and no content.
*/
std::unique_ptr<juce::XmlElement> parseDescription (const juce::String& text);

/** Decodes a state written by MemoryBlock::toBase64Encoding: the byte count, a dot and exactly as many characters of
    the framework's alphabet as that count needs. False for anything else, including a count that the characters
    cannot fill.
*/
bool decodeState (const juce::String& text, juce::MemoryBlock& result);

} // namespace mornaly::sessionFormat
