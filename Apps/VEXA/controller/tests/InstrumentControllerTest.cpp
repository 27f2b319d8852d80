// The instrument node: its DSP object made from DSPType and announced through
// AudioProcessor, content and patch handed on in order, and its instrument
// file loaded once per path.

#include "InstrumentsRig.h"

#include "dsp/AudioEventProcessor.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "TestSupport/MessageCapture.h"
#include "vexaDSPAPI/vexaDSP.h"

#include <QUrl>

#include <functional>
#include <vector>
#include <QtPlugin>

#include <gtest/gtest.h>

Q_IMPORT_PLUGIN(TestInstruments)

namespace instrumentControllerTest {

using controllerstest::dspCalls;
using controllerstest::InstrumentsRig;

/// Counts the changes a property announces.
class Announcements : public Property::Observer
{
public:
    explicit Announcements(Property* property) : m_property(property) { property->addObserver(this, false); }
    ~Announcements() override { m_property->removeObserver(this); }
    void stateChanged(Property*) override { ++count; }
    int count = 0;

private:
    qel::refptr<Property> m_property;
};

TEST(InstrumentController, DSPTypeMakesTheChildDSPAndAnnouncesEachNewProcessor)
{
    InstrumentsRig rig;
    ASSERT_EQ(rig.instruments->createInstrumentWithId("Keys", ""), "Keys");
    InstrumentController& keys = rig.node("Keys");
    Announcements processors(rig.state("Keys", "AudioProcessor"));
    EXPECT_EQ(keys.dsp(), nullptr);

    keys.setDSPType("TestSynth");
    vexaDSP* synth = keys.dspObject();
    ASSERT_NE(synth, nullptr);
    EXPECT_EQ(keys.child("DSP"), synth);
    EXPECT_EQ(synth->path(), "/Client/Instruments/Keys/DSP");
    EXPECT_EQ(synth->typeName(), "TestSynth");
    ASSERT_NE(keys.dsp(), nullptr);
    EXPECT_EQ(keys.dsp()->getDSP(), synth);
    EXPECT_EQ(processors.count, 1);
    // Every state the DSP lists is undoable.
    EXPECT_TRUE(rig.undo.isPropertyRegistered("/Client/Instruments/Keys/DSP/Patch"));

    keys.setDSPType("TestSynth");
    EXPECT_EQ(keys.dspObject(), synth) << "the same type again changes nothing";
    EXPECT_EQ(processors.count, 1);

    keys.setDSPType("TestEffect");
    ASSERT_NE(keys.dspObject(), nullptr);
    EXPECT_EQ(keys.dspObject()->typeName(), "TestEffect");
    EXPECT_EQ(processors.count, 2);
    EXPECT_TRUE(rig.undo.isPropertyRegistered("/Client/Instruments/Keys/DSP/Level"));

    keys.setDSPType("");
    EXPECT_EQ(keys.child("DSP"), nullptr);
    EXPECT_EQ(keys.dsp(), nullptr);
    EXPECT_FALSE(rig.childList("/Client/Instruments/Keys").contains("DSP"));
    EXPECT_EQ(processors.count, 2) << "no processor, nothing announced";
}

TEST(InstrumentController, ATypeWithoutCreatorLeavesNoDSPAndIsTriedAgainWhenWrittenAgain)
{
    InstrumentsRig rig;
    rig.instruments->createInstrumentWithId("Keys", "");
    InstrumentController& keys = rig.node("Keys");
    Announcements processors(rig.state("Keys", "AudioProcessor"));
    varnel::test::MessageCapture log;
    keys.setDSPType("NoSuchSynth");
    EXPECT_EQ(keys.child("DSP"), nullptr);
    EXPECT_EQ(keys.dsp(), nullptr);
    EXPECT_FALSE(rig.childList("/Client/Instruments/Keys").contains("DSP"));
    EXPECT_EQ(processors.count, 0);
    keys.setDSPType("NoSuchSynth");
    EXPECT_EQ(log.matching({"no creator", "NoSuchSynth"}).size(), 2) << log.messages().join('\n').toStdString();
}

TEST(InstrumentController, ContentThenPatchReachTheDSPOnceAllThreeSourcesWereSeen)
{
    InstrumentsRig rig;
    rig.instruments->createInstrumentWithId("Keys", "");
    InstrumentController& keys = rig.node("Keys");
    // Without a DSP object nothing is handed anywhere.
    keys.setContentPath("Pianos");
    keys.setPatchName("Grand");
    EXPECT_TRUE(dspCalls().isEmpty());
    // The new DSP object gets the location, then the patch.
    keys.setDSPType("TestSynth");
    EXPECT_EQ(dspCalls(), (QStringList{"content Pianos", "patch Grand"}));

    // Any of the three again hands both on, location first, once each.
    struct Case
    {
        const char* what;
        std::function<void()> change;
        QStringList calls;
    };
    const Case cases[] = {
        {"patch", [&] { keys.setPatchName("Upright"); }, {"content Pianos", "patch Upright"}},
        {"content", [&] { keys.setContentPath("Organs"); }, {"content Organs", "patch Upright"}},
        {"type", [&] { keys.setDSPType("TestEffect"); keys.setDSPType("TestSynth"); },
         {"content Organs", "patch Upright"}},
        {"announced again", [&] { keys.notifyStates(true); }, {}},
    };
    for (const Case& c : cases) {
        dspCalls().clear();
        c.change();
        EXPECT_EQ(dspCalls(), c.calls) << c.what;
    }
}

TEST(InstrumentController, ANodeRestoredFromASessionMakesItsDSPAndHandsContentAndPatchOn)
{
    InstrumentsRig rig;
    // The listed values a session file brings, in place before the node.
    std::vector<qel::refptr<Property>> restored;
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"DSPType", "TestSynth"},
                                      {"ContentPath", "Pianos"},
                                      {"PatchName", "Grand"}})
        restored.push_back(rig.map->createProperty(std::string("/Client/Instruments/Keys/") + name,
                                                   StringTranslator::createInitialState(value, false), true));
    rig.instruments->createInstrumentWithId("Keys", "");
    InstrumentController& keys = rig.node("Keys");
    ASSERT_NE(keys.dspObject(), nullptr);
    EXPECT_EQ(keys.dspObject()->typeName(), "TestSynth");
    // Once each, although the new node also announced its states to all.
    EXPECT_EQ(dspCalls(), (QStringList{"content Pianos", "patch Grand"}));
}

