// Controller assignments: the modes, the default controllers, keyswitches,
// drum pads, automation lanes, smart knobs, Relative offsets, the bend and
// pressure slots, and what happens to a part's assignments when the part is
// replaced, removed or given a new state.

#include "K7EngineTest/K7PatchRig.h"
#include "K7EngineTest/K7PausePoints.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using namespace k7test;

namespace assignment_test {

namespace P = K7PatchParameter;

// The default keyswitch start note: keyswitch 1 is note 24.
constexpr int kKeyswitch1 = 24;

// Wraps the body in the root element and hands it over as a saved state. Callers assert the
// result, since everything after it depends on the loaded parts.
bool load(PatchRig& rig, const std::string& body)
{
    const std::string doc = "<K7Patch>" + body + "</K7Patch>";
    return rig.patch->setData(int(qvFourCC("chnk")), doc.data(), int(doc.size()));
}

// Reads what the part's module really has, Relative offsets included. The patch's own
// partParameter gives the base value without them.
float moduleValue(PatchRig& rig, int part, int parameter = 0)
{
    return rig.patch->partModule(part)->getParameter(parameter);
}

// Expects 32 words, one per keyswitch, and answers null for any other length. In a word, 1 stands
// for assigned and 3 for assigned and on. The tests call it again after each change instead of
// trusting an earlier pointer.
const int32_t* keyswitchStates(PatchRig& rig)
{
    int length = 0;
    const void* data = rig.patch->getData(K7Patch::KeyswitchStates, length);
    return length == 32 * 4 ? static_cast<const int32_t*>(data) : nullptr;
}

} // namespace assignment_test

using namespace assignment_test;

// One row per mode: keyswitch 1 drives a gain part's Gain (default 0.25)
// through an assignment with min 0.2 and max 0.8. A press with velocity v
// drives (v - 1) / 126, a release -1/126; each step gives the gain the module
// then has (a Relative assignment adds 2 (min + (max - min) x) - 1 to the base).
TEST(K7Assignment, EveryModeMapsTheSourceOntoItsDestination)
{
    // 0 is free to stand for a release, because a MIDI note-on with velocity 0 is itself a
    // note-off.
    constexpr int kRelease = 0;
    const float releaseX = -1.0f / 126.0f;
    struct Step
    {
        int velocity; // kRelease for a note-off
        float gain;
    };
    struct Row
    {
        const char* mode; // the Mode attribute, or an attribute list
        std::vector<Step> steps;
    };
    // Velocity 64 gives x = 63 / 126 = 0.5, so the plain mapping is 0.2 + 0.6 x 0.5 = 0.5.
    // Relative then adds 2 x 0.5 - 1 = 0 to the base 0.25; at 127 it adds 0.6 and reaches 0.85,
    // and at 1 it takes off 0.6 and stops at 0. Switch compares x with the middle, so velocity 32,
    // about 0.25, gives the minimum. Toggle changes on presses only, which is why its release
    // repeats 0.8.
    const Row rows[] = {
        {"", {{64, 0.5f}, {kRelease, 0.2f + 0.6f * releaseX}}},
        {"Mode=\"Switch\"", {{64, 0.8f}, {32, 0.2f}, {127, 0.8f}, {kRelease, 0.2f}}},
        {"Mode=\"Relative\"", {{64, 0.25f}, {127, 0.85f}, {1, 0.0f}, {kRelease, 0.0f}}},
        {"Mode=\"Proportional\"", {{64, 0.5f}, {kRelease, 0.0f}}},
        {"Mode=\"Current\"", {{64, 0.8f}, {kRelease, 0.8f}}},
        {"Mode=\"Trigger\"", {{64, 0.8f}, {kRelease, 0.8f}}},
        {"Mode=\"Toggle\"", {{64, 0.8f}, {kRelease, 0.8f}, {64, 0.2f}, {127, 0.8f}}},
        {"Mode=\"Held\"", {{64, 0.8f}, {kRelease, 0.2f}}},
        {"Mode=\"Velocity\"", {{64, 0.5f}, {127, 0.8f}, {kRelease, 0.8f}}},
        {"Mode=\"Glide\"", {{64, 0.5f}}},
        {"Mode=\"DrumPad\"", {{64, 0.5f}}},
        {"Active=\"0\"", {{64, 0.25f}, {kRelease, 0.25f}}},
    };
    for (const Row& row : rows) {
        // A fresh patch per row, so that no toggle, held key or offset carries over into the next
        // mode.
        PatchRig rig;
        ASSERT_TRUE(load(rig, std::string("<K7Part Type=\"TestGain\"><K7Assign Source=\"Keyswitch1\" Dest=\"Gain\" "
                                          "Min=\"0.2\" Max=\"0.8\" ")
                                  + row.mode + "/></K7Part>"));
        int step = 0;
        for (const Step& s : row.steps) {
            if (s.velocity == kRelease)
                EXPECT_TRUE(rig.midi(0x80, kKeyswitch1, 0));
            else
                EXPECT_TRUE(rig.midi(0x90, kKeyswitch1, uint8_t(s.velocity)));
            EXPECT_NEAR(moduleValue(rig, 0), std::max(0.0f, s.gain), 1e-6f) << row.mode << " step " << step;
            ++step;
        }
    }
}

