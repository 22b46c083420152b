/*
 * Maps a height and a bold flag to a JUCE font.
 */
#include "Theme.h"

namespace mornaly::theme
{

juce::Font font (float height, bool bold)
{
    return juce::Font (height, bold ? juce::Font::bold : juce::Font::plain);
}

} // namespace mornaly::theme
