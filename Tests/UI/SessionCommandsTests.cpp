/*
 * Drives the save, open and preset commands of the main surface end to end, checking real files,
 * notice texts and console state. Each test queues the chooser's answers, runs a command through
 * AnsweredSurface::run, which also pumps the message loop, and then reads the outcome. Loads carry
 * on after the command returns, so tests wait for session.loading to clear before they look at the
 * result. The remembered path of the last session sits in one file in the app data folder, outside
 * the folders where the tests save.
 */
#include <gtest/gtest.h>

#include "Application/Session.h"
#include "AudioEngine/AudioEngine.h"
#include "MainSurface.h"
#include "Plugins/PluginInsert.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

namespace mornaly::test
{
namespace
{

/*  A surface whose file choosers answer from a list of prepared answers, one per question, and record the titles asked.
    An empty file is a cancelled chooser.
*/
struct AnsweredSurface : Surface
{
    // Replaces the surface's chooser with a function that holds this object's address, so an
    // AnsweredSurface must stay where it was built for as long as main can ask a question.
    AnsweredSurface()
    {
        main->answerChooser = [this] (const juce::String& title, const juce::String& extension, bool forSaving)
        {
            // One entry joins title, extension and mode, for example "Salveaza sesiunea .mornaly
            // save", so a single string comparison checks all three.
            asked.add (title + " " + extension + (forSaving ? " save" : " open"));
            // A question nobody prepared an answer for counts as cancelled, yet it is still
            // recorded in asked, where a test can notice it.
            const auto answer = answers.isEmpty() ? juce::File() : answers.getFirst();
            // Removing from an empty array does nothing in JUCE, so the unprepared case needs no
            // check of its own.
            answers.remove (0);
            return answer;
        };
    }

    // Runs a command and lets the chooser's answer (posted, as the desktop's panel would) come back.
    template <typename Command>
    void run (Command&& command, juce::Array<juce::File> answersToGive = {})
    {
        // Answers left over from an earlier run are dropped here, but asked is not cleared: the
        // counts and indexes the tests check run over the whole life of the surface.
        answers = std::move (answersToGive);
        command();
        pumpMessagesFor (50);
    }

    // The notice stays until another replaces it, so a test can show a known text first and prove
    // that a command said nothing.
    juce::String noticeText() const { return main->notice.text; }
    bool noticeIsError() const { return main->notice.isError; }

