#pragma once

#include "AudioEngine/MidiLearn.h"
#include "Plugins/PluginHost.h"
#include "Plugins/PluginManager.h"
#include "Support/FakeAudioDevice.h"
#include "Support/FakePluginFormat.h"
#include "Support/MessageLoop.h"
#include "Support/MixerHarness.h"
#include "Support/Screenshots.h"
#include "UI/MenuModel.h"
#include "UI/StripMenus.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace juce
{
inline void PrintTo (const Colour& colour, std::ostream* os) { *os << colour.toDisplayString (true); }
}

/*  Shared pieces of the user-interface tests: mouse events, painting into images and comparing colours, the
    screenshots folder, menus written out as lines of text, and a console with a plug-in host and MIDI learn.
*/
namespace mornaly::test
{

/** A mouse event aimed at a component, as the framework would deliver it, with the given buttons and keys. */
inline juce::MouseEvent mouseEventAt (juce::Component& target, juce::Point<float> position, juce::ModifierKeys mods,
                                      juce::Point<float> downPosition, int clicks = 1, bool dragged = false)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                             &target, &target, now, downPosition, now, clicks, dragged);
}

inline juce::MouseEvent mouseEventAt (juce::Component& target, juce::Point<float> position, juce::ModifierKeys mods)
{
    return mouseEventAt (target, position, mods, position);
}

/** The component painted alone, at its own size, onto an opaque black image so that sampled colours are exact. */
inline juce::Image paintOnBlack (juce::Component& component)
{
    juce::Image image (juce::Image::ARGB, juce::jmax (component.getWidth(), 1), juce::jmax (component.getHeight(), 1), true);
    juce::Graphics g (image);
    g.fillAll (juce::Colours::black);
    component.paintEntireComponent (g, true);
    return image;
}

/** Whether two colours differ by at most `tolerance` in every channel. */
inline ::testing::AssertionResult coloursNear (juce::Colour actual, juce::Colour expected, int tolerance = 1)
{
    const auto near = [tolerance] (int a, int b) { return std::abs (a - b) <= tolerance; };

    if (near (actual.getAlpha(), expected.getAlpha()) && near (actual.getRed(), expected.getRed())
        && near (actual.getGreen(), expected.getGreen()) && near (actual.getBlue(), expected.getBlue()))
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << actual.toDisplayString (true) << " is not " << expected.toDisplayString (true);
}

/** One line per entry: "id text" for an item, " *" when ticked and " (off)" when disabled; "# text" for a header,
    "---" for a separator, "> title" for a submenu with its entries indented by two blanks.
*/
inline void describeMenuInto (const MenuItems& items, std::vector<std::string>& lines, const std::string& indent)
{
    for (const auto& item : items)
    {
        switch (item.kind)
        {
            case MenuItem::Kind::item:
                lines.push_back (indent + std::to_string (item.id) + " " + item.text.toStdString()
                                 + (item.ticked ? " *" : "") + (item.enabled ? "" : " (off)"));
                break;

            case MenuItem::Kind::header:
                lines.push_back (indent + "# " + item.text.toStdString());
                break;

            case MenuItem::Kind::separator:
                lines.push_back (indent + "---");
                break;

            case MenuItem::Kind::submenu:
                lines.push_back (indent + "> " + item.text.toStdString() + (item.enabled ? "" : " (off)"));
                describeMenuInto (item.submenu, lines, indent + "  ");
                break;
        }
    }
}

inline std::vector<std::string> describeMenu (const MenuItems& items)
{
    std::vector<std::string> lines;
    describeMenuInto (items, lines, "");
    return lines;
}

/** Every item of a menu and its submenus, depth first. */
inline void collectItems (const MenuItems& items, std::vector<const MenuItem*>& found)
{
    for (const auto& item : items)
    {
        if (item.kind == MenuItem::Kind::item)
            found.push_back (&item);
        else if (item.kind == MenuItem::Kind::submenu)
            collectItems (item.submenu, found);
    }
}

/** Writes an image as screens/<name>.png; returns the file. */
inline juce::File saveScreenshot (const juce::Image& image, const juce::String& name)
{
    const auto file = screensFolder().getChildFile (name + ".png");
    file.deleteFile();
    juce::FileOutputStream stream (file);
    juce::PNGImageFormat png;

    if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
        ADD_FAILURE() << "cannot write " << file.getFullPathName();

    return file;
}

