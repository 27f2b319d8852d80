// The clip's play-state machine over a scripted transport, play counts,
// and the compound clip's placement of its children.

#include "ClipTestRig.h"

#include "dsp/VEXACompoundClip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cliptestcases {

using cliptest::ClipRig;
using cliptest::kBlock;
using cliptest::processClip;
using cliptest::ProbeClip;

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

} // namespace cliptestcases
