// A song from elsewhere naming what no instrument should read, opened by the
// program on the offscreen platform with fresh per-user folders: the
// demo song as it is, and with the piano's icon a FIFO, /dev/zero, a
// 20000 x 20000 PNG (a small file) or a 2048 x 2048 progressive JPEG of
// 200,000 scans (3.7 MB), or with the synthesiser's content a sparse 2 GiB
// container whose directory claims the whole file. For each: milliseconds
// from the start to "Session opened" (the window answers nothing while a
// song opens), from a termination signal a second later to the end, the
// program's peak resident memory (VmHWM) and the processor time it took
// (all its threads) before the signal. No target beyond this: a song naming
// any of them costs what the plain song costs.
//
//   HostileSongBench [runs [case]]     (runs: default 3; case: the cases
//                                       whose name holds it)

#include "FreshUser.h"

#include "../Apps/VEXA/tests/icons/CostlyPictures.h"

#include "TestSupport/SignalProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kTimeoutMs = 120000;

/// A text state as the program writes it.
QByteArray textState(const QByteArray& value)
{
    const QByteArray bytes = value + '\0';
    return "size=\"" + QByteArray::number(bytes.size()) + "\"><![CDATA[" + bytes.toBase64() + "]]>";
}

struct Case
{
    const char* name;
    /// Makes what the song names at `path` and answers the song.
    std::function<QByteArray(const QByteArray& demo, const QString& path)> song;
};

/// The demo with the piano's empty icon set to `path`.
QByteArray withIcon(QByteArray demo, const QString& path)
{
    const int piano = demo.indexOf("<node name=\"{fa9597f9-ba58-4f76-977e-65d137271cad}\"");
    const QByteArray empty = "name=\"Icon\" type=\"7\" " + textState(QByteArray());
    const int at = demo.indexOf(empty, piano);
    return piano < 0 || at < 0 ? QByteArray()
                               : demo.replace(at, empty.size(), "name=\"Icon\" type=\"7\" " + textState(path.toUtf8()));
}

const Case kCases[] = {
    {"the demo song", [](const QByteArray& demo, const QString&) { return demo; }},
    {"icon a FIFO",
     [](const QByteArray& demo, const QString& path) {
         ::mkfifo(QFile::encodeName(path).constData(), 0600);
         return withIcon(demo, path);
     }},
    {"icon /dev/zero", [](const QByteArray& demo, const QString&) { return withIcon(demo, "/dev/zero"); }},
    {"icon a 20000 x 20000 PNG",
     [](const QByteArray& demo, const QString& path) {
         icontest::writeHugePng(path, 20000);
         return withIcon(demo, path);
     }},
    {"icon a JPEG of 200,000 scans",
     [](const QByteArray& demo, const QString& path) {
         QFile file(path);
         if (!file.open(QIODevice::WriteOnly) || file.write(icontest::progressiveJpeg(2048, 200000)) < 0)
             return QByteArray();
         return withIcon(demo, path);
     }},
    {"content a 2 GiB container",
     [](const QByteArray& demo, const QString& path) {
         const qint64 size = 0x7FFFFFFF;
         QByteArray end(22, '\0');
         const uint32_t words[] = {0x06054b50, 0, 0x00010001, uint32_t(size - 22), 0};
         std::memcpy(end.data(), words, 20);
         QFile file(path);
         if (!file.open(QIODevice::WriteOnly) || !file.resize(size) || !file.seek(size - 22) || file.write(end) != 22)
             return QByteArray();
         QByteArray song = demo;
         return song.replace(textState("vfs:/Plexa/Factory/"), textState(path.toUtf8()));
     }},
};

struct Figures
{
    qint64 opened = -1;
    qint64 end = -1;
    long peakKb = -1;
    qint64 cpuMs = -1;
    /// The program's refusal of what the song named, if it said one.
    QByteArray refusal;
};

long peakResidentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

/// The processor time `pid` took so far, user and system, all threads.
qint64 cpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // After the name in parentheses: state is field 3, utime 14, stime 15.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toLongLong() + fields[12].toLongLong()) * 1000 / sysconf(_SC_CLK_TCK);
}

Figures runOnce(const Case& c, const QByteArray& demo)
{
    QTemporaryDir root;
    const QProcessEnvironment env = benchuser::freshUser(root);
    const QByteArray song = c.song(demo, root.filePath("tmp/Named"));
    const QString songFile = root.filePath("tmp/Song.vns");
    QFile out(songFile);
    if (song.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(song) != song.size())
        return Figures();
    out.close();
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    program.start(QStringLiteral(VARNEL_PROGRAM), {songFile});
    QByteArray output;
    Figures figures;
    while (clock.elapsed() < kTimeoutMs && program.state() != QProcess::NotRunning
           && (figures.opened < 0 || clock.elapsed() < figures.opened + 1000)) {
        program.waitForReadyRead(20);
        output += program.readAll();
        if (figures.opened < 0 && output.contains("Session opened"))
            figures.opened = clock.elapsed();
    }
    figures.peakKb = peakResidentKb(program.processId());
    figures.cpuMs = cpuMs(program.processId());
    for (const QByteArray& line : output.split('\n'))
        if (line.contains("is not shown:") || line.contains("is not read ("))
            figures.refusal = line.trimmed();
    const qint64 signalled = clock.elapsed();
    varnel::test::signalProcess(program.processId(), SIGTERM);
    if (program.waitForFinished(kTimeoutMs))
        figures.end = clock.elapsed() - signalled;
    else
        program.kill();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    QFile demoFile(QStringLiteral(VARNEL_DEMO_SESSION));
    if (!demoFile.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray demo = demoFile.readAll();
    const char* only = argc > 2 ? argv[2] : "";
    for (const Case& c : kCases) {
        if (!std::strstr(c.name, only))
            continue;
        for (int i = 0; i < runs; ++i) {
            const Figures f = runOnce(c, demo);
            std::printf("%-28s run %d: session opened %lld ms, end %lld ms after the signal, peak %ld MB, "
                        "processor %lld ms\n",
                        c.name, i + 1, static_cast<long long>(f.opened), static_cast<long long>(f.end),
                        f.peakKb / 1024, static_cast<long long>(f.cpuMs));
            if (!f.refusal.isEmpty())
                std::printf("    said: %s\n", f.refusal.constData());
        }
    }
    return 0;
}
