// The Sampler: every pitch control of the synth moves the sample's pitch,
// measured from rendered sound; loops sustain and one-shot samples end;
// maps choose by key and velocity; a failed load keeps the map that plays;
// a map replaced while voices play from it lives until they end.
#include "InstrumentSignals.h"
#include "ModuleTestSupport.h"

#include "K7InstrumentsTest/TestSamples.h"
#include "synths/Sampler.h"

#include "K7ContentManager/ContentManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace samplertest {

using namespace moduletest;
using k7instrumenttest::TestWav;
using k7instrumenttest::sineWav;
using k7instrumenttest::testSampleFolder;
using k7instrumenttest::writeTestWav;

// Every rig in this namespace renders at this rate, so a time in seconds becomes a frame count by
// multiplying with it: 0.3 s is 14400 frames.
constexpr float kRate = 48000.0f;
// The standard sample: middle C.
constexpr double kMiddleC = 261.625;

// Measures the left channel from frame `from` to the end, so callers can skip the attack or a
// glide. `from` must lie below the rendered length, or no frames are left to measure. `expected`
// goes to the pitch finder along with the signal.
double pitchOf(const Stereo& s, double expected, int from)
{
    return instrumenttest::fundamentalHz(s.left, kRate, expected, from, int(s.left.size()) - from);
}

/// A looping sine of `hz` rooted at middle C, 0.5 s.
std::string loopingSine(const std::string& name, double hz, int rate = 48000)
{
    // Half a second of data, rate / 2 frames. The cycle count is rounded down so that the loop end
    // stays inside it: 261 Hz at 48000 gives 130.5, so 130 cycles, which end at frame 23908, while
    // 131 would need about 24092 of the 24000 frames.
    TestWav wav = sineWav(rate, 1, 16, hz, 0.5f, rate / 2);
    // The loop closes on the nearest whole cycle.
    const int cycles = int(std::floor(rate / 2 * hz / rate));
    wav.loopFirst = 0;
    // The last loop frame is inclusive, hence the minus one. 300 Hz at 48000 has 160 frames per
    // cycle, so 150 cycles fill frames 0 to 23999 and the jump back lands on the same phase.
    wav.loopLast = int(std::lround(cycles * rate / hz)) - 1;
    const std::string path = testSampleFolder() + "/" + name;
    writeTestWav(path, wav);
    return path;
}

// One control setting and the frequency ratio to middle C it must produce. `apply` is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct PitchCase
{
    const char* what;
    void (*apply)(InstrumentRig& rig);
    double ratio;
};

TEST(Sampler, EachPitchControlOfTheSynthMovesTheSamplesPitch)
{
    // The ratios follow from twelve equal semitones to the octave: -5 semitones is 0.749, or about
    // 196 Hz, and 50 cents is half a semitone, 1.029. The full bend with a range of 2 must give
    // two semitones, 1.122.
    const PitchCase cases[] = {
        {"none", [](InstrumentRig&) {}, 1.0},
        {"octave", [](InstrumentRig& r) { setText(r, "Octave", "1"); }, 2.0},
        {"semitones", [](InstrumentRig& r) { setText(r, "Semitones", "-5"); }, std::exp2(-5.0 / 12.0)},
        {"fine", [](InstrumentRig& r) { setText(r, "Cents", "50"); }, std::exp2(0.5 / 12.0)},
        {"bend", [](InstrumentRig& r) { r.pitchBend(1.0f, 2, 2); }, std::exp2(2.0 / 12.0)},
        {"modulation",
         [](InstrumentRig& r) {
             // Row 1 of the matrix: the constant source up seven semitones.
             setText(r, "ModSource1", "Constant");
             // A constant source passes the whole depth on, so a depth of 7 is expected as seven
             // semitones: 261.625 * 1.498 is about 392 Hz.
             setText(r, "ModDest1", "Pitch");
             setText(r, "ModDepth1", "7");
         },
         std::exp2(7.0 / 12.0)},
    };
    for (const PitchCase& c : cases) {
        // A new rig per case keeps one case's setting from adding to the next one's pitch.
        InstrumentRig rig("Sampler", kRate);
        ASSERT_TRUE(rig.created());
        c.apply(rig);
        rig.noteOn(60, 100);
        const Stereo s = rig.render(int(0.3 * kRate));
        const double expected = kMiddleC * c.ratio;
        // The first 0.1 s is skipped, leaving 0.2 s to measure. The tolerance of 0.2 % is about
        // 3.5 cents, far finer than the smallest shift in the table, 50 cents.
        EXPECT_NEAR(pitchOf(s, expected, int(0.1 * kRate)), expected, expected * 0.002) << c.what;
    }
}

