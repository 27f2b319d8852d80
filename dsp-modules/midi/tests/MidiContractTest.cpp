// The contract every MIDI module keeps, run over every MIDI module type the
// registry can create: it is a MIDI part with a consistent parameter table;
// what it makes reaches the parts nested under it within the call that made
// it, at the same frames whatever the block size; after each stop its
// behaviour gives it, every note it started ends; the audio path allocates
// nothing; parameter texts read back; data rows round-trip byte for byte,
// also through a patch document, and bad rows change nothing.
#include "MidiFacts.h"
#include "MidiTestRig.h"

#include "K7Midi/K7MidiModules.h"
#include "K7Midi/K7MidiPart.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"
#include "K7EngineTest/ParameterTexts.h"

#include "TestSupport/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace midicontracttest {

using miditest::Captured;
using miditest::dataOf;
using miditest::MidiFacts;
using miditest::MidiRig;
using miditest::Stop;

// Copies the registry's type names into strings. They are the parameters of the suite at the end
// of the file, so a type added to the table is tested without a change here. It does need an entry
// in midiFacts, which otherwise reports a failure for it.
std::vector<std::string> midiTypeNames()
{
    int count = 0;
    const K7MidiModuleType* types = k7MidiModuleTypes(count);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.emplace_back(types[i].name);
    return names;
}

// Runs each TEST_P once per MIDI type name. The name picks both the module that a rig creates and
// the facts that say what to play, which stops apply and which data rows the module keeps.
class MidiContract : public ::testing::TestWithParam<std::string>
{
protected:
    const char* type() const { return GetParam().c_str(); }
    const MidiFacts& facts() const { return miditest::midiFacts(GetParam()); }

    // Brings a fresh rig to the point of playing, in a fixed order: rows first, so there is
    // something to play, then the preparing messages, then the keys. An ASSERT leaves only this
    // helper: after a refused row the failure is recorded and the test goes on with no key
    // pressed.
    void pressKeys(MidiRig& rig) const
    {
        // A sequencer plays what its rows hold.
        for (const miditest::DataRowFacts& row : facts().rows)
            ASSERT_TRUE(rig.module().setData(row.id, row.valid.data(), int(row.valid.size()))) << row.id;
        // These must come before the keys: SustainResonance, for one, needs its pedal down (0xB0,
        // 64, 127) when the notes arrive.
        for (const std::array<uint8_t, 3>& message : facts().before)
            rig.midi(message[0], message[1], message[2]);
        for (int key : facts().keys)
            rig.noteOn(key);
    }
};

TEST_P(MidiContract, IsCreatedByTypeNameAsAMidiPart)
{
    MidiRig rig(type());
    const K7ModuleCategory category = moduleCategory(type());
    EXPECT_TRUE(category == K7ModuleCategory::Group || category == K7ModuleCategory::MidiProcessor);
    // A type that takes no MIDI must turn a note-on down, and is not required to be a K7MidiPart.
    if (!facts().takesMidi) {
        const uint8_t note[32] = {0x90, 60, 100};
        EXPECT_FALSE(rig.module().receiveMidi(note));
        return;
    }
    ASSERT_NE(rig.as<K7MidiPart>(), nullptr);
    EXPECT_NE(rig.as<K7MidiPart>()->entry(), nullptr);
}

TEST_P(MidiContract, DescriptorsAreIndexedUniqueWithDefaultsInRange)
{
    MidiRig rig(type());
    qvDSP& m = rig.module();
    EXPECT_LE(m.getParameterCount(false), K7MidiPart::MaxAppliedParameters);
    std::set<std::string> ids;
    for (int i = 0; i < m.getParameterCount(true); ++i) {
        const ParameterDescriptor* d = m.getParameterDescriptor(i);
        ASSERT_NE(d, nullptr) << i;
        EXPECT_EQ(d->index, i);
        ASSERT_NE(d->identifier, nullptr) << i;
        EXPECT_TRUE(ids.insert(d->identifier).second) << d->identifier;
        EXPECT_GE(d->defaultValue, 0.0f) << d->identifier;
        EXPECT_LE(d->defaultValue, 1.0f) << d->identifier;
        // Text parameters and those without a type are left out of the comparison with the
        // default; their descriptors are still checked above.
        if (d->kind != ParameterDescriptor::Text && d->type) {
            EXPECT_EQ(m.getParameter(i), d->defaultValue) << d->identifier;
        }
    }
    // Unknown data is refused, and asked for, answers nothing.
    EXPECT_FALSE(m.setData(int(qvFourCC("none")), nullptr, 0));
    // Starts at -1 so that the 0 expected below can only come from the module writing it.
    int length = -1;
    EXPECT_EQ(m.getData(int(qvFourCC("none")), length), nullptr);
    EXPECT_EQ(length, 0);
}

