// The stretcher and the preview player on rendered sound: a stretch that
// keeps its pitch, kept transients, a transparent pass at its own speed, the
// view data kept in the patch (either byte order, bad regions clamped, no
// process references written out), resampling voices, edits of Start and of
// the loop while a voice plays, per-note pitch events, the pedal and chokes,
// and the preview's REX endings, failed loads, duck and bar sync.

#include "InstrumentSignals.h"

#include "K7InstrumentsTest/InstrumentRig.h"
#include "K7InstrumentsTest/TestSamples.h"

#include "slices/Preview.h"
#include "slices/Stretcher.h"

#include "K7Base/k7Random.h"
#include "K7Midi/K7MidiEvents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace stretchtest {

using k7instrumenttest::InstrumentRig;
using k7instrumenttest::RigContent;
using k7instrumenttest::Stereo;

constexpr int kRate = 48000;

// One second of a 440 Hz sine with root key 57: the stretcher folds root
// keys into 52 ... 67, so A3 is the one that plays it at its own pitch.
const std::string& a440()
{
    static const std::string path = [] {
        k7instrumenttest::TestWav wav = k7instrumenttest::sineWav(kRate, 1, 16, 440.0, 0.5f, kRate);
        wav.root = 57;
        const std::string p = k7instrumenttest::testSampleFolder() + "/a440.wav";
        k7instrumenttest::writeTestWav(p, wav);
        return p;
    }();
    return path;
}

struct Rig
{
    explicit Rig(const std::string& path) : rig("Stretcher", float(kRate), 512, RigContent::None)
    {
        loaded = rig.setText(Stretcher::Content, path);
    }
    Stretcher& stretcher() { return static_cast<Stretcher&>(rig.module()); }
    void set(int index, float x) { rig.module().setParameter(index, x); }
    InstrumentRig rig;
    bool loaded = false;
};

int lastAudible(const Stereo& s, float threshold)
{
    for (int i = s.frames() - 1; i >= 0; --i) {
        if (std::fabs(s.left[std::size_t(i)]) > threshold)
            return i;
    }
    return -1;
}

TEST(Stretcher, APolyphonicStretchByTwoKeepsA440AtItsPitchForTwiceTheTime)
{
    for (float speed : {0.5f, 0.25f}) { // 100 % and 50 %
        Rig r(a440());
        ASSERT_TRUE(r.loaded);
        r.set(Stretcher::Mode, 0.0f);
        r.set(Stretcher::TempoSync, 0.0f);
        r.set(Stretcher::Speed, speed);
        r.rig.noteOn(57, 127);
        const Stereo s = r.rig.render(int(2.5 * kRate));
        const int from = kRate / 5;
        const int n = kRate / 2;
        EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, 440.0, from, n), 440.0, 0.9) << speed;
        // Most of the signal is that tone.
        double sum = 0.0;
        for (int i = from; i < from + n; ++i)
            sum += double(s.left[std::size_t(i)]) * s.left[std::size_t(i)];
        const double rms = std::sqrt(sum / n);
        const double tone = k7dsptest::sineAmplitude(s.left.data() + from, n, 440.0 / kRate);
        EXPECT_GT(tone / (rms * std::sqrt(2.0)), 0.9) << speed;
        const double lasts = double(lastAudible(s, 1e-3f)) / kRate;
        EXPECT_NEAR(lasts, speed == 0.5f ? 1.0 : 2.0, 0.1) << speed;
    }
}

