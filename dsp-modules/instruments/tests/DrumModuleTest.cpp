// The drum module on rendered sound: which key plays which pad, polyphony,
// mute and solo, hold and release times measured on a steady sample, the
// lights, a kit built from a generated loop, the effects' half second on
// silence, the layer data (views, paths, texts), the kit reset, the slot
// request's bounds, per-instance effect rows, and the samples' hand-over to
// the audio thread.

#include "InstrumentSignals.h"
#include "TestSupport/PointHold.h"

#include "K7InstrumentsTest/InstrumentRig.h"
#include "K7InstrumentsTest/TestSamples.h"

#include "common/K7InstrumentPausePoint.h"
#include "drums/DrumModule.h"
#include "drums/DrumModuleRows.h"
#include "randomizer/PatchRandomizers.h"

#include "K7Base/k7Random.h"
#include "K7ContentManager/ContentManager.h"
#include "K7Engine/K7PatchState.h"
#include "K7Engine/K7Xml.h"
#include "K7Midi/K7MidiEvents.h"
#include "K7Samples/BeatAnalysis.h"
#include "K7Samples/Sample.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace drumtest {

using k7instrumenttest::InstrumentRig;
using k7instrumenttest::RigContent;
using k7instrumenttest::Stereo;
using k7instrumenttest::TestWav;
namespace rows = drumrows;

// Frames per second of both the rigs and the generated files, so a file frame plays as one output
// frame at its own pitch. Tests write times as divisions of it: kRate / 10 is 4800 frames, a tenth
// of a second, and kRate / 500 is 96 frames, 2 ms.
constexpr int kRate = 48000;

// A looped mono sample holding 0.5: through the open filter it comes out as
// a steady level, so the output is the envelope itself.
const std::string& steadySample()
{
    // A function-local static runs the lambda once, on the first call, so the file is written one
    // time per process and later tests share the path.
    static const std::string path = [] {
        TestWav wav;
        wav.rate = kRate;
        wav.bits = 24;
        wav.samples.assign(std::size_t(kRate), 0.5f);
        // Both loop points are frame numbers inside the file: the last of 48000 frames is 47999.
        // With the whole file looped and one constant value in it, the seam makes no step and the
        // note does not run out by itself.
        wav.loopFirst = 0;
        wav.loopLast = kRate - 1;
        const std::string p = k7instrumenttest::testSampleFolder() + "/drum-steady.wav";
        k7instrumenttest::writeTestWav(p, wav);
        return p;
    }();
    return path;
}

// A one-shot 1 kHz sine of a tenth of a second.
const std::string& shortSine()
{
    // Written once on the first call, like the steady sample. It holds 4800 frames, so a note at
    // its own pitch runs out after 0.1 s, which the tests of the effects' tail and of pitch rely
    // on.
    static const std::string path = [] {
        const TestWav wav = k7instrumenttest::sineWav(kRate, 1, 16, 1000.0, 0.5f, kRate / 10);
        const std::string p = k7instrumenttest::testSampleFolder() + "/drum-short-sine.wav";
        k7instrumenttest::writeTestWav(p, wav);
        return p;
    }();
    return path;
}

// Decaying noise bursts at the given beats (120 bpm) in `seconds` of audio.
std::string burstLoop(const char* name, double seconds, std::vector<double> beats)
{
    TestWav wav;
    wav.rate = kRate;
    wav.samples.assign(std::size_t(seconds * kRate), 0.0f);
    // A constant seed gives the same noise on each call, so the beat analysis sees the same file
    // in every run.
    uint32_t noise = 1;
    for (double beat : beats) {
        // A beat lasts 0.5 s at 120 bpm: beat 0.8 starts at 0.4 s, frame 19200.
        const int at = int(beat * 0.5 * kRate);
        // A burst lasts at most 4800 frames and stops at the end of the file, so a beat close to
        // the end cannot write past the samples.
        for (int i = 0; i < kRate / 10 && at + i < int(wav.samples.size()); ++i) {
            // The generator relies on unsigned arithmetic wrapping at 32 bits. Read as a signed
            // number and divided by 2^31, its state becomes a value from -1 to 1.
            noise = noise * 1664525u + 1013904223u;
            const float n = float(int32_t(noise)) / 2147483648.0f;
            // The decay's time constant is 480 frames, 10 ms, so at the burst's cut after 4800
            // frames the level is down to e^-10 and leaves no audible edge. The sample is
            // assigned, not added: where two bursts overlap, the later one replaces the earlier.
            wav.samples[std::size_t(at + i)] = 0.8f * n * std::exp(-float(i) / (0.01f * kRate));
        }
    }
    const std::string p = k7instrumenttest::testSampleFolder() + "/" + name;
    k7instrumenttest::writeTestWav(p, wav);
    return p;
}

// A drum module in a rig of its own, with short helpers for its parameters and data. Tests build a
// new one for each case, so that mutes, sends and voices of one case cannot reach the next.
struct Drums
{
    Drums() : rig("DrumModule", float(kRate), 512, RigContent::None) {}
    // The cast is unchecked and holds because the constructor asks the rig for "DrumModule" by
    // name.
    DrumModule& module() { return static_cast<DrumModule&>(rig.module()); }
    void set(int index, float x) { rig.module().setParameter(index, x); }
    // Gives a layer its sample by writing the path to the layer's Wave row. The result tells
    // whether the file could be loaded; a path that fails returns false and is still kept by the
    // layer.
    bool wave(int pad, int layer, const std::string& path)
    {
        return rig.setText(rows::layerDataRow(pad, layer, rows::Wave), path);
    }
    std::string text(int id)
    {
        // The length the module reports counts the terminating zero, so one is taken off. No data
        // and an empty text both come back as "".
        int n = 0;
        const char* t = static_cast<const char*>(rig.module().getData(id, n));
        return t && n > 0 ? std::string(t, std::size_t(n) - 1) : std::string();
    }
    int word(int id)
    {
        // Copies the first four bytes instead of casting, which needs no alignment. An answer that
        // is absent or too short reads as 0, which is also pad A's number; "no pad" is the -1 the
        // module itself stores.
        int n = 0;
        const void* data = rig.module().getData(id, n);
        int32_t v = 0;
        if (data && n >= 4)
            std::memcpy(&v, data, 4);
        return v;
    }
    /// A pad's Hold (seconds on its 32-second curve) and Release (0 ... 1).
    void envelope(int pad, float hold, float release)
    {
        set(rows::padRow(pad, rows::Hold), hold);
        set(rows::padRow(pad, rows::Release), release);
    }
    InstrumentRig rig;
};

float peakOf(const Stereo& s)
{
    // Looks at both channels, so a pad panned to one side still counts. A render of no frames
    // gives 0.
    float p = 0.0f;
    for (int i = 0; i < s.frames(); ++i)
        p = std::max({p, std::fabs(s.left[std::size_t(i)]), std::fabs(s.right[std::size_t(i)])});
    return p;
}

// Counts the voices that still sound as notes. A choked voice leaves this count while it fades but
// stays in voicesInUse until the fade ends, so the two can differ for a short time.
int soundingVoices(InstrumentRig& rig)
{
    return rig.soundingVoices();
}

