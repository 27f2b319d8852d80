// The translator base and the factory: type table, initial States, the reset
// of transient controller fields, the fatal invariants, the payload checks
// and the UTF-8 cut shared by every translator.
#include "TranslatorTestUtil.h"

#include "StateMap/StateTranslator/ControllerHeader.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/StateTranslator/PayloadText.h"
#include "StateMap/StateTranslator/StateValidation.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace varnel::test;

namespace {

// Each code is put on a fresh path as a State with no payload, so the class can only come from the
// type code, and no translator left by an earlier code can stand in for it.
TEST(TranslatorFactoryTest, EveryTypeGetsItsClass)
{
    // Translator classes written elsewhere answer null until they land.
    const std::set<int> writtenElsewhere = {StateType::ChildList, StateType::Ping, StateType::Time,
                                            StateType::Assignment, StateType::AssignmentInfo,
                                            StateType::TimeCode, StateType::TimeCodeLength};
    // A null name means the code has no translator. That holds for -1, the type of an empty State,
    // for 16 to 18, and for the two codes above 23.
    const std::map<int, const char*> expected = {
        {-1, nullptr},
        {0, "NormalizedFloatTranslator"},
        {1, "TwoStateTranslator"},
        {2, "ActionHoldTranslator"},
        {3, "ActionTriggerTranslator"},
        {4, "StringListTranslator"},
        {5, "ChildListTranslator"},
        {6, "DeltaActionTranslator"},
        {7, "StringTranslator"},
        {8, "PingTranslator"},
        {9, "IntegerTranslator"},
        {10, "BiLinearTranslator"},
        {11, "TimeTranslator"},
        {12, "MeterTranslator"},
        {13, "DoubleTranslator"},
        {14, "ByteArrayTranslator"},
        {15, "AssignmentTranslator"},
        {16, nullptr},
        {17, nullptr},
        {18, nullptr},
        {19, "AssignmentInfoTranslator"},
        {20, "TimeCodeTranslator"},
        {21, "TimeCodeLengthTranslator"},
        {22, "BufferTranslator"},
        {23, "QvParamTranslator"},
        {24, nullptr},
        {1013, nullptr},
    };
    TranslatorFixture f;
    for (const auto& [type, className] : expected) {
        auto p = f.map->property("/Type/" + std::to_string(type));
        p->setState(State(type, 0), true);
        Translator* t = p->translator();
        // The skip applies only while there is no translator. As soon as one of these codes gets
        // one, its class name is checked like the others.
        if (writtenElsewhere.count(type) && !t)
            continue;
        // EXPECT does not leave the loop body, so the continue is what keeps a null translator
        // from being dereferenced below.
        if (!className) {
            EXPECT_EQ(t, nullptr) << type;
            continue;
        }
        ASSERT_TRUE(t) << type;
        // The name from the meta object has to match exactly. A qobject_cast would also accept a
        // class derived from the expected one.
        EXPECT_STREQ(t->metaObject()->className(), className) << type;
        EXPECT_EQ(t->property(), p.get());
    }
}

TEST(TranslatorFactoryTest, TypeChangesReplaceTheTranslator)
{
    TranslatorFixture f;
    auto p = f.map->property("/Gui/Name");
    // Code 17 has no translator, so the property goes from none to a StringTranslator and back to
    // none. The last step shows that the old translator is dropped and not kept for a State it
    // cannot read.
    p->setState(State(17, 0), true);
    EXPECT_EQ(p->translator(), nullptr);
    p->setState(StringTranslator::createInitialState("x", false), true);
    EXPECT_TRUE(qobject_cast<StringTranslator*>(p->translator()));
    p->setState(State(17, 0), true);
    EXPECT_EQ(p->translator(), nullptr);
}

TEST(TranslatorFactoryTest, InitialStates)
{
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    const State integer = factory->initialState(StateType::Integer);
    // An integer payload is value, minimum and maximum, so the initial State is 0 with the whole
    // int32 range as its limits.
    EXPECT_EQ(hex(integer), hex(Bytes(12).i32(0, 0).i32(4, INT32_MIN).i32(8, INT32_MAX).state(9)));
    // An empty text still carries its NUL, which makes the payload one byte long and not zero.
    EXPECT_EQ(hex(factory->initialState(StateType::String)), "7:00");
    EXPECT_EQ(hex(factory->initialState(StateType::StringList)),
              hex(Bytes(29).u8(9, 1).state(StateType::StringList)));
    // For these codes the factory answers the empty State, with type -1 and not the type asked
    // for. Two-state (1) is among them although its translator has its own createInitialState.
    for (int type : {-1, 0, 1, 6, 13, 22, 24}) {
        const State s = factory->initialState(type);
        EXPECT_EQ(s._type, -1) << type;
        EXPECT_EQ(s._size, 0) << type;
    }
}

TEST(TranslatorFactoryTest, ResetNonValueRelatedByType)
{
    // Header {lastChangeType 3, mode 7, flashing 1, editable 1, caught 0,
    // showSoft 1}, then 4 value bytes.
    Bytes start(16);
    // Each field the reset may touch starts with a value other than the one it is reset to, so a
    // missed write shows up: caught starts at 0 and showSoft at 1.
    start.i32(0, 3).i32(4, 7).u8(8, 1).u8(9, 1).u8(10, 0).u8(11, 1).i32(12, 0x01020304);
    Bytes header = start;
    // Controller types lose the change type and mode, and get caught 1 and showSoft 0. Flashing,
    // editable and the value bytes must survive.
    header.i32(0, 0).i32(4, 0).u8(10, 1).u8(11, 0);
    Bytes list = start;
    // A string list has only its first two integers cleared; caught and showSoft stay as they
    // were.
    list.i32(0, 0).i32(4, 0);

    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    // The remaining types have no such header, so the same offsets hold their own data. In an
    // integer (9) the first four bytes are the value, and its 3 must still be 3 afterwards.
    for (int type : {0, 1, 2, 3, 6, 10, 4, 5, 7, 9, 12, 13, 22}) {
        State s = start.state(type);
        factory->resetNonValueRelated(s);
        const bool headerKind = type == 0 || type == 1 || type == 2 || type == 3 || type == 6 || type == 10;
        const Bytes& expected = headerKind ? header : type == 4 ? list : start;
        EXPECT_EQ(hex(s), hex(expected.state(type))) << type;
    }
    // The first field would fit into these 8 bytes, but the reset needs the whole 12-byte header
    // before it writes, so even the 3 at offset 0 stays.
    State shortOne = Bytes(8).i32(0, 3).state(StateType::TwoState);
    factory->resetNonValueRelated(shortOne);
    EXPECT_EQ(hex(shortOne), hex(Bytes(8).i32(0, 3).state(1))) << "shorter than the header: left alone";
    State empty(StateType::StringList, 0);
    factory->resetNonValueRelated(empty);
    EXPECT_EQ(empty._size, 0);
}

TEST(TranslatorTest, ToStringOfAnEmptyProperty)
{
    TranslatorFixture f;
    auto p = f.make("/Gui/Flag", TwoStateTranslator::createInitialState(false, false, "Off", "On"));
    // This reference keeps the translator alive once the property lets go of it; a plain pointer
    // would dangle after the State is replaced.
    qel::refptr<Translator> t(p->translator());
    EXPECT_EQ(t->toString(), "State:\n\tType: 1\n\tSize: 144");
    EXPECT_EQ(t->valueOf(), t->toString());
    // The property's translator is replaced, but this one still reads the
    // property: now empty.
    p->assignState(State(), false);
    EXPECT_EQ(t->toString(), "State:\n\tType: -1\n\tSize: 0");
}

TEST(TranslatorTest, MetaCastNames)
{
    TranslatorFixture f;
    auto p = f.make("/Gui/Flag", TwoStateTranslator::createInitialState(false, false, "Off", "On"));
    Translator* t = p->translator();
    EXPECT_EQ(t->qt_metacast("TwoStateTranslator"), static_cast<void*>(static_cast<TwoStateTranslator*>(t)));
    EXPECT_EQ(t->qt_metacast("Translator"), static_cast<void*>(t));
    EXPECT_EQ(t->qt_metacast("ExternalControllerTranslator"),
              static_cast<void*>(qobject_cast<ExternalControllerTranslator*>(t)));
    // The pointer is converted to refcounted before it becomes void, because a further base class
    // can lie at another address than the object itself.
    EXPECT_EQ(t->qt_metacast("qel::refcounted"), static_cast<void*>(static_cast<qel::refcounted*>(t)));
    auto s = f.make("/Gui/Name", StringTranslator::createInitialState("", false));
    EXPECT_EQ(qobject_cast<ExternalControllerTranslator*>(s->translator()), nullptr);
}

TEST(TranslatorTest, SubmittingWithoutPropertyOrMapDoesNothing)
{
    // Declared outside the block so that it outlives first the map and then the property.
    qel::refptr<Translator> orphan;
    {
        TranslatorFixture f;
        auto p = f.make("/Gui/Name", StringTranslator::createInitialState("", false));
        orphan = p->translator();
        // The submit that follows finds a property but no map. It must return quietly and leave
        // the payload at its single NUL.
        f.map.reset(); // the property outlives its map
        orphan->submitState(StringTranslator::createInitialState("x", false));
        EXPECT_EQ(hex(p->state()), "7:00");
    }
    orphan->submitState(StringTranslator::createInitialState("x", false)); // property gone
    EXPECT_EQ(orphan->property(), nullptr);
}

using TranslatorDeathTest = ::testing::Test;

TEST_F(TranslatorDeathTest, BrokenInvariantsEndTheProgram)
{
    // In this style the child process runs the test binary again from the start. Each statement
    // below therefore builds its own fixture, which then exists only in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TranslatorFixture f;
            auto p = f.make("/Gui/Name", StringTranslator::createInitialState("", false));
            p->translator()->checkState(p->state(), StateType::Double);
        },
        "Translator::checkState\\(\\): Wrong type");
    // The reference outlives the fixture and its property. Reading the State is then fatal,
    // whereas submitState in the same situation does nothing.
    EXPECT_DEATH(
        {
            qel::refptr<Translator> t;
            {
                TranslatorFixture f;
                t = f.make("/Gui/Name", StringTranslator::createInitialState("", false))->translator();
            }
            t->propertyState();
        },
        "Translator::propertyState\\(\\) TRANSLATOR WITHOUT PROPERTY!!!");
}

