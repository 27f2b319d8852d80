// The clip node: its states as a new clip has them, lengths from the
// signature, the play offset on the grid, whole-bar lengths, the mirror of
// the engine clip, the requests (cue, preview, offset), "Type" kept, and the
// parent clip (joining, leaving, a parent that cannot be found), the
// check a gesture asks of its numbers, which judges as each state's guard,
// and a number outside its range refused in a living clip of every kind
// whoever writes it. Every test ends with no undo macro open.

#include "ArrangerRig.h"

#include "Clips/AudioClipController.h"
#include "Undo/StateUndoCommand.h"
#include "Undo/UndoManager.h"
#include "dsp/VEXAAudioClip.h"

#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using arrangertest::ArrangerRig;
using arrangertest::ProbeEngineClip;
using arrangertest::TestClip;
using arrangertest::TestGroup;
using namespace controllers;

class ClipNode : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_EQ(rig.undo().macroDepth(), 0); }

    double numberOf(const ClipController& clip, const char* name) { return number(rig.clipState(clip, name)); }
    void setNumberOf(const ClipController& clip, const char* name, double value)
    {
        setNumber(rig.clipState(clip, name), value);
    }
    bool isOnOf(const ClipController& clip, const char* name) { return isOn(rig.clipState(clip, name)); }
    /// The position and offset posts reach the engine clip.
    void runPosts() { rig.conductor->runAudioQueue(); }

    ArrangerRig rig;
};

TEST_F(ClipNode, ANewClipTakesItsLengthFromTheSignature)
{
    const struct
    {
        const char* signature;
        double length;
    } rows[] = {{"4/4", 4.0}, {"6/8", 3.0}, {"6/8", 3.0}, {"7/8", 3.5}, {"4/4", 4.0}, {"3/4", 3.0}};
    int n = 0;
    for (const auto& row : rows) {
        rig.setSignature(row.signature);
        TestClip& clip = rig.addClip(QString("c%1").arg(++n));
        EXPECT_EQ(numberOf(clip, "Length"), row.length) << row.signature;
        EXPECT_EQ(numberOf(clip, "LoopedLength"), row.length) << row.signature;
        runPosts();
        EXPECT_EQ(clip.engine().length(), row.length) << row.signature;
        EXPECT_EQ(clip.engine().loopedLength(), row.length) << row.signature;
    }
    EXPECT_EQ(ClipController::barLengthOf("0/4"), 4.0);
    EXPECT_EQ(ClipController::barLengthOf("x"), 4.0);
}

TEST_F(ClipNode, ANewClipStandsStillAtTheTopRowAndMirrorsNothingYet)
{
    TestClip& clip = rig.addClip("a");
    EXPECT_EQ(listIndex(rig.clipState(clip, "PlayStatus")), 0);
    EXPECT_EQ(rig.clipState(clip, "PlayStatus")->translator()->string(), "Stop");
    EXPECT_EQ(numberOf(clip, "PlayPosition"), -1.0);
    EXPECT_EQ(numberOf(clip, "Height"), 2.05);
    EXPECT_EQ(integer(rig.clipState(clip, "RowIdx")), 0);
    EXPECT_EQ(text(rig.clipState(clip, "Type")), "DSPClip");
    EXPECT_EQ(text(rig.clipState(clip, "Name")), "Clip");
    EXPECT_TRUE(clip.isCreated());
    EXPECT_TRUE(rig.clipNames().contains("a"));
    // The undoable states, "IsCloning" first.
    for (const char* name : {"IsCloning", "Name", "ParentID", "LocalXPosition", "LocalYPosition", "RowIdx", "Length",
                             "Height", "PlayPositionOffset", "LoopedLength", "PlayCued"})
        EXPECT_TRUE(rig.undo().isPropertyRegistered(QString::fromStdString(clip.path() + "/" + name))) << name;
    for (const char* name : {"Preview", "Mute", "PlayStatus", "Type", "IsPlaying"})
        EXPECT_FALSE(rig.undo().isPropertyRegistered(QString::fromStdString(clip.path() + "/" + name))) << name;
}