TEST(Stretcher, ViewDataIsReadInEitherByteOrderClampedAndKeptWithoutProcessReferences)
{
    Rig r(a440());
    ASSERT_TRUE(r.loaded);
    auto send = [&](const double (&v)[5], bool swapped, int length) {
        unsigned char bytes[40];
        std::memcpy(bytes, v, sizeof bytes);
        if (swapped) {
            for (int i = 0; i < 5; ++i)
                std::reverse(bytes + 8 * i, bytes + 8 * i + 8);
        }
        return r.rig.module().setData(Stretcher::ViewData, bytes, length);
    };
    // Five doubles are 40 bytes: enough.
    EXPECT_TRUE(send({1.0, 0.25, 0.75, 0.5, 1.0}, false, 40));
    EXPECT_EQ(r.stretcher().view().regionStart, 0.25);
    EXPECT_TRUE(send({1.0, 0.125, 0.5, 1.0, 1.0}, true, 40));
    EXPECT_EQ(r.stretcher().view().regionStart, 0.125);
    EXPECT_EQ(r.stretcher().view().regionEnd, 0.5);
    // Refused: too short, or no marker in either order.
    EXPECT_FALSE(send({1.0, 0.3, 0.6, 1.0, 1.0}, false, 39));
    EXPECT_FALSE(send({2.0, 0.3, 0.6, 1.0, 1.0}, false, 40));
    EXPECT_EQ(r.stretcher().view().regionStart, 0.125);
    // A region outside the sample is clamped; start before end.
    EXPECT_TRUE(send({1.0, -3.0, 7.0, 9.0, -1.0}, false, 40));
    EXPECT_EQ(r.stretcher().view().regionStart, 0.0);
    EXPECT_EQ(r.stretcher().view().regionEnd, 1.0);
    EXPECT_EQ(r.stretcher().view().loopLength, 1.0);
    EXPECT_EQ(r.stretcher().view().loopEnd, 0.0);
    EXPECT_TRUE(send({1.0, 0.9, 0.2, 1.0, 1.0}, false, 40));
    EXPECT_LT(r.stretcher().view().regionStart, r.stretcher().view().regionEnd);
    r.set(Stretcher::LoopMode, 1.0f);
    r.rig.noteOn(69, 100);
    for (float x : r.rig.render(kRate / 2).left)
        ASSERT_TRUE(std::isfinite(x));

    int length = 0;
    const auto* kept = static_cast<const unsigned char*>(r.rig.module().getData(Stretcher::ViewData, length));
    ASSERT_EQ(length, 96);
    double marker = 0.0;
    std::memcpy(&marker, kept, 8);
    EXPECT_EQ(marker, 1.0);
    int32_t frames = 0;
    std::memcpy(&frames, kept + 64, 4);
    EXPECT_EQ(frames, kRate);
    for (int i = 68; i < 76; ++i)
        EXPECT_EQ(kept[i], 0) << i;
    for (int i = 80; i < 96; ++i)
        EXPECT_EQ(kept[i], 0) << i;
}

TEST(Stretcher, ARenamedSampleLoadsFromItsNewNameKeepingTheRegionAndADeletedOneIsSilent)
{
    Rig r(a440());
    ASSERT_TRUE(r.loaded);
    const double region[5] = {1.0, 0.25, 0.75, 0.5, 1.0};
    ASSERT_TRUE(r.rig.module().setData(Stretcher::ViewData, region, int(sizeof region)));
    k7instrumenttest::TestWav copy = k7instrumenttest::sineWav(kRate, 1, 16, 440.0, 0.5f, kRate);
    copy.root = 57;
    const std::string renamed = k7instrumenttest::testSampleFolder() + "/a440-renamed.wav";
    k7instrumenttest::writeTestWav(renamed, copy);
    const std::string old = a440();
    const int rename = int(qvFourCC("K7sr"));
    const char* elsewhere[2] = {"/nowhere/else.wav", renamed.c_str()};
    EXPECT_FALSE(r.rig.module().setData(rename, elsewhere, int(sizeof elsewhere)));
    const char* paths[2] = {old.c_str(), renamed.c_str()};
    ASSERT_TRUE(r.rig.module().setData(rename, paths, int(sizeof paths)));
    EXPECT_EQ(r.stretcher().view().regionStart, 0.25);
    EXPECT_EQ(r.stretcher().view().regionEnd, 0.75);
    r.rig.noteOn(57, 100);
    EXPECT_GT(instrumenttest::peak(r.rig.render(kRate / 10).left), 0.01f);
    r.rig.noteOff(57);
    r.rig.render(kRate);

    const char* deleted[2] = {renamed.c_str(), nullptr};
    ASSERT_TRUE(r.rig.module().setData(int(qvFourCC("K7sd")), deleted, int(sizeof deleted)));
    r.rig.noteOn(57, 100);
    EXPECT_EQ(instrumenttest::peak(r.rig.render(kRate / 10).left), 0.0f);
}

TEST(Stretcher, VarispeedPlaysEightVoicesAndEveryOtherModeOne)
{
    for (float mode : {1.0f, 0.0f}) {
        Rig r(a440());
        r.set(Stretcher::Mode, mode);
        for (int n = 0; n < 10; ++n)
            r.rig.noteOn(60 + n, 100);
        r.rig.render(512);
        EXPECT_EQ(r.rig.soundingVoices(), mode == 1.0f ? 8 : 1) << mode;
    }
}

