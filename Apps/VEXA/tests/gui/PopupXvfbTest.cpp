// The pop-up dialog and the combo-box menu on a real X server: placed
// beside the pressed item of a page in a view 600 x 400 (the main view's
// part), closed by focus moving elsewhere, limited in height, and writing
// the pick back into the pressed item.

#include "gui/QelDeclarativeDialog.h"
#include "gui/QmlTypes.h"
#include "gui/ScriptRoot.h"
#include "gui/VEXADeclarativeView.h"

#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/Screenshots.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

namespace {

/// Whether `popup` went: a pop-up closed outside an event loop (by the test
/// itself) is deleted once deferred deletions run.
template <class T>
bool gone(const QPointer<T>& popup)
{
    return varnel::test::processEventsUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return popup.isNull();
        },
        5000);
}

class PopupsOnAnXServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run on an X server (ctest does)";
        registerQmlTypes();
        m_root.setSkinRoot(QUrl::fromLocalFile(QStringLiteral(POPUP_TEST_FOLDER "/Skin")));
        m_view.setSource(QUrl::fromLocalFile(QStringLiteral(POPUP_TEST_FOLDER "/PopupPage.qml")));
        ASSERT_EQ(m_view.status(), QQuickWidget::Ready) << m_view.errors().value(0).toString().toStdString();
        m_view.resize(600, 400);
        m_view.move(0, 0);
        m_view.show();
        ASSERT_TRUE(varnel::test::processEventsUntil([this] { return m_view.isVisible() && m_view.windowHandle(); }));
        m_view.activateWindow();
        m_view.setFocus();
        varnel::test::processEventsUntil([this] { return QApplication::activeWindow() == &m_view; }, 5000);
    }

    QQuickItem* item(const char* name)
    {
        QQuickItem* found = varnel::test::findItem(m_view.rootObject(), QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }

    qel::refptr<TranslatorFactory> m_translators{new TranslatorFactory};
    qel::refptr<StateMap> m_map{new StateMap(m_translators.get())};
    ScriptRoot m_root{m_map.get(), nullptr, nullptr};
    VEXADeclarativeView m_view{nullptr};
};

TEST_F(PopupsOnAnXServer, DialogGoesBelowItsItemOrAboveWhenThereIsNoRoom)
{
    QQuickItem* button = item("button");
    QPointer<QelDeclarativeDialog> dialog = new QelDeclarativeDialog(&m_view, &m_root, button, QUrl(), true);
    QSignalSpy inverted(dialog.data(), &QelDeclarativeDialog::invertedChanged);
    EXPECT_FALSE(dialog->isVisible()) << "hidden until placed";

    struct Step
    {
        int w, h;
        QPoint at;
        bool above;
        int switches;
    };
    const Step steps[] = {
        {200, 100, {90, 124}, false, 0},
        {200, 300, {90, -204}, true, 1}, // 124 + 300 > 400
        {200, 300, {90, -204}, true, 1},
        {200, 100, {90, 124}, false, 2},
        {200, 276, {90, 124}, false, 2}, // exactly to the bottom
    };
    for (const Step& step : steps) {
        dialog->resize(step.w, step.h);
        EXPECT_EQ(dialog->pos(), step.at) << step.w << "x" << step.h;
        EXPECT_EQ(dialog->size(), QSize(step.w, step.h));
        EXPECT_EQ(dialog->getInverted(), step.above);
        EXPECT_EQ(inverted.count(), step.switches);
        EXPECT_TRUE(dialog->isVisible());
    }
    dialog->close();
    EXPECT_TRUE(gone(dialog)) << "closing deletes it";
    EXPECT_FALSE(button->property("opened").toBool()) << "the item hears that its pop-up went";

    // A width difference of -121 shifts by ceil(-60.5) = -60.
    auto* narrow = new QelDeclarativeDialog(&m_view, &m_root, item("narrow"), QUrl(), true);
    narrow->resize(200, 100);
    EXPECT_EQ(narrow->x(), 150 - 60);
    delete narrow;

    // Without an item: centred.
    auto* simple = new QelDeclarativeDialog(&m_view, &m_root, nullptr, QUrl(), true);
    simple->resize(200, 100);
    EXPECT_EQ(simple->pos(), QPoint(200, 150));
    delete simple;
}

TEST_F(PopupsOnAnXServer, DialogLoadsItsDocumentBelowTheSkinRootAndShowsIt)
{
    QElapsedTimer clock;
    clock.start();
    QPointer<QelDeclarativeDialog> dialog =
        new QelDeclarativeDialog(&m_view, &m_root, item("button"), QUrl("/Dialogs/TestDialog.qml"), false);
    ASSERT_EQ(dialog->view()->status(), QQuickWidget::Ready)
        << dialog->view()->errors().value(0).toString().toStdString();
    EXPECT_TRUE(dialog->isVisible()) << "the document sized it, which shows it";
    EXPECT_EQ(dialog->size(), QSize(200, 100));
    EXPECT_EQ(dialog->pos(), QPoint(90, 124));
    EXPECT_TRUE(dialog->view()->rootObject()->property("hasService").toBool()) << "VEXA is there";

    // Its colour over the main view, where the dialog lies.
    const QString failure = varnel::test::waitForPixel([this] { return m_view.grab().toImage(); },
                                                       QPointF(190, 174), QColor("orange"),
                                                       varnel::test::Pixel::Shows, "Popup-dialog", 10000);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    delete dialog;
}

