// The clip's play-state machine over a scripted transport, play counts,
// and the compound clip's placement of its children; every walk along a
// chain of clips reaches a clip as deep as clips may nest, and ends in a
// chain that goes round.

#include "ClipTestRig.h"

#include "dsp/DSPAudioEventProcessor.h"
#include "dsp/VEXACompoundClip.h"
#include "dsp/VEXADSPClip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace cliptestcases {

using cliptest::ClipRig;
using cliptest::kBlock;
using cliptest::processClip;
using cliptest::ProbeClip;
using playbacktest::RecordingDSP;

enum class Action { None, Cue, StopPending, StopNow };

struct Step
{
    double position;
    Action action;
    const char* log;
    ClipPlayState after;
};

struct StateCase
{
    const char* name;
    /// Another starter holds the transport before the clip is cued.
    bool running;
    double loopedLength;
    std::vector<Step> steps;
};

void PrintTo(const StateCase& c, std::ostream* out)
{
    *out << c.name;
}

class ClipStateTable : public ::testing::TestWithParam<StateCase>
{
};

// Blocks are 0.125 beats; bars 4 beats; frames 16384 per beat.
const StateCase kStateCases[] = {
    {"cued on a running transport waits for the next bar line", true, 4.0,
     {{5.5, Action::Cue, "", ClipPlayState::PlayPending},
      {7.75, Action::None, "", ClipPlayState::PlayPending},
      {7.9375, Action::None, "R0,0.0625@0.0625", ClipPlayState::Play}}},
    {"cued exactly on a bar line starts in the same block", true, 4.0,
     {{8.0, Action::Cue, "R0,0.125@0", ClipPlayState::Play}}},
    {"cued on a stopped transport starts it from 0", false, 4.0,
     {{37.25, Action::Cue, "R0,0.125@0", ClipPlayState::Play}}},
    {"a loop wrapping inside a block silences at the loop end and goes on from 0", true, 4.0,
     {{0.0, Action::Cue, "R0,0.125@0", ClipPlayState::Play},
      {3.9375, Action::None, "R3.9375,4@0 S1024 R0,0.0625@0.0625", ClipPlayState::Play}}},
    {"a block ending on the loop end silences at its end and wraps nothing", true, 4.0,
     {{0.0, Action::Cue, "R0,0.125@0", ClipPlayState::Play},
      {3.875, Action::None, "R3.875,4@0 S2048", ClipPlayState::Play}}},
    {"stop pending plays on to the clip's next bar line", true, 16.0,
     {{0.0, Action::Cue, "R0,0.125@0", ClipPlayState::Play},
      {5.0, Action::StopPending, "R5,5.125@0", ClipPlayState::StopPending},
      {7.875, Action::None, "R7.875,8@0 S2048", ClipPlayState::Stop}}},
    {"stop pending ends at the loop end when it comes before the bar line", true, 6.0,
     {{0.0, Action::Cue, "R0,0.125@0", ClipPlayState::Play},
      {5.0, Action::StopPending, "R5,5.125@0", ClipPlayState::StopPending},
      {5.875, Action::None, "R5.875,6@0 S2048", ClipPlayState::Stop}}},
    {"stop immediately silences at frame 0 and renders nothing", true, 4.0,
     {{0.0, Action::Cue, "R0,0.125@0", ClipPlayState::Play},
      {1.0, Action::StopNow, "S0", ClipPlayState::Stop}}},
    {"a looped length of 0 renders nothing and still stops", true, 0.0,
     {{0.0, Action::Cue, "", ClipPlayState::Play},
      {1.0, Action::None, "", ClipPlayState::Play},
      {2.0, Action::StopPending, "S0", ClipPlayState::Stop}}},
    {"a negative looped length renders nothing", false, -4.0,
     {{0.0, Action::Cue, "", ClipPlayState::Play}, {1.0, Action::None, "", ClipPlayState::Play}}},
};

