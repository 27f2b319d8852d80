// Instrument files: the element read into named texts and applied, written
// and read back state by state, the family icon and colour beside a file in
// the instrument library, a load as one undo step, and where (and how) a
// file is written.

#include "InstrumentsRig.h"

#include "Instruments/InstrumentFile.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "TestSupport/CommaLocale.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/SmallFileSystem.h"
#include "vexaDSPAPI/vexaDSP.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace instrumentFileTest {

using controllerstest::effectFile;
using controllerstest::instrumentFile;
using controllerstest::InstrumentsRig;

// Names are relative to the instrument node. Each must exist on a freshly created node, because
// description() uses what rig.state() returns without a null check.
const char* const kDescription[] = {"DSPType", "ContentPath", "PatchName", "DisplayName", "DefaultDisplayName",
                                    "Attributes", "Vfsb", "InstrumentType"};

/// The node's description states by name, each as its type and its bytes
/// in Base64.
std::map<std::string, std::string> description(InstrumentsRig& rig, const QString& id,
                                               const std::set<std::string>& leaveOut = {})
{
    // Keyed by name, so two descriptions compare equal whatever the order of the list, and a
    // mismatch shows which state differs.
    std::map<std::string, std::string> states;
    for (const char* name : kDescription) {
        // A name left out gets no entry at all, so both sides of a comparison have to be taken
        // with the same set, as the undo test does.
        if (leaveOut.count(name))
            continue;
        // The named copy keeps the bytes alive while they are encoded. Type and explicit size both
        // go into the text, so equal bytes of another type still differ, and zero bytes inside a
        // value are counted.
        const State state = rig.state(id, name)->copyState();
        states[name] = std::to_string(state._type) + " "
            + QByteArray(state.data(), state._size).toBase64().toStdString();
    }
    return states;
}

// A file that is missing or can't be opened gives the same empty array as an empty file. A check
// that some text is absent therefore proves something only next to one that finds text.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each row goes through both halves of a load: readXmlInfo() turns the element into named texts
// without touching a node, then fromXmlInfo() accepts or refuses them as a whole.
TEST(InstrumentFile, AnElementIsAppliedOnlyWithItsRequiredTexts)
{
    struct Case
    {
        const char* what;
        QByteArray xml;
        bool applied;
        // Null only in rows that are applied; the refused branch is the only place that hands it
        // to the log.
        const char* warning;
        QStringList attributes;
    };
    // Three edge cases in one string: a plain pair, a value that itself holds an equals sign, and
    // an attribute without text. The last is missing from the expected entries, so it is dropped
    // on reading.
    const QString attributes = "<attribute name=\"Family\">Keys</attribute><attribute name=\"a\">b=c</attribute>"
                               "<attribute name=\"Empty\"/>";
    // The four plain refusals each lack one of type, content, patch and name. The last row has
    // neither content nor patch either, but its InstrumentType attribute selects the effect rules,
    // so the missing name is reported with the effect's own warning.
    const Case cases[] = {
        {"instrument", instrumentFile("Grand", "TestSynth", "Pianos", "Grand", attributes), true, nullptr,
         {"Family=Keys", "a=b=c"}},
        {"no type", R"(<instrument name="G"><dsp/><content path="P"/><patch name="G"/></instrument>)", false,
         "Instrument being loaded was missing crucial information", {}},
        {"no content", R"(<instrument name="G"><dsp type="TestSynth"/><patch name="G"/></instrument>)", false,
         "Instrument being loaded was missing crucial information", {}},
        {"no patch", R"(<instrument name="G"><dsp type="TestSynth"/><content path="P"/></instrument>)", false,
         "Instrument being loaded was missing crucial information", {}},
        {"no name", R"(<instrument><dsp type="TestSynth"/><content path="P"/><patch name="G"/></instrument>)", false,
         "Instrument being loaded was missing crucial information", {}},
        {"effect", effectFile("Room", "TestEffect"), true, nullptr, {"InstrumentType=Effect"}},
        {"effect without name",
         R"(<instrument><dsp type="TestEffect"/><attribute name="InstrumentType">Effect</attribute></instrument>)",
         false, "Effect being loaded was missing crucial information", {}},
    };
    for (const Case& c : cases) {
        // A new rig for each row, so a DSP object or attribute applied by one row can't make the
        // next one pass.
        InstrumentsRig rig;
        rig.instruments->createInstrumentWithId("X", "");
        // Taken after the node exists and before anything is read, so it holds the node's starting
        // values for the refused rows to compare with.
        const auto before = description(rig, "X");
        varnel::test::MessageCapture log;
        QXmlStreamReader reader(c.xml);
        const InstrumentController::XmlInfo info = InstrumentController::readXmlInfo(reader, QString());
        EXPECT_EQ(rig.node("X").fromXmlInfo(info), c.applied) << c.what;
        if (!c.applied) {
            EXPECT_TRUE(log.saw(c.warning)) << c.what;
            EXPECT_EQ(description(rig, "X"), before) << c.what << ": nothing changes";
            // The node was created with an empty type, so a DSP object here would mean the type
            // was applied before the other texts were checked.
            EXPECT_EQ(rig.node("X").dspObject(), nullptr) << c.what;
            continue;
        }
        EXPECT_TRUE(log.warnings().isEmpty()) << c.what;
        EXPECT_EQ(controllers::entries(rig.state("X", "Attributes")), c.attributes) << c.what;
        EXPECT_NE(rig.node("X").dspObject(), nullptr) << c.what;
    }
}