TEST(Preview, OnlyTheFourRexEndingsAreRexLoops)
{
    const struct
    {
        const char* path;
        bool rex;
    } rows[] = {{"a.rx2", true}, {"a.rex", true}, {"a.REX", true}, {"a.RX2", true}, {"a.Rex", false},
                {"a.rX2", false}, {"a.wav", false}, {"rex", false}, {"/x/a.rex.wav", false}};
    for (const auto& row : rows)
        EXPECT_EQ(Preview::isRexPath(row.path), row.rex) << row.path;
}

TEST(Preview, AFailedPathAnswersFalseAndSendingItAgainLoadsAgain)
{
    InstrumentRig rig("Preview", float(kRate), 512, RigContent::None);
    const std::string path = k7instrumenttest::testSampleFolder() + "/later.wav";
    std::remove(path.c_str());
    EXPECT_FALSE(rig.setText(Preview::Content, path));
    rig.render(512);
    EXPECT_FALSE(static_cast<Preview&>(rig.module()).playing());
    // The file appears: the same path now loads and plays.
    k7instrumenttest::writeTestWav(path, k7instrumenttest::sineWav(kRate, 1, 16, 261.625, 0.5f, kRate));
    EXPECT_TRUE(rig.setText(Preview::Content, path));
    int length = 0;
    EXPECT_NE(rig.module().getData(Preview::Information, length), nullptr);
    const Stereo s = rig.render(kRate / 4);
    EXPECT_TRUE(static_cast<Preview&>(rig.module()).playing());
    EXPECT_GT(instrumenttest::peak(s.left), 0.01f);

    // A REX loop without the REX library: refused, and the preview stops.
    const std::string rex = k7instrumenttest::testSampleFolder() + "/loop.rx2";
    if (std::FILE* f = std::fopen(rex.c_str(), "wb")) {
        std::fputs("CAT not a loop", f);
        std::fclose(f);
    }
    EXPECT_FALSE(rig.setText(Preview::Content, rex));
    rig.render(512);
    EXPECT_FALSE(static_cast<Preview&>(rig.module()).playing());
}

TEST(Preview, TheDuckReachesMinus120DecibelsWhilePlayingAndSnapsBackAfter)
{
    InstrumentRig rig("Preview", float(kRate), 512, RigContent::None);
    rig.module().setParameter(Preview::Duck, 1.0f);
    ASSERT_TRUE(rig.setText(Preview::Content, a440()));
    auto& preview = static_cast<Preview&>(rig.module());
    rig.render(kRate);
    EXPECT_TRUE(preview.playing());
    EXPECT_LT(preview.duckGain(), 2e-6f);
    EXPECT_GE(preview.duckGain(), Preview::DuckFloor);
    rig.module().setParameter(Preview::Play, 0.0f);
    rig.render(kRate / 20);
    EXPECT_GT(preview.duckGain(), 0.5f);
    EXPECT_LT(preview.duckGain(), 1.0f);
    rig.render(kRate / 4);
    EXPECT_EQ(preview.duckGain(), 1.0f);
}

TEST(Preview, WithSyncAStartWaitsForTheNextBarOfTheRunningSongAndAStopIsImmediate)
{
    InstrumentRig rig("Preview", float(kRate), 512, RigContent::None);
    auto& preview = static_cast<Preview&>(rig.module());
    qvStreamInfo& info = rig.info();
    info.setTempo(120.0);
    info.setBeatsPerBar(4.0);
    info.setBarOrigin(0.0);
    info.setPlaying(true);
    // The song runs from the middle of its first bar; the rig does not move
    // the position, so each block moves it here.
    double position = 2.0;
    const auto run = [&](int blocks) {
        Stereo all;
        for (int b = 0; b < blocks; ++b) {
            info.setPosition(position);
            const Stereo s = rig.render(512, 512);
            all.left.insert(all.left.end(), s.left.begin(), s.left.end());
            position += 512.0 / info.getSamplesPerBeat();
        }
        return all;
    };
    run(4);
    ASSERT_TRUE(rig.setText(Preview::Content, a440()));
    position = 2.0;
    // Two beats to the bar line: 48000 frames, 93.75 blocks.
    const Stereo waiting = run(93);
    EXPECT_FALSE(preview.playing());
    EXPECT_EQ(instrumenttest::peak(waiting.left), 0.0f);
    const Stereo started = run(2);
    EXPECT_TRUE(preview.playing());
    EXPECT_GT(instrumenttest::peak(started.left), 0.01f);

    rig.module().setParameter(Preview::Play, 0.0f);
    run(1);
    EXPECT_FALSE(preview.playing());

    // A stopped song: the start comes with the next block.
    info.setPlaying(false);
    rig.module().setParameter(Preview::Play, 1.0f);
    run(1);
    EXPECT_TRUE(preview.playing());
}

