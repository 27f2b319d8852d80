// The arranger's boxes on a real state map, with a bar of 4 units and a row
// of 2: cells and their regions of interest, free cells, nesting into the
// deepest group, dissolving groups, refitting, bar numbers, collisions, the
// push sectors' fuzzy equality, a grid of no size, and the auxiliary items
// that follow a main clip.

#include "SceneRig.h"

#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>

namespace {

using scenetest::ArrangerRig;
using scenetest::Box;

// The grid that ArrangerRig sets up when it is made without arguments must match these two.
// Expected places are computed from them or written as plain numbers for a 4 by 2 cell, so
// changing one here alone breaks the tests.
constexpr double kBar = 4.0;
constexpr double kRow = 2.0;

// The point that picks the cell is the clip's left edge at half its height, so a leaf of height 2
// at y 0 is judged at y 1, the middle of row 0. The sides left at roi 0 depend on that half row.
TEST(SceneClipItem, RequestSlotFindsTheCellAndItsRegionOfInterest)
{
    ArrangerRig rig;
    // The regions of interest are fractions of a bar: 0.25 of 4 units makes each side border 1
    // unit wide. Column 1 spans 4 to 8, so its left border ends at 5 and its right border begins
    // at 7.
    rig.model.setLeftROI(0.25); // 1 unit
    rig.model.setRightROI(0.25);
    Box* group = rig.box(QRectF(0, 0, 40, 10));
    rig.box(QRectF(0, 0, 40, 8), group); // the region: columns 0-10, rows 0-4
    Box* clip = rig.leaf(QRectF(0, 0, kBar, kRow));
    struct Case
    {
        QPointF clipAt; // the reference point is (x, y + 1)
        int column;
        int row;
        int roi;
    };
    // A clip in a right or bottom border is given the following cell, with the flag naming the
    // border it was found in. At x 7 the clip is still in column 1, yet the slot is column 2 with
    // Right; at x 4 it is column 1 with Left. A corner sets both flags, hence the OR in the last
    // row.
    const Case cases[] = {
        {{5.0, 0.0}, 1, 0, Slot::Left},           // exactly on the left border counts as Left
        {{4.0, 0.0}, 1, 0, Slot::Left},
        {{5.5, 0.0}, 1, 0, 0},                    // the middle of the cell
        {{7.0, 0.0}, 2, 0, Slot::Right},          // the right border: the next column
        {{3.99, 0.0}, 1, 0, Slot::Right},         // near the end of column 0
        {{5.5, 1.0}, 1, 1, Slot::Top},            // y 2 is the top border of row 1
        {{5.5, 0.6}, 1, 1, Slot::Bottom},         // y 1.6 is the bottom border of row 0
        {{5.0, 0.6}, 1, 1, Slot::Left | Slot::Bottom},
    };
    for (const Case& c : cases) {
        // The clip stays at the top level and the group lies at the scene's origin, so these scene
        // positions are also positions in the group.
        clip->setPos(c.clipAt);
        const Slot slot = group->requestSlot(clip);
        EXPECT_EQ(slot.column, c.column) << c.clipAt.x() << ", " << c.clipAt.y();
        EXPECT_EQ(slot.row, c.row) << c.clipAt.x() << ", " << c.clipAt.y();
        EXPECT_EQ(slot.roi, c.roi) << c.clipAt.x() << ", " << c.clipAt.y();
        // Without margins the slot's place is just the cell index times the cell size: column 2
        // gives x 8.
        EXPECT_EQ(slot.x, c.column * kBar);
        EXPECT_EQ(slot.y, c.row * kRow);
        // A slot from requestSlot is only a proposal. It stays invalid until nest() has found the
        // cell free and placed the clip.
        EXPECT_FALSE(slot.valid) << "requestSlot decides nothing";
        EXPECT_EQ(slot.clip, clip);
        EXPECT_EQ(slot.owner, group);
    }
}

TEST(SceneClipItem, RequestSlotKeepsTheCellInsideTheRegion)
{
    ArrangerRig rig;
    Box* empty = rig.box(QRectF(0, 0, 10, 10));
    // The clip lies wholly outside the 10 by 10 box, so the cell found below can only come from
    // clamping.
    Box* clip = rig.leaf(QRectF(25, 13, kBar, kRow));
    // The region depends on the children and not on the box's own size: a childless box of 10 by
    // 10 still offers exactly one cell.
    EXPECT_EQ(empty->slotRegion(clip), QRectF(0, 0, kBar, kRow));
    Slot slot = empty->requestSlot(clip);
    EXPECT_EQ(slot.column, 0);
    EXPECT_EQ(slot.row, 0);

    // Margins move the grid; children widen the region by one cell.
    empty->setChildMarginLeft(1.0);
    // The margins are set before the child is added, and the child starts at (1, 0.5), the first
    // cell of the shifted grid.
    empty->setChildMarginTop(0.5);
    rig.box(QRectF(1.0, 0.5, 2 * kBar, kRow), empty);
    // The child covers two columns and one row; one more of each gives three columns and two rows,
    // 12 by 4 units, measured from the margins.
    EXPECT_EQ(empty->slotRegion(clip), QRectF(1.0, 0.5, 3 * kBar, 2 * kRow));
    clip->setPos(-30, -30);
    slot = empty->requestSlot(clip);
    EXPECT_EQ(slot.column, 0);
    EXPECT_EQ(slot.row, 0);
    // Cell 0 begins at the margin, not at 0, so a clip clamped from far up and left is placed at
    // (1, 0.5).
    EXPECT_EQ(slot.x, 1.0);
    EXPECT_EQ(slot.y, 0.5);
    clip->setPos(100, 100);
    slot = empty->requestSlot(clip);
    // Three columns and two rows make (2, 1) the last cell. A clip at (100, 100) is held there
    // instead of getting a cell far from the other children.
    EXPECT_EQ(slot.column, 2);
    EXPECT_EQ(slot.row, 1);
}

// A child blocks a cell by crossing its leading edge, not by merely covering it. With roi 0 the
// edge is the left one at x 8; with Top or Bottom it is the upper one at y 2. That is why the
// child at (4, 2), 8 wide, blocks with roi 0 but not with Top.
TEST(SceneClipItem, ACellIsTakenOnlyByAChildReachingIntoItFromBefore)
{
    struct Case
    {
        const char* name;
        QRectF child;
        int roi;
        bool enabled;
        bool free;
    };
    // The cell is column 2, row 1: (8, 2, 4, 2).
    const Case cases[] = {
        {"starts at the cell", {8, 2, 4, 2}, 0, true, true},
        {"two bars from one bar before", {4, 2, 8, 2}, 0, true, false},
        {"ends where the cell starts", {4, 2, 4, 2}, 0, true, true},
        {"reaches 0.0002 into it", {4, 2, 4.0002, 2}, 0, true, false},
        {"starts 0.00005 before it", {7.99995, 2, 4, 2}, 0, true, true},
        {"in the row above", {4, 0, 8, 2}, 0, true, true},
        {"disabled", {4, 2, 8, 2}, 0, false, true},
        {"Top: starts at the cell's y", {4, 2, 8, 2}, Slot::Top, true, true},
        {"Top: from the row above", {8, 0, 4, 4}, Slot::Top, true, false},
        {"Bottom: from the row above", {8, 0, 4, 4}, Slot::Bottom, true, false},
    };
    for (const Case& c : cases) {
        // Each case gets a new rig, so no child of an earlier case can take part in the answer.
        ArrangerRig rig;
        Box* group = rig.box(QRectF(0, 0, 40, 10));
        Box* child = rig.leaf(c.child, group);
        child->setEnabled(c.enabled);
        Box* clip = rig.leaf(QRectF(0, 0, kBar, kRow));
        Slot slot;
        // The slot is filled by hand rather than by requestSlot, which would choose its own cell
        // and roi. Column and row stay as Slot makes them; the cell is given by x and y.
        slot.clip = clip;
        slot.x = 8.0;
        slot.y = 2.0;
        slot.roi = c.roi;
        EXPECT_EQ(group->isSlotFree(slot), c.free) << c.name;
        // What the clip claims is never in its way.
        slot.clip = child;
        // This must hold for the blocking cases too. Otherwise a clip longer than a bar could not
        // be moved one cell on, as its old place would block the new one.
        EXPECT_TRUE(group->isSlotFree(slot)) << c.name;
    }
}

// The search starts at the outermost group and goes down, so callers pass the clip to the top box
// and read from slot.owner which group took it.
TEST(SceneClipItem, NestPlacesTheClipIntoTheDeepestGroupThatTakesIt)
{
    ArrangerRig rig;
    Box* song = rig.box(QRectF(0, 0, 40, 10));
    Box* multi = rig.box(QRectF(0, 0, 16, 6), song);
    multi->setChildMarginLeft(1.0);
    multi->setChildMarginTop(1.0);
    rig.leaf(QRectF(1, 1, kBar, kRow), multi);
    Box* dragged = rig.leaf(QRectF(20, 20, kBar, kRow));
    // Both groups are watched because a nested clip lies inside the outer group as well, and only
    // the group that takes it may light up.
    QSignalSpy songHilite(song, &SceneClipItem::hilite);
    QSignalSpy multiHilite(multi, &SceneClipItem::hilite);

    // Over the multi group's second cell (its grid starts at (1, 1)).
    dragged->setPos(5.5, 1.0);
    const Slot slot = song->nest(dragged);
    EXPECT_TRUE(slot.valid);
    EXPECT_EQ(slot.owner, multi);
    EXPECT_EQ(slot.column, 1);
    EXPECT_EQ(slot.row, 0);
    EXPECT_EQ(dragged->parentItem(), multi);
    // The clip snaps to its cell: margin 1 plus one bar gives x 5, margin 1 plus no rows gives y
    // 1, both in the group's coordinates.
    EXPECT_EQ(dragged->pos(), QPointF(5.0, 1.0));
    EXPECT_TRUE(dragged->accepted());
    EXPECT_EQ(multiHilite.count(), 1);
    EXPECT_EQ(songHilite.count(), 0);

    // Nesting again where it already is: no new parent, no hilite.
    dragged->setAccepted(false);
    song->nest(dragged);
    EXPECT_EQ(dragged->parentItem(), multi);
    EXPECT_EQ(multiHilite.count(), 1);

    // A taken cell is refused, and the clip stays where it is.
    Box* other = rig.box(QRectF(0, 20, 40, 10));
    // This child runs from x 4 to 12 in row 1, so it enters column 2 from the column before and
    // blocks it.
    rig.leaf(QRectF(4, 2, 2 * kBar, kRow), other);
    Box* late = rig.leaf(QRectF(8.5, 22, kBar, kRow)); // over the middle of column 2, row 1
    const Slot refused = other->nest(late);
    // A refused slot still names the cell that was tried, so callers must look at `valid` and not
    // at the column or row.
    EXPECT_EQ(refused.column, 2);
    EXPECT_EQ(refused.row, 1);
    EXPECT_FALSE(refused.valid);
    EXPECT_FALSE(late->accepted());
    EXPECT_EQ(late->parentItem(), nullptr);
    EXPECT_EQ(late->pos(), QPointF(8.5, 22));
}

// Leaving has three effects in turn: the box goes to the top level at its old scene place, the
// group shrinks to what is left, and a top-level group left with one child gives that child up as
// well.
TEST(SceneClipItem, ABoxLeavingItsGroupIsThrownOutAndTheGroupDissolvesOrRefits)
{
    ArrangerRig rig;
    Box* group = rig.box(QRectF(10, 4, 20, 6));
    Box* a = rig.leaf(QRectF(0, 0, kBar, kRow), group);
    Box* b = rig.leaf(QRectF(kBar, 0, kBar, kRow), group);
    // With three children, the first departure shows the refit and the second the dissolving.
    // Starting with two would skip the refit.
    Box* c = rig.leaf(QRectF(2 * kBar, 2, kBar, kRow), group);

    c->emitLeaveParent(true);
    EXPECT_EQ(c->parentItem(), nullptr);
    // The group's (10, 4) plus the child's (8, 2); without that conversion the box would jump to
    // (8, 2) when it loses its parent.
    EXPECT_EQ(c->pos(), QPointF(18, 6)) << "same scene position";
    EXPECT_EQ(group->removed, 0);
    EXPECT_EQ(group->width(), 2 * kBar) << "refitted to the two left";
    EXPECT_EQ(group->height(), kRow);

    b->emitLeaveParent(true);
    EXPECT_EQ(group->removed, 1) << "a top-level group with one child dissolves";
    // The remaining child is released at its scene place too: (10, 4) for the group plus its own
    // (0, 0).
    EXPECT_EQ(a->parentItem(), nullptr);
    EXPECT_EQ(a->scenePos(), QPointF(10, 4));
    EXPECT_EQ(b->scenePos(), QPointF(14, 4));
}

// The result tells callers what to go on with: the freed child when a group of one dissolved, the
// group itself when it stays, null when it was empty and has gone. Code that keeps using the old
// group pointer after this call may hold a removed box.
TEST(SceneClipItem, BreakDownDissolvesTopLevelGroupsOfOneAndEmptyGroups)
{
    ArrangerRig rig;
    Box* top = rig.box(QRectF(10, 4, 8, 2));
    Box* only = rig.leaf(QRectF(3, 0, kBar, kRow), top);
    EXPECT_EQ(top->breakDown(), only);
    EXPECT_EQ(top->removed, 1);
    EXPECT_EQ(only->parentItem(), nullptr);
    // The child sat 3 units into a group at x 10, so it comes out at x 13 and does not move on
    // screen.
    EXPECT_EQ(only->pos(), QPointF(13, 4));

    Box* outer = rig.box(QRectF(0, 20, 40, 10));
    Box* nested = rig.box(QRectF(0, 0, 8, 2), outer);
    rig.leaf(QRectF(0, 0, kBar, kRow), nested);
    rig.leaf(QRectF(20, 0, kBar, kRow), outer);
    // Only the nesting differs from the first case, which shows that a single child dissolves a
    // group at the top level but not inside another group.
    EXPECT_EQ(nested->breakDown(), nested) << "a nested group of one stays";
    EXPECT_EQ(nested->removed, 0);

    Box* emptyTop = rig.box(QRectF(0, 40, 8, 2));
    EXPECT_EQ(emptyTop->breakDown(), nullptr);
    EXPECT_EQ(emptyTop->removed, 1);
    Box* emptyNested = rig.box(QRectF(10, 0, 8, 2), outer);
    // Being nested protects a group of one, but not an empty group.
    EXPECT_EQ(emptyNested->breakDown(), nullptr);
    EXPECT_EQ(emptyNested->removed, 1);
    Box* many = rig.box(QRectF(0, 60, 8, 2));
    rig.leaf(QRectF(0, 0, kBar, kRow), many);
    rig.leaf(QRectF(kBar, 0, kBar, kRow), many);
    EXPECT_EQ(many->breakDown(), many);
    EXPECT_EQ(many->removed, 0);
}

// The group's origin moves to its first child less the margins, and the children are shifted back
// by the same amount, so nothing moves in the scene. The parent then does the same around the
// group. The numbers are exact binary fractions, so exact comparison works.
TEST(SceneClipItem, UpdateBoundingBoxFitsTheGroupAroundItsChildrenAndRipplesUp)
{
    ArrangerRig rig;
    Box* outer = rig.box(QRectF(0, 0, 100, 100));
    Box* group = rig.box(QRectF(10, 10, 1, 1), outer);
    group->setChildMarginLeft(0.5);
    group->setChildMarginTop(0.25);
    group->setChildMarginRight(1.0);
    group->setChildMarginBottom(2.0);
    Box* a = rig.leaf(QRectF(3, 5, kBar, kRow), group);
    Box* b = rig.leaf(QRectF(9, 7, kBar, kRow), group);
    // The scene places are taken before the refit, because the children's local positions are
    // rewritten by it.
    const QPointF aScene = a->scenePos();
    const QPointF bScene = b->scenePos();
    QSignalSpy outerDelta(outer, &AbstractSceneModelItem::boundingBoxChanged);
    QSignalSpy delta(group, &AbstractSceneModelItem::boundingBoxChanged);

    group->updateBoundingBox(true);
    EXPECT_EQ(a->pos(), QPointF(0.5, 0.25));
    EXPECT_EQ(a->scenePos(), aScene);
    EXPECT_EQ(b->scenePos(), bScene);
    // The children begin at (3, 5). Less the margins 0.5 and 0.25, the group moves by (2.5, 4.75)
    // from (10, 10).
    EXPECT_EQ(group->scenePos(), QPointF(12.5, 14.75));
    // Left margin, the children's extent from 3 to 13, and right margin: 11.5. The height is built
    // the same way from 5 to 9.
    EXPECT_EQ(group->width(), 0.5 + 10.0 + 1.0);
    EXPECT_EQ(group->height(), 0.25 + 4.0 + 2.0);
    ASSERT_EQ(delta.count(), 1);
    // The signal carries a change, not a rectangle in the scene: the shift of the origin, then the
    // growth in size, 11.5 - 1 and 6.25 - 1.
    EXPECT_EQ(delta.at(0).at(0).toRectF(), QRectF(2.5, 4.75, 10.5, 5.25));
    // The outer group (no margins) refitted in turn around the group.
    EXPECT_EQ(outerDelta.count(), 1);
    // The outer group takes over the offset (12.5, 14.75), which leaves the inner one at its
    // origin with the same scene place.
    EXPECT_EQ(group->pos(), QPointF(0, 0));
    EXPECT_EQ(outer->rect(), QRectF(12.5, 14.75, 11.5, 6.25));

    // Without children: nothing changes, nothing is signalled.
    Box* empty = rig.box(QRectF(3, 3, 5, 5));
    QSignalSpy none(empty, &AbstractSceneModelItem::boundingBoxChanged);
    empty->updateBoundingBox(true);
    EXPECT_EQ(empty->rect(), QRectF(3, 3, 5, 5));
    EXPECT_EQ(none.count(), 0);
}

// The number is one plus the rounded count of bars between the box and its top-level box, so a
// top-level box is bar 1 wherever it lies, here at x 100.
TEST(SceneClipItem, TheBarNumberCountsFromTheTopLevelBoxWithQRound)
{
    ArrangerRig rig;
    Box* top = rig.box(QRectF(100, 0, 40, 10));
    EXPECT_EQ(top->absBarNumber(), 1);
    struct Case
    {
        double bars;
        int number;
    };
    // qRound takes halves upwards: 2.5 gives 3 and so bar 4, -0.5 gives 0 and so bar 1, -1.5 gives
    // -1 and so bar 0. std::round, which takes halves away from zero, would give 0 and -1 for the
    // last two.
    for (const Case& c : {Case{0.0, 1}, Case{2.4, 3}, Case{2.5, 4}, Case{-0.5, 1}, Case{-1.5, 0}}) {
        Box* child = rig.leaf(QRectF(c.bars * kBar, 0, kBar, kRow));
        // Qt keeps an item's local position when its parent changes, so the x set at the top level
        // now counts from `top`.
        child->setParentItem(top);
        EXPECT_EQ(child->absBarNumber(), c.number) << c.bars;
    }
    // A move within the group is counted when the box hears of its x (the
    // clip boxes listen to it).
    Box* group = rig.box(QRectF(3 * kBar, 0, 8, 2), top);
    group->onXChanged();
    EXPECT_EQ(group->absBarNumber(), 4);
    Box* grandChild = rig.leaf(QRectF(kBar, 0, kBar, kRow), group);
    grandChild->onXChanged();
    // The offsets of all levels add up: three bars for the group, one for the grandchild, plus one
    // gives 5. Once the group is at five bars, the same sum gives 7.
    EXPECT_EQ(grandChild->absBarNumber(), 5);
    QSignalSpy changed(grandChild, &SceneClipItem::absBarNumberChanged);
    group->setX(5 * kBar);
    group->onXChanged();
    EXPECT_EQ(grandChild->absBarNumber(), 7) << "a group's new number reaches its children";
    EXPECT_EQ(changed.count(), 1);
    grandChild->setParentItem(nullptr);
    // Out of its groups the box is its own top level, so its count starts again at 1.
    EXPECT_EQ(grandChild->absBarNumber(), 1);
}

// The comparison is relative, per coordinate, as in qFuzzyCompare. It keeps rounding noise in
// recomputed sectors from signalling a change.
TEST(SceneClipItem, PushSectorsEqualWithinOnePartInTenToTheTwelveSignalNothing)
{
    ArrangerRig rig;
    Box* box = rig.box(QRectF(0, 0, 8, 2));
    QSignalSpy h(box, &SceneClipItem::hPushSectorChanged);
    QSignalSpy v(box, &SceneClipItem::vPushSectorChanged);
    const QRectF sector(12.5, 3.0, 8.0, 2.0);
    box->setHPushSector(sector);
    box->setVPushSector(sector);
    EXPECT_EQ(h.count(), 1);
    EXPECT_EQ(v.count(), 1);
    // A relative error of 1e-13 lies ten times inside the limit of 1e-12; the 1e-9 used further
    // down lies well outside it.
    const double f = 1.0 + 1e-13;
    box->setHPushSector(QRectF(12.5 * f, 3.0 * f, 8.0 / f, 2.0 * f));
    box->setVPushSector(QRectF(12.5 / f, 3.0, 8.0, 2.0 / f));
    EXPECT_EQ(h.count(), 1);
    EXPECT_EQ(v.count(), 1);
    // One coordinate beyond the limit is enough, though the other three are equal.
    box->setHPushSector(QRectF(12.5, 3.0 * (1.0 + 1e-9), 8.0, 2.0));
    EXPECT_EQ(h.count(), 2);

    box->setVPushSector(QRectF(0, 0, 1, 1));
    // A relative tolerance shrinks to nothing at zero, so even 1e-300 differs from 0. Sectors that
    // rest at 0 therefore get no allowance for noise.
    box->setVPushSector(QRectF(1e-300, 0, 1, 1));
    EXPECT_EQ(v.count(), 3) << "0 to any other value is a change";

    // The model's signal clears the boxes' sectors, and each direction reports the change once.
    emit rig.model.resetPushSectors();
    EXPECT_TRUE(box->hPushSector().isNull());
    EXPECT_TRUE(box->vPushSector().isNull());
    EXPECT_EQ(h.count(), 3);
    EXPECT_EQ(v.count(), 4);
}

TEST(SceneClipItem, FlagSettersSignalOnlyChangesAndDehiliteClearsThreeFlags)
{
    ArrangerRig rig;
    Box* box = rig.box(QRectF(0, 0, 8, 2));
    QSignalSpy hilited(box, &SceneClipItem::hilitedChanged);
    QSignalSpy hLine(box, &SceneClipItem::showHorizontalPushLineChanged);
    QSignalSpy vLine(box, &SceneClipItem::showVerticalPushLineChanged);
    // The second call asks for the state already reached, so the two together give one signal.
    box->onHilite(true);
    box->setHilited(true);
    box->setShowVerticalPushLine(true);
    EXPECT_EQ(hilited.count(), 1);
    // Taking the highlight off also clears both push lines. The vertical one was on and signals;
    // the horizontal one was already off and stays silent.
    box->onHilite(false);
    EXPECT_FALSE(box->hilited());
    EXPECT_FALSE(box->showVerticalPushLine());
    EXPECT_EQ(hilited.count(), 2);
    EXPECT_EQ(vLine.count(), 2);
    EXPECT_EQ(hLine.count(), 0) << "a flag that was off signals nothing";

    QSignalSpy margin(box, &SceneClipItem::childMarginLeftChanged);
    box->setChildMarginLeft(0.5);
    box->setChildMarginLeft(0.5);
    EXPECT_EQ(margin.count(), 1);
    EXPECT_EQ(box->type(), QStringLiteral("Clip"));
    EXPECT_EQ(box->musicType(), QStringLiteral("Clip"));
    EXPECT_FALSE(box->aux());
    EXPECT_EQ(box->property("type").toString(), QStringLiteral("Clip"));
}

// Two tests of contact are in play: collidesWithItem, where touching edges count once neighbours
// are switched on, and colliders(), which wants a real overlap.
TEST(SceneClipItem, NeighboursTouchingEdgeToEdgeCollideButBoxesInOtherGroupsNever)
{
    ArrangerRig rig;
    Box* group = rig.box(QRectF(0, 0, 40, 10));
    Box* left = rig.leaf(QRectF(0, 0, 8, 2), group);
    Box* right = rig.leaf(QRectF(8, 0, 8, 2), group);
    Box* overlapping = rig.leaf(QRectF(12, 0, 8, 2), group);
    Box* elsewhere = rig.leaf(QRectF(8, 0, 8, 2)); // top level, same scene place as `right`

    EXPECT_FALSE(left->collidesWithItem(right, Qt::IntersectsItemBoundingRect));
    left->setNeighbours(true);
    EXPECT_TRUE(left->collidesWithItem(right, Qt::IntersectsItemBoundingRect));
    EXPECT_FALSE(left->collidesWithItem(elsewhere, Qt::IntersectsItemBoundingRect)) << "another group";
    EXPECT_TRUE(left->collidesWithItem(left, Qt::IntersectsItemShape));

    // colliders: siblings overlapping by more than the tolerance.
    EXPECT_EQ(right->colliders(0), QList<SceneClipItem*>({overlapping}));
    EXPECT_TRUE(elsewhere->colliders(0).isEmpty()) << "a top-level box needs flag 2";
    Box* topNeighbour = rig.leaf(QRectF(14, 0, 8, 2));
    const QList<SceneClipItem*> topLevel = elsewhere->colliders(2);
    // The two are the neighbour from 14 to 22 and the group. The group's children share the same
    // scene area but are not siblings, so they are not listed.
    EXPECT_EQ(topLevel.size(), 2);
    EXPECT_TRUE(topLevel.contains(topNeighbour));
    EXPECT_TRUE(topLevel.contains(group)) << "the group it lies on is a top-level sibling";
    overlapping->setEnabled(false);
    // A disabled box drops out of colliders() and, below, out of leafClips() too.
    EXPECT_TRUE(right->colliders(0).isEmpty());

    EXPECT_EQ(group->leafClips(), QList<SceneClipItem*>({left, right}));
    EXPECT_EQ(left->leafClips(), QList<SceneClipItem*>({left}));
}

// A cell size of zero or less cannot be divided by, so each grid question has to give a harmless
// answer: an invalid slot, a cell that is not free, the bar number left as it was.
TEST(SceneClipItem, ANegativeOrZeroBarWidthOrRowHeightGivesNoSlotAndOneWarning)
{
    struct Case
    {
        double barWidth;
        double rowHeight;
    };
    for (const Case& c : {Case{0.0, 2.0}, Case{-4.0, 2.0}, Case{4.0, 0.0}, Case{4.0, -1.0}}) {
        // Declared before the rig so that it hears what the rig logs while being built and
        // outlives it.
        varnel::test::MessageCapture log;
        ArrangerRig rig(c.barWidth, c.rowHeight);
        Box* group = rig.box(QRectF(0, 0, 40, 10));
        Box* child = rig.leaf(QRectF(8, 0, 4, 2), group);
        // Read while the grid is already bad; the later update has to leave this number alone.
        const int bar = child->absBarNumber();
        Box* clip = rig.leaf(QRectF(5, 0, 4, 2));
        const Slot slot = group->requestSlot(clip);
        EXPECT_FALSE(slot.valid);
        EXPECT_EQ(slot.owner, group);
        const Slot nested = group->nest(clip);
        EXPECT_FALSE(nested.valid);
        EXPECT_FALSE(clip->accepted());
        EXPECT_EQ(clip->parentItem(), nullptr);
        EXPECT_EQ(clip->pos(), QPointF(5, 0));
        EXPECT_FALSE(group->isSlotFree(slot));
        child->onUpdateAbsBarNumber();
        EXPECT_EQ(child->absBarNumber(), bar);
        // requestSlot, nest, isSlotFree and the bar number update have all met the bad grid by
        // now, yet it is reported once, since these run repeatedly during a drag.
        EXPECT_EQ(log.matching({"no grid"}).size(), 1)
            << c.barWidth << " x " << c.rowHeight << ": " << log.messages().join('\n').toStdString();

        // A usable grid again, then a bad one: warned once more.
        rig.setNumber("/Client/Arranger/CurrentBarWidth", 4.0);
        rig.setNumber("/Client/Arranger/DefaultClipHeight", 2.0);
        EXPECT_TRUE(group->nest(clip).valid);
        rig.setNumber("/Client/Arranger/CurrentBarWidth", 0.0);
        group->requestSlot(clip);
        group->requestSlot(clip);
        // A usable grid in between arms the warning again: one for the first bad spell, one for
        // the second, however often the second is asked about.
        EXPECT_EQ(log.matching({"no grid"}).size(), 2);
    }
}

// -- Auxiliary items ---------------------------------------------------------------------

TEST(AuxiliaryItem, WithoutAMainClipItIsOneTopLevelCellAtTheOrigin)
{
    ArrangerRig rig;
    struct Case
    {
        const char* type;
        const char* musicType;
    };
    // The music type is filled in only for the two temporary groups, which name the kind of group
    // they stand for; the other types leave it empty without a main clip.
    for (const Case& c : {Case{"ClipStub", ""}, Case{"TmpMultiClip", "MultiClip"}, Case{"TmpSongClip", "SongClip"},
                          Case{"DragClip", ""}, Case{"SnapClip", ""}, Case{"HintClip", ""}, Case{"Nest", ""}}) {
        AuxiliarySceneClipItem* aux = rig.model.auxiliaryItem(QString::fromLatin1(c.type), nullptr);
        ASSERT_TRUE(aux);
        EXPECT_EQ(aux->type(), QString::fromLatin1(c.type));
        EXPECT_EQ(aux->musicType(), QString::fromLatin1(c.musicType)) << c.type;
        EXPECT_EQ(aux->rect(), QRectF(0, 0, kBar, kRow)) << c.type;
        EXPECT_EQ(aux->parentItem(), nullptr);
        EXPECT_TRUE(aux->aux());
        EXPECT_FALSE(aux->isEnabled()) << "new auxiliary items stay out of the grid's answers";
        EXPECT_TRUE(aux->canNest(nullptr));
        EXPECT_EQ(aux->mainClip(), nullptr);
        EXPECT_EQ(aux->scene(), &rig.model);
    }
}

TEST(AuxiliaryItem, ItFollowsItsMainClipAndForgetsItWhenTheClipDies)
{
    ArrangerRig rig;
    Box* group = rig.box(QRectF(10, 10, 20, 6));
    Box* main = rig.leaf(QRectF(4, 2, 3 * kBar, kRow), group);
    AuxiliarySceneClipItem* aux = rig.model.auxiliaryItem(QStringLiteral("ClipStub"), main);
    EXPECT_EQ(aux->mainClip(), main);
    // The item joins its main clip's group, which is why the two rectangles can be equal: both are
    // in that group's coordinates.
    EXPECT_EQ(aux->parentItem(), group);
    EXPECT_EQ(aux->rect(), main->rect());
    EXPECT_TRUE(aux->represents(main));
    EXPECT_TRUE(aux->represents(aux));
    EXPECT_EQ(aux->musicType(), main->musicType());
    EXPECT_FALSE(aux->canNest(nullptr)) << "a leaf's answer";
    aux->setInvalidPosition(true);
    EXPECT_TRUE(main->invalidPosition()) << "forwarded to the main clip";
    EXPECT_TRUE(aux->invalidPosition());

    QSignalSpy changed(aux, &AuxiliarySceneClipItem::mainClipChanged);
    // Deleting the clip directly is the hard case, as nobody tells the item beforehand. It must
    // drop its pointer, leave the group and go back to a single cell.
    delete main;
    EXPECT_EQ(aux->mainClip(), nullptr);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(aux->parentItem(), nullptr);
    EXPECT_EQ(aux->rect(), QRectF(0, 0, kBar, kRow));
    // The flag set above went to the main clip and was not kept here, so without that clip the
    // item shows its own, still unset.
    EXPECT_FALSE(aux->invalidPosition()) << "its own flag again";
    EXPECT_EQ(aux->property("mainClip").value<QObject*>(), nullptr);

    // Setting the same main clip again changes nothing.
    aux->setMainClip(nullptr);
    EXPECT_EQ(changed.count(), 1);
}

// A view draws a marker from the marker's own properties: the flag it
// forwards to its main clip must be told through the marker's own signal,
// whoever sets it and whichever clip the marker follows.
TEST(AuxiliaryItem, AMarkerTellsItsViewOfItsMainClipsMisplacedFlag)
{
    ArrangerRig rig;
    Box* main = rig.leaf(QRectF(4, 2, kBar, kRow));
    Box* other = rig.leaf(QRectF(4, 8, kBar, kRow));
    AuxiliarySceneClipItem* marker = rig.model.auxiliaryItem(QStringLiteral("DragClip"), main);
    // The hint follows the marker, not the clip, so a change has to pass through two links to
    // reach it.
    AuxiliarySceneClipItem* hint = rig.model.auxiliaryItem(QStringLiteral("HintClip"), marker);
    QSignalSpy markerTold(marker, &SceneClipItem::invalidPositionChanged);
    QSignalSpy hintTold(hint, &SceneClipItem::invalidPositionChanged);
    // Reads the value through the Qt property, as a view does, and so covers the property as well
    // as the getter.
    const auto shown = [](QObject* item) { return item->property("invalidPosition").toBool(); };

    marker->setInvalidPosition(true);
    EXPECT_TRUE(shown(marker));
    EXPECT_TRUE(shown(hint)) << "through the marker it follows";
    EXPECT_EQ(markerTold.count(), 1);
    EXPECT_EQ(hintTold.count(), 1);

    main->setInvalidPosition(false);
    EXPECT_FALSE(shown(marker));
    EXPECT_EQ(markerTold.count(), 2) << "the main clip's own change";
    EXPECT_EQ(hintTold.count(), 2);

    // Set before the switch, so the marker has to pick up a flag that was already there and will
    // not be signalled again.
    other->setInvalidPosition(true);
    marker->setMainClip(other);
    EXPECT_TRUE(shown(marker));
    EXPECT_GE(markerTold.count(), 3) << "another main clip, another flag";
    // Raised first so that lowering it below is a real change; setting false on a flag that is
    // already false would prove nothing.
    main->setInvalidPosition(true);
    const int told = markerTold.count();
    main->setInvalidPosition(false);
    EXPECT_EQ(markerTold.count(), told) << "the clip it no longer follows";
}

TEST(AuxiliaryItem, ItemsGoBackToThePoolOfTheirTypeAndComeOutAgain)
{
    ArrangerRig rig;
    Box* main = rig.leaf(QRectF(8, 4, kBar, kRow));
    AuxiliarySceneClipItem* stub = rig.model.auxiliaryItem(QStringLiteral("ClipStub"), main);
    stub->setEnabled(true);
    // Removing an auxiliary item returns it to its pool instead of deleting it: it forgets its
    // clip, is disabled and drops to z -1. `stub` therefore stays a valid pointer and can be
    // compared later.
    stub->removeClip();
    EXPECT_EQ(stub->mainClip(), nullptr);
    EXPECT_FALSE(stub->isEnabled());
    EXPECT_EQ(stub->zValue(), -1.0);
    // Asked for while the stub is waiting in its pool, to show that one type is not served from
    // the pool of another.
    EXPECT_EQ(rig.model.auxiliaryItem(QStringLiteral("TmpMultiClip"), nullptr)->type(), QStringLiteral("TmpMultiClip"));
    AuxiliarySceneClipItem* again = rig.model.auxiliaryItem(QStringLiteral("ClipStub"), main);
    EXPECT_EQ(again, stub);
    EXPECT_EQ(again->zValue(), 0.0);
    EXPECT_EQ(again->mainClip(), main);

    // A raw pointer could not show that the item was deleted; QPointer turns null when it is.
    QPointer<AuxiliarySceneClipItem> gone(again);
    rig.model.releaseAuxiliaryItem(again, false);
    EXPECT_TRUE(gone.isNull()) << "not recycled: removed from the scene";
    EXPECT_NE(rig.model.auxiliaryItem(QStringLiteral("ClipStub"), nullptr), nullptr);
}

// A marker normally stands for the clip it follows, so that clip cannot block it. While copying,
// the original stays where it is and counts like any other child.
TEST(AuxiliaryItem, ADragMarkerInCopyModeDoesNotClaimItsMainClip)
{
    ArrangerRig rig;
    Box* group = rig.box(QRectF(0, 0, 40, 10));
    Box* main = rig.leaf(QRectF(0, 0, 2 * kBar, kRow), group); // reaches into column 1
    // Two more children make the region (the main clip left out) reach over column 1.
    rig.leaf(QRectF(6 * kBar, 0, kBar, kRow), group);
    rig.leaf(QRectF(0, kRow, kBar, kRow), group);
    auto* marker = static_cast<DragClip*>(rig.model.auxiliaryItem(QStringLiteral("DragClip"), main));
    // Following the clip has put the marker into the group. It is taken out so that nest() has a
    // change of parent to make.
    marker->setParentItem(nullptr);
    marker->setPos(4.5, 0.0); // over column 1

    Slot slot = group->requestSlot(marker);
    ASSERT_EQ(slot.column, 1);
    EXPECT_TRUE(group->isSlotFree(slot)) << "out of copy mode the dragged clip is the marker's own";
    EXPECT_TRUE(marker->represents(main));

    rig.model.setCopyMode(true);
    EXPECT_FALSE(marker->represents(main));
    EXPECT_TRUE(marker->represents(marker));
    // The original runs from 0 to 8 and enters column 1, which starts at 4, from before.
    EXPECT_FALSE(group->isSlotFree(slot)) << "in copy mode the original stays in the way";
    EXPECT_FALSE(group->nest(marker).valid);
    EXPECT_FALSE(marker->accepted());

    rig.model.setCopyMode(false);
    const Slot nested = group->nest(marker);
    EXPECT_TRUE(nested.valid);
    EXPECT_EQ(marker->parentItem(), group);
    EXPECT_EQ(marker->pos(), QPointF(kBar, 0));
    EXPECT_EQ(marker->breakDown(), marker);
}

TEST(AuxiliaryItem, ANestShowsTheGroupsFrameWithOneBlockInsideItsMargins)
{
    struct Case
    {
        double left;
        double right;
        double top;
        double bottom;
        QRectF substitute;
    };
    // The block is the group's size less the margins: 8 - 0.5 - 0.5 = 7 by 4 - 0.25 - 0.25 = 3.5.
    // In the second case 8 - 5 - 5 would be -2, so the size stops at 0 while the corner stays at
    // the margins.
    const Case cases[] = {
        {0.5, 0.5, 0.25, 0.25, QRectF(0.5, 0.25, 7.0, 3.5)},
        {5.0, 5.0, 3.0, 3.0, QRectF(5.0, 3.0, 0.0, 0.0)}, // margins wider than the group
    };
    for (const Case& c : cases) {
        ArrangerRig rig;
        Box* group = rig.box(QRectF(12, 6, 8, 4));
        group->setChildMarginLeft(c.left);
        group->setChildMarginRight(c.right);
        group->setChildMarginTop(c.top);
        group->setChildMarginBottom(c.bottom);
        auto* nest = static_cast<Nest*>(rig.model.auxiliaryItem(QStringLiteral("Nest"), nullptr));
        EXPECT_EQ(nest->substitute(), nullptr);
        // Watching starts before the main clip is set, as that is when the margins are copied.
        QSignalSpy margins(nest, &SceneClipItem::childMarginLeftChanged);
        nest->setMainClip(group);
        EXPECT_EQ(nest->rect(), group->rect());
        EXPECT_EQ(nest->childMarginLeft(), c.left);
        EXPECT_EQ(nest->childMarginBottom(), c.bottom);
        EXPECT_EQ(margins.count(), 0) << "margins are copied without their signals";
        ASSERT_TRUE(nest->substitute());
        EXPECT_EQ(nest->substitute()->type(), QStringLiteral("AllChildrenSubstitute"));
        EXPECT_EQ(nest->substitute()->parentItem(), nest);
        EXPECT_EQ(nest->substitute()->rect(), c.substitute);
        EXPECT_EQ(nest->breakDown(), nest);
    }
}

TEST(AuxiliaryItem, ASnapMarkerStepsAsideForItsMainClip)
{
    ArrangerRig rig;
    Box* target = rig.leaf(QRectF(8, 2, kBar, kRow));
    auto* snap = static_cast<SnapClip*>(rig.model.auxiliaryItem(QStringLiteral("SnapClip"), target));
    snap->setEnabled(true);
    // Puts the target in the state breakDown() has to reverse: the marker enabled in place of its
    // clip.
    target->setEnabled(false);
    QSignalSpy changed(snap, &AuxiliarySceneClipItem::mainClipChanged);
    EXPECT_EQ(snap->breakDown(), snap);
    EXPECT_TRUE(target->isEnabled());
    EXPECT_FALSE(snap->isEnabled());
    EXPECT_EQ(snap->mainClip(), nullptr);
    EXPECT_EQ(changed.count(), 0) << "forgotten without a signal";
}

TEST(AuxiliaryItem, AHintBoxKeepsItsParentAndTakesTheMainClipsPlaceThere)
{
    ArrangerRig rig;
    Box* group = rig.box(QRectF(20, 10, 30, 8));
    Box* main = rig.leaf(QRectF(4, 2, 3 * kBar, kRow), group);
    Box* holder = rig.box(QRectF(2, 1, 50, 50));
    auto* hint = static_cast<HintClip*>(rig.model.auxiliaryItem(QStringLiteral("HintClip"), nullptr));
    // The parent is set before the main clip, because the hint's position is worked out inside it.
    // The clip is at (24, 12) in the scene, which is (22, 11) in a holder at (2, 1).
    hint->setParentItem(holder);
    hint->setMainClip(main);
    EXPECT_EQ(hint->parentItem(), holder);
    EXPECT_EQ(hint->scenePos(), main->scenePos());
    EXPECT_EQ(hint->width(), main->width());
    hint->setMainClip(nullptr);
    EXPECT_EQ(hint->parentItem(), nullptr);
    EXPECT_EQ(hint->rect(), QRectF(0, 0, kBar, kRow));
}

TEST(AuxiliaryItem, ATemporaryGroupRefitsAroundANestedClipAndTellsWhereItSits)
{
    ArrangerRig rig;
    AuxiliarySceneClipItem* tmp = rig.model.auxiliaryItem(QStringLiteral("TmpMultiClip"), nullptr);
    // New auxiliary items are disabled and the grid passes over them, so the group has to be
    // enabled before it can take a clip.
    tmp->setEnabled(true);
    tmp->setPos(20, 10);
    Box* snapped = rig.leaf(QRectF(0, 0, kBar, kRow), tmp);
    tmp->updateBoundingBox(false);
    Box* clip = rig.leaf(QRectF(16.5, 10, kBar, kRow)); // left of the group
    const Slot slot = tmp->nest(clip);
    ASSERT_TRUE(slot.valid);
    EXPECT_EQ(clip->parentItem(), tmp);
    EXPECT_EQ(slot.owner, tmp);
    // The clip lands one bar left of the group, at -4. The refit then moves the group from 20 to
    // 16, which puts the clip at 0 and the snapped one at 4. A slot still saying -4 would be wrong
    // by a bar.
    EXPECT_EQ(slot.x, clip->pos().x()) << "the slot tells the place after the refit";
    EXPECT_EQ(slot.column, 0);
    EXPECT_EQ(snapped->pos().x(), kBar);
    EXPECT_EQ(clip->scenePos(), QPointF(16, 10));
    EXPECT_EQ(tmp->rect(), QRectF(16, 10, 2 * kBar, kRow));
    // Left with one child at the top level, it throws the child out and goes back to its pool.
    clip->emitLeaveParent(true);
    EXPECT_EQ(snapped->parentItem(), nullptr);
    EXPECT_EQ(tmp->mainClip(), nullptr);
    EXPECT_FALSE(tmp->isEnabled());
    // Getting the same pointer back shows that the group was returned to its pool and not deleted.
    EXPECT_EQ(rig.model.auxiliaryItem(QStringLiteral("TmpMultiClip"), nullptr), tmp);
}

} // namespace
