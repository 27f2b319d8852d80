// The whole program on a machine where no sound card runs a block: what a
// session open removes (the previous session's instruments, with their
// sample banks) must still be freed, and a song opened as the command line
// opens it exports, mixed and by instrument, with its instruments sounding.
#include "ProgramRig.h"
#include "SoundChecks.h"

#include "dsp/Mixer.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>

namespace {

/// Bytes the allocator hands out now (0 under a sanitizer's allocator).
long long heapInUse()
{
    malloc_trim(0);
    return static_cast<long long>(mallinfo2().uordblks);
}

TEST(NoSoundCard, EachOpenFreesThePreviousSession)
{
    varnel::test::TempDir dir;
    apptest::Program program(dir, demosession::HostDevices::LeftClosed);
    ASSERT_EQ(program.host->currentAudioDevice(), nullptr);
    // Every idle tick after one without a block counts as quiet.
    program.client->setQuietBeforeTakingTheEngine(std::chrono::milliseconds(0));
    // Five synth instruments with their banks.
    const QString harbour = apptest::committedDemo(demosession::songs().at(1));
    program.open(harbour);
    program.open(harbour);
    Mixer* mixer = program.client->mixer();
    const int copiesAfterOneReopen = mixer->listCopiesAlive();
    const long long heapAfterOneReopen = heapInUse();
    constexpr int kMoreOpens = 3;
    for (int n = 0; n < kMoreOpens; ++n)
        program.open(harbour);
    EXPECT_EQ(mixer->listCopiesAlive(), copiesAfterOneReopen) << "every open keeps the instruments it removed";
    const long long perOpen = (heapInUse() - heapAfterOneReopen) / kMoreOpens;
    RecordProperty("heap_bytes_per_open", std::to_string(perOpen));
    // The session weighs several megabytes; what stays per open is noise.
    EXPECT_LT(perOpen, 1024 * 1024) << "heap kept per open";
}

TEST(NoSoundCard, TheSongExportsMixedAndByInstrument)
{
    varnel::test::TempDir dir;
    apptest::Program program(dir, demosession::HostDevices::LeftClosed);
    ASSERT_EQ(program.host->currentAudioDevice(), nullptr);
    const demosession::Song& demo = demosession::songs().front();
    program.open(apptest::committedDemo(demo));

    // The instruments get ready only in blocks: the export renders them.
    const QString mixed = dir.filePath("song.wav");
    EXPECT_GT(program.bounce(mixed, "StartBouncingSong"), 0.0) << program.output.told.join('\n').toStdString();
    EXPECT_TRUE(program.output.told.isEmpty()) << program.output.told.join('\n').toStdString();
    const std::vector<float> song = apptest::Program::monoOf(mixed);
    EXPECT_GE(double(song.size()), demo.beats() * 60.0 / demo.tempo * apptest::kRate) << "the whole song";
    EXPECT_GT(apptest::rmsOf(song, 0, song.size()), 1e-3) << "the song sounds";

    const QString stems = program.exportStems(dir.path(), "StartExportSongByInstrument");
    ASSERT_FALSE(stems.isEmpty()) << program.output.told.join('\n').toStdString();
    const QStringList files = QDir(stems).entryList({QStringLiteral("*.wav")}, QDir::Files);
    EXPECT_EQ(files.size(), controllers::entries(program.state("/Client/Mixer/Channels")).size())
        << files.join(' ').toStdString();
    for (const QString& file : files)
        EXPECT_GT(apptest::rmsOf(apptest::Program::monoOf(QDir(stems).filePath(file)), 0, song.size()), 1e-4)
            << file.toStdString() << " sounds";
    EXPECT_TRUE(program.output.told.isEmpty()) << program.output.told.join('\n').toStdString();
}

} // namespace
