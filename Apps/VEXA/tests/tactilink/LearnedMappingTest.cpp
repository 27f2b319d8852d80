// What a learned mapping does with a device's control changes and how it
// is stored: the kinds of control told apart by what they send, the
// rewrite of each kind's values (always a valid data byte), the entry
// rules when a control is learned again, the file form read back from
// short, cut, huge and odd files, and the device's name as a file name
// that stays inside "Custom Mapping".
#include "FifoRescue.h"
#include "HeldThread.h"

#include "controller/Tactilink/LearnedMapping.h"
#include "controller/Tactilink/MappingFolder.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/OpenerWatch.h"
#include "TestSupport/TempDir.h"
#include "qelUtils/qelMidiMessage.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace learnedmappingtest {

using qel::Tactilink::ControlLearner;
using qel::Tactilink::ControlType;
using qel::Tactilink::LearnedMapping;
using qel::Tactilink::LearnedTargets;
using qel::Tactilink::MappingFolder;
using qel::Tactilink::MidiLearnEntry;
using Bytes = std::vector<unsigned char>;
using Entries = std::vector<MidiLearnEntry>;

Bytes translated(const LearnedMapping& mapping, Bytes bytes)
{
    qelMidiMessage message(bytes.data(), int(bytes.size()));
    mapping.translate(message);
    return message.bytes;
}


struct ClassifyCase
{
    std::vector<uint8_t> values;
    ControlType type;
};

TEST(LearnedMapping, ControlsAreToldApartByTheValuesTheySend)
{
    const ClassifyCase cases[] = {
        {{}, ControlType::SmallSteps},
        {{0, 1, 2}, ControlType::Absolute},
        {{1, 1, 15}, ControlType::SmallSteps},
        {{65, 80}, ControlType::AboveCentre},
        {{48, 63}, ControlType::BelowCentre},
        {{112, 127}, ControlType::BelowTop},
        {{64}, ControlType::Absolute},
        {{1, 65}, ControlType::Absolute},
        {{16}, ControlType::Absolute},
    };
    for (const ClassifyCase& c : cases)
        EXPECT_EQ(LearnedMapping::classify(c.values.data(), c.values.size()), c.type)
            << "values starting " << (c.values.empty() ? -1 : int(c.values[0]));
}

struct ValueCase
{
    ControlType type;
    uint8_t in;
    uint8_t out;
};

// Every result is a data byte: the two centre values that would give 128
// give 127.
TEST(LearnedMapping, RelativeStepsBecomeValuesEitherSideOfTheCentre)
{
    const ValueCase cases[] = {
        {ControlType::SmallSteps, 1, 126},   {ControlType::SmallSteps, 127, 62}, {ControlType::SmallSteps, 64, 63},
        {ControlType::SmallSteps, 65, 0},    {ControlType::AboveCentre, 65, 127}, {ControlType::AboveCentre, 63, 63},
        {ControlType::AboveCentre, 64, 127}, {ControlType::AboveCentre, 127, 65}, {ControlType::BelowCentre, 63, 127},
        {ControlType::BelowCentre, 64, 127}, {ControlType::BelowCentre, 65, 0},   {ControlType::BelowCentre, 0, 64},
        {ControlType::Absolute, 64, 64},     {ControlType::BelowTop, 120, 120},
    };
    for (const ValueCase& c : cases)
        EXPECT_EQ(int(LearnedMapping::translateValue(uint8_t(c.type), c.in)), int(c.out))
            << "type " << int(c.type) << " value " << int(c.in);
    EXPECT_EQ(int(LearnedMapping::translateValue(9, 100)), 100) << "an unknown type from a file passes values";
}