    juce::Array<juce::File> answers;
    juce::StringArray asked;
};

juce::File lastSessionMemory()
{
    return AudioEngine::getAppDataFolder().getChildFile (Session::lastSessionFileName);
}

// Gives an empty string when no session has been remembered; trimming lets the result be compared
// directly with a full path.
juce::String rememberedPath()
{
    return lastSessionMemory().existsAsFile() ? lastSessionMemory().loadFileAsString().trim() : juce::String();
}

//======================================================================================================================
TEST (SessionCommands, SaveAsksOnlyWithoutAFileSaveAsAlwaysAndOpenBringsTheSessionBack)
{
    AnsweredSurface s;
    buildConsole (s.console);
    // Taken before any save, as the reference for both the first written file and the session
    // loaded at the end.
    const auto original = s.console.capture();
    const auto folder = sessionsFolder().getChildFile ("commands");
    folder.createDirectory();

    // No file yet: the chooser is asked; a name without the extension gets it.
    s.run ([&] { s.main->saveSession (false); }, { folder.getChildFile ("mix") });
    const auto mix = folder.getChildFile ("mix.mornaly");
    EXPECT_EQ (s.asked, juce::StringArray ({ "Salveaza sesiunea .mornaly save" }));
    ASSERT_TRUE (mix.existsAsFile());
    EXPECT_FALSE (folder.getChildFile ("mix").exists());
    EXPECT_EQ (s.noticeText(), "Sesiune salvata: mix.mornaly");
    EXPECT_FALSE (s.noticeIsError());
    EXPECT_EQ (s.console.session.currentFile, mix.getFullPathName());
    EXPECT_EQ (rememberedPath(), mix.getFullPathName());
    EXPECT_EQ (normalisedSession (juce::JSON::parse (mix)), original);

    // With a file: saved there without a question.
    s.console.engine.tempo = 99.0;
    // No answer is prepared: a question here would raise asked to two and be cancelled, so the new
    // tempo would not reach the file.
    s.run ([&] { s.main->saveSession (false); });
    EXPECT_EQ (s.asked.size(), 1);
    EXPECT_EQ ((double) juce::JSON::parse (mix)["transport"]["tempo"], 99.0);
    EXPECT_EQ (s.noticeText(), "Sesiune salvata: mix.mornaly");

    // Save as asks even with a file, and the new file becomes the current one.
    s.run ([&] { s.main->saveSession (true); }, { folder.getChildFile ("copy.MORNALY") });
    // The extension is matched without regard to case: "copy.MORNALY" keeps its spelling and gets
    // no second extension.
    const auto copy = folder.getChildFile ("copy.MORNALY");
    EXPECT_EQ (s.asked.size(), 2);
    EXPECT_TRUE (copy.existsAsFile());
    EXPECT_EQ (s.console.session.currentFile, copy.getFullPathName());
    EXPECT_EQ (rememberedPath(), copy.getFullPathName());
    EXPECT_EQ (s.noticeText(), "Sesiune salvata: copy.MORNALY");

    // A new session, then the first file opened again through the chooser.
    s.console.session.newSession();
    // Differs from the 99.0 stored in mix.mornaly, so finding 99.0 after the load shows that the
    // file supplied it.
    s.console.engine.tempo = 133.5;
    s.run ([&] { s.main->openSession(); }, { mix });
    // Opening only starts the load. The assertion stops the test on a timeout, since the checks
    // below would otherwise read a half-loaded console.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! s.console.session.loading; }, 20000));
    pumpMessagesFor (20);
    EXPECT_EQ (s.asked[2], "Deschide o sesiune .mornaly open");
    EXPECT_EQ (s.noticeText(), "Sesiune incarcata: mix.mornaly");
    EXPECT_FALSE (s.noticeIsError());
    EXPECT_EQ (s.console.session.currentFile, mix.getFullPathName());
    EXPECT_EQ (s.console.engine.tempo.load(), 99.0);

    // The file was last saved with tempo 99.0, after original was captured. Setting the tempo by
    // hand takes that one known difference out, so the comparison covers the rest of the state.
    s.console.engine.tempo = 133.5;
    EXPECT_EQ (s.console.capture(), original);
}

TEST (SessionCommands, CancelledChoosersAndTheOverwriteRefusalChangeNothing)
{
    AnsweredSurface s;
    s.console.mixer.addChannel (ChannelKind::Bus, "Reverb");
    const auto folder = sessionsFolder().getChildFile ("refusals");
    folder.createDirectory();
    const auto existing = folder.getChildFile ("mix.mornaly");
    // Not a session at all, so even a successful save over it would show as changed text.
    existing.replaceWithText ("old");
    s.main->showMessage ("before", false);
    const auto before = s.console.capture();

    // Cancelled: no file, no notice, no current file, nothing loaded.
    s.run ([&] { s.main->saveSession (false); }, { juce::File() });
    s.run ([&] { s.main->saveSession (true); }, { juce::File() });
    s.run ([&] { s.main->openSession(); }, { juce::File() });
    EXPECT_EQ (s.asked.size(), 3);
    EXPECT_EQ (s.noticeText(), "before");
    EXPECT_TRUE (s.console.session.currentFile.isEmpty());
    EXPECT_FALSE (s.console.session.loading);
    EXPECT_EQ (s.console.capture(), before);
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false).size(), 1);

