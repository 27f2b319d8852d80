// Containers: recognition, plain and scrambled reading, proxies, names, the
// content key, and damaged indexes.
#include "ContainerBuilder.h"
#include "VfsTestUtil.h"

#include "qelVfs/qelVfs.h"
#include "qelVfsIndexReader.h"
#include "qelVfsPrivate.h"

#include "TestSupport/TempDir.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace vfstest;
using Magic = ContainerBuilder::Magic;

namespace {

/// Bytes that name their own position, so a shifted read shows at once.
QByteArray staircase(int n, int seed = 0)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<char>((i + seed) & 0xFF);
    return b;
}

QByteArray readAll(IQelVfsFileProxy& proxy, qint64 piece)
{
    QByteArray all;
    QByteArray buf(static_cast<int>(piece), '\0');
    for (;;) {
        const qint64 r = proxy.read(buf.data(), piece);
        if (r <= 0)
            break;
        all.append(buf.constData(), static_cast<int>(r));
    }
    return all;
}

/// A chain of `levels` directories named "d", each the only entry of its
/// parent's list: deep nesting without a loop.
QByteArray directoryChain(int levels)
{
    Bytes b;
    b.raw("vfsb").raw(QByteArray(16, '\0')).raw("vfsi").i32(1);
    const qint64 entrySize = 4 + 1 + 16;
    for (int level = 1; level <= levels; ++level) {
        const bool last = level == levels;
        const auto next = static_cast<int32_t>(b.pos() + entrySize);
        b.name("d").i32(last ? -1 : next).i32(last ? 0 : 1).i32(-1).i32(0);
    }
    return b.bytes();
}

/// An index larger than the reader's window: "A" holds enough long-named
/// files to pass it, and "Z" follows. The entry of Z lies near the start, its
/// file list at the end, so reading it goes back before the window and then
/// forward past it again.
constexpr int LargeIndexFiles = 700;
QString largeIndexName(int i)
{
    return QStringLiteral("%1-").arg(i, 4, 10, QLatin1Char('0')) + QString(96, QLatin1Char('x'));
}
ContainerBuilder largeIndex()
{
    ContainerBuilder b;
    for (int i = 0; i < LargeIndexFiles; ++i)
        b.add("A/" + largeIndexName(i), QByteArray::number(i));
    b.add("Z/last.txt", "the last file");
    return b;
}

class ContainerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(qelVfsFile::setContentKey(testKey())); }
    void TearDown() override { qelVfsFile::setContentKey(qelVfsFile::defaultContentKey()); }

    QString write(const QString& name, const QByteArray& bytes) { return dir.writeFile(name, bytes); }

    varnel::test::TempDir dir;
};

} // namespace

TEST_F(ContainerTest, RecognisesContainersByTheirFirstFourBytes)
{
    const struct
    {
        const char* bytes;
        bool container;
    } cases[] = {
        {"", false},        {"vfs", false},      {"vfsiXXXX", false}, {"VFSB", false},
        {"Vfsx....", false}, {"vfsb", true},      {"vfsx....", true},  {"vfsp\0\0", true},
    };
    int i = 0;
    for (const auto& c : cases) {
        const QString f = write(QStringLiteral("c%1.vfsb").arg(i++), QByteArray(c.bytes));
        EXPECT_EQ(qelVfsPrivate::isContainer(f), c.container) << c.bytes;
    }
    EXPECT_FALSE(qelVfsPrivate::isContainer(dir.filePath("missing.vfsb")));
}

