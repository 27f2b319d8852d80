// The built program started as a child process on the offscreen platform,
// with every per-user folder in a temporary one: start, idle and quit, and
// what the first start logs; a quit signal at every moment of start-up; an
// idle run leaving the fake sound card's file as it was; a second start
// handing its session over, or told why not; a song named in no text or
// with a line break, from the command line and from a second start; the
// failures of start-up; songs that name what the program must not wait on or
// decode; a quit signal while a large song opens, and before the song named
// on the command line opens; songs whose clips' parents loop, from the
// command line and handed over. On a real X server: Ctrl+Q of a large song
// and other starts while the program ends.

#include "SongStates.h"
#include "UserEnvironment.h"
#include "SingleInstance.h"

#include "Files/WritableLocations.h"
#include "qelBase/NewFile.h"

#include "../icons/CostlyPictures.h"
#include "../icons/PeakMemory.h"

#include "TestSupport/FifoRescue.h"
#include "TestSupport/SignalProcess.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLockFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSysInfo>
#include <QTcpServer>
#include <QThread>
#include <QUrl>
#include <QUdpSocket>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace programtest {

using apptest::nodeEnd;
using apptest::UserEnvironment;

/// Generous: a cold machine with sanitizers starts slowly. Tests wait on a
/// log line or on the exit, never for a fixed time.
constexpr int kTimeoutMs = 60000;
/// How long a program that was told to end (a signal, a hand-over, a
/// refusal) may take to end: far beyond any end on a machine with every
/// core busy, and short enough that a program that never ends fails its
/// test by name, well within ctest's limit for the whole program, rather
/// than time the whole program out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kEndMs = 60000;
#else
constexpr int kEndMs = 20000;
#endif

/// The program, with its output (both channels) collected.
class Program
{
public:
    explicit Program(const UserEnvironment& user)
    {
        m_process.setProcessEnvironment(user.environment());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kTimeoutMs);
        }
    }

    /// Starts the program in `folder` (the test's own working folder when
    /// empty).
    bool start(const QStringList& arguments, const QString& folder = QString())
    {
        m_process.setWorkingDirectory(folder);
        m_process.start(QStringLiteral(VARNEL_PROGRAM), arguments);
        return m_process.waitForStarted(kTimeoutMs);
    }
    /// Starts the program with one argument given as its bytes, which
    /// QProcess passes only as text of the locale's encoding: a shell's
    /// printf makes them of octal escapes and hands them on.
    bool startWithBytes(const QByteArray& argument, const QString& folder = QString())
    {
        QByteArray escaped;
        for (const char byte : argument)
            escaped += '\\' + QByteArray::number(uchar(byte), 8).rightJustified(3, '0');
        m_process.setWorkingDirectory(folder);
        m_process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$(printf \"$1\")\""),
                                                    QStringLiteral(VARNEL_PROGRAM), QString::fromLatin1(escaped)});
        return m_process.waitForStarted(kTimeoutMs);
    }
    /// Waits until the output holds `text`; false on the time-out, when the
    /// program ended without it, once the output holds `instead` (when
    /// not empty) or once `giveUp` (when given, asked every 50 ms) is true.
    bool waitForOutput(const QByteArray& text, const QByteArray& instead = QByteArray(),
                       const std::function<bool()>& giveUp = nullptr)
    {
        QDeadlineTimer deadline(kTimeoutMs);
        for (;;) {
            m_output += m_process.readAll();
            if (m_output.contains(text))
                return true;
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning ||
                (!instead.isEmpty() && m_output.contains(instead)) || (giveUp && giveUp()))
                return false;
            const qint64 left = qMax<qint64>(1, deadline.remainingTime());
            m_process.waitForReadyRead(int(giveUp ? qMin<qint64>(50, left) : left));
        }
    }
    /// The running program's resident memory at its peak, in bytes; -1
    /// once it has ended.
    qint64 peakMemory() const
    {
        return icontest::peakResidentBytes(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
    }
    /// Waits kEndMs at most for the end; the exit code, or -1 for a crash
    /// or a time-out. A program still running then is killed (and its
    /// output says so).
    int waitForExit()
    {
        const bool ended = m_process.waitForFinished(kEndMs);
        m_output += m_process.readAll();
        if (!ended) {
            m_output += QByteArray("\n[the test: no end within ") + QByteArray::number(kEndMs) + " ms; killed]\n";
            m_process.kill();
            m_process.waitForFinished(kTimeoutMs);
            return -1;
        }
        if (m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }
    void terminate() { m_process.terminate(); }
    /// Before the start: the program shows its windows on the X server the
    /// test runs on, rather than offscreen.
    void showOnTheXServer()
    {
        QProcessEnvironment env = m_process.processEnvironment();
        env.insert("QT_QPA_PLATFORM", QStringLiteral("xcb"));
        m_process.setProcessEnvironment(env);
    }
    qint64 processId() const { return m_process.processId(); }
    /// Before the start: every JPEG decode the program starts is held for
    /// good (icons/HeldJpegDecode.cpp), and says so.
    void holdJpegDecodes()
    {
        QProcessEnvironment env = m_process.processEnvironment();
        env.insert("LD_PRELOAD", QStringLiteral(VARNEL_HELD_JPEG_DECODE));
        // Under the address sanitizer its runtime then no longer comes
        // first among the libraries, which it checks.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        m_process.setProcessEnvironment(env);
    }
    /// Sends the signal `number` to the running program; false once it has
    /// ended (varnel::test::signalProcess).
    bool signal(int number) const { return varnel::test::signalProcess(m_process.processId(), number); }
    /// Waits until the running program has a handler for `number` (the
    /// catch mask of /proc/<pid>/status); false on the time-out or once it
    /// has ended. Looks as often as it can: the test then signals the
    /// program at the first moment it can take a signal.
    bool waitForCatching(int number)
    {
        QDeadlineTimer deadline(kTimeoutMs);
        const QString status = QStringLiteral("/proc/%1/status").arg(m_process.processId());
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            QFile file(status);
            if (file.open(QIODevice::ReadOnly)) {
                for (const QByteArray& line : file.readAll().split('\n'))
                    if (line.startsWith("SigCgt:") && (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (number - 1)) & 1)
                        return true;
            }
            QThread::usleep(200);
        }
        return false;
    }
    /// True while the running program has the file mapped (a loaded library).
    bool hasMapped(const QString& fileName) const
    {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(m_process.processId()));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(fileName.toUtf8());
    }
    const QByteArray& output() const { return m_output; }
    QString describe() const { return QString::fromUtf8(m_output); }

private:
    QProcess m_process;
    QByteArray m_output;
};

/// The demo song's bytes; empty when it cannot be read.
QByteArray demoSong()
{
    QFile demo(QStringLiteral(VARNEL_DEMO_SESSION));
    return demo.open(QIODevice::ReadOnly) ? demo.readAll() : QByteArray();
}

#define EXPECT_OUTPUT(program, text) \
    EXPECT_TRUE((program).waitForOutput(text))                                                                  \
        << "missing \"" << QByteArray(text).toStdString() << "\" in:\n" << (program).describe().toStdString()