TEST_F(ClipNode, ThePlayOffsetLandsOnWholeBeatsOfTheGridInsideTheContent)
{
    TestClip& clip = rig.addClip("a");
    const struct
    {
        double offset;
        double stored;
    } rows[] = {{2.5, 2.0},  {2.999996, 3.0}, {2.999994, 2.0}, {-0.5, 0.0}, {3.9, 3.0},
                {4.0, 0.0},  {7.0, 0.0},      {1.0, 1.0},      {NAN, 0.0},  {INFINITY, 0.0}};
    for (const auto& row : rows) {
        setNumberOf(clip, "PlayPositionOffset", 1.5);
        clip.setPlayPositionOffset(&clip, row.offset);
        EXPECT_EQ(numberOf(clip, "PlayPositionOffset"), row.stored) << row.offset;
        EXPECT_FALSE(std::signbit(numberOf(clip, "PlayPositionOffset"))) << row.offset;
        EXPECT_EQ(clip.playOffset(), row.stored) << row.offset;
        runPosts();
        EXPECT_EQ(clip.engine().playPositionOffset(), row.stored) << row.offset;
    }
}

TEST_F(ClipNode, LengthsRoundUpToWholeBarsAndKeepTheLoopRatio)
{
    TestClip& clip = rig.addClip("a");
    const struct
    {
        double beats;
        double length;
    } rows[] = {{0.0, 4.0}, {4.0, 4.0}, {5.0, 8.0}, {4.5, 4.0}, {8.00001, 8.0}, {-3.0, 4.0}};
    for (const auto& row : rows) {
        setNumberOf(clip, "Length", 4.0);
        setNumberOf(clip, "LoopedLength", 4.0);
        clip.setLengthRoundedToBars(row.beats);
        EXPECT_EQ(numberOf(clip, "Length"), row.length) << row.beats;
        EXPECT_EQ(numberOf(clip, "LoopedLength"), row.length) << row.beats;
    }
    setNumberOf(clip, "Length", 4.0);
    setNumberOf(clip, "LoopedLength", 8.0);
    clip.setLengthRoundedToBars(5.0);
    EXPECT_EQ(numberOf(clip, "Length"), 8.0);
    EXPECT_EQ(numberOf(clip, "LoopedLength"), 16.0);

    // Bars of the signature's length.
    rig.setSignature("3/4");
    clip.setLengthRoundedToBars(4.0);
    EXPECT_EQ(numberOf(clip, "Length"), 6.0);
}

TEST_F(ClipNode, MirrorsTheEngineClipsPlayState)
{
    const struct
    {
        ClipPlayState state;
        bool cued;
        const char* status;
        bool playing;
        bool flashing;
    } rows[] = {
        {ClipPlayState::Stop, false, "Stop", false, false},
        {ClipPlayState::Stop, true, "Stop", false, true},
        {ClipPlayState::StopImmediately, false, "Stop immediately", false, false},
        {ClipPlayState::StopPending, false, "Stop pending", true, true},
        {ClipPlayState::PlayCued, true, "Play cued", false, false},
        {ClipPlayState::PlayPending, false, "Play Pending", false, true},
        {ClipPlayState::PlayPending, true, "Play Pending", false, true},
        {ClipPlayState::Play, false, "Play", true, false},
        {ClipPlayState::Play, true, "Play", true, false},
    };
    TestClip& clip = rig.addClip("a");
    for (const auto& row : rows) {
        clip.setPlayCued(row.cued);
        clip.engine().setPlayState(row.state, PlayStateChange::Direct);
        rig.arranger->idle();
        EXPECT_EQ(listIndex(rig.clipState(clip, "PlayStatus")), int(row.state)) << row.status;
        EXPECT_EQ(rig.clipState(clip, "PlayStatus")->translator()->string(), row.status);
        EXPECT_EQ(isOnOf(clip, "IsPlaying"), row.playing) << row.status << " cued " << row.cued;
        EXPECT_EQ(isFlashing(rig.clipState(clip, "Preview")), row.flashing) << row.status << " cued " << row.cued;
        // The flashing flag is no request.
        EXPECT_FALSE(isOnOf(clip, "Preview"));
    }
}

