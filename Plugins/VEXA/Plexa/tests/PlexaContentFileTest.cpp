// The content's files: the file interface and its factories, the folder
// lister, bank files, folder banks with their loose element files, and the
// stored-only ZIP container. Every file is written by the test.
#include "PlexaBank.h"
#include "PlexaBankWriter.h"
#include "PlexaContainer.h"
#include "PlexaFile.h"
#include "PlexaSampleBlock.h"

#include "ContainerBuilder.h"
#include "TestSupport/FifoRescue.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"
#include "qelBase/ByteOrder.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <cstring>
#include <set>

#include <sys/stat.h>

namespace {

using Kind = QVPlexaContent::Kind;
using varnel::test::TempDir;

// Every byte follows from its index and the seed, so a block read from the wrong offset or the
// wrong record shows up as a mismatch. Byte 0 is 13 for seed 1 and 26 for seed 2, and the sequence
// repeats after 256 bytes.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + seed * 13) & 0xFF);
    return b;
}

// Only builds the name, so tests also use it for files that do not exist or have yet to be
// written.
std::string path(const TempDir& dir, const QString& name)
{
    return dir.filePath(name).toStdString();
}

/// A bank written with `writer` into the folder and read back.
std::unique_ptr<PlexaBank> readBack(const TempDir& dir, const PlexaBankWriter& writer, bool* ok = nullptr)
{
    const QString file = dir.writeFile("Samples/000 Test.bank", writer.bytes());
    // The bank is constructed as Samples whatever kind the writer put in the header, so a caller
    // that writes another kind can tell that readFile takes the kind from the file.
    auto bank = std::make_unique<PlexaBank>(Kind::Samples, file.toStdString(), "Test");
    const bool read = bank->readFile(qvPlexaFileFactory());
    // The bank is returned even when reading failed; only `ok` tells the two apart, so a test that
    // expects success has to pass it and assert it.
    if (ok)
        *ok = read;
    return bank;
}

// The id is an index, optionally combined with AlternateId or UserSampleId to pick another block.
// An id that names no data gives an empty array.
QByteArray element(const PlexaBank& bank, uint32_t id)
{
    return bank.readElement(id, qvPlexaFileFactory());
}

// -- Files ------------------------------------------------------------------------------------------

TEST(PlexaFileTest, BothFileKindsReadSeekAndEndTheirLines)
{
    TempDir dir;
    const std::string text = path(dir, "a.txt");
    dir.writeFile("a.txt", "one\ntwo\n");
    dir.writeFile("empty", QByteArray());

    // Both implementations go through the same checks by way of the common interface, so a
    // difference between the C streams and Qt fails here.
    std::vector<std::unique_ptr<QVPlexaFile>> files;
    files.push_back(qvPlexaFileFactory().open(text, "rb"));
    files.push_back(QPlexaFileFactory().open(text, "r"));
    for (auto& f : files) {
        ASSERT_TRUE(f->isOpen());
        EXPECT_EQ(f->size(), 8);
        char line[16];
        // readLine returns true when there is no line left and false when it delivered one. The
        // line break stays in the buffer.
        EXPECT_FALSE(f->readLine(line, sizeof line));
        EXPECT_STREQ(line, "one\n");
        EXPECT_FALSE(f->readLine(line, sizeof line));
        EXPECT_TRUE(f->readLine(line, sizeof line)) << "the end reads as no line";
        // The seek comes after the end was reached, so it also checks that a file can be read
        // again from there. From offset 4 only "two\n" is left, so asking for 8 bytes yields 4,
        // and the zeroed buffer supplies the terminator for the string comparison.
        ASSERT_TRUE(f->seek(4));
        char bytes[8] = {};
        EXPECT_EQ(f->read(bytes, 8), 4);
        EXPECT_STREQ(bytes, "two\n");
    }
    // An empty file does not open through the C streams; Qt refuses any
    // mode but reading; a missing file opens through neither.
    EXPECT_FALSE(qvPlexaFileFactory().open(path(dir, "empty"), "rb")->isOpen());
    EXPECT_FALSE(QPlexaFile(QString::fromStdString(text), "w").isOpen());
    // A file that failed to open is still an object that can be called: size and read answer -1,
    // and readLine reports the end instead of a line.
    QPlexaFile missing(dir.filePath("missing"), "rb");
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.size(), -1);
    char b[4];
    EXPECT_EQ(missing.read(b, 4), -1);
    EXPECT_TRUE(missing.readLine(b, 4));
    // The Qt factory opens read-only whatever mode it is asked for.
    EXPECT_TRUE(QPlexaFileFactory().open(text, "w")->isOpen());
}

