// The instruments' patch randomizers against a fake instrument: a module
// with a plain parameter table and text rows, under a parent that records
// what it is told. Which parameters each model touches and how it shapes
// them, the run that starts from one base, the history of sounds, and the
// drum module's exclusive groups and text rows.
#include "PauseGate.h"

#include "randomizer/PatchRandomizers.h"
#include "randomizer/RandomizerPausePoint.h"

#include "K7Base/k7Random.h"
#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/qvDSP.h"
#include "K7Engine/qvParameterType.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace randomizertest {

using Model = AbstractRandomizerModel;

constexpr int kParameters = 1301;
// Five entries sit a quarter apart, at 0, 0.25, 0.5, 0.75 and 1, and four entries a third apart.
// AnalogueRules relies on this when it multiplies by 4 and by 3 and expects whole numbers.
const qvParameterTypeString kFiveEntries("A|B|C|D|E");
const qvParameterTypeString kFourEntries("1|2|3|4");

/// What the fake instrument's parent hears.
class RecordingParent : public qvDSP_Parent
{
public:
    // Calls are appended in the order they arrive and nothing here clears them, so one index can
    // appear many times; toldIndices reduces them to a set.
    void childParameterChanged(qelPlugin::IDSPInterface*, int index, float value) override
    {
        told.push_back({index, value});
    }
    std::vector<std::pair<int, float>> told;
};

/// An instrument as a randomizer sees it: parameters, text rows, and a
/// model it tells of every parameter change, as the real ones do.
class FakeInstrument : public qvDSP
{
public:
    // Every parameter starts at 0.5, which the tests use as the mark of a value nobody touched.
    // The table's address is passed on only after the last push_back, since growing the vector can
    // move its storage.
    explicit FakeInstrument(qel::INode* parent) : qvDSP(parent, nullptr)
    {
        for (int i = 0; i < kParameters; ++i) {
            const qvParameterType* type = &k7types::percent;
            if (i == 12 || i == 18 || i == 48)
                type = &kFiveEntries;
            if (i == 49 || i == 51 || i == 53 || i == 55 || i == 59 || i == 61)
                type = &kFourEntries;
            m_table.push_back({i, nullptr, ParameterDescriptor::Ordinary, 0.5f, "p", type, nullptr, 0});
        }
        initParameters(m_table.data(), kParameters, kParameters);
    }
    // The model holds a reference back to this instrument. Left to member order it would be
    // destroyed last, after rows and m_table, so it is dropped here while the whole instrument
    // still exists.
    ~FakeInstrument() override { model.reset(); }

    // The value is stored before the model hears of it. The model is null until Rig::make, so
    // edits made earlier reach no model. A call made here by a test stands for a user edit or
    // automation.
    void setParameter(int index, float value) override
    {
        qvDSP::setParameter(index, value);
        if (model)
            model->clearFirstSnapshot();
    }
    // Counts each write, even one that leaves the text as it was, so a test can tell whether the
    // model wrote at all. Tests that fill rows directly bypass the count.
    bool setData(int id, const void* data, int length) override
    {
        rows[id] = std::string(static_cast<const char*>(data), std::size_t(length));
        ++rowWrites;
        return true;
    }
    // The pointer leads into the stored string, so it holds only until that row is written again.
    // An id with no row gives null and length 0; a row with empty text gives length 0 but a
    // pointer that is not null.
    const void* getData(int id, int& length) override
    {
        const auto it = rows.find(id);
        length = it == rows.end() ? 0 : int(it->second.size());
        return it == rows.end() ? nullptr : it->second.data();
    }
    // Both ends are included: values(0, 12) returns 13 values, with parameter i at position i
    // because the range starts at 0.
    std::vector<float> values(int from, int to) const
    {
        std::vector<float> v;
        for (int i = from; i <= to; ++i)
            v.push_back(getParameter(i));
        return v;
    }

    std::unique_ptr<Model> model;
    std::map<int, std::string> rows;
    int rowWrites = 0;

private:
    std::vector<ParameterDescriptor> m_table;
};

// The parent is declared first because the instrument's initialiser takes its address, and it must
// outlive the instrument that reports to it.
struct Rig
{
    RecordingParent parent;
    std::unique_ptr<FakeInstrument> instrument = std::make_unique<FakeInstrument>(&parent);

    // The cast back to M holds because the line before has just stored an M. The reference is good
    // until the next make or the end of the Rig, as the instrument owns the model.
    template <class M>
    M& make()
    {
        instrument->model = std::make_unique<M>(*instrument);
        return static_cast<M&>(*instrument->model);
    }
    ~Rig() { instrument.reset(); }
};

