// Clock displays, musical positions and lengths, and pings: payload bytes,
// the texts of the published tables, and writers that leave shared bytes alone.
#include "TranslatorTestUtil.h"

#include "StateMap/StateTranslator/PingTranslator.h"
#include "StateMap/StateTranslator/TimeCodeLengthTranslator.h"
#include "StateMap/StateTranslator/TimeCodeTranslator.h"
#include "StateMap/StateTranslator/TimeTranslator.h"

#include "StateMapTestUtil.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace varnel::test;

namespace {

// Each argument becomes one byte in the order of the layout: four time fields, the flashing flag,
// the shown flag. Bytes::u8 takes a uint8_t, so values outside 0 to 255 wrap. timeState(1, 2, 3,
// 4, 0, 0) gives the bytes 01020304 0000.
State timeState(int f1, int f2, int f3, int f4, int flashing, int shown)
{
    return Bytes(6).u8(0, f1).u8(1, f2).u8(2, f3).u8(3, f4).u8(4, flashing).u8(5, shown).state(StateType::Time);
}

// Three little-endian int32 fields at 0, 4 and 8. The type is a parameter because positions and
// lengths share this layout. No carrying takes place here, so a tick of -1 or 1234 reaches the
// translator unchanged.
State timeCodeState(int32_t type, int32_t bar, int32_t beat, int32_t tick)
{
    return Bytes(12).i32(0, bar).i32(4, beat).i32(8, tick).state(type);
}

// The expected strings use the form of hex(): the type number, a colon, then the payload in groups
// of four bytes. A changed type number therefore fails here just as a changed byte does.
TEST(TimeTranslatorTest, InitialStatesAndFactory)
{
    // The argument leaves no trace in the payload: both values give six zero bytes, so a new clock
    // starts hidden either way.
    EXPECT_EQ(hex(TimeTranslator::createInitialState(false)), "11:00000000 0000");
    EXPECT_EQ(hex(TimeTranslator::createInitialState(true)), "11:00000000 0000");
    // The constructor carries from right to left, with 960 ticks to a beat and 4 beats to a bar.
    // 1920 ticks are 2 beats, 3 + 2 = 5 beats are 1 bar and 1 beat, and no ticks remain.
    EXPECT_EQ(hex(TimeCodeTranslator::createInitialState(TimeCode(0, 3, 1920))), "20:01000000 01000000 00000000");
    EXPECT_EQ(hex(TimeCodeTranslator::createInitialState(0, 3, 1920)), "20:01000000 01000000 00000000");
    EXPECT_EQ(hex(TimeCodeTranslator::createInitialState(0, 0, -1)), "20:00000000 00000000 ffffffff");
    EXPECT_EQ(hex(TimeCodeLengthTranslator::createInitialState(0, 0, 965)), "21:00000000 01000000 05000000");
    TimeCode raw;
    // Assigning the member bypasses the constructor's carry, which would have turned 2000 ticks
    // into 2 beats and 80 ticks. 2000 is 0x7d0, hence d0070000 in little-endian order.
    raw.tick = 2000; // a TimeCode given whole is stored as it is
    EXPECT_EQ(hex(TimeCodeLengthTranslator::createInitialState(raw)), "21:00000000 00000000 d0070000");
    EXPECT_EQ(hex(PingTranslator::createInitialState()), "8:00000000 00000000");

    // Division truncates toward zero, so remainders keep their sign: -1000 ticks are -1 beat and
    // -40 ticks, and -6 beats are -1 bar and -2 beats. Code that expects fields from 0 upwards
    // can't rely on this constructor for negative input.
    const TimeCode negative(1, -5, -1000); // beat -5 - 1 = -6: bar 1 - 1, beat -2
    EXPECT_EQ(negative.bar, 0);
    EXPECT_EQ(negative.beat, -2);
    EXPECT_EQ(negative.tick, -40);

    TranslatorFixture f;
    struct Case { State initial; const char* className; };
    const Case cases[] = {
        {TimeTranslator::createInitialState(false), "TimeTranslator"},
        {TimeCodeTranslator::createInitialState(0, 0, 0), "TimeCodeTranslator"},
        {TimeCodeLengthTranslator::createInitialState(0, 0, 0), "TimeCodeLengthTranslator"},
        {PingTranslator::createInitialState(), "PingTranslator"},
    };
    for (const Case& c : cases) {
        auto p = f.make("/t", c.initial);
        ASSERT_NE(p->translator(), nullptr) << c.className;
        // The class name must match exactly. A qobject_cast would not tell a length from a
        // position, because a length translator also casts to TimeCodeTranslator.
        EXPECT_STREQ(p->translator()->metaObject()->className(), c.className);
    }
}

TEST(TimeTranslatorTest, TextsFollowTheFieldsAndTheShownFlag)
{
    TranslatorFixture f;
    auto p = f.make("/Gui/Clock", timeState(1, 2, 3, 4, 0, 0));
    auto* t = TranslatorFixture::as<TimeTranslator>(p);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(qobject_cast<ExternalTimeControllerTranslator*>(p->translator()), nullptr);
    EXPECT_EQ(t->getText(), "") << "not shown";
    EXPECT_EQ(t->shortText(), "");
    EXPECT_FALSE(t->isTimeShown());

    struct Case { int f[4]; const char* text; const char* shortText; int stored[4]; };
    // Fields are padded to two digits but may grow wider. The short text is the first eight
    // characters of the full one, so a three-digit field pushes the cut into the third field:
    // "10:200:00:09" becomes "10:200:0". Storage is one byte per field: 300 - 256 = 44, and -1
    // becomes 255.
    const Case cases[] = {
        {{1, 2, 3, 4}, "01:02:03:04", "01:02:03", {1, 2, 3, 4}},
        {{10, 200, 0, 9}, "10:200:00:09", "10:200:0", {10, 200, 0, 9}},
        {{300, -1, 7, 99}, "44:255:07:99", "44:255:0", {44, 255, 7, 99}},
    };
    for (const Case& c : cases) {
        // The clock started with its shown flag at 0 and nothing else sets it, so the texts below
        // also prove that setTime turns the display on.
        t->setTime(c.f[0], c.f[1], c.f[2], c.f[3]);
        EXPECT_EQ(t->getText(), c.text);
        EXPECT_EQ(t->shortText(), c.shortText);
        EXPECT_EQ(t->QObject::property("string").toString(), c.text);
        EXPECT_EQ(t->QObject::property("shortString").toString(), c.shortText);
        int g[4];
        t->getTime(&g[0], &g[1], &g[2], &g[3]);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(g[i], c.stored[i]) << c.text;
        EXPECT_TRUE(t->isTimeShown());
    }

    // Flashing changes that byte only.
    const std::string before = hex(p->state());
    t->setFlashing(true);
    EXPECT_TRUE(t->flashing());
    // 2c ff 07 63 are 44, 255, 7 and 99 from the last row. The two bytes after them are flashing
    // and shown, both 1 now.
    EXPECT_EQ(hex(p->state()), "11:2cff0763 0101");
    EXPECT_EQ(t->getText(), "44:255:07:99");
    EXPECT_TRUE(t->setProperty("flashing", false));
    EXPECT_EQ(hex(p->state()), before);

    // The texts are read-only: a write is accepted and ignored.
    EXPECT_TRUE(t->setProperty("string", QString("12:00")));
    EXPECT_EQ(hex(p->state()), before);

    // Hiding clears the last byte only. The four fields keep their values, and the accessor
    // returns an empty text because of the flag.
    t->setTimeShown(false);
    EXPECT_EQ(t->getText(), "");
    EXPECT_EQ(hex(p->state()), "11:2cff0763 0000");
}

TEST(TimeTranslatorTest, SignalsComeInOrderAndSharedBytesStay)
{
    TranslatorFixture f;
    auto p = f.make("/Gui/Clock", TimeTranslator::createInitialState(false));
    auto* t = TranslatorFixture::as<TimeTranslator>(p);
    // The lambdas run directly inside the emitting call, so the list records the order of
    // emission. A listener on the general state signal can count on the specific ones having gone
    // out first.
    QStringList order;
    QObject::connect(t, &TimeTranslator::timeChanged, [&] { order << "time"; });
    QObject::connect(t, &TimeTranslator::flashingChanged, [&] { order << "flashing"; });
    QObject::connect(t, &Translator::stateChanged, [&] { order << "state"; });
    const State earlier = p->state();
    t->setTime(1, 2, 3, 4);
    // The flashing signal comes even though setTime leaves that byte at 0; receivers must not take
    // it as proof of a change.
    EXPECT_EQ(order, (QStringList{"time", "flashing", "state"}));
    EXPECT_EQ(hex(earlier), "11:00000000 0000") << "a modification builds a new buffer";

    // A malformed modification or payload is refused without reading past it.
    MessageCapture warnings;
    State shortEdit(TimeTranslator::SetTime, 2);
    p->modifyState(shortEdit, true);
    // A refused modification keeps the old value, while the refused whole state below makes the
    // readers fall back to an empty text and no flashing.
    EXPECT_EQ(t->getText(), "01:02:03:04");
    EXPECT_TRUE(warnings.saw("carries 2 bytes"));
    p->setState(Bytes(3).u8(0, 5).state(StateType::Time), true);
    EXPECT_EQ(t->getText(), "");
    EXPECT_FALSE(t->flashing());
    EXPECT_TRUE(warnings.saw("a time payload has 3 bytes"));
}

TEST(TimeCodeTranslatorTest, PositionAndLengthTexts)
{
    struct Case { int32_t type; int32_t bar, beat, tick; const char* string; const char* tick_; const char* beat_; const char* bar_; };
    // Positions count bars and beats from 1 on screen and from 0 in the payload; lengths show the
    // stored numbers. Ticks are padded with zeros to three characters, and the padding goes before
    // a minus sign, so -1 reads "0-1". The last row adds 1 to the largest int32, which needs a
    // wider type than the stored field to give 2147483648.
    const Case cases[] = {
        {StateType::TimeCode, 0, 0, 5, "1| 1| 005", "005", "1", "1"},
        {StateType::TimeCodeLength, 0, 0, 5, "0| 0| 005", "005", "0", "0"},
        {StateType::TimeCode, 0, 0, 0, "1| 1| 000", "000", "1", "1"},
        {StateType::TimeCode, 11, 3, 959, "12| 4| 959", "959", "4", "12"},
        {StateType::TimeCodeLength, 2, 1, 1234, "2| 1| 1234", "1234", "1", "2"},
        {StateType::TimeCode, 0, 0, -1, "1| 1| 0-1", "0-1", "1", "1"},
        {StateType::TimeCode, 2147483647, 0, 0, "2147483648| 1| 000", "000", "1", "2147483648"},
    };
    for (const Case& c : cases) {
        TranslatorFixture f;
        auto p = f.make("/Transport/Position", timeCodeState(c.type, c.bar, c.beat, c.tick));
        auto* t = TranslatorFixture::as<TimeCodeTranslator>(p);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->timeString(), c.string);
        EXPECT_EQ(t->QObject::property("string").toString(), c.string);
        EXPECT_EQ(t->QObject::property("tick").toString(), c.tick_) << c.string;
        EXPECT_EQ(t->QObject::property("beat").toString(), c.beat_) << c.string;
        EXPECT_EQ(t->QObject::property("bar").toString(), c.bar_) << c.string;
        EXPECT_EQ(t->string(), "") << "the base text stays empty";
    }
}

