/*
 * Saves and loads plug-in presets and channel presets on test consoles, each with its own mixer,
 * plug-in host and session, and compares documents, messages and plug-in state bytes. Refusals are
 * checked by their exact text and by what they must leave untouched. Loading a plug-in preset
 * answers at once, while adding a channel may have to wait for plug-ins; those tests share a
 * Completion with the callback and pump messages until it is called. The program also defines its
 * own open(), so that one test can swap a file at the very moment it is opened.
 */
#include <gtest/gtest.h>

#include "Application/Presets.h"
#include "Application/SessionFormat.h"
#include "Plugins/PluginInsert.h"
#include "Support/JucePrinters.h"
#include "Support/SessionConsole.h"
#include "Support/TestPluginFolder.h"
#include "Support/TestPluginLoader.h"
#include "TestPlugins/TestPlugins.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

//======================================================================================================================
// A file that another takes the place of the moment this program opens it, after every check made on its path: this
// test program's open() replaces the armed path by the armed replacement first.
namespace mornaly::test
{
    // Unarmed, open() takes no lock: a child forked by another thread while the lock was held must still be able to
    // open files before it runs its program.
    std::atomic<bool> swapArmed { false };
    // Guards both paths. The flag is also read without it, as a first quick check.
    std::mutex swapLock;
    std::string swapPath, swapReplacement;

    // Arms one swap: the next open() of exactly this path text renames the replacement over it.
    // The flag is set last and under the lock, so an open() that sees it raised finds both paths
    // filled in.
    void swapWhenOpened (const juce::File& file, const juce::File& replacement)
    {
        const std::scoped_lock lock (swapLock);
        swapPath = file.getFullPathName().toStdString();
        swapReplacement = replacement.getFullPathName().toStdString();
        swapArmed = true;
    }
}

// Being defined in the program itself, this is found before the C library's open() when the name
// is resolved. Each call is passed on to the real one at the end, armed or not.
extern "C" int open (const char* path, int flags, ...)
{
    mode_t mode = 0;

    // Callers pass a mode only when a file may be created, and reading an argument that was not
    // passed is undefined. O_TMPFILE is made of several bits, one shared with O_DIRECTORY, so all
    // of them are compared.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
    {
        va_list arguments;
        va_start (arguments, flags);
        mode = (mode_t) va_arg (arguments, int);
        va_end (arguments);
    }

    if (mornaly::test::swapArmed.load())
    {
        const std::scoped_lock lock (mornaly::test::swapLock);

        // The flag is asked again under the lock, because another thread may have made the swap
        // since the first look. The path is compared as text, so another spelling of the same file
        // does not match.
        if (mornaly::test::swapArmed.load() && mornaly::test::swapPath == path)
        {
            // The rename also removes the replacement's old name, by which a test can tell that
            // the swap took place. Disarming afterwards lets later opens of the path through
            // unchanged.
            std::rename (mornaly::test::swapReplacement.c_str(), path);
            mornaly::test::swapPath.clear();
            mornaly::test::swapArmed = false;
        }
    }

    // RTLD_NEXT finds the next definition after this one, and the static keeps it, so the lookup
    // is made once. A mode of 0 is passed along when none was given; open() ignores it then.
    static const auto next = reinterpret_cast<int (*) (const char*, int, ...)> (dlsym (RTLD_NEXT, "open"));
    return next (path, flags, mode);
}

namespace mornaly
{
namespace
{
    using test::Console;
    using test::sessionsFolder;
    using test::writeText;

    juce::File presetFile (const juce::String& name) { return sessionsFolder().getChildFile (name); }

    // Changes the gain of a test plug-in; the plug-in takes it with the block it processes next.
    void setGain (Console& c, SlotId slot, float gain)
    {
        test::setTestPluginGain (*c.host.findSlot (slot)->insert->instance, gain);
        c.harness.render (256);
    }

    // The keys come in the order the object holds them, so comparing the list also checks the
    // order of writing. A value that is no object gives an empty list.
    juce::StringArray keysOf (const juce::var& object)
    {
        juce::StringArray keys;

        if (auto* o = object.getDynamicObject())
            for (const auto& property : o->getProperties())
                keys.add (property.name.toString());

        return keys;
    }

    // Calls are counted, not just noted, so that a second callback would show. A count of 0 means
    // that no answer has come yet.
    struct Completion
    {
        int calls = 0;
        bool ok = false;
        juce::StringArray messages;
    };

    // The result is shared with the callback, which may run long after this function has returned,
    // or not at all when the import is abandoned.
    std::shared_ptr<Completion> addChannel (Console& c, const juce::File& file)
    {
        auto result = std::make_shared<Completion>();
        presets::addChannelFromPreset (c.session, file, [result] (bool ok, const juce::StringArray& messages)
        {
            ++result->calls;
            result->ok = ok;
            result->messages = messages;
        });
        return result;
    }

