// Switches, triggers, hold actions and delta actions: payload bytes, the
// modification codes 1013-1027, the controller interface and the in-place
// writers that must not change shared bytes.
#include "TranslatorTestUtil.h"

#include "StateMap/StateTranslator/ActionHoldTranslator.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/DeltaActionTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include "StateMapTestUtil.h"

#include <QSignalSpy>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

using namespace varnel::test;

namespace {

// Two-state layout: header 0..11, value 12, defaultValue 13, storedValue 14,
// offLabel 15 (32), onLabel 47 (32), learnedExpression 79 (64), reserved 143.
Bytes twoStateBytes(bool value, bool defaultValue, const std::string& off, const std::string& on)
{
    // The size follows from the table: the learned expression ends at 79 + 64 = 143, and one
    // reserved byte completes 144. The buffer starts as zeros, which leaves storedValue at 0 and
    // terminates both labels without writing a NUL.
    Bytes b(144);
    // Bytes 9 and 10 are the editable and caught flags, both set in a newly created state. Labels
    // must stay within 31 bytes here, because text() copies without regard to the field's end.
    b.u8(9, 1).u8(10, 1).u8(12, value).u8(13, defaultValue).text(15, off).text(47, on).text(79, "Unassigned");
    return b;
}

// Delta action: header, float32 value at 12.
Bytes deltaBytes(float value)
{
    // The first twelve bytes follow the same header as a switch, so the flag offsets 8 to 11 mean
    // the same in both helpers. The float takes the remaining four bytes.
    Bytes b(16);
    b.u8(9, 1).u8(10, 1).f32(12, value);
    return b;
}

// Switch, trigger and hold action share one 144-byte layout and differ only in type number, so one
// helper builds the expected bytes for all three.
TEST(TwoStateTranslatorTest, InitialStatesMatchTheLayout)
{
    const State golden = twoStateBytes(false, true, "Off", "On").state(StateType::TwoState);
    EXPECT_EQ(hex(TwoStateTranslator::createInitialState(false, true, "Off", "On")), hex(golden));
    EXPECT_EQ(hex(ActionTriggerTranslator::createInitialState(false, true, "Off", "On")),
              hex(twoStateBytes(false, true, "Off", "On").state(StateType::ActionTrigger)));
    EXPECT_EQ(hex(ActionHoldTranslator::createInitialState(true, false, "Stop", "Preview")),
              hex(twoStateBytes(true, false, "Stop", "Preview").state(StateType::ActionHold)));
    EXPECT_EQ(hex(DeltaActionTranslator::createInitialState()), hex(deltaBytes(0.0f).state(StateType::DeltaAction)));
}

TEST(TwoStateTranslatorTest, LongLabelsAreCutAtACharacterBoundary)
{
    // 30 ASCII bytes then "é" (2 bytes): 32 bytes do not fit in 31; the cut
    // falls before the "é", never inside it.
    const std::string thirty(30, 'x');
    // The field has 32 bytes, but one is kept for the NUL, leaving 31. 30 + 2 = 32 is one byte too
    // many, and dropping only the last byte would leave half a character.
    const std::string label = thirty + "\xc3\xa9";
    MessageCapture catcher;
    // The literal is split after the euro sign because a hex escape would otherwise swallow the
    // digits behind it. Its 3 bytes plus 31 digits make 34; the cut at 31 keeps the sign and 28
    // digits.
    const State s = TwoStateTranslator::createInitialState(false, false, label.c_str(), "\xe2\x82\xac" "1234567890123456789012345678901");
    EXPECT_EQ(hex(s), hex(twoStateBytes(false, false, thirty, "\xe2\x82\xac" "1234567890123456789012345678").state(1)));
    EXPECT_TRUE(catcher.saw("cut"));

    TranslatorFixture f;
    auto p = f.make("/Gui/Flag", s);
    auto* t = TranslatorFixture::as<TwoStateTranslator>(p);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->string(), QString::fromStdString(thirty));
    EXPECT_TRUE(t->string().toUtf8().size() <= 31);

