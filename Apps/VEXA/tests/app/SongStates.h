#pragma once
// A saved song's states, edited in the file as anyone could: a song from
// elsewhere that names or holds what the test chooses, each state written
// as the program writes one; the ranges of a clip's numbers, as the tests
// state them, with values below, at and beyond them; and a saved song's
// states by path, to name what a save changed.

#include "StateMap/State.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

#include <cmath>
#include <utility>
#include <vector>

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

/// `song` with each clip of `parents` (clip, group) naming its group, as a
/// song from elsewhere may; empty when a clip is missing.
inline QByteArray withParents(QByteArray song, const std::vector<std::pair<QString, QString>>& parents)
{
    for (const auto& [clip, group] : parents)
        song = withState(song, clip, "ParentID", group);
    return song;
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

/// A number state of a clip, and the range a song may give it as this test
/// states it: 2^18 beats either way for a place or a beat, a 64th of a beat
/// for the shortest length but none, 2^16 units down the arranger.
struct ClipNumber
{
    const char* state;
    double least;
    double most;
};

/// The number states of a clip of `type` ("DSPClip", "AudioClip" or a
/// group's type).
inline std::vector<ClipNumber> clipNumbersOf(const QString& type)
{
    constexpr double beats = 262144;
    constexpr double units = 65536;
    std::vector<ClipNumber> numbers{{"LocalXPosition", -beats, beats},  {"PlayPositionOffset", -beats, beats},
                                    {"Length", 1.0 / 64, beats},         {"LoopedLength", 1.0 / 64, beats},
                                    {"LocalYPosition", -units, units},   {"Height", 0, units}};
    if (type == QLatin1String("DSPClip") || type == QLatin1String("AudioClip"))
        numbers.insert(numbers.end(), {{"StartBeat", -beats, beats}, {"EndBeat", -beats, beats}});
    if (type == QLatin1String("AudioClip"))
        numbers.insert(numbers.end(), {{"PlayStartBeat", -beats, beats}, {"PlayEndBeat", -beats, beats}});
    return numbers;
}

/// Where a value lies against a ClipNumber's range: below it, at either
/// end, above it, far beyond either way, no number, endless either way.
struct Reach
{
    const char* name;
    double (*of)(const ClipNumber& number);
    bool inRange;
};

inline const std::vector<Reach>& reaches()
{
    // Below a length's range lies a length that is not none.
    static const std::vector<Reach> all{
        {"below", [](const ClipNumber& n) { return n.least > 0 ? n.least / 2 : n.least - 1; }, false},
        {"at the least", [](const ClipNumber& n) { return n.least; }, true},
        {"at the most", [](const ClipNumber& n) { return n.most; }, true},
        {"above", [](const ClipNumber& n) { return n.most + 1; }, false},
        {"far below", [](const ClipNumber&) { return -1e30; }, false},
        {"far above", [](const ClipNumber&) { return 1e30; }, false},
        {"no number", [](const ClipNumber&) { return std::nan(""); }, false},
        {"endless", [](const ClipNumber&) { return HUGE_VAL; }, false},
        {"endless below", [](const ClipNumber&) { return -HUGE_VAL; }, false},
    };
    return all;
}

/// The node of the clip `id` in a saved song, for withState and its kin:
/// the preview clip's, not the preview instrument's of the same name.
inline QString clipNode(const QString& id)
{
    return id == QLatin1String("Preview") ? QStringLiteral("Preview\" type=\"DSPClip") : id;
}

/// The end of the node element that starts at `at` in `xml`, past its
/// closing tag (nested nodes counted); -1 when it has none.
inline int nodeEnd(const QByteArray& xml, int at)
{
    int depth = 0;
    for (int i = at;;) {
        const int open = xml.indexOf("<node ", i);
        const int close = xml.indexOf("</node>", i);
        if (close < 0)
            return -1;
        if (open >= 0 && open < close) {
            ++depth;
            i = open + 1;
            continue;
        }
        if (--depth == 0)
            return close + int(sizeof "</node>") - 1;
        i = close + 1;
    }
}

/// Whether `value` lies in the range of `number`.
inline bool inRange(const ClipNumber& number, double value)
{
    const bool none = value == 0 && number.least > 0 && number.least < 1;
    return none || (value >= number.least && value <= number.most);
}

/// Every state of a saved song by its path (the names of the nodes above
/// it and its own, joined by "/"), as its element's type and payload.
inline QMap<QString, QString> statesOf(const QByteArray& song)
{
    QMap<QString, QString> states;
    QXmlStreamReader xml(song);
    QStringList nodes;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement && xml.name() == QLatin1String("node")) {
            nodes << xml.attributes().value("name").toString();
        } else if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("node")) {
            nodes.removeLast();
        } else if (token == QXmlStreamReader::StartElement && xml.name() == QLatin1String("state")) {
            const QString path = (QStringList(nodes) << xml.attributes().value("name").toString()).join('/');
            const QString type = xml.attributes().value("type").toString();
            states.insert(path, type + ":" + xml.readElementText());
        }
    }
    return states;
}

/// The paths whose states differ between two saved songs (or that only one
/// of them has).
inline QStringList changedStates(const QByteArray& before, const QByteArray& after)
{
    const QMap<QString, QString> was = statesOf(before);
    const QMap<QString, QString> is = statesOf(after);
    QStringList changed;
    for (auto it = was.cbegin(); it != was.cend(); ++it)
        if (is.value(it.key()) != it.value())
            changed << it.key();
    for (auto it = is.cbegin(); it != is.cend(); ++it)
        if (!was.contains(it.key()))
            changed << it.key();
    changed.sort();
    return changed;
}

/// The path statesOf gives the state `name` of the clip `id`.
inline QString clipState(const QString& id, const char* name)
{
    return "Arranger/Clips/" + id + "/" + name;
}

} // namespace apptest
