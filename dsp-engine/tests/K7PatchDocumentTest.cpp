// Whole-patch documents: a golden file read and written back byte for byte,
// parameters-only loads, parts of unknown type, nesting limits, malformed
// assignments and text that is not a patch.

#include "K7EngineTest/K7PatchRig.h"

#include "K7Engine/K7PatchDocument.h"
#include "K7Engine/K7Xml.h"

#include "K7Base/k7Debug.h"

#include <gtest/gtest.h>

#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace k7test;

namespace patch_document_test {

namespace P = K7PatchParameter;

// The ids given to setData and getData: kChunk stands for the whole document with its parts,
// kParameters for a load that leaves the parts alone.
const int kChunk = int(qvFourCC("chnk"));
const int kParameters = int(qvFourCC("para"));

// Ends every line, the last one included, with CR LF. The golden text is compared byte for byte,
// so the writer has to end its lines the same way.
std::string lines(std::initializer_list<const char*> list)
{
    std::string text;
    for (const char* line : list)
        text.append(line).append("\r\n");
    return text;
}

// Nested parts, a part of every row kind (percent, list, integer, text,
// data), values 0.25, 1.0 and 0.0, assignments of part and patch with their
// optional attributes, named slots, and the patch's non-automatable rows.
const std::string kGolden = lines({
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
    "<K7Patch Version=\"1.0\" id=\"lead\">",
    "\t<K7Part Type=\"TestGroup\" Name=\"Arp &amp; co\" Children=\"2\"/>",
    "\t<K7Part Type=\"TestPanel\" Name=\"Keys\" Mute=\"On\">",
    "\t\t<Level>0.25</Level>",
    "\t\t<Mode>High</Mode>",
    "\t\t<Octave>2</Octave>",
    "\t\t<Label>&quot;Hello&quot; &lt;world&gt; &amp; &apos;all&apos;</Label>",
    "\t\t<Blob>00FF10</Blob>",
    "\t\t<K7Assign Source=\"CC20\" Dest=\"Level\" Min=\"0.125\" Max=\"0.75\"/>",
    "\t\t<K7Assign Source=\"Keyswitch1\" Dest=\"Mode\" Mode=\"Current\" SourceValue=\"0.5\"/>",
    "\t\t<K7Assign Source=\"DrumPad3\" Mode=\"DrumPad\" SourceValue=\"0.5\"/>",
    "\t</K7Part>",
    "\t<K7Part Type=\"TestGain\" Name=\"Drive\">",
    "\t\t<Gain>1.0</Gain>",
    "\t\t<K7Assign Source=\"Edit1\" Dest=\"Mute\" Active=\"0\"/>",
    "\t\t<K7Assign Source=\"AutoLane2\" Dest=\"Gain\" Mode=\"Relative\" SourceValue=\"0.5\"/>",
    "\t</K7Part>",
    "\t<K7Part Type=\"TestGain\" Solo=\"On\" id=\"tail\">",
    "\t\t<Gain>0.0</Gain>",
    "\t</K7Part>",
    "\t<Level>0.5</Level>",
    "\t<Octave>1</Octave>",
    "\t<MasterVolume>0.5</MasterVolume>",
    "\t<MasterTranspose>0</MasterTranspose>",
    "\t<MasterFineTune>0.5</MasterFineTune>",
    "\t<AutomationChannel>-</AutomationChannel>",
    "\t<SendAllCCsToParts>0</SendAllCCsToParts>",
    "\t<KeyswitchStartNote>24</KeyswitchStartNote>",
    "\t<KeyswitchMidiEnable>1</KeyswitchMidiEnable>",
    "\t<CurrentKeyswitch>-1</CurrentKeyswitch>",
    "\t<SoloSafe>0</SoloSafe>",
    "\t<AuxEffectPatch>-</AuxEffectPatch>",
    "\t<AuxMasterSend>0.70719999</AuxMasterSend>",
    "\t<BypassAllFX>0</BypassAllFX>",
    "\t<Disabled>0</Disabled>",
    "\t<Edit1Display>Percent</Edit1Display>",
    "\t<Edit2Display>Percent</Edit2Display>",
    "\t<Edit3Display>Percent</Edit3Display>",
    "\t<Edit4Display>Percent</Edit4Display>",
    "\t<Edit5Display>Percent</Edit5Display>",
    "\t<Edit6Display>Percent</Edit6Display>",
    "\t<MuteGroup1Poly>1</MuteGroup1Poly>",
    "\t<MuteGroup2Poly>1</MuteGroup2Poly>",
    "\t<MuteGroup3Poly>1</MuteGroup3Poly>",
    "\t<MuteGroup4Poly>1</MuteGroup4Poly>",
    "\t<MuteGroup5Poly>1</MuteGroup5Poly>",
    "\t<MuteGroup6Poly>1</MuteGroup6Poly>",
    "\t<MuteGroup7Poly>1</MuteGroup7Poly>",
    "\t<MuteGroup8Poly>1</MuteGroup8Poly>",
    "\t<Mod1Data>010021040003000000000000000000000000803E0000803F0000403F000080BF0000803F00000000</Mod1Data>",
    "\t<Mod2Data>010021040003000000000000000000000000803E0000803F0000403F000080BF0000803F00000000</Mod2Data>",
    "\t<UiGroup>A</UiGroup>",
    "\t<SFFiltMode>Multiple</SFFiltMode>",
    "\t<SFCutoff>0.5</SFCutoff>",
    "\t<SFReso>0.5</SFReso>",
    "\t<SFFiltEnvDepth>0.5</SFFiltEnvDepth>",
    "\t<SFFiltAttack>0.5</SFFiltAttack>",
    "\t<SFFiltHold>0.5</SFFiltHold>",
    "\t<SFFiltDecay>0.5</SFFiltDecay>",
    "\t<SFFiltSustain>0.5</SFFiltSustain>",
    "\t<SFFiltRelease>0.5</SFFiltRelease>",
    "\t<SFAmpAttack>0.5</SFAmpAttack>",
    "\t<SFAmpHold>0.5</SFAmpHold>",
    "\t<SFAmpDecay>0.5</SFAmpDecay>",
    "\t<SFAmpSustain>0.5</SFAmpSustain>",
    "\t<SFAmpRelease>0.5</SFAmpRelease>",
    "\t<SFAmpVel>0.5</SFAmpVel>",
    "\t<K7Assign Source=\"Edit2\" Dest=\"Pan\" Mode=\"Toggle\" SourceValue=\"0.5\"/>",
    "\t<K7Assign Source=\"CC74\" Name=\"Bright\"/>",
    "\t<K7Assign Source=\"Edit3\" Name=\"Tone\"/>",
    "\t<K7Assign Source=\"Keyswitch2\" Name=\"Legato\"/>",
    "</K7Patch>",
});

// Copies the document into a string of its own, so the result does not depend on the patch's
// buffer. A null result becomes an empty string, which fails a comparison instead of crashing.
std::string written(K7Patch& patch)
{
    int length = 0;
    const void* data = patch.getData(kChunk, length);
    return data ? std::string(static_cast<const char*>(data), std::size_t(length)) : std::string();
}

// The length is passed explicitly and leaves out the terminating zero, so the reader has to keep
// to the size it is given.
bool load(K7Patch& patch, const std::string& doc, int id = kChunk)
{
    return patch.setData(id, doc.data(), int(doc.size()));
}

/// Collects the engine's debug lines while it exists.
class DebugLines
{
public:
    // The old level is saved first. Pending lines are flushed before the sink is installed, so
    // output from earlier code does not end up in this collection.
    DebugLines() : m_level(k7DebugLevel())
    {
        k7DebugFlush();
        k7SetDebugSink(&DebugLines::sink);
        k7SetDebugLevel(K7DebugPatchLoading);
    }
    // The flush comes while the sink is still in place, so late lines land in the store and not in
    // the normal output. The store is static and outlives the object, so it is emptied for the
    // next collector.
    ~DebugLines()
    {
        k7DebugFlush();
        k7SetDebugSink(nullptr);
        k7SetDebugLevel(m_level);
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
    }
    /// Lines that hold `text`, of every line printed so far.
    int count(const std::string& text)
    {
        // Flushed before the lock is taken: the sink locks the same mutex, and a line delivered on
        // this thread while it is held would deadlock.
        k7DebugFlush();
        std::lock_guard<std::mutex> lock(mutex());
        int n = 0;
        // A line counts once however often it holds the text, and the match is a plain substring.
        // Callers therefore include quotes or indentation where a shorter text would match other
        // lines too.
        for (const std::string& line : store())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    // The sink is a plain function without a context pointer, so the lines live in static storage
    // shared by all instances. Use one collector at a time: a second would share its lines and
    // clear them when it goes.
    static std::vector<std::string>& store()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    // Stores a copy of the text under the lock, since lines may be printed from another thread
    // than the one that counts them.
    static void sink(const char* line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        store().emplace_back(line);
    }

    const int m_level;
};

} // namespace patch_document_test

using namespace patch_document_test;

TEST(K7PatchDocument, AGoldenPatchReadsAndWritesBackByteForByte)
{
    PatchRig rig;
    ASSERT_TRUE(load(*rig.patch, kGolden));
    K7Patch& p = *rig.patch;
    ASSERT_EQ(p.partCount(), 4);
    // Parts are written flat, and Children tells how many of the following parts belong to a
    // group. The 2 covers Keys and Drive, so the part with id tail stands at the top level again.
    EXPECT_EQ(p.partChildren(0), 2);
    EXPECT_EQ(p.partChildren(3), 0);
    EXPECT_STREQ(p.partName(0), "Arp & co");
    EXPECT_FLOAT_EQ(p.partParameter(1, int(K7Patch::MuteCode)), 1.0f);
    EXPECT_FLOAT_EQ(p.partParameter(3, int(K7Patch::SoloCode)), 1.0f);
    EXPECT_FLOAT_EQ(p.partParameter(1, TestPanel::Level), 0.25f);
    int length = 0;
    const char* label = static_cast<const char*>(p.partModule(1)->getData(TestPanel::Label, length));
    ASSERT_NE(label, nullptr);
    // The entities are resolved on reading; the byte comparison below shows that writing escapes
    // the same characters again.
    EXPECT_STREQ(label, "\"Hello\" <world> & 'all'");
    EXPECT_FLOAT_EQ(p.getParameter(P::Level), 0.5f);
    EXPECT_STREQ(p.assignments().name(K7Source::slot(K7SourceGroup::CC, 74)), "Bright");

    EXPECT_EQ(written(p), kGolden);
    // A fresh rig is needed, because a whole load is refused by a patch that already has parts.
    PatchRig again;
    ASSERT_TRUE(load(*again.patch, written(p)));
    EXPECT_EQ(written(*again.patch), kGolden);

    // The loaded assignments drive their destinations.
    EXPECT_TRUE(rig.midi(0xB0, 20, 127));
    // Controller 20 at its highest value 127 gives the assignment's Max of 0.75, not the
    // parameter's full 1.0, so the Min and Max of the document are in effect.
    EXPECT_FLOAT_EQ(p.partParameter(1, TestPanel::Level), 0.75f);
}

// The reader needs no patch: it describes the parts with their nesting and
// the patch-level elements in document order, and the patch applies that.
TEST(K7PatchDocument, TheReaderDescribesADocumentWithoutAPatch)
{
    // The only test that makes no PatchRig, so the test part types are registered by hand.
    registerTestParts();
    const std::string text = "<K7Patch id=\"lead\" Colour=\"red\">"
                             "<K7Part Type=\"TestGroup\" Children=\"1\"/><K7Part Type=\"TestTone\"/>"
                             "<Level>0.5</Level><KnobName2>Tone</KnobName2><CCName200>none</CCName200>"
                             "<K7System><FactoryPatch>2</FactoryPatch><Debug/></K7System>"
                             "<K7Assign Source=\"CC20\" Dest=\"Level\"/></K7Patch>";
    // The text also has things that leave no trace in the description: the unknown Colour
    // attribute and a CCName with the number 200.
    const std::optional<K7PatchDescription> d = K7PatchDocument::read(text.data(), int(text.size()));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, std::optional<std::string>("lead"));
    ASSERT_EQ(d->parts.size(), 2u);
    EXPECT_EQ(d->parts[0].children, 1);
    EXPECT_EQ(d->parts[1].children, 0);
    // Counts levels of parts, not of XML elements: a group and its one child make two.
    EXPECT_EQ(d->nesting, 2);

