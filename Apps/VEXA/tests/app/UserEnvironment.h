#pragma once
// One user of the program started as its own process: the folders it reads
// and writes, its settings file and its instance key, none of them the
// machine's.

#include "TestSupport/TempDir.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QUuid>

namespace apptest {

/// One user's environment: folders, settings and the instance key.
class UserEnvironment
{
public:
    UserEnvironment() : m_key(QStringLiteral("VarnelTest-") + QUuid::createUuid().toString(QUuid::Id128))
    {
        for (const char* folder : {"home", "data", "config", "cache", "runtime", "tmp"})
            QDir().mkpath(m_dir.filePath(folder));
        QFile::setPermissions(m_dir.filePath("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                             QFileDevice::ExeOwner);
    }

    /// The environment the program starts with, on the window system
    /// `platform`.
    QProcessEnvironment environment(const QString& platform = QStringLiteral("offscreen")) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", platform);
        env.insert("HOME", m_dir.filePath("home"));
        env.insert("XDG_DATA_HOME", dataHome());
        env.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        env.insert("XDG_CACHE_HOME", m_dir.filePath("cache"));
        env.insert("XDG_RUNTIME_DIR", m_dir.filePath("runtime"));
        env.insert("TMPDIR", m_dir.filePath("tmp"));
        env.insert("VARNEL_INSTANCE_KEY", m_key);
        env.insert("QT_LOGGING_RULES", "default.debug=true");
        return env;
    }

    QString dataHome() const { return m_dataHome.isEmpty() ? m_dir.filePath("data") : m_dataHome; }
    void setDataHome(const QString& folder) { m_dataHome = folder; }
    QString userDataFolder() const { return dataHome() + "/Qel Sound Labs/Varnel"; }
    /// The program's QSettings file.
    QString settingsFile() const { return m_dir.filePath("config") + "/Qel Sound Labs/Varnel.conf"; }
    QString lockFile() const { return m_dir.filePath("runtime") + "/" + m_key + ".lock"; }
    const varnel::test::TempDir& dir() const { return m_dir; }

private:
    varnel::test::TempDir m_dir;
    QString m_key;
    QString m_dataHome;
};

} // namespace apptest
