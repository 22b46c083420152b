/*
 * Checks how Session writes, refuses and restores a session, working on real files and a real
 * console rather than mocks of them. Loading cases build a JSON text with sessionWith, load it
 * through a Console, and compare the completion's messages and the mixer, engine and host state
 * with what the text asked for. Saving cases set up modes, owners, links and special files under
 * sessionsFolder(), then count the folder's entries, so that a leftover temporary file shows.
 * Plug-in cases let a fake format hold back its instances and pump the message loop, because such
 * a restore ends in a callback. Where a case changes process-wide state, such as the effective
 * user or the file-size limit, it puts it back before it checks the result.
 */
#include <gtest/gtest.h>

#include "Application/SessionFormat.h"
#include "Support/JucePrinters.h"
#include "Support/SessionConsole.h"

#include <csignal>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace mornaly
{
namespace
{
    using test::Console;
    using test::sessionsFolder;
    using test::writeText;

    // The start of the message for a file that is no valid session; the tests append the file's
    // name and compare the whole text. Two tests further down declare a local of this name for a
    // different message, and it hides this one there.
    constexpr const char* refusal = "Fisierul nu este o sesiune Mornaly valida: ";


    // Asks for the folder on each call and says nothing about whether the file exists. It is
    // absent after Session::rememberLastSession ({}) and holds a bare path after a successful
    // load.
    juce::File lastSessionMemory()
    {
        return AudioEngine::getAppDataFolder().getChildFile (Session::lastSessionFileName);
    }

    // Pastes both arguments in as they are, without escaping, so that a caller can also produce
    // broken JSON. Settings that are not empty must end in a comma, because "channels" follows at
    // once: R"("link": [], )" gives {"app": "Mornaly", "type": "session", "link": [], "channels":
    // ...}.
    std::string sessionWith (const std::string& channels, const std::string& settings = {})
    {
        return R"({"app": "Mornaly", "type": "session", )" + settings + R"("channels": )" + channels + "}";
    }

    // Returns a JSON literal with its surrounding quotes and escapes. A plug-in description is XML
    // full of double quotes, which would end the JSON text early if it were pasted in raw.
    std::string quoted (const juce::String& text)
    {
        return juce::JSON::toString (text).toStdString();
    }

    // An insert object of a file for a plug-in of this description, with more keys after "description".
    std::string insertObject (const juce::PluginDescription& description, const std::string& more = {})
    {
        // The description goes in as an XML document inside a JSON text. `more` lands just before
        // the closing brace, so it has to start with a comma, as in R"(, "bypassed": true)".
        return "{\"name\": " + quoted (description.name) + ", \"description\": "
             + quoted (description.createXml()->toString()) + more + "}";
    }

}

//======================================================================================================================
TEST (Session, WritesEveryKeyInItsOrder)
{
    // The saved file is compared as one text, so key order, indentation and number format all
    // count. The master already holds id 1, which makes Voce 2 and Reverb 3, yet the master is
    // written last.
    Console c;
    const auto voice = c.mixer.addChannel (ChannelKind::Input, "Voce");
    const auto bus = c.mixer.addChannel (ChannelKind::Bus, "Reverb");
    c.mixer.setInput (voice, test::stereoInput (2));
    c.mixer.addSend (voice, bus);
    // Gains are stored in decibels: 20 * log10 (0.5) is about -6.0206. The digits in the expected
    // text, -6.020600318908691, are those of a float widened to double; working the level out in
    // double would end in different digits and fail the comparison.
    c.mixer.findChannel (voice)->sends[0].rt->gain = 0.5f;
    // A gain of zero has no finite level in decibels, so the file shows the floor, -100.0.
    c.mixer.findChannel (voice)->rt->gain = 0.0f;
    // The file stores the target's type as its enum number, here 1 for ChannelMute, so reordering
    // the types of MidiLearnTarget would change what saved files mean. The last field, the
    // binding's last value, is not written.
    c.learn.setBindings ({ { true, 3, 7, { MidiLearnTarget::ChannelMute, voice }, 0 } });
    c.engine.midiOutputHub.setDeviceEnabled ("out-a", true);
    // The "file" key comes from currentFile and not from the path handed to writeJson; the two
    // differ here, and the expected text holds this one.
    c.session.currentFile = "/home/u/Live.mornaly";

    const auto file = sessionsFolder().getChildFile ("Live.mornaly");
    ASSERT_TRUE (Session::writeJson (file, c.session.captureSession()));

    // Only the master has a "limiter" key. A channel with no input is written in full as type
    // "none" with first 0 and stereo true, and the text ends at the closing brace without a line
    // break.
    const juce::String expected = R"({
  "app": "Mornaly",
  "type": "session",
  "version": 1,
  "file": "/home/u/Live.mornaly",
  "transport": {
    "tempo": 120.0,
    "numerator": 4,
    "denominator": 4,
    "metronome": false,
    "metronomeGain": 0.5,
    "countInBars": 0,
    "punchEnabled": false,
    "punchIn": 0.0,
    "punchOut": 16.0
  },
  "recorder": {
    "format": "wav"
  },
  "midi": {
    "clockSync": false,
    "clockOutput": true,
    "outputs": [
      "out-a"
    ],
    "learn": [
      {
        "controller": true,
        "midiChannel": 3,
        "number": 7,
        "target": 1,
        "channel": 2
      }
    ]
  },
  "link": {
    "enabled": false,
    "startStop": false
  },
  "channels": [
    {
      "id": 2,
      "kind": "input",
      "name": "Voce",
      "gainDb": -100.0,
      "mute": false,
      "solo": false,
      "recordArm": false,
      "input": {
        "type": "hardware",
        "first": 2,
        "stereo": true
      },
      "midi": {
        "enabled": false,
        "channel": 0,
        "source": 0,
        "toDevices": false
      },
      "output": {
        "type": "channel",
        "first": 0,
        "channel": 1
      },
      "sends": [
        {
          "target": 3,
          "gainDb": -6.020600318908691,
          "enabled": true
        }
      ],
      "inserts": []
    },
    {
      "id": 3,
      "kind": "bus",
      "name": "Reverb",
      "gainDb": 0.0,
      "mute": false,
      "solo": false,
      "recordArm": false,
      "input": {
        "type": "none",
        "first": 0,
        "stereo": true
      },
      "midi": {
        "enabled": false,
        "channel": 0,
        "source": 0,
        "toDevices": false
      },
      "output": {
        "type": "channel",
        "first": 0,
        "channel": 1
      },
      "sends": [],
      "inserts": []
    },
    {
      "id": 1,
      "kind": "master",
      "name": "MASTER",
      "gainDb": 0.0,
      "mute": false,
      "solo": false,
      "recordArm": false,
      "limiter": true,
      "input": {
        "type": "none",
        "first": 0,
        "stereo": true
      },
      "midi": {
        "enabled": false,
        "channel": 0,
        "source": 0,
        "toDevices": false
      },
      "output": {
        "type": "hardware",
        "first": 0,
        "channel": 0
      },
      "sends": [],
      "inserts": []
    }
  ]
})";
    EXPECT_EQ (file.loadFileAsString(), expected);
}

//======================================================================================================================
TEST (Session, WriteJsonCreatesTheFolderAndOnFailureKeepsThePreviousFile)
{
    const auto document = juce::JSON::parse (R"({"app": "Mornaly", "list": [1, 2, 3]})");
    const auto target = sessionsFolder().getChildFile ("a/b/c/Set.mornaly");

    // None of a, b and c exists yet, so one save has to make three levels of folders.
    ASSERT_TRUE (Session::writeJson (target, document));
    EXPECT_EQ (target.loadFileAsString(), "{\n  \"app\": \"Mornaly\",\n  \"list\": [\n    1,\n    2,\n    3\n  ]\n}");

    // A folder that cannot be made: a file stands where it should be.
    const auto blocked = sessionsFolder().getChildFile ("blocked");
    blocked.replaceWithText ("a file");
    EXPECT_FALSE (Session::writeJson (blocked.getChildFile ("Set.mornaly"), document));
    EXPECT_TRUE (blocked.existsAsFile());

    // The disk refuses the write part of the way through: the process may not write files beyond 64 bytes, so that
    // the write fails as it does on a full disk (there with ENOSPC, here with EFBIG) without a file system of its own
    // to fill, which only the administrator could mount. The limit is the process's, set around this one save rather
    // than in a child process: a child forked from this program's threads could wait for ever on a lock of the
    // sanitizer's allocator.
    juce::Array<juce::var> many;
    // The digits of 0 to 999 alone take 10 + 180 + 2700 = 2890 bytes, far more than the 64 allowed
    // below, so the write is certain to be cut off.
    for (int i = 0; i < 1000; ++i)
        many.add (i);

    const auto previous = target.loadFileAsString();
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which is the error the save has to report.
    const auto previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    rlimit limit {};
    ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &limit), 0);
    // Only the soft limit is lowered. The hard limit stays where it was, so the old soft limit can
    // be set again without special rights.
    rlimit small = limit;
    small.rlim_cur = 64;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);

    juce::String error;
    const auto written = Session::writeJson (target, many, &error);

    // The limit holds for every file the process writes, and that includes a test report sent to a
    // file, so limit and signal handler are put back before the first check that may print.
    setrlimit (RLIMIT_FSIZE, &limit);
    std::signal (SIGXFSZ, previousHandler);

    EXPECT_FALSE (written);
    EXPECT_EQ (error, "Fisierul depaseste marimea maxima permisa.");
    EXPECT_EQ (target.loadFileAsString(), previous);
    // Counted twice: without hidden files and then with them. A temporary file whose name starts
    // with a dot would show in the second count alone.
    EXPECT_EQ (target.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories
                                                                  | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ (target.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

//======================================================================================================================
TEST (Session, ASaveKeepsThePermissionsOfTheFileItReplacesAndLeavesAReadOnlyFileAlone)
{
    // The tests run as the administrator, whom the system lets write any file: a file without write permission is
    // left alone all the same, as the user who made it read-only expects.
    const auto document = juce::JSON::parse (R"({"app": "Mornaly", "saved": 2})");
    const juce::String previous ("the previous content");
    const juce::String refusal ("Fisierul este protejat la scriere; nu a fost inlocuit.");

    // `mode` is both what the file has before the save and what it must have afterwards. `saved`
    // decides the rest: the new content and no error, or the old content and the refusal.
    struct Case { const char* what; mode_t mode; bool throughLink; bool saved; };
    const Case cases[] {
        { "a private file", 0600, false, true },
        { "a file its group may write", 0664, false, true },
        { "a private file behind a link", 0600, true, true },
        { "a read-only file", 0444, false, false },
        { "a file only its owner may read", 0400, false, false },
        { "a read-only file behind a link", 0444, true, false },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        const auto folder = sessionsFolder().getChildFile ("permissions");
        // Each case starts from an empty folder because the entries are counted at the end; a link
        // left by an earlier case would spoil that count.
        ASSERT_TRUE (folder.deleteRecursively());
        ASSERT_TRUE (folder.createDirectory());
        const auto file = folder.getChildFile ("Set.mornaly");
        ASSERT_TRUE (file.replaceWithText (previous));
        // Set by chmod after the file exists, since a mode given at creation would be reduced by
        // the umask: 0664 under a umask of 022 would become 0644.
        ASSERT_EQ (chmod (file.getFullPathName().toRawUTF8(), k.mode), 0);
        auto target = file;

        if (k.throughLink)
        {
            target = folder.getChildFile ("Link.mornaly");
            // The target is relative, so it is looked up in the link's own folder and not in the
            // working directory of the tests.
            ASSERT_EQ (symlink ("Set.mornaly", target.getFullPathName().toRawUTF8()), 0);
        }

        juce::String error;
        EXPECT_EQ (Session::writeJson (target, document, &error), k.saved);
        EXPECT_EQ (error, k.saved ? juce::String() : refusal);
        // Read through the real file's path and not through the link, so that a save which
        // replaced the link and left the file as it was would fail here.
        EXPECT_EQ (file.loadFileAsString(), k.saved ? "{\n  \"app\": \"Mornaly\",\n  \"saved\": 2\n}" : previous);

        struct stat info {};
        // stat follows links, and here it is given the real file. The mask 07777 drops the file
        // type from st_mode and keeps the permission bits with set-user-ID, set-group-ID and
        // sticky.
        ASSERT_EQ (stat (file.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 07777, k.mode);
        EXPECT_EQ (target.isSymbolicLink(), k.throughLink);
        // Two entries are the file and its link, one is the file alone. One more would be a
        // temporary file left behind by the save, whether that succeeded or was refused.
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), k.throughLink ? 2 : 1);
    }
}

// Needs the administrator: chown to another user and the changes of identity below fail for an
// ordinary one, and their ASSERTs then end the test. In the last case the file starts as 1234:29
// with mode 0660 and must end as 65534:29, still 0660.
TEST (Session, ASaveKeepsTheOwnerAndGroupOfTheFileItReplaces)
{
    // A session shared by a studio group stays the group's, whoever of them saves it, and the administrator saving a
    // user's file leaves it the user's. A member who is not the administrator cannot give the file to its owner: it
    // becomes the member's, still in the group.
    constexpr gid_t studio = 29;
    // chown and seteuid take plain numbers, so these ids need no accounts on the machine that runs
    // the tests.
    constexpr uid_t otherUser = 1234;
    constexpr uid_t member = 65534;
    const auto document = juce::JSON::parse (R"({"app": "Mornaly", "saved": 3})");

    struct Case { const char* what; uid_t owner; gid_t group; mode_t mode; bool throughLink; bool byMember;
                  uid_t ownerAfter; };
    const Case cases[] {
        { "a file of the studio group",                              0,         studio,    0660, false, false, 0 },
        { "a file of another user",                                  otherUser, otherUser, 0644, false, false, otherUser },
        { "another user's file of the group, behind a link",         otherUser, studio,    0660, true,  false, otherUser },
        { "another user's file of the group, saved by a member",     otherUser, studio,    0660, false, true,  member },
    };

    // The member reaches the folder through the home folder, and writes into a folder of the group.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    ASSERT_TRUE (sessionsFolder().createDirectory());

    for (const auto& folder : { home, sessionsFolder() })
        ASSERT_EQ (chmod (folder.getFullPathName().toRawUTF8(), 0755), 0);

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        const auto folder = sessionsFolder().getChildFile ("shared");
        ASSERT_TRUE (folder.deleteRecursively());
        ASSERT_TRUE (folder.createDirectory());
        // With owner 0, group studio and mode 0770 the folder is closed to others, so the member
        // can create files here through the group alone.
        ASSERT_EQ (chown (folder.getFullPathName().toRawUTF8(), 0, studio), 0);
        ASSERT_EQ (chmod (folder.getFullPathName().toRawUTF8(), 0770), 0);

        const auto file = folder.getChildFile ("Set.mornaly");
        ASSERT_TRUE (file.replaceWithText ("the previous content"));
        ASSERT_EQ (chown (file.getFullPathName().toRawUTF8(), k.owner, k.group), 0);
        ASSERT_EQ (chmod (file.getFullPathName().toRawUTF8(), k.mode), 0);
        auto target = file;

        if (k.throughLink)
        {
            target = folder.getChildFile ("Link.mornaly");
            ASSERT_EQ (symlink ("Set.mornaly", target.getFullPathName().toRawUTF8()), 0);
        }

        bool saved = false;
        juce::String error;

        if (k.byMember)
        {
            // The process's groups, then its effective user, as a member of the studio group logged in as another user.
            std::vector<gid_t> groups ((size_t) getgroups (0, nullptr));
            // The call with size 0 gave the number of groups, and this one fills the list. It is
            // kept because setgroups below replaces the whole list, and it has to be put back
            // afterwards.
            ASSERT_EQ (getgroups ((int) groups.size(), groups.data()), (int) groups.size());
            const gid_t memberGroups[] { studio };
            // The order matters: once the effective user is no longer 0, the process may not
            // change its groups, so the group list and the effective group come first and the user
            // last.
            ASSERT_EQ (setgroups (1, memberGroups), 0);
            ASSERT_EQ (setegid (member), 0);
            ASSERT_EQ (seteuid (member), 0);

            saved = Session::writeJson (target, document, &error);

            // The way back runs in the opposite order. Only the effective ids were changed, so the
            // real user is still 0 and seteuid (0) is allowed; being user 0 again is what permits
            // the two calls after it.
            ASSERT_EQ (seteuid (0), 0);
            ASSERT_EQ (setegid (0), 0);
            ASSERT_EQ (setgroups (groups.size(), groups.data()), 0);
        }
        else
        {
            saved = Session::writeJson (target, document, &error);
        }

        EXPECT_TRUE (saved);
        EXPECT_EQ (error, juce::String());
        EXPECT_EQ (file.loadFileAsString(), "{\n  \"app\": \"Mornaly\",\n  \"saved\": 3\n}");

        struct stat info {};
        ASSERT_EQ (stat (file.getFullPathName().toRawUTF8(), &info), 0);
        // The owner changes only in the case saved by the member. The group and the full mode must
        // survive in every case, also where the save had to make a new file under another owner.
        EXPECT_EQ (info.st_uid, k.ownerAfter);
        EXPECT_EQ (info.st_gid, k.group);
        EXPECT_EQ (info.st_mode & 07777, k.mode);
        EXPECT_EQ (target.isSymbolicLink(), k.throughLink);
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), k.throughLink ? 2 : 1);
    }
}

