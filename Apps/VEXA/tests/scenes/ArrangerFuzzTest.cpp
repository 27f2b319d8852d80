// Seeded runs of gestures on the real arranger node.
//
// The first: 200 gestures (drags, trims at either edge, duplicates, undos)
// on 12 clips. After every gesture no two sibling boxes overlap, every box
// shows what its clip's states say, and no undo step is left open; at the
// end undoing everything gives the node back byte for byte.
//
// The second: every gesture a user makes in the arranger (drags and
// Ctrl-drags of single clips, of clips inside groups and of whole groups,
// trims at either edge, Duplicate, Close Gaps, clicks) on two groups of
// four and two single clips. After each: the scene is sound as above, the
// gesture added at most one step, and it has a name; one undo gives the node
// back byte for byte and redo the state after; a gesture that added no step
// changed nothing (a click only chooses and cues a clip).
//
// The fourth: clips moved along their rows, straight or bar by bar, among
// groups, songs and long clips in the rows above and below. Each lands
// where the marker showed at the last rest, in its row; a clip of a group
// stays in one, and a clip joins no box but one of its row; no other clip
// changes rows but a single clip the moved one lies on.
//
// The third: drags that wander over a song (a song holding one group, and
// groups and clips beside it), resting on cell after cell. While a drag
// rests, every clip's saved form stays as it was before the drag: what the
// drag passes over is shown, never changed.
//
// FUZZ_SEED runs another sequence; FUZZ_GESTURES makes the second run
// longer (300 gestures in the test command).

#include "RealArrangerRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

// Named: the build joins the test files into one unit.
namespace arrangerfuzztest {

using namespace controllers;
using scenetest::RealArranger;

constexpr double kBar = 4.0;
constexpr double kRow = 2.05;

QStringList clipIds(RealArranger& a)
{
    return a.model.clipIds();
}

std::string describe(SceneClipItem* box)
{
    const QRectF r = box->sceneBoundingRect();
    return QStringLiteral("%1 (%2, %3, %4 x %5)")
        .arg(box->type())
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height())
        .toStdString();
}

QString withoutSelection(const QString& snapshot)
{
    return RealArranger::without(snapshot, {"SelectedClip", "EditClipProxy"});
}

QString withoutChoice(const QString& snapshot)
{
    return RealArranger::withoutChoice(snapshot);
}

QString withoutCue(const QString& snapshot)
{
    return RealArranger::without(snapshot, {"PlayCued"});
}

/// What breaks the invariants, empty when nothing does.
std::string check(RealArranger& a)
{
    std::ostringstream out;
    const QStringList ids = clipIds(a);
    for (const QString& id : ids) {
        RealSceneClipItem* box = a.item(id);
        if (!box) {
            out << "no box for " << id.toStdString() << "; ";
            continue;
        }
        auto* group = qobject_cast<RealSceneClipItem*>(box->parentObject());
        const double margin = group ? group->childMarginTop() : 0.0;
        const auto differs = [](double a, double b) { return std::abs(a - b) > 1e-9; };
        if (differs(box->x(), number(a.clipState(id, "LocalXPosition"))) ||
            differs(box->y(), number(a.clipState(id, "LocalYPosition")) + margin) ||
            differs(box->width(), number(a.clipState(id, "LoopedLength"))) ||
            differs(box->height(), number(a.clipState(id, "Height"))) ||
            (group ? group->clipId() : QString()) != text(a.clipState(id, "ParentID")))
            out << "box " << id.toStdString() << " differs from its states; ";
        if (box->parentItem() && !group)
            out << "box " << id.toStdString() << " left in a marker; ";
        if (!box->isEnabled())
            out << "box " << id.toStdString() << " left disabled; ";
    }
    out << a.overlappingBoxes();
    if (a.rig.undo().macroDepth() != 0)
        out << "an undo step is open; ";
    return out.str();
}

