// The song arranger's scene model on the real arranger node with 500 clips
// in 40 groups (12 or 13 single clips side by side in each group, the groups
// on rows of their own), on one core (taskset -c 0 bin/ArrangerSceneBench).
// What it shows:
// - BuildScene: a new model bound to the node makes and nests every box
//   (target under 100 ms);
// - DragStep: one step of a drag resting over a cell of a group (onDrag and
//   onDragAndHold; target under 4 ms);
// - DropWithPushes: a whole gesture that drops a clip onto the start of a
//   group's row, pushing the rest of the row right, with automatic gap
//   closing on (target under 16 ms); the undo that restores the scene runs
//   outside the timing;
// - MirrorManyClips: a new model bound to a node of 1,000, 4,000 and 16,000
//   clips side by side makes a box for each (what the refresh at the end of
//   an open does). "box_us", the time per box, grows far less than the
//   clips over the three sizes when mirroring grows with them, not with
//   their square;
// - MirrorManyClipsInOneGroup: the same with the clips the members of one
//   group (a group box first, then each member's box put into it);
// - TakeDownManyClips: a model bound to a node of 1,000, 4,000 and 16,000
//   clips while the arranger takes them down as a closing session does, a
//   piece at a time, each piece one change of the clip list (the arranger's
//   own share of the work is in the time). "looked_per_clip", the entries
//   and boxes the scene looked at per clip, stays near 1 over the three
//   sizes when no piece walks the boxes left; "box_us" is the time per clip.
//
//   ArrangerSceneBench [benchmark options]
#include "RealArrangerRig.h"


#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

