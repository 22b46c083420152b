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
    /** `painted`: as a window on screen, painted once (notices age only once they can have been seen). */
    explicit Surface (bool painted = true)
    {
        const auto error = TestDisplay::start();
        EXPECT_TRUE (error.isEmpty()) << error;
        main = std::make_unique<MainComponent> (console.engine, console.mixer, console.manager, console.host,
                                                console.learn, console.recorder, console.session, juce::String(),
                                                juce::File());
        main->clock = [this] { return now; };
        pumpMessagesFor (50);   // the empty start's mixer change reaches the strips

        if (painted)
            main->createComponentSnapshot (main->getLocalBounds());
    }

    ~Surface()
    {
        main.reset();
    }

    Console console;
    juce::uint32 now = 1000;
    std::unique_ptr<MainComponent> main;
};

} // namespace mornaly::test
