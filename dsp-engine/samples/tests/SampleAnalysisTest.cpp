// The analyses attached to samples: the drawing overview, and slices, kit and
// tempo of the beat analysis, on made-up loops.
#include "AnalysisSignals.h"

#include "K7Samples/BeatAnalysis.h"
#include "K7Samples/WaveformOverview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace sampleanalysistest {

using namespace analysistest;

// The generator is a linear congruential one on wrapping unsigned arithmetic, so equal seeds give
// equal samples on every run. The modulus 2 * peak + 1 keeps values within -peak to peak: a peak
// of 32767 gives -32767 to 32767, never -32768.
std::vector<int16_t> noise16(int frames, int channels, int peak, uint32_t seed)
{
    std::vector<int16_t> v(static_cast<std::size_t>(frames) * channels);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = int16_t(int(seed >> 16) % (2 * peak + 1) - peak);
    }
    // Random values need not reach the peak, and the expected gain is computed from exactly that
    // peak. Index 3 requires at least four values in the buffer; in stereo it is the second
    // channel of frame 1.
    v[3] = int16_t(peak); // the peak itself occurs
    return v;
}

// ---------------------------------------------------------------------------
// Overview

TEST(WaveformOverview, GainIsOneAtFullScaleAndTwoAtAQuarter)
{
    const struct
    {
        // Both rows fit a gain of one over the square root of the relative peak: sqrt(32767 /
        // 8192) is just under 2, hence the small tolerance in the check.
        int peak;
        float gain;
    } rows[] = {{32767, 1.0f}, {8192, 2.0f}};
    for (const auto& row : rows) {
        auto s = int16Sample(noise16(4000, 2, row.peak, 7), 2);
        WaveformOverview o(*s, nullptr);
        EXPECT_NEAR(o.gain, row.gain, 1e-3f) << row.peak;
        // One entry stands for 40 frames, whatever the channel count: 4000 stereo frames give 100
        // entries, not 200.
        EXPECT_EQ(o.entryCount, 4000 / 40);
        // The entries carry the gain: a quarter-scale sample is drawn at half.
        int top = 0;
        for (int i = 0; i < o.entryCount; ++i)
            top = std::max(top, int(o.entries[std::size_t(i)].maximum));
        EXPECT_NEAR(top, row.peak * row.gain, 2.0) << row.peak;
    }
    // Float data at a quarter of full scale: the same gain.
    std::vector<float> f(4000, 0.0f);
    f[100] = 0.25f;
    f[2000] = -0.25f;
    auto fs = floatSample(f, 1);
    WaveformOverview of(*fs, nullptr);
    EXPECT_NEAR(of.gain, 2.0f, 1e-4f);
    // Frame 100 lies in entry 2 (frames 80 to 119). Truncation happens twice, first to 16 bits and
    // then after the gain: 8191.75 becomes 8191, times 2 is 16382. Truncating only once at the end
    // would give 16383.
    EXPECT_EQ(of.entries[2].maximum, int16_t(std::trunc(std::trunc(0.25 * 32767) * 2.0f)));
}

TEST(WaveformOverview, NeighbouringEntriesShareOneValue)
{
    // A single full-scale value on the first frame of window 1 shows in
    // entries 0 and 1.
    std::vector<int16_t> v(400, 0);
    v[40] = 32767;
    auto s = int16Sample(v, 1);
    WaveformOverview o(*s, nullptr);
    EXPECT_EQ(o.entries[0].maximum, 32767);
    EXPECT_EQ(o.entries[1].maximum, 32767);
    // Entry 0 reaches one frame into the next window, to frame 40, but the overlap does not run
    // backwards: entry 2 starts at frame 80 and stays zero.
    EXPECT_EQ(o.entries[2].maximum, 0);
}

