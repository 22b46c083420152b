#pragma once

#include <juce_core/juce_core.h>

namespace mornaly
{

/*  How the result of a session load or a preset import reads in the bottom row: the title alone when all went well,
    the title with the warnings counted and listed when some links could not be restored, or the refusal.
*/
struct LoadReport
{
    juce::String text;
    bool isError = false;
};

LoadReport describeLoadResult (const juce::String& title, bool ok, const juce::StringArray& messages);

/** The separator between the messages of one notice. */
inline const juce::String noticeSeparator ("  |  ");

} // namespace mornaly
