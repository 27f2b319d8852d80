// The delays: echoes of an impulse land where the tempo or the time says,
// at the gains the settings give, at three rates and two tempos; tempo
// changes move the echoes without a click; the dynamic delay ducks its
// echoes under loud input; the tape's speed stretches its echoes, its
// record stage saturates, wow and flutter bend its pitch; tap presets, tap
// routing, the pitch stage and the feedback commands; and the valvetone
// delay's line is sized before its first block.
#include "EffectSignals.h"

#include "TestSupport/AllocationCounter.h"
#include "delay/Delay.h"
#include "delay/FilterTapDelay.h"
#include "delay/MultiTapDelay.h"
#include "delay/TapeDelay.h"
#include "delay/ValvetoneDelay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace delaytest {

using effecttest::EffectRig;
using effecttest::Stereo;

using Settings = std::vector<std::pair<int, float>>;

// A note list entry as a normalised value: step s of a list of n entries.
float note(int step, int entries)
{
    return float(step) / float(entries - 1);
}
// Steps of the 17-entry note list ("16|8T|16D|8|4T|8D|4|2T|4D|2|...").
constexpr int kNotes = 17;
constexpr int kEighth = 3;
constexpr int kQuarter = 6;
constexpr int kHalf = 9;
constexpr int kTwoBars = 16; // "8/4"

// Long enough after prepare for every input fade and gain glide to settle.
constexpr double kPreRollSeconds = 0.5;

struct Echo
{
    double beats;
    int channel;
    /// The echo's sample value for an impulse of 1 on both inputs; below 0
    /// only the position is checked (the tape smears its echoes).
    float gain;
};

struct EchoRow
{
    const char* type;
    Settings settings;
    std::vector<Echo> echoes;
    /// How far the loudest sample may sit from the expected position.
    double toleranceMs;
};

// A module set up and prepared at a rate and tempo, ready for blocks.
struct PreparedRig
{
    PreparedRig(const char* type, float rate, double bpm, const Settings& settings, int block = 512)
        : rig(type, rate, block)
    {
        rig.info().setTempo(bpm);
        for (const auto& s : settings)
            rig.module().setParameter(s.first, s.second);
        rig.module().setStreamInfo(&rig.info());
    }
    EffectRig rig;
};

// Renders silence for the pre-roll, then an impulse of 1 on both channels
// followed by `frames` frames; answers the part from the impulse on.
Stereo impulseResponse(EffectRig& rig, int frames, int block = 512)
{
    const float rate = rig.info().getSampleRate();
    Stereo pre(int(kPreRollSeconds * rate));
    rig.render(pre, block);
    Stereo s(frames);
    s.left[0] = s.right[0] = 1.0f;
    rig.render(s, block);
    return s;
}

const std::vector<float>& channel(const Stereo& s, int c)
{
    return c == 0 ? s.left : s.right;
}

// The frame of the loudest sample within `tolerance` of `expected`.
int loudestNear(const std::vector<float>& y, int expected, int tolerance)
{
    int best = expected;
    for (int i = std::max(0, expected - tolerance); i <= expected + tolerance && i < int(y.size()); ++i) {
        if (std::fabs(y[std::size_t(i)]) > std::fabs(y[std::size_t(best)]))
            best = i;
    }
    return best;
}

std::vector<EchoRow> echoRows()
{
    // Impulse of 1 on both channels: Mono and the valvetone's ping-pong
    // write their average (1), Stereo each side (1), the tap delays their
    // sum (2). The low cut at its bottom (20 Hz) takes a fraction of a
    // percent off.
    // Multi-tap: wet 0.6675 at Mix 1; a centred tap gives 0.7071 of it to
    // each side, a tap panned hard gives all of it to one side.
    const float tapCentre = 2.0f * 0.7071f * 0.6675f;
    const float tapSide = 2.0f * 0.6675f;
    // Filter taps at Level 0.5 and Mix 1: gain 1, less (p - 0.5)^2 x 1.1716
    // towards the sides, split (1 - p) : p.
    auto filterTap = [](float p, int c) {
        const float g = 2.0f * (1.0f - (p - 0.5f) * (p - 0.5f) * 1.1716f);
        return c == 0 ? g * (1.0f - p) : g * p;
    };
    std::vector<EchoRow> rows;
    // Delay, Mono, note "4": both sides after a beat; the repeat at 0.475.
    rows.push_back({"Delay",
                    {{Delay::Mix, 1.0f}},
                    {{1, 0, 1.0f}, {1, 1, 1.0f}, {2, 0, 0.475f}, {2, 1, 0.475f}, {3, 0, 0.2256f}},
                    0.0});
    // Stereo with Ratio 0: the left echo at half the time, fed back at
    // 0.475^0.5 so that both sides decay at the same rate per second.
    rows.push_back({"Delay",
                    {{Delay::Mode, 0.5f}, {Delay::Ratio, 0.0f}, {Delay::Mix, 1.0f}},
                    {{0.5, 0, 1.0f}, {1, 0, 0.6892f}, {1.5, 0, 0.475f}, {1, 1, 1.0f}, {2, 1, 0.475f}},
                    0.0});
    // Envelope amounts at their middle: the plain Delay.
    rows.push_back({"DynamicDelay",
                    {{8, 0.5f}, {9, 0.5f}, {DynamicDelay::Mix, 1.0f}},
                    {{1, 0, 1.0f}, {1, 1, 1.0f}, {2, 0, 0.475f}},
                    0.0});
    // Ping-pong, note "8" (a beat stored): right after half a beat, left
    // after one, then on alternating sides at 0.627.
    rows.push_back({"ValvetoneDelay",
                    {{ValvetoneDelay::Time, note(6, 20)},
                     {ValvetoneDelay::HighCut, 1.0f},
                     {ValvetoneDelay::LowCut, 0.0f},
                     {ValvetoneDelay::Mix, 1.0f}},
                    {{0.5, 1, 1.0f}, {1, 0, 1.0f}, {1.5, 1, 0.6272f}, {2, 0, 0.6272f}},
                    0.0});
    // Tape synced to a beat: head 4 at the whole base time, two tape
    // samples short, plus the filters' delay; its repeat a beat later.
    rows.push_back({"TapeDelay",
                    {{TapeDelay::Sync, 1.0f},
                     {TapeDelay::Time, note(kQuarter, kNotes)},
                     {TapeDelay::Flutter, 0.0f},
                     {TapeDelay::Mix, 1.0f}},
                    {{1, 0, -1.0f}, {1, 1, -1.0f}, {2, 0, -1.0f}},
                    0.25});
    // Five taps over a base of two beats (defaults), Mix 1.
    rows.push_back({"MultiTapDelay",
                    {{MultiTapDelay::Mix, 1.0f}},
                    {{0.5, 0, tapCentre},
                     {0.75, 1, tapCentre},
                     {1.25, 0, tapSide},
                     {1.25, 1, 0.0f},
                     {1.5, 1, tapSide},
                     {1.5, 0, 0.0f},
                     {2, 0, tapCentre}},
                    0.0});
    // Eight unfiltered taps at eighths of two beats (defaults), Mix 1.
    Settings unfiltered = {{FilterTapDelay::Mix, 1.0f}};
    for (int t = 0; t < FilterTapDelay::TapCount; ++t)
        unfiltered.push_back({FilterTapDelay::FirstTap + FilterTapDelay::TapStride * t + FilterTapDelay::TapFilter, 0.0f});
    rows.push_back({"FilterTapDelay",
                    unfiltered,
                    {{0.25, 0, filterTap(0.0f, 0)},
                     {0.25, 1, 0.0f},
                     {0.5, 0, filterTap(0.25f, 0)},
                     {0.5, 1, filterTap(0.25f, 1)},
                     {0.75, 0, filterTap(0.5f, 0)},
                     {1.25, 1, filterTap(1.0f, 1)},
                     {2, 1, filterTap(0.25f, 1)}},
                    0.0});
    return rows;
}