// ---------------------------------------------------------------------------

TEST(DrumModule, NotesFrom48To63PlayPadsAToPAndOtherNotesLeaveTheLastPadAlone)
{
    Drums d;
    EXPECT_EQ(d.module().baseKey(), 48);
    for (int pad = 0; pad < 16; ++pad) {
        EXPECT_TRUE(d.rig.noteOn(48 + pad, 100));
        // The first read returns the pad and resets the value to -1, which the second read sees.
        EXPECT_EQ(d.word(DrumModule::LastPadHit), pad);
        EXPECT_EQ(d.word(DrumModule::LastPadHit), -1) << "read once";
    }
    // Leaves pad 2 unread, so that a refused note which did record a pad would show in the read
    // after the loop.
    d.rig.noteOn(50, 100);
    // 47 and 64 lie just outside the sixteen keys, 0 and 127 are the ends of the MIDI range. Both
    // ways in are tried: the rig's noteOn and a raw event with status 0x10.
    for (int note : {0, 47, 64, 127}) {
        EXPECT_FALSE(d.rig.noteOn(note, 100)) << note;
        const uint8_t plain[32] = {0x10, uint8_t(note), 100};
        EXPECT_FALSE(d.rig.event(plain)) << note;
    }
    EXPECT_EQ(d.word(DrumModule::LastPadHit), 2);

    // A note with values whose reverse value is negative is not played
    // (though its pad was hit).
    K7ParamNoteEvent skip;
    // Key 49 is pad 1. The negative lateness alone makes receiveMidi refuse it, and the pad is
    // recorded before that decision.
    skip.note.key = 49;
    skip.note.velocity = 100;
    skip.lateness = -1.0f;
    EXPECT_FALSE(d.rig.module().receiveMidi(reinterpret_cast<const uint8_t*>(&skip)));
    EXPECT_EQ(d.word(DrumModule::LastPadHit), 1);
    // Sixteen notes from the first loop and the extra note 50. Nothing has been rendered yet, so
    // even these voices without samples are still in use, and the refused notes added none.
    EXPECT_EQ(d.rig.voicesInUse(), 17);
    // Other statuses are not taken.
    for (uint8_t status : {0x00, 0x20, 0x40, 0x50, 0x70, 0xA0, 0xC0, 0xE0}) {
        // Note 50 is a valid pad key, so a refusal here can come only from the status byte.
        const uint8_t e[32] = {status, 50, 100};
        EXPECT_FALSE(d.rig.event(e)) << int(status);
    }
}

// The first part hits one pad more often than its polyphony allows and counts what still sounds.
// The second sets mutes and solos on new modules and looks at the sound of a single hit.
TEST(DrumModule, PolyStealsOlderHitsAndMuteAndSoloDecideWhatPlays)
{
    {
        Drums d;
        ASSERT_TRUE(d.wave(0, 0, steadySample()));
        for (int poly : {1, 3}) {
            // The row spreads 1 to 8 voices over 0 to 1: one voice is 0, three are 2/7.
            d.set(rows::padRow(0, rows::Poly), float(poly - 1) / 7.0f);
            // Controller 120 is MIDI's All Sound Off. With the half second after it, the voices of
            // the previous polyphony are gone before the new count starts.
            d.rig.controller(120, 0);
            d.rig.render(kRate / 2);
            for (int hit = 0; hit < 5; ++hit) {
                d.rig.noteOn(48, 100);
                d.rig.render(256);
            }
            EXPECT_EQ(soundingVoices(d.rig), poly);
        }
    }
    // Mutes and solos by pad number, the pad that is hit, and whether it should be heard. The rows
    // show that a solo elsewhere silences a pad, that several pads can be soloed together, and
    // that a mute wins over a solo on the same pad.
    struct Case
    {
        const char* what;
        std::vector<int> muted;
        std::vector<int> soloed;
        int pad;
        bool plays;
    };
    const Case cases[] = {
        {"nothing set", {}, {}, 3, true},
        {"muted", {3}, {}, 3, false},
        {"another pad soloed", {}, {5}, 3, false},
        {"soloed", {}, {3, 5}, 3, true},
        {"muted and soloed", {3}, {3}, 3, false},
        {"another muted", {4}, {}, 3, true},
    };
    for (const Case& c : cases) {
        Drums d;
        ASSERT_TRUE(d.wave(c.pad, 0, steadySample()));
        for (int p : c.muted)
            d.set(rows::padRow(p, rows::Mute), 1.0f);
        for (int p : c.soloed)
            d.set(rows::padRow(p, rows::Solo), 1.0f);
        // A silenced pad still accepts its note and still counts as the last pad hit; mute and
        // solo change only the sound.
        EXPECT_TRUE(d.rig.noteOn(48 + c.pad, 100)) << c.what << ": the event is taken";
        EXPECT_EQ(d.word(DrumModule::LastPadHit), c.pad) << c.what;
        EXPECT_EQ(peakOf(d.rig.render(1024)) > 0.01f, c.plays) << c.what;
    }
}

// Hits A, then C, then B. B shares A's group and ends it, while C, in no group, plays on, so two
// voices sound both before and after B's hit.
TEST(DrumModule, PadsOfOneGroupChokeEachOther)
{
    Drums d;
    for (int pad : {0, 1, 2})
        ASSERT_TRUE(d.wave(pad, 0, steadySample()));
    // Pads A and B in group A; pad C in none.
    d.set(rows::padRow(0, rows::Group), 0.25f);
    d.set(rows::padRow(1, rows::Group), 0.25f);
    d.rig.noteOn(48, 100);
    d.rig.render(256);
    d.rig.noteOn(50, 100);
    d.rig.render(256);
    EXPECT_EQ(soundingVoices(d.rig), 2);
    d.rig.noteOn(49, 100);
    d.rig.render(256);
    EXPECT_EQ(soundingVoices(d.rig), 2) << "pad A is choked";
    // A quarter of a second gives the choked voice time to finish its fade. Until then it would
    // still count in voicesInUse.
    d.rig.render(kRate / 4);
    EXPECT_EQ(d.rig.voicesInUse(), 2) << "and has faded out";
}