TEST_F(ContainerTest, EveryMagicReadsTheSameTreeWhateverTheReservedBytes)
{
    ContainerBuilder b;
    b.add("UI/AppSkin/Main.qml", "Item {}\n").add("UI/a.qml", staircase(300)).add("Devices/List.xml", "<d/>");
    for (Magic m : {Magic::vfsb, Magic::vfsp, Magic::vfsx}) {
        const QString f = write("m.vfsb", b.build(m, testKey(), nullptr, staircase(16, 0x80)));
        qel::refptr<qelVfsFile> c(new qelVfsFile(f));
        EXPECT_EQ(c->isScrambled(), m == Magic::vfsx);
        ASSERT_FALSE(c->isDamaged());
        ASSERT_EQ(c->root().subdirectories.size(), 2u);
        EXPECT_EQ(c->root().subdirectories[0].name, "UI");
        EXPECT_EQ(c->root().subdirectories[1].name, "Devices");
        EXPECT_TRUE(c->root().files.empty());
        const auto* appSkin = c->dirEntry("UI/AppSkin");
        ASSERT_NE(appSkin, nullptr);
        ASSERT_EQ(appSkin->files.size(), 1u);
        EXPECT_EQ(appSkin->files[0].name, "Main.qml");
        EXPECT_EQ(c->dirEntry("ui/AppSkin"), nullptr) << "a container alone compares case-sensitively";

        std::unique_ptr<IQelVfsFileProxy> p(c->createFileProxy("UI/a.qml"));
        ASSERT_TRUE(p && p->open());
        EXPECT_EQ(readAll(*p, 4096), staircase(300));
        EXPECT_EQ(c->createFileProxy("UI"), nullptr) << "a path of one part names no file";
    }
}

TEST_F(ContainerTest, ScrambledReadsInAnyPieceSizeAndAfterSeeksEqualTheWholeRead)
{
    // Two files at different offsets: each is descrambled from key byte 0.
    const QByteArray first = staircase(100, 3), second = staircase(77, 200);
    const QString f = write("s.vfsb", ContainerBuilder().add("A/one.bin", first).add("A/two.bin", second).build(Magic::vfsx));
    qel::refptr<qelVfsFile> c(new qelVfsFile(f));
    for (const auto& [path, expected] : {std::pair{"A/one.bin", first}, std::pair{"A/two.bin", second}}) {
        for (qint64 piece : {1, 7, 38, 4096}) {
            std::unique_ptr<IQelVfsFileProxy> p(c->createFileProxy(path));
            ASSERT_TRUE(p->open());
            EXPECT_EQ(readAll(*p, piece), expected) << path << " piece " << piece;
        }
        std::unique_ptr<IQelVfsFileProxy> p(c->createFileProxy(path));
        ASSERT_TRUE(p->open());
        ASSERT_TRUE(p->seek(40));
        EXPECT_EQ(p->pos(), 40);
        EXPECT_EQ(readAll(*p, 7), expected.mid(40)) << path;
        EXPECT_TRUE(p->seek(p->size()));
        char byte;
        EXPECT_EQ(p->read(&byte, 1), 0);
        EXPECT_FALSE(p->seek(p->size() + 1));
        EXPECT_FALSE(p->seek(-1));
    }
}

TEST_F(ContainerTest, ScrambledNamesAreNotCutWhereACharacterEqualsItsKeyCharacter)
{
    const QByteArray k = testKey();
    // Characters 0 and 2..4 equal their key characters: stored as zero bytes.
    const QString collide = QString(QChar(k[0])) + "x" + QString::fromLatin1(k.mid(2, 3)) + ".qml";
    const QString dirName = QString::fromLatin1(k.left(2)) + "dir";
    const QString f = write("n.vfsb", ContainerBuilder().add(dirName + "/" + collide, "data").build(Magic::vfsx));
    ASSERT_TRUE(ContainerBuilder::scrambleName(collide, k).contains('\0'));
    qel::refptr<qelVfsFile> c(new qelVfsFile(f));
    ASSERT_EQ(c->root().subdirectories.size(), 1u);
    EXPECT_EQ(c->root().subdirectories[0].name, dirName);
    ASSERT_EQ(c->root().subdirectories[0].files.size(), 1u);
    EXPECT_EQ(c->root().subdirectories[0].files[0].name, collide);
}

TEST_F(ContainerTest, NamesStopAtAZeroByteAndNonAsciiNamesSurviveScrambling)
{
    EXPECT_EQ(qelVfsIndexReader::decodeName(QByteArray("ab\0cd", 5), QByteArray()), "ab");
    const QString umlaut = QString::fromUtf8("Kl\xc3\xa4nge.wav");
    const QString f = write("u.vfsb", ContainerBuilder().add("Samples/" + umlaut, "x").build(Magic::vfsx));
    qel::refptr<qelVfsFile> c(new qelVfsFile(f));
    ASSERT_NE(c->dirEntry("Samples"), nullptr);
    EXPECT_EQ(c->dirEntry("Samples")->files.at(0).name, umlaut);
}

