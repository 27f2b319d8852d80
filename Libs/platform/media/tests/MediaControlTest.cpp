// The Qt Multimedia control on this machine (no sound card, perhaps no
// backend): media that cannot play leave no media and no crash; unknown
// property names are refused and logged.
#include "platform/media/FakeMediaControl.h"
#include "platform/media/MediaControl.h"

#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

namespace {

// Feeds one control a junk file, a missing file, an address, malformed text and an empty string in
// turn. setProperty must answer true for all of them, because its result tells whether the name is
// known, not whether the media plays.
TEST(MediaControl, MediaThatCannotPlayLeaveNoMediaAndNoCrash)
{
    varnel::test::TempDir dir;
    const QString junk = dir.writeFile("not-a-video.mp4", "this is no video");
    QWidget page;
    std::unique_ptr<platform::MediaControl> control = platform::createMediaControl(&page);
    ASSERT_NE(control, nullptr);
    ASSERT_NE(control->widget(), nullptr);
    EXPECT_EQ(control->widget()->parentWidget(), &page);
    for (const QString& url : {junk, dir.filePath("missing.mp4"), QStringLiteral("http://127.0.0.1:9/none.mp4"),
                               QStringLiteral("::not a url::"), QString()}) {
        EXPECT_TRUE(control->setProperty("URL", url)) << url.toStdString();
        // Reads back as given, since the value is stored before the control tries to play it.
        EXPECT_EQ(control->property("URL").toString(), url);
    }
    QTest::qWait(50); // errors arrive from the backend's own events
    // The control goes before the page; its widget stays a child of the page and is deleted with
    // it.
    control.reset();
}

TEST(MediaControl, UnknownNamesAreRefusedAndLogged)
{
    varnel::test::MessageCapture messages;
    QWidget page;
    std::unique_ptr<platform::MediaControl> control = platform::createMediaControl(&page);
    // The value 0 will do, as the name alone decides acceptance; for "AutoSize" it reads as false.
    for (const char* name : {"ShowControls", "AllowChangeDisplaySize", "DisplaySize", "AutoSize"})
        EXPECT_TRUE(control->setProperty(name, 0)) << name;
    EXPECT_FALSE(control->setProperty("Volume", 100));
    EXPECT_EQ(messages.matching({"unknown property", "Volume"}).size(), 1);
}

TEST(MediaControl, TheFakeIsSelectedForItsScope)
{
    QWidget page;
    {
        // Declared before the control, so the control is destroyed first, while the factory that
        // made it still exists.
        platform::ScopedFakeMediaControls fakes;
        std::unique_ptr<platform::MediaControl> control = platform::createMediaControl(&page);
        ASSERT_EQ(fakes.fake.made.size(), 1u);
        control->setProperty("URL", "/a/b.mp4");
        ASSERT_EQ(fakes.fake.made[0]->calls.size(), 1u);
        EXPECT_EQ(fakes.fake.made[0]->calls[0].second.toString(), "/a/b.mp4");
    }
    // The scope's end has set the factory back to null, so this call falls through to the Qt
    // Multimedia control, which the cast to the fake type must not match.
    std::unique_ptr<platform::MediaControl> real = platform::createMediaControl(&page);
    EXPECT_EQ(dynamic_cast<platform::FakeMediaControl*>(real.get()), nullptr);
}

} // namespace