TEST(K7Assignment, TheDefaultControllersWorkWithoutAFileAndALoadedOneReplacesThem)
{
    PatchRig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    rig.render();
    EXPECT_TRUE(rig.midi(0xB0, 7, 127));
    EXPECT_FLOAT_EQ(rig.patch->getParameter(P::Level), 1.0f) << "CC 7 is the level";
    EXPECT_TRUE(rig.midi(0xB0, 10, 0));
    EXPECT_FLOAT_EQ(rig.patch->getParameter(P::Pan), 0.0f) << "CC 10 is the pan";
    EXPECT_TRUE(rig.midi(0xB0, 65, 127));
    EXPECT_FLOAT_EQ(rig.patch->getParameter(P::GlideMode), 1.0f) << "CC 65 from half: glide \"On\"";
    EXPECT_TRUE(rig.midi(0xB0, 65, 0));
    // "Off" lies at a third of the range and not at 0, so a controller value of 0 must not simply
    // be copied into the parameter.
    EXPECT_NEAR(rig.patch->getParameter(P::GlideMode), 1.0f / 3.0f, 1e-6f) << "below half: \"Off\"";
    EXPECT_TRUE(rig.midi(0xB0, 91, 127));
    EXPECT_FLOAT_EQ(rig.patch->getParameter(P::Edit1), 1.0f) << "CC 91 is smart knob 1";
    EXPECT_EQ(rig.part(0)->count(0xB0), 0) << "assigned controllers stay with the patch";

    // Also to the parts when asked.
    rig.patch->setParameter(P::SendAllCCsToParts, 1.0f);
    EXPECT_TRUE(rig.midi(0xB0, 7, 64));
    EXPECT_EQ(rig.part(0)->count(0xB0), 1);

    PatchRig loaded;
    ASSERT_TRUE(load(loaded, "<K7Part Type=\"TestGain\"><K7Assign Source=\"CC7\" Dest=\"Gain\"/></K7Part>"));
    // The level is read before the controller moves, so the check below holds whatever its default
    // is.
    const float level = loaded.patch->getParameter(P::Level);
    EXPECT_TRUE(loaded.midi(0xB0, 7, 127));
    EXPECT_FLOAT_EQ(moduleValue(loaded, 0), 1.0f);
    EXPECT_FLOAT_EQ(loaded.patch->getParameter(P::Level), level) << "the loaded assignment replaced the default";
    // Replacing goes by source slot: CC 7 lost its default to the file, CC 10 was not mentioned
    // and still moves the pan.
    EXPECT_TRUE(loaded.midi(0xB0, 10, 127));
    EXPECT_FLOAT_EQ(loaded.patch->getParameter(P::Pan), 1.0f) << "the other defaults stay";
}

TEST(K7Assignment, KeyswitchesTakeTheirNotesAndSelectTheCurrentOne)
{
    // Keyswitch 1 has an assignment and keyswitch 2 only a name, which makes three kinds of key
    // together with the untouched keyswitch 3.
    PatchRig rig;
    ASSERT_TRUE(load(rig, "<K7Part Type=\"TestPanel\"><K7Assign Source=\"Keyswitch1\" Dest=\"Level\" Min=\"0.1\" "
                          "Max=\"0.9\" Mode=\"Current\"/></K7Part><KeyName2>Legato</KeyName2>"));
    rig.render();
    TestPart* panel = rig.part(0);
    const int32_t* states = keyswitchStates(rig);
    ASSERT_NE(states, nullptr);
    EXPECT_EQ(states[0], 1) << "assigned";
    EXPECT_EQ(states[1], 0) << "named only";

    EXPECT_TRUE(rig.midi(0x90, kKeyswitch1, 100));
    EXPECT_EQ(panel->count(K7EngineEvent::ExtendedNote), 0) << "the keyswitch took the note";
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 0.9f);
    // The index counts from 0, so keyswitch 1 is 0 here.
    EXPECT_EQ(rig.patch->patchState()->currentKeyswitch, 0);
    states = keyswitchStates(rig);
    EXPECT_EQ(states[0], 3) << "assigned and on";
    EXPECT_TRUE(rig.midi(0x80, kKeyswitch1, 0));
    EXPECT_EQ(panel->count(0x80), 0) << "and its release";

    // A named keyswitch without assignments selects itself; the previous one
    // lets go.
    EXPECT_TRUE(rig.midi(0x90, kKeyswitch1 + 1, 100));
    EXPECT_EQ(panel->count(K7EngineEvent::ExtendedNote), 0);
    EXPECT_EQ(rig.patch->patchState()->currentKeyswitch, 1);
    // Nothing was sent to the gain's own keyswitch: in Current mode, selecting another one drives
    // the destination of the previous one back to its Min, 0.1.
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 0.1f);
    EXPECT_EQ(keyswitchStates(rig)[0], 1);

    // A keyswitch note with nothing behind it plays.
    EXPECT_TRUE(rig.midi(0x90, kKeyswitch1 + 2, 100));
    EXPECT_EQ(panel->count(K7EngineEvent::ExtendedNote), 1);

    // With the input's keyswitches off the note plays, while the user
    // interface's queued notes still switch.
    rig.patch->setParameter(P::KeyswitchMidiEnable, 0.0f);
    EXPECT_TRUE(rig.midi(0x90, kKeyswitch1, 100));
    EXPECT_EQ(panel->count(K7EngineEvent::ExtendedNote), 2);
    // Still keyswitch 2, which shows that the note was played and not used for switching as well.
    EXPECT_EQ(rig.patch->patchState()->currentKeyswitch, 1);
    const uint8_t queued[3] = {0x90, kKeyswitch1, 100};
    ASSERT_TRUE(rig.patch->setData(K7Patch::QueueEvent, queued, 3));
    // The queued event is carried out during a render, so the checks must come after this call.
    rig.render();
    EXPECT_EQ(rig.patch->patchState()->currentKeyswitch, 0);
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 0.9f);
}

