// The pipe debug window: only a metered run has one; the table shows what
// the meter counted per path, sorts by the column whose header is clicked,
// and its model tells every change of its rows (QAbstractItemModelTester),
// so the view through the sorting proxy always matches the meter.

#include "GuiRig.h"

#include "gui/PipeDebugWindow.h"
#include "gui/PipeMeterModel.h"

#include "StateMap/MeteredIdleStateMap.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHeaderView>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>

namespace {

using guitest::GuiRig;

/// A metered map whose meter runs on the test's clock.
struct MeteredMap
{
    MeteredMap() { map->meter()->setClock([this] { return now; }); }

    /// Sets `path` to a new integer `times` times.
    void change(const char* path, int times)
    {
        qel::refptr<Property> property = map->getProperty(path);
        held.push_back(property);
        for (int i = 0; i < times; ++i)
            map->setPropertyState(property.get(), IntegerTranslator::createInitialState(++value, 0, 1 << 30));
    }
    /// Moves the clock past the interval: the next change closes it.
    void nextInterval() { now += map->meter()->updateInterval(); }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<MeteredIdleStateMap> map{new MeteredIdleStateMap(factory.get())};
    std::vector<qel::refptr<Property>> held;
    int64_t now = 0;
    int value = 0;
};

/// The table as the view shows it: path -> column `column`.
QMap<QString, QVariant> shown(const QTableView* table, int column)
{
    QMap<QString, QVariant> rows;
    const QAbstractItemModel* model = table->model();
    for (int row = 0; row < model->rowCount(); ++row)
        rows.insert(model->index(row, 0).data().toString(), model->index(row, column).data());
    return rows;
}

/// The paths in the order the view shows them.
QStringList pathsInOrder(const QTableView* table)
{
    QStringList paths;
    for (int row = 0; row < table->model()->rowCount(); ++row)
        paths.append(table->model()->index(row, 0).data().toString());
    return paths;
}

TEST(PipeDebugWindow, OnlyAMeteredRunOpensOneAndItDoesNotKeepTheProgramRunning)
{
    {
        GuiRig plain;
        EXPECT_EQ(plain.gui->pipeDebugWindow(), nullptr);
        for (QWidget* window : QApplication::topLevelWidgets())
            EXPECT_EQ(qobject_cast<PipeDebugWindow*>(window), nullptr);
    }
    GuiRig metered({}, [](GuiRig& rig) { rig.map = new MeteredIdleStateMap(rig.factory.get()); });
    PipeDebugWindow* window = metered.gui->pipeDebugWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->parentWidget(), nullptr);
    EXPECT_EQ(window->size(), QSize(531, 653));
    // The states the window and the client made are already counted.
    EXPECT_GT(window->tableView->model()->rowCount(), 0);

    // Closing the main window ends the program's event loop although the
    // pipe window is still open.
    metered.gui->show();
    bool stillRunning = false;
    QTimer::singleShot(0, metered.gui, [&metered] { metered.gui->close(); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&stillRunning] {
        stillRunning = true;
        QCoreApplication::quit();
    });
    watchdog.start(10000);
    QApplication::exec();
    EXPECT_FALSE(stillRunning);
}

TEST(PipeDebugWindow, AStateChangedTenTimesShowsItsRateAndAHeaderClickSorts)
{
    MeteredMap run;
    PipeDebugWindow window(run.map->meter(), nullptr, run.map.get());
    window.show();
    const QTableView* table = window.tableView;

    run.change("/Test/Ten", 9);
    run.change("/Test/Three", 3);
    run.change("/Test/Six", 6);
    // Rows come as soon as their paths are counted, the rates when the
    // interval closes: the tenth change comes a second later.
    EXPECT_EQ(shown(table, 2).keys(), (QStringList{"/Test/Six", "/Test/Ten", "/Test/Three"}));
    run.nextInterval();
    run.change("/Test/Ten", 1);
    const QMap<QString, QVariant> calls = shown(table, 2);
    const QMap<QString, QVariant> bytes = shown(table, 1);
    // Smoothed over intervals: 0.75 of this interval's count at first.
    EXPECT_EQ(calls.value("/Test/Ten").toInt(), int(0.75 * 10));
    EXPECT_EQ(calls.value("/Test/Six").toInt(), int(0.75 * 6));
    EXPECT_EQ(calls.value("/Test/Three").toInt(), int(0.75 * 3));
    const int stateBytes = int(IntegerTranslator::createInitialState(0, 0, 1)._size);
    EXPECT_EQ(bytes.value("/Test/Ten").toInt(), int(0.75 * 10 * stateBytes));

    // A click on the header of the changes sorts by them, a second click
    // the other way round.
    QHeaderView* header = table->horizontalHeader();
    const QPoint changes(header->sectionViewportPosition(2) + header->sectionSize(2) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, changes);
    const QStringList first = pathsInOrder(table);
    EXPECT_EQ(header->sortIndicatorSection(), 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, changes);
    QStringList second = pathsInOrder(table);
    const QStringList ascending{"/Test/Three", "/Test/Six", "/Test/Ten"};
    QStringList descending = ascending;
    std::reverse(descending.begin(), descending.end());
    EXPECT_TRUE((first == ascending && second == descending) || (first == descending && second == ascending))
        << first.join(' ').toStdString() << " then " << second.join(' ').toStdString();

    // The record button is there and does nothing.
    QTest::mouseClick(window.record, Qt::LeftButton);
    EXPECT_EQ(pathsInOrder(table), second);
}

TEST(PipeDebugWindow, TheModelTellsEveryChangeOfItsRows)
{
    MeteredMap run;
    PipeDebugWindow window(run.map->meter(), nullptr, run.map.get());
    PipeMeterModel* model = window.model();
    const QAbstractItemModel* viewed = window.tableView->model();
    varnel::test::MessageCapture log;
    QAbstractItemModelTester modelTester(model, QAbstractItemModelTester::FailureReportingMode::Warning);
    QAbstractItemModelTester proxyTester(const_cast<QAbstractItemModel*>(viewed),
                                         QAbstractItemModelTester::FailureReportingMode::Warning);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    const auto matchesTheMeter = [&] {
        const int rows = run.map->meter()->rowCount();
        return model->rowCount() == rows && viewed->rowCount() == rows;
    };

    // New paths: rows inserted at once, one notification per path.
    run.change("/A", 2);
    run.change("/B", 1);
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_TRUE(matchesTheMeter());
    // A closing interval during which a path was added: one reset.
    run.nextInterval();
    run.change("/C", 1);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_TRUE(matchesTheMeter());
    // The meter drops every path: the rows go with a reset.
    run.map->meter()->reset();
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_TRUE(matchesTheMeter());
    run.change("/D", 1);
    run.nextInterval();
    run.change("/E", 3);
    EXPECT_TRUE(matchesTheMeter());
    EXPECT_EQ(shown(window.tableView, 0).keys(), (QStringList{"/D", "/E"}));

    // Rows have no children; columns are fixed; other roles are empty.
    const QModelIndex first = model->index(0, 0);
    EXPECT_EQ(model->rowCount(first), 0);
    EXPECT_EQ(model->columnCount(), 3);
    EXPECT_FALSE(model->index(0, 0, first).isValid());
    EXPECT_FALSE(model->data(first, Qt::ToolTipRole).isValid());
    EXPECT_EQ(log.warnings(), QStringList()) << log.warnings().join('\n').toStdString();
}

} // namespace