    // As a JSON text with its quotes and escapes, which the XML of a description needs.
    std::string quoted (const juce::String& text) { return juce::JSON::toString (text).toStdString(); }

    // One entry for a channel's "inserts", with a name and a description but no state.
    std::string insertObject (const juce::PluginDescription& description)
    {
        return "{\"name\": " + quoted (description.name) + ", \"description\": "
             + quoted (description.createXml()->toString()) + "}";
    }
}

//======================================================================================================================
// Plug-in presets

TEST (PluginPresets, AStateSavedAndLoadedBackIsTheSameBytesAndLeavesBypassPlaceAndRoutingAlone)
{
    Console c;
    const auto channel = c.mixer.addChannel (ChannelKind::Input, "Voce");
    const auto key = c.mixer.addChannel (ChannelKind::Bus, "Key");
    // The keyed plug-in gets a neighbour on each side. Their states and the order of the chain are
    // compared at the end, to show that the load reached the middle slot alone.
    const auto first = c.insertTestPlugin (channel, test::plugins::gain);
    const auto keyed = c.insertTestPlugin (channel, test::plugins::sidechain);
    const auto last = c.insertTestPlugin (channel, test::plugins::gain);
    ASSERT_TRUE (c.host.setSidechainSource (keyed, key));

    const auto initial = c.pluginState (keyed);
    setGain (c, keyed, 0.25f);
    const auto saved = c.pluginState (keyed);
    // If both states were equal, the comparison after the load would pass even if loading did
    // nothing.
    ASSERT_NE (saved, initial) << "the gain did not reach the plug-in's state";
    // Set after the state was taken, and not among the document's keys, so the load has to leave
    // it on.
    c.host.findSlot (keyed)->insert->bypassed = true;

    const auto file = presetFile ("Keyed.mornalypreset");
    const auto written = presets::savePluginPreset (c.host, keyed, file);
    EXPECT_TRUE (written.ok);
    EXPECT_EQ (written.text, "Preset de plugin salvat: Keyed.mornalypreset");

    // The document, in its written order.
    const auto document = juce::JSON::parse (file);
    const auto& description = c.host.findSlot (keyed)->insert->description;
    EXPECT_EQ (keysOf (document), juce::StringArray ({ "app", "type", "version", "plugin", "name", "state" }));
    EXPECT_EQ (document["app"].toString(), "Mornaly");
    EXPECT_EQ (document["type"].toString(), "plugin");
    EXPECT_EQ (document["version"], juce::var (1));
    // The identifier decides whether a preset fits a slot; the name beside it only serves the text
    // of a refusal.
    EXPECT_EQ (document["plugin"].toString(), description.createIdentifierString());
    EXPECT_EQ (document["name"].toString(), test::plugins::sidechain);
    // JUCE writes the number of bytes, a dot, and then the bytes in its own base-64 alphabet, so
    // this text is not standard base-64.
    EXPECT_EQ (document["state"].toString(), saved.toBase64Encoding());

    // Back to the first state, so that only the load can bring the saved one back.
    c.host.findSlot (keyed)->insert->instance->setStateInformation (initial.getData(), (int) initial.getSize());
    ASSERT_EQ (c.pluginState (keyed), initial);
    const auto firstState = c.pluginState (first);
    const auto lastState = c.pluginState (last);
    const auto plans = c.harness.plansPublished;

    const auto loaded = presets::loadPluginPreset (c.host, keyed, file);
    EXPECT_TRUE (loaded.ok);
    EXPECT_EQ (loaded.text, "Preset incarcat: Keyed.mornalypreset");
    EXPECT_EQ (c.pluginState (keyed), saved);

    // Nothing else moved: no rebuild, the same chain, bypass and sidechain.
    EXPECT_EQ (c.harness.plansPublished, plans);
    const auto& inserts = c.mixer.findChannel (channel)->inserts;
    ASSERT_EQ (inserts.size(), 3u);
    EXPECT_EQ (inserts[0].slot, first);
    EXPECT_EQ (inserts[1].slot, keyed);
    EXPECT_EQ (inserts[2].slot, last);
    EXPECT_EQ (inserts[1].sidechainSource, key);
    EXPECT_TRUE (c.host.findSlot (keyed)->insert->bypassed.load());
    EXPECT_EQ (c.pluginState (first), firstState);
    EXPECT_EQ (c.pluginState (last), lastState);
}

// Goes through the refusals in the order of the checks: the slot, the document, the plug-in's
// identifier, then the state. The slot's state is compared after each one.
TEST (PluginPresets, ALoadIsRefusedInTheOrderOfItsChecksAndLeavesThePluginAsItWas)
{
    Console c;
    const auto channel = c.mixer.addChannel (ChannelKind::Input, "Voce");
    const auto slot = c.insertTestPlugin (channel, test::plugins::gain);
    const auto other = c.insertTestPlugin (channel, test::plugins::sidechain);
    setGain (c, slot, 0.5f);

    const auto own = presetFile ("Own.mornalypreset");
    const auto foreign = presetFile ("Foreign.mornalypreset");
    ASSERT_TRUE (presets::savePluginPreset (c.host, slot, own).ok);
    ASSERT_TRUE (presets::savePluginPreset (c.host, other, foreign).ok);
    const auto identifier = c.host.findSlot (slot)->insert->description.createIdentifierString();

    // Builds a document that is right in everything but the state. The argument brings its own
    // leading comma, so an empty one leaves the key out altogether.
    const auto withState = [&] (const std::string& state)
    {
        return R"({"app": "Mornaly", "type": "plugin", "version": 1, "plugin": )" + quoted (identifier)
             + R"(, "name": "MornalyTestGain")" + state + "}";
    };

    const auto pipe = presetFile ("Pipe.mornalypreset");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);

