#pragma once
// Helpers shared by the content file system tests.

#include "TestSupport/MessageCapture.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure output for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QByteArray& b, std::ostream* os)
{
    *os << '"' << b.toStdString() << '"';
}

namespace vfstest {

using varnel::test::MessageCapture;

} // namespace vfstest
