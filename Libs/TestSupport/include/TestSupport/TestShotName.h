#pragma once
// Screenshot names of the running GoogleTest test: "<suite>-<test>-<step>",
// so that a program's shots sort by test and never overwrite another's.

#include <QString>

#include <gtest/gtest.h>

namespace varnel::test {

inline QString testShotName(const char* suite, const char* step)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return QStringLiteral("%1-%2-%3")
        .arg(QString::fromLatin1(suite), QString::fromLatin1(test ? test->name() : "none"), QString::fromLatin1(step));
}

} // namespace varnel::test