TEST(DrumModule, SendsTakeThePadBeforeItsLevelAndOutputsTakeItOffTheMainPair)
{
    // A pad's send, the patch's own sends amount, the output it goes to (0 is the main pair), and
    // whether sound is expected in the main pair and in the send bus.
    struct Case
    {
        const char* what;
        float send;
        float patchSends;
        int output;
        bool main;
        bool sent;
    };
    const Case cases[] = {
        {"send 1 at full", 1.0f, 1.0f, 0, false, true},
        {"no send", 0.0f, 1.0f, 0, false, false},
        {"sends off in the patch", 1.0f, 0.0f, 0, false, false},
        {"output 3", 0.0f, 1.0f, 3, false, false},
    };
    for (const Case& c : cases) {
        Drums d;
        ASSERT_TRUE(d.wave(0, 0, steadySample()));
        // The pad's own level at -Inf: only the send carries it.
        d.set(rows::padRow(0, rows::Level), 0.0f);
        if (c.output > 0) {
            // Brings the level back from -Inf, so that the silent main pair is due to the routing
            // and not to the level.
            d.set(rows::padRow(0, rows::Level), 0.5f);
            // Outputs are spread over the row in eighths: output 3 is 0.375.
            d.set(rows::padRow(0, rows::Output), float(c.output) / 8.0f);
        }
        d.set(rows::padRow(0, rows::Send1), c.send);
        K7PatchState& state = *d.rig.patch().patchState();
        state.partSends = c.patchSends;
        // An idle pad takes its level and sends at once.
        d.rig.render(512);
        float** bus = d.rig.streams().bus(0, 2);
        ASSERT_TRUE(bus && bus[0] && bus[1]);
        // Clears both channels of the bus, so that what is found there afterwards was added by the
        // render of this note.
        std::fill(bus[0], bus[0] + 512, 0.0f);
        std::fill(bus[1], bus[1] + 512, 0.0f);
        d.rig.noteOn(48, 100);
        const Stereo main = d.rig.render(512, 512);
        float sent = 0.0f;
        // Reads the second half of the block, past the note's start.
        for (int i = 256; i < 512; ++i)
            sent = std::max(sent, std::fabs(bus[0][i]));
        EXPECT_EQ(peakOf(main) > 0.01f, c.main) << c.what;
        EXPECT_EQ(sent > 0.01f, c.sent) << c.what;
        // The flag follows the routing, not the level. A pad at -Inf still renders into the main
        // pair and leaves the flag off, though nothing is heard there; a pad sent to another
        // output leaves the main pair with no sound to report.
        EXPECT_EQ((d.rig.lastFlags() & qelPlugin::OutputSilent) != 0, c.output > 0) << c.what;
    }
}

// The time at which the level (the peak of each 32 frames) first falls to
// `fraction` of `reference`, from frame `from` on; -1 when it never does.
double timeToFall(const Stereo& s, int from, float reference, float fraction)
{
    // Tests single frames of the left channel, which suits the steady sample because its level
    // keeps one sign. On a sine the first zero crossing would already count as a fall. The time
    // returned is counted from the start of the render, not from `from`.
    for (int i = from; i < s.frames(); ++i) {
        if (std::fabs(s.left[std::size_t(i)]) <= reference * fraction)
            return double(i) / kRate;
    }
    return -1.0;
}

// Each case renders half a second from the note-on. The end of the hold is read from the first
// small drop of the level, the release from the time between two points on its exponential fall.
TEST(DrumModule, HoldAndReleaseTimesMeasuredFromTheSound)
{
    // The row values to set, with the hold and the release's time constant expected from them, in
    // seconds. A holdSeconds of 0 picks the separate check for a note without a hold.
    struct Case
    {
        const char* what;
        float hold;
        float release;
        bool lengthOn;
        float length;
        double holdSeconds;
        double timeConstant;
    };
    // The release falls at 1000 e^(-10.3735 x) per second. At 0.3 that is about 44.5 per second, a
    // time constant of 22.5 ms; at 0 it is 1000 per second, 1 ms.
    const double tc03 = 1.0 / (1000.0 * std::exp(-10.3735 * 0.3));
    // With Length off, its value of 0.5 must change nothing. With Length on, the hold becomes 0.32
    // x 0.25 = 0.08 s and the release value 0.3 x 0.5 = 0.15, a time constant of about 4.7 ms.
    const Case cases[] = {
        // Hold 0.5 on the 32-second curve is 0.32 s.
        {"hold and release", 0.5f, 0.3f, false, 1.0f, 0.32, tc03},
        {"hold 0, release 0: 1 ms", 0.0f, 0.0f, false, 1.0f, 0.0, 0.001},
        {"length off is whole", 0.5f, 0.3f, false, 0.5f, 0.32, tc03},
        // Length 0.5 scales the hold by its square and the release.
        {"length on", 0.5f, 0.3f, true, 0.5f, 0.08, 1.0 / (1000.0 * std::exp(-10.3735 * 0.15))},
    };
    for (const Case& c : cases) {
        Drums d;
        ASSERT_TRUE(d.wave(0, 0, steadySample()));
        d.envelope(0, c.hold, c.release);
        d.set(rows::padRow(0, rows::Length), c.length);
        d.set(rows::LengthOn, c.lengthOn ? 1.0f : 0.0f);
        d.rig.noteOn(48, 100);
        const Stereo s = d.rig.render(kRate / 2, 64);
        // The level a hold sustains, after the filter has settled.
        const int settled = 240;
        // Later levels are compared with this one, taken 5 ms in, so the test does not depend on
        // the pad's gain or on the velocity.
        const float held = std::fabs(s.left[settled]);
        if (c.holdSeconds > 0.0) {
            ASSERT_GT(held, 0.05f) << c.what;
            // A fall of 1% takes a hundredth of the time constant, about 0.2 ms at 22.5 ms, well
            // inside the 2 ms allowed for the end of the hold.
            const double fell = timeToFall(s, settled, held, 0.99f);
            EXPECT_NEAR(fell, c.holdSeconds, 0.002) << c.what << ": the hold ends";
            // From e^-1 to e^-3 an exponential takes two time constants. Taking the difference
            // removes the length of the hold, so an error there cannot pass into this figure: 45
            // ms / 2 = 22.5 ms.
            const double t1 = timeToFall(s, settled, held, float(std::exp(-1.0)));
            const double t3 = timeToFall(s, settled, held, float(std::exp(-3.0)));
            EXPECT_NEAR((t3 - t1) / 2.0, c.timeConstant, c.timeConstant * 0.05) << c.what;
        } else {
            // Only the start transient: gone within a few milliseconds.
            float first = 0.0f;
            for (int i = 0; i < 64; ++i)
                first = std::max(first, std::fabs(s.left[std::size_t(i)]));
            EXPECT_GT(first, 0.01f) << c.what << ": the start transient";
            // From 2 ms on the level falls by e every millisecond.
            const float at2 = std::fabs(s.left[std::size_t(kRate / 500)]);
            // Frames 96 and 240 are 3 ms apart, so the logarithm of their ratio divided by 3 is
            // the decay per millisecond: 1 for a time constant of 1 ms. The second level must be
            // above 0 before it is used as a divisor.
            const float at5 = std::fabs(s.left[std::size_t(kRate / 200)]);
            ASSERT_GT(at5, 0.0f) << c.what;
            EXPECT_NEAR(std::log(at2 / at5) / 3.0, 1.0, 0.1) << c.what << ": decays per ms";
            EXPECT_EQ(d.rig.voicesInUse(), 0) << c.what;
        }
    }
}