// Plays the same stimulus on a new rig for each block size and compares the captured timelines, so
// an event whose frame or bytes depend on where blocks begin shows up as a difference.
TEST_P(MidiContract, EventsReachTheNestedPartsWithinTheirCallAtTheSameFramesForAnyBlockSize)
{
    if (!facts().takesMidi)
        GTEST_SKIP() << "takes no MIDI and sends none";
    std::vector<std::vector<std::pair<int64_t, std::string>>> timelines;
    for (int block : {64, 256, 1024}) {
        MidiRig rig(type());
        pressKeys(rig);
        rig.run(facts().playFrames, block);
        const std::vector<Captured>& events = rig.capture().events();
        ASSERT_FALSE(events.empty()) << "the stimulus made nothing";
        std::vector<std::pair<int64_t, std::string>> timeline;
        for (const Captured& c : events) {
            // Only events with a call number can be placed in a block: call 3 in blocks of 256
            // must give frames 768 to 1023. The others skip this check but still join the
            // timeline.
            if (c.call >= 0) {
                const int64_t start = int64_t(c.call) * block;
                EXPECT_GE(c.frame, start) << "blocks of " << block;
                EXPECT_LT(c.frame, start + block) << "an event left after its block";
            }
            // The explicit length of 16 keeps zero bytes in the string, so the whole start of the
            // event is compared and not just the part before the first zero.
            timeline.push_back({c.frame, std::string(reinterpret_cast<const char*>(c.bytes), 16)});
        }
        timelines.push_back(timeline);
    }
    EXPECT_EQ(timelines[0], timelines[1]) << "64 against 256 frames";
    EXPECT_EQ(timelines[1], timelines[2]) << "256 against 1024 frames";
}

TEST_P(MidiContract, EveryNoteEndsAfterEachStop)
{
    if (facts().stops.empty())
        GTEST_SKIP() << "plays nothing of its own to stop";
    const int block = 256;
    // Each stop gets its own rig, so that notes ended by one stop cannot hide what another leaves
    // sounding.
    for (Stop stop : facts().stops) {
        MidiRig rig(type());
        pressKeys(rig);
        rig.run(facts().playFrames, block);
        switch (stop) {
        case Stop::StopMessage:
            rig.patch().setData(int(qvFourCC("stop")), nullptr, 0);
            break;
        case Stop::Reset:
            rig.patch().setData(int(qvFourCC("K7zz")), nullptr, 0);
            break;
        case Stop::TransportStop:
            // The playing state changes before the announcement, so a part that reads the stream
            // info during the call already finds it stopped.
            rig.info().setPlaying(false);
            rig.patch().streamInfoChanged(2, 0.0);
            break;
        case Stop::AllNotesOff:
            // Controller 123 is the standard MIDI All Notes Off message.
            rig.midi(0xB0, 123, 0);
            break;
        case Stop::KeysUp:
            for (int key : facts().keys)
                rig.noteOff(key);
            break;
        }
        const int64_t stoppedAt = rig.now();
        rig.run(facts().settleFrames, block);
        const int64_t settledAt = rig.now();
        // Runs on for a second settling time so that late starts are seen. With settleFrames at
        // 2048, a note may still start in the first 2048 frames after the stop, but not later.
        rig.run(facts().settleFrames, block);

        const std::vector<Captured>& events = rig.capture().events();
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Captured& on = events[i];
            // Note-ons of kind 0x10 with a nonzero byte 16 are passed over, so neither their start
            // nor their end is checked.
            if (!on.isNoteOn() || (on.kind() == 0x10 && on.bytes[16]))
                continue;
            EXPECT_LT(on.frame, settledAt) << stopName(stop) << ": a note started after the stop settled";
            bool ended = false;
            // Looks only at later events, since a note-off captured before the note-on cannot end
            // it. One note-off counts for all earlier notes on its key, and an all-notes-off
            // counts for any key.
            for (std::size_t j = i + 1; j < events.size() && !ended; ++j)
                ended = events[j].isAllNotesOff() || (events[j].isNoteOff() && events[j].key() == on.key());
            EXPECT_TRUE(ended) << stopName(stop) << ": key " << on.key() << " from frame " << on.frame
                               << " never ended (stopped at " << stoppedAt << ")";
        }
    }
}

