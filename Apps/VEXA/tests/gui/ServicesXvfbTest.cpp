// The desktop services as a user meets them on a real X server: the one
// warning box answered by mouse and keys (also from the session's save
// prompt, and showing its messages), the tutorial window, a page embedding
// the media player, and a text drag made by the pointer (xdotool: a drag
// runs its own event loop).

#include "GuiRig.h"
#include "XServerInput.h"

#include "gui/CustomAlert.h"
#include "gui/QelMediaPlayer.h"
#include "gui/QelWebView.h"
#include "gui/QmlTypes.h"
#include "gui/ScriptRoot.h"
#include "gui/VEXADeclarativeView.h"
#include "startup/SessionWidgets.h"

#include "Session/SessionController.h"
#include "Support/PropertyValues.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/Screenshots.h"
#include "platform/media/FakeMediaControl.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTimer>
#include <QTextDocumentFragment>
#include <QWebFrame>

#include <functional>
#include <optional>

namespace {

using guitest::GuiRig;

class ServicesOnAnXServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        registerQmlTypes();
        registerMediaPlayerPlugin();
    }
    void SetUp() override { ASSERT_TRUE(guitest::onAnXServer()); }
};

/// How the user answers the box.
enum class Gesture { ClickFirst, ClickSecond, ClickThird, Escape, CloseWindow };

/// Answers the next message box with `gesture` once it shows (on the
/// screen, waiting for its answer: guitest::whenNextModalShows);
/// `parentSeen` receives the box's parent. A gesture that leaves the box
/// open fails the test (and closes the box).
void answerNextBox(Gesture gesture, QWidget** parentSeen)
{
    guitest::whenNextModalShows<QMessageBox>([gesture, parentSeen](QMessageBox* box) {
        *parentSeen = box->parentWidget();
        const QPointer<QMessageBox> open(box);
        const auto closeLeftOpen = qScopeGuard([open, gesture] {
            if (!open || !open->isVisible())
                return;
            ADD_FAILURE() << "gesture " << int(gesture) << " left the box open";
            open->reject();
        });
        const QList<QAbstractButton*> buttons = box->buttons();
        auto byText = [&buttons](int index) -> QAbstractButton* {
            const char* texts[] = {"Save", "Don't Save", "Cancel"};
            for (QAbstractButton* b : buttons)
                if (b->text() == QLatin1String(texts[index]))
                    return b;
            return nullptr;
        };
        switch (gesture) {
        case Gesture::ClickFirst:
        case Gesture::ClickSecond:
        case Gesture::ClickThird: {
            QAbstractButton* button = byText(int(gesture) - int(Gesture::ClickFirst));
            ASSERT_NE(button, nullptr);
            QTest::mouseClick(button, Qt::LeftButton);
            break;
        }
        case Gesture::Escape:
            QTest::keyClick(box, Qt::Key_Escape);
            break;
        case Gesture::CloseWindow:
            box->close();
            break;
        }
    });
}

TEST_F(ServicesOnAnXServer, TheWarningBoxAnswersByButton)
{
    GuiRig rig;
    rig.gui->show();
    struct Case
    {
        Gesture gesture;
        int answer;
    };
    const Case cases[] = {
        {Gesture::ClickFirst, 1}, {Gesture::ClickSecond, 0}, {Gesture::ClickThird, -1},
        {Gesture::Escape, -1},    {Gesture::CloseWindow, -1},
    };
    for (const Case& c : cases) {
        QWidget* parent = nullptr;
        answerNextBox(c.gesture, &parent);
        EXPECT_EQ(CustomAlert::warning("Title", "Text", "Not shown", "Save", "Don't Save", "Cancel"), c.answer)
            << int(c.gesture);
        EXPECT_EQ(parent, rig.gui) << "the box sits over the main window";
    }
    // The content's box is the same one.
    QWidget* parent = nullptr;
    SessionWidgets widgets;
    rig.dialogs.forwardWarnings = &widgets;
    answerNextBox(Gesture::Escape, &parent);
    EXPECT_EQ(rig.gui->scriptRoot()->raiseMessageBox3("Title", "Question", "Save", "Don't Save", "Cancel"), -1);
    answerNextBox(Gesture::ClickSecond, &parent);
    EXPECT_EQ(rig.gui->scriptRoot()->raiseMessageBox3("Title", "Question", "Save", "Don't Save", "Cancel"), 0);
}