// The lister hands out one entry per call, the type as the result and the name through the
// argument, until End. Entries are gathered in a set because the order of a folder listing is not
// part of the check.
TEST(PlexaFileTest, TheListerNamesFilesAndFolders)
{
    TempDir dir;
    dir.writeFile("Patches/001 Pads/000 Warm.fxp", "x");
    dir.writeFile("Patches/002 Keys.bank", "x");
    PlexaFolderLister lister;
    lister.open(path(dir, "Patches"));
    std::set<std::pair<std::string, int>> seen;
    std::string name;
    for (PlexaFolderLister::Entry e; (e = lister.next(name)) != PlexaFolderLister::End;)
        seen.insert({name, int(e)});
    EXPECT_TRUE(seen.count({"001 Pads", PlexaFolderLister::Folder}));
    EXPECT_TRUE(seen.count({"002 Keys.bank", PlexaFolderLister::File}));
    // The same lister is opened again on a folder that does not exist: that is no error, just a
    // listing that ends at once.
    lister.open(path(dir, "Nothing"));
    EXPECT_EQ(lister.next(name), PlexaFolderLister::End);
}

TEST(PlexaFileTest, ContentInTheContentFileSystemReadsThroughQt)
{
    TempDir dir;
    const QByteArray bank = PlexaBankWriter(int(Kind::Samples)).addEntry("Kick", "Kick Drum", pattern(100, 1)).bytes();
    // The path given to the builder is the one that appears behind "vfs:/" once the container is
    // added.
    ASSERT_TRUE(vfstest::ContainerBuilder()
                    .add("Plexa/Samples/004 Drums.bank", bank)
                    .write(dir.filePath("Content.vfsb")));
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addContainer(dir.filePath("Content.vfsb")));
    // Declared after `vfs`, so it is destroyed first and never outlives the file system whose raw
    // pointer it was given. It has to exist before the first "vfs:/" path is used.
    qelVfsFileEngineHandler handler(vfs.get());

    PlexaFolderLister lister;
    lister.open("vfs:/Plexa/Samples");
    std::string name;
    ASSERT_EQ(lister.next(name), PlexaFolderLister::File);
    EXPECT_EQ(name, "004 Drums.bank");

    // The bank is told the factory on each call, for the index as well as for an element, so the
    // element read has to go through Qt too.
    PlexaBank b(Kind::Samples, "vfs:/Plexa/Samples/004 Drums.bank", "Drums");
    ASSERT_TRUE(b.readFile(QPlexaFileFactory()));
    EXPECT_EQ(b.readElement(0, QPlexaFileFactory()), pattern(100, 1));
    EXPECT_FALSE(b.readFile(qvPlexaFileFactory())) << "the C library does not see the content file system";
}

// A file that does not open through Qt says why, however it failed: what
// the name leads to, a local or a content file that is not there, a size
// past what 32-bit positions reach.
TEST(PlexaFileTest, AFileThatDoesNotOpenThroughQtSaysWhy)
{
    TempDir dir;
    const QString fifo = dir.filePath("fifo.bank");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, so this row
    // checks that the refusal comes without such a wait.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Sparse: a byte past the bound, and nothing of it on the disk.
    const QString huge = dir.filePath("huge.bank");
    {
        // The inner block closes the file before the rows below open it. The size is widened
        // before the addition, as INT32_MAX + 1 would overflow an int; the result, 2147483648, is
        // one byte past the bound.
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(INT32_MAX) + 1));
    }
    ASSERT_TRUE(vfstest::ContainerBuilder().add("Plexa/a.bank", "a").write(dir.filePath("Content.vfsb")));
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addContainer(dir.filePath("Content.vfsb")));
    qelVfsFileEngineHandler handler(vfs.get());
    const std::pair<QString, std::string> rows[] = {
        {fifo, "it is a FIFO"},
        {huge, "it is larger than 2147483647 bytes"},
        {dir.filePath("missing.bank"), "No such file or directory"},
        {"vfs:/Plexa/missing.bank", "No such file in the content"},
    };
    for (const auto& [name, why] : rows) {
        SCOPED_TRACE(name.toStdString());
        // Has to start before the open: if the open blocked, this thread would never get as far as
        // starting it. It is stopped before the other checks, and its result says whether it had
        // to step in.
        varnel::test::FifoRescue rescue(fifo);
        QPlexaFile file(name, "rb");
        EXPECT_FALSE(rescue.stop()) << "the open waited on the FIFO";
        EXPECT_FALSE(file.isOpen());
        EXPECT_EQ(file.refusal(), why);
    }
    // The counterpart to the rows above: a content file that opens leaves the reason empty.
    QPlexaFile content("vfs:/Plexa/a.bank", "rb");
    EXPECT_TRUE(content.isOpen());
    EXPECT_EQ(content.refusal(), "");
}

