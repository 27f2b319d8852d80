// Instrument throughput: for every instrument type (the family's and the
// test instruments), holds 1, 8 and 16 notes at 48 kHz and renders them in
// 512-frame blocks, printing per type and voice count the seconds taken,
// the times real time and the allocations per block. Each type plays its
// standard sound (InstrumentRig): the Sampler a looping 24-bit stereo sine,
// the physical model a pluck, the audio input synth a live 440 Hz tone.
//
//     InstrumentBench [--seconds S] [--block N] [--runs N] [--cpu] [TYPE...]
//
// A TYPE may name settings after a colon ("AnaloguePoly:worst", one of
// kSettings below), played after the defaults of every type.
//
// --runs renders each case N times and keeps the fastest (3; 10 s each);
// --cpu times by CPU time (ThroughputBench.h). Each row also gives the time
// of the case's first and last second (the fastest of the runs) and their
// ratio: held notes cost the same throughout, or something decays into the
// processor's slow path for denormals (the benchmark, like a test, renders
// without the audio thread's setting that flushes them). The notes are a spread of
// keys around middle C at velocity 100, held for the whole run (the default
// envelopes sustain at full level). The slice player (all its notes on its
// one slice, polyphony 16) and the stretcher (a case per grain mode) play a
// short loop, and the scratcher its preset pattern of note 60: their notes
// start again every half second (the "+Start" cases move Start every
// block, so that the sounding voices jump), as do the electric piano's
// (whose struck notes fade) and the preview's (one file, played once per
// key, so one voice only). The last column, "sounding", is the share of
// blocks whose output passes -60 dBFS (checked in the first run, which
// with --runs 2 or more is not the one that counts). The drum module hits one pad per voice
// (its looping sine rings for the whole case); its "kit" case gives every
// pad both layers and three effects.
//
// Targets (kTargets; the "target" column, "-" where a row has none): each
// case's times real time at the voices its target names (a row of that
// count is added where the standard ones lack it) and below; 0 allocations
// per block and "last/1st" at most 1.2 for every row. The last line lists
// the rows that miss a target.

#include "ThroughputBench.h"

#include "K7InstrumentsTest/InstrumentRig.h"
#include "K7InstrumentsTest/TestSamples.h"
#include "K7InstrumentsTest/TestSineSynth.h"
#include "K7Instruments/K7InstrumentModules.h"

#include "TestSupport/AllocationCounter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr float kRate = 48000.0f;
constexpr int kVoiceCounts[] = {1, 8, 16};
/// Every row's bound on the last second's time over the first's.
constexpr double kMostLastOverFirst = 1.2;

/// A case's speed target: at least `xRealTime` with up to `voices` notes
/// held. `name` is a case ("Sampler", "AnaloguePoly:worst"), or a type
/// whose every settings case it covers ("Stretcher").
struct Target
{
    const char* name;
    int voices;
    double xRealTime;
};
const Target kTargets[] = {
    {"AnaloguePoly:worst", 8, 3.0},
    {"AudioInputSynth", 16, 20.0},
    {"DrumModule:kit", 16, 5.0},
    {"ElectricPianoModel:bell+noise", 16, 5.0},
    {"FMSynth", 16, 20.0},
    {"PhysicalModel", 16, 20.0},
    {"Sampler", 16, 10.0},
    {"SlicePlayer", 16, 10.0},
    {"Stretcher", 16, 10.0},
    {"SuperAnalog", 16, 5.0},
    {"TestSynth", 16, 20.0},
    {"TonewheelOrgan", 10, 50.0},
    {"VintageBassline", 16, 100.0},
    {"VocalCords", 16, 50.0},
    {"VocalSynth", 16, 50.0},
    // One sine oscillator a voice on the synth base.
    {"TestSineSynth", 16, 50.0},
};
/// A block sounds when its peak passes -60 dBFS.
constexpr float kSoundingLevel = 0.001f;

/// The larger magnitude in either channel of a block (checked after the
/// timed render, from the block the render left).
float peakOf(const float* left, const float* right, int n)
{
    float peak = 0.0f;
    for (int i = 0; i < n; ++i)
        peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    return peak;
}

