// Creating the files the program writes for the user, on real links made
// in the test: a new file never opens a name that exists (a link that leads
// nowhere included); a replacing file is written beside its name, which
// holds what it held (byte for byte, or nothing) until the commit and after
// an abandon, and takes a link's place leaving its target as it was. The
// commit's order on the disk (the file synced before its rename, the folder
// after) is seen through the system calls themselves, which this program
// passes through a recorder of its own; through its own openat, a file or a
// link is put under a work file's name the moment before it is made. A new
// folder takes its name only whole (everything in it synced first), never
// in the place of what appeared there, and what it leaves when abandoned or
// killed goes with nothing it links to.

#include "qelBase/NewFile.h"

#include "TestSupport/FifoRescue.h"
#include "TestSupport/LinkTraps.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace newfiletest {

/// The calls of the commit that put a file on the disk, in their order:
/// each with the inode it acted on.
struct DiskCall
{
    std::string call;
    ino_t inode;
};

std::mutex g_callsMutex;
bool g_recording = false;
std::vector<DiskCall> g_calls;

void record(const char* call, ino_t inode)
{
    const std::lock_guard<std::mutex> lock(g_callsMutex);
    if (g_recording)
        g_calls.push_back({call, inode});
}

ino_t inodeOf(int fd)
{
    struct stat status;
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

ino_t inodeAt(int folder, const char* name)
{
    struct stat status;
    return ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 ? status.st_ino : 0;
}

/// What a test puts under the name of a work file the moment before the
/// library makes it there, as another program racing the write could.
struct Planting
{
    enum What { File, Link };
    What what;
    /// The link's target (Link).
    QByteArray target;
    /// Under every name tried, or under the first only.
    bool everyName;
    /// The names planted, in the folder of the work file.
    std::vector<QByteArray> names;
};
Planting* g_planting = nullptr;
const char kPlanted[] = "someone else's bytes, longer than the export";

using OpenAt = int (*)(int, const char*, int, ...);
OpenAt realOpenAt()
{
    static const auto real = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
    return real;
}

void plantBefore(int folder, const char* name, int flags)
{
    Planting* planting = g_planting;
    const QByteArray named(name);
    if (!planting || !(flags & O_CREAT) || !named.startsWith('.') || !named.endsWith(".part")
        || (!planting->everyName && !planting->names.empty()))
        return;
    bool planted = false;
    if (planting->what == Planting::Link) {
        planted = ::symlinkat(planting->target.constData(), folder, name) == 0;
    } else {
        const int fd = realOpenAt()(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        planted = fd >= 0 && ::write(fd, kPlanted, std::strlen(kPlanted)) == ssize_t(std::strlen(kPlanted));
        if (fd >= 0)
            ::close(fd);
    }
    if (planted)
        planting->names.push_back(named);
}

} // namespace newfiletest

// This program's own openat, which the library's calls reach first: a
// planting the test asked for, then the system's.
extern "C" int openat(int folder, const char* name, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    newfiletest::plantBefore(folder, name, flags);
    return newfiletest::realOpenAt()(folder, name, flags, mode);
}

// This program's own fsync and renameat, which the library's calls reach
// first: each is recorded, then done by the system's.
extern "C" int fsync(int fd)
{
    newfiletest::record("fsync", newfiletest::inodeOf(fd));
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    newfiletest::record("renameat", newfiletest::inodeAt(fromFolder, from));
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
    return real(fromFolder, from, toFolder, to);
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    newfiletest::record("renameat", newfiletest::inodeAt(fromFolder, from));
    static const auto real = reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned int)>(
        ::dlsym(RTLD_NEXT, "renameat2"));
    return real(fromFolder, from, toFolder, to, flags);
}

namespace newfiletest {

using varnel::test::FifoRescue;
using varnel::test::LinkTraps;
using varnel::test::TempDir;

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

bool writeAll(int fd, const QByteArray& bytes)
{
    return fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
}

bool writeAndClose(int fd, const QByteArray& bytes)
{
    const bool written = writeAll(fd, bytes);
    if (fd >= 0)
        ::close(fd);
    return written;
}

/// What a name holds: its bytes, or "(nothing)" when nothing is there.
std::string contents(const QString& path)
{
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return "(nothing)";
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "(unreadable)";
}

/// The folder's entries, hidden ones included.
QString entries(const QString& folder)
{
    return QDir(folder)
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name)
        .join(' ');
}

