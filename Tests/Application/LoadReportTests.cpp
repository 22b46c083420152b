/*
 * Feeds a table of load outcomes to describeLoadResult and compares the text and the error flag it
 * gives.
 */
#include <gtest/gtest.h>

#include "Application/LoadReport.h"

namespace mornaly
{
namespace
{

TEST (LoadReport, Table)
{
    const juce::String title ("Sesiune incarcata: mix.mornaly");

    struct Case
    {
        bool ok;
        juce::StringArray messages;
        const char* text;
        bool isError;
    };

    // A load that succeeded with warnings is still flagged as an error. One message gives "cu 1
    // avertisment", three give the plural and are joined by bars. A failed load drops the title
    // and shows its first message alone.
    const std::vector<Case> cases {
        { true, {}, "Sesiune incarcata: mix.mornaly", false },
        { true, { "Gain: plugin-ul nu a fost gasit." },
          "Sesiune incarcata: mix.mornaly, cu 1 avertisment: Gain: plugin-ul nu a fost gasit.", true },
        { true, { "a", "b", "c" }, "Sesiune incarcata: mix.mornaly, cu 3 avertismente: a  |  b  |  c", true },
        { false, { "Fisierul nu este o sesiune Mornaly valida: x", "ignored" },
          "Fisierul nu este o sesiune Mornaly valida: x", true },
        { false, {}, "Incarcarea a esuat.", true },
    };

    for (const auto& c : cases)
    {
        const auto report = describeLoadResult (title, c.ok, c.messages);
        EXPECT_EQ (report.text, juce::String (c.text));
        EXPECT_EQ (report.isError, c.isError) << c.text;
    }
}

} // namespace
} // namespace mornaly