TEST(Sampler, AGlideMovesThePlaybackPitchFromTheLastNote)
{
    InstrumentRig rig("Sampler", kRate);
    ASSERT_TRUE(rig.created());
    setText(rig, "GlideMode", "On");
    // The first note only gives the glide its starting pitch. It is released and 0.2 s rendered
    // before the second, so the glide has to start from a note whose key is already up.
    rig.noteOn(60, 100);
    rig.render(int(0.05 * kRate));
    rig.noteOff(60);
    rig.render(int(0.2 * kRate));
    rig.noteOn(72, 100);
    const Stereo s = rig.render(int(0.9 * kRate));
    const double target = 2.0 * kMiddleC;
    // Still far below the new pitch in the first 20 ms, there at the end.
    const int window = int(0.02 * kRate);
    // Both windows look for the target frequency alone, given in cycles per frame. 960 frames hold
    // about ten cycles of 523 Hz, enough to tell it from a pitch still near the octave below.
    const double early = k7dsptest::sineAmplitude(s.left.data(), window, target / kRate);
    const double late = k7dsptest::sineAmplitude(s.left.data() + s.frames() - window, window, target / kRate);
    EXPECT_LT(early, 0.3 * late);
    // Measured over the last 0.2 s only, so the glide has to be complete within 0.7 s.
    EXPECT_NEAR(pitchOf(s, target, int(0.7 * kRate)), target, target * 0.003);
}

TEST(Sampler, ALoopSustainsWhileAOneShotSampleEndsItsVoiceThoughTheKeyIsHeld)
{
    InstrumentRig looping("Sampler", kRate);
    ASSERT_TRUE(looping.created());
    looping.noteOn(60, 100);
    const Stereo held = looping.render(int(2.0 * kRate)); // the sample is 0.76 s long
    // The window from 1.9 s to 2 s lies more than two sample lengths in, so sound there can only
    // come from the loop.
    EXPECT_GT(instrumenttest::peak(held.left, int(1.9 * kRate)), 0.02f);
    EXPECT_EQ(looping.voicesInUse(), 1);

    // 4800 frames are 0.1 s. No loop points are set here, which makes this the one-shot case.
    TestWav shortSine = sineWav(48000, 1, 16, 300.0, 0.5f, 4800);
    const std::string path = testSampleFolder() + "/oneshot.wav";
    ASSERT_TRUE(writeTestWav(path, shortSine));
    InstrumentRig oneShot("Sampler", kRate, 512, RigContent::None);
    ASSERT_TRUE(oneShot.setText(Sampler::ContentRow, path));
    oneShot.noteOn(60, 100);
    const Stereo s = oneShot.render(int(0.3 * kRate));
    EXPECT_GT(instrumenttest::peak(s.left, 0, 4000), 0.02f);
    // Listening from 0.15 s leaves 0.05 s after the data's end for the voice to fade. The voice
    // count then shows that it was freed rather than left running in silence.
    EXPECT_LT(instrumenttest::peak(s.left, int(0.15 * kRate)), 1e-6f);
    EXPECT_EQ(oneShot.voicesInUse(), 0) << "the key is still held";
}

