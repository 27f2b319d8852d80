// The processors' settings: the Speed, Voicing and scale values the modules
// get, the category and pattern lists read from the content folder, pattern
// loading (and what is refused), and the instrument's defaults.

#include "ProcessorRig.h"

#include "K7Engine/K7Patch.h"
#include "TestSupport/MessageCapture.h"
#include "StateMap/StateTranslator/StringListTranslator.h"

using namespace processortest;

namespace {

// A pattern reduced to its Type, which decides whether a processor accepts the file.
QByteArray partOf(const char* type)
{
    return QByteArray("<K7Part Type=\"") + type + "\" Name=\"Pattern\"/>";
}

class SettingsTest : public ::testing::Test
{
protected:
    // Each file serves a case: Beta is in both categories, Wrong has another module's type,
    // notes.txt must not be listed, and Outside is a valid pattern above the phrase player's
    // folder. Everything is mounted before a test makes the control, which reads its lists from
    // there.
    SettingsTest()
    {
        for (const char* file : {"Pop/Alpha.pps", "Pop/Beta.pps", "Rock/Beta.pps", "Rock/Gamma.pps"})
            rig.writeContent(QString("Phrases/PhrasePlayer/") + file, partOf("PolyPhraseSeq"));
        rig.writeContent("Phrases/PhrasePlayer/Rock/Wrong.pps", partOf("ChordProcessor"));
        rig.writeContent("Phrases/PhrasePlayer/Rock/notes.txt", "not a pattern");
        rig.writeContent("Phrases/Outside.pps", partOf("PolyPhraseSeq"));
        rig.mountContent();
    }
    /// The control with its first processor, the phrase player.
    void start() { rig.makeControl(); }

    VEXAPhrasePlayer& player()
    {
        auto* p = dynamic_cast<VEXAPhrasePlayer*>(rig.control->activeProcessor());
        EXPECT_NE(p, nullptr);
        return *p;
    }
    Property* playerState(const char* name) { return rig.state(std::string("/Client/MIDIProcessor/Player/") + name); }
    // Picks an entry by its name in the list as it stands now, so the category has to be selected
    // before one of its patterns. A missing entry fails the test but leaves only this helper; the
    // test body runs on.
    void select(const char* state, const QString& entry)
    {
        Property* p = playerState(state);
        const int index = controllers::entries(p).indexOf(entry);
        ASSERT_GE(index, 0) << entry.toStdString();
        controllers::setListIndex(p, index);
    }
    // Drops folder and extension, so Pop/Beta.pps and Rock/Beta.pps both give "Beta"; compare the
    // whole path where the category matters.
    QString loadedPattern() { return QFileInfo(player().lastLoadedPath()).completeBaseName(); }

    ProcessorRig rig;
    ScriptedModules scripted;
};

} // namespace