TEST(DelayEchoes, ImpulseEchoesLandOnTheBeatAtTheirGainsAcrossRatesAndTempos)
{
    for (const EchoRow& row : echoRows()) {
        for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
            for (double bpm : {120.0, 90.0}) {
                const double framesPerBeat = double(rate) * 60.0 / bpm;
                double lastBeat = 0.0;
                for (const Echo& e : row.echoes)
                    lastBeat = std::max(lastBeat, e.beats);
                PreparedRig p(row.type, rate, bpm, row.settings);
                const Stereo y = impulseResponse(p.rig, int((lastBeat + 0.1) * framesPerBeat));
                const int tolerance = int(row.toleranceMs * 0.001 * rate);
                for (const Echo& e : row.echoes) {
                    const std::vector<float>& c = channel(y, e.channel);
                    // Offsets are whole frames, cut down from the exact time.
                    const int expected = int(std::floor(e.beats * framesPerBeat + 1e-6));
                    const std::string where = std::string(row.type) + " at " + std::to_string(int(rate)) + " Hz, "
                                              + std::to_string(int(bpm)) + " BPM, " + std::to_string(e.beats)
                                              + " beats, channel " + std::to_string(e.channel);
                    if (e.gain < 0.0f) {
                        const int at = loudestNear(c, expected, tolerance);
                        EXPECT_GT(std::fabs(c[std::size_t(at)]), 1e-3f) << where;
                        EXPECT_LT(std::abs(at - expected), tolerance) << where << ": at " << at - expected;
                        continue;
                    }
                    EXPECT_NEAR(c[std::size_t(expected)], e.gain, 0.02f * std::max(e.gain, 0.05f) + 1e-4f) << where;
                    // A clean echo: nothing of it a sample early.
                    EXPECT_LT(std::fabs(c[std::size_t(expected - 1)]), 0.01f) << where;
                }
            }
        }
    }
}

TEST(DelayEchoes, ANoteLongerThanTheLineIsHalvedUntilItFits)
{
    // "8/4" at 60 BPM is 8 s; the line holds 4 s.
    PreparedRig p("Delay", 48000.0f, 60.0, {{Delay::Time, note(kTwoBars, kNotes)}});
    auto& d = dynamic_cast<Delay&>(p.rig.module());
    EXPECT_EQ(d.leftEchoFrames(), 4 * 48000);
    // Ratio at the edges of its dead zone keeps both sides equal.
    for (float ratio : {0.495f, 0.5f, 0.5049f}) {
        d.setParameter(Delay::Ratio, ratio);
        EXPECT_EQ(d.leftEchoFrames(), d.rightEchoFrames()) << ratio;
    }
}

// ---------------------------------------------------------------------------
// Typed times: a whole number of milliseconds lands on the frame it names
// (cut down to whole frames where it falls between two, as at 44.1 kHz).

struct TypedTimeType
{
    const char* type;
    int sync;
    int time;
    int mix;
    /// The valvetone's ping-pong echoes on one side after the typed time,
    /// on the other after twice it.
    bool doubledSide;
};

const TypedTimeType kTypedTimeTypes[] = {
    {"Delay", Delay::Sync, Delay::Time, Delay::Mix, false},
    {"DynamicDelay", DynamicDelay::Sync, DynamicDelay::Time, DynamicDelay::Mix, false},
    {"ValvetoneDelay", ValvetoneDelay::Sync, ValvetoneDelay::Time, ValvetoneDelay::Mix, true},
};

// The typed text as the host hands it over: parsed by the row's type.
void typeTime(qvDSP& module, int row, const std::string& text)
{
    const ParameterDescriptor* d = module.getParameterDescriptor(row);
    module.setParameter(row, d->type->parse(text.c_str(), module.getParameter(row)));
}

template <class Module>
std::pair<int, int> echoFramesOf(qvDSP& module)
{
    auto& m = dynamic_cast<Module&>(module);
    return {m.leftEchoFrames(), m.rightEchoFrames()};
}

TEST(DelayTypedTime, EveryWholeMillisecondLandsOnItsFrame)
{
    for (const TypedTimeType& t : kTypedTimeTypes) {
        for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
            EffectRig rig(t.type, rate, 512);
            rig.module().setParameter(t.sync, 0.0f);
            int wrong = 0;
            for (int ms = 1; ms <= 4000; ++ms) {
                typeTime(rig.module(), t.time, std::to_string(ms) + " ms");
                const int frames = int(int64_t(ms) * int64_t(rate) / 1000); // exact, cut down
                const std::pair<int, int> echoes = t.doubledSide ? echoFramesOf<ValvetoneDelay>(rig.module())
                                                                 : echoFramesOf<Delay>(rig.module());
                const int expectedLeft = t.doubledSide ? int(int64_t(2 * ms) * int64_t(rate) / 1000) : frames;
                if (echoes.first != expectedLeft || echoes.second != frames) {
                    if (++wrong <= 3)
                        ADD_FAILURE() << t.type << " at " << rate << " Hz, " << ms << " ms: echoes at " << echoes.first
                                      << " and " << echoes.second << " frames, not " << expectedLeft << " and "
                                      << frames;
                }
            }
            EXPECT_EQ(wrong, 0) << t.type << " at " << rate << " Hz";
        }
    }
}

