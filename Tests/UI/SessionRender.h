#pragma once

#include "Support/MessageLoop.h"
#include "Support/SessionConsole.h"

#include <cmath>
#include <vector>

namespace mornaly::test
{

/*  One fixed run of a console's engine through the device callback, the same in the test and in the child process
    that renders a saved session again: a few silent blocks (plug-ins report their latency after their first blocks,
    and the mixer then compensates it), then eight blocks of a sine of a different pitch on each input. Gives every
    output sample of the eight blocks, output by output and block by block.
*/
inline std::vector<float> renderFixedInput (Console& c)
{
    constexpr int blockSize = 256;

    for (int i = 0; i < 4; ++i)
        c.harness.render (blockSize);

    pumpMessagesFor (100);

    std::vector<float> rendered;
    auto& device = c.harness.device;

    for (int block = 0; block < 8; ++block)
    {
        for (size_t ch = 0; ch < device.inputs.size(); ++ch)
            for (size_t i = 0; i < blockSize; ++i)
                device.inputs[ch][i] = std::sin ((float) (block * blockSize + (int) i) * 0.01f * (float) (ch + 1)) * 0.5f;

        c.harness.render (blockSize);

        for (const auto& output : device.outputs)
            rendered.insert (rendered.end(), output.begin(), output.begin() + blockSize);
    }

    return rendered;
}

} // namespace mornaly::test
