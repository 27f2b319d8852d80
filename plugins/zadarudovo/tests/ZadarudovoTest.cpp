// The Zadarudovo plug-in file as the program's loader meets it, and every
// DSP type of its table on the contract all DSP types keep.
#include "vexaPluginTest/PluginRig.h"

#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <gtest/gtest.h>

#include <QPluginLoader>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using varnel::test::PluginRig;

/// The type table, in the registry's (name) order.
const QStringList kZadarudovoTypes = {"AudioPlayback", "Compressor", "Delay", "Distortion",
                                      "Equalizer",     "Limiter",    "Metronome", "Reverb"};
/// The types with a signal path of their own (all but AudioPlayback).
const QStringList kStereoTypes = {"Compressor", "Delay", "Distortion", "Equalizer", "Limiter", "Metronome", "Reverb"};

TEST(Zadarudovo, ThePluginFileAnswersTheProgramsLoader)
{
    PluginRig rig(ZADARUDOVO_PLUGIN);
    ASSERT_TRUE(rig.loaded);
    varnel::test::expectPluginAnswers(rig.file, "com.qelsoundlabs.varnel.zadarudovocreator", "ZadarudovoCreator",
                                      kZadarudovoTypes);
    EXPECT_EQ(rig.factory->dspTypes(), kZadarudovoTypes);
    EXPECT_FALSE(rig.create("Chorus")) << "a name outside the table";
    EXPECT_FALSE(rig.create("audioplayback")) << "names are exact";

    // The codes stay with the plug-in: audio playback 0, the rest 2.
    QPluginLoader loader(rig.file);
    auto* creator = qobject_cast<vexaDSPCreator*>(loader.instance());
    ASSERT_NE(creator, nullptr);
    for (const QString& type : kZadarudovoTypes)
        EXPECT_EQ(creator->typeCode(type), type == "AudioPlayback" ? 0 : 2) << type.toStdString();
}

class ZadarudovoType : public ::testing::TestWithParam<QString>
{
};

TEST_P(ZadarudovoType, KeepsTheContractOfEveryDSPType)
{
    PluginRig rig(ZADARUDOVO_PLUGIN);
    ASSERT_TRUE(rig.loaded);
    varnel::test::expectDSPContract(rig, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, ZadarudovoType, ::testing::ValuesIn(kZadarudovoTypes),
                         [](const ::testing::TestParamInfo<QString>& info) { return info.param.toStdString(); });

class ZadarudovoStereoType : public ::testing::TestWithParam<QString>
{
};

// A device that reports no usable rate: prepare says so, and the DSP stays
// silent (writes nothing, leaves the flags) until a usable stream comes;
// one that was prepared before goes silent too. The master limiter alone
// writes: its input clamped to the ceiling, so that nothing louder leaves
// the program than when it runs.
TEST_P(ZadarudovoStereoType, RefusesAStreamWithoutAUsableRateAndStaysSilent)
{
    PluginRig rig(ZADARUDOVO_PLUGIN);
    ASSERT_TRUE(rig.loaded);
    qel::refptr<vexaDSP> dsp = rig.create(GetParam());
    ASSERT_TRUE(dsp);
    constexpr int kFrames = 64;
    constexpr float kUntouched = 7.0f;
    const float expected = GetParam() == "Limiter" ? 1.0f : kUntouched;
    std::vector<float> input(kFrames, 2.0f), left(kFrames), right(kFrames);
    float* in[2] = {input.data(), input.data()};
    float* out[2] = {left.data(), right.data()};
    rig.info.setPlaying(true);
    rig.info.setSignatureNumerator(4);
    rig.info.setSignatureDenominator(4);
    rig.state(dsp->path() + "/On")->setState(TwoStateTranslator::createInitialState(true, false, "Off", "On"), true);

    EXPECT_FALSE(dsp->prepare(nullptr));
    const float badRates[] = {0.0f, -48000.0f, std::nanf(""), INFINITY};
    for (bool preparedBefore : {false, true}) {
        for (float rate : badRates) {
            SCOPED_TRACE(std::to_string(rate) + (preparedBefore ? " after a usable stream" : ""));
            if (preparedBefore) {
                ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kFrames));
            }
            EXPECT_FALSE(rig.prepare(dsp.get(), rate, kFrames));
            std::fill(left.begin(), left.end(), kUntouched);
            std::fill(right.begin(), right.end(), kUntouched);
            unsigned flags = 0;
            dsp->process(2, in, 2, out, kFrames, &flags, 0);
            EXPECT_EQ(std::count(left.begin(), left.end(), expected), kFrames);
            EXPECT_EQ(std::count(right.begin(), right.end(), expected), kFrames);
            EXPECT_EQ(flags, 0u);
        }
    }
    // A usable stream brings it back.
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kFrames));
}

INSTANTIATE_TEST_SUITE_P(Table, ZadarudovoStereoType, ::testing::ValuesIn(kStereoTypes),
                         [](const ::testing::TestParamInfo<QString>& info) { return info.param.toStdString(); });

} // namespace
