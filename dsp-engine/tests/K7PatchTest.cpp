// The patch: part list and nesting, processing in place with fades, MIDI
// routing, the controllers the patch answers itself, meters, part
// documents, bad input, and edits while another thread processes.

#include "K7EngineTest/K7PatchRig.h"

#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/K7StreamManager.h"
#include "K7Engine/K7Xml.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace k7test;
namespace P = K7PatchParameter;

namespace {

constexpr int kBlock = 256;
// The fade test derives its expected step from this rate: 32 / 44100 is about 0.000726 per sample,
// so a full fade takes about 1378 samples.
constexpr float kRate = 44100.0f;
constexpr K7PartAssignments kKeep = K7PartAssignments::Keep;

using Rig = PatchRig;

// Returns the largest jump between neighbouring samples, so a click shows up as one big value. For
// 0.25, 0.25, 0.5 the result is 0.25; with fewer than two samples it is 0. The fade tests compare
// it with the level change times the fade step.
float maxStep(const std::vector<float>& samples)
{
    float step = 0.0f;
    // Starting at 1 and comparing with size() keeps an empty vector out of the loop; counting up
    // to size() - 1 would wrap around for it.
    for (std::size_t i = 1; i < samples.size(); ++i)
        step = std::max(step, std::fabs(samples[i] - samples[i - 1]));
    return step;
}

// Reads a float out of a raw event record. The copy is needed because a byte pointer carries no
// float alignment, and reading through a cast pointer would break the aliasing rules. The tests
// read the zone gain at offset 12 of a note and the bend at offset 4 of a pitch state.
float floatAt(const uint8_t* event, int offset)
{
    float v;
    std::memcpy(&v, event + offset, 4);
    return v;
}

// A listener that remembers that its module was released.
struct ReleaseWatch : qvObserver
{
    // The flag is borrowed from the test, so it has to stay alive until the module sends its
    // release.
    explicit ReleaseWatch(bool* released) : released(released) {}
    void notify(qvDSP*, int kind, int, float, void*, int) override
    {
        // Other kinds of notification leave the flag as it is, so a parameter change on the
        // watched part cannot pass for a release.
        if (kind == Released)
            *released = true;
    }
    bool* released;
};

} // namespace

// ---------------------------------------------------------------------------
// Held notes

TEST(HeldNotes, KeepsArrivalOrderAndAnswersEmptyQueries)
{
    HeldNotes notes;
    // 255 lies outside the MIDI note range 0..127, so it can stand for "no note" without hiding a
    // real one.
    EXPECT_EQ(notes.lowestNote(), 255);
    EXPECT_EQ(notes.highestNote(), 255);
    EXPECT_EQ(notes.add(64), 0);
    EXPECT_EQ(notes.add(60), 1);
    EXPECT_EQ(notes.add(67), 2);
    // Taken before the duplicate add below, which must neither add an entry nor count as a change.
    const int changes = notes.changeCounter;
    EXPECT_EQ(notes.add(60), 1) << "a held note keeps its index";
    EXPECT_EQ(notes.changeCounter, changes);
    EXPECT_EQ(notes.count, 3);
    EXPECT_EQ(notes.lowestNote(), 60);
    EXPECT_EQ(notes.highestNote(), 67);
    // Removing the first arrival moves the rest down without reordering them: 64, 60, 67 becomes
    // 60, 67. Index 0 is then 60 and the newest note is still 67.
    notes.remove(64);
    EXPECT_EQ(notes.count, 2);
    EXPECT_EQ(notes.notes[0], 60);
    EXPECT_EQ(notes.lastNote(), 67);
    // 128 is the first value past the MIDI range; it is refused with -1 instead of an index.
    EXPECT_EQ(notes.add(128), -1);
    notes.clear();
    EXPECT_EQ(notes.count, 0);
    EXPECT_EQ(notes.lastNote(), 255);
}

// ---------------------------------------------------------------------------
// Order and nesting

TEST(K7Patch, RendersPartsInListOrderWithNesting)
{
    // Tone adds 0.5; Gain halves; groups and MIDI processors run the parts
    // nested under them.
    struct Row
    {
        std::vector<const char*> types;
        int groupChildren; // children of part 0 when it is a group
        float expected;
    };
    // The signal runs through the list from silence, so order matters: Gain before Tone halves
    // nothing and leaves 0.5, Tone before Gain gives 0.25. With two children the group yields 0.25
    // and the Tone after it adds 0.5, which makes 0.75.
    const Row rows[] = {
        {{"TestTone"}, 0, 0.5f},
        {{"TestTone", "TestGain"}, 0, 0.25f},
        {{"TestGain", "TestTone"}, 0, 0.5f},
        {{"TestTone", "TestGain", "TestGain"}, 0, 0.125f},
        {{"TestGroup", "TestTone", "TestGain"}, 1, 0.25f},
        {{"TestGroup", "TestTone", "TestGain", "TestTone"}, 2, 0.75f},
        {{"TestMidi", "TestTone", "TestGain"}, 0, 0.25f},
        {{"TestTone", "TestMidi", "TestGain"}, 0, 0.25f},
        {{}, 0, 0.0f},
    };
    for (const Row& row : rows) {
        // A new rig for each row keeps the parts and fades of one row out of the next.
        Rig rig;
        for (const char* type : row.types)
            ASSERT_TRUE(rig.add(type));
        // The group is given its span by hand once all parts are in the list. The MIDI rows need
        // no such call, because a MIDI processor encloses the parts after it on insertion.
        if (row.groupChildren)
            rig.patch->setPartChildren(0, row.groupChildren);
        EXPECT_FLOAT_EQ(rig.settle(), row.expected) << row.types.size() << " parts";
        if (row.types.empty()) {
            EXPECT_EQ(rig.work[0][7], 0.0f) << "an empty patch clears its working buffers";
        }
    }
}

TEST(K7Patch, EditsKeepTheChildrenOfEnclosingParts)
{
    // Start: Group(2) { Tone, Gain }, Tone.
    struct Row
    {
        const char* edit;
        int at;
        // The child count of each part after the edit, in list order; its length is therefore also
        // the expected part count.
        std::vector<int> children;
    };
    // The group starts at index 0 and spans indexes 1 and 2. Inserting at 1 or 2 lands inside that
    // span and grows it to 3, while 3 is already past it. Removing index 1 shrinks it to 1;
    // removing the group itself leaves its former children as plain parts with no children.
    const Row rows[] = {
        {"insert", 0, {0, 2, 0, 0, 0}}, // before the group: unchanged
        {"insert", 1, {3, 0, 0, 0, 0}}, // right after the group: enclosed
        {"insert", 2, {3, 0, 0, 0, 0}}, // between the group and its last child
        {"insert", 3, {2, 0, 0, 0, 0}}, // after the last child
        {"remove", 1, {1, 0, 0}},
        {"remove", 3, {2, 0, 0}},
        {"remove", 0, {0, 0, 0}},
        {"midi", 0, {4, 2, 0, 0, 0}}, // a MIDI processor takes the rest
        {"midi", 3, {2, 0, 0, 1, 0}}, // ... of its enclosing span
    };
    for (const Row& row : rows) {
        Rig rig;
        for (const char* type : {"TestGroup", "TestTone", "TestGain", "TestTone"})
            ASSERT_TRUE(rig.add(type));
        // This has to wait until the children exist, since a count that reaches past the end of
        // the list is not accepted.
        rig.patch->setPartChildren(0, 2);
        ASSERT_EQ(rig.patch->partChildren(0), 2);
        // Wrapped in a string so that the comparisons below compare characters, not the addresses
        // of two literals.
        const std::string edit(row.edit);
        if (edit == "remove")
            ASSERT_TRUE(rig.patch->removePart(row.at));
        else
            ASSERT_TRUE(rig.add(edit == "midi" ? "TestMidi" : "TestGain", row.at));
        std::vector<int> children;
        for (int i = 0; i < rig.patch->partCount(); ++i)
            children.push_back(rig.patch->partChildren(i));
        EXPECT_EQ(children, row.children) << row.edit << " at " << row.at;
    }
}

