// A song from elsewhere, opened through the program's opener with the real
// plug-ins and content: whatever a file it names turns out to be (a FIFO, a
// link to /dev/zero, a folder, a socket), as an instrument's content, an
// instrument file or an audio clip's file, the song opens without it, one
// warning names the item, the path and why, and the user is told the same
// once. A song that is itself a FIFO, a
// link to /dev/zero or larger than any session is refused with a message
// naming it, and the open session stays. A song beyond what its reader
// reads (a file of zeros near the size bound, one padded by a comment, a
// name or an attribute of 100 MB) is refused with one message that says why,
// and no log line carries more than a piece of it.

#include "ProgramRig.h"
#include "SongStates.h"

#include "AudioPlayback/StretchableAudioSource.h"
#include "AudioSources/AudioSourceController.h"
#include "SessionFileManager/SessionFileManager.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "TestSupport/FifoRescue.h"
#include "TestSupport/PointHold.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/SmallFileSystem.h"
#include "TestSupport/WriteFile.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <cstring>
#include <functional>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace outsidesongtest {

using apptest::Program;
using apptest::withState;

/// A socket bound at `path`, open until the object goes.
class BoundSocket
{
public:
    explicit BoundSocket(const QString& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (m_fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~BoundSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool bound() const { return m_bound; }

private:
    int m_fd;
    bool m_bound = false;
};

/// What a named file turns out to be.
struct Kind
{
    const char* name;
    /// Makes it at the path; false when that failed.
    std::function<bool(const QString&, std::optional<BoundSocket>&)> make;
    /// What the warning says it is.
    const char* what;
};

const Kind kKinds[] = {
    {"FIFO", [](const QString& p, auto&) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; },
     "it is a FIFO"},
    {"link to /dev/zero", [](const QString& p, auto&) { return QFile::link("/dev/zero", p); }, "it is a device"},
    {"folder", [](const QString& p, auto&) { return QDir().mkpath(p); }, "it is a folder"},
    {"socket", [](const QString& p, std::optional<BoundSocket>& socket) { return socket.emplace(p).bound(); },
     "it is a socket"},
};

/// A saved song with the default piano and an audio clip of a sox-made
/// recording, in its package; each test copies it and puts something else
/// where it names a file.
class OutsideSong : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString take = apptest::soxSine(dir, "take.wav", 330.0, 0.5);
        ASSERT_FALSE(take.isEmpty());
        program.client->sessionFileManager()->permitImport(take);
        controllers::setText(program.state("/Client/SessionFileManager/ImportAudioFile"), take);
        const QStringList channels = controllers::entries(program.state("/Client/Mixer/Channels"));
        ASSERT_FALSE(channels.isEmpty());
        piano = controllers::text(program.state("/Client/Mixer/" + channels.first().toStdString() + "/Instrument1"));
        ASSERT_FALSE(piano.isEmpty());
        pianoName = controllers::text(program.state("/Client/Instruments/" + piano.toStdString() + "/DisplayName"));
        SessionController* session = program.client->sessionController();
        ASSERT_TRUE(session->saveSession(dir.filePath("Saved.vns")));
        apptest::waitForMedia(program);
        package = QFileInfo(session->sessionFileName()).absolutePath();
        const QStringList audio = QDir(package + "/Audio Files").entryList({"*.wav"}, QDir::Files);
        ASSERT_EQ(audio.size(), 1) << package.toStdString();
        audioFile = audio.first();
        saved = apptest::readAll(session->sessionFileName());
        ASSERT_FALSE(saved.isEmpty());
    }

    /// A copy of the saved package in the folder `name`: its song file.
    QString copyOfTheSong(const QString& name, const QByteArray& song)
    {
        const QString folder = dir.filePath(name);
        QDir().mkpath(folder);
        const QString copy = folder + "/" + QFileInfo(package).fileName();
        if (!SessionController::cpDir(package, copy))
            return QString();
        const QString file = copy + "/Saved.vns";
        return apptest::writeAll(file, song) ? file : QString();
    }

    varnel::test::TempDir dir;
    // A test may end the program before the folder goes, as its end would.
    std::optional<Program> running{std::in_place, dir};
    Program& program = *running;
    QString piano;
    QString pianoName;
    QString package;
    /// The recording's name in the package's "Audio Files".
    QString audioFile;
    QByteArray saved;
};