/// A package folder holding the links of LinkTraps.
class NewFile : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(traps.laid()); }

    TempDir dir;
    LinkTraps traps{dir.filePath("Package")};
};

TEST_F(NewFile, ANameThatExistsInAnyFormIsTakenAndNeverOpened)
{
    for (const LinkTraps::Trap& trap : traps.all()) {
        EXPECT_TRUE(qel::nameTaken(encoded(trap.name).constData())) << trap.kind;
        errno = 0;
        EXPECT_EQ(qel::createNewFile(encoded(trap.name).constData()), -1) << trap.kind;
        EXPECT_EQ(errno, EEXIST) << trap.kind;
        EXPECT_TRUE(QFileInfo(trap.name).isSymLink()) << trap.kind;
    }
    EXPECT_TRUE(traps.untouched());

    const QString free = dir.filePath("Package/free.wav");
    EXPECT_FALSE(qel::nameTaken(encoded(free).constData()));
    EXPECT_TRUE(writeAndClose(qel::createNewFile(encoded(free).constData()), "new"));
    EXPECT_EQ(contents(free), "new");
    EXPECT_EQ(qel::createNewFile(encoded(free).constData()), -1) << "made once";
}

/// What a replacing file meets under its name.
struct Before
{
    const char* kind;
    QString name;
    /// What the name holds before, and must hold until the commit.
    std::string held;
};

std::vector<Before> namesToReplace(TempDir& dir, const LinkTraps& traps)
{
    std::vector<Before> before;
    for (const LinkTraps::Trap& trap : traps.all())
        before.push_back({trap.kind, trap.name, contents(trap.name)});
    before.push_back({"the user's file", dir.writeFile("Package/own.wav", "the old take"), "the old take"});
    before.push_back({"nothing", dir.filePath("Package/new.wav"), "(nothing)"});
    return before;
}

// Written and not committed, the name holds what it held, and other
// programs see no part of the new file under it; the commit puts the whole
// file there: a link is replaced by it, its target never written.
TEST_F(NewFile, AReplacingFileTakesTheNamesPlaceOnlyWhenCommitted)
{
    const std::vector<Before> cases = namesToReplace(dir, traps);
    for (const Before& c : cases) {
        qel::ReplacingFile file(c.name);
        ASSERT_TRUE(file.open()) << c.kind << ": " << std::strerror(errno);
        EXPECT_FALSE(file.writesInPlace()) << c.kind;
        ASSERT_TRUE(writeAll(file.handle(), "the new export")) << c.kind;
        EXPECT_EQ(contents(c.name), c.held) << c.kind << ": something of the new file stands under the name";
        const QFileInfo work(QFile::decodeName(file.workPath()));
        EXPECT_EQ(work.absolutePath().toStdString(), dir.filePath("Package").toStdString())
            << c.kind << ": the work file lies beside the name";
        EXPECT_TRUE(work.fileName().startsWith("." + QFileInfo(c.name).fileName() + ".")) << c.kind;
        EXPECT_TRUE(work.fileName().endsWith(".part")) << c.kind;
        EXPECT_TRUE(file.commit()) << c.kind << ": " << std::strerror(errno);
        EXPECT_TRUE(LinkTraps::replacedByFile(c.name)) << c.kind;
        EXPECT_EQ(contents(c.name), "the new export") << c.kind;
        EXPECT_FALSE(work.exists()) << c.kind;
    }
    EXPECT_TRUE(traps.untouched());
    EXPECT_EQ(entries(dir.filePath("Package")).toStdString(), "dangling.wav existing.wav new.wav own.wav");
}

// A cancel, a failure, a quit: abandoned, or let go without a commit, the
// file leaves the name as it was (the old file byte for byte, a link as a
// link, nothing where there was nothing) and nothing beside it.
TEST_F(NewFile, AnAbandonedReplacingFileLeavesTheNameAsItWas)
{
    const std::vector<Before> cases = namesToReplace(dir, traps);
    for (const bool destroyed : {false, true}) {
        for (const Before& c : cases) {
            const std::string trace = std::string(c.kind) + (destroyed ? ", let go" : ", abandoned");
            const bool link = QFileInfo(c.name).isSymLink();
            {
                qel::ReplacingFile file(c.name);
                ASSERT_TRUE(file.open()) << trace;
                ASSERT_TRUE(writeAll(file.handle(), "half an export")) << trace;
                if (!destroyed) {
                    file.abandon();
                    EXPECT_FALSE(file.commit()) << trace << ": nothing is left to commit";
                }
            }
            EXPECT_EQ(contents(c.name), c.held) << trace;
            EXPECT_EQ(QFileInfo(c.name).isSymLink(), link) << trace;
        }
    }
    EXPECT_TRUE(traps.untouched());
    EXPECT_EQ(entries(dir.filePath("Package")).toStdString(), "dangling.wav existing.wav own.wav");
}

