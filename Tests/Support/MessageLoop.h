#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace mornaly::test
{

/** Runs the message loop on the calling (message) thread until `done` returns true or `timeoutMs` pass.
    Returns the last value of `done`.
*/
inline bool pumpMessagesUntil (const std::function<bool()>& done, int timeoutMs = 5000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return done();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

/** Runs the message loop for a fixed time. */
inline void pumpMessagesFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

} // namespace mornaly::test