// An ordinary open of a FIFO for writing waits until somebody reads from it, so a save that opened
// the target without looking at its type would hang here and not merely fail.
TEST (Session, AFolderFifoOrSocketWhereTheFileGoesIsLeftAsItWasAndTheSaveSaysWhy)
{
    // What stands there is no session, and something may be waiting on it or be kept in it: it is not replaced.
    const auto document = juce::JSON::parse (R"({"app": "Mornaly"})");
    const juce::String special ("In locul fisierului este un fisier special (FIFO, socket sau dispozitiv); nu a fost "
                                "inlocuit.");
    const juce::String folderRefusal ("In locul fisierului este un folder; nu a fost inlocuit.");

    enum class Kind { fifo, socket, folder };
    struct Case { const char* what; Kind kind; bool throughLink; };
    const Case cases[] {
        { "a FIFO",                 Kind::fifo,   false },
        { "a socket",               Kind::socket, false },
        { "a FIFO behind a link",   Kind::fifo,   true },
        { "a folder",               Kind::folder, false },
        { "a folder behind a link", Kind::folder, true },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        // Gives a name that is not taken yet: "special", then "special2" and so on. Each case
        // therefore has a folder of its own, and the entry counts do not mix.
        const auto folder = sessionsFolder().getNonexistentChildFile ("special", {}, false);
        ASSERT_TRUE (folder.createDirectory());
        const auto standing = folder.getChildFile ("Set.mornaly");
        const auto standingPath = standing.getFullPathName();

        if (k.kind == Kind::fifo)
        {
            ASSERT_EQ (mkfifo (standingPath.toRawUTF8(), 0644), 0);
        }
        else if (k.kind == Kind::folder)
        {
            ASSERT_TRUE (standing.createDirectory());
            ASSERT_TRUE (standing.getChildFile ("kept.txt").replaceWithText ("kept"));
        }
        else
        {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            // The byte count leaves out the terminating zero, so "less than" keeps room for the
            // one strcpy adds. On Linux sun_path holds 108 bytes, so the path may take at most
            // 107; a longer home folder stops the test here instead of overrunning the array.
            ASSERT_LT ((size_t) standingPath.getNumBytesAsUTF8(), sizeof (address.sun_path));
            std::strcpy (address.sun_path, standingPath.toRawUTF8());
            const auto listening = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE (listening, 0);
            // bind is what creates the socket's entry in the folder. It is an EXPECT and not an
            // ASSERT so that close is still reached; closing the descriptor leaves the entry
            // standing.
            EXPECT_EQ (bind (listening, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
            close (listening);
        }

        auto target = standing;

        if (k.throughLink)
        {
            target = folder.getChildFile ("Link.mornaly");
            ASSERT_EQ (symlink ("Set.mornaly", target.getFullPathName().toRawUTF8()), 0);
        }

        juce::String error;
        EXPECT_FALSE (Session::writeJson (target, document, &error));
        EXPECT_EQ (error, k.kind == Kind::folder ? folderRefusal : special);

        struct stat info {};
        // lstat describes the entry itself without following it, so the check sees exactly what
        // stands under that name after the refused save.
        ASSERT_EQ (lstat (standingPath.toRawUTF8(), &info), 0);
        EXPECT_TRUE (k.kind == Kind::fifo ? S_ISFIFO (info.st_mode)
                         : k.kind == Kind::folder ? S_ISDIR (info.st_mode) : S_ISSOCK (info.st_mode));
        EXPECT_EQ (target.isSymbolicLink(), k.throughLink);
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), k.throughLink ? 2 : 1);

        if (k.kind == Kind::folder)
        {
            // The folder's own content counts as well: the file inside must be unchanged and still
            // alone, so nothing was written into the folder either.
            EXPECT_EQ (standing.getChildFile ("kept.txt").loadFileAsString(), "kept");
            EXPECT_EQ (standing.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
        }
    }
}

// Goes through three obstacles: a folder without write permission, a file in the place of a
// folder, and a sticky folder holding another user's file. The first two run for any user; the
// third needs the administrator and is reported as skipped otherwise.
TEST (Session, ASaveIntoAFolderThatTakesNoFileSaysWhy)
{
    const auto document = juce::JSON::parse (R"({"app": "Mornaly"})");
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    // A folder of the administrator, saved into by an ordinary user: the administrator writes into any folder.
    const auto locked = sessionsFolder().getChildFile ("locked");
    ASSERT_TRUE (locked.createDirectory());
    // 0555 takes write permission from everybody. The administrator is not held back by it, which
    // is why the save below runs under another user.
    ASSERT_EQ (chmod (locked.getFullPathName().toRawUTF8(), 0555), 0);

    for (const auto& folder : { home, sessionsFolder() })
        ASSERT_EQ (chmod (folder.getFullPathName().toRawUTF8(), 0755), 0);

    // Gives up the administrator's identity for the length of a scope and takes it back at the
    // end, also when the scope is left early. The group goes first and returns last, because
    // changing it needs user 0. Run by an ordinary user, it does nothing.
    struct OrdinaryUser
    {
        OrdinaryUser()  { if (wasAdministrator) { EXPECT_EQ (setegid (65534), 0); EXPECT_EQ (seteuid (65534), 0); } }
        ~OrdinaryUser() { if (wasAdministrator) { EXPECT_EQ (seteuid (0), 0); EXPECT_EQ (setegid (0), 0); } }
        // Set before the constructor's body runs, although it is declared below it, and kept for
        // the destructor: by then geteuid() is no longer 0 and could not tell whether there is an
        // identity to restore.
        const bool wasAdministrator = geteuid() == 0;
    };

    // The results live outside the scope so that they are checked after the identity is back. The
    // flag starts as true, the opposite of what is expected, so that a save that never ran would
    // not pass.
    juce::String intoLockedFolder;
    bool savedIntoLockedFolder = true;

    {
        const OrdinaryUser user;
        savedIntoLockedFolder = Session::writeJson (locked.getChildFile ("Set.mornaly"), document, &intoLockedFolder);
    }

    EXPECT_FALSE (savedIntoLockedFolder);
    EXPECT_EQ (intoLockedFolder, "Nu se poate scrie in folder.");
    EXPECT_EQ (locked.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);

    // A file stands where a folder of the path should be.
    const auto blocked = writeText ("blocked", "a file");
    // "more" would have to be made inside a regular file. The error must name that as the reason,
    // and not the lack of a right to write.
    juce::String underAFile;
    EXPECT_FALSE (Session::writeJson (blocked.getChildFile ("more/Set.mornaly"), document, &underAFile));
    EXPECT_EQ (underAFile, "In locul folderului este un fisier.");
    EXPECT_TRUE (blocked.existsAsFile());

    // Another user's file in a folder everyone may write, sticky as /tmp is: the new file is made and written beside
    // it, but only the file's owner or the folder's may replace it. It stays as it was, alone.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user takes the administrator";

    const auto shared = sessionsFolder().getChildFile ("shared");
    ASSERT_TRUE (shared.createDirectory());
    // The leading 1 is the sticky bit. In such a folder anybody may create files, but an entry may
    // be renamed over or removed only by its owner, the folder's owner or the administrator. The
    // save can therefore write its new file and still fail at the last step.
    ASSERT_EQ (chmod (shared.getFullPathName().toRawUTF8(), 01777), 0);
    const auto othersFile = shared.getChildFile ("Set.mornaly");
    ASSERT_TRUE (othersFile.replaceWithText ("another user's"));
    ASSERT_EQ (chown (othersFile.getFullPathName().toRawUTF8(), 1234, 1234), 0);
    ASSERT_EQ (chmod (othersFile.getFullPathName().toRawUTF8(), 0666), 0);

    juce::String overOthersFile;
    bool savedOverOthersFile = true;

    {
        const OrdinaryUser user;
        savedOverOthersFile = Session::writeJson (othersFile, document, &overOthersFile);
    }

    EXPECT_FALSE (savedOverOthersFile);
    EXPECT_EQ (overOthersFile, "Sistemul nu permite inlocuirea fisierului in acest folder.");
    EXPECT_EQ (othersFile.loadFileAsString(), "another user's");
    // One entry means that the save removed its own new file after the replacement was denied.
    EXPECT_EQ (shared.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

// Linux file systems commonly allow 255 bytes for a name. A temporary name formed by adding
// something to a name of that length would be refused, so the save has to shorten it.
TEST (Session, AFileWithTheLongestNameTheSystemTakesIsSavedInPlace)
{
    // The file's own name may take every byte a name may have: the file written beside it before it takes its place
    // must still fit.
    const auto document = juce::JSON::parse (R"({"app": "Mornaly", "saved": 4})");
    const juce::String written ("{\n  \"app\": \"Mornaly\",\n  \"saved\": 4\n}");
    // Builds letters that take two bytes each in UTF-8. With 123 of them and "x.mornaly" the name
    // has 132 characters but 246 + 9 = 255 bytes, so a save that counts characters, or cuts one in
    // half, goes wrong here.
    const auto twoByteLetters = [] (int count)
    {
        juce::String letters;

        for (int i = 0; i < count; ++i)
            letters << juce::String::fromUTF8 ("\xc8\x99");

        return letters;
    };

    // `bytes` is the expected length of the name in UTF-8: ".mornaly" takes 8, so 247 letters give
    // 255 and 234 give 242. `replacing` says whether a file of that name exists before the save.
    struct Case { const char* what; juce::String name; size_t bytes; bool replacing; };
    const Case cases[] {
        { "a new file",                 juce::String::repeatedString ("L", 247) + ".mornaly", 255, false },
        { "a file replaced",            juce::String::repeatedString ("L", 247) + ".mornaly", 255, true },
        { "a shorter name",             juce::String::repeatedString ("L", 234) + ".mornaly", 242, true },
        { "a name of two-byte letters", twoByteLetters (123) + "x.mornaly",                   255, true },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        const auto folder = sessionsFolder().getChildFile ("long");
        ASSERT_TRUE (folder.deleteRecursively());
        ASSERT_TRUE (folder.createDirectory());
        const auto file = folder.getChildFile (k.name);
        // Guards the table itself: the limit is in bytes, and a name of a different length would
        // let the case pass without testing what it is for.
        ASSERT_EQ ((size_t) file.getFileName().getNumBytesAsUTF8(), k.bytes);

        // Written in place: JUCE's replaceWithText writes a copy beside the file, whose name would not fit either.
        if (k.replacing)
        {
            ASSERT_TRUE (file.appendText ("the previous content"));
        }

        juce::String error;
        EXPECT_TRUE (Session::writeJson (file, document, &error));
        EXPECT_EQ (error, juce::String());
        EXPECT_EQ (file.loadFileAsString(), written);
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
    }
}

//======================================================================================================================
TEST (Session, SavingThroughASymbolicLinkWritesTheFileItLeadsTo)
{
    // Saves through chains of links, through a link to a file that does not exist, and through
    // loops. After each save the links must still be links, because a save that renamed its new
    // file over the link would cut it off from the file it leads to.
    const auto document = juce::JSON::parse (R"({"app": "Mornaly", "saved": 2})");
    const auto real = sessionsFolder().getChildFile ("real/Set.mornaly");
    ASSERT_TRUE (Session::writeJson (real, juce::JSON::parse (R"({"app": "Mornaly", "saved": 1})")));

    // A link with a relative target, and a link to that link.
    const auto links = sessionsFolder().getChildFile ("links");
    ASSERT_TRUE (links.createDirectory());
    const auto relative = links.getChildFile ("Relative.mornaly");
    const auto chained = links.getChildFile ("Chained.mornaly");
    // A relative target counts from the folder of the link, here links/, so ".." leads to the
    // folder above it. A save that looked it up from the working directory would miss the file.
    ASSERT_EQ (symlink ("../real/Set.mornaly", relative.getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (symlink (relative.getFullPathName().toRawUTF8(), chained.getFullPathName().toRawUTF8()), 0);

    // The way is Chained, then Relative, then real/Set.mornaly. The new file has to be made in
    // real/ at the end of that way, which is why the entries of both folders are counted below.
    ASSERT_TRUE (Session::writeJson (chained, document));
    EXPECT_TRUE (chained.isSymbolicLink());
    EXPECT_TRUE (relative.isSymbolicLink());
    EXPECT_EQ (real.loadFileAsString(), "{\n  \"app\": \"Mornaly\",\n  \"saved\": 2\n}");
    EXPECT_EQ (real.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
    EXPECT_EQ (links.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 2);

    // A link to a file that does not exist yet, in a folder that does not either: both are made behind the link.
    const auto dangling = links.getChildFile ("New.mornaly");
    const auto fresh = sessionsFolder().getChildFile ("fresh/New.mornaly");
    ASSERT_EQ (symlink (fresh.getFullPathName().toRawUTF8(), dangling.getFullPathName().toRawUTF8()), 0);

    // Following the link yields a path in a folder that is not there. The save has to make fresh/
    // first and then the file, as it would for a plain path.
    ASSERT_TRUE (Session::writeJson (dangling, document));
    EXPECT_TRUE (dangling.isSymbolicLink());
    EXPECT_EQ (fresh.loadFileAsString(), real.loadFileAsString());

    // A loop of links leads nowhere: nothing is written, the links stay and the save says why.
    const auto loopA = links.getChildFile ("LoopA.mornaly");
    const auto loopB = links.getChildFile ("LoopB.mornaly");
    const auto itself = links.getChildFile ("Itself.mornaly");
    ASSERT_EQ (symlink (loopB.getFullPathName().toRawUTF8(), loopA.getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (symlink (loopA.getFullPathName().toRawUTF8(), loopB.getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (symlink ("Itself.mornaly", itself.getFullPathName().toRawUTF8()), 0);

    // symlink does not check where a link leads, so loops can be made freely. In the third case
    // the loop is not the file but a folder on its path, which has to be noticed before any folder
    // is made.
    const struct { const char* what; juce::File target; } loops[] {
        { "two links that lead to each other", loopA },
        { "a link to itself",                  itself },
        { "a loop standing for a folder",      loopB.getChildFile ("more/Set.mornaly") },
    };

    for (const auto& loop : loops)
    {
        SCOPED_TRACE (loop.what);
        juce::String error;
        EXPECT_FALSE (Session::writeJson (loop.target, document, &error));
        EXPECT_EQ (error, "Calea contine o bucla de legaturi simbolice.");
    }

    EXPECT_TRUE (loopA.isSymbolicLink());
    EXPECT_TRUE (loopB.isSymbolicLink());
    EXPECT_TRUE (itself.isSymbolicLink());
    // The six are Relative, Chained, New, LoopA, LoopB and Itself; a refused save added nothing
    // beside them.
    EXPECT_EQ (links.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 6);
}

TEST (Session, ALinkInASharedFolderIsFollowedOnlyWhereTheSystemWouldFollowIt)
{
    // In a sticky folder everyone may write (/tmp), anyone may leave a link under the name a user is about to save:
    // as the system's own rule for such folders has it, the save follows only a link of the user's or of the
    // folder's owner, at every link of the way, whether it stands for the file or for a folder on its path.
    const auto document = juce::JSON::parse (R"({"app": "Mornaly", "saved": 5})");
    const juce::String previous ("the previous content");
    const juce::String refusal ("Calea trece printr-o legatura simbolica pusa de alt utilizator intr-un folder comun; "
                                "nu a fost urmata.");
    const uid_t user = geteuid();
    constexpr uid_t otherUser = 1234;

    // `link` saves to the planted link itself. `linkToTheLink` saves to own/Set.mornaly, which
    // leads to shared/Set.mornaly and from there to the file. `linkForTheFolder` saves to
    // shared/Folder/Set.mornaly, where Folder is the link.
    enum class Via { link, linkToTheLink, linkForTheFolder };
    struct Case { const char* what; mode_t folderMode; uid_t folderOwner; uid_t linkOwner; Via via; bool followed; };
    // The refused cases have in common a folder that is sticky and writable by everybody, and a
    // link owned by neither the user nor the folder's owner. The followed ones lack one of these:
    // 00777 has no sticky bit, and 01770 gives others no right to write.
    const Case cases[] {
        { "the user's own link",                             01777, user,      user,      Via::link,             true },
        { "another user's link",                             01777, user,      otherUser, Via::link,             false },
        { "a link of the folder's owner",                    01777, otherUser, otherUser, Via::link,             true },
        { "another user's link reached through the user's",  01777, user,      otherUser, Via::linkToTheLink,    false },
        { "another user's link standing for a folder",       01777, user,      otherUser, Via::linkForTheFolder, false },
        { "another user's link, the folder not sticky",      00777, user,      otherUser, Via::link,             true },
        { "another user's link, only the group may write",   01770, user,      otherUser, Via::link,             true },
    };

    std::string skipped;

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);

        // An ordinary user cannot give files away, so without the administrator only the first
        // case runs. The others are gathered by name and reported at the end, where the test
        // counts as skipped and not as passed in full.
        if (user != 0 && (k.folderOwner != user || k.linkOwner != user))
        {
            skipped += (skipped.empty() ? "" : ", ") + std::string (k.what);
            continue;
        }

        const auto place = sessionsFolder().getChildFile ("planted");
        ASSERT_TRUE (place.deleteRecursively());
        const auto targets = place.getChildFile ("targets");
        const auto shared = place.getChildFile ("shared");
        const auto own = place.getChildFile ("own");

        for (const auto& folder : { targets, shared, own })
            ASSERT_TRUE (folder.createDirectory());

        const auto file = targets.getChildFile ("Set.mornaly");
        ASSERT_TRUE (file.replaceWithText (previous));

        const auto planted = shared.getChildFile (k.via == Via::linkForTheFolder ? "Folder" : "Set.mornaly");
        const auto plantedTo = k.via == Via::linkForTheFolder ? targets : file;
        ASSERT_EQ (symlink (plantedTo.getFullPathName().toRawUTF8(), planted.getFullPathName().toRawUTF8()), 0);
        // lchown changes the link itself; chown would follow it and give away the file it leads
        // to. The shared folder's owner and mode are set last, when everything in it is in place.
        ASSERT_EQ (lchown (planted.getFullPathName().toRawUTF8(), k.linkOwner, k.linkOwner), 0);
        ASSERT_EQ (chown (shared.getFullPathName().toRawUTF8(), k.folderOwner, k.folderOwner), 0);
        ASSERT_EQ (chmod (shared.getFullPathName().toRawUTF8(), k.folderMode), 0);

        auto target = planted;

        if (k.via == Via::linkToTheLink)
        {
            target = own.getChildFile ("Set.mornaly");
            ASSERT_EQ (symlink ("../shared/Set.mornaly", target.getFullPathName().toRawUTF8()), 0);
        }
        else if (k.via == Via::linkForTheFolder)
        {
            target = planted.getChildFile ("Set.mornaly");
        }

        juce::String error;
        EXPECT_EQ (Session::writeJson (target, document, &error), k.followed);
        EXPECT_EQ (error, k.followed ? juce::String() : refusal);
        EXPECT_EQ (file.loadFileAsString(), k.followed ? "{\n  \"app\": \"Mornaly\",\n  \"saved\": 5\n}" : previous);
        EXPECT_TRUE (planted.isSymbolicLink());

        // targets holds the file and shared holds the planted link, one entry each; own is empty
        // unless the way goes through a second link there. A temporary file would show in
        // whichever folder it was left.
        for (const auto& folder : { targets, shared, own })
            EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"),
                       folder == own && k.via != Via::linkToTheLink ? 0 : 1) << folder.getFileName();
    }

    if (! skipped.empty())
        GTEST_SKIP() << "giving a link or a folder to another user takes the administrator; not tried: " << skipped;
}

//======================================================================================================================
TEST (Session, ADocumentLargerThanTheReaderReadsIsNotSavedAndTheFileStaysAsItWas)
{
    const auto target = sessionsFolder().getChildFile ("large/Big.mornaly");
    ASSERT_TRUE (Session::writeJson (target, juce::JSON::parse (R"({"app": "Mornaly"})")));
    const auto previous = target.loadFileAsString();

    // Two million empty values indented 120 spaces deep: a few tens of megabytes in memory, over the limit as a file.
    juce::Array<juce::var> values;
    values.resize (2100000);
    juce::var document (values);

    // Each turn wraps the document in one more array and so moves every value two spaces to the
    // right. The indentation makes the file large while the values themselves stay small in
    // memory.
    for (int depth = 0; depth < 60; ++depth)
        document = juce::Array<juce::var> { document };

    // Checks the premise before the save: if the format became tighter or the limit rose, the
    // document would fit, and the refusal below would not be put to the test.
    const auto size = sessionFormat::documentSize (document);
    ASSERT_GT (size, sessionFormat::maxDocumentBytes);

    juce::String error;
    EXPECT_FALSE (Session::writeJson (target, document, &error));
    // The size is rounded up to whole megabytes. One byte over 256 MB gives (268435457 + 1048575)
    // >> 20 = 257; rounding down would print that 256 MB is more than 256 MB.
    EXPECT_EQ (error, "Fisierul ar avea " + juce::String ((size + (1 << 20) - 1) >> 20)
                          + " MB, peste cei 256 MB pe care Mornaly ii poate citi; nu a fost scris.");
    EXPECT_EQ (target.loadFileAsString(), previous);
    EXPECT_EQ (target.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

//======================================================================================================================
TEST (Session, RefusedFilesChangeNothing)
{
    struct Case { const char* name; std::string text; };

    // Texts with a zero byte get their length or that byte explicitly, since a plain C string
    // would end there. The nested case puts 100000 brackets in a row, too many for a reader that
    // goes one call deeper per bracket without a limit. In the UTF-8 case \xc3 announces a second
    // byte that \x28 cannot be.
    const Case cases[] {
        { "not JSON", "Mornaly session" },
        { "empty", "" },
        { "binary", std::string ("\x00\x01\xff\xfe\x80", 5) },
        { "array", "[" + sessionWith ("[]") + "]" },
        { "wrong app", R"({"app": "Other", "type": "session", "channels": []})" },
        { "app in another case", R"({"app": "MORNALY", "type": "session", "channels": []})" },
        { "wrong type", R"({"app": "Mornaly", "type": "channel", "channels": []})" },
        { "no channels", R"({"app": "Mornaly", "type": "session"})" },
        { "channels not an array", sessionWith (R"({"0": {"kind": "bus"}})") },
        { "channels a text", sessionWith (R"("[]")") },
        { "cut short", sessionWith (R"([{"kind": "bus", "gainDb": -)") },
        { "deeply nested", sessionWith ("[" + std::string (100000, '[') + std::string (100000, ']') + "]") },
        { "huge integer", sessionWith (R"([{"id": 123456789012345678901234567890}])") },
        { "huge exponent", sessionWith (R"([{"gainDb": 1e9999999999}])") },
        { "NUL inside a text", sessionWith (std::string (R"([{"name": "a)") + std::string (1, '\0') + "b\"}]") },
        { "invalid UTF-8", sessionWith ("[{\"name\": \"\xc3\x28\"}]") },
        { "trailing junk", sessionWith ("[]") + "}" },
    };

    Console c;
    test::buildConsole (c);
    c.session.currentFile = "/home/u/Before.mornaly";
    // Both memories of the current session, the member and the file on disk, get a known value
    // first, so that a refused load which touched either one is noticed.
    Session::rememberLastSession (juce::File ("/home/u/Before.mornaly"));
    const auto before = juce::JSON::toString (c.session.captureSession());

    for (const auto& k : cases)
    {
        // One console serves the whole table, so a change made by any refused file would also show
        // in the cases after it. The completion must run exactly once, with ok false and a single
        // message.
        const auto result = c.loadText (k.text, "Damaged.mornaly");
        EXPECT_EQ (result.calls, 1) << k.name;
        EXPECT_FALSE (result.ok) << k.name;
        EXPECT_EQ (result.messages, juce::StringArray (juce::String (refusal) + "Damaged.mornaly")) << k.name;
        EXPECT_EQ (juce::JSON::toString (c.session.captureSession()), before) << k.name;
    }

    EXPECT_EQ (c.load (sessionsFolder().getChildFile ("Missing.mornaly")).messages,
               juce::StringArray (juce::String (refusal) + "Missing.mornaly"));
    // The folder itself is handed over as if it were a session; the message ends in its name,
    // "sessions".
    EXPECT_EQ (c.load (sessionsFolder()).messages, juce::StringArray (juce::String (refusal) + "sessions"));

    EXPECT_EQ (juce::JSON::toString (c.session.captureSession()), before);
    EXPECT_EQ (c.session.currentFile, "/home/u/Before.mornaly");
    EXPECT_EQ (lastSessionMemory().loadFileAsString(), "/home/u/Before.mornaly");
    // The counter goes up when a session is put in place or an empty one is started. Still 0, it
    // shows that every file was turned down before the console was touched.
    EXPECT_EQ (c.session.generation, 0);
    EXPECT_FALSE (c.session.loading);

    // Without a completion a refusal is silent.
    c.session.load (sessionsFolder().getChildFile ("Missing.mornaly"), nullptr);
    EXPECT_EQ (juce::JSON::toString (c.session.captureSession()), before);
}

//======================================================================================================================
TEST (Session, OnlyRegularFilesWithinTheReadersLimitAreRead)
{
    Console c;
    test::buildConsole (c);
    const auto before = juce::JSON::toString (c.session.captureSession());

    // Loads the file and checks the four things a refusal owes: one completion, ok false, the
    // message with the file's name, and a console whose capture and generation are unchanged.
    const auto refusedWithNothingChanged = [&] (const juce::File& file)
    {
        const auto result = c.load (file);
        EXPECT_EQ (result.calls, 1);
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.messages, juce::StringArray (juce::String (refusal) + file.getFileName()));
        EXPECT_EQ (juce::JSON::toString (c.session.captureSession()), before);
        EXPECT_EQ (c.session.generation, 0);
    };

    // A pipe: opening it to read would wait for a writer. Here a writer stands by all along; should the load open
    // the pipe, it is handed a valid session, so that the test ends either way.
    const auto pipe = sessionsFolder().getChildFile ("Pipe.mornaly");
    ASSERT_TRUE (sessionsFolder().createDirectory());
    ASSERT_EQ (mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);

    std::atomic<bool> stop { false }, pipeWasOpened { false };
    std::thread writer ([&]
    {
        while (! stop)
        {
            // Opening a FIFO this way fails for as long as nobody has it open for reading. A valid
            // descriptor therefore proves that the load opened the pipe; until then the thread
            // tries again every millisecond.
            const auto fd = open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);

            if (fd >= 0)
            {
                pipeWasOpened = true;
                const std::string text = sessionWith ("[]");
                [[maybe_unused]] const auto written = write (fd, text.data(), text.size());
                close (fd);
                return;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    refusedWithNothingChanged (pipe);
    // The thread is stopped and joined before the ASSERT, which may leave the function: destroying
    // a std::thread that is still joinable ends the program.
    stop = true;
    writer.join();
    ASSERT_FALSE (pipeWasOpened);

    // A valid session one byte longer than the reader reads is refused before it is read.
    const auto big = sessionsFolder().getChildFile ("Padded.mornaly");
    {
        // The stream lives in a block of its own so that it is flushed and closed before the size
        // is checked and the file is loaded.
        juce::FileOutputStream out (big);
        const auto text = sessionWith ("[]");
        out.write (text.data(), text.size());
        const std::string spaces (1 << 20, ' ');

        // Fills up with spaces, which JSON allows after the document, so the length is the only
        // ground for refusing this file. The last piece is cut to what is left, which makes the
        // file exactly one byte longer than the limit.
        for (auto left = sessionFormat::maxDocumentBytes + 1 - (juce::int64) text.size(); left > 0;
             left -= (juce::int64) spaces.size())
            out.write (spaces.data(), (size_t) std::min (left, (juce::int64) spaces.size()));
    }

    ASSERT_EQ (big.getSize(), sessionFormat::maxDocumentBytes + 1);
    refusedWithNothingChanged (big);
    big.deleteFile();

    // Devices: one that never ends and one that is always empty.
    for (const auto* device : { "/dev/zero", "/dev/null" })
    {
        SCOPED_TRACE (device);
        refusedWithNothingChanged (juce::File (device));
    }
}

//======================================================================================================================
TEST (Session, RestoresTheWholeConsoleWithoutPlugins)
{
    Console original;
    test::buildConsole (original);
    const auto file = sessionsFolder().getChildFile ("Concert.mornaly");
    // The capture contains currentFile, and a load sets that to the path it read. Setting the same
    // path here lets the two captures be equal.
    original.session.currentFile = file.getFullPathName();
    ASSERT_TRUE (Session::writeJson (file, original.session.captureSession()));

    Console restored;
    // A channel from before the load: it has to be gone afterwards, or the captures differ.
    restored.mixer.addChannel (ChannelKind::Bus, "Left over");
    const auto result = restored.load (file);

    EXPECT_EQ (result.calls, 1);
    EXPECT_TRUE (result.ok);
    EXPECT_EQ (result.messages, juce::StringArray());
    EXPECT_EQ (restored.capture(), original.capture());
    EXPECT_EQ (restored.session.currentFile, file.getFullPathName());
    EXPECT_EQ (lastSessionMemory().loadFileAsString(), file.getFullPathName());
    EXPECT_FALSE (restored.session.loading);
    EXPECT_EQ (restored.engine.midiOutputHub.getOpenOutputIdentifiers(), juce::StringArray ("out-b", "out-a"));
    EXPECT_EQ (restored.named (juce::String::fromUTF8 ("Tobe \xf0\x9f\xa5\x81"))->kind, ChannelKind::Group);

    // A restored binding starts from nothing, whatever its source last sent.
    ASSERT_EQ (restored.learn.bindings.size(), 3u);
    EXPECT_EQ (restored.learn.bindings[0].lastValue, 0);
    EXPECT_EQ (restored.learn.bindings[0].target.channel, restored.named ("Voce")->id);

    test::expectSameSound (original, restored);
}

//======================================================================================================================
TEST (Session, TextsWithControlCharactersReadBackAsTheyWereWritten)
{
    // Starts at 1 because a zero would end the text. The range up to 0x1f covers the characters
    // that JSON does not allow unescaped inside a text.
    juce::String controls;

    for (juce::juce_wchar ch = 1; ch < 0x20; ++ch)
        controls += juce::String::charToString (ch);

    // The last name tells a real bell from a backslash followed by an 'a'. A writer that put a
    // bell down as \a, which is no JSON escape, or left a backslash unescaped, would mix the two
    // up on reading.
    const juce::String names[] {
        "Clopot\a",
        controls + juce::String::charToString (0x7f),
        "\\a si \\\a",          // a backslash before an 'a', and one before a bell
    };

    Console original;
    const auto synth = original.fake->add ({ "Synth\a" });

    for (const auto& name : names)
        original.mixer.addChannel (ChannelKind::Input, name);

    SlotId slot;
    // The slot's id arrives through the callback, so the loop below pumps messages until it is
    // set. The lambda refers to a local, which has to outlive the call.
    original.host.insertPlugin (original.named (names[0])->id, synth, -1,
                                [&slot] (SlotId s, const juce::String&) { slot = s; });
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return ! slot.isNone(); }));

    // The file's own name, and so its path inside the document, holds a bell too.
    const auto file = sessionsFolder().getChildFile ("Clopot\a.mornaly");
    original.session.currentFile = file.getFullPathName();
    ASSERT_TRUE (Session::writeJson (file, original.session.captureSession()));
    EXPECT_TRUE (file.loadFileAsString().contains ("\"Clopot\\u0007\""));

    Console restored;
    restored.fake->add ({ "Synth\a" });
    // start and not load, because the session contains a plug-in: the restore goes on after the
    // call returns, and the completion comes only once the plug-in has been delivered and messages
    // have run.
    const auto result = restored.start (file);
    restored.deliverAll();
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return result->calls > 0; }));

    EXPECT_TRUE (result->ok) << result->messages.joinIntoString ("\n");
    EXPECT_EQ (result->messages, juce::StringArray());
    EXPECT_EQ (restored.capture(), original.capture());
    EXPECT_EQ (restored.chainNames (*restored.named (names[0])), (std::vector<juce::String> { "Synth\a" }));
    EXPECT_NE (restored.named (names[1]), nullptr);
    EXPECT_NE (restored.named (names[2]), nullptr);
}

//======================================================================================================================
TEST (Session, SessionsWithMoreChannelsSendsOrPluginsThanTheReaderTakesAreRefusedBeforeAnythingChanges)
{
    // `count` channel objects; the last one carries the sends, inserts and aux routes asked for.
    const auto crowded = [] (int count, int sends, int inserts, int routes)
    {
        // `count` has to be at least 1, because the further keys go into the last channel. crowded
        // (2, 1, 0, 0) gives channel 1, then channel 2 with "sends": [{"target": 1}] and an empty
        // "inserts". Outputs go to the hardware, so that a session that loads brings no warnings.
        std::string text = "[";

        for (int i = 1; i <= count; ++i)
            text += (i > 1 ? ", " : "") + std::string (R"({"id": )") + std::to_string (i)
                  + R"(, "output": {"type": "hardware"}})";

        // Takes off the closing brace of the last channel so that more keys can follow; the return
        // below puts it back.
        text.pop_back();
        text += R"(, "sends": [)";

        for (int i = 0; i < sends; ++i)
            text += (i > 0 ? ", " : "") + std::string (R"({"target": 1})");

        text += R"(], "inserts": [)";

        for (int i = 0; i < inserts; ++i)
        {
            // Inserts are objects without a description, enough to be counted. The aux routes all
            // go into the first one, so that their total is exactly `routes`.
            text += (i > 0 ? ", " : "") + std::string (R"({"auxRoutes": [)");

            for (int r = 0; i == 0 && r < routes; ++r)
                text += (r > 0 ? ", " : "") + std::string (R"({"output": 0, "target": 1})");

            text += "]}";
        }

        return sessionWith (text + "]}]");
    };

    using namespace sessionFormat;

    struct Case { const char* name; std::string text; juce::String words; };
    // Each text is one over a single limit. The numbers in the expected words are written out, so
    // changing a constant of sessionFormat means changing them as well.
    const Case cases[] {
        { "channels", crowded (maxChannels + 1, 0, 0, 0), "prea multe canale (1025, cel mult 1024)" },
        { "sends", crowded (2, maxSends + 1, 0, 0), "prea multe send-uri (8193, cel mult 8192)" },
        { "plug-ins", crowded (2, 0, maxPlugins + 1, 0), "prea multe plugin-uri (4097, cel mult 4096)" },
        { "aux routes", crowded (2, 0, 1, maxAuxRoutes + 1),
          "prea multe iesiri auxiliare de plugin (8193, cel mult 8192)" },
    };

    Console c;
    test::buildConsole (c);
    const auto before = juce::JSON::toString (c.session.captureSession());

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        const auto result = c.loadText (k.text, "Crowded.mornaly");
        EXPECT_EQ (result.calls, 1);
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.messages, juce::StringArray ("Sesiunea nu poate fi deschisa, are " + k.words
                                                       + ": Crowded.mornaly"));
        EXPECT_EQ (juce::JSON::toString (c.session.captureSession()), before);
        EXPECT_EQ (c.session.generation, 0);
    }

    // Right at every limit the session loads.
    const auto full = c.loadText (crowded (maxChannels, maxSends, 0, 0), "Full.mornaly");
    EXPECT_TRUE (full.ok);
    EXPECT_EQ (full.messages, juce::StringArray());
    // The extra channel is the master, which the file does not contain. It stands last in the
    // mixer, so index maxChannels - 1 is the last channel of the file, the one with the sends.
    EXPECT_EQ ((int) c.mixer.channels.size(), maxChannels + 1);
    // All 8192 sends name the same target, which shows that repeated sends to one channel are kept
    // separately and not merged.
    EXPECT_EQ ((int) c.mixer.channels[(size_t) maxChannels - 1].sends.size(), maxSends);
}

// Compares a small session with a large one: a restore may build the link graph a fixed number of
// times, but not once per channel or per link, which would make large sessions slow out of
// proportion. The number itself is left open.
TEST (Session, ARestoreMapsTheLinksOfItsChannelsAsOftenWhateverTheirNumber)
{
    // Eight buses to the hardware; inputs into them, each with a send to the next bus and the MIDI of the input
    // before it, every other one soloed; and one input with no output, which solo mutes.
    const auto console = [] (int inputs)
    {
        // Input i has id 100 + i, goes to bus 1 + i % 8 and sends to the next bus round. Input 7
        // goes to bus 8 and sends to bus 1; input 1 takes its MIDI from 99 + 1 = 100, the input
        // before it. Input 0 names source 0, meaning none. Ids 1 to 8, 50 and 100 upwards do not
        // meet.
        std::string text = "[";

        for (int bus = 1; bus <= 8; ++bus)
            text += R"({"id": )" + std::to_string (bus) + R"(, "kind": "bus", "output": {"type": "hardware"}}, )";

        for (int i = 0; i < inputs; ++i)
            text += R"({"id": )" + std::to_string (100 + i) + R"(, "solo": )" + (i % 2 == 0 ? "true" : "false")
                  + R"(, "output": {"type": "channel", "channel": )" + std::to_string (1 + i % 8)
                  + R"(}, "sends": [{"target": )" + std::to_string (1 + (i + 1) % 8)
                  + R"(}], "midi": {"enabled": true, "source": )" + std::to_string (i > 0 ? 99 + i : 0) + "}}, ";

        return sessionWith (text + R"({"id": 50, "name": "Alone", "output": {"type": "none"}}])");
    };

    std::vector<juce::int64> passes;

    for (const int inputs : { 16, 400 })
    {
        SCOPED_TRACE (inputs);
        Console c;
        // Read before the load, so that graphs built while the console itself was set up are not
        // counted.
        const auto before = c.mixer.linkGraphBuilds;
        const auto result = c.loadText (console (inputs));

        ASSERT_TRUE (result.ok);
        EXPECT_EQ (result.messages, juce::StringArray());
        // The ten besides the inputs are the eight buses, "Alone" and the master.
        EXPECT_EQ ((int) c.mixer.channels.size(), inputs + 10);
        passes.push_back (c.mixer.linkGraphBuilds - before);

        // Solo worked out once at the end is what working it out now gives.
        std::vector<bool> muted;

        for (const auto& channel : c.mixer.channels)
            muted.push_back (channel.rt->mutedBySolo.load());

        // The flags left by the restore are copied first, because this call overwrites them. Equal
        // values mean that the restore did work solo out after its last link was made.
        c.mixer.updateSoloState();

        for (size_t i = 0; i < muted.size(); ++i)
            EXPECT_EQ (muted[i], c.mixer.channels[i].rt->mutedBySolo.load()) << c.mixer.channels[i].name;

        EXPECT_TRUE (c.named ("Alone")->rt->mutedBySolo.load());
    }

    EXPECT_EQ (passes[0], passes[1]);
}

//======================================================================================================================
/*  Solo as the console had it, worked out again by a restore: with something other than the master soloed, a channel
    stays audible when it reaches a soloed channel or a soloed channel reaches it, over outputs, sends and MIDI
    sources; the expected flags come from Mixer::reaches, pair by pair.
*/
TEST (Session, SoloAfterARestoreIsWhatTheConsoleHadBefore)
{
    // In, Other and Pad are inputs; Fx and Verb buses; Group a group; everything into the master unless said.
    using Build = std::function<void (Mixer&, std::map<std::string, ChannelId>&)>;
    // Each Build adds its links once all channels exist. ids[...] makes an empty entry for a name
    // it does not know, so the names have to be spelled as in the loops that add the channels.
    const Build intoGroup = [] (Mixer& m, auto& ids) { m.setOutput (ids["In"], test::toChannel (ids["Group"])); };
    const Build sends = [] (Mixer& m, auto& ids)
    {
        m.addSend (ids["In"], ids["Fx"]);
        m.addSend (ids["Other"], ids["Fx"]);
        m.addSend (ids["Fx"], ids["Verb"]);
    };
    const Build midiOnly = [] (Mixer& m, auto& ids) { m.setMidiInput (ids["Pad"], { true, 0, ids["In"] }); };
    const Build silentEnd = [] (Mixer& m, auto& ids)
    {
        m.setOutput (ids["Verb"], test::noOutput());
        m.addSend (ids["Pad"], ids["Verb"]);
    };
    const Build chain = [] (Mixer& m, auto& ids)
    {
        m.setOutput (ids["In"], test::toChannel (ids["Group"]));
        m.setOutput (ids["Group"], test::toChannel (ids["Fx"]));
        m.addSend (ids["Other"], ids["Group"]);
    };

    struct Case { const char* name; Build build; std::vector<const char*> soloed; };
    const Case cases[] {
        { "nothing soloed",                              intoGroup, {} },
        { "an input into a group",                       intoGroup, { "In" } },
        { "the group: what feeds it stays",              intoGroup, { "Group" } },
        { "a bus that takes sends, and what it sends to", sends,    { "Fx" } },
        { "the end of a chain of sends",                 sends,     { "Verb" } },
        { "two soloed in different branches",            sends,     { "Other", "Pad" } },
        { "a MIDI source keeps its receiver",            midiOnly,  { "In" } },
        { "a channel that goes nowhere and its senders", silentEnd, { "Verb" } },
        { "the middle of a chain",                       chain,     { "Group" } },
        { "every channel",                               chain,     { "In", "Other", "Pad", "Group", "Fx", "Verb" } },
        { "the master's own flag counts for nothing",    chain,     { "MASTER" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Console original;
        auto& mixer = original.mixer;
        // The master is entered too, so its flag is checked along with the others: it stays
        // audible whatever is soloed.
        std::map<std::string, ChannelId> ids { { "MASTER", mixer.masterId } };

        for (const auto* name : { "In", "Other", "Pad" })
            ids[name] = mixer.addChannel (ChannelKind::Input, name);

        for (const auto* name : { "Fx", "Verb" })
            ids[name] = mixer.addChannel (ChannelKind::Bus, name);

        ids["Group"] = mixer.addChannel (ChannelKind::Group, "Group");
        c.build (mixer, ids);

        // Writing the flag by itself does not change what is muted; updateSoloState afterwards
        // works that out for the whole mixer.
        for (const auto* name : c.soloed)
            mixer.findChannel (ids[name])->rt->solo = true;

        mixer.updateSoloState();

        std::map<std::string, bool> expected;

        for (const auto& [name, id] : ids)
        {
            // First the simple part: the master is audible, and so is everything when nothing
            // other than the master is soloed. The master's own flag is passed over, as the last
            // case needs.
            auto audible = id == mixer.masterId
                           || std::none_of (c.soloed.begin(), c.soloed.end(),
                                            [&] (const char* s) { return std::string (s) != "MASTER"; });

            // A link in either direction keeps a channel audible. In the chain with Group soloed,
            // In and Other reach Group and Group reaches Fx, so these stay; Pad and Verb have no
            // way to or from Group and are muted.
            for (const auto* soloedName : c.soloed)
                if (const auto s = ids[soloedName]; s != mixer.masterId)
                    audible = audible || mixer.reaches (s, id) || mixer.reaches (id, s);

            expected[name] = ! audible;
            EXPECT_EQ (mixer.findChannel (id)->rt->mutedBySolo.load(), expected[name]) << name << " before";
        }

        const auto file = sessionsFolder().getChildFile ("Solo.mornaly");
        ASSERT_TRUE (Session::writeJson (file, original.session.captureSession()));

        Console restored;
        ASSERT_TRUE (restored.load (file).ok);

        for (const auto& [name, muted] : expected)
        {
            // Looked up by name, since a restore hands out ids of its own and the ids of the first
            // console say nothing here.
            const auto* channel = restored.named (name);
            ASSERT_NE (channel, nullptr) << name;
            EXPECT_EQ (channel->rt->mutedBySolo.load(), muted) << name << " after the restore";
        }
    }
}

//======================================================================================================================
TEST (Session, LoadingClearsTheConsoleStopsTheTransportAndKeepsWhatTheFileDoesNotName)
{
    Console c;
    test::buildConsole (c);
    // A learn in progress, a running transport, a position and an armed recording: the load has to
    // end the first three and leave the last alone.
    c.learn.learningTarget = MidiLearnTarget { MidiLearnTarget::Play, {} };
    c.engine.playRequested = true;
    c.engine.recordEnabled = true;
    c.engine.locateTarget = 9.0;
    c.engine.linkSync.setStartStopSync (true);
    c.mixer.addChannel (ChannelKind::Bus);
    auto& masterInput = c.master().input;
    // The file does not mention the master's input, and the reset of the master does not touch it
    // either; the check below finds this value again.
    masterInput = { InputSource::hardware, 1, false };

    // Three settings of the wrong type: a number, a text and an array where objects belong. They
    // count as absent and do not make the file invalid, so the load goes through without a
    // message.
    const auto result = c.loadText (sessionWith ("[]", R"("transport": 5, "midi": "none", "link": [], )"));

    ASSERT_TRUE (result.ok);
    EXPECT_EQ (result.messages, juce::StringArray());

    // Only the master is left, at its defaults, and new channels are numbered from 1 again.
    ASSERT_EQ (c.mixer.channels.size(), 1u);
    auto& master = c.master();
    EXPECT_EQ (master.id, c.mixer.masterId);
    EXPECT_EQ (master.name, "MASTER");
    EXPECT_EQ (master.rt->gain.load(), 1.0f);
    EXPECT_FALSE (master.rt->mute.load());
    EXPECT_TRUE (master.rt->limiterOn.load());
    EXPECT_EQ (master.output, test::toHardware (0));
    EXPECT_EQ (master.midi, MidiInputConfig());
    EXPECT_EQ (master.input, (InputSource { InputSource::hardware, 1, false }));
    // The console had named buses before the load. "BUS 1" shows that the numbering of default
    // names starts afresh with the session.
    EXPECT_EQ (c.mixer.findChannel (c.mixer.addChannel (ChannelKind::Bus))->name, "BUS 1");

    EXPECT_TRUE (c.learn.bindings.empty());
    EXPECT_FALSE (c.learn.learningTarget.has_value());

    // Stopping means taking back the play request and asking for a move to 0, which replaces the
    // 9.0 set above. Being ready to record is not part of that and stays on.
    EXPECT_FALSE (c.engine.playRequested.load());
    EXPECT_TRUE (c.engine.locateRequested.load());
    EXPECT_EQ (c.engine.locateTarget.load(), 0.0);
    EXPECT_TRUE (c.engine.recordEnabled.load());

    // "transport", "midi" and "link" are not objects: their settings stay. The recorder's format is always set.
    EXPECT_EQ (c.engine.tempo.load(), 133.5);
    EXPECT_EQ (c.engine.countInBars.load(), 2);
    EXPECT_TRUE (c.engine.followMidiClock.load());
    EXPECT_FALSE (c.engine.sendMidiClock.load());
    EXPECT_EQ (c.engine.midiOutputHub.getOpenOutputIdentifiers(), juce::StringArray ("out-b", "out-a"));
    EXPECT_TRUE (c.engine.linkSync.startStopSync.load());
    // Unlike the other settings, the recorder's format does not stay as it was: a file without
    // "recorder" sets it to WAV.
    EXPECT_EQ (c.recorder.format, Recorder::wav);

    // A "midi" object with defaults: the clock output switches back on; named outputs open, others stay open, and
    // one that cannot be opened is passed over.
    c.loadText (sessionWith ("[]", R"("midi": {"outputs": ["out-c", "out-a", 5]}, "link": {}, )"));
    // Once "midi" is an object, the keys it lacks read as defaults and replace what was set:
    // following the clock goes off, sending it goes on. Outputs are only ever added, so out-b
    // stays open though the list does not name it, and the 5 is ignored.
    EXPECT_FALSE (c.engine.followMidiClock.load());
    EXPECT_TRUE (c.engine.sendMidiClock.load());
    EXPECT_EQ (c.engine.midiOutputHub.getOpenOutputIdentifiers(), juce::StringArray ("out-b", "out-a"));
    EXPECT_FALSE (c.engine.linkSync.startStopSync.load());
    EXPECT_FALSE (c.engine.linkSync.enabled.load());
}

//======================================================================================================================
TEST (Session, ChannelListsLoadWithTheirWarnings)
{
    struct Case
    {
        // `check` runs on the console after the load, once the messages have been compared; each
        // case gets a new console.
        const char* name;
        std::string channels;
        juce::StringArray messages;
        std::function<void (Console&)> check;
    };

    const auto outputLost = [] (const char* name)
    {
        // The name is the one read from the file, so it is empty for a channel that has none
        // there, even though the mixer gives that channel a default name.
        return juce::String (name) + ": iesirea nu a putut fi refacuta; canalul a ramas in master.";
    };

    const auto sendLost = [] (const char* name) { return juce::String (name) + ": un send nu a putut fi refacut."; };
    const juce::String midiLost = "O legatura MIDI intre canale nu a putut fi refacuta.";

    const Case cases[] {
        { "a master object configures the running master and ignores its solo, input and name",
          R"([{"id": 9, "kind": "master", "name": "X", "gainDb": -6, "mute": true, "solo": true, "recordArm": true,
               "limiter": false, "input": {"type": "hardware", "first": 1}, "output": {"type": "none"}}])",
          {},
          [] (Console& c)
          {
              ASSERT_EQ (c.mixer.channels.size(), 1u);
              const auto& m = c.master();
              EXPECT_EQ (m.name, "MASTER");
              // -6 dB is 10^(-6/20) = 10^-0.3, about 0.50. The other values come from the same
              // object: mute, arm, limiter and output are taken over, while name, solo and input
              // are not.
              EXPECT_FLOAT_EQ (m.rt->gain.load(), std::pow (10.0f, -0.3f));
              EXPECT_TRUE (m.rt->mute.load());
              EXPECT_FALSE (m.rt->solo.load());
              EXPECT_TRUE (m.rt->recordArm.load());
              EXPECT_FALSE (m.rt->limiterOn.load());
              EXPECT_EQ (m.input.type, InputSource::none);
              EXPECT_EQ (m.output, test::noOutput());
          } },

        { "the master's limiter is on when the key is missing; no other channel has one",
          R"([{"id": 1, "kind": "bus", "limiter": false}, {"kind": "master", "output": {"type": "hardware", "first": 2}}])",
          {},
          [] (Console& c)
          {
              // The bus's "limiter": false has to stay without effect: the master's object lacks
              // the key, so its limiter is on.
              EXPECT_TRUE (c.master().rt->limiterOn.load());
              EXPECT_EQ (c.master().output, test::toHardware (2));
          } },

        { "outputs and sends may name channels later in the file",
          R"([{"id": 1, "name": "A", "output": {"type": "channel", "channel": 2}, "sends": [{"target": 3, "gainDb": -12}]},
              {"id": 2, "name": "G", "kind": "group", "output": {"type": "channel", "channel": 7}},
              {"id": 3, "name": "R", "kind": "bus", "output": {"type": "hardware", "first": 0}},
              {"id": 7, "kind": "master"}])",
          {},
          [] (Console& c)
          {
              // A names channels 2 and 3, which come later, so links can be made only once every
              // channel exists. G names 7, the file's id for the master, which has to become the
              // running master's id.
              EXPECT_EQ (c.named ("A")->output, test::toChannel (c.named ("G")->id));
              EXPECT_EQ (c.named ("G")->output, test::toChannel (c.mixer.masterId));
              ASSERT_EQ (c.named ("A")->sends.size(), 1u);
              EXPECT_EQ (c.named ("A")->sends[0].target, c.named ("R")->id);
              EXPECT_FLOAT_EQ (c.named ("A")->sends[0].rt->gain.load(), std::pow (10.0f, -0.6f));
          } },

        { "an element that is not an object is an input channel at its defaults under id 0",
          R"([17, {"id": 5, "name": "B", "output": {"channel": 5}}])",
          { outputLost (""), outputLost ("B") },
          [] (Console& c)
          {
              // The number 17 reads as an object without keys: id 0 and an output to channel 0,
              // which is the channel itself and is refused. B's output has no type, counts as a
              // channel and names B itself, so it is refused as well. Both stay in the master.
              ASSERT_EQ (c.mixer.channels.size(), 3u);
              const auto& numbered = c.mixer.channels[0];
              EXPECT_EQ (numbered.name, "CHAN 1");
              EXPECT_EQ (numbered.kind, ChannelKind::Input);
              EXPECT_EQ (numbered.rt->gain.load(), 1.0f);
              EXPECT_EQ (numbered.output, test::toChannel (c.mixer.masterId));
              EXPECT_EQ (c.named ("B")->output, test::toChannel (c.mixer.masterId));
          } },

        { "a channel without an output object goes to file id 0, which here is another channel",
          R"([{"id": 0, "name": "Target", "kind": "bus"}, {"id": 4, "name": "NoOutput"}])",
          { outputLost ("Target") },
          [] (Console& c)
          {
              // Both channels lack an output and so name id 0. For NoOutput that is Target, and
              // the link is made; for Target it is Target itself, which explains the warning.
              EXPECT_EQ (c.named ("NoOutput")->output, test::toChannel (c.named ("Target")->id));
          } },

        { "two channels with one id: references reach the later one",
          R"([{"id": 5, "name": "First", "kind": "bus"}, {"id": 5, "name": "Second", "kind": "bus"},
              {"id": 6, "name": "Source", "output": {"type": "channel", "channel": 5}}])",
          { outputLost ("First"), outputLost ("Second") },
          [] (Console& c)
          {
              // The later channel takes over the id in the map from file ids to channels. Neither
              // bus has an output, and no channel has id 0, hence the two warnings about them.
              EXPECT_EQ (c.named ("Source")->output, test::toChannel (c.named ("Second")->id));
          } },

        { "references to channels that are not in the file",
          R"([{"id": 1, "name": "A", "output": {"type": "channel", "channel": 99}, "sends": [{"target": 98}],
               "midi": {"enabled": true, "source": 97}}])",
          { outputLost ("A"), sendLost ("A") },
          [] (Console& c)
          {
              // An unknown output leaves the channel in the master and an unknown send is dropped,
              // each with a message. An unknown MIDI source becomes "none" without one; the MIDI
              // message is for a source the mixer refuses.
              EXPECT_EQ (c.named ("A")->output, test::toChannel (c.mixer.masterId));
              EXPECT_TRUE (c.named ("A")->sends.empty());
              EXPECT_EQ (c.named ("A")->midi, (MidiInputConfig { true, 0, {} }));
          } },

        { "loops between channels: the second link of each loop is refused",
          R"([{"id": 1, "name": "A", "kind": "bus", "output": {"type": "channel", "channel": 2}},
              {"id": 2, "name": "B", "kind": "bus", "output": {"type": "channel", "channel": 1},
               "sends": [{"target": 1}, {"target": 2}, {"target": 3}]},
              {"id": 3, "name": "C", "kind": "bus", "midi": {"source": 1}, "output": {"type": "none"}},
              {"id": 4, "name": "D", "kind": "bus", "midi": {"source": 3}, "sends": [{"target": 3}],
               "output": {"type": "none"}}])",
          { outputLost ("B"), sendLost ("B"), sendLost ("B"), midiLost },
          [] (Console& c)
          {
              // A to B is made first, so B to A would close a loop and is refused, as are B's
              // sends to A and to itself; the send to C remains. D's send to C is made before its
              // MIDI source C, so it is the source that closes the loop and is lost.
              EXPECT_EQ (c.named ("A")->output, test::toChannel (c.named ("B")->id));
              ASSERT_EQ (c.named ("B")->sends.size(), 1u);
              EXPECT_EQ (c.named ("B")->sends[0].target, c.named ("C")->id);
              EXPECT_EQ (c.named ("C")->midi.source, c.named ("A")->id);
              EXPECT_TRUE (c.named ("D")->midi.source.isNone());
          } },

        { "a MIDI source that names the master keeps the channel's MIDI switch and filter",
          R"([{"id": 1, "name": "A", "midi": {"enabled": true, "channel": 40, "source": 2}, "output": {"type": "none"}},
              {"id": 2, "kind": "master"}])",
          { midiLost },
          [] (Console& c)
          {
              // Channel 40 is limited to 16, the highest MIDI channel. The refused source takes
              // away only itself: the switch and the filter stay.
              EXPECT_EQ (c.named ("A")->midi, (MidiInputConfig { true, 16, {} }));
          } },

        { "values of the wrong type read as their defaults or by conversion",
          R"([{"id": "3", "kind": 2, "name": ["x"], "gainDb": "loud", "mute": "yes", "solo": {}, "recordArm": 0,
               "input": [], "midi": "x", "output": {"type": 1, "channel": "3"}, "sends": {"target": 3},
               "inserts": "none"},
              {"id": 4, "name": "In", "input": {"type": "hardware", "first": "2", "stereo": "true"},
               "midi": {"enabled": "1", "channel": 2.7, "toDevices": 1}, "output": {"type": "hardware", "first": "x"}}])",
          { outputLost ("[Array]") },
          [] (Console& c)
          {
              // Conversion decides: the texts "3" become numbers, so the first channel's output
              // names itself and is refused. "yes" and an object both count as true, "loud" gives
              // 0 dB, and the array used as a name turns into the text "[Array]". Sends that are
              // no array are no sends.
              ASSERT_EQ (c.mixer.channels.size(), 3u);
              const auto& first = c.mixer.channels[0];
              EXPECT_EQ (first.kind, ChannelKind::Input);
              EXPECT_EQ (first.rt->gain.load(), 1.0f);
              EXPECT_TRUE (first.rt->mute.load());
              EXPECT_TRUE (first.rt->solo.load());
              EXPECT_TRUE (first.sends.empty());
              const auto* in = c.named ("In");
              EXPECT_EQ (in->input, test::stereoInput (2));
              EXPECT_EQ (in->midi, (MidiInputConfig { true, 2, {} }));
              EXPECT_TRUE (in->midiToOutputs);
              EXPECT_EQ (in->output, test::toHardware (0));
          } },

        { "huge and non-finite numbers are limited; negative hardware indices are refused silently",
          R"([{"id": 1, "name": "A", "gainDb": 1e300, "input": {"type": "hardware", "first": -3},
               "output": {"type": "hardware", "first": -1}, "sends": [{"target": 2, "gainDb": -1e400}]},
              {"id": 2, "name": "B", "kind": "bus", "gainDb": 1e400, "midi": {"channel": -9223372036854775807},
               "output": {"type": "hardware", "first": 9223372036854775807}}])",
          {},
          [] (Console& c)
          {
              // 1e300, and 1e400 which overflows to infinity, are both held at +6 dB, 10^0.3 or
              // about 2.0. At the other end -1e400 gives a gain of 0. A negative input index
              // leaves no input, a negative output index leaves the channel in the master, and a
              // first output beyond int is held at its largest value.
              EXPECT_FLOAT_EQ (c.named ("A")->rt->gain.load(), std::pow (10.0f, 0.3f));
              EXPECT_EQ (c.named ("A")->input.type, InputSource::none);
              EXPECT_EQ (c.named ("A")->output, test::toChannel (c.mixer.masterId));
              EXPECT_EQ (c.named ("A")->sends[0].rt->gain.load(), 0.0f);
              EXPECT_FLOAT_EQ (c.named ("B")->rt->gain.load(), std::pow (10.0f, 0.3f));
              EXPECT_EQ (c.named ("B")->midi.channel, 0);
              EXPECT_EQ (c.named ("B")->output, test::toHardware (std::numeric_limits<int>::max()));
          } },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        Console c;
        const auto result = c.loadText (sessionWith (k.channels));
        EXPECT_EQ (result.calls, 1);
        EXPECT_TRUE (result.ok);
        EXPECT_EQ (result.messages, k.messages);
        k.check (c);

        // Whatever the file, the console it leaves compiles and renders.
        c.harness.render (64);
    }
}