// Settings cases: a type's most expensive sound.
struct Settings
{
    const char* name;
    const char* type;
    struct Value
    {
        const char* id;
        float value;
    };
    Value values[8];
    /// What the values cannot say (null: nothing).
    void (*setUp)(k7instrumenttest::InstrumentRig& rig) = nullptr;
    /// An edit before every block of the case (null: none).
    void (*everyBlock)(k7instrumenttest::InstrumentRig& rig, int block) = nullptr;
};

// Start moves every block, over the first half of the loop: the sounding
// voices move with it.
void moveStart(k7instrumenttest::InstrumentRig& rig, int block)
{
    static const int start = rig.module().findParameter("Start");
    rig.module().setParameter(start, float(block % 32) / 64.0f);
}

// Every pad with both layers (the rig gives layer A its sine) and three
// effects: a filter, a compressor and a phaser.
void fullDrumKit(k7instrumenttest::InstrumentRig& rig)
{
    for (char pad = 'A'; pad <= 'P'; ++pad) {
        const std::string letter(1, pad);
        rig.setText(rig.module().findParameter((letter + "2_Wave").c_str()), k7instrumenttest::loopingSineSample());
        const float types[3] = {3.0f, 5.0f, 8.0f};
        for (int slot = 0; slot < 3; ++slot) {
            const std::string id = letter + "_FX" + std::to_string(slot + 1) + "Alg";
            rig.module().setParameter(rig.module().findParameter(id.c_str()), types[slot] / 12.0f);
        }
    }
}
const Settings kSettings[] = {
    // Both oscillators quad, doubling, audio-rate Mod 1 from oscillator 1
    // to the filter, saturation and drive, a closed filter that moves.
    {"AnaloguePoly:worst",
     "AnaloguePoly",
     {{"Osc1Quad", 1.0f},
      {"Osc2Quad", 1.0f},
      {"Doubling", 1.0f},
      {"Mod1Source", 2.0f / 3.0f},
      {"Mod1Dest", 5.0f / 6.0f},
      {"Mod1Depth", 0.8f},
      {"LpfDrive", 0.9f},
      {"MixDrive", 0.7f}}},
    {"SlicePlayer:16", "SlicePlayer", {{"Polyphony", 1.0f}}},
    // Every drawbar out and leakage: all 96 wheels sound.
    {"TonewheelOrgan:full",
     "TonewheelOrgan",
     {{"Drawbar1", 1.0f},
      {"Drawbar2", 1.0f},
      {"Drawbar4", 1.0f},
      {"Drawbar5", 1.0f},
      {"Drawbar6", 1.0f},
      {"Drawbar7", 1.0f},
      {"Drawbar9", 1.0f},
      {"Leakage", 0.5f}}},
    // Bell and hammer noise on every voice, polyphony enough for 16 notes,
    // the longest decays so that every voice sounds for the whole case.
    {"ElectricPianoModel:bell+noise",
     "ElectricPianoModel",
     {{"BellMix", 0.7f},
      {"BellPUMix", 0.5f},
      {"BellDecay", 1.0f},
      {"NoiseMix", 0.5f},
      {"NoiseDecay", 1.0f},
      {"Decay", 1.0f},
      {"Polyphony", 1.0f}}},
    {"Stretcher:Monophonic", "Stretcher", {{"Mode", 0.25f}}},
    {"Stretcher:Vocoder", "Stretcher", {{"Mode", 0.5f}}},
    {"Stretcher:Cyclic", "Stretcher", {{"Mode", 0.75f}}},
    {"Stretcher:Varispeed", "Stretcher", {{"Mode", 1.0f}}},
    {"Stretcher:Polyphonic+Start", "Stretcher", {{"Mode", 0.0f}}, nullptr, &moveStart},
    {"Stretcher:Monophonic+Start", "Stretcher", {{"Mode", 0.25f}}, nullptr, &moveStart},
    {"Stretcher:Vocoder+Start", "Stretcher", {{"Mode", 0.5f}}, nullptr, &moveStart},
    {"Stretcher:Cyclic+Start", "Stretcher", {{"Mode", 0.75f}}, nullptr, &moveStart},
    {"Stretcher:Varispeed+Start", "Stretcher", {{"Mode", 1.0f}}, nullptr, &moveStart},
    {"DrumModule:kit", "DrumModule", {}, &fullDrumKit},
};

// The sample players' sound is a loop (or a pattern) shorter than a case,
// the preview plays its file once, and the electric piano's struck notes
// fade within two seconds at its defaults: their notes start again every
// half second, so that the case times sound, not silence.
bool restarts(const std::string& type)
{
    return type == "SlicePlayer" || type == "Stretcher" || type == "Scratcher" || type == "Preview"
           || type == "ElectricPianoModel";
}

