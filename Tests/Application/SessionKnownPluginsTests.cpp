#include <gtest/gtest.h>

#include "Application/Presets.h"
#include "Support/JucePrinters.h"
#include "Support/LeftoverProcesses.h"
#include "Support/SessionConsole.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"

// A session or a channel preset names each plug-in with the file it was made from. The program creates only plug-ins
// that a scan listed, from the file the known list holds, never from a file that the document names: a received
// document may name any library, beside itself or anywhere.

namespace mornaly
{
namespace
{
    namespace plugins = test::plugins;
    using test::Console;

    const juce::String notFound (": plugin-ul nu a fost gasit de scanare; nu a fost incarcat.");
    const juce::String blacklisted (": plugin-ul este pe lista neagra; nu a fost incarcat.");

    std::string quoted (const juce::String& text) { return juce::JSON::toString (text).toStdString(); }

    std::string insertObject (const juce::PluginDescription& description)
    {
        return "{\"name\": " + quoted (description.name) + ", \"description\": "
             + quoted (description.createXml()->toString()) + "}";
    }

    /** The files under a folder that this process has mapped (a library loads by mapping its file). */
    juce::StringArray mappedFilesUnder (const juce::File& folder)
    {
        juce::StringArray found;
        const auto maps = juce::StringArray::fromLines (juce::String (test::readProcFile ("/proc/self/maps")));

        for (const auto& line : maps)
            if (line.contains (folder.getFullPathName() + "/"))
                found.addIfNotAlreadyThere (line.fromFirstOccurrenceOf ("/", true, false));

        return found;
    }

    /** Opens a session, or adds the channel of a channel preset, and waits for the end of its plug-ins. */
    Console::LoadResult open (Console& c, const juce::File& file)
    {
        auto result = std::make_shared<Console::LoadResult>();

        if (file.hasFileExtension ("mornalychannel"))
            presets::addChannelFromPreset (c.session, file, [result] (bool ok, const juce::StringArray& messages)
            {
                ++result->calls;
                result->ok = ok;
                result->messages = messages;
            });
        else
            result = c.start (file);

        EXPECT_TRUE (test::pumpMessagesUntil ([&] { return result->calls > 0; }, 60000)) << file.getFileName();
        return *result;
    }

    juce::StringArray pluginFiles (const Console& c, const Mixer::Channel& channel)
    {
        juce::StringArray files;

        for (const auto& insert : channel.inserts)
            files.add (c.host.findSlot (insert.slot)->insert->description.fileOrIdentifier);

        return files;
    }

    float gainOf (const PluginInsert& insert)
    {
        auto* parameter = test::findParameter (*insert.instance, "Gain");
        return parameter != nullptr ? parameter->getValue() * 2.0f : -1.0f;
    }
}

TEST (SessionKnownPlugins, ADocumentNamingACopyOfAnInstalledPluginInAFolderOfItsOwnNeverLoadsTheCopy)
{
    // A received session and channel preset, each naming a copy of an installed plug-in that lies beside them: the
    // copy has the installed plug-in's name and identity, and a file that no scan examined.
    const auto received = test::sessionsFolder().getChildFile ("received");
    const auto copy = received.getChildFile ("plugins").getChildFile (juce::String (plugins::gain) + ".vst3");
    ASSERT_TRUE (test::testPluginBundle (plugins::gain).copyDirectoryTo (copy));
    ASSERT_TRUE (copy.getChildFile ("Contents/x86_64-linux").getChildFile (juce::String (plugins::gain) + ".so")
                     .existsAsFile());

    const auto installed = test::describePlugin (test::testPluginBundle (plugins::gain));
    auto named = installed;
    named.fileOrIdentifier = copy.getFullPathName();

    const auto session = received.getChildFile ("Primita.mornaly");
    ASSERT_TRUE (session.replaceWithText (R"({"app": "Mornaly", "type": "session", "channels": [{"id": 1, "name": "A",
        "output": {"type": "none"}, "inserts": [)" + insertObject (named) + "]}]}"));
    const auto preset = received.getChildFile ("Primit.mornalychannel");
    ASSERT_TRUE (preset.replaceWithText (R"({"app": "Mornaly", "type": "channel", "channel": {"name": "A", "inserts": [)"
                                         + insertObject (named) + "]}}"));

    struct Case
    {
        const char* what;
        bool installedListed;
        juce::StringArray blacklist;
        juce::String message;           // none: the plug-in comes back, made from the installed file
    };

    const Case cases[] {
        { "no scan listed it",                  false, {},                                plugins::gain + notFound },
        { "the copy is blacklisted",            false, { copy.getFullPathName() },        plugins::gain + blacklisted },
        { "the installed one is blacklisted",   true,  { installed.fileOrIdentifier },    plugins::gain + blacklisted },
        { "the installed one is listed",        true,  {},                                {} },
    };

    for (const auto& document : { session, preset })
    {
        for (const auto& k : cases)
        {
            SCOPED_TRACE (document.getFileName() + ", " + k.what);

            // The list that the scans of earlier starts saved, read as the console starts.
            juce::Array<juce::PluginDescription> listed;

            if (k.installedListed)
                listed.add (installed);

            test::writeScannedPluginList (AudioEngine::getAppDataFolder(), listed, k.blacklist);
            Console c;

            const auto result = open (c, document);
            EXPECT_TRUE (result.ok);
            EXPECT_EQ (result.messages, k.message.isEmpty() ? juce::StringArray() : juce::StringArray (k.message));

            const auto* channel = c.named ("A");
            ASSERT_NE (channel, nullptr);
            EXPECT_EQ (pluginFiles (c, *channel), k.message.isEmpty() ? juce::StringArray (installed.fileOrIdentifier)
                                                                      : juce::StringArray());
            EXPECT_EQ (mappedFilesUnder (received), juce::StringArray());
        }
    }
}

