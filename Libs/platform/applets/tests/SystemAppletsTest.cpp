// The allow-list of settings panels: each allowed name starts its program
// with an argument list; other names and missing programs start nothing.
#include "platform/applets/FakeAppletLauncher.h"

#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

namespace {

using platform::AppletResult;

TEST(SystemApplets, OpensOnlyNamesOfTheTableWithArgumentLists)
{
    struct Case
    {
        const char* name;
        AppletResult result;
        QStringList arguments;
    };
    // The refused names include one that differs from "Sound" only in case and one that merely
    // begins with it, so a lookup that ignored case or matched prefixes would fail here.
    const Case cases[] = {
        {"", AppletResult::Launched, {}},
        {"Control Panel", AppletResult::Launched, {}},
        {"Sound", AppletResult::Launched, {"sound"}},
        {"Mouse", AppletResult::Launched, {"mouse"}},
        {"sound", AppletResult::NotAllowed, {}},
        {"Sound; rm -rf ~", AppletResult::NotAllowed, {}},
        {"../../bin/sh", AppletResult::NotAllowed, {}},
        {"Microsoft.Sound", AppletResult::NotAllowed, {}},
    };
    for (const Case& c : cases) {
        // A new fake for each case, so `started` holds this case's commands alone.
        platform::ScopedFakeAppletLauncher launcher;
        // The fake's list starts empty; without this entry the allowed names would end in
        // NotInstalled.
        launcher.fake.installed << "gnome-control-center";
        EXPECT_EQ(platform::launchSystemApplet(QString::fromUtf8(c.name)), c.result) << c.name;
        if (c.result == AppletResult::Launched) {
            // Must stop the test on failure, since the next checks index the first element.
            ASSERT_EQ(launcher.fake.started.size(), 1u) << c.name;
            EXPECT_EQ(launcher.fake.started[0].program, "gnome-control-center");
            EXPECT_EQ(launcher.fake.started[0].arguments, c.arguments) << c.name;
        } else {
            EXPECT_TRUE(launcher.fake.started.empty()) << c.name;
        }
    }
}

TEST(SystemApplets, AMissingSettingsProgramIsLoggedAndNothingStarts)
{
    // `installed` is left empty on purpose: "Sound" passes the table and is stopped at the check
    // for the program.
    platform::ScopedFakeAppletLauncher launcher;
    varnel::test::MessageCapture messages;
    EXPECT_EQ(platform::launchSystemApplet("Sound"), AppletResult::NotInstalled);
    EXPECT_TRUE(launcher.fake.started.empty());
    EXPECT_EQ(messages.matching({"not installed"}).size(), 1);
}

} // namespace
