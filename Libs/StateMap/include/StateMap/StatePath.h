#pragma once
// Components of "/"-separated state paths. The state files walk paths with
// these; qelUtils::path offers the same rules to the rest of the program.

#include <QString>

namespace qel::statepath {

/// The text after the last "/", one trailing "/" ignored: "a/b/c/" gives "c",
/// "/" gives "".
QString lastComponent(const QString& path);
/// Drops one leading and one trailing "/" from `path`, then returns the text
/// before the next "/" and leaves the rest, from that "/" on, in `path`; with
/// no "/" after the first character it returns the whole text and leaves
/// `path` empty. "/a/b/c/" gives "a" and leaves "/b/c".
QString firstComponent(QString& path);

} // namespace qel::statepath