TEST_F(ClipNode, AChildIsAudibleWhenAnyClipAboveItIs)
{
    TestGroup& root = rig.addGroup("root");
    TestGroup& group = rig.addGroup("group");
    TestClip& child = rig.addClip("child");
    rig.setParent(group, "root");
    rig.setParent(child, "group");
    // The engine plays the root; the clips below play through it.
    rig.engine->addToSongList(&root.engine());
    for (ClipPlayState state : {ClipPlayState::Stop, ClipPlayState::PlayPending, ClipPlayState::StopPending,
                                ClipPlayState::Play}) {
        root.engine().setPlayState(state, PlayStateChange::Direct);
        rig.arranger->idle();
        const bool audible = state == ClipPlayState::StopPending || state == ClipPlayState::Play;
        EXPECT_EQ(child.isAudible(), audible) << int(state);
        EXPECT_EQ(isOnOf(child, "IsPlaying"), audible) << int(state);
    }
    root.engine().setPlayState(ClipPlayState::Stop, PlayStateChange::Direct);
    child.engine().setPlayState(ClipPlayState::Play, PlayStateChange::Direct);
    EXPECT_TRUE(child.isAudible());
    EXPECT_FALSE(group.isAudible());
}

// A clip as deep as clips may nest: every walk up from it reaches the top,
// as from a clip one level down (its root, its place in the song, whether
// it sounds, where an offset set from it lands).
TEST_F(ClipNode, EveryWalkUpFromTheDeepestClipReachesTheTop)
{
    // Groups each inside the one before it, one beat in; the clip in the last.
    std::vector<TestGroup*> groups;
    for (int depth = 1; depth < ClipController::kMostNesting; ++depth) {
        TestGroup& group = rig.addGroup(QStringLiteral("g%1").arg(depth));
        if (!groups.empty())
            rig.setParent(group, QString::fromStdString(groups.back()->name()));
        setNumberOf(group, "LocalXPosition", 1.0);
        groups.push_back(&group);
    }
    TestClip& deepest = rig.addClip("deepest");
    rig.setParent(deepest, QString::fromStdString(groups.back()->name()));
    setNumberOf(deepest, "LocalXPosition", 1.0);
    ASSERT_EQ(deepest.parentClip(), groups.back()) << "the deepest clip was refused its group";
    TestGroup& top = *groups.front();

    EXPECT_EQ(deepest.rootClip(), &top);
    // Every clip below the top adds its beat.
    EXPECT_EQ(deepest.absolutePosition(), double(ClipController::kMostNesting - 1));
    EXPECT_FALSE(deepest.isAudible());
    top.engine().setPlayState(ClipPlayState::Play, PlayStateChange::Direct);
    EXPECT_TRUE(deepest.isAudible()) << "the top plays";
    top.engine().setPlayState(ClipPlayState::Stop, PlayStateChange::Direct);
    EXPECT_EQ(deepest.setPlayPositionOffsetAtRoot(&deepest, 0.0), &top);
    ASSERT_FALSE(top.offsets.empty());
    EXPECT_EQ(top.offsets.back().first, groups[1]);
    EXPECT_EQ(top.offsets.back().second, double(ClipController::kMostNesting - 1));
}

TEST_F(ClipNode, APlayheadThatDidNotMoveShowsMinusOne)
{
    TestClip& clip = rig.addClip("a");
    // A playhead moves while the engine plays the clip.
    rig.engine->addToSongList(&clip.engine());
    clip.engine().showPlayhead(1.5);
    rig.arranger->idle();
    EXPECT_EQ(numberOf(clip, "PlayPosition"), 1.5);
    rig.arranger->idle();
    EXPECT_EQ(numberOf(clip, "PlayPosition"), -1.0);
    clip.engine().showPlayhead(2.25);
    rig.arranger->idle();
    EXPECT_EQ(numberOf(clip, "PlayPosition"), 2.25);
}

TEST_F(ClipNode, PositionLengthsAndMuteReachTheEngineClipOnTheAudioThread)
{
    TestClip& clip = rig.addClip("a");
    runPosts();
    setNumberOf(clip, "Length", 6.0);
    setNumberOf(clip, "LoopedLength", 12.0);
    setOn(rig.clipState(clip, "Mute"), true);
    setNumberOf(clip, "LocalXPosition", 3.0);
    // Not before the audio thread's next block.
    EXPECT_EQ(clip.engine().length(), 4.0);
    EXPECT_FALSE(clip.engine().mute());
    runPosts();
    EXPECT_EQ(clip.engine().length(), 6.0);
    EXPECT_EQ(clip.engine().loopedLength(), 12.0);
    EXPECT_TRUE(clip.engine().mute());
    // A clip without a parent lies at 0 inside it.
    EXPECT_EQ(clip.engine().position(), 0.0);
    EXPECT_EQ(clip.position(), 0.0);
}

