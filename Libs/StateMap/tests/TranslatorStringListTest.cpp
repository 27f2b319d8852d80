// String lists: payload bytes and the cutting of joined texts, selection by
// value, index and steps (limits and wrap), store and restore, the
// modification codes and payloads whose offsets do not fit.
#include "TranslatorTestUtil.h"

#include "StateMap/StateTranslator/StringListTranslator.h"

#include "StateMapTestUtil.h"

#include <QSignalSpy>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

using namespace varnel::test;

namespace {

// Layout: header (lastChangeType 0, mode 4, editable 9), count 12,
// defaultIndex 16, currentIndex 20, storedIndex 24, offsets 28, texts, spare.
Bytes listBytes(int current, int defaultIndex, const std::vector<std::string>& entries)
{
    // 28 bytes of header and one spare byte at the end make 29; each entry adds a 4-byte offset
    // and its text with a NUL. For "Off" and "On" that is 29 + 8 + 4 + 3 = 44.
    size_t size = 29 + 4 * entries.size();
    for (const auto& e : entries)
        size += e.size() + 1;
    Bytes b(size);
    b.u8(9, 1).i32(12, static_cast<int32_t>(entries.size())).i32(16, defaultIndex).i32(20, current);
    // Offsets count from the start of the payload, and the first text follows directly after the
    // offset table: with two entries at 28 + 8 = 36, and the one after "Off" at 40.
    size_t offset = 28 + 4 * entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        b.i32(28 + 4 * i, static_cast<int32_t>(offset)).text(offset, entries[i]);
        offset += entries[i].size() + 1;
    }
    return b;
}

TEST(StringListTranslatorTest, OffOnBytes)
{
    const State s = StringListTranslator::createInitialState(0, 0, {"Off", "On"});
    EXPECT_EQ(s._size, 44);
    EXPECT_EQ(hex(s), hex(listBytes(0, 0, {"Off", "On"}).state(4)));
    EXPECT_EQ(qel::le::load<int32_t>(s.data() + 28), 36);
    EXPECT_EQ(qel::le::load<int32_t>(s.data() + 32), 40);
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    // A list without entries is the header and the spare byte alone, 29 bytes.
    EXPECT_EQ(hex(factory->initialState(4)), hex(listBytes(0, 0, {}).state(4)));
    EXPECT_EQ(factory->initialState(4)._size, 29);
}

TEST(StringListTranslatorTest, CuttingJoinedTexts)
{
    struct Case { std::string joined; std::vector<std::string> entries; };
    // A comma ends an entry, and an empty rest after the last comma is dropped: "," is one empty
    // entry and "a," is just "a", while empty entries in front or in between are kept. The UTF-8
    // literals are split before the "e" because it is a hex digit and would be read as part of the
    // escape.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,,b", {"a", "", "b"}},
        {",", {""}},
        {"a,", {"a"}},
        {",a", {"", "a"}},
        {"Gr\xc3\xbc\xc3\x9f" "e,x", {"Gr\xc3\xbc\xc3\x9f" "e", "x"}},
    };
    for (const Case& c : cases) {
        const State s = encodeStringListState(0, 0, c.joined);
        EXPECT_EQ(hex(s), hex(listBytes(0, 0, c.entries).state(4))) << c.joined;
        EXPECT_EQ(StringListTranslator::entriesOf(s), c.entries) << c.joined;
    }
    struct ListCase { QStringList list; int count; };
    // A list is joined with commas and cut again, so its count can change: a single empty text
    // gives no entry, an empty last text is lost, and "a,b" becomes two entries.
    const ListCase lists[] = {{{"a", "", "b"}, 3}, {{""}, 0}, {{"a", ""}, 1}, {{"a,b"}, 2}};
    for (const ListCase& c : lists)
        EXPECT_EQ(qel::le::load<int32_t>(StringListTranslator::createInitialState(0, 0, c.list).data() + 12), c.count)
            << qPrintable(c.list.join('|'));
}

