// MIDI module throughput: every registered MIDI module type in a patch with
// a capture nested under it, at 44.1 kHz and 120 BPM, fed 1000 input events
// (note-ons and note-offs over three octaves) before each 1024-frame block.
// One line per type: microseconds per block, times real time, and the heap
// allocations the audio thread made (which must be 0). The phrase sequencer
// runs a second time with a full pattern. Target for every line: 100x real
// time or more (the filter group's beyond its nested part), 0 allocations.
//
// The chord processor strumming a ten-note chord (C9 in the wide layout)
// every 1/16 of a beat, while the 1000 input events strike the chord's keys
// again: its own line; and in Manual mode, each input key making a chord
// that sounds itself.
//
// The filter group with three conditions (a key band with fades, a
// velocity band with a fade, a smart knob) over a tone part, against the
// bare MIDI part base over the same tone part: the group's own cost.
//
// Then the event queue: the cost of queuing in time order (what sequencers
// do) at queue depths 1, 16, 128 and 512, against queuing in reverse order.
//
// The phrase players with twelve slots of 1000-event files each: the drum
// player plays all twelve at once, the phrase player and chord detection
// their first (latched, so every input key joins the transposition or the
// chord), each line under its type's name with "12x1000".
//
// The step sequencers with every step on: twelve lanes of 1/32 steps
// (latched), and ten drum lanes of 1/16 steps in all sixteen patterns (held
// by Play); and the time to encode and decode a full step pattern's row.
//
// The mono piano roll playing a phrase of 64 notes (latched, so each input
// key relocates it), and the loop automator with all twelve lanes ramping
// at 1/8-beat steps: their own lines.
//
// --digest adds to each line a digest of everything the module sent (frame
// and record of each event), so a faster build can be checked to send the
// same.
//
//     MidiModuleBench [--blocks N] [--cpu] [--digest] [TYPE...]

#include "ChordTestRig.h"
#include "MidiTestRig.h"
#include "PhraseFiles.h"

#include "automation/LoopAutomator.h"
#include "pianoroll/MonoPianoRoll.h"
#include "players/ChordDetection.h"
#include "players/DrumPlayer.h"
#include "players/PhrasePlayer.h"
#include "step/DrumPattern.h"
#include "step/PolyStepSequencer.h"
#include "step/SimpleDrumSequencer.h"
#include "step/MonoStepPattern.h"
#include "step/MonoStepSequencer.h"
#include "slice/RexLoop.h"
#include "slice/RexPlayer.h"
#include "slice/SlicePattern.h"
#include "slice/SliceSequencer.h"
#include "step/StepPattern.h"

#include "K7Midi/K7MidiModules.h"
#include "processors/FilterGroup.h"

#include "K7EngineTest/K7PatchTestParts.h"

#include "TestSupport/AllocationCounter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 1024;
constexpr int kEventsPerBlock = 1000;
constexpr double kRate = 44100.0;

struct Options
{
    int blocks = 2000;
    bool cpuTime = false;
    bool digest = false;
    std::vector<std::string> types;
};

/// Whether the command line asks for the line `name` (no names: every line).
bool selected(const Options& o, const char* name)
{
    return o.types.empty() || std::find(o.types.begin(), o.types.end(), name) != o.types.end();
}