    using Kind = K7PatchDescription::SettingKind;
    // The meaning of value depends on the kind. Of the rows below only the slot name uses it; the
    // others expect 0, even FactoryPatch, whose element holds the text 2.
    struct Expected
    {
        Kind kind;
        const char* element;
        int value;
    };
    // A slot number outside its group names nothing.
    const Expected expected[] = {
        {Kind::Parameter, "Level", 0},
        {Kind::SlotName, "KnobName2", K7Source::slot(K7SourceGroup::Edit, 1)},
        {Kind::FactoryDrums, "FactoryPatch", 0},
        {Kind::DebugLevel, "Debug", 0},
        {Kind::Assignment, "K7Assign", 0},
    };
    // Asserted before the loop, which indexes both lists with the same counter. The K7System
    // element gets no entry itself; its two children appear as settings in their document order.
    ASSERT_EQ(d->settings.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(d->settings[i].kind, expected[i].kind) << i;
        // KnobName2 in the text is slot 1 of the Edit group: documents number the knobs from 1,
        // slots from 0.
        EXPECT_STREQ(d->settings[i].element->name(), expected[i].element) << i;
        EXPECT_EQ(d->settings[i].value, expected[i].value) << i;
    }

    // Well-formed XML of the full nine characters, refused because its root is a part and not a
    // patch.
    EXPECT_FALSE(K7PatchDocument::read("<K7Part/>", 9));
    EXPECT_FALSE(K7PatchDocument::read(nullptr, 0));
}