// A value the engine clip already has is not posted again; any other value
// is, also one it had before. (The probe: a field written straight into the
// engine clip, as only a test without an audio thread may, stays when the
// state is told again.)
TEST_F(ClipNode, AValueTheEngineClipHasIsNotPostedAgain)
{
    TestGroup& group = rig.addGroup("g");
    TestClip& clip = rig.addClip("a");
    rig.setParent(clip, "g");
    setNumberOf(clip, "LocalXPosition", 2.0);
    runPosts();
    ProbeEngineClip& engine = clip.engine();
    engine.setLength(99.0);
    engine.setLoopedLength(99.0);
    engine.setPosition(99.0);
    engine.setMute(true);
    for (const char* name : {"Length", "LoopedLength", "Mute", "LocalXPosition"})
        rig.clipState(clip, name)->notifyObservers();
    runPosts();
    EXPECT_EQ(engine.length(), 99.0);
    EXPECT_EQ(engine.loopedLength(), 99.0);
    EXPECT_EQ(engine.position(), 99.0);
    EXPECT_TRUE(engine.mute());

    const struct
    {
        const char* state;
        double value;
        double (*field)(ProbeEngineClip&);
    } steps[] = {
        {"Length", 8.0, [](ProbeEngineClip& e) { return e.length(); }},
        {"Length", 4.0, [](ProbeEngineClip& e) { return e.length(); }},
        {"LoopedLength", 16.0, [](ProbeEngineClip& e) { return e.loopedLength(); }},
        {"LoopedLength", 4.0, [](ProbeEngineClip& e) { return e.loopedLength(); }},
        {"LocalXPosition", 3.0, [](ProbeEngineClip& e) { return e.position(); }},
        {"LocalXPosition", 2.0, [](ProbeEngineClip& e) { return e.position(); }},
    };
    for (const auto& step : steps) {
        setNumberOf(clip, step.state, step.value);
        runPosts();
        EXPECT_EQ(step.field(engine), step.value) << step.state;
    }
    for (const bool on : {true, false}) {
        setOn(rig.clipState(clip, "Mute"), on);
        runPosts();
        EXPECT_EQ(engine.mute(), on);
    }
    EXPECT_EQ(clip.parentClip(), &group);
}

TEST_F(ClipNode, CueingATopLevelClipAddsItToTheArrangement)
{
    TestClip& clip = rig.addClip("a");
    setOn(rig.clipState(clip, "PlayCued"), true);
    EXPECT_EQ(rig.engine->getClipCount(), 1);
    EXPECT_TRUE(clip.engine().preview());
    setOn(rig.clipState(clip, "PlayCued"), false);
    EXPECT_EQ(rig.engine->getClipCount(), 0);
    EXPECT_FALSE(clip.engine().preview());

    // Inside a group a clip plays through the group: no cue of its own.
    TestGroup& group = rig.addGroup("g");
    rig.setParent(clip, "g");
    setOn(rig.clipState(clip, "PlayCued"), true);
    EXPECT_FALSE(isOnOf(clip, "PlayCued"));
    EXPECT_EQ(rig.engine->getClipCount(), 0);
    EXPECT_TRUE(group.containsChild(&clip));

    // The preview clip only previews.
    ClipController* preview = rig.arranger->previewClip();
    ASSERT_NE(preview, nullptr);
    setOn(rig.clipState(*preview, "PlayCued"), true);
    EXPECT_EQ(rig.engine->getClipCount(), 0);
    EXPECT_FALSE(preview->engineClip()->preview());
}

TEST_F(ClipNode, PresentationOnlyChangesAreNoRequests)
{
    TestClip& clip = rig.addClip("a");
    setFlashing(rig.clipState(clip, "PlayCued"), true);
    setEditable(rig.clipState(clip, "Preview"), false);
    setEditable(rig.clipState(clip, "Preview"), true);
    EXPECT_EQ(rig.engine->getClipCount(), 0);
    EXPECT_EQ(rig.engine->getPreviewClipCount(), 0);
    // A request that is not editable is not acted on either.
    setEditable(rig.clipState(clip, "PlayCued"), false);
    setOn(rig.clipState(clip, "PlayCued"), true);
    EXPECT_EQ(rig.engine->getClipCount(), 0);
}

