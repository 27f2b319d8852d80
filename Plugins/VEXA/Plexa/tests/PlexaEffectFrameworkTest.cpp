// The effect base and the factory: the base kinds' names and texts, a new
// effect's parameters, the two tail patterns counted to the frame, the
// table of 55 codes, synced lengths without a tempo, and each effect's own
// random numbers.
#include "PlexaEffectRig.h"

#include "effects/FXDelays.h"
#include "effects/FXFilters.h"
#include "effects/FXRoomReverbs.h"
#include "effects/FXTapeGrain.h"

#include "K7Base/k7Random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace plexaeffectframeworktest {

using namespace plexafxtest;
using Kind = FX::Kind;

/// An effect with one parameter of a given kind and no name of its own.
class KindProbe : public FX
{
public:
    KindProbe(Kind kind, float value)
    {
        const Parameter parameters[] = {{0, nullptr, kind, value}};
        describe("Probe", parameters);
    }

protected:
    void render(float*, int, double) override {}
};

/// An effect that keeps the base's parameters and writes a set level into
/// every sample, whatever comes in; it counts its blocks.
class LevelProbe : public FX
{
public:
    explicit LevelProbe(TailPattern pattern) : FX(pattern) {}
    float level = 0.0f;
    int blocks = 0;

protected:
    void render(float* frames, int count, double) override
    {
        ++blocks;
        std::fill_n(frames, 2 * count, level);
    }
};

struct KindRow
{
    Kind kind;
    float value;
    const char* name;
    const char* text;
};

TEST(PlexaEffectFrameworkTest, EachKindNamesItsParameterAndShowsItsValue)
{
    const KindRow rows[] = {
        {Kind::None, 0.25f, "", "25 %"},
        {Kind::Mix, 0.5f, "Mix", "50 %"},
        {Kind::Sync, 0.5f, "Sync", "OFF"},
        {Kind::Sync, 0.51f, "Sync", "ON"},
        {Kind::Rate, 0.0f, "Rate", "20.00 s"},
        {Kind::Rate, 0.5f, "Rate", "1.00 s"},
        {Kind::Rate, 0.75f, "Rate", "4.47 Hz"},
        {Kind::Rate, 1.0f, "Rate", "20.00 Hz"},
        {Kind::Depth, 0.3f, "Depth", "30 %"},
        {Kind::Delay, 0.5f, "Delay", "10.0 ms"},
        {Kind::Gain, 0.0f, "Gain", "-18.0 dB"},
        {Kind::Gain, 0.5f, "Gain", "0.0 dB"},
        {Kind::Gain, 1.0f, "Gain", "18.0 dB"},
        {Kind::Feedback, 0.9f, "Feedback", "90 %"},
        {Kind::Phase, 0.5f, "Phase", "180\u00B0"},
        {Kind::HFDamp, 0.75f, "HF Damp", "25 %"},
        {Kind(42), 0.6f, "", "60 %"},
    };
    for (const KindRow& row : rows) {
        KindProbe probe(row.kind, row.value);
        char name[32], text[32];
        probe.paramName(0, name, sizeof name);
        probe.paramText(0, text, sizeof text);
        EXPECT_STREQ(name, row.name) << int(row.kind);
        EXPECT_STREQ(text, row.text) << int(row.kind) << " at " << row.value;
    }
}

TEST(PlexaEffectFrameworkTest, ANewEffectHasTheBaseParametersAndTail)
{
    LevelProbe fx(FX::TailPattern::OutputCheck);
    const Kind kinds[4] = {Kind::Mix, Kind::Sync, Kind::Rate, Kind::Depth};
    const float values[4] = {0.5f, 0.0f, 0.5f, 0.5f};
    for (int i = 0; i < FX::ParameterCount; ++i) {
        EXPECT_EQ(fx.kind(i), i < 4 ? kinds[i] : Kind::None) << i;
        EXPECT_EQ(fx.getParam(i), i < 4 ? values[i] : 0.0f) << i;
    }
    char title[8] = "?";
    fx.paramName(-1, title, sizeof title);
    EXPECT_STREQ(title, "");
    EXPECT_EQ(fx.tailLength(), 200000);
    EXPECT_EQ(fx.sampleRate(), 44100.0f);
    // Listed parameters take their row; the others lose the base's.
    KindProbe described(Kind::HFDamp, 0.75f);
    EXPECT_EQ(described.kind(1), Kind::None);
    EXPECT_EQ(described.getParam(2), 0.0f);
}