// The work file is only ever made, never opened where something stands:
// a file or a link put under its name the moment before (by a program
// racing the write) is passed by for another name, the file's bytes and
// the link's target as they were. With something under every name tried,
// the open fails and says so, the destination holding what it held.
TEST_F(NewFile, AFileOrALinkPutUnderTheWorkFilesNameFirstIsPassedByUntouched)
{
    const struct
    {
        const char* what;
        Planting::What planted;
        /// The link's target (a link).
        QString target;
        bool everyName;
    } rows[] = {
        {"another program's file", Planting::File, QString(), false},
        {"a link to a file outside", Planting::Link, traps.existing().target, false},
        {"a link that leads nowhere", Planting::Link, traps.dangling().target, false},
        {"another program's file under every name tried", Planting::File, QString(), true},
        {"a link to a file outside under every name tried", Planting::Link, traps.existing().target, true},
    };
    const QString own = dir.writeFile("Package/own.wav", "the old take");
    const QString folder = dir.filePath("Package");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Planting planting{row.planted, encoded(row.target), row.everyName, {}};
        qel::ReplacingFile file(own);
        g_planting = &planting;
        errno = 0;
        const bool opened = file.open();
        const int error = errno;
        g_planting = nullptr;
        ASSERT_FALSE(planting.names.empty()) << "nothing was planted";
        bool committed = false;
        if (opened) {
            const QByteArray work = file.workPath().mid(file.workPath().lastIndexOf('/') + 1);
            EXPECT_EQ(std::count(planting.names.begin(), planting.names.end(), work), 0)
                << "the work file opened the planted " << work.constData();
            committed = writeAll(file.handle(), "the new export") && file.commit();
        }
        if (row.everyName) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(error, EEXIST) << std::strerror(error);
            EXPECT_EQ(contents(own), "the old take");
        } else {
            EXPECT_TRUE(opened) << std::strerror(error);
            EXPECT_TRUE(committed) << std::strerror(errno);
            EXPECT_EQ(contents(own), "the new export");
        }
        QStringList expected{"dangling.wav", "existing.wav", "own.wav"};
        for (const QByteArray& name : planting.names) {
            const QString path = folder + '/' + QFile::decodeName(name);
            expected << QFile::decodeName(name);
            if (row.planted == Planting::Link) {
                char target[4096] = {};
                EXPECT_GT(::readlink(encoded(path).constData(), target, sizeof target - 1), 0)
                    << name.constData() << " is no longer a link";
                EXPECT_EQ(QByteArray(target), planting.target) << name.constData();
            } else {
                EXPECT_FALSE(QFileInfo(path).isSymLink());
                EXPECT_EQ(contents(path), kPlanted) << name.constData() << " was written";
            }
        }
        EXPECT_TRUE(traps.untouched()) << "a write went through a planted link";
        expected.sort();
        EXPECT_EQ(entries(folder).toStdString(), expected.join(' ').toStdString());
        for (const QByteArray& name : planting.names)
            QFile::remove(folder + '/' + QFile::decodeName(name));
        dir.writeFile("Package/own.wav", "the old take");
    }
}