TEST(K7Assignment, DrumPadsAndAutomationLanesDriveTheirDestinations)
{
    PatchRig rig;
    ASSERT_TRUE(load(rig, "<K7Part Type=\"TestPanel\"><K7Assign Source=\"DrumPad3\"/></K7Part>"
                          "<K7Part Type=\"TestGain\"><K7Assign Source=\"AutoLane2\" Dest=\"Gain\"/></K7Part>"));
    rig.render();
    // A pad plays parameter 0 of its own part.
    EXPECT_TRUE(rig.patch->driveSource(K7SourceGroup::DrumPad, 2, 0.7f));
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 0.7f);
    EXPECT_FALSE(rig.patch->driveSource(K7SourceGroup::DrumPad, 0, 0.7f)) << "no pad 1";
    EXPECT_FALSE(rig.patch->driveSource(K7SourceGroup::DrumPad, 16, 0.7f)) << "outside the group";

    rig.patch->setAutoLaneValue(1, 0.3f);
    EXPECT_FLOAT_EQ(moduleValue(rig, 1), 0.3f);
    rig.patch->setAutoLaneActive(1, false);
    EXPECT_FLOAT_EQ(moduleValue(rig, 1), 0.5f) << "a lane that stops leaves its destination in the middle";
    // A value sent to an inactive lane must not get through; the 0.5 left by switching off has to
    // stand until the lane is active again.
    rig.patch->setAutoLaneValue(1, 0.9f);
    EXPECT_FLOAT_EQ(moduleValue(rig, 1), 0.5f) << "inactive";
    rig.patch->setAutoLaneActive(1, true);
    rig.patch->setAutoLaneValue(1, 0.9f);
    EXPECT_FLOAT_EQ(moduleValue(rig, 1), 0.9f);
}

TEST(K7Assignment, SmartKnobsDriveTheirAssignmentsAndLoopsEnd)
{
    PatchRig rig;
    ASSERT_TRUE(load(rig, "<K7Part Type=\"TestGain\"><K7Assign Source=\"Edit1\" Dest=\"Gain\"/></K7Part>"));
    rig.render();
    // The part hears the knob directly from setParameter, with no render in between.
    rig.patch->setParameter(P::Edit1, 0.75f);
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 0.75f);
    // Two links in a row: the controller moves the knob, and the knob drives the gain.
    EXPECT_TRUE(rig.midi(0xB0, 91, 0)) << "the knob's default controller";
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 0.0f);

    // Prepare re-applies the knobs without driving their destinations.
    rig.patch->setPartParameterAt(0, 0, 0.1f);
    rig.patch->prepare(&rig.info);
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 0.1f);

    // Knob 1 drives knob 2, which drives knob 1 back inverted: the chain
    // stops at its depth limit.
    PatchRig loop;
    ASSERT_TRUE(load(loop, "<K7Assign Source=\"Edit1\" Dest=\"Edit2\"/>"
                           "<K7Assign Source=\"Edit2\" Dest=\"Edit1\" Min=\"1\" Max=\"0\"/>"));
    loop.patch->setParameter(P::Edit1, 0.75f);
    const float knob1 = loop.patch->getParameter(P::Edit1);
    const float knob2 = loop.patch->getParameter(P::Edit2);
    // The inverted link turns 0.75 into 1 - 0.75 = 0.25 and back, so these two are the only values
    // the loop can produce. Which one remains depends on where the limit cuts the chain, so both
    // are accepted. Arriving here at all shows that the chain ended.
    EXPECT_TRUE(knob1 == 0.75f || knob1 == 0.25f) << knob1;
    EXPECT_TRUE(knob2 == 0.75f || knob2 == 0.25f) << knob2;
}