TEST_F(ContainerTest, OffsetsOfMinusOneMeanEmptyListsAndTheStartOfTheFile)
{
    ContainerBuilder::Layout l;
    QByteArray bytes = ContainerBuilder().add("D/x.bin", "0123456789").add("E/y.bin", "abc").build(Magic::vfsb, testKey(), &l);
    // D: no subdirectory entries but a count of 2 -> two empty records.
    patchInt(bytes, l.dirs["D"].subCount, 2);
    // E: file offset -1 with a count of 1 -> no files.
    patchInt(bytes, l.dirs["E"].fileOffset, -1);
    // D/x.bin: data offset -1 reads from the container's first byte.
    patchInt(bytes, l.files["D/x.bin"].dataOffset, -1);
    qel::refptr<qelVfsFile> c(new qelVfsFile(write("o.vfsb", bytes)));
    ASSERT_FALSE(c->isDamaged());
    const auto* d = c->dirEntry("D");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->subdirectories.size(), 2u);
    EXPECT_TRUE(d->subdirectories[0].name.isEmpty() && d->subdirectories[0].files.empty());
    EXPECT_TRUE(c->dirEntry("E")->files.empty());
    std::unique_ptr<IQelVfsFileProxy> p(c->createFileProxy("D/x.bin"));
    ASSERT_TRUE(p->open());
    EXPECT_EQ(readAll(*p, 64), QByteArray("vfsb").append(QByteArray(6, '\0')));

    // A size of -1 is an empty file; other negative sizes cannot be opened.
    QelVfsFileProxy empty(c.get(), 0, -1);
    ASSERT_TRUE(empty.open());
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(readAll(empty, 8), QByteArray());
    QelVfsFileProxy negative(c.get(), 0, -2);
    EXPECT_FALSE(negative.open());
}