// Holds the property and its translator together. The translator belongs to the property, so reset
// has to fetch it again each time, and a pointer or spy taken before a reset must not be used
// after it.
struct ListFixture : TranslatorFixture
{
    qel::refptr<Property> p;
    StringListTranslator* t = nullptr;
    // The default index comes last here but second in createInitialState; mind the order when
    // adding calls.
    void reset(int current, const QStringList& entries, int defaultIndex = 0)
    {
        p = make("/Gui/Mode", StringListTranslator::createInitialState(current, defaultIndex, entries));
        t = as<StringListTranslator>(p);
    }
};

TEST(StringListTranslatorTest, SelectionByValueAndState)
{
    ListFixture f;
    f.reset(0, {"Off", "On"});
    EXPECT_EQ(f.t->string(), "Off");
    struct Step { const char* what; std::function<void()> op; int index; bool state; };
    // With n entries, index i stands for the value i / (n - 1), and a set value selects the
    // nearest entry. For two entries 0.6 rounds to index 1 and 0.49 to 0; 7 is limited to 1 first.
    const Step steps[] = {
        {"value 0.6 selects On", [&] { f.t->setValue(0.6f, 0, 0); }, 1, true},
        {"value 0.49 selects Off", [&] { f.t->setValue(0.49f, 0, 0); }, 0, false},
        {"state true selects the last", [&] { f.t->setState(true); }, 1, true},
        {"state false the first", [&] { f.t->setState(false); }, 0, false},
        {"value NaN is 0", [&] { f.t->setValue(std::nanf(""), 0, 0); }, 0, false},
        {"value above 1", [&] { f.t->setValue(7.0f, 0, 0); }, 1, true},
    };
    for (const Step& s : steps) {
        s.op();
        EXPECT_EQ(f.t->currentIdx(), s.index) << s.what;
        EXPECT_EQ(f.t->state(), s.state) << s.what;
    }
    EXPECT_EQ(f.t->string(), "On");
    EXPECT_EQ(f.t->translatedString(), "On") << "no catalogue: unchanged";
    EXPECT_EQ(f.t->getTranslatedQStringList(), (QStringList{"Off", "On"}));
    EXPECT_EQ(f.t->getStringList(), "Off,On");
    // The search is case-sensitive and answers -1 for a text that is not in the list.
    EXPECT_EQ(f.t->indexOf("On"), 1);
    EXPECT_EQ(f.t->indexOf("on"), -1);
    EXPECT_EQ(f.t->indexOf("Off"), 0);
}

TEST(StringListTranslatorTest, StepsWithLimitsAndWrap)
{
    struct Case { const char* what; int from; std::function<void(StringListTranslator*)> op; int to; int changeType; };
    // A step moves by exactly one entry whatever its size, as 0 and 0.9 show. The limits are
    // normalized values: with three entries, index 1 is 0.5, so an upper limit of 0.5 holds it
    // there. The change type is recorded even if the index stays, 1 for inc and 2 for dec.
    const Case cases[] = {
        {"inc on the last stays", 2, [](auto* t) { t->incValue(0, 1, 0, false); }, 2, 1},
        {"inc on the last wraps", 2, [](auto* t) { t->incValue(0, 1, 0, true); }, 0, 1},
        {"inc moves one entry", 0, [](auto* t) { t->incValue(0.9f, 1, 0, false); }, 1, 1},
        {"inc stops at the limit", 1, [](auto* t) { t->incValue(0, 0.5f, 0, false); }, 1, 1},
        {"dec on the first wraps", 0, [](auto* t) { t->decValue(0, 0, 1, true); }, 2, 2},
        {"dec on the first stays", 0, [](auto* t) { t->decValue(0, 0, 1, false); }, 0, 2},
        {"dec moves one entry", 2, [](auto* t) { t->decValue(0, 0, 1, false); }, 1, 2},
        {"inc from no entry", -1, [](auto* t) { t->incValue(0, 1, 0, false); }, 0, 1},
    };
    ListFixture f;
    for (const Case& c : cases) {
        // A fresh property for each case, so neither the index nor the change type carries over.
        f.reset(c.from, {"a", "b", "c"});
        c.op(f.t);
        EXPECT_EQ(f.t->currentIdx(), c.to) << c.what;
        EXPECT_EQ(f.t->lastChangeType(), c.changeType) << c.what;
    }
}