/*  A see-through child laid over an area of a component on screen. The framework paints it whenever any part of that
    area is repainted, so it counts the repaints there and notes the area each one covered, in the watched component's
    coordinates. It takes no mouse events.
*/
struct PaintWatch final : juce::Component
{
    PaintWatch (juce::Component& watched, juce::Rectangle<int> area)
    {
        setInterceptsMouseClicks (false, false);
        setBounds (area);
        watched.addAndMakeVisible (this);
    }

    void paint (juce::Graphics& g) override
    {
        ++paints;
        covered.add (g.getClipBounds() + getPosition());
    }

    void reset()
    {
        paints = 0;
        covered.clear();
    }

    /** Runs the message loop until nothing has been painted for `quietMs` (a window just shown is exposed and
        repainted more than once); false when that did not happen within `timeoutMs`. Then starts counting afresh.
    */
    bool waitUntilQuiet (int quietMs = 600, int timeoutMs = 10000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        do
        {
            reset();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (quietMs);

            if (paints == 0)
                return true;
        }
        while (juce::Time::getMillisecondCounter() < end);

        return false;
    }

    int paints = 0;
    juce::RectangleList<int> covered;
};

/*  A console as the application wires it, without a device or with a fake one: engine and mixer, the plug-in manager with the fake
    format beside the real ones, the host and MIDI learn. Records what the strip callbacks receive.
*/
struct UiConsole
{
    /** With a fake device of this description open, when one is given. */
    explicit UiConsole (std::optional<FakeDeviceSpec> device = std::nullopt)
    {
        if (device.has_value())
        {
            harness.engine.deviceManager.addAudioDeviceType (std::make_unique<FakeAudioDeviceType> (*device));
            EXPECT_EQ (harness.engine.initialiseDevice(), "");
        }

        fake = new FakePluginFormat();
        manager.formatManager.addFormat (fake);
        host = std::make_unique<PluginHost> (harness.engine, harness.mixer, manager);
        midiLearn = std::make_unique<MidiLearn> (harness.engine, harness.mixer);
    }

    ~UiConsole()
    {
        midiLearn.reset();
        host.reset();
    }

    Mixer& mixer()  { return harness.mixer; }

    /** Targets of a strip of `channel` whose callbacks record what they receive. */
    StripMenuTargets targets (ChannelId channel)
    {
        StripMenuTargets t { harness.mixer, *host, *midiLearn, channel, {}, {}, {}, {}, {} };
        t.onSaveChannelPreset = [this] (ChannelId id) { channelPresetsSaved.push_back (id); };
        t.onSavePluginPreset = [this] (SlotId id) { pluginPresetsSaved.push_back (id); };
        t.onLoadPluginPreset = [this] (SlotId id) { pluginPresetsLoaded.push_back (id); };
        t.onMessage = [this] (const juce::String& text) { messages.add (text); };
        t.refresh = [this] { ++refreshes; };
        return t;
    }

    /** Inserts a fake plug-in and waits for it; returns its slot (none on failure). */
    SlotId insertFake (ChannelId channel, const FakePluginSpec& spec)
    {
        bool done = false;
        SlotId slot;
        host->insertPlugin (channel, fake->add (spec), -1, [&] (SlotId s, const juce::String&) { done = true; slot = s; });
        pumpUntil (done);
        return slot;
    }

    static bool waitUntil (const std::function<bool()>& done, int timeoutMs = 20000)
    {
        return pumpMessagesUntil (done, timeoutMs);
    }

    static void pumpUntil (const bool& done, int timeoutMs = 20000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! done && juce::Time::getMillisecondCounter() < end)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    MixerHarness harness;
    PluginManager manager;
    FakePluginFormat* fake = nullptr;   // owned by the manager's format manager
    std::unique_ptr<PluginHost> host;
    std::unique_ptr<MidiLearn> midiLearn;

    std::vector<ChannelId> channelPresetsSaved;
    std::vector<SlotId> pluginPresetsSaved, pluginPresetsLoaded;
    juce::StringArray messages;
    int refreshes = 0;
};

} // namespace mornaly::test
