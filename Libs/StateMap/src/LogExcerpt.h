#pragma once
// A piece of a file as a log line or a message carries it: whole when short,
// else its start and a mark of how much was cut. A name, a path or a parse
// error from a file may be as long as the file allows; a line that told it
// all would be as long too.

#include <QString>
#include <QStringView>

#include <algorithm>
#include <string_view>

namespace statemap {

/// The characters of a piece a line keeps.
constexpr int kExcerptCharacters = 200;

inline QString excerpt(QStringView text)
{
    if (text.size() <= kExcerptCharacters)
        return text.toString();
    return text.left(kExcerptCharacters).toString() +
           QStringLiteral("... (%1 more characters)").arg(text.size() - kExcerptCharacters);
}

/// excerpt() of UTF-8 bytes, as UTF-8 for a printf-style line.
inline QByteArray excerpt(std::string_view utf8)
{
    // The bytes beyond what can be kept are not converted.
    const size_t keep = std::min(utf8.size(), size_t(kExcerptCharacters) * 4);
    const QString start = QString::fromUtf8(utf8.data(), int(keep));
    if (keep == utf8.size())
        return excerpt(start).toUtf8();
    const QString kept = start.left(kExcerptCharacters);
    return (kept + QStringLiteral("... (%1 more bytes)").arg(utf8.size() - size_t(kept.toUtf8().size()))).toUtf8();
}

} // namespace statemap