// Events run while a box is being shown: the windows it blocks are told so
// first. A gesture given then would hide the box before its own loop began,
// which would wait for ever for the answer given already. The box is
// answered only once it shows, and its answer is the one given.
TEST_F(ServicesOnAnXServer, ABoxIsAnsweredOnlyOnceItShowsThoughEventsRunWhileItIsShown)
{
    GuiRig rig;
    rig.gui->show();
    struct EventsWhileShown : QObject
    {
        bool told = false;
        bool answeredWhileShown = false;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (told || event->type() != QEvent::WindowBlocked || !watched->isWindowType() || !box)
                return false;
            told = true;
            // A window for what must not happen: a busy machine can only
            // make an answer come later.
            answeredWhileShown = varnel::test::happensWithin([box] { return !box->isVisible(); }, 1000);
            if (answeredWhileShown) {
                // Its loop would wait for ever: it is answered again in it.
                QTimer::singleShot(0, box, [box] {
                    box->show();
                    box->reject();
                });
            }
            return false;
        }
    } events;
    qApp->installEventFilter(&events);
    QWidget* parent = nullptr;
    answerNextBox(Gesture::ClickSecond, &parent);
    const int answer = CustomAlert::warning("Title", "Text", "Not shown", "Save", "Don't Save", "Cancel");
    qApp->removeEventFilter(&events);
    ASSERT_TRUE(events.told) << "the main window was never told that the box blocks it";
    EXPECT_FALSE(events.answeredWhileShown) << "the box was answered while it was being shown";
    EXPECT_EQ(answer, 0);
}

