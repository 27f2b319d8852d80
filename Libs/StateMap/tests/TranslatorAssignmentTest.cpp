// Assignment records and assignment information: the 216-byte record, the
// condition menus built from published control states, and the watcher of
// the assigned Property.
#include "TranslatorTestUtil.h"

#include "StateMap/StateTranslator/AssignmentInfoTranslator.h"
#include "StateMap/StateTranslator/AssignmentTranslator.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include "StateMapTestUtil.h"

#include <QHash>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace varnel::test;

namespace {

/// A child-list payload (type 5) naming `names`, built from its layout:
/// int32 count, then per entry int32 nameLength (with the NUL), the name and
/// its NUL, int32 typeLength 0.
State childList(const std::vector<std::string>& names)
{
    size_t size = 4;
    for (const auto& n : names)
        size += 4 + n.size() + 1 + 4;
    Bytes b(size);
    b.i32(0, int32_t(names.size()));
    size_t at = 4;
    for (const auto& n : names) {
        b.i32(at, int32_t(n.size() + 1)).text(at + 4, n);
        at += 4 + n.size() + 1;
        b.i32(at, 0);
        at += 4;
    }
    return b.state(StateType::ChildList);
}

/// The record at offset 0 with `path`: 216 bytes and the path with its NUL.
Bytes record(const std::string& path)
{
    Bytes b(216 + path.size() + 1);
    b.text(216, path);
    return b;
}

/// Control states as the engine publishes them: the name list and one string
/// list per control state ("Shift": Off/On, "Layer": A/B/C, "Empty": none),
/// plus a name without a control state ("Ghost").
struct ControlStates : TranslatorFixture
{
    qel::refptr<Property> names = make("/Engine/ControlStates/children",
                                       childList({"Shift", "Layer", "Ghost", "Empty"}));
    qel::refptr<Property> faderNames = make("/Engine/ControlStatesForFaders/children", childList({"Layer"}));
    qel::refptr<Property> shift =
        make("/Engine/ControlStates/Shift", StringListTranslator::createInitialState(0, 0, {"Off", "On"}));
    qel::refptr<Property> layer =
        make("/Engine/ControlStates/Layer", StringListTranslator::createInitialState(0, 0, {"A", "B", "C"}));
    qel::refptr<Property> empty =
        make("/Engine/ControlStates/Empty", StringListTranslator::createInitialState(-1, 0, {}));

    qel::refptr<Property> assignment = make("/Engine/Device1/Assignment3", record("/Mixer/Deck1/Volume").state(StateType::Assignment));
    AssignmentTranslator* t = as<AssignmentTranslator>(assignment);
};

TEST(AssignmentTranslatorTest, InitialStatesAndFactory)
{
    const State initial = AssignmentTranslator::createInitialState(0);
    EXPECT_EQ(initial._type, StateType::Assignment);
    EXPECT_EQ(initial._size, 217);
    EXPECT_EQ(initial, record("").state(StateType::Assignment));
    EXPECT_EQ(AssignmentTranslator::createInitialState(4)._size, 221);

    const State info = AssignmentInfoTranslator::createInitialState("/Mixer/Gain", 15, 2, 7, -2);
    EXPECT_EQ(hex(info), "19:02070000 feffffff 0f000000 0b000000 2f4d6978 65722f47 61696e00");

    TranslatorFixture f;
    EXPECT_STREQ(f.make("/a", initial)->translator()->metaObject()->className(), "AssignmentTranslator");
    EXPECT_STREQ(f.make("/i", info)->translator()->metaObject()->className(), "AssignmentInfoTranslator");
}

TEST(AssignmentTranslatorTest, RecordFieldsAndTheirModifications)
{
    TranslatorFixture f;
    auto p = f.make("/Engine/Device1/Assignment3", record("/Mixer/Deck1/Volume").state(StateType::Assignment));
    auto* t = TranslatorFixture::as<AssignmentTranslator>(p);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->path(), "/Mixer/Deck1/Volume");

