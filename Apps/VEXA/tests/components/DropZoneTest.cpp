// The drop zone's patterns as a table, and drags given to a real QML scene
// the way the window system hands them to the window: files by pattern,
// "Varnel/text" through the content's checkAcceptText.

#include "gui/Components/DropZone.h"
#include "gui/QmlTypes.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/QuickItems.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMimeData>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QSignalSpy>
#include <QUrl>

#include <memory>

namespace {

// Creates each type through the QML engine instead of from C++, so a type that is not registered
// under VEXA 1.0 fails here with the engine's own error text.
TEST(ComponentTypes, EveryComponentIsMadeFromQmlInModuleVexaOneZero)
{
    registerQmlTypes();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // The text is compiled from memory; the URL is only the base and the name used in error
    // messages.
    component.setData("import QtQuick 2.15\nimport VEXA 1.0\n"
                      "Item {\n"
                      "    FastGrid {}\n    FastRepeater {}\n    DropZone {}\n    CopyItem {}\n"
                      "    WaveFormView { waveFormBuilder: WaveFormBuilder {} }\n    WaveFormBackground {}\n"
                      "}\n",
                      QUrl("file:///components.qml"));
    std::unique_ptr<QObject> made(component.create());
    ASSERT_NE(made, nullptr) << component.errorString().toStdString();
    const QStringList expected = {"QelDeclarativeFastGrid", "QelDeclarativeFastRepeater", "QmlDropZone",
                                  "QelDeclarativeCopyItem", "WaveFormView", "WaveFormBackground"};
    // Child items come in the order they are declared, so the expected class names line up by
    // index. WaveFormBuilder is the value of a property of WaveFormView, not an item of its own,
    // and is therefore missing from the list.
    const QList<QQuickItem*> children = qobject_cast<QQuickItem*>(made.get())->childItems();
    // Fatal, because the loop and the look at children[4] below index without a check of their
    // own.
    ASSERT_EQ(children.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(children[i]->inherits(expected[i].toLatin1().constData())) << expected[i].toStdString();
    EXPECT_NE(children[4]->property("waveFormBuilder").value<QObject*>(), nullptr);
}

// Patterns are held against the end of the path: "wav" takes "/music/songwav", while "*.wav" needs
// the dot and refuses "/music/takewav". A "?" stands for exactly one character, so "take?.wav"
// takes take1.wav but not take12.wav. "+" and brackets are literal; read as a regular expression,
// "a+b.wav" would take aab.wav. An empty pattern takes nothing, although every path ends in an
// empty string.
TEST(DropZonePatterns, WildcardsMatchTheEndOfThePathInAnyCaseAndNothingElseIsSpecial)
{
    const struct
    {
        QStringList types;
        const char* path;
        bool taken;
    } cases[] = {
        {{"*.wav"}, "/music/X.WAV", true},
        {{"*.wav"}, "/music/take.wav", true},
        {{"*.wav"}, "/music/take.mid", false},
        {{"*.wav"}, "/music/take.wav.mid", false},
        {{"*.wav"}, "/music/takewav", false},
        {{"wav"}, "/music/song.wav", true},
        {{"wav"}, "/music/songwav", true},
        {{"wav"}, "/music/wave.mid", false},
        {{"*.wav", ""}, "/music/take.mid", false},
        {{""}, "/music/take.wav", false},
        {{}, "/music/take.wav", false},
        {{"a+b.wav"}, "/tmp/a+b.wav", true},
        {{"a+b.wav"}, "/tmp/aab.wav", false},
        {{"(x).wav"}, "/tmp/(x).wav", true},
        {{"take?.wav"}, "/tmp/take1.wav", true},
        {{"take?.wav"}, "/tmp/take12.wav", false},
        {{"*.wav", "*.mid"}, "/music/X.MID", true},
        {{"*.wav"}, "", false},
    };
    for (const auto& c : cases) {
        // A fresh zone for each row, so no pattern is left over from the row before.
        QmlDropZone zone;
        zone.setSupportedFileTypes(c.types);
        EXPECT_EQ(zone.acceptsFile(QString::fromLatin1(c.path)), c.taken)
            << c.types.join(',').toStdString() << " on " << c.path;
    }
}

TEST(DropZonePatterns, SettingTheSameListAgainNotifiesAgain)
{
    QmlDropZone zone;
    QSignalSpy changed(&zone, &QmlDropZone::supportedFileTypesChanged);
    zone.setSupportedFileTypes({"*.wav"});
    // The setter does not compare with the list it already holds, so bindings on the property run
    // again even for equal values.
    zone.setSupportedFileTypes({"*.wav"});
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(zone.acceptsFile("/a/b.wav"));
}

class DropZoneScene : public ::testing::Test
{
protected:
    // Runs before the first fixture object exists, and so before its m_view. Both steps depend on
    // that: the scene's import needs the registered types, and Qt Quick takes its backend only
    // before the first scene graph is made.
    static void SetUpTestSuite()
    {
        registerQmlTypes();
        // No OpenGL offscreen: Qt Quick's own software renderer draws.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    }

    void SetUp() override
    {
        m_view.setSource(QUrl::fromLocalFile(QStringLiteral(COMPONENTS_TEST_QML "/DropZones.qml")));
        ASSERT_EQ(m_view.status(), QQuickView::Ready) << m_view.errors().value(0).toString().toStdString();
        m_view.show();
        // Drags are sent only once the window is exposed, so the tests work on a scene that is on
        // screen and laid out.
        ASSERT_TRUE(varnel::test::processEventsUntil([this] { return m_view.isExposed(); }, 10000));
        // The cast gives null both for a missing item and for one of another class; the assert
        // below catches either.
        m_asking = qobject_cast<QmlDropZone*>(varnel::test::findItem(m_view.rootObject(), "asking"));
        m_plain = qobject_cast<QmlDropZone*>(varnel::test::findItem(m_view.rootObject(), "plain"));
        ASSERT_TRUE(m_asking && m_plain);
    }

    /// Drags `data` onto the centre of `zone` and drops it there, as the
    /// window system does; whether the entry was accepted.
    bool dragAndDrop(QmlDropZone* zone, QMimeData* data, Qt::DropAction* action = nullptr)
    {
        const QPoint at = varnel::test::centreInView(zone).toPoint();
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        // The event goes to the window, not to the zone, so Qt Quick's own search for the item
        // under the point is part of the test. sendEvent returns after delivery, so the answer can
        // be read from `enter` at once.
        QCoreApplication::sendEvent(&m_view, &enter);
        // Read before the early return, so the caller gets the action for a refused drag too.
        if (action)
            *action = enter.dropAction();
        // A refused entry ends the drag here without a drop, so a test that expects false can also
        // expect no dropped signal.
        if (!enter.isAccepted())
            return false;
        QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&m_view, &drop);
        return true;
    }

    // The caller owns the result and must keep it alive while events carry it, since a drag event
    // holds only the pointer.
    static QMimeData* files(const QStringList& paths)
    {
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const QString& path : paths)
            urls << QUrl::fromLocalFile(path);
        data->setUrls(urls);
        return data;
    }

    static QMimeData* text(const QString& text)
    {
        auto* data = new QMimeData;
        // Stored only under the zone's own type, as UTF-8; setText would offer it as text/plain
        // instead.
        data->setData(QLatin1String(QmlDropZone::kTextMimeType), text.toUtf8());
        return data;
    }

    QQuickView m_view;
    // Both zones belong to the scene in m_view and are never deleted here.
    QmlDropZone* m_asking = nullptr;
    QmlDropZone* m_plain = nullptr;
};

TEST_F(DropZoneScene, MatchingFilesAreTakenInOrderOthersAreSkipped)
{
    QSignalSpy dropped(m_plain, &QmlDropZone::fileDropped);
    QSignalSpy entered(m_plain, &QmlDropZone::dragEnter);
    // One matching file is enough for the entry to be accepted. The drop then reports the three
    // matches in list order, with the spelling of "TWO.WAV" unchanged.
    std::unique_ptr<QMimeData> data(files({"/a/one.wav", "/a/skip.mid", "/a/TWO.WAV", "/a/three.wav"}));
    Qt::DropAction action = Qt::IgnoreAction;
    ASSERT_TRUE(dragAndDrop(m_plain, data.get(), &action));
    // The drag offers copy and move; the zone chooses copy.
    EXPECT_EQ(action, Qt::CopyAction);
    EXPECT_EQ(entered.count(), 1);
    ASSERT_EQ(dropped.count(), 3);
    EXPECT_EQ(dropped.at(0).at(0).toString(), QStringLiteral("/a/one.wav"));
    EXPECT_EQ(dropped.at(1).at(0).toString(), QStringLiteral("/a/TWO.WAV"));
    EXPECT_EQ(dropped.at(2).at(0).toString(), QStringLiteral("/a/three.wav"));

    std::unique_ptr<QMimeData> midi(files({"/a/song.mid"}));
    EXPECT_FALSE(dragAndDrop(m_plain, midi.get()));
    EXPECT_EQ(dropped.count(), 3);
}

TEST_F(DropZoneScene, TheContentReadsWhereInTheZoneTheDropFell)
{
    const QPointF centre = varnel::test::centreInView(m_plain);
    // Entry and drop lie on opposite sides of the centre, with different offsets across and down,
    // so a position kept from the entry, or swapped axes, could not pass.
    const QPoint enterAt = (centre - QPointF(m_plain->width() / 4, m_plain->height() / 4)).toPoint();
    const QPoint dropAt = (centre + QPointF(m_plain->width() / 4, m_plain->height() / 8)).toPoint();
    QList<QPointF> seen;
    // Reads the position while the signal is being delivered, so the zone has to store it before
    // it emits fileDropped.
    QObject::connect(m_plain, &QmlDropZone::fileDropped, [&] { seen << m_plain->dropPosition(); });
    std::unique_ptr<QMimeData> data(files({"/a/one.wav", "/a/two.wav"}));
    QDragEnterEvent enter(enterAt, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&m_view, &enter);
    ASSERT_TRUE(enter.isAccepted());
    // The position is already set on entry. Event points are window coordinates, which in a
    // QQuickView are the scene's, hence mapFromScene.
    EXPECT_EQ(m_plain->dropPosition(), m_plain->mapFromScene(enterAt));
    QDragMoveEvent move(dropAt, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&m_view, &move);
    QDropEvent drop(dropAt, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&m_view, &drop);
    // Each file of the drop, where it fell in the zone's own coordinates.
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen.at(0), m_plain->mapFromScene(dropAt));
    EXPECT_EQ(seen.at(1), m_plain->mapFromScene(dropAt));
}