// The file the user chose to replace lends the new one its permission.
TEST_F(NewFile, AReplacedFileKeepsItsPermission)
{
    const QString own = dir.writeFile("Package/own.wav", "old");
    ASSERT_EQ(::chmod(encoded(own).constData(), 0640), 0);
    qel::ReplacingFile file(own);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(writeAll(file.handle(), "new"));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(contents(own), "new");
    struct stat status;
    ASSERT_EQ(::stat(encoded(own).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// The commit's order on the disk: the file's bytes are synced before the
// file takes the name (else a crash could leave the name holding a file of
// the right length whose blocks never arrived), and the folder after (else
// the rename itself could be lost).
TEST_F(NewFile, TheCommitSyncsTheFileBeforeItTakesTheNameAndTheFolderAfter)
{
    const QString own = dir.writeFile("Package/own.wav", "old");
    qel::ReplacingFile file(own);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(writeAll(file.handle(), "new"));
    const ino_t written = inodeOf(file.handle());
    struct stat folder;
    ASSERT_EQ(::stat(encoded(dir.filePath("Package")).constData(), &folder), 0);
    {
        const std::lock_guard<std::mutex> lock(g_callsMutex);
        g_calls.clear();
        g_recording = true;
    }
    const bool committed = file.commit();
    std::vector<DiskCall> calls;
    {
        const std::lock_guard<std::mutex> lock(g_callsMutex);
        g_recording = false;
        calls.swap(g_calls);
    }
    ASSERT_TRUE(committed);
    EXPECT_EQ(contents(own), "new");
    const auto at = [&calls](const char* call, ino_t inode) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].call == call && calls[i].inode == inode)
                return int(i);
        return -1;
    };
    const int fileSynced = at("fsync", written);
    const int renamed = at("renameat", written);
    const int folderSynced = at("fsync", folder.st_ino);
    std::string seen;
    for (const DiskCall& call : calls)
        seen += call.call + (call.inode == written ? "(file) " : call.inode == folder.st_ino ? "(folder) " : "(?) ");
    ASSERT_GE(renamed, 0) << seen;
    EXPECT_GE(fileSynced, 0) << "the file was never synced: " << seen;
    EXPECT_LT(fileSynced, renamed) << "the file took the name before it was synced: " << seen;
    EXPECT_GT(folderSynced, renamed) << "the folder was not synced after the rename: " << seen;
}

