#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace mornaly
{

/*  A popup menu as plain data: the menu builders produce it, tests read it item by item, and toPopupMenu() turns it
    into the framework's menu only when it is shown. Message thread only.
*/
struct MenuItem
{
    enum class Kind
    {
        item,
        header,         // a section title; never chosen
        separator,
        submenu
    };

    Kind kind = Kind::item;
    int id = 0;                     // items only
    juce::String text;              // items, headers and submenu titles
    bool enabled = true;            // items and submenus
    bool ticked = false;            // items only
    std::vector<MenuItem> submenu;  // submenus only

    static MenuItem makeItem (int id, const juce::String& text, bool enabled = true, bool ticked = false);
    static MenuItem makeHeader (const juce::String& text);
    static MenuItem makeSeparator();
    static MenuItem makeSubmenu (const juce::String& text, std::vector<MenuItem> items, bool enabled = true);
};

using MenuItems = std::vector<MenuItem>;

/** The ids of one generated list of a menu: `size` consecutive ids from `first`, an item's id being `first` plus its
    position in the list.
*/
struct MenuIdRange
{
    int first = 0;
    int size = 0;

    int idAt (size_t position) const noexcept  { return first + (int) position; }

    /** The position in the list of the item with this id; -1 when the id is not one of the list's. */
    int positionOf (int id) const noexcept;
};

/*  Allots the ids of one menu's generated lists: each list gets a range as long as the list itself, following the
    range allotted before it. A menu's fixed items keep ids below the first range (firstGeneratedId for the menus that
    have fixed items), so no two items of a menu share an id however long its lists grow. Item ids live only as long
    as the menu they were built for.
*/
class MenuIds
{
public:
    static constexpr int firstGeneratedId = 100;

    explicit MenuIds (int firstId = firstGeneratedId) noexcept : next (firstId) {}

    MenuIdRange allot (size_t size) noexcept;

private:
    int next;
};

/** The framework's menu with the same items, submenus, ids, ticks and enabled states. */
juce::PopupMenu toPopupMenu (const MenuItems& items);

/** The item with this id, searched depth first through the submenus; null when there is none. */
const MenuItem* findMenuItem (const MenuItems& items, int id);

/** The submenu with this title at the top level; null when there is none. */
const MenuItem* findSubmenu (const MenuItems& items, const juce::String& title);

} // namespace mornaly