    // Text fields: 24 bytes at most, cut at a character boundary.
    struct Text { int field; QString written; QString read; };
    const QString e = QString::fromUtf8("\xC3\xA9"); // 2 bytes
    const Text texts[] = {
        {1, "Shift", "Shift"},
        {2, QString(30, 'x'), QString(24, 'x')},
        {3, e.repeated(13), e.repeated(12)},
        {4, "x" + e.repeated(13), "x" + e.repeated(11)},
        {5, "On", "On"},
        {8, "last", "last"},
    };
    for (const Text& c : texts) {
        if (c.field <= 4)
            t->setCondName(c.field, c.written);
        else
            t->setCondState(c.field - 4, c.written);
    }
    for (const Text& c : texts)
        EXPECT_EQ(c.field <= 4 ? t->condName(c.field) : t->condState(c.field - 4), c.read) << c.field;
    EXPECT_EQ(t->QObject::property("condName2").toString(), QString(24, 'x'));
    EXPECT_TRUE(t->setProperty("condState2", QString("two")));
    EXPECT_EQ(t->condState(2), "two");

    // Scalars at their offsets.
    t->setOrCondition(true);
    t->setAutoDeckSwitch(2);
    t->setSpareFlag(true);
    t->setControlStateListIndex(1);
    const char* r = p->state().data();
    EXPECT_EQ(r[200], 1);
    EXPECT_EQ(qel::le::load<int32_t>(r + 204), 2);
    EXPECT_EQ(r[208], 1);
    EXPECT_EQ(qel::le::load<int32_t>(r + 212), 1);
    EXPECT_EQ(std::string(r + 0, 5), "Shift");
    EXPECT_EQ(std::string(r + 100, 2), "On");
    EXPECT_EQ(std::string(r + 175, 4), "last");
    EXPECT_TRUE(t->orCondition());
    EXPECT_EQ(t->autoDeckSwitch(), 2);
    EXPECT_TRUE(t->spareFlag());
    EXPECT_EQ(t->controlStateListIndex(), 1);
    EXPECT_EQ(t->entriesDeckSwitch(), (QStringList{"Off", "Left", "Right"}));
    EXPECT_EQ(t->conditionsHash(), qHash(QByteArray(p->state().data(), 200), 0));

    t->clearScalars();
    EXPECT_FALSE(t->orCondition());
    EXPECT_EQ(t->autoDeckSwitch(), 0);
    EXPECT_FALSE(t->spareFlag());
    EXPECT_EQ(t->controlStateListIndex(), 0);
    EXPECT_EQ(t->condName(1), "Shift") << "texts stay";

    // A new path rebuilds the State with its length and keeps the record.
    const QByteArray recordBefore(p->state().data(), 216);
    const State earlier = p->state();
    t->setPath("/Deck2/Filter/Cutoff/Fine");
    EXPECT_EQ(p->state()._size, 216 + 25 + 1);
    EXPECT_EQ(p->state().data()[p->state()._size - 1], '\0');
    EXPECT_EQ(QByteArray(p->state().data(), 216), recordBefore);
    EXPECT_EQ(t->path(), "/Deck2/Filter/Cutoff/Fine");
    EXPECT_EQ(earlier._size, 216 + 20) << "an earlier copy keeps its bytes";
}

TEST(AssignmentTranslatorTest, DeckSwitchIsShownForDeckPathsOnly)
{
    struct Case { const char* path; bool shown; };
    const Case cases[] = {
        {"/Mixer/Deck1/Volume", true},  {"/Deck1/Volume", false},     {"/Mixer/DeckSwitch", false},
        {"/Mixer/Deck1/DeckSwitch", false}, {"/Mixer/deck1", false}, {"", false},
    };
    TranslatorFixture f;
    for (const Case& c : cases) {
        auto p = f.make("/a", record(c.path).state(StateType::Assignment));
        EXPECT_EQ(TranslatorFixture::as<AssignmentTranslator>(p)->show_deckSwitch(), c.shown) << c.path;
        EXPECT_EQ(TranslatorFixture::as<AssignmentTranslator>(p)->QObject::property("show_deckSwitch").toBool(), c.shown);
    }
}