// A FIFO (as a device) under an export's name is never replaced: written as
// it is, without waiting for a reader. With none, the open fails at once;
// with one, the bytes reach it. An open that waited would be freed by the
// rescue's reader after a moment, and the test fails by name.
TEST_F(NewFile, AFifoUnderTheNameIsWrittenInPlaceWithoutWaitingForAReader)
{
    const QString pipe = dir.filePath("Package/Pipe.wav");
    ASSERT_EQ(::mkfifo(encoded(pipe).constData(), 0600), 0);
    {
        qel::ReplacingFile file(pipe);
        errno = 0;
        FifoRescue rescue(pipe, FifoRescue::Stuck::Writer, std::chrono::seconds(5));
        const bool opened = file.open();
        const int error = errno;
        ASSERT_FALSE(rescue.stop()) << "the open waited for the FIFO's reader";
        EXPECT_FALSE(opened);
        EXPECT_EQ(error, ENXIO) << std::strerror(error);
        struct stat fifo;
        ASSERT_EQ(::lstat(encoded(pipe).constData(), &fifo), 0);
        EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
    }
    const int reader = ::open(encoded(pipe).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    qel::ReplacingFile file(pipe);
    ASSERT_TRUE(file.open()) << std::strerror(errno);
    EXPECT_TRUE(file.writesInPlace());
    EXPECT_TRUE(file.workPath().isEmpty());
    EXPECT_TRUE(writeAll(file.handle(), "to the reader"));
    EXPECT_TRUE(file.commit());
    char got[32] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 13);
    EXPECT_STREQ(got, "to the reader");
    ::close(reader);
    struct stat fifo;
    ASSERT_EQ(::lstat(encoded(pipe).constData(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
    EXPECT_EQ(entries(dir.filePath("Package")).toStdString(), "Pipe.wav dangling.wav existing.wav");

    // A writer whose names may come from elsewhere (a save, a copy into a
    // package) has the FIFO replaced, as a file would be, without opening it.
    qel::ReplacingFile save(pipe, qel::ReplacingFile::Special::Replaced);
    FifoRescue rescue(pipe, FifoRescue::Stuck::Writer, std::chrono::seconds(5));
    ASSERT_TRUE(save.open()) << std::strerror(errno);
    ASSERT_FALSE(rescue.stop()) << "the FIFO was opened";
    EXPECT_FALSE(save.writesInPlace());
    ASSERT_TRUE(writeAll(save.handle(), "saved"));
    ASSERT_TRUE(save.commit());
    EXPECT_EQ(contents(pipe), "saved");
    EXPECT_EQ(entries(dir.filePath("Package")).toStdString(), "Pipe.wav dangling.wav existing.wav");
}

// A folder of that name is not replaced, and nothing is left beside it.
TEST_F(NewFile, AFolderUnderTheNameIsRefused)
{
    const QString folder = dir.filePath("Package/Folder.wav");
    QDir().mkpath(folder);
    qel::ReplacingFile file(folder);
    errno = 0;
    EXPECT_FALSE(file.open());
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(entries(dir.filePath("Package")).toStdString(), "Folder.wav dangling.wav existing.wav");
}

// A commit that cannot rename (a folder put under the name meanwhile) says
// why, leaves the name as it was and nothing beside it.
TEST_F(NewFile, ACommitThatCannotTakeTheNameSaysWhyAndLeavesNothingBeside)
{
    const QString name = dir.filePath("Package/Mix.wav");
    qel::ReplacingFile file(name);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(writeAll(file.handle(), "the new export"));
    ASSERT_TRUE(QDir().mkpath(name));
    dir.writeFile("Package/Mix.wav/kept.txt", "kept");
    errno = 0;
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(errno, EISDIR) << std::strerror(errno);
    EXPECT_EQ(contents(name + "/kept.txt"), "kept");
    EXPECT_EQ(entries(dir.filePath("Package")).toStdString(), "Mix.wav dangling.wav existing.wav");
}

// The notes of unfinished writes only serve the clean-up after a kill: a
// journal folder gone (the user removed it while the program runs) costs
// no write.
TEST(ReplacingFile, AJournalThatTakesNoNoteCostsNoWrite)
{
    TempDir dir;
    qel::ReplacingFile::setJournal(dir.filePath("Journal"));
    ASSERT_TRUE(QDir(dir.filePath("Journal")).removeRecursively());
    qel::ReplacingFile out(dir.filePath("Song.vns"));
    const bool opened = out.open();
    const int error = errno;
    const bool committed = opened && writeAll(out.handle(), "<song/>") && out.commit();
    qel::ReplacingFile::setJournal(QString());
    ASSERT_TRUE(opened) << std::strerror(error);
    EXPECT_TRUE(committed);
    EXPECT_EQ(contents(dir.filePath("Song.vns")), "<song/>");
    EXPECT_EQ(entries(dir.path()).toStdString(), "Song.vns");
}

// A name of the longest length a folder takes still gets a work file
// beside it, its own name cut short between whole characters.
TEST(ReplacingFile, ADestinationOfTheLongestNameGetsAWorkFileBesideIt)
{
    TempDir dir;
    // 255 bytes, two of them per "é".
    const QString name = QString(100, QChar(0xE9)) + QString(51, 'a') + ".wav";
    ASSERT_EQ(encoded(name).size(), 255);
    qel::ReplacingFile out(dir.filePath(name));
    ASSERT_TRUE(out.open()) << std::strerror(errno);
    const QString work = QFileInfo(QFile::decodeName(out.workPath())).fileName();
    EXPECT_LE(encoded(work).size(), 255);
    EXPECT_TRUE(work.startsWith("." + QString(10, QChar(0xE9)))) << work.toStdString();
    EXPECT_FALSE(work.contains(QChar(QChar::ReplacementCharacter))) << work.toStdString();
    ASSERT_TRUE(writeAll(out.handle(), "whole"));
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(contents(dir.filePath(name)), "whole");
    EXPECT_EQ(entries(dir.path()).toStdString(), name.toStdString());
}

// A recording plays while it grows, so its file takes the name at once:
// before a byte is written the name is a new, empty file, and a link there
// is replaced by it, never written through.
TEST_F(NewFile, AFileInPlaceTakesTheNameAtOnce)
{
    for (const LinkTraps::Trap& trap : traps.all()) {
        const int fd = qel::createInPlace(encoded(trap.name).constData());
        ASSERT_GE(fd, 0) << trap.kind;
        EXPECT_TRUE(LinkTraps::replacedByFile(trap.name)) << trap.kind;
        EXPECT_EQ(contents(trap.name), "") << trap.kind;
        EXPECT_TRUE(writeAndClose(fd, "take")) << trap.kind;
        EXPECT_EQ(contents(trap.name), "take") << trap.kind;
    }
    EXPECT_TRUE(traps.untouched());
    EXPECT_EQ(entries(dir.filePath("Package")).toStdString(), "dangling.wav existing.wav");
}

// -- NewFolder ---------------------------------------------------------------------

/// The calls recorded while `run` runs.
std::vector<DiskCall> recorded(const std::function<void()>& run)
{
    {
        const std::lock_guard<std::mutex> lock(g_callsMutex);
        g_calls.clear();
        g_recording = true;
    }
    run();
    const std::lock_guard<std::mutex> lock(g_callsMutex);
    g_recording = false;
    std::vector<DiskCall> calls;
    calls.swap(g_calls);
    return calls;
}

ino_t inodeOfPath(const QString& path)
{
    struct stat status;
    return ::lstat(encoded(path).constData(), &status) == 0 ? status.st_ino : 0;
}

/// Fills a package's work folder as a save does: the song, and a take in a
/// folder of its own.
void fillPackage(const QString& folder)
{
    QDir().mkpath(folder + "/Audio Files");
    for (const auto& [name, bytes] : {std::pair<QString, QByteArray>{"Song.vns", "<song/>"},
                                      std::pair<QString, QByteArray>{"Audio Files/take.wav", "the take"}}) {
        QFile file(folder + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    }
}

/// A music folder that packages are made in, and a folder outside it with
/// a file of the user's and links' targets (LinkTraps).
class NewFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(music));
        ASSERT_FALSE(dir.writeFile("Outside/mine.wav", "mine").isEmpty());
        ASSERT_TRUE(traps.laid());
    }
    /// What lies outside is as it was.
    void expectOutsideUntouched()
    {
        EXPECT_EQ(contents(outside + "/mine.wav"), "mine");
        EXPECT_TRUE(traps.untouched());
    }

    TempDir dir;
    const QString music = dir.filePath("Music");
    const QString outside = dir.filePath("Outside");
    LinkTraps traps{dir.filePath("Traps")};
};

// Until the commit nothing stands under the package's name: it is filled
// under a hidden name of its own beside it. The commit puts every file and
// folder in it on the disk before the rename, and the rename there after.
TEST_F(NewFolder, TakesItsNameOnlyWholeEverythingInItSyncedBeforeAndTheParentAfter)
{
    qel::NewFolder package(encoded(music), "Song.vnsp");
    ASSERT_TRUE(package.create()) << std::strerror(errno);
    const QString work = QFile::decodeName(package.workPath());
    EXPECT_EQ(QFileInfo(work).absolutePath().toStdString(), music.toStdString());
    EXPECT_TRUE(QFileInfo(work).fileName().startsWith(".Song.vnsp.")) << work.toStdString();
    EXPECT_TRUE(work.endsWith(".part")) << work.toStdString();
    fillPackage(work);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(QFileInfo::exists(music + "/Song.vnsp"));

    struct Inside
    {
        const char* what;
        ino_t inode;
    };
    const std::vector<Inside> inside = {{"the song", inodeOfPath(work + "/Song.vns")},
                                        {"the take", inodeOfPath(work + "/Audio Files/take.wav")},
                                        {"the take's folder", inodeOfPath(work + "/Audio Files")},
                                        {"the folder", inodeOfPath(work)}};
    const ino_t parent = inodeOfPath(music);
    bool committed = false;
    const std::vector<DiskCall> calls = recorded([&] { committed = package.commit("Song.vnsp"); });
    ASSERT_TRUE(committed) << std::strerror(errno);
    const auto at = [&calls](const char* call, ino_t inode) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].call == call && calls[i].inode == inode)
                return int(i);
        return -1;
    };
    const int renamed = at("renameat", inside.back().inode);
    ASSERT_GE(renamed, 0);
    for (const Inside& entry : inside) {
        const int synced = at("fsync", entry.inode);
        EXPECT_GE(synced, 0) << entry.what << " was never synced";
        EXPECT_LT(synced, renamed) << entry.what << " was synced after the folder took its name";
    }
    EXPECT_GT(at("fsync", parent), renamed) << "the parent was not synced after the rename";
    EXPECT_EQ(entries(music).toStdString(), "Song.vnsp");
    EXPECT_EQ(contents(music + "/Song.vnsp/Song.vns"), "<song/>");
    EXPECT_EQ(contents(music + "/Song.vnsp/Audio Files/take.wav"), "the take");
    EXPECT_TRUE(package.workPath().isEmpty());
}