TEST(StringListTranslatorTest, IndexStoreRestoreAndDefault)
{
    ListFixture f;
    f.reset(0, {"a", "b", "c"}, 2);
    f.t->setCurrentIdx(1);
    EXPECT_EQ(f.t->currentIdx(), 1);
    // Selecting by index records no direction: the change type is -1, and the mode at offset 4 is
    // 0.
    EXPECT_EQ(f.t->lastChangeType(), -1);
    EXPECT_EQ(qel::le::load<int32_t>(f.p->state().data() + 4), 0);
    const State before = f.p->state();
    f.t->setCurrentIdx(5);
    f.t->setCurrentIdx(-1);
    EXPECT_EQ(f.p->state(), before) << "an index outside the list does nothing";
    // Stores index 1, then moves to the default 2, so that restoring has a visible effect. The
    // restore reports -1 like a plain selection, not the 3 of the jump to the default.
    f.t->storeState();
    f.t->setValueToDefault();
    EXPECT_EQ(f.t->currentIdx(), 2);
    EXPECT_EQ(f.t->lastChangeType(), 3);
    // Default index 2 of three entries: 2 / (3 - 1) = 1.0.
    EXPECT_FLOAT_EQ(f.t->defaultValue(), 1.0f);
    f.t->restoreState();
    EXPECT_EQ(f.t->currentIdx(), 1);
    EXPECT_EQ(f.t->lastChangeType(), -1);
    // The second argument lands in the mode field at offset 4, the third becomes the change type.
    f.t->setValue(0.0f, 7, 4);
    EXPECT_EQ(f.t->lastChangeType(), 4);
    EXPECT_EQ(qel::le::load<int32_t>(f.p->state().data() + 4), 7);
    f.t->setEditable(false);
    EXPECT_FALSE(f.t->editable());
    EXPECT_EQ(f.t->lastChangeType(), 5) << "a presentation change, not the value set before";
    EXPECT_STREQ(f.t->valueKind(), "DiscreteValue");
    EXPECT_FALSE(f.t->flashing());

    // -1 stands for no entry. It can be given in the initial state although setCurrentIdx ignores
    // it; the value follows the same formula, -1 / (3 - 1) = -0.5, and the state reads as true.
    f.reset(-1, {"a", "b", "c"});
    EXPECT_EQ(f.t->string(), QString());
    EXPECT_TRUE(f.t->state());
    EXPECT_FLOAT_EQ(f.t->value(), -0.5f);

    QSignalSpy entries(f.t, &StringListTranslator::stringChanged);
    f.t->setEntries({"x", "y"});
    EXPECT_EQ(f.t->getQStringList(), (QStringList{"x", "y"}));
    // Replacing the entries also takes the selection from -1 to the first entry.
    EXPECT_EQ(f.t->currentIdx(), 0);
    EXPECT_EQ(entries.count(), 1);
}

TEST(StringListTranslatorTest, EmptyPayload)
{
    ListFixture f;
    f.p = f.make("/Gui/Empty", State(StateType::StringList, 0));
    f.t = TranslatorFixture::as<StringListTranslator>(f.p);
    auto* t = f.t;
    EXPECT_EQ(t->numStrings(), 0);
    // Also -1, but not the same as a list with nothing selected: without a header the value is 0
    // and the state false, and editable falls back to true.
    EXPECT_EQ(t->currentIdx(), -1);
    EXPECT_EQ(t->defaultIndex(), -1);
    EXPECT_EQ(t->value(), 0.0f);
    EXPECT_EQ(t->defaultValue(), 0.0f);
    EXPECT_EQ(t->unnormalized(), 0.0f);
    EXPECT_EQ(t->lastChangeType(), 0);
    EXPECT_TRUE(t->editable());
    EXPECT_FALSE(t->state());
    EXPECT_EQ(t->string(), QString());
    EXPECT_EQ(t->getQStringList(), QStringList());
    EXPECT_EQ(t->indexOf("x"), 0) << "kept as it always answered";
    // Setters have no header to change, so each of them leaves the payload at 0 bytes. An empty
    // double payload, by contrast, grows on the first set.
    t->setValue(1, 0, 0);
    t->incValue(0, 1, 0, true);
    t->setValueToDefault();
    t->storeState();
    t->setEditable(false);
    EXPECT_EQ(f.p->state()._size, 0);
}

