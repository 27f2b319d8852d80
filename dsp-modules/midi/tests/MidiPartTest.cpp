// The MIDI part base: where its MIDI goes (mute, solo and category of the
// parts nested under it, the entry it was given last), and its entry
// points: parameters and requests reach the audio thread at a block start,
// never in the middle of a block.
#include "MidiTestRig.h"
#include "PauseGate.h"

#include "K7Midi/K7MidiPart.h"

#include "K7EngineTest/K7PatchRig.h"
#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModuleRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace midiparttest {

// ---------------------------------------------------------------------------
// Forwarding

// Parts of the matrix patch. A MIDI processor nests every part after it
// within the span it stands in, so the sender stands in a group that ends
// before the instrument elsewhere, and the processor it nests comes last.
enum Part { Outer, Sender, Group, Instrument, Processor, UnderProcessor, Elsewhere, PartCount };

struct ForwardingRig
{
    ForwardingRig()
    {
        miditest::registerTestModules();
        for (const char* type :
             {"TestGroup", "TestMidiPart", "TestGroup", "TestTone", "TestMidi", "TestTone", "TestTone"})
            rig.add(type);
        rig.patch->setPartChildren(Outer, 5);
        rig.renderBlocks(2);
        EXPECT_EQ(rig.patch->partChildren(Sender), 4);
        EXPECT_EQ(rig.patch->partChildren(Processor), 1);
    }
    void set(Part part, uint32_t code, bool on)
    {
        rig.patch->setPartParameterAt(part, int(code), on ? 1.0f : 0.0f);
    }
    /// The parts that received the event from the sender.
    std::set<int> send(const K7EngineEvent& event)
    {
        rig.settle();
        for (int p = Group; p < PartCount; ++p)
            rig.part(p)->clearLog();
        rig.part<K7MidiPart>(Sender)->receiveMidi(event.bytes);
        std::set<int> got;
        for (int p = Group; p < PartCount; ++p) {
            if (rig.part(p)->eventCount() > 0)
                got.insert(p);
        }
        return got;
    }

    k7test::PatchRig rig;
};

TEST(K7MidiPart, ForwardsByMuteSoloAndCategory)
{
    const K7EngineEvent noteOn(0x90, 60, 100);
    const K7EngineEvent noteOff(0x80, 60, 64);
    const K7EngineEvent controller(0xB0, 1, 64);
    struct Case
    {
        const char* what;
        std::vector<Part> muted;
        std::vector<Part> soloed;
        K7EngineEvent event;
        std::set<int> expected;
    };
    const Case cases[] = {
        {"nothing muted or soloed", {}, {}, noteOn, {Group, Processor, UnderProcessor, Instrument}},
        {"another instrument soloed: only the group", {}, {Elsewhere}, noteOn, {Group}},
        // The instruments that are not soloed have faded out (the patch
        // resets them): a note-off reaches the rest.
        {"a note-off passes the solo", {}, {Elsewhere}, noteOff, {Group, Processor}},
        {"a controller passes the solo", {}, {Elsewhere}, controller, {Group, Processor}},
        {"the nested instrument soloed", {}, {Instrument}, noteOn, {Group, Instrument}},
        {"a muted processor passes on", {Processor}, {}, noteOn, {Group, UnderProcessor, Instrument}},
        {"a muted processor passes on to a soloed part", {Processor}, {UnderProcessor}, noteOn,
         {Group, UnderProcessor}},
        {"a muted group passes nothing", {Group}, {}, noteOn, {Processor, UnderProcessor, Instrument}},
        {"a muted instrument gets nothing", {Instrument}, {}, noteOn, {Group, Processor, UnderProcessor}},
    };
    for (const Case& c : cases) {
        ForwardingRig f;
        for (Part p : c.muted)
            f.set(p, K7Patch::MuteCode, true);
        for (Part p : c.soloed)
            f.set(p, K7Patch::SoloCode, true);
        EXPECT_EQ(f.send(c.event), c.expected) << c.what;
    }
}

TEST(K7MidiPart, ANewEntryChangesWhereEventsGo)
{
    ForwardingRig f;
    EXPECT_EQ(f.send(K7EngineEvent(0x90, 60, 100)).size(), 4u);
    const K7PartEntry* before = f.rig.part<K7MidiPart>(Sender)->entry();
    // The span around the sender ends after the group: only the group
    // stays nested under it. The new list reaches the part at the next
    // block.
    f.rig.patch->setPartChildren(Outer, 2);
    EXPECT_EQ(f.send(K7EngineEvent(0x90, 60, 100)), (std::set<int>{Group}));
    EXPECT_NE(f.rig.part<K7MidiPart>(Sender)->entry(), before);
}

TEST(K7MidiPart, WithoutAnEntryTakesNoMidiAndRendersNothing)
{
    miditest::registerTestModules();
    k7test::PatchRig rig;
    rig.add("TestMidiPart");
    auto* part = rig.part<K7MidiPart>(0);
    ASSERT_NE(part, nullptr);
    // The list has not been taken yet: no 'K7pc' so far.
    ASSERT_EQ(part->entry(), nullptr);
    const K7EngineEvent note(0x90, 60, 100);
    EXPECT_FALSE(part->receiveMidi(note.bytes));
    EXPECT_FALSE(part->receiveMidi(nullptr));
    unsigned flags = 0;
    part->process(rig.workPointers, rig.workPointers, 64, &flags, 0);
    EXPECT_TRUE(part->setData(int(qvFourCC("K7pc")), nullptr, 0));
    EXPECT_FALSE(part->setData(int(qvFourCC("what")), nullptr, 0));
}

