/*
 * Turns a load's outcome into one text and a flag that is false only for success without messages.
 */
#include "LoadReport.h"

namespace mornaly
{

LoadReport describeLoadResult (const juce::String& title, bool ok, const juce::StringArray& messages)
{
    if (ok && messages.isEmpty())
        return { title, false };

    if (ok)
    {
        const auto count = messages.size();
        return { title + ", cu " + juce::String (count) + (count == 1 ? " avertisment: " : " avertismente: ")
                     + messages.joinIntoString (noticeSeparator),
                 true };
    }

    // A failure shows only its first message, without the title; any later ones are dropped.
    return { messages.isEmpty() ? juce::String ("Incarcarea a esuat.") : messages[0], true };
}

} // namespace mornaly