    // "mix.v2" would be written as "mix.mornaly", which exists: refused, whatever else the name held.
    for (const auto* name : { "mix.v2", "mix" })
    {
        // Names the chosen file in a failure message, as both rounds run the same checks.
        SCOPED_TRACE (name);
        s.run ([&] { s.main->saveSession (true); }, { folder.getChildFile (name) });
        EXPECT_TRUE (s.noticeIsError());
        EXPECT_EQ (s.noticeText(), "Fisierul " + existing.getFullPathName() + " exista deja; nu a fost suprascris.");
        EXPECT_EQ (existing.loadFileAsString(), "old");
        EXPECT_TRUE (s.console.session.currentFile.isEmpty());
    }

    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false).size(), 1);
    // The memory file may still hold a path from an earlier test, so the check is only that
    // nothing from this folder was remembered, not that it is empty.
    EXPECT_FALSE (rememberedPath().startsWith (folder.getFullPathName()));
}

TEST (SessionCommands, SaveWhileALoadRunsIsRefusedAndWritesNothing)
{
    AnsweredSurface s;
    auto& c = s.console;
    const auto plugin = c.fake->add ({ "Slow" });
    const auto channel = c.mixer.addChannel (ChannelKind::Input, "Voce");
    bool inserted = false;
    // The insert reports back through the message loop. The callback writes to a local by
    // reference, so the test waits for it before going on.
    c.host.insertPlugin (channel, plugin, -1, [&] (SlotId, const juce::String&) { inserted = true; });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return inserted; }, 5000));

    const auto folder = sessionsFolder().getChildFile ("loading");
    folder.createDirectory();
    const auto saved = folder.getChildFile ("slow.mornaly");
    s.run ([&] { s.main->saveSession (false); }, { saved });
    ASSERT_TRUE (saved.existsAsFile());
    const auto savedText = saved.loadFileAsString();

    // The plug-in of the file now comes only when the test delivers it: the load keeps running.
    c.fake->delivery = FakePluginFormat::Delivery::whenDelivered;
    s.main->loadSessionFile (saved);
    pumpMessagesFor (50);
    // Guards the point of the test: had the load already finished, the saves below would be
    // ordinary ones and prove nothing about refusal.
    ASSERT_TRUE (c.session.loading);

    const auto other = folder.getChildFile ("other.mornaly");
    s.run ([&] { s.main->saveSession (true); }, { other });
    EXPECT_TRUE (s.noticeIsError());
    EXPECT_EQ (s.noticeText(), "Sesiunea nu a putut fi salvata in " + other.getFullPathName());
    EXPECT_FALSE (other.exists());

    // The plain save goes to the current file, which is the very file being loaded; its text must
    // stay as it was, not be replaced by a half-loaded console.
    s.run ([&] { s.main->saveSession (false); });
    EXPECT_EQ (s.noticeText(), "Sesiunea nu a putut fi salvata in " + saved.getFullPathName());
    EXPECT_EQ (saved.loadFileAsString(), savedText);
    EXPECT_EQ (c.session.currentFile, saved.getFullPathName());

    // Releases the held plug-in so the load can end. The checks after it show that the refused
    // saves did not disturb the load: its own notice replaces the error and the plug-in is in its
    // chain.
    c.deliverAll();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! c.session.loading; }, 20000));
    pumpMessagesFor (20);
    EXPECT_EQ (s.noticeText(), "Sesiune incarcata: slow.mornaly");
    EXPECT_EQ (c.chainNames (*c.named ("Voce")), std::vector<juce::String> { "Slow" });
}

/*  Makes writes fail in a folder: read-only for an ordinary user, and a tiny file-size limit besides, since root
    writes into read-only folders.
*/
struct UnwritableFolder
{
    // The file-size limit and the signal setting belong to the whole process, so while this object
    // lives they affect writes to files outside the folder too. Keep its scope small.
    explicit UnwritableFolder (const juce::File& f) : folder (f)
    {
        ::chmod (folder.getFullPathName().toRawUTF8(), 0555);
        // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
        // the write fail with an error the code can report, so this must come before the limit is
        // lowered.
        previousSignal = std::signal (SIGXFSZ, SIG_IGN);
        ::getrlimit (RLIMIT_FSIZE, &previousLimit);
        // Copied to keep the hard limit: only the soft one is lowered, and an ordinary user may
        // raise that back to its old value.
        rlimit tiny = previousLimit;
        // In bytes: a file can be created but not grow past 16, far too little for a session.
        tiny.rlim_cur = 16;
        ::setrlimit (RLIMIT_FSIZE, &tiny);
    }

