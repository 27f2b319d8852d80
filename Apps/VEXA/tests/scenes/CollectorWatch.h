#pragma once
// The script engine's collector, run when a test says and watched: collect()
// runs a full collection of the engine, then the deletions it asked for, as
// the event loop would run them. A scene item the collector meant to delete
// is named by tookNothing() and kept alive (its deferred deletion is caught
// by an application event filter), so a test whose box was taken fails
// with that message instead of going on with a deleted box. Scene items are never
// deleted later by the program itself: a deferred deletion of one can only
// be the collector's.
//
// GUI thread only.

#include "gui/scenes/AbstractSceneModelItem.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QStringList>

namespace scenetest {

class CollectorWatch : public QObject
{
public:
    explicit CollectorWatch(QQmlEngine* engine) : m_engine(engine)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~CollectorWatch() override { QCoreApplication::instance()->removeEventFilter(this); }
    CollectorWatch(const CollectorWatch&) = delete;
    CollectorWatch& operator=(const CollectorWatch&) = delete;

    /// A full collection, then the deletions it asked for.
    void collect()
    {
        if (m_engine)
            m_engine->collectGarbage();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    /// Fails naming the classes of the scene items the collector meant to
    /// delete so far.
    ::testing::AssertionResult tookNothing() const
    {
        if (m_taken.isEmpty())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the script's collector took what the scene model holds: "
                                             << m_taken.join(", ").toStdString();
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        if (event->type() != QEvent::DeferredDelete || !qobject_cast<AbstractSceneModelItem*>(receiver))
            return false;
        m_taken << QString::fromLatin1(receiver->metaObject()->className());
        return true;
    }

private:
    QPointer<QQmlEngine> m_engine;
    QStringList m_taken;
};

} // namespace scenetest