// Entries are kept as "name=value" in one string, so writing has to split them again. Only the
// first equals sign separates; later ones belong to the value.
TEST(InstrumentFile, AttributesAreWrittenByTheirFirstEqualsSign)
{
    InstrumentsRig rig;
    rig.instruments->createInstrumentWithId("X", "TestSynth");
    // "a=b=c" becomes name a with text b=c, "Bare" has no sign and serves as both name and text,
    // and "Tail=" gives the name Tail with empty text.
    controllers::setEntries(rig.state("X", "Attributes"), {"a=b=c", "Bare", "Tail="});
    QString out;
    QXmlStreamWriter writer(&out);
    ASSERT_TRUE(rig.node("X").writeXml(&writer));
    EXPECT_TRUE(out.contains(R"(<attribute name="a">b=c</attribute>)")) << out.toStdString();
    EXPECT_TRUE(out.contains(R"(<attribute name="Bare">Bare</attribute>)")) << out.toStdString();
    // Both spellings are the same empty element in XML, so the test accepts either form from the
    // writer.
    EXPECT_TRUE(out.contains(R"(<attribute name="Tail"></attribute>)") || out.contains(R"(<attribute name="Tail"/>)"))
        << out.toStdString();
    EXPECT_FALSE(rig.node("X").writeXml(nullptr));
}

TEST(InstrumentFile, AnInstrumentWrittenAndReadBackHasTheSameDescription)
{
    InstrumentsRig rig;
    const QString file = rig.dir.filePath("Mine.xml");
    rig.instruments->createInstrumentWithId("A", "");
    // Keys that start with "attribute-" carry the attributes, with the rest of the key as the
    // attribute's name. The value b=c repeats the equals sign case, this time through a whole
    // write and read.
    rig.node("A").fromXmlInfo({{"dspType", "TestSynth"},
                               {"contentPath", "Pianos"},
                               {"patch", "Grand"},
                               {"displayName", "My Grand"},
                               {"vfsb", "Factory"},
                               {"attribute-Family", "Keys"},
                               {"attribute-a", "b=c"}});
    // This state works as a command: setting a path writes the file at once, and the state is
    // empty again afterwards, so the same path can be set a second time.
    rig.setText("/Client/Instruments/A/WriteInstrumentXml", file);
    EXPECT_EQ(rig.text("/Client/Instruments/A/WriteInstrumentXml"), "");
    ASSERT_TRUE(readAll(file).startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));

    // B starts without type or texts, so whatever it shares with A beyond the defaults of a new
    // node must have come through the file.
    rig.instruments->createInstrumentWithId("B", "");
    rig.node("B").loadInstrumentXml(file);
    EXPECT_EQ(description(rig, "B"), description(rig, "A"));
    ASSERT_NE(rig.node("B").dspObject(), nullptr);
    EXPECT_EQ(rig.node("B").dspObject()->typeName(), "TestSynth");
}