TEST(DelayTypedTime, TheEchoOfATypedTimeSoundsOnItsFrame)
{
    // "60 ms" and "500" at 48 kHz, rendered: the echo's first sample is
    // frame 2880 (24000), not one earlier.
    for (const TypedTimeType& t : kTypedTimeTypes) {
        for (const auto& typed : {std::make_pair("60 ms", 2880), std::make_pair("500", 24000)}) {
            SCOPED_TRACE(std::string(t.type) + " " + typed.first);
            Settings settings = {{t.sync, 0.0f}, {t.mix, 1.0f}};
            if (std::string(t.type) == "DynamicDelay") {
                // Envelope amounts (rows 8 and 9) at their middle: the
                // impulse ducks nothing.
                settings.push_back({8, 0.5f});
                settings.push_back({9, 0.5f});
            }
            PreparedRig p(t.type, 48000.0f, 120.0, settings);
            typeTime(p.rig.module(), t.time, typed.first);
            const Stereo y = impulseResponse(p.rig, typed.second + 16);
            // The valvetone's ping-pong answers on the right first.
            const std::vector<float>& c = t.doubledSide ? y.right : y.left;
            EXPECT_GT(std::fabs(c[std::size_t(typed.second)]), 0.1f);
            EXPECT_LT(std::fabs(c[std::size_t(typed.second - 1)]), 0.01f);
        }
    }
}

// ---------------------------------------------------------------------------
// Changes while a crossfade runs: the audio thread captures new read
// positions only when a crossfade starts, so a change that arrives during
// one must start another when it ends, not be dropped.

// Index of the loudest sample of a channel.
int loudest(const std::vector<float>& y)
{
    int at = 0;
    for (int i = 1; i < int(y.size()); ++i) {
        if (std::fabs(y[std::size_t(i)]) > std::fabs(y[std::size_t(at)]))
            at = i;
    }
    return at;
}

TEST(DelayHandover, AChangeArrivingDuringACrossfadeIsTakenUpWhenItEnds)
{
    const float rate = 48000.0f;
    // Delay, unsynced: Time moves to 100 ms, one block later (mid-fade) to
    // 200 ms.
    {
        PreparedRig p("Delay", rate, 120.0, {{Delay::Sync, 0.0f}, {Delay::Mix, 1.0f}}, 64);
        Stereo s(64);
        p.rig.module().setParameter(Delay::Time, std::sqrt(99.0f / 3999.0f));
        p.rig.process(s, 0, 64, 0);
        p.rig.module().setParameter(Delay::Time, std::sqrt(199.0f / 3999.0f));
        const Stereo y = impulseResponse(p.rig, 12000, 64);
        EXPECT_NEAR(loudest(y.left), 9600, 1); // not 4800
    }
    // A multi-tap tap: its delay moves twice, the second time mid-fade.
    {
        Settings solo = {{MultiTapDelay::Mix, 1.0f}, {MultiTapDelay::Feedback, 0.0f}};
        for (int t = 1; t < MultiTapDelay::TapCount; ++t)
            solo.push_back({MultiTapDelay::FirstTap + MultiTapDelay::TapStride * t, 0.0f});
        PreparedRig p("MultiTapDelay", rate, 120.0, solo, 64);
        const int tapDelay = MultiTapDelay::FirstTap + MultiTapDelay::TapDelay;
        Stereo s(64);
        p.rig.module().setParameter(tapDelay, 0.5f);
        p.rig.process(s, 0, 64, 0);
        p.rig.module().setParameter(tapDelay, 0.125f);
        const Stereo y = impulseResponse(p.rig, 30000, 64);
        EXPECT_EQ(loudest(y.left), 6000); // an eighth of two beats
    }
}

TEST(DynamicDelay, LoudInputDucksTheEchoesAndTheyReturnWhenItStops)
{
    // Noise for 2 s, then silence; Mix 1 (no dry), echoes a beat (0.5 s)
    // later. With the default envelope amounts the echo level falls as the
    // input grows (1 - 10 env), so the echoes sound once the input stops.
    auto rms = [](const Stereo& s, double from, double to) {
        const int a = int(from * 48000), b = int(to * 48000);
        return effecttest::rms(s.left, a, b - a);
    };
    auto render = [](const char* type, int mix) {
        PreparedRig p(type, 48000.0f, 120.0, {{mix, 1.0f}});
        Stereo s(int(2.5 * 48000));
        const Stereo n = effecttest::noise(2 * 48000, 0.5f);
        std::copy(n.left.begin(), n.left.end(), s.left.begin());
        std::copy(n.right.begin(), n.right.end(), s.right.begin());
        p.rig.render(s, 512);
        return s;
    };
    const Stereo plain = render("Delay", Delay::Mix);
    const Stereo dynamic = render("DynamicDelay", DynamicDelay::Mix);
    // While the input plays: the plain delay echoes, the dynamic one hardly.
    EXPECT_GT(rms(plain, 1.0, 2.0), 0.1);
    EXPECT_LT(rms(dynamic, 1.0, 2.0), 0.05 * rms(plain, 1.0, 2.0));
    // After it stops the echoes come back (the follower falls within
    // about 0.1 s).
    EXPECT_GT(rms(dynamic, 2.2, 2.5), 0.5 * rms(plain, 2.2, 2.5));
}

// ---------------------------------------------------------------------------
// Tempo changes

// The largest step between neighbouring output samples.
float largestStep(const Stereo& s, int from, int to)
{
    float worst = 0.0f;
    for (int i = std::max(1, from); i < to; ++i) {
        worst = std::max(worst, std::fabs(s.left[std::size_t(i)] - s.left[std::size_t(i - 1)]));
        worst = std::max(worst, std::fabs(s.right[std::size_t(i)] - s.right[std::size_t(i - 1)]));
    }
    return worst;
}

