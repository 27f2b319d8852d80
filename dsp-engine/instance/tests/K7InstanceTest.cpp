// The engine instance on one thread: patches in slots, the master
// parameters, bank, program and system-exclusive messages, the processing
// budget on a fake clock, solo, the data messages and the instance
// document, the application's instance and the MIDI tracker.

#include "K7InstanceFixtures.h"

#include "K7ContentManager/ContentManager.h"
#include "K7Instance/K7InstanceParameters.h"
#include "K7Engine/K7PatchParameters.h"
#include "K7Engine/K7PatchVoices.h"
#include "K7Instance/K7VexaInstance.h"
#include "K7Engine/K7VoiceManager.h"
#include "K7Engine/K7VoiceUser.h"
#include "K7Engine/MIDITracker.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace k7instance_fixtures;

namespace instance_test {

namespace IP = K7InstanceParameter;
namespace PP = K7PatchParameter;

using Rig = InstanceRig<>;

/// An instance that records its hooks.
class HookInstance : public K7Instance
{
public:
    using K7Instance::K7Instance;

    // One call of programChanged, its arguments in the order they came, so a test can compare them
    // after the fact.
    struct Program
    {
        int channel, bank, program;
        bool unchanged;
    };
    // Called from idle, not from receiveMidi, so a test must run idle before it looks at the list.
    void programChanged(int channel, int bank, int program, bool unchanged) override
    {
        programs.push_back({channel, bank, program, unchanged});
    }
    // Unlike programChanged this is called inside receiveSysEx, so the modes can be read without
    // an idle.
    void gmModeChanged(int mode) override { gmModes.push_back(mode); }

    std::vector<Program> programs;
    std::vector<int> gmModes;
};

// ---------------------------------------------------------------------------
// Patches in slots

TEST(K7Instance, ARefusedPatchTextLeavesNoPatchBehind)
{
    Rig rig;
    const std::size_t children = rig.instance->children().size();
    // Four ways to be refused: no text, text that is no XML, a part without its patch around it,
    // and well-formed XML with another document's root. The child count shows that a half-built
    // patch does not stay attached to the instance.
    for (const char* text : {"", "not xml", "<K7Part Type=\"TestTone\"/>", "<K7Instance/>"}) {
        EXPECT_EQ(rig.instance->createPatch(text, int(std::strlen(text))), nullptr) << text;
        EXPECT_EQ(rig.instance->children().size(), children) << text;
    }
    EXPECT_EQ(rig.instance->createPatch(nullptr, 0), nullptr);
    EXPECT_EQ(rig.instance->createPatchFromFile("/nonexistent/patch.xml"), nullptr);
    EXPECT_EQ(rig.instance->children().size(), children);
}

TEST(K7Instance, SlotsGrowOnDemandAndAnOutOfRangeSlotChangesNothing)
{
    Rig rig;
    // Slot 3 on an empty instance makes slots 0 to 3, hence a count of 4. The new slots below it
    // stay empty, and asking for slot 4 or -1 answers null instead of growing the list.
    K7Patch* a = rig.put(3);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(rig.instance->slotCount(), 4);
    EXPECT_EQ(rig.instance->patchAt(3), a);
    EXPECT_EQ(rig.instance->patchAt(0), nullptr);
    EXPECT_EQ(rig.instance->patchAt(4), nullptr);
    EXPECT_EQ(rig.instance->patchAt(-1), nullptr);
    EXPECT_EQ(rig.instance->activeCount(), 1);

    K7Patch* b = rig.make();
    // The refused call must not take ownership. That is why b is released by hand below, while a
    // patch that went into a slot is left to the instance.
    rig.instance->setPatchAt(-1, b, K7SlotMixer::Fresh, K7Removal::Now);
    EXPECT_EQ(rig.instance->slotCount(), 4);
    EXPECT_EQ(rig.instance->activeCount(), 1);
    b->release(); // still the caller's

    // Replacing a slot's patch deactivates the old one, which goes once
    // the audio side has moved on.
    const int partsBefore = k7test::liveParts().load();
    // The replaced patch leaves the active list at once but waits for release until a block has
    // run and idle has followed. The part count then returns to its earlier value, as the new
    // patch's one part stands in for the old one's.
    rig.put(3);
    EXPECT_EQ(rig.instance->activeCount(), 1);
    EXPECT_EQ(rig.instance->patchesAwaitingRelease(), 1);
    rig.process();
    rig.instance->idle();
    EXPECT_EQ(rig.instance->patchesAwaitingRelease(), 0);
    EXPECT_EQ(k7test::liveParts().load(), partsBefore);
}

TEST(K7Instance, KeepingTheMixerHandsTheOldPatchsPlaceToTheNewOne)
{
    Rig rig;
    K7Patch* old = rig.put(0);
    // Nine different values, so that two rows swapped in the hand-over would show. They are
    // compared through getParameter on both patches, which keeps the check valid if a row rounds
    // what it is given.
    const float values[] = {1.0f, 0.0f, 0.3f, 0.8f, 0.25f, 0.5f, 0.4f, 0.6f, 0.75f};
    const int rows[] = {PP::Mute, PP::Solo, PP::Level, PP::Pan, PP::OutputBus,
                        PP::MidiChannel, PP::MidiBus, PP::AutomationChannel, PP::UiGroup};
    for (int i = 0; i < 9; ++i)
        old->setParameter(rows[i], values[i]);
    // Transpose belongs to the sound and not to the mixer place. It is set away from its default
    // so that copying it by mistake would be noticed.
    old->setParameter(PP::Transpose, 0.9f);

    K7Patch* next = rig.make();
    // With Fading the old patch plays on for a while, so it can still be read here and compared
    // with its successor.
    rig.instance->setPatchAt(0, next, K7SlotMixer::KeepOld, K7Removal::Fading);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(next->getParameter(rows[i]), old->getParameter(rows[i])) << "row " << rows[i];
    EXPECT_NE(next->getParameter(PP::Transpose), 0.9f) << "the sound is not taken over";
    EXPECT_EQ(old->getParameter(PP::Disabled), 1.0f) << "a fading patch stops taking MIDI";
    EXPECT_EQ(rig.instance->patchAt(0), next);
}

TEST(K7Instance, DeactivatingAPatchThatIsNotActiveAnswersFalse)
{
    Rig rig;
    K7Patch* loose = rig.make();
    // The patch belongs to the instance but was not activated yet, so there is nothing to remove.
    // A null pointer gets the same answer.
    EXPECT_FALSE(rig.instance->deactivatePatch(loose, K7Removal::Now));
    EXPECT_FALSE(rig.instance->deactivatePatch(nullptr, K7Removal::Now));
    rig.instance->activatePatch(loose);
    // A second activation must not add a second entry. With a duplicate, the single deactivation
    // below would leave a count of 1 instead of 0.
    rig.instance->activatePatch(loose); // once only
    EXPECT_EQ(rig.instance->activeCount(), 1);
    EXPECT_TRUE(rig.instance->deactivatePatch(loose, K7Removal::Now));
    EXPECT_EQ(rig.instance->activeCount(), 0);
}

TEST(K7Instance, ActivePatchesPlayIntoTheDevice)
{
    Rig rig;
    rig.put(0);
    rig.put(1);
    // The last sample of the eighth block is judged, 2048 frames or about 43 ms after the start,
    // so a gradual rise at the beginning does not decide the result.
    for (int i = 0; i < 8; ++i)
        rig.process();
    // Two tones of level 0.5 at the patches' default level.
    EXPECT_GT(rig.device[0][kBlock - 1], 0.5f);
    EXPECT_EQ(rig.device[0][kBlock - 1], rig.device[1][kBlock - 1]);
}

TEST(K7Instance, APatchFileLoadsThroughTheContentManager)
{
    Rig rig;
    varnel::test::TempDir dir;
    const std::string doc = patchDocument({"TestTone", "TestGain"});
    const QString good = dir.writeFile("Lead.xml", QByteArray(doc.c_str()));
    // Well-formed XML with the wrong root, so this file is refused for what it holds and not
    // because it cannot be parsed.
    const QString bad = dir.writeFile("Other.xml", QByteArray("<K7Instance><MasterVolume>1</MasterVolume></K7Instance>"));

    K7Patch* patch = rig.instance->createPatchFromFile(good.toUtf8().constData());
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->partCount(), 2);
    EXPECT_STREQ(patch->partTypeName(1), "TestGain");
    patch->release();
    EXPECT_EQ(rig.instance->createPatchFromFile(bad.toUtf8().constData()), nullptr);
    // The file's text is not kept once the patch is built.
    for (int i = 0; i < 8; ++i)
        rig.instance->idle();
    // Null stands for an empty list of shared items. Both files were read, so the text of the
    // refused one must be gone too.
    EXPECT_EQ(rig.instance->contentManager()->sharedItems(), nullptr);
}

