#pragma once

#include <juce_core/juce_core.h>

namespace mornaly
{

/*  Shows a folder in the desktop's file manager. On Linux that is the desktop's own opener, `xdg-open`, which a bare
    machine may lack: the answer is then false and the caller tells the user. The folder's path is handed over as one
    argument, never through a shell.
*/
bool openFolderInFileManager (const juce::File& folder);

/** The opener program, searched in PATH; a non-existent file when there is none. */
juce::File findFolderOpener();

} // namespace mornaly