TEST(DelayTempo, ATempoChangeMidStreamMovesTheEchoesWithoutAClick)
{
    struct Row
    {
        const char* type;
        Settings settings;
    };
    const Row rows[] = {
        {"Delay", {}},
        {"DynamicDelay", {}},
        {"ValvetoneDelay", {}},
        {"TapeDelay", {{TapeDelay::Sync, 1.0f}, {TapeDelay::Time, note(kEighth, kNotes)}}},
        {"MultiTapDelay", {}},
        {"FilterTapDelay", {}},
    };
    const float rate = 48000.0f;
    const int block = 256;
    for (const Row& row : rows) {
        PreparedRig p(row.type, rate, 120.0, row.settings, block);
        // A 220 Hz sine, amplitude 0.25: 2 s at 120 BPM, then 2 s at 90.
        const int half = int(2 * rate);
        Stereo s(2 * half);
        const double w = 2.0 * M_PI * 220.0 / rate;
        for (int i = 0; i < 2 * half; ++i)
            s.left[std::size_t(i)] = s.right[std::size_t(i)] = float(0.25 * std::sin(w * i));
        for (int done = 0; done < 2 * half; done += block) {
            if (done == half) {
                p.rig.info().setTempo(90.0);
                p.rig.module().streamInfoChanged(qelPlugin::TempoChanged, 90.0);
            }
            p.rig.process(s, done, block, 0);
        }
        // Echoes of the sine overlap the dry signal in both halves; a switch
        // of read position without a crossfade would jump by up to the
        // echo's peak-to-peak.
        const float before = largestStep(s, half / 2, half);
        const float after = largestStep(s, half, 2 * half);
        EXPECT_LT(after, 1.5f * before) << row.type << ": " << before << " then " << after;
    }

    // The echo now follows the new tempo: an impulse after the change
    // echoes a 90 BPM beat later.
    PreparedRig p("Delay", rate, 120.0, {{Delay::Mix, 1.0f}}, block);
    Stereo quiet(static_cast<int>(rate));
    p.rig.render(quiet, block);
    p.rig.info().setTempo(90.0);
    p.rig.module().streamInfoChanged(qelPlugin::TempoChanged, 90.0);
    const Stereo y = impulseResponse(p.rig, int(rate), block);
    EXPECT_NEAR(y.left[32000], 1.0f, 0.02f);
}

// ---------------------------------------------------------------------------
// TapeDelay

// Zero crossings per second of a channel over windows of `window` frames,
// from `from` on.
std::vector<double> crossingRates(const std::vector<float>& y, int from, int window, float rate)
{
    std::vector<double> rates;
    for (int start = from; start + window <= int(y.size()); start += window)
        rates.push_back(effecttest::crossingRate(y.data() + start, window, rate));
    return rates;
}

// Time for a base of 100 ms of tape.
const float kTapeTenthOfASecond = float(std::sqrt(0.099 / 3.999));

// The frame and height of the first echo of an impulse.
std::pair<int, float> firstTapeEcho(float rate, const Settings& settings)
{
    Settings all = {{TapeDelay::Flutter, 0.0f}, {TapeDelay::Mix, 1.0f}};
    all.insert(all.end(), settings.begin(), settings.end());
    PreparedRig p("TapeDelay", rate, 120.0, all);
    const Stereo y = impulseResponse(p.rig, int(rate));
    int at = 0;
    for (int i = 1; i < y.frames(); ++i) {
        if (std::fabs(y.left[std::size_t(i)]) > std::fabs(y.left[std::size_t(at)]))
            at = i;
    }
    return {at, std::fabs(y.left[std::size_t(at)])};
}

TEST(TapeDelay, HalfTheSpeedDoublesTheEchoTime)
{
    // 100 ms of base time ((3.999 a^2 + 0.001) s); at half speed the tape
    // takes twice as long to carry the sound to the head.
    const Settings base = {{TapeDelay::Time, kTapeTenthOfASecond}};
    const auto full = firstTapeEcho(48000.0f, base);
    Settings slow = base;
    slow.push_back({TapeDelay::Speed, 0.5f});
    const auto half = firstTapeEcho(48000.0f, slow);
    EXPECT_NEAR(full.first, 4800, 24);
    EXPECT_NEAR(half.first, 2 * full.first, 48);
}

TEST(TapeDelay, At96kHzTheTapeRunsAsAt48kHz)
{
    // A 1 kHz burst: its echo starts at the same time and has the same
    // height at both rates (an impulse would not: the tape holds only what
    // its own rate can carry).
    auto burstEcho = [](float rate) {
        PreparedRig p("TapeDelay", rate, 120.0,
                      {{TapeDelay::Flutter, 0.0f}, {TapeDelay::Mix, 1.0f}, {TapeDelay::Time, kTapeTenthOfASecond}});
        Stereo pre(int(kPreRollSeconds * rate));
        p.rig.render(pre, 512);
        Stereo s(int(0.2 * rate));
        for (int i = 0; i < int(0.02 * rate); ++i)
            s.left[std::size_t(i)] = s.right[std::size_t(i)] = float(0.25 * std::sin(2.0 * M_PI * 1000.0 * i / rate));
        p.rig.render(s, 512);
        float peak = 0.0f;
        for (float v : s.left)
            peak = std::max(peak, std::fabs(v));
        int onset = 0;
        while (std::fabs(s.left[std::size_t(onset)]) < 0.5f * peak)
            ++onset;
        return std::make_pair(double(onset) / rate, peak);
    };
    const auto at48 = burstEcho(48000.0f);
    const auto at96 = burstEcho(96000.0f);
    EXPECT_NEAR(at48.first, 0.1, 0.001);
    EXPECT_NEAR(at96.first, at48.first, 0.0002);
    EXPECT_NEAR(at96.second, at48.second, 0.05f * at48.second);
}