/// Two groups of four clips on rows of their own and two single clips below.
void buildSong(RealArranger& a)
{
    for (int g = 0; g < 2; ++g) {
        const QString group = a.make("MultiClip", 0, g * 8 * kRow, 4 * kBar);
        for (int c = 0; c < 4; ++c)
            a.make("DSPClip", c * kBar, 0, kBar, group);
        a.item(group)->updateBoundingBox(false);
    }
    for (int s = 0; s < 2; ++s)
        a.make("DSPClip", s * 2 * kBar, 30 * kRow, kBar);
}

TEST(ArrangerFuzz, TwoHundredGesturesKeepTheSceneSoundAndAllOfThemUndo)
{
    RealArranger a;
    buildSong(a);
    ASSERT_EQ(clipIds(a).size(), 12);
    a.rig.undo().clear();
    const QString start = a.snapshot();
    ASSERT_EQ(check(a), "");

    // FUZZ_SEED runs another sequence when hunting for faults.
    std::mt19937 random(qEnvironmentVariableIsSet("FUZZ_SEED") ? qEnvironmentVariableIntValue("FUZZ_SEED") : 109);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    for (int step = 0; step < 200; ++step) {
        const QStringList ids = clipIds(a);
        const QString id = ids[pick(ids.size())];
        RealSceneClipItem* box = a.item(id);
        ASSERT_NE(box, nullptr);
        const bool single = box->type() == QLatin1String("DSPClip");
        std::string gesture;
        switch (pick(5)) {
        case 0:
        case 1: {
            const QPointF to((pick(10) - 1) * kBar, (pick(5) - 1) * kRow);
            gesture = "drag " + id.toStdString() + " " + describe(box) + " to " + std::to_string(to.x()) + ", " +
                      std::to_string(to.y()) + (box->parentItem() ? " in its group" : "");
            emit box->startDrag();
            a.model.onDrag(to.x(), to.y());
            a.model.onDragAndHold(to.x(), to.y());
            emit box->drop();
            break;
        }
        case 2:
            if (!single)
                continue;
            gesture = "trim " + id.toStdString();
            a.model.startChangingClipLL(id, "TrimClip", pick(2) == 1);
            a.model.changeClipLL((0.6 + 3.0 * pick(100) / 100.0) * kBar);
            a.model.finishChangeingClipLL();
            break;
        case 3:
            if (!single)
                continue;
            gesture = "duplicate " + id.toStdString();
            setText(a.arranger("SelectedClip"), id);
            setOn(a.arranger("DuplicateClip"), true);
            break;
        default:
            gesture = "undo";
            if (a.rig.undo().canUndo())
                a.rig.undo().undo();
            break;
        }
        RealArranger::settle();
        ASSERT_EQ(check(a), "") << "after step " << step << ": " << gesture;
    }
    while (a.rig.undo().canUndo())
        a.rig.undo().undo();
    RealArranger::settle();
    // The selection is not undone: a copy that goes takes it to the preview.
    const QString end = withoutSelection(a.snapshot());
    EXPECT_EQ(end, withoutSelection(start)) << RealArranger::firstDifference(end, withoutSelection(start));
    EXPECT_EQ(check(a), "");
}

/// One gesture as the page makes it; its description.
class Gestures
{
public:
    Gestures(RealArranger& a, unsigned seed) : m_a(a), m_random(seed) {}