TEST(Program, StartsIdlesAndQuitsOnATerminationSignal)
{
    UserEnvironment user;
    // The content key is a setting; an unusable one is refused without
    // being shown.
    user.dir().writeFile("config/Qel Sound Labs/Varnel.conf", "[Content]\nKey=notAKeySecret\n");

    QUdpSocket listener;
    ASSERT_TRUE(listener.bind(QHostAddress(QHostAddress::LocalHost), 0));
    Program program(user);
    ASSERT_TRUE(program.start({"-d", QStringLiteral("127.0.0.1:%1").arg(listener.localPort()), "-showDevTab",
                               "first.vns"},
                              user.dir().path()));
    EXPECT_OUTPUT(program, "Idle loop running");
    // The session named on the command line is opened last, found from the
    // folder the program started in (it does not exist: the user is told).
    const QByteArray first = user.dir().filePath("first.vns").toUtf8();
    EXPECT_OUTPUT(program, "Opening the session named on the command line. FileName: " + first);
    EXPECT_OUTPUT(program, "Couldn't find file: " + first);
    // The plug-ins the build put beside the program are loaded.
    for (const char* plugin : {"/plugins/Zadarudovo.plugin", "/plugins/Mockvoice.plugin", "/plugins/Plexa.plugin"})
        EXPECT_TRUE(program.hasMapped(plugin)) << plugin;
    program.terminate();
    EXPECT_EQ(program.waitForExit(), 0) << program.describe().toStdString();

    const QByteArray& out = program.output();
    EXPECT_TRUE(out.contains("Application quit properly")) << program.describe().toStdString();
    // Nobody else handed it over.
    EXPECT_FALSE(out.contains("from another instance")) << program.describe().toStdString();
    EXPECT_TRUE(out.contains("is not 38 ASCII characters")) << program.describe().toStdString();
    EXPECT_FALSE(out.contains("notAKeySecret"));
    // The main window loaded the content's main scene without a complaint
    // from the QML engine, and drew it.
    EXPECT_TRUE(out.contains("The GUI source is: file:///vfs:/UI/AppSkin/Main.qml")) << program.describe().toStdString();
    EXPECT_TRUE(out.contains("Main scene: first frame")) << program.describe().toStdString();
    EXPECT_FALSE(out.contains(".qml:")) << program.describe().toStdString();
    EXPECT_FALSE(out.contains("The user interface failed to load")) << program.describe().toStdString();
    // The default piano's file, content and patch were all found.
    EXPECT_FALSE(out.contains("Couldn't load instrument file")) << program.describe().toStdString();
    EXPECT_FALSE(out.contains("Plexa:")) << program.describe().toStdString();
    // The splash steps, in their order.
    int at = 0;
    for (const char* step : {"Creating Host", "Initializing the File System", "Initializing Client",
                             "Initializing Plugins", "Initializing Content", "Initializing Control Layer",
                             "Initializing Host", "Initializing GUI", "Updating Observers", "Complete",
                             "Idle loop running", "Application quit properly"}) {
        const int next = out.indexOf(step, at);
        EXPECT_GT(next, at) << step << " out of order in:\n" << program.describe().toStdString();
        at = qMax(at, next);
    }
    // The host saved its configuration on the way out.
    EXPECT_TRUE(QFile::exists(user.userDataFolder() + "/DeviceConfiguration.xml"));
    EXPECT_TRUE(QFileInfo(user.userDataFolder() + "/State").isDir());

    // The log went to the listener as well, first line to last.
    QByteArray datagrams;
    while (listener.hasPendingDatagrams() || listener.waitForReadyRead(100)) {
        QByteArray datagram(int(listener.pendingDatagramSize()), '\0');
        listener.readDatagram(datagram.data(), datagram.size());
        datagrams += datagram + '\n';
        if (datagram.endsWith("Application quit properly"))
            break;
    }
    EXPECT_TRUE(datagrams.contains("|Starting Application")) << datagrams.toStdString();
    EXPECT_TRUE(datagrams.contains("|Application quit properly")) << datagrams.toStdString();
}

// A quit signal at any moment of start-up: the program ends as it ends on
// one at rest (its event loop's end, the shut-down order), with the clean
// quit's status, whether its loop ran yet or not. One test a moment: each
// fails by its name, and the moments spread over the program's shards.
struct StartUpMoment
{
    const char* name;
    /// The log line after which the signal goes; none: as soon as the
    /// program has a handler for it.
    const char* after;
    int signal;
};

void PrintTo(const StartUpMoment& moment, std::ostream* out)
{
    *out << moment.name;
}

class ASignalDuringStartUp : public ::testing::TestWithParam<StartUpMoment>
{
};

TEST_P(ASignalDuringStartUp, EndsItCleanly)
{
    const StartUpMoment& moment = GetParam();
    UserEnvironment user;
    Program program(user);
    ASSERT_TRUE(program.start({}));
    if (moment.after)
        ASSERT_TRUE(program.waitForOutput(moment.after)) << program.describe().toStdString();
    else
        ASSERT_TRUE(program.waitForCatching(moment.signal)) << program.describe().toStdString();
    ASSERT_TRUE(program.signal(moment.signal));
    ASSERT_EQ(program.waitForExit(), 0) << program.describe().toStdString();
    EXPECT_TRUE(program.output().contains("Quitting on a signal")) << program.describe().toStdString();
    EXPECT_TRUE(program.output().contains("Application quit properly")) << program.describe().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Program, ASignalDuringStartUp,
                         ::testing::Values(StartUpMoment{"AsSoonAsItTakesSignals", nullptr, SIGTERM},
                                           StartUpMoment{"WhileTheHostIsMade", "Creating Host", SIGINT},
                                           StartUpMoment{"WhileTheWindowBuilds", "Initializing GUI", SIGTERM},
                                           StartUpMoment{"AsTheStartCompletes", "Complete", SIGINT},
                                           StartUpMoment{"OnceTheWindowShows", "Main scene: first frame", SIGTERM},
                                           StartUpMoment{"AtRest", "Idle loop running", SIGINT}),
                         [](const ::testing::TestParamInfo<StartUpMoment>& info) { return info.param.name; });

/// The lines of a log written with kTypedLog's pattern whose type is a
/// warning or worse.
std::vector<std::string> warningsIn(const QByteArray& log)
{
    std::vector<std::string> found;
    for (const QByteArray& line : log.split('\n')) {
        if (line.startsWith("warning|") || line.startsWith("critical|") || line.startsWith("fatal|"))
            found.push_back(line.toStdString());
    }
    return found;
}
/// A message pattern that puts each message's type first.
constexpr char kTypedLog[] = "%{type}|%{category}|%{message}";

TEST(Program, TheFirstStartWarnsOfNothingAndAnIdleRunLeavesTheFakeSoundCardsFileAsItWas)
{
    UserEnvironment user;
    const QString wav = user.dir().filePath("played.wav");
    // What an earlier run played into the file.
    const QByteArray earlier("an earlier recording");
    {
        QFile file(wav);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(earlier) == earlier.size());
        QSettings settings(user.settingsFile(), QSettings::IniFormat);
        settings.setValue("FakeAudioFiles", QStringList{wav});
    }
    qputenv("QT_MESSAGE_PATTERN", kTypedLog);
    Program program(user);
    const bool started = program.start({});
    qunsetenv("QT_MESSAGE_PATTERN");
    ASSERT_TRUE(started);
    EXPECT_OUTPUT(program, "Idle loop running");
    program.terminate();
    ASSERT_EQ(program.waitForExit(), 0) << program.describe().toStdString();

    // Nothing a user could act on, nor a plug-in folder the build never makes.
    EXPECT_EQ(warningsIn(program.output()), std::vector<std::string>()) << program.describe().toStdString();
    EXPECT_FALSE(program.output().contains("Plug-in folder missing")) << program.describe().toStdString();
    // The sound card ran, but nothing played: its file keeps the earlier
    // recording (the float file itself is read back in the client's
    // headless run).
    EXPECT_TRUE(program.output().contains("FakeDevice")) << program.describe().toStdString();
    QFile file(wav);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), earlier);
}

