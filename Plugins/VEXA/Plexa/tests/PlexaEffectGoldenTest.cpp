// Every effect code createFX makes renders, bit for bit, what it rendered
// when golden/effect-renders.txt was written: a burst of noise then
// silence (its echoes and tail) at 44.1 kHz and 120 BPM, at the defaults
// and with its twelve values turned. A change meant to move no sound is
// proven by the file; one meant to move some writes it afresh (see
// TestSupport/GoldenRenders.h).
#include "PlexaEffectFacts.h"
#include "PlexaEffectRig.h"

#include "TestSupport/GoldenRenders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace plexaeffectgoldentest {

using namespace plexafxtest;
using varnel::test::GoldenRenders;
using varnel::test::RenderHash;

enum class Setting { Defaults, Turned };

/// Value i at a value of its own, spread over 0..1 by the golden ratio so
/// that neighbouring values differ and none sits at an end.
float turnedValue(int i)
{
    const double v = 0.61 + 0.6180339887 * i;
    return float(v - std::floor(v));
}

uint64_t render(int code, Setting setting)
{
    std::vector<std::pair<int, float>> values;
    if (setting == Setting::Turned) {
        for (int i = 0; i < FX::ParameterCount; ++i)
            values.emplace_back(i, turnedValue(i));
    }
    EffectRig rig(code, 44100.0f, values);
    EXPECT_NE(rig.fx, nullptr) << code;
    if (!rig.fx)
        return 0;
    // 50 ms of noise at -6 dBFS, then silence to 0.6 s (a delay's first
    // echoes), in blocks of 256.
    Frames f = noise(2205, 0.5f, 11);
    f.resize(2 * 26460, 0.0f);
    rig.run(f, 256);
    RenderHash hash;
    hash.add(f.data(), f.size() * sizeof(float));
    return hash.value();
}

TEST(PlexaEffectGolden, EveryEffectRendersAsItsReference)
{
    GoldenRenders golden(PLEXA_EFFECT_GOLDEN_RENDERS);
    for (int code : madeCodes()) {
        const std::string name = "code" + std::to_string(code);
        golden.check(name + "/Defaults", [&] { return render(code, Setting::Defaults); });
        golden.check(name + "/Turned", [&] { return render(code, Setting::Turned); });
    }
    golden.finish("Hashes of every effect code's render at two settings.");
}

} // namespace plexaeffectgoldentest