TEST(TapeDelay, BlocksRunInStagesSoundAsFrameByFrame)
{
    // A 1 ms base puts head 4 46 tape samples behind the record head: a
    // block of 1024 frames could write what it reads, so it runs frame by
    // frame; blocks of one and of 16 frames run in stages (16 frames with
    // the record filter behind the feedback filter in one pair of lanes).
    // All give the same samples, wow, flutter and feedback included.
    auto render = [](int block) {
        PreparedRig p("TapeDelay", 48000.0f, 120.0,
                      {{TapeDelay::Time, 0.0f}, {TapeDelay::Wow, 0.7f}, {TapeDelay::Feedback, 0.9f}}, 1024);
        Stereo s = effecttest::noise(8192, 0.5f, 5);
        p.rig.render(s, block);
        return s;
    };
    const Stereo frames = render(1024);
    for (int block : {1, 16}) {
        const Stereo stages = render(block);
        for (int i = 0; i < stages.frames(); ++i) {
            ASSERT_EQ(stages.left[std::size_t(i)], frames.left[std::size_t(i)]) << block << ": " << i;
            ASSERT_EQ(stages.right[std::size_t(i)], frames.right[std::size_t(i)]) << block << ": " << i;
        }
    }
}

TEST(TapeDelay, StagedBlocksSoundTheSameInEitherBuild)
{
    // Four heads spread across the stereo field, wow, flutter and strong
    // feedback, every head far enough behind the record head for blocks of
    // 1024 frames to run in stages. Settings move every few blocks, so
    // values ramp within blocks (heads included), and the blocks have odd
    // lengths (frames left over from the staged groups of four and eight).
    // The AVX2 build, where the processor has it, and the plain x86-64
    // build give the same samples.
    // Head parameters by head and kind.
    auto head = [](int h, TapeDelay::HeadParameter p) { return TapeDelay::FirstHead + TapeDelay::HeadStride * h + p; };
    const Settings settings = {{TapeDelay::Time, 0.3f},
                               {TapeDelay::Wow, 0.8f},
                               {TapeDelay::Flutter, 1.0f},
                               {TapeDelay::Feedback, 0.9f},
                               {TapeDelay::Input, 0.9f},
                               {head(0, TapeDelay::HeadOn), 1.0f},
                               {head(0, TapeDelay::HeadPan), 0.1f},
                               {head(1, TapeDelay::HeadOn), 1.0f},
                               {head(1, TapeDelay::HeadPan), 0.8f},
                               {head(2, TapeDelay::HeadOn), 1.0f}};
    const Settings moves[] = {
        {{TapeDelay::Speed, 0.6f}, {head(0, TapeDelay::HeadDelay), 0.4f}},
        {{TapeDelay::Mix, 0.8f}, {head(1, TapeDelay::HeadPan), 0.2f}, {TapeDelay::Input, 0.3f}},
        {{TapeDelay::Speed, 1.0f}, {head(2, TapeDelay::HeadMix), 0.2f}, {TapeDelay::Lowpass, 0.3f}},
        {{head(0, TapeDelay::HeadMix), 0.3f}, {head(1, TapeDelay::HeadFeedback), 0.0f}, {TapeDelay::Output, 0.8f}}};
    auto render = [&](bool wide) {
        TapeDelay::allowWideLanes(wide);
        PreparedRig p("TapeDelay", 48000.0f, 120.0, settings, 1024);
        Stereo s = effecttest::noise(24000, 0.5f, 9);
        const int blocks[] = {1, 7, 13, 64, 333, 1024, 9, 512};
        int at = 0;
        for (int b = 0; at < s.frames(); ++b) {
            if (b % 3 == 2)
                for (const auto& move : moves[(b / 3) % 4])
                    p.rig.module().setParameter(move.first, move.second);
            const int n = std::min(blocks[b % 8], s.frames() - at);
            p.rig.process(s, at, n, 0);
            at += n;
        }
        TapeDelay::allowWideLanes(true);
        return s;
    };
    const Stereo wide = render(true);
    const Stereo plain = render(false);
    float peak = 0.0f;
    for (int i = 0; i < wide.frames(); ++i) {
        ASSERT_EQ(wide.left[std::size_t(i)], plain.left[std::size_t(i)]) << i;
        ASSERT_EQ(wide.right[std::size_t(i)], plain.right[std::size_t(i)]) << i;
        peak = std::max(peak, std::fabs(wide.left[std::size_t(i)]));
    }
    EXPECT_GT(peak, 0.1f);
}

TEST(TapeDelay, TheWetShareRisesSmoothlyToTheMiddleOfMixAndStaysThere)
{
    const float mixes[] = {0.0f, 0.1f, 0.25f, 0.4f, 0.5f, 0.75f};
    std::vector<float> heights;
    for (float mix : mixes) {
        PreparedRig p("TapeDelay", 48000.0f, 120.0,
                      {{TapeDelay::Flutter, 0.0f}, {TapeDelay::Time, kTapeTenthOfASecond}, {TapeDelay::Mix, mix}});
        const Stereo y = impulseResponse(p.rig, 6000);
        float peak = 0.0f;
        for (int i = 1000; i < 6000; ++i)
            peak = std::max(peak, std::fabs(y.left[std::size_t(i)]));
        heights.push_back(peak);
    }
    EXPECT_LT(heights[0], 1e-5f) << "no echo at Mix 0";
    for (std::size_t i = 1; i < 5; ++i)
        EXPECT_GT(heights[i], heights[i - 1]) << mixes[i];
    EXPECT_NEAR(heights[5], heights[4], 1e-4f * heights[4]) << "flat above the middle";
}

// The echo of a burst of a sine, from the pre-roll on: Time 100 ms,
// feedback off, Mix 1.
Stereo tapeBurstEcho(const Settings& extra, float amplitude, double hz, double burstSeconds, double seconds)
{
    const float rate = 48000.0f;
    Settings settings = {{TapeDelay::Time, kTapeTenthOfASecond}, {TapeDelay::Feedback, 0.0f}, {TapeDelay::Mix, 1.0f}};
    settings.insert(settings.end(), extra.begin(), extra.end());
    PreparedRig p("TapeDelay", rate, 120.0, settings);
    Stereo pre(int(kPreRollSeconds * rate));
    p.rig.render(pre, 512);
    Stereo s(int(seconds * rate));
    for (int i = 0; i < int(burstSeconds * rate); ++i)
        s.left[std::size_t(i)] = s.right[std::size_t(i)] = float(amplitude * std::sin(2.0 * M_PI * hz * i / rate));
    p.rig.render(s, 512);
    return s;
}

