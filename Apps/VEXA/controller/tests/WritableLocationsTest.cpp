// Where files named in the state tree may be written.

#include "Files/WritableLocations.h"

#include "TestSupport/TempDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace writableLocationsTest {

TEST(WritableLocations, PermitsOnlyFilesInsideItsFoldersAndApprovedFiles)
{
    varnel::test::TempDir dir;
    varnel::test::TempDir elsewhere;
    ASSERT_TRUE(QDir(dir.path()).mkpath("User/Keys"));
    ASSERT_TRUE(QFile::link(elsewhere.path(), dir.filePath("User/Out")));
    ASSERT_TRUE(QFile::link(elsewhere.filePath("target.xml"), dir.filePath("User/Link.xml")));
    const QString later = dir.filePath("Later");
    qel::refptr<WritableLocations> locations(new WritableLocations);
    locations->addFolder(dir.filePath("User"));
    locations->addFolder(later);
    locations->approveFile(elsewhere.filePath("Chosen.xml"));

    const struct
    {
        QString path;
        bool permitted;
    } cases[] = {
        {dir.filePath("User/Keys.xml"), true},
        {dir.filePath("User/Keys/Grand.xml"), true},
        {dir.filePath("User//Keys/./Grand.xml"), true},
        {elsewhere.filePath("Chosen.xml"), true},
        {elsewhere.filePath("Other.xml"), false},
        {dir.filePath("User/../Escape.xml"), false},
        {dir.filePath("UserX/Keys.xml"), false},
        {dir.filePath("User/Out/Linked.xml"), false},
        {dir.filePath("User/Link.xml"), false},
        {dir.filePath("User/Missing/Grand.xml"), false},
        {dir.filePath("User/Keys"), false},
        {dir.filePath("Later/Grand.xml"), false},
        {"Keys.xml", false},
        {"vfs:/Instrument/Patches/Grand.xml", false},
        {"/vfs:/Instrument/Patches/Grand.xml", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(locations->permits(c.path), c.permitted) << c.path.toStdString();

    // A folder that comes into being later counts from then on.
    ASSERT_TRUE(QDir().mkpath(later));
    EXPECT_TRUE(locations->permits(dir.filePath("Later/Grand.xml")));
    locations->removeFolder(later);
    EXPECT_FALSE(locations->permits(dir.filePath("Later/Grand.xml")));
}

} // namespace writableLocationsTest