TEST(Sampler, ZonesAreChosenByKeyAndVelocityAndNoZoneOrAQuietOneStartsNoVoice)
{
    loopingSine("low.wav", 200.0);
    loopingSine("soft.wav", 300.0);
    loopingSine("loud.wav", 400.0);
    loopingSine("quiet.wav", 500.0);
    const std::string map = testSampleFolder() + "/zones.sfz";
    {
        // The inner block closes the stream, so the map is completely on disk before a rig reads
        // it.
        std::ofstream sfz(map);
        sfz << "<region> sample=low.wav lokey=40 hikey=59 pitch_keycenter=50\n"
               "<region> sample=soft.wav lokey=60 hikey=72 hivel=63 pitch_keycenter=60\n"
               "<region> sample=loud.wav lokey=60 hikey=72 lovel=64 pitch_keycenter=60\n"
               "<region> sample=quiet.wav lokey=73 hikey=80 pitch_keycenter=73 volume=-70\n";
    }
    struct Case
    {
        int note;
        int velocity;
        double hz; // 0: no voice
    };
    // Pitches follow from the distance to pitch_keycenter: key 55 lies five semitones above 50, so
    // 200 Hz becomes about 267. Key 72 at velocity 64 sits on two limits at once, hikey and lovel,
    // and sounds an octave up at 800 Hz. Key 75 does match a zone, the one at -70 dB; keys 100 and
    // 20 match none.
    const Case cases[] = {
        {50, 100, 200.0}, {55, 100, 200.0 * std::exp2(5.0 / 12.0)}, {60, 40, 300.0}, {60, 100, 400.0},
        {72, 64, 800.0},  {75, 100, 0.0}, {100, 100, 0.0},           {20, 100, 0.0},
    };
    for (const Case& c : cases) {
        InstrumentRig rig("Sampler", kRate, 512, RigContent::None);
        ASSERT_TRUE(rig.setText(Sampler::ContentRow, map));
        rig.noteOn(c.note, c.velocity);
        const Stereo s = rig.render(int(0.25 * kRate));
        if (c.hz == 0.0) {
            EXPECT_EQ(rig.voicesInUse(), 0) << c.note;
            // The limit is low enough to catch the quiet zone if it did play: -70 dB of a 0.5 sine
            // is about 0.00016, far above 1e-6.
            EXPECT_LT(instrumenttest::peak(s.left), 1e-6f) << c.note;
        } else {
            EXPECT_NEAR(pitchOf(s, c.hz, int(0.05 * kRate)), c.hz, c.hz * 0.003) << c.note << "/" << c.velocity;
        }
    }
}

TEST(Sampler, AFailedLoadKeepsTheMapPlayingAndTheSamePathLoadsOnceItIsThere)
{
    InstrumentRig rig("Sampler", kRate);
    ASSERT_TRUE(rig.created());
    auto& sampler = dynamic_cast<Sampler&>(rig.module());
    const std::string playing = k7instrumenttest::loopingSineSample();
    const std::string later = testSampleFolder() + "/later.wav";
    // The file is not there yet. The load must report failure yet remember the path as pending,
    // while getData goes on naming the map that plays.
    EXPECT_FALSE(rig.setText(Sampler::ContentRow, later));
    EXPECT_EQ(sampler.pendingContent(), later);
    int length = 0;
    EXPECT_EQ(std::string(static_cast<const char*>(sampler.getData(Sampler::ContentRow, length))), playing);
    rig.noteOn(60, 100);
    EXPECT_GT(instrumenttest::peak(rig.render(4800).left), 0.02f) << "the old map plays on";
    // Controller 120 is MIDI's All Sound Off. It ends the old map's note, which would otherwise
    // mix into the pitch measured at the end.
    rig.controller(120, 0);
    rig.render(4800);

    // The file appears: the same path asked again loads.
    ASSERT_TRUE(writeTestWav(later, sineWav(48000, 1, 16, 500.0, 0.5f, 48000)));
    // This is the very path that failed before, so a failed path must not be treated as already
    // loaded.
    EXPECT_TRUE(rig.setText(Sampler::ContentRow, later));
    EXPECT_EQ(sampler.pendingContent(), "");
    EXPECT_EQ(std::string(static_cast<const char*>(sampler.getData(Sampler::ContentRow, length))), later);
    EXPECT_TRUE(rig.setText(Sampler::ContentRow, later)) << "the path that plays";
    EXPECT_FALSE(rig.setText(Sampler::ContentRow, ""));
    rig.noteOn(60, 100);
    EXPECT_NEAR(pitchOf(rig.render(int(0.2 * kRate)), 500.0, 2048), 500.0, 1.5);
}

/// Hears the content manager unload.
class Unloads : public K7ContentListener
{
public:
    void contentEvent(K7ContentEvent event, const char* path) override
    {
        // The text is copied, so nothing depends on the event's pointer afterwards. There is no
        // lock: the list is meant to be filled and read on one thread, as here, where the test's
        // thread calls both idle() and saw().
        if (event == K7ContentEvent::Unloaded && path)
            paths.emplace_back(path);
    }
    bool saw(const std::string& path) const
    {
        for (const std::string& p : paths)
            if (p == path)
                return true;
        return false;
    }
    std::vector<std::string> paths;
};