TEST(Program, ASecondStartHandsItsSessionToTheRunningOne)
{
    UserEnvironment user;
    Program first(user);
    ASSERT_TRUE(first.start({}, user.dir().filePath("home")));
    EXPECT_OUTPUT(first, "Idle loop running");

    // Named relative to the second start's folder, which is not the first's.
    const QByteArray bytes = demoSong();
    ASSERT_FALSE(bytes.isEmpty());
    const QString song = user.dir().writeFile("tmp/songs/Lantern.vns", bytes);
    Program second(user);
    ASSERT_TRUE(second.start({"-m", "songs/Lantern.vns", "other.vns"}, user.dir().filePath("tmp")));
    EXPECT_EQ(second.waitForExit(), 0) << second.describe().toStdString();
    EXPECT_TRUE(second.output().contains("Passed " + song.toUtf8() + " to the running instance"))
        << second.describe().toStdString();
    EXPECT_OUTPUT(first, "Received a notification to load a Session from another instance. FileName: " + song.toUtf8());
    // Opened before the program ends: a quit signal stops an open.
    EXPECT_OUTPUT(first, "Session opened: " + song.toUtf8());
    EXPECT_FALSE(second.output().contains("Creating Host")) << second.describe().toStdString();

    // Without a session there is nothing to hand over: the user is told.
    Program third(user);
    ASSERT_TRUE(third.start({}));
    EXPECT_EQ(third.waitForExit(), 0) << third.describe().toStdString();
    EXPECT_TRUE(third.output().contains("Qel Sound Labs Varnel is already running.")) << third.describe().toStdString();

    first.terminate();
    EXPECT_EQ(first.waitForExit(), 0) << first.describe().toStdString();
    EXPECT_FALSE(first.output().contains("other.vns"));
    // The session was opened from where it lies, and is listed so.
    EXPECT_FALSE(first.output().contains("Couldn't find file")) << first.describe().toStdString();
    EXPECT_FALSE(first.output().contains("could not be read")) << first.describe().toStdString();
    EXPECT_EQ(QSettings(user.settingsFile(), QSettings::IniFormat).value("Recent0").toString(), song);
}

TEST(Program, TheCommandLineOpensAPackageByItsFolderOrItsFileAndOneAnEarlierVersionSaved)
{
    UserEnvironment user;
    const QByteArray bytes = demoSong();
    ASSERT_FALSE(bytes.isEmpty());
    const QString byFolder = user.dir().writeFile("tmp/songs/A.vnsp/A.vns", bytes);
    const QString byFile = user.dir().writeFile("tmp/songs/B.vnsp/B.vns", bytes);
    // As earlier versions saved it: the name without its ending.
    const QString older = user.dir().writeFile("tmp/songs/Old.vnsp/Old", bytes);
    const QString folder = user.dir().filePath("tmp");

    // The folder as a shell completes it, with its slash.
    Program first(user);
    ASSERT_TRUE(first.start({"songs/A.vnsp/"}, folder));
    EXPECT_OUTPUT(first, "Session opened: " + byFolder.toUtf8());
    // Later starts hand theirs over, each once the one before is open.
    const struct
    {
        const char* argument;
        QString file;
    } later[] = {{"songs/B.vnsp/B.vns", byFile}, {"songs/Old.vnsp/Old", older}};
    for (const auto& next : later) {
        Program second(user);
        ASSERT_TRUE(second.start({next.argument}, folder));
        EXPECT_EQ(second.waitForExit(), 0) << second.describe().toStdString();
        EXPECT_OUTPUT(first, "Session opened: " + next.file.toUtf8());
    }
    first.terminate();
    EXPECT_EQ(first.waitForExit(), 0) << first.describe().toStdString();
    for (const char* refusal : {"Couldn't find", "could not be read", "no session package", "more than one"})
        EXPECT_FALSE(first.output().contains(refusal)) << refusal << " in:\n" << first.describe().toStdString();
}

TEST(Program, ASongWithNumbersNoGridCanDrawHandedOverOpensWithoutWhatItCannotShow)
{
    UserEnvironment user;
    const QByteArray bytes = demoSong();
    ASSERT_FALSE(bytes.isEmpty());
    // The demo's MIDI clips, in the order it lists them.
    QByteArrayList ids;
    for (int at = bytes.indexOf("type=\"DSPClip\"", bytes.indexOf("type=\"MultiClip\"")); at >= 0;
         at = bytes.indexOf("type=\"DSPClip\"", at + 1)) {
        const int nameAt = bytes.lastIndexOf("<node name=\"", at) + 12;
        ids << bytes.mid(nameAt, bytes.indexOf('"', nameAt) - nameAt);
    }
    ASSERT_GE(ids.size(), 4);
    // Lengths and starts past their ranges, in the song's clips and in its
    // preview clip (which lives before the song is read), and rows no grid
    // can draw; in two songs, the preview clip's numbers one in each.
    const QString preview = apptest::clipNode("Preview");
    QByteArray first = apptest::withNumber(bytes, ids[0], "Length", std::nan(""));
    first = apptest::withNumber(first, ids[1], "Length", -1);
    first = apptest::withNumber(first, ids[2], "Length", 262145);
    first = apptest::withNumber(first, ids[3], "StartBeat", 300000);
    first = apptest::withNumber(first, preview, "StartBeat", 300000);
    first = apptest::withNumber(first, "Arranger", "DefaultClipHeight", 1e300);
    QByteArray second = apptest::withNumber(bytes, ids[3], "StartBeat", -300000);
    second = apptest::withNumber(second, preview, "Length", -1);
    ASSERT_FALSE(first.isEmpty() || second.isEmpty());
    const QString songs[] = {user.dir().writeFile("tmp/songs/Hostile.vns", first),
                             user.dir().writeFile("tmp/songs/Again.vns", second),
                             user.dir().writeFile("tmp/songs/Good.vns", bytes)};

    Program running(user);
    ASSERT_TRUE(running.start({}, user.dir().filePath("home")));
    EXPECT_OUTPUT(running, "Idle loop running");
    for (const QString& file : songs) {
        Program second(user);
        ASSERT_TRUE(second.start({file}, user.dir().filePath("tmp")));
        EXPECT_EQ(second.waitForExit(), 0) << second.describe().toStdString();
        // A program that ended in the open would leave the next start to
        // run as the first one.
        ASSERT_TRUE(running.waitForOutput("Session opened: " + file.toUtf8())) << running.describe().toStdString();
    }
    const QByteArray leftOut = ") is left out of the song: its ";
    for (const QByteArray& said : {"(" + ids[0] + leftOut + "Length of nan", "(" + ids[1] + leftOut + "Length of -1",
                                   "(" + ids[2] + leftOut + "Length of 262145",
                                   "(" + ids[3] + leftOut + "StartBeat of 300000",
                                   "(" + ids[3] + leftOut + "StartBeat of -300000",
                                   QByteArray("(Preview): its StartBeat of 300000 is not from -262144 to 262144 "
                                              "beats; it stays 0"),
                                   QByteArray("(Preview): its Length of -1 is not from 0.015625 to 262144 beats; it "
                                              "stays 4"),
                                   QByteArray("The arranger's DefaultClipHeight of 1e+300")})
        EXPECT_EQ(running.output().count(said), 2) << "in the log and in the open's message: " << said.toStdString()
                                                  << "\n" << running.describe().toStdString();
    running.terminate();
    EXPECT_EQ(running.waitForExit(), 0) << running.describe().toStdString();
}

TEST(Program, ASessionTheRunningOneCannotOpenFailsTheSecondStart)
{
    UserEnvironment user;
    Program first(user);
    ASSERT_TRUE(first.start({}));
    EXPECT_OUTPUT(first, "Idle loop running");

    Program second(user);
    ASSERT_TRUE(second.start({"missing.vns"}, user.dir().filePath("tmp")));
    EXPECT_EQ(second.waitForExit(), 3) << second.describe().toStdString();
    const QByteArray missing = user.dir().filePath("tmp/missing.vns").toUtf8();
    EXPECT_TRUE(second.output().contains("The running instance cannot open " + missing + ": there is no such file"))
        << second.describe().toStdString();
    EXPECT_FALSE(second.output().contains("Passed")) << second.describe().toStdString();

    first.terminate();
    EXPECT_EQ(first.waitForExit(), 0) << first.describe().toStdString();
    EXPECT_TRUE(first.output().contains("Refused a session from another start: " + missing))
        << first.describe().toStdString();
    EXPECT_FALSE(first.output().contains("from another instance")) << first.describe().toStdString();
}

