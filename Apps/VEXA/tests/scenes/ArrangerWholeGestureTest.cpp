// Gestures at the far end of a song (beat 2^18, the last a clip may lie at
// or reach) on the real arranger node, as a table: Duplicate, a trim of a
// group's first clip, a drop into a group, a drag and a trim past the end,
// and beside each refused one the same gesture a bar earlier, which lands
// inside the range. A refused gesture stores nothing: the node is as it
// was byte for byte, the undo stack keeps its steps, its redo list and its
// saved point, and the user is told once; a kept one is one step whose
// undo and redo give the node back. Either way every box shows what its
// states hold, and the engine plays what they say.

#include "RealArrangerRig.h"

#include "Clips/ClipController.h"
#include "dsp/VEXAClip.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <map>
#include <ostream>
#include <string>

// Named: the build joins the test files into one unit.
namespace arrangerwholegesturetest {

using namespace controllers;
using scenetest::dragTo;
using scenetest::RealArranger;

constexpr double kBar = 4.0;
constexpr double kRow = 2.05;
constexpr double kEnd = ClipController::kMaxBeats;

/// The song of every case: a group "g" at the top level holding "a" and "b"
/// in its first two bars and "last" at `lastX`, and a single clip "single"
/// three rows below it.
struct Song
{
    Song(RealArranger& a, double lastX)
    {
        ids["g"] = a.make("MultiClip", 0, 0, lastX + kBar);
        ids["a"] = a.make("DSPClip", 0, 0, kBar, ids["g"]);
        ids["b"] = a.make("DSPClip", kBar, 0, kBar, ids["g"]);
        ids["last"] = a.make("DSPClip", lastX, 0, kBar, ids["g"]);
        ids["single"] = a.make("DSPClip", 0, 3 * kRow, kBar);
        a.item(ids["g"])->updateBoundingBox(false);
    }
    QString operator[](const char* name) const { return ids.at(name); }
    std::map<std::string, QString> ids;
};

void trimRightEdge(RealArranger& a, const QString& id, double length)
{
    ASSERT_NE(a.model.startChangingClipLL(id, "TrimClip", true), nullptr);
    a.model.changeClipLL(length);
    a.model.finishChangeingClipLL();
}

/// Duplicates the selected clip, the group's last.
void duplicate(RealArranger& a)
{
    setOn(a.arranger("DuplicateClip"), true);
}

struct EndCase
{
    const char* name;
    /// Where the group's last clip lies.
    double lastX;
    /// The name of the gesture's undo step.
    const char* step;
    std::function<void(RealArranger&, const Song&)> gesture;
    /// Empty: the gesture is kept. Otherwise a piece of the text the user
    /// is told.
    const char* refusal;
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

/// Every box against its clip's states: "" when each shows its group,
/// place and size as stored, else the first that does not.
std::string boxesAgainstStates(RealArranger& a)
{
    for (const QString& id : a.model.clipIds()) {
        RealSceneClipItem* box = a.item(id);
        if (!box)
            return id.toStdString() + " has no box";
        auto* group = qobject_cast<RealSceneClipItem*>(box->parentObject());
        const QString parent = group ? group->clipId() : QString();
        const double margin = group ? group->childMarginTop() : 0.0;
        const QString shown = QStringLiteral("%1 in '%2' at (%3, %4), %5 x %6")
                                  .arg(id, parent)
                                  .arg(box->x(), 0, 'g', 12)
                                  .arg(box->y() - margin, 0, 'g', 12)
                                  .arg(box->width(), 0, 'g', 12)
                                  .arg(box->height(), 0, 'g', 12);
        const QString stored = QStringLiteral("%1 in '%2' at (%3, %4), %5 x %6")
                                   .arg(id, text(a.clipState(id, "ParentID")))
                                   .arg(number(a.clipState(id, "LocalXPosition")), 0, 'g', 12)
                                   .arg(number(a.clipState(id, "LocalYPosition")), 0, 'g', 12)
                                   .arg(number(a.clipState(id, "LoopedLength")), 0, 'g', 12)
                                   .arg(number(a.clipState(id, "Height")), 0, 'g', 12);
        if (shown != stored)
            return "the box shows " + shown.toStdString() + ", the states hold " + stored.toStdString();
    }
    return std::string();
}

/// Every clip's engine clip against its states, once the engine took what
/// was posted: "" when each plays its group, place and looped length as
/// stored, else the first that does not.
std::string engineAgainstStates(RealArranger& a)
{
    a.rig.block();
    for (const QString& id : a.model.clipIds()) {
        ClipController* clip = a.rig.arranger->findClip(id);
        VEXAClip* engine = clip ? clip->engineClip() : nullptr;
        if (!engine)
            return id.toStdString() + " has no engine clip";
        const QString parent = text(a.clipState(id, "ParentID"));
        const ClipController* group = clip->parentClip();
        const QString playsIn = group ? QString::fromStdString(group->name()) : QString();
        // A clip at the top level plays from its own start.
        const double at = parent.isEmpty() ? 0.0 : number(a.clipState(id, "LocalXPosition"));
        const double looped = number(a.clipState(id, "LoopedLength"));
        if (playsIn != parent || engine->position() != at || engine->loopedLength() != looped)
            return QStringLiteral("%1 plays in '%2' at %3 for %4; the states say '%5' at %6 for %7")
                .arg(id, playsIn)
                .arg(engine->position(), 0, 'g', 12)
                .arg(engine->loopedLength(), 0, 'g', 12)
                .arg(parent)
                .arg(at, 0, 'g', 12)
                .arg(looped, 0, 'g', 12)
                .toStdString();
    }
    return std::string();
}

/// What the undo stack holds: its steps, where it stands, the saved point
/// and what is left to redo.
std::string stackOf(UndoManager& undo)
{
    std::string out = "index " + std::to_string(undo.index()) + ", clean " + std::to_string(undo.cleanIndex()) +
                      (undo.canRedo() ? ", redo" : ", no redo") + ":";
    for (int i = 0; i < undo.count(); ++i)
        out += " [" + undo.text(i).toStdString() + "]";
    return out;
}

class GestureAtTheEnd : public ::testing::TestWithParam<EndCase>
{
protected:
    void TearDown() override
    {
        EXPECT_EQ(a.rig.undo().macroDepth(), 0);
        a.rig.engine->setListener(nullptr);
    }
    RealArranger a;
};

TEST_P(GestureAtTheEnd, IsTakenWholeOrRefusedWhole)
{
    const EndCase& c = GetParam();
    const Song song(a, c.lastX);
    ASSERT_EQ(boxesAgainstStates(a), "");
    // A step kept at the saved point, and one undone: a refused gesture
    // leaves both, and what there is to redo.
    UndoManager& undo = a.rig.undo();
    // As the main window has them: choosing a clip goes with the steps.
    undo.registerProperty(a.arranger("SelectedClip"), UndoManager::Change::Selection);
    undo.registerProperty(a.arranger("EditClipProxy"), UndoManager::Change::Selection);
    setText(a.arranger("SelectedClip"), song["last"]);
    undo.clear();
    undo.beginMacro("Name a");
    setText(a.clipState(song["a"], "Name"), "A");
    undo.endMacro();
    undo.setClean();
    undo.beginMacro("Name b");
    setText(a.clipState(song["b"], "Name"), "B");
    undo.endMacro();
    undo.undo();
    const std::string stackBefore = stackOf(undo);
    const QString before = a.snapshot();
    const int clips = a.model.clipIds().size();
    QSignalSpy told(&a.model, &SongArrangerSceneModel::gestureRefused);

    c.gesture(a, song);
    RealArranger::settle();

    EXPECT_EQ(boxesAgainstStates(a), "");
    EXPECT_EQ(engineAgainstStates(a), "");
    EXPECT_FALSE(isOn(a.arranger("IsChangingModel")));
    if (*c.refusal) {
        EXPECT_EQ(stackOf(undo), stackBefore) << "no step, the redo list and the saved point as they were";
        const QString after = a.snapshot();
        EXPECT_TRUE(after == before) << RealArranger::firstDifference(before, after);
        EXPECT_EQ(a.model.clipIds().size(), clips);
        ASSERT_EQ(told.size(), 1) << "told once";
        EXPECT_EQ(told.first().value(0).toString(), c.step);
        EXPECT_TRUE(told.first().value(1).toString().contains(c.refusal))
            << told.first().value(1).toString().toStdString();
        return;
    }
    EXPECT_EQ(told.size(), 0) << told.value(0).value(1).toString().toStdString();
    EXPECT_EQ(stackOf(undo), "index 2, clean 1, no redo: [Name a] [" + std::string(c.step) + "]");
    const QString after = a.snapshot();
    EXPECT_FALSE(after == before) << "the gesture changed the song";
    undo.undo();
    RealArranger::settle();
    const QString undone = a.snapshot();
    EXPECT_TRUE(undone == before) << RealArranger::firstDifference(before, undone);
    EXPECT_EQ(boxesAgainstStates(a), "");
    EXPECT_EQ(engineAgainstStates(a), "");
    undo.redo();
    RealArranger::settle();
    const QString redone = a.snapshot();
    EXPECT_TRUE(redone == after) << RealArranger::firstDifference(after, redone);
    EXPECT_EQ(boxesAgainstStates(a), "");
    EXPECT_EQ(engineAgainstStates(a), "");
}

INSTANTIATE_TEST_SUITE_P(
    Arranger, GestureAtTheEnd,
    ::testing::Values(
        // The copy would lie at the last beat, the group reach past it.
        EndCase{"DuplicateInTheLastBar", kEnd - kBar, "Duplicate Clip",
                [](RealArranger& a, const Song&) { duplicate(a); }, "LoopedLength of 262148"},
        EndCase{"DuplicateABarBefore", kEnd - 2 * kBar, "Duplicate Clip",
                [](RealArranger& a, const Song&) { duplicate(a); }, ""},
        // The first clip trimmed to the end pushes the two after it on.
        EndCase{"TrimTheGroupsFirstClipToTheEnd", 2 * kBar, "Trim Clip",
                [](RealArranger& a, const Song& s) { trimRightEdge(a, s["a"], kEnd - 3); },
                "LoopedLength of 262148"},
        EndCase{"TrimTheGroupsFirstClipABarShort", 2 * kBar, "Trim Clip",
                [](RealArranger& a, const Song& s) { trimRightEdge(a, s["a"], kEnd - kBar - 3); }, ""},
        // The single clip dropped behind the group's last clip.
        EndCase{"DropIntoTheGroupBehindTheEnd", kEnd - kBar, "Drag Clip",
                [](RealArranger& a, const Song& s) { dragTo(a, a.item(s["single"]), QPointF(kEnd, 0)); },
                "LoopedLength of 262148"},
        EndCase{"DropIntoTheGroupAtTheEnd", kEnd - 2 * kBar, "Drag Clip",
                [](RealArranger& a, const Song& s) { dragTo(a, a.item(s["single"]), QPointF(kEnd - kBar, 0)); },
                ""},
        EndCase{"DragPastTheEnd", kEnd - kBar, "Drag Clip",
                [](RealArranger& a, const Song& s) {
                    dragTo(a, a.item(s["single"]), QPointF(kEnd + kBar, 3 * kRow));
                },
                "LocalXPosition of 262148"},
        EndCase{"DragToTheLastBar", kEnd - kBar, "Drag Clip",
                [](RealArranger& a, const Song& s) {
                    dragTo(a, a.item(s["single"]), QPointF(kEnd - kBar, 3 * kRow));
                },
                ""},
        EndCase{"TrimPastTheEnd", kEnd - kBar, "Trim Clip",
                [](RealArranger& a, const Song& s) { trimRightEdge(a, s["single"], kEnd + kBar); },
                "LoopedLength of 262148"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST(ArrangerWholeGesture, TheDroppedClipJoinsTheGroupWhereTheDropIsKept)
{
    // The control of the drop into the group: the single clip lands in it.
    RealArranger a;
    const Song song(a, kEnd - 2 * kBar);
    dragTo(a, a.item(song["single"]), QPointF(kEnd - kBar, 0));
    EXPECT_EQ(text(a.clipState(song["single"], "ParentID")), song["g"]);
    EXPECT_EQ(number(a.clipState(song["single"], "LocalXPosition")), kEnd - kBar);
    EXPECT_EQ(number(a.clipState(song["g"], "LoopedLength")), kEnd);
    a.rig.engine->setListener(nullptr);
}

} // namespace arrangerwholegesturetest
