#pragma once

#include <juce_audio_utils/juce_audio_utils.h>

namespace mornaly
{

/*  The main window's on-screen MIDI keyboard: notes 24 to 108, opening at note 36 with keys 22 pixels wide. Where the
    keys from 36 up at that width would not fill the keyboard, they are widened until they do, so that the keyboard
    neither opens below 36 nor leaves a blank band at its right (the framework's keyboard falls back to its lowest
    note whenever the whole range fits).

    Message thread only.
*/
class OnScreenKeyboard final : public juce::MidiKeyboardComponent
{
public:
    static constexpr int lowestNote = 24, highestNote = 108, openingNote = 36;
    static constexpr float usualKeyWidth = 22.0f;

    explicit OnScreenKeyboard (juce::MidiKeyboardState& keyboardState);

    void resized() override;
    void visibilityChanged() override;

    /** Whether the framework's keyboard looks at its state (20 times a second): only while it shows, so that a hidden
        keyboard does not wake the program.
    */
    bool isPolling() const;

    /** The width of a white key for a keyboard this many pixels wide. */
    static float keyWidthFor (int width);

private:
    void pollOnlyWhileShown();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OnScreenKeyboard)
};

} // namespace mornaly
