#pragma once
// A MIDI file as mido (python3-mido), an independent parser, reads it:
// the lines of smf_dump.py ("track <n>", "meta <tick> name <text>",
// "msg <tick> note_on <channel> <note> <velocity>", ...), its notes, and
// whether a song's audio plays them.

#include "SoundChecks.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <set>
#include <vector>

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

/// A note of a MIDI file: its ticks and pitch.
struct WrittenNote
{
    int on;
    int off;
    int pitch;
};

/// The notes of a MIDI file as mido reads them, each note-on paired with
/// the next note-off of its pitch; -1 as the end of one that never ends.
inline std::vector<WrittenNote> writtenNotes(const QString& file)
{
    std::vector<WrittenNote> notes;
    for (const QString& line : midoDump(file)) {
        // "msg <tick> note_on|note_off <channel> <note> <velocity>"
        const QStringList f = line.split(' ');
        if (f.size() != 6 || f[0] != "msg")
            continue;
        const int tick = f[1].toInt(), pitch = f[4].toInt();
        if (f[2] == "note_on" && f[5].toInt() > 0) {
            notes.push_back({tick, -1, pitch});
        } else if (f[2] == "note_off" || f[2] == "note_on") {
            const auto open = std::find_if(notes.begin(), notes.end(),
                                           [&](const WrittenNote& n) { return n.pitch == pitch && n.off < 0; });
            if (open != notes.end())
                open->off = tick;
        }
    }
    return notes;
}

/// Whether the audio plays the notes a MIDI file of `ticksPerBeat` holds:
/// each struck where it starts (or, on the audio's first frames, sounding
/// from the start: there is no quiet before to rise over) and its pitch
/// sounding after, among `pitches` (every pitch the song plays); and as
/// many strikes in the audio as the file has starts (but on its first
/// frame), none else.
inline void expectTheAudioPlays(const std::vector<float>& audio, int rate, double secondsPerBeat,
                                const std::vector<WrittenNote>& notes, int ticksPerBeat,
                                const std::vector<int>& pitches)
{
    const auto frameOf = [&](int tick) { return size_t(double(tick) / ticksPerBeat * secondsPerBeat * rate); };
    const size_t ms = size_t(rate / 1000);
    std::set<int> starts;
    for (const WrittenNote& note : notes) {
        SCOPED_TRACE(testing::Message() << "note " << note.pitch << " at tick " << note.on);
        starts.insert(note.on);
        const size_t at = frameOf(note.on);
        if (at < 20 * ms)
            EXPECT_GT(rmsOf(audio, 0, 20 * ms), 1e-3) << "sounds from the start";
        else
            EXPECT_GE(onsetsIn(audio, at - 20 * ms, at + 40 * ms, rate), 1) << "struck in the audio";
        EXPECT_TRUE(noteSounds(audio, int(at + 20 * ms), int(at + 200 * ms), note.pitch, rate, pitches))
            << "its pitch sounds";
    }
    EXPECT_EQ(onsetsIn(audio, 0, audio.size(), rate), int(starts.size() - starts.count(0)))
        << "as many strikes as the file starts";
}

} // namespace apptest