// As QML makes one: a translator of no property shows and submits nothing.
TEST(TranslatorTest, ADefaultTranslatorStandsForNoProperty)
{
    Translator t;
    // Unlike propertyState, these calls have to cope with a missing property and give an empty
    // text.
    EXPECT_EQ(t.property(), nullptr);
    EXPECT_EQ(t.toString(), QString());
    EXPECT_EQ(t.valueOf(), QString());
    t.submitState(State());
}

TEST(PayloadTextTest, CutsAtCharacterBoundaries)
{
    struct Case { std::string text; size_t max; size_t expected; };
    // In the third row the é takes bytes 2 and 3, so a limit of 3 falls inside it and the cut
    // moves back to 2. A character longer than the limit at the very start leaves 0. With
    // continuation bytes alone there is no boundary to go back to, and the limit itself is used.
    const Case cases[] = {
        {"abc", 5, 3},
        {"abcdef", 4, 4},
        {"ab\xc3\xa9", 3, 2},          // é would be split
        {"ab\xc3\xa9", 4, 4},
        {"a\xe2\x82\xac", 2, 1},       // € split after its first byte
        {"a\xe2\x82\xac", 3, 1},       // ... after its second
        {"\xf0\x9f\x8e\xb5z", 3, 0},   // a 4-byte character
        {"\xf0\x9f\x8e\xb5z", 4, 4},
        {"\x80\x80\x80\x80\x80\x80", 5, 5}, // not UTF-8: plain cut
    };
    for (const Case& c : cases)
        EXPECT_EQ(qel::payload::utf8CutLength(c.text.data(), c.text.size(), c.max), c.expected) << c.text;

    char field[8];
    // The filler shows both a write past the field and a tail inside it that was not zeroed.
    std::memset(field, 'z', sizeof field);
    // One of the 4 bytes is kept for the NUL, so 3 are left for text. The é would end at byte 4,
    // so only "ab" is written, the rest is zeroed, and false reports the shortened text.
    EXPECT_FALSE(qel::payload::writeTextField(field, 4, "ab\xc3\xa9", 4));
    EXPECT_EQ(std::string(field, 8), std::string("ab\0\0zzzz", 8)) << "never past the field";
    // Without a NUL the read stops at the field size, here after 3 of the 4 characters.
    EXPECT_EQ(qel::payload::readTextField("abcd", 3), "abc");
}