TEST(K7Assignment, RelativeAssignmentsAddTheirOffsetsWithinZeroToOne)
{
    PatchRig rig;
    // Two assignments share one destination, so the test sees their offsets being summed and not
    // one replacing the other.
    ASSERT_TRUE(load(rig, "<K7Part Type=\"TestGain\"><Gain>0.4</Gain>"
                          "<K7Assign Source=\"AutoLane1\" Dest=\"Gain\" Mode=\"Relative\" Max=\"0.75\"/>"
                          "<K7Assign Source=\"AutoLane2\" Dest=\"Gain\" Mode=\"Relative\" Max=\"0.75\"/>"
                          "</K7Part>"));
    // At the state 0.5 loaded, each offset is 2 (0.75 x 0.5) - 1 = -0.25.
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 0.0f) << "0.4 - 0.25 - 0.25, limited";
    rig.patch->setAutoLaneValue(0, 1.0f); // +0.5
    rig.patch->setAutoLaneValue(1, 1.0f); // +0.5
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 1.0f) << "0.4 + 1.0, limited";
    // 2 x (0.75 x 2/3) - 1 is 0, which leaves only the 0.5 of the first lane: 0.4 + 0.5 = 0.9. Had
    // the earlier limit at 1 been stored, this would not come back to 0.9.
    rig.patch->setAutoLaneValue(1, 2.0f / 3.0f); // 0
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 0.9f);
    EXPECT_FLOAT_EQ(rig.patch->partParameter(0, 0), 0.4f) << "the base value stays";
    // The offsets are applied afresh to the new base: 0.2 + 0.5 = 0.7.
    rig.patch->setPartParameterAt(0, 0, 0.2f);
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 0.7f) << "a new base keeps the offsets";
}

