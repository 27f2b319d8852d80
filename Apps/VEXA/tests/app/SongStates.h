#pragma once
// A saved song's states, edited in the file as anyone could: a song from
// elsewhere that names or holds what the test chooses, each state written
// as the program writes one.

#include "StateMap/State.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"

#include <QByteArray>
#include <QString>

namespace apptest {

/// The saved form of a state named `name` of `type` holding `payload`.
inline QByteArray savedState(const char* name, int type, const QByteArray& payload)
{
    return QByteArray("<state name=\"") + name + "\" type=\"" + QByteArray::number(type) + "\" size=\"" +
           QByteArray::number(payload.size()) + "\"><![CDATA[" + payload.toBase64() + "]]></state>";
}

/// A text state as the program writes it: UTF-8 with its terminating zero.
inline QByteArray textState(const char* name, const QString& value)
{
    return savedState(name, 7, value.toUtf8() + '\0');
}

/// `song` with the first state `name` after the node named `node` replaced
/// by `saved`; empty when the song has no such state there.
inline QByteArray withSavedState(QByteArray song, const QString& node, const char* name, const QByteArray& saved)
{
    const int at = song.indexOf("<node name=\"" + node.toUtf8() + "\"");
    const int from = at < 0 ? -1 : song.indexOf(QByteArray("<state name=\"") + name + "\"", at);
    const int to = from < 0 ? -1 : song.indexOf("</state>", from);
    if (to < 0)
        return QByteArray();
    return song.replace(from, to + 8 - from, saved);
}

/// withSavedState with a text.
inline QByteArray withState(const QByteArray& song, const QString& node, const char* name, const QString& value)
{
    return withSavedState(song, node, name, textState(name, value));
}

/// withSavedState with any state.
inline QByteArray withState(const QByteArray& song, const QString& node, const char* name, const State& state)
{
    return withSavedState(song, node, name, savedState(name, state._type, QByteArray(state.data(), state._size)));
}

/// withSavedState with a number.
inline QByteArray withNumber(const QByteArray& song, const QString& node, const char* name, double value)
{
    return withState(song, node, name, DoubleTranslator::createInitialState(value));
}

} // namespace apptest