TEST(K7Patch, PartsLearnTheirEntryAndThePatchState)
{
    Rig rig;
    ASSERT_TRUE(rig.add("TestTone", -1, "Lead"));
    ASSERT_TRUE(rig.add("TestGain"));
    EXPECT_STREQ(rig.patch->partTypeName(0), "TestTone");
    EXPECT_STREQ(rig.patch->partName(0), "Lead");
    // A part added without a name answers null, not an empty string, so callers have to check
    // before they use it.
    EXPECT_EQ(rig.patch->partName(1), nullptr);
    TestPart* tone = rig.part(0);
    EXPECT_EQ(tone->patchState(), rig.patch->patchState()) << "'K7ps' at creation";
    EXPECT_EQ(tone->entry(), nullptr) << "no entry before the audio thread takes the list";
    // The first block makes the audio side take the list, and that is when the parts are told
    // their entries.
    rig.render();
    ASSERT_NE(tone->entry(), nullptr);
    EXPECT_EQ(tone->entry()->record->module, tone);
    // Entries lie next to each other in list order, so the entry of part 1 directly follows that
    // of part 0.
    EXPECT_EQ(rig.part(1)->entry(), tone->entry() + 1);
    EXPECT_EQ(rig.patch->findPart(tone), 0);
    // The lookup succeeds for the parent because that is the patch; for an ordinary part it gives
    // null, so it can be used to test what a module is.
    EXPECT_EQ(k7PatchOf(tone->parent()), rig.patch.get());
    EXPECT_EQ(k7PatchOf(tone), nullptr);
    rig.patch->setPartName(0, "Pad");
    EXPECT_STREQ(rig.patch->partName(0), "Pad");
}

// ---------------------------------------------------------------------------
// Fades

TEST(K7Patch, MuteAndBypassFadeWithinTheFadeStep)
{
    // Tone 0.5 through a gain of 0.5: 0.25 wet, 0.5 dry. The fade takes
    // 1/32 s (1378 samples at 44.1 kHz), finishing at the end of a block.
    struct Row
    {
        const char* what;
        int parameter; // patch parameter, or -1 for the gain part's mute
    };
    const Row rows[] = {{"mute", -1}, {"bypass all effects", P::BypassAllFX}};
    for (const Row& row : rows) {
        Rig rig;
        ASSERT_TRUE(rig.add("TestTone"));
        ASSERT_TRUE(rig.add("TestGain"));
        ASSERT_FLOAT_EQ(rig.settle(), 0.25f);
        // The change of the fade position per sample. A whole fade runs from 0 to 1, so the signal
        // moves by this step times the distance between its two levels.
        const float fade = rig.patch->fadeStep();
        ASSERT_NEAR(fade, 32.0f / kRate, 1e-9f);
        // Wet and dry differ by 0.25, so one sample may move the output by 0.25 x 0.000726, about
        // 0.00018. The factor 1.001 leaves room for rounding.
        const float allowed = 0.25f * fade * 1.001f;
        // Turns the gain part off in one of two ways: through its own mute, addressed by a code in
        // place of a parameter number, or through the patch-wide effect bypass. Both must behave
        // alike from here on.
        auto off = [&](bool on) {
            if (row.parameter < 0)
                rig.patch->setPartParameterAt(1, int(K7Patch::MuteCode), on ? 1.0f : 0.0f);
            else
                rig.patch->setParameter(row.parameter, on ? 1.0f : 0.0f);
        };

        off(true);
        // Eight blocks of kBlock frames are 2048 samples, enough for the 1378 samples of the fade
        // plus the block in which it ends.
        std::vector<float> out = rig.renderBlocks(8);
        EXPECT_LE(maxStep(out), allowed) << row.what;
        // The threshold sits just under 0.5 so that rounding at the end of the fade does not
        // matter. If the level is never reached, the distance becomes the full length of the
        // output and the upper bound below fails.
        const auto reached = std::find_if(out.begin(), out.end(), [](float v) { return v > 0.4999f; });
        const long samples = long(reached - out.begin());
        // The last block of a fade spreads what is left over the block.
        EXPECT_GT(samples, 1300) << row.what;
        EXPECT_LE(samples, 1379 + kBlock) << row.what;
        EXPECT_FLOAT_EQ(out.back(), 0.5f);
        // The counter has to stand still from here: once the fade is over, the part is skipped,
        // not run with its output thrown away.
        const int blocks = rig.part(1)->blocks();
        rig.renderBlocks(2);
        EXPECT_EQ(rig.part(1)->blocks(), blocks) << "a bypassed part no longer runs";

        // Back on: nothing moves until idle has reset the part.
        off(false);
        EXPECT_FLOAT_EQ(rig.render().back(), 0.5f);
        // The prepare counter shows the reset. It must go up by exactly one, and in idle, not in
        // the block rendered just before.
        const int prepares = rig.part(1)->prepares();
        rig.patch->idle();
        EXPECT_EQ(rig.part(1)->prepares(), prepares + 1);
        // The way back is held to the same limit, so the part has to fade in from the dry level
        // instead of jumping to 0.25.
        out = rig.renderBlocks(8);
        EXPECT_LE(maxStep(out), allowed) << row.what;
        EXPECT_FLOAT_EQ(out.back(), 0.25f);
    }
}

TEST(K7Patch, SoloingOneInstrumentSilencesTheOthers)
{
    Rig rig;
    // Three different levels make the sum tell which tones are heard: all give 0.7, the middle one
    // alone 0.2.
    const float levels[] = {0.1f, 0.2f, 0.4f};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rig.add("TestTone"));
        rig.patch->setPartParameterAt(i, 0, levels[i]);
    }
    ASSERT_TRUE(rig.add("TestGain"));
    // The test gain multiplies by twice its parameter: the default of 0.25 halves the signal, and
    // 0.5 lets it through unchanged.
    rig.patch->setPartParameterAt(3, 0, 0.5f); // x1
    ASSERT_NEAR(rig.settle(), 0.7f, 1e-6f);
    rig.patch->setPartParameterAt(1, int(K7Patch::SoloCode), 1.0f);
    const std::vector<float> out = rig.renderBlocks(10);
    // The two tones that go silent fade together, so their steps add up: 0.1 + 0.4 = 0.5 times the
    // fade step.
    EXPECT_LE(maxStep(out), 0.5f * rig.patch->fadeStep() * 1.001f);
    EXPECT_NEAR(out.back(), 0.2f, 1e-6f);
    // The flag is a single byte that tells that a solo is on somewhere in the patch; which part it
    // is has to be asked from the part itself.
    int length = 0;
    const void* flag = rig.patch->getData(K7Patch::SoloActiveFlag, length);
    ASSERT_EQ(length, 1);
    EXPECT_EQ(*static_cast<const uint8_t*>(flag), 1);
    EXPECT_FLOAT_EQ(rig.patch->partParameter(1, int(K7Patch::SoloCode)), 1.0f);
}

