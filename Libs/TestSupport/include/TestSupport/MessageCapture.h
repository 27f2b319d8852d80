#pragma once
// Qt's log output, collected for a scope.
//
// While a capture lives it is Qt's message handler: every qDebug, qInfo,
// qWarning and qCritical from any thread lands in its list instead of on the
// console, and its end puts back the handler it replaced. Captures nest: the
// innermost one collects, and an outer one collects again once the inner one
// ends.
//
//     varnel::test::MessageCapture log;
//     doSomethingThatWarns();
//     EXPECT_TRUE(log.saw("dropped"));
//
// One lock guards both which capture is current and every capture's list,
// so a message from a worker never meets a capture being torn down. It is a
// std::mutex because the thread sanitizer does not see through QMutex.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>
#include <utility>
#include <vector>

namespace varnel::test {

class MessageCapture
{
public:
    MessageCapture()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        m_outer = s_current;
        s_current = this;
        m_previous = qInstallMessageHandler(&MessageCapture::handle);
    }
    ~MessageCapture()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        qInstallMessageHandler(m_previous);
        s_current = m_outer;
    }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    /// Every message so far, in order of arrival.
    QStringList messages() const { return collect([](QtMsgType) { return true; }); }
    /// The messages of one kind.
    QStringList messages(QtMsgType type) const { return collect([type](QtMsgType t) { return t == type; }); }
    QStringList warnings() const { return messages(QtWarningMsg); }

    /// The messages that contain every one of `parts`.
    QStringList matching(const QStringList& parts) const
    {
        QStringList result;
        for (const QString& message : messages()) {
            bool all = true;
            for (const QString& part : parts)
                all = all && message.contains(part);
            if (all)
                result.append(message);
        }
        return result;
    }

    /// Whether any message contains `part`.
    bool saw(const QString& part) const { return !matching(QStringList{part}).isEmpty(); }

    void clear()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        m_messages.clear();
    }

private:
    template <class Keep>
    QStringList collect(Keep keep) const
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        QStringList result;
        for (const auto& [type, text] : m_messages)
            if (keep(type))
                result.append(text);
        return result;
    }

    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_current)
            s_current->m_messages.emplace_back(type, text);
    }

    static inline std::mutex s_mutex;
    static inline MessageCapture* s_current = nullptr;

    MessageCapture* m_outer = nullptr;
    QtMessageHandler m_previous = nullptr;
    std::vector<std::pair<QtMsgType, QString>> m_messages;
};

} // namespace varnel::test