// What appears under the package's name while it is filled (another
// program's folder, an empty one, a file, a link) is never replaced: the
// commit fails with EEXIST, the work folder stays whole for another name,
// and what stood there stands as it was.
TEST_F(NewFolder, ANameTakenMeanwhileStaysAsItWasAndTheFolderWaitsForAnother)
{
    LinkTraps links(music);
    ASSERT_TRUE(links.laid());
    struct Taken
    {
        const char* what;
        QString name;
    };
    ASSERT_TRUE(QDir().mkpath(music + "/Empty"));
    dir.writeFile("Music/Other/theirs.txt", "theirs");
    dir.writeFile("Music/File", "a file");
    const std::vector<Taken> cases = {{"another's folder", "Other"},
                                      {"an empty folder", "Empty"},
                                      {"a file", "File"},
                                      {links.dangling().kind, QFileInfo(links.dangling().name).fileName()},
                                      {links.existing().kind, QFileInfo(links.existing().name).fileName()}};
    const QString before = entries(music);
    for (const Taken& c : cases) {
        SCOPED_TRACE(c.what);
        qel::NewFolder package(encoded(music), encoded(c.name));
        ASSERT_TRUE(package.create());
        const QString work = QFile::decodeName(package.workPath());
        fillPackage(work);
        ASSERT_FALSE(HasFatalFailure());
        errno = 0;
        EXPECT_FALSE(package.commit(encoded(c.name)));
        EXPECT_EQ(errno, EEXIST) << std::strerror(errno);
        EXPECT_EQ(contents(work + "/Audio Files/take.wav"), "the take");
        ASSERT_TRUE(package.commit("Song.vnsp")) << std::strerror(errno);
        EXPECT_EQ(contents(music + "/Song.vnsp/Song.vns"), "<song/>");
        ASSERT_TRUE(QDir(music + "/Song.vnsp").removeRecursively());
    }
    EXPECT_EQ(entries(music), before);
    EXPECT_EQ(contents(music + "/Other/theirs.txt"), "theirs");
    EXPECT_TRUE(QDir(music + "/Empty").isEmpty());
    EXPECT_EQ(contents(music + "/File"), "a file");
    EXPECT_TRUE(links.untouched());
}

