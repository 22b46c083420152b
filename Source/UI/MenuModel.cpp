/*
 * Builds menus as trees of plain values, turns such a tree into a juce::PopupMenu and finds
 * entries in it. Submenus hold their entries by value, so the conversion and the search by id both
 * recurse. The searches return pointers into the caller's vectors, which last only until the
 * vector is changed or destroyed. Ids are given out in consecutive ranges, and the same range
 * turns a chosen id back into a list position.
 */
#include "MenuModel.h"

namespace mornaly
{

MenuItem MenuItem::makeItem (int id, const juce::String& text, bool enabled, bool ticked)
{
    MenuItem item;
    item.kind = Kind::item;
    item.id = id;
    item.text = text;
    item.enabled = enabled;
    item.ticked = ticked;
    return item;
}

MenuItem MenuItem::makeHeader (const juce::String& text)
{
    MenuItem item;
    item.kind = Kind::header;
    item.text = text;
    item.enabled = false;
    return item;
}

MenuItem MenuItem::makeSeparator()
{
    MenuItem item;
    item.kind = Kind::separator;
    item.enabled = false;
    return item;
}

MenuItem MenuItem::makeSubmenu (const juce::String& text, std::vector<MenuItem> items, bool enabled)
{
    MenuItem item;
    item.kind = Kind::submenu;
    item.text = text;
    item.enabled = enabled;
    item.submenu = std::move (items);
    return item;
}

int MenuIdRange::positionOf (int id) const noexcept
{
    // Widened to 64 bits before the subtraction, so that no id can overflow it. With first 100 and
    // size 3, id 102 gives 2, while 103 and 0 give -1.
    const auto position = (int64_t) id - first;
    return position >= 0 && position < size ? (int) position : -1;
}

MenuIdRange MenuIds::allot (size_t size) noexcept
{
    const MenuIdRange range { next, (int) size };
    // From 100, lists of 3 and 2 entries get 100 to 102 and 103 to 104. An empty list leaves next
    // where it is.
    next += range.size;
    return range;
}

//======================================================================================================================
juce::PopupMenu toPopupMenu (const MenuItems& items)
{
    juce::PopupMenu menu;

    for (const auto& item : items)
    {
        switch (item.kind)
        {
            case MenuItem::Kind::item:       menu.addItem (item.id, item.text, item.enabled, item.ticked); break;
            case MenuItem::Kind::header:     menu.addSectionHeader (item.text); break;
            case MenuItem::Kind::separator:  menu.addSeparator(); break;
            case MenuItem::Kind::submenu:    menu.addSubMenu (item.text, toPopupMenu (item.submenu), item.enabled); break;
        }
    }

    return menu;
}

const MenuItem* findMenuItem (const MenuItems& items, int id)
{
    for (const auto& item : items)
    {
        // The kind is checked as well: the other kinds are made with the default id 0 and would
        // match a search for 0.
        if (item.kind == MenuItem::Kind::item && item.id == id)
            return &item;

        if (item.kind == MenuItem::Kind::submenu)
            if (const auto* inner = findMenuItem (item.submenu, id))
                return inner;
    }

    return nullptr;
}

const MenuItem* findSubmenu (const MenuItems& items, const juce::String& title)
{
    for (const auto& item : items)
        if (item.kind == MenuItem::Kind::submenu && item.text == title)
            return &item;

    return nullptr;
}

} // namespace mornaly
