// The shipped demo sessions as a user meets them. The committed files are
// what the program's own client writes today. The program's objects are built in
// its start-up order (a host whose sound card is the fake file device, the
// content file system, the client with its controllers), the demo is opened
// through the session node as "Varnel <session.vns>" opens it, its song clip
// is bounced through the bounce controller into the file the presenter
// answers, and sox reads the file back: its length, level, the first note's
// pitch, and the same bytes twice; each channel bounced alone plays in
// every bar (its level, its spectrum, its onsets). Files the program cannot take fail the
// open with their message and leave nothing to bounce; an output path that
// cannot be written gives its message and no file.

#include "DemoSession.h"
#include "PeriodOf.h"
#include "SessionTexts.h"

#include "VEXAClient.h"
#include "Bouncing/BounceController.h"
#include "Bouncing/BounceDevice.h"
#include "Bouncing/BouncePresenter.h"
#include "Session/SessionController.h"
#include "Session/SessionDialogs.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "StateMap/IdleStateMap.h"
#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"
#include "StateMap/Translator.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/TempDir.h"
#include "K7Dsp/FourierTransform.h"
#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"
#include "qelHost/qelHost.h"
#include "qelVfs/qelVfs.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>

namespace demosessiontest {

using deviceTestSupport::soxInfo;
using deviceTestSupport::soxSamples;

/// The bounce's default quality, "WAV 44.1 kHz 16 bit".
constexpr int kRate = 44100;

QString committedDemo(const demosession::Song& song = demosession::songs().front())
{
    return QStringLiteral(VARNEL_SOURCE_CONTENT "/") + demosession::relativePath(song);
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

/// The bounce's save-file dialog, answered with `file`.
class OutputFile : public BouncePresenter
{
public:
    QString askOutputFile(const QString&, const QString&, const QString&) override
    {
        ++asked;
        return file;
    }
    QString askOutputDirectory(const QString&, const QString&) override { return QString(); }

    QString file;
    int asked = 0;
};

/// The program without its windows, its idle tick running whenever the
/// test lets events run.
class Program
{
public:
    explicit Program(const varnel::test::TempDir& dir)
    {
        // The fake sound card writes what it plays beside the test's files.
        QSettings().setValue("FakeAudioFiles", QStringList{dir.filePath("device.wav")});
        QDir(dir.path()).mkpath("user/State");
        host = std::make_unique<qelHost>(std::map<std::string, std::string>{
            {"UserDataDir", dir.filePath("user").toStdString()},
            {"StateDirectory", dir.filePath("user/State").toStdString()}});
        idleMap = dynamic_cast<IdleStateMap*>(host->stateMap().get());
        client = demosession::startClient(host.get(), vfs.get(), host->stateMap().get(), &undo, &answers, &output);
        // The program's tick is 40 ms; the test's waits are shorter.
        tick.setInterval(2);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            if (idleMap)
                idleMap->processIdle();
            client->idle();
            ++ticks;
        });
        tick.start();
    }
    ~Program()
    {
        // The program's shut-down order.
        tick.stop();
        client->releaseBounceController();
        host.reset();
        client.reset();
    }

    Property* state(const std::string& path) { return host->stateMap()->property(path).get(); }
    Property* bounceState(const char* name) { return state(std::string("/Client/BounceController/") + name); }
    QString text(const std::string& path) { return state(path)->translator()->string(); }