/// A work folder as a kill or a planted package may leave it: a file, a
/// folder with a file, a FIFO, and links to a folder and a file outside.
void plantInside(const QString& work, const LinkTraps& traps, const QString& outsideFolder)
{
    fillPackage(work);
    ASSERT_EQ(::mkfifo(encoded(work + "/Audio Files/fifo").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(outsideFolder, work + "/Audio Files/elsewhere"));
    ASSERT_TRUE(QFile::link(traps.existing().target, work + "/kept"));
}

// A Save As that fails or stops lets its package go: the work folder goes
// with everything in it, each entry as itself; no link in it is followed,
// so nothing it leads to is touched.
TEST_F(NewFolder, AnAbandonedFolderGoesWithAllItHoldsAndNothingItLinksTo)
{
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "let go" : "abandoned");
        {
            qel::NewFolder package(encoded(music), "Song.vnsp");
            ASSERT_TRUE(package.create());
            plantInside(QFile::decodeName(package.workPath()), traps, outside);
            ASSERT_FALSE(HasFatalFailure());
            if (!destroyed) {
                package.abandon();
                errno = 0;
                EXPECT_FALSE(package.commit("Song.vnsp")) << "nothing is left to commit";
            }
        }
        EXPECT_EQ(entries(music).toStdString(), "");
        expectOutsideUntouched();
    }
}