TEST(WaveformOverview, RenderCombinesEntriesOrReadsTheFrames)
{
    // Each value sits in the middle of its 40-frame window, at frame 40 i + 20, so it belongs to
    // one entry only and is not shared with a neighbour as a window's first frame would be.
    std::vector<int16_t> v(40 * 100, 0);
    for (int i = 0; i < 100; ++i)
        v[std::size_t(i * 40 + 20)] = int16_t(100 * i);
    v[0] = 32767; // peak 1: gain 1
    auto s = int16Sample(v, 1);
    WaveformOverview o(*s, nullptr);
    ASSERT_EQ(o.entryCount, 100);

    // 100 entries into 10 points at full height (scale 1): pair i reaches
    // entry 10 i, whose top is 100 x 10 i.
    std::vector<WaveformOverview::Pair> pairs(10);
    o.render(0.0, 1.0, 1.0f, 65536, 10, pairs.data());
    // The full-scale frame 0 may show in pair 0 alone. If entry 0 were also combined into pair 1,
    // that pair would read 32767 instead of 1000.
    EXPECT_EQ(pairs[0].maximum, 32767);
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(pairs[std::size_t(i)].maximum, 1000 * i) << i;

    // 10 % of the sample (10 entries) over 40 points: the frames are read;
    // the first pair covers one frame.
    std::vector<WaveformOverview::Pair> close(40);
    // The range is frames 2000 to 2400, so each point spans 10 frames, finer than a 40-frame
    // entry. Frame 2000 itself is zero, and the last value inside is the one at 59 * 40 + 20 =
    // 2380, which is 5900; the next, at 2420, falls outside.
    o.render(0.5, 0.1, 1.0f, 65536, 40, close.data());
    EXPECT_EQ(close[0].maximum, 0);
    EXPECT_EQ(close[0].minimum, 0);
    int top = 0;
    for (const auto& p : close)
        top = std::max(top, int(p.maximum));
    EXPECT_EQ(top, 100 * 59);

    // Nothing to draw from: zeros, never a read.
    auto empty = int16Sample({}, 1);
    WaveformOverview none(*empty, nullptr);
    EXPECT_EQ(none.entryCount, 0);
    // The pairs start at 7 so that a render that returned without writing its output would fail
    // the check.
    std::vector<WaveformOverview::Pair> out(4, WaveformOverview::Pair{7, 7});
    none.render(0.0, 1.0, 1.0f, 65536, 4, out.data());
    for (const auto& p : out)
        EXPECT_EQ(p.maximum, 0);
}

TEST(SampleAnalyses, AreMadeOnceAttachedAtTheHeadAndFoundById)
{
    const int frames = 2 * int(kRate);
    auto s = floatSample(clicks(frames, grid(frames, int(kRate / 2))), 1);
    WaveformOverview* o = WaveformOverview::of(*s);
    EXPECT_EQ(s->metadataList, o);
    BeatAnalysis* b = BeatAnalysis::of(*s);
    EXPECT_EQ(s->metadataList, b);
    EXPECT_EQ(b->next, o);
    // With two analyses in the list, finding the overview again means walking past the head.
    // Getting the same pointers back shows that a second call builds nothing.
    EXPECT_EQ(WaveformOverview::of(*s), o);
    EXPECT_EQ(BeatAnalysis::of(*s), b);
    EXPECT_EQ(s->metadata(BeatAnalysis::kId), b);
    EXPECT_EQ(s->metadata(WaveformOverview::kId), o);
    int id = 0, length = 0;
    const void* bytes = b->serialize(&id, &length);
    EXPECT_EQ(id, BeatAnalysis::kId);
    // The length must be asserted before the bytes are read as a float, since the serialized form
    // is just the tempo.
    ASSERT_EQ(length, 4);
    EXPECT_EQ(*static_cast<const float*>(bytes), b->tempo());
}

// ---------------------------------------------------------------------------
// Beat analysis

TEST(BeatAnalysis, ClicksAtOneHundredAndTwentyGiveTheirSlicesAndTempo)
{
    const int frames = 8 * int(kRate);
    const std::vector<int> at = grid(frames, int(kRate / 2));
    const std::vector<float> x = clicks(frames, at);
    BeatAnalysis b(x.data(), frames, kRate, nullptr);
    EXPECT_NEAR(b.tempo(), 120.0f, 1.0f);
    int count = 0;
    const BeatAnalysis::Slice* s = b.slices(&count);
    ASSERT_EQ(count, int(at.size()));
    for (int i = 1; i < count; ++i)
        EXPECT_NEAR(s[i].onset, at[std::size_t(i)], 30) << i;
    // The slice table holds one entry more than count: an end marker whose onset and start are the
    // sample's length.
    EXPECT_EQ(s[count].onset, frames);
    EXPECT_EQ(s[count].start, frames);
    // A beat of -1 means that none is known; beats are filled in when a sample brings stored
    // markers.
    EXPECT_EQ(s[0].beat, -1.0f);
}

