// The processor settings per instrument patch: which key the mapper picks
// as the edited instrument, its patch, the browser and the preview change,
// and the order in which a stored set is applied.

#include "ProcessorRig.h"

#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

using namespace processortest;

namespace {

// Drives the processor control through session properties and reads back the mapper's current key,
// the Latch and On switches and the selected processor. The fixture first makes the clip,
// instrument, preview and browser properties, then the control; each test gets a fresh set.
// Selecting a clip leads from EditClip to its InstrumentId and on to that instrument's PatchName,
// and the two names joined by a hyphen form the key. Tests then write these properties one at a
// time, so their order matters: loadPatch() sets the browser's file before the patch name, because
// the patch change is where settings are stored, carried over or restored.
class MapperTest : public ::testing::Test
{
protected:
    MapperTest()
    {
        // Made before makeControl(), so the control is built on a map that already holds them, all
        // with empty text.
        for (const char* path : {"/Client/Arranger/EditClip", "/Client/Arranger/Clips/clip1/InstrumentId",
                                 "/Client/Instruments/inst1/PatchName", "/Client/Instruments/inst1/InstrumentXml",
                                 "/Client/Instruments/Preview/InstrumentXml", "/Client/Instruments/Preview/PatchName",
                                 "/Client/GUI/Browser/SelectedPatch", "/Client/Instruments/CreateInstrumentWithPath"})
            rig.make(path, StringTranslator::createInitialState("", false));
        rig.make("/Client/Instruments/InstrumentIsCreatedFromPreview",
                 TwoStateTranslator::createInitialState(false, false, "No", "Yes"));
        // key() goes through rig.control, so it can be used only after this call.
        rig.makeControl();
    }
    void set(const char* path, const QString& value) { controllers::setText(rig.state(path), value); }
    bool latch() { return controllers::isOn(rig.state("/Client/MIDIProcessor/Latch")); }
    void setLatch(bool on) { controllers::setOn(rig.state("/Client/MIDIProcessor/Latch"), on); }
    bool on() { return controllers::isOn(rig.state("/Client/MIDIProcessor/On")); }
    QString key() { return QString::fromStdString(rig.control->mapper()->currentName()); }
    /// The clip of inst1 with `patch`, as loaded from `file` in the browser
    /// ("" for none).
    void loadPatch(const QString& patch, const QString& file)
    {
        set("/Client/GUI/Browser/SelectedPatch", file);
        set("/Client/Instruments/inst1/PatchName", patch);
    }

    ProcessorRig rig;
    // Constructed before the constructor body runs, so it exists when makeControl() is called, and
    // destroyed before rig because members go in reverse order.
    ScriptedModules scripted;
};

} // namespace

TEST_F(MapperTest, EachPatchKeepsItsOwnSettings)
{
    set("/Client/Instruments/inst1/PatchName", "Warm");
    set("/Client/Arranger/Clips/clip1/InstrumentId", "inst1");
    set("/Client/Arranger/EditClip", "clip1");
    // The id inst1 and the patch Warm give the key; the clip's own name has no part in it.
    EXPECT_EQ(key(), "inst1-Warm");
    setLatch(true);
    // With no browser file and the processor off, Latch must not come along to Bright.
    loadPatch("Bright", "");
    EXPECT_EQ(key(), "inst1-Bright");
    EXPECT_FALSE(latch()) << "a patch never seen starts from the defaults";
    loadPatch("Warm", "");
    // Latch was on when Warm was left, so this value comes from the set stored under inst1-Warm.
    EXPECT_TRUE(latch());
    // Another clip of the same instrument and patch: same key, nothing moves.
    rig.make("/Client/Arranger/Clips/clip2/InstrumentId", StringTranslator::createInitialState("inst1", false));
    set("/Client/Arranger/EditClip", "clip2");
    EXPECT_EQ(key(), "inst1-Warm");
    EXPECT_TRUE(latch());
}

TEST_F(MapperTest, TheBrowsersFolderDecidesBetweenCarryingOverAndRestoring)
{
    set("/Client/Arranger/Clips/clip1/InstrumentId", "inst1");
    set("/Client/Arranger/EditClip", "clip1");
    loadPatch("A1", "/lib/Keys/A1.xml");
    // Carrying over needs the processor on as well as a matching folder.
    controllers::setOn(rig.state("/Client/MIDIProcessor/On"), true);
    setLatch(true);
    // Same folder, processor on: the settings come along.
    loadPatch("A2", "/lib/Keys/A2.xml");
    EXPECT_EQ(key(), "inst1-A2");
    EXPECT_TRUE(latch());
    // Another folder: the new patch's own (here default) settings, still on.
    loadPatch("B1", "/lib/Pads/B1.xml");
    // Latch was on under A2; moving from /lib/Keys to /lib/Pads drops it, while On survives the
    // change.
    EXPECT_FALSE(latch());
    EXPECT_TRUE(on());
}

