// The program's own reading of its command line, the idle tick's device
// poll, and the settings handed to the host.

#include "CommandLine.h"
#include "VEXA.h"

#include "TestSupport/FileNameEncoding.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace commandlinetest {

// Tests four separate pieces: the parsing of an argument list, the refusal of names that cannot be
// decoded, the counter behind the device poll, and the settings map built for the host. The
// parsing cases are rows of a table that one parameterised test runs through, while the others are
// plain tests or use a fixture. Some tests change state of the whole process, namely the working
// folder and HOME, and put it back, so they must not run at the same time as other tests in one
// process.
struct ArgumentCase
{
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique and hold only letters, digits and underscores.
    const char* name;
    QStringList arguments;
    // Counts from the program's own name at 0, and is -1 when no argument is a session. With "-m"
    // at 1, "b.vns" at 2 and "a.vns" at 3, it is 2.
    int sessionIndex;
    QString personalityFolder; // null: none
    bool metered;
};

class ArgumentTable : public ::testing::TestWithParam<ArgumentCase>
{
};

TEST_P(ArgumentTable, ReadsSessionPersonalityFolderAndMeter)
{
    const ArgumentCase& c = GetParam();
    const CommandLine line = CommandLine::parse(c.arguments);
    EXPECT_EQ(line.sessionIndex, c.sessionIndex);
    // QString compares a null and an empty string as equal, so the next check alone would not tell
    // a missing folder from an empty one.
    EXPECT_EQ(line.personalityFolder.isNull(), c.personalityFolder.isNull());
    EXPECT_EQ(line.personalityFolder, c.personalityFolder);
    EXPECT_EQ(line.metered, c.metered);
    // The condition keeps at() from being called with -1, which is out of range.
    EXPECT_EQ(line.sessionFile(c.arguments), c.sessionIndex >= 0 ? c.arguments.at(c.sessionIndex) : QString());
}

const QString kNone;
// The check mark lies outside Latin-1, so a detour through that encoding would lose it and fail
// the comparison.
const QString kUmlautFolder = QString::fromUtf8("/home/jö/Persönlichkeiten ✓");

