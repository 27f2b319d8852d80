// Where a looped clip's notes reach its instrument, to the frame, through
// the whole engine (conductor, arranger, song clip, DSP clip, mixer, event
// sequencer): in a bounce, which holds exactly one pass and starts no note
// of the next; over many passes of playback and a stop at a bar line; and
// after three hours of playing. The tempos, rates and block sizes put block
// ends on beats, where the song position is a rounding error off. The clip
// and the bounce land a beat on one frame by one rule.

#include "ClipTestRig.h"
#include "VEXAPlaybackTest/BounceRig.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdint>
#include <map>
#include <ostream>
#include <thread>
#include <vector>

namespace cliptimingtest {

using namespace bouncetest;

/// A bar of 4/4, the song's signature.
constexpr int kBarEighths = 32;

/// A note of the clip, in eighths of a beat (exact in every tempo below).
struct Note
{
    int start;
    int end;
    uint8_t number;
};

/// A note on or off as the instrument receives it.
struct Heard
{
    int64_t frame;
    bool on;
    int note;

    bool operator==(const Heard& other) const
    {
        return frame == other.frame && on == other.on && note == other.note;
    }
};

void PrintTo(const Heard& h, std::ostream* out)
{
    *out << (h.on ? "on " : "off ") << h.note << " @" << h.frame;
}

/// The bounce rig's note synth, noting each note on and off with the frame
/// it reaches the synth on, counted from the synth's first rendered frame.
class NoteLogDSP : public NoteSynthDSP
{
public:
    NoteLogDSP() { heard.reserve(1024); }
    bool midi(const unsigned char* m) override
    {
        const int kind = m[0] & 0xF0;
        if (kind == 0x90 || kind == 0x80)
            heard.push_back({m_rendered, kind == 0x90 && m[2] > 0, m[1]});
        return NoteSynthDSP::midi(m);
    }
    void process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames, unsigned* flags,
                 int offset) override
    {
        NoteSynthDSP::process(numInputs, inputs, numOutputs, outputs, frames, flags, offset);
        m_rendered += frames;
    }

    /// Frames rendered so far.
    int64_t renderedFrames() const { return m_rendered; }

    std::vector<Heard> heard;

private:
    int64_t m_rendered = 0;
};

/// Frames of `eighths` eighths of a beat from the clip's start at `tempo`
/// and `rate`, as the instrument must hear them: the frame the beat falls
/// in, in exact integer arithmetic.
struct Grid
{
    int rate;
    int tempo;
    int64_t frame(int64_t eighths) const { return eighths * rate * 60 / (8 * int64_t(tempo)); }
};

/// The notes the instrument must hear while the clip plays from frame 0
/// until `stopFrame`: its content repeated over the looped length and the
/// loop repeated, each note off one frame before the note's end, or where
/// the content or the loop ends, or at the stop, whichever comes first.
std::vector<Heard> expectedNotes(const Grid& grid, int loopEighths, int contentEighths, const std::vector<Note>& notes,
                                 int64_t stopFrame)
{
    std::vector<Heard> out;
    for (int64_t pass = 0; grid.frame(pass * loopEighths) < stopFrame; ++pass) {
        const int64_t loopStart = pass * loopEighths;
        for (int64_t base = loopStart; base < loopStart + loopEighths; base += contentEighths) {
            for (const Note& n : notes) {
                if (n.start >= contentEighths || base + n.start >= loopStart + loopEighths
                    || grid.frame(base + n.start) >= stopFrame)
                    continue;
                const int64_t cut = std::min(base + contentEighths, loopStart + loopEighths);
                int64_t off = base + n.end <= cut ? grid.frame(base + n.end) - 1 : grid.frame(cut);
                off = std::min(off, stopFrame);
                out.push_back({grid.frame(base + n.start), true, n.number});
                out.push_back({off, false, n.number});
            }
        }
    }
    // In time order; at one frame the offs first, as the clip ends notes
    // before it starts new ones.
    std::stable_sort(out.begin(), out.end(), [](const Heard& a, const Heard& b) {
        return a.frame != b.frame ? a.frame < b.frame : (!a.on && b.on);
    });
    return out;
}

/// Notes left sounding: on without a later off.
std::vector<int> unreleased(const std::vector<Heard>& heard)
{
    std::map<int, bool> sounding;
    for (const Heard& h : heard)
        sounding[h.note] = h.on;
    std::vector<int> out;
    for (const auto& [note, on] : sounding)
        if (on)
            out.push_back(note);
    return out;
}