TEST(Sampler, AMapReplacedWhileAVoiceTakesItLivesUntilNoVoicePlaysFromIt)
{
    const std::string first = loopingSine("first.wav", 300.0);
    const std::string second = loopingSine("second.wav", 450.0);
    InstrumentRig rig("Sampler", kRate, 512, RigContent::None);
    Unloads unloads;
    rig.contentManager().setListener(&unloads);
    ASSERT_TRUE(rig.setText(Sampler::ContentRow, first));

    // The audio thread has taken the first map for a note when the control
    // thread replaces it and runs the manager's idle passes.
    {
        varnel::test::PointHold gate(K7InstrumentPausePoint::MapTaken);
        std::thread audio([&] { rig.noteOn(60, 100); });
        // Waiting until the thread is held puts the swap exactly between taking the map and
        // starting the voice, rather than leaving it to chance.
        EXPECT_TRUE(gate.waitHeld());
        EXPECT_TRUE(rig.setText(Sampler::ContentRow, second));
        // Several passes give the manager ample opportunity to unload the first map if nothing
        // marked it as in use.
        for (int i = 0; i < 8; ++i)
            rig.contentManager().idle();
        EXPECT_FALSE(unloads.saw(first)) << "a voice is about to play from it";
        // The release has to come before the join, which would otherwise wait for a thread still
        // held at the gate.
        gate.release();
        audio.join();
    }
    const Stereo s = rig.render(int(0.2 * kRate));
    // The maps sound at 300 and 450 Hz on this key, so the pitch tells which one the voice reads.
    EXPECT_NEAR(pitchOf(s, 300.0, 2048), 300.0, 1.0) << "the note plays the map it took";
    for (int i = 0; i < 8; ++i)
        rig.contentManager().idle();
    EXPECT_FALSE(unloads.saw(first));

    // New notes play the second map; once the first's voice has ended, it
    // goes.
    rig.noteOff(60);
    rig.noteOn(67, 100);
    // 0.3 s lets the released voice finish, after which nothing uses the first map. Key 67 keeps
    // the second one sounding meanwhile.
    rig.render(int(0.3 * kRate));
    for (int i = 0; i < 8; ++i)
        rig.contentManager().idle();
    EXPECT_TRUE(unloads.saw(first));
    EXPECT_FALSE(unloads.saw(second));
    // `unloads` is declared after the rig and so destroyed before it. The manager must not keep
    // its address while the rig is torn down.
    rig.contentManager().setListener(nullptr);
}

TEST(Sampler, MapsSwappedOverAndOverWhileVoicesPlayStayReadable)
{
    // The control thread swaps between two maps and runs the manager's
    // idle work while the audio thread plays: clean under the address and
    // thread sanitizers.
    const std::string maps[2] = {loopingSine("swap-a.wav", 300.0), loopingSine("swap-b.wav", 400.0)};
    InstrumentRig rig("Sampler", kRate, 512, RigContent::None);
    ASSERT_TRUE(rig.setText(Sampler::ContentRow, maps[0]));
    std::atomic<bool> playing{true};
    std::thread control([&] {
        // Counting starts at 1 because maps[0] is already loaded, so every pass asks for the other
        // map. The flag is cleared after the last swap, which keeps the audio loop running
        // alongside all of them.
        for (int i = 1; i < 60; ++i) {
            rig.setText(Sampler::ContentRow, maps[i % 2]);
            rig.contentManager().idle();
            std::this_thread::yield();
        }
        playing.store(false);
    });
    bool finite = true;
    int note = 0;
    while (playing.load()) {
        rig.noteOn(55 + note % 12, 100);
        const Stereo s = rig.render(512, 128);
        finite = finite && instrumenttest::allFinite(s.left);
        // The key is computed from the old value of `note` before the increment, so this releases
        // the key just struck. Keys cycle through 55 to 66.
        rig.noteOff(55 + note++ % 12);
    }
    // Joined before the rig goes out of scope, since the control thread uses it.
    control.join();
    EXPECT_TRUE(finite);
}

} // namespace samplertest
