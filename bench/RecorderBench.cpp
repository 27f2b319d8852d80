// The MIDI recorder's GUI-thread work during a long take: one merge pass
// (the idle pass's share without the state writes) with 1k and 10k notes
// already taken and a few new events, a pass while 16 notes are held, and
// the commit's clean-up and bar count over the whole take. Each must stay
// far below the 40 ms idle tick.
#include "MidiRecorder/TakeGrid.h"
#include "MidiRecorder/TakeMerger.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr double kSamplesPerBeat = 24000.0;

SequencerEvent note(double beat, int pitch, int velocity)
{
    SequencerEvent e{};
    e.frame = int32_t(beat * kSamplesPerBeat);
    e.tag = TakeMerger::kLiveSource;
    e.status = uint8_t(MidiStatus::NoteOn);
    e.data1 = uint8_t(pitch);
    e.data2 = uint8_t(velocity);
    return e;
}

std::vector<ClipEvent> takeOf(int notes)
{
    std::vector<ClipEvent> records;
    for (int i = 0; i < notes; ++i) {
        ClipEvent e = ClipEvent::makeNote(i * 0.25, i * 0.25 + 0.2, 36 + i % 48, 100);
        e.recordId = uint32_t(i);
        records.push_back(e);
    }
    return records;
}

TakeMerger::Pass passAt(double position)
{
    TakeMerger::Pass pass;
    pass.position = position;
    pass.beatsPerSample = 1.0 / kSamplesPerBeat;
    pass.mode = TakeMerger::Mode::Add;
    pass.clipLength = 1e6;
    pass.clipLoopLength = 1e6;
    return pass;
}

void BM_MergePass(benchmark::State& state)
{
    const int notes = int(state.range(0));
    const int held = int(state.range(1));
    TakeMerger merger;
    merger.startTake(takeOf(notes));
    const double end = notes * 0.25;
    bool inputArrived = false;
    for (int h = 0; h < held; ++h) {
        const SequencerEvent on = note(end + 0.01 * h, 90 + h, 100);
        merger.append(&on, 1);
    }
    merger.merge(passAt(end + 1.0), inputArrived);
    double position = end + 1.0;
    for (auto _ : state) {
        // One pass's worth of playing: a note released, a new one.
        position += 0.1;
        const SequencerEvent events[] = {note(position - 0.2, 60, 100), note(position - 0.1, 60, 0)};
        merger.append(events, 2);
        benchmark::DoNotOptimize(merger.merge(passAt(position), inputArrived));
    }
}
BENCHMARK(BM_MergePass)->Args({1000, 0})->Args({10000, 0})->Args({10000, 16})->Unit(benchmark::kMicrosecond);

void BM_CommitCleanUp(benchmark::State& state)
{
    const std::vector<ClipEvent> take = takeOf(int(state.range(0)));
    for (auto _ : state) {
        std::vector<ClipEvent> records = take;
        benchmark::DoNotOptimize(takegrid::commitBars(records, 4.0, records.size() * 0.25));
        benchmark::DoNotOptimize(takegrid::removeShortAndDuplicateNotes(records, 100000.0, true));
        takegrid::sortByTime(records);
    }
}
BENCHMARK(BM_CommitCleanUp)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