// Every damaged index is refused whole, with the warning naming what the
// reader found, and the container adds nothing; a sound container mounted
// beside it still serves its files. Each case expects its own reason, so that
// a check that is missing shows even where a later one refuses the index.
TEST_F(ContainerTest, DamagedIndexesAreRefusedWithAWarningAndContributeNothing)
{
    using Layout = ContainerBuilder::Layout;
    const ContainerBuilder sound = ContainerBuilder().add("UI/Skin/Main.qml", "main").add("UI/Skin/b.qml", "b").add("UI/c.qml", "c");

    // Shared subdirectory lists: 40 levels of two entries that both point at
    // the next level would expand into 2^40 records.
    auto sharedLists = [] {
        Bytes b;
        b.raw("vfsb").raw(QByteArray(16, '\0')).raw("vfsi").i32(1);
        const int levels = 40;
        const qint64 entrySize = 4 + 1 + 16;
        const qint64 first = b.pos();
        b.name("t").i32(static_cast<int32_t>(first + entrySize)).i32(2).i32(-1).i32(0);
        for (int level = 1; level <= levels; ++level) {
            const qint64 next = first + entrySize + level * 2 * entrySize;
            for (int k = 0; k < 2; ++k)
                b.name("d").i32(level < levels ? static_cast<int32_t>(next) : -1).i32(level < levels ? 2 : 0).i32(-1).i32(0);
        }
        return b.bytes();
    };
    // A chain of single directories, each list holding the next: nesting
    // one level deeper than the cap, without a loop.
    auto deepChain = [] { return directoryChain(qelVfsIndexReader::MaxDepth + 1); };
    // Damage that lies beyond the first read window of the index.
    auto damageBeyondTheWindow = [] {
        Layout l;
        QByteArray b = largeIndex().build(Magic::vfsb, testKey(), &l);
        patchInt(b, l.files["Z/last.txt"].dataSize, 0x7fffffff);
        return b;
    };

    const struct
    {
        const char* name;
        std::function<QByteArray()> bytes;
        const char* reason;
    } cases[] = {
        {"wrong index tag", [&] { QByteArray b = sound.build(); b.replace(20, 4, "vfsj"); return b; }, "index hdr was not vfsi"},
        {"header only", [&] { return sound.build().left(20); }, "index hdr was not vfsi"},
        {"cut inside the index", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); return b.left(static_cast<int>(l.indexEnd - 5)); }, "file data outside the container"},
        {"cut inside the last entry", [&] { Layout l; QByteArray b = ContainerBuilder().addDir("UI/Skin").addDir("Other").build(Magic::vfsb, testKey(), &l); return b.left(static_cast<int>(l.indexEnd - 2)); }, "index is truncated"},
        {"negative top-level count", [&] { QByteArray b = sound.build(); patchInt(b, 24, -1); return b; }, "negative entry count"},
        {"huge top-level count", [&] { QByteArray b = sound.build(); patchInt(b, 24, 0x7fffffff); return b; }, "entry count larger than the file"},
        {"negative subdirectory count", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.dirs["UI"].subCount, -5); return b; }, "negative entry count"},
        {"huge subdirectory count, offset -1", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.dirs["UI/Skin"].subCount, 0x7fffffff); return b; }, "too many entries"},
        {"huge file count", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.dirs["UI/Skin"].fileCount, 0x10000000); return b; }, "entry count larger than the file"},
        {"negative file count", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.dirs["UI"].fileCount, -1); return b; }, "negative entry count"},
        {"subdirectory offset past the end", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.dirs["UI"].subOffset, b.size() + 100); return b; }, "offset outside the file"},
        {"negative subdirectory offset", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.dirs["UI"].subOffset, -7); return b; }, "offset outside the file"},
        {"file offset past the end", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.dirs["UI/Skin"].fileOffset, 0x7ffffff0); return b; }, "offset outside the file"},
        {"subdirectory list leads back to the top", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.dirs["UI/Skin"].subOffset, 28); patchInt(b, l.dirs["UI/Skin"].subCount, 1); return b; }, "directory loop"},
        {"directory is its own subdirectory", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.dirs["UI/Skin"].subOffset, static_cast<int32_t>(l.dirs["UI/Skin"].nameLength)); patchInt(b, l.dirs["UI/Skin"].subCount, 1); return b; }, "directory loop"},
        {"negative name length", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.files["UI/c.qml"].nameLength, -3); return b; }, "name length out of range"},
        {"name longer than the file", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.dirs["UI"].nameLength, 0x7fffffff); return b; }, "name length out of range"},
        {"name running past the end", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.files["UI/c.qml"].nameLength, 4000); return b; }, "index is truncated"},
        {"file data past the end", [&] { Layout l; QByteArray b = sound.build(Magic::vfsb, testKey(), &l); patchInt(b, l.files["UI/c.qml"].dataSize, 0x7fffffff); return b; }, "file data outside the container"},
        {"shared subdirectory lists", sharedLists, "too many entries"},
        {"nesting deeper than the cap", deepChain, "directories nested too deep"},
        {"file data past the end, beyond the first read window", damageBeyondTheWindow,
         "file data outside the container"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = write("damaged.vfsb", c.bytes());
        MessageCapture log;
        qel::refptr<qelVfs> vfs(new qelVfs);
        EXPECT_TRUE(vfs->addContainer(file)) << "a container with a damaged index still counts as mounted";
        const QString reason = QStringLiteral("Found corrupt vfsb, %1!").arg(QLatin1String(c.reason));
        const QStringList warnings = log.matching({reason, file, "will not be used"});
        EXPECT_EQ(warnings.size(), 1) << log.messages().join('\n').toStdString();
        EXPECT_EQ(vfs->fileType("UI"), qelVfs::Nothing);
        EXPECT_EQ(vfs->fileType("t"), qelVfs::Nothing);
        EXPECT_TRUE(vfs->index().root()->directories.empty());

        ASSERT_TRUE(vfs->addContainer(write("sound.vfsb", sound.build())));
        std::unique_ptr<IQelVfsFileProxy> p(vfs->createFileProxy("ui/skin/main.qml"));
        ASSERT_TRUE(p && p->open());
        EXPECT_EQ(readAll(*p, 16), "main");
    }
    // The tag case carries the exact text.
    MessageCapture log;
    QByteArray b = sound.build();
    b.replace(20, 4, "vfsj");
    const QString file = write("tag.vfsb", b);
    qel::refptr<qelVfsFile> c(new qelVfsFile(file));
    EXPECT_EQ(log.matching({"Found corrupt vfsb, index hdr was not vfsi! File " + file + " will not be used"}).size(), 1)
        << log.messages().join('\n').toStdString();
}

