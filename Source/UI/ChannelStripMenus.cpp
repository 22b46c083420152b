/*
 * Opens the popups of a channel strip and carries the user's choice back to the model. A menu
 * opened here is a snapshot: its callback keeps the menu data, so the result number is read
 * against the items the user saw, even if the mixer has changed since. What the choice acts on is
 * gathered only when it arrives. Adding a plug-in has a second wait, as the host answers through a
 * callback of its own. The MIDI learn menu is a free function that works for whatever control it
 * is given.
 */
#include "ChannelStrip.h"

#include "AudioEngine/MidiLearn.h"
#include "MidiLearnMenu.h"
#include "PluginMenus.h"
#include "Plugins/PluginHost.h"
#include "StripMenuCallback.h"
#include "StripMenus.h"

// The strip's menus: each is built as data by the builders of StripMenus and PluginMenus, shown asynchronously, and
// its result handed to their handlers while the strip still exists.

namespace mornaly
{

namespace
{
    /** A popup needs a screen to be placed on; without one (no display at all) nothing is shown. */
    bool canShowPopups()
    {
        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    // Without a display the callback is destroyed uncalled, so no caller may count on it for
    // cleanup.
    void showAt (const MenuItems& items, juce::PopupMenu::Options options, std::function<void (int)> callback)
    {
        if (canShowPopups())
            toPopupMenu (items).showMenuAsync (options, std::move (callback));
    }
}

// The last entry holds a plain reference to the strip, so the targets are for immediate use and
// must not be kept beyond the strip's life.
StripMenuTargets stripMenuTargets (ChannelStrip& strip)
{
    return { strip.mixer, strip.host, strip.midiLearn, strip.channelId,
             strip.onSaveChannelPreset, strip.onSavePluginPreset, strip.onLoadPluginPreset, strip.onMessage,
             [&strip] { strip.refresh(); } };
}

std::function<void (int)> makeStripMenuCallback (ChannelStrip& strip,
                                                 std::function<void (int, const StripMenuTargets&)> apply)
{
    // The popup can outlast the strip, for instance when the owner rebuilds its strips;
    // SafePointer then turns null and the choice is dropped.
    return [safe = juce::Component::SafePointer<ChannelStrip> (&strip), apply = std::move (apply)] (int result)
    {
        // JUCE reports 0 when a popup is dismissed without a choice, so no menu item may use 0 as
        // its id.
        if (result == 0)
            return;

        if (auto* s = safe.getComponent())
            apply (result, stripMenuTargets (*s));
    };
}

//======================================================================================================================
void ChannelStrip::showChannelMenu()
{
    auto menu = buildChannelMenu (mixer, channelId);

    if (! menu.has_value())
        return;

    // The menu is copied into the callback, not moved: showAt still has to read the items, and the
    // local is gone by the time the user chooses.
    showAt (menu->items, juce::PopupMenu::Options().withTargetComponent (&menuButton),
            makeStripMenuCallback (*this, [menu = *menu] (int result, const StripMenuTargets& targets)
                                   {
                                       applyChannelMenuResult (menu, result, targets);
                                   }));
}

void ChannelStrip::showInputMenu()
{
    auto menu = buildInputMenu (mixer, engine, channelId);

    if (! menu.has_value())
        return;

    showAt (menu->items, juce::PopupMenu::Options().withTargetComponent (&inputButton),
            makeStripMenuCallback (*this, [menu = *menu] (int result, const StripMenuTargets& targets)
                                   {
                                       applyInputMenuResult (menu, result, targets);
                                   }));
}

void ChannelStrip::showOutputMenu()
{
    auto menu = buildOutputMenu (mixer, engine, channelId);

    if (! menu.has_value())
        return;

    showAt (menu->items, juce::PopupMenu::Options().withTargetComponent (&outputButton),
            makeStripMenuCallback (*this, [menu = *menu] (int result, const StripMenuTargets& targets)
                                   {
                                       applyOutputMenuResult (menu, result, targets);
                                   }));
}

//======================================================================================================================
void ChannelStrip::showInsertMenu (int index)
{
    // Tested before the list of known plug-ins is copied, and needed because this popup does not
    // go through showAt.
    if (! canShowPopups())
        return;

    auto menu = buildInsertMenu (copyKnownPlugins (pluginManager), index);
    // Made before the menu data is moved into the callback below, which would leave nothing to
    // build it from.
    auto popup = toPopupMenu (menu.items);

    popup.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&insertButton),
                         [safe = juce::Component::SafePointer<ChannelStrip> (this), menu = std::move (menu)] (int result)
                         {
                             // A dismissal's 0 is not filtered out here; it reaches chosenPlugin
                             // too, and a null from that inserts nothing.
                             if (auto* strip = safe.getComponent())
                                 if (const auto* chosen = chosenPlugin (menu, result))
                                     strip->addPlugin (*chosen, menu.insertIndex);
                         });
}

void ChannelStrip::addPlugin (const juce::PluginDescription& description, int index)
{
    // The name is copied because the description is only borrowed and may be gone when the host
    // answers. If the strip has gone by then, the answer is dropped and no message is shown.
    host.insertPlugin (channelId, description, index,
                       [safe = juce::Component::SafePointer<ChannelStrip> (this), name = description.name]
                       (SlotId slot, const juce::String& error)
                       {
                           if (auto* strip = safe.getComponent())
                               pluginInsertAnswered (strip->host, slot, name, error, strip->onMessage);
                       });
}

void ChannelStrip::showSlotMenu (SlotId slot)
{
    auto menu = buildSlotMenu (mixer, host, channelId, slot);

    if (! menu.has_value())
        return;

    // Only the slot's id arrives here, not its button, so the menu is placed at the pointer, as an
    // area of zero size.
    const auto mouse = juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt();

    showAt (menu->items, juce::PopupMenu::Options().withTargetScreenArea ({ mouse.x, mouse.y, 0, 0 }),
            makeStripMenuCallback (*this, [menu = *menu] (int result, const StripMenuTargets& targets)
                                   {
                                       applySlotMenuResult (menu, result, targets);
                                   }));
}

//======================================================================================================================
void showMidiLearnMenu (MidiLearn& midiLearn, const MidiLearnTarget& target, juce::Component& anchor)
{
    const auto menu = buildMidiLearnMenu (midiLearn, target);

    // Opened by a popup click, it opens where the click was: placed against the whole control, a tall one such as the
    // fader would have it at its foot, far from the pointer.
    auto options = juce::PopupMenu::Options().withTargetComponent (&anchor);
    // The position of the press, not the current one, since the pointer may have moved on.
    const auto click = juce::Desktop::getInstance().getMainMouseSource().getLastMouseDownPosition().roundToInt();

    // A last press outside the control did not open this menu, so the control itself stays the
    // target. With bounds of x 100 to 160 and y 200 to 500, a press at (120, 230) puts the menu
    // there, while one at (50, 230) is ignored.
    if (anchor.getScreenBounds().contains (click))
        options = options.withTargetScreenArea ({ click.x, click.y, 0, 0 });

    // No strip guards this callback: midiLearn is held by reference and must outlive the popup,
    // while the target is copied.
    showAt (menu.items, options,
            [&midiLearn, target] (int result) { applyMidiLearnMenuResult (midiLearn, target, result); });
}

} // namespace mornaly
