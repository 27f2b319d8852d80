#pragma once
// What mido, an independent parser (python3-mido), reads of a MIDI file the
// sequencers exported: the lines of phrase_mido.py. The test program
// defines PHRASE_PYTHON (empty when there is no system python) and
// PHRASE_MIDO_SCRIPT.

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace miditest {

/// What mido reads of a file image; no lines, and `ran` false, when there
/// is no system python.
inline std::vector<std::string> midoLines(const uint8_t* image, int length, bool& ran)
{
    ran = false;
    std::vector<std::string> lines;
    if (std::string(PHRASE_PYTHON).empty())
        return lines;
    varnel::test::TempDir dir;
    const QString path =
        dir.writeFile("phrase.mid", QByteArray(reinterpret_cast<const char*>(image), length));
    QProcess python;
    python.start(QString::fromUtf8(PHRASE_PYTHON), {QString::fromUtf8(PHRASE_MIDO_SCRIPT), path});
    if (!python.waitForFinished(20000) || python.exitCode() != 0) {
        ADD_FAILURE() << "mido could not read the file: " << python.readAllStandardError().toStdString();
        return lines;
    }
    ran = true;
    for (const QByteArray& line : python.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty())
            lines.push_back(line.toStdString());
    }
    return lines;
}

/// The timed lines only (channel messages with their ticks).
inline std::vector<std::string> midoEvents(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0])))
            out.push_back(l);
    }
    return out;
}

} // namespace miditest
