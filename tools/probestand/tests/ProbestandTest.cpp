// The probe program as its starter sees it: a real child process over a
// driver list of real test driver libraries, judged by exit code and
// standard output.
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

namespace probestandTest {

using varnel::test::TempDir;

const std::string LongName = "A Very Long Driver Name Of Many Letters"; // 39 characters
// The first 28 characters of LongName and three dots, 31 in all. The probe compares whole names,
// so of the two forms this alone can match the listed driver.
const std::string LongShown = "A Very Long Driver Name Of M...";

struct ProbeRun
{
    // Stays outside the probe's own codes 0 to 2, so a run that ended by a signal can't pass for
    // an answer.
    int exitCode = -1;
    QByteArray output;
};

// GoogleTest builds a new fixture for each test, so both list files are written afresh every time.
class ProbestandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One driver a line: name, tab, library path. The order of the two Twin lines matters:
        // with the ready library first, the Twin case would exit with 0 instead of 1.
        const std::string list = "Ready\t" TEST_DRIVER_READY "\n"
                                 "Refused\t" TEST_DRIVER_REFUSED "\n"
                                 "Crash\t" TEST_DRIVER_CRASH "\n"
                                 "Throw\t" TEST_DRIVER_THROW "\n"
                                 "Hang\t" TEST_DRIVER_HANG "\n"
                                 "Twin\t" TEST_DRIVER_REFUSED "\n"
                                 "Twin\t" TEST_DRIVER_READY "\n"
                                 "Say \"Hi\"; rm -rf x\t" TEST_DRIVER_READY "\n" +
                                 LongName + "\t" TEST_DRIVER_READY "\n";
        m_listFile = m_dir.writeFile("drivers.list", QByteArray::fromStdString(list));
        m_emptyList = m_dir.writeFile("empty.list", QByteArray());
    }

    // Runs one probe to its end. The arguments go to the process as a list with no shell between,
    // so quotes, spaces and semicolons in a driver name arrive unchanged.
    ProbeRun run(const QStringList& arguments, const QString& listFile)
    {
        QProcess probe;
        // The child keeps the rest of the test's environment; the list variable is set for it
        // alone.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VARNEL_AUDIO_DRIVER_LIST", listFile);
        probe.setProcessEnvironment(environment);
        probe.start(PROBESTAND_PROGRAM, arguments);
        EXPECT_TRUE(probe.waitForFinished(10000));
        ProbeRun result;
        // QProcess gives a meaningful exit code only after a normal exit.
        result.exitCode = probe.exitStatus() == QProcess::NormalExit ? probe.exitCode() : -1;
        result.output = probe.readAllStandardOutput();
        return result;
    }

    TempDir m_dir;
    QString m_listFile;
    QString m_emptyList;
};

TEST_F(ProbestandTest, AnswersByExitCodeForEveryKindOfDriverAndCommandLine)
{
    struct Case
    {
        QStringList arguments;
        int exitCode;
        // False for the cases with code 2: the probe refuses those command lines before it writes
        // its line.
        bool writesLine;
    };
    const QString longFull = QString::fromStdString(LongName);
    const QString longShown = QString::fromStdString(LongShown);
    const Case cases[] = {
        {{}, 2, false},
        {{"--type=ASIO", "--driver=Ready"}, 2, false},
        {{"--type=asio"}, 2, false},
        {{"--driver=Ready"}, 2, false},
        {{"--type=asio", "--driver=Ready", "--verbose"}, 2, false},
        {{"--type=asio", "--driver=Ready", "stray"}, 2, false},
        {{"--type=asio", "--type=asio", "--driver=Ready"}, 2, false},
        {{"--type=asio", "--driver"}, 2, false},
        {{"--type=asio", "--driver=Ready"}, 0, true},
        {{"--type", "asio", "--driver", "Ready"}, 0, true},
        {{"--type=asio", "--driver=Nobody"}, 1, true},
        {{"--type=asio", "--driver=Refused"}, 1, true},
        {{"--type=asio", "--driver=Crash"}, 1, true},
        {{"--type=asio", "--driver=Throw"}, 1, true},
        // Only the first driver of a name is tried.
        {{"--type=asio", "--driver=Twin"}, 1, true},
        // Quotes and separators in a name are the name's own letters.
        {{"--type=asio", "--driver=Say \"Hi\"; rm -rf x"}, 0, true},
        // A long name is known by its shortened form only.
        {{"--type=asio", "--driver=" + longShown}, 0, true},
        {{"--type=asio", "--driver=" + longFull}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const ProbeRun result = run(c.arguments, m_listFile);
        EXPECT_EQ(result.exitCode, c.exitCode);
        if (c.writesLine) {
            // Cuts the 9 characters of "--driver=". Where option and value are separate words, the
            // last argument is just "Ready", too short for the cut, hence the choice below.
            const QString name = c.arguments.last().mid(QString("--driver=").size());
            const QString expected =
                "Testing ASIO driver: " + (c.arguments.last() == "Ready" ? QString("Ready") : name);
            // An exact match, also for Crash and Throw: the line must be flushed before the driver
            // loads, because _exit drops buffered output.
            EXPECT_EQ(QString::fromUtf8(result.output), expected);
        } else {
            EXPECT_TRUE(result.output.isEmpty());
        }
    }
}

// The line comes before the search, so it is written even when there is nothing to find.
TEST_F(ProbestandTest, NoListedDriverFailsAfterSayingWhatItTests)
{
    const ProbeRun result = run({"--type=asio", "--driver=Ready"}, m_emptyList);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, QByteArray("Testing ASIO driver: Ready"));
}

TEST_F(ProbestandTest, AHangingDriverKeepsTheProbeRunningUntilItsStarterEndsIt)
{
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VARNEL_AUDIO_DRIVER_LIST", m_listFile);
    probe.setProcessEnvironment(environment);
    probe.start(PROBESTAND_PROGRAM, {"--type=asio", "--driver=Hang"});
    // Waits for the start first, so the 300 ms below measure a running probe and not a slow
    // launch.
    ASSERT_TRUE(probe.waitForStarted(5000));
    EXPECT_FALSE(probe.waitForFinished(300));
    EXPECT_EQ(probe.state(), QProcess::Running);
    // On Unix this sends SIGKILL, which the probe's signal handlers can't catch.
    probe.kill();
    EXPECT_TRUE(probe.waitForFinished(5000));
}

} // namespace probestandTest