TEST_F(MapperTest, AnUndoRestoresThePatchsOwnSettings)
{
    set("/Client/Arranger/Clips/clip1/InstrumentId", "inst1");
    set("/Client/Arranger/EditClip", "clip1");
    loadPatch("A1", "/lib/Keys/A1.xml");
    controllers::setOn(rig.state("/Client/MIDIProcessor/On"), true);
    loadPatch("A2", "/lib/Keys/A2.xml");
    // Only A2 has Latch on; A1 was left with it off, which lets the last check tell restoring from
    // copying.
    setLatch(true);
    // Both patches share a folder and the processor is on, so without the acting undo this change
    // would carry Latch into A1.
    rig.undo.setActing(true);
    set("/Client/Instruments/inst1/PatchName", "A1");
    rig.undo.setActing(false);
    EXPECT_EQ(key(), "inst1-A1");
    EXPECT_FALSE(latch()) << "restored, not copied";
}

TEST_F(MapperTest, APreviewFromAnotherFolderStartsFromTheDefaults)
{
    set("/Client/Arranger/Clips/clip1/InstrumentId", "inst1");
    set("/Client/Instruments/inst1/InstrumentXml", "/lib/Keys/A1.xml");
    set("/Client/Arranger/EditClip", "clip1");
    loadPatch("A1", "/lib/Keys/A1.xml");
    controllers::setOn(rig.state("/Client/MIDIProcessor/On"), true);
    setLatch(true);
    set("/Client/Instruments/Preview/PatchName", "P");
    set("/Client/Instruments/Preview/InstrumentXml", "/lib/Keys/P.xml");
    // A preview with a non-empty InstrumentXml takes the place of the edited clip's instrument in
    // the key, though EditClip has not changed.
    EXPECT_EQ(key(), "Preview-P");
    EXPECT_TRUE(latch()) << "same folder, on: carried over";
    set("/Client/Instruments/Preview/InstrumentXml", "");
    // Emptying the preview's file hands the key back to the edited clip's instrument.
    EXPECT_EQ(key(), "inst1-A1");
    set("/Client/Instruments/Preview/InstrumentXml", "/lib/Pads/P.xml");
    EXPECT_EQ(key(), "Preview-P");
    // Preview-P was left with Latch on, so off here shows that the stored set was passed over for
    // the defaults.
    EXPECT_FALSE(latch()) << "its earlier settings are not reused";
    EXPECT_TRUE(on());
}

TEST_F(MapperTest, ANewDrumInstrumentStartsWithThePhrasePlayer)
{
    // Starts on another processor, so the index checked at the end has to come from the switch to
    // the drum instrument.
    rig.selectProcessor("Arp");
    rig.make("/Client/Instruments/drums/Attributes", StringListTranslator::createInitialState(0, 0, {"Drum=TRUE"}));
    rig.make("/Client/Instruments/drums/PatchName", StringTranslator::createInitialState("Kit", false));
    set("/Client/Arranger/Clips/clip1/InstrumentId", "drums");
    set("/Client/Arranger/EditClip", "clip1");
    EXPECT_EQ(key(), "drums-Kit");
    EXPECT_EQ(controllers::listIndex(rig.state("/Client/MIDIProcessor/Processor")), 1);
}

TEST_F(MapperTest, ARestoreSwitchesTheProcessorFirstThenCategoryAndPatternThenTheRest)
{
    // The states themselves stay empty, since only the order of the properties is tested.
    StateMapper::UnpackedStates states;
    for (const char* path : {"/Client/MIDIProcessor/Latch", "/Client/MIDIProcessor/Chord/Voicing",
                             "/Client/MIDIProcessor/Chord/Patterns", "/Client/MIDIProcessor/Processor",
                             "/Client/MIDIProcessor/Chord/Category", "/Client/MIDIProcessor/On"})
        states.emplace_back(rig.state(path), State());
    // Reorders the vector in place, which is why the same vector is read back below.
    rig.control->mapper()->statesUnpacked(states);
    std::vector<std::string> order;
    for (const auto& entry : states)
        order.push_back(entry.first->path().str());
    // Three ranks: Processor, then Patterns and Category, then the rest. Within a rank the given
    // order stays: Patterns came before Category in the input, and Latch, Voicing and On keep
    // their sequence.
    EXPECT_EQ(order, (std::vector<std::string>{"/Client/MIDIProcessor/Processor", "/Client/MIDIProcessor/Chord/Patterns",
                                                "/Client/MIDIProcessor/Chord/Category", "/Client/MIDIProcessor/Latch",
                                                "/Client/MIDIProcessor/Chord/Voicing", "/Client/MIDIProcessor/On"}));
}

TEST_F(MapperTest, ASessionResetDropsEverySet)
{
    set("/Client/Arranger/Clips/clip1/InstrumentId", "inst1");
    set("/Client/Arranger/EditClip", "clip1");
    loadPatch("A1", "");
    // Leaving A1 is what stores its set, so the mapping checked next exists only after this second
    // patch.
    loadPatch("A2", "");
    InstrumentStateMapper& mapper = *rig.control->mapper();
    EXPECT_TRUE(mapper.hasMapping("inst1-A1"));
    mapper.clear();
    EXPECT_FALSE(mapper.hasMapping("inst1-A1"));
    EXPECT_EQ(mapper.currentName(), "");
    // A stored set also lives in the state map as a property named after its key, and it has to go
    // with the mapping.
    EXPECT_FALSE(rig.map->hasProperty("/Client/MIDIProcessor/mapper/state_inst1-A1"));
}