TEST(BeatAnalysis, WithoutAnythingToGoByTheLengthGivesTheTempo)
{
    const struct
    {
        // The rows correspond to 1, 2, 4 and 4 beats: 60 * 4 / 3 gives 80 bpm for three seconds,
        // where 120 bpm would need six beats.
        double seconds;
        float bpm;
    } rows[] = {{0.5, 120.0f}, {1.0, 120.0f}, {2.0, 120.0f}, {3.0, 80.0f}};
    for (const auto& row : rows) {
        const std::vector<float> silence(static_cast<std::size_t>(row.seconds * kRate), 0.0f);
        BeatAnalysis b(silence.data(), int(silence.size()), kRate, nullptr);
        EXPECT_FLOAT_EQ(b.tempo(), row.bpm) << row.seconds;
        int count = 0;
        b.slices(&count);
        EXPECT_EQ(count, 1) << row.seconds;
    }
}

TEST(BeatAnalysis, AOneSecondLoopIsOneHundredAndTwenty)
{
    // The detector's 240 bpm is out of range: the raw signal falls back on
    // the length rule, a loaded sample on its length folded into range.
    const int frames = int(kRate);
    const std::vector<float> x = clicks(frames, grid(frames, frames / 4));
    BeatAnalysis raw(x.data(), frames, kRate, nullptr);
    EXPECT_FLOAT_EQ(raw.tempo(), 120.0f);
    auto s = floatSample(x, 1);
    BeatAnalysis loaded(x.data(), *s, nullptr);
    EXPECT_FLOAT_EQ(loaded.fallbackTempo(), 120.0f);
    EXPECT_FLOAT_EQ(loaded.tempo(), 120.0f);
    // A stored tempo wins.
    s->tempo = 97.0f;
    // Clicks and length are unchanged from the analysis before, so 97 can only come from the
    // stored tempo.
    BeatAnalysis stored(x.data(), *s, nullptr);
    EXPECT_FLOAT_EQ(stored.tempo(), 97.0f);
}

TEST(BeatAnalysis, ShortOneFrameAndEmptySamplesHaveOneSliceAndALengthTempo)
{
    // 2559 is one frame short of the 20 blocks of 128 that records need, so it is the longest
    // length still treated as too short.
    for (int frames : {0, 1, 2559}) {
        const std::vector<float> x(static_cast<std::size_t>(frames), 0.5f);
        BeatAnalysis b(x.data(), frames, kRate, nullptr);
        EXPECT_EQ(b.recordCount, 0) << frames;
        int count = 0;
        const BeatAnalysis::Slice* s = b.slices(&count);
        ASSERT_EQ(count, 1) << frames;
        EXPECT_EQ(s[1].onset, frames);
        EXPECT_FLOAT_EQ(b.tempo(), 120.0f) << frames;
        // Here kick is merely the index of the only slice, not a sign that a kick was found; the
        // kit stays unbuilt, with -1 marking an empty pad.
        EXPECT_EQ(b.kick, 0);
        EXPECT_EQ(b.kitMap[0], -1);
    }
    BeatAnalysis none(nullptr, 1000, kRate, nullptr);
    EXPECT_EQ(none.recordCount, 0);
    // 20 blocks of 128 frames is enough for records.
    const std::vector<float> enough(2560, 0.0f);
    EXPECT_EQ(BeatAnalysis(enough.data(), 2560, kRate, nullptr).recordCount, 20);
}

