// The arranger's scene on the real arranger node (a bar of 4 units, a row
// of 2.05): boxes made for the clips the node lists, both ways between a box
// and its clip's states, groups left with and without a simple leave,
// nesting per type, the create, import and duplicate requests as one undo
// step each, drags whose undo and redo give the node back byte for byte, a
// rejected drop that leaves nothing behind, trims to whole bars (ten in a
// row by the script, its collector running between grab and release), and
// growth while recording that ends. One gesture, one named step: a Ctrl-drag of a
// whole group at every cell, Duplicate, Close Gaps; gestures that change
// nothing and clicks leave none; a drag's step ends once, whatever ends it,
// and closes no other step; an undone join gives a clip back its cue; no
// gesture leaves boxes over each other (a dragged group that stays whole, a
// push line that follows its song's refit, a left trim, a group's edges). A
// clip a drag passes by on its way is left as it was, and the drop is the
// one a drag straight there makes; a box met only at a corner is passed by;
// a clip moved along its row (a table of songs) lands at its bar where the
// marker showed, in its row and with the clips it played with, and moves no
// other clip; a clip no box takes in lands at the top level only where it
// moves no other box into other rows. A click or Play after an undo leaves
// the redo list and the saved point. A binding on the grid follows the
// signature and the row height. A box comes once its clip is there and joins
// its group's box once that is; a clip listed twice keeps its box until its
// last entry goes.

#include "CollectorWatch.h"
#include "RealArrangerRig.h"

#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"

#include "TestSupport/MessageCapture.h"
#include "TestSupport/StateLoopStopper.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQmlExpression>
#include <QSignalSpy>
#include <QUuid>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Named: the build joins the test files into one unit.
namespace arrangerscenetest {

using namespace controllers;
using scenetest::dragTo;
using scenetest::RealArranger;

constexpr double kBar = 4.0;
constexpr double kRow = 2.05;

/// A drag that rests at each of `holds` in turn (the box's top-left corner
/// in its group), as the page makes it while the pointer moves, and drops.
void dragAlong(RealArranger& a, SceneClipItem* box, const std::vector<QPointF>& holds)
{
    emit box->startDrag();
    for (const QPointF& at : holds) {
        a.model.onDrag(at.x(), at.y());
        a.model.onDragAndHold(at.x(), at.y());
    }
    emit box->drop();
}

class ArrangerScene : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_EQ(a.rig.undo().macroDepth(), 0); }
    RealArranger a;
};

TEST_F(ArrangerScene, EveryListedClipButThePreviewGetsABoxAndAGoneGroupFreesItsChildren)
{
    const QString g = a.make("MultiClip", 0, 0, kBar);
    const QString x = a.make("DSPClip", 0, 0, kBar, g);
    const QString y = a.make("DSPClip", kBar, 0, kBar, g);
    EXPECT_EQ(a.model.clipItemById("Preview"), nullptr);
    ASSERT_NE(a.item(g), nullptr);
    ASSERT_NE(a.item(x), nullptr);
    ASSERT_NE(a.item(y), nullptr);
    EXPECT_EQ(a.item(x)->parentItem(), a.item(g));
    EXPECT_EQ(a.item(y)->parentItem(), a.item(g));
    EXPECT_EQ(a.item(g)->type(), "MultiClip");
    EXPECT_NE(qobject_cast<SceneMultiClipItem*>(a.item(g)), nullptr);
    EXPECT_NE(qobject_cast<SceneSimpleClipItem*>(a.item(x)), nullptr);

    // The group's node goes, its members stay.
    QPointer<RealSceneClipItem> group = a.item(g);
    a.rig.arranger->removeClipController(a.rig.arranger->findClip(g), false);
    EXPECT_EQ(a.model.clipItemById(g), nullptr);
    ASSERT_NE(a.item(x), nullptr) << "a member's box went with its group";
    ASSERT_NE(a.item(y), nullptr) << "a member's box went with its group";
    EXPECT_EQ(a.item(x)->parentItem(), nullptr);
    EXPECT_EQ(a.item(y)->parentItem(), nullptr);
    EXPECT_EQ(a.item(y)->scenePos(), QPointF(kBar, 0)) << "a freed child keeps its place";
    RealArranger::settle();
    EXPECT_TRUE(group.isNull());
}

TEST_F(ArrangerScene, AClipOfAnUnknownTypeGetsNoBoxAndAWarningNamingIt)
{
    varnel::test::MessageCapture capture;
    arrangertest::TestClip& odd = a.rig.addClip("Odd", "MergerClip");
    (void)odd;
    EXPECT_EQ(a.model.clipItemById("Odd"), nullptr);
    EXPECT_TRUE(capture.saw("Odd")) << capture.messages().join(" | ").toStdString();
}

TEST_F(ArrangerScene, AParentIdNamingNoBoxLeavesTheBoxAtTheTopLevelWithAWarning)
{
    const QString x = a.make("DSPClip", 8, 0, kBar);
    varnel::test::MessageCapture capture;
    setText(a.clipState(x, "ParentID"), "NoSuchGroup");
    EXPECT_EQ(a.item(x)->parentItem(), nullptr);
    EXPECT_TRUE(capture.saw("NoSuchGroup")) << capture.messages().join(" | ").toStdString();
}

// A box whose clip names a group that has no box yet joins the group's box
// once the group is made, as a box made before its group does while a song
// opens; the change of the list looks only at the boxes still waiting.
TEST_F(ArrangerScene, ABoxNamingAGroupWithoutABoxJoinsItOnceTheGroupIsMade)
{
    const QString x = a.make("DSPClip", 8, 0, kBar);
    const QString y = a.make("DSPClip", 12, 0, kBar);
    {
        varnel::test::MessageCapture capture;
        setText(a.clipState(x, "ParentID"), "Later");
    }
    ASSERT_EQ(a.item(x)->parentItem(), nullptr);
    const qint64 before = a.model.entriesLookedAt();
    a.rig.addClip("Later", "MultiClip");
    ASSERT_NE(a.item("Later"), nullptr);
    EXPECT_EQ(a.item(x)->parentItem(), a.item("Later"));
    EXPECT_EQ(a.item(y)->parentItem(), nullptr);
    // The group's entry, its box and the one waiting box.
    EXPECT_LE(a.model.entriesLookedAt() - before, 3);
}

