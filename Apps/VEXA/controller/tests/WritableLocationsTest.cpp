// Where files named in the state tree may be written.

#include "Files/WritableLocations.h"

#include "qelBase/NewFile.h"

#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/LinkTraps.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WorkFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace writableLocationsTest {

TEST(WritableLocations, PermitsOnlyFilesInsideItsFoldersAndApprovedFiles)
{
    varnel::test::TempDir dir;
    varnel::test::TempDir elsewhere;
    ASSERT_TRUE(QDir(dir.path()).mkpath("User/Keys"));
    ASSERT_TRUE(QFile::link(elsewhere.path(), dir.filePath("User/Out")));
    ASSERT_TRUE(QFile::link(elsewhere.filePath("target.xml"), dir.filePath("User/Link.xml")));
    const QString later = dir.filePath("Later");
    qel::refptr<WritableLocations> locations(new WritableLocations);
    locations->addFolder(dir.filePath("User"));
    locations->addFolder(later);
    locations->approveFile(elsewhere.filePath("Chosen.xml"));

    const struct
    {
        QString path;
        bool permitted;
    } cases[] = {
        {dir.filePath("User/Keys.xml"), true},
        {dir.filePath("User/Keys/Grand.xml"), true},
        {dir.filePath("User//Keys/./Grand.xml"), true},
        {elsewhere.filePath("Chosen.xml"), true},
        {elsewhere.filePath("Other.xml"), false},
        {dir.filePath("User/../Escape.xml"), false},
        {dir.filePath("UserX/Keys.xml"), false},
        {dir.filePath("User/Out/Linked.xml"), false},
        {dir.filePath("User/Link.xml"), false},
        {dir.filePath("User/Missing/Grand.xml"), false},
        {dir.filePath("User/Keys"), false},
        {dir.filePath("Later/Grand.xml"), false},
        {"Keys.xml", false},
        {"vfs:/Instrument/Patches/Grand.xml", false},
        {"/vfs:/Instrument/Patches/Grand.xml", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(locations->permits(c.path), c.permitted) << c.path.toStdString();

    // A folder that comes into being later counts from then on.
    ASSERT_TRUE(QDir().mkpath(later));
    EXPECT_TRUE(locations->permits(dir.filePath("Later/Grand.xml")));
    locations->removeFolder(later);
    EXPECT_FALSE(locations->permits(dir.filePath("Later/Grand.xml")));
}

QByteArray contents(const varnel::test::TempDir& dir, const QString& name)
{
    QFile file(dir.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

/// The hidden files of `folder`, by name.
QStringList hiddenFiles(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name).filter(QRegExp("^\\."));
}

/// The notes of unfinished writes go to a folder of the test's own while it
/// lives.
class Journal
{
public:
    explicit Journal(const QString& folder) { qel::ReplacingFile::setJournal(folder); }
    ~Journal() { qel::ReplacingFile::setJournal(QString()); }
};

TEST(WritableLocations, ASaveKilledHalfWayLeavesOnlyItsWorkFileWhichTheNextStartRemoves)
{
    varnel::test::TempDir dir;
    const Journal journal(dir.filePath("Journal"));
    const QString saved = dir.writeFile("User/Grand.xml", "<old/>");
    // The user's own files that look like work files, or that a note names.
    const QString lookalike = dir.writeFile("User/.Song.xml.abcdefgh.part", "mine");
    const QString named = dir.writeFile("User/Keep.xml", "mine too");
    dir.writeFile("Journal/zzzzzzzz.pending", QFile::encodeName(named));
    ASSERT_TRUE(QFile::link(named, dir.filePath("User/.Keep.xml.yyyyyyyy.part")));
    dir.writeFile("Journal/yyyyyyyy.pending", QFile::encodeName(dir.filePath("User/.Keep.xml.yyyyyyyy.part")));

    // The program is killed once every byte is in the work file.
    EXPECT_EXIT(
        {
            qel::refptr<WritableLocations> locations(new WritableLocations);
            locations->addFolder(dir.filePath("User"));
            locations->pausePoints().set([](WritableLocations::PausePoint point) {
                if (point == WritableLocations::PausePoint::Written)
                    std::raise(SIGKILL);
            });
            locations->writeFile(saved, "<new/>", "Instrument file");
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(contents(dir, "User/Grand.xml"), "<old/>") << "the old file stays whole";
    const QStringList left = hiddenFiles(dir.filePath("User"));
    ASSERT_EQ(left.filter(QRegExp("^\\.Grand\\.xml\\.[a-z0-9]{8}\\.part$")).size(), 1) << left.join(' ').toStdString();

    EXPECT_EQ(qel::ReplacingFile::removeLeftovers(), 1);
    EXPECT_EQ(hiddenFiles(dir.filePath("User")),
              (QStringList{".Keep.xml.yyyyyyyy.part", ".Song.xml.abcdefgh.part"}));
    EXPECT_EQ(contents(dir, "User/Grand.xml"), "<old/>");
    EXPECT_EQ(contents(dir, "User/Keep.xml"), "mine too");
    EXPECT_EQ(contents(dir, "User/.Song.xml.abcdefgh.part"), "mine");
    EXPECT_TRUE(QDir(dir.filePath("Journal")).isEmpty()) << "the notes go too";

    // A save that ends leaves neither a work file nor a note.
    qel::refptr<WritableLocations> locations(new WritableLocations);
    locations->addFolder(dir.filePath("User"));
    EXPECT_TRUE(locations->writeFile(saved, "<new/>", "Instrument file"));
    EXPECT_EQ(contents(dir, "User/Grand.xml"), "<new/>");
    EXPECT_EQ(hiddenFiles(dir.filePath("User")).size(), 2);
    EXPECT_TRUE(QDir(dir.filePath("Journal")).isEmpty());
}

TEST(WritableLocations, ASaveOverALinkReplacesTheLinkAndNeverWritesThroughIt)
{
    // The session file of a package someone else made is a link; the user
    // confirmed the overwrite in the save dialog.
    varnel::test::TempDir dir;
    QDir().mkpath(dir.filePath("Song.vnsp"));
    varnel::test::LinkTraps traps(dir.filePath("Song.vnsp"), "Song.vns", "Other.vns");
    ASSERT_TRUE(traps.laid());
    qel::refptr<WritableLocations> locations(new WritableLocations);
    for (const varnel::test::LinkTraps::Trap& trap : traps.all()) {
        locations->approveFile(trap.name);
        EXPECT_TRUE(locations->writeFile(trap.name, "<session/>", "Session file")) << trap.kind;
        EXPECT_TRUE(varnel::test::LinkTraps::replacedByFile(trap.name)) << trap.kind;
        EXPECT_EQ(contents(dir, "Song.vnsp/" + QFileInfo(trap.name).fileName()), "<session/>") << trap.kind;
        EXPECT_TRUE(traps.untouched()) << trap.kind;
    }
}

// A write run on a thread of its own, as a session's save runs it while the
// window goes on: its bytes go to the work file in pieces, each counted as
// it is in. The test holds the thread as the work file is made, after its
// first piece, or once every byte is in it, and asks the write to stop there
// (a quit signal). A stop leaves the old file whole and no work file,
// however late it comes before the work file takes the name, and no piece
// goes in after it; unstopped, the write counts every byte it wrote and the
// new file takes the name.
TEST(WritableLocations, AWriteOnAThreadOfItsOwnGoesInPiecesAndAStopLeavesTheOldFile)
{
    using Point = WritableLocations::PausePoint;
    constexpr qint64 kPiece = WritableLocations::FileWrite::kPieceBytes;
    // Two whole pieces and a part of one.
    const QByteArray song(2 * kPiece + 1000, 's');
    const auto describe = [](const std::vector<std::pair<Point, qint64>>& passes) {
        const char* names[] = {"Begun", "Opened", "Piece", "Written"};
        std::string text;
        for (const auto& [point, written] : passes)
            text += std::string(names[int(point)]) + "@" + std::to_string(written) + " ";
        return text;
    };
    const std::vector<std::pair<Point, qint64>> whole = {{Point::Opened, 0},
                                                         {Point::Piece, kPiece},
                                                         {Point::Piece, 2 * kPiece},
                                                         {Point::Piece, song.size()},
                                                         {Point::Written, song.size()}};
    struct Case
    {
        const char* name;
        /// Where the test stops the write, at its first pass (none: it ends).
        std::optional<Point> stopAt;
        /// The points the writer passes, with what it had written there.
        size_t passes;
    };
    const Case cases[] = {
        {"stopped as its work file is made", Point::Opened, 1},
        {"stopped between its first two pieces", Point::Piece, 2},
        {"stopped once every byte is in its work file", Point::Written, whole.size()},
        {"not stopped", std::nullopt, whole.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        varnel::test::TempDir dir;
        const QString saved = dir.writeFile("User/Song.vns", "<old/>");
        qel::refptr<WritableLocations> locations(new WritableLocations);
        locations->addFolder(dir.filePath("User"));
        const std::unique_ptr<WritableLocations::FileWrite> write = locations->beginWrite(saved, song, "Session file");
        ASSERT_TRUE(write);
        // Written by the writer's thread only, read once it was joined.
        std::vector<std::pair<Point, qint64>> passes;
        varnel::test::Gate held;
        varnel::test::Gate letGo;
        locations->pausePoints().set([&](Point point) {
            passes.emplace_back(point, write->written());
            if (point != c.stopAt || held.isOpen())
                return;
            held.open();
            EXPECT_TRUE(letGo.wait()) << "the writer was never let go";
        });
        bool answered = true;
        {
            varnel::test::JoinedThread writer([&] { letGo.open(); }, [&] { answered = write->run(); });
            if (c.stopAt) {
                ASSERT_TRUE(held.wait()) << "the writer never passed point " << int(*c.stopAt);
                write->stop();
                letGo.open();
            }
            writer.join();
        }
        locations->pausePoints().set({});
        const std::vector<std::pair<Point, qint64>> expected(whole.begin(), whole.begin() + long(c.passes));
        EXPECT_EQ(describe(passes), describe(expected)) << "the points passed, and the bytes written at each";
        EXPECT_EQ(answered, !c.stopAt.has_value());
        EXPECT_EQ(write->stopped(), c.stopAt.has_value());
        const QByteArray there = contents(dir, "User/Song.vns");
        EXPECT_TRUE(there == (c.stopAt ? QByteArray("<old/>") : song))
            << "the file holds " << there.size() << " bytes: " << there.left(16).toStdString();
        EXPECT_TRUE(varnel::test::workFilesBeside(saved).isEmpty()) << "a work file was left";
        if (c.stopAt != Point::Opened && c.stopAt != Point::Piece)
            EXPECT_EQ(write->written(), song.size());
    }
}

} // namespace writableLocationsTest
