#pragma once

#include "StripMenus.h"

#include <functional>

namespace mornaly
{

class ChannelStrip;

/** What a strip's menu results act on: the strip's components, channel and callbacks as they are now. */
StripMenuTargets stripMenuTargets (ChannelStrip& strip);

/** The result callback of one of the strip's menus: ignores 0 (dismissed) and does nothing once the strip is gone;
    otherwise hands the result and the strip's targets to `apply`.
*/
std::function<void (int)> makeStripMenuCallback (ChannelStrip& strip,
                                                 std::function<void (int, const StripMenuTargets&)> apply);

} // namespace mornaly