TEST(K7Assignment, PitchBendAndPressureDriveTheirSlots)
{
    PatchRig rig;
    // CC numbers above 127 are the patch's slots for messages that are no controllers: 128 is the
    // whole bend, 129 its upward half, 130 its downward half and 131 the channel pressure.
    ASSERT_TRUE(load(rig, "<K7Part Type=\"TestPanel\"><K7Assign Source=\"CC128\" Dest=\"Level\" Mode=\"Proportional\"/>"
                          "<K7Assign Source=\"CC129\" Dest=\"Mode\" Mode=\"Proportional\"/>"
                          "<K7Assign Source=\"CC130\" Dest=\"Octave\" Mode=\"Proportional\"/></K7Part>"
                          "<K7Part Type=\"TestGain\"><K7Assign Source=\"CC131\" Dest=\"Gain\"/></K7Part>"));
    rig.render();
    // Both data bytes at 0x7F make the highest 14-bit bend, full up.
    EXPECT_TRUE(rig.midi(0xE0, 0x7F, 0x7F));
    EXPECT_FLOAT_EQ(moduleValue(rig, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(moduleValue(rig, 0, 1), 1.0f) << "bend up";
    EXPECT_FLOAT_EQ(moduleValue(rig, 0, 2), 0.0f) << "bend down";
    // The second byte is the high one: 0x20 x 128 = 4096, halfway between 0 and the centre 8192.
    // On the whole-bend slot that is 0.25; on the downward slot it is 0.5, and the upward slot
    // falls back to 0.
    EXPECT_TRUE(rig.midi(0xE0, 0, 0x20)); // -0.5
    EXPECT_FLOAT_EQ(moduleValue(rig, 0, 0), 0.25f) << "the whole bend, centred at 0.5";
    EXPECT_FLOAT_EQ(moduleValue(rig, 0, 1), 0.0f);
    EXPECT_FLOAT_EQ(moduleValue(rig, 0, 2), 0.5f);
    EXPECT_TRUE(rig.midi(0xD0, 127, 0));
    EXPECT_FLOAT_EQ(moduleValue(rig, 1), 1.0f) << "channel pressure";
    EXPECT_EQ(rig.part(0)->count(0xD0), 0) << "an assigned pressure stays with the patch";
}

TEST(K7Assignment, APartTakesItsAssignmentsWithItWhenItLeaves)
{
    PatchRig rig;
    ASSERT_TRUE(load(rig, "<K7Part Type=\"TestGain\"><K7Assign Source=\"CC20\" Dest=\"Gain\"/>"
                          "<K7Assign Source=\"Keyswitch1\" Dest=\"Gain\" Mode=\"Held\"/></K7Part>"
                          "<K7Part Type=\"TestGain\"><K7Assign Source=\"CC21\" Dest=\"Gain\"/></K7Part>"));
    rig.render();
    EXPECT_TRUE(rig.midi(0x90, kKeyswitch1, 100));
    // The keyswitch must be current before the part is replaced, or the check that it is given up
    // would prove nothing.
    EXPECT_EQ(rig.patch->patchState()->currentKeyswitch, 0);

    const std::string plain = partDocument("TestGain");
    // The new document has no assignments and the rule is Keep, yet the old part's own ones must
    // go: they belong to the part that leaves, not to its place in the list.
    ASSERT_TRUE(rig.patch->replacePart(0, plain.c_str(), int(plain.size()), K7PartAssignments::Keep, {}));
    EXPECT_FALSE(rig.patch->assignments().hasAssignments(K7Source::slot(K7SourceGroup::CC, 20)));
    EXPECT_FALSE(rig.patch->assignments().hasAssignments(K7Source::slot(K7SourceGroup::Keyswitch, 0)));
    EXPECT_EQ(rig.patch->getParameter(P::CurrentKeyswitch), 0.0f) << "the current keyswitch lost everything";
    // The assignment of the part that stays is not touched.
    EXPECT_TRUE(rig.patch->assignments().hasAssignments(K7Source::slot(K7SourceGroup::CC, 21)));
    rig.render();
    EXPECT_TRUE(rig.midi(0xB0, 20, 127));
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 0.25f) << "CC 20 reaches nothing now";

    ASSERT_TRUE(rig.patch->removePart(1));
    EXPECT_FALSE(rig.patch->assignments().hasAssignments(K7Source::slot(K7SourceGroup::CC, 21)));
    // Order matters: the render lets the audio side take the newest table, and only then can idle
    // free the assignments that were taken out.
    rig.render();
    rig.patch->idle();
    EXPECT_EQ(rig.patch->assignments().retiredWaiting(), 0);
}

TEST(K7Assignment, APartBroughtInBesideOthersKeepsTheirControllers)
{
    // The three sources cover a controller that may be taken already, one that has only its
    // default, and a smart knob.
    const std::string doc = partDocument("TestGain", nullptr,
                                         "<K7Assign Source=\"CC20\" Dest=\"Gain\"/>"
                                         "<K7Assign Source=\"CC7\" Dest=\"Gain\"/>"
                                         "<K7Assign Source=\"Edit1\" Dest=\"Gain\"/>");
    struct Row
    {
        K7PartAssignments rule;
        bool cc20; // the new part got CC 20
        bool cc7;  // ... and CC 7 (the default of the slot is replaced either way)
        bool knobActive;
    };
    // With Keep, the new part goes without CC 20, which part 0 uses, and without the knob, but it
    // still gets CC 7. With Replace it gets all three.
    const Row rows[] = {{K7PartAssignments::Keep, false, true, false}, {K7PartAssignments::Replace, true, true, true}};
    for (const Row& row : rows) {
        PatchRig rig;
        ASSERT_TRUE(load(rig, "<K7Part Type=\"TestGain\"><K7Assign Source=\"CC20\" Dest=\"Gain\"/></K7Part>"));
        ASSERT_TRUE(rig.patch->insertPart(1, doc.c_str(), int(doc.size()), row.rule));
        rig.render();
        EXPECT_TRUE(rig.midi(0xB0, 20, 127));
        // Part 0 keeps its controller under both rules; with Replace the two parts share CC 20.
        EXPECT_FLOAT_EQ(moduleValue(rig, 0), 1.0f);
        EXPECT_FLOAT_EQ(moduleValue(rig, 1), row.cc20 ? 1.0f : 0.25f);
        EXPECT_TRUE(rig.midi(0xB0, 7, 0));
        EXPECT_FLOAT_EQ(moduleValue(rig, 1), row.cc7 ? 0.0f : row.cc20 ? 1.0f : 0.25f);
        rig.patch->setParameter(P::Edit1, 0.6f);
        // Where the knob is not active the gain stays at 0, left there by the CC 7 message above,
        // and not at its default 0.25.
        EXPECT_FLOAT_EQ(moduleValue(rig, 1), row.knobActive ? 0.6f : 0.0f);
    }
}

TEST(K7Assignment, ANewStateReplacesThePartsAssignments)
{
    PatchRig rig;
    ASSERT_TRUE(rig.add("TestGain"));
    const std::string state =
        partDocument("TestGain", nullptr, "<K7Assign Source=\"CC20\" Dest=\"Gain\" Mode=\"Toggle\"/>");
    // Setting the same state twice shows that the second call replaces the assignment. If it were
    // added instead, the slot would hold two.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(rig.patch->setPartState(0, state.c_str(), int(state.size()), {}));
    rig.render();
    EXPECT_EQ(rig.patch->assignments().draft(K7Source::slot(K7SourceGroup::CC, 20)).size(), 1u);
    EXPECT_TRUE(rig.midi(0xB0, 20, 127));
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 1.0f) << "one toggle, flipped once";

    // Its document lists the assignment; setPartParameters leaves them alone.
    int length = 0;
    const char* text = rig.patch->getPartState(0, &length, K7SavedValues::Changed);
    // Copied at once with the reported length, so the check does not depend on how long the patch
    // keeps its text.
    const std::string written(text, std::size_t(length));
    // SourceValue shows that the last controller value, 127 as 1.0, is saved along with the
    // assignment.
    EXPECT_NE(written.find("<K7Assign Source=\"CC20\" Dest=\"Gain\" Mode=\"Toggle\" SourceValue=\"1.0\"/>"),
              std::string::npos)
        << written;
    const std::string none = partDocument("TestGain");
    // This document has no assignment, so a call that treated it like a full state would empty the
    // slot.
    ASSERT_TRUE(rig.patch->setPartParameters(0, none.c_str(), int(none.size()), {}));
    EXPECT_TRUE(rig.patch->assignments().hasAssignments(K7Source::slot(K7SourceGroup::CC, 20)));
}

