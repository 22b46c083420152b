/*
 * Decides from the chosen name alone where a save goes, touching the disk only to check a
 * substituted name.
 */
#include "FileChoice.h"

namespace mornaly::fileChoice
{

FileToWrite fileToWrite (const juce::File& chosen, const juce::String& extension)
{
    const auto name = chosen.getFileName();

    if (name.endsWithIgnoreCase (extension))
        return { chosen, {} };

    // "Mix 1.5" with ".mornaly" gives "Mix 1.mornaly": whatever follows the last dot is dropped.
    const auto dot = name.lastIndexOfChar ('.');
    const auto target = chosen.getSiblingFile ((dot >= 0 ? name.substring (0, dot) : name) + extension);

    if (target.exists())
        return { {}, "Fisierul " + target.getFullPathName() + " exista deja; nu a fost suprascris." };

    return { target, {} };
}

} // namespace mornaly::fileChoice
