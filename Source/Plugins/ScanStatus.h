#pragma once

#include <juce_core/juce_core.h>

namespace mornaly
{

/*  What the status line shows of the plug-in scan. PluginManager keeps one copy under its status lock; getStatus()
    hands out a snapshot with the counts filled in from the list and the scanner.
*/
struct ScanStatus
{
    bool scanning = false;
    float progress = 0.0f;          // part of the current format's files already done, 0 to 1
    juce::String formatName;        // "" when idle
    juce::String pluginName;        // the plug-in about to be examined, "" when idle
    int knownCount = 0;
    int blacklistedCount = 0;
    int failures = 0;
    bool workerUnavailable = false;
    int skipped = 0;                // files left unexamined for want of a worker: blacklisted or named in the crash guard

    /** The status line's note on the skipped files, "" when there are none. */
    juce::String skippedText() const
    {
        if (skipped <= 0)
            return {};

        return "   (" + juce::String (skipped) + (skipped == 1 ? " plugin suspect sarit" : " plugin-uri suspecte sarite")
             + ", fara proces de scanare)";
    }
};

} // namespace mornaly