    // The limit goes back before the signal handler, so there is no moment when a write could hit
    // the tiny limit with the default, fatal action in place.
    ~UnwritableFolder()
    {
        ::setrlimit (RLIMIT_FSIZE, &previousLimit);
        std::signal (SIGXFSZ, previousSignal);
        ::chmod (folder.getFullPathName().toRawUTF8(), 0755);
    }

    juce::File folder;
    rlimit previousLimit {};
    void (*previousSignal) (int) = nullptr;
};

TEST (SessionCommands, ASaveThatCannotBeWrittenKeepsTheOldFileAndTheCurrentFile)
{
    AnsweredSurface s;
    auto& c = s.console;
    c.mixer.addChannel (ChannelKind::Input, "Voce");
    const auto folder = sessionsFolder().getChildFile ("locked");
    folder.createDirectory();
    const auto first = folder.getChildFile ("first.mornaly");
    const auto second = folder.getChildFile ("second.mornaly");
    // Saved in this order so that first ends up as the current file while second exists as a
    // target for save as.
    s.run ([&] { s.main->saveSession (true); }, { second });
    s.run ([&] { s.main->saveSession (true); }, { first });
    ASSERT_EQ (c.session.currentFile, first.getFullPathName());
    const auto firstText = first.loadFileAsString();
    const auto secondText = second.loadFileAsString();

    // Makes the console differ from both files, so a write that got through would change their
    // text.
    c.mixer.addChannel (ChannelKind::Bus, "Added later");
    {
        // Lives until the closing brace, so the files are read and the folder is listed only after
        // permissions and limit are restored.
        const UnwritableFolder locked (folder);
        s.run ([&] { s.main->saveSession (false); });
        EXPECT_TRUE (s.noticeIsError());
        // Only the beginning is compared, as a reason may follow the path.
        EXPECT_TRUE (s.noticeText().startsWith ("Sesiunea nu a putut fi salvata in " + first.getFullPathName()))
            << s.noticeText();

        // The chosen name already carries the extension, so this existing file is not turned down
        // as "exista deja"; the save gets as far as the failing write.
        s.run ([&] { s.main->saveSession (true); }, { second });
        EXPECT_TRUE (s.noticeIsError());
        EXPECT_TRUE (s.noticeText().startsWith ("Sesiunea nu a putut fi salvata in " + second.getFullPathName()))
            << s.noticeText();
    }

    EXPECT_EQ (first.loadFileAsString(), firstText);
    EXPECT_EQ (second.loadFileAsString(), secondText);
    EXPECT_EQ (c.session.currentFile, first.getFullPathName());
    EXPECT_EQ (rememberedPath(), first.getFullPathName());
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false).size(), 2);   // no temporary file left behind
}

