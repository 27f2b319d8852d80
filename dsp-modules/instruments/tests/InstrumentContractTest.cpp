// The contract every instrument module keeps, run over every instrument type
// the registry creates: created as an instrument, a note sounds finite and
// audible at its pitch, a note-off falls silent within the tail and frees
// its voices, notes past the polyphony steal without exceeding it or
// clicking, All Sound Off and All Notes Off silence, sweeping any parameter
// while playing stays finite, nothing on the audio path allocates,
// parameter texts read back, values set from another thread are kept, and a
// module released once the audio has stopped never waits.
#include "InstrumentFacts.h"
#include "InstrumentSignals.h"

#include "K7InstrumentsTest/InstrumentRig.h"
#include "K7InstrumentsTest/TestSamples.h"
#include "K7Instruments/K7InstrumentModules.h"
#include "common/K7Instrument.h"

#include "K7Midi/K7MidiPart.h"

#include "K7Engine/ParameterDescriptor.h"
#include "K7EngineTest/ParameterTexts.h"
#include "TestSupport/AllocationCounter.h"
#include "TestSupport/CommaLocale.h"
#include "TestSupport/Gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace instrumentcontracttest {

using instrumenttest::InstrumentFacts;
using k7instrumenttest::InstrumentRig;
using k7instrumenttest::Stereo;

constexpr float kRate = 48000.0f;
constexpr int kBlock = 256;

// Every type of the instrument family (the vocal synth with a TestSynth
// nested under it), then the test instruments that stand in for the types
// still to come.
std::vector<std::string> instrumentTypeNames()
{
    int count = 0;
    const K7InstrumentModuleType* types = k7InstrumentModuleTypes(count);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.emplace_back(types[i].name);
    names.emplace_back("TestSineSynth");
    return names;
}

class InstrumentContract : public ::testing::TestWithParam<std::string>
{
protected:
    const char* type() const { return GetParam().c_str(); }
    void SetUp() override
    {
        m_facts = instrumenttest::instrumentFacts(type());
        ASSERT_NE(m_facts, nullptr) << type() << " has no facts row";
    }
    const InstrumentFacts& facts() const { return *m_facts; }
    /// A note at velocities 50 and 100 of the standard sound, or of the
    /// sample file `sound`, checked at its start, its end and its pitch.
    void expectCleanEdgesAndPitch(const std::string* sound);
    /// What the type's row asks to be set before playing.
    void setUp(InstrumentRig& rig) const
    {
        if (m_facts->setUp && rig.created())
            m_facts->setUp(rig);
    }

    /// Renders `seconds` and answers the peak of its last 10 ms.
    float levelAfter(InstrumentRig& rig, double seconds)
    {
        const Stereo s = rig.render(int(seconds * kRate), kBlock);
        const int from = s.frames() - int(0.01 * kRate);
        return std::max(instrumenttest::peak(s.left, from), instrumenttest::peak(s.right, from));
    }

private:
    const InstrumentFacts* m_facts = nullptr;
};

// -60 dB: heard; -120 dB: silence.
constexpr float kAudible = 1e-3f;
constexpr float kSilent = 1e-6f;

TEST_P(InstrumentContract, IsCreatedByTypeNameAsAnInstrumentOnTheInstrumentBase)
{
    InstrumentRig rig(type(), kRate);
    setUp(rig);
    ASSERT_TRUE(rig.created());
    if (rig.playsNestedParts()) {
        // A group that plays the instruments nested under it.
        EXPECT_EQ(rig.category(), K7ModuleCategory::Group);
        EXPECT_NE(dynamic_cast<K7MidiPart*>(&rig.module()), nullptr);
        return;
    }
    EXPECT_EQ(rig.category(), K7ModuleCategory::Instrument);
    EXPECT_NE(dynamic_cast<K7Instrument*>(&rig.module()), nullptr);
}

