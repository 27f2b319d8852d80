// Translators as QML sees them: a real QML engine reads and writes their Qt
// properties, calls their slots and follows their notify signals; a
// translator or a handle QML makes itself stands for no state.
#include "TranslatorTestUtil.h"

#include "StateMap/QObjProperty.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StringListTranslatorPropertyModel.h"
#include "StateMap/StateTranslator/DeltaActionTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QtQml/qqml.h>
#include <QCoreApplication>
#include <QPointer>
#include <gtest/gtest.h>
#include <memory>

using namespace varnel::test;

namespace {

// Each test gets a fresh engine and its own properties. A test publishes translators or handles as
// context properties of the root context, and both helpers work in that context, so script run by
// eval and objects built by create see the same names.
class TranslatorQmlTest : public ::testing::Test
{
protected:
    // As the program's type table registers them.
    static void SetUpTestSuite()
    {
        // Type registration is global to the process, not tied to an engine, so once per suite is
        // enough. Without it, the tests that import VEXA 1.0 could not create their components.
        qmlRegisterType<StringListTranslatorPropertyModel>("VEXA", 1, 0, "StringListTranslatorPropertyModel");
        qmlRegisterType<QObjProperty>("VEXA", 1, 0, "QObjProperty");
        qmlRegisterType<Translator>("VEXA", 1, 0, "Translator");
    }

    // Evaluates one JavaScript expression in the root context and returns its result. A script
    // error is recorded as a test failure, but the value is still returned, so the test runs on
    // and may report follow-up failures as well.
    QVariant eval(QObject* scope, const QString& js)
    {
        QQmlExpression e(engine.rootContext(), scope, js);
        const QVariant v = e.evaluate();
        EXPECT_FALSE(e.hasError()) << qPrintable(e.error().toString());
        return v;
    }
    // Builds an object from QML source and hands its ownership to the caller. The check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value; on a QML error the
    // result is therefore null, and a caller that dereferences it has to expect that.
    std::unique_ptr<QObject> create(const QByteArray& qml)
    {
        QQmlComponent c(&engine);
        c.setData(qml, QUrl("qrc:/test.qml"));
        std::unique_ptr<QObject> o(c.create());
        EXPECT_TRUE(o) << qPrintable(c.errorString());
        return o;
    }