/// `head`, a hole of zeros and `tail`, `size` bytes in all.
bool writeSparse(const QString& path, const QByteArray& head, const QByteArray& tail, qint64 size)
{
    return varnel::test::writeSparseFile(QFile::encodeName(path).toStdString(),
                                         std::string_view(head.constData(), size_t(head.size())),
                                         std::string_view(tail.constData(), size_t(tail.size())), size);
}

TEST_F(OutsideSong, ASongBeyondWhatItsReaderReadsIsRefusedWithOneMessageAndNoLogLineCarriesIt)
{
    const QByteArray node = "<node name=\"" + piano.toUtf8() + "\"";
    ASSERT_EQ(saved.count(node), 1);
    const QByteArray hundredMegabytes(100 << 20, 'x');
    // A song may be a gibibyte.
    const qint64 justUnderTheBound = 1073741824 - 1;
    struct Row
    {
        const char* what;
        std::function<bool(const QString&)> make;
        /// The end of the message; empty where the reader's own words say it.
        QString why;
    };
    const QString longValue = QStringLiteral("an attribute value longer than 1024 bytes");
    const Row rows[] = {
        {"zeros just under the bound",
         [&](const QString& f) { return writeSparse(f, QByteArray(), QByteArray(), justUnderTheBound); }, QString()},
        {"a song padded by a comment just under the bound",
         [&](const QString& f) { return writeSparse(f, saved + "<!--", "-->", justUnderTheBound); }, QString()},
        {"a name of 100 MB",
         [&](const QString& f) {
             return apptest::writeAll(f, QByteArray(saved).replace(node, "<node name=\"" + hundredMegabytes + "\""));
         },
         longValue},
        {"an attribute of 100 MB",
         [&](const QString& f) {
             return apptest::writeAll(f, QByteArray(saved).replace(node, node + " note=\"" + hundredMegabytes + "\""));
         },
         longValue},
    };
    int row = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const QString file = dir.filePath(QStringLiteral("beyond%1.vns").arg(++row));
        ASSERT_TRUE(r.make(file));
        varnel::test::MessageCapture log;
        program.open(file);
        QFile::remove(file);
        EXPECT_FALSE(program.client->sessionController()->loaded());
        ASSERT_EQ(program.answers.shown.size(), 1) << program.answers.shown.join("\n").left(1000).toStdString();
        const QString shown = program.answers.shown.first();
        EXPECT_TRUE(shown.startsWith(QStringLiteral("The session file %1 could not be read.\n\nline ").arg(file)))
            << shown.left(1000).toStdString();
        if (!r.why.isEmpty())
            EXPECT_TRUE(shown.endsWith(": " + r.why)) << shown.left(1000).toStdString();
        EXPECT_LT(shown.size(), 1000);
        EXPECT_EQ(log.warnings().filter(file + " not read: ").size(), 1) << log.warnings().join("\n").left(2000).toStdString();
        for (const QString& message : log.messages())
            EXPECT_LT(message.size(), 1000) << message.left(1000).toStdString();
    }
}

/// Where in a song the file is named.
enum class Place { Content, InstrumentFile, AudioFile };

