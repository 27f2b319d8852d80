// Offline time-stretch speed against the rubberband command-line tool: both
// stretch the same 60 s of stereo 48 kHz audio (sox's pink noise under a
// sine sweep, as a 16-bit WAV) by 1.25 into a WAV file, in one run. Prints
// each one's best time of three, how many times faster than real time that
// is ("xRealTime" of the input's 60 s) and ours / the tool's time (target:
// at most 1.2).
//
//     build/bin/TimeStretchBench [seconds]      (default 60)
//
// Both sides read and write their files; ours renders in the program's
// 1024-frame steps through the engine stand-in, the tool in its own
// offline mode.
#include "AudioPlayback/IzotopeOfflineTimeStretcher.h"

#include "qelFileFormats/qelFileFormats.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

constexpr double kRatio = 1.25;
constexpr int kRuns = 3;
constexpr double kTarget = 1.2;

bool runProgram(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed\n", qUtf8Printable(program));
        return false;
    }
    return true;
}

/// Best wall time of kRuns runs of `work`, in seconds; negative when a run failed.
double bestOf(const std::function<bool()>& work)
{
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!work())
            return -1;
        best = std::min(best, timer.nsecsElapsed() / 1e9);
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
    const QString sox = QStandardPaths::findExecutable("sox");
    const QString tool = QStandardPaths::findExecutable("rubberband");
    if (sox.isEmpty() || tool.isEmpty()) {
        std::fprintf(stderr, "sox and rubberband must be installed (scripts/dev.sh installs them)\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString input = dir.filePath("input.wav");
    if (!runProgram(sox, {"-n", "-r", "48000", "-c", "2", "-b", "16", input, "synth", QString::number(seconds),
                          "pinknoise", "sine", "100-4000", "gain", "-6"}))
        return 1;

    qelFileFormats formats;
    const QString ours = dir.filePath("ours.wav");
    const double oursTime = bestOf([&] { return renderStretchedFile(formats, input, ours, kRatio, {}); });
    const QString theirs = dir.filePath("tool.wav");
    const double toolTime = bestOf([&] {
        return runProgram(tool, {"-q", "-t", QString::number(kRatio), input, theirs});
    });
    if (oursTime < 0 || toolTime < 0)
        return 1;

    std::printf("input: %d s of stereo 48 kHz, ratio %.2f, best of %d\n", seconds, kRatio, kRuns);
    std::printf("ours:            %8.3f s  %6.1f xRealTime\n", oursTime, seconds / oursTime);
    std::printf("rubberband tool: %8.3f s  %6.1f xRealTime\n", toolTime, seconds / toolTime);
    const double ratio = oursTime / toolTime;
    std::printf("ours / tool:     %8.2f  (target <= %.1f: %s)\n", ratio, kTarget, ratio <= kTarget ? "met" : "MISSED");
    return 0;
}