// The same note is ended twice, first by a plain note-off, whose fall is measured, then by a fast
// one, after which the voice must be free.
TEST(DrumModule, ANoteOffEndsTheHoldAndAFastNoteOffFades)
{
    Drums d;
    ASSERT_TRUE(d.wave(0, 0, steadySample()));
    // The hold has to outlast the 0.1 s played before the note-off, so that the fall measured next
    // was started by the note-off and not by the hold running out.
    d.envelope(0, 0.8f, 0.3f);
    d.rig.noteOn(48, 100);
    d.rig.render(kRate / 10);
    d.rig.noteOff(48);
    const Stereo released = d.rig.render(kRate / 10);
    const float start = std::fabs(released.left[0]);
    // The release's time constant: 22.5 ms.
    EXPECT_NEAR(std::fabs(released.left[std::size_t(0.0225 * kRate)]) / start, std::exp(-1.0), 0.05);
    // Lets the released voice die away, so that the count at the end belongs to the second note
    // alone.
    d.rig.render(kRate);
    d.rig.noteOn(48, 100);
    d.rig.render(kRate / 10);
    // The third byte is 128, beyond the 0 to 127 of a MIDI velocity, and asks for the fast fade.
    const uint8_t fast[32] = {0x80, 48, 128};
    EXPECT_TRUE(d.rig.event(fast));
    d.rig.render(kRate / 5);
    EXPECT_EQ(d.rig.voicesInUse(), 0);
}

// A one-shot rising ramp from 0 to 1 over a tenth of a second.
const std::string& rampSample()
{
    // The level tells the position in the file: frame i holds i / 4800. That makes the direction
    // of playing visible in two samples.
    static const std::string path = [] {
        TestWav wav;
        wav.rate = kRate;
        wav.bits = 24;
        for (int i = 0; i < kRate / 10; ++i)
            wav.samples.push_back(float(i) / float(kRate / 10));
        const std::string p = k7instrumenttest::testSampleFolder() + "/drum-ramp.wav";
        k7instrumenttest::writeTestWav(p, wav);
        return p;
    }();
    return path;
}

TEST(DrumModule, TheLayerReadsAtItsPitchThroughItsFilterForwardsOrBackwards)
{
    // Pitch +12 semitones: 5.5452 (x - 0.5)^2 = ln 2.
    const float octaveUp = 0.5f + std::sqrt(std::log(2.0f) / 5.5452f);
    // One row or one curve of pad A to change, the pitch expected, and the level as a multiple of
    // the unchanged note's. A level below 1 is an upper bound; the others must be met within a
    // tenth.
    struct Case
    {
        const char* what;
        int row; // a layer or pad row of pad A (layer A), -1 none
        float value;
        double hz;
        float level; // relative to the plain note
        int curve = -1; // a curve of pad A's layer A set to one point at 1
    };
    const Case cases[] = {
        {"at its own pitch", -1, 0.0f, 1000.0, 1.0f},
        {"layer pitch an octave up", rows::layerRow(0, 0, rows::LayerPitch), octaveUp, 2000.0, 1.0f},
        {"pad pitch an octave up", rows::padRow(0, rows::PadPitch), octaveUp, 2000.0, 1.0f},
        // The pad's cutoff at 20 Hz x e^(7.6 x 0.55): about 1.3 kHz, then the
        // layer's 12 dB a octave low-pass two octaves down.
        {"a low cutoff", rows::padRow(0, rows::PadCutoff), 0.45f, 1000.0, 0.5f},
        // The curves read 0.5 by default. The pitch curve at 1 with the
        // default depth (11.09 x 0.25 = ln 4): two octaves up.
        {"the pitch curve", -1, 0.0f, 4000.0, 1.0f, rows::PitchCurve},
        // The amplitude curve squared: 1 instead of 0.25.
        {"the amplitude curve", -1, 0.0f, 1000.0, 4.0f, rows::AmpCurve},
    };
    // Set by the first case, which changes nothing, and used by the later ones. That case has to
    // stay at the head of the table.
    float plain = 0.0f;
    for (const Case& c : cases) {
        Drums d;
        ASSERT_TRUE(d.wave(0, 0, shortSine()));
        if (c.row >= 0)
            d.set(c.row, c.value);
        if (c.curve >= 0) {
            // A curve of one point, as an 8-byte record: the count in the position's place, then
            // the value. With a single point the curve reads 1 at every position.
            const int32_t count = 1;
            const float one = 1.0f;
            uint8_t record[8];
            std::memcpy(record, &count, 4);
            std::memcpy(record + 4, &one, 4);
            ASSERT_TRUE(d.rig.module().setData(rows::layerDataRow(0, 0, c.curve), record, 8)) << c.what;
        }
        d.rig.noteOn(48, 127);
        const Stereo s = d.rig.render(kRate / 20);
        // Measures from 10 ms on, past the note's start. Two octaves up, the 4800-frame sample is
        // used up after 1200 frames, so the reading cannot begin much later.
        const int from = kRate / 100;
        EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, c.hz, from, kRate / 40), c.hz, c.hz * 0.005) << c.what;
        const float level = instrumenttest::peak(s.left, from);
        if (c.row < 0 && c.curve < 0)
            plain = level;
        else if (c.level < 1.0f)
            EXPECT_LT(level, c.level * plain) << c.what;
        else
            EXPECT_NEAR(level, c.level * plain, 0.1f * c.level * plain) << c.what;
    }

    // The ramp forwards rises and backwards falls; Start at End plays nothing.
    for (bool reverse : {false, true}) {
        Drums d;
        ASSERT_TRUE(d.wave(0, 0, rampSample()));
        // Without the filter the output follows the ramp's own values.
        d.set(rows::layerRow(0, 0, rows::FilterOn), 0.0f);
        d.set(rows::layerRow(0, 0, rows::Reverse), reverse ? 1.0f : 0.0f);
        d.rig.noteOn(48, 127);
        const Stereo s = d.rig.render(kRate / 10);
        // The frames at 10 and 80 ms: forwards the ramp stands at 0.1 and 0.8, backwards at about
        // 0.9 and 0.2. The sum is checked too, as silence would otherwise pass for forwards.
        const float early = s.left[std::size_t(kRate / 100)];
        const float late = s.left[std::size_t(kRate / 100 * 8)];
        EXPECT_GT(early + late, 0.0f);
        EXPECT_EQ(early > late, reverse) << (reverse ? "backwards" : "forwards");
    }
    Drums d;
    ASSERT_TRUE(d.wave(0, 0, rampSample()));
    // Start and End at the same place leave no frames to play, and the output must then be exactly
    // 0.
    d.set(rows::layerRow(0, 0, rows::Start), 0.6f);
    d.set(rows::layerRow(0, 0, rows::End), 0.6f);
    d.rig.noteOn(48, 127);
    EXPECT_EQ(peakOf(d.rig.render(512)), 0.0f);
}

