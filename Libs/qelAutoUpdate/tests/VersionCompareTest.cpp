#include "qelAutoUpdate/VersionCompare.h"

#include <gtest/gtest.h>

namespace {

using qelVersion::Order;

struct VersionCase
{
    const char* candidate;
    Order expected;
};

class VersionAgainstRunning : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P(VersionAgainstRunning, ComparesWithTheRunningVersion)
{
    const VersionCase c = GetParam();
    EXPECT_EQ(qelVersion::compareVersions(QString::fromUtf8(c.candidate), "1.4.1.0"), c.expected) << c.candidate;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionAgainstRunning,
    ::testing::Values(VersionCase{"1.4.1.0", qelVersion::Equal}, VersionCase{"1.4.1", qelVersion::Equal},
                      VersionCase{"01.4.1.0.0", qelVersion::Equal}, VersionCase{"1.4.10.0", qelVersion::Newer},
                      VersionCase{"1.5", qelVersion::Newer}, VersionCase{"2", qelVersion::Newer},
                      // A letter run against nothing is larger.
                      VersionCase{"1.4.1.0b", qelVersion::Newer},
                      // The running version's third part meets "1-beta", whose
                      // leftover characters make that part larger.
                      VersionCase{"1.4.1-beta", qelVersion::Newer},
                      VersionCase{"1.4.1-beta.0", qelVersion::NotComparable},
                      VersionCase{"1.4.0.9", qelVersion::Older}, VersionCase{"1.3.99", qelVersion::Older},
                      VersionCase{"", qelVersion::Older},
                      // Numbers that are no decimal digits: a Roman numeral, a
                      // superscript two.
                      VersionCase{"1.\u216B", qelVersion::NotComparable},
                      VersionCase{"1.4.\u00B2", qelVersion::NotComparable},
                      // Decimal digits of another script count as digits.
                      VersionCase{"\u0661.\u0664.\u0661.\u0660", qelVersion::Equal}));

// A digit run longer than a 64-bit number holds ends the comparison as soon
// as it is measured, on either side; many parts are compared one by one.
// How the time grows with the text is VersionCompareBench's.
TEST(VersionCompare, OverlongNumbersAreNotComparable)
{
    const QString longest = "1." + QString(qelVersion::kMaxDigits, '9');
    const QString oneMore = "1." + QString(qelVersion::kMaxDigits + 1, '9');
    const QString tenKilobytes = "1." + QString(10 * 1024, '9');
    for (const QString& overlong : {oneMore, tenKilobytes}) {
        EXPECT_EQ(qelVersion::compareVersions(overlong, "1.4.1.0"), qelVersion::NotComparable) << overlong.size();
        EXPECT_EQ(qelVersion::compareVersions("1.4.1.0", overlong), qelVersion::NotComparable) << overlong.size();
    }
    // As long as a 64-bit number holds the run it is compared, as a number.
    EXPECT_EQ(qelVersion::compareVersions(longest, "1.4.1.0"), qelVersion::Newer);
    EXPECT_EQ(qelVersion::compareVersions(longest, "1." + QString(qelVersion::kMaxDigits - 1, '9') + "8"),
              qelVersion::Newer);
    const QString manyParts = QString("1.").repeated(5000) + "1";
    EXPECT_EQ(qelVersion::compareVersions(manyParts, "1.4.1.0"), qelVersion::Older);
}

TEST(VersionCompare, ComponentRulesAtTheEdges)
{
    EXPECT_EQ(qelVersion::compareVersionComponent("", "0"), qelVersion::Equal);
    EXPECT_EQ(qelVersion::compareVersionComponent("a", "b"), qelVersion::Older);
    // The scan stops at a character that is neither letter nor number.
    EXPECT_EQ(qelVersion::compareVersionComponent("1-", "1"), qelVersion::NotComparable);
    // Characters left in y make x the smaller; y's own characters are not checked.
    EXPECT_EQ(qelVersion::compareVersionComponent("1", "1-"), qelVersion::Older);
}

} // namespace
