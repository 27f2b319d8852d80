// Translators as QML sees them: a real QML engine reads and writes their Qt
// properties, calls their slots and follows their notify signals; the
// "Translator" type of module VEXA cannot be created from QML.
#include "TranslatorTestUtil.h"

#include "StateMap/StateMapQml.h"
#include "StateMap/StateTranslator/DeltaActionTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <gtest/gtest.h>
#include <memory>

using namespace varnel::test;

namespace {

class TranslatorQmlTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerStateMapQmlTypes(); }

    QVariant eval(QObject* scope, const QString& js)
    {
        QQmlExpression e(engine.rootContext(), scope, js);
        const QVariant v = e.evaluate();
        EXPECT_FALSE(e.hasError()) << qPrintable(e.error().toString());
        return v;
    }
    std::unique_ptr<QObject> create(const QByteArray& qml)
    {
        QQmlComponent c(&engine);
        c.setData(qml, QUrl("qrc:/test.qml"));
        std::unique_ptr<QObject> o(c.create());
        EXPECT_TRUE(o) << qPrintable(c.errorString());
        return o;
    }

    TranslatorFixture f;
    QQmlEngine engine;
};

TEST_F(TranslatorQmlTest, SwitchThroughItsProperties)
{
    auto p = f.make("/Gui/Flag", TwoStateTranslator::createInitialState(false, true, "Off", "On"));
    auto* t = TranslatorFixture::as<TwoStateTranslator>(p);
    engine.rootContext()->setContextProperty("sw", t);
    auto bound = create("import QtQml 2.15\nQtObject { property string label: sw.string; property bool on: sw.state }");

    EXPECT_EQ(eval(nullptr, "sw.string").toString(), "Off");
    EXPECT_EQ(eval(nullptr, "sw.entries").toStringList(), (QStringList{"Off", "On"}));
    EXPECT_EQ(eval(nullptr, "sw.translatedEntries").toStringList(), (QStringList{"Off", "On"}));
    EXPECT_EQ(eval(nullptr, "sw.numEntries").toInt(), 2);
    EXPECT_EQ(eval(nullptr, "sw.learnedExpression").toString(), "Unassigned");
    EXPECT_TRUE(eval(nullptr, "sw.editable").toBool());

    eval(nullptr, "sw.state = true");
    EXPECT_TRUE(t->state());
    EXPECT_EQ(bound->property("label").toString(), "On") << "bindings follow valueChanged";
    EXPECT_TRUE(bound->property("on").toBool()) << "bindings follow toggled";
    EXPECT_EQ(eval(nullptr, "sw.value").toFloat(), 1.0f);
    EXPECT_EQ(eval(nullptr, "sw.index").toInt(), 1);

    eval(nullptr, "sw.index = 0");
    EXPECT_FALSE(t->state());
    eval(nullptr, "sw.value = 0.4");
    EXPECT_TRUE(t->state());
    eval(nullptr, "sw.decValue(1, 0)");
    EXPECT_FALSE(t->state());
    EXPECT_EQ(t->lastChangeType(), 2);
    eval(nullptr, "sw.incValue(1, 1, 0)");
    EXPECT_TRUE(t->state());
    EXPECT_EQ(t->lastChangeType(), 1);
    eval(nullptr, "sw.flashing = true");
    EXPECT_TRUE(t->flashing());
    eval(nullptr, "sw.resetNonValueRelated()");
    EXPECT_EQ(t->lastChangeType(), 0);
    // QML keeps toString for its own object text; valueOf reaches the slot.
    EXPECT_EQ(eval(nullptr, "sw.valueOf()").toString(), "State:\n\tType: 1\n\tSize: 144");
}

TEST_F(TranslatorQmlTest, TextDoubleAndDelta)
{
    auto s = f.make("/Client/Name", StringTranslator::createInitialState("", false));
    auto d = f.make("/Client/Position", DoubleTranslator::createInitialState(0));
    auto e = f.make("/Gui/Encoder", DeltaActionTranslator::createInitialState());
    engine.rootContext()->setContextProperty("str", s->translator());
    engine.rootContext()->setContextProperty("dbl", d->translator());
    engine.rootContext()->setContextProperty("enc", e->translator());

    eval(nullptr, "str.string = 'Grüße'");
    EXPECT_EQ(TranslatorFixture::as<StringTranslator>(s)->string(), QString::fromUtf8("Grüße"));
    EXPECT_EQ(eval(nullptr, "str.translatedString").toString(), QString::fromUtf8("Grüße"));
    eval(nullptr, "dbl.value = 2.5");
    EXPECT_EQ(TranslatorFixture::as<DoubleTranslator>(d)->value(), 2.5);
    eval(nullptr, "enc.value = 0.25");
    EXPECT_EQ(eval(nullptr, "enc.string").toString(), "0.25");
    eval(nullptr, "enc.string = 'abc'");
    EXPECT_EQ(eval(nullptr, "enc.value").toFloat(), 0.25f);
}

TEST_F(TranslatorQmlTest, TranslatorIsNotCreatableFromQml)
{
    QQmlComponent c(&engine);
    c.setData("import VEXA 1.0\nTranslator {}", QUrl("qrc:/make.qml"));
    std::unique_ptr<QObject> o(c.create());
    EXPECT_FALSE(o);
    EXPECT_TRUE(c.isError());
    EXPECT_TRUE(c.errorString().contains("QObjProperty")) << qPrintable(c.errorString());
}

} // namespace
