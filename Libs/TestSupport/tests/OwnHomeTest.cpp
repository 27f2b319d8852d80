// Every test program runs below a home folder of its own, so that one
// program's client emptying the media cache never takes another's files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <pwd.h>
#include <unistd.h>

TEST(OwnHome, TheCacheOfUntitledSessionsIsBelowAHomeOfThisProgramsOwn)
{
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    const QString home = QDir::homePath();
    EXPECT_NE(QFileInfo(home).canonicalFilePath(), QFileInfo(QString::fromLocal8Bit(user->pw_dir)).canonicalFilePath());
    EXPECT_TRUE(QFileInfo(home).fileName().startsWith(QLatin1String("varnel-test-home-"))) << home.toStdString();
    EXPECT_TRUE(QStandardPaths::writableLocation(QStandardPaths::CacheLocation).startsWith(home + QLatin1Char('/')));
}