// ---------------------------------------------------------------------------
// Master parameters

TEST(K7Instance, ForwardedMasterParametersReachEveryPatch)
{
    Rig rig;
    // A braced list is evaluated from left to right, so slots 0, 1 and 2 are filled in that order.
    std::vector<K7Patch*> patches{rig.put(0), rig.put(1), rig.put(2)};
    struct Case
    {
        // The instance's row and the patch's row are separate numberings, so each case names both.
        int master;
        int patchRow;
        float value;
    };
    const Case cases[] = {{IP::MasterVolume, PP::MasterVolume, 0.3f},
                          {IP::MasterFineTune, PP::MasterFineTune, 0.75f},
                          {IP::MasterTranspose, PP::MasterTranspose, 0.25f},
                          {IP::BypassAllFX, PP::BypassAllFX, 1.0f}};
    for (const Case& c : cases) {
        // No block and no idle comes between this call and the reads, so the value has to reach
        // the patches within the call itself.
        rig.instance->setMasterParameter(c.master, c.value);
        for (K7Patch* patch : patches)
            EXPECT_EQ(patch->getParameter(c.patchRow), c.value) << "master " << c.master;
        EXPECT_EQ(rig.instance->masterParameter(c.master), c.value);
    }
    // A patch made later starts with them.
    K7Patch* late = rig.make();
    for (const Case& c : cases)
        EXPECT_EQ(late->getParameter(c.patchRow), c.value) << "master " << c.master;
    late->release();
}