TEST(AssignmentTranslatorTest, ConditionMenusFollowThePublishedControlStates)
{
    ControlStates cs;
    AssignmentTranslator* t = cs.t;
    ASSERT_NE(t, nullptr);
    QSignalSpy menus(t, &AssignmentTranslator::condMenusChanged);

    // Nothing named yet.
    EXPECT_EQ(t->conditionIndex(1), -1);
    EXPECT_EQ(t->condStateIndex(1), 0);
    EXPECT_EQ(t->entriesCondState(1), QStringList{"--"});

    // Naming "Layer" (index 1) picks its first value.
    t->setProperty("condition1_index", 1);
    EXPECT_EQ(t->condName(1), "Layer");
    EXPECT_EQ(t->condState(1), "A");
    EXPECT_EQ(t->conditionIndex(1), 1);
    EXPECT_EQ(t->QObject::property("entriesCondState1").toStringList(), (QStringList{"A", "B", "C"}));
    EXPECT_GE(menus.count(), 1);

    // Value index: written and read back; 0 for the first and for a stranger.
    t->setProperty("condState1_index", 2);
    EXPECT_EQ(t->condState(1), "C");
    EXPECT_EQ(t->condStateIndex(1), 2);
    t->setCondStateIndex(1, 3); // past the end: nothing
    t->setCondStateIndex(1, -1); // negative: nothing
    EXPECT_EQ(t->condState(1), "C");
    t->setCondState(1, "Z");
    EXPECT_EQ(t->condStateIndex(1), 0);
    t->setCondState(1, "A");
    EXPECT_EQ(t->condStateIndex(1), 0);
    t->setCondState(1, "C");

    // The same control state again changes nothing else.
    t->setConditionIndex(1, 1);
    EXPECT_EQ(t->condState(1), "C");

    // Another control state: its name and its first value.
    t->setConditionIndex(1, 0);
    EXPECT_EQ(t->condName(1), "Shift");
    EXPECT_EQ(t->condState(1), "Off");

    // A name without a string list, or with an empty one: the value stays.
    t->setConditionIndex(1, 2);
    EXPECT_EQ(t->condName(1), "Ghost");
    EXPECT_EQ(t->condState(1), "Off");
    EXPECT_EQ(t->entriesCondState(1), QStringList{"--"});
    EXPECT_EQ(t->condStateIndex(1), 0);
    t->setConditionIndex(1, 3);
    EXPECT_EQ(t->condName(1), "Empty");
    EXPECT_EQ(t->entriesCondState(1), QStringList{"--"});
    EXPECT_EQ(t->condState(1), "Off");

    // -1 clears the name; "/Engine/ControlStates/" is no string list.
    t->setConditionIndex(1, -1);
    EXPECT_EQ(t->condName(1), "");
    EXPECT_EQ(t->condState(1), "Off");
    EXPECT_EQ(t->conditionIndex(1), -1);

    // Past the end of the names: nothing.
    t->setConditionIndex(2, 4);
    EXPECT_EQ(t->condName(2), "");

    // The fader list names control states that are still looked up under
    // "/Engine/ControlStates/".
    t->setControlStateListIndex(1);
    t->setConditionIndex(2, 0);
    EXPECT_EQ(t->condName(2), "Layer");
    EXPECT_EQ(t->condState(2), "A");
    EXPECT_EQ(t->conditionIndex(2), 0);

    // With list index 2 there is no list: -1 everywhere, writes do nothing.
    t->setControlStateListIndex(2);
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(t->conditionIndex(n), -1) << n;
    t->setConditionIndex(3, 0);
    EXPECT_EQ(t->condName(3), "");
    EXPECT_EQ(t->entriesCondState(2), (QStringList{"A", "B", "C"})) << "menus do not need the list";
}