TEST_F(SettingsTest, SpeedVoicingAndScaleBecomeTheModulesValues)
{
    // The speeds fit (3 - index) / 4, giving 3/4, 2/4 and 1/4, while the voicings below run from 1
    // at the first entry to 0 at the last.
    EXPECT_FLOAT_EQ(PatternProcessor::speedValue(0, 3), 0.75f);
    EXPECT_FLOAT_EQ(PatternProcessor::speedValue(1, 3), 0.5f);
    EXPECT_FLOAT_EQ(PatternProcessor::speedValue(2, 3), 0.25f);
    EXPECT_FLOAT_EQ(VEXAChordProcessor::voicingValue(0, 8), 1.0f);
    EXPECT_FLOAT_EQ(VEXAChordProcessor::voicingValue(7, 8), 0.0f);
    struct ScaleCase
    {
        bool correction;
        int type, root, value;
    };
    // With correction on, the expected value is 2 * root + type + 1: type 1 and root 11 give 22 +
    // 1 + 1 = 24. That leaves 0 free to mean that correction is off.
    for (const ScaleCase& c : {ScaleCase{true, 0, 0, 1}, ScaleCase{true, 1, 0, 2}, ScaleCase{true, 1, 11, 24},
                               ScaleCase{true, 0, 5, 11}, ScaleCase{false, 1, 5, 0}})
        EXPECT_EQ(VEXAArpeggiator::scaleValue(c.correction, c.type, c.root), c.value);

    // Through the states into the modules.
    rig.makeControl();
    rig.selectProcessor("Arp");
    MIDIProcessor& arp = *rig.control->activeProcessor();
    controllers::setListIndex(rig.state("/Client/Conductor/ScaleType"), 1);
    controllers::setListIndex(rig.state("/Client/Conductor/ScaleRoot"), 2);
    // Type 1 and root 2 give 4 + 1 + 1 = 6, which the module gets as a fraction of the highest
    // value, 24.
    EXPECT_FLOAT_EQ(arp.patch()->partParameter(0, 7), 6.0f / 24.0f);
    controllers::setOn(rig.state("/Client/MIDIProcessor/Arp/ScaleCorrection"), false);
    EXPECT_FLOAT_EQ(arp.patch()->partParameter(0, 7), 0.0f);
    controllers::setOn(rig.state("/Client/MIDIProcessor/Latch"), true);
    EXPECT_FLOAT_EQ(arp.patch()->partParameter(0, 2), 1.0f);

    rig.selectProcessor("Chord");
    MIDIProcessor& chord = *rig.control->activeProcessor();
    // The chord module takes type and root as two parameters. Both were set while the arpeggiator
    // was active, so this also shows that a newly selected processor picks up the conductor's
    // present values.
    EXPECT_FLOAT_EQ(chord.patch()->partParameter(0, 5), 1.0f) << "the scale type unscaled";
    EXPECT_FLOAT_EQ(chord.patch()->partParameter(0, 6), 2.0f / 11.0f);
    EXPECT_FLOAT_EQ(chord.patch()->partParameter(0, 3), 0.34f);
    controllers::setListIndex(rig.state("/Client/MIDIProcessor/Chord/Speed"), 0);
    EXPECT_FLOAT_EQ(chord.patch()->partParameter(0, 2), 0.75f);
    controllers::setListIndex(rig.state("/Client/MIDIProcessor/Chord/Voicing"), 0);
    EXPECT_FLOAT_EQ(chord.patch()->partParameter(0, 9), 1.0f);
    controllers::setListIndex(rig.state("/Client/MIDIProcessor/Chord/Voicing"), 7);
    EXPECT_FLOAT_EQ(chord.patch()->partParameter(0, 9), 0.0f);
}

TEST_F(SettingsTest, CategoriesAndPatternsComeFromTheFolders)
{
    start();
    EXPECT_EQ(controllers::entries(playerState("Category")), (QStringList{"Pop", "Rock"}));
    // No instrument names a default: the first category and its first
    // pattern.
    EXPECT_EQ(player().currentCategory(), "Pop");
    EXPECT_EQ(controllers::entries(playerState("Patterns")), (QStringList{"Alpha", "Beta"}));
    EXPECT_EQ(loadedPattern(), "Alpha");
    select("Patterns", "Beta");
    EXPECT_EQ(loadedPattern(), "Beta");
    // A folder with a pattern of the same name keeps it, from the new folder.
    select("Category", "Rock");
    // Wrong is listed although its type belongs to another module: the type is checked on loading,
    // not on listing.
    EXPECT_EQ(controllers::entries(playerState("Patterns")), (QStringList{"Beta", "Gamma", "Wrong"}));
    EXPECT_EQ(player().lastLoadedPath(), "/vfs:/Phrases/PhrasePlayer/Rock/Beta.pps");
    select("Patterns", "Gamma");
    select("Category", "Pop");
    EXPECT_EQ(loadedPattern(), "Alpha") << "otherwise the first pattern";
}