// The line break rows pin down that the extension ends the argument: a regular expression's "$"
// would also match before a final line break. In "switchesMixed" the argument at 5 is both the
// folder and the session, since a switch's value is still considered as a session.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ArgumentTable,
    ::testing::Values(
        ArgumentCase{"nothing", {"Varnel"}, -1, kNone, false},
        ArgumentCase{"session", {"Varnel", "a.vns"}, 1, kNone, false},
        ArgumentCase{"sessionWithFolders", {"Varnel", "/x y/My Song.vns"}, 1, kNone, false},
        ArgumentCase{"sessionWithALineBreak", {"Varnel", "/x\ny/My\nSong.vns"}, 1, kNone, false},
        ArgumentCase{"lineBreakAfterExtension", {"Varnel", "a.vns\n"}, -1, kNone, false},
        ArgumentCase{"packageWithALineBreak", {"Varnel", "/x\ny/a\nb.vnsp/"}, 1, kNone, false},
        ArgumentCase{"lineBreakAfterPackage", {"Varnel", "a.vnsp\n"}, -1, kNone, false},
        ArgumentCase{"capitalExtension", {"Varnel", "a.VNS"}, -1, kNone, false},
        ArgumentCase{"moreAfterExtension", {"Varnel", "a.vns.bak"}, -1, kNone, false},
        ArgumentCase{"packageFolder", {"Varnel", "a.vnsp"}, 1, kNone, false},
        ArgumentCase{"packageFolderWithSlash", {"Varnel", "/x y/a.vnsp/"}, 1, kNone, false},
        ArgumentCase{"numberedPackage", {"Varnel", "a.vnsp_2"}, 1, kNone, false},
        ArgumentCase{"fileInAPackage", {"Varnel", "-m", "a.vnsp/a"}, 2, kNone, true},
        ArgumentCase{"capitalPackage", {"Varnel", "a.VNSP"}, -1, kNone, false},
        ArgumentCase{"packageLikeFolder", {"Varnel", "a.vnspx/a"}, -1, kNone, false},
        ArgumentCase{"firstOfTwo", {"Varnel", "-m", "b.vns", "a.vns"}, 2, kNone, true},
        ArgumentCase{"personalityFolder", {"Varnel", "-personalityFolder", "/p"}, -1, "/p", false},
        ArgumentCase{"nonAsciiFolder", {"Varnel", "-personalityFolder", kUmlautFolder}, -1, kUmlautFolder, false},
        ArgumentCase{"personalityFolderLast", {"Varnel", "a.vns", "-personalityFolder"}, 1, kNone, false},
        ArgumentCase{"meteredAnywhere", {"Varnel", "a.vns", "-d0", "-m"}, 1, kNone, true},
        ArgumentCase{"meteredCapital", {"Varnel", "-M"}, -1, kNone, false},
        ArgumentCase{"meteredLonger", {"Varnel", "-mx"}, -1, kNone, false},
        ArgumentCase{"switchesMixed", {"Varnel", "-showDevTab", "-d", "127.0.0.1", "-personalityFolder", "p.vns"},
                     5, "p.vns", false}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

// A name whose bytes are no text of the file names' encoding cannot be
// taken (its text names other bytes): that is said, with the bytes that are
// no text shown as they are. Where the encoding makes text of them, it is
// taken. A relative name counts the working folder's name too.
TEST(CommandLine, ANameThatIsNoTextOfTheFileNamesEncodingIsToldForWhatItIs)
{
    struct Case
    {
        const char* what;
        // Bytes rather than a QString, because decoding malformed bytes would already have lost
        // them.
        QByteArray given;
        const char* codec;
        /// What the refusal names; null: taken.
        const char* shown;
    };
    // Only the malformed bytes are expected in escaped form: in the folder row the lone \xe9 is
    // spelled out, while the valid pair \xc3\xa9 after it stays as it is. The \xff\xfe name
    // appears under two codecs, refused under UTF-8 and taken under Latin-1.
    const Case cases[] = {
        {"UTF-8", QByteArray("/songs/Gr\xc3\xbc\xc3\x9f \xe2\x9c\x93.vns"), "UTF-8", nullptr},
        {"a line break", QByteArray("/songs/a\nb.vns"), "UTF-8", nullptr},
        {"no UTF-8", QByteArray("/songs/bad\xff\xfe.vns"), "UTF-8", "/songs/bad\\xff\\xfe.vns"},
        {"a sequence cut short", QByteArray("/songs/\xc3.vns"), "UTF-8", "/songs/\\xc3.vns"},
        {"an over-long sequence", QByteArray("/songs/\xc0\xaf.vns"), "UTF-8", "/songs/\\xc0\\xaf.vns"},
        {"no UTF-8 in its folder", QByteArray("/s\xe9/\xc3\xa9.vns"), "UTF-8", "/s\\xe9/\xc3\xa9.vns"},
        {"Latin-1 file names", QByteArray("/songs/bad\xff\xfe.vns"), "ISO-8859-1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must stand before the call below, so that the name is judged under this row's codec.
        const varnel::test::FileNameEncoding encoding(c.codec);
        const QString told = CommandLine::untakableName(c.given);
        if (!c.shown) {
            EXPECT_EQ(told.toStdString(), "");
            continue;
        }
        EXPECT_TRUE(told.startsWith(QString::fromUtf8(c.shown) + " cannot be opened: its name is no text in the "
                                                                 "encoding of file names (UTF-8)"))
            << told.toStdString();
    }

    // Relative: found from the working folder, whose name is no UTF-8.
    varnel::test::TempDir dir;
    // The byte 0xff never occurs in UTF-8. The path stays in bytes and goes to the POSIX calls, as
    // a QString could not carry it.
    const QByteArray folder = QFile::encodeName(dir.path()) + "/f\xff";
    ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
    const QString before = QDir::currentPath();
    ASSERT_EQ(::chdir(folder.constData()), 0);
    // Has to be asked while the process is inside the folder; the results are checked only after
    // the working folder is restored.
    const QString relative = CommandLine::untakableName("a.vns");
    // An absolute name is taken even from here, which shows that the working folder's name counts
    // only for relative ones.
    const QString plain = CommandLine::untakableName(QFile::encodeName(dir.path()) + "/a.vns");
    ASSERT_TRUE(QDir::setCurrent(before));
    EXPECT_TRUE(relative.startsWith(dir.path() + "/f\\xff/a.vns cannot be opened")) << relative.toStdString();
    EXPECT_EQ(plain.toStdString(), "");
}

TEST(DevicePollCounter, PollsOnEveryFortySecondTickWithAHost)
{
    DevicePollCounter counter;
    std::vector<int> polls;
    for (int tick = 1; tick <= 42 * 3; ++tick) {
        if (counter.tick(true))
            polls.push_back(tick);
    }
    EXPECT_EQ(polls, (std::vector<int>{42, 84, 126}));
}

TEST(DevicePollCounter, TicksBeforeTheHostCountTowardsTheFirstPoll)
{
    DevicePollCounter counter;
    for (int tick = 0; tick < 30; ++tick)
        EXPECT_FALSE(counter.tick(false));
    // Zero stands for no poll yet, which is why the ticks below count from 1.
    int first = 0;
    for (int tick = 1; tick <= 42 && first == 0; ++tick) {
        if (counter.tick(true))
            first = tick;
    }
    // The 30 ticks without a host count, so the 42nd tick overall is the 12th with one.
    EXPECT_EQ(first, 12);

    // A long wait without a host polls on the first tick with one.
    DevicePollCounter late;
    // Shows that a due poll is held back, not skipped: a counter wrapping at 42 would stand at 34
    // after 1000 ticks and not poll on the next.
    for (int tick = 0; tick < 1000; ++tick)
        EXPECT_FALSE(late.tick(false));
    EXPECT_TRUE(late.tick(true));
}

/// Points the per-user data folder into a temporary one (tests run in
/// QStandardPaths' test mode, which follows $HOME).
class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", m_dir.path().toUtf8());
    }
    // Runs even after a fatal failure in the test body, and before m_dir is destroyed.
    void TearDown() override { qputenv("HOME", m_oldHome); }

    varnel::test::TempDir m_dir;
    QByteArray m_oldHome;
};