TEST(AssignmentTranslatorTest, WatcherRefreshesOnceTheAssignedPropertyGetsAState)
{
    TranslatorFixture f;
    auto p = f.make("/Engine/Device1/Assignment1", record("/Mixer/Mute").state(StateType::Assignment));
    auto* t = TranslatorFixture::as<AssignmentTranslator>(p);
    QStringList order;
    QObject::connect(t, &AssignmentTranslator::pathChanged, [&] { order << "path"; });
    QObject::connect(t, &AssignmentTranslator::changed, [&] { order << "changed"; });
    QObject::connect(t, &AssignmentTranslator::condMenusChanged, [&] { order << "menus"; });

    Property* assigned = t->assignedProperty();
    ASSERT_NE(assigned, nullptr);
    EXPECT_EQ(assigned->state()._type, StateType::Empty);
    EXPECT_EQ(t->assignedTranslator(), nullptr);
    EXPECT_EQ(assigned, f.map->getProperty("/Mixer/Mute")) << "the watcher keeps it alive";

    assigned->setState(TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
    EXPECT_EQ(order, (QStringList{"path", "changed", "menus"}));
    ExternalControllerTranslator* controller = t->assignedTranslator();
    ASSERT_NE(controller, nullptr);
    EXPECT_STREQ(controller->valueKind(), "TwoStateValue");

    // One-shot: later changes do not refresh again.
    order.clear();
    assigned->setState(TwoStateTranslator::createInitialState(true, false, "Off", "On"), true);
    EXPECT_TRUE(order.isEmpty());

    // An empty path has no assigned Property.
    t->setPath("");
    EXPECT_EQ(t->assignedProperty(), nullptr);
}

TEST(AssignmentTranslatorTest, MalformedRecordsAreReadAsEmpty)
{
    TranslatorFixture f;
    MessageCapture warnings;
    auto p = f.make("/a", Bytes(100).text(0, "Shift").state(StateType::Assignment));
    auto* t = TranslatorFixture::as<AssignmentTranslator>(p);
    EXPECT_EQ(t->condName(1), "");
    EXPECT_EQ(t->path(), "");
    EXPECT_FALSE(t->orCondition());
    EXPECT_EQ(t->assignedProperty(), nullptr);
    t->setCondName(1, "x");
    EXPECT_EQ(p->state()._size, 100) << "a modification of a malformed record is refused";
    EXPECT_TRUE(warnings.saw("at least 217 needed"));

    // A path without its NUL is refused too.
    Bytes noNul(220);
    noNul.text(216, "/abc");
    p->setState(noNul.state(StateType::Assignment), true);
    EXPECT_EQ(t->path(), "");
    EXPECT_TRUE(warnings.saw("no NUL"));
}

TEST(AssignmentInfoTranslatorTest, ReadsTheInformation)
{
    TranslatorFixture f;
    auto p = f.make("/Engine/AssignmentInfo", AssignmentInfoTranslator::createInitialState(
                                                   QString::fromUtf8("/Mixer/Gr\xC3\xBC\xC3\x9F" "e"), 15, 2, 3, 0x104));
    auto* t = TranslatorFixture::as<AssignmentInfoTranslator>(p);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(p->state()._size, 17 + 14); // "/Mixer/Gr" 9, two 2-byte letters, "e"
    EXPECT_EQ(t->path(), QString::fromUtf8("/Mixer/Gr\xC3\xBC\xC3\x9F" "e"));
    EXPECT_EQ(t->pathToAssignment(), "/Engine/Device2/Assignment15");
    EXPECT_EQ(t->type(), 3);
    EXPECT_EQ(t->flags(), 0x104);
    EXPECT_EQ(t->QObject::property("pathToAssignment").toString(), "/Engine/Device2/Assignment15");

    QSignalSpy changed(t, &AssignmentInfoTranslator::changed);
    p->setState(Bytes(17 + 3).u8(0, 255).i32(8, 0).i32(12, 3).text(16, "/ab").state(StateType::AssignmentInfo), true);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(t->pathToAssignment(), "/Engine/Device255/Assignment0");
    EXPECT_EQ(t->path(), "/ab");

    // A path length past the payload is refused, not read.
    MessageCapture warnings;
    p->setState(Bytes(20).i32(12, 100).state(StateType::AssignmentInfo), true);
    EXPECT_EQ(t->path(), "");
    EXPECT_EQ(t->pathToAssignment(), "");
    EXPECT_TRUE(warnings.saw("does not fit"));
}

} // namespace