    /// Opens `file` as the command line does, through the client, then lets
    /// the program run a moment as a user would before bouncing: the synth
    /// takes a patch in an audio block and loads the patch's data in the
    /// idle passes after it.
    void open(const QString& file)
    {
        answers.shown.clear();
        client->openSession(file);
        // Counted in idle passes as well as time: on a loaded machine the
        // passes, not the milliseconds, are what the patch data needs (the
        // sample patches load their zone tables, then their samples).
        const int openedAt = ticks;
        QElapsedTimer clock;
        clock.start();
        while (client->sessionController()->loaded() && (clock.elapsed() < 1000 || ticks - openedAt < 200)
               && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }

    /// The user's bounce: StartBouncing without a file name, the dialog
    /// answering `file`. Waits for its end; answers the seconds the bounce
    /// ran, or 0 when none started.
    double bounce(const QString& file)
    {
        output.file = file;
        controllers::setOn(bounceState("BouncingWasAborted"), false);
        controllers::setOn(bounceState("StartBouncing"), true);
        QElapsedTimer clock;
        clock.start();
        bool started = false;
        qint64 startedAt = 0;
        while (clock.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            const bool bouncing = controllers::isOn(bounceState("IsBouncing"));
            if (bouncing && !started) {
                started = true;
                startedAt = clock.elapsed();
            }
            if (started && !bouncing)
                return std::max<qint64>(clock.elapsed() - startedAt, 1) / 1000.0;
            if (!started && controllers::isOn(bounceState("BouncingWasAborted")))
                return 0.0;
        }
        ADD_FAILURE() << "the bounce did not end";
        return 0.0;
    }

    apptest::SessionTexts answers;
    OutputFile output;
    std::unique_ptr<qelHost> host;
    IdleStateMap* idleMap = nullptr;
    qel::refptr<qelVfs> vfs{new qelVfs};
    UndoManager undo;
    std::unique_ptr<VEXAClient> client;
    QTimer tick;
    int ticks = 0;
};

/// The first line where two texts differ, for a readable failure.
QString firstDifference(const QByteArray& a, const QByteArray& b)
{
    const QList<QByteArray> left = a.split('\n'), right = b.split('\n');
    for (int i = 0; i < std::min(left.size(), right.size()); ++i)
        if (left[i] != right[i])
            return QStringLiteral("line %1:\n  %2\n  %3")
                .arg(i + 1)
                .arg(QString::fromUtf8(left[i].left(200)), QString::fromUtf8(right[i].left(200)));
    return QStringLiteral("lengths %1 and %2 lines").arg(left.size()).arg(right.size());
}

TEST(DemoSession, TheCommittedDemosAreWhatTheProgramWritesToday)
{
    ASSERT_EQ(demosession::songs().size(), 2u);
    for (const demosession::Song& song : demosession::songs()) {
        SCOPED_TRACE(song.name);
        varnel::test::TempDir dir;
        const QString fresh = dir.filePath("fresh/" + demosession::relativePath(song));
        ASSERT_TRUE(demosession::writeWithNewClient(song, fresh));

        const QByteArray committed = demosession::withNumberedIdentifiers(readAll(committedDemo(song)));
        const QByteArray written = demosession::withNumberedIdentifiers(readAll(fresh));
        ASSERT_FALSE(committed.isEmpty()) << committedDemo(song).toStdString();
        EXPECT_TRUE(committed == written)
            << "the program writes another demo today; run build/bin/VarnelDemoSession content and commit it. First "
               "difference (committed, fresh) at "
            << firstDifference(committed, written).toStdString();
    }
}

/// Mono frames (the mean of the channels) of an interleaved stereo file.
std::vector<float> monoOf(const std::vector<float>& stereo)
{
    std::vector<float> m(stereo.size() / 2);
    for (size_t f = 0; f < m.size(); ++f)
        m[f] = 0.5f * (stereo[2 * f] + stereo[2 * f + 1]);
    return m;
}

double rmsOf(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        sum += double(x[i]) * x[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

/// Onsets in x[from, to): 10 ms windows in which the signal's movement
/// (the level of its first difference, where an attack shows above what
/// still rings) grows more than 1.6 times (+4 dB) over the mean of the three
/// windows before (taken before `from` too), above 1e-4; an onset is
/// counted once for the 50 ms after it.
int onsetsIn(const std::vector<float>& x, size_t from, size_t to)
{
    const size_t w = kRate / 100;
    std::vector<double> level;
    for (size_t at = std::max<size_t>(from, 3 * w + 1) - 3 * w; at + w <= to; at += w) {
        double sum = 0.0;
        for (size_t i = at; i < at + w; ++i)
            sum += std::pow(double(x[i]) - x[i - 1], 2.0);
        level.push_back(std::sqrt(sum / double(w)));
    }
    int onsets = 0;
    for (size_t i = 3; i < level.size(); ++i) {
        const double before = (level[i - 1] + level[i - 2] + level[i - 3]) / 3.0;
        if (level[i] > 1.6 * before && level[i] > 1e-4) {
            ++onsets;
            i += 4;
        }
    }
    return onsets;
}

/// The share of x[from, to)'s power from `low` to `high` Hz (the spectra of
/// its 8192-frame Hann windows summed).
double bandShare(const std::vector<float>& x, size_t from, size_t to, double low, double high)
{
    constexpr int n = 8192;
    double in = 0.0, all = 0.0;
    for (size_t start = from; start + n <= to; start += n / 2) {
        std::vector<float> data(2 * n, 0.0f);
        for (int i = 0; i < n; ++i)
            data[size_t(2 * i)] = float((0.5 - 0.5 * std::cos(2.0 * M_PI * i / n)) * x[start + size_t(i)]);
        fourierTransform(data.data(), n, 0);
        for (int k = 1; k < n / 2; ++k) {
            const double p = double(data[size_t(2 * k)]) * data[size_t(2 * k)]
                             + double(data[size_t(2 * k + 1)]) * data[size_t(2 * k + 1)];
            all += p;
            const double hz = double(k) * kRate / n;
            if (hz >= low && hz < high)
                in += p;
        }
    }
    return all > 0.0 ? in / all : 0.0;
}

TEST(DemoSession, EachDemoOpensFromTheCommandLineAndBouncesItsSongClipTheSameTwice)
{
    for (const demosession::Song& song : demosession::songs()) {
        SCOPED_TRACE(song.name);
        varnel::test::TempDir dir;
        Program program(dir);
        const QStringList demos = controllers::entries(program.state("/Client/Session/DemoSessions"));
        EXPECT_TRUE(std::any_of(demos.begin(), demos.end(),
                                [&](const QString& path) { return path.endsWith(demosession::relativePath(song)); }))
            << "listed among the demo sessions: " << demos.join(", ").toStdString();

        program.open(committedDemo(song));
        ASSERT_TRUE(program.client->sessionController()->loaded()) << program.answers.shown.join("\n").toStdString();
        EXPECT_TRUE(program.answers.shown.isEmpty()) << program.answers.shown.join("\n").toStdString();
        EXPECT_EQ(program.text("/Client/Conductor/Signature"), song.signature);
        EXPECT_EQ(program.text("/Client/Conductor/Tempo").toDouble(), song.tempo);
        EXPECT_EQ(controllers::entries(program.state("/Client/Mixer/Channels")).size(), 4);
        const std::string selected = program.text("/Client/Arranger/SelectedClip").toStdString();
        EXPECT_EQ(program.text("/Client/Arranger/Clips/" + selected + "/Type"), "SongClip");

        const QString first = dir.filePath("first.wav"), second = dir.filePath("second.wav");
        const double seconds = program.bounce(first);
        ASSERT_GT(seconds, 0.0) << program.text("/Client/BounceController/ProgressText").toStdString();
        EXPECT_EQ(program.output.asked, 1) << "the file comes from the presenter";
        // A second render straight after the first gives the same file, to
        // the last bit: every module is prepared afresh for a bounce, so
        // nothing the first left ringing reaches the second.
        ASSERT_GT(program.bounce(second), 0.0);
        EXPECT_TRUE(readAll(first) == readAll(second)) << "two renders of the same session give the same audio";

        ASSERT_EQ(soxInfo("-r", first), QString::number(kRate));
        ASSERT_EQ(soxInfo("-c", first), "2");
        const std::vector<float> samples = soxSamples(first);
        const int frames = int(samples.size() / 2);
        const double songFrames = song.beats() * 60.0 / song.tempo * kRate;
        std::cout << song.name << ": bounced " << double(frames) / kRate << " s of audio in " << seconds << " s: "
                  << double(frames) / kRate / seconds << " times real time" << std::endl;

        // One loop of the song, then its decay until a block falls silent.
        // The bounce ends at the first block in which every mixer channel
        // stays below -92 dBFS; the mix of those channels, after their
        // faders, falls below the file's last bit a few blocks earlier.
        const int block = program.client->bounceController()->bounceDevice()->bufferSize();
        EXPECT_GE(frames, int(songFrames)) << "the whole song";
        int lastSound = 0;
        float peak = 0.0f;
        for (int f = 0; f < frames; ++f) {
            const float level = std::max(std::abs(samples[2 * size_t(f)]), std::abs(samples[2 * size_t(f) + 1]));
            if (level > 0.0f)
                lastSound = f;
            peak = std::max(peak, level);
        }
        EXPECT_GT(lastSound, int(songFrames)) << "the decay follows the song";
        EXPECT_GT(lastSound, frames - 8 * block) << "no silence at the end";
        EXPECT_LT(peak, 1.0f) << "below 0 dBFS";

        // The keys' first note sounds alone for the first beat: 0.1 s into
        // it to its end.
        const double beat = 60.0 / song.tempo * kRate;
        std::vector<float> firstNote;
        for (int f = kRate / 10; f < int(beat * 0.9); ++f)
            firstNote.push_back(samples[2 * size_t(f)]);
        const double expectedHz = 440.0 * std::pow(2.0, (song.firstNote - 69) / 12.0);
        const double hz = kRate / apptest::periodOf(firstNote, int(kRate / (expectedHz * 1.2)),
                                                     int(kRate / (expectedHz / 1.2)));
        EXPECT_NEAR(1200.0 * std::log2(hz / expectedHz), 0.0, 10.0) << hz << " Hz";

        // Each channel alone, bar by bar: the keys and the bass strike in
        // every bar, the bass mostly below 400 Hz; the drums strike on all
        // but one of the beats (a kick and a hat together are one onset)
        // with their cymbals above 5 kHz; the pad sounds through every bar.
        const QStringList channels = controllers::entries(program.state("/Client/Mixer/Channels"));
        const size_t bar = size_t(song.beatsPerBar * beat);
        for (int part = 0; part < 4; ++part) {
            const char* name = song.parts[part].name;
            SCOPED_TRACE(name);
            QString soloed;
            for (const QString& channel : channels) {
                const std::string instrument = program.text("/Client/Mixer/" + channel.toStdString() + "/Instrument1").toStdString();
                const bool mine = program.text("/Client/Instruments/" + instrument + "/InstrumentXml")
                                      .endsWith(QStringLiteral("/%1.xml").arg(QString::fromUtf8(name)));
                controllers::setOn(program.state("/Client/Mixer/" + channel.toStdString() + "/Solo"), mine);
                if (mine)
                    soloed = channel;
            }
            ASSERT_FALSE(soloed.isEmpty()) << "a channel named " << name;
            const QString alone = dir.filePath(QStringLiteral("part%1.wav").arg(part));
            ASSERT_GT(program.bounce(alone), 0.0);
            const std::vector<float> x = monoOf(soxSamples(alone));
            for (int b = 0; b < song.bars; ++b) {
                SCOPED_TRACE("bar " + std::to_string(b + 1));
                const size_t at = size_t(b) * bar, end = at + bar;
                ASSERT_LE(end, x.size());
                EXPECT_GT(20.0 * std::log10(rmsOf(x, at, end) + 1e-12), -45.0) << "sounds";
                switch (part) {
                case 0:
                    EXPECT_GE(onsetsIn(x, at, end), 1);
                    break;
                case 1:
                    EXPECT_GE(onsetsIn(x, at, end), 1);
                    EXPECT_GT(bandShare(x, at, end, 0.0, 400.0), 0.5);
                    break;
                case 2:
                    EXPECT_GE(onsetsIn(x, at, end), song.beatsPerBar - (b == 0 ? 2 : 1));
                    EXPECT_GT(bandShare(x, at, end, 5000.0, kRate / 2.0), 0.02);
                    break;
                default:
                    EXPECT_GT(rmsOf(x, at + bar / 2, end), 0.3 * rmsOf(x, at, end)) << "held through the bar";
                    break;
                }
            }
        }
    }
}

TEST(DemoSession, SessionsTheProgramCannotTakeFailTheOpenAndOutputThatCannotBeWrittenIsNoFile)
{
    varnel::test::TempDir dir;
    const QByteArray demo = readAll(committedDemo());
    ASSERT_FALSE(demo.isEmpty());
    QByteArray newer = demo;
    newer.replace("rev=\"" + QByteArray(SessionController::kSessionVersion) + "\"", "rev=\"99.0.0.0\"");
    ASSERT_NE(newer, demo);
    // The echo's type as the session stores it (text, then a flag byte, in
    // Base64), renamed to one no plug-in offers.
    const auto dspType = [](const QByteArray& type) {
        const QByteArray bytes = type + '\x01';
        return "<state name=\"DSPType\" type=\"7\" size=\"" + QByteArray::number(bytes.size()) + "\"><![CDATA[" +
               bytes.toBase64() + "]]>";
    };
    QByteArray unknownType = demo;
    unknownType.replace(dspType("Delay"), dspType("NoSuchEcho"));
    ASSERT_NE(unknownType, demo);
    const struct
    {
        const char* name;
        QByteArray bytes;
        QString message;
    } cases[] = {
        {"newer.vns", newer, "This session was created with a newer version of Varnel."},
        {"broken.vns", "<session", "The session file " + dir.filePath("broken.vns") + " could not be read."},
        {"unknown.vns", unknownType,
         "The session file " + dir.filePath("unknown.vns") + " needs the instrument types NoSuchEcho"},
        // Last: a file that is not there leaves the session as it is, here
        // the untitled one the failures above left.
        {"missing.vns", QByteArray(), "Couldn't find file: " + dir.filePath("missing.vns")},
    };
    Program program(dir);
    program.open(committedDemo());
    ASSERT_TRUE(program.client->sessionController()->loaded());
    const QString song = program.text("/Client/Arranger/SelectedClip");
    for (const auto& c : cases) {
        if (!c.bytes.isEmpty()) {
            ASSERT_TRUE(writeAll(dir.filePath(c.name), c.bytes));
        }
        program.open(dir.filePath(c.name));
        EXPECT_FALSE(program.client->sessionController()->loaded()) << c.name;
        ASSERT_EQ(program.answers.shown.size(), 1) << c.name;
        EXPECT_TRUE(program.answers.shown.first().startsWith(c.message))
            << c.name << ": " << program.answers.shown.first().toStdString();
        EXPECT_EQ(program.client->sessionController()->sessionFileName(), "") << c.name << ": untitled";
        // The song clip the user had selected is gone with the session.
        controllers::setText(program.state("/Client/Arranger/SelectedClip"), song);
        program.output.file = dir.filePath("out.wav");
        controllers::setText(program.bounceState("ProgressText"), "");
        controllers::setOn(program.bounceState("StartBouncing"), true);
        const QString refused = "The clip " + song + " is not there to bounce";
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [&] { return program.text("/Client/BounceController/ProgressText") == refused; }))
            << c.name << ": " << program.text("/Client/BounceController/ProgressText").toStdString();
        EXPECT_FALSE(controllers::isOn(program.bounceState("IsBouncing"))) << c.name;
        EXPECT_FALSE(QFile::exists(dir.filePath("out.wav"))) << c.name;
    }

    program.open(committedDemo());
    ASSERT_TRUE(program.client->sessionController()->loaded());
    program.output.asked = 0;
    const QString unwritable = dir.filePath("no such folder/out.wav");
    program.bounce(unwritable);
    EXPECT_EQ(program.output.asked, 1);
    EXPECT_EQ(program.text("/Client/BounceController/ProgressText"), "Bouncing into " + unwritable + " could not start");
    EXPECT_TRUE(controllers::isOn(program.bounceState("BouncingWasAborted")));
    EXPECT_FALSE(QFile::exists(unwritable));
    EXPECT_FALSE(controllers::isOn(program.bounceState("IsBouncing"))) << "the program is not left deaf";
}

} // namespace demosessiontest