TEST(DrumModule, LightsFadeOverQueriesAndPads12To15LightOnlyThePadOrder)
{
    Drums d;
    // Asks for sixteen 32-bit lights and returns a copy. Asking is itself a step of the fade: the
    // light drops by one before it is returned, so a hit of 9 first reads as 8.
    auto lights = [&](const char (&id)[5]) {
        int n = 0;
        const auto* v = static_cast<const int32_t*>(d.rig.module().getData(int(qvFourCC(id)), n));
        EXPECT_EQ(n, 64);
        return std::vector<int32_t>(v, v + 16);
    };
    d.rig.noteOn(48 + 13, 127); // 127 / 16 + 2 = 9
    d.rig.noteOn(48 + 1, 31);   // 31 / 16 + 2 = 3
    std::vector<int32_t> pads = lights("PADs");
    EXPECT_EQ(pads[13], 8);
    EXPECT_EQ(pads[1], 2);
    std::vector<int32_t> cells = lights("CADs");
    // Pad 1 is controller cell 9; pad 13 has none.
    EXPECT_EQ(cells[9], 2);
    EXPECT_EQ(std::count(cells.begin(), cells.end(), 0), 15);
    // Eight more queries take pad 13 from 8 to 0. Pad 1 gets there after two and stays at 0
    // instead of going below it.
    for (int q = 0; q < 8; ++q)
        pads = lights("PADs");
    EXPECT_EQ(pads[13], 0);
    EXPECT_EQ(pads[1], 0);
    d.rig.noteOn(48 + 4, 100);
    // Velocity 100 lights at 100 / 16 + 2 = 8, and this first query returns 7.
    EXPECT_EQ(lights("CADs")[4], 7);
    EXPECT_TRUE(d.rig.module().setData(int(qvFourCC("PADs")), nullptr, 0));
    EXPECT_EQ(lights("PADs")[4], 0);
    int n = 0;
    const auto* layout = static_cast<const int32_t*>(d.rig.module().getData(int(qvFourCC("CADi")), n));
    ASSERT_EQ(n, 20);
    EXPECT_EQ(std::vector<int32_t>(layout, layout + 5), (std::vector<int32_t>{4, 2, 3, 4, 3}));
}

// Makes a kit from each loop and compares the pads with the loop's own beat analysis, read through
// the content manager, so the test does not carry slice positions of its own.
TEST(DrumModule, AKitFromALoopNamesTheHitsOrPutsAShortLoopWholeOnPadA)
{
    struct Case
    {
        const char* what;
        std::string path;
        bool whole;
    };
    // The second loop has four hits but lasts 0.9 s, so its length alone keeps it whole. The third
    // is long enough but has a single hit.
    const Case cases[] = {
        {"four hits in two seconds", k7instrumenttest::fourHitLoopSample(), false},
        {"under a second", burstLoop("drum-short-loop.wav", 0.9, {0.0, 0.4, 0.8, 1.2}), true},
        {"one hit", burstLoop("drum-one-hit.wav", 2.0, {0.0}), true},
    };
    for (const Case& c : cases) {
        Drums d;
        EXPECT_TRUE(d.rig.setText(rows::MakeKitFromLoop, c.path)) << c.what;
        auto view = [&](int pad) {
            int n = 0;
            const auto* v = static_cast<const DrumKitData::ViewAnswer*>(
                d.rig.module().getData(rows::layerDataRow(pad, 0, rows::View), n));
            EXPECT_EQ(n, 56);
            return std::make_pair(v->start, v->end);
        };
        auto name = [&](int pad) { return d.text(rows::layerDataRow(pad, 0, rows::Name)); };
        EXPECT_EQ(d.text(rows::layerDataRow(0, 0, rows::Wave)), c.path) << c.what;
        if (c.whole) {
            EXPECT_EQ(view(0), std::make_pair(0.0, 1.0)) << c.what;
            EXPECT_EQ(d.text(rows::layerDataRow(1, 0, rows::Wave)), "") << c.what;
            continue;
        }
        // Pads A, B, ... take the slices of the loop's kit map in order.
        K7ContentItem* item = d.rig.contentManager().load(c.path.c_str(), K7Sharing::Shared, K7LoadMode::Normal);
        // The load hands out an item that has to be released once the slices have been compared;
        // `sample`, `analysis` and `table` are used only up to that release.
        auto* sample = dynamic_cast<Sample*>(item);
        ASSERT_NE(sample, nullptr);
        const BeatAnalysis* analysis = BeatAnalysis::of(*sample);
        int slices = 0;
        const BeatAnalysis::Slice* table = analysis->slices(&slices);
        ASSERT_GE(slices, 4) << c.what;
        const char* names[] = {"Kick", "Snare", "Hat", "Open Hat"};
        int pad = 0;
        // The map ends at its first negative entry or after KitSize pads, whichever comes first.
        for (; pad < BeatAnalysis::KitSize && analysis->kitMap[pad] >= 0; ++pad) {
            const int slice = analysis->kitMap[pad];
            // The first four pads have set names. From the fifth on, the name counts slices from
            // 1, so slice 6 of the table is "Slice 7".
            const std::string expected = pad < 4 ? names[pad] : "Slice " + std::to_string(slice + 1);
            EXPECT_EQ(name(pad), expected) << c.what;
            EXPECT_EQ(d.text(rows::layerDataRow(pad, 0, rows::Wave)), c.path) << c.what;
            const double frames = double(sample->frames);
            // A slice ends where the next entry of the table starts, so for the last slice an
            // entry after it is read as well. Both sides make the same division by the sample's
            // frames, which lets the fractions be compared exactly.
            EXPECT_EQ(view(pad), std::make_pair(table[slice].start / frames, table[slice + 1].start / frames));
        }
        EXPECT_GE(pad, 4) << c.what;
        // The first pad after the map must have stayed empty.
        if (pad < 16) {
            EXPECT_EQ(d.text(rows::layerDataRow(pad, 0, rows::Wave)), "") << c.what;
        }
        // The kick's slice is the loop's first beat.
        EXPECT_NEAR(view(0).first, 0.0, 0.01) << c.what;
        item->release();
        // Each pad plays its hit.
        d.rig.noteOn(48, 100);
        EXPECT_GT(peakOf(d.rig.render(kRate / 10)), 0.05f);
    }
}

// The pad has an effect, so it goes on rendering after its sample has ended. The silent flag of
// each 10 ms block shows when that stops, however quiet the tail is.
TEST(DrumModule, EffectsRunOnSilenceForHalfASecondAfterThePadsLastVoice)
{
    Drums d;
    ASSERT_TRUE(d.wave(0, 0, shortSine()));
    // A filter in slot 1.
    d.set(rows::slotRow(0, 0, rows::SlotType), 3.0f / 12.0f);
    d.rig.noteOn(48, 100);
    d.rig.render(kRate / 5, 480);
    ASSERT_EQ(d.rig.voicesInUse(), 0) << "the 0.1 s sample has ended";
    // The pad renders until half a second after its last voice.
    int lastAudible = -1;
    for (int b = 0; b < 100; ++b) {
        d.rig.render(480, 480);
        if (!(d.rig.lastFlags() & qelPlugin::OutputSilent))
            lastAudible = b;
    }
    // The end of the last block not flagged silent, counted from the note-on: 0.2 s were played
    // before the loop, so block 42 gives 0.63 s. Had no block been flagged as sounding, this would
    // be 0.2 and fail the lower bound.
    const double after = 0.2 + (lastAudible + 1) * 0.01;
    // The last voice ended shortly after 0.1 s.
    EXPECT_GT(after, 0.6);
    EXPECT_LT(after, 0.65);
}