// What a box waits for may come after its name is listed: the box of its
// clip's group (a clip listed with the group it names, made after it), or
// the clip itself (a list naming a clip before its node stands behind the
// name). The box joins its group's box once that is made, and is made at
// the next change of the list once its clip is there.
TEST_F(ArrangerScene, ABoxWhoseGroupOrClipComesLaterAppearsOnceItCan)
{
    struct Row
    {
        const char* name;
        /// Lists what waits; answers the id of the box that waits.
        std::function<QString(RealArranger&)> list;
        /// What it waits for comes.
        std::function<void(RealArranger&)> comes;
        /// The id of the group its box joins; empty: the top level.
        const char* group;
    };
    const Row rows[] = {
        {"a clip listed with its group, whose box comes later",
         [](RealArranger& song) {
             qel::refptr<arrangertest::TestClip> clip(
                 new arrangertest::TestClip(song.rig.arranger.get(), &song.rig.instruments.undo, "Member"));
             setText(song.clipState("Member", "ParentID"), "Later");
             song.rig.arranger->addClipController(clip.get());
             return QStringLiteral("Member");
         },
         [](RealArranger& song) { song.rig.addClip("Later", "MultiClip"); }, "Later"},
        {"a name listed before its clip",
         [](RealArranger& song) {
             auto* list = qobject_cast<ChildListTranslator*>(song.arranger("Clips/children")->translator());
             list->addChild("Later", "DSPClip");
             return QStringLiteral("Later");
         },
         [](RealArranger& song) { song.rig.addClip("Later", "DSPClip"); }, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RealArranger song;
        QString id;
        {
            varnel::test::MessageCapture capture;
            id = row.list(song);
        }
        ASSERT_EQ(song.model.clipIds().count(id), 1);
        if (RealSceneClipItem* box = song.item(id))
            EXPECT_EQ(box->parentItem(), nullptr);
        row.comes(song);
        // Another clip: a change of the list.
        song.make("DSPClip", 16, 0, kBar);
        RealSceneClipItem* box = song.item(id);
        ASSERT_NE(box, nullptr) << "no box for " << id.toStdString();
        RealSceneClipItem* group = *row.group ? song.item(row.group) : nullptr;
        EXPECT_EQ(box->parentItem(), group) << "the box is not in its group's box";
        EXPECT_EQ(song.rig.undo().macroDepth(), 0);
    }
}

// A list may name a clip twice: its box stays while either entry does,
// whichever goes first, and goes with the last.
TEST_F(ArrangerScene, AClipListedTwiceKeepsItsBoxUntilItsLastEntryGoes)
{
    for (const bool firstEntryFirst : {true, false}) {
        SCOPED_TRACE(firstEntryFirst ? "its first entry goes first" : "its second entry goes first");
        RealArranger song;
        const QString x = song.make("DSPClip", 0, 0, kBar);
        const QString y = song.make("DSPClip", kBar, 0, kBar);
        auto* list = qobject_cast<ChildListTranslator*>(song.arranger("Clips/children")->translator());
        ASSERT_NE(list, nullptr);
        list->addChild(x.toUtf8().constData(), "DSPClip");
        const QStringList names = list->children();
        const int first = int(names.indexOf(x));
        const int second = int(names.lastIndexOf(x));
        ASSERT_LT(first, second);
        const QPointer<RealSceneClipItem> box = song.item(x);
        ASSERT_FALSE(box.isNull());

        list->removeChildAt(firstEntryFirst ? first : second);
        ASSERT_EQ(list->children().count(x), 1);
        ASSERT_EQ(song.item(x), box.data()) << "the box went while its clip is listed";
        EXPECT_EQ(song.model.clipIds().count(x), 1);
        EXPECT_NE(song.item(y), nullptr);

        list->removeChildAt(int(list->children().indexOf(x)));
        EXPECT_EQ(song.model.clipItemById(x), nullptr);
        EXPECT_NE(song.item(y), nullptr);
        RealArranger::settle();
        EXPECT_TRUE(box.isNull());
    }
}

// Clips listed in one change inside a load step (a song's list told by the
// refresh that ends its open): the scene tells the load's handler how many
// of their boxes it has made, and of how many, as it makes each.
TEST_F(ArrangerScene, BoxesMadeInsideALoadStepTellItsHandlerHowManyOfHowMany)
{
    struct Counting : LoadProgress
    {
        std::vector<std::pair<int64_t, int64_t>> within;
        void progressWithin(int64_t done, int64_t total) override { within.emplace_back(done, total); }
    } counting;
    auto* list = qobject_cast<ChildListTranslator*>(a.arranger("Clips/children")->translator());
    ASSERT_NE(list, nullptr);
    std::vector<QByteArray> ids;
    std::vector<ChildListTranslator::Addition> additions;
    for (int c = 0; c < 3; ++c)
        ids.push_back(QUuid::createUuid().toByteArray());
    for (const QByteArray& id : ids)
        additions.push_back({id.constData(), "DSPClip"});
    {
        const StateMap::LoadProgressScope scope(a.rig.map, &counting);
        list->addChildren(additions);
    }
    for (const QByteArray& id : ids)
        EXPECT_NE(a.item(QString::fromLatin1(id)), nullptr) << id.constData();
    EXPECT_EQ(counting.within, (std::vector<std::pair<int64_t, int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

// The start of a drag and a hilite name their box in the call: the model
// takes the box from there, not from a search of its connections (a few
// per box) for the sender, and a call without a signal behind it acts on
// the box it names.
TEST_F(ArrangerScene, TheStartOfADragAndAHiliteActOnTheBoxTheyName)
{
    const QString g = a.make("MultiClip", 0, 0, kBar);
    a.make("DSPClip", 0, 0, kBar, g);
    const QString x = a.make("DSPClip", 2 * kBar, 0, kBar);
    a.model.onStartDrag(a.item(x));
    EXPECT_EQ(a.model.draggedClip(), a.item(x));
    a.model.onHiliteClip(a.item(g), true);
    AuxiliarySceneClipItem* nest = nullptr;
    for (QGraphicsItem* item : a.model.items())
        if (auto* aux = qobject_cast<AuxiliarySceneClipItem*>(item->toGraphicsObject()); aux && aux->type() == "Nest")
            nest = aux;
    ASSERT_NE(nest, nullptr) << "the drag made no nest box";
    EXPECT_EQ(nest->mainClip(), a.item(g));
    a.model.cancelDrag();
    EXPECT_EQ(a.model.draggedClip(), nullptr);
}

TEST_F(ArrangerScene, ABoxFollowsItsStatesAndWritesItsMovesBack)
{
    const QString g = a.make("MultiClip", 0, 10, kBar);
    const QString x = a.make("DSPClip", 4, 0, kBar, g);
    RealSceneClipItem* box = a.item(x);
    RealSceneClipItem* group = a.item(g);

    // States to the box.
    setNumber(a.clipState(x, "LoopedLength"), 12.0);
    EXPECT_EQ(box->width(), 12.0);
    setNumber(a.clipState(x, "Height"), 3.0);
    EXPECT_EQ(box->height(), 3.0);
    QSignalSpy named(box, &RealSceneClipItem::nameChanged);
    setText(a.clipState(x, "Name"), "Verse");
    EXPECT_EQ(named.count(), 1);
    EXPECT_EQ(box->name(), "Verse");
    QSignalSpy muted(box, &RealSceneClipItem::muteChanged);
    setOn(a.clipState(x, "Mute"), true);
    EXPECT_EQ(muted.count(), 1);
    EXPECT_TRUE(box->mute());
    setListIndex(a.clipState(x, "PlayStatus"), 3);
    EXPECT_EQ(box->playStatus(), 3);
    setListIndex(a.clipState(x, "PlayStatus"), 5);
    EXPECT_EQ(box->playStatus(), 5);

    // The box to the states; the row is the local y toward zero.
    struct RowCase
    {
        double y;
        int row;
    };
    for (const RowCase& c : {RowCase{2.75, 2}, RowCase{-0.5, 0}, RowCase{1.0, 1}}) {
        box->setY(c.y);
        EXPECT_EQ(number(a.clipState(x, "LocalYPosition")), c.y);
        EXPECT_EQ(integer(a.clipState(x, "RowIdx")), c.row) << c.y;
    }
    box->setWidth(8.0);
    EXPECT_EQ(number(a.clipState(x, "LoopedLength")), 8.0);
    box->setName("Chorus");
    EXPECT_EQ(text(a.clipState(x, "Name")), "Chorus");

    // A nested box's x is kept to hundredths when the model asks; a top-level
    // one as it is.
    a.model.setAdjustClipsHorizontally(true);
    box->setX(1.23456);
    EXPECT_EQ(number(a.clipState(x, "LocalXPosition")), 1.23);
    group->setX(1.23456);
    EXPECT_EQ(number(a.clipState(g, "LocalXPosition")), 1.23456);

    // Below the group's top margin.
    group->setChildMarginTop(0.5);
    setNumber(a.clipState(x, "LocalYPosition"), 1.0);
    EXPECT_EQ(box->y(), 1.5);
    box->setY(2.5);
    box->setY(1.5);
    EXPECT_EQ(number(a.clipState(x, "LocalYPosition")), 1.0);

    // Another group through the state; the box tells its new group back.
    const QString h = a.make("MultiClip", 20, 10, kBar);
    setText(a.clipState(x, "ParentID"), h);
    EXPECT_EQ(box->parentItem(), a.item(h));
    box->setParentItem(nullptr);
    EXPECT_EQ(text(a.clipState(x, "ParentID")), "");
}

// The play line the arranger's view follows: the first top-level clip to
// play (or to play to its bar line), never a clip in a group, until it stops
// or goes; then the one still playing that was made first. The line stands
// where the clip is stored to lie plus the beat it plays, told as the
// followed clip's beat moves and as a clip is followed from a beat on.
TEST_F(ArrangerScene, TheFollowedPlayLineIsTheFirstTopLevelClipToPlayUntilItStops)
{
    const QString first = a.make("DSPClip", 0, 0, kBar);
    const QString second = a.make("DSPClip", 8, 0, kBar);
    const QString g = a.make("MultiClip", 0, 4, kBar);
    const QString inside = a.make("DSPClip", 0, 0, kBar, g);
    QSignalSpy moved(&a.model, &SongArrangerSceneModel::playLineMoved);
    const auto play = [&](const QString& id, int status) { setListIndex(a.clipState(id, "PlayStatus"), status); };
    const auto beat = [&](const QString& id, double at) { setNumber(a.clipState(id, "PlayPosition"), at); };
    const auto lastLine = [&] { return moved.isEmpty() ? -1.0 : moved.last().at(0).toDouble(); };
    constexpr int kStop = 0;
    constexpr int kStopPending = 2;
    constexpr int kPlay = 5;

    play(inside, kPlay);
    beat(inside, 1.0);
    EXPECT_EQ(a.model.playLineClip(), "") << "a clip in a group plays with its group";
    EXPECT_TRUE(moved.isEmpty());

    play(second, kPlay);
    EXPECT_EQ(a.model.playLineClip(), second);
    play(first, kStopPending);
    EXPECT_EQ(a.model.playLineClip(), second) << "a clip that starts later takes no line";
    beat(second, 1.5);
    EXPECT_EQ(lastLine(), 8 + 1.5);
    const int told = moved.count();
    beat(first, 0.5);
    EXPECT_EQ(moved.count(), told) << "a clip not followed moved the line";

    play(second, kStop);
    EXPECT_EQ(a.model.playLineClip(), first);
    EXPECT_EQ(lastLine(), 0 + 0.5) << "the line of the clip followed next, at once";
    play(second, kPlay);
    EXPECT_EQ(a.model.playLineClip(), first);

    a.rig.arranger->removeClipController(a.rig.arranger->findClip(first), false);
    EXPECT_EQ(a.model.playLineClip(), second) << "the clip that went is followed still";
    setText(a.clipState(second, "ParentID"), g);
    EXPECT_EQ(a.model.playLineClip(), "") << "a clip that went into a group is followed still";
}

TEST_F(ArrangerScene, APlaceOrSizeThatIsNoNumberStaysOutOfTheBoxWhichWritesNothingBack)
{
    // NaN differs from itself: a box that took it would write it back and
    // hear it again, for good. The clip refuses such a value before it is
    // stored; the box is asked as it would be by a state nobody guards
    // (stored past the filters), and a loop is stopped and named.
    const QString x = a.make("DSPClip", 4, 0, kBar);
    RealSceneClipItem* box = a.item(x);
    ASSERT_NE(box, nullptr);
    const QRectF before(box->pos(), QSizeF(box->width(), box->height()));
    const char* const states[] = {"LoopedLength", "Height", "LocalXPosition", "LocalYPosition"};
    varnel::test::StateLoopStopper stopper(100);
    for (const char* state : states)
        stopper.watch(a.clipState(x, state));
    for (const char* state : states) {
        for (const double value : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
            SCOPED_TRACE(std::string(state) + " " + std::to_string(value));
            const double was = number(a.clipState(x, state));
            stopper.rearm();
            varnel::test::MessageCapture capture;
            a.clipState(x, state)->assignState(DoubleTranslator::createInitialState(value), true);
            EXPECT_FALSE(stopper.stopped()) << stopper.report();
            EXPECT_EQ(QRectF(box->pos(), QSizeF(box->width(), box->height())), before);
            EXPECT_EQ(capture.matching({x, state, "is no number"}).size(), 1)
                << capture.messages().join(" | ").toStdString();
            setNumber(a.clipState(x, state), was);
        }
    }
}

TEST_F(ArrangerScene, AClipLeavingAGroupOfTwoDissolvesItUnlessItLeavesSimply)
{
    for (const bool simple : {false, true}) {
        RealArranger b;
        const QString g = b.make("MultiClip", 8, 4, 2 * kBar);
        const QString x = b.make("DSPClip", 0, 0, kBar, g);
        const QString y = b.make("DSPClip", kBar, 0, kBar, g);
        RealSceneClipItem* group = b.item(g);
        group->updateBoundingBox(false);
        const QPointF xAt = b.item(x)->scenePos();
        const QPointF yAt = b.item(y)->scenePos();
        setOn(b.clipState(x, "IsSimpleLeave"), simple);
        setOn(b.clipState(x, "LeaveParent"), true);
        EXPECT_FALSE(isOn(b.clipState(x, "LeaveParent"))) << simple;
        ASSERT_NE(b.item(x), nullptr) << "the box went as its clip left the group";
        EXPECT_EQ(b.item(x)->parentItem(), nullptr) << simple;
        EXPECT_EQ(b.item(x)->scenePos(), xAt) << simple;
        EXPECT_EQ(text(b.clipState(x, "ParentID")), "") << simple;
        if (simple) {
            ASSERT_NE(b.item(y), nullptr);
            ASSERT_NE(b.item(g), nullptr);
            EXPECT_EQ(b.item(y)->parentItem(), b.item(g));
            EXPECT_EQ(b.item(g)->width(), 2 * kBar) << "the group keeps its size";
        } else {
            EXPECT_EQ(b.model.clipItemById(g), nullptr) << "the group clip is deleted";
            EXPECT_EQ(b.rig.arranger->findClip(g), nullptr);
            ASSERT_NE(b.item(y), nullptr);
            EXPECT_EQ(b.item(y)->parentItem(), nullptr);
            EXPECT_EQ(b.item(y)->scenePos(), yAt);
        }
        RealArranger::settle();
    }
}

TEST_F(ArrangerScene, GroupsTakeTheTypesTheyMayHold)
{
    const QString multi = a.make("MultiClip", 0, 0, kBar);
    const QString song = a.make("SongClip", 0, 20, kBar);
    const QString dsp = a.make("DSPClip", 0, 40, kBar);
    const QString audio = a.make("AudioClip", 0, 60, kBar);
    const QString otherMulti = a.make("MultiClip", 0, 80, kBar);
    const QString otherSong = a.make("SongClip", 0, 100, kBar);
    struct Case
    {
        QString group;
        QString clip;
        bool takes;
    };
    const Case cases[] = {
        {multi, dsp, true},   {multi, audio, true},      {multi, otherMulti, false}, {multi, otherSong, false},
        {song, dsp, true},    {song, otherMulti, true},  {song, otherSong, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(a.item(c.group)->canNest(a.item(c.clip)), c.takes)
            << a.item(c.group)->type().toStdString() << " <- " << a.item(c.clip)->type().toStdString();
}

TEST_F(ArrangerScene, GroupsAreFittedToTheirClipsOnceASessionHasLoaded)
{
    a.model.setIsSessionLoading(true);
    const QString g = a.make("MultiClip", 8, 4, kBar);
    a.make("DSPClip", 0, 0, kBar, g);
    a.make("DSPClip", 2 * kBar, 0, kBar, g);
    EXPECT_EQ(a.item(g)->width(), kBar) << "as its state says while loading";
    QSignalSpy changed(&a.model, &AbstractSceneModel::modelChanged);
    a.model.setIsSessionLoading(false);
    EXPECT_EQ(a.item(g)->width(), 3 * kBar);
    EXPECT_EQ(number(a.clipState(g, "LoopedLength")), 3 * kBar);
    EXPECT_GE(changed.count(), 1);
    // The margin connections were only for the fitting.
    a.item(g)->setChildMarginTop(0.5);
    EXPECT_EQ(a.item(g)->width(), 3 * kBar);
}

// -- Requests ----------------------------------------------------------------------------------

TEST_F(ArrangerScene, TheCreateRequestsMakeTheEditClipInOneUndoStepAndPlaceIt)
{
    struct Case
    {
        const char* request;
        const char* type;
        const char* title;
    };
    const Case cases[] = {
        {"CreateClipAndSetAsEditClip", "DSPClip", "Create Clip"},
        {"CreateAudioClipAndSetAsEditClip", "AudioClip", "Import Audio"},
    };
    for (const Case& c : cases) {
        RealArranger b;
        const QString existing = b.make("DSPClip", 0, 0, kBar);
        setText(b.arranger("EditClip"), existing);
        b.rig.undo().clear();
        QSignalSpy scrolled(&b.model, &SongArrangerSceneModel::scrollViewToClipPosition);
        Property* request = b.arranger(c.request);
        setOn(request, true);
        EXPECT_FALSE(isOn(request)) << c.request;
        const ClipController& made = *b.rig.arranger->clips().back();
        const QString id = QString::fromStdString(made.name());
        EXPECT_EQ(made.typeName(), c.type) << c.request;
        EXPECT_EQ(text(b.arranger("EditClip")), id) << c.request;
        RealSceneClipItem* box = b.item(id);
        ASSERT_NE(box, nullptr) << c.request;
        EXPECT_TRUE(box->colliders(3).isEmpty()) << c.request << ": placed where it overlaps nothing";
        EXPECT_EQ(scrolled.count(), 1) << c.request;
        EXPECT_EQ(b.rig.undo().macroDepth(), 0);
        ASSERT_EQ(b.rig.undo().count(), 1) << c.request;
        EXPECT_EQ(b.rig.undo().text(0), c.title) << c.request;
        EXPECT_FALSE(isOn(b.arranger("IsChangingModel")));
        b.rig.undo().undo();
        EXPECT_EQ(b.model.clipItemById(id), nullptr) << c.request;
        b.rig.engine->setListener(nullptr);
        RealArranger::settle();
    }
}

TEST_F(ArrangerScene, AClipAskedForAtAPlaceLandsInThatCellOrBelowWhatIsThere)
{
    const QString there = a.make("DSPClip", 2 * kBar, 1 * kRow, kBar);
    a.rig.undo().clear();
    a.model.createClipAt(2.5 * kBar, 0.5 * kRow);
    const QString first = text(a.arranger("SelectedClip"));
    ASSERT_NE(a.item(first), nullptr);
    EXPECT_EQ(a.item(first)->pos(), QPointF(2 * kBar, 0));
    EXPECT_EQ(number(a.clipState(first, "LocalXPosition")), 2 * kBar);
    a.model.createClipAt(2.5 * kBar, 1.5 * kRow);
    const QString second = text(a.arranger("SelectedClip"));
    ASSERT_NE(a.item(second), nullptr);
    EXPECT_EQ(a.item(second)->x(), 2 * kBar);
    EXPECT_GE(a.item(second)->y(), a.item(there)->y() + kRow) << "below the clip in that cell";
    EXPECT_EQ(a.rig.undo().count(), 2);
    a.rig.engine->setListener(nullptr);
}

// The create request without a cell (a patch dropped below the
// instruments): the clip goes to bar 1 and down the rows to the first one
// where it lies on no clip, a whole row, on screen as in its state,
// whatever the clips above are.
TEST_F(ArrangerScene, AClipMadeWithoutACellLiesOnTheFirstRowClearOfTheClipsAbove)
{
    struct Above
    {
        double y;
        double height;
    };
    struct Case
    {
        const char* name;
        std::vector<Above> above;
        int row;
    };
    const Case cases[] = {
        {"one clip in row 1", {{0, kRow}}, 1},
        {"clips in rows 1 and 2", {{0, kRow}, {kRow, kRow}}, 2},
        {"clips in rows 1 and 3", {{0, kRow}, {2 * kRow, kRow}}, 1},
        {"a clip two rows high", {{0, 2 * kRow}}, 2},
        {"a clip half a row down", {{0.5 * kRow, kRow}}, 2},
        {"a clip in row 2 only", {{kRow, kRow}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RealArranger b;
        QString last;
        for (const Above& above : c.above) {
            last = b.make("DSPClip", 0, above.y, kBar);
            setNumber(b.clipState(last, "Height"), above.height);
        }
        setText(b.arranger("EditClip"), last);
        setOn(b.arranger("CreateClipAndSetAsEditClip"), true);
        const QString made = text(b.arranger("EditClip"));
        ASSERT_NE(made, last);
        ASSERT_NE(b.item(made), nullptr);
        EXPECT_EQ(b.item(made)->pos(), QPointF(0, c.row * kRow));
        EXPECT_EQ(number(b.clipState(made, "LocalYPosition")), c.row * kRow);
        EXPECT_TRUE(b.item(made)->colliders(3).isEmpty());
        // The fixture's own check, on this case's arranger.
        EXPECT_EQ(b.rig.undo().macroDepth(), 0);
        b.rig.engine->setListener(nullptr);
        RealArranger::settle();
    }
}

TEST_F(ArrangerScene, AnImportThatMakesNoClipClosesItsStepResetsTheRequestAndWarns)
{
    const int clipsBefore = int(a.rig.arranger->clips().size());
    varnel::test::MessageCapture capture;
    setText(a.arranger("ImportAudioAndPositionClipSensibly"), "/no/such/file.wav");
    EXPECT_EQ(text(a.arranger("ImportAudioAndPositionClipSensibly")), "");
    EXPECT_EQ(int(a.rig.arranger->clips().size()), clipsBefore) << "no half-made clip or group";
    EXPECT_EQ(a.rig.undo().macroDepth(), 0);
    EXPECT_TRUE(capture.saw("Import Audio")) << capture.messages().join(" | ").toStdString();
}

TEST_F(ArrangerScene, DuplicatingATopLevelClipGroupsItWithItsCopyBesideIt)
{
    const QString x = a.make("DSPClip", 8, 4, kBar);
    setText(a.arranger("SelectedClip"), x);
    setText(a.arranger("EditClip"), x);
    a.rig.undo().clear();
    // The edit clip's copy goes with the undo, and the arranger then edits
    // the preview clip: the clips themselves come back as they were.
    const QString clips = QStringLiteral("/Client/Arranger/Clips/");
    const QString before = a.snapshot(clips);
    setOn(a.arranger("DuplicateClip"), true);
    EXPECT_FALSE(isOn(a.arranger("DuplicateClip")));
    const QString copy = text(a.arranger("SelectedClip"));
    ASSERT_NE(copy, x);
    ASSERT_NE(a.item(copy), nullptr);
    EXPECT_EQ(text(a.arranger("EditClipProxy")), copy) << "the edit clip's copy is edited";
    SceneClipItem* group = a.item(x)->parentItem() ? qobject_cast<SceneClipItem*>(a.item(x)->parentObject()) : nullptr;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->type(), "MultiClip");
    EXPECT_EQ(a.item(copy)->parentItem(), group);
    EXPECT_EQ(a.item(x)->scenePos(), QPointF(8, 4)) << "the source stays";
    EXPECT_EQ(a.item(copy)->scenePos(), QPointF(8 + kBar, 4));
    ASSERT_EQ(a.rig.undo().count(), 1);
    EXPECT_EQ(a.rig.undo().text(0), "Duplicate Clip");
    a.rig.undo().undo();
    EXPECT_EQ(a.snapshot(clips), before) << RealArranger::firstDifference(a.snapshot(clips), before);
    a.rig.engine->setListener(nullptr);
}

TEST_F(ArrangerScene, DuplicatingInsideAGroupPushesTheFollowingClipsRight)
{
    const QString g = a.make("MultiClip", 0, 0, 3 * kBar);
    const QString x = a.make("DSPClip", 0, 0, kBar, g);
    const QString y = a.make("DSPClip", kBar, 0, kBar, g);
    const QString z = a.make("DSPClip", 2 * kBar, 0, kBar, g);
    setText(a.arranger("SelectedClip"), y);
    setText(a.arranger("EditClip"), x);
    setOn(a.arranger("DuplicateClip"), true);
    const QString copy = text(a.arranger("SelectedClip"));
    ASSERT_NE(a.item(copy), nullptr);
    EXPECT_EQ(text(a.arranger("EditClipProxy")), "") << "only the edit clip's copy becomes the edit clip";
    EXPECT_EQ(a.item(copy)->parentItem(), a.item(g));
    EXPECT_EQ(a.item(copy)->x(), 2 * kBar);
    EXPECT_EQ(a.item(z)->x(), 3 * kBar) << "pushed right by the copy's width";
    EXPECT_EQ(a.item(x)->x(), 0.0);
}

TEST_F(ArrangerScene, DuplicateWorksAgainAfterARequestThatFoundNothingSelected)
{
    const QString x = a.make("DSPClip", 0, 0, kBar);
    setText(a.arranger("SelectedClip"), "");
    setOn(a.arranger("DuplicateClip"), true);
    EXPECT_FALSE(isOn(a.arranger("DuplicateClip"))) << "reset on every path";
    setText(a.arranger("SelectedClip"), x);
    setOn(a.arranger("DuplicateClip"), true);
    EXPECT_NE(text(a.arranger("SelectedClip")), x) << "the second request made a copy";
}

// -- Drags -------------------------------------------------------------------------------------

TEST_F(ArrangerScene, ADragIsOneStepWhoseUndoAndRedoGiveTheNodeBackByteForByte)
{
    const QString g = a.make("MultiClip", 0, 0, 2 * kBar);
    const QString x = a.make("DSPClip", 0, 0, kBar, g);
    const QString y = a.make("DSPClip", kBar, 0, kBar, g);
    a.item(g)->updateBoundingBox(false);
    a.rig.undo().clear();
    const QString before = a.snapshot();

    dragTo(a, a.item(x), QPointF(2 * kBar, 0));
    EXPECT_EQ(a.item(x)->scenePos(), QPointF(2 * kBar, 0));
    EXPECT_EQ(a.item(y)->scenePos(), QPointF(kBar, 0));
    EXPECT_EQ(a.item(x)->parentItem(), a.item(g));
    EXPECT_FALSE(isOn(a.arranger("IsClipDragging")));
    EXPECT_FALSE(isOn(a.arranger("IsChangingModel")));
    ASSERT_EQ(a.rig.undo().count(), 1);
    EXPECT_EQ(a.rig.undo().text(0), "Drag Clip");
    const QString after = a.snapshot();
    EXPECT_NE(after, before);

    a.rig.undo().undo();
    EXPECT_EQ(a.snapshot(), before);
    EXPECT_EQ(a.item(x)->scenePos(), QPointF(0, 0));
    a.rig.undo().redo();
    EXPECT_EQ(a.snapshot(), after);
    EXPECT_EQ(a.item(x)->scenePos(), QPointF(2 * kBar, 0));
}

TEST_F(ArrangerScene, ADropOntoAClipOfAnotherRowPushesItAside)
{
    const QString g = a.make("MultiClip", 0, 0, 3 * kBar);
    const QString x = a.make("DSPClip", 0, 0, kBar, g);
    const QString y = a.make("DSPClip", kBar, 0, 2 * kBar, g);
    const QString z = a.make("DSPClip", 0, kRow, kBar, g);
    a.item(g)->updateBoundingBox(false);
    // z onto the cell of y's start: y makes room to the right.
    dragTo(a, a.item(z), QPointF(kBar, 0));
    EXPECT_EQ(a.item(z)->pos(), QPointF(kBar, 0));
    EXPECT_EQ(a.item(y)->pos(), QPointF(2 * kBar, 0));
    EXPECT_EQ(a.item(x)->pos(), QPointF(0, 0));
}

TEST_F(ArrangerScene, TwoSingleClipsDroppedOnEachOtherBecomeOneGroup)
{
    const QString x = a.make("DSPClip", 0, 0, kBar);
    const QString y = a.make("DSPClip", 0, 10, kBar);
    a.rig.undo().clear();
    dragTo(a, a.item(y), QPointF(kBar, 0));
    SceneClipItem* group = qobject_cast<SceneClipItem*>(a.item(y)->parentObject());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->type(), "MultiClip");
    EXPECT_EQ(a.item(x)->parentItem(), group);
    EXPECT_TRUE(a.item(x)->isEnabled());
    EXPECT_EQ(a.item(y)->scenePos(), QPointF(kBar, 0));
    EXPECT_EQ(a.item(x)->scenePos(), QPointF(0, 0));
    ASSERT_EQ(a.rig.undo().count(), 1);
    a.rig.undo().undo();
    RealArranger::settle();
    EXPECT_EQ(a.item(y)->parentItem(), nullptr);
    EXPECT_EQ(a.item(x)->parentItem(), nullptr);
}

TEST_F(ArrangerScene, APointerMovingWithinTheCellItRestsInChangesNothingMore)
{
    // The page asks again at every pointer move: within one cell the place
    // asked for is the same, over a clip (a group of two is shown) or over
    // nothing.
    const QString x = a.make("DSPClip", 0, 0, kBar);
    const QString y = a.make("DSPClip", 0, 10, kBar);
    a.rig.undo().clear();
    struct Case
    {
        const char* name;
        QPointF at;
    };
    QSignalSpy changed(&a.model, &AbstractSceneModel::modelChanged);
    emit a.item(y)->startDrag();
    for (const Case& c : {Case{"beside a clip", {kBar, 0}}, Case{"over nothing", {0, 5 * kRow}}}) {
        SCOPED_TRACE(c.name);
        a.model.onDrag(c.at.x(), c.at.y());
        a.model.onDragAndHold(c.at.x(), c.at.y());
        ASSERT_GT(changed.count(), 0) << "the first rest there is shown";
        changed.clear();
        for (int move = 0; move < 3; ++move) {
            a.model.onDrag(c.at.x(), c.at.y());
            a.model.onDragAndHold(c.at.x(), c.at.y());
        }
        EXPECT_EQ(changed.count(), 0);
    }
    // Moved away without resting and back: the group shows again, and the
    // drop makes it.
    a.model.onDragAndHold(kBar, 0);
    a.model.onDrag(0, 5 * kRow);
    a.model.onDrag(kBar, 0);
    a.model.onDragAndHold(kBar, 0);
    emit a.item(y)->drop();
    SceneClipItem* group = qobject_cast<SceneClipItem*>(a.item(y)->parentObject());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(a.item(x)->parentItem(), group);
    EXPECT_EQ(a.item(y)->scenePos(), QPointF(kBar, 0));
}

TEST_F(ArrangerScene, InCopyModeADropPlacesACopyAndTheDraggedClipStays)
{
    const QString g = a.make("MultiClip", 0, 0, 2 * kBar);
    const QString x = a.make("DSPClip", 0, 0, kBar, g);
    a.make("DSPClip", kBar, 0, kBar, g);
    a.item(g)->updateBoundingBox(false);
    setText(a.arranger("SelectedClip"), x);
    setText(a.arranger("EditClip"), x);
    a.rig.undo().clear();
    const QString before = a.snapshot(QStringLiteral("/Client/Arranger/Clips/"));
    a.model.setCopyMode(true);
    dragTo(a, a.item(x), QPointF(2 * kBar, 0));
    a.model.setCopyMode(false);
    const QString copy = text(a.arranger("SelectedClip"));
    ASSERT_NE(copy, x);
    ASSERT_NE(a.item(copy), nullptr);
    EXPECT_EQ(text(a.arranger("EditClipProxy")), copy) << "the edit clip's copy is edited";
    EXPECT_EQ(a.item(x)->scenePos(), QPointF(0, 0));
    EXPECT_EQ(a.item(copy)->scenePos(), QPointF(2 * kBar, 0));
    EXPECT_EQ(a.item(copy)->parentItem(), a.item(g));
    ASSERT_EQ(a.rig.undo().count(), 1);
    EXPECT_EQ(a.rig.undo().text(0), "Drag Clip");
    a.rig.undo().undo();
    const QString after = a.snapshot(QStringLiteral("/Client/Arranger/Clips/"));
    EXPECT_EQ(after, before) << RealArranger::firstDifference(after, before);
    a.rig.engine->setListener(nullptr);
}

TEST_F(ArrangerScene, TheViewsHearOfAChangeOnceWhenItEnds)
{
    QSignalSpy changed(&a.model, &AbstractSceneModel::modelChanged);
    setOn(a.arranger("IsChangingModel"), true);
    setOn(a.arranger("IsChangingModel"), true);
    EXPECT_EQ(changed.count(), 0);
    setOn(a.arranger("IsChangingModel"), false);
    EXPECT_EQ(changed.count(), 1);
    setOn(a.arranger("IsChangingModel"), false);
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(ArrangerScene, ARejectedDropTakesBackOnlyItsOwnStepAndLeavesNothingToRedo)
{
    const QString song = a.make("SongClip", 0, 0, kBar);
    const QString inSong = a.make("DSPClip", 0, 0, kBar, song);
    (void)inSong;
    const QString single = a.make("DSPClip", 0, 20, kBar);
    a.rig.undo().clear();
    // An earlier, unrelated step.
    a.rig.undo().beginMacro("Rename");
    setText(a.clipState(single, "Name"), "Kept");
    a.rig.undo().endMacro();
    const QString before = a.snapshot();
    // A song cannot go onto a single clip.
    dragTo(a, a.item(song), QPointF(0, 20));
    EXPECT_EQ(a.snapshot(), before);
    EXPECT_FALSE(a.rig.undo().canRedo());
    ASSERT_EQ(a.rig.undo().count(), 1);
    EXPECT_EQ(a.rig.undo().text(0), "Rename");
    EXPECT_EQ(text(a.clipState(single, "Name")), "Kept");
    EXPECT_TRUE(a.item(song)->isEnabled());
    EXPECT_TRUE(a.item(single)->isEnabled());
}

TEST_F(ArrangerScene, TheDragStepEndsExactlyOnceWhateverEndsTheGesture)
{
    const QString x = a.make("DSPClip", 0, 0, kBar);
    RealSceneClipItem* box = a.item(x);

    // A drop without a start closes nobody's step.
    a.rig.undo().beginMacro("Outer");
    emit box->drop();
    EXPECT_EQ(a.rig.undo().macroDepth(), 1);
    a.rig.undo().endMacro();

    // A start whose end was lost: the next start ends it first.
    emit box->startDrag();
    EXPECT_EQ(a.rig.undo().macroDepth(), 1);
    emit box->startDrag();
    EXPECT_EQ(a.rig.undo().macroDepth(), 1);
    a.model.cancelDrag();
    EXPECT_EQ(a.rig.undo().macroDepth(), 0);
    EXPECT_FALSE(isOn(a.arranger("IsClipDragging")));
    a.model.cancelDrag();
    emit box->drop();
    EXPECT_EQ(a.rig.undo().macroDepth(), 0);

    // The model going mid-drag ends it too.
    {
        auto other = std::make_unique<SongArrangerSceneModel>();
        other->setVexa(&a.root);
        auto* otherBox = qobject_cast<SceneClipItem*>(other->clipItemById(x));
        ASSERT_NE(otherBox, nullptr);
        emit otherBox->startDrag();
        EXPECT_EQ(a.rig.undo().macroDepth(), 1);
    }
    EXPECT_EQ(a.rig.undo().macroDepth(), 0);
    EXPECT_FALSE(a.rig.undo().canRedo());
}

// -- One gesture, one step -----------------------------------------------------------------------

/// Two groups of four clips on rows of their own and a single clip below.
QStringList twoGroupsAndAClip(RealArranger& a)
{
    QStringList groups;
    for (int g = 0; g < 2; ++g) {
        const QString group = a.make("MultiClip", 0, g * 8 * kRow, 4 * kBar);
        groups << group;
        for (int c = 0; c < 4; ++c)
            a.make("DSPClip", c * kBar, 0, kBar, group);
        a.item(group)->updateBoundingBox(false);
    }
    a.make("DSPClip", 0, 30 * kRow, kBar);
    return groups;
}

TEST_F(ArrangerScene, ACtrlDragOfAWholeGroupPlacesItsCopyWhereItIsDroppedOverNothing)
{
    const QString source = twoGroupsAndAClip(a).first();
    RealSceneClipItem* box = a.item(source);
    const QRectF sourceRect = box->sceneBoundingRect();
    a.rig.undo().clear();
    const QString before = RealArranger::withoutChoice(a.snapshot());
    int copies = 0;
    for (int column = -1; column < 12; ++column) {
        for (int row = -1; row < 11; ++row) {
            const QPointF to(column * kBar, row * kRow);
            const std::string at = "copied to " + std::to_string(column) + ", " + std::to_string(row);
            setText(a.arranger("SelectedClip"), source);
            a.model.setCopyMode(true);
            dragTo(a, box, to);
            a.model.setCopyMode(false);
            EXPECT_EQ(a.overlappingBoxes(), "") << at;
            ASSERT_LE(a.rig.undo().count(), 1) << at;
            if (a.rig.undo().count() == 0) {
                // A cell that a box reaching into it from before takes: the
                // drop is refused and leaves the song as it was.
                const QString kept = RealArranger::withoutChoice(a.snapshot());
                ASSERT_TRUE(kept == before) << at << ": refused, yet " << RealArranger::firstDifference(before, kept);
                continue;
            }
            ++copies;
            EXPECT_EQ(a.rig.undo().text(0), "Drag Clip") << at;
            RealSceneClipItem* copy = a.item(text(a.arranger("SelectedClip")));
            ASSERT_NE(copy, nullptr) << at;
            ASSERT_NE(copy, box) << at;
            EXPECT_EQ(copy->type(), "MultiClip") << at << ": the copy is the group's";
            EXPECT_EQ(copy->childItems().size(), 4) << at << ": with copies of its four clips";
            EXPECT_NE(copy->sceneBoundingRect(), box->sceneBoundingRect()) << at << ": on its source";
            // Dropped on free ground at the top level it lies where it was
            // dropped (inside the scene); what it lands on moves aside.
            if (!copy->parentItem()) {
                EXPECT_EQ(copy->pos(), QPointF(qMax(0.0, to.x()), qMax(0.0, to.y()))) << at;
            }
            a.rig.undo().undo();
            RealArranger::settle();
            const QString undone = RealArranger::withoutChoice(a.snapshot());
            ASSERT_TRUE(undone == before) << at << ", undone: " << RealArranger::firstDifference(before, undone);
            ASSERT_EQ(box->sceneBoundingRect(), sourceRect) << at;
            a.rig.undo().clear();
        }
    }
    EXPECT_GT(copies, 120) << "most cells take a copy";
    a.rig.engine->setListener(nullptr);
}

TEST_F(ArrangerScene, DuplicateIsOneStepThatOneUndoTakesBack)
{
    // A clip inside a group away from its start: the arranger sends the
    // source's play offset again when the duplicate ends.
    const QString g = a.make("MultiClip", 0, 0, 3 * kBar);
    a.make("DSPClip", 0, 0, kBar, g);
    const QString x = a.make("DSPClip", kBar, 0, kBar, g);
    a.make("DSPClip", 2 * kBar, 0, kBar, g);
    a.item(g)->updateBoundingBox(false);
    setText(a.arranger("SelectedClip"), x);
    a.rig.undo().clear();
    const QString before = RealArranger::withoutChoice(a.snapshot());
    setOn(a.arranger("DuplicateClip"), true);
    ASSERT_NE(text(a.arranger("SelectedClip")), x) << "no copy was made";
    ASSERT_EQ(a.rig.undo().count(), 1) << a.rig.undo().text(a.rig.undo().count() - 1).toStdString();
    EXPECT_EQ(a.rig.undo().text(0), "Duplicate Clip");
    a.rig.undo().undo();
    RealArranger::settle();
    const QString undone = RealArranger::withoutChoice(a.snapshot());
    EXPECT_TRUE(undone == before) << RealArranger::firstDifference(before, undone);
}

TEST_F(ArrangerScene, ClosingGapsIsOneNamedStepAndNoneWithoutAGap)
{
    const QString g = a.make("MultiClip", 0, 0, kBar);
    a.make("DSPClip", 0, 0, kBar, g);
    a.make("DSPClip", 2 * kBar, 0, kBar, g);
    a.make("DSPClip", 4 * kBar, kRow, kBar, g);
    a.item(g)->updateBoundingBox(false);
    a.rig.undo().clear();
    const QString before = a.snapshot();
    setText(a.arranger("CloseGaps"), "AllClips");
    EXPECT_EQ(a.item(g)->width(), 3 * kBar) << "the gaps are closed";
    ASSERT_EQ(a.rig.undo().count(), 1);
    EXPECT_EQ(a.rig.undo().text(0), "Close Gaps");
    a.rig.undo().undo();
    EXPECT_TRUE(a.snapshot() == before) << RealArranger::firstDifference(before, a.snapshot());
    a.rig.undo().redo();
    a.rig.undo().clear();
    setText(a.arranger("CloseGaps"), "AllClips");
    EXPECT_EQ(a.rig.undo().count(), 0) << "no gap, no step";
}

TEST_F(ArrangerScene, AGestureThatChangesNothingLeavesNoStepAndAClickNone)
{
    const QString g = a.make("MultiClip", 0, 0, 2 * kBar);
    const QString x = a.make("DSPClip", 0, 0, kBar, g);
    a.make("DSPClip", kBar, 0, kBar, g);
    a.item(g)->updateBoundingBox(false);
    const QString single = a.make("DSPClip", 0, 10 * kRow, kBar);
    struct Case
    {
        const char* gesture;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a drag back to where the clip lies", [&] { dragTo(a, a.item(x), a.item(x)->pos()); }},
        {"a drag of a single clip onto its own cell", [&] { dragTo(a, a.item(single), a.item(single)->pos()); }},
        {"a trim that snaps back to the clip's bars",
         [&] {
             a.model.startChangingClipLL(x, "TrimClip", true);
             a.model.changeClipLL(1.3 * kBar);
             a.model.finishChangeingClipLL();
         }},
        {"Duplicate with the preview selected",
         [&] {
             setText(a.arranger("SelectedClip"), "Preview");
             setOn(a.arranger("DuplicateClip"), true);
         }},
        {"closing gaps where there are none", [&] { setText(a.arranger("CloseGaps"), "AllClips"); }},
        {"a click on a clip in a group", [&] { a.model.pickClip(x); }},
        {"a click on a single clip", [&] { a.model.pickClip(single); }},
    };
    for (const Case& c : cases) {
        a.rig.undo().clear();
        const QString before = RealArranger::without(RealArranger::withoutChoice(a.snapshot()), {"PlayCued"});
        c.make();
        EXPECT_EQ(a.rig.undo().count(), 0) << c.gesture << ": " << a.rig.undo().text(0).toStdString();
        const QString after = RealArranger::without(RealArranger::withoutChoice(a.snapshot()), {"PlayCued"});
        EXPECT_TRUE(after == before) << c.gesture << ": " << RealArranger::firstDifference(before, after);
    }
    // The clicks chose and cued: what plays a clip in a group is the group.
    EXPECT_EQ(text(a.arranger("SelectedClip")), single);
    EXPECT_EQ(text(a.arranger("EditClip")), single);
    EXPECT_TRUE(isOn(a.clipState(single, "PlayCued")));
    EXPECT_TRUE(isOn(a.clipState(g, "PlayCued")));
    EXPECT_FALSE(isOn(a.clipState(x, "PlayCued")));
    a.rig.engine->setListener(nullptr);
}

TEST_F(ArrangerScene, AStrayDropOrCancelLeavesAnotherStepOpenAndItsStatesAsTheyAre)
{
    const QString x = a.make("DSPClip", 0, 0, kBar);
    RealSceneClipItem* box = a.item(x);
    // A whole drag first: the drag's helpers exist from then on.
    dragTo(a, box, QPointF(2 * kBar, 0));
    a.rig.undo().clear();
    const std::pair<const char*, std::function<void()>> strays[] = {
        {"a drop without a start", [&] { emit box->drop(); }},
        {"a cancel without a drag", [&] { a.model.cancelDrag(); }},
    };
    for (const auto& stray : strays) {
        // Another gesture's step, with the model changing meanwhile.
        a.rig.undo().beginMacro("Outer");
        setOn(a.arranger("IsChangingModel"), true);
        const QString before = a.snapshot();
        stray.second();
        EXPECT_EQ(a.rig.undo().macroDepth(), 1) << stray.first;
        EXPECT_TRUE(isOn(a.arranger("IsChangingModel"))) << stray.first;
        const QString after = a.snapshot();
        EXPECT_TRUE(after == before) << stray.first << ": " << RealArranger::firstDifference(before, after);
        setOn(a.arranger("IsChangingModel"), false);
        a.rig.undo().endMacro();
    }
}

TEST_F(ArrangerScene, ADragBegunWhileTheStackUndoesClosesNoOtherStep)
{
    const QString x = a.make("DSPClip", 0, 0, kBar);
    RealSceneClipItem* box = a.item(x);
    a.rig.undo().clear();
    // The stack acts (an undo runs) when the drag starts: the drag records
    // no step of its own.
    a.rig.undo().setActing(true);
    emit box->startDrag();
    a.rig.undo().setActing(false);
    a.rig.undo().beginMacro("Outer");
    a.model.onDrag(2 * kBar, 0);
    a.model.onDragAndHold(2 * kBar, 0);
    emit box->drop();
    EXPECT_EQ(a.rig.undo().macroDepth(), 1) << "the other step is still open";
    a.rig.undo().endMacro();
    EXPECT_EQ(a.rig.undo().count(), 1);
    EXPECT_EQ(a.rig.undo().text(0), "Outer");
}

TEST_F(ArrangerScene, UndoingAClipsJoinGivesBackItsCueInTheStatesAndTheEngine)
{
    const QString x = a.make("DSPClip", 0, 0, kBar);
    // y's making undone and made again, as Ctrl+Z and Ctrl+Shift+Z do: its
    // clip is made anew over the states the undo stack kept watching, which
    // it now hears of first.
    a.rig.undo().clear();
    a.rig.undo().beginMacro("Create Clip");
    const QString y = a.make("DSPClip", 0, 10, kBar);
    a.rig.undo().endMacro();
    a.rig.undo().undo();
    RealArranger::settle();
    a.rig.undo().redo();
    ASSERT_NE(a.item(y), nullptr);
    a.model.pickClip(y);
    ASSERT_TRUE(isOn(a.clipState(y, "PlayCued")));
    const int cued = a.rig.engine->getClipCount();
    a.rig.undo().clear();
    const QString before = RealArranger::withoutChoice(a.snapshot());
    // Dropped on x: the two become a group, which plays in y's place.
    dragTo(a, a.item(y), QPointF(kBar, 0));
    ASSERT_NE(a.item(y)->parentItem(), nullptr);
    EXPECT_FALSE(isOn(a.clipState(y, "PlayCued"))) << "a clip in a group plays with it";
    a.rig.undo().undo();
    RealArranger::settle();
    EXPECT_TRUE(isOn(a.clipState(y, "PlayCued")));
    EXPECT_EQ(a.rig.engine->getClipCount(), cued) << "the engine plays what the states say";
    const QString undone = RealArranger::withoutChoice(a.snapshot());
    EXPECT_TRUE(undone == before) << RealArranger::firstDifference(before, undone);
    (void)x;
    a.rig.engine->setListener(nullptr);
}

TEST_F(ArrangerScene, ABindingOnTheGridFollowsTheSignatureAndTheRowHeight)
{
    // The arranger's ruler and bar lines are bound so.
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("sceneModel"), &a.model);
    QQmlComponent component(&engine);
    component.setData("import QtQml 2.15\n"
                      "QtObject { property real bar: sceneModel.barWidth; property real row: sceneModel.rowHeight }",
                      QUrl());
    std::unique_ptr<QObject> bound(component.create());
    ASSERT_NE(bound, nullptr) << component.errorString().toStdString();
    EXPECT_EQ(bound->property("bar").toDouble(), 4.0);
    struct Case
    {
        const char* signature;
        double bar;
    };
    for (const Case& c : {Case{"3/4", 3.0}, Case{"7/8", 3.5}, Case{"6/8", 3.0}, Case{"4/4", 4.0}}) {
        a.rig.setSignature(c.signature);
        EXPECT_EQ(bound->property("bar").toDouble(), c.bar) << c.signature;
    }
    setNumber(a.arranger("DefaultClipHeight"), 3.0);
    EXPECT_EQ(bound->property("row").toDouble(), 3.0);
}

TEST(ArrangerSceneDrag, AClipPassedByOnTheWayIsLeftAsItWasAndTheDropIsTheOneADragStraightThereMakes)
{
    // A clip in the first row duplicated (it and its copy become a group),
    // a four-bar clip in the second row. The copy is dragged down over the
    // four-bar clip, where the two would group, along it, below its end and
    // on to bar 5 of the row below it, or of the row below that.
    struct Case
    {
        const char* name;
        double row;
    };
    for (const Case& c : {Case{"the next row", 2}, Case{"two rows on", 3}}) {
        SCOPED_TRACE(c.name);
        RealArranger a;
        const QString first = a.make("DSPClip", 0, 0, kBar);
        const QString four = a.make("DSPClip", 0, kRow, 4 * kBar);
        setText(a.arranger("SelectedClip"), first);
        setOn(a.arranger("DuplicateClip"), true);
        const QString copy = text(a.arranger("SelectedClip"));
        ASSERT_NE(a.item(copy), nullptr);
        ASSERT_EQ(a.item(copy)->scenePos(), QPointF(kBar, 0));
        a.rig.undo().clear();
        const QString start = a.snapshot();
        const QString fourBefore = a.snapshot("/Client/Arranger/Clips/" + four + "/");
        const QPointF end(4 * kBar, c.row * kRow);

        dragAlong(a, a.item(copy),
                  {{kBar, kRow}, {2 * kBar, kRow}, {3 * kBar, kRow}, {3 * kBar, 2 * kRow}, {4 * kBar, 2 * kRow}, end});
        RealArranger::settle();
        const QString fourAfter = a.snapshot("/Client/Arranger/Clips/" + four + "/");
        EXPECT_TRUE(fourAfter == fourBefore) << RealArranger::firstDifference(fourBefore, fourAfter);
        EXPECT_EQ(a.item(four)->parentItem(), nullptr) << "the four-bar clip was grouped with the copy";
        EXPECT_TRUE(a.item(four)->isEnabled());
        EXPECT_EQ(a.item(copy)->parentItem(), nullptr);
        EXPECT_EQ(a.item(copy)->scenePos(), end);
        EXPECT_EQ(a.overlappingBoxes(), "");
        const QString alongTheWay = a.snapshot();

        ASSERT_EQ(a.rig.undo().count(), 1);
        a.rig.undo().undo();
        RealArranger::settle();
        ASSERT_TRUE(a.snapshot() == start) << RealArranger::firstDifference(start, a.snapshot());
        dragTo(a, a.item(copy), end);
        RealArranger::settle();
        const QString straight = a.snapshot();
        EXPECT_TRUE(alongTheWay == straight) << RealArranger::firstDifference(straight, alongTheWay);
        a.rig.engine->setListener(nullptr);
    }
}

TEST_F(ArrangerScene, AClipDroppedWhereItMeetsItsGroupOnlyAtACornerLandsOutOfIt)
{
    // The group's first row holds x and y; y goes to the cell below and to
    // the right of the group: another row and another bar.
    const QString g = a.make("MultiClip", 0, 0, 2 * kBar);
    const QString x = a.make("DSPClip", 0, 0, kBar, g);
    const QString y = a.make("DSPClip", kBar, 0, kBar, g);
    a.item(g)->updateBoundingBox(false);
    dragTo(a, a.item(y), QPointF(2 * kBar, kRow));
    RealArranger::settle();
    ASSERT_NE(a.item(x), nullptr);
    ASSERT_NE(a.item(y), nullptr) << "the dropped clip's box went";
    EXPECT_EQ(a.item(y)->parentItem(), nullptr);
    EXPECT_EQ(a.item(y)->scenePos(), QPointF(2 * kBar, kRow));
    EXPECT_EQ(a.item(x)->scenePos(), QPointF(0, 0));
    EXPECT_EQ(a.overlappingBoxes(), "");
    a.rig.engine->setListener(nullptr);
}

TEST_F(ArrangerScene, AOneClipGroupDraggedOutOfASongStaysWholeUntilItsDrop)
{
    // A song holding one group of one clip: the group leaving it leaves the
    // song with nothing, and the song goes; the group, still in the hand,
    // must not go with it.
    const QString song = a.make("SongClip", 0, 0, kBar);
    const QString group = a.make("MultiClip", 0, 0, kBar, song);
    const QString clip = a.make("DSPClip", 0, 0, kBar, group);
    a.item(group)->updateBoundingBox(false);
    a.item(song)->updateBoundingBox(false);
    a.rig.undo().clear();
    RealSceneClipItem* box = a.item(group);
    emit box->startDrag();
    a.model.onDrag(0, 10 * kRow);
    EXPECT_EQ(a.model.clipItemById(group), box) << "the dragged group went mid-drag";
    a.model.onDragAndHold(0, 10 * kRow);
    emit box->drop();
    EXPECT_EQ(a.rig.undo().macroDepth(), 0) << "the drag's step is closed by its drop";
    EXPECT_EQ(a.model.isDragging(), false);
    ASSERT_NE(a.item(clip), nullptr);
    EXPECT_EQ(a.item(clip)->scenePos(), QPointF(0, 10 * kRow)) << "the clip lands where it was dropped";
    EXPECT_EQ(a.overlappingBoxes(), "");
    RealArranger::settle();
}

TEST_F(ArrangerScene, ADropWhoseSongRefitsFirstPushesAtTheLineItShowed)
{
    // x leaves its own group, the song's first box, for a cell of the song
    // over y. The old group goes, and the song refits before the push is
    // made: the line the drag showed must still divide the same boxes, so
    // y and z right of it move on together.
    const QString song = a.make("SongClip", 8 * kBar, 0, 7 * kBar);
    const QString group = a.make("MultiClip", 0, 2 * kRow, 3 * kBar, song);
    const QString x = a.make("DSPClip", 0, 0, 3 * kBar, group);
    const QString y = a.make("DSPClip", 4 * kBar, 3 * kRow, 2 * kBar, song);
    const QString z = a.make("DSPClip", 4 * kBar, kRow, 3 * kBar, song);
    a.make("DSPClip", 2 * kBar, 4 * kRow, 2 * kBar, song);
    a.item(group)->updateBoundingBox(false);
    a.item(song)->updateBoundingBox(false);
    const double apart = a.item(z)->x() - a.item(y)->x();
    dragTo(a, a.item(x), QPointF(2 * kBar, kRow));
    ASSERT_NE(a.item(x), nullptr) << "the dropped clip's box went";
    ASSERT_EQ(a.item(x)->parentItem(), a.item(song));
    EXPECT_EQ(a.overlappingBoxes(), "");
    EXPECT_DOUBLE_EQ(a.item(y)->x(), a.item(x)->x() + a.item(x)->width()) << "y makes just room";
    EXPECT_DOUBLE_EQ(a.item(z)->x() - a.item(y)->x(), apart) << "what lies right of the line moves with y";
    RealArranger::settle();
}

TEST_F(ArrangerScene, AGroupsEdgesTrimNothing)
{
    const QString g = a.make("MultiClip", 0, 0, 2 * kBar);
    a.make("DSPClip", 0, 0, kBar, g);
    a.make("DSPClip", kBar, kRow, kBar, g);
    a.item(g)->updateBoundingBox(false);
    a.rig.undo().clear();
    EXPECT_EQ(a.model.startChangingClipLL(g, "TrimClip", false), nullptr);
    a.model.changeClipLL(6 * kBar);
    a.model.finishChangeingClipLL();
    EXPECT_EQ(a.item(g)->rect(), QRectF(0, 0, 2 * kBar, 2 * kRow));
    EXPECT_EQ(a.rig.undo().count(), 0);
}

TEST_F(ArrangerScene, ALeftEdgeTrimLeavesNoBoxesOverEachOtherUpToTheSong)
{
    // The trimmed clip's group grows to the left over the group before it
    // on a row they share.
    const QString song = a.make("SongClip", 0, 0, 11 * kBar);
    const QString before = a.make("MultiClip", 0, 0, 5 * kBar, song);
    a.make("DSPClip", 0, kRow, kBar, before);
    a.make("DSPClip", 3 * kBar, kRow, 2 * kBar, before);
    const QString group = a.make("MultiClip", 5 * kBar, kRow, 6 * kBar, song);
    a.make("DSPClip", 0, 0, kBar, group);
    const QString trimmed = a.make("DSPClip", kBar, 0, kBar, group);
    a.make("DSPClip", 2 * kBar, 0, 2 * kBar, group);
    for (const QString& g : {before, group, song})
        a.item(g)->updateBoundingBox(false);
    ASSERT_EQ(a.overlappingBoxes(), "");
    a.rig.undo().clear();
    a.model.startChangingClipLL(trimmed, "TrimClip", false);
    a.model.changeClipLL(4 * kBar);
    a.model.finishChangeingClipLL();
    EXPECT_DOUBLE_EQ(a.item(trimmed)->width(), 4 * kBar);
    EXPECT_EQ(a.overlappingBoxes(), "");
    ASSERT_EQ(a.rig.undo().count(), 1);
    EXPECT_EQ(a.rig.undo().text(0), "Trim Clip");
}

// -- Trims -------------------------------------------------------------------------------------

TEST_F(ArrangerScene, ALeftEdgeTrimSnapsToWholeBarsAndKeepsTheRightEdge)
{
    // Room on the left: a top-level group is kept inside the scene.
    const QString g = a.make("MultiClip", 5 * kBar, 0, 4 * kBar);
    const QString x = a.make("DSPClip", 0, 0, 2 * kBar, g);
    a.item(g)->updateBoundingBox(false);
    a.rig.undo().clear();
    QGraphicsObject* trimBox = a.model.startChangingClipLL(x, "TrimClip", false);
    ASSERT_NE(trimBox, nullptr);
    EXPECT_TRUE(isOn(a.arranger("IsChangingModel")));
    a.model.changeClipLL(1.7 * kBar);
    a.model.changeClipLL(3.4 * kBar);
    EXPECT_DOUBLE_EQ(a.item(x)->width(), 2 * kBar) << "the clip waits for the release";
    a.model.finishChangeingClipLL();
    RealSceneClipItem* box = a.item(x);
    EXPECT_DOUBLE_EQ(box->width(), 3 * kBar);
    EXPECT_DOUBLE_EQ(box->scenePos().x() + box->width(), 7 * kBar) << "the right edge stays";
    EXPECT_DOUBLE_EQ(number(a.clipState(x, "LoopedLength")), 3 * kBar);
    EXPECT_FALSE(isOn(a.arranger("IsChangingModel")));
    EXPECT_EQ(a.rig.undo().count(), 1) << a.rig.undo().text(0).toStdString() << " / "
                                       << a.rig.undo().text(1).toStdString();
}

TEST_F(ArrangerScene, ARightEdgeTrimPushesTheNeighbourItReaches)
{
    const QString g = a.make("MultiClip", 0, 0, 2 * kBar);
    const QString x = a.make("DSPClip", 0, 0, kBar, g);
    const QString y = a.make("DSPClip", kBar, 0, kBar, g);
    a.item(g)->updateBoundingBox(false);
    a.model.startChangingClipLL(x, "TrimClip", true);
    a.model.changeClipLL(2 * kBar);
    a.model.finishChangeingClipLL();
    EXPECT_DOUBLE_EQ(a.item(x)->width(), 2 * kBar);
    EXPECT_DOUBLE_EQ(a.item(y)->x(), 2 * kBar);
}

TEST_F(ArrangerScene, TrimAfterTrimByTheScriptKeepsItsBoxWhenTheCollectorRunsBetweenGrabAndRelease)
{
    // Two clips on rows of their own, trimmed by their right edges in turn
    // as the skin's edge does it: the grab hands the box to the script,
    // which only compares it with null and drops it; the collector runs
    // after every call.
    const QString clips[] = {a.make("DSPClip", 0, 0, kBar), a.make("DSPClip", 0, 2 * kRow, kBar)};
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("sceneModel"), &a.model);
    scenetest::CollectorWatch collector(&engine);
    // The skin's delegates show the boxes before an edge can be grabbed.
    engine.rootContext()->setContextProperty(QStringLiteral("first"), a.item(clips[0]));
    engine.rootContext()->setContextProperty(QStringLiteral("second"), a.item(clips[1]));
    const auto call = [&](const QString& script) {
        QQmlExpression expression(engine.rootContext(), nullptr, script);
        const QVariant value = expression.evaluate();
        EXPECT_FALSE(expression.hasError()) << script.toStdString() << ": "
                                            << expression.error().toString().toStdString();
        collector.collect();
        return value;
    };
    // The first reaches bar 9; each differs from the length its clip has.
    const int lengths[] = {8, 3, 2, 5, 6, 2, 3, 7, 4, 6};
    EXPECT_EQ(call(QStringLiteral("first.width + second.width")).toDouble(), 2 * kBar);
    a.rig.undo().clear();
    for (int trim = 1; trim <= 10; ++trim) {
        SCOPED_TRACE("trim " + std::to_string(trim));
        const QString& clip = clips[(trim - 1) % 2];
        const int bars = lengths[trim - 1];
        ASSERT_TRUE(call(QStringLiteral("sceneModel.startChangingClipLL('%1', 'TrimClip', true) !== null").arg(clip))
                        .toBool());
        call(QStringLiteral("sceneModel.changeClipLL(%1)").arg(bars * kBar - 0.4 * kBar));
        call(QStringLiteral("sceneModel.changeClipLL(%1)").arg(bars * kBar + 0.3 * kBar));
        call(QStringLiteral("sceneModel.finishChangeingClipLL()"));
        ASSERT_TRUE(collector.tookNothing());
        EXPECT_DOUBLE_EQ(number(a.clipState(clip, "LoopedLength")), bars * kBar);
        EXPECT_DOUBLE_EQ(a.item(clip)->width(), bars * kBar);
        ASSERT_EQ(a.rig.undo().count(), trim) << "one step per trim";
        EXPECT_EQ(a.rig.undo().text(trim - 1), "Trim Clip");
    }
    EXPECT_EQ(a.overlappingBoxes(), "");
}

// -- Growth while recording --------------------------------------------------------------------

TEST_F(ArrangerScene, GrowthWhileRecordingPushesEachClipOnceAndEndsInOneStep)
{
    const QString g = a.make("MultiClip", 0, 0, 4 * kBar);
    const QString edit = a.make("DSPClip", 0, 0, kBar, g);
    // Two clips that overlap each other already, in the growing clip's way.
    const QString p = a.make("DSPClip", kBar, 0, kBar, g);
    const QString q = a.make("DSPClip", kBar + 1, 0, kBar, g);
    setText(a.arranger("EditClip"), edit);
    a.rig.undo().clear();
    setOn(a.arranger("RecordTrigger"), true);
    setOn(a.arranger("Record"), true);
    for (int step = 1; step <= 3; ++step)
        setNumber(a.clipState(edit, "LoopedLength"), kBar + 10.0 * step);
    setOn(a.arranger("Record"), false);
    setOn(a.arranger("RecordTrigger"), false);
    EXPECT_DOUBLE_EQ(a.item(p)->x(), kBar + 30.0);
    EXPECT_DOUBLE_EQ(a.item(q)->x(), kBar + 1 + 30.0);
    EXPECT_EQ(a.rig.undo().macroDepth(), 0);
    EXPECT_EQ(a.rig.undo().count(), 1) << "one step for the take";
}

// Edit (a drag), save, perhaps undo; then a click on a clip, on a clip in a
// group, Play cueing the song, or a gesture that changes nothing: the
// steps, the redo list and the saved point are as they were, and redo
// brings the drag back to the saved song.
TEST(ArrangerSceneChoice, AClickOrPlayAfterAnUndoLeavesTheRedoAndTheSavedPoint)
{
    struct Row
    {
        const char* name;
        std::function<void(RealArranger&, const QString& single, const QString& inGroup)> choose;
    };
    const Row rows[] = {
        {"a click on a clip", [](RealArranger& a, const QString& single, const QString&) { a.model.pickClip(single); }},
        {"a click on a clip in a group",
         [](RealArranger& a, const QString&, const QString& inGroup) { a.model.pickClip(inGroup); }},
        {"Play", [](RealArranger& a, const QString&, const QString&) { setOn(a.arranger("PlayStop"), true); }},
        {"an edge grabbed and let go",
         [](RealArranger& a, const QString&, const QString& inGroup) {
             a.model.startChangingClipLL(inGroup, "TrimClip", true);
             a.model.finishChangeingClipLL();
         }},
        {"gaps closed where there are none",
         [](RealArranger& a, const QString&, const QString&) { setText(a.arranger("CloseGaps"), "AllClips"); }},
    };
    for (const Row& row : rows)
        for (const bool undone : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (undone ? ", after an undo" : ""));
            RealArranger a;
            const QString g = a.make("MultiClip", 0, 0, 2 * kBar);
            const QString inGroup = a.make("DSPClip", 0, 0, kBar, g);
            a.make("DSPClip", kBar, 0, kBar, g);
            a.item(g)->updateBoundingBox(false);
            const QString single = a.make("DSPClip", 0, 4 * kRow, kBar);
            a.rig.undo().clear();
            dragTo(a, a.item(single), QPointF(2 * kBar, 4 * kRow));
            ASSERT_EQ(a.rig.undo().count(), 1);
            a.rig.undo().setClean();
            if (undone)
                a.rig.undo().undo();
            ASSERT_EQ(a.item(single)->scenePos().x(), undone ? 0.0 : 2 * kBar);

            row.choose(a, single, inGroup);
            EXPECT_EQ(a.rig.undo().count(), 1) << a.rig.undo().text(a.rig.undo().count() - 1).toStdString();
            EXPECT_EQ(a.rig.undo().index(), undone ? 0 : 1);
            EXPECT_EQ(a.rig.undo().cleanIndex(), 1);
            EXPECT_EQ(a.rig.undo().isModified(), undone);
            if (undone) {
                a.rig.undo().redo();
                EXPECT_EQ(a.item(single)->scenePos().x(), 2 * kBar);
                EXPECT_FALSE(a.rig.undo().isModified()) << "redone to the saved point";
            }
            a.rig.engine->setListener(nullptr);
        }
}

// -- Moves along a row ---------------------------------------------------------------------------

std::string describe(const QRectF& r)
{
    return QStringLiteral("(%1, %2, %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

/// A song for a move along a row: the clip to move and the clips it is to
/// play with after the move.
struct AlongRow
{
    QString moved;
    QStringList with;
};

/// A drag along the moved clip's row by `bars` bars, straight there or bar
/// by bar, as the page makes it: the other clips keep their places (rows
/// and bars) and the clips they play with, the moved clip keeps its row and
/// lands where the marker showed at the last rest, and plays with the
/// clips the case names (no clip of it is heard twice over); no boxes lie
/// over each other.
TEST(ArrangerSceneDrag, AClipMovedAlongItsRowLandsWhereItsMarkerShowedAndMovesNoOtherClip)
{
    struct Case
    {
        const char* name;
        int bars;
        /// The bar the clip lands at (from 1).
        int bar;
        std::function<AlongRow(RealArranger&)> song;
    };
    /// A clip at `bars` bars in the first row, duplicated: it and its copy
    /// at its end are a group; a clip of `below` bars in the second row.
    const auto copyAboveALongerClip = [](double bars, double below) {
        return [bars, below](RealArranger& a) {
            const QString first = a.make("DSPClip", 0, 0, bars * kBar);
            a.make("DSPClip", 0, kRow, below * kBar);
            setText(a.arranger("SelectedClip"), first);
            setOn(a.arranger("DuplicateClip"), true);
            return AlongRow{text(a.arranger("SelectedClip")), {first}};
        };
    };
    const Case cases[] = {
        {"a copy past its group's end above a four-bar clip", 2, 2, copyAboveALongerClip(1, 4)},
        {"a copy beside its group above a six-bar clip", 2, 3, copyAboveALongerClip(2, 6)},
        {"a group's first clip to the empty bars before it, between longer clips above and below", -2, 3,
         [](RealArranger& a) {
             a.make("DSPClip", 0, 0, 8 * kBar);
             const QString bass = a.make("MultiClip", 2 * kBar, kRow, 7 * kBar);
             const QString first = a.make("DSPClip", 0, 0, kBar, bass);
             const QStringList rest{a.make("DSPClip", kBar, 0, 2 * kBar, bass),
                                    a.make("DSPClip", 3 * kBar, 0, 2 * kBar, bass),
                                    a.make("DSPClip", 5 * kBar, 0, 2 * kBar, bass)};
             a.item(bass)->updateBoundingBox(false);
             a.make("DSPClip", 0, 2 * kRow, 8 * kBar);
             return AlongRow{first, rest};
         }},
        {"a single clip over a longer clip below", 3, 4,
         [](RealArranger& a) {
             const QString single = a.make("DSPClip", 0, 0, kBar);
             a.make("DSPClip", 0, kRow, 4 * kBar);
             return AlongRow{single, {}};
         }},
        {"a single clip to beside another single clip of its row", 2, 3,
         [](RealArranger& a) {
             const QString single = a.make("DSPClip", 0, 0, kBar);
             const QString other = a.make("DSPClip", 3 * kBar, 0, kBar);
             a.make("DSPClip", 0, kRow, 8 * kBar);
             return AlongRow{single, {other}};
         }},
        {"a single clip past the row's first bar", -3, 1,
         [](RealArranger& a) {
             const QString single = a.make("DSPClip", kBar, 0, kBar);
             a.make("DSPClip", 5 * kBar, 0, kBar);
             return AlongRow{single, {}};
         }},
        {"a single clip to beside a group of two rows, a clip below the cell before the group", 3, 4,
         [](RealArranger& a) {
             const QString single = a.make("DSPClip", 0, 0, kBar);
             const QString group = a.make("MultiClip", 4 * kBar, 0, 2 * kBar);
             a.make("DSPClip", 0, 0, 2 * kBar, group);
             a.make("DSPClip", 0, kRow, 2 * kBar, group);
             a.item(group)->updateBoundingBox(false);
             a.make("DSPClip", 3 * kBar, kRow, kBar);
             return AlongRow{single, {}};
         }},
        {"a group's clip to beside another group of its row", 3, 5,
         [](RealArranger& a) {
             const QString one = a.make("MultiClip", 0, 0, 2 * kBar);
             a.make("DSPClip", 0, 0, kBar, one);
             const QString moved = a.make("DSPClip", kBar, 0, kBar, one);
             const QString other = a.make("MultiClip", 5 * kBar, 0, 2 * kBar);
             const QStringList there{a.make("DSPClip", 0, 0, kBar, other), a.make("DSPClip", kBar, 0, kBar, other)};
             for (const QString& g : {one, other})
                 a.item(g)->updateBoundingBox(false);
             a.make("DSPClip", 0, kRow, 8 * kBar);
             return AlongRow{moved, there};
         }},
        {"a group's first clip past the group's end", 6, 4,
         [](RealArranger& a) {
             const QString group = a.make("MultiClip", 0, 0, 3 * kBar);
             const QString first = a.make("DSPClip", 0, 0, kBar, group);
             const QStringList rest{a.make("DSPClip", kBar, 0, kBar, group), a.make("DSPClip", 2 * kBar, 0, kBar, group)};
             a.item(group)->updateBoundingBox(false);
             a.make("DSPClip", 0, kRow, 8 * kBar);
             return AlongRow{first, rest};
         }},
        {"a group's clip past the group's start, where a group of its row lies", -6, 6,
         [](RealArranger& a) {
             const QString before = a.make("MultiClip", 2 * kBar, 0, 2 * kBar);
             a.make("DSPClip", 0, 0, kBar, before);
             a.make("DSPClip", kBar, 0, kBar, before);
             const QString group = a.make("MultiClip", 4 * kBar, 0, 2 * kBar);
             const QString first = a.make("DSPClip", 0, 0, kBar, group);
             const QString moved = a.make("DSPClip", kBar, 0, kBar, group);
             for (const QString& g : {before, group})
                 a.item(g)->updateBoundingBox(false);
             return AlongRow{moved, {first}};
         }},
        {"a clip of a song's group past the group's end", 4, 3,
         [](RealArranger& a) {
             const QString song = a.make("SongClip", 0, 0, 2 * kBar);
             const QString group = a.make("MultiClip", 0, 0, 2 * kBar, song);
             QStringList rows;
             for (int row = 0; row < 4; ++row)
                 rows << a.make("DSPClip", 0, row * kRow, 2 * kBar, group);
             a.item(group)->updateBoundingBox(false);
             a.item(song)->updateBoundingBox(false);
             a.make("DSPClip", 0, 4 * kRow, 8 * kBar);
             const QString moved = rows.takeAt(1);
             return AlongRow{moved, rows};
         }},
    };
    for (const Case& c : cases)
        for (const bool barByBar : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (barByBar ? ", bar by bar" : ", straight there"));
            RealArranger a;
            const AlongRow song = c.song(a);
            ASSERT_NE(a.item(song.moved), nullptr);
            ASSERT_EQ(a.overlappingBoxes(), "");
            const std::map<QString, RealArranger::Heard> before = a.clipsAsHeard();
            SceneClipItem* box = a.item(song.moved);
            const QPointF from = box->pos();
            emit box->startDrag();
            const int step = c.bars < 0 ? -1 : 1;
            for (int bar = barByBar ? step : c.bars; bar != c.bars + step; bar += step) {
                a.model.onDrag(from.x() + bar * kBar, from.y());
                a.model.onDragAndHold(from.x() + bar * kBar, from.y());
            }
            const QRectF shown = a.shownMarker();
            emit box->drop();
            RealArranger::settle();

            const std::map<QString, RealArranger::Heard> after = a.clipsAsHeard();
            ASSERT_EQ(after.size(), before.size());
            for (const auto& [id, was] : before) {
                const RealArranger::Heard& now = after.at(id);
                if (id == song.moved) {
                    EXPECT_EQ(describe(now.place), describe(shown)) << "the moved clip lands elsewhere than shown";
                    EXPECT_EQ(now.place.x(), (c.bar - 1) * kBar) << "the moved clip lands at another bar";
                    EXPECT_EQ(now.place.y(), was.place.y()) << "the moved clip changed rows";
                    QStringList with = song.with;
                    with.sort();
                    EXPECT_EQ(now.with.join(' ').toStdString(), with.join(' ').toStdString())
                        << "the moved clip plays with other clips";
                    continue;
                }
                EXPECT_EQ(describe(now.place), describe(was.place)) << id.toStdString() << " moved";
                QStringList with = was.with;
                with.removeAll(song.moved);
                QStringList withNow = now.with;
                withNow.removeAll(song.moved);
                EXPECT_EQ(withNow.join(' ').toStdString(), with.join(' ').toStdString())
                    << id.toStdString() << " plays with other clips";
            }
            EXPECT_EQ(a.overlappingBoxes(), "");
            a.rig.engine->setListener(nullptr);
        }
}

// A clip that no box takes in lands at the top level only where its drop
// moves no other box into other rows. Rested over a group that cannot take
// it (the group would grow over the clip beside it), the clip would lie on
// the group, which would go down below it: the marker says the place is
// refused, and the drop leaves every box in its row and bar.
TEST(ArrangerSceneDrag, ATopLevelLandingThatWouldPushAGroupIntoOtherRowsIsRefused)
{
    RealArranger a;
    const QString group = a.make("MultiClip", 0, 0, 2 * kBar);
    a.make("DSPClip", 0, 0, 2 * kBar, group);
    a.make("DSPClip", 0, kRow, 2 * kBar, group);
    a.item(group)->updateBoundingBox(false);
    a.make("DSPClip", 2 * kBar, 0, kBar);
    const QString dragged = a.make("DSPClip", 0, 4 * kRow, kBar);
    ASSERT_EQ(a.overlappingBoxes(), "");
    const std::map<QString, RealArranger::Heard> before = a.clipsAsHeard();
    const QString saved = RealArranger::withoutChoice(a.snapshot());

    SceneClipItem* box = a.item(dragged);
    emit box->startDrag();
    a.model.onDrag(0.0, 0.0);
    a.model.onDragAndHold(0.0, 0.0);
    AuxiliarySceneClipItem* marker = a.dragMarker();
    ASSERT_NE(marker, nullptr);
    EXPECT_FALSE(marker->accepted()) << "the marker takes the place over the group, at "
                                     << describe(marker->sceneBoundingRect());
    EXPECT_TRUE(marker->invalidPosition());
    emit box->drop();
    RealArranger::settle();

    const std::map<QString, RealArranger::Heard> after = a.clipsAsHeard();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [id, was] : before)
        EXPECT_EQ(describe(after.at(id).place), describe(was.place))
            << id.toStdString() << (id == dragged ? " (the dragged clip)" : "") << " moved";
    EXPECT_EQ(RealArranger::withoutChoice(a.snapshot()), saved);
    EXPECT_EQ(a.overlappingBoxes(), "");
    a.rig.engine->setListener(nullptr);
}

} // namespace arrangerscenetest