// A clip's or a song's name in a warning, and a file's in the export's
// warning, is shown as it is written: text that looks like markup is not
// taken for it (markup could load a picture from anywhere).
TEST_F(ServicesOnAnXServer, AWarningShowsTheNamesInItAsTheyAreWritten)
{
    GuiRig rig;
    rig.gui->show();
    struct Row
    {
        const char* box;
        QString text;
        std::function<void(const QString&)> show;
    };
    const Row rows[] = {
        {"the warning box", QStringLiteral("The clip \"<b>Bold</b>\" would not fit in the song."),
         [](const QString& text) { CustomAlert::warning("Title", text, QString(), "OK", QString(), QString()); }},
        {"the export's warning",
         QStringLiteral("Could not write /tmp/<i>Mix</i><img src=\"Cover.png\">.wav: the disk is full."),
         [](const QString& text) {
             // What the export tells through when it fails.
             BounceWidgets widgets;
             widgets.tell(text);
         }},
        {"a session's message",
         QStringLiteral("Could not save the session to /tmp/<b>Song</b><img src=\"Cover.png\">.vns: the disk is full."),
         [](const QString& text) {
             // What the session tells through.
             SessionWidgets widgets;
             widgets.message("Warning", text);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.box);
        QString shown;
        int format = -1;
        guitest::whenNextModalShows<QMessageBox>([&](QMessageBox* box) {
            format = int(box->textFormat());
            // What the label shows: its text, or what its markup draws.
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
                shown = label->textFormat() == Qt::PlainText
                            ? label->text()
                            : QTextDocumentFragment::fromHtml(label->text()).toPlainText();
            box->close();
        });
        row.show(row.text);
        EXPECT_EQ(format, int(Qt::PlainText)) << "the box took its text for markup";
        EXPECT_EQ(shown.toStdString(), row.text.toStdString()) << "the box shows what it was given otherwise";
    }
}

// A warning whose text is taller than the screen (a song's long list of
// what it could not set right, a failed save's list of the files it could
// not copy) fits the screen once it shows: its first paragraph in the box,
// the whole text as written under its details, and its button within reach
// of the pointer, which answers it. The session's messages come in the same
// box, over the main window.
TEST_F(ServicesOnAnXServer, AWarningTallerThanTheScreenFitsItAndKeepsTheWholeTextInItsDetails)
{
    GuiRig rig;
    rig.gui->show();
    SessionWidgets widgets;
    const auto tall = [](const QString& first, const QString& line) {
        QStringList lines;
        for (int i = 0; i < 80; ++i)
            lines << line.arg(1000 + i).arg(2000 + i);
        return first + QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'));
    };
    struct Row
    {
        const char* box;
        QString first;
        QString text;
        /// Shows `text`; the answer, where the box gives one.
        std::function<std::optional<int>(const QString&)> show;
    };
    const QString opened = QStringLiteral("The session opened without some items it names:");
    const QString notCopied = QStringLiteral(
        "Could not save the session to /home/user/Music/<b>Song</b>.vns: the audio files could not all be copied "
        "there:");
    const Row rows[] = {
        {"the warning box", opened,
         tall(opened, QStringLiteral("The clip \"Multi Clip\" (%1) is put at the top level: its group \"Multi Clip\" "
                                     "(%2) would hold clips more than 32 deep")),
         [](const QString& text) -> std::optional<int> {
             return CustomAlert::warning("Title", text, QString(), "OK", QString(), QString());
         }},
        {"a session's message", notCopied,
         tall(notCopied, QStringLiteral("/home/user/Recordings/Take %1 <i>(%2)</i>.wav")),
         [&widgets](const QString& text) -> std::optional<int> {
             widgets.message("Warning", text);
             return std::nullopt;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.box);
        QRect room;
        QRect frame;
        QRect button;
        int format = -1;
        QWidget* parent = nullptr;
        QString shown;
        QString details;
        bool clicked = false;
        guitest::whenNextModalShows<QMessageBox>([&](QMessageBox* box) {
            room = box->screen()->availableGeometry();
            format = int(box->textFormat());
            parent = box->parentWidget();
            if (format != int(Qt::PlainText) ||
                !varnel::test::processEventsUntil([&] { return !box->detailedText().isEmpty(); })) {
                box->close();
                return;
            }
            frame = box->frameGeometry();
            details = box->detailedText();
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
                shown = label->text();
            QAbstractButton* ok = box->defaultButton();
            button = ok ? QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size()) : QRect();
            if (!room.contains(button)) {
                box->close();
                return;
            }
            guitest::movePointer(button.center());
            guitest::pressButton();
            guitest::releaseButton();
            clicked = true;
        });
        const std::optional<int> answer = row.show(row.text);
        EXPECT_EQ(format, int(Qt::PlainText)) << "the box took its text for markup";
        EXPECT_EQ(parent, rig.gui) << "the box sits over the main window";
        EXPECT_TRUE(details == row.text) << "its details hold " << details.size() << " characters, not the "
                                         << row.text.size() << " of the text as written";
        EXPECT_EQ(shown.toStdString(), row.first.toStdString());
        EXPECT_LE(frame.height(), room.height()) << "a box of " << frame.height() << " px on a screen of "
                                                 << room.height();
        EXPECT_TRUE(room.contains(button)) << "its button out of the screen";
        EXPECT_TRUE(clicked);
        if (answer)
            EXPECT_EQ(*answer, int(CustomAlert::FirstButton)) << "the pointer's click did not answer it";
    }
}

TEST_F(ServicesOnAnXServer, TheSessionsSavePromptIsTheWarningBox)
{
    GuiRig rig;
    SessionWidgets widgets;
    widgets.setMainWindow(rig.gui);
    rig.dialogs.forwardWarnings = &widgets;
    rig.gui->show();
    SessionController* session = rig.client->sessionController();
    Property* tempo = rig.property("/Client/Conductor/Tempo");
    const float original = controllers::normalized(tempo);
    controllers::setNormalized(tempo, original > 0.5f ? 0.25f : 0.75f);
    ASSERT_TRUE(session->isModified());

    // Escape keeps the session as it is.
    QWidget* parent = nullptr;
    answerNextBox(Gesture::Escape, &parent);
    emit session->newSessionPressed();
    ASSERT_EQ(rig.dialogs.asked.size(), 1u);
    EXPECT_EQ(rig.dialogs.asked[0].text, "Do you want to save the changes made to the current session?");
    EXPECT_EQ(parent, rig.gui);
    EXPECT_TRUE(session->isModified());

    // "Don't Save" starts a new session without saving.
    answerNextBox(Gesture::ClickSecond, &parent);
    emit session->newSessionPressed();
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !session->isModified(); }, 10000));
    EXPECT_EQ(rig.dialogs.asked.size(), 2u);
}

/// A local page with two plug-in objects: the player and a class nobody
/// registered.
QString writePlayerPage(varnel::test::TempDir& dir, const QString& source)
{
    const QString html = QStringLiteral(
                             "<html><body style='margin:0;background:#20c040'>"
                             "<object type='application/x-qt-plugin' classid='QelMediaPlayer' width='320' height='180'>"
                             "<param name='width' value='320'><param name='height' value='180'>"
                             "<param name='source' value='%1'></object>"
                             "<object type='application/x-qt-plugin' classid='NoSuchPlayer' width='50' height='50'>"
                             "</object></body></html>")
                             .arg(source);
    return dir.writeFile("Tutorial.html", html.toUtf8());
}

