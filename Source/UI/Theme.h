#pragma once

#include <juce_graphics/juce_graphics.h>

namespace mornaly
{

/*  The console's palette and its one font function. Every painter of the user interface takes its colours and fonts
    from here, so the look changes in one place.
*/
namespace theme
{
    inline const juce::Colour background  { 0xff2f3136 };
    inline const juce::Colour topBar      { 0xff35373d };
    inline const juce::Colour panel       { 0xff40434a };
    inline const juce::Colour panelRaised { 0xff53565e };
    inline const juce::Colour outline     { 0xff686c75 };
    inline const juce::Colour text        { 0xffe9ebee };
    inline const juce::Colour textDim     { 0xffb0b5be };
    inline const juce::Colour accent      { 0xff5fd0c8 };
    inline const juce::Colour amber       { 0xffe3a73a };
    inline const juce::Colour danger      { 0xffe5554c };
    inline const juce::Colour meterLow    { 0xff46c489 };
    inline const juce::Colour meterHigh   { 0xffe3c13a };

    /** The default typeface at the given height, bold or plain. */
    juce::Font font (float height, bool bold);
}

} // namespace mornaly