TEST_P(InstrumentContract, DescriptorsAreIndexedUniqueAndTyped)
{
    // Without content: a sample player sets rows from what it loads (the
    // loop's tempo, its play mode).
    InstrumentRig rig(type(), kRate, 512, k7instrumenttest::RigContent::None);
    ASSERT_TRUE(rig.created());
    qvDSP& m = rig.module();
    std::set<std::string> ids;
    for (int i = 0; i < m.getParameterCount(true); ++i) {
        const ParameterDescriptor* d = m.getParameterDescriptor(i);
        ASSERT_NE(d, nullptr) << i;
        EXPECT_EQ(d->index, i);
        ASSERT_NE(d->identifier, nullptr) << i;
        EXPECT_TRUE(ids.insert(d->identifier).second) << d->identifier;
        EXPECT_GE(d->defaultValue, 0.0f) << d->identifier;
        EXPECT_LE(d->defaultValue, 1.0f) << d->identifier;
        // Rows with a label are shown, so they have a type; text and data
        // rows have neither.
        if (d->kind != ParameterDescriptor::Text && d->label) {
            EXPECT_NE(d->type, nullptr) << d->identifier;
            EXPECT_EQ(m.getParameter(i), d->defaultValue) << d->identifier;
        }
    }
    // Only the automatable rows come first.
    EXPECT_LE(m.getParameterCount(false), m.getParameterCount(true));
}

TEST_P(InstrumentContract, ACallWithNothingToWorkOnChangesNothing)
{
    InstrumentRig rig(type(), kRate);
    setUp(rig);
    ASSERT_TRUE(rig.created());
    rig.noteOn(facts().referenceNote);
    const int frames = 64;
    const float mark = 0.25f;
    std::vector<float> left(frames, mark);
    std::vector<float> right(frames, mark);
    float* channels[2] = {left.data(), right.data()};
    float* halves[2] = {left.data(), nullptr};
    struct Case
    {
        const char* what;
        float** out;
        int frames;
    };
    const Case cases[] = {
        {"no outputs", nullptr, frames},
        {"a missing channel", halves, frames},
        {"no frames", channels, 0},
        {"negative frames", channels, -1},
    };
    for (const Case& c : cases) {
        unsigned flags = qelPlugin::OutputSilent;
        rig.module().process(nullptr, c.out, c.frames, &flags, 0);
        EXPECT_EQ(flags, unsigned(qelPlugin::OutputSilent)) << c.what;
        EXPECT_EQ(std::count(left.begin(), left.end(), mark), frames) << c.what;
        EXPECT_EQ(std::count(right.begin(), right.end(), mark), frames) << c.what;
    }
    // No flags word reads as none: the block is rendered on top of what the
    // outputs hold.
    for (int b = 0; b < 8; ++b)
        rig.module().process(nullptr, channels, frames, nullptr, 0);
    EXPECT_TRUE(instrumenttest::allFinite(left));
    EXPECT_GT(std::count_if(left.begin(), left.end(), [&](float v) { return v != mark; }), 0);
}

TEST_P(InstrumentContract, ANoteOnSoundsFiniteAndAudibleAtItsPitch)
{
    InstrumentRig rig(type(), kRate);
    setUp(rig);
    ASSERT_TRUE(rig.created());
    // A plain note-on with a velocity starts a note.
    EXPECT_TRUE(rig.noteOn(facts().referenceNote, 100));
    const Stereo s = rig.render(int(0.4 * kRate), kBlock);
    EXPECT_FALSE(rig.lastFlags() & qelPlugin::OutputSilent);
    EXPECT_TRUE(instrumenttest::allFinite(s.left) && instrumenttest::allFinite(s.right));
    EXPECT_GT(instrumenttest::peak(s.left), kAudible);
    EXPECT_GT(instrumenttest::peak(s.right), kAudible);
    EXPECT_LT(instrumenttest::peak(s.left), 4.0f);
    if (facts().referenceHz > 0.0) {
        const double hz = instrumenttest::fundamentalHz(s.left, kRate, facts().referenceHz, int(0.1 * kRate));
        EXPECT_NEAR(hz, facts().referenceHz, facts().referenceHz * 0.002);
    }
}

TEST_P(InstrumentContract, ANoteOffFallsSilentWithinTheTailAndFreesItsVoices)
{
    InstrumentRig rig(type(), kRate);
    setUp(rig);
    ASSERT_TRUE(rig.created());
    rig.noteOn(facts().referenceNote, 100);
    ASSERT_GT(levelAfter(rig, 0.3), kAudible);
    rig.noteOff(facts().referenceNote);
    EXPECT_GT(levelAfter(rig, 0.01), 0.0f) << "a note-off ends with its release, not a cut";
    EXPECT_LT(levelAfter(rig, facts().tailSeconds), kSilent);
    EXPECT_EQ(rig.voicesInUse(), 0);
    EXPECT_TRUE(rig.lastFlags() & qelPlugin::OutputSilent);
}

