// Text and double values: payload bytes, the notify-equal flag, UTF-8 sizes,
// and the double setter that must not write into shared bytes.
#include "TranslatorTestUtil.h"

#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"

#include "StateMapTestUtil.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace varnel::test;

namespace {

// The hex form is the type code, a colon and the payload bytes. A text payload is its UTF-8 bytes
// plus one closing byte, which carries the notify-equal flag: "abc" with the flag set is 61 62 63
// and then 01, and the empty text without it is a single 00.
TEST(StringTranslatorTest, InitialStateBytes)
{
    EXPECT_EQ(hex(StringTranslator::createInitialState("", false)), "7:00");
    EXPECT_EQ(hex(StringTranslator::createInitialState("abc", true)), "7:61626301");
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    EXPECT_EQ(hex(factory->initialState(StateType::String)), "7:00");
}

TEST(StringTranslatorTest, SetStringKeepsTheFlagAndSkipsEqualTexts)
{
    // The steps of a case run in order on one property, so each starts from the text the previous
    // one left. The number notified is expected both from the Qt signal and from the property's
    // observer.
    struct Step { const char* what; QString text; std::string bytes; int notified; };
    struct Case { bool notifyEqual; std::vector<Step> steps; };
    const Case cases[] = {
        {false,
         {{"new text", "abc", "7:61626300", 1},
          {"same text does nothing", "abc", "7:61626300", 0},
          {"back to empty", "", "7:00", 1}}},
        {true,
         {{"new text", "abc", "7:61626301", 1},
          {"same text submits again", "abc", "7:61626301", 1},
          {"another text keeps the flag", "de", "7:646501", 1}}},
    };
    for (const Case& c : cases) {
        TranslatorFixture f;
        EventLog log;
        RecordingObserver observer(&log);
        auto p = f.make("/Client/Request", StringTranslator::createInitialState("", c.notifyEqual));
        p->addObserver(&observer);
        auto* t = TranslatorFixture::as<StringTranslator>(p);
        QSignalSpy spy(t, &StringTranslator::stringChanged);
        for (const Step& s : c.steps) {
            // Log and spy are cleared before each step, so the counts belong to that step alone.
            log.clear();
            spy.clear();
            t->setString(s.text);
            EXPECT_EQ(hex(p->state()), s.bytes) << s.what;
            EXPECT_EQ(spy.count(), s.notified) << s.what;
            EXPECT_EQ(static_cast<int>(log.size()), s.notified) << s.what;
            EXPECT_EQ(t->string(), s.text) << s.what;
        }
        // The observer is a local that is destroyed before the fixture, so it is unregistered
        // while the property is still there.
        p->removeObserver(&observer);
    }
}

TEST(StringTranslatorTest, NonAsciiRoundTripsAndCountsBytes)
{
    TranslatorFixture f;
    auto p = f.make("/Client/Name", StringTranslator::createInitialState("", false));
    auto* t = TranslatorFixture::as<StringTranslator>(p);
    const QString name = QString::fromUtf8("Grüße €");
    t->setString(name);
    EXPECT_EQ(t->string(), name);
    // The size counts UTF-8 bytes, not characters: "Grüße €" has 7 characters but 11 bytes (ü and
    // ß take 2 each, € takes 3), plus the closing byte makes 12.
    EXPECT_EQ(p->state()._size, name.toUtf8().size() + 1);
    t->setString("Ol\xc3\xa9");
    EXPECT_EQ(t->string(), QString::fromUtf8("Olé"));
    EXPECT_EQ(t->translatedString(), QString::fromUtf8("Olé")) << "no catalogue: unchanged";
    EXPECT_STREQ(t->valueKind(), "DiscreteValue");
    EXPECT_EQ(t->text(), QString::fromUtf8("Olé"));
}

TEST(StringTranslatorTest, ExistingPathAndFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath("a.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // An empty file is enough, as only its existence matters.
    file.close();
    TranslatorFixture f;
    auto p = f.make("/Client/Path", StringTranslator::createInitialState("", false));
    auto* t = TranslatorFixture::as<StringTranslator>(p);
    // isExistingPath holds for directories only, while isExistingFile holds for anything that
    // exists, so a directory answers true to both. Trailing slashes do not disturb either answer.
    struct Case { QString text; bool path; bool file; };
    const Case cases[] = {
        {dir.path() + "//", true, true},
        {dir.filePath("a.txt"), false, true},
        {dir.filePath("missing"), false, false},
        {QString(), false, false},
    };
    for (const Case& c : cases) {
        t->setString(c.text);
        // Read by name through the meta-object, the way QML reaches them.
        EXPECT_EQ(t->property("isExistingPath").toBool(), c.path) << qPrintable(c.text);
        EXPECT_EQ(t->property("isExistingFile").toBool(), c.file) << qPrintable(c.text);
    }
}

TEST(DoubleTranslatorTest, ValueBytesAndNotification)
{
    // The payload is the 8 bytes of the double and nothing else, under type code 13.
    EXPECT_EQ(hex(DoubleTranslator::createInitialState(1.5)), hex(Bytes(8).f64(0, 1.5).state(13)));
    TranslatorFixture f;
    auto p = f.make("/Client/Position", DoubleTranslator::createInitialState(1.5));
    auto* t = TranslatorFixture::as<DoubleTranslator>(p);
    EXPECT_EQ(t->value(), 1.5);
    QSignalSpy spy(t, &DoubleTranslator::valueChanged);
    // Unlike a text without its flag, a double has no check for equal values: setting 1.5 over 1.5
    // is a full change.
    t->setValue(1.5);
    EXPECT_EQ(spy.count(), 1) << "the same value still notifies";
    t->setValue(-2.25);
    EXPECT_EQ(t->value(), -2.25);
    EXPECT_EQ(p->state()._size, 8);

    auto empty = f.make("/Client/Empty", State(StateType::Double, 0));
    EXPECT_EQ(TranslatorFixture::as<DoubleTranslator>(empty)->value(), 0.0);
    TranslatorFixture::as<DoubleTranslator>(empty)->setValue(3.0);
    EXPECT_EQ(hex(empty->state()), hex(Bytes(8).f64(0, 3.0).state(13))) << "an empty payload gets 8 bytes";

    // Installed before the property is made, so a message is caught whether it comes at creation
    // or at the first read.
    MessageCapture catcher;
    // Four bytes cannot hold a double: the value falls back to 0.0 and a message names the
    // property's path. The empty payload above also reads as 0.0.
    auto shortOne = f.make("/Client/Short", State(StateType::Double, 4));
    EXPECT_EQ(TranslatorFixture::as<DoubleTranslator>(shortOne)->value(), 0.0);
    EXPECT_TRUE(catcher.saw("/Client/Short"));
}

TEST(DoubleTranslatorTest, AVetoedSetLeavesEveryCopyAlone)
{
    TranslatorFixture f;
    auto p = f.make("/Client/Position", DoubleTranslator::createInitialState(1.5));
    auto* t = TranslatorFixture::as<DoubleTranslator>(p);
    // A second holder of the state. If the setter wrote into the property's bytes directly, the
    // new value could show up here, and in the property itself even though the filter refuses the
    // change.
    const State earlier = p->state();
    qel::refptr<VetoFilter> veto(new VetoFilter(true, true));
    p->addFilter(veto.get());
    t->setValue(9.0);
    EXPECT_EQ(t->value(), 1.5);
    EXPECT_EQ(qel::le::load<double>(earlier.data()), 1.5);
    // The filter was asked exactly once, which proves that the set got as far as the filter and
    // was not dropped earlier.
    EXPECT_EQ(veto->asked, 1);
    // With the filter gone the same set goes through, and now the property must move on to new
    // bytes while the earlier holder still reads 1.5.
    veto->detach();

    t->setValue(9.0);
    EXPECT_EQ(t->value(), 9.0);
    EXPECT_EQ(qel::le::load<double>(earlier.data()), 1.5) << "an earlier holder keeps its bytes";
}

} // namespace