/// Feeds `fx` blocks of `n` frames flagged silent until it passes one
/// untouched; answers how many it processed (-1: it never stopped).
int silentBlocksProcessed(LevelProbe& fx, int n, int limit = 1000)
{
    std::vector<float> block(size_t(2 * n));
    const int before = fx.blocks;
    for (int b = 0; b < limit; ++b) {
        std::fill(block.begin(), block.end(), 3.0f);
        uint8_t silent = 1;
        fx.process(block.data(), n, 0.0, &silent);
        if (fx.blocks == before + b) {
            EXPECT_EQ(silent, 1);
            EXPECT_EQ(block, std::vector<float>(size_t(2 * n), 3.0f)) << "untouched";
            return b;
        }
    }
    return -1;
}

void soundBlock(LevelProbe& fx, int n, uint8_t* flag = nullptr)
{
    std::vector<float> block(size_t(2 * n), 0.5f);
    uint8_t silent = 0;
    fx.process(block.data(), n, 0.0, flag ? flag : &silent);
}

TEST(PlexaEffectFrameworkTest, WithTheOutputCheckTheTailRunsFromTheLastSoundItMade)
{
    LevelProbe fx(FX::TailPattern::OutputCheck);
    fx.setSampleRate(44100.0f);
    soundBlock(fx, 1000);
    // While it rings above -100 dB, silent blocks come back as sound.
    fx.level = 0.00001f;
    std::vector<float> block(2000);
    for (int b = 0; b < 300; ++b) {
        uint8_t silent = 1;
        fx.process(block.data(), 1000, 0.0, &silent);
        ASSERT_EQ(silent, 0) << b;
    }
    // Then 200000 frames of processed, flagged blocks: counted down from
    // 200000 by 1000 a block, the counter turns negative in the 201st.
    fx.level = 0.000005f; // |left| + |right| = 0.00001: not above
    EXPECT_EQ(silentBlocksProcessed(fx, 1000), 201);
    // The first block of sound loads the counter again.
    soundBlock(fx, 1000);
    EXPECT_EQ(silentBlocksProcessed(fx, 1000), 201);
    // A caller without a flag gives sound.
    fx.process(block.data(), 1000, 0.0, nullptr);
    EXPECT_EQ(silentBlocksProcessed(fx, 500), 401);
}

TEST(PlexaEffectFrameworkTest, ClearingCountsTheWholeTailAsSoundFromTheLastInput)
{
    LevelProbe fx(FX::TailPattern::Clearing);
    fx.setSampleRate(44100.0f);
    soundBlock(fx, 1000);
    fx.level = 1.0f; // loud, and it makes no difference
    std::vector<float> block(2000);
    int cleared = 0;
    for (;;) {
        uint8_t silent = 1;
        const int before = fx.blocks;
        fx.process(block.data(), 1000, 0.0, &silent);
        if (fx.blocks == before)
            break;
        EXPECT_EQ(silent, 0);
        ++cleared;
    }
    EXPECT_EQ(cleared, 201);
    soundBlock(fx, 1000);
    EXPECT_EQ(silentBlocksProcessed(fx, 1000), 201);
}

TEST(PlexaEffectFrameworkTest, SoundInTheOutputOnlyCountsAboveTheThreshold)
{
    for (const float level : {0.000005f, 0.0000051f}) {
        LevelProbe fx(FX::TailPattern::OutputCheck);
        fx.setSampleRate(44100.0f);
        fx.level = level;
        std::vector<float> block(128);
        uint8_t silent = 1;
        fx.process(block.data(), 64, 0.0, &silent);
        EXPECT_EQ(silent, level > 0.000005f ? 0 : 1) << level;
    }
}