TEST(K7Patch, IdleResetsABypassedPartWhileTheAudioThreadPlaysNotes)
{
    // Soloing one instrument bypasses the other; unsoloing leaves it bypassed
    // until idle resets it on this thread. Meanwhile the audio thread keeps
    // playing notes: the part being reset must get none of them.
    Rig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    ASSERT_TRUE(rig.add("TestTone"));
    rig.settle();
    // These two atomics are what the test itself shares between the threads: one ends the loop,
    // the other lets this thread measure time in rendered blocks.
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        const uint8_t on[3] = {0x90, 60, 100};
        const uint8_t off[3] = {0x80, 60, 0};
        while (!stop.load(std::memory_order_relaxed)) {
            rig.render(64);
            // The notes come between blocks on the audio thread, so they can arrive at the moment
            // at which idle is resetting the part on the other thread.
            rig.patch->receiveMidi(on);
            rig.patch->receiveMidi(off);
            blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Waits until the audio thread has rendered `n` more blocks (a fade is
    // about 22 blocks of 64 frames).
    auto waitBlocks = [&](int n) {
        // The target is relative to the count at the call, so the wait covers blocks completed
        // from now on, however long the thread has been running.
        const int target = blocks.load() + n;
        while (blocks.load() < target)
            std::this_thread::yield();
    };
    const int resetsBefore = rig.part(1)->prepares();
    // The overlap of reset and note depends on timing, so the cycle is repeated to give it many
    // chances to happen.
    for (int i = 0; i < 40; ++i) {
        rig.patch->setPartParameterAt(0, int(K7Patch::SoloCode), 1.0f);
        // 1378 samples in blocks of 64 take 22 blocks, so 30 leave some margin for the fade to
        // end.
        waitBlocks(30); // part 1 has faded out: bypassed
        rig.patch->setPartParameterAt(0, int(K7Patch::SoloCode), 0.0f);
        waitBlocks(1);  // no longer off, still bypassed: notes go on meanwhile
        // This call makes the part usable again after the solo is gone, and it runs while the
        // other thread goes on sending notes.
        rig.patch->idle();
        waitBlocks(30);
    }
    // The flag has to be set before the join, or the loop would not end. After the join the part's
    // counters can be read with no thread changing them.
    stop = true;
    audio.join();
    EXPECT_GT(rig.part(1)->prepares(), resetsBefore) << "the bypassed part was reset at idle";
}

TEST(K7Patch, AuxEffectPatchProcessesItsSendBus)
{
    // Patch A plays 0.5 straight out and into send 1 at unity; patch B
    // renders send 1 through a gain of 0.5 into the main output.
    Rig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    rig.patch->setParameter(P::Send1Level, 1.0f);
    rig.patch->prepare(&rig.info); // gains start at their targets
    // The second patch shares the stream manager of the rig. That is the path by which the send
    // written by one patch reaches the other.
    K7Patch aux(nullptr, &rig.info, nullptr, nullptr, &rig.streams);
    aux.setParameter(P::Level, std::sqrt(0.5f));
    aux.setParameter(P::AuxEffectPatch, 0.4f); // "Send 1"
    aux.setParameter(P::AuxMasterSend, std::sqrt(0.5f)); // 2 x 0.5 = unity
    aux.prepare(&rig.info);
    const std::string gain = partDocument("TestGain");
    ASSERT_TRUE(aux.insertPart(0, gain.c_str(), int(gain.size()), kKeep));
    EXPECT_FALSE(aux.isSilenced());
    float last = 0.0f;
    for (int b = 0; b < 10; ++b) {
        // The order within a block matters: the block is opened, the playing patch fills the send,
        // the aux patch reads it, and the device buffers are read after the block is closed. With
        // the two patches swapped, the aux patch would run before the tone had been sent.
        rig.streams.beginBlock(rig.devicePointers, kBlock, 0);
        unsigned flags = 0;
        rig.patch->process(rig.workPointers, rig.workPointers, kBlock, &flags, 0);
        // Null buffers are fine here, since this patch takes its input from the send bus and
        // writes to the main output.
        aux.process(nullptr, nullptr, kBlock, &flags, 0);
        rig.streams.endBlock(kBlock, 0);
        last = rig.device[0][kBlock - 1];
    }
    // The direct tone gives 0.5. The same 0.5 goes through the send at unity and is halved by the
    // gain, which adds 0.25.
    EXPECT_NEAR(last, 0.5f + 0.25f, 1e-5f);
}

// ---------------------------------------------------------------------------
// MIDI

TEST(K7Patch, MidiReachesOnlyThePartsThatTakeIt)
{
    // 0 ToneA, 1 Gain, 2 Midi { 3 ToneB, 4 Gain }.
    enum { ToneA = 1, Midi = 2, ToneB = 4 };
    struct Row
    {
        int muted;    // bits of the muted parts
        int receives; // bits of the parts that get a note and a controller
    };
    // Muting one part must not change what the others receive. The third row is the notable one:
    // the muted processor gets nothing itself, yet the tone nested under it still gets its events.
    const Row rows[] = {
        {0, ToneA | Midi | ToneB},
        {ToneA, Midi | ToneB},
        {Midi, ToneA | ToneB}, // a muted MIDI processor passes MIDI on
        {ToneB, ToneA | Midi},
        {Midi | ToneB, ToneA},
    };
    for (const Row& row : rows) {
        Rig rig;
        for (const char* type : {"TestTone", "TestGain", "TestMidi", "TestTone", "TestGain"})
            ASSERT_TRUE(rig.add(type));
        ASSERT_EQ(rig.patch->partChildren(2), 2);
        // The two arrays run in parallel: index[k] is the position in the list, bit[k] the mask of
        // that part in the rows above. Position 3, for instance, belongs to the bit with value 4.
        const int index[] = {0, 2, 3};
        const int bit[] = {ToneA, Midi, ToneB};
        for (int k = 0; k < 3; ++k) {
            if (row.muted & bit[k])
                rig.patch->setPartParameterAt(index[k], int(K7Patch::MuteCode), 1.0f);
        }
        // Lets the fades of the mutes finish, so that the events below meet parts that are fully
        // off.
        rig.settle();
        EXPECT_TRUE(rig.midi(0x90, 60, 100));
        // The mod wheel: no assignment of the patch takes it.
        EXPECT_TRUE(rig.midi(0xB0, 1, 90));
        for (int k = 0; k < 3; ++k) {
            const TestPart* p = rig.part(index[k]);
            // Exactly one is expected, not at least one: the nested tone must not get an event
            // both from the patch and again through the processor around it.
            const int expected = (row.receives & bit[k]) ? 1 : 0;
            EXPECT_EQ(p->count(K7EngineEvent::ExtendedNote), expected) << "muted " << row.muted << " part " << k;
            EXPECT_EQ(p->count(0xB0), expected) << "muted " << row.muted << " part " << k;
        }
        for (int effect : {1, 4}) {
            EXPECT_EQ(rig.part(effect)->count(K7EngineEvent::ExtendedNote), 0) << "effects take no MIDI";
            EXPECT_EQ(rig.part(effect)->count(0xB0), 0);
        }
    }
}

TEST(K7Patch, NoteEventsCarryZoneGainAndTransposition)
{
    Rig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    // The part has to be in the list the audio side walks before it can receive notes.
    rig.render();
    rig.setNote(P::KeyLow, 60);
    // A fade of 3 keys above the low key 60 climbs in quarters: key 60 gets 1/4, 61 gets 2/4, 62
    // gets 3/4, and from 63 on the gain is full.
    rig.patch->setParameter(P::KeyLowFade, 3.0f / 127.0f);
    // 0.75 of the way from -4 to 4 is +2 octaves, which the event carries as 24 semitones.
    rig.patch->setParameter(P::Octave, 0.75f); // +2 octaves of -4..4
    const struct
    {
        int note;
        float gain;
    } rows[] = {{60, 0.25f}, {61, 0.5f}, {62, 0.75f}, {63, 1.0f}, {80, 1.0f}};
    TestPart* tone = rig.part(0);
    for (const auto& row : rows) {
        tone->clearLog();
        EXPECT_TRUE(rig.midi(0x90, uint8_t(row.note), 100));
        const uint8_t* e = tone->last(K7EngineEvent::ExtendedNote);
        ASSERT_NE(e, nullptr) << row.note;
        // The note keeps its played number; the transposition travels beside it as a 32-bit
        // integer at offset 4, so a part can still match the note-off to the key.
        EXPECT_EQ(e[1], row.note);
        EXPECT_EQ(e[2], 100);
        int32_t transposition;
        std::memcpy(&transposition, e + 4, 4);
        EXPECT_EQ(transposition, 24);
        EXPECT_FLOAT_EQ(floatAt(e, 12), row.gain) << row.note;
    }
    // Below the zone: consumed, reaching no part, yet held.
    tone->clearLog();
    // The patch tracks the key even though no part hears it, so the held notes show what is
    // pressed, not what sounds.
    EXPECT_TRUE(rig.midi(0x90, 50, 100));
    EXPECT_EQ(tone->eventCount(), 0);
    EXPECT_TRUE(rig.patch->heldNotes().isHeld(50));
}

TEST(K7Patch, PitchBendBecomesThePitchState)
{
    Rig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    rig.render();
    // The 14-bit value is msb x 128 + lsb with its centre at 8192. 0x60, 0x00 is 12288, which is
    // 4096 above the centre and gives 4096 / 8064, about 0.508. The full throw of 8191 / 8064
    // would exceed 1, so the result is limited to -1..1.
    const struct
    {
        uint8_t lsb, msb;
        float bend;
    } rows[] = {{0x7F, 0x7F, 1.0f}, {0x00, 0x00, -1.0f}, {0x00, 0x40, 0.0f}, {0x00, 0x60, 4096.0f / 8064.0f}};
    for (const auto& row : rows) {
        // The low seven bits come first in a pitch bend message.
        EXPECT_TRUE(rig.midi(0xE0, row.lsb, row.msb));
        EXPECT_FLOAT_EQ(rig.patch->pitchBend(), row.bend);
        const uint8_t* state = rig.part(0)->last(K7EngineEvent::PitchState);
        ASSERT_NE(state, nullptr);
        EXPECT_FLOAT_EQ(floatAt(state, 4), row.bend);
        EXPECT_EQ(state[1], 2) << "bend range up";
    }
}

TEST(K7Patch, RegisteredParametersSetBendRangeAndFineTune)
{
    Rig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    rig.render();
    TestPart* tone = rig.part(0);
    // Controllers 101 and 100 select a registered parameter by its high and low half; 0, 0 is the
    // pitch bend range. Controller 6 then writes the value, here 12 semitones for both directions.
    EXPECT_TRUE(rig.midi(0xB0, 101, 0));
    EXPECT_TRUE(rig.midi(0xB0, 100, 0));
    EXPECT_TRUE(rig.midi(0xB0, 6, 12));
    EXPECT_EQ(rig.patch->bendRangeUp(), 12);
    EXPECT_EQ(rig.patch->bendRangeDown(), 12);
    rig.render();
    ASSERT_NE(tone->last(K7EngineEvent::PitchState), nullptr);
    EXPECT_EQ(tone->last(K7EngineEvent::PitchState)[1], 12);
    // An increment works on the selected parameter, so the range goes from 12 to 13.
    EXPECT_TRUE(rig.midi(0xB0, 96, 0)) << "increment of RPN 0";
    EXPECT_EQ(rig.patch->bendRangeUp(), 13);
    EXPECT_TRUE(rig.midi(0xB0, 6, 30));
    EXPECT_EQ(rig.patch->bendRangeUp(), 24) << "above 24 gives 24";
    EXPECT_TRUE(rig.midi(0xB0, 38, 5));
    // RPN 1: fine tune = data / 128; data 0 is -100 cents.
    EXPECT_TRUE(rig.midi(0xB0, 100, 1));
    // The low end of the data range puts the fine tune parameter at 0, which is a whole semitone
    // down: an offset of -1.
    EXPECT_TRUE(rig.midi(0xB0, 6, 0));
    EXPECT_FLOAT_EQ(rig.patch->getParameter(P::FineTune), 0.0f);
    EXPECT_FLOAT_EQ(rig.patch->pitchOffset(), -1.0f);
    // No RPN selected: increments are not consumed and change nothing.
    EXPECT_TRUE(rig.midi(0xB0, 101, 127));
    EXPECT_TRUE(rig.midi(0xB0, 100, 127));
    EXPECT_FALSE(rig.midi(0xB0, 96, 0));
    EXPECT_EQ(rig.patch->bendRangeUp(), 24);
    // Data entry is forwarded; the selection and LSB controllers are not.
    EXPECT_EQ(tone->count(0xB0), 3);
}

TEST(K7Patch, AllNotesOffAndResetControllers)
{
    Rig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    rig.render();
    TestPart* tone = rig.part(0);
    EXPECT_TRUE(rig.midi(0x90, 60, 100));
    EXPECT_TRUE(rig.midi(0x90, 64, 100));
    EXPECT_EQ(rig.patch->heldNotes().count, 2);
    // Emptying the log lets the check below see just what the next controller causes: one
    // all-notes-off message, with no separate note-off for each of the two keys.
    tone->clearLog();
    EXPECT_TRUE(rig.midi(0xB0, 123, 0));
    EXPECT_EQ(rig.patch->heldNotes().count, 0);
    ASSERT_EQ(tone->eventCount(), 1);
    EXPECT_EQ(tone->event(0)[1], 123);

    // Selects the bend range on purpose, so that the reset has a selection to drop. The data entry
    // further down shows whether it did.
    EXPECT_TRUE(rig.midi(0xB0, 101, 0));
    EXPECT_TRUE(rig.midi(0xB0, 100, 0));
    tone->clearLog();
    EXPECT_TRUE(rig.midi(0xB0, 121, 0));
    // The order in which the parts get their neutral values: mod wheel, the three pedals,
    // expression and channel pressure. Expression goes to 127, its full level, while the others go
    // to 0. A centred pitch state follows as the seventh event.
    const uint8_t expected[][3] = {{0xB0, 1, 0},   {0xB0, 64, 0}, {0xB0, 66, 0},
                                   {0xB0, 67, 0},  {0xB0, 11, 127}, {0xD0, 0, 0}};
    ASSERT_EQ(tone->eventCount(), 7);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(tone->event(i)[0], expected[i][0]) << i;
        EXPECT_EQ(tone->event(i)[1], expected[i][1]) << i;
        EXPECT_EQ(tone->event(i)[2], expected[i][2]) << i;
    }
    EXPECT_EQ(tone->event(6)[0], K7EngineEvent::PitchState);
    EXPECT_FLOAT_EQ(floatAt(tone->event(6), 4), 0.0f);
    // The reset also dropped the RPN selection.
    EXPECT_TRUE(rig.midi(0xB0, 6, 5));
    // The 5 has no selected parameter to go to, so the range keeps its default of 2.
    EXPECT_EQ(rig.patch->bendRangeUp(), 2);

    // Mono on: mode parameter to "Mono", then all notes off.
    tone->clearLog();
    EXPECT_TRUE(rig.midi(0xB0, 126, 0));
    EXPECT_FLOAT_EQ(rig.patch->getParameter(P::MonoMode), 1.0f);
    EXPECT_EQ(rig.patch->patchState()->monoMode, 2);
    // The part sees the all-notes-off that comes with the change of mode, and not controller 126
    // itself.
    ASSERT_EQ(tone->eventCount(), 1);
    EXPECT_EQ(tone->event(0)[1], 123);
}

TEST(K7Patch, ChangingTheChannelReleasesHeldNotesFirst)
{
    Rig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    rig.render();
    EXPECT_TRUE(rig.midi(0x90, 60, 100));
    // Status 0x93 is a note on channel 4. It is taken because no channel has been chosen yet.
    EXPECT_TRUE(rig.midi(0x93, 64, 100)) << "all channels";
    TestPart* tone = rig.part(0);
    tone->clearLog();
    // Step 0 of the 16 means all channels, so 2/16 picks channel 2, which is status 0x91.
    rig.patch->setParameter(P::MidiChannel, 2.0f / 16.0f);
    // The release happens in the next block, not inside setParameter. It has to reach the notes of
    // both channels, since after the change their own note-offs would be filtered out.
    rig.render();
    ASSERT_GE(tone->eventCount(), 3);
    // Note-offs come in the order in which the notes were played, and the sustain pedal is lifted
    // after them. The 64 is a note in the second event but a controller number in the third.
    EXPECT_EQ(tone->event(0)[0], 0x80);
    EXPECT_EQ(tone->event(0)[1], 60);
    EXPECT_EQ(tone->event(1)[0], 0x80);
    EXPECT_EQ(tone->event(1)[1], 64);
    EXPECT_EQ(tone->event(2)[0], 0xB0);
    EXPECT_EQ(tone->event(2)[1], 64);
    EXPECT_EQ(rig.patch->heldNotes().count, 0);
    EXPECT_FALSE(rig.midi(0x90, 62, 100)) << "channel 1 is filtered now";
    EXPECT_TRUE(rig.midi(0x91, 62, 100));
    EXPECT_FALSE(rig.midi(0xF8, 0, 0)) << "system messages";
    // Channel 2 passes the filter at this point, so it is not the channel that makes the patch
    // refuse this message.
    EXPECT_FALSE(rig.patch->receiveMidiOnBus(reinterpret_cast<const uint8_t*>("\x91\x3e\x40"), 1, true));
}

TEST(K7Patch, ControlEventsAndPartNotesThroughTheRing)
{
    Rig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    ASSERT_TRUE(rig.add("TestTone"));
    rig.render();
    // The first byte tells the two kinds of queued event apart: 1 is below 0x80, where MIDI status
    // bytes begin, so it is taken as the index of a part.
    const uint8_t partNote[3] = {1, 72, 90}; // a note for part 1
    EXPECT_TRUE(rig.patch->setData(K7Patch::QueueEvent, partNote, 3));
    const uint8_t cc[3] = {0xB0, 1, 100}; // the mod wheel, which the patch passes on
    EXPECT_TRUE(rig.patch->setData(K7Patch::QueueEvent, cc, 3));
    // Queued events are delivered when a block is processed; until then they wait in the ring.
    rig.render();
    EXPECT_EQ(rig.part(0)->count(K7EngineEvent::ExtendedNote), 0);
    EXPECT_EQ(rig.part(1)->count(K7EngineEvent::ExtendedNote), 1);
    EXPECT_EQ(rig.part(0)->count(0xB0), 1);
    // A note aimed at one part still counts as held by the patch as a whole.
    EXPECT_TRUE(rig.patch->heldNotes().isHeld(72));

    // A full ring refuses instead of overwriting unread events.
    for (int i = 0; i < K7Patch::EventRingSize; ++i)
        EXPECT_TRUE(rig.patch->setData(K7Patch::QueueEvent, cc, 3)) << i;
    EXPECT_FALSE(rig.patch->setData(K7Patch::QueueEvent, cc, 3));
    EXPECT_FALSE(rig.patch->setData(K7Patch::QueueEvent, cc, 2)) << "short data";
    rig.part(0)->clearLog();
    rig.render();
    EXPECT_EQ(rig.part(0)->count(0xB0), K7Patch::EventRingSize) << "every queued event arrives";
    // Rendering has made room, so a ring that was once full takes events again.
    EXPECT_TRUE(rig.patch->setData(K7Patch::QueueEvent, cc, 3));
}

// ---------------------------------------------------------------------------
// Meters, data and the patch state

TEST(K7Patch, MetersAndDataAnswers)
{
    Rig rig;
    int length = -1;
    rig.render();
    const float* meter = static_cast<const float*>(rig.patch->getData(K7Patch::OutputMeter, length));
    ASSERT_EQ(length, 4);
    EXPECT_EQ(*meter, 0.0f) << "an empty patch meters 0";

    ASSERT_TRUE(rig.add("TestTone"));
    rig.settle();
    meter = static_cast<const float*>(rig.patch->getData(K7Patch::OutputMeter, length));
    // The scale is logarithmic: a peak of 0.5 reads 1 + 0.14 x ln 0.5, about 0.903, and a full
    // peak of 1 would read 1.
    EXPECT_NEAR(*meter, 1.0f + 0.14f * std::log(0.5f), 1e-6f);
    // No block lies between this read and the last, so there is no new peak and the answer is 0.
    meter = static_cast<const float*>(rig.patch->getData(K7Patch::OutputMeter, length));
    EXPECT_EQ(*meter, 0.0f) << "reading resets the peaks";
    rig.render();
    const float* pair = static_cast<const float*>(rig.patch->getData(K7Patch::StereoMeter, length));
    ASSERT_EQ(length, 8);
    // The argument is 0.25, the square of the level 0.5, which makes this reading about 0.806
    // against 0.903 on the output meter.
    EXPECT_NEAR(pair[0], 1.0f + 0.14f * std::log(0.25f), 1e-6f);
    EXPECT_NEAR(pair[1], 1.0f + 0.14f * std::log(0.25f), 1e-6f);

    EXPECT_TRUE(rig.midi(0x90, 60, 100));
    const auto* count = static_cast<const int32_t*>(rig.patch->getData(K7Patch::EventCount, length));
    EXPECT_EQ(length, 4);
    EXPECT_EQ(*count, 1);
    const auto* held = static_cast<const HeldNotes*>(rig.patch->getData(K7Patch::HeldNotesData, length));
    EXPECT_EQ(length, int(sizeof(HeldNotes)));
    EXPECT_EQ(held->count, 1);
    EXPECT_TRUE(rig.midi(0xB0, 74, 127));
    const auto* last =
        static_cast<const K7Patch::LastControllerData*>(rig.patch->getData(K7Patch::LastController, length));
    EXPECT_EQ(length, 12);
    EXPECT_EQ(last->slot, 74);
    // The controller's 127 is reported on a scale of 0..1.
    EXPECT_FLOAT_EQ(last->value, 1.0f);
    EXPECT_EQ(rig.patch->getData(4711, length), nullptr);
    // The length still holds 12 from the call before, so reading 0 proves that the failed call
    // wrote it.
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(rig.patch->setData(4711, "x", 1));
    // The length of 6 counts the terminating NUL, so the comment can be read back as a C string.
    EXPECT_TRUE(rig.patch->setData(P::Comment, "hello", 6));
    EXPECT_STREQ(static_cast<const char*>(rig.patch->getData(P::Comment, length)), "hello");
    EXPECT_EQ(k7PatchOf(rig.patch.get()), rig.patch.get());
}

TEST(K7Patch, PatchStateLayoutAndValues)
{
    // Byte offsets the parts read.
    K7PatchState s;
    const char* base = reinterpret_cast<const char*>(&s);
    // Gives the distance of a field from the start of the structure in bytes. Adding, removing or
    // resizing a field moves the ones after it, and the parts that read these places would get
    // other values.
    auto at = [&](const void* field) { return int(static_cast<const char*>(field) - base); };
    EXPECT_EQ(at(&s.knobValues[5]), 20);
    EXPECT_EQ(at(&s.knobChangeCounter), 24);
    EXPECT_EQ(at(&s.currentKeyswitch), 28);
    EXPECT_EQ(at(&s.partSends), 32);
    EXPECT_EQ(at(&s.partOutputs), 36);
    EXPECT_EQ(at(&s.partOutputUsed), 40);
    EXPECT_EQ(at(&s.levelGain), 44);
    EXPECT_EQ(at(&s.masterGain), 48);
    EXPECT_EQ(at(&s.glideTime), 52);
    EXPECT_EQ(at(&s.monoMode), 56);
    EXPECT_EQ(at(&s.glideMode), 60);
    // LFO 1 starts at 64 and LFO 2 at 80, so each of the two blocks takes 16 bytes.
    EXPECT_EQ(at(&s.lfo1), 64);
    EXPECT_EQ(at(&s.lfo2), 80);
    EXPECT_EQ(at(&s.lfo1Mix), 96);
    EXPECT_EQ(at(&s.lfo2Depth), 108);
    EXPECT_EQ(at(&s.panOffset), 112);

    Rig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    rig.render();
    K7PatchState* state = rig.patch->patchState();
    EXPECT_NEAR(state->levelGain, 1.0f, 1e-5f);
    EXPECT_FLOAT_EQ(state->masterGain, 1.0f);
    EXPECT_EQ(state->currentKeyswitch, -1);
    const int counter = state->knobChangeCounter;
    // The third edit knob has index 2. The counter goes up once with the value, so a part can
    // notice a change without comparing all the knobs.
    rig.patch->setParameter(P::Edit3, 0.8f);
    EXPECT_FLOAT_EQ(state->knobValues[2], 0.8f);
    EXPECT_EQ(state->knobChangeCounter, counter + 1);
    rig.patch->setParameter(P::MasterVolume, 1.0f);
    // The master volume runs beyond unity: the top of its range is a gain of 4, while the default
    // is 1.
    EXPECT_FLOAT_EQ(state->masterGain, 4.0f);
    rig.patch->setParameter(P::Mute, 1.0f);
    EXPECT_TRUE(rig.patch->isSilenced());
    // A muted patch closes its sends as well as its own level, so no effect on a send bus goes on
    // sounding with it.
    EXPECT_FLOAT_EQ(state->partSends, 0.0f);
    EXPECT_FLOAT_EQ(state->levelGain, 0.0f);
    // LFO 1 to amplitude with the wheel first: route kind 4.
    rig.patch->setParameter(P::Mod1Dest, 0.8f);   // "Amp"
    rig.patch->setParameter(P::Mod1Source, 0.75f); // wheel first
    // Remembered before the block, because the parts are told of the new modulation route while it
    // is processed.
    const int messages = rig.part(0)->stateMessages();
    rig.render();
    EXPECT_EQ(state->lfo1.destination, 5);
    EXPECT_EQ(state->lfo1.source, 10);
    EXPECT_EQ(state->lfo1.kind, 4);
    EXPECT_FLOAT_EQ(state->lfo1Mix, 0.75f);
    EXPECT_GT(rig.part(0)->stateMessages(), messages) << "'K7ps' again after a change";
}

// ---------------------------------------------------------------------------
// Part documents and bad input

TEST(K7Patch, PartDocumentsRoundTrip)
{
    Rig rig;
    // The ampersand in the name has to be escaped in the document and come back as a plain
    // character.
    ASSERT_TRUE(rig.add("TestGain", -1, "Half & half"));
    // 0.375 has an exact binary form, so the text in the document can be compared literally.
    rig.patch->setPartParameterAt(0, 0, 0.375f);
    int length = 0;
    const char* text = rig.patch->getPartState(0, &length, K7SavedValues::Changed);
    ASSERT_NE(text, nullptr);
    // Copied with the length the patch reported, so the later checks do not depend on how long the
    // returned pointer stays valid.
    const std::string doc(text, std::size_t(length));
    EXPECT_NE(doc.find("<K7Part Version=\"1.0\" Type=\"TestGain\" Name=\"Half &amp; half\">"), std::string::npos)
        << doc;
    EXPECT_NE(doc.find("\t<Gain>0.375</Gain>\r\n"), std::string::npos) << doc;

    // A second patch shares no parts with the first, so what it shows can only have come from the
    // document.
    Rig other;
    ASSERT_TRUE(other.patch->insertPart(0, doc.c_str(), int(doc.size()), kKeep));
    EXPECT_FLOAT_EQ(other.patch->partParameter(0, 0), 0.375f);
    // Asked from the module as well as from the patch, so that a value stored in the patch but not
    // passed to the part would show.
    EXPECT_FLOAT_EQ(other.part(0)->getParameter(0), 0.375f);
    EXPECT_STREQ(other.patch->partName(0), "Half & half");

    // Re-applying: defaults first, only the same type, names on request.
    const std::string plain = partDocument("TestGain", "Other");
    // The document contains no gain value, so the part falls back to its default of 0.25 and does
    // not keep 0.375. With no flags set, the name "Other" is ignored.
    EXPECT_TRUE(other.patch->setPartState(0, plain.c_str(), int(plain.size()), {}));
    EXPECT_FLOAT_EQ(other.patch->partParameter(0, 0), 0.25f);
    EXPECT_STREQ(other.patch->partName(0), "Half & half");
    const std::string wrongType = partDocument("TestTone");
    // The type is compared before anything is applied, and asking for a rename does not get round
    // that.
    EXPECT_FALSE(other.patch->setPartState(0, wrongType.c_str(), int(wrongType.size()), K7PartApply::Rename));
    const std::string params = partDocument("TestGain", "Renamed", "<Gain>0.9</Gain>");
    EXPECT_TRUE(other.patch->setPartParameters(0, params.c_str(), int(params.size()), {}));
    EXPECT_NEAR(other.patch->partParameter(0, 0), 0.9f, 1e-7f);
    EXPECT_STREQ(other.patch->partName(0), "Half & half");
}

TEST(K7Patch, BadInputChangesNothing)
{
    Rig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    ASSERT_TRUE(rig.add("TestGain"));
    rig.render();
    const std::string good = partDocument("TestGain");
    const std::string notAPart = "<K7Patch><K7Part Type=\"TestGain\"/></K7Patch>";
    const std::string unknown = partDocument("NoSuchModule");
    const std::string noCreator = partDocument("Chorus"); // a registered name with nothing behind it
    const std::string noType = "<K7Part Name=\"x\"/>";
    struct Row
    {
        // Names the case in the failure messages, as all rows share the same checks.
        const char* what;
        std::function<bool()> edit;
    };
    K7Patch& p = *rig.patch;
    // With two parts, an insertion may go to 0..2, while replacing and removing accept 0..1. The
    // rows use the first index outside on either side, then documents that cannot produce a part.
    const Row rows[] = {
        {"insert before 0", [&] { return p.insertPart(-1, good.c_str(), int(good.size()), kKeep); }},
        {"insert past the end", [&] { return p.insertPart(3, good.c_str(), int(good.size()), kKeep); }},
        {"replace -1", [&] { return p.replacePart(-1, good.c_str(), int(good.size()), kKeep, {}); }},
        {"replace past the end", [&] { return p.replacePart(2, good.c_str(), int(good.size()), kKeep, {}); }},
        {"remove -1", [&] { return p.removePart(-1); }},
        {"remove past the end", [&] { return p.removePart(2); }},
        {"not a part", [&] { return p.insertPart(0, notAPart.c_str(), int(notAPart.size()), kKeep); }},
        {"unknown type", [&] { return p.insertPart(0, unknown.c_str(), int(unknown.size()), kKeep); }},
        {"no creator", [&] { return p.replacePart(0, noCreator.c_str(), int(noCreator.size()), kKeep, {}); }},
        {"no type", [&] { return p.insertPart(0, noType.c_str(), int(noType.size()), kKeep); }},
        {"not XML", [&] { return p.insertPart(0, "K7Part", 6, kKeep); }},
        {"null", [&] { return p.insertPart(0, nullptr, 0, kKeep); }},
    };
    // Counted after the two parts exist. A part created for a failed edit and not destroyed again
    // would raise it.
    const int live = liveParts();
    for (const Row& row : rows) {
        EXPECT_FALSE(row.edit()) << row.what;
        EXPECT_EQ(p.partCount(), 2) << row.what;
        // The list was taken by the render above, so it would count as not adopted if a failed
        // edit had put out a new one.
        EXPECT_TRUE(p.listAdopted()) << row.what << ": nothing was published";
        EXPECT_EQ(liveParts(), live) << row.what;
    }
    EXPECT_STREQ(p.partTypeName(0), "TestTone");
    EXPECT_STREQ(p.partTypeName(1), "TestGain");
    EXPECT_EQ(p.partModule(2), nullptr);
    p.setPartChildren(1, 1); // would reach past the list
    EXPECT_EQ(p.partChildren(1), 0);
}

TEST(K7XmlNode, ParsesThePatchDialect)
{
    // The sample gathers what the parser tolerates: blanks before the declaration, tags in lower
    // case, single quotes, a comma as the decimal sign. The length 0 makes it read up to the
    // terminating NUL.
    std::unique_ptr<K7XmlNode> root(k7XmlParse(
        "  <?xml version=\"1.0\"?>\r\n<k7part type='Gain' Name=\"a=b\" Note=\"x &amp;lt; y\">\r\n"
        "\t<Level>  0,5</Level>\r\n\t<Data>0AFF</Data>\r\n\t<Flag>on</Flag>\r\n</k7part>",
        0));
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->is("K7Part"));
    ASSERT_NE(root->attribute("TYPE"), nullptr);
    EXPECT_STREQ(root->attribute("Type")->text(), "Gain");
    EXPECT_STREQ(root->attribute("Name")->text(), "a") << "a value ends at '='";
    // References are decoded once: "&amp;lt;" turns into "&lt;" and not on into "<".
    EXPECT_STREQ(root->attribute("Note")->text(), "x &lt; y");
    // The search starts at the first child and goes on through its siblings, which is how Data and
    // Flag are found from the same starting point.
    const K7XmlNode* level = root->firstChild()->find("Level", false);
    ASSERT_NE(level, nullptr);
    EXPECT_FLOAT_EQ(level->floatValue(0.0f), 0.5f);
    // Binary data is written as two hexadecimal digits for each byte, so 0AFF is the bytes 0x0A
    // and 0xFF.
    EXPECT_EQ(root->firstChild()->find("Data", false)->binaryValue(), (std::vector<uint8_t>{0x0A, 0xFF}));
    EXPECT_TRUE(root->firstChild()->find("Flag", false)->boolValue(false));

    // "=" inside a value is written as a reference, which reads back.
    K7XmlNode part("K7Part", nullptr, false);
    part.add(K7XmlNode::Attribute | K7XmlNode::LastChild, "Name", "Bass=Sub");
    part.add(K7XmlNode::LastChild, "Note", "a=b");
    const std::string text = part.toText(nullptr);
    // 61 is the character code of "=". An attribute value would be cut off at a bare one, so it is
    // written as a reference there; the element text below needs no such care.
    EXPECT_NE(text.find("<K7Part Name=\"Bass&#61;Sub\">"), std::string::npos) << text;
    EXPECT_NE(text.find("<Note>a=b</Note>"), std::string::npos) << text;
    std::unique_ptr<K7XmlNode> back(k7XmlParse(text.c_str(), int(text.size())));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->attribute("Name")->text(), "Bass=Sub");

    EXPECT_EQ(k7XmlParse("K7Part", 0), nullptr);
    std::string deep;
    // A hundred open tags against the limit of 64 that the call passes as its last argument.
    for (int i = 0; i < 100; ++i)
        deep += "<a>";
    EXPECT_EQ(k7XmlParse(deep.c_str(), int(deep.size()), 64), nullptr) << "nesting is limited";
}