std::set<int> toldIndices(const RecordingParent& p)
{
    std::set<int> s;
    for (const auto& t : p.told)
        s.insert(t.first);
    return s;
}

// With group 1 alone enabled, two checks work together: the values show that 0 to 2 and 6 to 12
// stayed put, and the parent's record shows that no index outside 3 to 5 was reported anywhere in
// the table.
TEST(PatchRandomizers, OnlyEnabledGroupsChange)
{
    Rig rig;
    Model& m = rig.make<VintageBasslineRandomizer>();
    m.setAllGroups(false);
    m.setGroupState(1, Model::Enable);
    const std::vector<float> before = rig.instrument->values(0, 12);
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        k7SeedRandom(seed);
        m.randomize();
    }
    const std::vector<float> after = rig.instrument->values(0, 12);
    for (int i = 0; i <= 12; ++i) {
        if (i < 3 || i > 5) {
            EXPECT_EQ(after[std::size_t(i)], before[std::size_t(i)]) << i;
        }
    }
    // Only parameter 3 has to end at a different value; for 4 and 5 it is enough that the parent
    // was told of them.
    EXPECT_NE(after[3], before[3]);
    EXPECT_EQ(toldIndices(rig.parent), (std::set<int>{3, 4, 5}));
    EXPECT_TRUE(m.inRun()) << "the model's own edits do not end the run";
}

TEST(PatchRandomizers, SwitchesEndAtZeroOrOne)
{
    Rig rig;
    Model& m = rig.make<VintageBasslineRandomizer>();
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        k7SeedRandom(seed);
        m.randomize();
        for (const int i : {6, 11}) {
            const float v = rig.instrument->getParameter(i);
            ASSERT_TRUE(v == 0.0f || v == 1.0f) << i << " " << v;
        }
    }
}

// Covers the history (undo, redo, and both ends of it) and the base of a run: each randomisation
// blends from the sound the run started with, not from the one now heard.
TEST(PatchRandomizers, ThreeRandomisationsAndAnUndoGiveTheSecondAndTheFourthBlendsFromTheBase)
{
    Rig rig;
    Model& m = rig.make<VintageBasslineRandomizer>();
    // This edit makes the base differ from the defaults, 0.9 at parameter 3 and 0.5 elsewhere, so
    // going back to the base can be recognised. An edit alone leaves nothing to undo.
    rig.instrument->setParameter(3, 0.9f);
    EXPECT_FALSE(m.canUndo());
    std::vector<std::vector<float>> results;
    for (uint32_t seed : {1u, 2u, 3u}) {
        k7SeedRandom(seed);
        m.randomize();
        results.push_back(rig.instrument->values(0, 12));
    }
    ASSERT_TRUE(m.canUndo());
    m.undo();
    EXPECT_EQ(rig.instrument->values(0, 12), results[1]);
    EXPECT_TRUE(m.canRedo());
    m.redo();
    EXPECT_EQ(rig.instrument->values(0, 12), results[2]);
    m.redo();
    EXPECT_EQ(rig.instrument->values(0, 12), results[2]) << "nothing ahead: nothing changes";

    // The sound is now results[1]. If the next randomisation blended from it, the outcome would
    // differ from the fresh instrument's, which has only the base to start from. Both are seeded
    // with 7 just before drawing, so the draws are the same.
    m.undo();
    k7SeedRandom(7);
    m.randomize();
    // The same draw on a fresh instrument at the base sound.
    Rig fresh;
    Model& other = fresh.make<VintageBasslineRandomizer>();
    fresh.instrument->setParameter(3, 0.9f);
    k7SeedRandom(7);
    other.randomize();
    EXPECT_EQ(rig.instrument->values(0, 12), fresh.instrument->values(0, 12));

    // Undo back to the base, then past it: nothing more.
    while (m.canUndo())
        m.undo();
    EXPECT_FLOAT_EQ(rig.instrument->getParameter(3), 0.9f);
    m.undo();
    EXPECT_FLOAT_EQ(rig.instrument->getParameter(3), 0.9f);
}

// Undo must return to the edited sound, not to the first random result, so the edit has to be in
// the history although no randomisation produced it.
TEST(PatchRandomizers, AUserEditStartsANewRunFromTheEditedSound)
{
    Rig rig;
    Model& m = rig.make<VintageBasslineRandomizer>();
    k7SeedRandom(1);
    m.randomize();
    rig.instrument->setParameter(0, 0.123f);
    EXPECT_FALSE(m.inRun());
    const std::vector<float> edited = rig.instrument->values(0, 12);
    k7SeedRandom(2);
    m.randomize();
    m.undo();
    EXPECT_EQ(rig.instrument->values(0, 12), edited);
}