TEST (SessionKnownPlugins, ASessionThisProgramWroteComesBackFromWhereTheScanFoundItsPluginsUnlessBlacklisted)
{
    // Installed in a folder, where a scan found it, and inserted, edited and saved from there.
    const auto first = test::makePluginFolder ({ plugins::gain });
    const auto bundleIn = [] (const juce::File& folder)
    {
        return folder.getChildFile (juce::String (plugins::gain) + ".vst3");
    };

    const auto there = test::describePlugin (bundleIn (first));
    const auto file = test::sessionsFolder().getChildFile ("Salvata.mornaly");

    {
        Console original;
        test::listAsScanned (original.manager, { there });
        const auto voice = original.mixer.addChannel (ChannelKind::Input, "Voce");
        SlotId slot;
        original.host.insertPlugin (voice, there, -1, [&slot] (SlotId s, const juce::String&) { slot = s; });
        ASSERT_TRUE (test::pumpMessagesUntil ([&] { return ! slot.isNone(); }, 30000));
        test::setTestPluginGain (*original.host.findSlot (slot)->insert->instance, 0.25f);
        original.harness.render (256);
        ASSERT_TRUE (Session::writeJson (file, original.session.captureSession()));
    }

    // Also installed in a second folder, which a later scan found.
    const auto second = test::makePluginFolder ({ plugins::gain });
    const auto elsewhere = test::describePlugin (bundleIn (second));

    struct Case
    {
        const char* what;
        juce::Array<juce::PluginDescription> listed;
        juce::StringArray blacklist;
        bool removeFirst;                // the plug-in left the first folder first
        juce::String comesFrom;          // none: left out, with the blacklist's message
    };

    const Case cases[] {
        { "where it was saved from",                    { there },              {},     false,
          there.fileOrIdentifier },
        { "in both folders: the file the session names", { elsewhere, there },  {},     false,
          there.fileOrIdentifier },
        { "blacklisted since",                          { there },              { there.fileOrIdentifier }, false, {} },
        { "blacklisted there, listed elsewhere too",    { there, elsewhere },   { there.fileOrIdentifier }, false,
          elsewhere.fileOrIdentifier },
        { "moved to the second folder since",           { elsewhere },          {},     true,
          elsewhere.fileOrIdentifier },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);

        if (k.removeFirst)
        {
            ASSERT_TRUE (bundleIn (first).deleteFile());
        }

        test::writeScannedPluginList (AudioEngine::getAppDataFolder(), k.listed, k.blacklist);
        Console restored;
        const auto result = open (restored, file);
        EXPECT_TRUE (result.ok);

        const auto* voice = restored.named ("Voce");
        ASSERT_NE (voice, nullptr);

        if (k.comesFrom.isEmpty())
        {
            EXPECT_EQ (result.messages, juce::StringArray (plugins::gain + blacklisted));
            EXPECT_TRUE (voice->inserts.empty());
            continue;
        }

        EXPECT_EQ (result.messages, juce::StringArray());
        EXPECT_EQ (pluginFiles (restored, *voice), juce::StringArray (k.comesFrom));

        if (! voice->inserts.empty())
        {
            EXPECT_NEAR (gainOf (*restored.host.findSlot (voice->inserts[0].slot)->insert), 0.25f, 1.0e-6f);
        }
    }
}

TEST (SessionKnownPlugins, AFileBlacklistedSinceItWasListedStaysOutAfterTheBlacklistIsClearedUntilAScanListsIt)
{
    // Listed by an earlier scan; then the program went down while a scan examined it, and the crash guard still names
    // it: the start blacklists it.
    const auto folder = test::makePluginFolder ({ plugins::gain });
    const auto listed = test::describePlugin (folder.getChildFile (juce::String (plugins::gain) + ".vst3"));
    test::writeScannedPluginList (AudioEngine::getAppDataFolder(), { listed });
    ASSERT_TRUE (AudioEngine::getAppDataFolder().getChildFile (PluginManager::crashGuardFileName)
                     .replaceWithText (listed.fileOrIdentifier, true, true));
    ASSERT_TRUE (AudioEngine::getAppDataFolder().getChildFile (PluginManager::foldersFileName)
                     .replaceWithText (folder.getFullPathName()));

    const auto session = test::writeText ("Salvata.mornaly", R"({"app": "Mornaly", "type": "session", "channels": [
        {"id": 1, "name": "A", "output": {"type": "none"}, "inserts": [)" + insertObject (listed) + "]}]}");

    Console c;
    ASSERT_EQ (c.manager.getBlacklistedFiles(), juce::StringArray (listed.fileOrIdentifier));
    c.manager.clearBlacklist();

    const auto openedAfterClearing = open (c, session);
    EXPECT_EQ (openedAfterClearing.messages, juce::StringArray (plugins::gain + notFound));
    ASSERT_NE (c.named ("A"), nullptr);
    EXPECT_EQ (pluginFiles (c, *c.named ("A")), juce::StringArray());

    c.manager.getScanner().setWorkerExecutable (test::appExecutable());
    c.manager.getScanner().setLimits ({ 120000, test::startingAWorkerMs, 50 });
    c.manager.startScan (false);
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return ! c.manager.getStatus().scanning; }, 240000));
    EXPECT_EQ (c.manager.getStatus().failures, 0);

    const auto openedAfterTheScan = open (c, session);
    EXPECT_EQ (openedAfterTheScan.messages, juce::StringArray());
    ASSERT_NE (c.named ("A"), nullptr);
    EXPECT_EQ (pluginFiles (c, *c.named ("A")), juce::StringArray (listed.fileOrIdentifier));
}

} // namespace mornaly
