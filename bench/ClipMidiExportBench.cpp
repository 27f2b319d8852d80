// A MIDI clip's export as a Standard MIDI File: 100000 records (75000
// notes, 25000 controller changes) in shuffled order, a window of 25000
// beats, swing 0.5; the whole file from its opening to its bytes, as a
// clip node's export makes it. Target: under 200 ms on one core.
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

} // namespace

BENCHMARK_MAIN();