TEST(PatchRandomizers, TheHistoryKeepsThirtySounds)
{
    Rig rig;
    Model& m = rig.make<ElectricPianoRandomizer>();
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        k7SeedRandom(seed);
        m.randomize();
    }
    // Thirty sounds, counting the current one, allow 29 steps back; the test accepts 28 to 30. The
    // limit of 100 ends the loop should canUndo never turn false.
    int undos = 0;
    while (m.canUndo() && undos < 100) {
        m.undo();
        ++undos;
    }
    EXPECT_GE(undos, 28);
    EXPECT_LE(undos, 30);
}

TEST(PatchRandomizers, GroupStatesAndABadIndex)
{
    Rig rig;
    Model& m = rig.make<AnalogueRandomizer>();
    const std::vector<Model::Group> groups = m.groups();
    ASSERT_EQ(groups.size(), 6u);
    EXPECT_EQ(groups[4].name, "Modulation");
    m.setGroupState(2, Model::Toggle);
    EXPECT_EQ(m.groups()[2].enabled, 0);
    // The six groups are 0 to 5, so 6 and -1 lie just outside on either side, and 7 is not a state
    // the model acts on. All three calls must change nothing, which leaves group 2 as the only one
    // off.
    m.setGroupState(6, Model::Toggle);
    m.setGroupState(-1, Model::Disable);
    m.setGroupState(0, 7);
    for (std::size_t g = 0; g < groups.size(); ++g)
        EXPECT_EQ(m.groups()[g].enabled, g == 2 ? 0 : 1) << g;
    m.setAllGroups(false);
    m.setAllGroups(true);
    EXPECT_EQ(m.groups()[2].enabled, 1);
}

TEST(PatchRandomizers, ElectricPianoRules)
{
    Rig rig;
    Model& m = rig.make<ElectricPianoRandomizer>();
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        k7SeedRandom(seed);
        m.randomize();
        for (const int i : {13, 20, 27})
            ASSERT_EQ(rig.instrument->getParameter(i), 1.0f) << i;
        for (const int i : {0, 29, 31}) {
            const float v = rig.instrument->getParameter(i);
            ASSERT_TRUE(v == 0.0f || v == 1.0f) << i;
        }
        ASSERT_EQ(rig.instrument->getParameter(32), 0.5f);
        // When parameter 19 is on, 18 may only rest on fifths: 0.4 gives 2 and passes, while 0.5
        // gives 2.5 and fails. With 19 off, any value of 18 is accepted.
        const float bell = rig.instrument->getParameter(18) * 5.0f;
        if (rig.instrument->getParameter(19) == 1.0f && std::fabs(bell - std::round(bell)) > 1e-4f)
            ADD_FAILURE() << "bell steps";
    }
}

TEST(PatchRandomizers, AnalogueRules)
{
    Rig rig;
    Model& m = rig.make<AnalogueRandomizer>();
    // A value other than the default shows that 22 is kept at whatever it was, not reset to 0.5.
    rig.instrument->setParameter(22, 0.3f);
    std::set<float> intervals;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        k7SeedRandom(seed);
        m.randomize();
        const FakeInstrument& f = *rig.instrument;
        ASSERT_EQ(f.getParameter(8), 0.5f) << "never randomised";
        ASSERT_EQ(f.getParameter(22), 0.3f) << "kept";
        for (const int i : {9, 16, 24})
            ASSERT_TRUE(f.getParameter(i) == 0.0f || f.getParameter(i) == 1.0f) << i;
        for (const int i : {12, 18, 48}) {
            const float entries = f.getParameter(i) * 4.0f;
            ASSERT_NEAR(entries, std::round(entries), 1e-5f) << i;
        }
        for (const int i : {49, 51, 53, 55, 59, 61}) {
            const float steps = f.getParameter(i) * 3.0f;
            ASSERT_NEAR(steps, std::round(steps), 1e-5f) << i;
        }
        intervals.insert(f.getParameter(13));
    }
    // 0.5 (no interval) most often, and some fifths or octaves.
    EXPECT_TRUE(intervals.count(0.5f));
    // The offset from the middle is half the square root of semitones / 12. Seven semitones give
    // 0.5 + 0.764 / 2, about 0.882, and twelve give 1. The set is searched by exact float
    // equality, so the expression has to round just as the model's does.
    EXPECT_TRUE(intervals.count(0.5f + std::sqrt(7.0f / 12.0f) / 2.0f) || intervals.count(1.0f));
}