// ---------------------------------------------------------------------------
// Hand-over to the audio thread

// The audio thread is held inside a drive of the table it took, whose
// assignment points at part 0; meanwhile the control thread removes the
// part and reclaims. Neither the assignment nor the part may be freed until
// the audio thread has moved past that table.
TEST(K7Assignment, ADriveInProgressKeepsWhatAnEditRemoves)
{
    // Counted before the patch exists, so the checks hold even if other parts are alive. The inner
    // scope destroys the patch before the last comparison.
    const int liveBefore = liveParts();
    {
        PatchRig rig;
        ASSERT_TRUE(load(rig, "<K7Part Type=\"TestGain\"><K7Assign Source=\"CC20\" Dest=\"Gain\"/></K7Part>"
                              "<K7Part Type=\"TestGain\"/>"));
        // Rendering and idling first settles the load, so what is retired later comes from the
        // removal alone.
        rig.render();
        rig.patch->idle();
        ASSERT_EQ(liveParts(), liveBefore + 2);

        PausePoints points;
        points.hold(K7PausePoint::AssignmentDrive, &rig.patch->assignments());
        // The first callable opens the pause point and the second is the work of the thread.
        // Without the release the held drive could not end, and joining would wait for ever.
        varnel::test::JoinedThread audio([&] { points.release(K7PausePoint::AssignmentDrive); },
                                         [&] { rig.midi(0xB0, 20, 127); });
        // The removal may start only once the thread stands inside the drive; otherwise the part
        // might be gone before the drive began, and the test would pass without the overlap it is
        // about.
        ASSERT_TRUE(points.waitHeld(K7PausePoint::AssignmentDrive));

        ASSERT_TRUE(rig.patch->removePart(0));
        // This is the attempt to reclaim that must free nothing, as the two checks below show.
        rig.patch->idle();
        EXPECT_EQ(liveParts(), liveBefore + 2) << "the removed part lives while the drive may reach it";
        EXPECT_EQ(rig.patch->assignments().retiredWaiting(), 1) << "and so does its assignment";

        points.release(K7PausePoint::AssignmentDrive);
        audio.join();
        EXPECT_EQ(rig.patch->partCount(), 1);

        // Without this render the audio side would still count as using the old table, and idle
        // could not free anything.
        rig.render(); // takes the newest list and table
        rig.patch->idle();
        EXPECT_EQ(liveParts(), liveBefore + 1);
        EXPECT_EQ(rig.patch->assignments().retiredWaiting(), 0);
        rig.midi(0xB0, 20, 0);
        EXPECT_FLOAT_EQ(moduleValue(rig, 0), 0.25f) << "CC 20 reaches nothing now";
    }
    EXPECT_EQ(liveParts(), liveBefore);
}

// The control thread is held inside a replacement after it published the
// new table and before it published the part list; the audio thread renders
// and drives the controllers of both parts in that window: the old part's
// controller reaches nothing, the new part's reaches the new part, which is
// alive though no list holds it yet.
TEST(K7Assignment, TheAudioThreadMayDriveBetweenATableAndItsPartList)
{
    PatchRig rig;
    ASSERT_TRUE(load(rig, "<K7Part Type=\"TestGain\"><K7Assign Source=\"CC20\" Dest=\"Gain\"/></K7Part>"));
    rig.render();
    // Kept as a plain pointer because the part soon leaves the list; it is read only in the window
    // while the replacement is held.
    TestPart* old = rig.part(0);

    PausePoints points;
    points.hold(K7PausePoint::AssignmentsPublished, rig.patch.get());
    // Starts as true, so that the test fails if the thread gives up waiting and never makes its
    // observation.
    std::atomic<bool> oldReached{true};
    varnel::test::JoinedThread audio([&] { points.release(K7PausePoint::AssignmentsPublished); }, [&] {
        if (!points.waitHeld(K7PausePoint::AssignmentsPublished))
            return;
        // This block runs with the new assignment table while the part list is still the old one.
        rig.process();
        rig.midi(0xB0, 20, 127);
        rig.midi(0xB0, 21, 127);
        // Read inside the window, while the old part is still there; 0.25 is its untouched
        // default.
        oldReached = old->getParameter(0) != 0.25f;
        rig.process();
        // Lets replacePart go on; until now the control thread has been waiting inside that call.
        points.release(K7PausePoint::AssignmentsPublished);
    });
    const std::string doc = partDocument("TestGain", nullptr, "<K7Assign Source=\"CC21\" Dest=\"Gain\"/>");
    // Stops at the pause point and returns only after the other thread has released it.
    ASSERT_TRUE(rig.patch->replacePart(0, doc.c_str(), int(doc.size()), K7PartAssignments::Replace, {}));
    audio.join();
    EXPECT_FALSE(oldReached.load()) << "the old part's controller went with the table";
    EXPECT_FLOAT_EQ(moduleValue(rig, 0), 1.0f) << "the new part heard its controller before its list came";
    // Takes the new list, so that the idle below can let the old part go.
    rig.render();
    rig.patch->idle();
    EXPECT_EQ(rig.patch->partsAwaitingRelease(), 0);
}

