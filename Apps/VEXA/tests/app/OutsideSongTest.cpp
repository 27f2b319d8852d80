// A song from elsewhere, opened through the program's opener with the real
// plug-ins and content: whatever a file it names turns out to be (a FIFO, a
// link to /dev/zero, a folder, a socket), as an instrument's content, an
// instrument file or an audio clip's file, the song opens without it, one
// warning names the item, the path and why, and the user is told the same
// once. A song that is itself a FIFO, a
// link to /dev/zero or larger than any session is refused with a message
// naming it, and the open session stays.

#include "ProgramRig.h"
#include "SongStates.h"

#include "SessionFileManager/SessionFileManager.h"

#include "StateMap/StateDeSerializer.h"
#include "TestSupport/FifoRescue.h"
#include "TestSupport/MessageCapture.h"

#include <QDir>
#include <QFileInfo>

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
    Program program{dir};
    QString piano;
    QString pianoName;
    QString package;
    /// The recording's name in the package's "Audio Files".
    QString audioFile;
    QByteArray saved;
};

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
        ASSERT_TRUE(file.resize(StateDeSerializer::kMaxFileBytes + 1));
    }
    struct Refused
    {
        QString file;
        QString why;
    };
    const Refused rows[] = {
        {fifo, "it is a FIFO"},
        {zero, "it is a device"},
        {large, QStringLiteral("it is larger than %1 bytes").arg(StateDeSerializer::kMaxFileBytes)},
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

} // namespace outsidesongtest