TEST(PatchRandomizers, DrumPresetsAndParametersExcludeEachOther)
{
    Rig rig;
    DrumModuleRandomizer& m = rig.make<DrumModuleRandomizer>();
    ASSERT_EQ(m.groups().size(), 14u);
    EXPECT_EQ(m.groups()[0].enabled, 1);
    EXPECT_EQ(m.groups()[1].enabled, 0);
    // Switching one of the pair off switches the other on, whichever call does it, so exactly one
    // of groups 0 and 1 is on after each step.
    m.setGroupState(DrumModuleRandomizer::Presets, Model::Toggle);
    EXPECT_EQ(m.groups()[0].enabled, 0);
    EXPECT_EQ(m.groups()[1].enabled, 1);
    m.setGroupState(DrumModuleRandomizer::Parameters, Model::Disable);
    EXPECT_EQ(m.groups()[0].enabled, 1);
    m.setAllGroups(false);
    EXPECT_EQ(m.groups()[0].enabled, 1) << "kept by setAllGroups";
    EXPECT_EQ(m.groups()[1].enabled, 0);
    EXPECT_EQ(m.groups()[5].enabled, 0);
    // The last group is 13, so 20 is out of range; the call only has to return.
    m.setGroupState(20, Model::Enable);
}

TEST(PatchRandomizers, DrumParametersBlendThePadSectionsAndTextRowsComeBack)
{
    Rig rig;
    DrumModuleRandomizer& m = rig.make<DrumModuleRandomizer>();
    // The order matters little for the pair, since setAllGroups leaves groups 0 and 1 alone; it
    // turns the pads off, and one pad is then enabled by itself.
    m.setGroupState(DrumModuleRandomizer::Parameters, Model::Enable);
    m.setAllGroups(false);
    m.setGroupState(DrumModuleRandomizer::FirstPad + 1, Model::Enable);
    rig.instrument->rows[DrumModuleRandomizer::FirstTextRow] = "kick.wav";
    // With o = 123 the allowed indices run from 90 to 162, the section of the one enabled pad.
    const int o = 42 + 81;
    for (uint32_t seed = 1; seed <= 10; ++seed) {
        k7SeedRandom(seed);
        m.randomize();
        m.commitSnapshot();
    }
    for (const auto& [index, value] : rig.parent.told)
        ASSERT_TRUE(index >= o - 33 && index <= o + 39) << index;
    EXPECT_FALSE(rig.parent.told.empty());
    EXPECT_EQ(rig.instrument->rowWrites, 0) << "unchanged rows are not written";

    // The row is changed behind the model's back and then committed, so the last two sounds differ
    // in this text. Undo and redo must therefore carry the text rows as well as the parameters.
    rig.instrument->rows[DrumModuleRandomizer::FirstTextRow] = "snare.wav";
    m.commitSnapshot();
    m.undo();
    EXPECT_EQ(rig.instrument->rows[DrumModuleRandomizer::FirstTextRow], "kick.wav");
    m.redo();
    EXPECT_EQ(rig.instrument->rows[DrumModuleRandomizer::FirstTextRow], "snare.wav");
}

TEST(PatchRandomizers, AnEditArrivingWhileTheModelSetsParametersEndsTheRun)
{
    Rig rig;
    Model& m = rig.make<VintageBasslineRandomizer>();
    // The gate is armed and the hook installed before the thread starts, so the first value set
    // cannot slip past unheld.
    miditest::PauseGate::arm(RandomizerPausePoint::SettingParameter, &m);
    RandomizerPause::set(&miditest::PauseGate::pass<RandomizerPausePoint>);
    // The control thread randomises; it is held as it sets its first value.
    std::thread control([&] {
        k7SeedRandom(9);
        m.randomize();
    });
    EXPECT_TRUE(miditest::PauseGate::waitHeld());
    // Automation on the audio thread meanwhile.
    rig.instrument->setParameter(100, 0.3f);
    // Release and join run even if the wait failed, because destroying a thread that is still
    // joinable ends the program. The hook is removed only after the join, when the control thread
    // can no longer be calling it.
    miditest::PauseGate::release();
    control.join();
    RandomizerPause::set(nullptr);
    EXPECT_FALSE(m.inRun()) << "the next randomisation starts from the edited sound";
    EXPECT_FLOAT_EQ(rig.instrument->getParameter(100), 0.3f);
    EXPECT_TRUE(m.canUndo()) << "the result is kept";

    // Without an edit meanwhile the run goes on.
    k7SeedRandom(10);
    m.randomize();
    EXPECT_TRUE(m.inRun());
}

} // namespace randomizertest