namespace {

using scenetest::RealArranger;

constexpr double kBar = 4.0;
constexpr double kRow = 2.05;
constexpr int kClips = 500;
constexpr int kGroups = 40;

struct Song
{
    Song()
    {
        for (int g = 0; g < kGroups; ++g) {
            const QString group = a.make("MultiClip", 0, g * 2 * kRow, kBar);
            groups << group;
            const int members = kClips / kGroups + (g < kClips % kGroups ? 1 : 0);
            for (int c = 0; c < members; ++c)
                a.make("DSPClip", c * kBar, 0, kBar, group);
            a.item(group)->updateBoundingBox(false);
        }
        controllers::setOn(a.state("/Client/GUI/AutomaticGapsClosing"), true);
        a.rig.undo().clear();
    }
    RealArranger a;
    QStringList groups;
};

Song& song()
{
    static Song* s = new Song;
    return *s;
}

void BM_BuildScene(benchmark::State& state)
{
    Song& s = song();
    for (auto _ : state) {
        auto model = std::make_unique<SongArrangerSceneModel>();
        model->setVexa(&s.a.root);
        benchmark::DoNotOptimize(model->clipItemById(s.groups.first()));
        // The boxes go with the model: not part of the build.
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    state.counters["boxes"] = kClips + kGroups;
}
BENCHMARK(BM_BuildScene)->Unit(benchmark::kMillisecond);

/// A node of `clips` clips side by side on one row, made once per size
/// with no model bound (each would mirror the list at every clip made); in
/// one group when `grouped`.
struct WideSong
{
    WideSong(int clips, bool grouped)
    {
        root.setUndoManager(&rig.undo());
        const auto state = [this](const std::string& clip, const char* name) {
            return rig.map->property("/Client/Arranger/Clips/" + clip + "/" + name).get();
        };
        const auto make = [this](const char* type) {
            return rig.arranger->clipFactory()->createClip(QString::fromLatin1(type))->name();
        };
        const std::string group = grouped ? make("MultiClip") : std::string();
        for (int c = 0; c < clips; ++c) {
            const std::string clip = make("DSPClip");
            if (grouped)
                controllers::setText(state(clip, "ParentID"), QString::fromStdString(group));
            controllers::setNumber(state(clip, "LocalXPosition"), c * kBar);
            controllers::setNumber(state(clip, "LoopedLength"), kBar);
        }
        if (grouped)
            controllers::setNumber(state(group, "LoopedLength"), clips * kBar);
        rig.undo().clear();
    }
    arrangertest::ArrangerRig rig;
    ScriptRoot root{rig.map, nullptr, nullptr};
};

WideSong& wideSong(int clips, bool grouped)
{
    // Never destroyed, as song()'s: the rig would outlive the application.
    static auto* songs = new std::map<std::pair<int, bool>, std::unique_ptr<WideSong>>;
    std::unique_ptr<WideSong>& song = (*songs)[{clips, grouped}];
    if (!song)
        song = std::make_unique<WideSong>(clips, grouped);
    return *song;
}

void mirrorManyClips(benchmark::State& state, bool grouped)
{
    const int clips = int(state.range(0));
    WideSong& a = wideSong(clips, grouped);
    for (auto _ : state) {
        auto model = std::make_unique<SongArrangerSceneModel>();
        model->setVexa(&a.root);
        benchmark::DoNotOptimize(model->clipItemById(model->clipIds().last()));
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    state.counters["boxes"] = clips;
    state.counters["box_us"] = benchmark::Counter(double(clips) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MirrorManyClips(benchmark::State& state)
{
    mirrorManyClips(state, false);
}
BENCHMARK(BM_MirrorManyClips)->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(4000)->Arg(16000);

void BM_MirrorManyClipsInOneGroup(benchmark::State& state)
{
    mirrorManyClips(state, true);
}
BENCHMARK(BM_MirrorManyClipsInOneGroup)->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(4000)->Arg(16000);

void BM_TakeDownManyClips(benchmark::State& state)
{
    const int clips = int(state.range(0));
    double seconds = 0.0;
    double looked = 0.0;
    for (auto _ : state) {
        // The song and its boxes are made afresh for each take-down, and go
        // after it, outside the timing.
        state.PauseTiming();
        auto song = std::make_unique<WideSong>(clips, false);
        auto model = std::make_unique<SongArrangerSceneModel>();
        model->setVexa(&song->root);
        if (model->clipIds().size() != clips) {
            state.SkipWithError("boxes missing");
            break;
        }
        const qint64 lookedBefore = model->entriesLookedAt();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        song->rig.arranger->takeDownClips(nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        looked += double(model->entriesLookedAt() - lookedBefore);
        if (!model->clipIds().isEmpty())
            state.SkipWithError("boxes left");
        model.reset();
        song.reset();
        state.ResumeTiming();
    }
    state.counters["boxes"] = clips;
    const double runs = double(std::max<int64_t>(1, state.iterations()));
    state.counters["box_us"] = seconds * 1e6 / double(clips) / runs;
    state.counters["looked_per_clip"] = looked / double(clips) / runs;
}
BENCHMARK(BM_TakeDownManyClips)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1000)->Arg(4000)->Arg(16000);

void BM_DragStep(benchmark::State& state)
{
    Song& s = song();
    SceneClipItem* group = s.a.model.clipItemById(s.groups[20]);
    auto* box = qobject_cast<SceneClipItem*>(group->childItems().first()->toGraphicsObject());
    emit box->startDrag();
    int step = 0;
    for (auto _ : state) {
        const double x = (step++ % 10) * kBar;
        s.a.model.onDrag(x, kRow);
        s.a.model.onDragAndHold(x, kRow);
    }
    s.a.model.cancelDrag();
}
BENCHMARK(BM_DragStep)->Unit(benchmark::kMicrosecond);

void BM_DropWithPushes(benchmark::State& state)
{
    Song& s = song();
    SceneClipItem* from = s.a.model.clipItemById(s.groups[10]);
    for (auto _ : state) {
        auto* box = qobject_cast<SceneClipItem*>(from->childItems().last()->toGraphicsObject());
        emit box->startDrag();
        s.a.model.onDrag(0, 0);
        s.a.model.onDragAndHold(0, 0);
        emit box->drop();
        state.PauseTiming();
        s.a.rig.undo().undo();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DropWithPushes)->Unit(benchmark::kMillisecond);

} // namespace