    // The plug-in now differs from its own preset, saved at 0.5. A load that slipped through would
    // therefore show in the state, and so does the good load at the end of the test.
    setGain (c, slot, 1.5f);
    const auto before = c.pluginState (slot);

    const auto invalid = "Fisierul nu este un preset de plugin Mornaly valid.";
    const auto unreadable = "Starea din preset nu poate fi citita.";

    struct Case
    {
        const char* what;
        juce::File file;
        const char* expected;
        // Aims the load at the id 9999, which no slot has here. The state compared afterwards is
        // still that of the real slot.
        bool slotGone = false;
    };

    // The files are written while the table is built, before the first load. "Cut short" keeps 60
    // characters, which end right behind the "plugin" key and before its value. "100.AAAA"
    // announces 100 bytes, but its four characters carry only 3, and "12.abc$" holds a character
    // outside the alphabet.
    const Case cases[] {
        // The slot is looked up first: its preset is not even read (a pipe would block a reader).
        { "slot gone", pipe, "Plugin-ul nu mai exista.", true },
        { "slot gone, a good preset", own, "Plugin-ul nu mai exista.", true },
        { "no file", presetFile ("None.mornalypreset"), invalid },
        { "a folder", sessionsFolder(), invalid },
        { "a pipe", pipe, invalid },
        { "not JSON", writeText ("a.mornalypreset", "Mornaly plugin"), invalid },
        { "cut short", writeText ("b.mornalypreset", withState (R"(, "state": ")").substr (0, 60)), invalid },
        { "nested too deep", writeText ("c.mornalypreset", std::string (100000, '[') + std::string (100000, ']')),
          invalid },
        { "not UTF-8", writeText ("d.mornalypreset", "{\"app\": \"Mornaly\", \"type\": \"plugin\", \"name\": \"\xff\"}"),
          invalid },
        { "an array", writeText ("e.mornalypreset", "[1, 2]"), invalid },
        { "another app", writeText ("f.mornalypreset", R"({"app": "Other", "type": "plugin"})"), invalid },
        { "a channel preset", writeText ("g.mornalypreset", R"({"app": "Mornaly", "type": "channel"})"), invalid },
        { "type not a text", writeText ("h.mornalypreset", R"({"app": "Mornaly", "type": ["plugin"]})"), invalid },
        { "another plug-in", foreign, "Presetul este pentru alt plugin (MornalyTestSidechain)." },
        { "no plug-in named", writeText ("i.mornalypreset", R"({"app": "Mornaly", "type": "plugin", "name": "X"})"),
          "Presetul este pentru alt plugin (X)." },
        { "state not base-64", writeText ("j.mornalypreset", withState (R"(, "state": "12.abc$")")), unreadable },
        { "state too short", writeText ("k.mornalypreset", withState (R"(, "state": "100.AAAA")")), unreadable },
        { "no state", writeText ("l.mornalypreset", withState ({})), unreadable },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        const auto target = k.slotGone ? SlotId (9999) : slot;
        const auto result = presets::loadPluginPreset (c.host, target, k.file);
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.text, k.expected);
        EXPECT_EQ (c.pluginState (slot), before);
    }

    // A removed slot is gone from the host as well as an unknown id is.
    c.host.removePlugin (other);
    EXPECT_EQ (presets::loadPluginPreset (c.host, other, own).text, "Plugin-ul nu mai exista.");

    // An empty state is a preset all the same: reported as loaded, it leaves the plug-in as it was.
    const auto empty = presets::loadPluginPreset (c.host, slot, writeText ("Empty.mornalypreset", withState (R"(, "state": "0.")")));
    EXPECT_TRUE (empty.ok);
    EXPECT_EQ (empty.text, "Preset incarcat: Empty.mornalypreset");
    EXPECT_EQ (c.pluginState (slot), before);

    EXPECT_TRUE (presets::loadPluginPreset (c.host, slot, own).ok);
    EXPECT_NE (c.pluginState (slot), before);
}

// Loads run on the message thread, so a preset must neither block when it is opened nor be read
// before its size is known. Both are tried with files that start out as good presets.
TEST (PluginPresets, APresetIsReadAsSessionsAreNeitherWaitingOnAPipeNorReadingMoreThanASession)
{
    Console c;
    const auto channel = c.mixer.addChannel (ChannelKind::Input, "Voce");
    const auto slot = c.insertTestPlugin (channel, test::plugins::gain);
    const auto before = c.pluginState (slot);
    const auto invalid = "Fisierul nu este un preset de plugin Mornaly valid.";

    // A good preset that a pipe takes the place of as it is opened. A reader that waits there for a writer would hold
    // the message thread; here a writer comes after two seconds, so that the test ends either way.
    const auto swapped = presetFile ("Swapped.mornalypreset");
    ASSERT_TRUE (presets::savePluginPreset (c.host, slot, swapped).ok);
    const auto pipe = presetFile ("pipe");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    // Armed only now, because saving the preset may open the same path and would use up the swap.
    test::swapWhenOpened (swapped, pipe);

    std::atomic<bool> done { false };
    std::thread writer ([&]
    {
        for (int waited = 0; waited < 2000 && ! done; ++waited)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        // With O_NONBLOCK this open fails at once when nobody reads the pipe, so the writer itself
        // cannot hang after the load has come back.
        if (const auto fd = ::open (swapped.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK); fd >= 0)
            ::close (fd);
    });

    const auto start = std::chrono::steady_clock::now();
    const auto fromPipe = presets::loadPluginPreset (c.host, slot, swapped);
    const auto took = std::chrono::steady_clock::now() - start;
    // Set before the join, which would otherwise wait until the writer's two seconds are over.
    done = true;
    writer.join();

    // The rename took the pipe's old name away, so its absence shows that the preset's path was
    // opened and the swap made.
    EXPECT_FALSE (pipe.exists()) << "the preset was never opened";
    EXPECT_FALSE (fromPipe.ok);
    EXPECT_EQ (fromPipe.text, invalid);
    // A reader stuck on the pipe would be freed only after about two seconds, so half a second
    // tells the two apart with room for a slow machine.
    EXPECT_LT (took, std::chrono::milliseconds (500));

    // A valid preset one byte longer than a session may be is refused unread, as such a session is.
    const auto big = presetFile ("Padded.mornalypreset");
    ASSERT_TRUE (presets::savePluginPreset (c.host, slot, big).ok);
    {
        const auto text = big.loadFileAsString();
        // A FileOutputStream on an existing file appends to it, so the old file is removed before
        // its text is written again with the padding.
        big.deleteFile();
        juce::FileOutputStream out (big);
        out << text;
        const std::string spaces (1 << 20, ' ');

        // Spaces after the document leave it valid JSON, so only its size can be the reason for a
        // refusal. A text of 1000 bytes gets maxDocumentBytes + 1 - 1000 spaces, in blocks of 1
        // MiB with a shorter last one. The stream closes with this block, which flushes it before
        // the size is checked.
        for (auto left = sessionFormat::maxDocumentBytes + 1 - (juce::int64) text.getNumBytesAsUTF8(); left > 0;
             left -= (juce::int64) spaces.size())
            out.write (spaces.data(), (size_t) std::min (left, (juce::int64) spaces.size()));
    }

    ASSERT_EQ (big.getSize(), sessionFormat::maxDocumentBytes + 1);

    // What this process has read so far, in bytes, whatever it read from.
    const auto bytesRead = []
    {
        // The kernel counts in rchar the bytes handed out by read calls, including those for
        // reading this very file.
        const auto io = juce::File ("/proc/self/io").loadFileAsString();
        return io.fromFirstOccurrenceOf ("rchar:", false, false).getLargeIntValue();
    };

    const auto readBefore = bytesRead();
    const auto fromBig = presets::loadPluginPreset (c.host, slot, big);
    // The limit is 1 MiB, not 0, because the counter also takes in the measuring itself and small
    // reads made elsewhere in the process.
    EXPECT_LT (bytesRead() - readBefore, 1 << 20);
    EXPECT_FALSE (fromBig.ok);
    EXPECT_EQ (fromBig.text, invalid);
    EXPECT_EQ (c.pluginState (slot), before);
}

// Covers the saves that have nothing to save, those that cannot write, and then good ones, with
// one going over an existing file.
TEST (Presets, SavesAreRefusedForWhatIsGoneAndWhenTheFileCannotBeWritten)
{
    Console c;
    const auto bus = c.mixer.addChannel (ChannelKind::Bus, "Reverb");
    const auto group = c.mixer.addChannel (ChannelKind::Group, "Tobe");
    const auto gone = c.mixer.addChannel (ChannelKind::Input, "Gone");
    c.mixer.removeChannel (gone);
    const auto slot = c.insertTestPlugin (bus, test::plugins::gain);

    // A plain file stands where the preset's folder should be. getChildFile() only joins the path,
    // so the problem first shows when saving, and its reason follows the general message after a
    // space.
    const auto blocked = writeText ("file", "a file, not a folder").getChildFile ("x.mornalychannel");
    const auto channelError = "Presetul de canal nu a putut fi salvat.";
    const auto pluginError = "Presetul de plugin nu a putut fi salvat.";

    // The master exists, but it is no channel that a preset can be made of; it is refused with the
    // same text as a removed channel.
    EXPECT_EQ (presets::saveChannelPreset (c.session, c.mixer.masterId, presetFile ("M.mornalychannel")).text, channelError);
    EXPECT_EQ (presets::saveChannelPreset (c.session, gone, presetFile ("G.mornalychannel")).text, channelError);
    EXPECT_EQ (presets::saveChannelPreset (c.session, bus, blocked).text,
               juce::String (channelError) + " In locul folderului este un fisier.");
    EXPECT_EQ (presets::savePluginPreset (c.host, SlotId (9999), presetFile ("P.mornalypreset")).text, pluginError);
    EXPECT_EQ (presets::savePluginPreset (c.host, slot, blocked).text,
               juce::String (pluginError) + " In locul folderului este un fisier.");

    for (const auto* name : { "M.mornalychannel", "G.mornalychannel", "P.mornalypreset" })
        EXPECT_FALSE (presetFile (name).exists()) << name;

    // Buses and groups are channels like any other; a preset replaces what the file held.
    const auto existing = writeText ("Bus.mornalychannel", "old");
    const auto saved = presets::saveChannelPreset (c.session, bus, existing);
    EXPECT_TRUE (saved.ok);
    EXPECT_EQ (saved.text, "Preset de canal salvat: Bus.mornalychannel");
    EXPECT_EQ (presets::readDocument (existing)["channel"]["kind"].toString(), "bus");
    // With this preset the folder holds three files: "file", Bus.mornalychannel and
    // Group.mornalychannel.
    EXPECT_TRUE (presets::saveChannelPreset (c.session, group, presetFile ("Group.mornalychannel")).ok);

    // Nothing but the targets was left in the folder: no temporary files.
    EXPECT_EQ (sessionsFolder().findChildFiles (juce::File::findFiles, false).size(), 3);
}

//======================================================================================================================
// Channel presets

TEST (ChannelPresets, AChannelComesBackWithItsSettingsAndPluginsButNothingThatReachesOtherChannels)
{
    Console c;
    auto& mixer = c.mixer;
    const auto voice = mixer.addChannel (ChannelKind::Input, "Voce");
    const auto bus = mixer.addChannel (ChannelKind::Bus, "Reverb");
    // Serves as MIDI source and as sidechain key, so that the voice refers to it in two ways a
    // preset must not carry into another console.
    const auto key = mixer.addChannel (ChannelKind::Input, "Key");

    mixer.setInput (voice, test::stereoInput (2));
    mixer.setOutput (voice, test::toChannel (bus));
    mixer.addSend (voice, bus);
    mixer.setMidiInput (voice, { true, 3, key });
    mixer.findChannel (voice)->midiToOutputs = true;
    auto& rt = *mixer.findChannel (voice)->rt;
    rt.gain = 0.5f;
    rt.mute = true;
    rt.solo = true;
    rt.recordArm = true;
    // The flags above were written straight into the channel, past the mixer's own methods, so the
    // solo state and the plan are brought up to date by hand.
    mixer.updateSoloState();
    mixer.rebuild();

    const auto gain = c.insertTestPlugin (voice, test::plugins::gain);
    const auto keyed = c.insertTestPlugin (voice, test::plugins::sidechain);
    ASSERT_TRUE (c.host.setSidechainSource (keyed, key));
    c.host.findSlot (keyed)->insert->bypassed = true;
    setGain (c, gain, 0.3f);
    setGain (c, keyed, 1.2f);
    const auto gainState = c.pluginState (gain);
    const auto keyedState = c.pluginState (keyed);

    const auto file = presetFile ("Voce.mornalychannel");
    ASSERT_TRUE (presets::saveChannelPreset (c.session, voice, file).ok);

    const auto document = presets::readDocument (file);
    EXPECT_EQ (keysOf (document), juce::StringArray ({ "app", "type", "version", "channel" }));
    EXPECT_EQ (document["type"].toString(), "channel");
    // The channel object is exactly what captureChannel() gives, with nothing added or left out.
    EXPECT_EQ (juce::JSON::toString (document["channel"]),
               juce::JSON::toString (c.session.captureChannel (*mixer.findChannel (voice))));

    // Into another console, which has a session file, a memory and settings of its own that must stay, and whose
    // scan found the same plug-ins installed.
    Console other;
    other.listTestPlugins ({ test::plugins::gain, test::plugins::sidechain });
    const auto sessionFile = writeText ("Other.mornaly", R"({"app": "Mornaly", "type": "session", "channels": [
        {"id": 5, "name": "Existing"}, {"id": 6, "kind": "master", "gainDb": -6.0, "limiter": false}]})");
    ASSERT_TRUE (other.load (sessionFile).ok);
    // Changed after the load, so that the console differs from its own file too, and an import
    // that went back to that file would show.
    other.engine.tempo = 90.0;
    const auto before = other.capture();

    const auto result = addChannel (other, file);
    // The plug-ins arrive through messages, so the import is still running when the call returns,
    // and the result can be read only after pumping.
    EXPECT_TRUE (other.session.loading);
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return result->calls > 0; }, 30000));
    EXPECT_EQ (result->calls, 1);
    EXPECT_TRUE (result->ok);
    EXPECT_EQ (result->messages, juce::StringArray());
    EXPECT_FALSE (other.session.loading);

    auto* added = other.named ("Voce");
    ASSERT_NE (added, nullptr);
    ASSERT_EQ (other.mixer.channels.size(), 3u);
    // The pointer into the mixer's list is looked up once the import is over; its channel stands
    // second of three.
    EXPECT_EQ (other.mixer.channels[1].id, added->id);     // before the master, after what was there
    EXPECT_EQ (added->kind, ChannelKind::Input);
    EXPECT_EQ (added->input, test::stereoInput (2));
    // The document keeps the level in decibels, about -6.02 for 0.5, so it comes back close to the
    // old value rather than bit for bit.
    EXPECT_NEAR (added->rt->gain.load(), 0.5f, 1.0e-6f);
    EXPECT_TRUE (added->rt->mute.load());
    EXPECT_TRUE (added->rt->solo.load());
    EXPECT_TRUE (added->rt->recordArm.load());
    EXPECT_TRUE (added->midi.enabled);
    EXPECT_EQ (added->midi.channel, 3);
    // The source was the "Key" channel of the first console. It is dropped, while the switch and
    // the MIDI channel stay.
    EXPECT_TRUE (added->midi.source.isNone());
    EXPECT_TRUE (added->midiToOutputs);
    EXPECT_EQ (added->output.type, OutputDestination::toChannel);
    // The voice went to the "Reverb" bus, which does not exist here, so its output leads to this
    // console's own master.
    EXPECT_EQ (added->output.channel, other.mixer.masterId);
    EXPECT_TRUE (added->sends.empty());

    ASSERT_EQ (other.chainNames (*added), (std::vector<juce::String> { test::plugins::gain, test::plugins::sidechain }));
    EXPECT_EQ (other.pluginState (added->inserts[0].slot), gainState);
    EXPECT_EQ (other.pluginState (added->inserts[1].slot), keyedState);
    EXPECT_FALSE (other.host.findSlot (added->inserts[0].slot)->insert->bypassed.load());
    EXPECT_TRUE (other.host.findSlot (added->inserts[1].slot)->insert->bypassed.load());
    EXPECT_TRUE (added->inserts[1].sidechainSource.isNone());

    // The rest of the console, the session's file and the memory are as they were.
    added->rt->solo = false;
    // Taking the import out again has to give back the earlier capture. Its solo is released
    // first, and its plug-ins leave the host before their channel goes.
    other.mixer.updateSoloState();
    other.host.removeAllPlugins (added->id);
    // From here on "added" points to a channel that no longer exists.
    other.mixer.removeChannel (added->id);
    EXPECT_EQ (other.capture(), before);
    EXPECT_EQ (other.session.currentFile, sessionFile.getFullPathName());
    EXPECT_EQ (AudioEngine::getAppDataFolder().getChildFile (Session::lastSessionFileName).loadFileAsString(),
               sessionFile.getFullPathName());
}