TEST(InstrumentFile, AnEffectWrittenAndReadBackHasTheSameDSPStates)
{
    // Numbers in the file do not depend on the user's locale.
    varnel::test::CommaLocale comma;
    InstrumentsRig rig;
    const QString file = rig.dir.filePath("Room.xml");
    rig.instruments->createInstrumentWithId("A", "");
    rig.node("A").fromXmlInfo({{"dspType", "TestEffect"}, {"displayName", "Room"},
                               {"attribute-InstrumentType", "Effect"}});
    // The cast gives null if Level is not a double state, and the test would then crash here. 0.25
    // is exact in binary, so the later comparison of the copied states doesn't hinge on rounding.
    qobject_cast<DoubleTranslator*>(rig.state("A", "DSP/Level")->translator())->setValue(0.25);
    rig.setText("/Client/Instruments/A/DSP/Mode", "Hall");
    ASSERT_TRUE(rig.node("A").saveInstrumentXml(file));
    const QByteArray text = readAll(file);
    EXPECT_TRUE(text.contains("<dspProperties><![CDATA[")) << text.toStdString();
    EXPECT_FALSE(text.contains("<content")) << "an effect has no content or patch";

    // Here the file creates the node and its DSP object too, so the DSP values have to be applied
    // after the object they belong to exists.
    const QString b = rig.instruments->createInstrumentFromXml(file);
    EXPECT_EQ(description(rig, b), description(rig, "A"));
    for (const char* state : {"DSP/Level", "DSP/Mode"})
        EXPECT_EQ(rig.state(b, state)->copyState(), rig.state("A", state)->copyState()) << state;

    // While a state file is being restored, its own DSP states win.
    rig.instruments->createInstrumentWithId("C", "TestEffect");
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    QXmlStreamReader reader(&saved);
    // A deserializer set on the map is what tells the node that a restore is under way. It is
    // taken away again right after the load, so the check below runs in the normal state.
    rig.map->setDeserializer(new StateDeSerializer);
    EXPECT_TRUE(rig.node("C").fromXml(reader, file));
    rig.map->setDeserializer(nullptr);
    // The file holds "Hall" from node A. Seeing that here would mean the file's DSP properties had
    // overwritten C's during the restore.
    EXPECT_EQ(rig.text("/Client/Instruments/C/DSP/Mode"), "Room");
}

TEST(InstrumentFile, AnInstrumentFileMakesAFormerEffectAnInstrumentThatKeepsItsContent)
{
    InstrumentsRig rig;
    const QString effect = rig.dir.writeFile("Room.xml", effectFile("Room", "TestEffect"));
    const QString grand = rig.dir.writeFile("Grand.xml", instrumentFile("Grand", "TestSynth", "Pianos", "Grand"));
    const QString id = rig.instruments->createInstrumentFromXml(effect);
    ASSERT_EQ(rig.node(id).instrumentType(), "Effect");
    // The instrument file has no InstrumentType attribute, so the load itself must set the type
    // back. A type left at Effect would make the save below omit content and patch.
    rig.node(id).loadInstrumentXml(grand);
    EXPECT_EQ(rig.node(id).instrumentType(), "Instrument");
    const QString saved = rig.dir.filePath("Saved.xml");
    ASSERT_TRUE(rig.node(id).saveInstrumentXml(saved));
    const QByteArray text = readAll(saved);
    EXPECT_TRUE(text.contains(R"(<content path="Pianos"/>)")) << text.toStdString();
    EXPECT_TRUE(text.contains(R"(<patch name="Grand"/>)")) << text.toStdString();
}