// Onsets of a rendering: 5 ms windows whose peak rises above 30 % of the
// loudest after falling below 10 % of it.
std::vector<int> onsets(const Stereo& s)
{
    constexpr int kWindow = 240;
    std::vector<float> peaks;
    float loudest = 0.0f;
    for (int i = 0; i + kWindow <= s.frames(); i += kWindow) {
        float p = 0.0f;
        for (int k = 0; k < kWindow; ++k)
            p = std::max(p, std::fabs(s.left[std::size_t(i + k)]));
        peaks.push_back(p);
        loudest = std::max(loudest, p);
    }
    std::vector<int> found;
    bool quiet = true;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        if (quiet && peaks[i] > 0.3f * loudest) {
            found.push_back(int(i) * kWindow);
            quiet = false;
        } else if (!quiet && peaks[i] < 0.1f * loudest) {
            quiet = true;
        }
    }
    return found;
}

TEST(Stretcher, KeptTransientsPutEachHitOfALoopStretchedByTwoOnItsBeatOnce)
{
    Rig r(k7instrumenttest::fourHitLoopSample());
    ASSERT_TRUE(r.loaded);
    r.set(Stretcher::Mode, 0.0f);
    r.set(Stretcher::TempoSync, 0.0f);
    r.set(Stretcher::Speed, 0.25f); // 50 %
    r.set(Stretcher::Transients, 0.75f);
    r.rig.noteOn(60, 127);
    // The loop's hits are a beat (24000 frames) apart: 48000 stretched.
    const std::vector<int> found = onsets(r.rig.render(9 * kRate / 2));
    ASSERT_EQ(found.size(), 4u) << ::testing::PrintToString(found);
    for (int hit = 0; hit < 4; ++hit)
        EXPECT_NEAR(found[std::size_t(hit)], 48000 * hit, 480) << hit;
}

TEST(Stretcher, AtItsOwnSpeedAndPitchTheStretcherPlaysTheSampleAsItIs)
{
    // Noise has no pitch to hide a cross-fade in: grains of identical
    // material must join without a bump.
    k7instrumenttest::TestWav wav;
    wav.rate = kRate;
    wav.root = 60;
    wav.samples.resize(std::size_t(kRate));
    K7Rand15 random(5);
    for (float& x : wav.samples)
        x = 0.5f * (random.nextUnipolar() * 2.0f - 1.0f);
    const std::string path = k7instrumenttest::testSampleFolder() + "/noise.wav";
    k7instrumenttest::writeTestWav(path, wav);
    Rig r(path);
    ASSERT_TRUE(r.loaded);
    r.set(Stretcher::Mode, 0.0f);
    r.set(Stretcher::TempoSync, 0.0f);
    r.set(Stretcher::Speed, 0.5f); // 100 %
    r.set(Stretcher::FiltOn, 0.0f);
    r.rig.noteOn(60, 127);
    const Stereo s = r.rig.render(kRate / 2);
    const auto in = [&](int i, int lag) { return double(wav.samples[std::size_t(i - lag)]); };
    const auto out = [&](int i) { return double(s.left[std::size_t(i)]); };
    int lag = 0;
    double best = -1.0;
    for (int l = -64; l <= 64; ++l) {
        double c = 0.0;
        for (int i = 10000; i < 20000; ++i)
            c += out(i) * in(i, l);
        if (c > best) {
            best = c;
            lag = l;
        }
    }
    EXPECT_LE(std::abs(lag), 1);
    double xy = 0.0;
    double yy = 0.0;
    for (int i = 5000; i < 20000; ++i) {
        xy += out(i) * in(i, lag);
        yy += in(i, lag) * in(i, lag);
    }
    const double gain = xy / yy;
    double error = 0.0;
    double total = 0.0;
    for (int i = 5000; i < 20000; ++i) {
        error += (out(i) - gain * in(i, lag)) * (out(i) - gain * in(i, lag));
        total += out(i) * out(i);
    }
    EXPECT_LT(error / total, 0.01);
}

