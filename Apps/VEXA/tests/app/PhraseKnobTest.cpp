// A synth patch's phrase as the screens meet it: an instrument file names a
// content folder and a patch whose current phrase sets knob 1, the
// Instruments node creates it with the synth plug-in the build places
// beside the program, and the knob's state under the instrument's DSP node
// shows what the phrase set, while the instrument plays on a mixer channel.

#include "InstalledEngine.h"

#include "Support/PropertyValues.h"

#include "PlexaBankWriter.h"
#include "PlexaGlobalState.h"
#include "PlexaPatch.h"
#include "PlexaPhraseBlock.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

namespace phraseknobtest {

using namespace bouncetest;

TEST(PhraseKnob, APatchWhosePhraseSetsKnobOneShowsItOnTheInstrumentsKnobState)
{
    varnel::test::TempDir dir;
    PlexaPatch patch;
    patch.version = 200100000;
    plexa::setPatchText(patch.name, sizeof patch.name, "Phrase Knob");
    patch.globals[PlexaGlobal::Volume] = 0.7f;
    patch.globals[PlexaGlobal::Level] = 0.7f;
    patch.globals[PlexaGlobal::MainOutput] = 0.05f;
    patch.globals[PlexaGlobal::Knob1] = 0.9f;
    patch.elements.resize(1);
    patch.elements[0].values[1] = 5.5f / 15.9f; // an analog element
    patch.endMark = PlexaPatch::WithMap;
    plexatest::PhraseBlock phrase;
    phrase.flags = 1;
    phrase.knobs[0] = 0.25f;
    for (int k = 1; k < 6; ++k)
        phrase.knobs[k] = 0.5f;
    patch.phrases = {phrase.bytes()};
    dir.writeFile("Content/Patches/000 Phrases.bank",
                  PlexaBankWriter(1).addEntry("Phrase Knob", "Phrase Knob", plexa::writePatch(patch)).bytes());
    const QString instrumentFile = dir.writeFile(
        "Phrase Knob.xml", QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                          "<instrument name=\"Phrase Knob\">\n"
                                          "  <dsp type=\"Plexa\">\n"
                                          "    <content path=\"%1\"/>\n"
                                          "    <patch name=\"Phrase Knob\"/>\n"
                                          "  </dsp>\n"
                                          "</instrument>\n")
                               .arg(dir.filePath("Content/"))
                               .toUtf8());

    apptest::InstalledEngine channels;
    SongEngine& engine = channels.engine;
    const QString id = channels.instruments->createInstrumentFromXml(instrumentFile);
    ASSERT_FALSE(id.isEmpty());
    ASSERT_FALSE(channels.mixer->addChannelForInstrument(id).isEmpty());
    for (int i = 0; i < 20; ++i) {
        engine.idle();
        channels.mixer->idle();
    }

    const std::string dsp = "/Client/Instruments/" + id.toStdString() + "/DSP/";
    ASSERT_TRUE(engine.map->hasProperty((dsp + "Param0").c_str()));
    EXPECT_EQ(controllers::text(engine.map->property(dsp + "Patch").get()), "Phrase Knob");
    EXPECT_FLOAT_EQ(controllers::normalized(engine.map->property(dsp + "Param0").get()), 0.25f)
        << "the phrase's knob, not the patch's 0.9";
    EXPECT_EQ(controllers::text(engine.map->property(dsp + "ParamText0").get()), "25 %");
    EXPECT_FLOAT_EQ(controllers::normalized(engine.map->property(dsp + "Param1").get()), 0.5f);
}

} // namespace phraseknobtest