TEST (Session, BindingsAreRestoredForTheirChannelsOrTheTransport)
{
    // Four of the six entries survive. Target 9 is dropped while 8 is still accepted, and number
    // 62 is dropped because its channel 5 is not in the file. A binding that names channel 0, or
    // no channel, is kept without one. Dropped bindings leave no message.
    Console c;
    const auto result = c.loadText (sessionWith (
        R"([{"id": 4, "name": "A", "output": {"type": "none"}}])",
        R"("midi": {"learn": [{"controller": true, "midiChannel": 2, "number": 7, "target": 0, "channel": 4},
                             {"number": 60, "target": 4},
                             {"number": 61, "target": 9},
                             {"number": 62, "target": 1, "channel": 5},
                             {"number": 63, "target": 8, "channel": 0},
                             "junk"]}, )"));

    ASSERT_TRUE (result.ok);
    EXPECT_EQ (result.messages, juce::StringArray());

    const auto& b = c.learn.bindings;
    ASSERT_EQ (b.size(), 4u);
    EXPECT_TRUE (b[0].isController);
    EXPECT_EQ (b[0].midiChannel, 2);
    EXPECT_EQ (b[0].target, (MidiLearnTarget { MidiLearnTarget::ChannelVolume, c.named ("A")->id }));
    EXPECT_FALSE (b[1].isController);
    EXPECT_EQ (b[1].midiChannel, 0);
    EXPECT_EQ (b[1].number, 60);
    EXPECT_EQ (b[1].target, (MidiLearnTarget { MidiLearnTarget::Play, {} }));
    EXPECT_EQ (b[2].number, 63);
    EXPECT_EQ (b[3].target.type, MidiLearnTarget::ChannelVolume);   // "junk" reads as target 0 without a channel
}

