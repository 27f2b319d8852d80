#pragma once
// Songs changed as a test needs them: one state of one node replaced in the
// text of a saved song, written as the program writes a state.

#include "StateMap/State.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"

#include <QByteArray>
#include <QString>

namespace apptest {

/// The saved form of `state` named `name`.
inline QByteArray savedState(const char* name, const State& state)
{
    return QByteArray("<state name=\"") + name + "\" type=\"" + QByteArray::number(state._type) + "\" size=\"" +
           QByteArray::number(state._size) + "\"><![CDATA[" + QByteArray(state.data(), state._size).toBase64() +
           "]]></state>";
}

/// `song` with the first state `name` after the node named `node` replaced
/// by `state`; empty when the song has no such state there.
inline QByteArray withState(QByteArray song, const QByteArray& node, const char* name, const State& state)
{
    const int at = song.indexOf("<node name=\"" + node + "\"");
    const int from = at < 0 ? -1 : song.indexOf(QByteArray("<state name=\"") + name + "\"", at);
    const int to = from < 0 ? -1 : song.indexOf("</state>", from);
    if (to < 0)
        return QByteArray();
    return song.replace(from, to + 8 - from, savedState(name, state));
}

/// withState with a number.
inline QByteArray withNumber(const QByteArray& song, const QByteArray& node, const char* name, double value)
{
    return withState(song, node, name, DoubleTranslator::createInitialState(value));
}

} // namespace apptest