/// Notes started at or after `frame`.
std::vector<Heard> startedFrom(const std::vector<Heard>& heard, int64_t frame)
{
    std::vector<Heard> out;
    for (const Heard& h : heard)
        if (h.on && h.frame >= frame)
            out.push_back(h);
    return out;
}

ClipEvent clipNote(const Note& n)
{
    return bounceNote(n.start / 8.0, n.end / 8.0, n.number);
}

/// A song of one clip of `notes` on a logging synth, at `tempo`.
qel::refptr<NoteLogDSP> makeSong(SongEngine& engine, int tempo, int loopEighths, int contentEighths,
                                 const std::vector<Note>& notes)
{
    auto* translator = qobject_cast<NormalizedFloatTranslator*>(
        engine.map->getProperty("/Client/Conductor/Tempo")->translator());
    translator->setUnnormalized(float(tempo));
    engine.map->processIdle();
    engine.selectSong(loopEighths / 8.0);
    std::vector<ClipEvent> records;
    for (const Note& n : notes)
        records.push_back(clipNote(n));
    qel::refptr<NoteLogDSP> synth(new NoteLogDSP);
    SongEngine::Instrument& instrument = engine.addInstrumentDSP("Ch1", "Keys", records, synth.get());
    instrument.clip->setLength(contentEighths / 8.0);
    return synth;
}

// -- A bounce -----------------------------------------------------------------------

struct BounceCase
{
    const char* name;
    int tempo;
    int loopEighths;
    std::vector<Note> notes;
};

void PrintTo(const BounceCase& c, std::ostream* out)
{
    *out << c.name;
}

class LoopedClipBounce : public ::testing::TestWithParam<BounceCase>
{
};

// The loop's first note on beat 0, and its last note held to the loop end.
const BounceCase kBounceCases[] = {
    {"120 BPM: 22050 frames a beat, the loop ends 136 frames into a block", 120, 32,
     {{0, 8, 65}, {12, 16, 67}, {24, 32, 72}}},
    {"100 BPM: 26460 frames a beat, the loop ends 368 frames into a block", 100, 32,
     {{0, 8, 65}, {12, 16, 67}, {24, 32, 72}}},
    {"133 BPM: the loop ends 0.95 into a frame, which the next pass starts on", 133, 32,
     {{0, 8, 65}, {12, 16, 67}, {24, 32, 72}}},
    {"97 BPM: the loop ends 0.40 into a frame", 97, 16, {{0, 4, 60}, {6, 16, 64}}},
};