// The preview auditions one file: its keys all start the same one.
bool playsOneSound(const std::string& type)
{
    return type == "Preview";
}

/// The key of a case's voice `v`.
int noteOf(const std::string& type, int v)
{
    // The scratcher plays its preset pattern of note 60 (one at a time);
    // the drum module hits one pad after another.
    return type == "SlicePlayer" ? 48 : type == "Scratcher" ? 60 : type == "DrumModule" ? 48 + v % 16 : 48 + (v * 7) % 36;
}

void startNotes(k7instrumenttest::InstrumentRig& rig, const std::string& type, int voices)
{
    for (int v = 0; v < voices; ++v)
        rig.noteOn(noteOf(type, v), 100);
}

// A restart releases the keys a block before it strikes them again: the
// preview acts on a key's change only at a block.
void releaseNotes(k7instrumenttest::InstrumentRig& rig, const std::string& type, int voices)
{
    for (int v = 0; v < voices; ++v)
        rig.noteOff(noteOf(type, v));
}

const Settings* settingsNamed(const std::string& name)
{
    for (const Settings& s : kSettings) {
        if (name == s.name)
            return &s;
    }
    return nullptr;
}

/// The target of a case: its own, else its type's; null for none.
const Target* targetOf(const std::string& name)
{
    const Settings* settings = settingsNamed(name);
    for (const std::string& key : {name, std::string(settings ? settings->type : "")}) {
        for (const Target& t : kTargets) {
            if (key == t.name)
                return &t;
        }
    }
    return nullptr;
}

/// The voice counts a case runs: the standard ones, and its target's.
std::vector<int> voiceCountsOf(const Target* target)
{
    std::vector<int> counts(std::begin(kVoiceCounts), std::end(kVoiceCounts));
    if (target && std::find(counts.begin(), counts.end(), target->voices) == counts.end()) {
        counts.push_back(target->voices);
        std::sort(counts.begin(), counts.end());
    }
    return counts;
}

struct Result
{
    double seconds = -1.0; // negative: not created
    double allocationsPerBlock = 0.0;
    /// The share of blocks whose output sounds (peak above kSoundingLevel).
    double sounding = 0.0;
    /// The time the first and the last second of the case took.
    double firstSecond = 0.0;
    double lastSecond = 0.0;
};