// -- Edits while a voice plays, per-note events, pedal and chokes ---------------------

double levelAt(const Stereo& s, double hz, int from, int n)
{
    return k7dsptest::sineAmplitude(s.left.data() + from, n, hz / kRate);
}

const char* modeName(float mode)
{
    return mode == 0.0f ? "Polyphonic" : mode == 0.75f ? "Cyclic" : "Varispeed";
}

TEST(Stretcher, AStartEditWhileAVoiceSoundsMovesWhereItPlays)
{
    // The loop's hits lie 24000 frames apart; 6000 frames into the first,
    // Start moves on by an eighth of the loop (12000 frames): the second
    // hit sounds 6000 frames later instead of 18000.
    for (float mode : {0.0f, 0.75f, 1.0f}) {
        Rig r(k7instrumenttest::fourHitLoopSample());
        ASSERT_TRUE(r.loaded);
        r.set(Stretcher::Mode, mode);
        r.set(Stretcher::TempoSync, 0.0f);
        r.set(Stretcher::Speed, 0.5f); // 100 %
        r.rig.noteOn(60, 127);
        Stereo s = r.rig.render(6000);
        r.set(Stretcher::Start, 0.125f);
        const Stereo after = r.rig.render(34000);
        s.left.insert(s.left.end(), after.left.begin(), after.left.end());
        const std::vector<int> found = onsets(s);
        ASSERT_EQ(found.size(), 3u) << modeName(mode) << ": " << ::testing::PrintToString(found);
        EXPECT_NEAR(found[0], 0, 480) << modeName(mode);
        EXPECT_NEAR(found[1], 12000, 480) << modeName(mode);
        EXPECT_NEAR(found[2], 36000, 480) << modeName(mode);
    }
}

TEST(Stretcher, ALoopChangedWhileAVoiceLoopsTakesItsHeadsIntoTheNewLoop)
{
    // The whole sample loops; 80000 frames in, the loop becomes frames
    // 24000 to 72000 (half the sample, ending at three quarters): the voice,
    // beyond the new end, goes back by a loop to 32000 and plays the 7 kHz
    // hit at 48000 next, 16000 frames later. (Playing on in the old loop it
    // would wrap to the 60 Hz hit at 0 then.)
    Rig r(k7instrumenttest::fourHitLoopSample());
    ASSERT_TRUE(r.loaded);
    r.set(Stretcher::Mode, 0.75f);
    r.set(Stretcher::TempoSync, 0.0f);
    r.set(Stretcher::Speed, 0.5f);
    r.set(Stretcher::LoopMode, 1.0f);
    r.rig.noteOn(60, 127);
    r.rig.render(80000);
    const double loop[5] = {1.0, 0.0, 1.0, 0.5, 0.75};
    ASSERT_TRUE(r.rig.module().setData(Stretcher::ViewData, loop, int(sizeof loop)));
    const Stereo s = r.rig.render(48000);
    ASSERT_TRUE(instrumenttest::allFinite(s.left));
    const int hit = 16000;
    const double high = levelAt(s, 7000.0, hit, 1200);
    EXPECT_GT(high, 0.05);
    EXPECT_LT(levelAt(s, 60.0, hit, 4800), 0.1 * high);
    EXPECT_LT(instrumenttest::peak(s.left, 2000, hit - 400), 0.05f) << "the quiet stretch before it";
    EXPECT_GE(r.stretcher().playPosition(), 0.25);
    EXPECT_LT(r.stretcher().playPosition(), 0.75);
}

