#include <gtest/gtest.h>

#include "Application/FileChoice.h"
#include "Support/JucePrinters.h"

namespace mornaly
{

TEST (FileChoice, TheChosenNameTakesTheExtensionAndNoOtherFileIsOverwritten)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Saves");
    folder.createDirectory();

    // Files already there: one the chooser's overwrite question covers, and ones a changed name would land on.
    for (const auto* name : { "Live.mornaly", "mix.mornaly", "Bass.mornalychannel", "Comp.mornalypreset" })
        folder.getChildFile (name).replaceWithText ("old");

    folder.getChildFile ("Folder.mornalypreset").createDirectory();

    struct Case
    {
        const char* chosen;
        const char* extension;
        const char* written;    // nullptr: refused
    };

    const Case cases[] {
        // The name already ends in the extension, in any case: used as it is, even when it exists.
        { "New.mornaly",                 ".mornaly",        "New.mornaly" },
        { "Live.mornaly",                ".mornaly",        "Live.mornaly" },
        { "LIVE.MORNALY",                ".mornaly",        "LIVE.MORNALY" },
        { "Voce.MornalyChannel",         ".mornalychannel", "Voce.MornalyChannel" },
        { "Comp.mornalypreset",          ".mornalypreset",  "Comp.mornalypreset" },

        // Another extension, or a dot in the name, is replaced from the last dot on; no dot adds the extension.
        { "Show",                        ".mornaly",        "Show.mornaly" },
        { "Show.v2",                     ".mornaly",        "Show.mornaly" },
        { "Show 1.5 final",              ".mornaly",        "Show 1.mornaly" },
        { "Show.",                       ".mornaly",        "Show.mornaly" },
        { "Voce.mornaly",                ".mornalychannel", "Voce.mornalychannel" },
        { "Voce.mornalychannel.bak",     ".mornalychannel", "Voce.mornalychannel.mornalychannel" },
        { "Reverb",                      ".mornalypreset",  "Reverb.mornalypreset" },
        { "Reverb.mornaly",              ".mornalypreset",  "Reverb.mornalypreset" },

        // ...but never onto a file or folder that nobody chose.
        { "mix.v2",                      ".mornaly",        nullptr },
        { "mix",                         ".mornaly",        nullptr },
        { "Bass.txt",                    ".mornalychannel", nullptr },
        { "Comp",                        ".mornalypreset",  nullptr },
        { "Folder.x",                    ".mornalypreset",  nullptr },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.chosen);
        const auto result = fileChoice::fileToWrite (folder.getChildFile (k.chosen), k.extension);

        if (k.written != nullptr)
        {
            EXPECT_FALSE (result.isRefused());
            EXPECT_EQ (result.file.getFullPathName(), folder.getChildFile (k.written).getFullPathName());
        }
        else
        {
            const auto existing = folder.getChildFile (juce::String (k.chosen).upToLastOccurrenceOf (".", false, false)
                                                       + k.extension);
            EXPECT_TRUE (result.isRefused());
            EXPECT_EQ (result.file.getFullPathName(), juce::String());
            EXPECT_EQ (result.refusal, "Fisierul " + existing.getFullPathName() + " exista deja; nu a fost suprascris.");
        }
    }

    // The rule only names a file: nothing was written.
    EXPECT_EQ (folder.getChildFile ("mix.mornaly").loadFileAsString(), "old");
    EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, false).size(), 5);
}

} // namespace mornaly