TEST(K7XmlNode, ASaveAndLoadCycleIsStable)
{
    // Text beside child elements is written on a line of its own; the line
    // end and indent after it do not become part of the text.
    std::unique_ptr<K7XmlNode> tree(k7XmlParse("<a>text <b>x</b></a>", 0));
    ASSERT_NE(tree, nullptr);
    const std::string first = tree->toText("UTF-8");
    // The blank after "text" belongs to the text and is kept, while the line end and the tabs are
    // added by the writer.
    EXPECT_EQ(first, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a>\r\n\ttext \r\n\t<b>x</b>\r\n</a>\r\n");
    std::string text = first;
    // A single cycle could hide a slow drift; if layout leaked into the text, it would grow with
    // each save and load.
    for (int cycle = 0; cycle < 3; ++cycle) {
        std::unique_ptr<K7XmlNode> again(k7XmlParse(text.c_str(), int(text.size())));
        ASSERT_NE(again, nullptr);
        EXPECT_STREQ(again->text(), "text ") << "cycle " << cycle;
        text = again->toText("UTF-8");
        EXPECT_EQ(text, first) << "cycle " << cycle;
    }

    // Text ends at a NUL byte; the layout before it is layout all the same.
    const char withNul[] = "<a>text\r\n\t\0\0<b/></a>";
    // The length has to be given, because the parser would otherwise stop at the first NUL. Taking
    // 1 off the size leaves out the terminator that the compiler adds to the literal.
    tree.reset(k7XmlParse(withNul, int(sizeof withNul - 1)));
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(tree->text(), "text");
}

TEST(K7XmlNode, TabsAndLineEndsOfATextAreTextNotLayout)
{
    // These are the values a reader could most easily take for indentation, two of them with no
    // visible character at all.
    for (const char* text : {"\n", "\tindented", "two\r\nlines\n", " \t "}) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        K7XmlNode root("Part", nullptr, false);
        root.add(K7XmlNode::LastChild, "Comment", text);
        // The second child makes the writer put its own line end and indent right after the text,
        // next to the characters that have to survive.
        root.add(K7XmlNode::LastChild, "Next", "x");
        const std::string written = root.toText("UTF-8");
        std::unique_ptr<K7XmlNode> read(k7XmlParse(written.c_str(), int(written.size())));
        ASSERT_NE(read, nullptr);
        ASSERT_NE(read->firstChild(), nullptr);
        EXPECT_STREQ(read->firstChild()->text(), text) << written;
        // Writing what was read must give the same document, so the form chosen for such
        // characters is stable too.
        EXPECT_EQ(read->toText("UTF-8"), written);
    }
}