    // A learned expression fills all 64 bytes without a NUL; "€" (3 bytes)
    // at bytes 63..65 is left out whole.
    const QString expression = QString(63, 'e') + QString::fromUtf8("\xe2\x82\xac");
    // 63 + 3 = 66 bytes exceed the field's 64. Cutting at 64 would keep one byte of the three, so
    // the text ends after 63.
    t->setLearnedExpression(expression);
    EXPECT_EQ(t->learnedExpression(), QString(63, 'e'));
    // Exactly 64 bytes fit, one more than if a NUL were required. Reading back must therefore be
    // bounded by the field's width, not by a search for a terminator.
    t->setLearnedExpression(QString(64, 'f'));
    EXPECT_EQ(t->learnedExpression(), QString(64, 'f'));
}

TEST(TwoStateTranslatorTest, NewSwitchReadsAsCreated)
{
    TranslatorFixture f;
    auto p = f.make("/Gui/Flag", TwoStateTranslator::createInitialState(false, true, "Off", "On"));
    auto* t = TranslatorFixture::as<TwoStateTranslator>(p);
    ASSERT_TRUE(t);
    // The text is the label of the current value: value 0 picks "Off", although the default is on.
    EXPECT_EQ(t->string(), "Off");
    EXPECT_EQ(t->value(), 0.0f);
    EXPECT_EQ(t->defaultValue(), 1.0f);
    // Off comes first, so the index in the list equals the value.
    EXPECT_EQ(t->entries(), (QStringList{"Off", "On"}));
    EXPECT_EQ(t->learnedExpression(), "Unassigned");
    EXPECT_TRUE(t->editable());
    EXPECT_STREQ(t->valueKind(), "TwoStateValue");

    auto trigger = f.make("/Gui/Go", ActionTriggerTranslator::createInitialState(false, false, "Off", "On"));
    auto hold = f.make("/Gui/Hold", ActionHoldTranslator::createInitialState(false, false, "Off", "On"));
    // The three types store the same fields, so the kind reported to callers depends on the
    // translator class and can't be read from the payload.
    EXPECT_STREQ(TranslatorFixture::as<ActionTriggerTranslator>(trigger)->valueKind(), "Action");
    EXPECT_STREQ(TranslatorFixture::as<ActionHoldTranslator>(hold)->valueKind(), "HoldAction");
}

// One row of the modification table. The expect function edits a copy of the starting bytes and
// has to name side effects on the header too, since the whole payload is compared.
struct ModCase
{
    const char* what;
    State current;
    State modification;
    std::function<void(Bytes&)> expect; // changes to the current payload
};

// A modification travels as a State whose type is the modification code and whose payload holds
// the arguments.
State mod(int32_t code, const Bytes& b) { return b.state(code); }
// For codes without arguments: the payload has size zero.
State mod(int32_t code) { return State(code, 0); }

