/*  Renders a saved session in a process of its own, for the test that saves a session from the menu: builds a console
    as the tests do (engine without a device, driven through its callback), loads the session file given as the first
    argument, runs the fixed input through it and writes the output samples, as raw floats, to the second argument.
    Prints "ok", or what the load said, and ends with 0 only when the load succeeded and the samples were written.
*/

#include "SessionRender.h"

#include <iostream>

#if defined (__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main (int argc, char** argv)
{
    using namespace mornaly;

    if (argc != 3)
    {
        std::cerr << "usage: " << argv[0] << " session-file output-file\n";
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    int code = 1;

    {
        test::Console console;
        const auto result = console.start (juce::File (juce::String::fromUTF8 (argv[1])));

        if (! test::pumpMessagesUntil ([&] { return result->calls > 0; }, 120000))
        {
            std::cout << "the load never ended\n";
        }
        else if (! result->ok || ! result->messages.isEmpty())
        {
            std::cout << "load: " << (result->ok ? "ok" : "failed") << "\n"
                      << result->messages.joinIntoString ("\n") << "\n";
        }
        else
        {
            const auto rendered = test::renderFixedInput (console);
            const juce::File output (juce::String::fromUTF8 (argv[2]));

            if (output.replaceWithData (rendered.data(), rendered.size() * sizeof (float)))
            {
                std::cout << "ok" << std::endl;
                code = 0;
            }
        }
    }

    return code;
}
