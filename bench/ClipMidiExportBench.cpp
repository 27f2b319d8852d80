// A MIDI clip's export as a Standard MIDI File: 100000 records (75000
// notes, 25000 controller changes) in shuffled order, a window of 25000
// beats, swing 0.5; the whole file from its opening to its bytes, as a
// clip node's export makes it. Target: under 200 ms on one core.
// BM_ExportAtTheBound: the largest export there is, as many messages as an
// export writes (four notes a beat repeated 2^18 times), counted, gathered,
// sorted and written; the window it holds. Target: under 300 ms on one
// core. BM_CountlessPassesRefused: a clip of a 64th of a beat looped over
// 2^18 beats (2^24 passes) counted and refused. Target: under 1 ms.
#include "Clips/ClipMidiExport.h"
#include "dsp/ClipEvent.h"

#include <K7Base/K7MidiFileWriter.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

std::vector<ClipEvent> shuffledRecords(int count)
{
    std::vector<ClipEvent> events;
    events.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const double beat = i * 0.25;
        if (i % 4 == 3)
            events.push_back(ClipEvent::makeControlChange(beat, 1, i % 128));
        else
            events.push_back(ClipEvent::makeNote(beat, beat + 0.5, 36 + i % 48, 100));
    }
    std::shuffle(events.begin(), events.end(), std::mt19937(7));
    return events;
}

void BM_ClipMidiExport(benchmark::State& state)
{
    const std::vector<ClipEvent> events = shuffledRecords(int(state.range(0)));
    const clipmidi::ClipWindow window{0.0, 25000.0, 25000.0};
    int size = 0;
    for (auto _ : state) {
        K7MidiFileWriter writer(clipmidi::writerCapacity(200000, clipmidi::bytesNeeded(events, window), 1));
        clipmidi::beginFile(writer, 120.0, 4.0, 4.0);
        writer.beginTrack("Varnel MIDI");
        clipmidi::writeEventsToTrack(writer, events, window, 0, 0.0, 0.5);
        const uint8_t* bytes = writer.finish(&size);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = size;
}
BENCHMARK(BM_ClipMidiExport)->Arg(100000)->Unit(benchmark::kMillisecond);

/// Four notes in a window of `length` beats: 8 messages a pass.
std::vector<ClipEvent> fourNotes(double length)
{
    std::vector<ClipEvent> events;
    for (int i = 0; i < 4; ++i)
        events.push_back(ClipEvent::makeNote(length * i / 4, length * (i + 0.5) / 4, 60 + i, 100));
    return events;
}

void BM_ExportAtTheBound(benchmark::State& state)
{
    const std::vector<ClipEvent> events = fourNotes(1.0);
    const clipmidi::ClipWindow window{0.0, 1.0, double(clipmidi::kMostMessages / 8)};
    int size = 0;
    for (auto _ : state) {
        K7MidiFileWriter writer(clipmidi::writerCapacity(200000, clipmidi::bytesNeeded(events, window), 1));
        clipmidi::beginFile(writer, 120.0, 4.0, 4.0);
        writer.beginTrack("Varnel MIDI");
        clipmidi::TrackMessages track;
        track.reserve(clipmidi::kMostMessages);
        if (!track.add(events, window, 0, 0.0, 0.5)) {
            state.SkipWithError("refused at the bound");
            break;
        }
        track.writeTo(writer);
        const uint8_t* bytes = writer.finish(&size);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = size;
}
BENCHMARK(BM_ExportAtTheBound)->Unit(benchmark::kMillisecond);

void BM_CountlessPassesRefused(benchmark::State& state)
{
    const std::vector<ClipEvent> events = fourNotes(1.0 / 64);
    const clipmidi::ClipWindow window{0.0, 1.0 / 64, 262144.0};
    for (auto _ : state) {
        clipmidi::TrackMessages track;
        const bool added = track.add(events, window, 0, 0.0, 0.5);
        if (added)
            state.SkipWithError("gathered");
        benchmark::DoNotOptimize(added);
    }
}
BENCHMARK(BM_CountlessPassesRefused)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