TEST_F(ClipNode, PreviewRequestsGoToTheArrangersPreviews)
{
    TestClip& clip = rig.addClip("a");
    clip.setPreview(true);
    EXPECT_TRUE(clip.isPreview());
    EXPECT_EQ(rig.engine->getPreviewClipCount(), 1);
}

// Stopping every clip ends a preview on the audio thread, which then
// switches the node's "Preview" off on the GUI thread. With the idle queue
// full (a thousand posts between two idle passes) that stop is not lost:
// the node finds it in its next look at its clip.
TEST_F(ClipNode, AStoppedPreviewSwitchesOffAlsoWhenTheIdleQueueWasFull)
{
    TestClip& clip = rig.addClip("a");
    clip.setPreview(true);
    rig.block();
    ASSERT_TRUE(isOnOf(clip, "Preview"));
    for (int i = 0; i < VEXAConductor::IdleQueueCapacity; ++i)
        ASSERT_TRUE(rig.conductor->postToIdle([] {}));
    rig.engine->postStopAll(false);
    rig.block();
    EXPECT_GT(rig.conductor->refusedIdlePosts(), 0);
    rig.conductor->runIdleQueue();
    rig.arranger->idle();
    EXPECT_FALSE(isOnOf(clip, "Preview"));
    EXPECT_FALSE(clip.isPreview());
}

TEST_F(ClipNode, TheTypeNeverChanges)
{
    TestClip& clip = rig.addClip("a");
    setText(rig.clipState(clip, "Type"), "AudioClip");
    EXPECT_EQ(text(rig.clipState(clip, "Type")), "DSPClip");
    rig.clipState(clip, "Type")->setState(StringTranslator::createInitialState("MultiClip", false), true);
    EXPECT_EQ(text(rig.clipState(clip, "Type")), "DSPClip");
}

// Clips start from initial values they share (the bytes are built once):
// every write gives the written state bytes of its own, so the other clips,
// and clips made later, keep theirs.
TEST_F(ClipNode, AWriteToOneClipsStateLeavesEveryOtherClipsAlone)
{
    TestClip& a = rig.addClip("a");
    TestClip& b = rig.addClip("b");
    const struct
    {
        const char* name;
        void (*write)(Property*);
    } rows[] = {
        {"IsCloning", [](Property* p) { setOn(p, true); }},
        {"Preview", [](Property* p) { setOn(p, true); }},
        {"Mute", [](Property* p) { setFlashing(p, true); }},
        {"IsSimpleLeave", [](Property* p) { setEditable(p, false); }},
        {"PlayStatus", [](Property* p) { setListIndex(p, 5); }},
        {"PlayStatus", [](Property* p) { setEntries(p, {"Only"}); }},
        {"PlayPosition", [](Property* p) { setNumber(p, 3.0); }},
        {"Height", [](Property* p) { setNumber(p, 7.0); }},
        {"RowIdx", [](Property* p) { setInteger(p, 4); }},
    };
    for (const auto& row : rows) {
        const State other = rig.clipState(b, row.name)->copyState();
        const State otherBytes = other.deepCopy();
        const State before = rig.clipState(a, row.name)->copyState().deepCopy();
        row.write(rig.clipState(a, row.name));
        EXPECT_NE(rig.clipState(a, row.name)->copyState(), before) << row.name << ": the write took";
        EXPECT_EQ(other, otherBytes) << row.name << ": bytes another clip holds were written";
        EXPECT_EQ(rig.clipState(b, row.name)->copyState(), otherBytes) << row.name;
    }
    TestClip& c = rig.addClip("c");
    for (const auto& row : rows)
        EXPECT_EQ(rig.clipState(c, row.name)->copyState(), rig.clipState(b, row.name)->copyState()) << row.name;
}