TEST(InstrumentFile, ARenamedInstrumentKeepsItsNameAndAnEffectTakesTheFilesName)
{
    InstrumentsRig rig;
    const QString grand = rig.dir.writeFile("Grand.xml", instrumentFile("Grand", "TestSynth", "Pianos", "Grand"));
    const QString organ = rig.dir.writeFile("Organ.xml", instrumentFile("Organ", "TestSynth", "Organs", "B3"));
    const QString room = rig.dir.writeFile("Room.xml", effectFile("Room", "TestEffect"));
    const QString id = rig.instruments->createInstrumentFromXml(grand);
    // Only DisplayName is written. DefaultDisplayName keeps the name from the file, and the node
    // now counts as renamed.
    rig.setText("/Client/Instruments/" + id.toStdString() + "/DisplayName", "Mine");
    ASSERT_TRUE(rig.node(id).isRenamed());
    rig.node(id).loadInstrumentXml(organ);
    EXPECT_EQ(rig.node(id).displayName(), "Mine");
    // Still "Grand" and not "Organ": loading another instrument into a renamed node leaves both
    // names alone.
    EXPECT_EQ(rig.text("/Client/Instruments/" + id.toStdString() + "/DefaultDisplayName"), "Grand");
    // An effect behaves differently: its name replaces even the user's "Mine", and the node no
    // longer counts as renamed.
    rig.node(id).loadInstrumentXml(room);
    EXPECT_EQ(rig.node(id).displayName(), "Room");
    EXPECT_FALSE(rig.node(id).isRenamed());
}

TEST(InstrumentFile, ADamagedFileAppliesWhatWasReadAndSaysWhereItStopped)
{
    InstrumentsRig rig;
    const QString file = rig.dir.writeFile(
        "Broken.xml", R"(<instrument name="Grand"><dsp type="TestSynth"><content path="Pianos"/><patch name="Grand"/>)"
                      R"(</dsp><attribute name="a">1</attribute><attribute name="b">2</attri)");
    varnel::test::MessageCapture log;
    const QString id = rig.instruments->createInstrumentFromXml(file);
    EXPECT_EQ(rig.node(id).patchName(), "Grand");
    EXPECT_EQ(controllers::entries(rig.state(id, "Attributes")), (QStringList{"a=1", "b=2"}));
    EXPECT_EQ(log.matching({"Broken.xml", "line 1"}).size(), 1) << log.messages().join('\n').toStdString();
}

TEST(InstrumentFile, IconAndColourComeFromTheFamilyFolderOfTheLibrary)
{
    InstrumentsRig rig;
    // b.png is added before a.png, yet a.png is the expected icon, so the order of adding doesn't
    // decide. The colour is carried by a file name alone: the empty file fc_3C8DDE gives
    // "#3C8DDE".
    rig.mount(vfstest::ContainerBuilder()
                  .add("Instrument/Patches/01 Keys/b.png", "png")
                  .add("Instrument/Patches/01 Keys/fc_3C8DDE", "")
                  .add("Instrument/Patches/01 Keys/a.png", "png")
                  .add("Instrument/Patches/01 Keys/Pianos/Grand.xml",
                       instrumentFile("Grand", "TestSynth", "Pianos", "Grand"))
                  .add("Effects/Presets/Reverb/Room.xml", effectFile("Room", "TestEffect")));
    // The path has one slash after "vfs:", while the icon is returned with two. Comparing such
    // paths as plain text would treat the same file as different.
    const QString grand = "vfs:/Instrument/Patches/01 Keys/Pianos/Grand.xml";
    EXPECT_EQ(findInstrumentIcon(grand), "vfs://Instrument/Patches/01 Keys/a.png");
    EXPECT_EQ(patchFamilyColor(grand), "#3C8DDE");
    EXPECT_EQ(patchFamilyColor("vfs:/Instrument/Patches/01 Keys"), "#3C8DDE") << "a folder names itself";

    const QString id = rig.instruments->createInstrumentFromXml(grand);
    EXPECT_EQ(rig.text("/Client/Instruments/" + id.toStdString() + "/Icon"), "vfs://Instrument/Patches/01 Keys/a.png");
    EXPECT_EQ(rig.text("/Client/Instruments/" + id.toStdString() + "/Color"), "#3C8DDE");

    // Outside the instrument library there is no family colour.
    const QString room = rig.instruments->createInstrumentFromXml("vfs:/Effects/Presets/Reverb/Room.xml");
    EXPECT_EQ(rig.text("/Client/Instruments/" + room.toStdString() + "/Color"), "");
}

