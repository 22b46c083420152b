#pragma once

#include <juce_core/juce_core.h>

/*  The rules that the file chooser of sessions and presets applies to the file it is given, kept apart from the
    chooser so that they can be read and tested without showing one.

    Any thread; no state.
*/
namespace mornaly::fileChoice
{

inline constexpr const char* sessionExtension = ".mornaly";
inline constexpr const char* channelPresetExtension = ".mornalychannel";
inline constexpr const char* pluginPresetExtension = ".mornalypreset";

/** The file a save writes to, or the reason it writes nothing. */
struct FileToWrite
{
    juce::File file;            // empty when refused
    juce::String refusal;       // the error notice's text when refused, else empty

    bool isRefused() const noexcept { return refusal.isNotEmpty(); }
};

/** The file that a save chosen as `chosen` writes: `chosen` itself when its name ends in `extension` (in any case);
    otherwise its sibling named as the chosen name up to its last dot (the whole name when it has none), followed by
    the extension. The chooser asked before overwriting the chosen file, but nobody asked about that sibling, so a
    sibling that already exists is refused rather than overwritten.
*/
FileToWrite fileToWrite (const juce::File& chosen, const juce::String& extension);

} // namespace mornaly::fileChoice