TEST(LearnedMapping, ALearnedControlArrivesOnThePersonalitysNumber)
{
    LearnedMapping mapping;
    mapping.replace({{1, 20, 0, 2}, {9, 7, 0, 1}, {0, 30, 0, 1}, {11, 40, 3, 0}});
    EXPECT_EQ(translated(mapping, {0xB0, 20, 65}), (Bytes{0xB0, 17, 127}));
    EXPECT_EQ(translated(mapping, {0xB0, 20, 63}), (Bytes{0xB0, 17, 63}));
    EXPECT_EQ(translated(mapping, {0xB0, 20, 64}), (Bytes{0xB0, 17, 127}));
    EXPECT_EQ(translated(mapping, {0xB5, 20, 65}), (Bytes{0xB5, 17, 127})) << "any channel; the status stays";
    EXPECT_EQ(translated(mapping, {0xB0, 7, 1}), (Bytes{0xB0, 7, 126}));
    EXPECT_EQ(translated(mapping, {0xB0, 7, 127}), (Bytes{0xB0, 7, 62}));
    EXPECT_EQ(translated(mapping, {0xB0, 30, 1}), (Bytes{0xB0, 30, 126})) << "index 0 keeps its number";
    EXPECT_EQ(translated(mapping, {0xB3, 40, 127}), (Bytes{0xB3, 117, 127}));
    EXPECT_EQ(translated(mapping, {0xB0, 21, 5}), (Bytes{0xB0, 21, 5})) << "not learned";
    EXPECT_EQ(translated(mapping, {0x90, 20, 65}), (Bytes{0x90, 20, 65})) << "a note";
    EXPECT_EQ(translated(mapping, {0xB0, 20}), (Bytes{0xB0, 20})) << "cut short";
}

TEST(LearnedMapping, LearningAgainMovesOrRemovesEntries)
{
    LearnedMapping moved;
    moved.replace({{2, 20, 0, 0}, {4, 25, 0, 0}});
    moved.set({5, 20, 1, 0});
    EXPECT_EQ(moved.entries(), (Entries{{5, 20, 1, 0}, {4, 25, 0, 0}})) << "the knob moves to index 5";

    LearnedMapping replaced;
    replaced.replace({{2, 20, 0, 0}, {6, 30, 0, 0}});
    replaced.set({2, 30, 0, 1});
    EXPECT_EQ(replaced.entries(), (Entries{{2, 30, 0, 1}})) << "index 2 takes knob B; index 6 goes";

    LearnedMapping appended;
    appended.set({3, 40, 0, 0});
    appended.set({1, 41, 0, 0});
    EXPECT_EQ(appended.entries(), (Entries{{3, 40, 0, 0}, {1, 41, 0, 0}})) << "in learning order";
    EXPECT_EQ(appended.serialize(), QByteArray("\x03\x28\x00\x00\x01\x29\x00\x00", 8));
}

// The MIDI thread's part allocates nothing: learning a control into a full
// set of indexes, and translating.
TEST(LearnedMapping, TheMidiThreadsPartAllocatesNothing)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    LearnedMapping mapping;
    mapping.replace({{1, 20, 0, 2}});
    Bytes bytes{0xB0, 20, 65};
    qelMidiMessage message(bytes.data(), 3);
    varnel::test::CountAllocations midiThread;
    for (int index = 1; index <= LearnedMapping::kControls; ++index)
        mapping.set({index, uint8_t(40 + index), 0, 0});
    mapping.translate(message);
    EXPECT_EQ(midiThread.count(), 0);
    EXPECT_EQ(mapping.entries().size(), 12u);
}

struct ParseCase
{
    const char* what;
    QByteArray bytes;
    Entries entries;
};

TEST(LearnedMapping, FilesAreReadRecordByRecord)
{
    const ParseCase cases[] = {
        {"empty", QByteArray(), {}},
        {"an index above 12 ends the list", QByteArray("\x01\x14\x00\x00\x0D\x15\x00\x00", 8), {{1, 20, 0, 0}}},
        {"index 0 is kept", QByteArray("\x00\x14\x00\x00", 4), {{0, 20, 0, 0}}},
        {"a record cut short is not read", QByteArray("\x01\x14\x00\x01\x02\x15", 6), {{1, 20, 0, 1}}},
        {"three bytes", QByteArray("\x01\x14\x00", 3), {}},
        {"duplicates and odd types stay", QByteArray("\x01\x14\x02\x07\x01\x14\x02\x07", 8),
         {{1, 20, 2, 7}, {1, 20, 2, 7}}},
        {"no more records than there are controls", QByteArray(4 * 13, '\x01'), Entries(12, {1, 1, 1, 1})},
    };
    for (const ParseCase& c : cases)
        EXPECT_EQ(LearnedMapping::parse(c.bytes), c.entries) << c.what;
    const Entries entries{{1, 20, 0, 2}, {12, 118, 15, 4}};
    EXPECT_EQ(LearnedMapping::parse(LearnedMapping::serialize(entries)), entries);
}