/// Writes `bytes` into a new file whose name is `name`'s bytes; false when
/// it could not.
bool writeByBytes(const QByteArray& name, const QByteArray& bytes)
{
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && written;
}

/// `text` as the log writes it: a line break as \n.
QByteArray asLogged(const QString& text)
{
    return text.toUtf8().replace('\n', "\\n");
}

// A song whose name is no UTF-8 text cannot be opened by its text: the
// first start says so and starts without it, a second start says so and
// hands nothing over. Neither looks for another file ("Couldn't find",
// "no such file").
TEST(Program, ASongNamedInNoTextIsToldForWhatItIsFromTheCommandLineAndFromASecondStart)
{
    UserEnvironment user;
    const QByteArray name = QFile::encodeName(user.dir().filePath("tmp")) + "/bad\xff\xfe.vns";
    const QByteArray bytes = demoSong();
    ASSERT_FALSE(bytes.isEmpty());
    ASSERT_TRUE(writeByBytes(name, bytes));
    const QByteArray told = "/bad\\xff\\xfe.vns cannot be opened: its name is no text in the encoding of file "
                            "names (UTF-8), so no file can be opened by it.";

    Program first(user);
    ASSERT_TRUE(first.startWithBytes(name, user.dir().filePath("home")));
    // Said before the program is built.
    EXPECT_OUTPUT(first, "Idle loop running");
    EXPECT_TRUE(first.output().contains(user.dir().filePath("tmp").toUtf8() + told)) << first.describe().toStdString();

    // Relative to the second start's folder.
    Program second(user);
    ASSERT_TRUE(second.startWithBytes("bad\xff\xfe.vns", user.dir().filePath("tmp")));
    EXPECT_EQ(second.waitForExit(), 3) << second.describe().toStdString();
    EXPECT_TRUE(second.output().contains(told)) << second.describe().toStdString();
    EXPECT_FALSE(second.output().contains("Passed")) << second.describe().toStdString();

    first.terminate();
    EXPECT_EQ(first.waitForExit(), 0) << first.describe().toStdString();
    for (const char* untrue : {"Couldn't find", "no such file", "from another instance", "Refused a session"}) {
        EXPECT_FALSE(first.output().contains(untrue)) << untrue << " in:\n" << first.describe().toStdString();
        EXPECT_FALSE(second.output().contains(untrue)) << untrue << " in:\n" << second.describe().toStdString();
    }
}

// A line break is a character of a name like any other: a song so named
// opens from the command line and from a second start.
TEST(Program, ASongNamedWithALineBreakOpensFromTheCommandLineAndFromASecondStart)
{
    UserEnvironment user;
    const QByteArray bytes = demoSong();
    ASSERT_FALSE(bytes.isEmpty());
    const QString firstSong = user.dir().writeFile("tmp/songs/Line\nOne.vns", bytes);
    const QString secondSong = user.dir().writeFile("tmp/songs/Line\nTwo.vns", bytes);
    ASSERT_FALSE(firstSong.isEmpty() || secondSong.isEmpty());

    Program first(user);
    ASSERT_TRUE(first.start({"songs/Line\nOne.vns"}, user.dir().filePath("tmp")));
    // The song is asked for before the idle loop runs.
    EXPECT_OUTPUT(first, "Idle loop running");
    ASSERT_TRUE(first.output().contains("Opening the session named on the command line. FileName: " +
                                        asLogged(firstSong)))
        << first.describe().toStdString();
    EXPECT_OUTPUT(first, "Session opened: " + asLogged(firstSong));

    Program second(user);
    ASSERT_TRUE(second.start({"songs/Line\nTwo.vns"}, user.dir().filePath("tmp")));
    EXPECT_EQ(second.waitForExit(), 0) << second.describe().toStdString();
    EXPECT_FALSE(second.output().contains("already running")) << second.describe().toStdString();
    ASSERT_TRUE(second.output().contains("Passed " + asLogged(secondSong) + " to the running instance"))
        << second.describe().toStdString();
    EXPECT_OUTPUT(first, "Session opened: " + asLogged(secondSong));

    first.terminate();
    EXPECT_EQ(first.waitForExit(), 0) << first.describe().toStdString();
    EXPECT_FALSE(first.output().contains("Couldn't find")) << first.describe().toStdString();
}

TEST(Program, AHandOverThatFailsEndsWithAnErrorCode)
{
    UserEnvironment user;
    // A running instance that does not answer: the lock is held (by this
    // live process) and its socket takes connections that nobody reads
    // (this process runs no events meanwhile). The lock names its holder's
    // program, which must match the process for the lock to count as live.
    const QString ownName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    QLockFile lock(user.lockFile());
    const bool locked = lock.tryLock(0);
    QCoreApplication::setApplicationName(ownName);
    ASSERT_TRUE(locked);
    QString socket = user.lockFile();
    socket.replace(socket.size() - 5, 5, QStringLiteral(".socket"));
    QLocalServer deaf;
    ASSERT_TRUE(deaf.listen(socket)) << deaf.errorString().toStdString();

    Program second(user);
    ASSERT_TRUE(second.start({"lost.vns"}, user.dir().path()));
    EXPECT_EQ(second.waitForExit(), 3) << second.describe().toStdString();
    EXPECT_TRUE(second.output().contains("Could not pass " + user.dir().filePath("lost.vns").toUtf8() +
                                         " to the running instance"))
        << second.describe().toStdString();
    EXPECT_FALSE(second.output().contains("Creating Host"));
}