TEST(InstrumentController, AnInstrumentFileIsLoadedOncePerPathAndFileUrlsNameLocalFiles)
{
    InstrumentsRig rig;
    const QString grand = rig.dir.writeFile("Grand.xml", controllerstest::instrumentFile("Grand", "TestSynth",
                                                                                           "Pianos", "Grand"));
    const QString organ = rig.dir.writeFile("Organ.xml", controllerstest::instrumentFile("Organ", "TestSynth",
                                                                                           "Organs", "B3"));
    rig.instruments->createInstrumentWithId("Keys", "");
    InstrumentController& keys = rig.node("Keys");
    Property* xml = rig.state("Keys", "InstrumentXml");
    auto loads = [&] { return dspCalls().filter("patch").size(); };

    EXPECT_TRUE(keys.loadInstrumentXml(grand));
    EXPECT_EQ(loads(), 1);
    EXPECT_EQ(keys.displayName(), "Grand");
    keys.loadInstrumentXml(grand);
    EXPECT_EQ(loads(), 1) << "the same path again loads nothing";
    keys.loadInstrumentXml(organ);
    keys.loadInstrumentXml(grand);
    EXPECT_EQ(loads(), 3) << "a path again after another loads again";

    // A file URL names the local file, which becomes the node's file.
    keys.loadInstrumentXml(QUrl::fromLocalFile(organ).toString());
    EXPECT_EQ(loads(), 4);
    EXPECT_EQ(keys.patchName(), "B3");
    EXPECT_EQ(controllers::text(xml), organ);

    // Emptied, the file leaves the patch empty and the DSP object as it is.
    vexaDSP* dsp = keys.dspObject();
    EXPECT_FALSE(keys.loadInstrumentXml(""));
    EXPECT_EQ(keys.patchName(), "");
    EXPECT_EQ(keys.dspObject(), dsp);

    // A file that is not there loads nothing and is refused once, naming
    // the instrument and the file (a song's open tells it in the window).
    dspCalls().clear();
    varnel::test::MessageCapture log;
    EXPECT_TRUE(keys.loadInstrumentXml(rig.dir.filePath("missing.xml")));
    EXPECT_TRUE(dspCalls().isEmpty());
    EXPECT_EQ(log.matching({"Instrument \"Organ\": the instrument file", "missing.xml", "is not read"}).size(), 1)
        << log.warnings().join('\n').toStdString();
    EXPECT_EQ(log.warnings().size(), 1) << log.warnings().join('\n').toStdString();
}

} // namespace instrumentControllerTest