// -- The factory -------------------------------------------------------------------------------

struct MenuRow
{
    int code;
    const char* menu;
};

// The menu, as the Effect element's "FX" offers it.
const MenuRow kMenu[] = {
    {0, "Reverb"},          {1, "Hall Reverb"},      {2, "Plate Reverb"},     {3, "Room Reverb"},
    {4, "Reverse Reverb"},  {5, "Non-Linear Reverb"}, {6, "Early Reflections"}, {7, "Tuned Resonators"},
    {8, "Overheads"},       {9, "NuVerb"},           {10, "Delay"},           {11, "Stereo Delay"},
    {12, "Long Delay"},     {13, "Tape Delay"},      {14, "Ducking Delay"},   {15, "Grain Delay"},
    {16, "Diffuser Delay"}, {19, "Chorus + Reverb"}, {20, "Chorus"},          {21, "Quad Chorus"},
    {22, "Space Chorus"},   {23, "Ensemble"},        {30, "Flanger"},         {31, "Step Flanger"},
    {40, "Phaser"},         {41, "Deep Phaser"},     {42, "Bi-Phaser"},       {50, "Pan / Tremolo"},
    {51, "Stereo Width"},   {52, "Stereo Enhancer"}, {54, "Scanner Vibrato"}, {55, "Rotary Speaker"},
    {56, "Rotary Speaker 2"}, {60, "Pitch Shift"},   {61, "Detune"},          {70, "Vintage Filter"},
    {71, "Wah Pedal"},      {72, "TalkBox"},         {80, "Shelf EQ"},        {81, "Parametric EQ"},
    {82, "Hi/Lo Filter"},   {85, "Enhancer"},        {90, "Limiter"},         {91, "Compressor"},
    {92, "Multiband"},      {93, "Punch"},           {94, "Maximizer"},       {95, "Gate"},
    {100, "Distortion"},    {101, "Overdrive"},      {102, "Bit Reduction"},  {103, "Amp Simulator"},
    {104, "Tube Drive"},    {105, "Waveshaper"},     {110, "Modulate L/R"},
};