// ---------------------------------------------------------------------------
// Rows whose type follows the patch

namespace assignment_test {

// The descriptor is looked up on each call, because its type may change with the display setting,
// the destination or the part's state.
std::string knobText(PatchRig& rig, int knob)
{
    const ParameterDescriptor* row = rig.patch->getParameterDescriptor(P::Edit1 + knob);
    char text[qvParameterType::TextSize];
    char unit[qvParameterType::TextSize];
    row->type->format(text, rig.patch->getParameter(P::Edit1 + knob));
    row->type->unit(unit, rig.patch->getParameter(P::Edit1 + knob));
    return *unit ? std::string(text) + " " + unit : std::string(text);
}

} // namespace assignment_test

TEST(K7Assignment, SmartKnobsShowTheirDisplayOrTheirDestination)
{
    PatchRig rig;
    ASSERT_TRUE(load(rig, "<K7Part Type=\"TestPanel\"><Mode>High</Mode><K7Assign Source=\"Edit1\" Dest=\"Mode\"/>"
                          "<K7Assign Source=\"Edit2\" Dest=\"Mute\"/></K7Part>"
                          "<K7Assign Source=\"Edit3\" Dest=\"Edit4\"/>"));
    K7Patch& p = *rig.patch;
    // The tests compare type pointers: the same object as in the static table means that the row
    // shows its ordinary type.
    const qvParameterType* percent = K7PatchParameter::table()[P::Edit1].type;
    EXPECT_EQ(p.getParameterDescriptor(P::Edit1)->type, percent) << "the default display is Percent";

    struct Row
    {
        int knob;
        float display; // 0 Value, 0.5 Percent, 1 Bipolar
        const char* text;
    };
    const Row rows[] = {
        {0, 0.0f, "High"},  // the destination's own text
        {1, 0.0f, "On"},    // a part's mute, not muted
        {2, 0.0f, "50 %"},  // a patch knob: its percent text
        {3, 0.0f, "50 %"},  // no assignment
    };
    for (const Row& row : rows) {
        p.setParameter(P::Edit1Display + row.knob, row.display);
        EXPECT_EQ(knobText(rig, row.knob), row.text) << "knob " << row.knob + 1;
    }
    p.setParameter(P::Edit1Display, 1.0f);
    EXPECT_EQ(p.getParameterDescriptor(P::Edit1)->type, K7PatchParameter::table()[P::Mod2Depth].type)
        << "bipolar percent";
    p.setParameter(P::Edit1Display, 0.0f);
    // The knob's text comes from the destination's own value, so muting the part changes it
    // without the knob being moved.
    p.setPartParameterAt(0, int(K7Patch::MuteCode), 1.0f);
    EXPECT_EQ(knobText(rig, 1), "Mute");
    EXPECT_NE(p.getParameterDescriptor(P::Edit1)->type, percent);
    // Only the type follows the destination; the identifier has to stay, as it is what names the
    // row.
    EXPECT_EQ(p.getParameterDescriptor(P::Edit1)->identifier, std::string("Edit1"));

    // The part leaves with its assignments: its knobs show percent again.
    ASSERT_TRUE(p.removePart(0));
    EXPECT_EQ(p.getParameterDescriptor(P::Edit1)->type, percent);
    EXPECT_EQ(p.getParameterDescriptor(P::Edit2)->type, percent);
}

TEST(K7Assignment, LfoRowsFollowSyncAndDestination)
{
    PatchRig rig;
    K7Patch& p = *rig.patch;
    const ParameterDescriptor* rate = p.getParameterDescriptor(P::Mod1Rate);
    EXPECT_EQ(rate->type, K7PatchParameter::table()[P::Mod1Rate].type) << "free-running";
    // Sync exchanges the type of the rate row, so the descriptor is asked for again and the
    // earlier pointer is not used.
    p.setParameter(P::Mod1Sync, 1.0f);
    int items = 0;
    EXPECT_NE(p.getParameterDescriptor(P::Mod1Rate)->type->items(items), nullptr) << "a list of note values";
    EXPECT_GT(items, 1);
    // The sync of LFO 1 must not reach the row of LFO 2.
    EXPECT_EQ(p.getParameterDescriptor(P::Mod2Rate)->type, K7PatchParameter::table()[P::Mod2Rate].type);

    // LFO 1 starts on pitch, LFO 2 on cutoff.
    char text[qvParameterType::TextSize];
    p.getParameterDescriptor(P::Mod1Depth)->type->unit(text, 1.0f);
    EXPECT_STREQ(text, "semi");
    EXPECT_EQ(p.getParameterDescriptor(P::Mod2Depth)->type, K7PatchParameter::table()[P::Mod2Depth].type);
    // Away from pitch the depth has no semitones to show, so the row returns to the type in the
    // table.
    p.setParameter(P::Mod1Dest, 0.6f); // Reso
    EXPECT_EQ(p.getParameterDescriptor(P::Mod1Depth)->type, K7PatchParameter::table()[P::Mod1Depth].type);
}