TEST(BeatAnalysis, StoredMarkersBecomeSlicesAndCloseOnesMerge)
{
    const int frames = 2 * int(kRate);
    auto s = floatSample(std::vector<float>(std::size_t(frames), 0.0f), 1);
    // Markers at 0, 0.5 s, 0.52 s (within 50 ms: merged), 1 s, 1.5 s, and one
    // beyond the end; the end marker holds the length in beats.
    const Sample::Slice markers[] = {{0, 0.0f},          {22050, 1.0f}, {22932, 1.04f}, {44100, 2.0f},
                                     {66150, 3.0f},     {99999, 5.0f}, {frames, 4.0f}};
    // The count leaves out the end marker, so the array needs seven elements for six slices.
    s->sliceCount = 6;
    s->slices = new Sample::Slice[7];
    std::copy(std::begin(markers), std::end(markers), s->slices);
    s->tempo = 120.0f;
    BeatAnalysis b(nullptr, *s, nullptr);
    int count = 0;
    const BeatAnalysis::Slice* sl = b.slices(&count);
    // Six markers lose two: 22932 is only 882 frames (20 ms) after 22050, and 99999 lies past the
    // 88200 frames. The merge keeps the earlier marker with its beat, 1.0 rather than 1.04.
    ASSERT_EQ(count, 4);
    const int onsets[] = {0, 22050, 44100, 66150};
    const float beats[] = {0.0f, 1.0f, 2.0f, 3.0f};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sl[i].onset, onsets[i]);
        EXPECT_EQ(sl[i].start, onsets[i]);
        EXPECT_EQ(sl[i].beat, beats[i]);
    }
    EXPECT_EQ(sl[4].beat, 4.0f);
    EXPECT_EQ(b.tempo(), 120.0f);
}

TEST(BeatAnalysis, AKickSnareAndHatLoopNamesItsSoundsAndBuildsItsKit)
{
    // Two bars at 120 bpm in eighths: K H S H K H S H ...
    const int frames = 4 * int(kRate);
    const int eighth = int(kRate / 4);
    std::vector<float> x(static_cast<std::size_t>(frames), 0.0f);
    std::vector<Drum> played;
    uint32_t seed = 11;
    for (int i = 0; i * eighth < frames; ++i) {
        // Odd steps are hats, and even ones alternate kick and snare, which makes 4 kicks, 4
        // snares and 8 hats in 16 steps.
        const Drum d = i % 2 ? Drum::Hat : (i % 4 == 0 ? Drum::Kick : Drum::Snare);
        addDrum(x, i * eighth, d, seed);
        played.push_back(d);
    }
    BeatAnalysis b(x.data(), frames, kRate, nullptr);
    int count = 0;
    const BeatAnalysis::Slice* s = b.slices(&count);
    // Everything below uses slice indices to look up the drum played, which only works if there is
    // exactly one slice per hit.
    ASSERT_EQ(count, int(played.size()));
    EXPECT_EQ(played[std::size_t(b.kick)], Drum::Kick);
    EXPECT_EQ(played[std::size_t(b.snare)], Drum::Snare);
    EXPECT_EQ(played[std::size_t(b.hat)], Drum::Hat);
    EXPECT_EQ(s[b.kick].kitPosition, 0);
    EXPECT_EQ(s[b.snare].kitPosition, 1);
    EXPECT_EQ(s[b.hat].kitPosition, 2);
    EXPECT_TRUE(s[b.kick].classFlags & BeatAnalysis::Low);
    EXPECT_TRUE(s[b.snare].classFlags & BeatAnalysis::Mid);
    EXPECT_TRUE(s[b.hat].classFlags & BeatAnalysis::High);
    // 16 slices into 12 pads: every slice plays from a pad of its own kind.
    for (int i = 0; i < count; ++i) {
        ASSERT_GE(s[i].kitPosition, 0);
        ASSERT_LT(s[i].kitPosition, BeatAnalysis::KitSize);
        // The two tables run in opposite directions: kitPosition takes a slice to its pad, kitMap
        // takes a pad to the slice it sounds. The value held here is therefore a slice index, and
        // slices sharing a pad must be the same drum.
        const int pad = b.kitMap[s[i].kitPosition];
        ASSERT_GE(pad, 0) << i;
        EXPECT_EQ(played[std::size_t(pad)], played[std::size_t(i)]) << "slice " << i << " on pad " << s[i].kitPosition;
    }
    EXPECT_NEAR(b.tempo(), 120.0f, 1.0f);
}

