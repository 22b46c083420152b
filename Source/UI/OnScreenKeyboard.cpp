#include "OnScreenKeyboard.h"

namespace mornaly
{

namespace
{
    int whiteKeysFromOpeningNote()
    {
        int count = 0;

        for (int note = OnScreenKeyboard::openingNote; note <= OnScreenKeyboard::highestNote; ++note)
            if (! juce::MidiMessage::isMidiNoteBlack (note))
                ++count;

        return count;
    }
}

OnScreenKeyboard::OnScreenKeyboard (juce::MidiKeyboardState& state)
    : juce::MidiKeyboardComponent (state, juce::MidiKeyboardComponent::horizontalKeyboard)
{
    setAvailableRange (lowestNote, highestNote);
    setKeyWidth (usualKeyWidth);
    setLowestVisibleKey (openingNote);
}

float OnScreenKeyboard::keyWidthFor (int width)
{
    static const auto whiteKeys = whiteKeysFromOpeningNote();
    return juce::jmax (usualKeyWidth, (float) width / (float) whiteKeys);
}

void OnScreenKeyboard::resized()
{
    // The width first: laid out at the new size with the old key width, the framework's keyboard would find the whole
    // range fitting and go back to its lowest note.
    setKeyWidth (keyWidthFor (getWidth()));
    juce::MidiKeyboardComponent::resized();
}

} // namespace mornaly