TEST_F(OutsideSong, AnythingButARegularFileWhereTheSongNamesAFileIsRefusedWithOneWarningAndTheSongOpens)
{
    struct Where
    {
        const char* name;
        Place place;
    };
    const Where places[] = {
        {"instrument content", Place::Content},
        {"instrument file", Place::InstrumentFile},
        {"audio clip's file", Place::AudioFile},
    };
    int row = 0;
    for (const Where& where : places) {
        for (const Kind& kind : kKinds) {
            SCOPED_TRACE(std::string(kind.name) + " as the " + where.name);
            const QString folder = QStringLiteral("row%1").arg(++row);
            QString item = dir.filePath(folder + "/item");
            QString itemName = pianoName;
            QByteArray song = saved;
            if (where.place == Place::Content)
                song = withState(song, piano, "ContentPath", item);
            else if (where.place == Place::InstrumentFile)
                song = withState(song, piano, "InstrumentXml", item);
            ASSERT_FALSE(song.isEmpty());
            const QString file = copyOfTheSong(folder, song);
            ASSERT_FALSE(file.isEmpty());
            if (where.place == Place::AudioFile) {
                item = QFileInfo(file).absolutePath() + "/Audio Files/" + audioFile;
                itemName = audioFile;
                ASSERT_TRUE(QFile::remove(item));
            }
            std::optional<BoundSocket> socket;
            ASSERT_TRUE(kind.make(item, socket));
            // A link out of the package is refused before anything opens it.
            const QString what = where.place == Place::AudioFile && QFileInfo(item).isSymLink()
                                     ? QStringLiteral("it leads outside the session folder")
                                     : QString::fromLatin1(kind.what);
            // A reader held in the open is let go after ten seconds: the
            // test fails instead of hanging.
            std::optional<varnel::test::FifoRescue> rescue;
            if (QString(kind.name) == "FIFO")
                rescue.emplace(item);

            varnel::test::MessageCapture log;
            program.open(file);
            EXPECT_FALSE(rescue && rescue->stop()) << "the open waited on the FIFO";
            EXPECT_TRUE(program.client->sessionController()->loaded())
                << program.answers.shown.join("\n").toStdString();
            const QStringList warned = log.warnings().filter(item);
            EXPECT_EQ(warned.size(), 1) << log.warnings().join("\n").toStdString();
            for (const QString& warning : warned) {
                EXPECT_TRUE(warning.contains(itemName)) << warning.toStdString();
                EXPECT_TRUE(warning.contains(what)) << warning.toStdString();
            }
            // The user is told too, once, in the words of the warning.
            const QStringList told = program.answers.shown.filter(item);
            EXPECT_EQ(told.size(), 1) << program.answers.shown.join("\n").toStdString();
            for (const QString& warning : warned)
                EXPECT_TRUE(told.join("").contains(warning)) << told.join("").toStdString();
        }
    }
}

TEST_F(OutsideSong, ASongThatIsNoRegularFileOrTooLargeIsRefusedWithAMessageAndTheOpenSessionStays)
{
    const QString open = copyOfTheSong("open", saved);
    ASSERT_FALSE(open.isEmpty());
    program.open(open);
    SessionController* session = program.client->sessionController();
    ASSERT_TRUE(session->loaded()) << program.answers.shown.join("\n").toStdString();

    const QString fifo = dir.filePath("fifo.vns");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = dir.filePath("zero.vns");
    ASSERT_TRUE(QFile::link("/dev/zero", zero));
    // Sparse: a byte past the bound, and nothing of it on the disk.
    const QString large = dir.filePath("large.vns");
    {
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(1073741824) + 1));
    }
    struct Refused
    {
        QString file;
        QString why;
    };
    const Refused rows[] = {
        {fifo, "it is a FIFO"},
        {zero, "it is a device"},
        {large, "it is larger than 1073741824 bytes"},
    };
    for (const Refused& row : rows) {
        SCOPED_TRACE(row.file.toStdString());
        varnel::test::FifoRescue rescue(fifo);
        program.answers.shown.clear();
        program.client->openSession(row.file);
        EXPECT_FALSE(rescue.stop()) << "the open waited on the FIFO";
        EXPECT_EQ(program.answers.shown,
                  QStringList{QStringLiteral("The session file %1 could not be read: %2").arg(row.file, row.why)});
        EXPECT_EQ(session->sessionFileName(), open);
        EXPECT_TRUE(session->loaded());
    }
}

// A song is read and parsed off the GUI thread: while the read is held, the
// window's timers run; let go, the song opens.
TEST_F(OutsideSong, TheWindowRunsItsTimersWhileTheSongIsRead)
{
    const QString file = copyOfTheSong("held", saved);
    ASSERT_FALSE(file.isEmpty());
    bool opening = true;
    bool ranWhileHeld = false;
    // Held on the thread that runs the window, the read is let go by nobody:
    // it goes on by itself at the deadline, no longer held.
    varnel::test::PointHold hold(StateDeSerializerPausePoint::ReadStarted);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!hold.holding())
            return;
        ranWhileHeld = opening;
        hold.release();
    });
    watch.start(1);
    program.client->openSession(file);
    opening = false;
    EXPECT_TRUE(ranWhileHeld) << "the read held the window";
    EXPECT_TRUE(program.client->sessionController()->loaded()) << program.answers.shown.join("\n").toStdString();
}