TEST(BeatAnalysis, DebugStreamGetsTheBandAndSliceTables)
{
    const int frames = int(kRate);
    const std::vector<float> x = clicks(frames, grid(frames, frames / 4));
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    BeatAnalysis b(x.data(), frames, kRate, nullptr, f);
    // The tables are written during construction. The rewind returns to their start and is also
    // what C requires between writing and reading the same stream.
    std::rewind(f);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
    std::fclose(f);
    EXPECT_NE(text.find("63,125,250,500,1k,2k,4k,8k,16k,Env,Att\n"), std::string::npos);
    EXPECT_NE(text.find("\n\n63,125,250,500,1k,2k,4k,8k,16k,Peak,Pos,Slice\n"), std::string::npos);
    EXPECT_NE(text.find(",44100,Total\n\n\n"), std::string::npos);
    // The clicks are 11025 frames apart, which would be 240 bpm, so the length decides: 44100 /
    // 22050 is two beats in one second.
    EXPECT_NE(text.find("guess fpb 22050 (120.00 bpm) from length 44100\n\n"), std::string::npos);
}

TEST(BeatAnalysis, MonoMixSumsChannels)
{
    const int16_t pcm[] = {16384, 16384, -32768, 0};
    std::unique_ptr<float[]> m(mixSampleToMono(pcm, 16, 2, 2));
    EXPECT_FLOAT_EQ(m[0], 1.0f);
    // Channels are added, not averaged, so results can leave the range -1 to 1, as the 3.0 below
    // does. Here -32768 scales to -1 and the other channel adds 0.
    EXPECT_FLOAT_EQ(m[1], -1.0f);
    const float f[] = {0.5f, 0.25f, 0.125f, 1.0f, 1.0f, 1.0f};
    std::unique_ptr<float[]> n(mixSampleToMono(f, 32, 3, 2));
    EXPECT_FLOAT_EQ(n[0], 0.875f);
    EXPECT_FLOAT_EQ(n[1], 3.0f);
    // Sample widths other than those supported, such as 24 bits, yield null, so callers must check
    // before reading.
    EXPECT_EQ(mixSampleToMono(f, 24, 1, 2), nullptr);
}

TEST(BeatAnalysis, TheTailTurnsWhereTheSignalMirrors)
{
    // A 100 Hz cosine mirrors around each of its peaks (every 441 frames).
    const int frames = int(kRate);
    std::vector<float> x(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i)
        x[std::size_t(i)] = float(std::cos(2.0 * M_PI * 100.0 * (i - 7) / kRate));
    const int window = 200;
    int end = 30000;
    const float fraction = findTailTurn(x.data(), nullptr, kRate, 10000, &end, window);
    const int turn = end - window / 2;
    // The end is placed half a window after the turn. A cosine also mirrors around its troughs,
    // which lie 220.5 frames after a peak, so remainders of 220 and 221 count as well as 0.
    EXPECT_EQ((turn - 7) % 441 == 0 || (turn - 7) % 441 == 220 || (turn - 7) % 441 == 221, true) << turn;
    // For slices shorter than 25200 frames the cap applies: with about 20000 frames, 8820 / 20000
    // is 0.44, so 0.35 is returned.
    EXPECT_NEAR(fraction, std::min(0.2f * kRate / (end - 10000), 0.35f), 1e-6f);
    // The same through a stereo 16-bit sample (channels summed).
    std::vector<int16_t> pcm(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i)
        pcm[std::size_t(2 * i)] = pcm[std::size_t(2 * i + 1)] = int16_t(10000 * x[std::size_t(i)]);
    auto s = int16Sample(pcm, 2);
    int end2 = 30000;
    findTailTurn(nullptr, s.get(), kRate, 10000, &end2, window);
    // Both channels carry the same wave at 10000 times the level, so the turn found must not
    // depend on the signal's scale.
    EXPECT_EQ(end2, end);
    // Too short a slice, or no signal: nothing moves.
    int shortEnd = 10500;
    // The slice has 500 frames, about 11 ms. That is longer than the 200-frame window and still
    // too short; the returned 0 tells the caller that the end was left alone.
    EXPECT_EQ(findTailTurn(x.data(), nullptr, kRate, 10000, &shortEnd, window), 0.0f);
    EXPECT_EQ(shortEnd, 10500);
    int noSignal = 30000;
    EXPECT_EQ(findTailTurn(nullptr, nullptr, kRate, 10000, &noSignal, window), 0.0f);
    EXPECT_EQ(noSignal, 30000);
    // A slice reaching past the sample's data is refused.
    int past = frames + 1000;
    EXPECT_EQ(findTailTurn(nullptr, s.get(), kRate, 10000, &past, window), 0.0f);
}

} // namespace sampleanalysistest