TEST(DrumModule, ViewRecordsAreCheckedAndReadInEitherByteOrder)
{
    Drums d;
    ASSERT_TRUE(d.wave(0, 0, steadySample()));
    const int id = rows::layerDataRow(0, 0, rows::View);
    // Packs start and end as doubles and the version as a 32-bit word into 20 bytes without
    // padding. For the other byte order each field is turned round on its own; the order of the
    // fields stays.
    auto record = [](double start, double end, uint32_t version, bool reversed) {
        std::vector<uint8_t> r(20);
        std::memcpy(r.data(), &start, 8);
        std::memcpy(r.data() + 8, &end, 8);
        std::memcpy(r.data() + 16, &version, 4);
        if (reversed) {
            std::reverse(r.begin(), r.begin() + 8);
            std::reverse(r.begin() + 8, r.begin() + 16);
            std::reverse(r.begin() + 16, r.end());
        }
        return r;
    };
    auto view = [&] {
        int n = 0;
        const auto* v = static_cast<const DrumKitData::ViewAnswer*>(d.rig.module().getData(id, n));
        return std::make_pair(v->start, v->end);
    };
    const std::vector<uint8_t> good = record(0.25, 0.5, 1, false);
    // The contents are valid, so the length alone is the cause of the refusal. After both refusals
    // the view must still be the whole sample.
    EXPECT_FALSE(d.rig.module().setData(id, good.data(), 19)) << "short";
    EXPECT_FALSE(d.rig.module().setData(id, record(0.1, 0.2, 2, false).data(), 20)) << "version 2";
    EXPECT_EQ(view(), std::make_pair(0.0, 1.0));
    EXPECT_TRUE(d.rig.module().setData(id, good.data(), 20));
    EXPECT_EQ(view(), std::make_pair(0.25, 0.5));
    EXPECT_TRUE(d.rig.module().setData(id, record(0.125, 0.75, 1, true).data(), 20));
    EXPECT_EQ(view(), std::make_pair(0.125, 0.75));
    // Fractions beyond the sample are limited to it.
    EXPECT_TRUE(d.rig.module().setData(id, record(-2.0, 7.0, 1, false).data(), 20));
    EXPECT_EQ(view(), std::make_pair(0.0, 1.0));
    int n = 0;
    const auto* v = static_cast<const DrumKitData::ViewAnswer*>(d.rig.module().getData(id, n));
    EXPECT_EQ(v->version, 1);
    EXPECT_EQ(v->frames, kRate);
    EXPECT_NE(v->overview, nullptr);
}

// A saved part holds a layer's view as the record setData reads: the same
// text however often the kit changed or where its overview lies, and it
// comes back as it was.
TEST(DrumModule, ASavedViewIsTheRecordItIsReadFrom)
{
    k7instrumenttest::PartPatch drums("DrumModule");
    ASSERT_NE(drums.module(), nullptr);
    qvDSP& module = *drums.module();
    const std::string wave = steadySample();
    ASSERT_TRUE(module.setData(rows::layerDataRow(0, 0, rows::Wave), wave.c_str(), int(wave.size()) + 1));
    const int id = rows::layerDataRow(0, 0, rows::View);
    std::vector<uint8_t> record(20);
    const double start = 0.25;
    const double end = 0.75;
    const uint32_t version = 1;
    std::memcpy(record.data(), &start, 8);
    std::memcpy(record.data() + 8, &end, 8);
    std::memcpy(record.data() + 16, &version, 4);
    ASSERT_TRUE(module.setData(id, record.data(), 20));
    const std::string first = drums.saved();
    // Renames layer B, a change that has nothing to do with the saved view of layer A, so the
    // view's text in the second save must be the same as in the first.
    const char other[] = "Other";
    ASSERT_TRUE(module.setData(rows::layerDataRow(0, 1, rows::Name), other, int(sizeof other))); // a change of the kit
    const std::string second = drums.saved();
    const std::string hex = k7HexEncode(record.data(), 20);
    // The brackets on both sides make the match cover the element's whole text, so a longer record
    // that merely contains these 20 bytes is not accepted.
    EXPECT_NE(first.find(">" + hex + "<"), std::string::npos) << first.substr(0, 2000);
    EXPECT_NE(second.find(">" + hex + "<"), std::string::npos);

    k7instrumenttest::PartPatch reloaded("DrumModule");
    ASSERT_TRUE(reloaded.load(second));
    EXPECT_EQ(reloaded.saved(), second) << "saved = reloaded";
}

TEST(DrumModule, AWavePathThatFailsStaysPendingAndIsListedAsMissing)
{
    Drums d;
    const std::string missing = k7instrumenttest::testSampleFolder() + "/no-such-drum.wav";
    // Refused, since the file does not exist, yet the next line finds the path still on the layer.
    // That is what lets a later rename reach it.
    EXPECT_FALSE(d.wave(2, 1, missing));
    EXPECT_EQ(d.text(rows::layerDataRow(2, 1, rows::Wave)), missing);
    int n = 0;
    const char* list = static_cast<const char*>(d.rig.module().getData(int(qvFourCC("K7ms")), n));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list), missing);
    // With no sample loaded, the list is a null pointer and not an empty string.
    EXPECT_EQ(d.rig.module().getData(int(qvFourCC("K7ls")), n), nullptr);

    ASSERT_TRUE(d.wave(5, 0, steadySample()));
    const std::string info = d.text(rows::layerDataRow(5, 0, rows::WaveInfo));
    EXPECT_NE(info.find("48000 Hz"), std::string::npos) << info;
    list = static_cast<const char*>(d.rig.module().getData(int(qvFourCC("K7ls")), n));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list), steadySample());
    // The list is a row of zero-terminated strings: after the path and its zero comes the info
    // text of the same sample.
    EXPECT_EQ(std::string(list + steadySample().size() + 1), info);
    // An empty path clears the layer.
    EXPECT_TRUE(d.wave(5, 0, ""));
    EXPECT_EQ(d.text(rows::layerDataRow(5, 0, rows::Wave)), "");
    EXPECT_EQ(d.rig.module().getData(int(qvFourCC("K7ls")), n), nullptr);
    // The missing file appears and the rename points the layer at it.
    const std::string found = steadySample();
    // Old path, then new path. The layer of pad C still waits for the old one, so the rename loads
    // the new file there, and the list of missing files is empty again.
    const char* paths[2] = {missing.c_str(), found.c_str()};
    EXPECT_TRUE(d.rig.module().setData(int(qvFourCC("K7sr")), paths, int(sizeof paths)));
    EXPECT_EQ(d.text(rows::layerDataRow(2, 1, rows::Wave)), found);
    EXPECT_EQ(d.rig.module().getData(int(qvFourCC("K7ms")), n), nullptr);
}

TEST(DrumModule, ALayerWithoutASampleIsSilentAndAVoiceOfTwoEmptyLayersEndsAtOnce)
{
    Drums d;
    d.rig.noteOn(48, 100);
    // A pad without samples still takes a voice at the note-on; the first render finds nothing to
    // play and frees it.
    EXPECT_EQ(d.rig.voicesInUse(), 1);
    EXPECT_EQ(peakOf(d.rig.render(64, 64)), 0.0f);
    EXPECT_EQ(d.rig.voicesInUse(), 0) << "freed after its first render";
    ASSERT_TRUE(d.wave(0, 1, steadySample()));
    d.rig.noteOn(48, 100);
    EXPECT_GT(peakOf(d.rig.render(1024)), 0.05f) << "layer B alone";
    EXPECT_EQ(d.rig.voicesInUse(), 1);
}

