#include "StartupGuard.h"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mornaly::startupGuard
{

namespace
{
    constexpr const char* keyword = "startup";

    /** The start of a small regular file, read to its end or to 4 KiB: the files in /proc report a size of 0. Never
        waits for a pipe put in the guard's place.
    */
    juce::String readSmallFile (const juce::String& path)
    {
        const auto fd = open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

        if (fd < 0)
            return {};

        struct stat info {};
        char text[4096];
        size_t got = 0;
        const bool regular = fstat (fd, &info) == 0 && S_ISREG (info.st_mode);

        while (regular && got < sizeof (text))
        {
            const auto n = read (fd, text + got, sizeof (text) - got);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
                break;

            got += (size_t) n;
        }

        close (fd);
        return juce::String::fromUTF8 (text, (int) got);
    }

    /** A running process's start time in clock ticks after boot; none for a process that has ended, a zombie too. */
    std::optional<juce::String> startTimeOf (int pid)
    {
        const auto stat = readSmallFile ("/proc/" + juce::String (pid) + "/stat");

        // The program's name, in parentheses, may hold spaces and parentheses itself: the fields follow the last ')'.
        const auto afterName = stat.lastIndexOfChar (')');

        if (afterName < 0)
            return std::nullopt;

        // trim(): a leading space would make an empty first token and shift every field by one.
        const auto fields = juce::StringArray::fromTokens (stat.substring (afterName + 1).trim(), false);

        // Field 3 of the file is the state, field 22 the start time.
        if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
            return std::nullopt;

        return fields[19];
    }

    juce::String bootId()
    {
        return readSmallFile ("/proc/sys/kernel/random/boot_id").trim();
    }

    /** "pid start-time boot-id" of this process. */
    juce::String thisProcess()
    {
        const auto pid = (int) getpid();
        return juce::String (pid) + " " + startTimeOf (pid).value_or ("0") + " " + bootId();
    }

    /** The process a guard's text names, as thisProcess() words it; empty when it names none. */
    juce::String namedProcess (const juce::String& text)
    {
        const auto words = juce::StringArray::fromTokens (text, false);

        if (words.size() != 4 || words[0] != keyword)
            return {};

        return words[1] + " " + words[2] + " " + words[3];
    }
}

Found inspect (const juce::File& guard)
{
    if (! guard.existsAsFile())
        return Found::none;

    const auto named = namedProcess (readSmallFile (guard.getFullPathName()));
    const auto words = juce::StringArray::fromTokens (named, false);

    if (words.size() != 3 || words[0].getIntValue() == (int) getpid() || words[0].getIntValue() <= 0)
        return Found::leftBehind;

    const auto startTime = startTimeOf (words[0].getIntValue());
    const bool running = startTime.has_value() && *startTime == words[1] && words[2] == bootId();
    return running ? Found::heldByOtherProcess : Found::leftBehind;
}

void write (const juce::File& guard)
{
    guard.getParentDirectory().createDirectory();
    guard.replaceWithText (juce::String (keyword) + " " + thisProcess());
}

void release (const juce::File& guard)
{
    if (guard.existsAsFile() && namedProcess (readSmallFile (guard.getFullPathName())) == thisProcess())
        guard.deleteFile();
}

} // namespace mornaly::startupGuard
