// Start of the program to its first idle tick, on the offscreen platform with
// fresh per-user folders each run (the first start of a new user: folders,
// device configuration and settings are all created). Prints each run and
// the median in milliseconds. Target: under 2000 ms.
//
//   StartupBench [runs]     (default 5)

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <vector>

namespace {

constexpr int kTimeoutMs = 60000;

/// Milliseconds from starting the program to its "Idle loop running" line;
/// -1 when it never came.
qint64 timeOneStart()
{
    QTemporaryDir root;
    for (const char* folder : {"home", "data", "config", "cache", "runtime", "tmp"})
        QDir().mkpath(root.filePath(folder));
    QFile::setPermissions(root.filePath("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", root.filePath("home"));
    env.insert("XDG_DATA_HOME", root.filePath("data"));
    env.insert("XDG_CONFIG_HOME", root.filePath("config"));
    env.insert("XDG_CACHE_HOME", root.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", root.filePath("runtime"));
    env.insert("TMPDIR", root.filePath("tmp"));
    env.insert("VARNEL_INSTANCE_KEY", "VarnelBench-" + QUuid::createUuid().toString(QUuid::Id128));

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    program.start(QStringLiteral(VARNEL_PROGRAM), QStringList());
    QByteArray output;
    qint64 elapsed = -1;
    while (clock.elapsed() < kTimeoutMs && program.state() != QProcess::NotRunning) {
        program.waitForReadyRead(100);
        output += program.readAll();
        if (output.contains("Idle loop running")) {
            elapsed = clock.elapsed();
            break;
        }
    }
    program.terminate();
    if (!program.waitForFinished(kTimeoutMs))
        program.kill();
    return elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<qint64> times;
    for (int i = 0; i < runs; ++i) {
        const qint64 ms = timeOneStart();
        std::printf("run %d: %lld ms\n", i + 1, static_cast<long long>(ms));
        if (ms < 0)
            return 1;
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    std::printf("start to first idle tick: median %lld ms, min %lld ms, max %lld ms (target < 2000 ms)\n",
                static_cast<long long>(times[times.size() / 2]), static_cast<long long>(times.front()),
                static_cast<long long>(times.back()));
    return 0;
}