// A note's first and last moments, at a soft and a firm velocity: its first
// frame steps from the silence before by no more than the largest step the
// sound makes by itself in the 50 ms that follow, no step of its first 2 ms
// exceeds twice that (a ramp over the control period that meets a waveform
// at its peak adds its own slope, up to the waveform's at middle C), nor
// any step within 2 ms of its end (where it falls 20 dB below its loudest,
// by a release or a cut) twice the largest of the 50 ms before; and the
// held note plays its design pitch within 2 cents. A step from silence to
// a waveform's peak is 30 times its own step at middle C.
void InstrumentContract::expectCleanEdgesAndPitch(const std::string* sound)
{
    const int edge = int(0.002 * kRate);
    const int held = int(0.6 * kRate);
    for (int velocity : {50, 100}) {
        SCOPED_TRACE("velocity " + std::to_string(velocity));
        InstrumentRig rig(type(), kRate);
        setUp(rig);
        ASSERT_TRUE(rig.created());
        if (sound)
            ASSERT_TRUE(rig.setSound(*sound));
        // Silence first: a type that plays what it loads (the preview)
        // stops, and a live input's thru has settled.
        rig.controller(120, 0);
        const Stereo before = rig.render(int(0.3 * kRate), kBlock);
        ASSERT_LT(instrumenttest::peak(before.left, before.frames() - edge), kSilent);
        rig.noteOn(facts().referenceNote, velocity);
        const Stereo note = rig.render(held, kBlock);
        rig.noteOff(facts().referenceNote);
        const Stereo tail = rig.render(int((facts().tailSeconds + 0.05) * kRate), kBlock);
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(c == 0 ? "left" : "right");
            std::vector<float> x = c == 0 ? note.left : note.right;
            const std::vector<float>& rest = c == 0 ? tail.left : tail.right;
            x.insert(x.end(), rest.begin(), rest.end());
            x.push_back(0.0f); // the silence after
            auto largestStep = [&](int from, int to) {
                float m = 0.0f;
                for (int i = std::max(from, 0); i < std::min(to, int(x.size())); ++i)
                    m = std::max(m, std::fabs(x[std::size_t(i)] - (i > 0 ? x[std::size_t(i - 1)] : 0.0f)));
                return m;
            };
            // The end: the last moment the sound is within 20 dB of its
            // loudest (over 2 ms), whether a release or a cut ends it.
            const std::vector<float> level = instrumenttest::centredRms(x, edge);
            const float loudest = *std::max_element(level.begin(), level.end());
            ASSERT_GT(loudest, kAudible);
            int end = int(level.size()) - 1;
            while (end > 0 && level[std::size_t(end)] < 0.1f * loudest)
                --end;
            ASSERT_GT(end, 2 * edge) << "the note sounds";
            const int near = int(0.05 * kRate);
            const float ownAfterStart = largestStep(edge, edge + near);
            const float ownBeforeEnd = largestStep(end - edge - near, end - edge);
            EXPECT_LE(std::fabs(x[0]), ownAfterStart) << "the first frame";
            EXPECT_LE(largestStep(0, edge), 2.0f * ownAfterStart) << "the start (own step " << ownAfterStart << ")";
            EXPECT_LE(largestStep(end - edge, end + edge), 2.0f * ownBeforeEnd)
                << "the end at " << end / kRate << " s (own step " << ownBeforeEnd << ")";
        }
        if (facts().referenceHz > 0.0) {
            const double hz = instrumenttest::fundamentalHz(note.left, kRate, facts().referenceHz, int(0.1 * kRate));
            EXPECT_NEAR(1200.0 * std::log2(hz / facts().referenceHz), 0.0, 2.0) << hz << " Hz";
        }
    }
}

TEST_P(InstrumentContract, ANoteStartsAndEndsWithoutAStepAndPlaysInTuneAtEveryVelocity)
{
    expectCleanEdgesAndPitch(nullptr);
}