// The audio thread renders and drives controllers, keyswitches and knobs
// through the source slots while the control thread replaces, removes,
// inserts and re-states parts that carry assignments, and moves a knob and
// an automation lane itself. Run under the address and thread sanitizers.
TEST(K7Assignment, EditsWhileTheAudioThreadDrivesTheSlots)
{
#if defined(__SANITIZE_THREAD__)
    // Thread sanitizer slows every memory access a great deal, so fewer rounds keep the run short.
    constexpr int kIterations = 400;
#else
    constexpr int kIterations = 3000;
#endif
    const int liveBefore = liveParts();
    {
        PatchRig rig(44100.0f, 64);
        ASSERT_TRUE(load(rig, "<K7Part Type=\"TestGain\"><K7Assign Source=\"CC20\" Dest=\"Gain\"/></K7Part>"));
        std::atomic<bool> stop{false};
        std::atomic<bool> finite{true};
        std::thread audio([&] {
            uint8_t value = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const std::vector<float> out = rig.render();
                if (!std::isfinite(out[0]))
                    finite = false;
                // The four controllers include one that gets assigned by each kind of document,
                // and CC 91, which moves smart knob 1. The counter runs over all bytes; the mask
                // keeps the data byte within 0 to 127.
                for (uint8_t cc : {20, 21, 22, 91})
                    rig.midi(0xB0, cc, uint8_t(value++ & 0x7F));
                rig.midi(0x90, kKeyswitch1, 100);
                rig.midi(0x80, kKeyswitch1, 0);
                rig.midi(0xE0, value & 0x7F, 0x40);
            }
        });

        const std::string docs[] = {
            partDocument("TestGain", nullptr,
                         "<K7Assign Source=\"CC20\" Dest=\"Gain\" Mode=\"Relative\"/>"
                         "<K7Assign Source=\"Keyswitch1\" Dest=\"Gain\" Mode=\"Toggle\"/>"),
            partDocument("TestGain", nullptr,
                         "<K7Assign Source=\"CC21\" Dest=\"Gain\"/><K7Assign Source=\"Edit1\" Dest=\"Gain\"/>"
                         "<K7Assign Source=\"CC128\" Dest=\"Mute\" Mode=\"Switch\"/>"),
            partDocument("TestTone", nullptr,
                         "<K7Assign Source=\"CC22\" Dest=\"Level\" Mode=\"Held\"/>"
                         "<K7Assign Source=\"AutoLane1\" Dest=\"Level\"/>"),
        };
        K7Patch& p = *rig.patch;
        for (int i = 0; i < kIterations; ++i) {
            // Documents repeat every 3 rounds and actions every 5, so within 15 rounds each action
            // meets each document.
            const std::string& doc = docs[i % 3];
            const int n = p.partCount();
            switch (i % 5) {
            case 0:
                // Limits the list to six parts, so a long run does not just grow the patch.
                if (n < 6) {
                    EXPECT_TRUE(p.insertPart(n, doc.c_str(), int(doc.size()), K7PartAssignments::Replace));
                }
                break;
            case 1:
                if (n > 0) {
                    EXPECT_TRUE(p.replacePart(i % n, doc.c_str(), int(doc.size()), K7PartAssignments::Replace, {}));
                }
                break;
            case 2:
                // Leaves at least one part, so that the controllers sent by the audio thread keep
                // having something to reach.
                if (n > 1) {
                    // i / 5 counts the rounds of actions, which moves the removal through the
                    // positions.
                    EXPECT_TRUE(p.removePart((i / 5) % n));
                }
                break;
            case 3:
                // The state belongs to a TestGain, and by now replacements may have put a TestTone
                // first.
                if (n > 0 && std::string(p.partTypeName(0)) == "TestGain") {
                    EXPECT_TRUE(p.setPartState(0, docs[0].c_str(), int(docs[0].size()), {}));
                }
                break;
            default:
                p.setParameter(P::Edit1, float(i % 100) / 100.0f);
                p.setAutoLaneValue(0, float(i % 7) / 7.0f);
                // Reclaiming takes place in the middle of the edits, while the other thread may
                // still be using what was removed.
                p.idle();
                break;
            }
        }
        // The thread has to end before the closing checks, or it could still hold an older list or
        // table.
        stop = true;
        audio.join();
        EXPECT_TRUE(finite.load());
        // Takes the last published list and table, after which idle can release everything left
        // over and both counts must be 0.
        rig.render();
        p.idle();
        EXPECT_EQ(p.partsAwaitingRelease(), 0);
        EXPECT_EQ(p.assignments().retiredWaiting(), 0);
    }
    EXPECT_EQ(liveParts(), liveBefore);
}
