#pragma once

#include <string>

/*  Ending whatever a test process leaves behind. A plug-in or JUCE may fork a copy of the test program that never gets
    to exec (JUCE's X11 code starts gsettings from a plug-in's thread and builds the argument list after fork, which
    under the sanitizers' allocator can deadlock in the child); the copy would outlive the test, parentless and busy.
*/
namespace mornaly::test
{

/** Kills every descendant of this process that still exists (children, and theirs) and reaps its children. Returns a
    line per process ended ("pid command line"); empty when there was none.
*/
std::string endDescendantProcesses();

/** A file under /proc read to its end (they report a size of 0). A process may end while it is read, so a failed read
    gives what was read so far.
*/
std::string readProcFile (const std::string& path);

} // namespace mornaly::test
