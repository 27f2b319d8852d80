// Start of the program to the first frame of its splash screen, to its
// first idle tick, and to the first frame of the main window's scene, on
// the offscreen platform (Qt Quick's software renderer) with fresh per-user
// folders each run (the first start of a new user: folders, device
// configuration and settings are all created). The program runs on one core
// (taskset -c 0) where taskset exists. Prints each run and the medians in
// milliseconds. Targets: the splash drawn at most 300 ms after the start;
// the first idle tick under 2000 ms; the main scene's first frame at most
// 1000 ms after it.
//
//   StartupBench [runs]     (default 5)

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <vector>

namespace {

constexpr int kTimeoutMs = 60000;

/// Milliseconds from starting the program to two of its log lines; -1
/// where one never came.
struct Times
{
    qint64 splash = -1;
    qint64 idle = -1;
    qint64 frame = -1;
};

Times timeOneStart()
{
    QTemporaryDir root;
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

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
    QElapsedTimer clock;
    clock.start();
    if (taskset.isEmpty())
        program.start(QStringLiteral(VARNEL_PROGRAM), QStringList());
    else
        program.start(taskset, {QStringLiteral("-c"), QStringLiteral("0"), QStringLiteral(VARNEL_PROGRAM)});
    QByteArray output;
    Times times;
    while (clock.elapsed() < kTimeoutMs && program.state() != QProcess::NotRunning) {
        program.waitForReadyRead(100);
        output += program.readAll();
        if (times.splash < 0 && output.contains("Splash: first frame"))
            times.splash = clock.elapsed();
        if (times.idle < 0 && output.contains("Idle loop running"))
            times.idle = clock.elapsed();
        if (times.frame < 0 && output.contains("Main scene: first frame"))
            times.frame = clock.elapsed();
        if (times.splash >= 0 && times.idle >= 0 && times.frame >= 0)
            break;
    }
    program.terminate();
    if (!program.waitForFinished(kTimeoutMs))
        program.kill();
    return times;
}

qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<qint64> splashes;
    std::vector<qint64> idles;
    std::vector<qint64> frames;
    std::vector<qint64> frameAfterIdle;
    for (int i = 0; i < runs; ++i) {
        const Times t = timeOneStart();
        std::printf("run %d: splash drawn %lld ms, first idle tick %lld ms, first frame %lld ms\n", i + 1,
                    static_cast<long long>(t.splash), static_cast<long long>(t.idle), static_cast<long long>(t.frame));
        if (t.splash < 0 || t.idle < 0 || t.frame < 0)
            return 1;
        splashes.push_back(t.splash);
        idles.push_back(t.idle);
        frames.push_back(t.frame);
        // A frame drawn before the first tick counts as at once.
        frameAfterIdle.push_back(std::max<qint64>(0, t.frame - t.idle));
    }
    std::printf("start to the splash's first frame: median %lld ms, max %lld ms (target <= 300 ms)\n",
                static_cast<long long>(median(splashes)),
                static_cast<long long>(*std::max_element(splashes.begin(), splashes.end())));
    const auto [fastest, slowest] = std::minmax_element(idles.begin(), idles.end());
    std::printf("start to first idle tick: median %lld ms, min %lld ms, max %lld ms (target < 2000 ms)\n",
                static_cast<long long>(median(idles)), static_cast<long long>(*fastest),
                static_cast<long long>(*slowest));
    std::printf("start to the main scene's first frame: median %lld ms\n", static_cast<long long>(median(frames)));
    std::printf("first frame after the first idle tick: median %lld ms, max %lld ms (target <= 1000 ms, one core)\n",
                static_cast<long long>(median(frameAfterIdle)),
                static_cast<long long>(*std::max_element(frameAfterIdle.begin(), frameAfterIdle.end())));
    return 0;
}
