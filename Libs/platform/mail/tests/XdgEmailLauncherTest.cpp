// The desktop backend runs a stand-in for xdg-email: a script that records the
// arguments it receives, optionally holds until the test releases it, and
// exits with a code chosen by the test.
#include "platform/mail/FakeMailLauncher.h"
#include "platform/mail/XdgEmailLauncher.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {

using platform::MailResult;
using platform::XdgEmailLauncher;

class XdgEmailLauncherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        script = dir.writeFile("fake-xdg-email",
                               "#!/bin/sh\n"
                               "out=\"$FAKE_XDG_EMAIL_OUT\"\n"
                               ": > \"$out.tmp\"\n"
                               "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out.tmp\"; done\n"
                               // Held until the release file exists: the
                               // test, not a clock, decides when it ends.
                               "hold=\"$FAKE_XDG_EMAIL_HOLD\"\n"
                               "while [ -n \"$hold\" ] && [ ! -e \"$hold\" ]; do sleep 0.01; done\n"
                               "mv \"$out.tmp\" \"$out\"\n"
                               "exit \"${FAKE_XDG_EMAIL_EXIT:-0}\"\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        output = dir.filePath("args");
        qputenv("FAKE_XDG_EMAIL_OUT", output.toLocal8Bit());
        qunsetenv("FAKE_XDG_EMAIL_EXIT");
        qunsetenv("FAKE_XDG_EMAIL_HOLD");
    }
    void TearDown() override
    {
        qunsetenv("FAKE_XDG_EMAIL_OUT");
        qunsetenv("FAKE_XDG_EMAIL_EXIT");
        qunsetenv("FAKE_XDG_EMAIL_HOLD");
    }

    QStringList recordedArguments() const
    {
        QFile file(output);
        if (!file.open(QIODevice::ReadOnly))
            return {QStringLiteral("<not run>")};
        QStringList args;
        for (const QByteArray& a : file.readAll().split('\0'))
            args << QString::fromUtf8(a);
        args.removeLast(); // after the last NUL
        return args;
    }

    varnel::test::TempDir dir;
    QString script;
    QString output;
};

TEST_F(XdgEmailLauncherTest, PassesSubjectAndFilesVerbatimAsArguments)
{
    const QString subject = QStringLiteral("Take one; echo $HOME 'quoted' \"twice\" – Übung");
    const QStringList files{dir.filePath("a b.wav"), dir.filePath("$(x).wav")};
    XdgEmailLauncher launcher(script);
    EXPECT_EQ(launcher.compose(subject, files), MailResult::Opened);
    EXPECT_EQ(recordedArguments(),
              (QStringList{"--utf8", "--subject", subject, "--attach", files[0], "--attach", files[1]}));
}

TEST_F(XdgEmailLauncherTest, EmptySubjectIsLeftOut)
{
    EXPECT_EQ(XdgEmailLauncher::arguments(QString(), {"/x"}), (QStringList{"--utf8", "--attach", "/x"}));
    EXPECT_EQ(XdgEmailLauncher::arguments("S", {}), (QStringList{"--utf8", "--subject", "S"}));
}

TEST_F(XdgEmailLauncherTest, ExitCodesAndMissingProgramMapToResults)
{
    // xdg-email: 1 syntax, 2 file missing, 3 no mail program, 4 action failed.
    const struct { const char* exitCode; MailResult result; } cases[] = {
        {"0", MailResult::Opened}, {"1", MailResult::Failure}, {"2", MailResult::Failure},
        {"3", MailResult::Failure}, {"4", MailResult::Failure},
    };
    for (const auto& c : cases) {
        qputenv("FAKE_XDG_EMAIL_EXIT", c.exitCode);
        EXPECT_EQ(XdgEmailLauncher(script).compose("S", {}), c.result) << "exit " << c.exitCode;
    }
    EXPECT_EQ(XdgEmailLauncher(dir.filePath("no-such-program")).compose("S", {}), MailResult::Failure);
}

TEST_F(XdgEmailLauncherTest, AMailProgramThatKeepsRunningIsLeftOpen)
{
    const QString release = dir.filePath("release");
    qputenv("FAKE_XDG_EMAIL_HOLD", release.toLocal8Bit());
    // No wait for the end at all: only the start time-out bounds the start,
    // however slow a loaded machine makes it.
    platform::LaunchTimeouts noWait;
    noWait.finishMs = 0;
    EXPECT_EQ(XdgEmailLauncher(script, noWait).compose("S", {}), MailResult::Opened);

    // Released only now, it still runs to its end: it was left running.
    dir.writeFile("release", QByteArray());
    QDeadlineTimer deadline(10000);
    while (!QFileInfo::exists(output) && !deadline.hasExpired())
        QTest::qWait(10);
    EXPECT_EQ(recordedArguments(), (QStringList{"--utf8", "--subject", "S"}));
    // Give its process object the chance to go before the folder is removed.
    QTest::qWait(50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(MailLauncherSelection, AScopedFakeIsSelectedAndReleased)
{
    platform::MailLauncher* desktop = &platform::mailLauncher();
    {
        platform::ScopedFakeMailLauncher scoped;
        EXPECT_EQ(&platform::mailLauncher(), &scoped.fake);
    }
    EXPECT_EQ(&platform::mailLauncher(), desktop);
    EXPECT_NE(dynamic_cast<XdgEmailLauncher*>(desktop), nullptr);
}

} // namespace