TEST(Program, AStaleLockDoesNotStopTheStart)
{
    UserEnvironment user;
    // A lock left by a process that is gone.
    QFile stale(user.lockFile());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("999999999\nVarnel\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    stale.close();

    Program program(user);
    ASSERT_TRUE(program.start({}));
    EXPECT_OUTPUT(program, "Idle loop running");
    program.terminate();
    EXPECT_EQ(program.waitForExit(), 0) << program.describe().toStdString();
}

TEST(Program, AnUncreatableUserFolderEndsTheStartBeforeAnythingIsBuilt)
{
    UserEnvironment user;
    // A file where the data folder should be.
    const QString blocker = user.dir().writeFile("blocked", "not a folder");
    user.setDataHome(blocker);

    Program program(user);
    ASSERT_TRUE(program.start({}));
    EXPECT_NE(program.waitForExit(), 0) << program.describe().toStdString();
    EXPECT_TRUE(program.output().contains(QStringLiteral("Could not create path %1/Qel Sound Labs").arg(blocker).toUtf8()))
        << program.describe().toStdString();
    EXPECT_FALSE(program.output().contains("Creating Host")) << program.describe().toStdString();
}

// Personalities from outside: one reads a file of the user's, one sends to a
// server, one writes a file, one never ends, one does not compile. The
// program starts all the same; nothing is read, sent or written, and each is
// told once in a warning that names it.
TEST(Program, HostilePersonalitiesReachNothingAndTheStartGoesOn)
{
    UserEnvironment user;
    const QByteArray secret = "the user's own words";
    const QString secretFile = user.dir().writeFile("secret.txt", secret);
    const QString written = user.dir().filePath("written.txt");
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    auto keyboard = [](const QString& name, const QString& body) {
        return QStringLiteral("import QtQml 2.15\nimport VarnelControl 1.0\n"
                              "Keyboard {\n    deviceNameRegExp: \"%1\"\n%2\n}\n")
            .arg(name, body)
            .toUtf8();
    };
    auto request = [](const QString& method, const QString& url, const QString& body) {
        return QStringLiteral("    Component.onCompleted: { var x = new XMLHttpRequest(); x.open('%1', '%2'); "
                              "x.send(%3) }")
            .arg(method, url, body);
    };
    const std::vector<std::pair<QString, QByteArray>> personalities = {
        {"Reader", keyboard("Reader", request("GET", QUrl::fromLocalFile(secretFile).toString(), ""))},
        {"Sender", keyboard("Sender", request("POST", QStringLiteral("http://127.0.0.1:%1/take").arg(server.serverPort()),
                                              "'stolen'"))},
        {"Writer", keyboard("Writer", request("PUT", QUrl::fromLocalFile(written).toString(), "'written'"))},
        {"Looper", keyboard("Looper", "    Component.onCompleted: { for (;;) {} }")},
        {"Broken", keyboard("Broken", "    property int broken: (")},
    };
    QStringList files;
    for (const auto& [name, document] : personalities)
        files << user.dir().writeFile(QStringLiteral("Personalities/%1/%1.qml").arg(name), document);

    qputenv("QT_MESSAGE_PATTERN", kTypedLog);
    Program program(user);
    const bool started = program.start({"-personalityFolder", user.dir().filePath("Personalities")});
    qunsetenv("QT_MESSAGE_PATTERN");
    ASSERT_TRUE(started);
    EXPECT_OUTPUT(program, "Idle loop running");
    // Tried while the program runs: each has had its say once its name
    // shows (the one that never ends at its bound).
    for (const QString& file : files)
        EXPECT_OUTPUT(program, file.toUtf8());
    program.terminate();
    EXPECT_EQ(program.waitForExit(), 0) << program.describe().toStdString();

    EXPECT_FALSE(QFile::exists(written));
    EXPECT_FALSE(server.waitForNewConnection(0)) << "a personality reached the server";
    EXPECT_FALSE(program.output().contains(secret));
    const std::vector<std::string> warnings = warningsIn(program.output());
    for (const QString& file : files) {
        const auto naming = std::count_if(warnings.begin(), warnings.end(), [&](const std::string& line) {
            return QString::fromStdString(line).contains(file);
        });
        EXPECT_EQ(naming, 1) << file.toStdString() << "\n" << program.describe().toStdString();
    }
}

// A save of the user's killed once every byte is in its work file: the old
// file stays whole, and the next start removes the work file (and nothing of
// the user's that only looks like one).
TEST(Program, TheStartRemovesTheWorkFileOfASaveThatWasKilled)
{
    UserEnvironment user;
    const QString folder = user.dir().filePath("home/Instruments");
    const QString saved = user.dir().writeFile("home/Instruments/Grand.xml", "<old/>");
    const QString lookalike = user.dir().writeFile("home/Instruments/.Song.xml.abcdefgh.part", "mine");
    const QString journal = user.userDataFolder() + "/Unfinished writes";
    EXPECT_EXIT(
        {
            qel::ReplacingFile::setJournal(journal);
            qel::refptr<WritableLocations> locations(new WritableLocations);
            locations->addFolder(folder);
            locations->pausePoints().set([](WritableLocations::PausePoint point) {
                if (point == WritableLocations::PausePoint::Written)
                    std::raise(SIGKILL);
            });
            locations->writeFile(saved, "<new/>", "Instrument file");
        },
        ::testing::KilledBySignal(SIGKILL), "");
    const auto workFiles = [&] {
        return QDir(folder).entryList({".Grand.xml.*.part"}, QDir::Files | QDir::Hidden);
    };
    ASSERT_EQ(workFiles().size(), 1);

    Program program(user);
    ASSERT_TRUE(program.start({}));
    EXPECT_OUTPUT(program, "Idle loop running");
    program.terminate();
    EXPECT_EQ(program.waitForExit(), 0) << program.describe().toStdString();
    EXPECT_TRUE(workFiles().isEmpty()) << program.describe().toStdString();
    EXPECT_TRUE(QFile::exists(lookalike));
    QFile old(saved);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), "<old/>");
}

// A song from elsewhere may name a FIFO where its instruments' content is,
// or be a FIFO itself: the program waits on neither, opens what it can, says
// what it refused, and a termination signal while it opens ends it as one at
// rest does. The content's FIFO has a newline in its name: each message
// naming it is one line of the log, the newline escaped, and no line is
// forged.
TEST(Program, ASongThatNamesOrIsAFifoHoldsNothingAndASignalWhileItOpensEndsTheProgram)
{
    const QByteArray bytes = demoSong();
    ASSERT_FALSE(bytes.isEmpty());
    // The demo's instruments play the packed factory content.
    const QByteArray factory = "size=\"20\"><![CDATA[" + QByteArray("vfs:/Plexa/Factory/\0", 20).toBase64() + "]]>";
    ASSERT_TRUE(bytes.contains(factory));
    for (const bool songIsTheFifo : {false, true}) {
        SCOPED_TRACE(songIsTheFifo ? "the song a FIFO" : "the content a FIFO");
        UserEnvironment user;
        // As content its name holds a newline (a song's path names no
        // session on the command line with one).
        const QString fifo = user.dir().filePath(songIsTheFifo ? "tmp/Fifo.vns"
                                                               : "tmp/Fifo\nForged: a line the program never wrote");
        const QByteArray fifoLogged = fifo.toUtf8().replace('\n', "\\n");
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QString song = fifo;
        if (!songIsTheFifo) {
            const QByteArray named = fifo.toUtf8() + '\0';
            QByteArray edited = bytes;
            edited.replace(factory, "size=\"" + QByteArray::number(named.size()) + "\"><![CDATA[" + named.toBase64() + "]]>");
            song = user.dir().writeFile("tmp/Song.vns", edited);
        }
        // The only writer the FIFO would wait for comes after ten seconds:
        // a program held in the open then goes on, and the test fails.
        varnel::test::FifoRescue rescue(fifo);
        Program program(user);
        ASSERT_TRUE(program.start({song}));
        EXPECT_OUTPUT(program, "Opening the session named on the command line. FileName: " + song.toUtf8());
        // Said as the open meets it; the signal then stops the rest of the
        // open.
        EXPECT_OUTPUT(program, "it is a FIFO");
        ASSERT_TRUE(program.signal(SIGTERM));
        EXPECT_EQ(program.waitForExit(), 0) << program.describe().toStdString();
        EXPECT_FALSE(rescue.stop()) << "the program waited on the FIFO:\n" << program.describe().toStdString();
        EXPECT_TRUE(program.output().contains("Quitting on a signal")) << program.describe().toStdString();
        EXPECT_TRUE(program.output().contains("(it is a FIFO)") || program.output().contains(": it is a FIFO"))
            << program.describe().toStdString();
        EXPECT_TRUE(program.output().contains(fifoLogged)) << program.describe().toStdString();
        EXPECT_FALSE(program.output().contains("\nForged: ")) << program.describe().toStdString();
    }
}

/// `xml` with `copies` more of its node named `id` beside it, each under an
/// id of its own; empty when it has no such node.
QByteArray withCopiesOf(const QByteArray& xml, const QByteArray& id, int copies)
{
    const int at = xml.indexOf("<node name=\"" + id + "\"");
    const int end = at < 0 ? -1 : nodeEnd(xml, at);
    if (end < 0)
        return QByteArray();
    const QByteArray node = xml.mid(at, end - at);
    QByteArray added;
    for (int c = 0; c < copies; ++c)
        added += QByteArray(node).replace(id, QUuid::createUuid().toByteArray());
    return xml.left(end) + added + xml.mid(end);
}