TEST_P(ClipStateTable, RendersAndMovesAsScripted)
{
    const StateCase& c = GetParam();
    ClipRig rig;
    if (c.running) {
        rig.conductor->startRecordPlayback();
        rig.block(kBlock);
    }
    qel::refptr<ProbeClip> clip(new ProbeClip(rig.conductor.get()));
    clip->setLength(c.loopedLength);
    clip->setLoopedLength(c.loopedLength);
    for (const Step& step : c.steps) {
        rig.blockAt(step.position, [&](int frames) {
            switch (step.action) {
            case Action::None:
                break;
            case Action::Cue:
                clip->setPlayState(ClipPlayState::PlayCued, PlayStateChange::Direct);
                break;
            case Action::StopPending:
                clip->setPlayState(ClipPlayState::StopPending, PlayStateChange::Direct);
                break;
            case Action::StopNow:
                clip->setPlayState(ClipPlayState::StopImmediately, PlayStateChange::Direct);
                break;
            }
            processClip(*clip, frames);
        });
        EXPECT_EQ(clip->take(), step.log) << "at beat " << step.position;
        EXPECT_EQ(clip->getPlayState(), step.after) << "at beat " << step.position;
    }
    // The clip's start is counted while it plays and given back when it
    // stops; the other starter's stays.
    const int others = c.running ? 1 : 0;
    const bool playing = clip->getPlayState() != ClipPlayState::Stop;
    EXPECT_EQ(rig.conductor->playCount(), others + (playing ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Scripted, ClipStateTable, ::testing::ValuesIn(kStateCases));

TEST(ClipPlayCount, AClipThatNeverStartedGivesBackNothing)
{
    ClipRig rig;
    rig.conductor->startRecordPlayback();
    qel::refptr<ProbeClip> clip(new ProbeClip(rig.conductor.get()));
    clip->setPlayState(ClipPlayState::PlayCued, PlayStateChange::Direct);
    clip->setPlayState(ClipPlayState::Stop, PlayStateChange::Direct);
    // Stopping again, as an immediate preview stop of a stopped clip does.
    clip->setPlayState(ClipPlayState::Stop, PlayStateChange::Direct);
    EXPECT_EQ(rig.conductor->playCount(), 1) << "the recorder's start must survive";
}

TEST(ClipPlayCount, PostedStateArrivesWithTheNextBlock)
{
    ClipRig rig;
    qel::refptr<ProbeClip> clip(new ProbeClip(rig.conductor.get()));
    clip->setLoopedLength(4.0);
    clip->setPlayState(ClipPlayState::PlayCued, PlayStateChange::Posted);
    EXPECT_EQ(clip->getPlayState(), ClipPlayState::Stop);
    rig.blockAt(0.0, [&](int frames) { processClip(*clip, frames); });
    EXPECT_EQ(clip->getPlayState(), ClipPlayState::Play);
    EXPECT_EQ(rig.conductor->playCount(), 1);
}

TEST(ClipSetters, PostedValuesApplyAtTheNextBlockAndThePlayheadFollows)
{
    ClipRig rig;
    qel::refptr<ProbeClip> clip(new ProbeClip(rig.conductor.get()));
    clip->postSetLength(4.0);
    clip->postSetLoopedLength(8.0);
    clip->postSetPosition(2.0);
    clip->postSetMute(true);
    EXPECT_EQ(clip->loopedLength(), 0.0);
    EXPECT_EQ(clip->playheadBeat(), -1.0f);
    clip->setPlayState(ClipPlayState::PlayCued, PlayStateChange::Direct);
    rig.blockAt(0.0, [&](int frames) { processClip(*clip, frames); });
    EXPECT_EQ(clip->length(), 4.0);
    EXPECT_EQ(clip->loopedLength(), 8.0);
    EXPECT_EQ(clip->position(), 2.0);
    EXPECT_TRUE(clip->mute());
    rig.blockAt(3.5, [&](int frames) { processClip(*clip, frames); });
    EXPECT_EQ(clip->playheadBeat(), 3.5f);
}

// -- Compound clips ------------------------------------------------------------

/// A compound clip at the root with the given children, adopted by one
/// block.
qel::refptr<VEXACompoundClip> compoundWith(ClipRig& rig, const std::vector<VEXAClip*>& children)
{
    qel::refptr<VEXACompoundClip> compound(new VEXACompoundClip(rig.conductor.get()));
    for (VEXAClip* child : children)
        compound->postAddChild(child);
    rig.block(kBlock);
    return compound;
}

TEST(CompoundClip, PassesEachRangeToTheChildrenItOverlaps)
{
    ClipRig rig;
    qel::refptr<ProbeClip> child(new ProbeClip(rig.conductor.get()));
    child->setPosition(2.0);
    child->setLoopedLength(2.0);
    auto compound = compoundWith(rig, {child.get()});
    EXPECT_EQ(child->prepares, 2) << "prepared by setParent and once more";
    rig.blockAt(0.0, [&](int) {
        compound->renderRange(1.0, 3.0, 0.0);
        EXPECT_EQ(child->take(), "R0,1@1");
        compound->renderRange(4.0, 5.0, 0.0);
        EXPECT_EQ(child->take(), "");
        compound->setMute(true);
        compound->renderRange(1.0, 3.0, 0.0);
        EXPECT_EQ(child->take(), "S0") << "a muted compound silences its children and renders none";
    });
}

TEST(CompoundClip, AbsolutePositionsAndRootLoopLengthFollowTheParents)
{
    ClipRig rig;
    qel::refptr<ProbeClip> child(new ProbeClip(rig.conductor.get()));
    child->setPosition(2.0);
    qel::refptr<VEXACompoundClip> inner(new VEXACompoundClip(rig.conductor.get()));
    inner->setPosition(3.0);
    inner->postAddChild(child.get());
    auto root = compoundWith(rig, {inner.get()});
    root->setPosition(7.0);
    root->setLoopedLength(16.0);
    EXPECT_EQ(root->getAbsolutePosition(), 0.0) << "a root clip is placed by its list";
    EXPECT_EQ(child->getAbsolutePosition(), 5.0);
    EXPECT_EQ(child->getRootLoopLength(), 16.0);
}

TEST(CompoundClip, KeepsAChildAliveThatItsControllerReleasedBeforeTheAddRan)
{
    ClipRig rig;
    qel::refptr<VEXACompoundClip> compound(new VEXACompoundClip(rig.conductor.get()));
    qel::weakptr<ProbeClip> watch;
    {
        qel::refptr<ProbeClip> child(new ProbeClip(rig.conductor.get()));
        watch = qel::weakptr<ProbeClip>(child.get());
        compound->postAddChild(child.get());
        compound->postRemoveChild(child.get());
    }
    rig.block(kBlock);
    EXPECT_TRUE(compound->children().empty());
    EXPECT_EQ(compound->getPlayState(), ClipPlayState::Stop);
    const qel::refptr<ProbeClip> child = watch.lock();
    ASSERT_TRUE(child) << "the posted edits keep the child alive";
    EXPECT_EQ(child->prepares, 3) << "adopted (two prepares) and released (one)";
    EXPECT_EQ(child->take(), "X");
}

TEST(CompoundClip, RemovingTheLastChildStopsItButTakesNoOtherStartersCount)
{
    ClipRig rig;
    rig.conductor->startRecordPlayback();
    qel::refptr<ProbeClip> child(new ProbeClip(rig.conductor.get()));
    auto compound = compoundWith(rig, {child.get()});
    compound->postRemoveChild(child.get());
    rig.block(kBlock);
    EXPECT_EQ(child->take(), "X") << "the child stops sounding";
    EXPECT_EQ(compound->getPlayState(), ClipPlayState::Stop);
    EXPECT_EQ(rig.conductor->playCount(), 1);

    // A playing compound gives back its own start.
    compound->postAddChild(child.get());
    compound->setLoopedLength(4.0);
    compound->setPlayState(ClipPlayState::PlayCued, PlayStateChange::Direct);
    rig.blockAt(0.0, [&](int frames) { processClip(*compound, frames); });
    EXPECT_EQ(rig.conductor->playCount(), 2);
    compound->postRemoveChild(child.get());
    rig.block(kBlock);
    EXPECT_EQ(rig.conductor->playCount(), 1);
}

// -- Nesting -------------------------------------------------------------------

/// A walk down a group's clips, started at `group`, and what it leaves with
/// a ProbeClip it reaches (as `reached` gives it).
struct WalkDown
{
    const char* name;
    std::function<void(VEXACompoundClip& group, ClipRig& rig)> walk;
    const char* reached;
};

/// Every walk down: beats 3.75 to 3.875 of the group rendered, as one muted,
/// a silence, a stop, a transport change, a prepare and an offset change.
const std::vector<WalkDown>& walksDown()
{
    static const std::vector<WalkDown> walks = {
        {"rendering", [](VEXACompoundClip& group, ClipRig&) { group.renderRange(3.75, 3.875, 0.0); },
         "R0,0.0625@0.0625"},
        {"rendering while muted",
         [](VEXACompoundClip& group, ClipRig&) {
             group.setMute(true);
             group.renderRange(3.75, 3.875, 0.0);
             group.setMute(false);
         },
         "S0"},
        {"silence", [](VEXACompoundClip& group, ClipRig&) { group.silence(5); }, "S5"},
        {"stopping", [](VEXACompoundClip& group, ClipRig&) { group.stopSounding(); }, "X"},
        {"a transport change", [](VEXACompoundClip& group, ClipRig&) { group.transportChanged(1, 0.0); }, "T"},
        {"preparing", [](VEXACompoundClip& group, ClipRig& rig) { group.prepare(rig.conductor->getStreamInfo()); },
         "prepared"},
        {"an offset change", [](VEXACompoundClip& group, ClipRig&) { group.setPlayPositionOffset(1.0); },
         "offset"},
    };
    return walks;
}

/// What the walks since the last call left with `probe` (its log, then its
/// transport changes, prepares and offset changes), space separated; and
/// cleared.
std::string reached(ProbeClip& probe, std::vector<std::string>& transports)
{
    std::string out = probe.take();
    const auto add = [&out](const std::string& entry, int times) {
        for (int i = 0; i < times; ++i)
            out += (out.empty() ? "" : " ") + entry;
    };
    add("T", int(transports.size()));
    add("prepared", probe.prepares);
    add("offset", probe.offsetChanges);
    transports.clear();
    probe.prepares = 0;
    probe.offsetChanges = 0;
    return out;
}

/// How many entries `summary` (as reached gives it) holds.
int entriesOf(const std::string& summary)
{
    std::istringstream in(summary);
    int count = 0;
    for (std::string entry; in >> entry;)
        ++count;
    return count;
}

// A tree as deep as clips may nest: groups, each the one child of the one
// before it and a block (an eighth of a beat) into it, and in the last a
// clip that logs what reaches it and a DSP clip playing a note, each a
// sixteenth of a beat in and kMostNesting deep. Every walk down from the top
// reaches them, and they are heard where they lie: beat 3.8125 of the top.
TEST(CompoundClip, EveryWalkDownReachesAClipAsDeepAsClipsMayNest)
{
    ClipRig rig;
    qel::refptr<ProbeClip> probe(new ProbeClip(rig.conductor.get()));
    std::vector<std::string> transports;
    probe->order = &transports;
    probe->setPosition(0.0625);
    probe->setLength(1.0);
    probe->setLoopedLength(1.0);
    qel::refptr<RecordingDSP> dsp(new RecordingDSP(rig.conductor.get()));
    qel::refptr<DSPAudioEventProcessor> processor(new DSPAudioEventProcessor(dsp.get(), rig.conductor.get()));
    qel::refptr<VEXADSPClip> notes(new VEXADSPClip(rig.conductor.get()));
    notes->setProcessorNow(processor.get());
    notes->setPosition(0.0625);
    notes->setLength(4.0);
    notes->setLoopedLength(4.0);
    {
        DoubleBuffer<ClipEvent>::WriteGuard write(*notes->getEventBuffer());
        write.half() = {ClipEvent::makeNote(0.0, 2.0, 60, 100)};
    }
    // The groups from the top down; the clips in the last lie one deeper.
    std::vector<qel::refptr<VEXACompoundClip>> groups;
    for (int depth = 1; depth < VEXAClip::kMostNesting; ++depth) {
        groups.emplace_back(new VEXACompoundClip(rig.conductor.get()));
        VEXACompoundClip& group = *groups.back();
        group.setPosition(depth == 1 ? 0.0 : 0.125);
        group.setLength(8.0);
        group.setLoopedLength(depth == 1 ? 16.0 : 8.0);
        if (depth > 1)
            groups[groups.size() - 2]->postAddChild(&group);
    }
    groups.back()->postAddChild(probe.get());
    groups.back()->postAddChild(notes.get());
    rig.block(kBlock);
    ASSERT_EQ(groups.back()->children().size(), 2u);
    VEXACompoundClip& top = *groups.front();
    EXPECT_EQ(probe->getAbsolutePosition(), 3.8125);
    EXPECT_EQ(probe->getRootLoopLength(), 16.0);

    // Heard: the note starts a sixteenth of a beat (1024 frames) into the
    // block of beats 3.75 to 3.875 and ends where the top silences it.
    const int64_t blockStart = dsp->rendered;
    rig.block(kBlock, [&](int frames) {
        top.renderRange(3.75, 3.875, 0.0);
        top.silence(2000);
        float out[2][kBlock];
        float* outputs[2] = {out[0], out[1]};
        unsigned flags = 0;
        processor->process(0, nullptr, 2, outputs, frames, &flags, 0);
    });
    std::ostringstream heard;
    for (const RecordingDSP::Entry& e : dsp->midiEntries())
        if ((e.status & 0xE0) == 0x80) // note on or off
            heard << (heard.tellp() > 0 ? " " : "") << int(e.status) << ":" << int(e.data1) << ":" << int(e.data2)
                  << "@" << e.atFrame - blockStart;
    EXPECT_EQ(heard.str(), "144:60:100@1024 128:60:0@2000");

    reached(*probe, transports);
    for (const WalkDown& row : walksDown()) {
        SCOPED_TRACE(row.name);
        rig.block(kBlock, [&](int) { row.walk(top, rig); });
        EXPECT_EQ(reached(*probe, transports), row.reached);
    }
}

/// Two groups that hold each other, as the engine would play a chain of
/// clips that went round should one get past the clip controllers, and a
/// clip in the first; each adopted (and prepared) as the engine does.
struct GroupsHoldingEachOther
{
    explicit GroupsHoldingEachOther(ClipRig& rig) : rig(rig)
    {
        probe->order = &transports;
        for (VEXAClip* clip : {static_cast<VEXAClip*>(probe.get()), static_cast<VEXAClip*>(a.get()),
                               static_cast<VEXAClip*>(b.get())}) {
            clip->setLength(8.0);
            clip->setLoopedLength(8.0);
        }
        a->postAddChild(probe.get());
        a->postAddChild(b.get());
        b->postAddChild(a.get());
        rig.block(kBlock);
    }
    ~GroupsHoldingEachOther()
    {
        // Each held by the other, also by the lists the audio thread walked:
        // both let go, the audio thread takes the new lists, and the next
        // edit frees the old ones; else neither group is ever freed.
        a->postRemoveChild(b.get());
        b->postRemoveChild(a.get());
        rig.block(kBlock, [&](int) {
            a->silence(0);
            b->silence(0);
        });
        a->postRemoveChild(probe.get());
        b->postAddChild(probe.get());
    }

    ClipRig& rig;
    std::vector<std::string> transports;
    qel::refptr<ProbeClip> probe{new ProbeClip(rig.conductor.get())};
    qel::refptr<VEXACompoundClip> a{new VEXACompoundClip(rig.conductor.get())};
    qel::refptr<VEXACompoundClip> b{new VEXACompoundClip(rig.conductor.get())};
};

// Groups that hold each other: their adoption and every walk down from
// either ends, reaching the clip inside them as often as the walk has levels
// at most, and so does every walk up from that clip. (Walked for good, each
// ran the thread out of stack; in a child process first, so that one that
// does fails this test by name.)
TEST(CompoundClip, EveryWalkAlongGroupsThatHoldEachOtherEnds)
{
    ClipRig rig;
    ASSERT_EXIT(
        {
            GroupsHoldingEachOther loop(rig);
            for (const WalkDown& row : walksDown())
                for (VEXACompoundClip* group : {loop.a.get(), loop.b.get()})
                    rig.block(kBlock, [&](int) { row.walk(*group, rig); });
            loop.probe->getAbsolutePosition();
            loop.probe->getRootLoopLength();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "a walk went on for good";

    GroupsHoldingEachOther loop(rig);
    ASSERT_EQ(loop.a->children().size(), 2u);
    ASSERT_EQ(loop.b->children().size(), 1u);
    for (const WalkDown& row : walksDown()) {
        SCOPED_TRACE(row.name);
        reached(*loop.probe, loop.transports);
        rig.block(kBlock, [&](int) { row.walk(*loop.a, rig); });
        const int times = entriesOf(reached(*loop.probe, loop.transports));
        EXPECT_GE(times, 1);
        EXPECT_LE(times, VEXAClip::kMostNesting);
    }
    EXPECT_EQ(loop.probe->getAbsolutePosition(), 0.0);
    EXPECT_EQ(loop.probe->getRootLoopLength(), 8.0);
}

} // namespace cliptestcases