TEST(K7XmlNode, NumbersAreReadInTheFloatRangeOnly)
{
    struct Row
    {
        const char* text;
        float expected; // the default (-2) when the number is not read
    };
    // 3.4e38 is just inside the float range and 1e39 just outside, though a double could hold it;
    // 1e400 is too big even for that. Too large means the default, but too small means 0: 1e-50 is
    // read as a number.
    const Row rows[] = {
        {"0.25", 0.25f}, {"  -1,5", -1.5f}, {"2e3", 2000.0f}, {"3.4e38", 3.4e38f}, {"1e-50", 0.0f},
        {"1e39", -2.0f}, {"-1e39", -2.0f},  {"1e400", -2.0f}, {"inf", -2.0f},    {"x", -2.0f},
    };
    for (const Row& row : rows) {
        const K7XmlNode node("Level", row.text, false);
        EXPECT_FLOAT_EQ(node.floatValue(-2.0f), row.expected) << row.text;
    }
    char number[32];
    // Whole numbers keep a ".0", and other values are written with the digits they need and no
    // trailing zeros.
    for (const auto& [value, text] : {std::pair<float, const char*>{0.25f, "0.25"}, {1.0f, "1.0"}, {0.0f, "0.0"},
                                      {10.0f, "10.0"}, {0.12345678f, "0.12345678"}, {-0.5f, "-0.5"}}) {
        k7FormatNumber(number, sizeof number, value);
        EXPECT_STREQ(number, text);
    }
}

