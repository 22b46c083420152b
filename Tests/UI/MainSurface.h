#pragma once

#include "Support/MessageLoop.h"
#include "Support/SessionConsole.h"
#include "Support/TestDisplay.h"
#include "UI/MainComponent.h"

#include <gtest/gtest.h>

#include <memory>

namespace mornaly::test
{

/*  A console as the application builds it, with its main component on the private X server. */
struct Surface
{
    /** `shown`: as a window on the screen, painted once (notices age only once they can have been seen). */
    explicit Surface (bool shown = true)
    {
        const auto error = TestDisplay::start();
        EXPECT_TRUE (error.isEmpty()) << error;
        main = std::make_unique<MainComponent> (console.engine, console.mixer, console.manager, console.host,
                                                console.learn, console.recorder, console.session, juce::String(),
                                                juce::File());
        main->clock = [this] { return now; };
        main->windowOnScreen = [this] { return onScreen; };
        pumpMessagesFor (50);   // the empty start's mixer change reaches the strips

        if (shown)
            show();
    }

    /** As the window manager maps the window: a tick sees it on the screen, and the main component paints. */
    void show()
    {
        onScreen = true;
        main->timerCallback();
        main->createComponentSnapshot (main->getLocalBounds());
    }

    ~Surface()
    {
        main.reset();
    }

    Console console;
    juce::uint32 now = 1000;
    bool onScreen = false;
    std::unique_ptr<MainComponent> main;
};

} // namespace mornaly::test
