// The Instruments node: creating, finding and releasing instrument nodes,
// writing their elements, family colours, undo and redo of a creation
// through the child list, and a session's instruments coming back.

#include "InstrumentsRig.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateSerializer.h"
#include "vexaDSPAPI/vexaDSP.h"

#include <QXmlStreamWriter>

#include <gtest/gtest.h>

namespace instrumentControllerManagerTest {

using controllerstest::instrumentFile;
using controllerstest::InstrumentsRig;

TEST(InstrumentControllerManager, CreatesByIdAndTypeAndLeavesNothingForAnUnknownType)
{
    InstrumentsRig rig;
    // Creation returns the identifier on success and an empty string when it is refused.
    EXPECT_EQ(rig.instruments->createInstrumentWithId("Limiter", "TestEffect"), "Limiter");
    ASSERT_TRUE(rig.instruments->instrumentController("Limiter"));
    EXPECT_NE(rig.node("Limiter").dspObject(), nullptr);
    EXPECT_FALSE(rig.instruments->instrumentController("limiter")) << "identifiers compare exactly";
    EXPECT_EQ(rig.instruments->createInstrumentWithId("Limiter", "TestSynth"), "") << "the name is taken";
    // The refused second creation must not have swapped the processor of the node that holds the
    // name.
    EXPECT_EQ(rig.node("Limiter").dspObject()->typeName(), "TestEffect");

    // An unknown type must leave no trace in any of the three places a node shows up: the lookup,
    // the tree and the child list.
    EXPECT_EQ(rig.instruments->createInstrumentWithId("Ghost", "NoSuchType"), "");
    EXPECT_FALSE(rig.instruments->instrumentController("Ghost"));
    EXPECT_EQ(rig.instruments->child("Ghost"), nullptr);
    EXPECT_FALSE(rig.childList("/Client/Instruments").contains("Ghost"));

    // An empty type is not an unknown one: the node is made, only without a DSP object.
    EXPECT_EQ(rig.instruments->createInstrumentWithId("Empty", ""), "Empty");
    EXPECT_EQ(rig.node("Empty").dspObject(), nullptr);

    const QString typed = rig.instruments->createInstrumentOfType("TestSynth");
    // 36 characters of a UUID with its hyphens, and the two braces.
    EXPECT_EQ(typed.size(), 38) << "a braced identifier";
    // The node's own two states come first, then the instruments in the order of their creation.
    // The refused "Ghost" is absent.
    EXPECT_EQ(rig.childList("/Client/Instruments"),
              (QStringList{"IsCloning", "FamilyColors", "Limiter", "Empty", typed}));

    rig.instruments->releaseInstrument("Limiter");
    // Releasing a name that has no node must do nothing.
    rig.instruments->releaseInstrument("Nobody");
    EXPECT_FALSE(rig.instruments->instrumentController("Limiter"));
    EXPECT_FALSE(rig.childList("/Client/Instruments").contains("Limiter"));
}

TEST(InstrumentControllerManager, ANodeFromAFileIsKeptWhateverTheFileHeld)
{
    InstrumentsRig rig;
    const QString grand = rig.dir.writeFile("Grand.xml", instrumentFile("Grand", "TestSynth", "Pianos", "Grand"));
    const QString first = rig.instruments->createInstrumentFromXml(grand);
    // The same file read twice gives two separate nodes, so the identifier doesn't come from the
    // file.
    const QString second = rig.instruments->createInstrumentFromXml(grand);
    EXPECT_NE(first, second);
    EXPECT_EQ(rig.node(second).patchName(), "Grand");

    // An empty path and a path to no file behave alike: the caller still gets a usable node with
    // the default name and type, but no DSP object.
    for (const QString& path : {QString(), rig.dir.filePath("missing.xml")}) {
        const QString id = rig.instruments->createInstrumentFromXml(path);
        ASSERT_FALSE(id.isEmpty());
        EXPECT_EQ(rig.node(id).patchName(), "New Instrument");
        EXPECT_EQ(rig.node(id).dspObject(), nullptr);
        EXPECT_EQ(rig.node(id).instrumentType(), "Instrument");
    }

    qel::refptr<InstrumentController> forChannel = rig.instruments->createInstrumentForChannel();
    // The returned node is already registered under its own name, so the caller needs no further
    // step to make it findable.
    EXPECT_EQ(rig.instruments->instrumentController(QString::fromStdString(forChannel->name())), forChannel);
    EXPECT_EQ(forChannel->dspObject(), nullptr);
}

TEST(InstrumentControllerManager, WritesTheElementsOfTheInstrumentsThatExist)
{
    InstrumentsRig rig;
    rig.instruments->createInstrumentWithId("Keys", "TestSynth");
    QString out;
    QXmlStreamWriter writer(&out);
    // When none of the names exist the result is false and the writer is left untouched, so the
    // caller gets no empty element.
    EXPECT_FALSE(rig.instruments->writeInstrumentsXml(writer, {"Nobody", "Nothing"}));
    EXPECT_TRUE(out.isEmpty());
    // One existing name is enough for true. The unknown one is skipped, not written as an empty
    // instrument.
    EXPECT_TRUE(rig.instruments->writeInstrumentsXml(writer, {"Nobody", "Keys"}));
    EXPECT_EQ(out.count("<instrument "), 1) << out.toStdString();
    EXPECT_TRUE(out.contains(R"(<dsp type="TestSynth">)")) << out.toStdString();
}

TEST(InstrumentControllerManager, AFamilyColourInUseIsHandedOutAgain)
{
    InstrumentsRig rig;
    // The name comes back in the form #rrggbb, the form the list stores as well.
    EXPECT_EQ(rig.instruments->acquireUniqueColor("gray"), "#808080");
    EXPECT_EQ(controllers::entries(rig.map->property("/Client/Instruments/FamilyColors").get()),
              (QStringList{"#808080"}));
    // The same colour again adds a second entry, so the list holds one entry per use and not one
    // per colour.
    EXPECT_EQ(rig.instruments->acquireUniqueColor("gray"), "#808080");
    EXPECT_EQ(controllers::entries(rig.map->property("/Client/Instruments/FamilyColors").get()),
              (QStringList{"#808080", "#808080"}));
    // Upper case digits come back in lower case, so equal colours are equal as text.
    EXPECT_EQ(rig.instruments->acquireUniqueColor("#3C8DDE"), "#3c8dde");
}

TEST(InstrumentControllerManager, UndoOfACreationRemovesTheNodeAndRedoBringsItBack)
{
    InstrumentsRig rig;
    // Drops any steps from building the rig, so the count below is that of the macro alone.
    rig.undo.clear();
    // The creation and the patch name written after it become one step, which is why a single undo
    // and redo covers both.
    rig.undo.beginMacro("Create Keys");
    const QString id = rig.instruments->createInstrumentOfType("TestSynth");
    rig.setText("/Client/Instruments/" + id.toStdString() + "/PatchName", "Grand");
    rig.undo.endMacro();
    ASSERT_EQ(rig.undo.count(), 1);

    rig.undo.undo();
    EXPECT_FALSE(rig.instruments->instrumentController(id));
    // The node must leave the tree as well as the lookup, otherwise the redo would meet a name
    // that is still taken.
    EXPECT_EQ(rig.instruments->child(id.toStdString()), nullptr);
    EXPECT_FALSE(rig.childList("/Client/Instruments").contains(id));

    rig.undo.redo();
    ASSERT_TRUE(rig.instruments->instrumentController(id));
    // Both ways of finding the node must lead to the same object after it was made anew.
    EXPECT_EQ(rig.instruments->child(id.toStdString()), rig.instruments->instrumentController(id).get());
    ASSERT_NE(rig.node(id).dspObject(), nullptr);
    EXPECT_EQ(rig.node(id).dspObject()->typeName(), "TestSynth");
    // The name was set after the creation, so the redo has to bring the node back first and then
    // its state.
    EXPECT_EQ(rig.node(id).patchName(), "Grand");
}

TEST(InstrumentControllerManager, AListedNameThatAlreadyHasItsNodeMakesNoSecondOne)
{
    InstrumentsRig rig;
    rig.instruments->createInstrumentWithId("Keys", "TestSynth");
    // The address is kept to show later that the node is the same object, not a new one under the
    // same name.
    InstrumentController* keys = &rig.node("Keys");
    Property* list = rig.instruments->childrenProperty();
    // Taken with "Keys" in it, so that writing it back after the list was emptied presents the
    // name as if it were new.
    const State full = list->copyState();
    // Every name arrives again, "Keys" with its node still there.
    list->assignState(ChildListTranslator::createInitialState(), false);
    list->setState(full, true);
    EXPECT_EQ(&rig.node("Keys"), keys);
    // The count would show a second node even if the lookup still returned the first.
    EXPECT_EQ(rig.instruments->instruments().size(), 1u);
    // A new node name makes its node.
    qobject_cast<ChildListTranslator*>(list->translator())->addChild("Bass", "Node");
    EXPECT_TRUE(rig.instruments->instrumentController("Bass"));
    EXPECT_EQ(rig.instruments->instruments().size(), 2u);
}

TEST(InstrumentControllerManager, ASavedSessionBringsBackItsInstrumentsAndFamilyColoursOnly)
{
    InstrumentsRig rig;
    rig.instruments->createInstrumentWithId("Keys", "TestSynth");
    rig.setText("/Client/Instruments/Keys/PatchName", "Grand");
    // An open request at the time of saving. Loading it would create an instrument nobody asked
    // for, so it must not come back.
    rig.setText("/Client/Instruments/CreateInstrumentWithPath", "request");
    rig.instruments->acquireUniqueColor("gray");
    const QString session = rig.dir.filePath("Session.xml");
    qel::refptr<StateSerializer> writer(new StateSerializer(rig.map.get()));
    ASSERT_TRUE(writer->saveFile(session, {"/Client/"}, "1.4.1.0", nullptr));

    // Another run: the same tree built from the file.
    InstrumentsRig other(false);
    {
        qel::refptr<StateDeSerializer> reader(
            new StateDeSerializer(session, other.map.get(), "1.4.1.0", QString(), QString(),
                                  StateDeSerializer::CheckVersion | StateDeSerializer::Merge));
        ASSERT_TRUE(reader->isRegistered());
        // Must be open while build() makes the tree, because the states pick up their saved values
        // as they are created.
        StateDeSerializer::LoadScope scope(reader.get());
        other.build();
    }
    // Checked after the scope has closed, so the instruments must outlast the reader.
    ASSERT_TRUE(other.instruments->instrumentController("Keys"));
    EXPECT_EQ(other.node("Keys").patchName(), "Grand");
    ASSERT_NE(other.node("Keys").dspObject(), nullptr);
    // The type comes back from the session alone; nothing in this second rig names it.
    EXPECT_EQ(other.node("Keys").dspObject()->typeName(), "TestSynth");
    EXPECT_EQ(controllers::entries(other.map->property("/Client/Instruments/FamilyColors").get()),
              (QStringList{"#808080"}));
    EXPECT_EQ(other.text("/Client/Instruments/CreateInstrumentWithPath"), "") << "requests are not saved";
}

} // namespace instrumentControllerManagerTest