TEST(TimeCodeTranslatorTest, SetTimeCodeSubmitsAFreshStateOfTheSameType)
{
    // The casts give both list elements the same type, which the loop over a braced list needs.
    // Running both types proves that the shared setter doesn't turn a length into a position.
    for (int32_t type : {int32_t(StateType::TimeCode), int32_t(StateType::TimeCodeLength)}) {
        TranslatorFixture f;
        auto p = f.make("/Clip/Length", timeCodeState(type, 1, 2, 3));
        auto* t = TranslatorFixture::as<TimeCodeTranslator>(p);
        QSignalSpy changed(t, &TimeCodeTranslator::timeChanged);
        QSignalSpy flashing(t, &TimeCodeTranslator::flashingChanged);
        const State earlier = p->state();

        TimeCode next;
        next.bar = 4;
        next.tick = 5000; // stored as given
        // The beat was left at its default and lands as zero, overwriting the earlier 2. 5000 is
        // 0x1388, stored as 88130000 without being carried into beats.
        t->setTimeCode(next);
        EXPECT_EQ(hex(p->state()), std::to_string(type) + ":04000000 00000000 88130000");
        EXPECT_EQ(t->timeCode().tick, 5000);
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(flashing.count(), 0);
        EXPECT_EQ(hex(earlier), std::to_string(type) + ":01000000 02000000 03000000") << "earlier copy untouched";

        // A vetoed change leaves the value as it was.
        qel::refptr<VetoFilter> veto(new VetoFilter(true, true));
        p->addFilter(veto.get());
        // Had the change passed, the bar would be 9; the 4 from the accepted call must remain.
        t->setTimeCode(TimeCode(9, 0, 0));
        EXPECT_EQ(t->timeCode().bar, 4);
        veto->detach();
    }
}