TEST_F(ClipNode, MovingTheNowLineInsideNestedGroupsSetsTheRootsOffsetAsOneUndoStep)
{
    TestGroup& root = rig.addGroup("root");
    setNumberOf(root, "Length", 32.0);
    TestGroup& group = rig.addGroup("group");
    TestClip& clip = rig.addClip("clip");
    rig.setParent(group, "root");
    setNumberOf(group, "LocalXPosition", 8.0);
    rig.setParent(clip, "group");
    setNumberOf(clip, "LocalXPosition", 4.0);
    const int steps = rig.undo().count();

    setNumberOf(clip, "RepositionNowLineFeature", 1.0);
    ASSERT_EQ(root.offsets.size(), 1u);
    EXPECT_EQ(root.offsets[0].first, &group);
    EXPECT_EQ(root.offsets[0].second, 13.0);
    EXPECT_EQ(numberOf(root, "PlayPositionOffset"), 13.0);
    EXPECT_TRUE(isOnOf(root, "PlayCued"));
    EXPECT_EQ(rig.undo().count(), steps + 1);
    EXPECT_EQ(rig.undo().text(rig.undo().count() - 1), "Set Play Offset");

    // Without a parent the clip takes the snapped offset and is cued.
    TestClip& alone = rig.addClip("alone");
    setNumberOf(alone, "RepositionNowLineFeature", 2.5);
    EXPECT_EQ(numberOf(alone, "PlayPositionOffset"), 2.0);
    EXPECT_TRUE(isOnOf(alone, "PlayCued"));
    EXPECT_EQ(rig.undo().text(rig.undo().count() - 1), "Set Play Offset");
}

TEST_F(ClipNode, OffsetRequestsWaitForTheClipAndAnIdleSession)
{
    // Before its creation completes.
    qel::refptr<TestClip> early(new TestClip(rig.arranger.get(), &rig.undo(), "early"));
    setNumberOf(*early, "RepositionNowLineFeature", 2.0);
    setNumberOf(*early, "PlayPositionOffsetUpdateTrigger", 2.0);
    EXPECT_EQ(numberOf(*early, "PlayPositionOffset"), 0.0);
    EXPECT_FALSE(isOnOf(*early, "PlayCued"));

    // While the session is busy.
    TestClip& clip = rig.addClip("a");
    qel::refptr<Property> busy = rig.map->createProperty(
        "/Client/Session/Busy", TwoStateTranslator::createInitialState(true, false, "", ""), true);
    setNumberOf(clip, "RepositionNowLineFeature", 2.0);
    EXPECT_EQ(numberOf(clip, "PlayPositionOffset"), 0.0);
    EXPECT_FALSE(isOnOf(clip, "PlayCued"));
    setOn(busy.get(), false);
    setNumberOf(clip, "PlayPositionOffsetUpdateTrigger", 3.0);
    EXPECT_EQ(numberOf(clip, "PlayPositionOffset"), 3.0);
    EXPECT_FALSE(isOnOf(clip, "PlayCued"));
}

TEST_F(ClipNode, JoiningAGroupResendsThePositionAndLeavingItResetsTheOffset)
{
    TestGroup& group = rig.addGroup("g");
    TestClip& clip = rig.addClip("a");
    setNumberOf(clip, "LocalXPosition", 6.0);
    runPosts();
    EXPECT_EQ(clip.engine().position(), 0.0);

    rig.setParent(clip, "g");
    EXPECT_EQ(clip.parentClip(), &group);
    EXPECT_TRUE(group.containsChild(&clip));
    runPosts();
    EXPECT_EQ(clip.engine().position(), 6.0);
    EXPECT_EQ(clip.absolutePosition(), 6.0);

    setNumberOf(clip, "PlayPositionOffsetUpdateTrigger", 5.0);
    rig.setParent(clip, "");
    EXPECT_EQ(clip.parentClip(), nullptr);
    EXPECT_FALSE(group.containsChild(&clip));
    EXPECT_EQ(numberOf(clip, "PlayPositionOffsetUpdateTrigger"), 0.0);
    EXPECT_EQ(numberOf(clip, "PlayPositionOffset"), 0.0);
    // The position is not sent again on leaving.
    runPosts();
    EXPECT_EQ(clip.engine().position(), 6.0);
}