TEST(TwoStateTranslatorTest, EveryModificationCodeChangesACopy)
{
    // Header of the starting States: {lastChangeType 3, mode 7, flashing 1,
    // editable 1, caught 0, showSoft 1}.
    Bytes two = twoStateBytes(false, true, "Off", "On");
    // The starting header differs from what the edits write: flashing and showSoft are 1 where
    // rows write 0, caught is 0 where a reset writes 1. A write that were left out would show in
    // the comparison.
    two.i32(0, 3).i32(4, 7).u8(8, 1).u8(10, 0).u8(11, 1);
    Bytes delta = deltaBytes(0.75f);
    // Unlike the switch, this one starts with editable at 0, because codes 1023 and 1027 must be
    // seen to set it.
    delta.i32(0, 3).i32(4, 7).u8(8, 1).u8(9, 0).u8(10, 0).u8(11, 1);
    const State ts = two.state(StateType::TwoState);
    const State ds = delta.state(StateType::DeltaAction);

    // The argument covers the full field. The 60 zero bytes after "CC 7" must overwrite the rest
    // of "Unassigned" as well.
    Bytes learned(64);
    learned.text(0, "CC 7");

    // Code 1013 carries an int32 change type, one mode byte and one value byte, and the mode is
    // widened to int32 in the state. Code 1019 carries the mode as int32 and a float. Steps
    // replace the value: 0.25 on top of 0.75 gives 0.25, not 1.0. Edits also record their change
    // type, such as 5 for editable or 8 for flashing. The resets differ: 1016 records 0, while
    // 1027 records 6.
    const ModCase cases[] = {
        {"1013 set", ts, mod(1013, Bytes(6).i32(0, 1).u8(4, 0x34).u8(5, 1)),
         [](Bytes& b) { b.u8(12, 1).i32(0, 1).i32(4, 0x34); }},
        {"1014 showSoft", ts, mod(1014, Bytes(1).u8(0, 0)), [](Bytes& b) { b.u8(11, 0).i32(0, 6); }},
        {"1015 flashing", ts, mod(1015, Bytes(1).u8(0, 0)), [](Bytes& b) { b.u8(8, 0).i32(0, 8); }},
        {"1016 reset", ts, mod(1016), [](Bytes& b) { b.i32(0, 0).i32(4, 0).u8(10, 1).u8(11, 0); }},
        {"1017 editable", ts, mod(1017, Bytes(1).u8(0, 0)), [](Bytes& b) { b.u8(9, 0).i32(0, 5); }},
        {"1018 learned expression", ts, mod(1018, learned),
         [](Bytes& b) { b.text(79, std::string("CC 7") + std::string(60, '\0')).i32(0, 7); }},
        {"1019 set", ds, mod(1019, Bytes(12).i32(0, 0).i32(4, 9).f32(8, 3.5f)),
         [](Bytes& b) { b.f32(12, 3.5f).i32(0, 0).i32(4, 9); }},
        {"1020 step up", ds, mod(1020, Bytes(8).f32(0, 0.25f).f32(4, 1)),
         [](Bytes& b) { b.f32(12, 0.25f).i32(0, 1).i32(4, 0); }},
        {"1021 step down", ds, mod(1021, Bytes(8).f32(0, -0.25f).f32(4, 1)),
         [](Bytes& b) { b.f32(12, -0.25f).i32(0, 2).i32(4, 0); }},
        {"1022 flashing", ds, mod(1022, Bytes(1).u8(0, 0)), [](Bytes& b) { b.u8(8, 0).i32(0, 8); }},
        {"1023 editable", ds, mod(1023, Bytes(1).u8(0, 1)), [](Bytes& b) { b.u8(9, 1).i32(0, 5); }},
        {"1024 showSoft", ds, mod(1024, Bytes(1).u8(0, 0)), [](Bytes& b) { b.u8(11, 0).i32(0, 6); }},
        {"1025 restore", ds, mod(1025), [](Bytes& b) { b.f32(12, 0).i32(0, 0).i32(4, 0); }},
        {"1026 catch", ds, mod(1026), [](Bytes& b) { b.u8(10, 1).u8(11, 0).i32(4, 0).i32(0, 6); }},
        {"1027 reset", ds, mod(1027), [](Bytes& b) { b.u8(9, 1).u8(10, 1).u8(11, 0).i32(4, 0).i32(0, 6); }},
        // Codes of other families leave the State as it was.
        {"1033 on a switch", ts, mod(1033, Bytes(4)), [](Bytes&) {}},
        {"1019 on a switch", ts, mod(1019, Bytes(12)), [](Bytes&) {}},
        {"1013 on a delta", ds, mod(1013, Bytes(6).u8(5, 1)), [](Bytes&) {}},
    };
    TranslatorFixture f;
    auto sw = f.make("/Gui/Flag", ts);
    auto dl = f.make("/Gui/Encoder", ds);
    for (const ModCase& c : cases) {
        // The properties only supply the translators. The current state is passed in by hand and
        // the result isn't submitted, so the rows don't depend on each other or on their order.
        Translator* t = c.current._type == StateType::TwoState ? sw->translator() : dl->translator();
        const std::string before = hex(c.current);
        Bytes expected = c.current._type == StateType::TwoState ? two : delta;
        // Applied to a fresh copy of the starting bytes, so changes from one row don't reach the
        // next.
        c.expect(expected);
        const State result = t->modifyState(c.current, c.modification);
        EXPECT_EQ(hex(result), hex(expected.state(c.current._type))) << c.what;
        // The state is shared between rows and possibly with other holders, so an edit in place
        // would give a right result and still fail here.
        EXPECT_EQ(hex(c.current), before) << c.what << ": the current buffer was changed";
    }
}

