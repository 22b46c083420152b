/*
 * Checks what a PluginManager makes of its files in the application data folder: the plug-in list,
 * the user's folders and the crash guard. A test writes its files first and builds the manager
 * afterwards, because the list is loaded on construction. It then asks the manager, or lets it go
 * out of scope and reads what it saved. The file names are fixed and a manager saves on
 * destruction, so the table tests delete their file before each row. No scan is started, so the
 * plug-in paths need not exist.
 */
#include <gtest/gtest.h>

#include "AudioEngine/AudioEngine.h"
#include "Plugins/PluginManager.h"
#include "Support/JucePrinters.h"

namespace mornaly
{
namespace
{

juce::File appFile (const char* name)    { return AudioEngine::getAppDataFolder().getChildFile (name); }

// ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper: the
// calling test goes on.
void writeAppFile (const char* name, const juce::String& text)
{
    // The text cannot be written into a folder that does not exist; for one that exists already
    // this does nothing.
    AudioEngine::getAppDataFolder().createDirectory();
    ASSERT_TRUE (appFile (name).replaceWithText (text));
}

// Derives the whole description from the name: "A" gives the file /plugins/A.vst3 and the id 65,
// its hash code, so different letters give types that are no duplicates of each other.
juce::String pluginXml (const juce::String& name)
{
    juce::PluginDescription description;
    description.name = name;
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = "/plugins/" + name + ".vst3";
    description.uniqueId = name.hashCode();
    // The tests paste this inside a KNOWNPLUGINS root, where an XML declaration would make the
    // document malformed.
    return description.createXml()->toString (juce::XmlElement::TextFormat().withoutHeader());
}

juce::StringArray knownNames (const PluginManager& manager)
{
    juce::StringArray names;

    for (const auto& type : manager.knownList.getTypes())
        names.add (type.name);

    // Sorted with regard to case, so that comparisons do not depend on the order in which the list
    // holds its types.
    names.sort (false);
    return names;
}

TEST (PluginManager, ReadsThePluginListFile)
{
    const auto a = pluginXml ("A"), b = pluginXml ("B");

    // The rows separate what is skipped from what voids the file. An unknown child is passed over
    // and its neighbours still count, while a wrong root loses even well-formed children. A
    // blacklist entry without an id is kept as an empty string, so that row expects one entry and
    // not none.
    const struct
    {
        const char* label;
        juce::String content;               // "<missing>" for no file, "<folder>" for a folder in its place
        juce::StringArray types, blacklist;
    } cases[] = {
        { "types and blacklist",       "<KNOWNPLUGINS>" + a + b + "<BLACKLISTED id=\"/x/Bad.vst3\"/></KNOWNPLUGINS>",
                                       { "A", "B" }, { "/x/Bad.vst3" } },
        { "root in lower case",        "<knownplugins>" + a + "<blacklisted id=\"/x/Bad.vst3\"/></knownplugins>",
                                       { "A" }, { "/x/Bad.vst3" } },
        { "blacklist entry without id", "<KNOWNPLUGINS><BLACKLISTED/></KNOWNPLUGINS>", {}, { "" } },
        { "children that are no plug-in", "<KNOWNPLUGINS><NOTE/>" + a + "<PLUGINS/></KNOWNPLUGINS>", { "A" }, {} },
        { "another root",              "<PLUGINS>" + a + "<BLACKLISTED id=\"/x/Bad.vst3\"/></PLUGINS>", {}, {} },
        { "not XML",                   "KNOWNPLUGINS " + a, {}, {} },
        { "empty file",                "", {}, {} },
        { "missing file",              "<missing>", {}, {} },
        { "a folder in its place",     "<folder>", {}, {} },
    };

    for (const auto& c : cases)
    {
        // The manager of the row before saved a list when it was destroyed, so the "missing file"
        // row would find one without this. The recursive form also removes a folder standing in
        // the file's place.
        appFile (PluginManager::listFileName).deleteRecursively();

        if (c.content == "<folder>")
            appFile (PluginManager::listFileName).createDirectory();
        else if (c.content != "<missing>")
            writeAppFile (PluginManager::listFileName, c.content);

        const PluginManager manager;
        EXPECT_EQ (knownNames (manager), c.types) << c.label;
        EXPECT_EQ (manager.getBlacklistedFiles(), c.blacklist) << c.label;
    }
}

TEST (PluginManager, ReadsTheFoldersFile)
{
    // Duplicates are judged after trimming and with regard to case. In the first row the padded
    // line and the second line become the same path, of which one stays, while "my plugins" in
    // lower case is a folder of its own.
    const struct { const char* label; juce::String content; juce::StringArray folders; } cases[] = {
        { "trimmed, blank and duplicate lines",
          "  /home/u/My Plugins  \n\n/home/u/My Plugins\n/home/u/my plugins\n\t\n",
          { "/home/u/My Plugins", "/home/u/my plugins" } },
        { "Windows line ends",          "/a\r\n/b\r\n",  { "/a", "/b" } },
        { "first of duplicates stays",  "/b\n/a\n/b\n",  { "/b", "/a" } },
        { "only blanks",                " \n\n",         {} },
        { "missing file",               "<missing>",     {} },
    };

    for (const auto& c : cases)
    {
        appFile (PluginManager::foldersFileName).deleteFile();

        if (c.content != "<missing>")
            writeAppFile (PluginManager::foldersFileName, c.content);

        const PluginManager manager;
        EXPECT_EQ (manager.getUserFolders(), c.folders) << c.label;
    }
}

TEST (PluginManager, TheCrashGuardBlacklistsAtStartAndClearingForgetsIt)
{
    // Written the way the scan writes it: UTF-16 with a byte-order mark.
    AudioEngine::getAppDataFolder().createDirectory();
    appFile (PluginManager::crashGuardFileName).replaceWithText ("/plugins/Crashed.vst3", true, true);
    writeAppFile (PluginManager::listFileName,
                  "<KNOWNPLUGINS>" + pluginXml ("A") + "<BLACKLISTED id=\"/plugins/Old.vst3\"/></KNOWNPLUGINS>");

    {
        // The block ends this manager, and so its last save, before another one opens the same
        // files below.
        PluginManager manager;
        // The order is fixed: entries of the list file come first, and the file named in the crash
        // guard is appended.
        EXPECT_EQ (manager.getBlacklistedFiles(), juce::StringArray ("/plugins/Old.vst3", "/plugins/Crashed.vst3"));
        EXPECT_EQ (manager.getStatus().blacklistedCount, 2);
        EXPECT_EQ (manager.getStatus().knownCount, 1);

        manager.clearBlacklist();

        EXPECT_TRUE (manager.getBlacklistedFiles().isEmpty());
        // A guard left on disk would put the file back on the blacklist at the next start, so
        // clearing must delete it too.
        EXPECT_FALSE (appFile (PluginManager::crashGuardFileName).exists());

        // Saved at once, not only at exit.
        const auto saved = juce::parseXML (appFile (PluginManager::listFileName));
        ASSERT_NE (saved, nullptr);
        // The one child left is type A: clearing the blacklist does not touch the known types.
        EXPECT_EQ (saved->getNumChildElements(), 1);
        EXPECT_EQ (saved->getChildByName ("BLACKLISTED"), nullptr);
    }

    const PluginManager reopened;
    EXPECT_TRUE (reopened.getBlacklistedFiles().isEmpty()) << "the guard is gone, so nothing comes back";
    EXPECT_EQ (knownNames (reopened), juce::StringArray ("A"));
}

TEST (PluginManager, SavesTypesThenBlacklistInTheFrameworksTextForm)
{
    // The blacklist entry stands before the type here, so the order checked below can only come
    // from the saving and not from the input.
    writeAppFile (PluginManager::listFileName,
                  "<KNOWNPLUGINS><BLACKLISTED id=\"/plugins/Bad.vst3\"/>" + pluginXml ("A") + "</KNOWNPLUGINS>");

    {
        const PluginManager manager;   // saves when it goes
    }

    const auto text = appFile (PluginManager::listFileName).loadFileAsString();
    // Pins the exact start of the file: the declaration, Windows line ends, one blank line, then
    // the root.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<KNOWNPLUGINS>")) << text;

    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    // Fatal on failure, because the child elements are dereferenced below and would be null if
    // there were fewer.
    ASSERT_EQ (xml->getNumChildElements(), 2);
    EXPECT_EQ (xml->getChildElement (0)->getTagName(), "PLUGIN");
    EXPECT_EQ (xml->getChildElement (0)->getStringAttribute ("name"), "A");
    EXPECT_EQ (xml->getChildElement (1)->getTagName(), "BLACKLISTED");
    EXPECT_EQ (xml->getChildElement (1)->getStringAttribute ("id"), "/plugins/Bad.vst3");
}

TEST (PluginManager, ADocumentsPluginIsFoundByFormatAndIdentityAmongTheListedFilesThatAreNotBlacklisted)
{
    const auto type = [] (const juce::String& name, const juce::String& file, int uniqueId, int deprecatedUid = 0)
    {
        juce::PluginDescription description;
        description.name = name;
        description.pluginFormatName = "VST3";
        description.fileOrIdentifier = file;
        description.uniqueId = uniqueId;
        description.deprecatedUid = deprecatedUid;
        return description;
    };

    const auto xmlOf = [] (const juce::PluginDescription& description)
    {
        return description.createXml()->toString (juce::XmlElement::TextFormat().withoutHeader());
    };

    // A in two folders; B listed with both of the framework's ids; C only in a blacklisted file.
    writeAppFile (PluginManager::listFileName, "<KNOWNPLUGINS>" + xmlOf (type ("A", "/plugins/A.vst3", 11))
                  + xmlOf (type ("A", "/more/A.vst3", 11)) + xmlOf (type ("B", "/plugins/B.vst3", 22, 77))
                  + xmlOf (type ("C", "/plugins/C.vst3", 33)) + "<BLACKLISTED id=\"/plugins/C.vst3\"/>"
                  + "<BLACKLISTED id=\"/received/Crashed.vst3\"/></KNOWNPLUGINS>");
    const PluginManager manager;

    using Standing = PluginManager::KnownPlugin::Standing;
    // Same file and same id as a listed type, so only the format name can make the search fail.
    auto inAnotherFormat = type ("A", "/plugins/A.vst3", 11);
    inAnotherFormat.pluginFormatName = "AU";

    // Identity decides before the path does. Id 11 from an unlisted file is answered with either
    // listed copy of A, even when the wanted file is itself blacklisted. Id 12 is not found
    // although its path is listed, and neither is a plug-in with both ids 0. B is found by its
    // deprecated id 77 alone. The blacklist answers only when no usable listed file remains: C
    // through its identity, D through its path.
    const struct
    {
        const char* what;
        juce::PluginDescription wanted;
        Standing standing;
        // With two listed copies either is a right answer, so the test accepts any member and does
        // not fix which one is preferred.
        juce::StringArray files;        // the files the answer may come from
    } cases[] = {
        { "the listed file it names",           type ("A", "/plugins/A.vst3", 11),  Standing::known, { "/plugins/A.vst3" } },
        { "the other listed file it names",     type ("A", "/more/A.vst3", 11),     Standing::known, { "/more/A.vst3" } },
        { "a file no scan examined",            type ("A", "/received/A.vst3", 11), Standing::known,
          { "/plugins/A.vst3", "/more/A.vst3" } },
        { "a name of its own",                  type ("Mine", "/received/A.vst3", 11), Standing::known,
          { "/plugins/A.vst3", "/more/A.vst3" } },
        { "an older writer's id only",          type ("B", "/plugins/B.vst3", 0, 77), Standing::known, { "/plugins/B.vst3" } },
        { "another format",                     inAnotherFormat,                    Standing::notFound, {} },
        { "an identity no scan listed",         type ("A", "/plugins/A.vst3", 12),  Standing::notFound, {} },
        { "no identity at all",                 type ("A", "/plugins/A.vst3", 0),   Standing::notFound, {} },
        { "a type whose only file is blacklisted", type ("C", "/received/C.vst3", 33), Standing::blacklisted, {} },
        { "a blacklisted file, not listed",     type ("D", "/received/Crashed.vst3", 44), Standing::blacklisted, {} },
        { "a blacklisted file of a type listed elsewhere", type ("A", "/received/Crashed.vst3", 11), Standing::known,
          { "/plugins/A.vst3", "/more/A.vst3" } },
    };

    for (const auto& c : cases)
    {
        const auto found = manager.findKnownPlugin (c.wanted);
        EXPECT_EQ ((int) found.standing, (int) c.standing) << c.what;

        // For the other two standings only the standing is checked; their rows leave the files
        // empty.
        if (c.standing == Standing::known)
        {
            EXPECT_TRUE (c.files.contains (found.description.fileOrIdentifier)) << c.what << ": "
                                                                               << found.description.fileOrIdentifier;
            // The list's own description, not the document's: every listed type is named after its file.
            EXPECT_EQ (found.description.name,
                       juce::File (found.description.fileOrIdentifier).getFileNameWithoutExtension()) << c.what;
        }
    }
}

} // namespace
} // namespace mornaly