// ---------------------------------------------------------------------------
// Entry points

// A part that records on which thread, and within which block, it applied
// its parameters and requests.
class ProbePart : public K7MidiPart
{
public:
    static constexpr uint32_t Poke = 1;

    ProbePart(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
    {
        static const ParameterDescriptor rows[] = {
            {0, "Level", ParameterDescriptor::Ordinary, 0.5f, "Level", &k7types::percent, nullptr, 0},
            {1, "Depth", ParameterDescriptor::Ordinary, 0.25f, "Depth", &k7types::percent, nullptr, 0},
        };
        initParameters(rows, 2, 2);
    }

    std::atomic<int> blocks{0};
    float level = -1.0f;
    int appliedInBlock = -1;
    int requestsInBlock = -1;
    std::thread::id appliedOn;
    int applied = 0;
    int prepares = 0;

protected:
    void render(const K7MidiBlock& block) override
    {
        K7MidiPart::render(block);
        blocks.fetch_add(1, std::memory_order_release);
    }
    bool handleData(int id, const void*, int) override
    {
        if (uint32_t(id) != qvFourCC("poke"))
            return false;
        request(Poke);
        return true;
    }
    void applyParameter(int index, float value) override
    {
        ++applied;
        if (index == 0) {
            level = value;
            appliedInBlock = blocks.load(std::memory_order_relaxed);
            appliedOn = std::this_thread::get_id();
        }
    }
    void handleRequests(uint32_t requests) override
    {
        if (requests & Poke)
            requestsInBlock = blocks.load(std::memory_order_relaxed);
    }
    void onPrepare() override { ++prepares; }
};

void registerProbe()
{
    static const bool done = [] {
        miditest::registerTestModules();
        return registerModule("ProbePart", &k7CreateModule<ProbePart>, K7ModuleCategory::MidiProcessor);
    }();
    (void)done;
}

TEST(K7MidiPart, PrepareAppliesEveryParameterThenResets)
{
    registerProbe();
    miditest::MidiRig rig("ProbePart");
    auto* probe = rig.as<ProbePart>();
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->level, 0.5f);
    probe->applied = 0;
    probe->prepares = 0;
    rig.patch().prepare(&rig.info());
    EXPECT_EQ(probe->applied, 2);
    EXPECT_EQ(probe->prepares, 1);
    // A change waits for the audio side: the next MIDI event or block.
    probe->setParameter(0, 0.75f);
    EXPECT_EQ(probe->level, 0.5f);
    rig.noteOn(60);
    EXPECT_EQ(probe->level, 0.75f);
    EXPECT_EQ(probe->applied, 3) << "only the changed parameter is applied again";
    rig.process(64);
    EXPECT_EQ(probe->applied, 3);
}

TEST(K7MidiPart, ChangesFromTheControlThreadActAtTheNextBlock)
{
    // The audio thread is held inside a block, after it took the pending
    // work; the control thread changes a parameter and raises a request
    // right then. Neither may act inside that block, and neither may be
    // lost: both act at the start of the next one, on the audio thread.
    registerProbe();
    miditest::MidiRig rig("ProbePart");
    auto* probe = rig.as<ProbePart>();
    rig.process(256);
    const int heldBlock = probe->blocks.load();

    std::thread::id audioId;
    {
        miditest::HeldBlock held(probe);
        std::thread audio([&] {
            audioId = std::this_thread::get_id();
            rig.process(256);
        });
        EXPECT_TRUE(held.waitUntilHeld());
        probe->setParameter(0, 0.9f);
        EXPECT_TRUE(probe->setData(int(qvFourCC("poke")), nullptr, 0));
        held.release();
        audio.join();
    }

    EXPECT_EQ(probe->level, 0.5f) << "applied inside the block that was running";
    EXPECT_EQ(probe->requestsInBlock, -1);
    std::thread next([&] { rig.process(256); });
    const std::thread::id nextId = next.get_id();
    next.join();
    EXPECT_EQ(probe->level, 0.9f);
    EXPECT_EQ(probe->appliedInBlock, heldBlock + 1);
    EXPECT_EQ(probe->requestsInBlock, heldBlock + 1);
    EXPECT_EQ(probe->appliedOn, nextId);
    (void)audioId;
}

TEST(K7MidiPart, NestedPartsSeeTheStartOfTheirPieceAndTheBlockStartAfterwards)
{
    miditest::MidiRig rig("TestQueuePart");
    auto* part = rig.as<miditest::TestQueuePart>();
    K7RawMidiEvent cut;
    cut.status = 0xB0;
    cut.due = 100;
    ASSERT_TRUE(part->queue(cut));
    rig.info().setPosition(8.0);
    rig.capture().clear();
    rig.process(256);
    const double perSample = rig.info().getBeatsPerSample();
    ASSERT_EQ(rig.capture().piecePositions().size(), 2u);
    EXPECT_DOUBLE_EQ(rig.capture().piecePositions()[0], 8.0);
    EXPECT_DOUBLE_EQ(rig.capture().piecePositions()[1], 8.0 + 100 * perSample);
    // The rig advanced the position by the block from where the block
    // started, as the conductor does.
    EXPECT_DOUBLE_EQ(rig.info().getPosition(), 8.0 + 256 * perSample);
}

} // namespace midiparttest