TEST(StringListTranslatorTest, ModificationsChangeACopy)
{
    const Bytes start = listBytes(0, 1, {"a", "b"});
    struct Case { const char* what; State modification; std::function<void(Bytes&)> expect; };
    // 1035 carries index, mode and change type, which go to offsets 20, 4 and 0; with mode -1 only
    // the index is taken, and it is stored as given, even 7 in a list of two. 1036 sets the stored
    // index at 24. 1037 sets the editable byte at 9 and the change type to 5. An unknown code
    // returns the state unchanged.
    const Case cases[] = {
        {"1035 select", Bytes(12).i32(0, 1).i32(4, 9).i32(8, 2).state(1035),
         [](Bytes& b) { b.i32(20, 1).i32(4, 9).i32(0, 2); }},
        {"1035 mode -1 keeps the header", Bytes(12).i32(0, 7).i32(4, -1).i32(8, 2).state(1035),
         [](Bytes& b) { b.i32(20, 7); }},
        {"1036 store", Bytes(4).i32(0, 1).state(1036), [](Bytes& b) { b.i32(24, 1); }},
        {"1037 editable", Bytes(1).u8(0, 0).state(1037), [](Bytes& b) { b.u8(9, 0).i32(0, 5); }},
        {"1013 is not a list code", Bytes(6).state(1013), [](Bytes&) {}},
    };
    TranslatorFixture f;
    auto p = f.make("/Gui/Mode", start.state(4));
    for (const Case& c : cases) {
        const State current = start.state(4);
        Bytes expected = start;
        c.expect(expected);
        EXPECT_EQ(hex(p->translator()->modifyState(current, c.modification)), hex(expected.state(4))) << c.what;
        // The state passed in must keep its bytes, since other holders may share them; the change
        // belongs in the returned one only.
        EXPECT_EQ(hex(current), hex(start.state(4))) << c.what;
    }
}

TEST(StringListTranslatorTest, DamagedPayloadsAreRefused)
{
    struct Case { const char* what; std::function<void(Bytes&)> damage; };
    // The intact payload has 44 bytes, with offsets at 28 and 32 and texts at 36 and 40. A count
    // of 1000 would need 4000 bytes of offsets, 45 lies past the end, and 12 points back into the
    // header. In the last case "Onx" and "y" fill bytes 40 to 43, spare byte included, so no NUL
    // ends the text.
    const Case cases[] = {
        {"count past the end", [](Bytes& b) { b.i32(12, 1000); }},
        {"negative count", [](Bytes& b) { b.i32(12, -1); }},
        {"offset past the last NUL", [](Bytes& b) { b.i32(32, 45); }},
        {"offset into the offsets", [](Bytes& b) { b.i32(28, 12); }},
        {"no NUL after the text", [](Bytes& b) { b.text(40, "Onx").u8(43, 'y'); }},
    };
    TranslatorFixture f;
    for (const Case& c : cases) {
        Bytes b = listBytes(1, 0, {"Off", "On"});
        c.damage(b);
        MessageCapture catcher;
        auto p = f.make("/Gui/Damaged", b.state(4));
        auto* t = TranslatorFixture::as<StringListTranslator>(p);
        EXPECT_EQ(t->getQStringList(), QStringList()) << c.what;
        EXPECT_EQ(t->string(), QString()) << c.what;
        // On an intact list this would move the selection from 1 to 0. A damaged payload reads as
        // an empty list, so no index is valid and the bytes must stay exactly as they came.
        t->setCurrentIdx(0);
        EXPECT_EQ(p->state(), b.state(4)) << c.what;
        EXPECT_TRUE(catcher.saw("/Gui/Damaged")) << c.what;
    }
}

} // namespace
