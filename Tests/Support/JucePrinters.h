#pragma once

#include <juce_core/juce_core.h>

#include <ostream>

// Lets test failures show JUCE values as text rather than as bytes.
namespace juce
{
inline void PrintTo (const String& text, std::ostream* os)          { *os << '"' << text << '"'; }
inline void PrintTo (const StringArray& strings, std::ostream* os)  { *os << "[\"" << strings.joinIntoString ("\", \"") << "\"]"; }
} // namespace juce