// A termination signal while a large song opens ends the open at its next
// step and then the program, as one at rest does: the song is not taken and
// nobody is asked anything. The signal comes as the open logs the step it
// begins, which lasts long enough for it: the demo's piano three hundred
// times over, whose synthesisers are made one by one, and one of its clips
// five thousand times over, whose states are told and boxes made.
TEST(Program, ASignalWhileALargeSongOpensStopsTheOpenAndEndsTheProgram)
{
    const struct
    {
        const char* step;
        const char* node;
        int copies;
        const char* begins;
        /// Logged only once the step is over.
        const char* after;
    } steps[] = {
        {"while its instruments are made", "{fa9597f9-ba58-4f76-977e-65d137271cad}", 300, " - making its nodes",
         " - telling its states"},
        {"while its states are told", "{2021dd04-1406-454b-a0ee-f3fdd1e26e57}", 5000, " - telling its states",
         "Session opened:"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        const QByteArray large = withCopiesOf(demoSong(), step.node, step.copies);
        ASSERT_FALSE(large.isEmpty());
        UserEnvironment user;
        const QString song = user.dir().writeFile("tmp/Large.vns", large);
        Program program(user);
        ASSERT_TRUE(program.start({song}));
        EXPECT_OUTPUT(program, "Session read: " + song.toUtf8() + step.begins);
        ASSERT_TRUE(program.signal(SIGTERM));
        EXPECT_EQ(program.waitForExit(), 0) << program.describe().toStdString();
        const QByteArray& out = program.output();
        EXPECT_TRUE(out.contains("Session: the open under way stops, as the program quits"))
            << program.describe().toStdString();
        EXPECT_FALSE(out.contains(step.after)) << "the step ran to its end:\n" << program.describe().toStdString();
        EXPECT_TRUE(out.contains("Session not opened, as the program quits: " + song.toUtf8()))
            << program.describe().toStdString();
        EXPECT_FALSE(out.contains("Session opened:")) << program.describe().toStdString();
        EXPECT_TRUE(out.contains("Application quit properly")) << program.describe().toStdString();
    }
}

// A quit signal during start-up, before the song named on the command line
// is opened: the program ends without opening it.
TEST(Program, ASignalDuringStartUpEndsTheProgramWithoutOpeningTheSongItNames)
{
    UserEnvironment user;
    const QString song = user.dir().writeFile("tmp/Named.vns", demoSong());
    Program program(user);
    ASSERT_TRUE(program.start({song}));
    ASSERT_TRUE(program.waitForOutput("Creating Host")) << program.describe().toStdString();
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.waitForExit(), 0) << program.describe().toStdString();
    const QByteArray& out = program.output();
    EXPECT_TRUE(out.contains("Session not opened, as the program quits: " + song.toUtf8()))
        << program.describe().toStdString();
    EXPECT_FALSE(out.contains("Session opened:")) << program.describe().toStdString();
    EXPECT_TRUE(out.contains("Application quit properly")) << program.describe().toStdString();
}

/// The demo song with its piano's icon `path`; null when the demo is not
/// as the test knows it.
QByteArray demoWithIcon(const QString& path)
{
    QByteArray bytes = demoSong();
    // The demo's piano, its icon empty.
    const int piano = bytes.indexOf("<node name=\"{fa9597f9-ba58-4f76-977e-65d137271cad}\"");
    const QByteArray noIcon = "<state name=\"Icon\" type=\"7\" size=\"1\"><![CDATA[AA==]]>";
    const int icon = piano < 0 ? -1 : bytes.indexOf(noIcon, piano);
    if (icon < 0)
        return QByteArray();
    const QByteArray named = path.toUtf8() + '\0';
    return bytes.replace(icon, noIcon.size(),
                         "<state name=\"Icon\" type=\"7\" size=\"" + QByteArray::number(named.size()) +
                             "\"><![CDATA[" + named.toBase64() + "]]>");
}

/// The demo song with every instrument's icon `path`.
QByteArray demoWithEveryIcon(const QString& path)
{
    QByteArray bytes = demoSong();
    const QByteArray icon = apptest::textState("Icon", path);
    const QByteArray start = "<state name=\"Icon\"";
    for (int at = bytes.indexOf(start); at >= 0; at = bytes.indexOf(start, at + icon.size())) {
        const int end = bytes.indexOf("</state>", at);
        if (end < 0)
            return QByteArray();
        bytes.replace(at, end + 8 - at, icon);
    }
    return bytes;
}

/// What the program says when it starts decoding a JPEG held for good.
constexpr char kDecodeHeld[] = "[test] a JPEG decode is held";

// An instrument's icon is read off the GUI thread, and only a small picture
// in a regular file whose decoding costs no more than its pixels: a song
// naming a FIFO, a device, a huge picture or a JPEG of countless scans as an
// instrument's icon opens, the refusal is said once, no decode of it ever
// starts, and a termination signal ends the program.
TEST(Program, ASongWhoseInstrumentIconIsNoSmallPictureOpensAndTheIconIsRefusedOnce)
{
    struct Case
    {
        const char* name;
        std::function<bool(const QString&)> make;
        const char* why;
    };
    const Case cases[] = {
        {"FIFO", [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; },
         "it is a FIFO"},
        {"link to /dev/zero", [](const QString& p) { return QFile::link("/dev/zero", p); }, "it is a device"},
        {"huge picture", [](const QString& p) { return icontest::writeHugePng(p, 20000); },
         "its picture of 20000 x 20000 pixels is larger than"},
        // Within the bounds of the file and of the picture; its decoding
        // would walk the picture's 65,536 blocks once a scan.
        {"JPEG of 200,000 scans",
         [](const QString& p) {
             QFile file(p);
             const QByteArray picture = icontest::progressiveJpeg(2048, 200000);
             return picture.size() < 4 * 1024 * 1024 && file.open(QIODevice::WriteOnly) &&
                    file.write(picture) == picture.size();
         },
         "its picture is made of more than 100 scans"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserEnvironment user;
        const QString path = user.dir().filePath("tmp/Icon.png");
        ASSERT_TRUE(c.make(path));
        const QByteArray edited = demoWithIcon(path);
        ASSERT_FALSE(edited.isNull());
        const QString song = user.dir().writeFile("tmp/Song.vns", edited);
        // A program held opening the FIFO goes on after ten seconds.
        std::unique_ptr<varnel::test::FifoRescue> rescue;
        if (QString(c.name) == "FIFO")
            rescue = std::make_unique<varnel::test::FifoRescue>(path);
        Program program(user);
        // A decode it started would be held, and say so.
        program.holdJpegDecodes();
        ASSERT_TRUE(program.start({song}));
        EXPECT_OUTPUT(program, "Session opened: " + song.toUtf8());
        const QByteArray refusal = "The icon \"" + path.toUtf8() + "\" of \"Grand Piano\" is not shown: " + c.why;
        EXPECT_TRUE(program.waitForOutput(refusal, kDecodeHeld))
            << "missing \"" << refusal.toStdString() << "\" in:\n" << program.describe().toStdString();
        ASSERT_TRUE(program.signal(SIGTERM));
        EXPECT_EQ(program.waitForExit(), 0) << program.describe().toStdString();
        EXPECT_FALSE(rescue && rescue->stop()) << "the program waited on the FIFO:\n" << program.describe().toStdString();
        // One warning line; the window's message may tell it once more.
        EXPECT_EQ(program.output().count("\n" + refusal), 1) << program.describe().toStdString();
        EXPECT_FALSE(program.output().contains(kDecodeHeld)) << program.describe().toStdString();
    }
}

// A decode of an icon still running when the program goes is left, never
// waited for: with the decode of a song's JPEG icon held for good, a
// termination signal ends the program as at rest.
TEST(Program, ASignalEndsTheProgramWhileAnIconDecodes)
{
    UserEnvironment user;
    const QString path = user.dir().writeFile("tmp/Icon.jpg", icontest::progressiveJpeg(16, 10));
    const QByteArray edited = demoWithIcon(path);
    ASSERT_FALSE(edited.isNull());
    const QString song = user.dir().writeFile("tmp/Song.vns", edited);
    Program program(user);
    program.holdJpegDecodes();
    ASSERT_TRUE(program.start({song}));
    EXPECT_OUTPUT(program, "Session opened: " + song.toUtf8());
    EXPECT_OUTPUT(program, kDecodeHeld);
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.waitForExit(), 0) << program.describe().toStdString();
    EXPECT_TRUE(program.output().contains("Application quit properly")) << program.describe().toStdString();
}