// A drum kit is known by the file's "Drum" attribute or by the library's
// drums family, whose patches are keyed on the General MIDI drum map (the
// MIDI export puts them on the drum channel).
TEST(InstrumentFile, ADrumKitIsMarkedByItsAttributeOrTheLibrarysDrumsFamily)
{
    InstrumentsRig rig;
    const QString marked = "<attribute name=\"Drum\">TRUE</attribute>";
    // "05 Drums and Bass" checks that the family name must match whole and not just begin with
    // Drums. Marked.xml lies in the keys family, so only its attribute can make it a kit.
    rig.mount(vfstest::ContainerBuilder()
                  .add("Instrument/Patches/01 Drums/01 Kits/Kit.xml", instrumentFile("Kit", "TestSynth", "K", "Kit"))
                  .add("Instrument/Patches/01 Drums/02 Percussion/Congas.xml",
                       instrumentFile("Congas", "TestSynth", "K", "Congas"))
                  .add("Instrument/Patches/03 Keys/01 Pianos/Grand.xml",
                       instrumentFile("Grand", "TestSynth", "P", "Grand"))
                  .add("Instrument/Patches/05 Drums and Bass/01 Mixed/Mix.xml",
                       instrumentFile("Mix", "TestSynth", "M", "Mix"))
                  .add("Instrument/Patches/03 Keys/01 Pianos/Marked.xml",
                       instrumentFile("Marked", "TestSynth", "P", "Marked", marked)));
    // The folder is called Drums but lies outside the library, so its name must not count.
    const QString own = rig.dir.writeFile("Drums/Own.xml", instrumentFile("Own", "TestSynth", "P", "Own"));
    const QString ownMarked =
        rig.dir.writeFile("Own Marked.xml", instrumentFile("Own", "TestSynth", "P", "Own", marked));
    const struct
    {
        QString file;
        bool kit;
    } cases[] = {
        {"vfs:/Instrument/Patches/01 Drums/01 Kits/Kit.xml", true},
        {"vfs:/Instrument/Patches/01 Drums/02 Percussion/Congas.xml", true},
        {"vfs:/Instrument/Patches/03 Keys/01 Pianos/Grand.xml", false},
        {"vfs:/Instrument/Patches/05 Drums and Bass/01 Mixed/Mix.xml", false},
        {"vfs:/Instrument/Patches/03 Keys/01 Pianos/Marked.xml", true},
        {own, false},
        {ownMarked, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        const QString id = rig.instruments->createInstrumentFromXml(c.file);
        ASSERT_FALSE(id.isEmpty());
        EXPECT_EQ(rig.node(id).playsDrumKit(), c.kit);
    }
    // The two-slash form of the path has to be recognised as well as the one-slash form used in
    // the cases.
    EXPECT_TRUE(isDrumFamilyFile("vfs://Instrument/Patches/01 Drums/01 Kits/Kit.xml"));
    EXPECT_FALSE(isDrumFamilyFile("vfs:/Instrument/Patches/Drums.xml")) << "a file, not a family";
    EXPECT_FALSE(isDrumFamilyFile("vfs:/Effects/Patches/01 Drums/Room.xml"));
}

TEST(InstrumentFile, LoadingIsOneUndoStepThatTakesTheWholeDescriptionBack)
{
    InstrumentsRig rig;
    const QString grand = rig.dir.writeFile("Grand.xml", instrumentFile("Grand", "TestSynth", "Pianos", "Grand"));
    rig.instruments->createInstrumentWithId("X", "");
    // Drops any steps recorded while the node was created, so the count of one below stands for
    // the load alone.
    rig.undo.clear();
    // Vfsb and InstrumentType are no undoable states.
    const std::set<std::string> notUndone{"Vfsb", "InstrumentType"};
    const auto before = description(rig, "X", notUndone);
    // InstrumentXml is not among the description states, so it is remembered separately to check
    // that undo restores it too.
    const QString xmlBefore = rig.text("/Client/Instruments/X/InstrumentXml");
    QFile file(grand);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader reader(&file);
    ASSERT_TRUE(rig.node("X").fromXml(reader, grand));
    // The load changes many states, but they must be grouped: one undo has to take all of them
    // back, or the user would pass through half-loaded instruments.
    ASSERT_EQ(rig.undo.count(), 1);
    EXPECT_TRUE(rig.undo.text(0).startsWith("Load Instrument")) << rig.undo.text(0).toStdString();
    EXPECT_TRUE(rig.undo.text(0).endsWith("Grand")) << rig.undo.text(0).toStdString();
    EXPECT_NE(rig.node("X").dspObject(), nullptr);

    rig.undo.undo();
    EXPECT_EQ(description(rig, "X", notUndone), before);
    EXPECT_EQ(rig.text("/Client/Instruments/X/InstrumentXml"), xmlBefore);
    EXPECT_EQ(rig.node("X").dspObject(), nullptr) << "the type went back to none";
}

// -- Where a file is written ---------------------------------------------------------

TEST(InstrumentFile, FilesAreWrittenOnlyInsideAllowedFoldersOrWhereTheUserChose)
{
    InstrumentsRig rig;
    varnel::test::TempDir elsewhere;
    ASSERT_TRUE(QDir(rig.dir.path()).mkdir("Mine"));
    // The link lies inside the writable folder but leads out of it, so a check of the path's text
    // alone would let Linked.xml through.
    ASSERT_TRUE(QFile::link(elsewhere.path(), rig.dir.filePath("Mine/Out")));
    const QString chosen = elsewhere.filePath("Chosen.xml");
    // Approval covers this one file, not its folder: Other.xml beside it is still refused.
    rig.writable->approveFile(chosen);
    rig.instruments->createInstrumentWithId("X", "TestSynth");
    // Both unique, so no file of another run can stand in their way.
    const QString escape = rig.dir.filePath("Mine/../../" + QFileInfo(elsewhere.path()).fileName() + "/Escape.xml");
    // A relative path would be resolved against the working directory of the process, so it is
    // refused.
    const QString relative = QFileInfo(elsewhere.path()).fileName() + ".xml";
    struct Case
    {
        QString path;
        bool written;
    };
    const Case cases[] = {
        {rig.dir.filePath("Mine/Keys.xml"), true},
        {chosen, true},
        {elsewhere.filePath("Other.xml"), false},
        {escape, false},
        {rig.dir.filePath("Mine/Out/Linked.xml"), false},
        {relative, false},
        {"vfs:/Instrument/Patches/Mine.xml", false},
    };
    for (const Case& c : cases) {
        varnel::test::MessageCapture log;
        rig.setText("/Client/Instruments/X/WriteInstrumentXml", c.path);
        // The command state is emptied after a refusal as well as after a write, so the warning is
        // what tells the two apart.
        EXPECT_EQ(rig.text("/Client/Instruments/X/WriteInstrumentXml"), "") << c.path.toStdString();
        EXPECT_EQ(QFile::exists(c.path), c.written) << c.path.toStdString();
        EXPECT_EQ(log.warnings().isEmpty(), c.written) << c.path.toStdString();
    }
    // Looks at the target by its direct path as well, without relying on how the ".." parts of the
    // case's path are resolved.
    EXPECT_FALSE(QFile::exists(elsewhere.filePath("Escape.xml")));
}

// A damaged file is named as it is, whatever its name holds.
TEST(InstrumentFile, ADamagedFileIsNamedAsItIs)
{
    varnel::test::MessageCapture log;
    // The text ends inside a tag to force the error. The path passed below is used for the
    // message, so no such file has to exist. Its "%2" is what a chain of QString::arg() calls
    // would mistake for a placeholder.
    QXmlStreamReader reader(QByteArray("<instrument name=\"Keys\"><dsp type=\"TestSynth\"/><attrib"));
    InstrumentController::readXmlInfo(reader, "/songs/%2 Keys.xml");
    EXPECT_EQ(log.matching({"Instrument file /songs/%2 Keys.xml: reading stopped at line 1, column"}).size(), 1)
        << log.messages().join('\n').toStdString();
}

// Holds nothing itself; the parameter selects how the disk is made full.
class InstrumentFileOnAFullDisk : public ::testing::TestWithParam<varnel::test::FullDiskWay>
{
};

// Both ways a disk fills: a small file system of the test's own and the
// file-size limit.
TEST_P(InstrumentFileOnAFullDisk, AFailedWriteWarnsAndLeavesTheOldFileWhole)
{
    // The writable folders are compared by their resolved paths.
    varnel::test::FullDisk disk(GetParam(), 1 << 20, varnel::test::SmallFileSystem::Way::Here);
    // Not every system lets a test set up such a disk, so the test is skipped there with the
    // reason instead of failing.
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    InstrumentsRig rig;
    // Without this the write would be refused for its folder, and the failing disk would not be
    // reached.
    rig.writable->addFolder(disk.path());
    const QByteArray old = instrumentFile("Old", "TestSynth", "Pianos", "Old");
    const QString path = disk.filePath("Keys.xml");
    {
        // The inner block closes the file, so the old content is flushed to disk before the space
        // is taken away.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(old) == old.size());
    }
    rig.instruments->createInstrumentWithId("X", "TestSynth");
    // 200 entries of 19 characters make 3800 characters, far more than the 64 bytes left under the
    // file-size limit, so the write can't happen to fit.
    QStringList many;
    for (int i = 0; i < 200; ++i)
        many << "Long=attribute text";
    controllers::setEntries(rig.state("X", "Attributes"), many);
    varnel::test::MessageCapture log;
    {
        // The disk fills after a few bytes of the new file (no block of
        // its own on the small disk).
        const auto full = disk.fill(GetParam() == varnel::test::FullDiskWay::NoSpace ? 0 : 64);
        ASSERT_TRUE(full);
        rig.setText("/Client/Instruments/X/WriteInstrumentXml", path);
    }
    EXPECT_EQ(rig.text("/Client/Instruments/X/WriteInstrumentXml"), "");
    // The old bytes must survive in full, so a new version may not be written straight over the
    // existing file.
    EXPECT_EQ(readAll(path).toStdString(), old.toStdString());
    // A write the full disk refused outright has the system's word for it.
    QStringList warning{"not written", "Keys.xml"};
    if (GetParam() == varnel::test::FullDiskWay::NoSpace)
        warning << disk.reason();
    EXPECT_EQ(log.matching(warning).size(), 1) << log.messages().join('\n').toStdString();
    // Hidden files are listed too, since a leftover temporary file with a leading dot would
    // otherwise go unnoticed.
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Keys.xml"}) << "no temporary file left";
}

// The last argument names each run after its way of filling the disk. GoogleTest needs these names
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ways, InstrumentFileOnAFullDisk,
                         ::testing::Values(varnel::test::FullDiskWay::FileSizeLimit,
                                           varnel::test::FullDiskWay::NoSpace),
                         [](const auto& info) { return std::string(varnel::test::FullDisk::nameOf(info.param)); });

} // namespace instrumentFileTest
