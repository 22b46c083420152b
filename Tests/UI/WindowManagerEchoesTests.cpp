#include <gtest/gtest.h>

#include "Support/MessageLoop.h"
#include "Support/TestDisplay.h"
#include "UI/PendingWindowEvents.h"
#include "UI/Theme.h"
#include "UI/WindowManagerEchoes.h"
#include "UiTestSupport.h"

#include "Support/XConnection.h"

namespace mornaly::test
{
namespace
{

/** Content that shows the size it was laid out for: a frame at its edges and its size written in the middle. */
struct SizeShowingContent final : juce::Component
{
    void paint (juce::Graphics& g) override
    {
        g.fillAll (theme::background);
        g.setColour (theme::text);
        g.drawRect (getLocalBounds(), 4);
        g.setFont (32.0f);
        g.drawText (juce::String (getWidth()) + " x " + juce::String (getHeight()), getLocalBounds(),
                    juce::Justification::centred);
    }
};

/** Where the X server has a window: its inside's top-left corner on the screen and its size. */
juce::Rectangle<int> serverBoundsOf (XConnection& x, ::Window window)
{
    return x.sizeOf (window).withPosition (x.originOf (window));
}

/** What a pager or the title bar's button asks of the window manager: the window maximised both ways. */
void askToMaximise (XConnection& x, ::Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = ::XInternAtom (x.display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;
    event.xclient.data.l[1] = (long) ::XInternAtom (x.display, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    event.xclient.data.l[2] = (long) ::XInternAtom (x.display, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    event.xclient.data.l[3] = 1;
    ::XSendEvent (x.display, DefaultRootWindow (x.display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                  &event);
    ::XFlush (x.display);
}

/*  A window manager refuses to resize a maximised window, and answers the program's request with the window's
    geometry unchanged, the same report it sent last. That answer is all JUCE has to learn that the size it set at
    once is not the window's: the window and its content must come back to the size the window has.
*/
TEST (WindowManagerEchoes, ASizeTheWindowManagerRefusesLeavesTheWindowAtTheSizeItHas)
{
    ASSERT_EQ (TestDisplay::start(), "");

    juce::DocumentWindow window ("Mornaly refuz", theme::background, juce::DocumentWindow::allButtons);
    window.setUsingNativeTitleBar (true);
    WindowManagerEchoes::install();
    // As the console's window has: without it, a notice that came during a request's round trip waits unhandled.
    PendingWindowEvents pendingEvents { window };
    window.setContentOwned (new SizeShowingContent(), false);
    window.setResizable (true, false);
    window.centreWithSize (800, 500);
    window.setVisible (true);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return PendingWindowEvents::isOnScreen (window); }, 10000));

    XConnection x;
    const auto handle = [&] { return (::Window) (juce::pointer_sized_uint) window.getPeer()->getNativeHandle(); };
    const auto text = [] (juce::Rectangle<int> r) { return r.toString().toStdString(); };
    const auto juceHoldsTheWindowsBounds = [&] { return window.getPeer()->getBounds() == serverBoundsOf (x, handle()); };

    askToMaximise (x, handle());
    ASSERT_TRUE (pumpMessagesUntil ([&] { return x.sizeOf (handle()).getWidth() > 800 && juceHoldsTheWindowsBounds(); },
                                    20000))
        << "not maximised: the window is " << text (serverBoundsOf (x, handle())) << ", JUCE holds "
        << text (window.getPeer()->getBounds());
    const auto maximised = serverBoundsOf (x, handle());

    window.setSize (500, 350);
    const auto followed = pumpMessagesUntil (juceHoldsTheWindowsBounds, 20000);
    pumpMessagesFor (300);   // the content painted at the size it was given
    EXPECT_TRUE (keepScreenshot (x.screenshot(), "window-manager-refused-size-of-a-maximised-window"));

    ASSERT_EQ (text (serverBoundsOf (x, handle())), text (maximised)) << "the window manager did not refuse the size";
    EXPECT_TRUE (followed) << "JUCE holds " << text (window.getPeer()->getBounds());
    EXPECT_EQ (text (window.getScreenBounds()), text (maximised));
    EXPECT_EQ (text (window.getContentComponent()->getScreenBounds()), text (maximised));
}

} // namespace
} // namespace mornaly::test