// The recorder reads the root's loop length right after an edit: the root
// node's own state, not the engine clip, which takes the edit over only in
// the audio thread's next block.
TEST_F(ClipNode, TheRootLoopLengthIsTheRootNodesOwnRightAfterAnEdit)
{
    TestGroup& root = rig.addGroup("root");
    TestClip& child = rig.addClip("child");
    rig.setParent(child, "root");
    runPosts();
    for (double beats : {24.0, 8.0, 32.0}) {
        setNumberOf(root, "LoopedLength", beats);
        EXPECT_EQ(child.rootLoopLength(), beats);
        EXPECT_EQ(root.rootLoopLength(), beats);
        runPosts();
        EXPECT_EQ(root.engine().loopedLength(), beats) << "the engine clip agrees from its next block";
    }
}

TEST_F(ClipNode, AParentThatCannotBeFoundLeavesTheClipInItsGroup)
{
    TestGroup& group = rig.addGroup("g");
    TestClip& clip = rig.addClip("a");
    rig.setParent(clip, "g");
    ASSERT_TRUE(group.containsChild(&clip));

    varnel::test::MessageCapture log;
    rig.setParent(clip, "missing");
    EXPECT_FALSE(log.matching({"Could not create the node parent from a state"}).isEmpty());
    EXPECT_TRUE(group.containsChild(&clip));
    EXPECT_EQ(clip.parentClip(), &group);
    EXPECT_EQ(clip.parentId(), "g");
    // Nothing was made for it.
    EXPECT_EQ(rig.arranger->findClip("missing"), nullptr);

    // Naming the group again is no change; leaving it works.
    rig.setParent(clip, "g");
    EXPECT_FALSE(log.matching({"The parent already got set properly"}).isEmpty());
    EXPECT_TRUE(group.containsChild(&clip));
    rig.setParent(clip, "");
    EXPECT_FALSE(group.containsChild(&clip));
    EXPECT_EQ(clip.parentClip(), nullptr);
}

TEST_F(ClipNode, OnlyAGroupOutsideTheClipCanBeItsParent)
{
    TestGroup& outer = rig.addGroup("outer");
    TestGroup& inner = rig.addGroup("inner");
    TestClip& other = rig.addClip("other");
    rig.setParent(inner, "outer");
    varnel::test::MessageCapture log;
    // A plain clip, the group itself, a group inside it.
    rig.setParent(inner, "other");
    rig.setParent(outer, "outer");
    rig.setParent(outer, "inner");
    EXPECT_EQ(log.warnings().size(), 3);
    EXPECT_EQ(inner.parentClip(), &outer);
    EXPECT_EQ(outer.parentClip(), nullptr);
    EXPECT_TRUE(outer.containsChild(&inner));
    EXPECT_FALSE(inner.containsChild(&outer));
    EXPECT_EQ(other.parentClip(), nullptr);
}

TEST_F(ClipNode, AGesturesCheckJudgesEachNumberAsTheStatesGuardDoes)
{
    TestClip& clip = rig.addClip("a");
    const double values[] = {0.0, 1.0 / 64, 1.0 / 128, -1.0, 65536.0, 65536.5, -65536.5, 262144.0, 262148.0,
                             -262144.0, -262148.0, std::nan(""), HUGE_VAL};
    for (const char* name : {"LocalXPosition", "PlayPositionOffset", "Length", "LoopedLength", "LocalYPosition",
                             "Height"}) {
        Property* state = rig.clipState(clip, name);
        for (const double value : values) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(value));
            const QString why = ClipController::refusalOf(state, value);
            // A value the state holds already says nothing of the guard.
            setNumber(state, value == 1.0 ? 2.0 : 1.0);
            const double held = number(state);
            varnel::test::MessageCapture log;
            setNumber(state, value);
            const bool stored = number(state) != held || (std::isnan(value) && std::isnan(number(state)));
            EXPECT_EQ(why.isEmpty(), stored) << why.toStdString();
            if (!why.isEmpty())
                EXPECT_EQ(log.matching({why}).size(), 1) << "the guard tells the same reason";
        }
    }
    // A state without a range of every clip's is none of the check's.
    EXPECT_EQ(ClipController::refusalOf(rig.clipState(clip, "Name"), 1e9), "");
    EXPECT_EQ(ClipController::refusalOf(nullptr, 1e9), "");
}