    /// Makes a random gesture; false when the one drawn does not apply.
    bool next(std::string* what, bool* click)
    {
        const QStringList ids = clipIds(m_a);
        const QString id = ids[pick(ids.size())];
        RealSceneClipItem* box = m_a.item(id);
        // Copies stop once the song has grown enough to keep the run cheap.
        const bool mayGrow = ids.size() < 32;
        *click = false;
        switch (pick(8)) {
        case 0:
        case 1:
            *what = drag(id, box, false);
            return true;
        case 2:
            if (!mayGrow)
                return false;
            *what = drag(id, box, true);
            return true;
        case 3:
            *what = trim(id, pick(2) == 1);
            return true;
        case 4:
            if (!mayGrow)
                return false;
            *what = "duplicate " + describe(id, box);
            setText(m_a.arranger("SelectedClip"), id);
            setOn(m_a.arranger("DuplicateClip"), true);
            return true;
        case 5: {
            const bool all = pick(2) == 0;
            *what = "close gaps " + (all ? std::string("AllClips") : describe(id, box));
            setText(m_a.arranger("CloseGaps"), all ? QStringLiteral("AllClips") : id);
            return true;
        }
        default:
            *what = "click " + describe(id, box);
            *click = true;
            m_a.model.pickClip(id);
            return true;
        }
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

    static std::string describe(const QString& id, SceneClipItem* box)
    {
        return id.left(9).toStdString() + " " + arrangerfuzztest::describe(box) +
               (box->parentItem() ? " in its group" : "");
    }

    std::string drag(const QString& id, SceneClipItem* box, bool copy)
    {
        // A cell around where it lies, in its group's grid or the song's.
        const QPointF to(box->x() + (pick(9) - 4) * kBar, box->y() + (pick(7) - 3) * kRow);
        m_a.model.setCopyMode(copy);
        const std::string what = (copy ? "ctrl-drag " : "drag ") + describe(id, box) + " to " +
                                 std::to_string(to.x()) + ", " + std::to_string(to.y());
        emit box->startDrag();
        m_a.model.onDrag(to.x(), to.y());
        m_a.model.onDragAndHold(to.x(), to.y());
        emit box->drop();
        m_a.model.setCopyMode(false);
        return what;
    }

    std::string trim(const QString& id, bool rightEdge)
    {
        const double length = (0.6 + 3.0 * pick(100) / 100.0) * kBar;
        const std::string what = std::string(rightEdge ? "trim the right edge of " : "trim the left edge of ") +
                                 describe(id, m_a.item(id)) + " to " + std::to_string(length);
        m_a.model.startChangingClipLL(id, "TrimClip", rightEdge);
        m_a.model.changeClipLL(length);
        m_a.model.finishChangeingClipLL();
        return what;
    }

    RealArranger& m_a;
    std::mt19937 m_random;
};

TEST(ArrangerFuzz, EveryGestureIsAtMostOneNamedStepWhoseUndoAndRedoAreByteForByte)
{
    RealArranger a;
    buildSong(a);
    a.rig.undo().clear();
    ASSERT_EQ(check(a), "");
    const unsigned seed = qEnvironmentVariableIsSet("FUZZ_SEED") ? qEnvironmentVariableIntValue("FUZZ_SEED") : 134;
    const int gestures =
        qEnvironmentVariableIsSet("FUZZ_GESTURES") ? qEnvironmentVariableIntValue("FUZZ_GESTURES") : 300;
    Gestures make(a, seed);
    UndoManager& undo = a.rig.undo();
    // The node as it stands, with and without the clip chosen.
    QString now = a.snapshot();
    QString nowKept = withoutChoice(now);
    int made = 0;
    while (made < gestures) {
        const QString before = now;
        const QString beforeKept = nowKept;
        const int steps = undo.index();
        std::string gesture;
        bool click = false;
        if (!make.next(&gesture, &click))
            continue;
        ++made;
        RealArranger::settle();
        const std::string at = "after gesture " + std::to_string(made) + ": " + gesture;
        ASSERT_EQ(check(a), "") << at;
        ASSERT_FALSE(undo.canRedo()) << at;
        now = a.snapshot();
        nowKept = withoutChoice(now);
        const int added = undo.index() - steps;
        ASSERT_GE(added, 0) << at;
        ASSERT_LE(added, 1) << at;
        if (added == 0) {
            // Nothing to take back: nothing changed that a save keeps, but
            // the clip a click chose and cued.
            const bool same = click ? withoutCue(nowKept) == withoutCue(beforeKept) : nowKept == beforeKept;
            ASSERT_TRUE(same) << at << " changed without a step: "
                              << RealArranger::firstDifference(beforeKept, nowKept);
            continue;
        }
        ASSERT_FALSE(click) << at << ": a click is no step";
        ASSERT_FALSE(undo.text(undo.index() - 1).isEmpty()) << at << ": a step without a name";
        undo.undo();
        RealArranger::settle();
        ASSERT_EQ(check(a), "") << at << ", undone";
        const QString undone = withoutChoice(a.snapshot());
        ASSERT_TRUE(undone == beforeKept) << at << ", undone: " << RealArranger::firstDifference(beforeKept, undone);
        undo.redo();
        RealArranger::settle();
        ASSERT_EQ(check(a), "") << at << ", redone";
        now = a.snapshot();
        const QString redone = withoutChoice(now);
        ASSERT_TRUE(redone == nowKept) << at << ", redone: " << RealArranger::firstDifference(nowKept, redone);
    }
    a.rig.engine->setListener(nullptr);
}

TEST(ArrangerFuzz, WhereADragRestsOnItsWayChangesNoClip)
{
    RealArranger a;
    // A song of one group of three rows, a group of three clips on two
    // rows, and three clips on rows of their own.
    const QString song = a.make("SongClip", 0, 0, 4 * kBar);
    const QString rows = a.make("MultiClip", 0, 0, 4 * kBar, song);
    for (int r = 0; r < 3; ++r)
        a.make("DSPClip", 0, r * kRow, (r + 2) * kBar, rows);
    a.item(rows)->updateBoundingBox(false);
    a.item(song)->updateBoundingBox(false);
    const QString group = a.make("MultiClip", 0, 6 * kRow, 3 * kBar);
    for (int c = 0; c < 3; ++c)
        a.make("DSPClip", c * kBar, (c % 2) * kRow, kBar, group);
    a.item(group)->updateBoundingBox(false);
    for (int s = 0; s < 3; ++s)
        a.make("DSPClip", s * 3 * kBar, (10 + s) * kRow, 2 * kBar);
    a.rig.undo().clear();
    const QString clips = QStringLiteral("/Client/Arranger/Clips/");
    const QString start = a.snapshot(clips);
    std::mt19937 random(qEnvironmentVariableIsSet("FUZZ_SEED") ? qEnvironmentVariableIntValue("FUZZ_SEED") : 7);
    const auto step = [&] { return std::uniform_int_distribution<int>(-1, 1)(random); };
    for (int drag = 0; drag < 150; ++drag) {
        const QStringList ids = clipIds(a);
        RealSceneClipItem* box = a.item(ids[std::uniform_int_distribution<int>(0, ids.size() - 1)(random)]);
        ASSERT_NE(box, nullptr);
        const std::string what = "drag " + std::to_string(drag) + " of " + describe(box);
        emit box->startDrag();
        QPointF at = box->pos();
        for (int rest = 0; rest < 6; ++rest) {
            at += QPointF(step() * kBar, step() * kRow);
            a.model.onDrag(at.x(), at.y());
            a.model.onDragAndHold(at.x(), at.y());
            const QString now = a.snapshot(clips);
            if (now != start) {
                a.model.cancelDrag();
                FAIL() << what << ", resting at " << at.x() << ", " << at.y() << ": "
                       << RealArranger::firstDifference(start, now);
            }
        }
        a.model.cancelDrag();
        RealArranger::settle();
        ASSERT_EQ(check(a), "") << what;
    }
    a.rig.engine->setListener(nullptr);
}

TEST(ArrangerFuzz, AClipMovedAlongItsRowMovesNoClipItDoesNotLieOnIntoAnotherRow)
{
    RealArranger a;
    // Rows a clip moved along may meet: long clips above and below a group
    // of four, a group of two rows, single clips over a long one, a song
    // holding a group of three rows over a long clip.
    a.make("DSPClip", 0, 0, 8 * kBar);
    const QString four = a.make("MultiClip", 2 * kBar, kRow, 4 * kBar);
    for (int c = 0; c < 4; ++c)
        a.make("DSPClip", c * kBar, 0, kBar, four);
    a.make("DSPClip", 0, 2 * kRow, 6 * kBar);
    const QString two = a.make("MultiClip", kBar, 4 * kRow, 4 * kBar);
    a.make("DSPClip", 0, 0, 2 * kBar, two);
    a.make("DSPClip", 2 * kBar, 0, kBar, two);
    a.make("DSPClip", kBar, kRow, 3 * kBar, two);
    for (int s = 0; s < 3; ++s)
        a.make("DSPClip", s * 2 * kBar, 7 * kRow, kBar);
    a.make("DSPClip", 0, 8 * kRow, 7 * kBar);
    const QString song = a.make("SongClip", kBar, 10 * kRow, 3 * kBar);
    const QString rows = a.make("MultiClip", 0, 0, 3 * kBar, song);
    for (int r = 0; r < 3; ++r)
        a.make("DSPClip", 0, r * kRow, (r + 1) * kBar, rows);
    a.make("DSPClip", 0, 13 * kRow, 9 * kBar);
    for (const QString& g : {four, two, rows, song})
        a.item(g)->updateBoundingBox(false);
    ASSERT_EQ(check(a), "");
    a.rig.undo().clear();

    std::mt19937 random(qEnvironmentVariableIsSet("FUZZ_SEED") ? qEnvironmentVariableIntValue("FUZZ_SEED") : 23);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    for (int move = 0; move < 200; ++move) {
        // Now and then one undone, so the song keeps its shape.
        if (pick(4) == 0 && a.rig.undo().canUndo()) {
            a.rig.undo().undo();
            RealArranger::settle();
            ASSERT_EQ(check(a), "") << "undo after move " << move;
        }
        const std::map<QString, RealArranger::Heard> before = a.clipsAsHeard();
        // Drawn by place (ids are new on every run).
        std::vector<std::map<QString, RealArranger::Heard>::const_iterator> byPlace;
        for (auto at = before.begin(); at != before.end(); ++at)
            byPlace.push_back(at);
        std::sort(byPlace.begin(), byPlace.end(), [](const auto& one, const auto& two) {
            const QPointF p = one->second.place.topLeft();
            const QPointF q = two->second.place.topLeft();
            return p.y() < q.y() || (p.y() == q.y() && p.x() < q.x());
        });
        const auto it = byPlace[size_t(pick(int(byPlace.size())))];
        const QString id = it->first;
        RealSceneClipItem* box = a.item(id);
        const int bars = pick(13) - 6;
        const bool barByBar = pick(2) == 0;
        const std::string what = "move " + std::to_string(move) + ": " + describe(box) + " by " + std::to_string(bars) +
                                 (barByBar ? " bars, bar by bar" : " bars") + (box->parentItem() ? " in its group" : "");
        const QPointF from = box->pos();
        emit box->startDrag();
        const int step = bars < 0 ? -1 : 1;
        for (int bar = barByBar ? step : bars; bar != bars + step; bar += step) {
            a.model.onDrag(from.x() + bar * kBar, from.y());
            a.model.onDragAndHold(from.x() + bar * kBar, from.y());
        }
        const QRectF shown = a.shownMarker();
        emit box->drop();
        RealArranger::settle();
        ASSERT_EQ(check(a), "") << what;

        const std::map<QString, RealArranger::Heard> after = a.clipsAsHeard();
        const RealArranger::Heard& moved = after.at(id);
        ASSERT_EQ(moved.place, shown) << what << ": landed elsewhere than the marker showed";
        ASSERT_EQ(moved.place.y(), it->second.place.y()) << what << ": the clip changed rows";
        // Alone it would play on over the clips it left.
        ASSERT_TRUE(it->second.with.isEmpty() || !moved.with.isEmpty()) << what << ": left its group for a box of its own";
        // Another row's box is not what a move along a row is about.
        ASSERT_TRUE(moved.with.isEmpty() || moved.with == it->second.with || std::any_of(moved.with.begin(), moved.with.end(), [&](const QString& with) {
                        const QRectF place = after.at(with).place;
                        return place.top() < moved.place.bottom() - 1e-4 && place.bottom() > moved.place.top() + 1e-4;
                    }))
            << what << ": joined a box of other rows";
        for (const auto& [other, was] : before) {
            if (other == id)
                continue;
            const RealArranger::Heard& now = after.at(other);
            // A single clip the moved one lies on makes room below it.
            const bool lainOn = was.with.isEmpty() && (was.place & moved.place).width() > 1e-4
                                && (was.place & moved.place).height() > 1e-4;
            ASSERT_TRUE(now.place.y() == was.place.y() || lainOn)
                << what << ": " << describe(a.item(other)) << " went to another row";
        }
    }
    a.rig.engine->setListener(nullptr);
}

} // namespace arrangerfuzztest
