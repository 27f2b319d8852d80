// The piano roll's scene model on the GUI thread, on a state map of its own
// with one clip's "Events" buffer and the real undo stack. Run it on one
// core (taskset -c 0 bin/PianoRollSceneBench). Targets:
// - Rebuild: 5,000 note records become items in a model that had none
//   (under 10 ms); Clear: the 5,000 items go again;
// - RebuildChanged: 5,000 notes, one of them changed by someone else (an
//   undo), matched to the existing items (under 10 ms);
// - WriteBack: the velocities of 5,000 selected notes written back, with
//   the rebuild that follows (under 10 ms);
// - QuantiseStacked: 2,000 notes on one pitch and one beat quantised, the
//   duplicates resolved (under 50 ms);
// - MoveStep: one drag step of 1,000 selected notes (under 4 ms).
//
//   PianoRollSceneBench [benchmark options]
#include "gui/Components/PianoRoll/PianoRollSceneModel.h"
#include "gui/ScriptRoot.h"

#include "Undo/UndoManager.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/BufferTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

/// A model bound to the clip "Bench" of a state map of its own.
struct Roll
{
    Roll()
    {
        root.setUndoManager(&undo);
        editClip = map->createProperty("/Client/Arranger/EditClip", StringTranslator::createInitialState("Bench", false),
                                       true);
        events = map->createProperty("/Client/Arranger/Clips/Bench/Events",
                                     BufferTranslator::createInitialState(0, nullptr, 0), true);
        model.setVexa(&root);
    }
    void set(const std::vector<NoteEvent>& records)
    {
        events->setState(BufferTranslator::createInitialState(0, records.data(), int(records.size()) * NoteEvent::kSize),
                         true);
    }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    UndoManager undo;
    ScriptRoot root{map.get(), nullptr, nullptr};
    qel::refptr<Property> editClip;
    qel::refptr<Property> events;
    PianoRollSceneModel model;
};

/// `count` notes, a sixteenth each, over the pitches 36..95.
std::vector<NoteEvent> spread(int count)
{
    std::vector<NoteEvent> notes;
    notes.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        NoteEvent e = NoteEvent::makeNote(i * 0.25, i * 0.25 + 0.25, 36 + i % 60, 100);
        e.recordId = uint32_t(i);
        notes.push_back(e);
    }
    return notes;
}

void BM_Rebuild(benchmark::State& state)
{
    Roll roll;
    const std::vector<NoteEvent> notes = spread(5000);
    for (auto _ : state) {
        state.PauseTiming();
        roll.set({});
        // The scene polishes new items from the event loop, as the program's
        // does between two changes.
        QCoreApplication::processEvents();
        state.ResumeTiming();
        roll.set(notes);
    }
    state.counters["items"] = roll.model.notes().size();
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond);

void BM_Clear(benchmark::State& state)
{
    Roll roll;
    const std::vector<NoteEvent> notes = spread(5000);
    for (auto _ : state) {
        state.PauseTiming();
        roll.set(notes);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        roll.set({});
    }
}
BENCHMARK(BM_Clear)->Unit(benchmark::kMillisecond);

void BM_RebuildChanged(benchmark::State& state)
{
    Roll roll;
    std::vector<NoteEvent> notes = spread(5000);
    roll.set(notes);
    int step = 0;
    for (auto _ : state) {
        notes[2500].note = 40 + (++step % 2);
        roll.set(notes);
    }
}
BENCHMARK(BM_RebuildChanged)->Unit(benchmark::kMillisecond);

void BM_WriteBack(benchmark::State& state)
{
    Roll roll;
    roll.set(spread(5000));
    roll.model.applySelection(roll.model.selectedNoteIds(false), true);
    int delta = 1;
    for (auto _ : state) {
        state.PauseTiming();
        roll.model.adjustVelocityOfSelectedNotes(delta);
        delta = -delta;
        state.ResumeTiming();
        roll.model.setVelocitySelectedFinished();
    }
}
BENCHMARK(BM_WriteBack)->Unit(benchmark::kMillisecond);

void BM_QuantiseStacked(benchmark::State& state)
{
    Roll roll;
    std::vector<NoteEvent> stacked;
    for (int i = 0; i < 2000; ++i) {
        NoteEvent e = NoteEvent::makeNote(1.0 + (i % 7) * 0.01, 1.5, 60, 100);
        e.recordId = uint32_t(i);
        stacked.push_back(e);
    }
    for (auto _ : state) {
        state.PauseTiming();
        roll.set(stacked);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        roll.model.quantizeNotes(roll.model.grid(), roll.model.grid());
    }
    state.counters["left"] = roll.model.notes().size();
}
BENCHMARK(BM_QuantiseStacked)->Unit(benchmark::kMillisecond);

void BM_MoveStep(benchmark::State& state)
{
    Roll roll;
    roll.set(spread(1000));
    roll.model.applySelection(roll.model.selectedNoteIds(false), true);
    roll.model.startMovingSelected(0.0, 60.0);
    int step = 0;
    for (auto _ : state) {
        ++step;
        roll.model.moveSelected(0.25 * (step % 8), 60.0 + step % 5, 0.0, 0);
    }
    roll.model.finishMovingSelected();
}
BENCHMARK(BM_MoveStep)->Unit(benchmark::kMicrosecond);

} // namespace
