// The QML handle on a property and the list model that follows a string
// list: translatorChanged only on type changes, references released on
// destruction, and list transitions that touch only the rows that differ,
// checked under QAbstractItemModelTester.
#include "TranslatorTestUtil.h"

#include "StateMap/QObjProperty.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StringListTranslatorPropertyModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <memory>

using namespace varnel::test;

namespace {

// Builds properties in a state map, wraps them in handles and feeds such a handle to a list model,
// then checks the signals, rows and lifetimes that result. A change enters through the map's
// setPropertyState, reaches the property and its translator, and shows up in the handle and in the
// model's rows. The handle tests stand alone, while the model tests share a fixture that leaves
// the model detached, so each must call setStateProperty first. Lifetimes are checked by dropping
// references one at a time and asking a weak pointer.
const auto handleChanged = QOverload<>::of(&QObjProperty::translatorChanged);

TEST(QObjPropertyTest, TranslatorChangesOnlyWithTheType)
{
    TranslatorFixture f;
    auto p = f.map->property("/Client/Conductor/Tempo");
    QObjProperty handle(p.get(), nullptr);
    QSignalSpy changed(&handle, handleChanged);
    // A property that has no State yet reports type -1, which differs from the 0 that a handle
    // without a property reports in the tests below.
    EXPECT_EQ(handle.translatorType(), -1);
    EXPECT_EQ(handle.translator(), nullptr);
    EXPECT_EQ(handle.path(), "/Client/Conductor/Tempo");
    EXPECT_EQ(handle.property("path").toString(), "/Client/Conductor/Tempo");

    f.map->setPropertyState(p.get(), IntegerTranslator::createInitialState(120, 20, 300));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(handle.translatorType(), StateType::Integer);
    EXPECT_TRUE(qobject_cast<IntegerTranslator*>(handle.translator()));
    EXPECT_EQ(handle.property("translator").value<Translator*>(), p->translator());

    TranslatorFixture::as<IntegerTranslator>(p)->setValue(130);
    EXPECT_EQ(changed.count(), 1) << "a value of the same type passes the handle by";
    f.map->setPropertyState(p.get(), StringTranslator::createInitialState("fast", false));
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(handle.translatorType(), StateType::String);
}

TEST(QObjPropertyTest, TypedPropertyAndRelaySignals)
{
    TranslatorFixture f;
    auto p = f.make("/Client/Name", StringTranslator::createInitialState("x", false));
    auto handle = std::make_unique<QObjProperty>(p.get(), nullptr);
    EXPECT_TRUE(qobject_cast<StringTranslator*>(handle->translator())) << "known at once";
    QSignalSpy changed(handle.get(), handleChanged);
    QSignalSpy will(handle.get(), &QObjProperty::valueWillChange);
    QSignalSpy done(handle.get(), &QObjProperty::updateFinished);
    // The two emit methods are called directly and no State is set, so each relay spy must see one
    // signal and translatorChanged none.
    handle->emitValueWillChange();
    handle->emitUpdateFinished();
    EXPECT_EQ(will.count(), 1);
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(changed.count(), 0);
    // The cast to the base comes before the cast to void*, because a base subobject can sit at
    // another address than the handle and qt_metacast has to return the base's own address.
    EXPECT_EQ(handle->qt_metacast("Property::Observer"),
              static_cast<void*>(static_cast<Property::Observer*>(handle.get())));

    // Destroying the handle lets the property die when nobody else holds it.
    qel::weakptr<Property> weak(p.get());
    // The order matters: p goes first, so that the handle is left with the last reference. The map
    // is still alive at the end, so the expired weak pointer also shows that the map keeps no
    // strong reference.
    p.reset();
    EXPECT_FALSE(weak.expired());
    handle.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(QObjPropertyTest, NullProperty)
{
    QObjProperty handle(nullptr, nullptr);
    EXPECT_EQ(handle.translator(), nullptr);
    EXPECT_EQ(handle.translatorType(), 0);
    EXPECT_EQ(handle.path(), QString());
}

// As QML makes one: a handle on no state.
TEST(QObjPropertyTest, DefaultConstructionHoldsNoProperty)
{
    QObjProperty handle;
    EXPECT_EQ(handle.stateProperty(), nullptr);
    EXPECT_EQ(handle.translator(), nullptr);
    EXPECT_EQ(handle.translatorType(), 0);
    EXPECT_EQ(handle.path(), QString());
}

TEST(QObjPropertyTest, NonAsciiPath)
{
    TranslatorFixture f;
    auto p = f.map->property("/Client/Grüße");
    QObjProperty handle(p.get(), nullptr);
    // The path has to be decoded as UTF-8; read as Latin-1, ü and ß would each turn into two
    // characters.
    EXPECT_EQ(handle.path(), QString::fromUtf8("/Client/Grüße"));
}

// Provides a property with the rows a, b, c, a handle on it and a model that is not attached yet.
// Members are destroyed in reverse order of declaration, so the tester goes before the model it
// watches, and the model before the handle and the property.
class ListModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        p = f.make("/Gui/Devices", StringListTranslator::createInitialState(0, 0, {"a", "b", "c"}));
        handle = std::make_unique<QObjProperty>(p.get(), nullptr);
        model = std::make_unique<StringListTranslatorPropertyModel>();
        // In Warning mode a broken model rule is only logged and fails no test by itself. A test
        // has to capture the warnings and check them, as the first model test does at its end.
        tester = std::make_unique<QAbstractItemModelTester>(model.get(),
                                                            QAbstractItemModelTester::FailureReportingMode::Warning);
    }
    void set(const QStringList& entries)
    {
        f.map->setPropertyState(p.get(), StringListTranslator::createInitialState(0, 0, entries));
    }

