#include "OnScreenKeyboard.h"

#include <type_traits>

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

OnScreenKeyboard::OnScreenKeyboard (juce::MidiKeyboardState& keyboardState)
    : juce::MidiKeyboardComponent (keyboardState, juce::MidiKeyboardComponent::horizontalKeyboard)
{
    setAvailableRange (lowestNote, highestNote);
    setKeyWidth (usualKeyWidth);
    setLowestVisibleKey (openingNote);
    pollOnlyWhileShown();
}

float OnScreenKeyboard::keyWidthFor (int width)
{
    static const auto whiteKeys = whiteKeysFromOpeningNote();
    return juce::jmax (usualKeyWidth, (float) width / (float) whiteKeys);
}

// The framework's keyboard looks at its state through a timer that is a private base of it; the casts reach it.
static_assert (std::is_base_of_v<juce::Timer, juce::MidiKeyboardComponent>);

bool OnScreenKeyboard::isPolling() const
{
    return ((const juce::Timer&) *this).isTimerRunning();
}

void OnScreenKeyboard::pollOnlyWhileShown()
{
    constexpr int pollHz = 20;
    auto& poll = (juce::Timer&) *this;

    if (isVisible())
        poll.startTimerHz (pollHz);
    else
        poll.stopTimer();
}

void OnScreenKeyboard::visibilityChanged()
{
    juce::MidiKeyboardComponent::visibilityChanged();
    pollOnlyWhileShown();
}

void OnScreenKeyboard::resized()
{
    // The width first: laid out at the new size with the old key width, the framework's keyboard would find the whole
    // range fitting and go back to its lowest note.
    setKeyWidth (keyWidthFor (getWidth()));
    juce::MidiKeyboardComponent::resized();
}

} // namespace mornaly