// A sample that starts at its peak (as one cut from a longer recording
// may) still starts from silence.
TEST_P(InstrumentContract, ASampleThatStartsAtItsPeakStartsWithoutAStep)
{
    {
        InstrumentRig rig(type(), kRate);
        if (!rig.setSound(k7instrumenttest::loopingCosineSample()))
            GTEST_SKIP() << type() << " plays no sample file";
    }
    expectCleanEdgesAndPitch(&k7instrumenttest::loopingCosineSample());
}

TEST_P(InstrumentContract, NotesPastThePolyphonyStealWithoutExceedingItOrClicking)
{
    InstrumentRig rig(type(), kRate);
    setUp(rig);
    ASSERT_TRUE(rig.created());
    const int notes = facts().polyphony + 4;
    float largest = 0.0f;
    bool finite = true;
    for (int n = 0; n < notes; ++n) {
        rig.noteOn(facts().referenceNote - 12 + n % 24, 100);
        const Stereo s = rig.render(kBlock, kBlock);
        finite = finite && instrumenttest::allFinite(s.left);
        largest = std::max(largest, instrumenttest::largestSecondDifference(s.left));
        EXPECT_LE(rig.soundingVoices(), facts().polyphony) << "after note " << n + 1;
    }
    EXPECT_TRUE(finite);
    EXPECT_LE(largest, facts().stealClickBound);
    // Once the stolen voices have faded, no more than the polyphony are held.
    levelAfter(rig, facts().cutSeconds + 0.01);
    EXPECT_LE(rig.voicesInUse(), facts().polyphony);
    if (facts().polyphony > 0)
        EXPECT_GT(rig.voicesInUse(), 0);
}

TEST_P(InstrumentContract, AllSoundOffCutsAndAllNotesOffReleases)
{
    for (int cc : {120, 123}) {
        InstrumentRig rig(type(), kRate);
        setUp(rig);
        ASSERT_TRUE(rig.created());
        rig.controller(64, 127); // pedal-held notes go too
        for (int n = 0; n < 3; ++n)
            rig.noteOn(facts().referenceNote + 4 * n, 100);
        ASSERT_GT(levelAfter(rig, 0.2), kAudible);
        rig.controller(cc, 0);
        const double within = cc == 120 ? facts().cutSeconds : facts().tailSeconds;
        EXPECT_LT(levelAfter(rig, within + 0.01), kSilent) << "CC " << cc;
        EXPECT_EQ(rig.voicesInUse(), 0) << "CC " << cc;
    }
}

TEST_P(InstrumentContract, SweepingEachParameterWhilePlayingStaysFinite)
{
    InstrumentRig rig(type(), kRate);
    setUp(rig);
    ASSERT_TRUE(rig.created());
    qvDSP& m = rig.module();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    const int count = m.getParameterCount(false);
    for (int p = 0; p < count; ++p) {
        const float start = m.getParameter(p);
        for (int n : {0, 4, 7, 12})
            rig.noteOn(facts().referenceNote + n, 100);
        float largest = 0.0f;
        bool finite = true;
        for (float x : {0.0f, 1.0f, value(rng), value(rng)}) {
            m.setParameter(p, x);
            const Stereo s = rig.render(kBlock, 64);
            finite = finite && instrumenttest::allFinite(s.left) && instrumenttest::allFinite(s.right);
            largest = std::max(largest, instrumenttest::peak(s.left));
        }
        const ParameterDescriptor* d = m.getParameterDescriptor(p);
        const char* id = d && d->identifier ? d->identifier : "?";
        EXPECT_TRUE(finite) << id;
        EXPECT_LT(largest, 100.0f) << id;
        m.setParameter(p, start);
        rig.controller(120, 0);
    }
}

TEST_P(InstrumentContract, MidiProcessAndParameterChangesAllocateNothing)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    InstrumentRig rig(type(), kRate);
    setUp(rig);
    ASSERT_TRUE(rig.created());
    qvDSP& m = rig.module();
    const int count = m.getParameterCount(false);
    const int note = facts().referenceNote;
    // Everything once before counting.
    rig.noteOn(note);
    rig.render(kBlock, kBlock);
    long allocations = 0;
    {
        varnel::test::CountAllocations counting;
        for (int b = 0; b < 200; ++b) {
            if (b % 8 == 0)
                rig.noteOn(note - 7 + b % 19, 90);
            if (b % 8 == 5)
                rig.noteOff(note - 7 + (b - 5) % 19);
            if (b % 16 == 3) {
                rig.controller(1, b % 128);
                rig.controller(64, b % 32 < 16 ? 127 : 0);
                rig.pitchBend(float(b % 7) / 7.0f - 0.5f);
            }
            if (count > 0)
                m.setParameter(b % count, m.getParameter(b % count));
            float left[kBlock] = {};
            float right[kBlock] = {};
            float* channels[2] = {left, right};
            unsigned flags = qelPlugin::InputSilent | qelPlugin::OutputSilent | qelPlugin::ClearOutputs;
            m.process(nullptr, channels, kBlock, &flags, 0);
        }
        rig.controller(120, 0);
        rig.controller(123, 0);
        allocations = counting.count();
    }
    EXPECT_EQ(allocations, 0);
}