//======================================================================================================================
TEST (Session, AnEmptyStartLeavesOneMutedStereoInputAndKeepsTheSettings)
{
    Console c;
    test::buildConsole (c);
    // This load gives the console a current file and writes the memory of the last session, so
    // that the checks below can tell what an empty start clears and what it leaves.
    ASSERT_TRUE (c.loadText (sessionWith ("[]")).ok);
    ASSERT_TRUE (lastSessionMemory().existsAsFile());
    const auto generation = c.session.generation;

    c.session.startEmpty();

    ASSERT_EQ (c.mixer.channels.size(), 2u);
    const auto& input = c.mixer.channels[0];
    EXPECT_EQ (input.kind, ChannelKind::Input);
    EXPECT_EQ (input.name, "CHAN 1");
    EXPECT_TRUE (input.rt->mute.load());
    EXPECT_EQ (input.input, test::stereoInput (0));
    EXPECT_EQ (input.output, test::toChannel (c.mixer.masterId));
    EXPECT_EQ (c.session.currentFile, "");
    EXPECT_EQ (c.session.generation, generation + 1);
    EXPECT_FALSE (c.session.loading);
    // An empty start clears currentFile but leaves the memory on disk, so the last session can
    // still be found afterwards. newSession below is the one that deletes it.
    EXPECT_TRUE (lastSessionMemory().existsAsFile());

    // These values date from buildConsole and have outlived both a session without settings and
    // the empty start: tempo, metre, metronome and MIDI outputs do not belong to the channels that
    // are cleared.
    EXPECT_EQ (c.engine.tempo.load(), 133.5);
    EXPECT_EQ (c.engine.numerator.load(), 7);
    EXPECT_TRUE (c.engine.metronomeEnabled.load());
    EXPECT_EQ (c.recorder.format, Recorder::wav);
    EXPECT_EQ (c.engine.midiOutputHub.getOpenOutputIdentifiers(), juce::StringArray ("out-b", "out-a"));

    // A new session is an empty start that also forgets the last session.
    c.session.newSession();
    EXPECT_EQ (c.mixer.channels.size(), 2u);
    EXPECT_EQ (c.session.generation, generation + 2);
    EXPECT_FALSE (lastSessionMemory().exists());
}