// A living clip refuses a number outside its range before it is stored,
// whoever writes it: an edit, the undo of a step whose old value it is, the
// redo of one whose new value it is. The state keeps its value, what
// observes it never hears the other, and the refusal names the state; the
// audio clip's engine plays the span the states hold. The audio clip's play
// span, a group's numbers, and the song clip's (the group of groups).
TEST_F(ClipNode, ANumberOutsideItsRangeIsRefusedInALivingClipFromAnEditAnUndoOrARedo)
{
    /// Every value a state's observers are told.
    struct Hearing : Property::Observer
    {
        void stateChanged(Property* property) override { heard.push_back(number(property)); }
        std::vector<double> heard;
    };
    const struct
    {
        const char* type;
        const char* state;
        /// A value in range, written first.
        double good;
    } numbers[] = {
        {"AudioClip", "PlayStartBeat", 2.0},     {"AudioClip", "PlayEndBeat", 6.0},
        {"MultiClip", "LocalXPosition", 8.0},    {"MultiClip", "LocalYPosition", 4.1},
        {"MultiClip", "Length", 8.0},            {"MultiClip", "LoopedLength", 16.0},
        {"MultiClip", "PlayPositionOffset", 1.0}, {"MultiClip", "Height", 6.15},
        {"SongClip", "LocalXPosition", 8.0},     {"SongClip", "LocalYPosition", 4.1},
        {"SongClip", "Length", 8.0},             {"SongClip", "LoopedLength", 16.0},
        {"SongClip", "PlayPositionOffset", 1.0}, {"SongClip", "Height", 6.15},
    };
    // Outside every range a clip's numbers have (beats within 2^18, scene
    // units within 2^16), or no number.
    const double outside[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e9, -1e9};
    enum Way { Edit, Undo, Redo };
    // The hand-made steps' own flag: the manager acts while they apply.
    bool applying = false;
    for (const auto& row : numbers) {
        ClipController* clip = rig.arranger->clipFactory()->createClip(row.type);
        ASSERT_NE(clip, nullptr) << row.type;
        Property* state = rig.clipState(*clip, row.state);
        ASSERT_NE(state, nullptr) << row.type << " " << row.state;
        setNumber(state, row.good);
        const double kept = number(state);
        ASSERT_TRUE(std::isfinite(kept));
        auto* audio = dynamic_cast<VEXAAudioClip*>(clip->engineClip());
        const auto played = [&] {
            return std::string(row.state) == "PlayStartBeat" ? audio->playStartBeat() : audio->playEndBeat();
        };
        if (audio)
            ASSERT_EQ(played(), kept);
        for (const double value : outside)
            for (const Way way : {Edit, Undo, Redo}) {
                SCOPED_TRACE(std::string(row.type) + " " + row.state + " of " + std::to_string(value) + " by "
                             + (way == Edit ? "an edit" : way == Undo ? "an undo" : "a redo"));
                Hearing hearing;
                state->addObserver(&hearing, false);
                varnel::test::MessageCapture log;
                const int steps = rig.undo().count();
                const int at = rig.undo().index();
                if (way == Edit) {
                    setNumber(state, value);
                } else {
                    // A step as the stack keeps it, holding the value.
                    const State current = state->copyState();
                    const State other = DoubleTranslator::createInitialState(value);
                    rig.undo().push(new StateUndoCommand(&rig.undo(), &applying, state, way == Undo ? other : current,
                                                         way == Undo ? current : other, "Change"));
                    rig.undo().undo();
                    if (way == Redo)
                        rig.undo().redo();
                }
                state->removeObserver(&hearing);
                EXPECT_EQ(number(state), kept) << "the value was stored";
                for (const double heard : hearing.heard)
                    EXPECT_EQ(heard, kept) << "an observer heard the value";
                EXPECT_EQ(log.matching({"The clip", QStringLiteral("its %1 of").arg(row.state), "it stays"}).size(),
                          1)
                    << log.messages().join('\n').toStdString();
                if (audio)
                    EXPECT_EQ(played(), kept) << "the engine plays another span";
                // The refusal itself is no step: the edit leaves the stack
                // as it was, the hand-made step stays where the undo or the
                // redo left it.
                if (way == Edit) {
                    EXPECT_EQ(rig.undo().count(), steps);
                    EXPECT_EQ(rig.undo().index(), at);
                } else {
                    EXPECT_EQ(rig.undo().count(), at + 1);
                    EXPECT_EQ(rig.undo().index(), way == Undo ? at : at + 1);
                }
            }
    }
}

} // namespace