TEST_P(InstrumentContract, ParameterTextsReadBackToTheSameValue)
{
    InstrumentRig rig(type(), kRate);
    setUp(rig);
    ASSERT_TRUE(rig.created());
    k7test::expectParameterTextsReadBack(rig.module(), "in the C locale");
    varnel::test::CommaLocale comma;
    VARNEL_REQUIRE_COMMA_LOCALE(comma);
    k7test::expectParameterTextsReadBack(rig.module(), "in a comma locale");
}

TEST_P(InstrumentContract, ValuesSetFromTheControlThreadWhilePlayingAreKept)
{
    // The control thread changes parameters while the audio thread plays;
    // afterwards every value is the last one set. Under the thread sanitizer
    // this also checks that the values cross without a data race.
    InstrumentRig rig(type(), kRate);
    setUp(rig);
    ASSERT_TRUE(rig.created());
    qvDSP& m = rig.module();
    const int count = m.getParameterCount(false);
    auto finalValue = [&](int p) { return m.getParameterDescriptor(p)->defaultValue; };
    std::atomic<bool> writing{true};
    std::thread control([&] {
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> value(0.0f, 1.0f);
        for (int round = 0; round < 20; ++round) {
            for (int p = 0; p < count; ++p)
                m.setParameter(p, value(rng));
            std::this_thread::yield();
        }
        for (int p = 0; p < count; ++p)
            m.setParameter(p, finalValue(p));
        writing.store(false, std::memory_order_release);
    });
    int note = 0;
    bool finite = true;
    while (writing.load(std::memory_order_acquire)) {
        rig.noteOn(facts().referenceNote - 6 + note % 12, 100);
        const Stereo s = rig.render(kBlock, 64);
        finite = finite && instrumenttest::allFinite(s.left);
        rig.noteOff(facts().referenceNote - 6 + note % 12);
        ++note;
    }
    control.join();
    EXPECT_TRUE(finite);
    for (int p = 0; p < count; ++p)
        EXPECT_EQ(m.getParameter(p), finalValue(p)) << p;
    // Back at its defaults the module plays as it did.
    rig.controller(120, 0);
    rig.render(kBlock);
    rig.noteOn(facts().referenceNote, 100);
    EXPECT_GT(levelAfter(rig, 0.2), kAudible);
}

TEST_P(InstrumentContract, ReleasedOnceTheAudioHasStoppedItNeverWaits)
{
    InstrumentRig rig(type(), kRate);
    setUp(rig);
    ASSERT_TRUE(rig.created());
    // A release that waited for the stream would wait for a block, or for
    // this long before it called the stream stalled: longer than any test.
    rig.voicePool().setAnswerBound(3600 * 1000);
    rig.voicePool().setAudioRunning(true);
    for (int n = 0; n < 4; ++n)
        rig.noteOn(facts().referenceNote + n, 100);
    for (int b = 0; b < 4; ++b) {
        rig.voicePool().beginBlock();
        rig.render(kBlock, kBlock);
    }
    if (facts().polyphony > 0)
        ASSERT_GT(rig.voicesInUse(), 0);
    rig.voicePool().setAudioRunning(false);
    // No block runs while it is released; should it wait for one, the
    // test's own block lets it go.
    EXPECT_TRUE(varnel::test::returnsWhileHeld([&] { rig.releaseModule(); }, [&] { rig.voicePool().beginBlock(); }))
        << "the release waited for a block";
    EXPECT_EQ(rig.voicesInUse(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllInstruments, InstrumentContract, ::testing::ValuesIn(instrumentTypeNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace instrumentcontracttest

