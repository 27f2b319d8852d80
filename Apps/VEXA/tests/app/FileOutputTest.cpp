// The file output (the fake sound card that writes what it plays) holds the
// song as it was played from its first frame: the demo played by the user's
// Play is the song's export, sample for sample from the start, its first
// note at the same frame.

#include "ProgramRig.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace fileoutputtest {

using apptest::Program;

/// The first frame of interleaved stereo `samples` where either channel
/// rises above `level`; -1 when none does.
long firstFrameAbove(const std::vector<float>& samples, float level)
{
    const auto loud = std::find_if(samples.begin(), samples.end(), [level](float v) { return std::abs(v) > level; });
    return loud == samples.end() ? -1 : long(loud - samples.begin()) / 2;
}

TEST(FileOutput, HoldsThePlayFromItsFirstFrame)
{
    varnel::test::TempDir dir;
    std::optional<Program> running{std::in_place, dir};
    Program& program = *running;
    program.open(apptest::committedDemo());
    ASSERT_TRUE(program.client->sessionController()->loaded()) << program.answers.shown.join("\n").toStdString();
    const QString exported = dir.filePath("export.wav");
    ASSERT_GT(program.bounce(exported, "StartBouncingSong"), 0.0);

    // Played from its start for some beats (a second or so), then stopped.
    Property* playing = program.state("/Client/Arranger/ConductorIsPlaying");
    controllers::setOn(program.state("/Client/Arranger/PlayStop"), true);
    QElapsedTimer clock;
    clock.start();
    while (!controllers::isOn(playing) && clock.elapsed() < 30000)
        Program::waitForEvents();
    ASSERT_TRUE(controllers::isOn(playing)) << "the song never played";
    const QString played = dir.filePath("device.wav");
    constexpr int kCompared = 16384;
    // Float stereo after a 58-byte header, each block in the file as it is
    // played.
    while (QFileInfo(played).size() < 58 + 8 * kCompared && clock.elapsed() < 30000)
        Program::waitForEvents();
    controllers::setOn(program.state("/Client/Arranger/StopAll"), true);
    clock.restart();
    while (controllers::isOn(playing) && clock.elapsed() < 30000)
        Program::waitForEvents();
    // The device's stop completes its file.
    running.reset();

    const std::vector<float> heard = deviceTestSupport::soxSamples(played);
    const std::vector<float> song = deviceTestSupport::soxSamples(exported);
    ASSERT_GE(heard.size(), size_t(2 * kCompared));
    ASSERT_GE(song.size(), size_t(2 * kCompared));
    // The demo's first note is on its first beat, within the first block.
    const long onset = firstFrameAbove(song, 0.001f);
    ASSERT_GE(onset, 0);
    ASSERT_LT(onset, 512);
    EXPECT_EQ(firstFrameAbove(heard, 0.001f), onset) << "the first note's onset";
    // The export is 16-bit, each sample cut towards zero: a few steps of
    // its quantisation apart at most. A block missing or added puts the
    // song's notes a block apart, far more than that.
    long differing = 0;
    long firstDiffering = -1;
    float worst = 0.0f;
    for (size_t i = 0; i < size_t(2 * kCompared); ++i) {
        const float apart = std::abs(heard[i] - song[i]);
        worst = std::max(worst, apart);
        if (apart > 4.0f / 32768.0f && differing++ == 0)
            firstDiffering = long(i / 2);
    }
    EXPECT_EQ(differing, 0) << "from frame " << firstDiffering << ", at most " << worst << " apart";
}

} // namespace fileoutputtest