TEST(TapeDelay, TheRecordStageSaturatesLoudInputAndPassesQuietInputLinearly)
{
    // A 20 ms burst at 1 kHz; its echo's peak after 100 ms.
    auto echoPeak = [](float amplitude) {
        const Stereo s = tapeBurstEcho({{TapeDelay::Flutter, 0.0f}}, amplitude, 1000.0, 0.02, 0.2);
        float peak = 0.0f;
        for (int i = int(0.05 * 48000); i < s.frames(); ++i)
            peak = std::max(peak, std::fabs(s.left[std::size_t(i)]));
        return peak;
    };
    const float quiet = echoPeak(0.005f);
    EXPECT_GT(quiet, 1e-4f);
    EXPECT_NEAR(echoPeak(0.01f), 2.0f * quiet, 0.05f * quiet);
    // Past the clip the echo hardly grows, and a clipped square is its
    // ceiling.
    const float loud = echoPeak(1.0f);
    const float louder = echoPeak(4.0f);
    EXPECT_LT(louder, 1.5f * loud);
    EXPECT_NEAR(echoPeak(16.0f), louder, 0.02f * louder);
}

TEST(TapeDelay, WowAndFlutterBendTheEchoPitchAlikeInEveryInstance)
{
    // The echo of a steady 4 kHz sine: the spread of its frequency over
    // 50 ms windows (10 Hz a crossing), once the echo has begun.
    auto spread = [](const Settings& settings) {
        const Stereo s = tapeBurstEcho(settings, 0.1f, 4000.0, 1.5, 1.5);
        const std::vector<double> rates = crossingRates(s.left, int(0.2 * 48000), int(0.05 * 48000), 48000.0f);
        const auto range = std::minmax_element(rates.begin(), rates.end());
        return *range.second - *range.first;
    };
    EXPECT_EQ(spread({{TapeDelay::Flutter, 0.0f}}), 0.0) << "no wow, no flutter: the pitch holds";
    EXPECT_GT(spread({{TapeDelay::Flutter, 0.0f}, {TapeDelay::Wow, 1.0f}}), 100.0) << "wow";
    EXPECT_GT(spread({{TapeDelay::Flutter, 1.0f}}), 40.0) << "flutter";

    // The flutter noise is the instance's own, restarted by prepare.
    const Settings both = {{TapeDelay::Flutter, 1.0f}, {TapeDelay::Wow, 1.0f}};
    EXPECT_EQ(tapeBurstEcho(both, 0.1f, 4000.0, 1.5, 1.5).left, tapeBurstEcho(both, 0.1f, 4000.0, 1.5, 1.5).left);
}

TEST(TapeDelay, AStoppedTapeKeepsItsSoundAndTheSafeRangeCommandLimitsTheHeads)
{
    PreparedRig p("TapeDelay", 48000.0f, 120.0, {{TapeDelay::Speed, 0.0f}});
    Stereo sound = effecttest::noise(4800, 0.5f);
    p.rig.render(sound, 512);
    Stereo quiet(int(12 * 48000));
    unsigned flags = 0;
    for (int done = 0; done < quiet.frames(); done += 512)
        flags = p.rig.process(quiet, done, 512, qelPlugin::InputSilent);
    EXPECT_FALSE(flags & qelPlugin::OutputSilent) << "a stopped tape never finishes its tail";

    auto& tape = dynamic_cast<TapeDelay&>(p.rig.module());
    // Default feedback shares: head 4 alone, 0.35 at Feedback 0.5.
    EXPECT_NEAR(tape.headFeedbackTarget(3), 0.35f, 1e-6f);
    tape.setParameter(TapeDelay::Feedback, 1.0f);
    tape.setParameter(TapeDelay::FirstHead + TapeDelay::HeadFeedback, 0.0f); // head 1 at -1
    EXPECT_TRUE(tape.setData(int(qvFourCC("K7zz")), nullptr, 0));
    EXPECT_FLOAT_EQ(tape.headFeedbackTarget(0), -0.25f);
    EXPECT_FLOAT_EQ(tape.headFeedbackTarget(3), 0.25f);
    EXPECT_FLOAT_EQ(tape.headFeedbackTarget(1), 0.0f);
}

// ---------------------------------------------------------------------------
// Multi-tap delays

TEST(MultiTapDelay, TheFirstPresetRowIsTheDefaultTapSettings)
{
    EffectRig rig("MultiTapDelay");
    int length = 0;
    const auto* row = static_cast<const float*>(rig.module().getData(MultiTapDelay::PresetRowId, length));
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(length, 80);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(row[i], rig.module().getParameterDescriptor(MultiTapDelay::FirstTap + i)->defaultValue) << i;
}

TEST(MultiTapDelay, ASyncedBaseTooLongForTheLineIsHalvedAndSaysSo)
{
    // Delay 1 at 30 BPM: sixteen sixteenths are 8 s.
    PreparedRig p("MultiTapDelay", 48000.0f, 30.0, {{MultiTapDelay::Delay, 1.0f}});
    auto& m = dynamic_cast<MultiTapDelay&>(p.rig.module());
    EXPECT_FLOAT_EQ(m.baseFrames(), 4.0f * 48000.0f);
    int length = -1;
    EXPECT_EQ(m.getData(MultiTapDelay::FitsId, length), nullptr);
    EXPECT_EQ(length, 0);
    // Tap 5 feeds the input: the loop has a length. Landing on tap 5
    // itself, it has none.
    EXPECT_NE(m.getData(MultiTapDelay::LoopId, length), nullptr);
    EXPECT_EQ(length, 4);
    m.setParameter(MultiTapDelay::To, 1.0f);
    EXPECT_EQ(m.getData(MultiTapDelay::LoopId, length), nullptr);
}

// Five channels in place through MultiTapSurround: an impulse on L and R,
// the outputs from the impulse on.
std::vector<std::vector<float>> surroundImpulse(const Settings& settings, int frames)
{
    EffectRig rig("MultiTapSurround", 48000.0f, 512);
    rig.info().setInputChannels(5);
    rig.info().setOutputChannels(5);
    for (const auto& s : settings)
        rig.module().setParameter(s.first, s.second);
    rig.module().setStreamInfo(&rig.info());
    const int pre = int(kPreRollSeconds * 48000);
    std::vector<std::vector<float>> ch(5, std::vector<float>(std::size_t(pre + frames)));
    ch[0][std::size_t(pre)] = ch[1][std::size_t(pre)] = 1.0f;
    for (int done = 0; done < pre + frames; done += 512) {
        const int n = std::min(512, pre + frames - done);
        float* p[5];
        for (int c = 0; c < 5; ++c)
            p[c] = ch[std::size_t(c)].data();
        unsigned flags = qelPlugin::Layout4 | qelPlugin::Layout5;
        rig.module().process(p, p, n, &flags, done);
        EXPECT_TRUE((flags & (qelPlugin::Layout4 | qelPlugin::Layout5)) == (qelPlugin::Layout4 | qelPlugin::Layout5));
    }
    for (auto& c : ch)
        c.erase(c.begin(), c.begin() + pre);
    return ch;
}