TEST(PingTranslatorTest, PingAnswersAndNegativeFromTimeCountsDown)
{
    TranslatorFixture f;
    auto p = f.make("/Engine/Ping", PingTranslator::createInitialState());
    auto* t = TranslatorFixture::as<PingTranslator>(p);
    ASSERT_NE(t, nullptr);
    QSignalSpy spy(t, &PingTranslator::timeChanged);

    // Invoking by name needs ping to be known to the meta-object, and the call has finished when
    // it returns, since object and caller share a thread.
    QMetaObject::invokeMethod(t, "ping");
    EXPECT_EQ(t->toTime(), 0);
    EXPECT_EQ(t->fromTime(), 1);
    EXPECT_EQ(t->QObject::property("fromTime").toInt(), 1);
    EXPECT_EQ(spy.count(), 1);

    // A reading from elsewhere: toTime = clock (-1) - reading.
    State reading(PingTranslator::Ping, 4);
    qel::le::store<int32_t>(reading.mutableData(), 41);
    p->modifyState(reading, true);
    // -1 - 41 = -42, computed from the reading and not from the times left by the ping before.
    EXPECT_EQ(t->toTime(), -42);

    // The capture starts here so that the list holds only lines from the state set below. The
    // comparison covers the whole list, so one more debug line would fail it.
    MessageCapture lines;
    const State counting = Bytes(8).i32(0, 7).i32(4, -3).state(StateType::Ping);
    spy.clear();
    p->setState(counting, true);
    EXPECT_EQ(lines.messages(QtDebugMsg), (QStringList{"Calculating back time: -3", "Curent Time: -1"}));
    // The stored -3 and the clock's -1 add up to -4. The non-negative toTime of 7 passes through
    // unchanged.
    EXPECT_EQ(t->fromTime(), -4);
    EXPECT_EQ(t->toTime(), 7);
    EXPECT_EQ(spy.count(), 1) << "the count-down itself tells nobody";
    EXPECT_EQ(hex(counting), "8:07000000 fdffffff") << "the submitted State keeps its bytes";
}

} // namespace
