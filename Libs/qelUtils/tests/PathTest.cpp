#include "qelUtils/PerformanceTimer.h"
#include "qelUtils/path.h"
#include "qelUtils/qelUtils.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <chrono>

namespace {

using namespace qelUtils::path;

TEST(PathComponents, LastComponent)
{
    const struct { const char* path; const char* last; } cases[] = {
        {"a/b/c/", "c"}, {"abc", "abc"}, {"/", ""}, {"a/", "a"}, {"/Client/", "Client"},
        {"", ""}, {"a//", ""}, {"/Client/Mixer/Master/Volume/", "Volume"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lastComponent(c.path), c.last) << c.path;
}

TEST(PathComponents, FirstComponentShortensThePath)
{
    const struct { const char* path; const char* first; const char* rest; } cases[] = {
        {"/a/b/c/", "a", "/b/c"}, {"a", "a", ""}, {"/a/", "a", ""}, {"a/b", "a", "/b"},
        {"/", "", ""}, {"", "", ""}, {"//x", "/x", ""}, {"/Client/Conductor/Signature", "Client", "/Conductor/Signature"},
    };
    for (const auto& c : cases) {
        QString path = c.path;
        EXPECT_EQ(firstComponent(path), c.first) << c.path;
        EXPECT_EQ(path, c.rest) << c.path;
    }
}

TEST(PathComponents, NonAsciiNamesStayWhole)
{
    QString path = QStringLiteral("/Größe/Kanal/");
    EXPECT_EQ(firstComponent(path), QStringLiteral("Größe"));
    EXPECT_EQ(lastComponent(QStringLiteral("/Größe/Kanäle/")), QStringLiteral("Kanäle"));
}

// A name too long for the folder is cut to the longest run of whole
// characters that fits, also where the byte limit falls inside a character
// of several bytes or of two UTF-16 units (a surrogate pair): the result is
// valid text whose bytes fit, the name's characters from its start (the
// stem cut first, the extension kept), and one more character would not fit.
TEST(FittedName, CutsANameAtWholeCharacters)
{
    const QString clef = QString::fromUcs4(U"\U0001D11E"); // 4 bytes, a surrogate pair
    const QString face = QString::fromUcs4(U"\U0001F600");
    const QString e = QString::fromUcs4(U"\u00E9");  // 2 bytes
    const QString euro = QString::fromUcs4(U"\u20AC"); // 3 bytes
    const auto bytes = [](const QString& text) { return QFile::encodeName(text).size(); };
    const struct
    {
        const char* name;
        QString prefix;
        QString stem;
        QString extension;
        QString suffix;
        int maxBytes;
    } cases[] = {
        {"cut one byte into a pair", "_", "ab" + clef + clef + clef, ".wav", "", 1 + 2 + 4 + 1 + 4},
        {"cut three bytes into a pair", "", clef + face + clef, ".mid", ".part", 4 + 3 + 4 + 5},
        {"cut inside a two-byte character", "x_", "caf" + e + e + e, ".vns", "", 2 + 3 + 2 + 1 + 4},
        {"cut inside a three-byte character", "", euro + euro + euro, ".wav", "~", 3 + 2 + 4 + 1},
        {"pairs and plain letters mixed", "", "a" + face + "b" + face + "c", ".wav", "", 1 + 4 + 1 + 3 + 4},
        {"the limit inside the extension's pair", "", "n", "." + clef + clef, "", 1 + 1 + 4 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = c.stem + c.extension;
        ASSERT_GT(bytes(c.prefix + name + c.suffix), c.maxBytes) << "a name that must be cut";
        const QString fitted = fittedName(c.prefix, name, c.suffix, c.maxBytes);
        EXPECT_TRUE(fitted.isValidUtf16()) << "a half of a surrogate pair left";
        EXPECT_LE(bytes(fitted), c.maxBytes);
        // What should come out: the longest run of whole characters of the
        // stem (then of the extension) that fits.
        const QVector<uint> stem = c.stem.toUcs4();
        const QVector<uint> extension = c.extension.toUcs4();
        QString expected;
        for (int keep = stem.size(); keep >= 0 && expected.isEmpty(); --keep) {
            const QString candidate = c.prefix + QString::fromUcs4(stem.constData(), keep) + c.extension + c.suffix;
            if (bytes(candidate) <= c.maxBytes)
                expected = candidate;
        }
        for (int keep = extension.size(); keep >= 0 && expected.isEmpty(); --keep) {
            const QString candidate = c.prefix + QString::fromUcs4(extension.constData(), keep) + c.suffix;
            if (bytes(candidate) <= c.maxBytes)
                expected = candidate;
        }
        EXPECT_EQ(fitted, expected);
    }
}

class AppFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Test mode would send the folders to ~/.qttest; these tests point
        // the XDG variables at their own folder instead.
        QStandardPaths::setTestModeEnabled(false);
        savedHome = qgetenv("XDG_DATA_HOME");
        savedDirs = qgetenv("XDG_DATA_DIRS");
        qputenv("XDG_DATA_HOME", dir.filePath("home-share").toUtf8());
    }
    void TearDown() override
    {
        qputenv("XDG_DATA_HOME", savedHome);
        qputenv("XDG_DATA_DIRS", savedDirs);
        if (savedHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        if (savedDirs.isEmpty())
            qunsetenv("XDG_DATA_DIRS");
        QStandardPaths::setTestModeEnabled(true);
    }

    varnel::test::TempDir dir;
    QByteArray savedHome;
    QByteArray savedDirs;
};

TEST_F(AppFolderTest, CdAndCreateMakesTheFolderOnce)
{
    const QString made = cdAndCreate(dir.path(), "State");
    EXPECT_EQ(made, QDir(dir.path()).filePath("State"));
    EXPECT_TRUE(QFileInfo(made).isDir());
    EXPECT_EQ(cdAndCreate(dir.path(), "State"), made) << "an existing folder is entered";
    EXPECT_EQ(cdAndCreate(made, "Größe"), QDir(made).filePath("Größe"));
}

TEST_F(AppFolderTest, CdAndCreateEndsTheProgramWhenNothingCanBeMade)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString file = dir.writeFile("plain-file", "x");
    EXPECT_DEATH(cdAndCreate(file, "sub"), "Could not create path .*plain-file/sub");
}

TEST_F(AppFolderTest, UserFolderLiesBelowTheXdgDataHome)
{
    const QString folder = userAppFolder("Varnel", "Qel Sound Labs");
    EXPECT_EQ(folder, dir.filePath("home-share/Qel Sound Labs/Varnel"));
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(cdAndCreate(folder, "State"), dir.filePath("home-share/Qel Sound Labs/Varnel/State"));
}

TEST_F(AppFolderTest, GlobalFolderTakesTheFirstWritableDataDir)
{
    QDir(dir.path()).mkpath("shared");
    qputenv("XDG_DATA_DIRS", (dir.filePath("missing") + ":" + dir.filePath("shared")).toUtf8());
    EXPECT_EQ(globalAppFolder("Varnel", "Qel Sound Labs"), dir.filePath("shared/Qel Sound Labs/Varnel"));

    qputenv("XDG_DATA_DIRS", dir.filePath("missing").toUtf8());
    EXPECT_EQ(globalAppFolder("Varnel", "Qel Sound Labs"), dir.filePath("home-share/Qel Sound Labs/Varnel"))
        << "without a writable shared folder the user's folder serves";
}

// A fresh account has no music folder: the home folder stands in, and the
// desktop's folder (its own name, from the user's folder list) once made.
TEST_F(AppFolderTest, TheMusicFolderWhereThereIsOneElseHome)
{
    const QByteArray savedUserHome = qgetenv("HOME");
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    const QString home = dir.filePath("user");
    QDir(dir.path()).mkpath("user/.config");
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/.config").toUtf8());
    EXPECT_EQ(musicFolder(), home);
    QDir(home).mkpath("Music");
    EXPECT_EQ(musicFolder(), home + "/Music");
    dir.writeFile("user/.config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Songs\"\n");
    EXPECT_EQ(musicFolder(), home) << "the desktop's folder, not made yet";
    QDir(home).mkpath("Songs");
    EXPECT_EQ(musicFolder(), home + "/Songs");
    qputenv("HOME", savedUserHome);
    qputenv("XDG_CONFIG_HOME", savedConfig);
    if (savedConfig.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
}

TEST(SmallUtilities, PerformanceTimerAndSleep)
{
    PerformanceTimer timer;
    EXPECT_TRUE(timer.highResolution);
    EXPECT_EQ(timer.frequency, 1000000000);
    // Seconds, not another unit: the timer's interval lies within one
    // taken around it on the standard library's monotonic clock, however
    // long a busy machine lets the sleep last.
    const auto around = std::chrono::steady_clock::now();
    const double before = timer.seconds();
    qelUtils::msleep(20);
    const double slept = timer.seconds() - before;
    const std::chrono::duration<double> aroundSeconds = std::chrono::steady_clock::now() - around;
    EXPECT_GE(slept, 0.019);
    // A nanosecond for the rounding of seconds in a double.
    EXPECT_LE(slept, aroundSeconds.count() + 1e-9);
}

} // namespace