TEST(Stretcher, ResetAllControllersLiftsThePedalAndReleasesTheVoicesItHeld)
{
    struct Case
    {
        const char* name;
        int controller;
        int value;
        bool released;
    };
    const Case cases[] = {
        {"pedal up", 64, 0, true},
        {"reset all controllers", 121, 0, true},
        {"another controller", 7, 0, false},
    };
    for (const Case& c : cases) {
        Rig r(a440());
        ASSERT_TRUE(r.loaded);
        r.set(Stretcher::TempoSync, 0.0f);
        r.set(Stretcher::Speed, 0.125f); // 25 %: four seconds of sound
        r.rig.controller(64, 127);
        r.rig.noteOn(57, 100);
        r.rig.render(kRate / 10);
        r.rig.noteOff(57);
        const float held = instrumenttest::peak(r.rig.render(kRate / 5).left);
        ASSERT_GT(held, 0.05f) << c.name << ": the pedal holds the voice";
        r.rig.controller(c.controller, c.value);
        r.rig.render(kRate / 2);
        const float later = instrumenttest::peak(r.rig.render(kRate / 10).left);
        if (c.released)
            EXPECT_LT(later, 0.01f * held) << c.name;
        else
            EXPECT_GT(later, 0.5f * held) << c.name;
    }
}

// A note event with the choke byte (the flag byte of the note record).
bool chokingNote(InstrumentRig& rig, int key, bool choke)
{
    K7NoteHead note;
    note.key = uint8_t(key);
    note.velocity = 100;
    note.oneShot = choke ? 1 : 0;
    uint8_t bytes[32] = {};
    std::memcpy(bytes, &note, sizeof note);
    return rig.event(bytes);
}


TEST(Stretcher, OnlyVoicesStartedWithTheChokeByteAreChokedByTheNextOne)
{
    // Resampling, so that three voices can sound: A3 without the byte, A4
    // and E4 with it. E4 chokes A4; A3 rings on.
    Rig r(a440());
    ASSERT_TRUE(r.loaded);
    r.set(Stretcher::Mode, 1.0f);
    r.set(Stretcher::TempoSync, 0.0f);
    r.set(Stretcher::Speed, 0.5f);
    chokingNote(r.rig, 57, false);
    r.rig.render(kRate / 20);
    chokingNote(r.rig, 69, true);
    r.rig.render(kRate / 20);
    chokingNote(r.rig, 64, true);
    const Stereo s = r.rig.render(kRate / 4);
    const int from = kRate / 8;
    const int n = kRate / 10;
    const double e4 = levelAt(s, 440.0 * std::pow(2.0, 7.0 / 12.0), from, n);
    EXPECT_GT(e4, 0.05);
    EXPECT_GT(levelAt(s, 440.0, from, n), 0.5 * e4) << "A3 had no choke byte";
    EXPECT_LT(levelAt(s, 880.0, from, n), 0.01 * e4) << "A4 is choked";
}

TEST(Stretcher, APitchEventMovesTheVoicesItsFlagsChoose)
{
    struct Case
    {
        const char* name;
        int key;
        uint8_t every;
        uint8_t pitchClass;
        bool movesA3;
        bool movesA4;
    };
    const Case cases[] = {
        {"its key", 57, 0, 0, true, false},
        {"another key", 45, 0, 0, false, false},
        {"its pitch class", 45, 0, 1, true, true},
        {"every voice", 10, 1, 0, true, true},
    };
    const double up = std::pow(2.0, 2.0 / 12.0);
    for (const Case& c : cases) {
        Rig r(a440());
        ASSERT_TRUE(r.loaded);
        r.set(Stretcher::Mode, 1.0f);
        r.set(Stretcher::TempoSync, 0.0f);
        r.set(Stretcher::Speed, 0.5f);
        r.rig.noteOn(57, 100);
        r.rig.noteOn(69, 100);
        r.rig.render(kRate / 20);
        uint8_t bytes[32] = {0x20, uint8_t(c.key)};
        const float semitones = 2.0f;
        std::memcpy(bytes + 4, &semitones, sizeof semitones);
        bytes[16] = c.every;
        bytes[17] = c.pitchClass;
        EXPECT_TRUE(r.rig.event(bytes)) << c.name;
        const Stereo s = r.rig.render(kRate / 5);
        const int from = kRate / 20;
        const int n = kRate / 10;
        for (const auto& [hz, moves] : {std::pair<double, bool>{440.0, c.movesA3}, {880.0, c.movesA4}}) {
            const double there = levelAt(s, hz, from, n);
            const double moved = levelAt(s, hz * up, from, n);
            if (moves)
                EXPECT_GT(moved, 10.0 * there) << c.name << " " << hz;
            else
                EXPECT_GT(there, 10.0 * moved) << c.name << " " << hz;
        }
    }
}

} // namespace stretchtest