TEST(K7PatchDocument, AFreshPartWritesItsTypeAndNameOnly)
{
    PatchRig rig;
    ASSERT_TRUE(rig.add("TestGain", -1, "Plain"));
    const std::string text = written(*rig.patch);
    // The exact text includes the self-closing tag, so a parameter still at its default must not
    // be written into the part.
    EXPECT_NE(text.find("\r\n\t<K7Part Type=\"TestGain\" Name=\"Plain\"/>\r\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("K7Assign"), std::string::npos) << "default assignments are not written";
}

TEST(K7PatchDocument, AParametersOnlyLoadKeepsThePartsAndWhereThePatchSits)
{
    PatchRig rig;
    ASSERT_TRUE(load(*rig.patch, "<K7Patch><K7Part Type=\"TestTone\"/></K7Patch>"));
    K7Patch& p = *rig.patch;
    const int kept[] = {P::Mute, P::Solo, P::Level, P::Pan, P::OutputBus, P::MidiChannel, P::MidiBus,
                        P::AutomationChannel};
    // 0.125 appears nowhere in the document loaded below, so a kept parameter cannot be mistaken
    // for one that was loaded or reset.
    for (int index : kept)
        p.setParameter(index, 0.125f);
    p.setParameter(P::FineTune, 0.9f);
    p.setParameter(P::Transpose, 0.0f);

    // The root is spelled in lower case and is accepted as well. Level and Pan are given as 0.9
    // but belong to the kept parameters, so the document must not change them.
    const std::string para = "<k7patch><K7Part Type=\"TestGain\"/><Level>0.9</Level><Pan>0.9</Pan>"
                             "<Transpose>5</Transpose><K7Assign Source=\"CC20\" Dest=\"Octave\"/></k7patch>";
    ASSERT_TRUE(load(p, para, kParameters));
    EXPECT_EQ(p.partCount(), 1) << "parts stay";
    EXPECT_STREQ(p.partTypeName(0), "TestTone");
    for (int index : kept)
        EXPECT_FLOAT_EQ(p.getParameter(index), 0.125f) << "parameter " << index;
    // FineTune was set to 0.9 and the document does not mention it: a parameter outside the kept
    // ones goes back to its default instead of staying as it was.
    EXPECT_FLOAT_EQ(p.getParameter(P::FineTune), 0.5f) << "back to its default";
    EXPECT_EQ(p.transposition(), 5);
    EXPECT_TRUE(p.assignments().hasAssignments(K7Source::slot(K7SourceGroup::CC, 20)));

    // The same document again adds no second assignment.
    ASSERT_TRUE(load(p, para, kParameters));
    // Loading the document twice must leave one assignment for controller 20; with two, a single
    // controller move would be applied twice.
    EXPECT_EQ(p.assignments().draft(K7Source::slot(K7SourceGroup::CC, 20)).size(), 1u);
}

// Each row: false, and the patch as it was (no part, no list published, the
// level where it was, no module left alive).
TEST(K7PatchDocument, TextThatIsNotAUsablePatchChangesNothing)
{
    std::string deepElements = "<K7Patch>";
    // Ten thousand start tags and no end tag: the reader has to come back with a refusal whatever
    // the depth.
    for (int i = 0; i < 10000; ++i)
        deepElements += "<a>";
    std::string deepParts = "<K7Patch>";
    // The XML itself stays flat here. Each group claims far more children than follow, so each
    // lies inside all the groups before it, and the nesting ends up two levels over the limit.
    for (int i = 0; i < K7Patch::MaxNesting + 2; ++i)
        deepParts += "<K7Part Type=\"TestGroup\" Children=\"99999\"/>";
    // A valid Level after the parts shows that a refused document is not applied in part.
    deepParts += "<Level>0.1</Level></K7Patch>";
    struct Row
    {
        const char* what;
        std::string text;
        int id;
    };
    const Row rows[] = {
        {"not XML", "K7Patch Level=0.1", kChunk},
        {"not XML, parameters only", "Level 0.1", kParameters},
        {"empty", "", kChunk},
        {"a part document", "<K7Part Type=\"TestGain\"><Level>0.1</Level></K7Part>", kChunk},
        {"a part document, parameters only", "<K7Part><Level>0.1</Level></K7Part>", kParameters},
        {"elements nested 10000 deep", deepElements, kChunk},
        {"parts nested deeper than the limit", deepParts, kChunk},
    };
    // Taken before any rig exists, so parts created during a refused load and not destroyed again
    // would show as a higher count.
    const int live = liveParts();
    for (const Row& row : rows) {
        // Each row gets a new rig, so what one document leaves behind cannot hide a failure in the
        // next.
        PatchRig rig;
        const float level = rig.patch->getParameter(P::Level);
        EXPECT_FALSE(load(*rig.patch, row.text, row.id)) << row.what;
        EXPECT_EQ(rig.patch->partCount(), 0) << row.what;
        // No list may be left waiting for adoption, so the refused load has not published
        // anything.
        EXPECT_TRUE(rig.patch->listAdopted()) << row.what;
        EXPECT_FLOAT_EQ(rig.patch->getParameter(P::Level), level) << row.what;
        EXPECT_EQ(liveParts(), live) << row.what;
    }
    EXPECT_FALSE(PatchRig().patch->setData(kChunk, nullptr, 0));

    // A whole load is for an empty patch: one with parts refuses it, and says so.
    DebugLines log;
    PatchRig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    EXPECT_FALSE(load(*rig.patch, "<K7Patch><K7Part Type=\"TestGain\"/><Level>0.1</Level></K7Patch>"));
    EXPECT_EQ(rig.patch->partCount(), 1);
    // The refusal covers the whole document: its Level is not applied either, although it does not
    // depend on the parts.
    EXPECT_NE(rig.patch->getParameter(P::Level), 0.1f);
    EXPECT_EQ(log.count("K7Patch::setState should not be called if parts already exist!"), 1);
}

// A part that cannot be created leaves its place; the enclosing parts lose
// it from their spans, and the parts after it stay where they were.
TEST(K7PatchDocument, APartOfUnknownTypeShiftsNoOtherPart)
{
    // Collecting starts before the rig is made and ends after it is gone, so messages from the
    // whole life of the patch are included.
    DebugLines log;
    PatchRig rig;
    // outer spans the next four parts and inner the one after it, which is "lost too". With both
    // unknown parts gone, outer goes from 4 to 2 and inner from 1 to 0. Without the correction
    // inner would take in nested, and outer would take in top.
    ASSERT_TRUE(load(*rig.patch, "<K7Patch>"
                                 "<K7Part Type=\"TestGroup\" Name=\"outer\" Children=\"4\"/>"
                                 "<K7Part Type=\"NoSuchModule\" Name=\"lost\"/>"
                                 "<K7Part Type=\"TestGroup\" Name=\"inner\" Children=\"1\"/>"
                                 "<K7Part Type=\"NoSuchModule\" Name=\"lost too\"/>"
                                 "<K7Part Type=\"TestTone\" Name=\"nested\"/>"
                                 "<K7Part Type=\"TestTone\" Name=\"top\"/>"
                                 "</K7Patch>"));
    K7Patch& p = *rig.patch;
    ASSERT_EQ(p.partCount(), 4);
    const char* names[] = {"outer", "inner", "nested", "top"};
    const int children[] = {2, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(p.partName(i), names[i]);
        EXPECT_EQ(p.partChildren(i), children[i]) << names[i];
    }
    // The closing quote belongs to the search text: without it, the line for "lost too" would
    // match as well.
    EXPECT_EQ(log.count("  failed to create NoSuchModule \"lost\""), 1);
    EXPECT_EQ(log.count("  failed to create NoSuchModule \"lost too\""), 1);

    // The top-level tone plays by itself, the nested one through the group.
    rig.render();
    EXPECT_EQ(rig.part(3)->blocks(), 1);
    // Exactly one block: nested is rendered by outer and must not be played a second time as if it
    // stood at the top level.
    EXPECT_EQ(rig.part(2)->blocks(), 1);
    EXPECT_EQ(rig.part(0)->blocks(), 1);
}

TEST(K7PatchDocument, MalformedAssignmentsAreLoggedAndLeftOut)
{
    DebugLines log;
    PatchRig rig;
    // Faulty assignments stand before two good ones, so the load has to go on after each failure.
    // They cover numbers outside their group, an unknown source name, an unknown parameter, and a
    // missing Source or Dest.
    ASSERT_TRUE(load(*rig.patch, "<K7Patch><K7Part Type=\"TestGain\">"
                                 "<Gain>1e39</Gain>"
                                 "<K7Assign Source=\"CC132\" Dest=\"Gain\"/>"
                                 "<K7Assign Source=\"Edit0\" Dest=\"Gain\"/>"
                                 "<K7Assign Source=\"Edit7\" Dest=\"Gain\"/>"
                                 "<K7Assign Source=\"Knob1\" Dest=\"Gain\"/>"
                                 "<K7Assign Source=\"CC21\" Dest=\"NoSuchParameter\"/>"
                                 "<K7Assign Dest=\"Gain\"/>"
                                 "<K7Assign Source=\"CC22\"/>"
                                 "<K7Assign Source=\"CC20\" Dest=\"Gain\"/>"
                                 "<K7Assign Source=\"Edit1\" Dest=\"Gain\"/>"
                                 "</K7Part>"
                                 "<Level>1e39</Level>"
                                 "<K7Assign Source=\"CC23\" Dest=\"Gain\"/>"
                                 "</K7Patch>"));
    K7Patch& p = *rig.patch;
    // Seven of the failures belong to the part and one, CC23, to the patch. The load as a whole
    // still succeeds.
    EXPECT_EQ(log.count(" - failed!"), 8);
    EXPECT_EQ(log.count("  Assign CC132 to Gain - failed!"), 1) << "part-level lines are indented";
    // Gain is a parameter of the part, and a patch-level assignment looks for its destination in
    // the patch only. The prefix is part of the search text to tell this line from the deeper
    // indented ones of the part.
    EXPECT_EQ(log.count("[K7]   Assign CC23 to Gain - failed!"), 1) << "the patch has no Gain";
    EXPECT_EQ(log.count("  Assign CC20 to Gain"), 1);
    const K7Assignments& a = p.assignments();
    // A failed assignment must leave its slot empty, with no half-made entry behind.
    EXPECT_FALSE(a.hasAssignments(K7Source::slot(K7SourceGroup::CC, 21)));
    EXPECT_FALSE(a.hasAssignments(K7Source::slot(K7SourceGroup::CC, 22)));
    EXPECT_FALSE(a.hasAssignments(K7Source::slot(K7SourceGroup::CC, 23)));
    EXPECT_TRUE(a.hasAssignments(K7Source::slot(K7SourceGroup::Edit, 0))) << "Edit1 is the first knob";

    // A number beyond the float range is no number: the defaults stay, and
    // nothing infinite is written.
    EXPECT_FLOAT_EQ(p.partParameter(0, 0), 0.25f);
    EXPECT_NEAR(p.getParameter(P::Level), 0.7072f, 1e-6f);
    EXPECT_EQ(written(p).find("inf"), std::string::npos);

    rig.render();
    EXPECT_TRUE(rig.midi(0xB0, 20, 127));
    // This assignment has no Min or Max, so 127 reaches the full 1.0, unlike in the golden patch,
    // where Max stops it at 0.75.
    EXPECT_FLOAT_EQ(p.partParameter(0, 0), 1.0f);
}