TEST(MultiTapSurround, TheFourTapsPresetAppliesItsStrayPanAsHardRight)
{
    EffectRig rig("MultiTapSurround");
    rig.module().setParameter(MultiTapSurround::Preset, 1.0f); // "Four Taps"
    int length = 0;
    const auto* row = static_cast<const float*>(rig.module().getData(MultiTapSurround::PresetRowId, length));
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(length, 100);
    EXPECT_FLOAT_EQ(row[1 * 5 + 3], 1.1f) << "the row as stored";

    // A host applies the row: tap 2's pan of 1.1 is limited to 1.
    Settings settings = {{MultiTapSurround::Mix, 1.0f}};
    for (int i = 0; i < 25; ++i)
        settings.push_back({MultiTapSurround::FirstTap + i, row[i]});
    const auto y = surroundImpulse(settings, 49000);
    // The base is two beats at 120 BPM (48000 frames); tap 2 at half of it.
    EXPECT_NEAR(y[0][24000], 0.0f, 1e-6f) << "no negative left gain";
    EXPECT_NEAR(y[1][24000], 2.0f * 0.6675f, 0.02f);
    // Taps 3 and 4 have Rear 1: only the rear pair carries them.
    EXPECT_NEAR(y[0][36000], 0.0f, 1e-6f);
    EXPECT_NEAR(y[2][36000], 2.0f * 0.6675f, 0.02f);
    EXPECT_NEAR(y[3][36000], 0.0f, 1e-6f);
    EXPECT_NEAR(y[3][48000], 2.0f * 0.6675f, 0.02f);
    EXPECT_NEAR(y[1][48000], 0.0f, 1e-6f);
    // The centre gets nothing from the taps (its input was silent).
    for (float v : y[4])
        ASSERT_EQ(v, 0.0f);
}

TEST(MultiTapSurround, AStereoStreamGetsOnlyTheFrontPair)
{
    // The stream info says two channels: only two buffers are touched, the
    // rear taps have nowhere to go.
    EffectRig rig("MultiTapSurround");
    for (int t = 0; t < 5; ++t)
        rig.module().setParameter(MultiTapSurround::FirstTap + 5 * t + MultiTapDelay::TapRear, 0.5f);
    Stereo s = effecttest::noise(48000, 0.5f);
    rig.render(s, 512);
    for (float v : s.left)
        ASSERT_TRUE(std::isfinite(v));
}

// ---------------------------------------------------------------------------
// FilterTapDelay

TEST(FilterTapDelay, ANegativeTapIsTheSameTapInverted)
{
    auto render = [](float phase) {
        Settings settings = {{FilterTapDelay::Mix, 1.0f},
                             {FilterTapDelay::FirstTap + FilterTapDelay::TapPhase, phase}};
        for (int t = 1; t < FilterTapDelay::TapCount; ++t)
            settings.push_back({FilterTapDelay::FirstTap + FilterTapDelay::TapStride * t, 0.0f});
        PreparedRig p("FilterTapDelay", 48000.0f, 120.0, settings);
        return impulseResponse(p.rig, 20000);
    };
    const Stereo plus = render(0.0f);
    const Stereo minus = render(1.0f);
    float loudest = 0.0f;
    for (int i = 0; i < plus.frames(); ++i) {
        loudest = std::max(loudest, std::fabs(plus.left[std::size_t(i)]));
        ASSERT_FLOAT_EQ(minus.left[std::size_t(i)], -plus.left[std::size_t(i)]) << i;
    }
    EXPECT_GT(loudest, 0.005f) << "the band-passed tap sounds";
}

TEST(FilterTapDelay, AFilterSwitchedWhileTheTapSoundsFadesItOutAndBackIn)
{
    // Tap 1 alone, unfiltered, on a 300 Hz sine; after 1.5 s its filter
    // becomes a high-pass. The switch must not jump: the tap fades to
    // silence, changes filter and fades back in.
    const float rate = 48000.0f;
    Settings settings = {{FilterTapDelay::Mix, 1.0f},
                         {FilterTapDelay::Feedback, 0.0f},
                         {FilterTapDelay::FirstTap + FilterTapDelay::TapFilter, 0.0f}};
    for (int t = 1; t < FilterTapDelay::TapCount; ++t)
        settings.push_back({FilterTapDelay::FirstTap + FilterTapDelay::TapStride * t, 0.0f});
    PreparedRig p("FilterTapDelay", rate, 120.0, settings, 256);
    const int half = 256 * 280; // about 1.5 s, on a block boundary
    Stereo s(2 * half);
    for (int i = 0; i < s.frames(); ++i)
        s.left[std::size_t(i)] = s.right[std::size_t(i)] = float(0.25 * std::sin(2.0 * M_PI * 300.0 * i / rate));
    for (int done = 0; done < s.frames(); done += 256) {
        if (done == half)
            p.rig.module().setParameter(FilterTapDelay::FirstTap + FilterTapDelay::TapFilter, 1.0f); // Highpass
        p.rig.process(s, done, std::min(256, s.frames() - done), 0);
    }
    const float before = largestStep(s, half / 2, half);
    EXPECT_GT(before, 0.005f) << "the tap sounds";
    EXPECT_LT(largestStep(s, half, 2 * half), 1.5f * before);
    // Somewhere in between the tap was silent.
    float quietest = 1.0f;
    for (int i = half; i + 64 < 2 * half; i += 64) {
        float peak = 0.0f;
        for (int j = i; j < i + 64; ++j)
            peak = std::max(peak, std::fabs(s.left[std::size_t(j)]));
        quietest = std::min(quietest, peak);
    }
    EXPECT_LT(quietest, 0.01f);
    // ...and sounds again through its new filter.
    float last = 0.0f;
    for (int i = 2 * half - int(0.2 * rate); i < 2 * half; ++i)
        last = std::max(last, std::fabs(s.left[std::size_t(i)]));
    EXPECT_GT(last, 0.1f);
}