TEST_F(PopupsOnAnXServer, FocusElsewhereClosesOnlyNonModalPopups)
{
    QPointer<QelDeclarativeDialog> modal = new QelDeclarativeDialog(&m_view, &m_root, item("button"), QUrl(), true);
    QPointer<QelDeclarativeDialog> loose = new QelDeclarativeDialog(&m_view, &m_root, item("button"), QUrl(), false);
    modal->resize(100, 50);
    loose->resize(100, 50);
    loose->view()->setFocus();
    QCoreApplication::processEvents();
    EXPECT_FALSE(loose.isNull()) << "focus inside the pop-up keeps it";

    m_view.setFocus();
    EXPECT_TRUE(gone(loose))
        << "the main view took the focus: the non-modal pop-up goes";
    // The focus change that closed the other has come and gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(modal.isNull()) << "a modal pop-up stays";
    delete modal;
}

TEST_F(PopupsOnAnXServer, ComboMenuIsLimitedInHeightAndWritesThePickBack)
{
    QQuickItem* combo = item("combo");
    QPointer<QelDeclarativeComboBoxMenu> menu = new QelDeclarativeComboBoxMenu(&m_view, &m_root, combo);
    QSignalSpy closed(menu.data(), &QelDeclarativeComboBoxMenu::closed);
    ASSERT_EQ(menu->view()->status(), QQuickWidget::Ready) << menu->view()->errors().value(0).toString().toStdString();
    // The document asked for 400: the combo box allows 150.
    EXPECT_EQ(menu->size(), QSize(100, 150));
    // Centred under the combo box, shifted by its pointer offset, below it
    // by the menu gap.
    EXPECT_EQ(menu->pos(), QPoint(300 - 10, 50 + 24 + 2));
    EXPECT_EQ(menu->getContentAlignment(), "left");
    EXPECT_EQ(menu->getComboBoxHeight(), 24);

    // A click on the fourth entry.
    QQuickItem* entry = varnel::test::findItem(menu->view()->rootObject(), "entry3");
    ASSERT_TRUE(entry);
    const QPoint at = entry->mapToScene(QPointF(50, 15)).toPoint();
    QTest::mouseClick(menu->view()->windowHandle() ? menu->view()->windowHandle() : m_view.windowHandle(),
                      Qt::LeftButton, Qt::NoModifier, menu->view()->mapTo(menu->view()->window(), at));
    EXPECT_TRUE(gone(menu)) << "the pick closes it";
    EXPECT_EQ(combo->property("selectedIndex").toInt(), 3);
    EXPECT_TRUE(combo->property("itemClicked").toBool());
    EXPECT_FALSE(combo->property("clickedWhenIndexSet").toBool()) << "the index is written first";
    EXPECT_FALSE(combo->property("opened").toBool());
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(PopupsOnAnXServer, MenuHeightLimitTable)
{
    struct Case
    {
        const char* item;
        int asked;
        int given;
    };
    // A combo box without "maxMenuHeight" sets no limit.
    const Case cases[] = {{"combo", 400, 150}, {"combo", 100, 100}, {"unlimited", 400, 400}, {"bare", 400, 400}};
    for (const Case& c : cases) {
        auto* menu = new QelDeclarativeComboBoxMenu(&m_view, &m_root, item(c.item));
        menu->resize(100, c.asked);
        EXPECT_EQ(menu->height(), c.given) << c.item << " asked " << c.asked;
        delete menu;
    }
    // Placed above when there is no room below; it stays above.
    auto* menu = new QelDeclarativeComboBoxMenu(&m_view, &m_root, item("unlimited"));
    QSignalSpy inverted(menu, &QelDeclarativeDialog::invertedChanged);
    menu->resize(100, 380);
    EXPECT_TRUE(menu->getInverted());
    EXPECT_EQ(menu->y(), 50 - 380);
    menu->resize(100, 50);
    EXPECT_TRUE(menu->getInverted());
    EXPECT_EQ(inverted.count(), 0) << "a menu does not announce it";
    delete menu;
}

// The pressed item may go while its pop-up shows (a list rebuilt under
// an open combo box): the pop-up forgets it, places itself as one without an
// item, writes no pick into it and closes without touching it.
TEST_F(PopupsOnAnXServer, APopupOutlivesItsPressedItem)
{
    const auto open = [this](QQuickItem* pressed, bool menu) -> QelDeclarativeDialog* {
        if (menu)
            return new QelDeclarativeComboBoxMenu(&m_view, &m_root, pressed);
        return new QelDeclarativeDialog(&m_view, &m_root, pressed, QUrl(), false);
    };
    for (const bool menu : {false, true}) {
        SCOPED_TRACE(menu ? "combo-box menu" : "dialog");
        auto* pressed = new QQuickItem(m_view.rootObject());
        pressed->setPosition({20, 20});
        pressed->setSize({100, 24});
        pressed->setProperty("opened", true);
        QPointer<QelDeclarativeDialog> popup = open(pressed, menu);
        popup->resize(200, 100);
        EXPECT_EQ(popup->pos(), QPoint(20 - 50, 20 + 24)) << "below its item";

        delete pressed;
        EXPECT_EQ(popup->item(), nullptr);
        // Moved without its item: centred in the view (600 x 400).
        popup->resize(200, 120);
        EXPECT_EQ(popup->pos(), QPoint(200, 140));
        if (auto* combo = qobject_cast<QelDeclarativeComboBoxMenu*>(popup.data())) {
            EXPECT_EQ(combo->getComboBoxWidth(), 0);
            EXPECT_EQ(combo->getProp(), nullptr);
            combo->updateSelectedIndex(2);
        }
        popup->close();
        EXPECT_TRUE(gone(popup));
    }
}

} // namespace
