// The Zadarudovo plug-in file as the program's loader meets it, and every
// DSP type of its table on the contract all DSP types keep.
#include "vexaPluginTest/PluginRig.h"

#include <gtest/gtest.h>

namespace {

using varnel::test::PluginRig;

/// The type table, in the registry's (name) order.
const QStringList kZadarudovoTypes = {"AudioPlayback"};

TEST(Zadarudovo, ThePluginFileAnswersTheProgramsLoader)
{
    PluginRig rig(ZADARUDOVO_PLUGIN);
    ASSERT_TRUE(rig.loaded);
    varnel::test::expectPluginAnswers(rig.file, "com.qelsoundlabs.varnel.zadarudovocreator", "ZadarudovoCreator",
                                      kZadarudovoTypes);
    EXPECT_EQ(rig.factory->dspTypes(), kZadarudovoTypes);
    EXPECT_FALSE(rig.create("Chorus")) << "a name outside the table";
    EXPECT_FALSE(rig.create("audioplayback")) << "names are exact";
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

} // namespace
