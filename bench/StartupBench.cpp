// Start of the program to the first frame of its splash screen, to its
// first idle tick, and to the first frame of the main window's scene, on
// the offscreen platform (Qt Quick's software renderer) with fresh per-user
// folders each run (the first start of a new user: folders, device
// configuration and settings are all created). The program runs on the
// cores this benchmark was given (it inherits the caller's affinity, which
// the first line prints): "taskset -c 2 bin/StartupBench" times a start on
// one core. Prints each run and the medians in milliseconds. Targets, each
// counted from the start of the process: the splash drawn within 300 ms;
// the first idle tick under 1000 ms; the main scene's first frame within
// 1000 ms (what the user waits for; it is drawn before the first idle tick,
// so a figure counted from that tick said nothing).
//
//   StartupBench [runs]     (default 5)

#include "FreshUser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <sched.h>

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
    const QProcessEnvironment env = benchuser::freshUser(root);

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    program.start(QStringLiteral(VARNEL_PROGRAM), QStringList());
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

/// The cores this process may run on, as taskset lists them ("0-3,6"),
/// and how many they are.
std::string allowedCores(int* count)
{
    cpu_set_t allowed;
    *count = 0;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return "?";
    *count = CPU_COUNT(&allowed);
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &allowed))
            ++last;
        list += (list.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return list;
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
    int cores = 0;
    const std::string allowed = allowedCores(&cores);
    std::printf("the program runs on cores %s (%d of them), as this benchmark was started\n", allowed.c_str(), cores);
    std::vector<qint64> splashes;
    std::vector<qint64> idles;
    std::vector<qint64> frames;
    for (int i = 0; i < runs; ++i) {
        const Times t = timeOneStart();
        std::printf("run %d: splash drawn %lld ms, first idle tick %lld ms, first frame %lld ms\n", i + 1,
                    static_cast<long long>(t.splash), static_cast<long long>(t.idle), static_cast<long long>(t.frame));
        if (t.splash < 0 || t.idle < 0 || t.frame < 0)
            return 1;
        splashes.push_back(t.splash);
        idles.push_back(t.idle);
        frames.push_back(t.frame);
    }
    std::printf("start to the splash's first frame: median %lld ms, max %lld ms (target <= 300 ms)\n",
                static_cast<long long>(median(splashes)),
                static_cast<long long>(*std::max_element(splashes.begin(), splashes.end())));
    const auto [fastest, slowest] = std::minmax_element(idles.begin(), idles.end());
    std::printf("start to first idle tick: median %lld ms, min %lld ms, max %lld ms (target < 1000 ms)\n",
                static_cast<long long>(median(idles)), static_cast<long long>(*fastest),
                static_cast<long long>(*slowest));
    std::printf("start to the main scene's first frame: median %lld ms, max %lld ms (target <= 1000 ms)\n",
                static_cast<long long>(median(frames)),
                static_cast<long long>(*std::max_element(frames.begin(), frames.end())));
    return 0;
}