TEST(K7Instance, MasterParametersSetThePoolTheBudgetAndTheNoteNames)
{
    Rig rig;
    EXPECT_EQ(rig.instance->parameterCount(true), 23);
    EXPECT_EQ(rig.instance->parameterCount(false), 15);
    EXPECT_EQ(rig.instance->voiceManager().polyphonyLimit(), 1024);
    EXPECT_EQ(rig.instance->budget().percent(), 90.0f);
    EXPECT_EQ(qvParameterTypeNote::octaveSetting(), 3);

    const qvParameterType* poly = rig.instance->masterDescriptor(IP::MaxPolyphony)->type;
    // Parameters travel as fractions, so the type converts the wanted 64 voices to a fraction here
    // and back to a step for the check below.
    rig.instance->setMasterParameter(IP::MaxPolyphony, poly->fromStep(64));
    EXPECT_EQ(rig.instance->voiceManager().polyphonyLimit(), 64);
    EXPECT_EQ(poly->toStep(rig.instance->masterParameter(IP::MaxPolyphony)), 64);

    // The bottom of the range is 20 percent, not zero, so the budget cannot be turned down to
    // nothing. The budget tests further down rely on this value.
    rig.instance->setMasterParameter(IP::MaxCPUUsage, 0.0f);
    EXPECT_EQ(rig.instance->budget().percent(), 20.0f);

    rig.instance->setMasterParameter(IP::OctaveDisplay, 1.0f);
    EXPECT_EQ(qvParameterTypeNote::octaveSetting(), 4);
    rig.instance->setMasterParameter(IP::OctaveDisplay, 0.0f);
    EXPECT_EQ(qvParameterTypeNote::octaveSetting(), 0);
    // The octave setting is static and shared by the whole process. Going back to 0.5 restores the
    // 3 this test found at its start, so tests that run later in the same process see the default
    // again.
    rig.instance->setMasterParameter(IP::OctaveDisplay, 0.5f);
    EXPECT_EQ(qvParameterTypeNote::octaveSetting(), 3);

    // The knobs' controllers: a patch made now assigns its knobs to them.
    const qvParameterType* cc = rig.instance->masterDescriptor(IP::Knob1DefaultCC)->type;
    EXPECT_EQ(cc->toStep(rig.instance->masterParameter(IP::Knob1DefaultCC)), 91);
    EXPECT_EQ(cc->toStep(rig.instance->masterParameter(IP::Knob6DefaultCC)), 72);
    const qvParameterType* note = rig.instance->masterDescriptor(IP::KeyswitchStart)->type;
    EXPECT_EQ(note->toStep(rig.instance->masterParameter(IP::KeyswitchStart)), 24);
    EXPECT_EQ(note->toStep(rig.instance->masterParameter(IP::KeyswitchDrums)), 84);

    // Outside the automatable rows nothing changes.
    rig.instance->setMasterParameter(IP::Count, 1.0f);
    // A row of -1 is ignored on writing and reads as 0.0; one past the end has no descriptor. A
    // caller can pass an unknown row without checking it first.
    rig.instance->setMasterParameter(-1, 1.0f);
    EXPECT_EQ(rig.instance->masterParameter(-1), 0.0f);
    EXPECT_EQ(rig.instance->masterDescriptor(IP::Count), nullptr);
}

TEST(K7Instance, APatchAskingForAParameterGetsItAtOnce)
{
    Rig rig;
    K7Patch* patch = rig.put(0);
    // Called here as a patch would call its parent. The value is read back with no block in
    // between, so the instance sets it directly.
    rig.instance->childParameterChanged(patch, PP::Pan, 0.2f);
    EXPECT_EQ(patch->getParameter(PP::Pan), 0.2f);
    const float level = patch->getParameter(PP::Level);
    // Row -1 names no parameter. Level is read before and after as a witness that the call did not
    // land on a real row.
    rig.instance->childParameterChanged(patch, -1, 0.9f);
    EXPECT_EQ(patch->getParameter(PP::Level), level);
}

// ---------------------------------------------------------------------------
// Bank, program, system-exclusive messages

TEST(K7Instance, AProgramChangeReachesTheHookOnceWithTheSelectedBank)
{
    k7test::registerTestParts();
    qvStreamInfo info;
    HookInstance instance(nullptr, &info);
    // Bank select comes in two halves on channel 2, controller 0 with the high part and controller
    // 32 with the low part. They are answered true, but the hook is not told before a program
    // change follows.
    const uint8_t msb[3] = {0xB2, 0, 5}, lsb[3] = {0xB2, 32, 3}, program[3] = {0xC2, 17, 0};
    EXPECT_TRUE(instance.receiveMidi(msb));
    EXPECT_TRUE(instance.receiveMidi(lsb));
    EXPECT_TRUE(instance.receiveMidi(program));
    EXPECT_TRUE(instance.programs.empty()) << "reported at idle";
    instance.idle();
    ASSERT_EQ(instance.programs.size(), 1u);
    EXPECT_EQ(instance.programs[0].channel, 2);
    // The high part counts in steps of 128: 5 * 128 + 3 makes bank 643.
    EXPECT_EQ(instance.programs[0].bank, 5 * 128 + 3);
    EXPECT_EQ(instance.programs[0].program, 17);
    EXPECT_FALSE(instance.programs[0].unchanged);
    // A second idle must not report the same change again; the first one has used it up.
    instance.idle();
    EXPECT_EQ(instance.programs.size(), 1u);

    // The same program is sent again without a bank message. It is reported all the same, but
    // marked as unchanged because the bank selected before still applies.
    EXPECT_TRUE(instance.receiveMidi(program));
    instance.idle();
    ASSERT_EQ(instance.programs.size(), 2u);
    EXPECT_TRUE(instance.programs[1].unchanged);
}

TEST(K7Instance, ChannelMessagesOtherThanBankAndProgramReachEveryPatch)
{
    Rig rig;
    K7Patch* a = rig.put(0);
    K7Patch* b = rig.put(1);
    // One block lets the audio side take over both patches before events are sent to them.
    rig.process();
    EXPECT_TRUE(rig.midi(0x90, 60, 100));
    EXPECT_TRUE(rig.midi(0xB0, 7, 100));
    EXPECT_FALSE(rig.midi(0xF8, 0, 0)) << "system messages are not the patches'";
    for (K7Patch* patch : {a, b}) {
        // The note may reach the part as 0x90 or as 0x10. The sum accepts either form but wants
        // exactly one event, so a note delivered in both forms fails.
        EXPECT_EQ(Rig::part(patch)->count(0x90) + Rig::part(patch)->count(0x10), 1);
        EXPECT_TRUE(patch->heldNotes().isHeld(60));
    }
}

// One system-exclusive message with the answer and the change it should bring. The name becomes
// part of the test's name, so it must be unique and made of letters and digits.
struct SysExCase
{
    const char* name;
    std::vector<uint8_t> bytes;
    // What receiveSysEx returns. True does not mean that a row changed: OtherDeviceControl is
    // answered with true and still has row -1.
    bool answer;
    /// The patch row the message sets, and to what; -1: nothing changes.
    int row;
    float value;
};

class K7InstanceSysEx : public ::testing::TestWithParam<SysExCase>
{
};