//======================================================================================================================
TEST (PresetCommands, APluginPresetSavedAndLoadedBackGivesTheSameStateBytes)
{
    AnsweredSurface s;
    auto& c = s.console;
    const auto channel = c.mixer.addChannel (ChannelKind::Input, "Voce");
    const auto slot = c.insertTestPlugin (channel, plugins::gain);
    setTestPluginGain (*c.host.findSlot (slot)->insert->instance, 0.25f);
    c.harness.render (256);
    const auto wanted = c.pluginState (slot);

    const auto folder = sessionsFolder().getChildFile ("presets");
    folder.createDirectory();
    s.run ([&] { s.main->savePluginPreset (slot); }, { folder.getChildFile ("Quiet") });
    EXPECT_EQ (s.asked, juce::StringArray ({ "Salveaza presetul plugin-ului .mornalypreset save" }));
    EXPECT_EQ (s.noticeText(), "Preset de plugin salvat: Quiet.mornalypreset");
    EXPECT_FALSE (s.noticeIsError());
    const auto preset = folder.getChildFile ("Quiet.mornalypreset");
    ASSERT_TRUE (preset.existsAsFile());

    setTestPluginGain (*c.host.findSlot (slot)->insert->instance, 1.75f);
    c.harness.render (256);
    // Without a real change of state here, the comparison after loading would pass even if the
    // preset were never applied.
    ASSERT_NE (c.pluginState (slot), wanted);

    s.run ([&] { s.main->loadPluginPreset (slot); }, { preset });
    EXPECT_EQ (s.asked[1], "Incarca un preset de plugin .mornalypreset open");
    EXPECT_EQ (s.noticeText(), "Preset incarcat: Quiet.mornalypreset");
    EXPECT_FALSE (s.noticeIsError());
    EXPECT_EQ (c.pluginState (slot), wanted);

    // A slot gone while the chooser was open: an error, nothing else touched.
    c.host.removePlugin (slot);
    s.run ([&] { s.main->loadPluginPreset (slot); }, { preset });
    EXPECT_TRUE (s.noticeIsError());
    EXPECT_EQ (s.noticeText(), "Plugin-ul nu mai exista.");
}

TEST (PresetCommands, AChannelSavedAsPresetComesBackAsANewChannelWithItsPlugins)
{
    AnsweredSurface s;
    auto& c = s.console;
    const auto channel = c.mixer.addChannel (ChannelKind::Input, "Voce");
    const auto slot = c.insertTestPlugin (channel, plugins::gain);
    setTestPluginGain (*c.host.findSlot (slot)->insert->instance, 0.5f);
    c.harness.render (256);
    const auto wanted = c.pluginState (slot);

    const auto folder = sessionsFolder().getChildFile ("channels");
    folder.createDirectory();
    // The name already ends in the extension, which must not be added twice.
    s.run ([&] { s.main->saveChannelPreset (channel); }, { folder.getChildFile ("Voce.mornalychannel") });
    EXPECT_EQ (s.asked, juce::StringArray ({ "Salveaza presetul canalului .mornalychannel save" }));
    EXPECT_EQ (s.noticeText(), "Preset de canal salvat: Voce.mornalychannel");
    const auto before = c.mixer.channels.size();

    // Takes the file directly, without a chooser, and finishes later under the same loading flag
    // as a session.
    s.main->addChannelFromPreset (folder.getChildFile ("Voce.mornalychannel"));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! c.session.loading; }, 30000));
    pumpMessagesFor (50);
    EXPECT_EQ (s.noticeText(), "Canal adaugat din presetul Voce.mornalychannel");
    EXPECT_FALSE (s.noticeIsError());
    ASSERT_EQ (c.mixer.channels.size(), before + 1);

    // The new channel sits before the master, with its own instance of the plug-in in the saved state.
    const auto& added = c.mixer.channels[c.mixer.channels.size() - 2];
    EXPECT_NE (added.id, channel);
    ASSERT_EQ (added.inserts.size(), 1u);
    EXPECT_NE (added.inserts.front().slot, slot);
    EXPECT_EQ (c.pluginState (added.inserts.front().slot), wanted);
    // The strips leave one channel out, so their number is one below that of the channels and must
    // have grown with them.
    EXPECT_EQ (s.main->strips.size(), c.mixer.channels.size() - 1);

    // Something that is no channel preset: the refusal in the error notice.
    const auto wrong = writeText ("wrong.mornalychannel", "{}");
    s.main->addChannelFromPreset (wrong);
    pumpMessagesFor (20);
    EXPECT_TRUE (s.noticeIsError());
    EXPECT_TRUE (s.noticeText().contains ("wrong.mornalychannel")) << s.noticeText();
    EXPECT_EQ (c.mixer.channels.size(), before + 1);
}

} // namespace
} // namespace mornaly::test
