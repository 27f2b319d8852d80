// The engine's files: stdio, Qt and stream adaptors, openers, helpers.
#include "K7Base/K7File.h"

#include "TestSupport/FifoRescue.h"
#include "TestSupport/LinkTraps.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace {

std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

// Byte i holds the value i, so the first byte of a read tells which offset it came from.
QByteArray counting(int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char(i));
    return b;
}

TEST(K7FileStdio, ReadsClampedToTheLengthMeasuredAtOpening)
{
    varnel::test::TempDir dir;
    const std::string path = utf8(dir.writeFile("ten.bin", counting(10)));
    K7File_stdio f(path.c_str(), false);
    ASSERT_TRUE(f.isOpen());
    EXPECT_EQ(f.length(), 10);
    EXPECT_EQ(f.size(), 10);

    char buf[16] = {};
    EXPECT_EQ(f.read(buf, 4), 4);
    EXPECT_EQ(f.position(), 4);
    EXPECT_EQ(f.tell(), 4);
    EXPECT_TRUE(f.seek(8));
    EXPECT_EQ(f.read(buf, 16), 2); // clamped to what is left
    EXPECT_EQ(buf[0], 8);
    EXPECT_EQ(buf[1], 9);
    EXPECT_EQ(f.read(buf, 16), 0);
    EXPECT_FALSE(f.seek(-1));
}

TEST(K7FileStdio, WritesAndCountsThePosition)
{
    varnel::test::TempDir dir;
    const std::string path = utf8(dir.filePath("out.bin"));
    {
        K7File_stdio f(path.c_str(), true);
        ASSERT_TRUE(f.isOpen());
        EXPECT_EQ(f.length(), 0);
        EXPECT_TRUE(f.write("abcdef", 6));
        EXPECT_EQ(f.position(), 6);
        // Seeking back overwrites without truncating: XY lands on offsets 2 and 3 over cd, and ef
        // stays, which gives abXYef.
        EXPECT_TRUE(f.seek(2));
        EXPECT_TRUE(f.write("XY", 2));
        EXPECT_TRUE(f.flush());
        EXPECT_TRUE(f.close());
    }
    QFile back(QString::fromStdString(path));
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_EQ(back.readAll(), QByteArray("abXYef"));
}

TEST(K7FileStdio, AFileOpenedForWritingReplacesALinkAndNeverWritesThroughIt)
{
    // The engine's WAV writer (recordings, rendered regions) opens its
    // files here.
    varnel::test::TempDir dir;
    varnel::test::LinkTraps traps(dir.path());
    ASSERT_TRUE(traps.laid());
    for (const varnel::test::LinkTraps::Trap& trap : traps.all()) {
        {
            std::unique_ptr<K7File> f(k7OpenFile(utf8(trap.name).c_str(), true));
            ASSERT_NE(f, nullptr) << trap.kind;
            EXPECT_TRUE(f->write("take", 4));
            EXPECT_TRUE(f->close());
        }
        EXPECT_TRUE(varnel::test::LinkTraps::replacedByFile(trap.name)) << trap.kind;
        QFile back(trap.name);
        ASSERT_TRUE(back.open(QIODevice::ReadOnly));
        EXPECT_EQ(back.readAll(), QByteArray("take")) << trap.kind;
        EXPECT_TRUE(traps.untouched()) << trap.kind;
    }
}

/// What a name holds: its bytes, or "(nothing)".
std::string held(const QString& path)
{
    // A name that cannot be opened gives (nothing) and an empty file gives an empty string, so the
    // tests can tell a missing file from one just created.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "(nothing)";
}

// A file written for an export, a render or a save takes its name only at
// its close, whole: while it is written, and after it is abandoned or let go
// without a close, the name holds what it held (the old file byte for byte,
// or nothing). A growing file (a recording, played while it grows) takes it
// at once.
TEST(K7FileStdio, AFileForWritingTakesItsNameOnlyAtItsClose)
{
    enum class End { Close, Abandon, LetGo };
    const struct
    {
        const char* name;
        const char* before;
        End end;
        const char* after;
    } cases[] = {
        {"closed, over a file", "the old take", End::Close, "the new take"},
        {"closed, where nothing was", nullptr, End::Close, "the new take"},
        {"abandoned, over a file", "the old take", End::Abandon, "the old take"},
        {"abandoned, where nothing was", nullptr, End::Abandon, "(nothing)"},
        {"let go, over a file", "the old take", End::LetGo, "the old take"},
        {"let go, where nothing was", nullptr, End::LetGo, "(nothing)"},
    };
    for (const auto& c : cases) {
        varnel::test::TempDir dir;
        const QString path = c.before ? dir.writeFile("take.wav", c.before) : dir.filePath("take.wav");
        {
            std::unique_ptr<K7File> f(k7OpenFile(utf8(path).c_str(), true));
            ASSERT_NE(f, nullptr) << c.name;
            EXPECT_TRUE(f->write("the new take", 12)) << c.name;
            EXPECT_EQ(held(path), c.before ? c.before : "(nothing)") << c.name << ": written before its close";
            // LetGo takes neither branch: the end of the block destroys the file unclosed, and
            // that must leave the name as abandon() does.
            if (c.end == End::Close)
                EXPECT_TRUE(f->close()) << c.name;
            else if (c.end == End::Abandon)
                f->abandon();
        }
        EXPECT_EQ(held(path), c.after) << c.name;
        // The listing includes hidden entries, so a working file left behind under some other name
        // would show up here; only take.wav may remain, or nothing at all.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(' '),
                  c.after == std::string("(nothing)") ? "" : "take.wav")
            << c.name;
    }

    varnel::test::TempDir dir;
    const QString take = dir.writeFile("take.wav", "the old take");
    std::unique_ptr<K7File> growing(k7OpenGrowingFile(utf8(take).c_str()));
    ASSERT_NE(growing, nullptr);
    // Empty rather than (nothing): the old take is already gone and a new file of no bytes stands
    // in its place.
    EXPECT_EQ(held(take), "") << "a growing file takes its name at once";
    EXPECT_TRUE(growing->write("the new", 7));
    // Read while growing is still open and without a flush, so the written bytes have to reach the
    // file with the write itself.
    EXPECT_EQ(held(take), "the new");
}