struct FeedCase
{
    const char* what;
    int index;
    /// (controller number, value) pairs on channel 0.
    std::vector<std::pair<uint8_t, uint8_t>> moves;
    /// The move that decides (1-based); 0: none does.
    size_t decidedAt;
    ControlLearner::Learned learned;
};

TEST(LearnedMapping, TheLearnerDecidesWhenTheKindIsClear)
{
    std::vector<std::pair<uint8_t, uint8_t>> encoder(70, {30, 1});
    std::vector<std::pair<uint8_t, uint8_t>> restarted{{30, 1}, {30, 1}, {31, 1}};
    restarted.insert(restarted.end(), 69, {31, 1});
    const FeedCase cases[] = {
        {"a knob", 3, {{20, 0}, {20, 1}, {20, 2}}, 1, {20, 0, ControlType::Absolute}},
        {"an encoder", 3, encoder, 70, {30, 0, ControlType::SmallSteps}},
        {"a button", 11, {{40, 127}, {40, 0}}, 1, {40, 0, ControlType::Absolute}},
        {"another control starts over", 3, restarted, 72, {31, 0, ControlType::SmallSteps}},
        {"sixty-nine steps decide nothing", 3, std::vector<std::pair<uint8_t, uint8_t>>(69, {30, 66}), 0, {}},
    };
    for (const FeedCase& c : cases) {
        ControlLearner learner;
        size_t decidedAt = 0;
        ControlLearner::Learned learned;
        for (size_t i = 0; i < c.moves.size() && !decidedAt; ++i)
            if (learner.feed(c.index, c.moves[i].first, 0, c.moves[i].second, &learned))
                decidedAt = i + 1;
        EXPECT_EQ(decidedAt, c.decidedAt) << c.what;
        if (decidedAt) {
            EXPECT_EQ(int(learned.controllerNumber), int(c.learned.controllerNumber)) << c.what;
            EXPECT_EQ(learned.type, c.learned.type) << c.what;
        }
    }
}

TEST(LearnedMapping, ALearningCancelledHalfWayContinuesWithTheSameControl)
{
    ControlLearner learner;
    ControlLearner::Learned learned;
    for (int i = 0; i < 40; ++i)
        ASSERT_FALSE(learner.feed(3, 30, 2, 1, &learned));
    // Learning index 4 now: the same encoder goes on where it was.
    for (int i = 0; i < 29; ++i)
        ASSERT_FALSE(learner.feed(4, 30, 2, 1, &learned));
    EXPECT_TRUE(learner.feed(4, 30, 2, 1, &learned));
    EXPECT_EQ(int(learned.channel), 2);
    EXPECT_FALSE(learner.feed(4, 30, 2, 1, &learned)) << "a decided control starts a new watch";
}

struct NameCase
{
    QString device;
    QString file;
};