// A save killed while its package is filled leaves the work folder and its
// note. The next start removes that folder with all it holds, and only
// what a note of the journal names in the work form with the note's own
// tag: a folder of the user's that looks like one, a link in one's place,
// a file of the form, a folder another note names under another tag and
// another user's folder stay, and so does what the links lead to. The files' clean-up passes the
// folders' notes by.
TEST_F(NewFolder, TheNextStartRemovesTheFoldersItsNotesNameAndNothingElse)
{
    const QString journal = dir.filePath("Journal");
    qel::ReplacingFile::setJournal(journal);
    const auto noJournal = qScopeGuard([] { qel::ReplacingFile::setJournal(QString()); });

    EXPECT_EXIT(
        {
            qel::NewFolder package(encoded(music), "Song.vnsp");
            if (package.create()) {
                plantInside(QFile::decodeName(package.workPath()), traps, outside);
                std::raise(SIGKILL);
            }
        },
        ::testing::KilledBySignal(SIGKILL), "");
    const QStringList left = QDir(music).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_EQ(left.filter(QRegularExpression("^\\.Song\\.vnsp\\.[a-z0-9]{8}\\.part$")).size(), 1)
        << left.join(' ').toStdString();

    // What only looks like the program's own.
    const auto note = [&](const QString& tag, const QString& name) {
        dir.writeFile("Journal/" + tag + ".pending-folder", encoded(music + "/" + name));
    };
    dir.writeFile("Music/.Mine.vnsp.aaaaaaaa.part/mine.vns", "the user's");
    ASSERT_TRUE(QFile::link(outside, music + "/.Link.vnsp.bbbbbbbb.part"));
    note("bbbbbbbb", ".Link.vnsp.bbbbbbbb.part");
    dir.writeFile("Music/.Plain.vnsp.cccccccc.part", "a file");
    note("cccccccc", ".Plain.vnsp.cccccccc.part");
    dir.writeFile("Music/.Other.vnsp.dddddddd.part/other.vns", "another tag's");
    note("eeeeeeee", ".Other.vnsp.dddddddd.part");
    // A folder a file's note names: not the files' clean-up's to remove.
    dir.writeFile("Music/.Folder.vnsp.ffffffff.part/folder.vns", "a file note's");
    dir.writeFile("Journal/ffffffff.pending", encoded(music + "/.Folder.vnsp.ffffffff.part"));
    QStringList lookalikes = {".Folder.vnsp.ffffffff.part", ".Link.vnsp.bbbbbbbb.part", ".Mine.vnsp.aaaaaaaa.part",
                              ".Other.vnsp.dddddddd.part", ".Plain.vnsp.cccccccc.part"};
    // Another user's folder that a note names (where this test may give a
    // folder away).
    const QString theirs = dir.writeFile("Music/.Theirs.vnsp.gggggggg.part/theirs.vns", "another user's");
    note("gggggggg", ".Theirs.vnsp.gggggggg.part");
    if (::chown(encoded(QFileInfo(theirs).absolutePath()).constData(), ::geteuid() + 1, gid_t(-1)) == 0)
        lookalikes << ".Theirs.vnsp.gggggggg.part";
    else
        ASSERT_TRUE(QDir(QFileInfo(theirs).absolutePath()).removeRecursively());

    EXPECT_EQ(qel::ReplacingFile::removeLeftovers(), 0);
    EXPECT_EQ(qel::NewFolder::removeLeftovers(), 1);
    EXPECT_EQ(entries(music), lookalikes.join(' '));
    EXPECT_EQ(contents(music + "/.Mine.vnsp.aaaaaaaa.part/mine.vns"), "the user's");
    EXPECT_EQ(contents(music + "/.Other.vnsp.dddddddd.part/other.vns"), "another tag's");
    EXPECT_EQ(contents(music + "/.Folder.vnsp.ffffffff.part/folder.vns"), "a file note's");
    EXPECT_EQ(contents(music + "/.Plain.vnsp.cccccccc.part"), "a file");
    if (lookalikes.contains(".Theirs.vnsp.gggggggg.part"))
        EXPECT_EQ(contents(theirs), "another user's");
    EXPECT_TRUE(QFileInfo(music + "/.Link.vnsp.bbbbbbbb.part").isSymLink());
    expectOutsideUntouched();
    EXPECT_TRUE(QDir(journal).isEmpty()) << "the notes go too: " << entries(journal).toStdString();

    // A package that ends leaves neither a work folder nor a note.
    qel::NewFolder package(encoded(music), "Song.vnsp");
    ASSERT_TRUE(package.create());
    EXPECT_EQ(QDir(journal).entryList(QDir::Files).size(), 1) << "noted while it is filled";
    ASSERT_TRUE(package.commit("Song.vnsp"));
    EXPECT_TRUE(QDir(journal).isEmpty());
    EXPECT_EQ(entries(music), (QStringList{lookalikes} << "Song.vnsp").join(' '));
}

} // namespace newfiletest