// Each case goes into a fresh console that holds only its master, so afterwards there are two
// channels and the new one is the first.
TEST (ChannelPresets, HandMadePresetsAddTheChannelTheyDescribe)
{
    struct Case
    {
        const char* what;
        std::string channel;
        ChannelKind kind;
        const char* name;
        OutputDestination output;       // a channel target of none stands for the master
    };

    // The level and limiter in the first case must not reach the running master. In the group case
    // the id 4 is the group's own in its file and means nothing here, so the output goes to the
    // master and the send is dropped.
    const Case cases[] {
        { "a master becomes an input channel", R"({"kind": "master", "name": "Sub", "gainDb": -6.0, "limiter": false,
            "output": {"type": "hardware", "first": 2}})", ChannelKind::Input, "Sub",
          { OutputDestination::hardware, 2, {} } },
        { "a bus without an output", R"({"kind": "bus", "name": "FX", "output": {"type": "none"}})", ChannelKind::Bus,
          "FX", { OutputDestination::none, 0, {} } },
        { "a group sending to a channel of its file", R"({"id": 4, "kind": "group", "name": "G",
            "output": {"type": "channel", "channel": 4}, "sends": [{"target": 4}]})", ChannelKind::Group, "G",
          { OutputDestination::toChannel, 0, {} } },
        { "an empty name is numbered", R"({"name": ""})", ChannelKind::Input, "CHAN 1",
          { OutputDestination::toChannel, 0, {} } },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        Console c;
        // About -3.1 dB, so the -6 dB from the first case's file would show if it landed on the
        // master.
        c.master().rt->gain = 0.7f;

        const auto result = addChannel (c, writeText ("Hand.mornalychannel",
            R"({"app": "Mornaly", "type": "channel", "channel": )" + k.channel + "}"));

        // There are no plug-ins to wait for, so the callback has already run when the call
        // returns, and no messages are pumped.
        EXPECT_EQ (result->calls, 1);
        EXPECT_TRUE (result->ok);
        EXPECT_EQ (result->messages, juce::StringArray());
        ASSERT_EQ (c.mixer.channels.size(), 2u);

        const auto& added = c.mixer.channels[0];
        EXPECT_EQ (added.kind, k.kind);
        EXPECT_EQ (added.name, k.name);
        EXPECT_EQ (added.output.type, k.output.type);
        EXPECT_EQ (added.output.first, k.output.first);

        // The table is built before any console and cannot know the master's id, so the target is
        // compared here.
        if (k.output.type == OutputDestination::toChannel)
        {
            EXPECT_EQ (added.output.channel, c.mixer.masterId);
        }

        EXPECT_TRUE (added.sends.empty());

        // The running master is untouched.
        EXPECT_NEAR (c.master().rt->gain.load(), 0.7f, 1.0e-6f);
        EXPECT_TRUE (c.master().rt->limiterOn.load());
    }
}

