// Every registered instrument type renders, bit for bit, what it rendered
// when golden/instrument-renders.txt was written: a chord with a bend, a
// wheel move and its release, at the defaults and with every automatable
// parameter turned. It proves that a change meant to move no sound (a
// shared base, a helper pulled out) moved none; a change meant to move one
// writes the file afresh (see TestSupport/GoldenRenders.h).
#include "InstrumentFacts.h"

#include "K7InstrumentsTest/InstrumentRig.h"
#include "K7Instruments/K7InstrumentModules.h"

#include "K7Base/k7Random.h"

#include "K7EngineTest/TurnedParameters.h"
#include "TestSupport/GoldenRenders.h"

#include <gtest/gtest.h>

#include <string>

namespace instrumentgoldentest {

using k7instrumenttest::InstrumentRig;
using k7instrumenttest::Stereo;
using varnel::test::GoldenRenders;
using varnel::test::RenderHash;

enum class Setting { Defaults, Turned };

void add(RenderHash& hash, const Stereo& s)
{
    hash.add(s.left.data(), s.left.size() * sizeof(float));
    hash.add(s.right.data(), s.right.size() * sizeof(float));
}

/// 0.25 s at 48 kHz in blocks of 256, as the contract suite plays.
uint64_t render(const char* type, Setting setting)
{
    constexpr float rate = 48000.0f;
    constexpr int block = 256;
    // The thread's generator as a fresh thread has it: oscillator phases
    // and random steps draw from it.
    k7SeedRandom(1);
    InstrumentRig rig(type, rate);
    const instrumenttest::InstrumentFacts* facts = instrumenttest::instrumentFacts(type);
    EXPECT_TRUE(rig.created()) << type;
    EXPECT_NE(facts, nullptr) << type;
    if (!rig.created() || !facts)
        return 0;
    if (facts->setUp)
        facts->setUp(rig);
    qvDSP& m = rig.module();
    if (setting == Setting::Turned)
        k7test::turnParameters(m);
    RenderHash hash;
    const int note = facts->referenceNote;
    rig.noteOn(note, 100);
    rig.noteOn(note + 4, 80);
    rig.noteOn(note + 7, 60);
    add(hash, rig.render(int(0.1 * rate), block));
    rig.pitchBend(0.3f);
    rig.controller(1, 64);
    add(hash, rig.render(int(0.05 * rate), block));
    rig.noteOff(note);
    rig.noteOff(note + 4);
    rig.noteOff(note + 7);
    add(hash, rig.render(int(0.1 * rate), block));
    return hash.value();
}

TEST(InstrumentGolden, EveryTypeRendersAsItsReference)
{
    GoldenRenders golden(INSTRUMENT_GOLDEN_RENDERS);
    int count = 0;
    const K7InstrumentModuleType* types = k7InstrumentModuleTypes(count);
    for (int i = 0; i < count; ++i) {
        const std::string type = types[i].name;
        golden.check(type + "/Defaults", [&] { return render(type.c_str(), Setting::Defaults); });
        golden.check(type + "/Turned", [&] { return render(type.c_str(), Setting::Turned); });
    }
    golden.finish("Hashes of every instrument type's render at two settings.");
}

} // namespace instrumentgoldentest