/// `wav` with its data chunk declaring `samples` 16-bit samples, grown to
/// hold them as a hole: a sparse file, nothing of it on the disk past what
/// was there.
bool declareSparseData(const QString& wav, qint64 samples)
{
    QFile file(wav);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const QByteArray head = file.read(4096);
    const int data = head.indexOf("data");
    if (data < 0)
        return false;
    const qint64 bytes = samples * 2;
    auto le32 = [](qint64 value) {
        QByteArray four(4, '\0');
        for (int i = 0; i < 4; ++i)
            four[i] = char((value >> (8 * i)) & 0xff);
        return four;
    };
    return file.seek(4) && file.write(le32(data + 8 + bytes - 8)) == 4 && file.seek(data + 4)
           && file.write(le32(bytes)) == 4 && file.resize(data + 8 + bytes);
}

/// The files in `package`'s audio folder other than `take`.
QStringList othersThan(const QString& package, const QString& take)
{
    // A copy being written lies beside its name, hidden, until it is whole.
    QStringList files = QDir(package + "/Audio Files").entryList(QDir::Files | QDir::Hidden);
    files.removeAll(take);
    return files;
}

// A song whose audio is fitted to its tempo but names no stretched copy asks
// for one at open: a sparse file declaring minutes of audio is stretched no
// further than the audio it stores, and a long stretch still running when
// the program ends is stopped and leaves no partial copy.
/// The fixture's song with its recording fitted to the tempo at the largest
/// ratio there is (the slowest song, the fastest file), as a song from
/// elsewhere: fitted, and no stretched copy named. Empty when it could not
/// be made.
QByteArray fittedSong(Program& program)
{
    qobject_cast<NormalizedFloatTranslator*>(program.state("/Client/Conductor/Tempo")->translator())
        ->setUnnormalized(30.0f);
    const std::vector<AudioSourceController*> sources = program.client->sessionFileManager()->audioSources();
    if (sources.size() != 1)
        return QByteArray();
    const std::string node = "/Client/SessionFileManager/Audio/" + sources.front()->name();
    qobject_cast<NormalizedFloatTranslator*>(program.state(node + "/OriginalTempo")->translator())
        ->setUnnormalized(350.0f);
    controllers::setOn(program.state(node + "/FitTempo"), true);
    SessionController* session = program.client->sessionController();
    apptest::waitForMedia(program);
    if (!session->saveSession(session->sessionFileName()))
        return QByteArray();
    apptest::waitForMedia(program);
    return withState(apptest::readAll(session->sessionFileName()), QString::fromStdString(sources.front()->name()),
                     "StretchedFileName", QString());
}

TEST_F(OutsideSong, AStretchAtOpenReadsOnlyTheAudioTheFileStoresAndStopsWhenTheProgramEnds)
{
    const QByteArray fitted = fittedSong(program);
    ASSERT_FALSE(fitted.isEmpty());
    SessionController* session = program.client->sessionController();

    // A copy would write the holes out: the take is made sparse in place.
    auto songWithTake = [&](const QString& folder, const QString& take, qint64 sparseSamples) {
        const QString file = copyOfTheSong(folder, fitted);
        const QString audio = QFileInfo(file).absolutePath() + "/Audio Files/";
        for (const QString& other : othersThan(QFileInfo(file).absolutePath(), audioFile))
            QFile::remove(audio + other);
        QFile::remove(audio + audioFile);
        const bool made = QFile::copy(take, audio + audioFile)
                          && (sparseSamples == 0 || declareSparseData(audio + audioFile, sparseSamples));
        return made ? file : QString();
    };
    auto stretchEnded = [&] {
        return !controllers::isOn(program.state("/Client/TaskManager/Busy"));
    };

    // 0.5 s stored, 45 s declared: some 6 s stretched, not 9 minutes.
    const QString sparseSong = songWithTake("sparse", apptest::soxSine(dir, "sparse.wav", 330.0, 0.5), 2000000);
    ASSERT_FALSE(sparseSong.isEmpty());
    program.open(sparseSong);
    ASSERT_TRUE(session->loaded()) << program.answers.shown.join("\n").toStdString();
    QElapsedTimer clock;
    clock.start();
    while (!stretchEnded() && clock.elapsed() < 120000)
        Program::waitForEvents();
    ASSERT_TRUE(stretchEnded());
    const QString package = QFileInfo(sparseSong).absolutePath();
    const QStringList made = othersThan(package, audioFile);
    ASSERT_EQ(made.size(), 1) << made.join(", ").toStdString();
    // Float stereo: 8 bytes a frame; the 0.5 s stored, 1 s as the margin.
    const qint64 bound = qint64(1.5 * 44100 * 350.0 / 30.0) * 8;
    EXPECT_LT(QFileInfo(package + "/Audio Files/" + made.first()).size(), bound) << made.first().toStdString();

    // Twenty seconds stored: the stretch (seconds of work) still runs when
    // the program ends, and its copy of some 80 MB fits the free space a
    // stretch keeps (64 MiB) on a test machine's disk.
    const QString song = songWithTake("long", apptest::soxSine(dir, "long.wav", 330.0, 20.0), 0);
    ASSERT_FALSE(song.isEmpty());
    program.open(song);
    ASSERT_TRUE(session->loaded()) << program.answers.shown.join("\n").toStdString();
    const QString longPackage = QFileInfo(song).absolutePath();
    clock.restart();
    while (othersThan(longPackage, audioFile).isEmpty() && clock.elapsed() < 60000)
        Program::waitForEvents();
    ASSERT_FALSE(othersThan(longPackage, audioFile).isEmpty()) << "the stretch began";
    ASSERT_FALSE(stretchEnded());
    running.reset();
    const QStringList left = othersThan(longPackage, audioFile);
    EXPECT_TRUE(left.isEmpty()) << "the partial copy is removed: " << left.join(", ").toStdString();
}