// ---------------------------------------------------------------------------
// Hand-over

TEST(K7Patch, RemovedPartsLiveUntilTheAudioThreadMovedOn)
{
    Rig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    ASSERT_TRUE(rig.add("TestGain"));
    rig.render(); // the audio side walks (Tone, Gain)
    bool toneReleased = false;
    bool gainReleased = false;
    // Watching both parts separately shows that the one replaced and the one removed follow the
    // same rule.
    rig.part(0)->setListener(new ReleaseWatch(&toneReleased));
    rig.part(1)->setListener(new ReleaseWatch(&gainReleased));

    // Two edits before the audio side takes either list: the second one is
    // built from the first, which the audio side never saw.
    const std::string gain = partDocument("TestGain");
    ASSERT_TRUE(rig.patch->replacePart(1, gain.c_str(), int(gain.size()), kKeep, {}));
    ASSERT_TRUE(rig.patch->removePart(0));
    rig.patch->idle();
    EXPECT_FALSE(toneReleased) << "the audio side still walks the old list";
    EXPECT_FALSE(gainReleased);
    // Counts the old Gain from the replacement and the Tone from the removal. Both are out of the
    // newest list but still in the one being walked.
    EXPECT_EQ(rig.patch->partsAwaitingRelease(), 2);

    // The intermediate list is skipped; after this block nothing on the audio side refers to the
    // old parts.
    rig.render(); // takes the newest list
    EXPECT_FALSE(toneReleased) << "only the control thread frees";
    rig.patch->idle();
    EXPECT_TRUE(toneReleased);
    EXPECT_TRUE(gainReleased);
    EXPECT_EQ(rig.patch->partsAwaitingRelease(), 0);
    EXPECT_EQ(rig.patch->partCount(), 1);
    EXPECT_FLOAT_EQ(rig.settle(), 0.0f) << "only the new gain is left, on silence";
}

