#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace mornaly::test
{

/** Runs the message loop on the calling (message) thread until `done` returns true or `timeoutMs` pass.
    Returns the answer of the last call of `done`, which is not asked again: a condition may note what it saw.
*/
inline bool pumpMessagesUntil (const std::function<bool()>& done, int timeoutMs = 5000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;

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