// First come files that are no channel preset, refused at once, then a good preset offered while
// another load is waiting for its plug-in.
TEST (ChannelPresets, AddingIsRefusedWhileALoadRunsAndForFilesThatAreNoChannelPreset)
{
    Console c;
    c.fake->delivery = test::FakePluginFormat::Delivery::whenDelivered;
    const auto plugin = c.fake->add ({ "Slow" });
    const auto good = writeText ("Good.mornalychannel",
        R"({"app": "Mornaly", "type": "channel", "channel": {"name": "New"}})");

    // These go wrong in different places: no JSON, no channel, a channel that is a list, another
    // type, an app name in the wrong case, and 5000 brackets that are never closed.
    for (const auto& [name, text] : std::vector<std::pair<const char*, std::string>> {
             { "a.mornalychannel", "not JSON" },
             { "b.mornalychannel", R"({"app": "Mornaly", "type": "channel"})" },
             { "c.mornalychannel", R"({"app": "Mornaly", "type": "channel", "channel": [1]})" },
             { "d.mornalychannel", R"({"app": "Mornaly", "type": "plugin", "channel": {}})" },
             { "e.mornalychannel", R"({"app": "mornaly", "type": "channel", "channel": {}})" },
             { "f.mornalychannel", std::string (5000, '[') } })
    {
        SCOPED_TRACE (name);
        const auto result = addChannel (c, writeText (name, text));
        EXPECT_EQ (result->calls, 1);
        EXPECT_FALSE (result->ok);
        EXPECT_EQ (result->messages, juce::StringArray ({ "Fisierul nu este un preset de canal Mornaly valid: "
                                                          + juce::String (name) }));
        // Only the master, so no half-made channel was left behind.
        EXPECT_EQ (c.mixer.channels.size(), 1u);
        EXPECT_FALSE (c.session.loading);
    }

    // While a session restores its plug-ins, and while another import does.
    const auto load = c.start (writeText ("S.mornaly", R"({"app": "Mornaly", "type": "session", "channels": [
        {"id": 1, "name": "A", "inserts": [)" + insertObject (plugin) + "]}]}"));
    const auto importing = writeText ("Slow.mornalychannel",
        R"({"app": "Mornaly", "type": "channel", "channel": {"name": "B", "inserts": [)" + insertObject (plugin) + "]}}");

    // In the first pass the session waits for "Slow". In the second it is the import, started at
    // the end of the first pass, that waits for the same plug-in.
    for (const auto* what : { "session", "import" })
    {
        SCOPED_TRACE (what);
        ASSERT_TRUE (test::pumpMessagesUntil ([&] { return c.fake->pendingCount() == 1; }));
        // The console is captured half restored, because a refusal may not disturb what the
        // running load has made so far.
        const auto console = c.capture();

        const auto refused = addChannel (c, good);
        EXPECT_EQ (refused->calls, 1);
        EXPECT_FALSE (refused->ok);
        EXPECT_EQ (refused->messages, juce::StringArray ({ "O incarcare este deja in curs." }));
        EXPECT_EQ (c.capture(), console);
        // The refusal must not clear the flag of the load that is still under way.
        EXPECT_TRUE (c.session.loading);

        c.fake->deliver (0);
        ASSERT_TRUE (test::pumpMessagesUntil ([&] { return ! c.session.loading; }));

        if (juce::String (what) == "session")
        {
            EXPECT_EQ (load->calls, 1);
            // The session is finished, so the import is accepted now. No call yet means that it
            // waits for its plug-in, as a refusal would have called back at once.
            EXPECT_EQ (addChannel (c, importing)->calls, 0);
        }
    }

    EXPECT_NE (c.named ("B"), nullptr);
    // The refused preset was dropped, not kept for later: its channel would otherwise have
    // appeared once the loads were over.
    EXPECT_EQ (c.named ("New"), nullptr);
}

