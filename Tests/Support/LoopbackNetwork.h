#pragma once

#include <juce_core/juce_core.h>

namespace mornaly::test
{

/** Why Link must not be switched on in this process, or an empty text when it may be: the process runs inside a
    network namespace whose only interface is loopback (Tests/Support/loopback-only), and multicast goes round it.
*/
juce::String whyLinkMustStayOff();

} // namespace mornaly::test
