#pragma once
// Helpers shared by the content file system tests.

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure output for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QByteArray& b, std::ostream* os)
{
    *os << '"' << b.toStdString() << '"';
}

namespace vfstest {

/// Records Qt log messages (any thread) while it exists.
class MessageCapture
{
public:
    MessageCapture() : m_previous(qInstallMessageHandler(&MessageCapture::handler))
    {
        current() = this;
    }
    ~MessageCapture()
    {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }

    QStringList messages() const
    {
        QMutexLocker lock(&m_mutex);
        return m_messages;
    }
    /// The messages that contain every one of parts.
    QStringList matching(const QStringList& parts) const
    {
        QStringList result;
        for (const QString& m : messages()) {
            bool all = true;
            for (const QString& p : parts)
                all = all && m.contains(p);
            if (all)
                result.append(m);
        }
        return result;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_messages.clear();
    }

private:
    static MessageCapture*& current()
    {
        static MessageCapture* c = nullptr;
        return c;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (MessageCapture* c = current()) {
            QMutexLocker lock(&c->m_mutex);
            c->m_messages.append(message);
        }
    }

    QtMessageHandler m_previous;
    mutable QMutex m_mutex;
    QStringList m_messages;
};

} // namespace vfstest