    // Declared before the engine on purpose: members are destroyed in reverse order, so the engine
    // and its contexts go first, while the translators they point to still exist.
    TranslatorFixture f;
    QQmlEngine engine;
};

TEST_F(TranslatorQmlTest, SwitchThroughItsProperties)
{
    auto p = f.make("/Gui/Flag", TwoStateTranslator::createInitialState(false, true, "Off", "On"));
    auto* t = TranslatorFixture::as<TwoStateTranslator>(p);
    engine.rootContext()->setContextProperty("sw", t);
    // The two bindings read different properties, so each depends on a notify signal of its own.
    // Watching only one of them would miss a setter that forgets the other signal.
    auto bound = create("import QtQml 2.15\nQtObject { property string label: sw.string; property bool on: sw.state }");

    EXPECT_EQ(eval(nullptr, "sw.string").toString(), "Off");
    EXPECT_EQ(eval(nullptr, "sw.entries").toStringList(), (QStringList{"Off", "On"}));
    EXPECT_EQ(eval(nullptr, "sw.translatedEntries").toStringList(), (QStringList{"Off", "On"}));
    EXPECT_EQ(eval(nullptr, "sw.numEntries").toInt(), 2);
    EXPECT_EQ(eval(nullptr, "sw.learnedExpression").toString(), "Unassigned");
    EXPECT_TRUE(eval(nullptr, "sw.editable").toBool());

    // Bindings are re-evaluated synchronously when the notify signal fires, so the results can be
    // checked right away without running an event loop.
    eval(nullptr, "sw.state = true");
    EXPECT_TRUE(t->state());
    EXPECT_EQ(bound->property("label").toString(), "On") << "bindings follow valueChanged";
    EXPECT_TRUE(bound->property("on").toBool()) << "bindings follow toggled";
    EXPECT_EQ(eval(nullptr, "sw.value").toFloat(), 1.0f);
    EXPECT_EQ(eval(nullptr, "sw.index").toInt(), 1);

    // From here on each write or call flips the state left by the one before (on, off, on, off,
    // on), so a step that did nothing would fail its check.
    eval(nullptr, "sw.index = 0");
    EXPECT_FALSE(t->state());
    // 0.4 already counts as on; the switch does not round at one half.
    eval(nullptr, "sw.value = 0.4");
    EXPECT_TRUE(t->state());
    eval(nullptr, "sw.decValue(1, 0)");
    EXPECT_FALSE(t->state());
    // Change type 2 marks a decrement and 1 an increment; the reset further down must bring it
    // back to 0.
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
    // A context property does not take ownership of its object, so the three property references
    // above have to stay alive as long as script uses these names.
    engine.rootContext()->setContextProperty("str", s->translator());
    engine.rootContext()->setContextProperty("dbl", d->translator());
    engine.rootContext()->setContextProperty("enc", e->translator());

    eval(nullptr, "str.string = 'Grüße'");
    EXPECT_EQ(TranslatorFixture::as<StringTranslator>(s)->string(), QString::fromUtf8("Grüße"));
    EXPECT_EQ(eval(nullptr, "str.translatedString").toString(), QString::fromUtf8("Grüße"));
    eval(nullptr, "dbl.value = 2.5");
    EXPECT_EQ(TranslatorFixture::as<DoubleTranslator>(d)->value(), 2.5);
    // 0.25 has an exact binary form, so both the text and the later float comparison can be exact.
    eval(nullptr, "enc.value = 0.25");
    EXPECT_EQ(eval(nullptr, "enc.string").toString(), "0.25");
    // Text that is not a number is ignored: the value set before, 0.25, must still be there.
    eval(nullptr, "enc.string = 'abc'");
    EXPECT_EQ(eval(nullptr, "enc.value").toFloat(), 0.25f);
}

TEST_F(TranslatorQmlTest, ATranslatorAndAHandleMadeByQmlStandForNoState)
{
    auto made = create("import QtQml 2.15\nimport VEXA 1.0\n"
                       "QtObject { property Translator t: Translator {}\n"
                       "  property QObjProperty h: QObjProperty {}\n"
                       "  property string text: t.valueOf()\n"
                       "  property int type: h.translatorType\n"
                       "  property string path: h.path\n"
                       "  property bool none: h.translator === null }");
    // An ASSERT, since the following lines dereference the object.
    ASSERT_TRUE(made);
    EXPECT_EQ(made->property("text").toString(), "");
    // Type 0 does not identify an empty handle by itself, because a normalized float reports 0
    // too. The empty path and the null translator tell them apart.
    EXPECT_EQ(made->property("type").toInt(), 0);
    EXPECT_EQ(made->property("path").toString(), "");
    EXPECT_TRUE(made->property("none").toBool());
}

TEST_F(TranslatorQmlTest, ThroughAHandle)
{
    // The range -100 to 100 with a linear curve gives text = -100 + 200 * value, so the initial
    // 0.5 reads "0". The same formula explains the texts below: 0.75 gives 50, and "-25" stores
    // 0.375.
    auto p = f.make("/Mixer/Gain", NormalizedFloatTranslator::createInitialState(0.5f, 0.5f, -100, 100, 0, "%.0f",
                                                                                 NormalizedCurve::Linear));
    QObjProperty handle(p.get(), nullptr);
    engine.rootContext()->setContextProperty("gain", &handle);
    // The text binding goes through gain.translator, so it depends on the handle's translator as
    // well as on the string. That is what lets it survive the type change at the end.
    auto bound = create("import QtQml 2.15\nQtObject { property string text: gain.translator.string;"
                        " property int type: gain.translatorType }");
    EXPECT_EQ(bound->property("text").toString(), "0");
    EXPECT_EQ(bound->property("type").toInt(), 0);
    EXPECT_EQ(eval(nullptr, "gain.path").toString(), "/Mixer/Gain");

    eval(nullptr, "gain.translator.value = 0.75");
    EXPECT_EQ(bound->property("text").toString(), "50");
    eval(nullptr, "gain.translator.string = '-25'");
    EXPECT_EQ(bound->property("text").toString(), "-25");
    // inc takes a normalized amount: 0.375 + 0.125 = 0.5, shown as 0.
    eval(nullptr, "gain.translator.inc(0.125)");
    EXPECT_EQ(bound->property("text").toString(), "0");
    // decValue counts in displayed units instead: 10 of the 200 units are 0.05, so 0.5 becomes
    // 0.45, shown as -10.
    eval(nullptr, "gain.translator.decValue(10, 0, 1, false)");
    EXPECT_EQ(bound->property("text").toString(), "-10");
    EXPECT_EQ(eval(nullptr, "gain.translator.zeroValue").toFloat(), 0.5f);

    // A translator held by script stays owned by its property: the
    // collector must not delete it.
    QPointer<Translator> alive(p->translator());
    EXPECT_EQ(eval(nullptr, "(function() { var t; for (var i = 0; i < 3; ++i) t = gain.translator;"
                            " return t.string; })()").toString(), "-10");
    QMetaObject::invokeMethod(&handle, "translator"); // the slot form, as a C++ caller uses it
    engine.collectGarbage();
    // The engine disposes of objects it owns through deferred deletion. No event loop runs here,
    // so the events are delivered by hand; otherwise the pointer would still look alive even if
    // the collector had claimed the translator.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive);

    // The type changes: bindings follow the new translator.
    f.map->setPropertyState(p.get(), StringListTranslator::createInitialState(1, 0, {"Off", "On"}));
    // The new state selects index 1, hence "On".
    EXPECT_EQ(bound->property("text").toString(), "On");
    EXPECT_EQ(bound->property("type").toInt(), 4);
}

TEST_F(TranslatorQmlTest, ListModelFromQml)
{
    auto p = f.make("/Gui/Devices", StringListTranslator::createInitialState(0, 0, {"a", "b"}));
    QObjProperty handle(p.get(), nullptr);
    engine.rootContext()->setContextProperty("devices", &handle);
    auto model = create("import VEXA 1.0\nStringListTranslatorPropertyModel { stateProperty: devices }");
    auto* m = qobject_cast<StringListTranslatorPropertyModel*>(model.get());
    // The model pointer is dereferenced below, so a failed cast has to end the test here.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->stringList(), (QStringList{"a", "b"}));
    // The write goes through the translator into the property's state, and the model has to pick
    // it up through the handle without being assigned again.
    eval(nullptr, "devices.translator.entries = ['b', 'c']");
    EXPECT_EQ(m->stringList(), (QStringList{"b", "c"}));
}

} // namespace
