#pragma once
// A saved song's text states, edited in the file as anyone could: a song
// from elsewhere that names what the test chooses.

#include <QByteArray>
#include <QString>

namespace apptest {

/// A text state as the program writes it: UTF-8 with its terminating zero,
/// in Base64.
inline QByteArray textState(const char* name, const QString& value)
{
    const QByteArray bytes = value.toUtf8() + '\0';
    return QByteArray("<state name=\"") + name + "\" type=\"7\" size=\"" + QByteArray::number(bytes.size()) +
           "\"><![CDATA[" + bytes.toBase64() + "]]></state>";
}

/// `song` with the state `name` of the node `node` set to `value`; empty
/// when the song has no such state.
inline QByteArray withState(QByteArray song, const QString& node, const char* name, const QString& value)
{
    const int at = song.indexOf("<node name=\"" + node.toUtf8() + "\"");
    const int from = at < 0 ? -1 : song.indexOf(QByteArray("<state name=\"") + name + "\"", at);
    const int to = from < 0 ? -1 : song.indexOf("</state>", from);
    if (to < 0)
        return QByteArray();
    return song.replace(from, to + 8 - from, textState(name, value));
}

} // namespace apptest
