#pragma once

#include <string>

namespace mornaly::test
{

/*  Points HOME and XDG_CONFIG_HOME at a fresh folder for the lifetime of the object and removes the folder afterwards.
    Created by the test programs' main(), before JUCE reads any of it.
*/
class TemporaryHome
{
public:
    TemporaryHome();
    ~TemporaryHome();

    const std::string& path() const { return folder; }

private:
    std::string folder;
    std::string previousHome;
    std::string previousConfig;
};

} // namespace mornaly::test