TEST_F(DropZoneScene, TheProgramHearsOfEveryDroppedFileBeforeTheContent)
{
    QStringList heard;
    // The observer is static and so shared by all zones, not set on m_plain alone.
    QmlDropZone::setDroppedFileObserver([&heard](const QString& path) { heard << path; });
    QStringList order;
    // The content's side: it notes for each file whether the observer had already been told of
    // that path.
    QObject::connect(m_plain, &QmlDropZone::fileDropped, [&](const QString& path) {
        order << (heard.contains(path) ? "permitted" : "too early");
    });
    std::unique_ptr<QMimeData> data(files({"/a/one.wav", "/a/x.mid"}));
    ASSERT_TRUE(dragAndDrop(m_plain, data.get()));
    // Cleared before `heard` goes out of scope, because the observer holds a reference to it and
    // would outlive this test.
    QmlDropZone::setDroppedFileObserver({});
    // x.mid matches no pattern, so the observer is not told of it either.
    EXPECT_EQ(heard, QStringList({"/a/one.wav"}));
    EXPECT_EQ(order, QStringList({"permitted"}));
}

TEST_F(DropZoneScene, TextIsTakenOnlyWhereTheContentAgrees)
{
    QSignalSpy askingDropped(m_asking, &QmlDropZone::textDropped);
    std::unique_ptr<QMimeData> welcome(text(QStringLiteral("take me")));
    ASSERT_TRUE(dragAndDrop(m_asking, welcome.get()));
    ASSERT_EQ(askingDropped.count(), 1);
    EXPECT_EQ(askingDropped.at(0).at(0).toString(), QStringLiteral("take me"));
    // One entry in the list after a whole drag and drop: the content is asked once, and the drop
    // does not ask again.
    EXPECT_EQ(m_asking->property("asked").toStringList(), QStringList({"take me"}));

    std::unique_ptr<QMimeData> refused(text(QStringLiteral("not this")));
    EXPECT_FALSE(dragAndDrop(m_asking, refused.get()));
    EXPECT_EQ(askingDropped.count(), 1);

    // A zone whose content defines no checkAcceptText takes no text.
    QSignalSpy plainDropped(m_plain, &QmlDropZone::textDropped);
    // The same words the asking zone took above, so the refusal comes from the zone and not from
    // the text.
    std::unique_ptr<QMimeData> any(text(QStringLiteral("take me")));
    EXPECT_FALSE(dragAndDrop(m_plain, any.get()));
    EXPECT_EQ(plainDropped.count(), 0);
}

} // namespace