// A gain whose first entry message, once armed, holds the audio thread
// inside its adoption of a list until the test lets it go: the pause point
// of the hand-over test below.
class PausingGain : public TestGain
{
public:
    using TestGain::TestGain;

    // The flags are static because the patch creates the module through the registry, so the test
    // has no instance to set them on beforehand.
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<bool> paused{false};
    static inline std::atomic<bool> resume{false};

    bool setData(int id, const void* data, int length) override
    {
        // The exchange disarms the pause as it triggers, so it happens once; later entry messages
        // go straight through.
        if (id == int(qvFourCC("K7pc")) && armed.exchange(false, std::memory_order_acq_rel)) {
            // Pairs with the acquire load in the test: once the test sees the flag, it knows that
            // the audio thread stands inside the adoption.
            paused.store(true, std::memory_order_release);
            while (!resume.load(std::memory_order_acquire))
                std::this_thread::yield();
        }
        return TestGain::setData(id, data, length);
    }
};

// Part lists alive are counted at every step: the list the audio thread
// walks lives until it has taken a later one, even when the control thread
// edits while the audio thread is in the middle of taking a list.
TEST(K7Patch, AnEditDuringAnAdoptionFreesNothingTheAudioThreadMayReach)
{
    // A static local registers the type once per process, so running the test repeatedly does not
    // register the same name again.
    static const bool registered =
        registerModule("TestPausingGain", &k7CreateModule<PausingGain>, K7ModuleCategory::Effect);
    ASSERT_TRUE(registered);
    Rig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    ASSERT_TRUE(rig.add("TestGain"));
    rig.render();
    // Lets the control thread drop lists left over from building the patch, so the counts below
    // start from one.
    rig.patch->idle();
    ASSERT_EQ(rig.patch->partListsAlive(), 1) << "(Tone, Gain), taken";
    bool gainReleased = false;
    rig.part(1)->setListener(new ReleaseWatch(&gainReleased));

    ASSERT_TRUE(rig.add("TestPausingGain"));
    EXPECT_EQ(rig.patch->partListsAlive(), 2) << "the list walked and the one pending";
    PausingGain::paused = false;
    PausingGain::resume = false;
    // Armed last, after the flags are cleared, and only when the part is already in the list, so
    // that the pause falls into the block processed on the other thread.
    PausingGain::armed = true;
    // The first callable opens the pause. Without it, an ASSERT that leaves the test early would
    // leave a thread that waits for good and cannot be joined.
    varnel::test::JoinedThread audio([&] { PausingGain::resume.store(true, std::memory_order_release); },
                                     [&] { rig.process(); });
    while (!PausingGain::paused.load(std::memory_order_acquire))
        std::this_thread::yield();

    // The audio thread has taken (Tone, Gain, Pausing) but not finished
    // telling its parts: the older list is still reachable through them.
    ASSERT_TRUE(rig.patch->removePart(1));
    EXPECT_EQ(rig.patch->partListsAlive(), 3);
    EXPECT_EQ(rig.patch->partsAwaitingRelease(), 1);
    EXPECT_FALSE(gainReleased);

    PausingGain::resume.store(true, std::memory_order_release);
    audio.join();
    rig.patch->idle();
    EXPECT_EQ(rig.patch->partListsAlive(), 2) << "(Tone, Gain) went once the next list counted as taken";
    EXPECT_FALSE(gainReleased) << "the list the audio thread walks still holds the gain";

    // This block takes (Tone, Pausing), the first list without the Gain, so the idle after it may
    // free both the older list and the part.
    rig.render();
    rig.patch->idle();
    EXPECT_EQ(rig.patch->partListsAlive(), 1);
    EXPECT_EQ(rig.patch->partsAwaitingRelease(), 0);
    EXPECT_TRUE(gainReleased);
    EXPECT_EQ(rig.patch->partCount(), 2);
}

