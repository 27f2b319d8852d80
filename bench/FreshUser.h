#pragma once
// The environment of a user who starts the program for the first time: every
// per-user folder a fresh one in `root` (made here), the offscreen platform,
// no QML disk cache, an instance key of its own. For the benchmarks that
// start the built program.

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUuid>

namespace benchuser {

inline QProcessEnvironment freshUser(const QTemporaryDir& root)
{
    for (const char* folder : {"home", "data", "config", "cache", "runtime", "tmp"})
        QDir().mkpath(root.filePath(folder));
    QFile::setPermissions(root.filePath("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QML_DISABLE_DISK_CACHE", "1");
    env.insert("HOME", root.filePath("home"));
    env.insert("XDG_DATA_HOME", root.filePath("data"));
    env.insert("XDG_CONFIG_HOME", root.filePath("config"));
    env.insert("XDG_CACHE_HOME", root.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", root.filePath("runtime"));
    env.insert("TMPDIR", root.filePath("tmp"));
    env.insert("VARNEL_INSTANCE_KEY", "VarnelBench-" + QUuid::createUuid().toString(QUuid::Id128));
    return env;
}

} // namespace benchuser
