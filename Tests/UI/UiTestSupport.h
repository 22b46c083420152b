#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

#include <ostream>

namespace juce
{
inline void PrintTo (const Colour& colour, std::ostream* os) { *os << colour.toDisplayString (true); }
}

namespace mornaly::test
{

/** A mouse event aimed at a component, as the framework would deliver it, with the given buttons and keys. */
inline juce::MouseEvent mouseEventAt (juce::Component& target, juce::Point<float> position, juce::ModifierKeys mods,
                                      juce::Point<float> downPosition, int clicks = 1, bool dragged = false)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                             &target, &target, now, downPosition, now, clicks, dragged);
}

inline juce::MouseEvent mouseEventAt (juce::Component& target, juce::Point<float> position, juce::ModifierKeys mods)
{
    return mouseEventAt (target, position, mods, position);
}

/** The component painted alone, at its own size, onto an opaque black image so that sampled colours are exact. */
inline juce::Image paintOnBlack (juce::Component& component)
{
    juce::Image image (juce::Image::ARGB, juce::jmax (component.getWidth(), 1), juce::jmax (component.getHeight(), 1), true);
    juce::Graphics g (image);
    g.fillAll (juce::Colours::black);
    component.paintEntireComponent (g, true);
    return image;
}

/** Whether two colours differ by at most `tolerance` in every channel. */
inline ::testing::AssertionResult coloursNear (juce::Colour actual, juce::Colour expected, int tolerance = 1)
{
    const auto near = [tolerance] (int a, int b) { return std::abs (a - b) <= tolerance; };

    if (near (actual.getAlpha(), expected.getAlpha()) && near (actual.getRed(), expected.getRed())
        && near (actual.getGreen(), expected.getGreen()) && near (actual.getBlue(), expected.getBlue()))
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << actual.toDisplayString (true) << " is not " << expected.toDisplayString (true);
}

/** Where tests keep their screenshots: the build folder's screens/ directory. */
inline juce::File screensFolder()
{
    const juce::File folder (MORNALY_SCREENS_FOLDER);
    folder.createDirectory();
    return folder;
}

/** Writes the image as screens/<name>.png; true when it was written. */
inline bool keepScreenshot (const juce::Image& image, const juce::String& name)
{
    const auto file = screensFolder().getChildFile (name + ".png");
    file.deleteFile();
    juce::FileOutputStream stream (file);
    juce::PNGImageFormat png;
    return stream.openedOk() && png.writeImageToStream (image, stream);
}

} // namespace mornaly::test