TEST(FilterTapDelay, ALinkedFeedbackDelayFollowsTheMasterDelay)
{
    PreparedRig p("FilterTapDelay", 48000.0f, 120.0, {});
    auto& f = dynamic_cast<FilterTapDelay&>(p.rig.module());
    EXPECT_EQ(f.feedbackFrames(), 48000); // "2" at 120 BPM
    f.setParameter(FilterTapDelay::MasterDelay, note(kQuarter, kNotes));
    EXPECT_EQ(f.feedbackFrames(), 24000);
    f.setParameter(FilterTapDelay::Sync, 0.0f);
    EXPECT_EQ(f.feedbackFrames(), int(f.masterFrames()));
}

TEST(FilterTapDelay, TheSafeRangeCommandHoldsTheLoopUnderUnityAndKeepsTheStoredValue)
{
    // One unfiltered tap at the master delay, full feedback: each pass
    // through the loop repeats at the same height; after 'K7zz' at 0.9.
    auto passes = [](bool safe) {
        Settings settings = {{FilterTapDelay::Mix, 1.0f}, {FilterTapDelay::Feedback, 1.0f},
                             {FilterTapDelay::HighCut, 1.0f}};
        for (int t = 0; t < FilterTapDelay::TapCount - 1; ++t)
            settings.push_back({FilterTapDelay::FirstTap + FilterTapDelay::TapStride * t, 0.0f});
        settings.push_back({FilterTapDelay::FirstTap + FilterTapDelay::TapStride * 7 + FilterTapDelay::TapFilter, 0.0f});
        PreparedRig p("FilterTapDelay", 48000.0f, 120.0, settings);
        if (safe) {
            EXPECT_TRUE(p.rig.module().setData(int(qvFourCC("K7zz")), nullptr, 0));
            EXPECT_EQ(p.rig.module().getParameter(FilterTapDelay::Feedback), 1.0f);
        }
        const Stereo y = impulseResponse(p.rig, 3 * 48000);
        return y.right[2 * 48000] / y.right[48000];
    };
    EXPECT_NEAR(passes(false), 1.0f, 0.01f);
    EXPECT_NEAR(passes(true), 0.9f, 0.01f);
}

TEST(FilterTapDelay, PitchModeSweepsAnOctaveEitherWayAndHoldsThePitchAtTheMiddle)
{
    // One unfiltered tap hard left, no feedback, a 400 Hz sine through the
    // pitch stage; the echo's frequency over 20 ms windows.
    auto echoRates = [](float depth) {
        const float rate = 48000.0f;
        Settings settings = {{FilterTapDelay::Mix, 1.0f},
                             {FilterTapDelay::Feedback, 0.0f},
                             {FilterTapDelay::ModMode, 1.0f}, // "Pitch"
                             {FilterTapDelay::ModDepth, depth},
                             {FilterTapDelay::FirstTap + FilterTapDelay::TapFilter, 0.0f}};
        for (int t = 1; t < FilterTapDelay::TapCount; ++t)
            settings.push_back({FilterTapDelay::FirstTap + FilterTapDelay::TapStride * t, 0.0f});
        PreparedRig p("FilterTapDelay", rate, 120.0, settings);
        Stereo s(int(2 * rate));
        for (int i = 0; i < s.frames(); ++i)
            s.left[std::size_t(i)] = s.right[std::size_t(i)] = float(0.25 * std::sin(2.0 * M_PI * 400.0 * i / rate));
        p.rig.render(s, 512);
        return crossingRates(s.left, int(0.5 * rate), int(0.02 * rate), rate);
    };
    for (double r : echoRates(0.5f))
        EXPECT_NEAR(r, 400.0, 30.0) << "Mod Depth at its middle keeps the pitch";
    for (float depth : {0.0f, 1.0f}) {
        const std::vector<double> rates = echoRates(depth);
        const auto range = std::minmax_element(rates.begin(), rates.end());
        // An octave down (200 Hz) and up (800 Hz), and no further.
        EXPECT_NEAR(*range.first, 200.0, 30.0) << depth;
        EXPECT_NEAR(*range.second, 800.0, 60.0) << depth;
    }
}

// ---------------------------------------------------------------------------
// ValvetoneDelay

TEST(ValvetoneDelay, TheLineIsSizedByPrepareAndTheFirstBlockAllocatesNothing)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    k7RegisterEffectModules();
    qvStreamInfo info;
    info.setSampleRate(48000.0f);
    info.setBlockSize(512);
    // Built without stream information: nothing to echo into yet, so the
    // input passes through.
    ValvetoneDelay d(nullptr, nullptr);
    Stereo s = effecttest::noise(512, 0.5f);
    const Stereo original = s;
    float* io[2] = {s.left.data(), s.right.data()};
    unsigned flags = 0;
    d.process(io, io, 512, &flags, 0);
    EXPECT_EQ(s.left, original.left);

    // The host's prepare sizes the line; the first block then allocates
    // nothing.
    d.setStreamInfo(&info);
    long allocations = 0;
    {
        varnel::test::CountAllocations counting;
        d.process(io, io, 512, &flags, 0);
        allocations = counting.count();
    }
    EXPECT_EQ(allocations, 0);
}

TEST(ValvetoneDelay, AllSoundOffClearsTheFiltersAndTheTailButKeepsTheEchoes)
{
    PreparedRig p("ValvetoneDelay", 48000.0f, 120.0, {{ValvetoneDelay::Mix, 1.0f}});
    Stereo pre(24000);
    p.rig.render(pre, 512);
    auto& d = dynamic_cast<ValvetoneDelay&>(p.rig.module());
    const uint8_t allSoundOff[3] = {176, 120, 0};
    EXPECT_TRUE(d.receiveMidi(allSoundOff));
    EXPECT_EQ(d.tailCountdown, 0);
    // Note "8D" (1.5 beats stored): the right echo 0.75 beats on.
    Stereo s(20000);
    s.left[0] = s.right[0] = 1.0f;
    p.rig.render(s, 512);
    EXPECT_GT(std::fabs(s.right[18000]), 0.1f);
}

} // namespace delaytest