// A stretch at open is made only where its copy fits: the fitted song, on a
// small disk of the test's own with a megabyte free past the 64 MiB a copy
// leaves free, asks for a copy of some 2 MB. The song opens with its clip
// playing the recording as it is, the open's one message names the file and
// why, and the disk is as it was.
TEST_F(OutsideSong, AStretchAtOpenThatWouldNotFitIsNotMadeAndTheUserIsTold)
{
    // The session reaches its files through their resolved paths.
    varnel::test::SmallFileSystem disk(72 << 20, varnel::test::SmallFileSystem::Way::Here);
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    const QByteArray fitted = fittedSong(program);
    ASSERT_FALSE(fitted.isEmpty());
    const QString copy = disk.filePath(QFileInfo(package).fileName());
    ASSERT_TRUE(SessionController::cpDir(package, copy));
    for (const QString& other : othersThan(copy, audioFile))
        ASSERT_TRUE(QFile::remove(copy + "/Audio Files/" + other));
    const QString song = copy + "/Saved.vns";
    ASSERT_TRUE(apptest::writeAll(song, fitted));
    // Files in the package, with their sizes.
    const auto files = [&] {
        QStringList listed;
        QDirIterator it(copy, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            listed << path + " " + QString::number(QFileInfo(path).size());
        }
        listed.sort();
        return listed.join("\n");
    };

    const auto full = disk.fill((qint64(64) << 20) + (1 << 20));
    ASSERT_TRUE(full);
    const QString before = files();
    const qint64 free = disk.freeBytes();
    program.open(song);
    SessionController* session = program.client->sessionController();
    ASSERT_TRUE(session->loaded()) << program.answers.shown.join("\n").toStdString();
    QElapsedTimer clock;
    clock.start();
    while (controllers::isOn(program.state("/Client/TaskManager/Busy")) && clock.elapsed() < 30000)
        Program::waitForEvents();
    EXPECT_FALSE(controllers::isOn(program.state("/Client/TaskManager/Busy")));

    EXPECT_EQ(files(), before);
    EXPECT_EQ(disk.freeBytes(), free) << "the disk as it was";
    ASSERT_EQ(program.answers.shown.size(), 1) << program.answers.shown.join("\n").toStdString();
    const QString told = program.answers.shown.first();
    EXPECT_TRUE(told.contains("Session: the audio file \"" + audioFile + "\" is not fitted to the song's tempo and "
                              "plays as it is (" + copy + "/Audio Files/" + audioFile + "): its stretched copy "
                              "would take "))
        << told.toStdString();
    EXPECT_TRUE(told.contains("free on the disk")) << told.toStdString();
    const std::vector<AudioSourceController*> sources = program.client->sessionFileManager()->audioSources();
    ASSERT_EQ(sources.size(), 1u);
    StretchableAudioSource* played = sources.front()->audioSource();
    ASSERT_TRUE(played && played->fileSource());
    EXPECT_EQ(played->streamedSource(), played->fileSource()) << "the recording as it is";
}

} // namespace outsidesongtest
