// A song from elsewhere whose swing or notes hold numbers outside their
// ranges opens without them, told once in the open's message, and its MIDI
// file holds the notes its audio plays, note by note: a swing of no number
// or infinite either way, note numbers and velocities beyond 0..127 either
// way (and a velocity of 0, which sounds nothing). Each song is a file the
// program saved, edited as anyone could, opened by the program's objects,
// bounced as played (the default piano, its strip, the master) and read
// back through sox, and exported to a MIDI file read by mido.

#include "MidoDump.h"
#include "ProgramRig.h"
#include "SongStates.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipFactory.h"
#include "Clips/DSPClipController.h"
#include "dsp/ClipEvent.h"

#include "StateMap/StateTranslator/BufferTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace craftedsongexporttest {

using apptest::Program;
using apptest::WrittenNote;

constexpr int kTicks = 480;
/// The notes the song plays: C4, E4, G4 and C5, a quarter beat after each
/// beat of a one-bar clip, where a swing would move them.
const std::vector<ClipEvent> kPlayed = {
    ClipEvent::makeNote(0.25, 0.75, 60, 110), ClipEvent::makeNote(1.25, 1.75, 64, 110),
    ClipEvent::makeNote(2.25, 2.75, 67, 110), ClipEvent::makeNote(3.25, 3.75, 72, 110)};

class CraftedSongExport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString channel = controllers::entries(program.state("/Client/Mixer/Channels")).value(0);
        const QString piano = program.text(("/Client/Mixer/" + channel + "/Instrument1").toStdString());
        ASSERT_FALSE(piano.isEmpty());
        auto* clip = dynamic_cast<DSPClipController*>(
            program.client->arrangerController()->clipFactory()->createClip("DSPClip"));
        ASSERT_NE(clip, nullptr);
        clip->setInstrument(piano);
        clip->setEvents(kPlayed);
        clipId = QString::fromStdString(clip->name());
        SessionController* session = program.client->sessionController();
        ASSERT_TRUE(session->saveSession(dir.filePath("Made.vns")));
        saved = apptest::readAll(session->sessionFileName());
        ASSERT_FALSE(saved.isEmpty());
    }

    /// Opens `song`, written as the file `name`, and tells what the open
    /// showed; then the song's audio and its MIDI file's notes.
    void openAndExport(const QByteArray& song, const QString& name)
    {
        ASSERT_FALSE(song.isEmpty()) << "the state to edit is in the file";
        const QString file = dir.filePath(name + ".vns");
        ASSERT_TRUE(apptest::writeAll(file, song));
        program.open(file);
        ASSERT_TRUE(program.client->sessionController()->loaded()) << program.answers.shown.join('\n').toStdString();
        shown = program.answers.shown;

        const QString wav = dir.filePath(name + ".wav");
        ASSERT_GT(program.bounce(wav, "StartBouncingSong"), 0.0) << program.output.told.join('\n').toStdString();
        audio = Program::monoOf(wav);
        secondsPerBeat = 60.0 / program.text("/Client/Conductor/Tempo").toDouble();
        ASSERT_GE(double(audio.size()), 4.0 * secondsPerBeat * apptest::kRate) << "the whole song";
        const QString mid = dir.filePath(name + ".mid");
        ASSERT_TRUE(program.exportMidiSong(mid));
        notes = apptest::writtenNotes(mid);
    }

    /// The MIDI file holds the notes the song plays, at their beats and no
    /// others, and the audio plays them.
    void expectThePlayedNotesBothWays()
    {
        std::vector<std::pair<int, int>> written;
        for (const WrittenNote& note : notes)
            written.emplace_back(note.on, note.pitch);
        std::vector<std::pair<int, int>> expected;
        for (const ClipEvent& note : kPlayed)
            expected.emplace_back(int(note.time * kTicks), note.note);
        EXPECT_EQ(written, expected) << "the MIDI file's notes (tick, pitch)";
        apptest::expectTheAudioPlays(audio, apptest::kRate, secondsPerBeat, notes, kTicks, {60, 64, 67, 72});
    }

    /// How many texts the open showed hold `line`, and how often in all.
    int timesShown(const QString& line) const
    {
        int times = 0;
        for (const QString& text : shown)
            times += text.count(line);
        return times;
    }

    varnel::test::TempDir dir;
    Program program{dir};
    QString clipId;
    QByteArray saved;
    QStringList shown;
    std::vector<float> audio;
    double secondsPerBeat = 0.5;
    std::vector<WrittenNote> notes;
};

TEST_F(CraftedSongExport, ASwingOfNoNumberOrInfiniteIsToldOnceAndTheMidiFileHoldsTheNotesTheAudioPlays)
{
    const struct
    {
        const char* name;
        float value;
        const char* told;
    } rows[] = {
        {"nan", std::nanf(""), "The Swing of nan is not from 0 to 1: the song has none"},
        {"inf", INFINITY, "The Swing of inf is not from 0 to 1: the song has none"},
        {"minus-inf", -INFINITY, "The Swing of -inf is not from 0 to 1: the song has none"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The program's own swing state, holding the song's value.
        State swing = NormalizedFloatTranslator::createInitialState(0.0f, 0.0f, 0.0f, 100.0f, 1.0f, "%.0f%%",
                                                                    NormalizedCurve::Linear);
        std::memcpy(swing.mutableData() + NormalizedFloatTranslator::Value, &row.value, sizeof row.value);
        varnel::test::MessageCapture log;
        openAndExport(apptest::withState(saved, "Conductor", "Swing", swing), row.name);
        EXPECT_EQ(timesShown(row.told), 1) << shown.join('\n').toStdString();
        EXPECT_EQ(log.matching({row.told}).size(), 1);
        expectThePlayedNotesBothWays();
    }
}

TEST_F(CraftedSongExport, NotesOutsideTheirRangesAreToldOnceAndTheMidiFileHoldsTheNotesTheAudioPlays)
{
    // Between the notes played: numbers and velocities beyond a data byte
    // either way, and a velocity of 0 (in range, sounding nothing).
    std::vector<ClipEvent> song = kPlayed;
    const struct
    {
        int note, velocity;
    } beyond[] = {{INT_MAX, 110}, {INT_MIN, 110}, {128, 110}, {-1, 110},
                  {64, INT_MAX},  {64, INT_MIN},  {64, 128},  {64, -1}};
    double at = 0.5;
    for (const auto& b : beyond) {
        song.push_back(ClipEvent::makeNote(at, at + 0.25, b.note, b.velocity));
        at += 0.375;
    }
    song.push_back(ClipEvent::makeNote(3.5, 3.9, 69, 0));
    const State events = BufferTranslator::createInitialState(0, song.data(), int(song.size()) * ClipEvent::kSize);

    varnel::test::MessageCapture log;
    openAndExport(apptest::withState(saved, clipId, "Events", events), "notes");
    const QString told = QStringLiteral("(%1): 8 of its 13 events hold numbers no MIDI message carries and are left "
                                        "out (the first: a note of number 2147483647 and velocity 110 from 0.5 to "
                                        "0.75 beats)")
                             .arg(clipId);
    EXPECT_EQ(timesShown(told), 1) << shown.join('\n').toStdString();
    EXPECT_EQ(log.matching({told}).size(), 1);
    expectThePlayedNotesBothWays();
}

} // namespace craftedsongexporttest