TEST_P(MidiContract, TheAudioPathAllocatesNothing)
{
    // A count of zero proves something only if the counter sees every kind of allocation, so the
    // test stops here if some kinds go uncounted.
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    MidiRig rig(type());
    // Makes room for 65536 events up front, as the capture's own growth would otherwise be counted
    // against the module. The run that follows lets first-block work happen before counting
    // starts.
    rig.capture().reserve(1 << 16);
    rig.run(1024, 256);
    long allocations = -1;
    {
        varnel::test::CountAllocations counting;
        for (int b = 0; b < 100; ++b) {
            for (int i = 0; i < 20; ++i) {
                // Walks over keys 48 to 83, shifting by seven each block: b = 5, i = 3 gives 48 +
                // 38 % 36 = 50. Every third message is a note-off, so keys are also struck again
                // while held and released when not sounding.
                const int key = 48 + (b * 7 + i) % 36;
                rig.midi((b + i) % 3 ? 0x90 : 0x80, uint8_t(key), 100);
            }
            // Ten of the hundred blocks also move the pedal, down at block 5, up at 15 and so on,
            // and change the tempo, so that the reactions to these are counted too.
            if (b % 10 == 5) {
                rig.midi(0xB0, 64, b % 20 < 10 ? 127 : 0);
                rig.info().setTempo(100.0 + b);
                rig.patch().streamInfoChanged(0x20, 0.0);
                rig.patch().streamInfoChanged(8, 1.0);
            }
            rig.process(256);
        }
        // Frees count as well as allocations, and the sum is read while counting is still on. The
        // assertion waits until the scope has closed, so its own work is not counted.
        allocations = counting.count() + counting.frees();
    }
    EXPECT_EQ(allocations, 0);
}

TEST_P(MidiContract, ParameterTextsReadBackToTheSameValue)
{
    MidiRig rig(type());
    k7test::expectParameterTextsReadBack(rig.module());
}

// The row checks, as functions: the suite runs them over every type with
// rows, and a test module shows them at work before the first such type.

void expectRowsRoundTrip(const char* type, const MidiFacts& facts)
{
    MidiRig source(type);
    for (const miditest::DataRowFacts& row : facts.rows)
        ASSERT_TRUE(source.module().setData(row.id, row.valid.data(), int(row.valid.size()))) << row.id;
    MidiRig copy(type);
    for (const miditest::DataRowFacts& row : facts.rows) {
        // The reference is what the module gives back, not row.valid: a module may store a row in
        // another form, but that form must then survive being set and read again.
        const std::vector<uint8_t> saved = dataOf(source.module(), row.id);
        ASSERT_FALSE(saved.empty()) << row.id;
        ASSERT_TRUE(copy.module().setData(row.id, saved.data(), int(saved.size()))) << row.id;
        EXPECT_EQ(dataOf(copy.module(), row.id), saved) << row.id;
    }
    // Saved with the patch and loaded into a new one.
    K7StreamManager streams;
    // The stream manager is declared before the patch, so it is destroyed after it.
    const std::unique_ptr<K7Patch> loaded = source.reloadedPatch(streams);
    ASSERT_NE(loaded, nullptr);
    ASSERT_GE(loaded->partCount(), 1);
    for (const miditest::DataRowFacts& row : facts.rows)
        EXPECT_EQ(dataOf(*loaded->partModule(0), row.id), dataOf(source.module(), row.id)) << row.id;
}

void expectBadRowsRefused(const char* type, const MidiFacts& facts)
{
    // A fixed seed gives the same noise on each run, so a reported case number can be reproduced.
    std::mt19937 rng(64);
    for (const miditest::DataRowFacts& row : facts.rows) {
        MidiRig rig(type);
        ASSERT_TRUE(rig.module().setData(row.id, row.valid.data(), int(row.valid.size())));
        const std::vector<uint8_t> kept = dataOf(rig.module(), row.id);
        std::vector<std::vector<uint8_t>> bad;
        bad.push_back({});
        // One byte short of a valid row. This needs row.valid to hold at least one byte.
        bad.push_back(std::vector<uint8_t>(row.valid.begin(), row.valid.end() - 1));
        if (row.countAt >= 0) {
            std::vector<uint8_t> over = row.valid;
            // One more than the row can hold, with the length unchanged. For the pattern row
            // below, that is a count of 9 in an image of 16 bytes.
            const int32_t count = row.capacity + 1;
            std::memcpy(over.data() + row.countAt, &count, sizeof count);
            bad.push_back(over);
        }
        for (int i = 0; i < 200; ++i) {
            // Lengths run from 0 to 15 bytes past the valid size, so the noise covers images that
            // are too short, of the right size and too long.
            std::vector<uint8_t> noise(std::size_t(rng() % (row.valid.size() + 16)));
            for (uint8_t& b : noise)
                b = uint8_t(rng());
            bad.push_back(noise);
        }
        if (row.storedAsGiven) {
            // Any bytes are taken and given back as they came; played,
            // they make nothing unsafe happen.
            for (int key : facts.keys)
                rig.noteOn(key);
            for (const std::vector<uint8_t>& data : bad) {
                ASSERT_TRUE(rig.module().setData(row.id, data.empty() ? nullptr : data.data(), int(data.size())));
                EXPECT_EQ(dataOf(rig.module(), row.id), data) << row.id;
                rig.process(256);
            }
            continue;
        }
        // The first are broken for sure; a random image may be valid.
        const std::size_t broken = row.countAt >= 0 ? 3 : 2;
        for (std::size_t i = 0; i < bad.size(); ++i) {
            const std::vector<uint8_t>& data = bad[i];
            const bool taken = rig.module().setData(row.id, data.empty() ? nullptr : data.data(), int(data.size()));
            if (taken && i >= broken) {
                // A valid image after all: back to the kept one for the
                // cases that follow.
                ASSERT_TRUE(rig.module().setData(row.id, kept.data(), int(kept.size())));
                continue;
            }
            // A broken image may be refused, or accepted without effect; either way the row must
            // read back as before.
            EXPECT_EQ(dataOf(rig.module(), row.id), kept) << row.id << ", case " << i << ": changed";
            if (!taken)
                continue;
            ASSERT_TRUE(rig.module().setData(row.id, kept.data(), int(kept.size())));
        }
    }
}