    TranslatorFixture f;
    qel::refptr<Property> p;
    std::unique_ptr<QObjProperty> handle;
    std::unique_ptr<StringListTranslatorPropertyModel> model;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(ListModelTest, RowsFollowTheEntriesAndKeptRowsKeepTheirIdentity)
{
    MessageCapture catcher; // the tester reports failures as warnings
    QSignalSpy attached(model.get(), &StringListTranslatorPropertyModel::statePropertyChanged);
    model->setStateProperty(handle.get());
    EXPECT_EQ(attached.count(), 1);
    EXPECT_EQ(model->stringList(), (QStringList{"a", "b", "c"})) << "rows fill at once";
    EXPECT_EQ(model->translator(), p->translator());

    struct Case
    {
        const char* what;
        QStringList to;
        // Rows are numbered as they stand when the signal is sent, not as in the old list. From
        // a,c,d to c, removing a at row 0 moves d from row 2 to row 1, hence 0 and then 1.
        std::vector<int> removedRows;  // first row of each removal, in order
        std::vector<int> insertedRows; // first row of each insertion
    };
    // Each case starts from the rows the one before it left, so the order is fixed. In the last
    // one y leaves row 2 and a second c enters at row 2, while the c at row 1 stays.
    const Case cases[] = {
        {"a,b,c to a,c,d", {"a", "c", "d"}, {1}, {2}},
        {"a,c,d to c", {"c"}, {0, 1}, {}},
        {"equal entries touch nothing", {"c"}, {}, {}},
        {"c to x,c,y", {"x", "c", "y"}, {}, {0, 2}},
        {"duplicates settle at the end", {"x", "c", "c"}, {2}, {2}},
    };
    for (const Case& c : cases) {
        const QStringList before = model->stringList();
        // Persistent indexes follow their rows through insert and remove notifications, whereas a
        // model reset would invalidate them. They are collected before the change, for the rows
        // whose text also occurs in the target list.
        std::vector<QPersistentModelIndex> kept;
        for (int row = 0; row < model->rowCount(); ++row)
            if (c.to.contains(before[row]))
                kept.emplace_back(model->index(row));
        QSignalSpy removed(model.get(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(model.get(), &QAbstractItemModel::modelReset);
        set(c.to);
        EXPECT_EQ(model->stringList(), c.to) << c.what;
        std::vector<int> removedRows, insertedRows;
        // Both row signals carry the parent, the first row and the last row, so argument 1 is the
        // first row.
        for (const auto& args : removed)
            removedRows.push_back(args.at(1).toInt());
        for (const auto& args : inserted)
            insertedRows.push_back(args.at(1).toInt());
        EXPECT_EQ(removedRows, c.removedRows) << c.what;
        EXPECT_EQ(insertedRows, c.insertedRows) << c.what;
        EXPECT_EQ(reset.count(), 0) << c.what;
        for (const QPersistentModelIndex& k : kept) {
            EXPECT_TRUE(k.isValid()) << c.what << ": a kept row lost its identity";
            EXPECT_TRUE(c.to.contains(k.data().toString())) << c.what;
        }
    }
    EXPECT_TRUE(catcher.warnings().isEmpty()) << qPrintable(catcher.warnings().join('\n'));
}

TEST_F(ListModelTest, AttachingAndDetaching)
{
    // Attached before the spy exists, so that the spy counts only the repeated call.
    model->setStateProperty(handle.get());
    QSignalSpy attached(model.get(), &StringListTranslatorPropertyModel::statePropertyChanged);
    model->setStateProperty(handle.get());
    EXPECT_EQ(attached.count(), 0) << "the same handle again emits nothing";

    // Detaching counts as a change and emits once. The z set afterwards still reaches the
    // property, which is why attaching the handle again further down shows z.
    model->setStateProperty(nullptr);
    EXPECT_EQ(attached.count(), 1);
    EXPECT_EQ(model->property(), nullptr);
    set({"z"});
    EXPECT_EQ(model->stringList(), (QStringList{"a", "b", "c"})) << "rows stay, updates stop";

    // A property of another kind gives an empty list at its next change.
    auto other = f.make("/Gui/Name", StringTranslator::createInitialState("n", false));
    QObjProperty otherHandle(other.get(), nullptr);
    model->setStateProperty(&otherHandle);
    // The property does have a translator, but not one for string lists, so the model reports
    // none.
    EXPECT_EQ(model->translator(), nullptr);
    EXPECT_EQ(model->stringList(), QStringList());

    // Moving to another handle keeps the last entries, so only differences change.
    model->setStateProperty(handle.get());
    EXPECT_EQ(model->stringList(), (QStringList{"z"}));
}

TEST_F(ListModelTest, DestructionReleasesTheProperty)
{
    model->setStateProperty(handle.get());
    qel::weakptr<Property> weak(p.get());
    // After these two resets neither the test nor the handle holds the property, which leaves the
    // model's own reference to keep it alive.
    p.reset();
    handle.reset();
    EXPECT_FALSE(weak.expired()) << "the model holds the property";
    // The tester watches the model, so it is destroyed first.
    tester.reset();
    model.reset();
    EXPECT_TRUE(weak.expired());
}

} // namespace
