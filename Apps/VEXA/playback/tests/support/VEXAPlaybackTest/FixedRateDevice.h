#pragma once
// The sound card a test or benchmark hands the mixer, the client or the
// bounce engine when it calls them as a device thread would: what they read
// of it is its rate and block size, so those are all it is made of.

#include "qelDeviceManagerTestSupport/TestDevices.h"

#include <string>
#include <utility>

namespace mixertest {

/// Stereo out, `inputs` in, one rate and one block size, which it keeps.
class FixedRateDevice : public deviceTestSupport::TestAudioDevice
{
public:
    FixedRateDevice(std::string name, int rate, int block, int inputs = 0)
        : TestAudioDevice(std::move(name), format(rate, block, inputs))
    {
    }

private:
    static deviceTestSupport::TestAudioFormat format(int rate, int block, int inputs)
    {
        deviceTestSupport::TestAudioFormat f;
        f.inputs = inputs;
        f.outputs = 2;
        f.sampleRates = {rate};
        f.bufferSizes = {block};
        f.sampleRate = rate;
        f.bufferSize = block;
        return f;
    }
};

} // namespace mixertest