TEST(TwoStateTranslatorTest, ShortModificationsAreRefused)
{
    TranslatorFixture f;
    auto p = f.make("/Gui/Flag", TwoStateTranslator::createInitialState(false, true, "Off", "On"));
    const State before = p->state();
    MessageCapture catcher;
    // Code 1018 needs the 64 bytes of the expression field and gets 10.
    const State result = p->translator()->modifyState(before, State(1018, 10));
    // The pointers are compared, not the bytes: a refusal must hand back the same buffer, and an
    // equal copy would not do.
    EXPECT_EQ(result._data, before._data) << "the current State comes back unchanged";
    EXPECT_TRUE(catcher.saw("1018"));
}

// Operations through the controller interface, as hardware controllers call
// them, and the fields they leave.
TEST(TwoStateTranslatorTest, ControllerChangeTypes)
{
    // An operation and what the interface must report after it. Calls go through the controller
    // base class, so the same struct serves switch and delta action.
    struct Case
    {
        const char* what;
        std::function<void(ExternalControllerTranslator*)> op;
        int lastChangeType;
        float value;
        bool flashing;
    };
    // The rows run in order on one property and build on each other: flashing stays true once set,
    // and the forceCatch row expects the 7 left by the row before. Inserting or moving a row
    // changes later expectations. Stepping up twice stays at 1, so it doesn't toggle. Anything
    // that isn't zero counts as on, which includes 0.3 and NaN.
    const Case switchCases[] = {
        {"decValue keeps off", [](auto* c) { c->decValue(1, 0, 1, true); }, 2, 0, false},
        {"incValue switches on", [](auto* c) { c->incValue(1, 1, 0, true); }, 1, 1, false},
        {"incValue again", [](auto* c) { c->incValue(1, 1, 0, true); }, 1, 1, false},
        {"setValue 0.3 mode 0x1234", [](auto* c) { c->setValue(0.3f, 0x1234, 0); }, 0, 1, false},
        {"setValue 0", [](auto* c) { c->setValue(0.0f, 0, 0); }, 0, 0, false},
        {"setValue NaN is on", [](auto* c) { c->setValue(std::nanf(""), 0, 0); }, 0, 1, false},
        {"setValueToDefault (off)", [](auto* c) { c->setValueToDefault(); }, 3, 0, false},
        {"setFlashing keeps the value", [](auto* c) { c->setFlashing(true); }, 8, 0, true},
        {"setEditable", [](auto* c) { c->setEditable(false); }, 5, 0, true},
        {"setShowSoft", [](auto* c) { c->setShowSoft(true); }, 6, 0, true},
        {"setLearnedExpression", [](auto* c) { c->setLearnedExpression("Note 60"); }, 7, 0, true},
        {"forceCatch does nothing", [](auto* c) { c->forceCatch(); }, 7, 0, true},
    };
    TranslatorFixture f;
    auto p = f.make("/Gui/Flag", TwoStateTranslator::createInitialState(false, false, "Off", "On"));
    auto* c = qobject_cast<ExternalControllerTranslator*>(p->translator());
    ASSERT_TRUE(c);
    for (const Case& k : switchCases) {
        k.op(c);
        EXPECT_EQ(c->lastChangeType(), k.lastChangeType) << k.what;
        EXPECT_EQ(c->value(), k.value) << k.what;
        EXPECT_EQ(c->flashing(), k.flashing) << k.what;
    }
    EXPECT_EQ(c->learnedExpression(), "Note 60");
    EXPECT_FALSE(c->editable());
    EXPECT_EQ(p->state().data()[4], 0) << "mode of the last set";
    c->setValue(0.3f, 0x1234, 0);
    // All four bytes are loaded, so the upper ones must be zero too: 0x1234 becomes 0x34, not a
    // value with old bytes left above it.
    EXPECT_EQ(qel::le::load<int32_t>(p->state().data() + 4), 0x34) << "only the low byte of the mode is kept";

    // The delta action keeps only the last step.
    auto d = f.make("/Gui/Encoder", DeltaActionTranslator::createInitialState());
    auto* dc = qobject_cast<ExternalControllerTranslator*>(d->translator());
    ASSERT_TRUE(dc);
    // These rows also run in sequence. Up by 0.25 and then down by 0.25 gives -0.25, where an
    // accumulating control would be back at 0. The 3.5 shows that values aren't limited to 0 to 1,
    // and flashing again carries over into the last row.
    const Case deltaCases[] = {
        {"incValue 0.25", [](auto* c) { c->incValue(0.25f, 1, 0, false); }, 1, 0.25f, false},
        {"decValue 0.25 replaces", [](auto* c) { c->decValue(0.25f, 1, 0, false); }, 2, -0.25f, false},
        {"setValue 3.5 unclamped", [](auto* c) { c->setValue(3.5f, 0, 0); }, 0, 3.5f, false},
        {"restoreState clears", [](auto* c) { c->restoreState(); }, 0, 0, false},
        {"setFlashing", [](auto* c) { c->setFlashing(true); }, 8, 0, true},
        {"setValueToDefault", [](auto* c) { c->setValueToDefault(); }, 3, 0, true},
    };
    for (const Case& k : deltaCases) {
        k.op(dc);
        EXPECT_EQ(dc->lastChangeType(), k.lastChangeType) << k.what;
        EXPECT_EQ(dc->value(), k.value) << k.what;
        EXPECT_EQ(dc->flashing(), k.flashing) << k.what;
    }
    EXPECT_STREQ(dc->valueKind(), "ContinuousValue");
    // A delta action has no learned expression field in its 16 bytes, so the interface answers
    // with an empty string.
    EXPECT_EQ(dc->learnedExpression(), QString());
}