/// `watchSound`: the run also checks each block's peak (Result::sounding),
/// which costs a little; the fastest run counts, so with two runs or more
/// an unwatched one does.
Result timeCase(const char* name, int voices, const throughput::Options& o, bool watchSound)
{
    Result r;
    const Settings* settings = settingsNamed(name);
    const std::string type = settings ? settings->type : name;
    k7instrumenttest::InstrumentRig rig(type.c_str(), kRate, o.block);
    if (!rig.created())
        return r;
    if (settings) {
        for (const Settings::Value& v : settings->values) {
            if (v.id)
                rig.module().setParameter(rig.module().findParameter(v.id), v.value);
        }
        if (settings->setUp)
            settings->setUp(rig);
    }
    startNotes(rig, type, voices);
    // A block, then the control thread's idle work (modules that make
    // their voices' buffers there), then a block in which every voice has
    // what it needs.
    rig.render(o.block, o.block);
    rig.module().idle();
    rig.render(o.block, o.block);
    const int blocks = int(o.seconds * kRate) / o.block;
    std::vector<float> left(std::size_t(o.block)), right(std::size_t(o.block));
    float* channels[2] = {left.data(), right.data()};
    long allocations = 0;
    // The blocks of one second, timed at the start and at the end of the
    // case: a held note costs the same throughout (no decay into the
    // processor's slow path for denormals).
    const int second = std::min(std::max(int(kRate) / o.block, 1), blocks);
    double mark = 0.0;
    long sounding = 0;
    const double start = throughput::now(o.cpuTime);
    {
        varnel::test::CountAllocations counting;
        const int every = std::max(int(0.5f * kRate) / o.block, 2);
        for (int b = 0; b < blocks; ++b) {
            if (b == second)
                r.firstSecond = throughput::now(o.cpuTime) - start;
            if (b == blocks - second)
                mark = throughput::now(o.cpuTime);
            if (restarts(type) && b % every == every - 2)
                releaseNotes(rig, type, voices);
            if (restarts(type) && b % every == every - 1)
                startNotes(rig, type, voices);
            if (settings && settings->everyBlock)
                settings->everyBlock(rig, b);
            unsigned flags = qelPlugin::InputSilent | qelPlugin::OutputSilent | qelPlugin::ClearOutputs;
            rig.module().process(nullptr, channels, o.block, &flags, 0);
            if (watchSound)
                sounding += peakOf(left.data(), right.data(), o.block) > kSoundingLevel ? 1 : 0;
        }
        allocations = counting.count();
    }
    const double stop = throughput::now(o.cpuTime);
    r.seconds = stop - start;
    r.lastSecond = stop - mark;
    r.allocationsPerBlock = blocks > 0 ? double(allocations) / blocks : 0.0;
    r.sounding = blocks > 0 ? double(sounding) / blocks : 0.0;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    throughput::Options o;
    o.seconds = 10.0;
    o.runs = 3;
    if (!throughput::readOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--seconds S] [--block N] [--runs N] [--cpu] [TYPE...]\n", argv[0]);
        return 2;
    }
    const std::string unseen = varnel::test::uncountedAllocationKinds();
    if (!unseen.empty())
        std::fprintf(stderr, "warning: the allocation counter misses: %s\n", unseen.c_str());
    k7RegisterInstrumentModules();
    k7instrumenttest::registerTestInstruments();
    if (o.types.empty()) {
        int count = 0;
        const K7InstrumentModuleType* types = k7InstrumentModuleTypes(count);
        for (int i = 0; i < count; ++i)
            o.types.emplace_back(types[i].name);
        o.types.emplace_back("TestSineSynth");
        for (const Settings& settings : kSettings)
            o.types.emplace_back(settings.name);
    }
    std::printf("%d Hz, blocks of %d frames, %.1f s per case, best of %d\n", int(kRate), o.block, o.seconds, o.runs);
    std::printf("targets: \"x realtime\" at least \"target\", 0 allocs/block, last/1st at most %.1f\n",
                kMostLastOverFirst);
    std::printf("%-20s %6s %10s %12s %8s %14s %10s %10s %9s %9s\n", "type", "voices", "seconds", "x realtime", "target",
                "allocs/block", "1st s ms", "last s ms", "last/1st", "sounding");
    int failures = 0;
    std::string missed;
    for (const std::string& type : o.types) {
        const Target* target = targetOf(type);
        for (int voices : voiceCountsOf(target)) {
            const Settings* settings = settingsNamed(type);
            if (voices > 1 && playsOneSound(settings ? settings->type : type))
                break;
            Result best = timeCase(type.c_str(), voices, o, true);
            const double sounding = best.sounding;
            double first = best.firstSecond;
            double last = best.lastSecond;
            for (int run = 1; run < o.runs && best.seconds >= 0.0; ++run) {
                const Result r = timeCase(type.c_str(), voices, o, false);
                first = std::min(first, r.firstSecond);
                last = std::min(last, r.lastSecond);
                if (r.seconds < best.seconds)
                    best = r;
            }
            if (best.seconds < 0.0) {
                std::printf("%-20s %6d %10s %12s %14s\n", type.c_str(), voices, "-", "not created", "-");
                ++failures;
                break;
            }
            const double speed = o.seconds / best.seconds;
            const double growth = first > 0.0 ? last / first : 0.0;
            const bool targeted = target && voices <= target->voices;
            char bound[16] = "-";
            if (targeted)
                std::snprintf(bound, sizeof bound, "%.0f", target->xRealTime);
            std::printf("%-20s %6d %10.4f %12.0f %8s %14.2f %10.2f %10.2f %9.2f %8.0f%%\n", type.c_str(), voices,
                        best.seconds, speed, bound, best.allocationsPerBlock, 1000.0 * first, 1000.0 * last, growth,
                        100.0 * sounding);
            std::fflush(stdout);
            if ((targeted && speed < target->xRealTime) || best.allocationsPerBlock > 0.0
                || growth > kMostLastOverFirst)
                missed += " " + type + "/" + std::to_string(voices);
        }
    }
    std::printf("%s%s\n", missed.empty() ? "every row meets its targets" : "rows that miss a target:",
                missed.c_str());
    return failures ? 1 : 0;
}