TEST_F(SettingsTest, HostSettingsNameTheUserFoldersAndCreateThem)
{
    // Null means no personality folder was given, so the path inside the packed content is
    // expected below.
    const std::map<std::string, std::string> settings = VEXA::buildSettings(nullptr);
    const QString user = QString::fromStdString(settings.at("UserDataDir"));
    EXPECT_TRUE(user.startsWith(m_dir.path())) << user.toStdString();
    EXPECT_TRUE(user.endsWith("/Qel Sound Labs/Varnel")) << user.toStdString();
    // The temporary home starts out fresh, so these folders exist only if building the settings
    // made them.
    for (const char* key : {"StateDirectory", "VexaPlugins", "VexaContent"})
        EXPECT_TRUE(QFileInfo(QString::fromStdString(settings.at(key))).isDir()) << key;
    EXPECT_EQ(settings.at("StateDirectory"), (user + "/State").toStdString());
    EXPECT_EQ(settings.at("VexaPlugins"), (user + "/Plugins").toStdString());
    EXPECT_EQ(settings.at("VexaContent"), (user + "/Content").toStdString());
    EXPECT_EQ(settings.at("KnownDeviceList"), "vfs:/Devices/KnownDevices.xml");
    EXPECT_EQ(settings.at("KeyboardPersonalitiesPath"), "vfs:/Devices/Personalities");
    // Five keys besides UserDataDir; a setting added to the map fails here until it is checked
    // too.
    EXPECT_EQ(settings.size(), 6u);
}

TEST_F(SettingsTest, PersonalityFolderPassesUnchanged)
{
    // Held in a variable so that the pointer passed on stays valid during the call.
    const QByteArray folder = kUmlautFolder.toUtf8();
    const std::map<std::string, std::string> settings = VEXA::buildSettings(folder.constData());
    EXPECT_EQ(settings.at("KeyboardPersonalitiesPath"), folder.toStdString());
}

} // namespace commandlinetest
