// The arranger model's geometry on plain boxes (bar 100, row 20): pushes to
// the right and to the left, a push line cutting a nested group, a push
// carried up to the enclosing group, placement below what a new box
// overlaps, closing silence gaps (also inside a nested group, and not for an
// overlap or a step below the tolerance), and the record of moves the
// content can take back.

#include "SceneRig.h"

#include "Support/PropertyValues.h"

#include "StateMap/StateTranslator/StringTranslator.h"

#include <gtest/gtest.h>

// Named: the build joins the test files into one unit.
namespace arrangergeometrytest {

using scenetest::ArrangerRig;
using scenetest::Box;

// Each test builds a fresh rig, lays out groups and leaves by hand, calls the arranger model
// directly and compares the resulting places. A push takes two calls: one records a sector on the
// enclosing group, and the next carries it out on the boxes and clears it. A leaf's rectangle is
// given relative to its group, so results are mostly read as scene positions, which stay
// comparable when a group refits. Gap closing and the move record are driven through the same
// model, and one test goes through a property instead of a call.
constexpr double kBar = 100.0;
constexpr double kRow = 20.0;

// One push layout: the pushing box always spans 400 to 600, and only the sibling and the direction
// differ.
struct PushCase
{
    const char* name;
    QRectF sibling;
    // Slot flags; with Slot::Right the sibling goes right, and with Slot::Bottom alone it goes
    // left here.
    int direction;
    // The x is the push line and the width is the signed distance: negative means a push to the
    // left.
    QRectF sector;
    QRectF siblingAfter;
};

// To the right, the sibling starts at 500 and the pushing box ends at 600, so the sector is 100
// wide and the sibling lands at 600. To the left, the sibling's right edge at 600 must come back
// to the pushing box's left edge at 400, so the width is -200 and the sibling goes from 500 to
// 300.
TEST(ArrangerPush, ADroppedBoxPushesItsSiblingJustFarEnoughToClearIt)
{
    const PushCase cases[] = {
        {"right", QRectF(500, 0, 200, kRow), Slot::Right | Slot::Bottom, QRectF(500, 0, 100, 100),
         QRectF(600, 0, 200, kRow)},
        {"left", QRectF(500, 0, 100, kRow), Slot::Bottom, QRectF(600, 0, -200, 100), QRectF(300, 0, 100, kRow)},
    };
    for (const PushCase& c : cases) {
        ArrangerRig rig(kBar, kRow);
        Box* group = rig.box(QRectF(0, 0, 1000, 100));
        Box* sibling = rig.leaf(c.sibling, group);
        Box* clip = rig.leaf(QRectF(400, 0, 200, kRow), group);
        QList<SceneClipItem*> colliders = clip->colliders(1);
        ASSERT_EQ(colliders, QList<SceneClipItem*>{sibling}) << c.name;
        rig.model.updatePushSectors(clip, false, c.direction, colliders);
        EXPECT_EQ(group->hPushSector(), c.sector) << c.name;
        rig.model.pushClips(clip, nullptr);
        // The group refits around its children: scene places compare.
        EXPECT_EQ(sibling->sceneBoundingRect(), c.siblingAfter) << c.name;
        EXPECT_EQ(clip->sceneBoundingRect(), QRectF(400, 0, 200, kRow)) << c.name << ": the pushing box stays";
        EXPECT_TRUE(group->hPushSector().isNull()) << c.name << ": a carried-out push is cleared";
    }
}

TEST(ArrangerPush, ABoxInsideItsGroupOverlappingNothingMakesNoSectorAndNoNest)
{
    ArrangerRig rig(kBar, kRow);
    Box* group = rig.box(QRectF(0, 0, 1000, 100));
    rig.leaf(QRectF(0, 0, 100, kRow), group);
    Box* clip = rig.leaf(QRectF(300, 0, 100, kRow), group);
    // Counted after the layout is built, so only boxes added by the sector update would change it.
    const int itemsBefore = rig.model.items().size();
    rig.model.updatePushSectors(clip, int(Slot::Left), int(Slot::Right | Slot::Bottom));
    EXPECT_TRUE(group->hPushSector().isNull());
    EXPECT_TRUE(group->vPushSector().isNull());
    EXPECT_EQ(rig.model.items().size(), itemsBefore) << "no nest box was made";
}

// The line at 450 falls inside the nested group, which spans 200 to 800. The child at 200 lies
// left of it and stays; the one at 500 and the top-level leaf at 1000 each move by 150.
TEST(ArrangerPush, APushLineCuttingANestedGroupPushesOnlyItsChildrenRightOfTheLine)
{
    ArrangerRig rig(kBar, kRow);
    Box* top = rig.box(QRectF(0, 0, 2000, 100));
    Box* nested = rig.box(QRectF(200, 0, 600, kRow), top);
    Box* before = rig.leaf(QRectF(0, 0, 200, kRow), nested); // scene 200-400
    Box* after = rig.leaf(QRectF(300, 0, 200, kRow), nested); // scene 500-700
    Box* later = rig.leaf(QRectF(1000, 0, 100, kRow), top);
    // The sector is set by hand, so this checks the carrying out alone, whatever the sector
    // calculation does.
    top->setHPushSector(QRectF(450, 0, 150, 100));
    rig.model.pushClips(top, nullptr);
    EXPECT_EQ(nested->scenePos(), QPointF(200, 0)) << "the cut group stays";
    EXPECT_EQ(before->scenePos(), QPointF(200, 0));
    EXPECT_EQ(after->scenePos(), QPointF(650, 0));
    EXPECT_EQ(later->scenePos(), QPointF(1150, 0));
    // The width follows the children: the right one now starts at 450 inside the group and is 200
    // long, which gives 650.
    EXPECT_EQ(nested->width(), 650.0) << "the cut group grows by the push";
    EXPECT_TRUE(nested->hPushSector().isNull());
}

TEST(ArrangerPush, APushIsCarriedToTheEnclosingGroupByAtLeastOneUnit)
{
    ArrangerRig rig(kBar, kRow);
    Box* top = rig.box(QRectF(0, 0, 2000, 100));
    Box* group = rig.box(QRectF(0, 0, 400, kRow), top);
    Box* neighbour = rig.leaf(QRectF(400, 0, 100, kRow), top);
    rig.leaf(QRectF(0, 0, 200, kRow), group);
    // A box sticking out of its group's right edge.
    Box* clip = rig.leaf(QRectF(200, 0, 300, kRow), group);
    rig.model.updatePushSectors(clip, int(Slot::Left), int(Slot::Right | Slot::Bottom));
    // Copied before the push, because carrying a sector out clears it.
    const QRectF carried = top->hPushSector();
    EXPECT_EQ(carried.x(), 400.0) << "at the group's right edge";
    EXPECT_GE(carried.width(), 1.0);
    rig.model.pushClips(clip, nullptr);
    // Compared with the group's edge after the push, since the group has grown around the box that
    // stuck out; the small allowance absorbs rounding.
    EXPECT_GE(neighbour->x(), group->x() + group->width() - 1e-4) << "the neighbour clears the grown group";
}

// At y 10 to 30 the box overlaps only the first leaf. Half its height below that leaf would be 50,
// which is on the second leaf, so it has to go on to 60 + 10 = 70.
TEST(ArrangerPlacement, ANewBoxWalksDownBelowWhatItOverlaps)
{
    ArrangerRig rig(kBar, kRow);
    rig.leaf(QRectF(0, 0, 100, 40));
    rig.leaf(QRectF(50, 30, 100, 30)); // bottom 60
    Box* clip = rig.leaf(QRectF(20, 10, 100, 20));
    rig.model.placeClipSensibly(clip);
    EXPECT_EQ(clip->y(), 70.0) << "half its height below the lowest bottom";
    // Spans 65 to 100, across the box's new place at 70, so a second placement must move it again,
    // to 100 + 10.
    Box* other = rig.leaf(QRectF(0, 65, 100, 35)); // bottom 100
    (void)other;
    rig.model.placeClipSensibly(clip);
    EXPECT_EQ(clip->y(), 110.0);
    EXPECT_EQ(clip->x(), 20.0) << "the box keeps its x";
}

// Gaps are judged along x across rows: in the second case the leaf one row down covers 300 to 500
// and bridges the space after 400. The remaining step of 0.00005 is too small to close. With two
// gaps the shifts add up, so the third leaf moves by 200 + 200, from 600 to 200.
TEST(ArrangerGaps, GapsBetweenLeavesCloseAndAnOverlapOrATinyStepIsNoGap)
{
    struct Case
    {
        const char* name;
        std::vector<QRectF> leaves;
        bool closes;
        std::vector<double> xAfter;
    };
    const Case cases[] = {
        {"one gap", {QRectF(0, 0, 400, kRow), QRectF(600, 0, 200, kRow)}, true, {0, 400}},
        {"overlap and tiny step",
         {QRectF(0, 0, 400, kRow), QRectF(300, kRow, 200, kRow), QRectF(500.00005, 0, 199.99995, kRow)},
         false,
         {0, 300, 500.00005}},
        {"two gaps", {QRectF(0, 0, 100, kRow), QRectF(300, 0, 100, kRow), QRectF(600, 0, 100, kRow)}, true,
         {0, 100, 200}},
    };
    for (const Case& c : cases) {
        ArrangerRig rig(kBar, kRow);
        Box* song = rig.box(QRectF(0, 0, 1000, 100));
        std::vector<Box*> leaves;
        for (const QRectF& r : c.leaves)
            leaves.push_back(rig.leaf(r, song));
        EXPECT_EQ(rig.model.closeSilenceGaps(song), c.closes) << c.name;
        // The allowance is far below the 0.00005 step, so closing that step by mistake would fail
        // here.
        for (size_t i = 0; i < leaves.size(); ++i)
            EXPECT_NEAR(leaves[i]->scenePos().x(), c.xAfter[i], 1e-9) << c.name << " leaf " << i;
    }
}

TEST(ArrangerGaps, AGapInsideANestedGroupClosesThereAndTheBoxesAfterFollow)
{
    ArrangerRig rig(kBar, kRow);
    Box* song = rig.box(QRectF(0, 0, 2000, 100));
    Box* first = rig.leaf(QRectF(0, 0, 100, kRow), song);     // 0-100
    Box* multi = rig.box(QRectF(200, 0, 500, kRow), song);     // gap 100-200 before it
    Box* a = rig.leaf(QRectF(0, 0, 100, kRow), multi);         // 200-300
    Box* b = rig.leaf(QRectF(400, 0, 100, kRow), multi);       // 600-700: gap 300-600 inside
    Box* last = rig.leaf(QRectF(800, 0, 100, kRow), song);     // 800-900: gap 700-800
    // Called with a leaf deep inside, yet the gaps of the whole song close. The shifts accumulate:
    // 100 for the first nested leaf, 400 for the second, 500 for the last box.
    EXPECT_TRUE(rig.model.closeSilenceGaps(a));
    EXPECT_EQ(first->scenePos().x(), 0.0);
    EXPECT_EQ(a->scenePos().x(), 100.0);
    EXPECT_EQ(b->scenePos().x(), 200.0);
    EXPECT_EQ(multi->width(), 200.0) << "the nested group shrinks around its children";
    EXPECT_EQ(last->scenePos().x(), 300.0);
}

TEST(ArrangerGaps, AllClipsClosesEveryTopLevelGroupAndResetsTheRequest)
{
    ArrangerRig rig(kBar, kRow);
    Box* one = rig.box(QRectF(0, 0, 1000, 100));
    Box* two = rig.box(QRectF(0, 200, 1000, 100));
    Box* x = rig.leaf(QRectF(0, 0, 100, kRow), one);
    Box* y = rig.leaf(QRectF(500, 0, 100, kRow), one);
    rig.leaf(QRectF(0, 0, 100, kRow), two);
    Box* z = rig.leaf(QRectF(700, 0, 100, kRow), two);
    Property* closeGaps = rig.map->getProperty("/Client/Arranger/CloseGaps").get();
    // Writing the state is the whole request; the closing has happened by the time the next line
    // runs.
    closeGaps->setState(StringTranslator::createInitialState("AllClips", false), true);
    EXPECT_EQ(y->scenePos().x() - x->scenePos().x(), 100.0);
    EXPECT_EQ(z->scenePos().x(), 100.0);
    EXPECT_EQ(controllers::text(closeGaps), "");
}

// The box is moved by 20 first and the record then gets 10 twice. Adding to the record does not
// move the box, so the undo takes back the sum, from 120 to 100.
TEST(ArrangerCollisions, TheRecordTakesEachBoxBackByItsSumOnce)
{
    ArrangerRig rig(kBar, kRow);
    Box* clip = rig.leaf(QRectF(100, 0, 100, kRow));
    clip->moveBy(20, 0);
    rig.model.addCollisionRelosultion(clip, QVector2D(10, 0));
    rig.model.addCollisionRelosultion(clip, QVector2D(10, 0));
    rig.model.undoCollisionResolution();
    EXPECT_EQ(clip->pos(), QPointF(100, 0));
    rig.model.undoCollisionResolution();
    EXPECT_EQ(clip->pos(), QPointF(100, 0)) << "the record is empty after one undo";
    rig.model.addCollisionRelosultion(clip, QVector2D(5, 5));
    // Clearing drops the recorded moves without applying them, so the undo after it finds nothing
    // to take back.
    rig.model.clearCollisionResolutions();
    rig.model.undoCollisionResolution();
    EXPECT_EQ(clip->pos(), QPointF(100, 0));
}

} // namespace arrangergeometrytest