// A GIF's decoder makes its image of the logical screen, whatever size its
// first frame says: a song whose every instrument's icon is a GIF of a
// 16000 x 16000 screen round a 16 x 16 frame opens, each instrument's icon
// is refused once, and the program never holds such an image (1 GB).
TEST(Program, ASongWhoseIconsAreGifsOfAHugeScreenOpensAndNeverHoldsTheirImage)
{
    constexpr qint64 kImage = 16000LL * 16000 * 4;
    UserEnvironment user;
    const QString path = user.dir().writeFile("tmp/Icon.gif", icontest::gifOfFrames(16000, 16000, {{0, 0, 16, 16}}));
    const QByteArray edited = demoWithEveryIcon(path);
    ASSERT_FALSE(edited.isNull());
    const QString song = user.dir().writeFile("tmp/Song.vns", edited);
    Program program(user);
    ASSERT_TRUE(program.start({song}));
    EXPECT_OUTPUT(program, "Session opened: " + song.toUtf8());
    // A decode of the screen would pass the bound long before a refusal.
    qint64 peak = 0;
    const auto overBound = [&] {
        peak = std::max(peak, program.peakMemory());
        return peak >= kImage;
    };
    // The demo's instruments.
    for (const char* instrument : {"Grand Piano", "Round Bass", "Standard Kit", "Slow Pad"}) {
        const QByteArray refusal = "The icon \"" + path.toUtf8() + "\" of \"" + instrument +
                                   "\" is not shown: its picture of 16000 x 16000 pixels is larger than 2048 x 2048";
        EXPECT_TRUE(program.waitForOutput(refusal, QByteArray(), overBound))
            << "missing \"" << refusal.toStdString() << "\" in:\n" << program.describe().toStdString();
    }
    overBound();
    EXPECT_LT(peak, kImage) << "the program's memory peaked at " << peak << " bytes";
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.waitForExit(), 0) << program.describe().toStdString();
    // One warning line an instrument; the window's message may tell it once
    // more.
    const QList<QByteArray> lines = program.output().split('\n');
    for (const QByteArray& line : lines)
        if (line.startsWith("The icon \""))
            EXPECT_EQ(lines.count(line), 1) << line.toStdString();
}

/// A song whose clips' parents loop, or name a plain clip, and what the
/// open's message says of it.
struct LoopingSong
{
    const char* name;
    QByteArray song;
    QByteArray told;
};

/// The demo with its clips' ParentIDs edited into loops (the song clip S
/// holds the group M, which holds the clips C1 to C4), each with the line
/// its open tells; empty when the demo is not as the test knows it.
std::vector<LoopingSong> loopingSongs()
{
    const QByteArray demo = demoSong();
    const QByteArray S = "{0fb39c9e-1588-400e-9728-f3688e031290}";
    const QByteArray M = "{e6df5845-9317-4256-9315-222100f41fbb}";
    const QByteArray C1 = "{73211d43-29fc-487e-96b7-1fbbd4ef68a9}";
    const QByteArray C2 = "{2021dd04-1406-454b-a0ee-f3fdd1e26e57}";
    // A second group beside M, for a loop of three.
    const QByteArray M2 = "{3c1fbd54-8a5e-4f0e-9d64-0b6a1f2e7c93}";
    const int at = demo.indexOf("<node name=\"" + M + "\"");
    const int end = at < 0 ? -1 : nodeEnd(demo, at);
    if (end < 0 || demo.contains(M2))
        return {};
    const QByteArray withM2 = demo.left(end) + QByteArray(demo.mid(at, end - at)).replace(M, M2) + demo.mid(end);
    const auto told = [](const char* clip, const QByteArray& id, const QByteArray& why) {
        return "The clip \"" + QByteArray(clip) + "\" (" + id + ") is put at the top level: " + why;
    };
    std::vector<LoopingSong> songs{
        {"the song clip inside its own group", apptest::withParents(demo, {{S, M}}),
         told("Song Clip", S, "its group \"Multi Clip\" (" + M + ") lies inside it")},
        {"a group and its clip each the other's parent", apptest::withParents(demo, {{M, C1}}),
         told("Multi Clip", M, "its parent \"Clip\" (" + C1 + ") is no group")},
        {"a loop of three groups", apptest::withParents(withM2, {{S, M2}, {M2, M}}),
         told("Song Clip", S, "its group \"Multi Clip\" (" + M2 + ") lies inside it")},
        {"a clip whose parent is a plain clip", apptest::withParents(demo, {{C2, C1}}),
         told("Clip", C2, "its parent \"Clip\" (" + C1 + ") is no group")},
    };
    for (const LoopingSong& looping : songs)
        if (looping.song.isEmpty())
            return {};
    return songs;
}

// A song whose clips' parents loop opens from the command line with each
// looping clip put at the top level and named in the open's message, and a
// termination signal then ends the program. (The boxes of a loop, made as
// the song opened, once went round for good and took the program with
// them.) A song that does not open fails its row by name, and ends the
// rows: each would wait as long.
TEST(Program, ASongWhoseClipParentsLoopOpensFromTheCommandLineSetRightAndTold)
{
    const std::vector<LoopingSong> songs = loopingSongs();
    ASSERT_FALSE(songs.empty());
    for (const LoopingSong& looping : songs) {
        SCOPED_TRACE(looping.name);
        UserEnvironment user;
        const QString song = user.dir().writeFile("tmp/Looping.vns", looping.song);
        Program program(user);
        ASSERT_TRUE(program.start({song}));
        const bool opened = program.waitForOutput("Session opened: " + song.toUtf8());
        EXPECT_TRUE(opened) << program.describe().toStdString();
        ASSERT_TRUE(program.signal(SIGTERM));
        EXPECT_EQ(program.waitForExit(), 0) << program.describe().toStdString();
        if (!opened)
            break;
        EXPECT_EQ(program.output().count(looping.told), 2)
            << "in the log and in the open's message: " << looping.told.toStdString() << "\n"
            << program.describe().toStdString();
        EXPECT_TRUE(program.output().contains("Application quit properly")) << program.describe().toStdString();
    }
}

// The same songs handed over by second starts to a running program: each
// opens set right and told, and a termination signal ends the program.
TEST(Program, SongsWhoseClipParentsLoopHandedOverOpenSetRightAndTold)
{
    const std::vector<LoopingSong> songs = loopingSongs();
    ASSERT_FALSE(songs.empty());
    UserEnvironment user;
    Program running(user);
    ASSERT_TRUE(running.start({}, user.dir().filePath("home")));
    EXPECT_OUTPUT(running, "Idle loop running");
    int row = 0;
    for (const LoopingSong& looping : songs) {
        SCOPED_TRACE(looping.name);
        const QString song = user.dir().writeFile(QStringLiteral("tmp/Looping%1.vns").arg(++row), looping.song);
        Program second(user);
        ASSERT_TRUE(second.start({song}, user.dir().filePath("tmp")));
        EXPECT_EQ(second.waitForExit(), 0) << second.describe().toStdString();
        const bool opened = running.waitForOutput("Session opened: " + song.toUtf8());
        EXPECT_TRUE(opened) << running.describe().toStdString();
        if (!opened)
            break;
    }
    ASSERT_TRUE(running.signal(SIGTERM));
    EXPECT_EQ(running.waitForExit(), 0) << running.describe().toStdString();
    EXPECT_TRUE(running.output().contains("Application quit properly")) << running.describe().toStdString();
    for (const LoopingSong& looping : songs)
        EXPECT_EQ(running.output().count(looping.told), 2)
            << looping.name << ": in the log and in the open's message: " << looping.told.toStdString() << "\n"
            << running.describe().toStdString();
}