TEST (Session, TheLastSessionIsRememberedInTheApplicationDataFolder)
{
    const auto folder = AudioEngine::getAppDataFolder();
    folder.deleteRecursively();

    // The folder is made when it is missing; the path is written without a line end.
    const juce::File session ("/home/u/My Sessions/Live.mornaly");
    // Only the path is stored; the file it names need not exist, and this one does not have to.
    Session::rememberLastSession (session);
    EXPECT_EQ (lastSessionMemory().loadFileAsString(), session.getFullPathName());

    Console c;
    const auto file = writeText ("Loaded.mornaly", sessionWith ("[]"));
    ASSERT_TRUE (c.load (file).ok);
    EXPECT_EQ (lastSessionMemory().loadFileAsString(), file.getFullPathName());

    // "{}" is valid JSON but no session. A refused load must leave the memory at the last file
    // that did load.
    ASSERT_FALSE (c.loadText ("{}", "Refused.mornaly").ok);
    EXPECT_EQ (lastSessionMemory().loadFileAsString(), file.getFullPathName());

    // An empty File means "forget": the memory is deleted. Doing it again with nothing left to
    // delete must do no harm.
    Session::rememberLastSession ({});
    EXPECT_FALSE (lastSessionMemory().exists());
    Session::rememberLastSession ({});
    EXPECT_FALSE (lastSessionMemory().exists());
}

