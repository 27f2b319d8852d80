// The driver list file: what it lists, under which names (the shortening of
// long names that both the program and the probe see), and opening and
// closing drivers from real libraries.
#include "platform/driverlist/AsioDriverList.h"

#include "TestDriverControl.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace driverListTest {

using varnel::test::TempDir;

std::string writeList(const TempDir& dir, const std::string& text)
{
    // The stream on the next line is a temporary that closes at the end of its statement, so the
    // file is complete before a list reads it.
    const std::string path = dir.path().toStdString() + "/drivers.list";
    std::ofstream(path) << text;
    return path;
}

TEST(AsioDriverList, ReadsNamesAndSkipsCommentsAndBrokenLines)
{
    TempDir dir;
    // Four of the six lines are dropped: the comment, the empty one, the one without a tab and the
    // one without a name. The last line ends in CRLF and must still be listed.
    const std::string path = writeList(dir, "# installed drivers\n"
                                            "\n"
                                            "First Card\t/opt/a.so\n"
                                            "no tab here\n"
                                            "\t/opt/nameless.so\n"
                                            "Second Card\tb.so\r\n");
    AsioDriverList list(path);
    ASSERT_EQ(list.asioGetNumDev(), 2);
    EXPECT_EQ(list.driverName(0), "First Card");
    EXPECT_EQ(list.driverName(1), "Second Card");
    EXPECT_EQ(list.driverName(2), "");
}

TEST(AsioDriverList, MissingFileAndDefaultListNothing)
{
    EXPECT_EQ(AsioDriverList("/nonexistent/drivers.list").asioGetNumDev(), 0);
    TempDir home;
    const char* saved = std::getenv(AsioDriverList::EnvironmentVariable);
    // Copied because changing the environment may invalidate the pointer getenv returned.
    const std::string keep = saved ? saved : "";
    // The variable takes precedence over XDG_CONFIG_HOME, so it has to be gone for the folder to
    // be consulted.
    unsetenv(AsioDriverList::EnvironmentVariable);
    setenv("XDG_CONFIG_HOME", home.path().toStdString().c_str(), 1);
    EXPECT_EQ(AsioDriverList::defaultListFile(), home.path().toStdString() + "/Varnel/AudioDrivers.list");
    EXPECT_EQ(AsioDriverList().asioGetNumDev(), 0);
    if (saved)
        setenv(AsioDriverList::EnvironmentVariable, keep.c_str(), 1);
}

TEST(AsioDriverList, NamesThatDoNotFitKeepTheirStartAndEndInDots)
{
    TempDir dir;
    // 31 characters and the terminator exactly fill the 32-byte buffer; n32 has the first length
    // that is shortened, to 28 characters and three dots.
    const std::string n31(31, 'a');
    const std::string n32 = "0123456789012345678901234567890X";
    AsioDriverList list(writeList(dir, n31 + "\tx.so\n" + n32 + "\ty.so\n"));
    EXPECT_EQ(list.driverName(0), n31);
    EXPECT_EQ(list.driverName(1), "0123456789012345678901234567...");
    // Shortening depends on the caller's buffer, not on the entry: the list keeps the full name,
    // and a larger buffer gets all of it.
    char big[256];
    ASSERT_EQ(list.asioGetDriverName(1, big, sizeof big), 0);
    EXPECT_EQ(std::string(big), n32);
    // Three bytes cannot hold the dots and their terminator, so the call is refused before
    // anything is written.
    char tiny[3];
    EXPECT_NE(list.asioGetDriverName(0, tiny, sizeof tiny), 0);
}

TEST(AsioDriverList, OpensOnceAndClosesRealLibraries)
{
    TempDir dir;
    AsioDriverList list(writeList(dir, std::string("Ready\t") + TEST_DRIVER_READY + "\nMissing\t" +
                                           dir.path().toStdString() + "/none.so\n"));
    asio::AudioDriver* driver = nullptr;
    ASSERT_EQ(list.asioOpenDriver(0, &driver), 0) << list.lastError();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->init(nullptr), 1);
    asio::AudioDriver* again = nullptr;
    // An entry holds one driver at a time, so a second open is refused while the first driver
    // lives.
    EXPECT_NE(list.asioOpenDriver(0, &again), 0);
    EXPECT_EQ(again, nullptr);
    // Index 1 is listed, so this gets as far as dlopen and fails on the absent file; index 7 below
    // is refused by the range check.
    EXPECT_NE(list.asioOpenDriver(1, &again), 0);
    EXPECT_FALSE(list.lastError().empty());
    EXPECT_NE(list.asioOpenDriver(7, &again), 0);
    EXPECT_EQ(list.asioCloseDriver(0), 0);
    // Closing cleared the entry, so the same index loads its library and makes a driver again.
    ASSERT_EQ(list.asioOpenDriver(0, &driver), 0);
    // The destructor releases the driver still open.
}

} // namespace driverListTest
