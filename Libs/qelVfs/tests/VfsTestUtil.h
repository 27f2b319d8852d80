#pragma once
// Helpers shared by the content file system tests.

#include "qelVfs/qelVfs.h"

#include "TestSupport/MessageCapture.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

/// The whole file at `path` of the mounted tree; "<none>" when it cannot be
/// opened.
inline QByteArray readFile(const qelVfs& vfs, const char* path)
{
    std::unique_ptr<IQelVfsFileProxy> p(vfs.createFileProxy(path));
    if (!p || !p->open())
        return "<none>";
    QByteArray all(static_cast<int>(p->size()), '\0');
    all.resize(static_cast<int>(std::max<qint64>(0, p->read(all.data(), all.size()))));
    return all;
}

} // namespace vfstest
