#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include "Support/MessageLoop.h"
#include "UI/PendingWindowEvents.h"

/*  Real input and real screenshots on the test's private X server (TestDisplay): xdotool moves the pointer and clicks,
    ImageMagick's import grabs the whole screen, so that popup menus, which are windows of their own, are in the picture.
*/
namespace mornaly::test
{

/** Runs one command to its end; false (and a test failure) when it cannot be started or fails. */
inline bool runTool (const juce::StringArray& command)
{
    juce::ChildProcess process;

    if (! process.start (command, 0))
    {
        ADD_FAILURE() << "cannot start " << command.joinIntoString (" ");
        return false;
    }

    if (! process.waitForProcessToFinish (20000))
    {
        process.kill();
        ADD_FAILURE() << command.joinIntoString (" ") << " did not finish";
        return false;
    }

    const auto code = process.getExitCode();
    EXPECT_EQ (code, 0u) << command.joinIntoString (" ");
    return code == 0;
}

/** Moves the pointer to a point of the screen. No --sync: xdotool then waits for a move, which never comes when
    the pointer is already there.
*/
inline bool moveToScreen (juce::Point<int> where)
{
    return runTool ({ "xdotool", "mousemove", juce::String (where.x), juce::String (where.y), "sleep", "0.15" });
}

/** Clicks a mouse button (1 left, 3 right) at a point of the screen. */
inline bool clickAtScreen (juce::Point<int> where, int button = 1)
{
    return moveToScreen (where) && runTool ({ "xdotool", "click", juce::String (button) });
}

/** Pumps the message loop until `done` or the time is up. */
inline bool waitFor (const std::function<bool()>& done, int timeoutMs = 10000)
{
    return pumpMessagesUntil (done, timeoutMs);
}

/** Clicks at the centre of a component that is showing, once the window manager has mapped its window: JUCE counts a
    window as showing from its own request to map it, and a click that comes before the window manager has done it
    lands on the desktop beneath.
*/
inline bool clickOn (juce::Component& component, int button = 1)
{
    if (! waitFor ([&] { return PendingWindowEvents::isOnScreen (component); }))
    {
        ADD_FAILURE() << "the window is not on the screen";
        return false;
    }

    return clickAtScreen (component.getScreenBounds().getCentre(), button);
}

/** The popup menu window that is open, or null: popups show as modal components; an open submenu comes first. */
inline juce::Component* openPopupMenu()
{
    auto& modal = *juce::ModalComponentManager::getInstance();

    for (int i = 0; i < modal.getNumModalComponents(); ++i)
        if (auto* c = modal.getModalComponent (i); c != nullptr && c->isShowing())
            return c;

    return nullptr;
}

/** Waits for a popup menu to be open and drawn. */
inline juce::Component* waitForPopupMenu()
{
    juce::Component* menu = nullptr;
    waitFor ([&] { return (menu = openPopupMenu()) != nullptr; });

    if (menu != nullptr)
        waitFor ([] { return false; }, 300);   // let it paint and the server draw it

    return menu;
}

/** The popup's rows in order (headers and items alike); the row of a submenu's title opens the submenu. */
inline juce::Array<juce::Component*> popupRows (juce::Component& menu)
{
    juce::Array<juce::Component*> rows;

    for (auto* child : menu.getChildren())
        if (child->isVisible() && child->getHeight() > 0)
            rows.add (child);

    std::sort (rows.begin(), rows.end(), [] (auto* a, auto* b) { return a->getY() < b->getY(); });
    return rows;
}

/** Grabs the whole screen into build/screens/<name>.png. */
inline bool grabScreen (const juce::File& screens, const juce::String& name)
{
    screens.createDirectory();
    const auto file = screens.getChildFile (name + ".png");
    file.deleteFile();
    return runTool ({ "import", "-window", "root", file.getFullPathName() }) && file.existsAsFile();
}

} // namespace mornaly::test