//======================================================================================================================
// Plug-ins

TEST (SessionPlugins, PluginsAreCreatedOneAtATimeInFileOrderAndTheCompletionRunsOnceAfterTheLast)
{
    Console c;
    // Holds every creation back until the test delivers it, so the state between two plug-ins can
    // be looked at.
    c.fake->delivery = test::FakePluginFormat::Delivery::whenDelivered;

    const auto p1 = c.fake->add ({ "P1" });
    const auto p2 = c.fake->add ({ "P2" });
    const auto p3 = c.fake->add ({ "P3" });
    const auto p4 = c.fake->add ({ "P4" });

    const auto file = writeText ("Plugins.mornaly", sessionWith (
        "[{\"id\": 1, \"name\": \"A\", \"output\": {\"type\": \"none\"}, \"inserts\": [" + insertObject (p1) + ", "
        + insertObject (p2, R"(, "bypassed": true)") + "]},"
        " {\"id\": 2, \"name\": \"B\", \"output\": {\"type\": \"none\"}, \"inserts\": [" + insertObject (p3) + "]},"
        " {\"id\": 3, \"kind\": \"master\", \"inserts\": [" + insertObject (p4) + "]}]"));

    const auto result = c.start (file);

    // The call has returned with nothing delivered: the channels exist, the completion is still to
    // come, and `loading` stays true until the last plug-in has been dealt with.
    EXPECT_EQ (result->calls, 0);
    EXPECT_TRUE (c.session.loading);

    std::vector<std::vector<juce::String>> seen;

    // Waits up to 500 ms for the next creation to be asked for and ends when none comes, which
    // after the fourth plug-in means the restore is over. Each turn delivers one plug-in and
    // records what the chains hold, master last.
    while (test::pumpMessagesUntil ([&] { return c.fake->pendingCount() > 0; }, 500))
    {
        // Never more than one plug-in in creation.
        EXPECT_EQ (c.fake->pendingCount(), 1);
        EXPECT_EQ (result->calls, 0);
        EXPECT_TRUE (c.session.loading);
        c.fake->deliver (0);

        std::vector<juce::String> all;
        for (const auto& channel : c.mixer.channels)
            for (const auto& name : c.chainNames (channel))
                all.push_back (name);
        seen.push_back (all);
    }

    EXPECT_EQ (seen, (std::vector<std::vector<juce::String>> {
                         { "P1" }, { "P1", "P2" }, { "P1", "P2", "P3" }, { "P1", "P2", "P3", "P4" } }));
    EXPECT_EQ (result->calls, 1);
    EXPECT_TRUE (result->ok);
    EXPECT_EQ (result->messages, juce::StringArray());
    EXPECT_FALSE (c.session.loading);

    // Slot ids follow the file's order; the bypass came back with its plug-in.
    const auto& a = *c.named ("A");
    ASSERT_EQ (a.inserts.size(), 2u);
    // Ids grow as slots are made, so comparing them shows the order of creation across A, B and
    // the master, and not just the order inside one chain.
    EXPECT_LT (a.inserts[0].slot, a.inserts[1].slot);
    EXPECT_LT (a.inserts[1].slot, c.named ("B")->inserts[0].slot);
    EXPECT_LT (c.named ("B")->inserts[0].slot, c.master().inserts[0].slot);
    EXPECT_FALSE (c.host.findSlot (a.inserts[0].slot)->insert->bypassed.load());
    EXPECT_TRUE (c.host.findSlot (a.inserts[1].slot)->insert->bypassed.load());
}

