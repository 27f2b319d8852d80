// Raw bytes and DSP parameters: buffer (22), byte array (14) and QvParam (23)
// payloads built and read back, the parameter setters that submit only real
// changes, and parameter payloads whose text length does not fit.
#include "TranslatorTestUtil.h"

#include "StateMap/StateTranslator/BufferTranslator.h"
#include "StateMap/StateTranslator/ByteArrayTranslator.h"
#include "StateMap/StateTranslator/QvParamTranslator.h"

#include "StateMapTestUtil.h"

#include <QSignalSpy>
#include <cmath>
#include <gtest/gtest.h>

using namespace varnel::test;

namespace {

// QvParam layout: value 0, defaultValue 4, steps 8, text length 12, text 16
// with its NUL, 3 reserved bytes; size n + 20.
Bytes paramBytes(float value, float defaultValue, int steps, const std::string& text)
{
    // The 20 bytes are the 16 before the text, its NUL and the 3 reserved ones, so "abc" gives 23.
    // The stored length leaves out the NUL and is 3.
    Bytes b(text.size() + 20);
    b.f32(0, value).f32(4, defaultValue).i32(8, steps).i32(12, static_cast<int32_t>(text.size())).text(16, text);
    return b;
}

TEST(BufferTranslatorTest, SubTypeAndBytes)
{
    const State empty = BufferTranslator::createInitialState(0, nullptr, 0);
    EXPECT_EQ(hex(empty), "22:00000000");
    // Starts at -1 so that the 0 below must have been written by the call.
    int length = -1;
    BufferTranslator::bufferData(empty, &length);
    EXPECT_EQ(length, 0);

    const char records[] = {1, 2, 3, 4, 5};
    const State s = BufferTranslator::createInitialState(7, records, 5);
    // The sub-type takes the first 4 bytes, low byte first, and the records follow without a
    // length of their own; it comes from the payload size, 9 - 4 = 5.
    EXPECT_EQ(hex(s), "22:07000000 01020304 05");
    const void* data = BufferTranslator::bufferData(s, &length);
    ASSERT_EQ(length, 5);
    EXPECT_EQ(std::memcmp(data, records, 5), 0);
    // Two bytes cannot hold the sub-type. The length still says 5 from the call before, so the 0
    // shows that it is written on failure too.
    EXPECT_EQ(BufferTranslator::bufferData(State(22, 2), &length), nullptr);
    EXPECT_EQ(length, 0) << "shorter than the sub-type";

    TranslatorFixture f;
    auto p = f.make("/Clip/Notes", s);
    auto* t = TranslatorFixture::as<BufferTranslator>(p);
    QSignalSpy spy(t, &BufferTranslator::subTypeChanged);
    EXPECT_EQ(t->subType(), 7);
    EXPECT_STREQ(t->valueKind(), "DiscreteValue");
    f.map->setPropertyState(p.get(), BufferTranslator::createInitialState(9, nullptr, 0));
    EXPECT_EQ(t->subType(), 9);
    EXPECT_EQ(spy.count(), 1);
}

TEST(ByteArrayTranslatorTest, EveryWriteSubmits)
{
    EXPECT_EQ(hex(ByteArrayTranslator::createInitialState()), "14:");
    TranslatorFixture f;
    auto p = f.make("/Client/Blob", ByteArrayTranslator::createInitialState());
    auto* t = TranslatorFixture::as<ByteArrayTranslator>(p);
    QSignalSpy spy(t, &ByteArrayTranslator::valueChanged);
    EXPECT_EQ(t->bytearray(), QByteArray());
    // The length is given because the data begins with a NUL, where a constructor taking only the
    // text would stop.
    t->setByteArray(QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(hex(p->state()), "14:0001ff");
    t->setByteArray(QByteArray("\x00\x01\xff", 3));
    // One signal per write means that the setter does not compare with the current bytes, unlike
    // the QvParam setters below.
    EXPECT_EQ(spy.count(), 2) << "the same bytes still submit";
    t->setByteArray(QByteArray());
    EXPECT_EQ(p->state()._size, 0);
    EXPECT_EQ(t->bytearray(), QByteArray());
}

TEST(QvParamTranslatorTest, InitialStates)
{
    // With one argument the value is also the default, and the text is empty.
    EXPECT_EQ(hex(QvParamTranslator::createInitialState(0.25f)), hex(paramBytes(0.25f, 0.25f, 0, "").state(23)));
    EXPECT_EQ(QvParamTranslator::createInitialState(0.25f)._size, 20);
    const State abc = QvParamTranslator::createInitialState(0.5f, 0.75f, "abc");
    EXPECT_EQ(abc._size, 23);
    EXPECT_EQ(hex(abc), hex(paramBytes(0.5f, 0.75f, 0, "abc").state(23)));
}

TEST(QvParamTranslatorTest, SettersSubmitOnlyChanges)
{
    TranslatorFixture f;
    auto p = f.make("/Engine/Module/Cutoff", QvParamTranslator::createInitialState(0.5f, 0.5f, "1.2 kHz"));
    auto* t = TranslatorFixture::as<QvParamTranslator>(p);
    EventLog log;
    RecordingObserver observer(&log);
    p->addObserver(&observer);
    log.clear();
    struct Step { const char* what; std::function<void()> op; float value, defaultValue; int steps; const char* text; int submits; };
    // The rows run in order on one property, so each expects what the earlier ones left behind.
    // 1.5 is clamped to 1.0, and writing 1.0 next is then no change. NaN becomes 0, which the
    // value already is after the negative row, so 0.3 is set first to make the change visible;
    // that row therefore counts two submits. Setting the same text keeps the 5 steps, and only a
    // different text puts them back to 0.
    const Step steps[] = {
        {"value above 1", [&] { t->setValue(1.5f); }, 1.0f, 0.5f, 0, "1.2 kHz", 1},
        {"the same value submits nothing", [&] { t->setValue(1.0f); }, 1.0f, 0.5f, 0, "1.2 kHz", 0},
        {"negative value", [&] { t->setValue(-0.2f); }, 0.0f, 0.5f, 0, "1.2 kHz", 1},
        {"NaN value", [&] { t->setValue(0.3f); t->setValue(std::nanf("")); }, 0.0f, 0.5f, 0, "1.2 kHz", 2},
        {"default is not clamped", [&] { t->setDefaultValue(2.0f); }, 0.0f, 2.0f, 0, "1.2 kHz", 1},
        {"steps", [&] { t->setSteps(5); }, 0.0f, 2.0f, 5, "1.2 kHz", 1},
        {"the same text submits nothing", [&] { t->setString("1.2 kHz"); }, 0.0f, 2.0f, 5, "1.2 kHz", 0},
        {"a new text resets the steps", [&] { t->setString(QString::fromUtf8("800 Hz ±")); }, 0.0f, 2.0f, 0,
         "800 Hz \xc2\xb1", 1},
    };
    for (const Step& s : steps) {
        // Cleared before each step so that the log size is the number of submits of that step
        // alone.
        log.clear();
        s.op();
        EXPECT_EQ(t->value(), s.value) << s.what;
        EXPECT_EQ(t->defaultValue(), s.defaultValue) << s.what;
        EXPECT_EQ(t->steps(), s.steps) << s.what;
        EXPECT_EQ(t->string(), QString::fromUtf8(s.text)) << s.what;
        EXPECT_EQ(static_cast<int>(log.size()), s.submits) << s.what;
    }
    EXPECT_TRUE(t->editable());
    EXPECT_STREQ(t->typeName(), "QvParam");

    // A State copy keeps its bytes when the property changes, so it can serve as the reference for
    // the comparison.
    const State before = p->state();
    f.map->modifyPropertyState(p.get(), Bytes(12).state(1001));
    EXPECT_EQ(p->state(), before) << "modifications do not change a parameter";
    EXPECT_FALSE(t->canMerge(Bytes(12).state(1001), Bytes(12).state(1001)));
    // The observer is a local declared after the property reference and is destroyed first, so it
    // is taken off before the property could be left with a dead pointer.
    p->removeObserver(&observer);
}

TEST(QvParamTranslatorTest, TextLengthsThatDoNotFitAreRefused)
{
    struct Case { const char* what; Bytes bytes; };
    // The payload with "abc" is 23 bytes long, so a length of 100 runs far past it. With length 2
    // the NUL is expected at 16 + 2 = 18, where the "c" is. Twelve bytes end just before the
    // length field.
    const Case cases[] = {
        {"length past the end", paramBytes(0.5f, 0.5f, 0, "abc").i32(12, 100)},
        {"negative length", paramBytes(0.5f, 0.5f, 0, "abc").i32(12, -4)},
        {"no NUL after the text", paramBytes(0.5f, 0.5f, 0, "abc").i32(12, 2)},
        {"shorter than the header", Bytes(12)},
    };
    TranslatorFixture f;
    for (const Case& c : cases) {
        // A new capture for each case, since all of them use the same path and an earlier message
        // would otherwise satisfy the check.
        MessageCapture catcher;
        auto p = f.make("/Engine/Bad", c.bytes.state(23));
        auto* t = TranslatorFixture::as<QvParamTranslator>(p);
        EXPECT_EQ(t->string(), QString()) << c.what;
        // The value bytes hold an intact 0.5 in the first three cases, yet 0 is read: a bad text
        // length makes the whole payload unreadable, not only the text.
        EXPECT_EQ(t->value(), 0.0f) << c.what;
        t->setValue(0.9f);
        t->setString("x");
        // Both setters must leave the refused payload exactly as it was, byte for byte, and not
        // rebuild it from the defaults just read.
        EXPECT_EQ(p->state(), c.bytes.state(23)) << c.what;
        EXPECT_TRUE(catcher.saw("/Engine/Bad")) << c.what;
    }
}

} // namespace
