// The song-arranger node with 500 DSP clips (and the preview clip), made by
// its clip factory as a session would have them.
//
// BM_ArrangerIdle: one idle pass, as the client runs it every 40 ms tick:
// every clip node mirrors its engine clip. "Still": nothing changed since
// the last pass (no state is written). "Playing": every clip plays and its
// playhead moved, so every node writes its PlayPosition, and every second
// pass also its play state, audibility and flashing. Target: under 4 ms a
// pass (a tenth of the tick).
//
// BM_ArrangerAudioPasses: the two audio-thread passes over the published
// snapshot of engine clips (prepare on a format change, then a transport
// change); "allocs/pass" counts what the calling thread allocates and frees
// there (TestSupport's allocation counter; must be 0).
#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Clips/ClipFactory.h"
#include "dsp/Mixer.h"
#include "dsp/SongArranger.h"
#include "dsp/VEXAClip.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kClips = 500;

struct ArrangerSession
{
    ArrangerSession()
    {
        conductor = new VEXAConductor(&client, "Conductor", map.get(), true);
        mixer = new Mixer(conductor.get());
        engine = new SongArranger(conductor.get(), mixer.get());
        arranger = new SongArrangerController(engine.get(), nullptr, nullptr, &client, "Arranger", map.get(), nullptr);
        for (int i = 0; i < kClips; ++i) {
            ClipController* clip = arranger->clipFactory()->createClip("DSPClip");
            clips.push_back(clip->engineClip());
            clips.back()->setLength(4.0);
        }
        arranger->idle();
    }
    ~ArrangerSession()
    {
        arranger = nullptr;
        conductor->clearQueues();
    }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    StateNode client{nullptr, "Client", map.get(), false};
    qel::refptr<VEXAConductor> conductor;
    qel::refptr<Mixer> mixer;
    qel::refptr<SongArranger> engine;
    qel::refptr<SongArrangerController> arranger;
    std::vector<VEXAClip*> clips;
};

void BM_ArrangerIdle(benchmark::State& state)
{
    const bool playing = state.range(0) != 0;
    ArrangerSession session;
    int pass = 0;
    for (auto _ : state) {
        if (playing) {
            state.PauseTiming();
            // What the audio thread does between two ticks: playheads move,
            // every second tick the clips change between pending and playing.
            ++pass;
            const ClipPlayState play = pass % 2 ? ClipPlayState::Play : ClipPlayState::PlayPending;
            for (VEXAClip* clip : session.clips) {
                clip->VEXAClip::renderRange(0.01 * pass, 0.01 * pass, 0.0);
                clip->setPlayState(play, PlayStateChange::Direct);
            }
            state.ResumeTiming();
        }
        session.arranger->idle();
    }
    state.SetLabel(playing ? "Playing" : "Still");
}
BENCHMARK(BM_ArrangerIdle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ArrangerAudioPasses(benchmark::State& state)
{
    ArrangerSession session;
    qvStreamInfo* info = session.conductor->getStreamInfo();
    long allocations = 0;
    long passes = 0;
    for (auto _ : state) {
        varnel::test::CountAllocations count;
        session.arranger->processEngineClips(info);
        session.arranger->transportChanged(4, 0.0);
        allocations += count.count() + count.frees();
        ++passes;
    }
    state.counters["allocs/pass"] = double(allocations) / double(passes);
}
BENCHMARK(BM_ArrangerAudioPasses)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