double seconds(bool cpu)
{
    if (cpu)
        return double(std::clock()) / CLOCKS_PER_SEC;
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// FNV-1a over the frame and record of each captured event, into `digest`.
void digestEvents(const std::vector<miditest::Captured>& events, uint64_t& digest)
{
    const auto mix = [&](const uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            digest = (digest ^ bytes[i]) * 1099511628211ull;
    };
    for (const miditest::Captured& e : events) {
        mix(reinterpret_cast<const uint8_t*>(&e.frame), sizeof e.frame);
        mix(e.bytes, 32);
    }
}

// One block of the rig with 1000 events before it, timed; the capture
// keeps its storage. Answers the seconds per block.
/// With `digest`, what the module sent is folded into it (outside the timing).
double timedBlocks(miditest::MidiRig& rig, const Options& o, long& allocations, uint64_t* digest = nullptr)
{
    double taken = 0.0;
    varnel::test::CountAllocations counting;
    for (int b = 0; b < o.blocks; ++b) {
        const double start = seconds(o.cpuTime);
        for (int i = 0; i < kEventsPerBlock; ++i) {
            const int key = 48 + (b * 13 + i * 7) % 36;
            rig.midi(i % 2 ? 0x80 : 0x90, uint8_t(key), 100);
        }
        rig.process(kBlock);
        taken += seconds(o.cpuTime) - start;
        // Outside the timing: the capture keeps its storage.
        if (digest)
            digestEvents(rig.capture().events(), *digest);
        rig.capture().clear();
    }
    allocations = counting.count() + counting.frees();
    return taken / o.blocks;
}

/// `setup` (may be null) prepares the module; `label` names the line.
void benchType(const char* type, const Options& o, void (*setup)(qvDSP&) = nullptr, const char* label = nullptr)
{
    miditest::MidiRig rig(type, kBlock, float(kRate));
    if (setup)
        setup(rig.module());
    rig.capture().reserve(1 << 20);
    rig.run(8 * kBlock, kBlock);
    uint64_t digest = 14695981039346656037ull;
    if (o.digest)
        digestEvents(rig.capture().events(), digest);
    rig.capture().clear();
    long allocations = 0;
    const double perBlock = timedBlocks(rig, o, allocations, o.digest ? &digest : nullptr);
    const double realTime = double(kBlock) / kRate;
    std::printf("%-24s %9.2f us/block %9.1fx real time  %ld allocations", label ? label : type, perBlock * 1e6,
                realTime / perBlock, allocations);
    if (o.digest)
        std::printf("  digest %016llx", static_cast<unsigned long long>(digest));
    std::printf("\n");
}

// The phrase sequencer's first pattern filled: 1024 notes, one every 1/64
// beat over four bars, in 12 pitches.
void fillPhrasePattern(qvDSP& module)
{
    constexpr int events = 1024;
    std::vector<uint8_t> row(12 + 32 * events);
    const int32_t count = events;
    const float loop[2] = {16.0f, 0.0f};
    std::memcpy(row.data(), &count, 4);
    std::memcpy(row.data() + 4, loop, 8);
    for (int i = 0; i < events; ++i) {
        const float times[2] = {float(i) / 64.0f, 0.01f};
        const int32_t pitch = (i * 5) % 12 + 12;
        const float values[4] = {0.8f, 0.5f, 1.0f, 1.0f};
        uint8_t* at = row.data() + 12 + 32 * i;
        std::memcpy(at, times, 8);
        std::memcpy(at + 8, &pitch, 4);
        std::memcpy(at + 12, values, 16);
        std::memset(at + 28, 0, 4);
    }
    module.setData(21, row.data(), int(row.size()));
}

void benchChordStrum(const Options& o)
{
    using CP = ChordProcessor;
    miditest::ChordRig rig(kBlock);
    rig.setEntry(CP::ChordModeParameter, 0, 3);
    rig.setEntry(CP::ChordLayout, int(chord::Layout::Wide), 8);
    rig.module().setParameter(CP::Latch, 1.0f);
    std::vector<miditest::TestStep> steps;
    for (int i = 0; i < 16; ++i)
        steps.push_back({0.25f * i, 14, 100, 0.2f, 1});
    rig.setPattern(0, miditest::chordPattern(steps, 4.0f));
    const int chord[] = {48, 52, 55, 58, 62};
    for (int key : chord)
        rig.noteOn(key);
    rig.capture().reserve(1 << 20);
    rig.run(8 * kBlock, kBlock);
    if (rig.chord().chordNoteCount() != 10)
        std::printf("warning: the chord has %d notes\n", rig.chord().chordNoteCount());
    long allocations = 0;
    double taken = 0.0;
    std::size_t notes = 0;
    {
        varnel::test::CountAllocations counting;
        for (int b = 0; b < o.blocks; ++b) {
            const double start = seconds(o.cpuTime);
            for (int i = 0; i < kEventsPerBlock; i += 2) {
                const int key = chord[(b + i / 2) % 5];
                rig.noteOff(key);
                rig.noteOn(key);
            }
            rig.process(kBlock);
            taken += seconds(o.cpuTime) - start;
            notes += rig.capture().events().size();
            rig.capture().clear();
        }
        allocations = counting.count() + counting.frees();
    }
    const double perBlock = taken / o.blocks;
    const double realTime = double(kBlock) / kRate;
    std::printf("%-24s %9.2f us/block %9.1fx real time  %ld allocations  (10-note strum every 1/16, %.1f events "
                "out a block)\n",
                "ChordProcessor strums", perBlock * 1e6, realTime / perBlock, allocations,
                double(notes) / o.blocks);
}

// Manual mode: every input key makes a chord (Create, the wide layout of up
// to seven notes), whose notes sound themselves and end with the next.
void setUpChordManual(qvDSP& module)
{
    using CP = ChordProcessor;
    const auto entry = [&](int index, int step) {
        module.setParameter(index, module.getParameterDescriptor(index)->type->fromStep(step));
    };
    entry(CP::ChordModeParameter, 1);
    entry(CP::ChordLayout, int(chord::Layout::Wide));
    entry(CP::Mode, int(CP::PlayingMode::Manual));
}

void benchFilterGroup(const Options& o)
{
    k7test::registerTestParts();
    const auto withTone = [](miditest::MidiRig& rig) {
        const std::string doc = miditest::partDocument("TestTone");
        rig.patch().insertPart(rig.patch().partCount(), doc.c_str(), int(doc.size()), K7PartAssignments::Keep);
        rig.patch().setPartChildren(0, 2);
        rig.capture().reserve(1 << 20);
        rig.run(8 * kBlock, kBlock);
    };
    miditest::MidiRig base("TestMidiPart", kBlock, float(kRate));
    withTone(base);
    miditest::MidiRig group("FilterGroup", kBlock, float(kRate));
    qvDSP& m = group.module();
    using FG = FilterGroup;
    const auto row = [](int c, FG::ConditionRow r) { return FG::conditionParameter(c, r); };
    m.setParameter(FG::Filtering, 1.0f);
    m.setParameter(row(0, FG::RangeLow), 0.4f);
    m.setParameter(row(0, FG::RangeHigh), 0.8f);
    m.setParameter(row(0, FG::FadeLow), 0.1f);
    m.setParameter(row(0, FG::FadeHigh), 0.1f);
    m.setParameter(row(1, FG::FadeHigh), 0.5f);
    m.setParameter(row(2, FG::Type), 9.0f / 15.0f); // Smart Knob 1
    m.setParameter(row(2, FG::Active), 1.0f);
    m.setParameter(row(2, FG::RangeLow), 0.2f);
    withTone(group);
    long baseAllocations = 0;
    long groupAllocations = 0;
    const double basePerBlock = timedBlocks(base, o, baseAllocations);
    const double groupPerBlock = timedBlocks(group, o, groupAllocations);
    const double realTime = double(kBlock) / kRate;
    std::printf("%-24s %9.2f us/block %9.1fx real time  %ld allocations  (three conditions over a tone part)\n",
                "FilterGroup + tone", groupPerBlock * 1e6, realTime / groupPerBlock, groupAllocations);
    std::printf("%-24s %9.2f us/block %9.1fx real time  %ld allocations  (the bare MIDI part over it)\n",
                "TestMidiPart + tone", basePerBlock * 1e6, realTime / basePerBlock, baseAllocations);
    const double own = std::max(1e-9, groupPerBlock - basePerBlock);
    std::printf("%-24s %9.2f us/block %9.1fx real time\n", "FilterGroup itself", own * 1e6, realTime / own);
}

void benchQueue(const Options& o)
{
    miditest::MidiRig rig("TestQueuePart");
    auto* queue = rig.as<miditest::TestQueuePart>();
    const int rounds = std::max(1, o.blocks / 4);
    // What reading the clock around a region costs, taken off each region:
    // at depth 1 the region holds a single insertion.
    double overhead = 0.0;
    for (int i = 0; i < 10000; ++i) {
        const double start = seconds(false);
        overhead += seconds(false) - start;
    }
    overhead /= 10000;
    std::printf("\nqueue insertion, ns per event (up to 64 insertions ending at the depth, %d rounds, clock "
                "reading taken off)\n",
                rounds);
    for (int depth : {1, 16, 128, 512}) {
        const int inserted = std::min(depth, 64);
        double inOrder = 0.0;
        double reverse = 0.0;
        for (int round = 0; round < rounds; ++round) {
            for (int pass = 0; pass < 2; ++pass) {
                queue->control(K7QueueCommand::Clear);
                K7RawMidiEvent e;
                e.status = 0xB0;
                for (int i = 0; i < depth - inserted; ++i) {
                    e.due = 1000000 + i;
                    queue->queue(e);
                }
                const double start = seconds(false);
                for (int i = 0; i < inserted; ++i) {
                    // In order: after everything queued; reverse: before
                    // everything, so each moves the whole queue.
                    e.due = pass == 0 ? 2000000 + i : 1000 - i;
                    queue->queue(e);
                }
                (pass == 0 ? inOrder : reverse) += std::max(0.0, seconds(false) - start - overhead);
            }
        }
        const double n = double(rounds) * inserted;
        std::printf("depth %4d: in order %7.1f ns, reverse order %7.1f ns\n", depth, inOrder / n * 1e9,
                    reverse / n * 1e9);
    }
}

// A slot's file: 500 notes (1000 events) over four bars, in the slot's own
// keys.
std::vector<uint8_t> benchPhraseFile(int slot)
{
    std::vector<miditest::PhraseNote> notes;
    for (int i = 0; i < 500; ++i)
        notes.push_back({16.0 * i / 500.0, 36 + (i * 7 + slot) % 48, 0.02});
    return miditest::phraseFile(notes);
}

void loadPhraseSlots(qvDSP& module, int firstRow)
{
    for (int slot = 0; slot < players::SlotCount; ++slot) {
        const std::vector<uint8_t> file = benchPhraseFile(slot);
        module.setData(firstRow + slot, file.data(), int(file.size()));
    }
}

void pressKeys(qvDSP& module, std::initializer_list<int> keys)
{
    for (int key : keys) {
        const uint8_t note[32] = {0x90, uint8_t(key), 100};
        module.receiveMidi(note);
    }
}

void setUpDrumPlayer(qvDSP& module)
{
    loadPhraseSlots(module, DrumPlayer::FirstFileRow);
    pressKeys(module, {36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47});
}

void setUpPhrasePlayer(qvDSP& module)
{
    loadPhraseSlots(module, PhrasePlayer::FirstFileRow);
    module.setParameter(PhrasePlayer::Latch, 1.0f);
    pressKeys(module, {36});
}

void setUpChordDetection(qvDSP& module)
{
    loadPhraseSlots(module, ChordDetection::FirstFileRow);
    module.setParameter(ChordDetection::Latch, 1.0f);
    pressKeys(module, {48, 52, 55});
}

void setUpPolyStep(qvDSP& module)
{
    step::StepSeqPattern p;
    for (step::StepLane& lane : p.lanes) {
        lane.oddSteps = 1;
        for (step::StepRecord& s : lane.steps) {
            s.flags = step::StepRecord::On;
            s.velocity = 100;
        }
    }
    p.refresh();
    const std::vector<uint8_t> blob = step::encodeBlob(p);
    for (int slot = 0; slot < PolyStepSequencer::Patterns; ++slot)
        module.setData(PolyStepSequencer::FirstPatternRow + slot, blob.data(), int(blob.size()));
    module.setParameter(PolyStepSequencer::Latch, 1.0f);
    pressKeys(module, {36});
}

void setUpSimpleDrums(qvDSP& module)
{
    step::DrumPattern p;
    for (step::DrumLane& lane : p.lanes)
        for (step::DrumStep& s : lane.steps)
            s.flags = 1;
    p.refresh();
    const std::vector<uint8_t> packed = step::packPattern(p);
    for (int slot = 0; slot < SimpleDrumSequencer::Patterns; ++slot)
        module.setData(SimpleDrumSequencer::FirstPatternRow + slot, packed.data(), int(packed.size()));
    module.setData(int(qvFourCC("play")), nullptr, 0);
}

void setUpSliceSequencer(qvDSP& module)
{
    // 208 steps at 1/32 over the longest loop: 128 of them sound.
    slice::SliceSeqPattern p;
    p.count = slice::SliceSeqPattern::MaxSteps;
    p.loopEnd = slice::SliceSeqPattern::MaxLoopEnd;
    for (int i = 0; i < p.count; ++i) {
        p.steps[i].start = 0.125f * float(i);
        p.steps[i].slice = i % 32;
    }
    std::vector<uint8_t> row(std::size_t(slice::packedSize(p)));
    slice::packPattern(p, row.data());
    module.setData(SliceSequencer::FirstVariationRow, row.data(), int(row.size()));
    module.setParameter(SliceSequencer::Latch, 1.0f);
    pressKeys(module, {SliceSequencer::BaseKey});
}

void setUpMonoStep(qvDSP& module)
{
    // Eight note lanes of 1/16, every step a six-note chord.
    step::MonoStepPattern p;
    for (step::MonoStepLane& lane : p.lanes) {
        lane.active = 1;
        lane.type = step::MonoStepLane::Notes;
        for (step::MonoStep& s : lane.steps) {
            s.flags = step::MonoStep::On;
            s.chord = 1;
        }
    }
    module.setData(MonoStepSequencer::FirstPatternRow, &p, int(sizeof p));
    pressKeys(module, {MonoStepSequencer::FirstTriggerKey});
}

void setUpRexPlayer(qvDSP& module)
{
    // 92 slices over 16 beats.
    slice::RexVariationBlock b;
    b.count = slice::RexVariationBlock::MaxSlices;
    b.loopLength = 16.0f;
    for (int i = 0; i < b.count; ++i) {
        b.slices[i].key = uint8_t(24 + i);
        b.slices[i].start = 16.0f * float(i) / float(b.count);
    }
    module.setData(RexPlayer::FirstVariationRow, &b, slice::packedRexSize(b));
    module.setParameter(RexPlayer::Latch, 1.0f);
    pressKeys(module, {36});
}

void setUpPianoRoll(qvDSP& module)
{
    // 64 notes over four bars, every other one gliding, in 12 pitches.
    pianoroll::PianoRollPhrase p;
    p.start = 0.0f;
    p.end = 16.0f;
    p.count = pianoroll::MaxNotes;
    for (int i = 0; i < p.count; ++i) {
        pianoroll::PianoRollNote& n = p.notes[i];
        n.start = 0.25f * float(i);
        n.length = 0.25f;
        n.pitch = (i * 5) % 12;
        n.flags = i % 2 ? pianoroll::PianoRollNote::Glide : 0;
    }
    module.setData(MonoPianoRoll::FirstPhraseRow, &p, p.usedBytes());
    module.setParameter(MonoPianoRoll::Latch, 1.0f);
    pressKeys(module, {MonoPianoRoll::SplitKey});
}

void setUpLoopAutomator(qvDSP& module)
{
    automation::AutomationPattern p;
    for (int l = 0; l < automation::Lanes; ++l) {
        automation::AutomationLane& lane = p.lanes[l];
        lane.stepLength = 0;
        lane.interpolate = 1;
        lane.loopEnd = automation::Steps;
        for (int s = 0; s < automation::Steps; s += 2)
            lane.points[s] = {automation::AutomationPoint::Set, float((s * 37 + l * 11) % 200 - 100)};
        lane.countPoints();
    }
    module.setData(LoopAutomator::PatternRow, &p, int(sizeof p));
}

void benchStepRows(const Options& o)
{
    step::StepSeqPattern p;
    for (step::StepLane& lane : p.lanes)
        for (int s = 0; s < step::StepLane::Steps; ++s) {
            lane.steps[s].flags = step::StepRecord::On;
            lane.steps[s].velocity = 1 + s % 127;
            lane.steps[s].timing = 0.001f * float(s % 50);
        }
    auto back = std::make_unique<step::StepSeqPattern>();
    const int rounds = 200;
    std::size_t bytes = 0;
    const double start = seconds(o.cpuTime);
    for (int i = 0; i < rounds; ++i) {
        const std::vector<uint8_t> blob = step::encodeBlob(p);
        bytes = blob.size();
        step::decodeBlob(blob.data(), int(blob.size()), *back);
    }
    const double each = (seconds(o.cpuTime) - start) / rounds;
    std::printf("%-40s %10.1f us per encode and decode (%zu bytes)\n", "PolyStepSequencer full pattern row",
                each * 1e6, bytes);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--blocks") && i + 1 < argc)
            o.blocks = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--cpu"))
            o.cpuTime = true;
        else if (!std::strcmp(argv[i], "--digest"))
            o.digest = true;
        else
            o.types.emplace_back(argv[i]);
    }
    const std::string uncounted = varnel::test::uncountedAllocationKinds();
    if (!uncounted.empty())
        std::printf("warning: the allocation counter misses %s\n", uncounted.c_str());
    miditest::registerTestModules();
    std::printf("%d events before each %d-frame block at %.0f Hz, %d blocks\n", kEventsPerBlock, kBlock, kRate,
                o.blocks);
    std::printf("target for every line: 100x real time or more, 0 allocations\n");
    int count = 0;
    const K7MidiModuleType* types = k7MidiModuleTypes(count);
    for (int i = 0; i < count; ++i) {
        if (selected(o, types[i].name))
            benchType(types[i].name, o);
    }
    if (selected(o, "PolyPhraseSeq"))
        benchType("PolyPhraseSeq", o, &fillPhrasePattern, "PolyPhraseSeq 1024 events");
    if (selected(o, "ChordProcessor")) {
        benchChordStrum(o);
        benchType("ChordProcessor", o, &setUpChordManual, "ChordProcessor Manual");
    }
    if (selected(o, "FilterGroup"))
        benchFilterGroup(o);
    benchQueue(o);
    std::printf("\n");
    if (selected(o, "ChordDetection"))
        benchType("ChordDetection", o, &setUpChordDetection, "ChordDetection 12x1000");
    if (selected(o, "PhrasePlayer"))
        benchType("PhrasePlayer", o, &setUpPhrasePlayer, "PhrasePlayer 12x1000");
    if (selected(o, "DrumPlayer"))
        benchType("DrumPlayer", o, &setUpDrumPlayer, "DrumPlayer 12x1000");
    if (selected(o, "PolyStepSequencer")) {
        benchType("PolyStepSequencer", o, &setUpPolyStep, "PolyStepSequencer 12 lanes of 1/32");
        benchStepRows(o);
    }
    if (selected(o, "SimpleDrumSequencer"))
        benchType("SimpleDrumSequencer", o, &setUpSimpleDrums, "SimpleDrumSequencer 10 lanes of 1/16");
    if (selected(o, "SliceSequencer"))
        benchType("SliceSequencer", o, &setUpSliceSequencer, "SliceSequencer 208 steps of 1/32");
    if (selected(o, "MonoStepSequencer"))
        benchType("MonoStepSequencer", o, &setUpMonoStep, "MonoStepSequencer 8 lanes of 1/16 chords");
    if (selected(o, "RexPlayer"))
        benchType("RexPlayer", o, &setUpRexPlayer, "RexPlayer 92 slices");
    if (selected(o, "MonoPianoRoll"))
        benchType("MonoPianoRoll", o, &setUpPianoRoll, "MonoPianoRoll 64 notes");
    if (selected(o, "LoopAutomator"))
        benchType("LoopAutomator", o, &setUpLoopAutomator, "LoopAutomator 12 ramps of 1/8");
    return 0;
}
