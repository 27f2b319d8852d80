#pragma once
// A context object for personalities under test: QML handlers call heard()
// and the probe keeps what they said and the thread they ran on.

#include <QObject>
#include <QString>
#include <QThread>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tactilinkTest {

class ThreadProbe : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE void heard(const QString& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({what.toStdString(), QThread::currentThread()});
    }
    std::vector<std::pair<std::string, QThread*>> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, QThread*>> m_events;
};

} // namespace tactilinkTest