TEST(K7FileStdio, AFullDiskIsReportedByTheWriteAndThePositionCountsOnlyWhatArrived)
{
    if (!QFile::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    K7File_stdio f("/dev/full", true);
    ASSERT_TRUE(f.isOpen());
    // /dev/full opens normally, but writes to it fail for lack of space. Buffered stdio could
    // accept four bytes and fail only at a later flush; here the write itself has to answer false,
    // and the position stays 0 because none of the bytes arrived.
    EXPECT_FALSE(f.write("abcd", 4));
    EXPECT_EQ(f.position(), 0);
}

TEST(K7FileOpener, DefaultOpenerAnswersNullForAMissingFileAndCanBeReplaced)
{
    varnel::test::TempDir dir;
    // The folder nope does not exist, so opening for writing fails as well: the opener creates no
    // folders.
    const std::string missing = utf8(dir.filePath("nope/missing.bin"));
    EXPECT_EQ(k7OpenFile(missing.c_str(), false), nullptr);
    EXPECT_EQ(k7OpenFile(missing.c_str(), true), nullptr);

    // The opener is shared by later callers of k7OpenFile, so it is put back with nullptr straight
    // after the one open, before an ASSERT can leave the test early.
    k7SetFileOpener(k7OpenQtFile);
    std::unique_ptr<K7File> qt(k7OpenFile(missing.c_str(), false));
    k7SetFileOpener(nullptr);
    ASSERT_NE(qt, nullptr); // the Qt opener answers an empty object
    EXPECT_EQ(qt->length(), 0);
    char b[4];
    EXPECT_EQ(qt->read(b, 4), 0);

    const std::string path = utf8(dir.writeFile("x.bin", counting(5)));
    std::unique_ptr<K7File> plain(k7OpenFile(path.c_str(), false));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->length(), 5);
}

// Songs and patches name the files the engine reads: a name that leads to a
// FIFO, a device or a folder opens nothing, and nothing waits on it.
TEST(K7FileOpener, ANameThatIsNoRegularFileOpensNothingAndNothingWaitsOnIt)
{
    varnel::test::TempDir dir;
    const QString fifo = dir.filePath("fifo.wav");
    // Opening a FIFO for reading normally blocks until some process opens it for writing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = dir.filePath("zero.wav");
    // Reached through a link, so the check has to look at what the name leads to; /dev/zero would
    // give bytes without end.
    ASSERT_TRUE(QFile::link("/dev/zero", zero));
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.wav"));
    for (const QString& name : {fifo, zero, dir.filePath("folder.wav")}) {
        SCOPED_TRACE(name.toStdString());
        const std::string path = utf8(name);
        // Started before both opens and stopped after them, so its answer covers the stdio and the
        // Qt path; it is given the FIFO in each round, also when the name under test is another
        // one.
        varnel::test::FifoRescue rescue(fifo);
        std::unique_ptr<K7File> plain(k7OpenStdioFile(path.c_str(), false));
        K7File_QT qt(path.c_str());
        EXPECT_FALSE(rescue.stop()) << "an open waited on the FIFO";
        // The opener function answers null, while K7File_QT, built directly, is an object that
        // reports itself closed with length 0.
        EXPECT_EQ(plain, nullptr);
        EXPECT_FALSE(qt.isOpen());
        EXPECT_EQ(qt.length(), 0);
    }
}

TEST(K7FileQt, ReadsThroughQtAndRefusesToWrite)
{
    varnel::test::TempDir dir;
    const std::string path = utf8(dir.writeFile("qt.bin", counting(6)));
    K7File_QT f(path.c_str());
    ASSERT_TRUE(f.isOpen());
    EXPECT_EQ(f.length(), 6);
    char buf[8];
    EXPECT_TRUE(f.seek(3));
    EXPECT_EQ(f.read(buf, 8), 3);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(f.position(), 6);
    EXPECT_FALSE(f.write("x", 1));
}