TEST (SessionPlugins, PluginsThatCannotBeRestoredAreReportedAndTheRestGoesOn)
{
    Console c;

    const auto good = c.fake->add ({ "Good" });
    const auto sidechained = c.fake->add ({ "Keyed", 2, 1 });

    // Two ways to fail: with a reason, which is passed on after the plug-in's name, and without
    // one, for which the restore supplies a general sentence.
    test::FakePluginSpec failing { "Failing" };
    failing.failsToCreate = true;
    failing.creationError = "crapat";
    const auto failed = c.fake->add (failing);

    test::FakePluginSpec silent { "Silent" };
    silent.failsToCreate = true;
    const auto failedWithoutText = c.fake->add (silent);

    // A copy of Good with another name and format. No scan lists it, so it is turned down before
    // the host is asked to create anything.
    auto unknownFormat = good;
    unknownFormat.name = "Unknown";
    unknownFormat.pluginFormatName = "AU";

    // Listed by a scan, its file gone since.
    auto missingBundle = good;
    missingBundle.name = "Missing";
    missingBundle.pluginFormatName = "VST3";
    missingBundle.fileOrIdentifier = "/nowhere/Missing.vst3";
    // Listed as scanned, it gets past the check that stops Unknown and fails one step later, at
    // creation. That is why its message is JUCE's English one and not a sentence of the
    // application.
    test::listAsScanned (c.manager, { missingBundle });

    // Nine inserts, of which three can be made. Failing also names a sidechain and an aux route,
    // yet only its creation error is expected: links of a plug-in that did not arrive are not
    // reported on top.
    const std::string inserts = "["
        + insertObject (good, R"(, "state": "not a state", "sidechain": 2)") + ", "
        + insertObject (unknownFormat) + ", "
        + R"({"name": "Garbled", "description": "<SYNTH name=\"x\"/>"}, )"
        + R"({"name": "Empty"}, )"
        + insertObject (failed, R"(, "sidechain": 2, "auxRoutes": [{"output": 0, "target": 2}])") + ", "
        + insertObject (failedWithoutText) + ", "
        + insertObject (missingBundle) + ", "
        + insertObject (sidechained, R"(, "sidechain": 2, "auxRoutes": [{"output": 0, "target": 2}])") + ", "
        + insertObject (good, R"(, "sidechain": 77)") + "]";

    const auto result = c.start (writeText ("Broken.mornaly", sessionWith (
        R"([{"id": 1, "name": "A", "output": {"type": "none"}, "inserts": )" + inserts + "},"
        R"( {"id": 2, "name": "Key", "output": {"type": "none"}}])")));

    c.deliverAll();
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return result->calls > 0; }, 20000));

    EXPECT_EQ (result->calls, 1);
    EXPECT_TRUE (result->ok);
    // The order is part of the check: first what went wrong with the plug-ins, in file order, then
    // the sidechains and aux routes of those that did arrive. None of it makes the load fail, so
    // ok is true.
    EXPECT_EQ (result->messages, juce::StringArray ({
        "Good: starea plugin-ului nu a putut fi citita.",
        "Unknown: plugin-ul nu a fost gasit de scanare; nu a fost incarcat.",
        "Garbled: descrierea plugin-ului din fisier nu poate fi citita.",
        "Empty: descrierea plugin-ului din fisier nu poate fi citita.",
        "Failing: crapat",
        "Silent: Plugin-ul nu a putut fi incarcat.",
        "Missing: No compatible plug-in format exists for this plug-in",
        "Un sidechain nu a putut fi refacut.",                      // the first Good has no sidechain input
        "O iesire auxiliara de plugin nu a putut fi refacuta.",     // Keyed has no aux output
        "Un sidechain nu a putut fi refacut.",                      // the second Good names a channel not in the file
    }));

    // The two Good plug-ins and Keyed keep their order with the failed ones left out between them.
    // Keyed keeps its sidechain although its aux route was refused.
    EXPECT_EQ (c.chainNames (*c.named ("A")), (std::vector<juce::String> { "Good", "Keyed", "Good" }));
    EXPECT_EQ (c.named ("A")->inserts[1].sidechainSource, c.named ("Key")->id);
}