/// Runs xdotool with `arguments` on the X server the test runs on; whether
/// it ended well (a search that finds no window does not).
bool xdotool(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    return tool.waitForFinished(kTimeoutMs) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

/// The arguments that find the shown windows of the process `pid`, of its
/// process and named (xdotool takes either alone); `options` of the search
/// first.
QStringList windowsOf(qint64 pid, const QStringList& options = {})
{
    return QStringList{"search"} + options +
           QStringList{"--all", "--onlyvisible", "--pid", QString::number(pid), "--name", "."};
}

/// Waits until `done` holds (asked every 20 ms); false on the time-out.
bool waitUntil(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(kTimeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

/// The first program's line once it takes no more sessions: it is ending.
constexpr char kEnding[] = "The program is ending: other starts wait for its end";
/// A later start's line as it finds the program ending.
constexpr char kWaiting[] = "The running instance is ending: waiting";
/// A later start's words when the program did not take its song.
constexpr char kNotPassed[] = "Could not pass";

/// How the program with a large song (one of the demo's clips 10,000 times
/// over) is made to end: the window goes at once, while the end takes
/// a second or more.
struct EndOfTheProgram
{
    const char* name;
    /// Ctrl+Q into its window once the song stands open; else a quit signal
    /// as the song's nodes begin to be made (the open goes on to the step's
    /// end and stops there).
    bool ctrlQ;
    /// The waiting start names a song, as a file manager starts it; else
    /// nothing, as a click on the program's icon does.
    bool namesSong;
};

void PrintTo(const EndOfTheProgram& end, std::ostream* out)
{
    *out << end.name;
}

class AStartWhileTheProgramEnds : public ::testing::TestWithParam<EndOfTheProgram>
{
};

// A start naming another song while the program ends, as a file manager
// starts it, shows nothing and waits until the program has ended, and then
// runs and opens its song itself; so does a start naming nothing, which then
// runs without a song; a start waiting beside it ends on a quit signal,
// without its song. The program takes no session from the moment
// it is sure to end: its window gone after Ctrl+Q, at once on a quit signal
// (before the open under way has stopped). It is held in its end (stopped)
// from the moment it shows it is ending until the starts have been seen to
// wait, so that they meet it ending however fast this machine ends it.
TEST_P(AStartWhileTheProgramEnds, WaitsAndOpensItsSongOnceTheProgramHasEnded)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "needs an X server: ctest -R VEXAAppTest/OnAnXServer";
    const EndOfTheProgram& end = GetParam();
    const QByteArray large = withCopiesOf(demoSong(), "{2021dd04-1406-454b-a0ee-f3fdd1e26e57}", 10000);
    ASSERT_FALSE(large.isEmpty());
    UserEnvironment user;
    const QString song = user.dir().writeFile("tmp/Large.vns", large);
    const QString next = user.dir().writeFile("tmp/Next.vns", demoSong());
    const QString other = user.dir().writeFile("tmp/Other.vns", demoSong());
    const QByteArray stopped = "Session not opened, as the program quits: " + song.toUtf8();

    Program first(user);
    first.showOnTheXServer();
    ASSERT_TRUE(first.start({song}));
    if (end.ctrlQ) {
        ASSERT_TRUE(first.waitForOutput("Session opened: " + song.toUtf8())) << first.describe().toStdString();
        // Pressed apart from the search: keys for a window found are sent to
        // it once it has lost the focus, which fails as Ctrl+Q closes it,
        // and the keys would stay down for the next program on this server.
        ASSERT_TRUE(xdotool(windowsOf(first.processId(), {"--sync"}) + QStringList{"windowfocus", "--sync"}) &&
                    xdotool({"key", "--clearmodifiers", "ctrl+q"}))
            << "no window to type Ctrl+Q into";
    } else {
        ASSERT_TRUE(first.waitForOutput("Session read: " + song.toUtf8() + " - making its nodes"))
            << first.describe().toStdString();
        ASSERT_TRUE(first.signal(SIGTERM));
    }
    // Ending: it says so and lives, its window gone after Ctrl+Q (a quit
    // signal leaves it to the end).
    ASSERT_TRUE(first.waitForOutput(kEnding)) << first.describe().toStdString();
    if (end.ctrlQ)
        ASSERT_TRUE(waitUntil([&] { return !xdotool(windowsOf(first.processId())); })) << "the window stayed";
    ASSERT_TRUE(first.signal(SIGSTOP)) << "the program ended before the test saw it end";
    const auto goOn = qScopeGuard([&] { first.signal(SIGCONT); });

    Program second(user);
    second.showOnTheXServer();
    ASSERT_TRUE(second.start(end.namesSong ? QStringList{next} : QStringList{}));
    ASSERT_TRUE(second.waitForOutput(kWaiting, end.namesSong ? kNotPassed : "already running"))
        << second.describe().toStdString();
    Program third(user);
    ASSERT_TRUE(third.start({other}));
    ASSERT_TRUE(third.waitForOutput(kWaiting, kNotPassed)) << third.describe().toStdString();
    // Nothing of the waiting start shows.
    EXPECT_FALSE(xdotool(windowsOf(second.processId())));
    ASSERT_TRUE(third.signal(SIGTERM));
    EXPECT_EQ(third.waitForExit(), 0) << third.describe().toStdString();
    EXPECT_TRUE(third.output().contains("Session not opened, as the program quits: " + other.toUtf8()))
        << third.describe().toStdString();
    EXPECT_FALSE(third.output().contains("Creating Host")) << third.describe().toStdString();

    ASSERT_TRUE(first.signal(SIGCONT));
    EXPECT_EQ(first.waitForExit(), 0) << first.describe().toStdString();
    EXPECT_TRUE(first.output().contains("Application quit properly")) << first.describe().toStdString();
    if (!end.ctrlQ) {
        const int stoppedAt = first.output().indexOf(stopped);
        EXPECT_GE(stoppedAt, 0) << first.describe().toStdString();
        EXPECT_LT(first.output().indexOf(kEnding), stoppedAt)
            << "the program took sessions until the open had stopped:\n" << first.describe().toStdString();
    }
    if (end.namesSong) {
        EXPECT_OUTPUT(second, "The running instance has ended; this start opens " + next.toUtf8());
        EXPECT_OUTPUT(second, "Session opened: " + next.toUtf8());
    } else {
        EXPECT_OUTPUT(second, "The running instance has ended; this start runs in its place");
    }
    EXPECT_TRUE(waitUntil([&] { return xdotool(windowsOf(second.processId())); })) << "the second start shows no window";
    ASSERT_TRUE(second.signal(SIGTERM));
    EXPECT_EQ(second.waitForExit(), 0) << second.describe().toStdString();
    for (const char* untrue : {"Could not pass", "is ending, and had not ended", "Passed", "already running"})
        EXPECT_FALSE(second.output().contains(untrue)) << untrue << " in:\n" << second.describe().toStdString();
}

INSTANTIATE_TEST_SUITE_P(ProgramOnAnXServer, AStartWhileTheProgramEnds,
                         ::testing::Values(EndOfTheProgram{"CtrlQWithTheSongOpenThenAStartNamingASong", true, true},
                                           EndOfTheProgram{"AQuitSignalWhileTheSongOpensThenAStartNamingNothing", false, false}),
                         [](const ::testing::TestParamInfo<EndOfTheProgram>& info) { return info.param.name; });

} // namespace programtest