TEST_F(ContainerTest, AnIndexLargerThanTheReadWindowIsReadWholeFromAFile)
{
    ContainerBuilder::Layout l;
    const QByteArray bytes = largeIndex().build(Magic::vfsb, testKey(), &l);
    ASSERT_GT(l.indexEnd, qelVfsIndexReader::DeviceSource::DefaultWindow);
    qel::refptr<qelVfsFile> c(new qelVfsFile(write("large.vfsb", bytes)));
    ASSERT_FALSE(c->isDamaged());
    const auto* a = c->dirEntry("A");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->files.size(), size_t(LargeIndexFiles));
    for (int i = 0; i < LargeIndexFiles; ++i)
        ASSERT_EQ(a->files[size_t(i)].name, largeIndexName(i)) << i;
    for (const auto& [path, expected] : {std::pair{QString("Z/last.txt"), QByteArray("the last file")},
                                         std::pair{"A/" + largeIndexName(LargeIndexFiles - 1),
                                                   QByteArray::number(LargeIndexFiles - 1)}}) {
        std::unique_ptr<IQelVfsFileProxy> p(c->createFileProxy(path));
        ASSERT_TRUE(p && p->open()) << path.toStdString();
        EXPECT_EQ(readAll(*p, 64), expected) << path.toStdString();
    }
}

TEST_F(ContainerTest, NestingUpToTheCapIsRead)
{
    qel::refptr<qelVfsFile> c(new qelVfsFile(write("deep.vfsb", directoryChain(qelVfsIndexReader::MaxDepth))));
    ASSERT_FALSE(c->isDamaged());
    QStringList path;
    for (int level = 0; level < qelVfsIndexReader::MaxDepth; ++level)
        path << "d";
    EXPECT_NE(c->dirEntry(path.join('/')), nullptr);
}

TEST(ContentKey, IsASettingWithABuildTimeDefault)
{
    varnel::test::TempDir dir;
    const QByteArray builtIn = qelVfsFile::defaultContentKey();
    EXPECT_TRUE(qelVfsFile::isValidKey(builtIn));

    for (const QByteArray& bad : {QByteArray(), QByteArray("short"), QByteArray(38, '\0'),
                                  QByteArray(37, 'a') + '\xe4', QByteArray(39, 'a')})
        EXPECT_FALSE(qelVfsFile::setContentKey(bad));

    QSettings settings;
    settings.setValue(qelVfsFile::ContentKeySetting, QString::fromLatin1(testKey()));
    qelVfsFile::loadContentKey(settings);
    EXPECT_EQ(qelVfsFile::contentKey(), testKey());

    // An unusable value falls back to the default, and the log never shows it.
    const QString secret = QStringLiteral("not-a-key-but-a-secret");
    settings.setValue(qelVfsFile::ContentKeySetting, secret);
    {
        MessageCapture log;
        qelVfsFile::loadContentKey(settings);
        EXPECT_EQ(log.matching({qelVfsFile::ContentKeySetting}).size(), 1);
        EXPECT_TRUE(log.matching({secret}).isEmpty());
    }
    EXPECT_EQ(qelVfsFile::contentKey(), builtIn);

    settings.remove(qelVfsFile::ContentKeySetting);
    qelVfsFile::setContentKey(testKey());
    qelVfsFile::loadContentKey(settings);
    EXPECT_EQ(qelVfsFile::contentKey(), builtIn);
}

TEST(ContentKey, AContainerKeepsTheKeyItWasOpenedWith)
{
    varnel::test::TempDir dir;
    ASSERT_TRUE(qelVfsFile::setContentKey(testKey()));
    const QString f = dir.writeFile("k.vfsb", ContainerBuilder().add("A/x.txt", "hello").build(Magic::vfsx));
    qel::refptr<qelVfsFile> c(new qelVfsFile(f));
    qelVfsFile::setContentKey(qelVfsFile::defaultContentKey());
    std::unique_ptr<IQelVfsFileProxy> p(c->createFileProxy("A/x.txt"));
    ASSERT_TRUE(p && p->open());
    EXPECT_EQ(readAll(*p, 64), "hello");
}