const MenuRow* menuRow(int code)
{
    for (const MenuRow& row : kMenu) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

TEST(PlexaEffectFrameworkTest, CreateFXNamesTheMenuAndLeavesEmptyCodesAlone)
{
    ASSERT_EQ(sizeof kMenu / sizeof kMenu[0], 55u);
    int count = 0;
    fxTypes(count);
    EXPECT_EQ(count, 55);
    for (int code = -3; code < 300; ++code) {
        char name[32] = "untouched";
        EXPECT_EQ(createFX(code, name, sizeof name), nullptr) << code;
        const MenuRow* row = menuRow(code);
        EXPECT_STREQ(name, row ? row->menu : "untouched") << code;
        std::unique_ptr<FX> fx(createFX(code));
        if (!row) {
            EXPECT_EQ(fx, nullptr) << code;
        }
    }
    // A short buffer gets the start of the name.
    char cut[5];
    createFX(1, cut, sizeof cut);
    EXPECT_STREQ(cut, "Hall");
    // Every reverb and delay is made, each as its own title says.
    for (int code = 0; code <= 16; ++code)
        EXPECT_NE(std::unique_ptr<FX>(createFX(code)), nullptr) << code;
    EXPECT_EQ(EffectRig(3).name(-1), "Fennverb");
}

// -- Synced lengths ----------------------------------------------------------------------------

/// A synced length read off an effect: Delay's left tap, Reverse Reverb's
/// length, Tape Delay's fourth head at its longest.
struct SyncedRow
{
    int code;
    std::vector<std::pair<int, float>> values;
    int (*length)(EffectRig&);
    int at120Bpm;
    int limit;
};

TEST(PlexaEffectFrameworkTest, ASyncedLengthWithoutATempoCountsAs120BpmAndFitsItsLine)
{
    const SyncedRow rows[] = {
        // 8 beats of 22050 samples halved to the line's 66589 samples.
        {10, {{1, 1.0f}, {2, 1.0f}}, [](EffectRig& r) { return r.as<FX_Delay>().leftTap(); }, 44100, 66589},
        // ... to the history's 44099.
        {4, {{1, 1.0f}, {2, 1.0f}}, [](EffectRig& r) { return r.as<FX_ReverseVerb>().length(); }, 22050, 44099},
        // ... to the tape's 132739 (3.01 s in single precision: 132740 samples).
        {13, {{1, 1.0f}, {2, 1.0f}, {8, 1.0f}}, [](EffectRig& r) { return r.as<FX_TapeDel>().head(3); }, 88200,
         132739},
    };
    for (const SyncedRow& row : rows) {
        // No tempo given yet: 120 BPM.
        EffectRig rig(row.code, 44100.0f, row.values, 0.0f);
        // Reverse Reverb takes a new length at most every quarter second.
        Frames f = noise(16384, 0.5f, 1);
        rig.run(f);
        EXPECT_EQ(row.length(rig), row.at120Bpm) << row.code;
        // A tempo of no beats per sample, or fewer than none, counts as 120 BPM.
        for (float beatsPerSample : {0.0f, -1.0f}) {
            rig.fx->setTempo(0.0f, beatsPerSample);
            rig.run(f);
            EXPECT_EQ(row.length(rig), row.at120Bpm) << row.code << " at " << beatsPerSample;
        }
        // Almost none: 10^30 samples a beat, halved 32 times, is still too
        // long; the line's length it is.
        rig.fx->setTempo(1e-25f, 1e-30f);
        rig.run(f);
        EXPECT_EQ(row.length(rig), row.limit) << row.code;
    }
}

// -- Random numbers ----------------------------------------------------------------------------

TEST(PlexaEffectFrameworkTest, EachEffectDrawsFromItsOwnGenerator)
{
    // Grain Delay with every spread random, Tape Delay with its full wow,
    // the Vintage Filter's sample-and-hold at its fastest and deepest.
    struct Case
    {
        int code;
        std::vector<std::pair<int, float>> values;
    };
    const Case cases[] = {
        {15, {{4, 0.1f}, {6, 1.0f}, {7, 1.0f}, {9, 1.0f}, {10, 1.0f}}},
        {13, {{4, 1.0f}, {3, 0.9f}}},
        {70, {{5, 1.0f}, {6, 0.0f}}},
    };
    for (const Case& c : cases) {
        const Frames input = noise(44100, 0.5f, 12);
        EffectRig alone(c.code, 44100.0f, c.values);
        Frames expected = input;
        alone.run(expected, 441);
        // The same effect again, while another of its kind and the thread's
        // own generator draw between its blocks: it plays the same.
        EffectRig again(c.code, 44100.0f, c.values);
        EffectRig other(c.code, 44100.0f, c.values);
        Frames heard = input;
        Frames elsewhere = input;
        for (int done = 0; done < 44100; done += 441) {
            uint8_t s1 = 0, s2 = 0;
            other.fx->process(elsewhere.data() + 2 * done, 441, 0.0, &s2);
            k7ThreadRandom().next();
            again.fx->process(heard.data() + 2 * done, 441, 0.0, &s1);
        }
        EXPECT_EQ(heard, expected) << c.code;
        // Seeded apart, they drift apart.
        EffectRig seeded(c.code, 44100.0f, c.values);
        if (c.code == 15)
            seeded.as<FX_GrainDel>().random().setSeed(99);
        else if (c.code == 13)
            seeded.as<FX_TapeDel>().random().setSeed(99);
        else
            seeded.as<FX_Filter>().random().setSeed(99);
        Frames apart = input;
        seeded.run(apart, 441);
        EXPECT_NE(apart, expected) << c.code;
    }
}

} // namespace plexaeffectframeworktest