TEST(DrumModule, TheEditorsValuesTheAuditionAndTheMonitoredPadsPositions)
{
    Drums d;
    ASSERT_TRUE(d.wave(2, 1, steadySample()));
    for (int id : {DrumModule::MonitoredPad, DrumModule::EditorValue19, DrumModule::EditorValue20}) {
        // A different value for each id, so that an answer read from the wrong one shows.
        const int32_t v = 2 + id;
        EXPECT_TRUE(d.rig.module().setData(id, &v, 4));
        EXPECT_EQ(d.word(id), v);
    }
    EXPECT_FALSE(d.rig.module().setData(DrumModule::MonitoredPad, "", 1)) << "short";
    int n = 0;
    const void* constant = d.rig.module().getData(DrumModule::EditorConstant, n);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(*static_cast<const float*>(constant), 10.0f);

    // Pad C is monitored; an audition of its key plays in the next block (a
    // second one while it waits is ignored).
    const int32_t padC = 2;
    d.rig.module().setData(DrumModule::MonitoredPad, &padC, 4);
    const uint8_t audition[4] = {0x90, 50, 100, 0};
    const uint8_t other[4] = {0x90, 51, 100, 0};
    EXPECT_TRUE(d.rig.module().setData(DrumModule::Audition, audition, 4));
    // Accepted, as the call returns true, but without effect while the first one waits: the last
    // pad hit below is 2, not pad 3 of key 51.
    EXPECT_TRUE(d.rig.module().setData(DrumModule::Audition, other, 4));
    EXPECT_GT(peakOf(d.rig.render(4800)), 0.01f);
    EXPECT_EQ(d.word(DrumModule::LastPadHit), 2);
    const auto* positions = static_cast<const float*>(d.rig.module().getData(DrumModule::MonitoredPositions, n));
    ASSERT_EQ(n, 8);
    // A layer with nothing playing answers -1, which cannot be mistaken for a position, as those
    // run from 0 to 1.
    EXPECT_EQ(positions[0], -1.0f) << "layer A has no sample";
    // A tenth of a second into the one-second sample.
    EXPECT_NEAR(positions[1], 0.1f, 0.01f);
}

TEST(DrumModule, TheKitResetClearsThePadsAndKeepsGlobalsLengthOnAndViews)
{
    Drums d;
    ASSERT_TRUE(d.wave(0, 0, steadySample()));
    d.rig.setText(rows::layerDataRow(0, 0, rows::Name), "Kick");
    const double view[2] = {0.25, 0.5};
    uint8_t record[20];
    std::memcpy(record, view, 16);
    const uint32_t one = 1;
    std::memcpy(record + 16, &one, 4);
    ASSERT_TRUE(d.rig.module().setData(rows::layerDataRow(0, 0, rows::View), record, 20));
    d.set(rows::Pitch, 0.8f);
    d.set(rows::LengthOn, 1.0f);
    d.set(rows::padRow(0, rows::Level), 0.9f);
    d.set(rows::layerRow(3, 1, rows::LayerPitch), 0.1f);
    // Among the checks that follow, the values set above must survive for the pitch, Length On and
    // the view, while the pad and layer rows return to 0.5 and the sample and the name are gone.
    EXPECT_TRUE(d.rig.module().setData(DrumModule::ResetKit, nullptr, 0));
    EXPECT_EQ(d.rig.module().getParameter(rows::Pitch), 0.8f);
    EXPECT_EQ(d.rig.module().getParameter(rows::LengthOn), 1.0f);
    EXPECT_EQ(d.rig.module().getParameter(rows::padRow(0, rows::Level)), 0.5f);
    EXPECT_EQ(d.rig.module().getParameter(rows::layerRow(3, 1, rows::LayerPitch)), 0.5f);
    EXPECT_EQ(d.text(rows::layerDataRow(0, 0, rows::Wave)), "");
    EXPECT_EQ(d.text(rows::layerDataRow(0, 0, rows::Name)), "");
    int n = 0;
    const auto* v = static_cast<const DrumKitData::ViewAnswer*>(
        d.rig.module().getData(rows::layerDataRow(0, 0, rows::View), n));
    EXPECT_EQ(v->start, 0.25);
    EXPECT_EQ(v->end, 0.5);
    d.rig.noteOn(48, 100);
    EXPECT_EQ(peakOf(d.rig.render(512)), 0.0f);
}

TEST(DrumModule, TheSlotValuesRequestChecksPadSlotAndCountAndNeverWritesPastTheArray)
{
    Drums d;
    // Exactly a slot's six values: the address sanitizer reports any write
    // beyond them.
    std::unique_ptr<float[]> values(new float[6]);
    // Fills the array with -1 before each request, so the number of 0.5 values afterwards tells
    // how many were written, and six times -1 that a refused request wrote none.
    auto request = [&](int pad, int slot, float* array, int count) {
        std::fill(values.get(), values.get() + 6, -1.0f);
        const DrumModule::SlotValuesRequest r{pad, slot, array, count};
        return d.rig.module().setData(DrumModule::FillSlotValues, &r, int(sizeof r));
    };
    // Pad 15 and slot 2 are the highest allowed; the refused cases below begin one step beyond
    // them.
    EXPECT_TRUE(request(15, 2, values.get(), 6));
    EXPECT_EQ(std::count(values.get(), values.get() + 6, 0.5f), 6);
    EXPECT_TRUE(request(0, 0, values.get(), 2));
    EXPECT_EQ(std::count(values.get(), values.get() + 6, 0.5f), 2);
    struct Case
    {
        const char* what;
        int pad;
        int slot;
        bool array;
        int count;
    };
    const Case refused[] = {
        {"pad 16", 16, 0, true, 6}, {"pad -1", -1, 0, true, 6},  {"slot 3", 0, 3, true, 6},
        {"slot -1", 0, -1, true, 6}, {"count 7", 0, 0, true, 7}, {"count 1000", 0, 0, true, 1000},
        {"count -1", 0, 0, true, -1}, {"no array", 0, 0, false, 6},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(request(c.pad, c.slot, c.array ? values.get() : nullptr, c.count)) << c.what;
        EXPECT_EQ(std::count(values.get(), values.get() + 6, -1.0f), 6) << c.what;
    }
    const DrumModule::SlotValuesRequest r{0, 0, values.get(), 6};
    EXPECT_FALSE(d.rig.module().setData(DrumModule::FillSlotValues, &r, int(sizeof r) - 1)) << "short";
}