TEST_F(ServicesOnAnXServer, APageEmbedsTheMediaPlayerThroughItsClassIdOnly)
{
    varnel::test::TempDir dir;
    platform::ScopedFakeMediaControls controls;
    const QString source = "http://media.example.org/lessons/one.mp4";
    QelWebView view(nullptr);
    view.resize(640, 400);
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    view.load(QUrl::fromLocalFile(writePlayerPage(dir, source)));
    view.show();
    ASSERT_TRUE(loaded.wait(10000));
    ASSERT_EQ(controls.fake.made.size(), 1u) << "exactly one object: the player";
    platform::FakeMediaControl* control = controls.fake.made[0];
    EXPECT_EQ(control->property("URL").toString(), source) << "a URL keeps its separators";
    EXPECT_EQ(control->property("ShowControls").toBool(), false);
    EXPECT_EQ(control->property("AutoSize").toBool(), false);
    EXPECT_EQ(control->widget()->minimumWidth(), 320);
    EXPECT_EQ(control->widget()->maximumWidth(), 320);
    EXPECT_EQ(control->widget()->maximumHeight(), 180);
    auto* player = view.findChild<QelMediaPlayer*>();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->source(), source);
    // A local path keeps the platform's separators.
    player->setSource("/home/user/Lesson 1.mp4");
    EXPECT_EQ(control->property("URL").toString(), "/home/user/Lesson 1.mp4");
}

TEST_F(ServicesOnAnXServer, HelpsTutorialWindowOpensAndGoesWhenClosed)
{
    GuiRig rig;
    rig.gui->show();
    platform::ScopedFakeMediaControls controls;
    const QString page = writePlayerPage(rig.dir, "/tmp/none.mp4");
    rig.gui->scriptRoot()->showTutorialWindow(QUrl::fromLocalFile(page));
    QPointer<QelWebView> window;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* web = qobject_cast<QelWebView*>(widget))
            window = web;
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(window->windowTitle(), "Qel Sound Labs Varnel Tutorials");
    EXPECT_EQ(window->minimumSize(), QSize(840, 470));
    EXPECT_EQ(window->size(), QSize(840, 470));
    // The page's own green shows at the window's far corner.
    const QString failure = varnel::test::waitForPixel([&window] { return window->grab().toImage(); },
                                                       QPointF(830, 460), QColor(0x20, 0xc0, 0x40),
                                                       varnel::test::Pixel::Shows, "TutorialWindow", 10000);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    // Closing the main window closes it, and it deletes itself.
    rig.gui->close();
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&window] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return window.isNull();
        },
        5000));
}

const char* const kDragPage = R"(import QtQuick 2.15
Rectangle {
    width: 400; height: 300; color: "#101010"
    Rectangle {
        objectName: "source"; x: 20; y: 20; width: 80; height: 40; color: "#e04020"
        MouseArea { anchors.fill: parent; onPressed: VEXA.startDrag(parent, "Grand Piano") }
    }
    DropArea {
        objectName: "target"; x: 200; y: 150; width: 150; height: 100
        keys: ["Varnel/text"]
        property string dropped: ""
        onDropped: { dropped = drop.getDataAsString("Varnel/text"); drop.acceptProposedAction() }
        Rectangle { anchors.fill: parent; color: parent.dropped === "" ? "#303030" : "#20a0f0" }
    }
}
)";

TEST_F(ServicesOnAnXServer, ATextDragCarriesItsTextToADropArea)
{
    GuiRig rig({{"UI/AppSkin/Main.qml", kDragPage}});
    VEXAGUI* gui = rig.gui;
    guitest::showAndFocus(gui);
    VEXADeclarativeView* view = gui->view();
    QQuickItem* source = varnel::test::findItem(view->rootObject(), "source");
    QQuickItem* target = varnel::test::findItem(view->rootObject(), "target");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    auto onScreen = [view](QQuickItem* item) {
        const QPoint inView = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        return view->mapToGlobal(inView);
    };
    const QPoint from = onScreen(source);
    const QPoint to = onScreen(target);
    auto move = [](const QPoint& at) {
        guitest::xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
    };
    move(from);
    // The press starts the drag inside the slot, whose own loop runs the
    // rest of the gesture: moves once the drag exists (a loaded machine may
    // deliver the press late), and the release once the drop area has the
    // drag (or after guitest::kSeenWithinMs).
    guitest::releaseDuringDrag(rig.gui, [&] {
        for (int i = 1; i <= 12; ++i)
            move(from + (to - from) * i / 12);
        varnel::test::processEventsUntil([&] { return target->property("containsDrag").toBool(); });
    });
    guitest::xdotool({"mousedown", "1"});
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return target->property("dropped").toString() != ""; }));
    EXPECT_EQ(target->property("dropped").toString(), "Grand Piano");
    EXPECT_TRUE(guitest::framePixel(view, target, QPointF(10, 10), QColor(0x20, 0xa0, 0xf0),
                                    varnel::test::Pixel::Shows, "TextDragDropped"));
}

} // namespace