TEST_F(SettingsTest, APatternOfAnotherModuleIsRefusedAndCanBeChosenAgainOnceMended)
{
    start();
    select("Category", "Rock");
    // Selecting Rock has loaded Beta, so this is a value from an accepted pattern, which the
    // refused one must leave alone.
    const float before = player().patch()->partParameter(0, 8);
    varnel::test::MessageCapture log;
    select("Patterns", "Wrong");
    EXPECT_FLOAT_EQ(player().patch()->partParameter(0, 8), before);
    EXPECT_TRUE(player().lastLoadedPath().isEmpty()) << "nothing loaded";
    // Chosen again, it is read again (a mended file would load).
    player().stateChanged(playerState("Patterns"));
    // One message comes from the selection and one from the repeat, which shows that the file was
    // read both times.
    EXPECT_EQ(log.matching({"Wrong.pps", "is not one of this processor's"}).size(), 2);
    // A pattern that loaded is not read again when chosen again.
    log.clear();
    select("Patterns", "Gamma");
    player().stateChanged(playerState("Patterns"));
    EXPECT_EQ(loadedPattern(), "Gamma");
    EXPECT_TRUE(log.warnings().isEmpty());
}

TEST_F(SettingsTest, NamesNotInTheListingBuildNoPath)
{
    start();
    const QString loaded = player().lastLoadedPath();
    // Lists as a session file might bring them.
    playerState("Category")->setState(StringListTranslator::createInitialState(0, 0, {"..", "Pop"}), true);
    EXPECT_EQ(player().currentCategory(), "Pop");
    // From the Pop folder this path leads to Phrases/Outside.pps, which exists and has the right
    // type. Only the comparison with the folder's listing can keep it from loading.
    playerState("Patterns")->setState(StringListTranslator::createInitialState(0, 0, {"../../Outside"}), true);
    EXPECT_EQ(player().lastLoadedPath(), loaded);
    // Gamma is a valid pattern too, but of Rock; a name has to be in the current category's own
    // listing.
    playerState("Patterns")->setState(StringListTranslator::createInitialState(0, 0, {"../Rock/Gamma"}), true);
    EXPECT_EQ(player().lastLoadedPath(), loaded);
}

TEST_F(SettingsTest, TheInstrumentsDefaultsPickCategoryAndPattern)
{
    // Set before the control is made, so the defaults are there when the player first chooses. The
    // default pattern is given with its extension although the list shows plain "Gamma", and
    // "Other" checks that only the first equals sign separates name from value.
    rig.editInstrument("inst1", {"DefaultPhraseCategory=Rock", "DefaultPhrase=Gamma.pps", "Other=a=b"});
    start();
    EXPECT_EQ(PatternProcessor::instrumentAttribute(rig.map.get(), "Other"), "a=b");
    EXPECT_EQ(PatternProcessor::instrumentAttribute(rig.map.get(), "Missing"), "");
    EXPECT_EQ(player().currentCategory(), "Rock");
    EXPECT_EQ(loadedPattern(), "Gamma");
}

TEST(ChordDefaults, AMissingCategoryKeepsNoSelection)
{
    ProcessorRig rig;
    ScriptedModules scripted;
    rig.writeContent("Phrases/ChordProcessor/Jazz/Two.cps", partOf("ChordProcessor"));
    rig.mountContent();
    // Only Jazz exists. Without a default the first category would be taken, but a default that
    // names no folder leaves the index at -1 and loads nothing.
    rig.editInstrument("inst1", {"DefaultChordProcessorSettingCategory=Blues"});
    rig.makeControl();
    rig.selectProcessor("Chord");
    EXPECT_EQ(controllers::listIndex(rig.state("/Client/MIDIProcessor/Chord/Category")), -1);
    auto* chord = dynamic_cast<VEXAChordProcessor*>(rig.control->activeProcessor());
    ASSERT_NE(chord, nullptr);
    EXPECT_TRUE(chord->lastLoadedPath().isEmpty());
}