TEST_P(LoopedClipBounce, HoldsOnePassAndStartsNoNoteOfTheNext)
{
    const BounceCase& c = GetParam();
    varnel::test::TempDir dir;
    SongEngine engine;
    engine.cardInIdle = false;
    const qel::refptr<NoteLogDSP> synth = makeSong(engine, c.tempo, c.loopEighths, c.loopEighths, c.notes);
    qel::refptr<BounceDevice> device = engine.makeDevice();
    engine.gate = &device->engineGate();
    ASSERT_TRUE(device->setFileFormat("wav"));
    ASSERT_TRUE(device->setOutputFile(dir.filePath("loop.wav")));
    qobject_cast<TwoStateTranslator*>(engine.arrangerStandIn->preview->translator())->setState(true);
    engine.conductor->requestPrepare();
    ASSERT_TRUE(device->start());
    for (int i = 0; i < 10000 && device->isRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    device->stop();
    engine.idle();

    const Grid grid{kRate, c.tempo};
    const int64_t loopEnd = grid.frame(c.loopEighths);
    EXPECT_EQ(int64_t(device->loopFrames()), loopEnd) << "the bounce keeps every frame of the pass";
    EXPECT_EQ(startedFrom(synth->heard, loopEnd), std::vector<Heard>()) << "no note of a next pass";
    EXPECT_EQ(unreleased(synth->heard), std::vector<int>()) << "every note released";
    EXPECT_EQ(synth->heard, expectedNotes(grid, c.loopEighths, c.loopEighths, c.notes, loopEnd))
        << "each note on and off on its frame";
}

INSTANTIATE_TEST_SUITE_P(Tempos, LoopedClipBounce, ::testing::ValuesIn(kBounceCases));

// -- Playback and a stop ------------------------------------------------------------------

struct PlayCase
{
    const char* name;
    int rate;
    int block;
    int tempo;
    int loopEighths;
    int contentEighths;
    std::vector<Note> notes;
    /// Blocks rendered before the stop (at the clip's next bar line or loop
    /// end) is asked for.
    int blocksBeforeStop;
};

void PrintTo(const PlayCase& c, std::ostream* out)
{
    *out << c.name;
}

class LoopedClipPlayback : public ::testing::TestWithParam<PlayCase>
{
};

const PlayCase kPlayCases[] = {
    {"48 kHz in blocks of 1000, a block ending on every half beat; a one-beat loop",
     48000, 1000, 120, 8, 8, {{0, 4, 65}, {4, 8, 72}}, 6 * 24},
    {"48 kHz in blocks of 512, a block ending on a beat every eight beats; an eight-beat loop",
     48000, 512, 120, 64, 64, {{0, 8, 65}, {28, 32, 67}, {56, 64, 72}}, 3 * 375},
    {"44.1 kHz in blocks of 1050, a block ending on every beat; one beat of content repeating in a four-beat loop",
     44100, 1050, 120, 32, 8, {{0, 2, 65}, {4, 8, 72}}, 2 * 4 * 21},
};

TEST_P(LoopedClipPlayback, PlaysEveryNoteOnItsFrameAndTheStopReleasesThem)
{
    const PlayCase& c = GetParam();
    SongEngine engine;
    engine.cardInIdle = false;
    const qel::refptr<NoteLogDSP> synth = makeSong(engine, c.tempo, c.loopEighths, c.contentEighths, c.notes);
    engine.arranger->setClipPreview(engine.song.get(), true);
    engine.conductor->requestPrepare();
    qel::refptr<mixertest::FixedRateDevice> card(new mixertest::FixedRateDevice("Audio::Test", c.rate, c.block));
    std::vector<float> buffers[2] = {std::vector<float>(size_t(c.block)), std::vector<float>(size_t(c.block))};
    float* outputs[2] = {buffers[0].data(), buffers[1].data()};
    const auto renderBlocks = [&](int count) {
        for (int b = 0; b < count; ++b) {
            engine.client.process(card.get(), 0, nullptr, 2, outputs, c.block);
            engine.idle();
        }
    };

    const Grid grid{c.rate, c.tempo};
    renderBlocks(c.blocksBeforeStop);
    engine.arranger->postStopAll(false);
    // The clip stops on its next bar line or loop end from the start of the
    // block that takes the stop: at most a bar later. A quarter of a second
    // more shows that nothing follows.
    renderBlocks(int((grid.frame(kBarEighths) + c.rate / 4) / c.block) + 1);

    const int64_t stopAsked = int64_t(c.blocksBeforeStop) * c.block;
    const int64_t stopEvery = std::min(c.loopEighths, kBarEighths);
    int64_t stops = 0;
    while (grid.frame(stops * stopEvery) < stopAsked)
        ++stops;
    const int64_t stopFrame = grid.frame(stops * stopEvery);
    EXPECT_EQ(engine.song->getPlayState(), ClipPlayState::Stop);
    EXPECT_EQ(startedFrom(synth->heard, stopFrame), std::vector<Heard>()) << "no note after the stop";
    EXPECT_EQ(unreleased(synth->heard), std::vector<int>()) << "every note released";
    EXPECT_EQ(synth->heard, expectedNotes(grid, c.loopEighths, c.contentEighths, c.notes, stopFrame))
        << "each note on and off on its frame";
}

INSTANTIATE_TEST_SUITE_P(Blocks, LoopedClipPlayback, ::testing::ValuesIn(kPlayCases));

// -- Hours of playing ---------------------------------------------------------------------

// A song played for over three hours in 256-frame blocks at 115 BPM and
// 48 kHz: the note on the first beat of its 238th pass, beat 21896 at frame
// 548 352 000 (a whole frame), still reaches the instrument on that frame,
// and the song position there is that beat. A position summed block by
// block is 0.028 frames ahead by then, more than the lead that lands a beat
// on its frame: the note would come a frame early. Between the first pass
// and the last seconds only the conductor runs its blocks, as for blocks in
// which the clip plays nothing.
TEST(LongPlayback, ANoteAfterThreeHoursLandsOnItsExactFrame)
{
    constexpr int kRate48k = 48000;
    constexpr int kBlock = 256;
    constexpr int kTempo = 115;
    // 23 bars: 92 beats, 2 304 000 frames.
    constexpr int kLoopEighths = 92 * 8;
    constexpr int64_t kPass = 238;
    const Grid grid{kRate48k, kTempo};
    const int64_t target = grid.frame(kPass * kLoopEighths);
    ASSERT_EQ(target, 548352000);

    SongEngine engine;
    engine.cardInIdle = false;
    const qel::refptr<NoteLogDSP> synth = makeSong(engine, kTempo, kLoopEighths, kLoopEighths, {{0, 8, 65}});
    engine.arranger->setClipPreview(engine.song.get(), true);
    engine.conductor->requestPrepare();
    qel::refptr<mixertest::FixedRateDevice> card(new mixertest::FixedRateDevice("Audio::Test", kRate48k, kBlock));
    std::vector<float> buffers[2] = {std::vector<float>(size_t(kBlock)), std::vector<float>(size_t(kBlock))};
    float* outputs[2] = {buffers[0].data(), buffers[1].data()};
    int64_t blocks = 0;
    const auto renderBlocks = [&](int64_t count) {
        for (int64_t b = 0; b < count; ++b, ++blocks) {
            engine.client.process(card.get(), 0, nullptr, 2, outputs, kBlock);
            engine.idle();
        }
    };

    // The first beat, heard on frame 0.
    renderBlocks(400);
    ASSERT_FALSE(synth->heard.empty());
    EXPECT_EQ(synth->heard.front(), (Heard{0, true, 65}));
    const size_t heardBefore = synth->heard.size();

    // To a second before the pass: the conductor's blocks alone.
    const int64_t skipTo = (target - kRate48k) / kBlock;
    VEXAConductor* conductor = engine.conductor.get();
    for (; blocks < skipTo; ++blocks) {
        conductor->runAudioQueue();
        conductor->beginBlock(card.get(), 0, 2, unsigned(kBlock));
        conductor->endBlock(kBlock);
    }
    const int64_t skipped = skipTo * kBlock - synth->renderedFrames();
    renderBlocks(2 * kRate48k / kBlock);

    std::vector<Heard> heard;
    for (size_t i = heardBefore; i < synth->heard.size(); ++i)
        heard.push_back({synth->heard[i].frame + skipped, synth->heard[i].on, synth->heard[i].note});
    const int64_t noteOff = grid.frame(kPass * kLoopEighths + 8) - 1;
    EXPECT_EQ(heard, (std::vector<Heard>{{target, true, 65}, {noteOff, false, 65}}));
    // The position where the blocks end, against the beat exactly there.
    const int64_t end = blocks * kBlock;
    const double beats = double(end) * kTempo / (60.0 * kRate48k);
    EXPECT_NEAR((conductor->getStreamInfo()->position() - beats) * kRate48k * 60.0 / kTempo, 0.0, 1e-5)
        << "frames off";
}

// -- One rule ------------------------------------------------------------------------------

/// A clip that tells where it lands beats.
class LandingClip : public cliptest::ProbeClip
{
public:
    using ProbeClip::ProbeClip;
    using VEXAClip::frameOf;
};

// Every place that turns clip beats into frames follows one rule: where a
// clip lands a note, a loop's end or a stop (frameOf) is where a bounce
// ends the loop for as many beats (landingFrame). Tried on frames, a hair
// either side of them, and a lead before them, where two ways of rounding
// the same sum part.
TEST(ClipFrames, TheClipAndTheBounceLandEveryBeatOnOneFrame)
{
    const struct
    {
        int rate;
        int tempo;
    } settings[] = {{44100, 120}, {48000, 115}, {44100, 133}, {44100, 97}};
    constexpr double kLeadFrames = 1.0 / 64.0;
    for (const auto& setting : settings) {
        SCOPED_TRACE(std::to_string(setting.tempo) + " BPM at " + std::to_string(setting.rate) + " Hz");
        playbacktest::ConductorRig rig(setting.rate);
        rig.setTempo(float(setting.tempo));
        rig.block(256);
        LandingClip clip(rig.conductor.get());
        const double bps = rig.stream().beatsPerSample();
        ASSERT_DOUBLE_EQ(bps, setting.tempo / (60.0 * setting.rate));
        int disagreements = 0;
        for (int frame = 1; frame <= 20000; ++frame) {
            const double onFrame = frame * bps;
            const double leadBefore = (frame - kLeadFrames) * bps;
            const double up = std::numeric_limits<double>::infinity();
            for (const double beats : {onFrame, std::nextafter(onFrame, 0.0), std::nextafter(onFrame, up), leadBefore,
                                       std::nextafter(leadBefore, 0.0), std::nextafter(leadBefore, up)}) {
                if (double(clip.frameOf(beats)) != VEXAClip::landingFrame(beats, bps) && ++disagreements <= 3)
                    ADD_FAILURE() << "beats " << beats << " (frame " << frame << "): the clip lands it on "
                                  << clip.frameOf(beats) << ", the bounce on "
                                  << VEXAClip::landingFrame(beats, bps);
            }
        }
        EXPECT_EQ(disagreements, 0);
    }
}

} // namespace cliptimingtest
