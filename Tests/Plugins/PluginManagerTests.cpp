#include <gtest/gtest.h>

#include "AudioEngine/AudioEngine.h"
#include "Plugins/PluginManager.h"
#include "Support/JucePrinters.h"

namespace mornaly
{
namespace
{

juce::File appFile (const char* name)    { return AudioEngine::getAppDataFolder().getChildFile (name); }

void writeAppFile (const char* name, const juce::String& text)
{
    AudioEngine::getAppDataFolder().createDirectory();
    ASSERT_TRUE (appFile (name).replaceWithText (text));
}

juce::String pluginXml (const juce::String& name)
{
    juce::PluginDescription description;
    description.name = name;
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = "/plugins/" + name + ".vst3";
    description.uniqueId = name.hashCode();
    return description.createXml()->toString (juce::XmlElement::TextFormat().withoutHeader());
}

juce::StringArray knownNames (const PluginManager& manager)
{
    juce::StringArray names;

    for (const auto& type : manager.knownList.getTypes())
        names.add (type.name);

    names.sort (false);
    return names;
}

TEST (PluginManager, ReadsThePluginListFile)
{
    const auto a = pluginXml ("A"), b = pluginXml ("B");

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
        PluginManager manager;
        EXPECT_EQ (manager.getBlacklistedFiles(), juce::StringArray ("/plugins/Old.vst3", "/plugins/Crashed.vst3"));
        EXPECT_EQ (manager.getStatus().blacklistedCount, 2);
        EXPECT_EQ (manager.getStatus().knownCount, 1);

        manager.clearBlacklist();

        EXPECT_TRUE (manager.getBlacklistedFiles().isEmpty());
        EXPECT_FALSE (appFile (PluginManager::crashGuardFileName).exists());

        // Saved at once, not only at exit.
        const auto saved = juce::parseXML (appFile (PluginManager::listFileName));
        ASSERT_NE (saved, nullptr);
        EXPECT_EQ (saved->getNumChildElements(), 1);
        EXPECT_EQ (saved->getChildByName ("BLACKLISTED"), nullptr);
    }

    const PluginManager reopened;
    EXPECT_TRUE (reopened.getBlacklistedFiles().isEmpty()) << "the guard is gone, so nothing comes back";
    EXPECT_EQ (knownNames (reopened), juce::StringArray ("A"));
}

TEST (PluginManager, SavesTypesThenBlacklistInTheFrameworksTextForm)
{
    writeAppFile (PluginManager::listFileName,
                  "<KNOWNPLUGINS><BLACKLISTED id=\"/plugins/Bad.vst3\"/>" + pluginXml ("A") + "</KNOWNPLUGINS>");

    {
        const PluginManager manager;   // saves when it goes
    }

    const auto text = appFile (PluginManager::listFileName).loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<KNOWNPLUGINS>")) << text;

    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    ASSERT_EQ (xml->getNumChildElements(), 2);
    EXPECT_EQ (xml->getChildElement (0)->getTagName(), "PLUGIN");
    EXPECT_EQ (xml->getChildElement (0)->getStringAttribute ("name"), "A");
    EXPECT_EQ (xml->getChildElement (1)->getTagName(), "BLACKLISTED");
    EXPECT_EQ (xml->getChildElement (1)->getStringAttribute ("id"), "/plugins/Bad.vst3");
}

} // namespace
} // namespace mornaly