TEST_P(MidiContract, DataRowsRoundTripByteForByteAlsoThroughAPatchDocument)
{
    if (facts().rows.empty())
        GTEST_SKIP() << "keeps no data rows";
    expectRowsRoundTrip(type(), facts());
}

TEST_P(MidiContract, BadDataRowsAreRefusedOrChangeNothing)
{
    if (facts().rows.empty())
        GTEST_SKIP() << "keeps no data rows";
    expectBadRowsRefused(type(), facts());
}

// A module with a pattern row: a count (int32, at most 8) and that many
// int32 steps.
class RowPart : public K7MidiPart
{
public:
    static constexpr int PatternRow = 1;
    static constexpr int32_t MaxSteps = 8;

    RowPart(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
    {
        // Static, so that the descriptors outlive the constructor.
        static const ParameterDescriptor rows[] = {
            {0, "Level", ParameterDescriptor::Ordinary, 0.5f, "Level", &k7types::percent, nullptr, 0},
            {1, "Pattern", ParameterDescriptor::Ordinary, 0.0f, nullptr, nullptr, nullptr, 0},
        };
        initParameters(rows, 1, 2);
    }
    const void* getData(int id, int& length) override
    {
        // An empty m_pattern means that no pattern was set, and the base class answers as for an
        // unknown id. A pattern of zero steps still holds its four count bytes and is returned.
        if (id != PatternRow || m_pattern.empty())
            return K7MidiPart::getData(id, length);
        length = int(m_pattern.size());
        return m_pattern.data();
    }

protected:
    // Checks everything before touching m_pattern, so a refused image leaves the old pattern
    // whole.
    bool handleData(int id, const void* data, int length) override
    {
        if (id != PatternRow || !data || length < 4)
            return false;
        int32_t count = 0;
        std::memcpy(&count, data, 4);
        // The range test comes first and keeps the product small: the count is at most 8, hence
        // the length at most 36. A count of 3 needs exactly 4 + 4 * 3 = 16 bytes.
        if (count < 0 || count > MaxSteps || length != 4 + 4 * count)
            return false;
        const auto* bytes = static_cast<const uint8_t*>(data);
        m_pattern.assign(bytes, bytes + length);
        return true;
    }

private:
    // The whole image as it came, count included, so that reading it back gives the same bytes.
    std::vector<uint8_t> m_pattern;
};

TEST(MidiContractRows, TheRowChecksHoldForAModuleWithAPattern)
{
    // A function-local static registers the type once, even if the test is repeated in the same
    // process. The rigs then create it by this name.
    static const bool registered =
        registerModule("TestRowPart", &k7CreateModule<RowPart>, K7ModuleCategory::MidiProcessor);
    (void)registered;
    MidiFacts facts;
    // The count followed by its three steps, 16 bytes in all.
    const int32_t steps[] = {3, 11, 22, 33};
    miditest::DataRowFacts row;
    row.id = RowPart::PatternRow;
    row.valid.resize(sizeof steps);
    std::memcpy(row.valid.data(), steps, sizeof steps);
    row.countAt = 0;
    row.capacity = RowPart::MaxSteps;
    facts.rows.push_back(row);
    expectRowsRoundTrip("TestRowPart", facts);
    expectBadRowsRefused("TestRowPart", facts);
}

// The type name itself becomes the test name's suffix, so it must be unique and made of letters,
// digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(AllMidiModules, MidiContract, ::testing::ValuesIn(midiTypeNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace midicontracttest