// -- Bank files ---------------------------------------------------------------------------------------

TEST(PlexaBankTest, AWrittenBankReadsBackEntryForEntry)
{
    // A magic paired with a format version. The same bank is written in each of the three forms
    // and must read back alike, so a layout difference between versions cannot hide.
    struct Case
    {
        PlexaBankWriter::Magic magic;
        int version;
    };
    for (const Case c : {Case{PlexaBankWriter::Magic::Plx, 1}, Case{PlexaBankWriter::Magic::Dov, 13},
                         Case{PlexaBankWriter::Magic::Qvh, 20}}) {
        SCOPED_TRACE(c.version);
        TempDir dir;
        PlexaBankWriter w(int(Kind::UserSamples), c.version, c.magic);
        // The entries cover the distinct shapes: one with an alternate block, one wholly empty,
        // one without an alternate. The empty one in the middle still takes index 1, so "Strings"
        // stays at 2.
        w.addEntry("Piano", "Grand Piano", pattern(640, 1), pattern(128, 2))
            .addEntry("", "", QByteArray())
            .addEntry("Strings", "Warm Strings", pattern(64, 3))
            .addUserSample(pattern(300, 4))
            .addUserSample(pattern(20, 5))
            .setExtraSlot(3);
        bool ok = false;
        auto bank = readBack(dir, w, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(bank->kind(), Kind::UserSamples) << "the kind comes from the header";
        EXPECT_EQ(bank->version(), c.version);
        ASSERT_EQ(bank->entryCount(), 3);
        EXPECT_EQ(bank->entry(0)->name, "Piano");
        EXPECT_EQ(bank->entry(0)->label, "Grand Piano");
        EXPECT_EQ(bank->entry(2)->label, "Warm Strings");
        EXPECT_EQ(element(*bank, 0), pattern(640, 1));
        // The flag in the id selects the second block of entry 0. Entry 2 has no second block, so
        // the same flag falls back to its main one.
        EXPECT_EQ(element(*bank, 0 | PlexaBank::AlternateId), pattern(128, 2));
        EXPECT_EQ(element(*bank, 2 | PlexaBank::AlternateId), pattern(64, 3)) << "no alternate: the entry";
        EXPECT_TRUE(element(*bank, 1).isEmpty());
        // Id 3 equals the entry count, the first index past the end; it gives nothing rather than
        // a neighbour's data.
        EXPECT_TRUE(element(*bank, 3).isEmpty());
        // Two samples were added but three records are counted, since numbering starts at 1 and
        // record 0 stays as an unused place. Valid sample ids are therefore 1 and 2, and 3 is the
        // first past the end.
        ASSERT_EQ(bank->userSampleCount(), 3);
        EXPECT_EQ(element(*bank, 1 | PlexaBank::UserSampleId), pattern(300, 4));
        EXPECT_EQ(element(*bank, 2 | PlexaBank::UserSampleId), pattern(20, 5));
        EXPECT_TRUE(element(*bank, 0 | PlexaBank::UserSampleId).isEmpty()) << "record 0 is not used";
        EXPECT_TRUE(element(*bank, 3 | PlexaBank::UserSampleId).isEmpty());
        EXPECT_EQ(bank->extraSlot(), 3);
    }
}

TEST(PlexaBankTest, HeadersThatAreNoBankLeaveTheBankEmpty)
{
    // A sound bank that each case below damages in one place, so a refusal can be put down to that
    // change alone.
    const QByteArray good = PlexaBankWriter(int(Kind::Samples)).addEntry("A", "A", pattern(10, 1)).bytes();
    // `at` is the offset of the single byte to overwrite with `value`. An `at` of -1 marks the
    // case that rewrites the magic instead, and it is also the only one expected to be read.
    struct Case
    {
        const char* what;
        int at;
        char value;
    };
    const Case cases[] = {
        {"a wrong magic", 0, 'X'},       {"a mixed magic is still one", -1, 0}, {"no W", 41, 'V'},
        {"version 21", 50, 21},          {"kind 0", 48, 0},                     {"kind 8", 48, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray bytes = good;
        if (c.at >= 0) {
            bytes[c.at] = c.value;
        } else {
            // The first three bytes become "QoH", which is none of the writer's three magics as a
            // whole and is still accepted.
            bytes[0] = 'Q';
            bytes[1] = 'o';
            bytes[2] = 'H';
        }
        TempDir dir;
        const QString file = dir.writeFile("b", bytes);
        PlexaBank bank(Kind::Samples, file.toStdString(), "b");
        varnel::test::MessageCapture log;
        const bool ok = bank.readFile(qvPlexaFileFactory());
        EXPECT_EQ(ok, c.at < 0);
        if (!ok) {
            // A refused bank must report no entries, so a caller that ignores the result finds
            // nothing to index.
            EXPECT_EQ(bank.entryCount(), 0);
        }
    }
}

TEST(PlexaBankTest, OffsetsAndSizesOutsideTheFileRefuseTheBank)
{
    const QByteArray good = PlexaBankWriter(int(Kind::Samples)).addEntry("A", "A", pattern(100, 1)).bytes();
    // Position of the first entry's record, right behind the file header and the index header. The
    // cases below reach its data offset at +16 and its data size at +20.
    const int entry = PlexaBank::HeaderSize + PlexaBank::IndexHeaderSize;
    struct Case
    {
        const char* what;
        int at;
        uint32_t value;
    };
    // Values near the 32-bit limits are there to catch careless arithmetic. With a data offset of
    // 0x7FFFFFFF and a size of 100, a signed 32-bit sum would overflow, and a wrapped negative end
    // would look as if it lay inside the file. Likewise 0xFFFFFFFF read as signed is -1, which
    // would slip under an upper bound.
    const Case cases[] = {
        {"an index larger than the file", 84, 0x7FFFFFF0},
        {"an index of 4 GB", 84, 0xFFFFFFFF},
        {"an entry count past the index", PlexaBank::HeaderSize, 1000000},
        {"a data size past the file", entry + 20, 0x10000000},
        {"a data offset past the file", entry + 16, 0x7FFFFFFF},
        {"a user table past the index", PlexaBank::HeaderSize + 12, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray bytes = good;
        qel::le::store<uint32_t>(bytes.data() + c.at, c.value);
        // The user table is described by two fields, its offset at +8 and its count at +12. The
        // case sets the count to 5, and this moves the offset far out as well, so that the table
        // lies beyond the index.
        if (c.at == PlexaBank::HeaderSize + 12)
            qel::le::store<uint32_t>(bytes.data() + PlexaBank::HeaderSize + 8, 0x7FFFFF00);
        TempDir dir;
        PlexaBank bank(Kind::Samples, dir.writeFile("b", bytes).toStdString(), "b");
        EXPECT_FALSE(bank.readFile(qvPlexaFileFactory()));
        EXPECT_EQ(bank.entryCount(), 0);
        // Asking a refused bank for an element must be harmless: it answers with an empty array.
        EXPECT_TRUE(bank.readElement(0, qvPlexaFileFactory()).isEmpty());
    }
}

TEST(PlexaBankTest, NamesOfBanksAreThreeDigitsABlankAndAName)
{
    // `slotCount` is the exclusive upper bound of the number and `five` allows the longer numbers
    // of kinds with many slots. A `number` of -1 marks a name that must be refused.
    struct Case
    {
        const char* entry;
        int slotCount;
        bool five;
        int number;
        const char* name;
    };
    // With 128 slots 127 is the last valid number and 128 is refused; with 16384 slots 16384 is
    // refused. Under `five`, both "00584" and "0058" are accepted, while without it four digits
    // are not. A blank with nothing behind it is no name. What follows the last dot is cut off, so
    // the entry of 31 characters loses its final dot, and one of 32 characters is too long.
    const Case cases[] = {
        {"001 Strings", 128, false, 1, "Strings"},
        {"127 Last.bank", 128, false, 127, "Last"},
        {"128 Past", 128, false, -1, ""},
        {"01 Short", 128, false, -1, ""},
        {"001Strings", 128, false, -1, ""},
        {"001 ", 128, false, -1, ""},
        {"0012 Four", 128, false, -1, ""},
        {"00584 Drums", 16384, true, 584, "Drums"},
        {"0058 Drums", 16384, true, 58, "Drums"},
        {"16384 Past", 16384, true, -1, ""},
        {"001 A name of thirty-one chars.", 128, false, 1, "A name of thirty-one chars"},
        {"001 A name of thirty-two chars!!", 128, false, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // Guards the table itself: an entry of exactly 31 characters has to be one that is
        // expected to pass, so a miscounted edit of the length cases is noticed.
        ASSERT_TRUE(std::strlen(c.entry) != 31 || c.number >= 0);
        int number = -1;
        std::string name;
        const bool ok = plexa::parseBankName(c.entry, c.slotCount, c.five, number, name);
        EXPECT_EQ(ok, c.number >= 0);
        if (ok) {
            EXPECT_EQ(number, c.number);
            EXPECT_EQ(name, c.name);
        }
    }
}

// -- Folder banks and loose files -------------------------------------------------------------------------

TEST(PlexaBankTest, AFolderBankReadsItsLooseFiles)
{
    TempDir dir;
    QByteArray fxp = pattern(400, 1);
    // The nine bytes are the eight letters and their terminator. Without the terminator the label
    // would run on into the pattern bytes behind it. The bank file below carries its name the same
    // way, at byte 360.
    std::memcpy(fxp.data() + 188, "Warm Pad\0", 9);
    QByteArray fxb = pattern(1000, 2);
    std::memcpy(fxb.data() + 360, "Bank Two\0", 9);
    // The leading number decides the slot, so 005 becomes entry 5 whatever else is in the folder.
    // The upper-case extension checks that case does not matter, and 200 lies past the 128 slots.
    dir.writeFile("Patches/001 Pads/000 Warm.fxp", fxp);
    dir.writeFile("Patches/001 Pads/005 Two.FXB", fxb);
    dir.writeFile("Patches/001 Pads/007 Notes.txt", "x");
    dir.writeFile("Patches/001 Pads/200 Far.fxp", "x");
    PlexaBank bank(Kind::Patches, path(dir, "Patches/001 Pads/"), "Pads");
    ASSERT_TRUE(bank.readFolder(qvPlexaFileFactory()));
    EXPECT_TRUE(bank.isFolder());
    // A folder bank has 128 entries however few files it holds; slots without a usable file simply
    // have no data.
    ASSERT_EQ(bank.entryCount(), 128);
    EXPECT_EQ(bank.entry(0)->name, "Warm");
    EXPECT_EQ(bank.entry(0)->label, "Warm Pad");
    EXPECT_EQ(bank.entry(5)->label, "Bank Two");
    // A file of another type still names its slot, but with size 0, and reading it gives nothing.
    EXPECT_EQ(bank.entry(7)->name, "Notes");
    EXPECT_EQ(bank.entry(7)->size, 0);
    // A single patch's data starts at byte 60, so 340 of the 400 bytes come back. The name at byte
    // 188 is part of that data and stays in it.
    EXPECT_EQ(element(bank, 0), fxp.mid(60));
    const QByteArray two = element(bank, 5);
    EXPECT_EQ(two.size(), 840) << "a 1000-byte bank file's data starts at byte 160";
    EXPECT_EQ(two, fxb.mid(160));
    EXPECT_TRUE(element(bank, 7).isEmpty());

    // The same folder that was read as patches is refused here, so it is the bank's kind that
    // decides and not what the folder holds.
    PlexaBank samples(Kind::Samples, path(dir, "Patches/001 Pads/"), "Pads");
    EXPECT_FALSE(samples.readFolder(qvPlexaFileFactory())) << "only patches, tunings and phrases may be folders";
}

// The file states absolute cents per note and the table holds the difference to 100 cents a note.
// Note 60 at 6014.5 gives 6014.5 - 6000 = 14.5, and note 5 at 512.5, with a blank before the
// number, gives 12.5. Notes run from 0 to 127, so the line for note 128 must not add to the table
// or write past it.
TEST(PlexaBankTest, ATuningFileGivesCentsOffEqualTemperament)
{
    TempDir dir;
    dir.writeFile("Tunings/000 Just/000 Just.tun",
                  "; a tuning\n[Tuning]\nnote 69=6900.0\nnote 60=6014.5\nnote 128=100\nnote 5= 512.5\nbasefreq=8\n");
    PlexaBank bank(Kind::Tunings, path(dir, "Tunings/000 Just/"), "Just");
    ASSERT_TRUE(bank.readFolder(qvPlexaFileFactory()));
    const QByteArray table = element(bank, 0);
    // One 32-bit count followed by 128 floats, 516 bytes in all. `word` skips the count, so its
    // argument is the note number.
    ASSERT_EQ(table.size(), 4 * 129);
    auto word = [&](int i) { return qel::le::load<float>(table.constData() + 4 + 4 * i); };
    EXPECT_EQ(qel::le::load<int32_t>(table.constData()), 128);
    EXPECT_FLOAT_EQ(word(69), 0.0f);
    EXPECT_FLOAT_EQ(word(60), 14.5f);
    EXPECT_FLOAT_EQ(word(5), 12.5f);
    // A note the file does not mention stays at equal temperament.
    EXPECT_FLOAT_EQ(word(127), 0.0f);
    EXPECT_TRUE(plexa::validBlock(Kind::Tunings, false, table));
}

/// A sparse file of `size` bytes at `file` (it takes no room on the disk)
/// with `tail` written at its end; false when that failed.
bool writeSparse(const std::string& file, int64_t size, const QByteArray& tail = QByteArray())
{
    // The folders are created first because QFile does not make them. `size` must be at least the
    // length of `tail`, as the write position is counted back from the end. An empty tail writes
    // nothing and still counts as success.
    QFile f(QString::fromStdString(file));
    QDir().mkpath(QFileInfo(f).absolutePath());
    return f.open(QIODevice::WriteOnly) && f.resize(size) && f.seek(size - tail.size())
           && f.write(tail) == tail.size();
}

TEST(PlexaBankTest, ALooseFileLargerThanAnyRealOneIsRefusedUnreadWithOneWarning)
{
    struct Case
    {
        Kind kind;
        const char* file;
        const char* what;
    };
    const Case cases[] = {
        {Kind::Patches, "Patches/001 Pads/000 Huge.fxp", "patch"},
        {Kind::Tunings, "Tunings/000 Just/000 Huge.tun", "tuning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = path(dir, c.file);
        // INT32_MAX is the largest size a signed 32-bit number holds, so the file gets past any
        // check for that range and it is the limit for loose files, 16 MiB, that has to stop it.
        ASSERT_TRUE(writeSparse(file, INT32_MAX));
        // Cuts behind the last slash, so the folder keeps its trailing slash like the other folder
        // paths here.
        const std::string folder = file.substr(0, file.rfind('/') + 1);
        PlexaBank bank(c.kind, folder, "Huge");
        ASSERT_TRUE(bank.readFolder(qvPlexaFileFactory()));
        // Starts only after the folder was read, so the single warning counted below is the one
        // from reading the element.
        varnel::test::MessageCapture log;
        EXPECT_TRUE(element(bank, 0).isEmpty());
        EXPECT_EQ(log.warnings().size(), 1) << log.warnings().join("\n").toStdString();
        EXPECT_EQ(log.matching({QString("Plexa: the %1 file").arg(c.what), QString::fromStdString(file),
                                "it is larger than 16777216 bytes"})
                      .size(),
                  1)
            << log.messages().join("\n").toStdString();
    }
}

// -- The container -------------------------------------------------------------------------------------------

TEST(PlexaContainerTest, MembersNumberedBelow128AreBanks)
{
    TempDir dir;
    const QByteArray bank = PlexaBankWriter(int(Kind::Patches)).addEntry("Sine", "Sine", pattern(50, 1)).bytes();
    // Only the second member is to be listed. The others are a folder, a bank numbered 130 under a
    // backslash path, and a file that is not named like a bank.
    const QByteArray zip = plexa::writeStoredZip({{"Patches/", QByteArray()},
                                                  {"Patches/003 Basic.bank", bank},
                                                  {"Samples\\130 Far.bank", bank},
                                                  {"readme.txt", "x"}});
    const std::string file = path(dir, "content.zip");
    dir.writeFile("content.zip", zip);
    auto f = qvPlexaFileFactory().open(file, "rb");
    std::vector<PlexaContainerMember> members;
    varnel::test::MessageCapture log;
    ASSERT_TRUE(readContainer(*f, file, members));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].bank, 3);
    // The offset points at the member's contents, past its local header, and counts from the start
    // of the archive.
    EXPECT_EQ(zip.mid(members[0].dataOffset, members[0].size), bank);

    // Ownership moves from `f` to a shared pointer so that the bank can read from the open
    // archive; `f` is empty from here on. The offset and size then tell the bank which part of the
    // archive is its own.
    std::shared_ptr<QVPlexaFile> shared(std::move(f));
    PlexaBank b(Kind::Patches, file, "Basic");
    ASSERT_TRUE(b.readFile(qvPlexaFileFactory(), shared, members[0].dataOffset, members[0].size));
    // Offsets inside the bank count from the bank's start, so this only matches if the member's
    // offset is added to them.
    EXPECT_EQ(b.readElement(0, qvPlexaFileFactory()), pattern(50, 1));
}

TEST(PlexaContainerTest, ArchivesItCannotReadAreRefusedOrSkipped)
{
    const QByteArray bank = PlexaBankWriter(int(Kind::Patches)).addEntry("Sine", "Sine", pattern(50, 1)).bytes();
    const QByteArray zip = plexa::writeStoredZip({{"Patches/003 Basic.bank", bank}});
    // The end record is the last 22 bytes and holds the directory's offset at its byte 16, which
    // is 6 bytes before the end of the file. It is taken from the undamaged archive, as the cases
    // use it to find the fields they change.
    const int directory = qel::le::load<int32_t>(zip.constData() + zip.size() - 6);
    // `archive` tells the two outcomes apart: false means the whole file is refused, true means it
    // is read but the damaged member is left out. No member is listed either way.
    struct Case
    {
        const char* what;
        bool archive;
        std::function<void(QByteArray&)> damage;
    };
    // The comment case is a well-formed ZIP, with its comment length set to 3 and three bytes
    // appended, yet it is refused because the end record no longer sits in the last 22 bytes. The
    // member moved to 10 bytes before the directory has no room for its 30-byte local header.
    // Method 8 is deflate, and bit 0 of the flags marks encryption.
    const Case cases[] = {
        {"a comment", false, [](QByteArray& z) { z[z.size() - 2] = 3; z.append("abc"); }},
        {"a compressed member", true, [&](QByteArray& z) { z[directory + 10] = 8; }},
        {"an encrypted member", true, [&](QByteArray& z) { z[directory + 8] = 1; }},
        {"a member past the directory", true,
         [&](QByteArray& z) { qel::le::store<uint32_t>(z.data() + directory + 42, uint32_t(directory - 10)); }},
        {"a directory past the file", false,
         [](QByteArray& z) { qel::le::store<uint32_t>(z.data() + z.size() - 6, 0x7FFFFFFF); }},
        {"no end record", false, [](QByteArray& z) { z.chop(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray damaged = zip;
        c.damage(damaged);
        TempDir dir;
        const std::string file = dir.writeFile("c.zip", damaged).toStdString();
        auto f = qvPlexaFileFactory().open(file, "rb");
        std::vector<PlexaContainerMember> members;
        varnel::test::MessageCapture log;
        EXPECT_EQ(readContainer(*f, file, members), c.archive);
        EXPECT_TRUE(members.empty());
    }
}

TEST(PlexaContainerTest, ADirectoryPastTheFileOrLargerThanAnyRealOneIsRefusedUnreadWithOneWarning)
{
    /// An end record: one member, the directory of `size` bytes at `offset`.
    auto endRecord = [](uint32_t offset, uint32_t size) {
        // Fields not set here stay zero, among them the disk numbers and the comment length, so
        // the record is valid as the last 22 bytes of a file.
        QByteArray end(22, '\0');
        qel::le::store<uint32_t>(end.data(), 0x06054b50);
        qel::le::store<uint16_t>(end.data() + 8, 1);
        qel::le::store<uint16_t>(end.data() + 10, 1);
        qel::le::store<uint32_t>(end.data() + 12, size);
        qel::le::store<uint32_t>(end.data() + 16, offset);
        return end;
    };
    struct Case
    {
        const char* what;
        int64_t size;
        QByteArray end;
        const char* why;
    };
    // Each row gets past the other's check. In the first the directory fills the file exactly up
    // to the end record, INT32_MAX - 22 = 2147483625, so it lies inside and only the 4 MiB limit
    // stops it. In the second 2000 bytes are well under that limit, but 100 + 2000 reaches past a
    // file of 1000.
    const Case cases[] = {
        // Sparse: it takes no room on the disk.
        {"a directory as long as the file", INT32_MAX, endRecord(0, INT32_MAX - 22),
         "its directory of 2147483625 bytes is larger than 4194304 bytes"},
        {"a directory past the file", 1000, endRecord(100, 2000), "its directory lies outside the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = path(dir, "content.zip");
        ASSERT_TRUE(writeSparse(file, c.size, c.end));
        auto f = qvPlexaFileFactory().open(file, "rb");
        ASSERT_TRUE(f->isOpen());
        std::vector<PlexaContainerMember> members;
        varnel::test::MessageCapture log;
        EXPECT_FALSE(readContainer(*f, file, members));
        EXPECT_TRUE(members.empty());
        EXPECT_EQ(log.warnings().size(), 1) << log.warnings().join("\n").toStdString();
        EXPECT_EQ(log.matching({"Plexa: the content", QString::fromStdString(file), c.why}).size(), 1)
            << log.messages().join("\n").toStdString();
    }
}

// -- Damaged files ----------------------------------------------------------------------------------------------

/// Truncates and flips the file at many places and reads everything it
/// names: nothing may be read past a buffer (the address sanitizer watches).
TEST(PlexaDamageTest, DamagedBanksAndContainersReadNothingPastTheirBytes)
{
    QByteArray zone(64, '\0');
    qel::le::store<uint32_t>(zone.data(), 0x7F007F00u);
    PlexaBankWriter w(int(Kind::Samples), 13);
    // The entry, its alternate and both user samples hold data, so in the intact bank each id read
    // below leads to a real block.
    w.addEntry("Zones", "Zones", zone, zone).addUserSample(pattern(200, 1)).addUserSample(pattern(33, 2));
    const QByteArray bank = w.bytes();
    const QByteArray zip = plexa::writeStoredZip({{"Samples/000 A.bank", bank}, {"Samples/001 B.bank", bank}});
    TempDir dir;
    for (const QByteArray& original : {bank, zip}) {
        const bool isZip = &original == &zip;
        for (int step = 0; step < 40; ++step) {
            for (int mode = 0; mode < 2; ++mode) {
                QByteArray bytes = original;
                // Spreads 40 positions evenly from the first byte on. The last is at 39/40 of the
                // size, so `at` is always a valid index. The product is taken in 64 bits.
                const int at = int(int64_t(original.size()) * step / 40);
                // Mode 0 cuts the file at the position, down to an empty one at step 0. Mode 1
                // inverts the byte there, and odd steps turn its top bit back: 0x05 becomes 0xFA
                // on even steps and 0x7A on odd ones, so numbers grow large both with and without
                // the sign bit.
                if (mode == 0)
                    bytes.truncate(at);
                else
                    bytes[at] = char(~uint8_t(bytes[at]) ^ (step & 1 ? 0x80 : 0));
                const std::string file = dir.writeFile("d", bytes).toStdString();
                std::vector<std::pair<int32_t, int32_t>> banks;
                std::shared_ptr<QVPlexaFile> container;
                if (isZip) {
                    container = qvPlexaFileFactory().open(file, "rb");
                    std::vector<PlexaContainerMember> members;
                    if (!container->isOpen() || !readContainer(*container, file, members))
                        continue;
                    for (const auto& m : members)
                        banks.push_back({m.dataOffset, m.size});
                } else {
                    banks.push_back({0, 0});
                }
                for (auto [offset, size] : banks) {
                    PlexaBank b(Kind::Samples, file, "d");
                    if (!b.readFile(qvPlexaFileFactory(), container, offset, size))
                        continue;
                    for (uint32_t id : {0u, 0u | PlexaBank::AlternateId, 1u | PlexaBank::UserSampleId,
                                        2u | PlexaBank::UserSampleId}) {
                        const QByteArray data = b.readElement(id, qvPlexaFileFactory());
                        // Damage may change what comes back but not invent bytes: no element can
                        // be longer than the file it came from.
                        EXPECT_LE(data.size(), bytes.size());
                        // The result is ignored on purpose, as damaged data may be valid or not.
                        // The call is made for the reads it does over the block.
                        plexa::validBlock(Kind::Samples, id & PlexaBank::UserSampleId, data);
                    }
                }
            }
        }
    }
}

TEST(PlexaSampleBlockTest, HeadersAreCheckedAgainstTheBlock)
{
    // Builds a block with its header filled in and `dataBytes` of silence behind it. The header is
    // 80 bytes for format 5, 16 for formats 2 and 4, and 16 + 256 per channel otherwise, so 528
    // for stereo in format 0.
    auto block = [](int format, int channels, int32_t frames, int dataBytes, int32_t rate = 44100) {
        const int header = format == 5 ? 80 : format == 2 || format == 4 ? 16 : 16 + 256 * channels;
        QByteArray b(header + dataBytes, '\0');
        qel::le::store<int32_t>(b.data() + 4, frames);
        qel::le::store<int32_t>(b.data() + 8, rate);
        b[12] = char(channels);
        b[13] = char(format);
        return b;
    };
    struct Case
    {
        const char* what;
        QByteArray bytes;
        bool valid;
    };
    // The bytes needed are frames x channels x sample size: 100 stereo frames of 16 bits take 400,
    // so 399 is short. For 0x7FFFFFFF stereo float frames the product wraps to -8 in signed 32
    // bits, which would seem to fit in 8 bytes. The rows with three channels and no rate have
    // enough data, so only the named field can be the cause.
    const Case cases[] = {
        {"16-bit mono whole", block(2, 1, 100, 200), true},
        {"16-bit stereo short by a byte", block(2, 2, 100, 399), false},
        {"float stereo whole", block(4, 2, 10, 80), true},
        {"float short", block(4, 1, 10, 39), false},
        {"looped whole", block(5, 1, 10, 20), true},
        {"adaptive stereo whole", block(0, 2, 10, 20), true},
        {"adaptive short", block(0, 2, 10, 19), false},
        {"three channels", block(2, 3, 1, 6), false},
        {"no frames", block(2, 1, 0, 0), false},
        {"negative frames", block(2, 1, -5, 0), false},
        {"frames that overflow", block(4, 2, 0x7FFFFFFF, 8), false},
        {"no rate", block(2, 1, 1, 2, 0), false},
        {"only a header's part", QByteArray(15, '\0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A plain pointer and length into the row's own bytes, which live as long as the table.
        // The 15-byte row is shorter than the smallest header and has to be refused on its length.
        QVPlexaData data{reinterpret_cast<const uint8_t*>(c.bytes.constData()), int32_t(c.bytes.size())};
        plexa::SampleInfo info;
        EXPECT_EQ(plexa::readSampleInfo(data, info), c.valid);
    }
}

} // namespace
