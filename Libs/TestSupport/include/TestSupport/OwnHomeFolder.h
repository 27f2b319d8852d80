#pragma once
// A home folder of the test's own for the scope of this object: the program
// keeps the media cache of untitled sessions below the home folder, a client
// that goes empties that cache, and other test programs run beside this one.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace varnel::test {

class OwnHomeFolder
{
public:
    explicit OwnHomeFolder(const QString& folder) : m_previous(qgetenv("HOME"))
    {
        qputenv("HOME", folder.toUtf8());
    }
    ~OwnHomeFolder() { qputenv("HOME", m_previous); }
    OwnHomeFolder(const OwnHomeFolder&) = delete;
    OwnHomeFolder& operator=(const OwnHomeFolder&) = delete;

private:
    QByteArray m_previous;
};

} // namespace varnel::test