TEST(MappingFolder, DeviceNamesStayInsideTheFolder)
{
    const NameCase cases[] = {
        {"Keys 49", "Keys 49.map"},
        {"a/../b", "a_.._b.map"},
        {"..", "__.map"},
        {".hidden", "_hidden.map"},
        {"", "_.map"},
        {QString("Ctl") + QChar(1) + "\t", "Ctl__.map"},
        {"C:\\x*?\"<>|", "C__x______.map"},
        {QString::fromUtf8("Gerät 1"), QString::fromUtf8("Gerät 1.map")},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(MappingFolder::fileName(c.device), c.file) << c.device.toStdString();
}

TEST(MappingFolder, ADeviceNamedLikeAPathIsSavedAndLoadedInsideTheFolder)
{
    varnel::test::TempDir user;
    const MappingFolder folder(user.path());
    const QByteArray bytes("\x01\x14\x00\x00", 4);
    ASSERT_TRUE(folder.save("a/../b", bytes));
    QStringList files;
    for (QDirIterator it(user.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        files << QDir(user.path()).relativeFilePath(it.next());
    EXPECT_EQ(files, QStringList{"Custom Mapping/a_.._b.map"});
    EXPECT_EQ(folder.load("a/../b", LearnedMapping::kMaxFileBytes), bytes) << "loading finds it where saving put it";
    ASSERT_TRUE(folder.save("a/../b", QByteArray()));
    EXPECT_FALSE(QFile::exists(user.path() + "/Custom Mapping/a_.._b.map")) << "an empty mapping deletes the file";
    EXPECT_TRUE(folder.load("a/../b", LearnedMapping::kMaxFileBytes).isEmpty());
}

// A link in the file's place (to a file elsewhere, say) is replaced by the
// save, never written through: what it points to stays as it was. A FIFO
// there is replaced too, and deleting a mapping deletes the link only.
TEST(MappingFolder, ASaveReplacesALinkInTheFilesPlaceNotWhatItPointsTo)
{
    varnel::test::TempDir user;
    const MappingFolder folder(user.path());
    const QByteArray bytes("\x01\x14\x00\x00", 4);
    const QString elsewhere = user.writeFile("elsewhere", "the user's own file");
    ASSERT_TRUE(QDir().mkpath(folder.folder()));
    ASSERT_TRUE(QFile::link(elsewhere, folder.filePath("Keys 49")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder.filePath("Keys 61")).constData(), 0600), 0);
    for (const char* device : {"Keys 49", "Keys 61"}) {
        EXPECT_TRUE(folder.save(device, bytes)) << device;
        const QFileInfo saved(folder.filePath(device));
        EXPECT_TRUE(saved.isFile() && !saved.isSymLink()) << device;
        EXPECT_EQ(folder.load(device, LearnedMapping::kMaxFileBytes), bytes) << device;
    }
    QFile kept(elsewhere);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("the user's own file"));
    kept.close();

    ASSERT_TRUE(QFile::remove(folder.filePath("Keys 49")));
    ASSERT_TRUE(QFile::link(elsewhere, folder.filePath("Keys 49")));
    EXPECT_TRUE(folder.save("Keys 49", QByteArray()));
    EXPECT_FALSE(QFileInfo(folder.filePath("Keys 49")).isSymLink());
    EXPECT_TRUE(QFile::exists(elsewhere)) << "the link went, not its file";
}

// A file where "Custom Mapping" should be: the folder cannot be made; the
// save says so (and warns) and writes nothing elsewhere.
TEST(MappingFolder, AFolderThatCannotBeMadeIsAFailedSave)
{
    varnel::test::TempDir user;
    user.writeFile("Custom Mapping", "in the way");
    const MappingFolder folder(user.path());
    EXPECT_FALSE(folder.save("Keys 49", QByteArray("\x01\x14\x00\x00", 4)));
    EXPECT_FALSE(QFile::exists(user.path() + "/Keys 49.map")) << "not beside the folder either";
    EXPECT_TRUE(folder.load("Keys 49", LearnedMapping::kMaxFileBytes).isEmpty());

    const MappingFolder none{QString()};
    EXPECT_FALSE(none.save("Keys 49", QByteArray("\x01\x14\x00\x00", 4)));
    EXPECT_TRUE(none.load("Keys 49", LearnedMapping::kMaxFileBytes).isEmpty());
}

// A mapping file of any size costs what a full one costs: a 16 MB file (four
// million records) gives up only the records the controls can use, and one
// warning says the rest was left.
TEST(MappingFolder, AFileIsReadNoFurtherThanItsCallerCanUse)
{
    varnel::test::TempDir user;
    const MappingFolder folder(user.path());
    ASSERT_TRUE(folder.save("Keys 49", QByteArray(4, '\x01')));
    QFile file(folder.filePath("Keys 49"));
    ASSERT_TRUE(file.resize(16 * 1024 * 1024));
    varnel::test::MessageCapture log;
    const QByteArray read = folder.load("Keys 49", LearnedMapping::kMaxFileBytes);
    EXPECT_EQ(read.size(), LearnedMapping::kMaxFileBytes);
    EXPECT_EQ(LearnedMapping::parse(read).size(), size_t(LearnedMapping::kControls));
    EXPECT_EQ(log.matching({"Keys 49.map", "longer"}).size(), 1) << log.messages().join('\n').toStdString();
}

// The targets file too: a gigabyte (sparse, so the test costs no disk) is
// read to its bound, not into memory whole, with one warning.
TEST(MappingFolder, AHugeTargetsFileIsReadToItsBound)
{
    varnel::test::TempDir user;
    const MappingFolder folder(user.path());
    ASSERT_TRUE(folder.save("Keys 49", "1 /Client/Mixer/Master/Volume\n", MappingFolder::Part::Targets));
    QFile file(folder.filePath("Keys 49", MappingFolder::Part::Targets));
    ASSERT_TRUE(file.resize(qint64(1) << 30));
    varnel::test::MessageCapture log;
    const QByteArray read = folder.load("Keys 49", LearnedTargets::kMaxFileBytes, MappingFolder::Part::Targets);
    EXPECT_EQ(read.size(), LearnedTargets::kMaxFileBytes);
    EXPECT_EQ(LearnedTargets::parse(read).path(1), "/Client/Mixer/Master/Volume");
    EXPECT_EQ(log.matching({"Keys 49.targets", "longer"}).size(), 1) << log.messages().join('\n').toStdString();
}

// Where the mapping file should be, a FIFO or a link to a terminal master
// (whose open makes a new terminal; a watchdog's would arm it): refused
// with one warning, found without being opened (held there, the FIFO has
// no reader and the terminal master is open nowhere). Put in the file's
// place once the load found a regular file there, either is never opened:
// the file found is the one read.
TEST(MappingFolder, AFileThatIsNoRegularFileIsNeverOpened)
{
    struct Case
    {
        const char* what;
        /// What is at the file's place: at the finding, or only once it
        /// found the mapping there.
        bool swapped;
        /// Makes it at `path`; what must never be opened.
        std::function<QString(const QString& path)> make;
    };
    const auto fifo = [](const QString& path) {
        EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        return path;
    };
    const auto linkToPtmx = [](const QString& path) {
        EXPECT_TRUE(QFile::link("/dev/ptmx", path));
        return QStringLiteral("/dev/ptmx");
    };
    std::vector<Case> cases = {{"a FIFO", false, fifo}, {"a FIFO swapped in", true, fifo}};
    if (QFileInfo::exists("/dev/ptmx")) {
        cases.push_back({"a link to /dev/ptmx", false, linkToPtmx});
        cases.push_back({"a link to /dev/ptmx swapped in", true, linkToPtmx});
    }
    const QByteArray bytes("\x01\x14\x00\x00", 4);
    for (const Case& c : cases) {
        varnel::test::TempDir user;
        const MappingFolder folder(user.path());
        const QString path = folder.filePath("Keys 49");
        ASSERT_TRUE(folder.save("Keys 49", bytes));
        const QString other = folder.folder() + "/other";
        if (!c.swapped) {
            ASSERT_TRUE(QFile::remove(path));
        }
        // A FIFO made beside the file ends in its place.
        QString target = c.make(c.swapped ? other : path);
        if (target == other)
            target = path;
        int heldOpen = -1;
        bool noReader = false;
        varnel::test::AtFound found(path, [&] {
            if (c.swapped) {
                EXPECT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
            }
            heldOpen = varnel::test::openOn(target);
            noReader = target != path || varnel::test::noReaderOn(path);
        });
        tactilinkTest::FifoRescue rescue(path);
        varnel::test::MessageCapture log;
        const QByteArray read = folder.load("Keys 49", LearnedMapping::kMaxFileBytes);
        EXPECT_FALSE(rescue.stop()) << c.what << ": the load waited for a writer";
        EXPECT_EQ(found.passes(), 1) << c.what << ": not found by the opener";
        EXPECT_EQ(heldOpen, 0) << c.what << ": what the name leads to was opened";
        EXPECT_TRUE(noReader) << c.what << ": the FIFO was opened for reading";
        if (c.swapped) {
            EXPECT_EQ(read, bytes) << c.what;
            EXPECT_TRUE(log.messages().isEmpty()) << c.what << ":\n" << log.messages().join('\n').toStdString();
        } else {
            EXPECT_TRUE(read.isEmpty()) << c.what;
            EXPECT_EQ(log.matching({"Keys 49.map", "not read"}).size(), 1)
                << c.what << ":\n" << log.messages().join('\n').toStdString();
        }
    }
}

// A link to a regular file is read as that file (a user may keep a mapping
// elsewhere); a folder where the file should be is refused with a warning.
TEST(MappingFolder, ALinkToARegularFileIsReadAFolderIsNot)
{
    varnel::test::TempDir user;
    const MappingFolder folder(user.path());
    const QByteArray bytes("\x01\x14\x00\x00", 4);
    const QString elsewhere = user.writeFile("elsewhere.map", bytes);
    ASSERT_TRUE(QDir().mkpath(folder.folder() + "/Keys 61.map"));
    ASSERT_TRUE(QFile::link(elsewhere, folder.filePath("Keys 49")));
    varnel::test::MessageCapture log;
    EXPECT_EQ(folder.load("Keys 49", LearnedMapping::kMaxFileBytes), bytes);
    EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join('\n').toStdString();
    EXPECT_TRUE(folder.load("Keys 61", LearnedMapping::kMaxFileBytes).isEmpty());
    EXPECT_EQ(log.matching({"Keys 61.map", "not read"}).size(), 1) << log.messages().join('\n').toStdString();
}

// What the controls drive, in a file of its own beside the mapping: a line
// per control, read back as written; lines that are no control's and paths
// too long to keep are left out.
TEST(LearnedTargets, TheFileHoldsALinePerControlThatDrivesAState)
{
    LearnedTargets targets;
    targets.set(1, "/Client/Mixer/Master/Volume");
    targets.set(12, QString::fromUtf8("/Client/Instruments/{a}/DSP/Größe"));
    targets.set(13, "/Client/Conductor/Tempo");
    targets.set(2, "/" + QString(LearnedTargets::kMaxPathBytes, 'x'));
    const QByteArray bytes = targets.serialize();
    EXPECT_EQ(bytes, QByteArray("1 /Client/Mixer/Master/Volume\n12 /Client/Instruments/{a}/DSP/Gr\xC3\xB6\xC3\x9F" "e\n"));
    const LearnedTargets read = LearnedTargets::parse(bytes);
    EXPECT_EQ(read.path(1), "/Client/Mixer/Master/Volume");
    EXPECT_EQ(read.path(12), QString::fromUtf8("/Client/Instruments/{a}/DSP/Größe"));
    EXPECT_TRUE(read.path(2).isEmpty());

    const LearnedTargets odd = LearnedTargets::parse("0 /a\n3 b\nx /c\n4/d\n5 /e\n");
    for (int index = 1; index <= LearnedMapping::kControls; ++index)
        EXPECT_EQ(odd.path(index), index == 5 ? "/e" : "") << index;
}

// The lookup between the MIDI thread and the GUI thread: the MIDI thread
// held after it read a control's entry, while the GUI thread forgets the
// mapping, then gives it another. The held message is rewritten whole by
// the entry it read; the next one meets the mapping as it is now.
TEST(LearnedMapping, AMappingChangedWhileAMessageIsTranslatedRewritesItWholeOrNotAtAll)
{
    LearnedMapping mapping;
    mapping.replace({{1, 20, 0, 2}});
    tactilinkTest::HeldThread held;
    mapping.lookupPause.set([&](LearnedMapping::LookupPoint) { held.holdHere(); });
    Bytes first;
    varnel::test::JoinedThread midi([&] { held.release(); }, [&] { first = translated(mapping, {0xB0, 20, 65}); });
    ASSERT_TRUE(held.waitHeld());
    mapping.clear();
    mapping.replace({{3, 20, 0, 0}, {4, 21, 0, 1}});
    held.release();
    midi.join();
    mapping.lookupPause.set({});
    EXPECT_EQ(first, (Bytes{0xB0, 17, 127})) << "the entry it read: control 1, above the centre";
    Bytes next;
    std::thread again([&] { next = translated(mapping, {0xB0, 20, 65}); });
    again.join();
    EXPECT_EQ(next, (Bytes{0xB0, 19, 65})) << "control 3 now, absolute";
}

} // namespace learnedmappingtest
