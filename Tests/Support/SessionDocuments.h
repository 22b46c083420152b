#pragma once

#include <juce_core/juce_core.h>

#include <cmath>
#include <map>

namespace mornaly::test
{

/*  A session document as text that two captures of the same console share even when they ran in different consoles:
    without "file", with the channel ids renumbered 1, 2, ... in the order the channels appear (every reference
    follows; 0 stays 0, an id of no channel becomes -1), and with gains rounded to 0.0001 dB, because a gain read back
    from decibels may differ in its last bit.
*/
inline juce::String normalisedSession (const juce::var& document)
{
    auto copy = juce::JSON::parse (juce::JSON::toString (document));
    auto* root = copy.getDynamicObject();

    if (root == nullptr)
        return "not an object";

    root->removeProperty ("file");

    std::map<int, int> ids;
    int next = 0;

    for (const auto& channel : *copy["channels"].getArray())
        ids[(int) channel["id"]] = ++next;

    const auto renumber = [&] (const juce::var& object, const char* key)
    {
        if (auto* o = object.getDynamicObject(); o != nullptr && o->hasProperty (key))
        {
            const auto id = (int) o->getProperty (key);
            o->setProperty (key, id == 0 ? 0 : ids.count (id) != 0 ? ids[id] : -1);
        }
    };

    const auto roundGain = [] (const juce::var& object)
    {
        if (auto* o = object.getDynamicObject(); o != nullptr && o->hasProperty ("gainDb"))
            o->setProperty ("gainDb", std::round ((double) o->getProperty ("gainDb") * 10000.0) / 10000.0);
    };

    for (const auto& binding : *copy["midi"]["learn"].getArray())
        renumber (binding, "channel");

    for (const auto& channel : *copy["channels"].getArray())
    {
        renumber (channel, "id");
        roundGain (channel);
        renumber (channel["midi"], "source");
        renumber (channel["output"], "channel");

        for (const auto& send : *channel["sends"].getArray())
        {
            renumber (send, "target");
            roundGain (send);
        }

        for (const auto& insert : *channel["inserts"].getArray())
        {
            renumber (insert, "sidechain");

            for (const auto& route : *insert["auxRoutes"].getArray())
                renumber (route, "target");
        }
    }

    return juce::JSON::toString (copy);
}

} // namespace mornaly::test