TEST(StateValidationTest, PayloadAndModificationSizes)
{
    struct Case { int type; int size; bool valid; };
    const Case cases[] = {
        {1, 144, false}, // the right size, but label fields without a NUL
        {1, 143, false}, {2, 145, false}, {6, 16, true}, {6, 15, false},
        {13, 0, true}, {13, 8, true}, {13, 4, false}, {7, 0, true}, {7, 3, true},
        {16, 3, true}, {1013, 2, true},
    };
    for (const Case& c : cases) {
        // Filling with 'x' leaves no NUL anywhere, so a two-state payload of 144 bytes fails on
        // its labels, while a string of 3 such bytes still passes.
        const std::vector<char> bytes(static_cast<size_t>(c.size), 'x');
        EXPECT_EQ(validateState(c.type, bytes.data(), c.size), c.valid) << c.type << "/" << c.size;
    }
    EXPECT_TRUE(validateState(TwoStateTranslator::createInitialState(false, false, "a", "b")));
    // Modifications have rules of their own: code 1013 needs 6 bytes here, though as a plain State
    // it passed above with 2.
    EXPECT_FALSE(validateModification(State(1013, 5)));
    EXPECT_TRUE(validateModification(State(1013, 6)));
    EXPECT_TRUE(validateModification(State(1016, 0)));
    EXPECT_TRUE(validateModification(State(1099, 0))) << "codes without a rule pass";
    QString reason;
    // An empty payload is fine for a double or a string but not for a delta action. The reason is
    // an optional argument and is filled in on refusal.
    EXPECT_FALSE(validateState(StateType::DeltaAction, nullptr, 0, &reason));
    EXPECT_FALSE(reason.isEmpty());
}

} // namespace
