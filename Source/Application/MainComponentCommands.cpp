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

void MainComponent::chooseFile (const juce::String& title, const juce::String& extension, bool forSaving,
                                FileChosen onChosen)
{
    const juce::File current (session.currentFile.isEmpty() ? juce::String() : session.currentFile);
    auto folder = current.existsAsFile() ? current.getParentDirectory()
                                         : juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                                               .getChildFile ("Mornaly");
    folder.createDirectory();

    const juce::WeakReference<MainComponent> weak (this);

    auto finish = [weak, extension, forSaving, onChosen = std::move (onChosen)] (const juce::File& chosen)
    {
        if (weak == nullptr || chosen == juce::File())
            return;

        if (! forSaving)
        {
            onChosen (chosen);
            return;
        }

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

    afterPendingPaint ([weak, title, folder, extension, forSaving, finish = std::move (finish)]() mutable
    {
        if (weak == nullptr)
            return;

        weak->fileChooser = std::make_unique<juce::FileChooser> (title, folder, "*" + extension, true);

        using Flags = juce::FileBrowserComponent;
        const auto chooserFlags = forSaving ? Flags::saveMode | Flags::canSelectFiles | Flags::warnAboutOverwriting
                                            : Flags::openMode | Flags::canSelectFiles;

        weak->fileChooser->launchAsync (chooserFlags, [finish = std::move (finish)] (const juce::FileChooser& chooser)
        {
            finish (chooser.getResult());
        });
    });
}

void MainComponent::saveSession (bool saveAs)
{
    auto save = [this] (const juce::File& file)
    {
        if (session.loading)
        {
            showMessage ("Sesiunea nu a putut fi salvata in " + file.getFullPathName(), true);
            return;
        }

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
    const auto name = file.getFileName();

    session.load (file, [weak, name] (bool ok, const juce::StringArray& messages)
    {
        if (weak != nullptr)
            weak->reportLoadResult ("Sesiune incarcata: " + name, ok, messages);
    });
}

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

        const auto result = presets::loadPluginPreset (weak->host, slot, file);
        weak->showMessage (result.text, ! result.ok);
    });
}

void MainComponent::addChannelFromPreset (const juce::File& file)
{
    const juce::WeakReference<MainComponent> weak (this);
    const auto title = "Canal adaugat din presetul " + file.getFileName();

    presets::addChannelFromPreset (session, file, [weak, title] (bool ok, const juce::StringArray& messages)
    {
        if (weak != nullptr)
            weak->reportLoadResult (title, ok, messages);
    });
}

} // namespace mornaly
