#include "Session.h"

#include "AudioEngine/AudioEngine.h"
#include "AudioEngine/MidiLearn.h"
#include "AudioEngine/Recorder.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"
#include "SessionFormat.h"
#include "StartupGuard.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mornaly
{

namespace
{
    namespace format = sessionFormat;

    juce::var makeObject()
    {
        return juce::var (new juce::DynamicObject());
    }

    void set (const juce::var& object, const char* key, const juce::var& value)
    {
        object.getDynamicObject()->setProperty (key, value);
    }

    const char* kindName (ChannelKind kind)
    {
        switch (kind)
        {
            case ChannelKind::Bus:      return "bus";
            case ChannelKind::Group:    return "group";
            case ChannelKind::Master:   return "master";
            case ChannelKind::Input:    break;
        }

        return "input";
    }

    const char* inputTypeName (int32_t type)
    {
        return type == InputSource::hardware ? "hardware" : type == InputSource::loopback ? "loopback" : "none";
    }

    const char* outputTypeName (int32_t type)
    {
        return type == OutputDestination::hardware ? "hardware" : type == OutputDestination::toChannel ? "channel" : "none";
    }

    juce::var storedGain (float gain)
    {
        return (double) format::gainToDb (gain);
    }

    /** Why a save failed, from the error the system gave, in words for the save's notice (the system's own texts are
        English): a general text for an error a save does not expect.
    */
    juce::String describeSaveError (int error)
    {
        switch (error)
        {
            case EACCES:
            case EPERM:         return "Nu se poate scrie in folder.";
            case EROFS:         return "Folderul este pe un disc protejat la scriere.";
            case ENOSPC:
            case EDQUOT:        return "Nu mai este loc pe disc.";
            case EFBIG:         return "Fisierul depaseste marimea maxima permisa.";
            case EIO:           return "Discul a raportat o eroare de scriere.";
            case ENOTDIR:       return "In locul folderului este un fisier.";
            case EISDIR:        return "In locul fisierului este un folder; nu a fost inlocuit.";
            case ELOOP:         return "Calea contine o bucla de legaturi simbolice.";
            case ENAMETOOLONG:  return "Numele sau calea fisierului este prea lunga.";
            default:            break;
        }

        return "Fisierul nu a putut fi scris (eroarea de sistem " + juce::String (error) + ").";
    }

    /** Whether the system's rule for links in shared folders (fs.protected_symlinks) lets this process follow a link:
        in a sticky folder that everyone may write, such as /tmp, anyone may leave a link under the name a user is about
        to write, so only a link of the user's own or of the folder's owner is followed there. Applied whether or not
        the system has the rule on, since the save reads links itself, where the system's rule does not reach.
    */
    bool mayFollow (const struct stat& link, const struct stat& folder)
    {
        constexpr mode_t shared = S_ISVTX | S_IWOTH;
        return (folder.st_mode & shared) != shared || link.st_uid == geteuid() || link.st_uid == folder.st_uid;
    }

    /*  The file that a path leads to through symbolic links, which need not exist yet, walked a name at a time as the
        system walks it: each link, whether it stands for the file or for a folder on the way, is read and taken from
        the real folder that holds it. None when the links go round in a loop or cannot be read, or when one is a link
        the system would not follow (mayFollow), with the reason in `reason`. Once a name cannot be looked at (it does
        not exist yet, or a file or a closed folder stands in the way), the rest is kept as written: making the folders
        or the file then fails or succeeds as the system decides. Walked here rather than by the system because the
        new file must be made in the folder of the file it replaces: a rename replaces a link, not what it leads to.
    */
    juce::File followLinks (const juce::File& file, juce::String& reason)
    {
        std::vector<juce::String> toWalk;   // the next name last

        const auto addPath = [&toWalk] (const juce::String& path)
        {
            const auto names = juce::StringArray::fromTokens (path, "/", {});

            for (int i = names.size(); --i >= 0;)
                if (names[i].isNotEmpty() && names[i] != ".")
                    toWalk.push_back (names[i]);
        };

        addPath (file.getFullPathName());
        juce::String walked;   // real folders only; empty for the root
        int links = 0;

        while (! toWalk.empty())
        {
            const auto name = toWalk.back();
            toWalk.pop_back();

            if (name == "..")
            {
                walked = walked.upToLastOccurrenceOf ("/", false, false);
                continue;
            }

            const auto path = walked + "/" + name;
            struct stat info {};

            if (lstat (path.toRawUTF8(), &info) != 0)
            {
                walked = path;

                for (auto rest = toWalk.rbegin(); rest != toWalk.rend(); ++rest)
                    walked << "/" << *rest;

                break;
            }

            if (! S_ISLNK (info.st_mode))
            {
                walked = path;
                continue;
            }

            struct stat folder {};

            if (stat (walked.isEmpty() ? "/" : walked.toRawUTF8(), &folder) != 0)
            {
                reason = describeSaveError (errno);
                return {};
            }

            if (! mayFollow (info, folder))
            {
                reason = "Calea trece printr-o legatura simbolica pusa de alt utilizator intr-un folder comun; "
                         "nu a fost urmata.";
                return {};
            }

            // As many links as the system itself follows before it gives up.
            if (++links > 40)
            {
                reason = describeSaveError (ELOOP);
                return {};
            }

            char linked[PATH_MAX];
            const auto length = readlink (path.toRawUTF8(), linked, sizeof (linked));

            if (length <= 0 || (size_t) length >= sizeof (linked))
            {
                reason = describeSaveError (length < 0 ? errno : ENAMETOOLONG);
                return {};
            }

            const auto target = juce::String::fromUTF8 (linked, (int) length);

            if (target.startsWithChar ('/'))
                walked.clear();

            addPath (target);
        }

        return juce::File (walked.isEmpty() ? "/" : walked);
    }

    /** Makes a folder and every missing folder above it: 0, or the error that stopped it (ENOTDIR when something
        that is not a folder stands in the way).
    */
    int makeFolder (const juce::File& folder)
    {
        const auto path = folder.getFullPathName();

        if (mkdir (path.toRawUTF8(), 0777) == 0)
            return 0;

        auto error = errno;

        if (error == ENOENT && folder.getParentDirectory() != folder)
        {
            if (const auto above = makeFolder (folder.getParentDirectory()); above != 0)
                return above;

            if (mkdir (path.toRawUTF8(), 0777) == 0)
                return 0;

            error = errno;
        }

        if (error == EEXIST)
        {
            // What stands there may also be a link that leads round in a loop.
            struct stat info {};

            if (stat (path.toRawUTF8(), &info) != 0)
                return errno == ELOOP ? ELOOP : ENOTDIR;

            return S_ISDIR (info.st_mode) ? 0 : ENOTDIR;
        }

        return error;
    }

    /** A file that the user made read-only stays as it is, whoever saves: the administrator, whom the system lets
        write anything, is held to the file's permissions too.
    */
    bool mayReplace (const juce::File& file, const struct stat& info)
    {
        return (info.st_mode & 0222) != 0
            && faccessat (AT_FDCWD, file.getFullPathName().toRawUTF8(), W_OK, AT_EACCESS) == 0;
    }

    /** Writes into a file through the descriptor that made it, gathering the writer's many small pieces. */
    class DescriptorOutputStream final : public juce::OutputStream
    {
    public:
        explicit DescriptorOutputStream (int fileDescriptor) : descriptor (fileDescriptor) {}

        bool write (const void* data, size_t numBytes) override
        {
            if (used + numBytes > buffer.size())
                flush();

            if (numBytes >= buffer.size())
                writeThrough (static_cast<const char*> (data), numBytes);
            else
            {
                std::memcpy (buffer.data() + used, data, numBytes);
                used += numBytes;
            }

            position += (juce::int64) numBytes;
            return ok;
        }

        bool writeRepeatedByte (juce::uint8 byte, size_t numTimesToRepeat) override
        {
            while (numTimesToRepeat > 0)
            {
                if (used == buffer.size())
                    flush();

                const auto count = juce::jmin (numTimesToRepeat, buffer.size() - used);
                std::memset (buffer.data() + used, byte, count);
                used += count;
                position += (juce::int64) count;
                numTimesToRepeat -= count;
            }

            return ok;
        }

        void flush() override
        {
            writeThrough (buffer.data(), used);
            used = 0;
        }

        juce::int64 getPosition() override      { return position; }
        bool setPosition (juce::int64) override   { return false; }

        /** False once any write failed or was cut short. */
        bool wasOk() const noexcept             { return ok; }

        /** The system's error of the write that failed; 0 when none failed or one was cut short without an error. */
        int getError() const noexcept           { return error; }

    private:
        void writeThrough (const char* bytes, size_t numBytes)
        {
            while (ok && numBytes > 0)
            {
                const auto count = ::write (descriptor, bytes, numBytes);

                if (count < 0 && errno == EINTR)
                    continue;

                if (count <= 0)
                {
                    error = count < 0 ? errno : 0;
                    ok = false;
                    break;
                }

                bytes += count;
                numBytes -= (size_t) count;
            }
        }

        const int descriptor;
        std::vector<char> buffer = std::vector<char> (64 * 1024);
        size_t used = 0;
        juce::int64 position = 0;
        bool ok = true;
        int error = 0;
    };

    /** Gives a new file the owner and group of the one it replaces, as far as this process may: any process may keep a
        group it belongs to, only the administrator may give a file to another user. False when the file stays in the
        saver's group; it is saved all the same.
    */
    bool keepOwnerAndGroup (int descriptor, const struct stat& replaced)
    {
        return fchown (descriptor, replaced.st_uid, replaced.st_gid) == 0
            || fchown (descriptor, (uid_t) -1, replaced.st_gid) == 0;
    }

    /** Makes the new file a save writes before it takes the place of the one it replaces, in the same folder, under a
        short hidden name of its own: one made from the file's name would not fit when that name is as long as a name
        may be. Made only if nothing stands under that name, link or file (a folder others may write could hold
        either), with another name when one does. The descriptor, or -1 with the reason in errno.
    */
    int makeTemporaryFile (const juce::File& folder, mode_t mode, juce::String& path)
    {
        constexpr char letters[] = "0123456789abcdefghijklmnopqrstuvwxyz";

        for (int attempt = 0; attempt < 100; ++attempt)
        {
            // Unpredictable, so that no one can take the names a save will try beforehand.
            unsigned char bytes[10] {};

            if (getrandom (bytes, sizeof (bytes), GRND_NONBLOCK) != (ssize_t) sizeof (bytes))
                juce::Random().fillBitsRandomly (bytes, sizeof (bytes));

            juce::String name (".mornaly-");

            for (const auto byte : bytes)
                name << letters[byte % (sizeof (letters) - 1)];

            path = folder.getChildFile (name).getFullPathName();
            const auto descriptor = open (path.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);

            if (descriptor >= 0 || errno != EEXIST)
                return descriptor;
        }

        return -1;
    }
}

//======================================================================================================================
Session::Session (AudioEngine& audioEngine, Mixer& consoleMixer, PluginHost& pluginHost, MidiLearn& learn,
                  Recorder& takeRecorder)
    : engine (audioEngine), mixer (consoleMixer), host (pluginHost), midiLearn (learn), recorder (takeRecorder)
{
}

Session::~Session()
{
    *lifetimeFlag = false;

    // The program is leaving while the start-up load still creates plug-ins: that load did not crash.
    releaseStartupGuardOfCancelledLoad();
}

//======================================================================================================================
juce::var Session::captureSession() const
{
    auto document = makeObject();
    set (document, "app", format::appName);
    set (document, "type", format::sessionType);
    set (document, "version", 1);
    set (document, "file", currentFile);

    auto transport = makeObject();
    set (transport, "tempo", engine.tempo.load());
    set (transport, "numerator", engine.numerator.load());
    set (transport, "denominator", engine.denominator.load());
    set (transport, "metronome", engine.metronomeEnabled.load());
    set (transport, "metronomeGain", (double) engine.metronomeLevel.load());
    set (transport, "countInBars", engine.countInBars.load());
    set (transport, "punchEnabled", engine.punchEnabled.load());
    set (transport, "punchIn", engine.punchIn.load());
    set (transport, "punchOut", engine.punchOut.load());
    set (document, "transport", transport);

    auto recorderSettings = makeObject();
    set (recorderSettings, "format", recorder.format == Recorder::flac ? "flac" : "wav");
    set (document, "recorder", recorderSettings);

    auto midi = makeObject();
    set (midi, "clockSync", engine.followMidiClock.load());
    set (midi, "clockOutput", engine.sendMidiClock.load());

    // Copied under the hub's lock, which is released before the document grows.
    const auto openOutputs = engine.midiOutputHub.getOpenOutputIdentifiers();
    juce::Array<juce::var> outputs;

    for (const auto& identifier : openOutputs)
        outputs.add (identifier);

    set (midi, "outputs", outputs);

    juce::Array<juce::var> learn;

    for (const auto& binding : midiLearn.bindings)
    {
        auto object = makeObject();
        set (object, "controller", binding.isController);
        set (object, "midiChannel", (int) binding.midiChannel);
        set (object, "number", (int) binding.number);
        set (object, "target", (int) binding.target.type);
        set (object, "channel", (int) binding.target.channel.value);
        learn.add (object);
    }

    set (midi, "learn", learn);
    set (document, "midi", midi);

    auto link = makeObject();
    set (link, "enabled", engine.linkSync.enabled.load());
    set (link, "startStop", engine.linkSync.startStopSync.load());
    set (document, "link", link);

    std::vector<SlotId> slots;

    for (const auto& channel : mixer.channels)
        for (const auto& insert : channel.inserts)
            slots.push_back (insert.slot);

    const auto states = host.captureStates (slots);
    juce::Array<juce::var> channels;

    for (const auto& channel : mixer.channels)
        channels.add (channelObject (channel, states));

    set (document, "channels", channels);
    return document;
}

juce::var Session::captureChannel (const Mixer::Channel& channel) const
{
    std::vector<SlotId> slots;

    for (const auto& insert : channel.inserts)
        slots.push_back (insert.slot);

    return channelObject (channel, host.captureStates (slots));
}

juce::var Session::channelObject (const Mixer::Channel& channel,
                                  const std::map<SlotId, juce::MemoryBlock>& states) const
{
    const auto& rt = *channel.rt;
    auto object = makeObject();
    set (object, "id", (int) channel.id.value);
    set (object, "kind", kindName (channel.kind));
    set (object, "name", channel.name);
    set (object, "gainDb", storedGain (rt.gain.load()));
    set (object, "mute", rt.mute.load());
    set (object, "solo", rt.solo.load());
    set (object, "recordArm", rt.recordArm.load());

    if (channel.kind == ChannelKind::Master)
        set (object, "limiter", rt.limiterOn.load());

    auto input = makeObject();
    set (input, "type", inputTypeName (channel.input.type));
    set (input, "first", (int) channel.input.first);
    set (input, "stereo", channel.input.stereo);
    set (object, "input", input);

    auto midi = makeObject();
    set (midi, "enabled", channel.midi.enabled);
    set (midi, "channel", (int) channel.midi.channel);
    set (midi, "source", (int) channel.midi.source.value);
    set (midi, "toDevices", channel.midiToOutputs);
    set (object, "midi", midi);

    auto output = makeObject();
    set (output, "type", outputTypeName (channel.output.type));
    set (output, "first", (int) channel.output.first);
    set (output, "channel", (int) channel.output.channel.value);
    set (object, "output", output);

    juce::Array<juce::var> sends;

    for (const auto& send : channel.sends)
    {
        auto s = makeObject();
        set (s, "target", (int) send.target.value);
        set (s, "gainDb", storedGain (send.rt->gain.load()));
        set (s, "enabled", send.rt->enabled.load());
        sends.add (s);
    }

    set (object, "sends", sends);

    juce::Array<juce::var> inserts;

    for (const auto& insert : channel.inserts)
    {
        const auto* slot = host.findSlot (insert.slot);
        const auto state = states.find (insert.slot);

        if (slot == nullptr || slot->insert == nullptr || state == states.end())
            continue;

        const auto& plugin = *slot->insert;
        auto i = makeObject();
        set (i, "name", plugin.description.name);

        if (const auto xml = plugin.description.createXml())
            set (i, "description", xml->toString());

        set (i, "state", state->second.toBase64Encoding());
        set (i, "bypassed", plugin.bypassed.load());
        set (i, "sidechain", (int) insert.sidechainSource.value);

        juce::Array<juce::var> routes;

        for (const auto& route : insert.auxRoutes)
        {
            auto r = makeObject();
            set (r, "output", (int) route.auxOutput);
            set (r, "target", (int) route.target.value);
            routes.add (r);
        }

        set (i, "auxRoutes", routes);
        inserts.add (i);
    }

    set (object, "inserts", inserts);
    return object;
}

bool Session::writeJson (const juce::File& target, const juce::var& document, juce::String* error)
{
    const auto fail = [error] (const juce::String& reason)
    {
        if (error != nullptr)
            *error = reason;

        return false;
    };

    // What the reader would refuse is never written: it would replace a file that loads with one that does not.
    const auto numBytes = format::documentSize (document);

    if (numBytes > format::maxDocumentBytes)
        return fail ("Fisierul ar avea " + juce::String ((numBytes + (1 << 20) - 1) >> 20) + " MB, peste cei "
                     + juce::String (format::maxDocumentBytes >> 20)
                     + " MB pe care Mornaly ii poate citi; nu a fost scris.");

    // Through a symbolic link the file it leads to is replaced, and the link stays.
    juce::String linkReason;
    const auto destination = followLinks (target, linkReason);

    if (destination == juce::File())
        return fail (linkReason);

    if (const auto folderError = makeFolder (destination.getParentDirectory()); folderError != 0)
        return fail (describeSaveError (folderError));

    // The new file takes the permissions, owner and group of the one it replaces, and until then only its owner may
    // read it: a private file is never readable by others, not even half written. A folder, FIFO, socket or device is
    // no session: what it holds, what it leads to or what waits on it is left alone (and the reader would not read it
    // back).
    struct stat replaced {};
    const bool replacing = stat (destination.getFullPathName().toRawUTF8(), &replaced) == 0;

    if (replacing && S_ISDIR (replaced.st_mode))
        return fail (describeSaveError (EISDIR));

    if (replacing && ! S_ISREG (replaced.st_mode))
        return fail ("In locul fisierului este un fisier special (FIFO, socket sau dispozitiv); nu a fost inlocuit.");

    if (replacing && ! mayReplace (destination, replaced))
        return fail ("Fisierul este protejat la scriere; nu a fost inlocuit.");

    // Made here rather than by a stream, so that a folder that takes no file says why, and written, given its mode,
    // owner and group through the descriptor that made it: in a folder others may write, the name could be taken
    // for a link to another file at any moment.
    juce::String temporaryPath;
    const auto descriptor = makeTemporaryFile (destination.getParentDirectory(), replacing ? 0600 : 0644,
                                               temporaryPath);

    if (descriptor < 0)
        return fail (describeSaveError (errno));

    // The first failure's reason; each step runs only while there is none.
    juce::String reason;
    const juce::String cutShort ("Fisierul nu a fost scris intreg pe disc.");

    {
        DescriptorOutputStream out (descriptor);
        const auto writtenBytes = format::writeDocument (document, out);
        out.flush();

        if (! out.wasOk())
            reason = out.getError() != 0 ? describeSaveError (out.getError()) : cutShort;
        else if (writtenBytes != numBytes)
            reason = cutShort;
    }

    if (reason.isEmpty() && fsync (descriptor) != 0)
        reason = describeSaveError (errno);

    // A short write is not always reported, so the size of what reached the disk decides.
    struct stat madeFile {};

    if (reason.isEmpty() && fstat (descriptor, &madeFile) != 0)
        reason = describeSaveError (errno);
    else if (reason.isEmpty() && madeFile.st_size != numBytes)
        reason = cutShort;

    if (reason.isEmpty() && replacing)
    {
        // Owner and group first: a change of owner may clear mode bits.
        keepOwnerAndGroup (descriptor, replaced);

        if (fchmod (descriptor, replaced.st_mode & 0777) != 0)
            reason = describeSaveError (errno);
    }

    if (close (descriptor) != 0 && reason.isEmpty())
        reason = describeSaveError (errno);

    // The rename replaces the file at once: a reader finds the old file or the new one, never a part of either. In a
    // sticky folder only the file's owner or the folder's may replace it.
    if (reason.isEmpty() && rename (temporaryPath.toRawUTF8(), destination.getFullPathName().toRawUTF8()) != 0)
        reason = errno == EPERM ? juce::String ("Sistemul nu permite inlocuirea fisierului in acest folder.")
                                : describeSaveError (errno);

    if (reason.isEmpty())
        return true;

    unlink (temporaryPath.toRawUTF8());
    return fail (reason);
}

//======================================================================================================================
void Session::load (const juce::File& file, Completion onDone)
{
    format::DocumentBytes bytes;
    const auto document = format::readDocumentFile (file, bytes) ? format::parseDocument (bytes) : juce::var();
    bytes.reset();

    if (! format::isDocumentOfType (document, format::sessionType))
    {
        if (onDone)
            onDone (false, { "Fisierul nu este o sesiune Mornaly valida: " + file.getFileName() });

        return;
    }

    if (const auto tooMany = format::checkCounts (document); tooMany.isNotEmpty())
    {
        if (onDone)
            onDone (false, { "Sesiunea nu poate fi deschisa, are " + tooMany + ": " + file.getFileName() });

        return;
    }

    currentFile = file.getFullPathName();
    rememberLastSession (file);

    releaseStartupGuardOfCancelledLoad();
    ++generation;
    loading = true;

    clearEverything();

    engine.playRequested = false;
    engine.locateTarget = 0.0;
    engine.locateRequested = true;

    if (const auto& transport = document["transport"]; transport.getDynamicObject() != nullptr)
    {
        const auto t = format::readTransport (transport);
        engine.tempo = t.tempo;
        engine.numerator = t.numerator;
        engine.denominator = t.denominator;
        engine.metronomeEnabled = t.metronome;
        engine.metronomeLevel = t.metronomeGain;
        engine.countInBars = t.countInBars;
        engine.punchIn = t.punchIn;
        engine.punchOut = t.punchOut;
        engine.punchEnabled = t.punchEnabled;
    }

    recorder.format = format::readRecorderFormat (document["recorder"]);

    const auto& midi = document["midi"];

    if (midi.getDynamicObject() != nullptr)
    {
        engine.followMidiClock = format::readBool (midi["clockSync"], false);
        engine.sendMidiClock = format::readBool (midi["clockOutput"], true);

        for (const auto& identifier : format::readArray (midi["outputs"]))
            engine.midiOutputHub.setDeviceEnabled (format::readText (identifier), true);
    }

    if (const auto& link = document["link"]; link.getDynamicObject() != nullptr)
    {
        engine.linkSync.setStartStopSync (format::readBool (link["startStop"], false));
        engine.linkSync.setEnabled (format::readBool (link["enabled"], false));
    }

    auto state = std::make_shared<LoadState>();
    state->generation = generation;
    state->onDone = std::move (onDone);
    state->learn = midi["learn"];

    {
        const Mixer::ScopedTransaction transaction (mixer);
        const auto& channels = format::readArray (document["channels"]);

        for (const auto& channel : channels)
            createChannel (channel, *state);

        for (const auto& channel : channels)
            applyChannelLinks (channel, *state);
    }

    loadNextPlugin (state);
}

void Session::startEmpty()
{
    releaseStartupGuardOfCancelledLoad();
    ++generation;
    loading = false;

    clearEverything();

    {
        const Mixer::ScopedTransaction transaction (mixer);
        const auto id = mixer.addChannel (ChannelKind::Input);
        mixer.findChannel (id)->rt->mute = true;
        mixer.setInput (id, { InputSource::hardware, 0, true });
    }

    currentFile = {};
}

void Session::newSession()
{
    startEmpty();
    rememberLastSession ({});
}

void Session::clearEverything()
{
    std::vector<ChannelId> ids;

    for (const auto& channel : mixer.channels)
        ids.push_back (channel.id);

    for (const auto id : ids)
        host.removeAllPlugins (id);

    midiLearn.setBindings ({});

    // The master is always last; everything before it goes.
    mixer.channels.erase (mixer.channels.begin(), mixer.channels.end() - 1);

    auto& master = mixer.channels.back();
    master.inserts.clear();
    master.sends.clear();
    master.midi = {};
    master.midiToOutputs = false;
    master.output = { OutputDestination::hardware, 0, {} };

    auto& rt = *master.rt;
    rt.gain = 1.0f;
    rt.mute = false;
    rt.solo = false;
    rt.recordArm = false;
    rt.limiterOn = true;

    mixer.inputNameCounter = 0;
    mixer.busNameCounter = 0;
    mixer.groupNameCounter = 0;

    mixer.updateSoloState();
    mixer.rebuild();
}

//======================================================================================================================
ChannelId Session::translate (const LoadState& state, int fileId) const
{
    const auto found = state.idMap.find (fileId);
    return found != state.idMap.end() ? found->second : ChannelId();
}

void Session::createChannel (const juce::var& spec, LoadState& state)
{
    auto kind = format::readKind (spec["kind"]);

    if (state.importing && kind == ChannelKind::Master)
        kind = ChannelKind::Input;

    const auto id = kind == ChannelKind::Master ? mixer.masterId
                                                : mixer.addChannel (kind, format::readText (spec["name"]));
    auto* channel = mixer.findChannel (id);

    if (id.isNone() || channel == nullptr)
        return;

    state.idMap[format::readInt (spec["id"], 0)] = id;

    auto& rt = *channel->rt;
    rt.gain = format::gainFromDb (spec["gainDb"]);
    rt.mute = format::readBool (spec["mute"], false);

    // The caller works solo out once every channel of its batch exists.
    if (kind != ChannelKind::Master)
        rt.solo = format::readBool (spec["solo"], false);

    rt.recordArm = format::readBool (spec["recordArm"], false);

    if (kind == ChannelKind::Master)
        rt.limiterOn = format::readBool (spec["limiter"], true);

    if (kind == ChannelKind::Input)
        if (const auto input = format::readInput (spec["input"]))
            mixer.setInput (id, *input);

    const auto midi = format::readChannelMidi (spec["midi"]);

    if (channel->midiToOutputs != midi.toDevices)
    {
        channel->midiToOutputs = midi.toDevices;
        mixer.rebuild();
    }

    state.pendingMidi.push_back ({ id, midi.enabled, midi.midiChannel, state.importing ? 0 : midi.source });

    for (const auto& insert : format::readArray (spec["inserts"]))
        state.jobs.push_back ({ id, insert });
}

void Session::applyChannelLinks (const juce::var& spec, LoadState& state)
{
    const auto id = translate (state, format::readInt (spec["id"], 0));

    if (id.isNone())
        return;

    const auto name = format::readText (spec["name"]);
    const auto output = format::readOutput (spec["output"]);

    if (output.type == format::OutputSettings::hardware)
    {
        mixer.setOutput (id, { OutputDestination::hardware, output.first, {} });
    }
    else if (output.type == format::OutputSettings::none)
    {
        mixer.setOutput (id, { OutputDestination::none, 0, {} });
    }
    else if (! state.importing && id != mixer.masterId)
    {
        const auto target = translate (state, output.channel);

        if (target.isNone() || ! mixer.setOutput (id, { OutputDestination::toChannel, 0, target }))
            state.messages.add (name + ": iesirea nu a putut fi refacuta; canalul a ramas in master.");
    }

    if (state.importing)
        return;

    for (const auto& sendSpec : format::readArray (spec["sends"]))
    {
        const auto send = format::readSend (sendSpec);
        const auto target = translate (state, send.target);
        const auto sendId = target.isNone() ? SendId() : mixer.addSend (id, target);

        if (sendId.isNone())
        {
            state.messages.add (name + ": un send nu a putut fi refacut.");
            continue;
        }

        for (auto& s : mixer.findChannel (id)->sends)
        {
            if (s.id == sendId)
            {
                s.rt->gain = send.gain;
                s.rt->enabled = send.enabled;
            }
        }
    }
}

void Session::loadNextPlugin (const std::shared_ptr<LoadState>& state)
{
    while (state->generation == generation)
    {
        if (state->nextJob >= state->jobs.size())
        {
            finishLoad (*state);
            return;
        }

        const auto job = state->jobs[state->nextJob++];
        const auto name = format::readText (job.spec["name"]);
        const auto xml = format::parseDescription (format::readText (job.spec["description"]));
        juce::PluginDescription description;

        if (xml == nullptr || ! description.loadFromXml (*xml))
        {
            state->messages.add (name + ": descrierea plugin-ului din fisier nu poate fi citita.");
            continue;
        }

        // A file may name any library, next to itself or anywhere: only a plug-in that a scan listed is created, and
        // from the file the list knows.
        const auto known = host.manager.findKnownPlugin (description);

        if (known.standing == PluginManager::KnownPlugin::Standing::notFound)
        {
            state->messages.add (name + ": plugin-ul nu a fost gasit de scanare; nu a fost incarcat.");
            continue;
        }

        if (known.standing == PluginManager::KnownPlugin::Standing::blacklisted)
        {
            state->messages.add (name + ": plugin-ul este pe lista neagra; nu a fost incarcat.");
            continue;
        }

        // The host may answer before insertPlugin returns; the chain then goes on inside the completion, so nothing
        // may follow this call.
        host.insertPlugin (job.channel, known.description, -1,
                           [this, alive = lifetimeFlag, state, job] (SlotId slot, const juce::String& error)
                           {
                               if (*alive)
                                   pluginArrived (state, job, slot, error);
                           });
        return;
    }
}

void Session::pluginArrived (const std::shared_ptr<LoadState>& state, const LoadState::PluginJob& job, SlotId slot,
                             const juce::String& error)
{
    if (state->generation != generation)
    {
        // Made for a restore that a newer load or an empty start cancelled: it must not stay in the new console,
        // where the master, which keeps its id, would otherwise gain it, nor the MIDI input that an instrument
        // switches on as it arrives.
        if (! slot.isNone())
        {
            const Mixer::ScopedTransaction transaction (mixer);

            if (const auto* hosted = host.findSlot (slot); hosted != nullptr && hosted->switchedMidiOn)
            {
                if (const auto* channel = mixer.findChannel (hosted->channel))
                {
                    auto midi = channel->midi;
                    midi.enabled = false;
                    mixer.setMidiInput (hosted->channel, midi);
                }
            }

            host.removePlugin (slot);
        }

        return;
    }

    const auto insert = format::readInsert (job.spec);

    if (slot.isNone())
    {
        state->messages.add (insert.name + ": " + (error.isNotEmpty() ? error : "plugin-ul nu a putut fi incarcat."));
    }
    else
    {
        if (error.isNotEmpty())
            state->messages.add (insert.name + ": " + error);

        if (const auto* hosted = host.findSlot (slot); hosted != nullptr && hosted->insert != nullptr)
        {
            juce::MemoryBlock block;

            if (format::decodeState (insert.state, block))
            {
                if (block.getSize() > 0)
                    hosted->insert->instance->setStateInformation (block.getData(), (int) block.getSize());
            }
            else if (insert.state.isNotEmpty())
            {
                state->messages.add (insert.name + ": starea plugin-ului nu a putut fi citita.");
            }

            hosted->insert->bypassed = insert.bypassed;
        }

        LoadState::PendingRoutes routes;
        routes.slot = slot;

        if (! state->importing)
        {
            routes.sidechainSource = insert.sidechain;
            routes.auxRoutes = insert.auxRoutes;
        }

        state->pendingRoutes.push_back (std::move (routes));
    }

    loadNextPlugin (state);
}

void Session::finishLoad (LoadState& state)
{
    {
        const Mixer::ScopedTransaction transaction (mixer);

        for (const auto& pending : state.pendingRoutes)
        {
            if (pending.sidechainSource != 0)
            {
                const auto source = translate (state, pending.sidechainSource);

                if (source.isNone() || ! host.setSidechainSource (pending.slot, source))
                    state.messages.add ("Un sidechain nu a putut fi refacut.");
            }

            for (const auto& [auxOutput, fileTarget] : pending.auxRoutes)
            {
                const auto target = translate (state, fileTarget);

                if (target.isNone() || ! host.setAuxOutputTarget (pending.slot, auxOutput, target))
                    state.messages.add ("O iesire auxiliara de plugin nu a putut fi refacuta.");
            }
        }

        for (const auto& pending : state.pendingMidi)
        {
            const auto source = pending.source == 0 ? ChannelId() : translate (state, pending.source);

            if (mixer.setMidiInput (pending.channel, { pending.enabled, pending.midiChannel, source }))
                continue;

            auto* channel = mixer.findChannel (pending.channel);

            if (channel == nullptr)
                continue;

            const MidiInputConfig withoutSource { pending.enabled, juce::jlimit (0, 16, pending.midiChannel), {} };

            if (channel->midi != withoutSource)
            {
                channel->midi = withoutSource;
                mixer.updateSoloState();
                mixer.rebuild();
            }

            state.messages.add ("O legatura MIDI intre canale nu a putut fi refacuta.");
        }
    }

    if (! state.importing)
    {
        std::vector<MidiLearn::Binding> bindings;

        for (const auto& spec : format::readArray (state.learn))
        {
            const auto binding = format::readBinding (spec);

            if (! binding.has_value())
                continue;

            const auto channel = binding->channel == 0 ? ChannelId() : translate (state, binding->channel);

            if (binding->channel != 0 && channel.isNone())
                continue;

            bindings.push_back ({ binding->isController, binding->midiChannel, binding->number,
                                  { binding->target, channel }, 0 });
        }

        midiLearn.setBindings (std::move (bindings));
    }

    loading = false;

    if (state.onDone)
        state.onDone (true, state.messages);
}

//======================================================================================================================
void Session::rememberLastSession (const juce::File& file)
{
    const auto memory = AudioEngine::getAppDataFolder().getChildFile (lastSessionFileName);

    if (file.getFullPathName().isNotEmpty())
    {
        memory.getParentDirectory().createDirectory();
        memory.replaceWithText (file.getFullPathName(), false, false, "\n");
    }
    else
    {
        memory.deleteFile();
    }
}

//======================================================================================================================
juce::File Session::getStartupGuardFile()
{
    return AudioEngine::getAppDataFolder().getChildFile (startupGuardFileName);
}

void Session::openLastSession (Completion onDone)
{
    const auto guard = getStartupGuardFile();
    const auto found = startupGuard::inspect (guard);
    const auto memory = AudioEngine::getAppDataFolder().getChildFile (lastSessionFileName);
    const auto path = memory.existsAsFile() ? memory.loadFileAsString().trim() : juce::String();

    if (! (path.startsWithChar ('/') || path.startsWithChar ('~')))
    {
        if (found == startupGuard::Found::leftBehind)
            guard.deleteFile();

        startEmpty();
        return;
    }

    // Reads "~" as the home folder.
    const juce::File file (path);

    if (found == startupGuard::Found::leftBehind)
    {
        guard.deleteFile();
        startEmpty();

        if (onDone)
            onDone (true, { "Ultima sesiune (" + file.getFileName() + ") nu s-a incarcat pana la capat data trecuta, "
                            "posibil din cauza unui plugin. Am pornit cu o sesiune noua; fisierul este neatins." });
        return;
    }

    if (! file.existsAsFile())
    {
        startEmpty();

        if (onDone)
            onDone (true, { "Ultima sesiune nu a fost gasita: " + file.getFullPathName() });
        return;
    }

    // Another instance that is reopening the session right now keeps its guard: this start loads the session too,
    // without a guard of its own.
    if (found == startupGuard::Found::none)
        startupGuard::write (guard);

    // The generation that load() gives the restore when it accepts the file.
    startupLoadGeneration = generation + 1;

    load (file, [this, alive = lifetimeFlag, guard, onDone = std::move (onDone)] (bool ok,
                                                                                    const juce::StringArray& messages)
    {
        startupGuard::release (guard);

        if (! *alive)
            return;

        startupLoadGeneration = 0;

        if (! ok)
            startEmpty();

        if (onDone)
            onDone (ok, messages);
    });
}

void Session::releaseStartupGuardOfCancelledLoad()
{
    if (startupLoadGeneration != 0 && startupLoadGeneration == generation)
    {
        startupGuard::release (getStartupGuardFile());
        startupLoadGeneration = 0;
    }
}

} // namespace mornaly
