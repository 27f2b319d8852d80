// A seeded run of 200 gestures (drags, trims at either edge, duplicates,
// undos) on 12 clips of the real arranger node. After every gesture no two
// sibling boxes overlap, every box shows what its clip's states say, and no
// undo step is left open; at the end undoing everything gives the node back
// byte for byte.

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
constexpr double kOverlap = 1e-4;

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
    QStringList lines = snapshot.split('\n');
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString& line) {
                                   return line.contains(QLatin1String("name=\"SelectedClip\"")) ||
                                          line.contains(QLatin1String("name=\"EditClipProxy\""));
                               }),
                lines.end());
    return lines.join('\n');
}

/// What breaks the invariants, empty when nothing does.
std::string check(RealArranger& a)
{
    std::ostringstream out;
    const QStringList ids = clipIds(a);
    QList<RealSceneClipItem*> boxes;
    for (const QString& id : ids) {
        RealSceneClipItem* box = a.item(id);
        if (!box) {
            out << "no box for " << id.toStdString() << "; ";
            continue;
        }
        boxes.append(box);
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
    for (int i = 0; i < boxes.size(); ++i)
        for (int j = i + 1; j < boxes.size(); ++j) {
            if (boxes[i]->parentItem() != boxes[j]->parentItem())
                continue;
            const QRectF meet = boxes[i]->rect().intersected(boxes[j]->rect());
            if (meet.width() > kOverlap && meet.height() > kOverlap)
                out << boxes[i]->clipId().toStdString() << " " << describe(boxes[i]) << " overlaps "
                    << boxes[j]->clipId().toStdString() << " " << describe(boxes[j]) << "; ";
        }
    if (a.rig.undo().macroDepth() != 0)
        out << "an undo step is open; ";
    return out.str();
}

TEST(ArrangerFuzz, TwoHundredGesturesKeepTheSceneSoundAndAllOfThemUndo)
{
    RealArranger a;
    // Two groups of four on rows of their own, and two single clips below.
    for (int g = 0; g < 2; ++g) {
        const QString group = a.make("MultiClip", 0, g * 8 * kRow, 4 * kBar);
        for (int c = 0; c < 4; ++c)
            a.make("DSPClip", c * kBar, 0, kBar, group);
        a.item(group)->updateBoundingBox(false);
    }
    for (int s = 0; s < 2; ++s)
        a.make("DSPClip", s * 2 * kBar, 30 * kRow, kBar);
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

} // namespace arrangerfuzztest