TEST(K7FileOstream, WritesSeeksAndReportsAFailedStream)
{
    std::ostringstream out;
    K7File_ostream f(&out);
    EXPECT_EQ(f.length(), 0);
    EXPECT_TRUE(f.write("hello", 5));
    EXPECT_EQ(f.position(), 5);
    EXPECT_TRUE(f.seek(1));
    EXPECT_TRUE(f.write("EL", 2));
    EXPECT_TRUE(f.seek(5));
    char b[2];
    EXPECT_EQ(f.read(b, 2), 0);
    EXPECT_EQ(out.str(), "hELlo");

    // The failure is set by hand; write and flush both have to pass on the stream's state.
    out.setstate(std::ios::failbit);
    EXPECT_FALSE(f.write("x", 1));
    EXPECT_FALSE(f.flush());
}

TEST(K7ReadAllTest, WholeFileFromOffsetAndShortReads)
{
    varnel::test::TempDir dir;
    const std::string path = utf8(dir.writeFile("r.bin", counting(20)));
    K7File_stdio f(path.c_str(), false);

    // size goes in as the number of bytes wanted, 0 for the rest of the file, and comes back as
    // the number read; the caller owns the returned array.
    int size = 0;
    std::unique_ptr<char[]> all(k7ReadAll(&f, &size, 0));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(size, 20);
    EXPECT_EQ(all[19], 19);

    // Reset, because the call above left 20 in it, which would ask for 20 bytes from offset 15.
    size = 0;
    std::unique_ptr<char[]> tail(k7ReadAll(&f, &size, 15));
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(tail[0], 15);

    // Offset -1 reads from the current position, here 4, instead of seeking.
    ASSERT_TRUE(f.seek(4));
    size = 3;
    std::unique_ptr<char[]> here(k7ReadAll(&f, &size, -1));
    ASSERT_NE(here, nullptr);
    EXPECT_EQ(here[0], 4);

    // A request that cannot be met in full gives null and size 0, not a shorter array.
    size = 50; // more than the file holds
    EXPECT_EQ(k7ReadAll(&f, &size, 0), nullptr);
    EXPECT_EQ(size, 0);
    size = 0;
    EXPECT_EQ(k7ReadAll(&f, &size, 20), nullptr); // nothing left
    EXPECT_EQ(size, 0);
}

TEST(K7UniqueFileNameTest, NumbersBeforeTheExtension)
{
    varnel::test::TempDir dir;
    QDir(dir.path()).mkpath("a.b");
    struct Case { QString existing; QString asked; QString expected; };
    // The rows share one folder and its files pile up, so the order counts: take.1.wav must not
    // exist until the second row has run. Semicolons separate the files to create.
    const Case cases[] = {
        {"", "free.wav", "free.wav"},
        {"take.wav", "take.wav", "take.1.wav"},
        {"take.wav;take.1.wav", "take.wav", "take.2.wav"},
        {"plain", "plain", "plain.1"},
        {"a.b/take", "a.b/take", "a.b/take.1"}, // the folder's dot is no extension
        {".hidden", ".hidden", ".hidden.1"},
    };
    for (const Case& c : cases) {
        for (const QString& name : c.existing.split(';', Qt::SkipEmptyParts))
            dir.writeFile(name, "x");
        std::string path = utf8(dir.filePath(c.asked));
        EXPECT_TRUE(k7UniqueFileName(path)) << c.asked.toStdString();
        EXPECT_EQ(path, utf8(dir.filePath(c.expected)));
    }

    // The C form writes into the caller's buffer, which has room for 4 more.
    dir.writeFile("c.wav", "x");
    const std::string asked = utf8(dir.filePath("c.wav"));
    // One byte for the terminator and 4 spare, enough for the longest number, .999; c.1.wav uses
    // two of them.
    std::vector<char> buffer(asked.size() + 5);
    std::memcpy(buffer.data(), asked.c_str(), asked.size() + 1);
    EXPECT_TRUE(k7UniqueFileName(buffer.data()));
    EXPECT_EQ(std::string(buffer.data()), utf8(dir.filePath("c.1.wav")));
}

TEST(K7UniqueFileNameTest, GivesUpAfter999TakenNames)
{
    varnel::test::TempDir dir;
    dir.writeFile("full.wav", "x");
    // These names are empty files: a name counts as taken because it exists, whatever its size.
    for (int j = 1; j <= 999; ++j)
        dir.writeFile(QString("full.%1.wav").arg(j), "");
    std::string path = utf8(dir.filePath("full.wav"));
    // On failure path is not put back: it holds the last name tried, which is taken, so a caller
    // must check the result before using it.
    EXPECT_FALSE(k7UniqueFileName(path));
    EXPECT_EQ(path, utf8(dir.filePath("full.999.wav")));
}

} // namespace