// A restore waiting for a plug-in is overtaken by another session. What it asked for may still
// arrive later, and it must neither land in the new session nor go on to the next insert of the
// old one.
TEST (SessionPlugins, ANewLoadOrAnEmptyStartCancelsARestoreAndItsPluginsInCreation)
{
    for (const auto* cancel : { "load", "empty start" })
    {
        SCOPED_TRACE (cancel);
        Console c;
        c.fake->delivery = test::FakePluginFormat::Delivery::whenDelivered;

        const auto first = c.fake->add ({ "First" });
        const auto second = c.fake->add ({ "Second" });

        // The first session's plug-ins sit on its master, which keeps its id in every session, and on a channel.
        const auto firstResult = c.start (writeText ("First.mornaly", sessionWith (
            "[{\"id\": 1, \"kind\": \"master\", \"inserts\": [" + insertObject (first) + ", " + insertObject (first)
            + "]}, {\"id\": 2, \"name\": \"A\", \"inserts\": [" + insertObject (first) + "]}]")));

        // Now exactly one creation is under way and two more inserts are waiting their turn, the
        // moment at which cancelling is hardest.
        ASSERT_TRUE (test::pumpMessagesUntil ([&] { return c.fake->pendingCount() == 1; }));
        const auto generation = c.session.generation;

        std::shared_ptr<Console::LoadResult> secondResult;

        if (juce::String (cancel) == "load")
            secondResult = c.start (writeText ("Second.mornaly", sessionWith (
                "[{\"id\": 1, \"kind\": \"master\", \"inserts\": [" + insertObject (second) + "]}]")));
        else
            c.session.startEmpty();

        // The counter has moved on by the time the call returns, before the old plug-in arrives,
        // so a late arrival can be told from one that belongs to the session in place.
        EXPECT_EQ (c.session.generation, generation + 1);

        // The first session's plug-in arrives now, and whatever the second asks for after it.
        c.deliverAll();

        if (secondResult != nullptr)
        {
            ASSERT_TRUE (test::pumpMessagesUntil ([&] { return secondResult->calls > 0; }));
            EXPECT_EQ (secondResult->calls, 1);
            EXPECT_TRUE (secondResult->ok);
            EXPECT_EQ (secondResult->messages, juce::StringArray());
            EXPECT_EQ (c.chainNames (c.master()), (std::vector<juce::String> { "Second" }));
        }
        else
        {
            EXPECT_TRUE (c.master().inserts.empty());
        }

        // Gives late callbacks time to run before the check that something did not happen. A
        // cancelled restore does not report a failure: its completion is not called at all.
        test::pumpMessagesFor (50);
        EXPECT_EQ (firstResult->calls, 0);
        EXPECT_FALSE (c.session.loading);

        // The host is checked as well as the chains, because an instance could be gone from its
        // channel and still be held in a slot.
        for (const auto& [id, slot] : c.host.slots)
            EXPECT_NE (slot.insert->description.name, "First");

        for (const auto& channel : c.mixer.channels)
            for (const auto& name : c.chainNames (channel))
                EXPECT_EQ (name, "Second");
    }
}

TEST (SessionPlugins, ACancelledRestoresInstrumentLeavesTheMidiInputOfItsChannelAsItWas)
{
    // The master keeps its id from one session to the next, so an instrument meant for the first session's master
    // arrives at the second's; the host switches a channel's MIDI input on when an instrument arrives.
    const auto masterWithMidi = [] (bool enabled, const std::string& inserts)
    {
        return sessionWith (R"([{"id": 1, "kind": "master", "midi": {"enabled": )" + std::string (enabled ? "true" : "false")
                            + R"(, "channel": 3}, "inserts": [)" + inserts + "]}]");
    };

    // Both settings are needed. With MIDI off, a late instrument that switches it on is caught;
    // with MIDI on, a clean-up that simply switches it off is caught.
    for (const bool secondHasMidi : { false, true })
    {
        SCOPED_TRACE (secondHasMidi ? "the second session's master takes MIDI" : "the second session's master takes none");
        Console c;
        c.fake->delivery = test::FakePluginFormat::Delivery::whenDelivered;

        test::FakePluginSpec synth { "Synth" };
        synth.isInstrument = true;
        const auto instrument = c.fake->add (synth);

        c.start (writeText ("Synth.mornaly", masterWithMidi (false, insertObject (instrument))));
        ASSERT_TRUE (test::pumpMessagesUntil ([&] { return c.fake->pendingCount() == 1; }));

        // This session has no plug-ins, so its restore is complete when load returns, with the
        // first session's instrument still waiting for delivery.
        const auto second = c.load (writeText ("Plain.mornaly", masterWithMidi (secondHasMidi, {})));
        ASSERT_TRUE (second.ok);
        const auto expected = c.master().midi;
        EXPECT_EQ (expected.enabled, secondHasMidi);

        c.deliverAll();
        test::pumpMessagesFor (50);

        EXPECT_TRUE (c.master().inserts.empty());
        EXPECT_TRUE (c.host.slots.empty());
        // Compares the whole setting, with channel 3 and the source, so that a late instrument
        // changing more than the switch is noticed too.
        EXPECT_EQ (c.master().midi, expected);
        EXPECT_EQ (c.master().midi.enabled, secondHasMidi);
    }
}

// Destroys the Session while the host is still creating a plug-in for it. The arrival then calls
// back into a restore whose Session is gone, and it must notice that before using it.
TEST (SessionPlugins, ARestoreOutlivedByItsPluginDoesNothingWhenThePluginArrives)
{
    Console c;
    c.fake->delivery = test::FakePluginFormat::Delivery::whenDelivered;
    const auto plugin = c.fake->add ({ "Late" });

    // A second Session on the same engine, mixer and host as the console's own. It can be
    // destroyed by itself, while the host that will deliver the plug-in lives on.
    auto session = std::make_unique<Session> (c.engine, c.mixer, c.host, c.learn, c.recorder);
    int calls = 0;
    session->load (writeText ("Late.mornaly", sessionWith (
                       "[{\"id\": 1, \"kind\": \"master\", \"inserts\": [" + insertObject (plugin) + ", "
                       + insertObject (plugin) + "]}]")),
                   [&calls] (bool, const juce::StringArray&) { ++calls; });

    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return c.fake->pendingCount() == 1; }));
    session.reset();
    c.deliverAll();
    test::pumpMessagesFor (50);

    // The host placed it, as it places any plug-in it was asked for; nobody asked for the next one.
    EXPECT_EQ (calls, 0);
    // The file names the plug-in twice but one arrives: asking for the second was up to the
    // restore, which ended with its Session.
    EXPECT_EQ (c.chainNames (c.master()), (std::vector<juce::String> { "Late" }));
    EXPECT_EQ (c.fake->pendingCount(), 0);
}

TEST (SessionPlugins, CaptureWritesEachHostedPluginOfAChainInOrder)
{
    Console c;
    const auto a = c.mixer.addChannel (ChannelKind::Input, "A");
    const auto key = c.mixer.addChannel (ChannelKind::Bus, "Key");
    const auto target = c.mixer.addChannel (ChannelKind::Bus, "Aux");

    // Appends a plug-in to A and waits for its slot, so the calls below follow one another in the
    // chain and the returned id can be used straight away.
    const auto insert = [&] (const test::FakePluginSpec& spec)
    {
        SlotId slot;
        c.host.insertPlugin (a, c.fake->add (spec), -1, [&slot] (SlotId s, const juce::String&) { slot = s; });
        EXPECT_TRUE (test::pumpMessagesUntil ([&] { return ! slot.isNone(); }));
        return slot;
    };

    const auto first = insert ({ "First", 2, 3 });
    // The chain now has three inserts and the host knows two. The capture writes only those the
    // host can describe, hence the size of 2 below.
    test::addTestInsert (c.mixer, a);       // a slot the host does not know
    const auto second = insert ({ "Second" });

    ASSERT_TRUE (c.host.setSidechainSource (first, key));
    ASSERT_TRUE (c.host.setAuxOutputTarget (first, 1, target));
    // Output 1 was given its target before output 0, and the file lists them in that order: aux
    // routes are written as they were set and not sorted by output.
    ASSERT_TRUE (c.host.setAuxOutputTarget (first, 0, target));
    c.host.findSlot (second)->insert->bypassed = true;

    const auto channel = c.session.captureChannel (*c.mixer.findChannel (a));
    const auto& inserts = *channel["inserts"].getArray();
    ASSERT_EQ (inserts.size(), 2);

    const auto& one = inserts[0];
    EXPECT_EQ (one["name"].toString(), "First");
    EXPECT_EQ (one["description"].toString(), c.host.findSlot (first)->insert->description.createXml()->toString());
    EXPECT_TRUE (one["description"].toString().startsWith ("<?xml"));
    EXPECT_EQ (one["state"].toString(), "0.");
    EXPECT_EQ (one["bypassed"], juce::var (false));
    EXPECT_EQ ((int) one["sidechain"], key.value);
    EXPECT_EQ (juce::JSON::toString (one["auxRoutes"], true),
               "[{\"output\": 1, \"target\": " + juce::String (target.value) + "}, {\"output\": 0, \"target\": "
                   + juce::String (target.value) + "}]");

    EXPECT_EQ (inserts[1]["name"].toString(), "Second");
    EXPECT_EQ (inserts[1]["bypassed"], juce::var (true));
    // 0 stands for "no sidechain", just as an id of 0 stands for no channel elsewhere in the file,
    // so the key is written even when nothing is connected.
    EXPECT_EQ ((int) inserts[1]["sidechain"], 0);
    EXPECT_EQ (inserts[1]["auxRoutes"].size(), 0);

    // Clearing the console removes every plug-in through the host.
    c.session.clearEverything();
    EXPECT_TRUE (c.host.slots.empty());
}

} // namespace mornaly
