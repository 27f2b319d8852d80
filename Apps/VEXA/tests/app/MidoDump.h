#pragma once
// A MIDI file as mido (python3-mido), an independent parser, reads it:
// the lines of smf_dump.py ("track <n>", "meta <tick> name <text>",
// "msg <tick> note_on <channel> <note> <velocity>", ...).

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

namespace apptest {

/// smf_dump.py's lines for `file`; none, with a failure, when mido does not
/// read it.
inline QStringList midoDump(const QString& file)
{
    QProcess dump;
    dump.start(VARNEL_TEST_PYTHON3, {VARNEL_SMF_DUMP_SCRIPT, file});
    if (!dump.waitForFinished(30000) || dump.exitCode() != 0) {
        ADD_FAILURE() << "mido did not read " << file.toStdString() << ": "
                      << dump.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(dump.readAllStandardOutput()).split('\n');
}

} // namespace apptest
