#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace mornaly
{

/** The console's context-click gesture: the right button, or Ctrl with the left button. Written out here because on
    Linux the framework's own popup-menu test only looks at the right button.
*/
inline bool isPopupClick (const juce::ModifierKeys& mods) noexcept
{
    return mods.isRightButtonDown() || (mods.isCtrlDown() && mods.isLeftButtonDown());
}

/** The state colour of the console's buttons: brighter while pressed, a little brighter while the mouse is over. */
inline juce::Colour buttonStateColour (juce::Colour base, bool highlighted, bool down) noexcept
{
    if (down)
        return base.brighter (0.18f);

    return highlighted ? base.brighter (0.08f) : base;
}

} // namespace mornaly