TEST(DrumModule, EffectRowsShowTheirSlotsEffectOnEachInstanceAlone)
{
    Drums first;
    Drums second;
    const int type = rows::slotRow(4, 1, rows::SlotType);
    const int value = rows::slotRow(4, 1, rows::SlotFirstValue);
    first.set(type, 3.0f / 12.0f);  // Filter: "Freq"
    second.set(type, 9.0f / 12.0f); // Clip: "Drive"
    // Both descriptors are kept while the other module is asked. Rows that shared one descriptor
    // between instances would make both labels show the effect asked for last.
    const ParameterDescriptor* a = first.rig.module().getParameterDescriptor(value);
    const ParameterDescriptor* b = second.rig.module().getParameterDescriptor(value);
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(a->label, "Freq");
    EXPECT_STREQ(b->label, "Drive");
    // Asking one instance again changes nothing on the other.
    EXPECT_STREQ(first.rig.module().getParameterDescriptor(value)->label, "Freq");
    EXPECT_STREQ(b->label, "Drive");
    // No effect: a blank row.
    EXPECT_STREQ(first.rig.module().getParameterDescriptor(rows::slotRow(4, 2, rows::SlotFirstValue))->label, "");
    // Rows are named by pad in two ways: pad 4 is "E" in the identifier, and pad 15 is "Pad 16" in
    // the label.
    EXPECT_STREQ(first.rig.module().getParameterDescriptor(rows::padRow(4, rows::Poly))->identifier, "E_Poly");
    EXPECT_STREQ(first.rig.module().getParameterDescriptor(rows::layerRow(15, 1, rows::LayerPan))->label,
                 "Pad 16 B Pan");
}

TEST(DrumModule, ADeletedSampleStaysAliveUntilTheVoiceOnItEnds)
{
    Drums d;
    ASSERT_TRUE(d.wave(0, 0, steadySample()));
    d.envelope(0, 0.5f, 0.3f);
    d.rig.noteOn(48, 100);
    d.rig.render(512);
    const std::string path = steadySample();
    const char* paths[2] = {path.c_str(), nullptr};
    ASSERT_TRUE(d.rig.module().setData(int(qvFourCC("K7sd")), paths, int(sizeof paths)));
    // Looks for the path in the content manager's list of shared items. It stays there as long as
    // the sample is loaded, whoever still holds it.
    const auto held = [&] {
        for (K7ContentItem* item = d.rig.contentManager().sharedItems(); item; item = item->next) {
            if (item->path && path == item->path)
                return true;
        }
        return false;
    };
    d.rig.render(512);
    // Many idle passes, so that a sample nobody holds would have been unloaded by now. Here the
    // sounding voice must have kept it.
    for (int i = 0; i < 200; ++i)
        d.rig.contentManager().idle();
    EXPECT_TRUE(held());
    EXPECT_GT(peakOf(d.rig.render(512)), 0.01f) << "the voice plays on";
    // One second is well past the 0.32 s hold and its release, so the voice has ended and given up
    // the sample before the next idle passes.
    d.rig.render(kRate);
    EXPECT_EQ(d.rig.voicesInUse(), 0);
    d.rig.render(512);
    for (int i = 0; i < 200; ++i)
        d.rig.contentManager().idle();
    EXPECT_FALSE(held());
}

// The order is set by the gate: the hit takes the old sample and stops, the control thread
// replaces it and idles, and only then does the hit play on. The old sample must outlast the hit
// and be unloaded after it.
TEST(DrumModule, ASampleReplacedWhileAHitTakesItStaysLoadedUntilTheHitEnds)
{
    Drums d;
    ASSERT_TRUE(d.wave(0, 0, steadySample()));
    d.envelope(0, 0.5f, 0.3f);
    d.rig.render(512);
    // Holds the audio thread in a hit's start, after its layer took the
    // sample.
    varnel::test::PointHold gate(K7InstrumentPausePoint::DrumSampleTaken);
    // The gate is declared first and so outlives the thread. Releasing it is handed to the thread
    // object as well, so an assertion that leaves the test early does not leave the audio thread
    // held.
    varnel::test::JoinedThread audio([&] { gate.release(); }, [&] {
        d.rig.noteOn(48, 100);
        d.rig.render(4096);
    });
    ASSERT_TRUE(gate.waitHeld()) << "the audio thread was never held";
    // The control thread replaces the sample and runs its idle passes while
    // the hit holds the old one but reads nothing of it yet.
    ASSERT_TRUE(d.wave(0, 0, shortSine()));
    for (int i = 0; i < 200; ++i)
        d.rig.contentManager().idle();
    gate.release();
    // The rig is used from this thread again below, so the audio thread has to be finished first.
    audio.join();
    const std::string path = steadySample();
    const auto held = [&] {
        for (K7ContentItem* item = d.rig.contentManager().sharedItems(); item; item = item->next) {
            if (item->path && path == item->path)
                return true;
        }
        return false;
    };
    for (int i = 0; i < 200; ++i)
        d.rig.contentManager().idle();
    EXPECT_TRUE(held()) << "the hit still reads it";
    // The steady sample's level, not the sine's.
    const Stereo s = d.rig.render(4096);
    // Frame 4000 here is about 0.17 s after the hit, inside the hold and past the end of the short
    // sine. Ten frames are 75 degrees of a 1 kHz wave, so two nearly equal levels also speak for
    // the steady sample.
    EXPECT_GT(std::fabs(s.left[4000]), 0.05f);
    EXPECT_LT(std::fabs(s.left[4000] - s.left[4010]), 0.001f);
    d.rig.controller(120, 0);
    d.rig.render(kRate / 2);
    EXPECT_EQ(d.rig.voicesInUse(), 0);
    for (int i = 0; i < 200; ++i)
        d.rig.contentManager().idle();
    EXPECT_FALSE(held());
}

TEST(DrumModule, RandomisesItsKitThroughItsModelAndUndoGivesTheKitBack)
{
    InstrumentRig rig("DrumModule", 48000.0f);
    qvDSP& m = rig.module();
    int length = 0;
    // The module answers with a pointer to its own randomizer, as constant data. The cast takes
    // the const off, because randomizing and undoing change the model.
    auto* model = static_cast<AbstractRandomizerModel*>(const_cast<void*>(m.getData(int(qvFourCC("rand")), length)));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(length, int(sizeof(DrumModuleRandomizer)));
    const int first = model->firstParameter();
    const int count = model->parameterCount();
    std::vector<float> base;
    for (int i = first; i < first + count; ++i)
        base.push_back(m.getParameter(i));
    // Parameters blended for the first pad alone (Presets would pick whole
    // presets, which a kit without preset content does not have).
    model->setAllGroups(false);
    model->setGroupState(DrumModuleRandomizer::Parameters, AbstractRandomizerModel::Enable);
    model->setGroupState(DrumModuleRandomizer::FirstPad, AbstractRandomizerModel::Enable);
    // A set seed makes each run draw the same values, so the check that something changed cannot
    // fail by chance.
    k7SeedRandom(5);
    model->randomize();
    // The kit's randomisations are recorded when they are committed.
    model->commitSnapshot();
    std::vector<float> after;
    for (int i = first; i < first + count; ++i)
        after.push_back(m.getParameter(i));
    // Without a change here, the undo below would pass even if it did nothing.
    EXPECT_NE(after, base);
    model->undo();
    // Compares the model's whole parameter range, exactly: the undo restores the stored values and
    // also shows that no row outside the first pad was left altered.
    for (int i = first; i < first + count; ++i)
        EXPECT_EQ(m.getParameter(i), base[std::size_t(i - first)]) << i;
    // The kit still plays.
    rig.noteOn(48, 100);
    EXPECT_GT(instrumenttest::peak(rig.render(4800, 512).left), 0.0f);
}

} // namespace drumtest
