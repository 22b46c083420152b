#pragma once

#include <juce_graphics/juce_graphics.h>

namespace mornaly::test
{

/** Where tests keep their screenshots: the checkout's build/screens/ directory. */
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
    return image.isValid() && stream.openedOk() && png.writeImageToStream (image, stream);
}

} // namespace mornaly::test