TEST(K7Patch, EditsWhileAnotherThreadProcesses)
{
#if defined(__SANITIZE_THREAD__)
    // Thread checking makes the run much slower, so fewer rounds are made.
    constexpr int kIterations = 2000;
#else
    constexpr int kIterations = 10000;
#endif
    // Taken outside the inner scope, so that the comparison at the end happens after the patch has
    // been destroyed.
    const int liveBefore = liveParts();
    {
        Rig rig;
        ASSERT_TRUE(rig.add("TestTone"));
        ASSERT_TRUE(rig.add("TestGain"));
        std::atomic<bool> stop{false};
        std::atomic<long> blocks{0};
        std::atomic<bool> finite{true};
        std::thread audio([&] {
            const uint8_t on[3] = {0x90, 60, 100};
            const uint8_t off[3] = {0x80, 60, 0};
            while (!stop.load(std::memory_order_relaxed)) {
                const std::vector<float> out = rig.render(64);
                if (!std::isfinite(out[0]))
                    finite = false;
                // Notes and stream changes stay on the audio thread, the edits on this one; that
                // split is what the test puts under load.
                rig.patch->receiveMidi(on);
                rig.patch->receiveMidi(off);
                rig.patch->streamInfoChanged(0, 0.0);
                blocks.fetch_add(1, std::memory_order_relaxed);
            }
        });

        const char* types[] = {"TestTone", "TestGain", "TestMidi", "TestGroup", "TestFilter"};
        // A fixed seed repeats the same sequence of edits in each run, although their timing
        // against the audio thread still varies.
        std::mt19937 random(7);
        // Gives a number in 0..n-1. For n = 0 it answers 0, as a remainder by zero is undefined.
        auto pick = [&](int n) { return n > 0 ? int(random() % unsigned(n)) : 0; };
        K7Patch& p = *rig.patch;
        for (int i = 0; i < kIterations; ++i) {
            const std::string doc = partDocument(types[pick(5)]);
            // Stays right through the replacements in case 2, since they do not change the number
            // of parts.
            const int n = p.partCount();
            // Idle runs in just one of six rounds, so replaced parts and lists pile up in between
            // and are freed several at a time.
            switch (i % 6) {
            case 0:
            case 1:
                // The limit keeps the list short, as insertions come up twice as often as plain
                // removals.
                if (n < 8) {
                    // One more choice than there are parts, because a new part may also go behind
                    // the last one.
                    EXPECT_TRUE(p.insertPart(pick(n + 1), doc.c_str(), int(doc.size()), kKeep));
                }
                break;
            case 2: // replace, replace, remove with no block between
                if (n > 0) {
                    const int at = pick(n);
                    EXPECT_TRUE(p.replacePart(at, doc.c_str(), int(doc.size()), kKeep, {}));
                    EXPECT_TRUE(p.replacePart(at, doc.c_str(), int(doc.size()), kKeep, {}));
                    EXPECT_TRUE(p.removePart(pick(n)));
                }
                break;
            case 3:
                if (n > 1) {
                    EXPECT_TRUE(p.removePart(pick(n)));
                }
                break;
            case 4:
                // Draws at most n - 1 children, which is all the parts after the first, so the
                // span does not reach past the list.
                if (n > 0)
                    p.setPartChildren(0, pick(n));
                break;
            default:
                if (n > 0)
                    p.setPartParameterAt(pick(n), int(K7Patch::MuteCode), float(pick(2)));
                p.idle();
                break;
            }
        }
        stop = true;
        audio.join();
        EXPECT_TRUE(finite);
        // Guards against a run in which the other thread never rendered and the edits met no
        // competition.
        EXPECT_GT(blocks.load(), 0);
        // One more block takes the last list, and the idle after it can then free whatever is
        // still waiting.
        rig.render();
        rig.patch->idle();
        EXPECT_EQ(rig.patch->partsAwaitingRelease(), 0);
        // The parts alive must be the ones in the list and no others: a higher count would mean a
        // leak, a lower one a part freed while still listed.
        EXPECT_EQ(liveParts(), liveBefore + rig.patch->partCount());
    }
    EXPECT_EQ(liveParts(), liveBefore) << "the patch destroyed every part";
}