TEST(TwoStateTranslatorTest, ResetNonValueRelatedKeepsValueFlashingAndEditable)
{
    TranslatorFixture f;
    Bytes b = twoStateBytes(true, false, "Off", "On");
    b.i32(0, 3).i32(4, 7).u8(8, 1).u8(9, 1).u8(10, 0).u8(11, 1);
    auto p = f.make("/Gui/Flag", b.state(StateType::TwoState));
    p->translator()->resetNonValueRelated();
    Bytes expected = b;
    // Only change type, mode, caught and showSoft are expected to move. Flashing at byte 8,
    // editable at byte 9 and everything from byte 12 on come from the original bytes.
    expected.i32(0, 0).i32(4, 0).u8(10, 1).u8(11, 0);
    EXPECT_EQ(hex(p->state()), hex(expected.state(StateType::TwoState)));

    // The delta action also makes itself editable and records change type 6.
    Bytes d = deltaBytes(0.5f);
    d.i32(0, 3).i32(4, 7).u8(9, 0).u8(10, 0).u8(11, 1);
    auto q = f.make("/Gui/Encoder", d.state(StateType::DeltaAction));
    q->translator()->resetNonValueRelated();
    Bytes de = d;
    // Change type 6 here against 0 for the switch, and editable goes from 0 to 1. The value 0.5
    // stays.
    de.i32(0, 6).i32(4, 0).u8(9, 1).u8(10, 1).u8(11, 0);
    EXPECT_EQ(hex(q->state()), hex(de.state(StateType::DeltaAction)));
}