TEST_P(K7InstanceSysEx, IsReadOnlyWholeAndInItsExactForm)
{
    const SysExCase& c = GetParam();
    Rig rig;
    K7Patch* patch = rig.put(0);
    rig.process();
    // All three master rows are noted, not just the one a case aims at, so a message that also
    // disturbs a neighbouring row fails.
    const float before[] = {patch->getParameter(PP::MasterVolume), patch->getParameter(PP::MasterFineTune),
                            patch->getParameter(PP::MasterTranspose)};
    // A buffer of exactly the message's size: a read past it is a fault
    // the address sanitizer reports.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.bytes.size()]);
    std::memcpy(bytes.get(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(rig.instance->receiveSysEx(bytes.get(), int(c.bytes.size())), c.answer);
    const int rows[] = {PP::MasterVolume, PP::MasterFineTune, PP::MasterTranspose};
    for (int i = 0; i < 3; ++i) {
        // With row -1 no entry matches, so the three rows must all keep their earlier values.
        const float expected = rows[i] == c.row ? c.value : before[i];
        // The tolerance is tight enough to tell the divisors apart: 8192 / 16383 is about 0.50003,
        // which is some 0.00003 away from 0.5 and would fail if 16384 were used.
        EXPECT_NEAR(patch->getParameter(rows[i]), expected, 1e-6f) << "row " << rows[i];
    }
}

// Values come low byte first, seven bits each: 0x00, 0x40 is 64 * 128 = 8192. Volume divides by
// 16383 so that 0x7F, 0x7F gives exactly 1.0, while fine tune divides by 16384, as 96 * 128 =
// 12288 gives 0.75. For the coarse tune a high byte of 64 is the centre and 16 the lowest. The
// refused cases each break one rule: length, end byte, start byte, a data byte of 0x80 or above,
// or a device other than 0x7F.
INSTANTIATE_TEST_SUITE_P(
    Messages, K7InstanceSysEx,
    ::testing::Values(
        SysExCase{"VolumeFull", {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x7F, 0x7F, 0xF7}, true, PP::MasterVolume, 1.0f},
        SysExCase{"VolumeHalf", {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x40, 0xF7}, true, PP::MasterVolume,
                  8192.0f / 16383.0f},
        SysExCase{"FineTune", {0xF0, 0x7F, 0x7F, 0x04, 0x03, 0x00, 0x60, 0xF7}, true, PP::MasterFineTune, 0.75f},
        SysExCase{"CoarseCentre", {0xF0, 0x7F, 0x7F, 0x04, 0x04, 0x00, 0x40, 0xF7}, true, PP::MasterTranspose,
                  0.5f},
        SysExCase{"CoarseLowest", {0xF0, 0x7F, 0x7F, 0x04, 0x04, 0x00, 0x10, 0xF7}, true, PP::MasterTranspose,
                  0.0f},
        SysExCase{"OtherDeviceControl", {0xF0, 0x7F, 0x7F, 0x04, 0x02, 0x00, 0x10, 0xF7}, true, -1, 0.0f},
        SysExCase{"Short", {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x7F}, false, -1, 0.0f},
        SysExCase{"ShortTerminated", {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x7F, 0xF7}, false, -1, 0.0f},
        SysExCase{"Long", {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x7F, 0x7F, 0x00, 0xF7}, false, -1, 0.0f},
        SysExCase{"Unterminated", {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x7F, 0x7F, 0x00}, false, -1, 0.0f},
        SysExCase{"StatusInside", {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x80, 0x7F, 0xF7}, false, -1, 0.0f},
        SysExCase{"OtherDevice", {0xF0, 0x7F, 0x10, 0x04, 0x01, 0x7F, 0x7F, 0xF7}, false, -1, 0.0f},
        SysExCase{"NoStart", {0x7F, 0x7F, 0x7F, 0x04, 0x01, 0x7F, 0x7F, 0xF7}, false, -1, 0.0f},
        SysExCase{"Empty", {0xF0}, false, -1, 0.0f}),
    [](const ::testing::TestParamInfo<SysExCase>& info) { return std::string(info.param.name); });

TEST(K7Instance, TheGmSystemMessageReachesItsHook)
{
    qvStreamInfo info;
    HookInstance instance(nullptr, &info);
    // The fifth byte selects the mode, and the hook's numbers do not follow it: 1 reports 1, 2
    // reports 0 and 3 reports 2.
    const uint8_t on[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    const uint8_t off[] = {0xF0, 0x7E, 0x7F, 0x09, 0x02, 0xF7};
    const uint8_t gm2[] = {0xF0, 0x7E, 0x7F, 0x09, 0x03, 0xF7};
    EXPECT_TRUE(instance.receiveSysEx(on, sizeof on));
    EXPECT_TRUE(instance.receiveSysEx(off, sizeof off));
    EXPECT_TRUE(instance.receiveSysEx(gm2, sizeof gm2));
    // One byte less cuts off the closing 0xF7, so the message is not whole. It is refused, and the
    // list below has three entries and not four.
    EXPECT_FALSE(instance.receiveSysEx(gm2, sizeof gm2 - 1));
    EXPECT_EQ(instance.gmModes, (std::vector<int>{1, 0, 2}));
}

TEST(K7Instance, ASysExStartInAChannelEventIsReadNoFurther)
{
    qvStreamInfo info;
    HookInstance instance(nullptr, &info);
    // Three bytes, as a channel event has: the rest of a device-control
    // message is not there to read.
    std::unique_ptr<uint8_t[]> event(new uint8_t[3]{0xF0, 0x7F, 0x7F});
    EXPECT_FALSE(instance.receiveMidi(event.get()));
    // The same for the start of a GM message: three bytes match it so far, but the byte that names
    // the mode would lie behind the buffer.
    std::unique_ptr<uint8_t[]> gm(new uint8_t[3]{0xF0, 0x7E, 0x7F});
    EXPECT_FALSE(instance.receiveMidi(gm.get()));
    EXPECT_TRUE(instance.gmModes.empty());
}

// Even whole messages behind a channel event's pointer are not read: the
// event carries no length, so only receiveSysEx reads system-exclusive data.
TEST(K7Instance, WholeSysExMessagesPassedAsChannelEventsChangeNothing)
{
    k7test::registerTestParts();
    qvStreamInfo info;
    info.setSampleRate(float(kRate));
    info.setBlockSize(kBlock);
    HookInstance instance(nullptr, &info);
    // The instance is set up by hand because the recording class is needed here. As in the rig,
    // prepare comes before the first patch is made.
    instance.prepare(&info);
    const std::string doc = patchDocument({"TestTone"});
    K7Patch* patch = instance.createPatch(doc.c_str(), int(doc.size()));
    instance.setPatchAt(0, patch, K7SlotMixer::Fresh, K7Removal::Now);
    const int rows[] = {PP::MasterVolume, PP::MasterFineTune, PP::MasterTranspose};
    float before[3];
    for (int i = 0; i < 3; ++i)
        before[i] = patch->getParameter(rows[i]);
    // Read as whole messages these would call the GM hook or move one of the three master rows, so
    // each of them would leave a trace. The fifth byte differs in all four and serves as the label
    // when a check fails.
    const std::vector<std::vector<uint8_t>> messages = {
        {0xF0, 0x7E, 0x7F, 0x09, 0x02, 0xF7},             // GM off
        {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x10, 0xF7}, // master volume low
        {0xF0, 0x7F, 0x7F, 0x04, 0x03, 0x00, 0x7F, 0xF7}, // fine tune up
        {0xF0, 0x7F, 0x7F, 0x04, 0x04, 0x00, 0x10, 0xF7}, // coarse tune down
    };
    for (const std::vector<uint8_t>& m : messages) {
        EXPECT_FALSE(instance.receiveMidi(m.data())) << int(m[4]);
        // The entry point with a bus has to refuse them as well, or the same bytes could come in
        // by that way.
        EXPECT_FALSE(instance.receiveMidiOnBus(m.data(), 0, true)) << int(m[4]);
    }
    EXPECT_TRUE(instance.gmModes.empty());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(patch->getParameter(rows[i]), before[i]) << "row " << rows[i];
    EXPECT_EQ(Rig::part(patch)->count(0xF0), 0) << "nor are they forwarded";

    // The decoder itself refuses them and keeps its master values.
    K7InstanceMidi midi;
    for (const std::vector<uint8_t>& m : messages)
        EXPECT_EQ(midi.decode(m.data()).kind, K7InstanceMidi::Action::Refused) << int(m[4]);
    // These are the values a fresh decoder starts with, full volume and both tunings at their
    // centre, so the refused messages left nothing behind.
    EXPECT_EQ(midi.sysExValue(K7SysExMaster::Volume), 1.0f);
    EXPECT_EQ(midi.sysExValue(K7SysExMaster::FineTune), 0.5f);
    EXPECT_EQ(midi.sysExValue(K7SysExMaster::CoarseTune), 0.5f);
}

// ---------------------------------------------------------------------------
// Processing budget

/// A voice user that records the voices it was asked to give up.
class SheddingUser : public K7VoiceUser
{
public:
    // The voices go back here and not in the base destructor, since virtual calls made from here
    // still reach the overrides of this class.
    ~SheddingUser() override { releaseAll(); }
    // The softer way to lose a voice: the user is asked and the base does the work. The count is
    // kept apart from voiceReclaimed so a test can tell which of the two the budget chose.
    K7Voice* stealVoice(K7Voice* voice, float* out) override
    {
        ++askedToStop;
        return K7VoiceUser::stealVoice(voice, out);
    }
    // The harder way: the user is told that a voice is taken from it.
    void voiceReclaimed(K7Voice* voice) override
    {
        ++takenAway;
        K7VoiceUser::voiceReclaimed(voice);
    }
    int askedToStop = 0;
    int takenAway = 0;
};

// A block's load and the number of voices it should cost, split by the way in which they are lost.
struct BudgetCase
{
    const char* name;
    /// The block's share of its real time, in percent.
    int percentOfRealTime;
    int takenAway;
    int askedToStop;
};

class K7InstanceBudget : public ::testing::TestWithParam<BudgetCase>
{
};

TEST_P(K7InstanceBudget, ABlockOverTheBudgetShedsTheWeakestVoice)
{
    const BudgetCase& c = GetParam();
    // Locals are destroyed in reverse order, and the tests depend on it: the user returns its
    // voices while the patch voices and the manager still exist, and the clock outlives the
    // instance that reads it.
    FakeClock clock;
    Rig rig(&clock);
    rig.instance->setMasterParameter(IP::MaxCPUUsage, 0.0f); // 20 %
    K7PatchVoices voices(&rig.instance->voiceManager());
    // Zero does not hold voices back here: the twenty below all start, so whatever is lost later
    // is the budget's doing.
    voices.setMaxPolyphony(0);
    SheddingUser user;
    user.init(&voices);
    // Steal levels run from 10 to 29 without a tie, which makes one voice clearly the weakest.
    for (int i = 0; i < 20; ++i)
        user.startVoice(0, nullptr)->stealLevel = 10.0f + float(i);

    // A block of 256 frames lasts 5333 ticks in whole numbers. The cases therefore take 799, 1333
    // and 1866 ticks, against a budget of 20 percent or about 1066.
    clock.blockTicks = FakeClock::realTimeOfBlock() * c.percentOfRealTime / 100;
    rig.process(); // measured
    EXPECT_EQ(user.takenAway + user.askedToStop, 0) << "the first block has nothing to compare";
    rig.process(); // judged at its start
    EXPECT_EQ(user.takenAway, c.takenAway);
    EXPECT_EQ(user.askedToStop, c.askedToStop);
    // A voice that was asked to stop leaves the active count just like one that was taken away, so
    // both are subtracted.
    EXPECT_EQ(rig.instance->voiceManager().activeCount(), 20 - c.takenAway - c.askedToStop);
}

// With the budget at 20 percent, 15 costs nothing, 25 asks one voice to stop and 35 takes one
// away. The hard budget thus lies somewhere between 25 and 35 percent.
INSTANTIATE_TEST_SUITE_P(
    Shares, K7InstanceBudget,
    ::testing::Values(BudgetCase{"Within", 15, 0, 0}, BudgetCase{"Moderate", 25, 0, 1},
                      BudgetCase{"OverTheHardBudget", 35, 1, 0}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

TEST(K7Instance, TheBudgetSheddingStopsWhenBlocksAreBackWithin)
{
    FakeClock clock;
    Rig rig(&clock);
    rig.instance->setMasterParameter(IP::MaxCPUUsage, 0.0f);
    K7PatchVoices voices(&rig.instance->voiceManager());
    voices.setMaxPolyphony(0);
    SheddingUser user;
    user.init(&voices);
    for (int i = 0; i < 20; ++i)
        user.startVoice(0, nullptr);
    // Half of the real time is 2666 ticks, well over the 20 percent budget. It takes two blocks to
    // see the effect, as the first is measured and the second judges it.
    clock.blockTicks = FakeClock::realTimeOfBlock() / 2;
    rig.process();
    rig.process();
    // The limit falls below the twenty voices that were started, so the shedding really has begun
    // before the test looks for its end.
    EXPECT_LT(rig.instance->voiceManager().effectiveLimit(), 20);
    clock.blockTicks = FakeClock::realTimeOfBlock() / 10;
    // At its start this block still judges the long one before it. The next one is the first to
    // see a block of 533 ticks, or 10 percent, and lifts the limit again.
    rig.process();
    rig.process();
    EXPECT_EQ(rig.instance->voiceManager().effectiveLimit(), K7VoiceManager::PoolSize);
    EXPECT_EQ(rig.instance->budget().largestBlock(), kBlock);
}

// ---------------------------------------------------------------------------
// Solo

TEST(K7Instance, DeactivatingASoloedPatchClearsTheOthersSoloActive)
{
    Rig rig;
    K7Patch* soloed = rig.put(0);
    K7Patch* other = rig.put(1);
    rig.process();
    soloed->setParameter(PP::Solo, 1.0f);
    EXPECT_TRUE(rig.instance->soloActive());
    EXPECT_EQ(other->getParameter(PP::SoloActive), 1.0f);

    // The solo leaves together with its patch although nobody switched the parameter off. One
    // block is run before the other patch is checked.
    rig.instance->deactivatePatch(soloed, K7Removal::Now);
    rig.process();
    EXPECT_FALSE(rig.instance->soloActive());
    EXPECT_EQ(other->getParameter(PP::SoloActive), 0.0f);

    // A patch made while solo is on starts with it.
    other->setParameter(PP::Solo, 1.0f);
    // Made but not activated: the solo state is handed over when the patch is created.
    K7Patch* late = rig.make();
    EXPECT_EQ(late->getParameter(PP::SoloActive), 1.0f);
    late->release();
}

// A solo set on a patch activated since the last block counts at once, and
// a patch made before the solo came on learns of it when it is activated.
TEST(K7Instance, ASoloOnAPatchTheAudioThreadHasNotTakenYetSilencesTheOthers)
{
    Rig rig;
    K7Patch* other = rig.put(0);
    for (int i = 0; i < 8; ++i)
        rig.process();
    // The level of a single tone is the yardstick for the rest of the test. Two tones together
    // would give about twice as much and silence nothing, so a match within a tenth means one
    // patch is heard.
    const float oneTone = rig.device[0][kBlock - 1];
    // Without this a silent engine would pass, as nothing is near nothing.
    ASSERT_GT(oneTone, 0.1f);

    K7Patch* soloist = rig.make();
    // No block runs between activation and solo, so the audio side does not know this patch yet
    // when the solo is set.
    rig.instance->activatePatch(soloist);
    soloist->setParameter(PP::Solo, 1.0f);
    EXPECT_TRUE(rig.instance->soloActive());
    // The silenced patch glides out: after 16 blocks it is under a tenth
    // of its level.
    for (int i = 0; i < 16; ++i)
        rig.process();
    EXPECT_EQ(other->getParameter(PP::SoloActive), 1.0f);
    EXPECT_NEAR(rig.device[0][kBlock - 1], oneTone, 0.1f * oneTone) << "the soloist alone plays";

    K7Patch* late = rig.make();
    late->setParameter(PP::SoloActive, 0.0f); // made before the solo came on
    // Going into a slot activates the patch, and that is where the stale SoloActive from the line
    // above has to be corrected.
    rig.instance->setPatchAt(2, late, K7SlotMixer::Fresh, K7Removal::Now);
    for (int i = 0; i < 16; ++i)
        rig.process();
    EXPECT_EQ(late->getParameter(PP::SoloActive), 1.0f);
    EXPECT_NEAR(rig.device[0][kBlock - 1], oneTone, 0.1f * oneTone) << "still the soloist alone";
}

// ---------------------------------------------------------------------------
// Data messages and the instance document

TEST(K7Instance, ViewGroupNamesAreKeptFromTwoBytesOn)
{
    Rig rig;
    int length = -1;
    // The length includes the closing zero, 5 letters and 1, and getData reports the same 6.
    EXPECT_TRUE(rig.instance->setData(IP::ViewGroupName1, "Drums", 6));
    EXPECT_STREQ(static_cast<const char*>(rig.instance->getData(IP::ViewGroupName1, length)), "Drums");
    EXPECT_EQ(length, 6);
    // Four bytes of a longer text, without a closing zero among them. The name must end after
    // "Bass" by the given length, and message 8 belongs to index 7.
    EXPECT_TRUE(rig.instance->setData(IP::ViewGroupName8, "Bass and more", 4));
    EXPECT_STREQ(rig.instance->viewGroupName(7), "Bass");
    // A single byte clears the name, whatever it holds. The query then answers null and sets the
    // length to 0.
    EXPECT_TRUE(rig.instance->setData(IP::ViewGroupName1, "X", 1));
    EXPECT_EQ(rig.instance->getData(IP::ViewGroupName1, length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST(K7Instance, UnknownDataIdsAreRefused)
{
    Rig rig;
    // Starts at -1 so the check below shows that a refused query writes a 0 itself.
    int length = -1;
    EXPECT_FALSE(rig.instance->setData(int(qvFourCC("zzzz")), "x", 1));
    EXPECT_FALSE(rig.instance->setData(7, "x", 1));
    EXPECT_EQ(rig.instance->getData(int(qvFourCC("zzzz")), length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(rig.instance->setData(int(qvFourCC("auxo")), nullptr, 0));
    // A well-formed document with the wrong root and then plain text: both are refused, and the
    // volume checked below is still at its default of 0.5.
    EXPECT_FALSE(rig.instance->setData(int(qvFourCC("K7in")), "<K7Patch/>", 10));
    EXPECT_FALSE(rig.instance->setData(int(qvFourCC("K7in")), "garbage", 7));
    EXPECT_EQ(rig.instance->masterParameter(IP::MasterVolume), 0.5f);
}

TEST(K7Instance, ARenameReachesTheContentManagerFirst)
{
    Rig rig;
    rig.put(0);
    varnel::test::TempDir dir;
    const std::string oldPath = dir.writeFile("old.txt", QByteArray("some data")).toStdString();
    const std::string newPath = dir.filePath("new.txt").toStdString();
    // The item is held until the end of the test so that the content manager has something under
    // the old path to rename.
    K7ContentItem* item = rig.instance->contentManager()->load(oldPath.c_str(), K7Sharing::Shared, K7LoadMode::Normal);
    ASSERT_NE(item, nullptr);

    // The message carries two pointers, the old path first, and its length is the size of this
    // array and not that of the texts.
    const char* paths[2] = {oldPath.c_str(), newPath.c_str()};
    EXPECT_TRUE(rig.instance->setData(int(qvFourCC("K7sr")), paths, int(sizeof paths)));
    // The item already held gets the new path; nobody has to load it again.
    EXPECT_STREQ(item->path, newPath.c_str());
    EXPECT_FALSE(rig.instance->setData(int(qvFourCC("K7sr")), paths, int(sizeof paths)))
        << "nothing holds the old path any more";
    EXPECT_FALSE(rig.instance->setData(int(qvFourCC("K7sd")), newPath.c_str(), int(newPath.size()) + 1))
        << "no part holds the sample";
    item->release();
}

TEST(K7Instance, TheInstanceDocumentReadsBackToTheSameText)
{
    Rig first;
    first.put(0);
    first.put(1, {"TestTone", "TestGain"});
    // The fractions used here, 0.3125, 0.75 and 0.5, are exact in binary and short in decimal, so
    // writing and reading them loses nothing and the two texts can be compared as they are.
    first.instance->setMasterParameter(IP::MasterVolume, 0.3125f);
    first.instance->setMasterParameter(IP::MasterTranspose, 0.75f);
    first.instance->setMasterParameter(IP::MaxCPUUsage, 0.5f);
    const qvParameterType* poly = first.instance->masterDescriptor(IP::MaxPolyphony)->type;
    first.instance->setMasterParameter(IP::MaxPolyphony, poly->fromStep(256));
    // Contains characters that XML reserves, to test the escaping on the way out and back. The 14
    // bytes are 13 characters and the closing zero.
    first.instance->setData(IP::ViewGroupName2, "Keys & <Pads>", 14);
    first.instance->setData(IP::ViewGroupName5, "Drums", 6);

    int length = 0;
    const auto* text = static_cast<const char*>(first.instance->getData(int(qvFourCC("K7in")), length));
    ASSERT_NE(text, nullptr);
    // Copied by length into a string of its own, so the comparison does not depend on how long the
    // first instance keeps its buffer.
    const std::string written(text, std::size_t(length));
    EXPECT_EQ(written.rfind("<?xml version=\"1.0\"?>\r\n<K7Instance>\r\n", 0), 0u) << written;
    EXPECT_NE(written.find("\t<MasterVolume>0.3125</MasterVolume>\r\n"), std::string::npos) << written;
    EXPECT_NE(written.find("<ViewGroupName2>Keys &amp; &lt;Pads&gt;</ViewGroupName2>"), std::string::npos);
    // A name that was not set is left out of the document and not written as an empty element.
    EXPECT_EQ(written.find("ViewGroupName1"), std::string::npos);

    Rig second;
    K7Patch* a = second.put(0);
    // A plain tone here, while the first instance has a tone and a gain in this slot. The texts
    // still have to match, so the document does not describe the patches' parts.
    K7Patch* b = second.put(1);
    ASSERT_TRUE(second.instance->setData(int(qvFourCC("K7in")), written.c_str(), int(written.size())));
    const auto* again = static_cast<const char*>(second.instance->getData(int(qvFourCC("K7in")), length));
    EXPECT_EQ(std::string(again, std::size_t(length)), written);
    EXPECT_EQ(second.instance->voiceManager().polyphonyLimit(), 256);
    EXPECT_STREQ(second.instance->viewGroupName(1), "Keys & <Pads>");
    // Reading the document must forward the master values to patches that are already in their
    // slots, not just store them in the instance.
    for (K7Patch* patch : {a, b}) {
        EXPECT_NEAR(patch->getParameter(PP::MasterVolume), 0.3125f, 1e-6f);
        EXPECT_NEAR(patch->getParameter(PP::MasterTranspose), 0.75f, 1e-6f);
    }
}

TEST(K7Instance, TheInstanceDocumentAppliesEveryMasterIdAndSkipsTheRest)
{
    Rig rig;
    // Tags in lower case test that names match without regard to case. The unknown element stands
    // before others that must still be applied, so it may be skipped but must not end the reading.
    const std::string doc = "<k7instance><KeyswitchStart>0.5</KeyswitchStart><Unknown>1</Unknown>"
                            "<MasterFineTune>nothing</MasterFineTune><BypassAllFX>1</BypassAllFX>"
                            "<viewgroupname3>Strings</viewgroupname3></k7instance>";
    // Moved away from the default first. Otherwise the 0.5 expected below could not be told from a
    // value that was left alone.
    rig.instance->setMasterParameter(IP::MasterFineTune, 0.9f);
    ASSERT_TRUE(rig.instance->setData(int(qvFourCC("K7in")), doc.c_str(), int(doc.size())));
    EXPECT_EQ(rig.instance->masterParameter(IP::KeyswitchStart),
              rig.instance->masterDescriptor(IP::KeyswitchStart)->type->fromStep(64));
    EXPECT_EQ(rig.instance->masterParameter(IP::MasterFineTune), 0.5f) << "no number: the default";
    EXPECT_EQ(rig.instance->masterParameter(IP::BypassAllFX), 1.0f);
    EXPECT_STREQ(rig.instance->viewGroupName(2), "Strings");
}

// ---------------------------------------------------------------------------
// The application's instance

class TransportOwner : public K7VexaInstance::Owner
{
public:
    void setTransport(bool play, float wish) override { calls.push_back({play, wish}); }
    // One entry for each call, so both the order and the number of calls can be checked.
    std::vector<std::pair<bool, float>> calls;
};

TEST(K7VexaInstance, PlayHandsTheWishToTheOwnerAndForgetsIt)
{
    qvStreamInfo info;
    K7VexaInstance instance(&info);
    TransportOwner owner;
    const float wish = 2.0f;
    const uint8_t start = 1, stop = 0;
    EXPECT_TRUE(instance.setData(int(qvFourCC("play")), &start, 1)) << "no owner yet: answered all the same";
    instance.setOwner(&owner);
    // Four bytes is the size of a float, the one length accepted for this id. The wish is only
    // stored now; the owner hears nothing until play arrives.
    EXPECT_TRUE(instance.setData(int(qvFourCC("wish")), &wish, 4));
    EXPECT_EQ(instance.wish(), 2.0f);
    EXPECT_TRUE(instance.setData(int(qvFourCC("play")), &start, 1));
    // Stop reaches the owner through the same message with a zero byte. The play before it has
    // used up the wish, so this call carries 0.0.
    EXPECT_TRUE(instance.setData(int(qvFourCC("play")), &stop, 1));
    ASSERT_EQ(owner.calls.size(), 2u);
    EXPECT_EQ(owner.calls[0], std::make_pair(true, 2.0f));
    EXPECT_EQ(owner.calls[1], std::make_pair(false, 0.0f));

    // Other lengths are the base's, which knows neither.
    EXPECT_FALSE(instance.setData(int(qvFourCC("wish")), &wish, 3));
    // The length is checked before the byte is read, so the wish's bytes passed here are not taken
    // for a play flag.
    EXPECT_FALSE(instance.setData(int(qvFourCC("play")), &wish, 2));
    EXPECT_EQ(instance.wish(), 0.0f);
    EXPECT_EQ(owner.calls.size(), 2u);
    // And the base's own messages still work.
    EXPECT_TRUE(instance.setData(IP::ViewGroupName1, "Lead", 5));
}

// ---------------------------------------------------------------------------
// MIDI tracker

struct TrackedEvent
{
    // The first byte of the event as it came, followed by the position the tracker reported with
    // it.
    uint8_t kind;
    int position;
};

// The user pointer comes back as it was given to setCallback, so it has to be a vector of this
// very type that lives as long as events may arrive.
void instanceTestTrack(void* user, const uint8_t* event, int position)
{
    static_cast<std::vector<TrackedEvent>*>(user)->push_back({event[0], position});
}

TEST(MIDITracker, ReportsTheForwardedFormsWithTheirPosition)
{
    Rig rig;
    // The tracker is the second part, hence index 1 below. The patch is not activated, so the test
    // still owns it and releases it at the end.
    K7Patch* patch = rig.make({"TestMidi", "MIDITracker"});
    ASSERT_NE(patch, nullptr);
    auto* tracker = dynamic_cast<MIDITracker*>(patch->partModule(1));
    ASSERT_NE(tracker, nullptr) << "created through the registry";
    EXPECT_EQ(tracker->getParameterCount(true), 1);
    EXPECT_STREQ(tracker->getParameterDescriptor(0)->identifier, "Dummy");

    std::vector<TrackedEvent> events;
    tracker->setCallback(&instanceTestTrack, &events);
    // The first six kinds are taken, the last four refused. 0x91 differs from the accepted 0x90 in
    // its low four bits alone, so the whole byte is compared and not just its upper half.
    const uint8_t kinds[] = {0x10, 0x60, 0x80, 0x90, 0xB0, 0xE0, 0x91, 0xC0, 0x30, 0xF0};
    const bool taken[] = {true, true, true, true, true, true, false, false, false, false};
    for (int i = 0; i < 10; ++i) {
        uint8_t event[32] = {kinds[i], 60, 100};
        EXPECT_EQ(tracker->receiveMidi(event), taken[i]) << "kind " << int(kinds[i]);
    }
    // Events before this call are reported at position 0. Processing 128 frames moves the position
    // on, so the note that follows is reported at 128.
    tracker->process(nullptr, nullptr, 128, nullptr, 0);
    uint8_t note[32] = {0x90, 62, 90};
    tracker->receiveMidi(note);
    // Six of the ten kinds were taken, and the later note makes seven; the refused ones did not
    // reach the callback.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].kind, 0x10);
    EXPECT_EQ(events[5].position, 0);
    EXPECT_EQ(events[6].position, 128);
    patch->release();
}

} // namespace instance_test
