// The main component's session and preset commands: the file chooser they share, save, save as, open, the report of
// a load, the reopening of the last session at start-up, and the four preset commands.

#include "UI/MainComponent.h"

#include "Application/FileChoice.h"
#include "Application/LoadReport.h"
#include "Application/Presets.h"
#include "Application/Session.h"
#include "AudioEngine/Mixer.h"
#include "Plugins/PluginHost.h"

namespace mornaly
{

namespace
{
    // Searches depth first: a child is tested before its own children, and the first match ends
    // the search. The parent itself is not tested, so null means that nothing below it matched.
    template <typename Wanted>
    Wanted* findInside (juce::Component& parent, const std::function<bool (Wanted&)>& matches)
    {
        for (auto* child : parent.getChildren())
        {
            // The cast comes before the test because matches takes a Wanted&, which only a
            // component of that type can give.
            if (auto* c = dynamic_cast<Wanted*> (child); c != nullptr && matches (*c))
                return c;

            if (auto* found = findInside<Wanted> (*child, matches))
                return found;
        }

        return nullptr;
    }

    /** JUCE's own chooser (the one there is when neither zenity nor kdialog is installed) gives the keyboard focus to
        its window rather than to its name box, so that a name typed as soon as it opens is lost. The chooser that has
        just opened gets its name box as the first focus stop of its window, which takes the focus whenever the window
        is activated; Escape there still cancels. A chooser of the desktop is no window of ours and is left alone.
    */
    void makeNameBoxTakeTyping()
    {
        // The dialog is found as the modal component of the moment, so this has to run straight
        // after the launch, before anything else can become modal.
        auto* box = dynamic_cast<juce::FileChooserDialogBox*> (juce::Component::getCurrentlyModalComponent());

        if (box == nullptr)
            return;

        auto* browser = findInside<juce::FileBrowserComponent> (*box, [] (auto&) { return true; });
        // Read-only editors are passed over, since they cannot take a typed name.
        auto* nameBox = browser != nullptr ? findInside<juce::TextEditor> (*browser, [] (auto& e) { return ! e.isReadOnly(); })
                                           : nullptr;

        if (nameBox == nullptr)
            return;

        // While the box wants the focus for itself it keeps it; once it does not, JUCE looks for
        // the first focus stop among its children.
        box->setWantsKeyboardFocus (false);

        // Focus order is compared between siblings, so each parent up to the box needs the mark
        // too. Marked alone, the name box would come first only within its own parent, which could
        // still come after others.
        for (juce::Component* c = nameBox; c != nullptr && c != box; c = c->getParentComponent())
            c->setExplicitFocusOrder (1);

        const juce::KeyPress escape (juce::KeyPress::escapeKey);

        // With the focus in the name box, Escape reaches the editor first, so it is passed on to
        // the button that answers to that key. The SafePointer turns null if the button is deleted
        // before the editor.
        if (auto* cancel = findInside<juce::Button> (*box, [&] (auto& b) { return b.isRegisteredForShortcut (escape); }))
            nameBox->onEscapeKey = [safe = juce::Component::SafePointer<juce::Button> (cancel)]
            {
                if (safe != nullptr)
                    safe->triggerClick();
            };

        nameBox->grabKeyboardFocus();
    }
}

// Wraps onChosen in finish, which filters the answer, then gets that answer from answerChooser
// when it is set and from a real chooser otherwise. A cancelled or refused choice never reaches
// onChosen.
void MainComponent::chooseFile (const juce::String& title, const juce::String& extension, bool forSaving,
                                FileChosen onChosen)
{
    const juce::File current (session.currentFile.isEmpty() ? juce::String() : session.currentFile);
    // Starts beside the current session while its file exists: for /a/b/x the folder is /a/b. With
    // no session, or one whose file has gone, it is Mornaly in the user's documents, created below
    // if need be.
    auto folder = current.existsAsFile() ? current.getParentDirectory()
                                         : juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                                               .getChildFile ("Mornaly");
    folder.createDirectory();

    // The answer comes after this method has returned, when the component may be gone.
    const juce::WeakReference<MainComponent> weak (this);

    auto finish = [weak, extension, forSaving, onChosen = std::move (onChosen)] (const juce::File& chosen)
    {
        // An empty file is what the chooser gives when it is cancelled.
        if (weak == nullptr || chosen == juce::File())
            return;

        if (! forSaving)
        {
            onChosen (chosen);
            return;
        }

        // The name picked for saving is not used as it is: fileToWrite decides the file that
        // onChosen gets, or gives the refusal shown instead.
        const auto target = fileChoice::fileToWrite (chosen, extension);

        if (target.isRefused())
        {
            weak->showMessage (target.refusal, true);
            return;
        }

        onChosen (target.file);
    };

    if (answerChooser)
    {
        // Answered as the desktop's panel would be: later, on the message thread.
        auto answer = answerChooser (title, extension, forSaving);
        juce::MessageManager::callAsync ([finish = std::move (finish), answer] { finish (answer); });
        return;
    }

    // The lambda is mutable so that finish can be moved on into the launch callback; in a const
    // lambda the move would be a copy.
    afterPendingPaint ([weak, title, folder, extension, forSaving, finish = std::move (finish)]() mutable
    {
        if (weak == nullptr)
            return;

        // The chooser is kept in a member because it must live until its callback has run; a local
        // one would be destroyed as soon as this lambda ends.
        weak->fileChooser = std::make_unique<juce::FileChooser> (title, folder, "*" + extension, true);

        using Flags = juce::FileBrowserComponent;
        const auto chooserFlags = forSaving ? Flags::saveMode | Flags::canSelectFiles | Flags::warnAboutOverwriting
                                            : Flags::openMode | Flags::canSelectFiles;

        weak->fileChooser->launchAsync (chooserFlags, [finish = std::move (finish)] (const juce::FileChooser& chooser)
        {
            finish (chooser.getResult());
        });

        // Comes after the launch because the dialog is not modal before it. Opening picks an
        // existing file, so no name has to be typed there.
        if (forSaving)
            makeNameBoxTakeTyping();
    });
}

void MainComponent::saveSession (bool saveAs)
{
    // Captures this without a guard, so a caller that runs it later has to check first that the
    // component still exists, as the chooser's callback below does.
    auto save = [this] (const juce::File& file)
    {
        // Tested when the file is about to be written, not when the command is given, since a load
        // can start while the chooser is open and a session captured halfway could be incomplete.
        if (session.loading)
        {
            showMessage ("Sesiunea nu a putut fi salvata in " + file.getFullPathName(), true);
            return;
        }

        // The new path is set before the capture and put back if the write fails, so that the next
        // plain save goes to the earlier file and not to the one that failed.
        const auto previous = session.currentFile;
        session.currentFile = file.getFullPathName();

        juce::String reason;

        if (Session::writeJson (file, session.captureSession(), &reason))
        {
            Session::rememberLastSession (file);
            showMessage ("Sesiune salvata: " + file.getFileName(), false);
        }
        else
        {
            session.currentFile = previous;
            showMessage ("Sesiunea nu a putut fi salvata in " + file.getFullPathName()
                             + (reason.isNotEmpty() ? " (" + reason + ")" : juce::String()),
                         true);
        }
    };

    // A session without a file has nowhere to be saved, so a plain save asks for a name as well.
    if (saveAs || session.currentFile.isEmpty())
    {
        const juce::WeakReference<MainComponent> weak (this);
        chooseFile ("Salveaza sesiunea", fileChoice::sessionExtension, true, [weak, save] (const juce::File& file)
        {
            if (weak != nullptr)
                save (file);
        });
        return;
    }

    save (juce::File (session.currentFile));
}

void MainComponent::openSession()
{
    const juce::WeakReference<MainComponent> weak (this);
    chooseFile ("Deschide o sesiune", fileChoice::sessionExtension, false, [weak] (const juce::File& file)
    {
        if (weak != nullptr)
            weak->loadSessionFile (file);
    });
}

void MainComponent::loadSessionFile (const juce::File& file)
{
    const juce::WeakReference<MainComponent> weak (this);
    // Only the name is kept, for the report made when the load completes.
    const auto name = file.getFileName();

    session.load (file, [weak, name] (bool ok, const juce::StringArray& messages)
    {
        if (weak != nullptr)
            weak->reportLoadResult ("Sesiune incarcata: " + name, ok, messages);
    });
}

// Shared by opening, the reopening at start-up and the channel import, so that their results read
// alike.
void MainComponent::reportLoadResult (const juce::String& title, bool ok, const juce::StringArray& messages)
{
    const auto report = describeLoadResult (title, ok, messages);
    showMessage (report.text, report.isError);
}

void MainComponent::openLastSessionAtStartup()
{
    const juce::WeakReference<MainComponent> weak (this);

    session.openLastSession ([weak] (bool ok, const juce::StringArray& messages)
    {
        if (weak == nullptr)
            return;

        // The title needs a file to name. On failure, or when there is no current file despite ok,
        // the messages stand alone as an error: "a" and "b" read "a  |  b".
        if (ok && weak->session.currentFile.isNotEmpty())
            weak->reportLoadResult ("Sesiune incarcata: " + juce::File (weak->session.currentFile).getFileName(), true,
                                    messages);
        else
            weak->showMessage (messages.joinIntoString (noticeSeparator), true);
    });
}

//======================================================================================================================
void MainComponent::saveChannelPreset (ChannelId channel)
{
    // The channel is carried as an id, not a pointer, because it can be removed while the chooser
    // is open; the preset command then finds nothing and refuses.
    const juce::WeakReference<MainComponent> weak (this);
    chooseFile ("Salveaza presetul canalului", fileChoice::channelPresetExtension, true,
                [weak, channel] (const juce::File& file)
    {
        if (weak == nullptr)
            return;

        const auto result = presets::saveChannelPreset (weak->session, channel, file);
        weak->showMessage (result.text, ! result.ok);
    });
}

void MainComponent::savePluginPreset (SlotId slot)
{
    const juce::WeakReference<MainComponent> weak (this);
    chooseFile ("Salveaza presetul plugin-ului", fileChoice::pluginPresetExtension, true,
                [weak, slot] (const juce::File& file)
    {
        if (weak == nullptr)
            return;

        const auto result = presets::savePluginPreset (weak->host, slot, file);
        weak->showMessage (result.text, ! result.ok);
    });
}

void MainComponent::loadPluginPreset (SlotId slot)
{
    const juce::WeakReference<MainComponent> weak (this);
    chooseFile ("Incarca un preset de plugin", fileChoice::pluginPresetExtension, false,
                [weak, slot] (const juce::File& file)
    {
        if (weak == nullptr)
            return;

        // The result is known on return, unlike that of a channel import, which reports through a
        // callback.
        const auto result = presets::loadPluginPreset (weak->host, slot, file);
        weak->showMessage (result.text, ! result.ok);
    });
}

void MainComponent::addChannelFromPreset (const juce::File& file)
{
    const juce::WeakReference<MainComponent> weak (this);
    const auto title = "Canal adaugat din presetul " + file.getFileName();

    // A refusal calls back before this returns and a finished import later, so the callback
    // carries its own copy of the title.
    presets::addChannelFromPreset (session, file, [weak, title] (bool ok, const juce::StringArray& messages)
    {
        if (weak != nullptr)
            weak->reportLoadResult (title, ok, messages);
    });
}

} // namespace mornaly