TEST(TwoStateTranslatorTest, AResetThatChangesNothingKeepsTheBufferAndStillTells)
{
    // Rows: a header already reset, and one that differs from a reset header
    // in a single field each (which a reset must write, into a new buffer).
    struct Row
    {
        const char* what;
        std::function<void(Bytes&)> header;
        bool changes;
    };
    // The helper's header already equals a reset one: change type 0, mode 0, caught 1, showSoft 0.
    // The caught byte of 2 reads as true but isn't the 1 a reset writes, so a check that only asks
    // whether the flag is set would wrongly skip the write.
    const Row rows[] = {
        {"already reset", [](Bytes&) {}, false},
        {"last change type", [](Bytes& b) { b.i32(0, 5); }, true},
        {"mode", [](Bytes& b) { b.i32(4, 2); }, true},
        {"not caught", [](Bytes& b) { b.u8(10, 0); }, true},
        {"caught written as 2", [](Bytes& b) { b.u8(10, 2); }, true},
        {"show soft", [](Bytes& b) { b.u8(11, 1); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TranslatorFixture f;
        Bytes b = twoStateBytes(true, false, "Off", "On");
        b.u8(8, 1); // flashing stays either way
        row.header(b);
        auto p = f.make("/Gui/Flag", b.state(StateType::TwoState));
        int told = 0;
        // A local class can't use the function's local variables, so the counter reaches the tally
        // through a pointer that must be set before the observer is registered.
        struct Counter : Property::Observer
        {
            int* count;
            void stateChanged(Property*) override { ++*count; }
        } counter;
        counter.count = &told;
        p->addObserver(&counter, false);
        const char* before = p->state().data();
        p->translator()->resetNonValueRelated();
        Bytes expected = b;
        expected.i32(0, 0).i32(4, 0).u8(10, 1).u8(11, 0);
        EXPECT_EQ(hex(p->state()), hex(expected.state(StateType::TwoState)));
        // Comparing addresses separates a kept buffer from a rewritten one, which equal bytes
        // alone could not do.
        EXPECT_EQ(p->state().data() != before, row.changes);
        // Exactly one call in both kinds of row: observers hear of a reset even if no byte moved,
        // and registering with false adds no call of its own.
        EXPECT_EQ(told, 1);
        // The counter is destroyed before the property at the end of the round, so it has to be
        // removed while it still exists.
        p->removeObserver(&counter);
    }
}

TEST(TwoStateTranslatorTest, StoreAndRestoreWriteACopyThatAVetoStops)
{
    TranslatorFixture f;
    auto p = f.make("/Gui/Flag", TwoStateTranslator::createInitialState(true, false, "Off", "On"));
    auto* t = TranslatorFixture::as<TwoStateTranslator>(p);

    // Without a filter: stored, notified.
    QSignalSpy toggled(t, &TwoStateTranslator::toggled);
    const State held = p->state(); // another holder of the same bytes
    t->storeState();
    // Byte 14 is storedValue. It was 0 after creation and now holds the current value, which is
    // on.
    EXPECT_EQ(p->state().data()[14], 1);
    EXPECT_EQ(held.data()[14], 0) << "an earlier holder keeps its bytes";
    // Storing leaves the on/off value alone, yet toggled is emitted once; receivers should read
    // the state and not count signals.
    EXPECT_EQ(toggled.count(), 1);

    // Restore right after creation puts the stored 0 back: off.
    auto q = f.make("/Gui/Flag2", TwoStateTranslator::createInitialState(true, false, "Off", "On"));
    // The switch was created on with storedValue 0, so restoring without an earlier store turns it
    // off.
    TranslatorFixture::as<TwoStateTranslator>(q)->restoreState();
    EXPECT_FALSE(TranslatorFixture::as<TwoStateTranslator>(q)->state());

    // A filter that vetoes stores: neither writer changes the stored bytes.
    qel::refptr<VetoFilter> veto(new VetoFilter(true, true));
    p->addFilter(veto.get());
    t->setState(false);
    const State before = p->state();
    const std::string bytesBefore = hex(before);
    t->restoreState(); // stored 1 onto value 0: would switch on
    t->storeState();
    EXPECT_EQ(hex(p->state()), bytesBefore);
    EXPECT_EQ(hex(before), bytesBefore);
    // Unchanged bytes alone could also come from writers that gave up early; the count ties the
    // result to the filter having been asked.
    EXPECT_GE(veto->asked, 2);
    veto->detach();
}

TEST(TwoStateTranslatorTest, WrongSizedStatesAreRefusedBeforeAnyRead)
{
    TranslatorFixture f;
    MessageCapture catcher;
    // Ten bytes end inside the twelve-byte header. Byte 9 is set so that a reader that ignored the
    // size would find something there.
    auto p = f.make("/Gui/Flag", Bytes(10).u8(9, 1).state(StateType::TwoState));
    auto* t = TranslatorFixture::as<TwoStateTranslator>(p);
    ASSERT_TRUE(t) << "the type still gets its translator";
    EXPECT_EQ(t->string(), QString());
    EXPECT_FALSE(t->state());
    EXPECT_EQ(t->learnedExpression(), QString());
    // The list keeps its two entries even for a refused payload, so indexing it by value stays
    // valid.
    EXPECT_EQ(t->entries(), (QStringList{QString(), QString()}));
    // Both writers start from the current payload, and byte 14 or 12 would lie outside it. The
    // size check after them shows that they gave up.
    t->storeState();
    t->setState(true);
    EXPECT_EQ(p->state()._size, 10) << "nothing was built on the short payload";
    EXPECT_TRUE(catcher.saw("/Gui/Flag"));

    // A label field without its NUL is refused as well.
    Bytes noNul = twoStateBytes(false, false, "Off", "On");
    // Filling all 32 bytes removes the terminator, and a plain C string read would run on into the
    // learned expression at 79. The off label is still well formed, but both entries come back
    // empty: the payload is refused as a whole.
    noNul.text(47, std::string(32, 'x'));
    auto q = f.make("/Gui/Flag2", noNul.state(StateType::TwoState));
    EXPECT_EQ(TranslatorFixture::as<TwoStateTranslator>(q)->entries(), (QStringList{QString(), QString()}));

    // Twelve bytes are a header without the float that should follow it, so the value reads as 0.
    auto d = f.make("/Gui/Encoder", Bytes(12).state(StateType::DeltaAction));
    EXPECT_EQ(TranslatorFixture::as<DeltaActionTranslator>(d)->value(), 0.0f);
}

TEST(DeltaActionTranslatorTest, TextAndQmlStringWrite)
{
    TranslatorFixture f;
    auto p = f.make("/Gui/Encoder", DeltaActionTranslator::createInitialState());
    auto* t = TranslatorFixture::as<DeltaActionTranslator>(p);
    // The text is the shortest general form: no trailing zeros, and an exponent for very small
    // values.
    const std::pair<float, const char*> cases[] = {{0.5f, "0.5"}, {-1.0f, "-1"}, {1e-7f, "1e-07"}};
    for (const auto& [value, text] : cases) {
        t->setValue(value, 0, 0);
        EXPECT_EQ(t->string(), text);
        EXPECT_EQ(t->text(), text);
    }
    const State before = p->state();
    // True only means that the property exists and took the write. The text isn't parsed into a
    // value.
    EXPECT_TRUE(t->setProperty("string", "abc"));
    EXPECT_EQ(p->state(), before) << "a QML write of string changes nothing";
}

TEST(DeltaActionTranslatorTest, SignalsFollowTheirOrder)
{
    TranslatorFixture f;
    auto p = f.make("/Gui/Encoder", DeltaActionTranslator::createInitialState());
    auto* t = TranslatorFixture::as<DeltaActionTranslator>(p);
    std::vector<std::string> order;
    QObject::connect(t, &DeltaActionTranslator::valueChanged, [&] { order.push_back("value"); });
    QObject::connect(t, &DeltaActionTranslator::stringChanged, [&] { order.push_back("string"); });
    QObject::connect(t, &DeltaActionTranslator::flashChanged, [&] { order.push_back("flash"); });
    QObject::connect(t, &Translator::stateChanged, [&] { order.push_back("state"); });
    t->incValue(0.5f, 1, 0, false);
    // The flash signal is sent although the step didn't touch flashing, and the general state
    // signal comes last, after the specific ones.
    EXPECT_EQ(order, (std::vector<std::string>{"value", "string", "flash", "state"}));
}

} // namespace