TEST (ChannelPresets, ANewSessionAbandonsAnImportWhosePluginsAreStillComing)
{
    // Loading a session and starting an empty one both replace the console, and each has to end a
    // running import.
    for (const juce::String cancel : { "load", "empty start" })
    {
        SCOPED_TRACE (cancel);
        Console c;
        c.fake->delivery = test::FakePluginFormat::Delivery::whenDelivered;
        const auto one = c.fake->add ({ "One" });
        const auto two = c.fake->add ({ "Two" });
        const auto three = c.fake->add ({ "Three" });

        const auto result = addChannel (c, writeText ("Chain.mornalychannel",
            R"({"app": "Mornaly", "type": "channel", "channel": {"name": "Imported", "inserts": [)"
            + insertObject (one) + ", " + insertObject (two) + ", " + insertObject (three) + "]}}"));

        // What was made so far stays as it is while the import runs.
        ASSERT_TRUE (test::pumpMessagesUntil ([&] { return c.fake->pendingCount() == 1; }));
        // The plug-ins of a chain are asked for one at a time: with "One" delivered, a single
        // request is pending again, the one for "Two".
        c.fake->deliver (0);
        ASSERT_TRUE (test::pumpMessagesUntil ([&] { return c.fake->pendingCount() == 1; }));
        ASSERT_NE (c.named ("Imported"), nullptr);
        EXPECT_EQ (c.chainNames (*c.named ("Imported")), (std::vector<juce::String> { "One" }));
        EXPECT_TRUE (c.session.loading);

        if (cancel == "load")
        {
            EXPECT_TRUE (c.loadText (R"({"app": "Mornaly", "type": "session", "channels": [{"id": 1, "name": "S"}]})").ok);
        }
        else
        {
            c.session.startEmpty();
        }

        // "Two" arrives for an import nobody waits for: it is not placed, and "Three" is never asked for.
        c.deliverAll();
        // Gives a late callback or a further request the time to come through before the checks.
        test::pumpMessagesFor (50);
        // An abandoned import is not reported as a failure either; its callback is simply not run.
        EXPECT_EQ (result->calls, 0);
        EXPECT_FALSE (c.session.loading);
        EXPECT_EQ (c.named ("Imported"), nullptr);
        EXPECT_TRUE (c.host.slots.empty());
        // Both ways end with two channels: "S" and a master after the load, an input channel and
        // the master after the empty start.
        EXPECT_EQ (c.mixer.channels.size(), 2u);
    }
}

} // namespace mornaly
