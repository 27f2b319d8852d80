// The song's MIDI file holds the notes its audio export plays, note by
// note: a looped clip whose left edge was trimmed (its looped length no
// longer a whole number of passes), with a note that sounds over the end
// of a pass and one that would start past the song's end, exported both
// ways by the whole program. The audio is rendered as played (the default
// piano, its mixer strip and the master) and read back through sox; the
// MIDI file through mido.

#include "MidoDump.h"
#include "ProgramRig.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipFactory.h"
#include "Clips/DSPClipController.h"
#include "dsp/ClipEvent.h"

#include <gtest/gtest.h>

#include <QFile>

#include <vector>

namespace trimmedclipexporttest {

using apptest::Program;

using apptest::WrittenNote;

constexpr int kTicks = 480;

TEST(TrimmedClipExport, TheMidiFileHoldsTheNotesTheAudioPlays)
{
    varnel::test::TempDir dir;
    Program program(dir);
    SongArrangerController* arranger = program.client->arrangerController();
    const QString channel = controllers::entries(program.state("/Client/Mixer/Channels")).value(0);
    const QString piano = program.text(("/Client/Mixer/" + channel + "/Instrument1").toStdString());
    ASSERT_FALSE(piano.isEmpty());

    // A bar of four notes looped over three bars: C4, E4, G4 over the bar's
    // end, C5 near it.
    auto* clip = dynamic_cast<DSPClipController*>(arranger->clipFactory()->createClip("DSPClip"));
    ASSERT_NE(clip, nullptr);
    clip->setInstrument(piano);
    const std::string path = clip->path() + "/";
    const auto set = [&](const char* name, double value) {
        controllers::setNumber(program.state(path + name), value);
    };
    set("StartBeat", 0.0);
    set("EndBeat", 4.0);
    set("Length", 4.0);
    set("LoopedLength", 12.0);
    clip->setEvents({ClipEvent::makeNote(0.0, 0.5, 60, 110), ClipEvent::makeNote(1.0, 1.5, 64, 110),
                     ClipEvent::makeNote(2.5, 4.5, 67, 110), ClipEvent::makeNote(3.5, 3.9, 72, 110)});
    // Its left edge dragged a beat to the right, as the arranger trims it:
    // the box moves and its looped length shrinks.
    const double position = controllers::number(program.state(path + "LocalXPosition"));
    controllers::setOn(program.state(path + "IsTrimming"), true);
    set("LocalXPosition", position + 1.0);
    set("LoopedLength", 11.0);
    controllers::setOn(program.state(path + "IsTrimming"), false);
    ASSERT_EQ(controllers::number(program.state(path + "Length")), 4.0);
    ASSERT_EQ(controllers::number(program.state(path + "LoopedLength")), 11.0);
    ASSERT_EQ(arranger->songClips(), QStringList{QString::fromStdString(clip->name())});
    const double songBeats = 11.0;

    const QString wav = dir.filePath("song.wav");
    ASSERT_GT(program.bounce(wav, "StartBouncingSong"), 0.0) << program.output.told.join('\n').toStdString();
    const std::vector<float> audio = Program::monoOf(wav);
    const double secondsPerBeat = 60.0 / program.text("/Client/Conductor/Tempo").toDouble();
    ASSERT_GE(double(audio.size()), songBeats * secondsPerBeat * apptest::kRate) << "the whole song";

    const QString mid = dir.filePath("song.mid");
    ASSERT_TRUE(program.exportMidiSong(mid));
    const std::vector<WrittenNote> notes = apptest::writtenNotes(mid);
    ASSERT_FALSE(notes.empty());

    for (const WrittenNote& note : notes) {
        SCOPED_TRACE(testing::Message() << "note " << note.pitch << " at tick " << note.on);
        EXPECT_GT(note.off, note.on) << "a note with a length";
        EXPECT_LE(note.off, int(songBeats * kTicks)) << "ends by the song's end";
        EXPECT_LT(note.on, int(songBeats * kTicks)) << "starts before the song's end";
    }
    apptest::expectTheAudioPlays(audio, apptest::kRate, secondsPerBeat, notes, kTicks, {60, 64, 67, 72});
}

} // namespace trimmedclipexporttest
