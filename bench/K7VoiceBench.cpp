// Voice allocation at the pool's limit of 1024, where every allocation
// steals the weakest voice: the pool alone, and a module's full voice start
// (user list, patch list, mute group and patch polyphony).
#include "K7Engine/K7PatchVoices.h"
#include "K7Engine/K7VoiceManager.h"
#include "K7Engine/K7VoiceUser.h"

#include "K7Base/k7Random.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

void BM_PoolAllocateStealing(benchmark::State& state)
{
    // Declaration order matters: the patch is given the pool's address and the users the patch's,
    // and locals are destroyed in reverse, so the users go first and the pool last.
    K7VoiceManager pool;
    K7PatchVoices patch(&pool);
    std::vector<std::unique_ptr<K7VoiceUser>> users;
    for (int i = 0; i < 8; ++i) {
        users.push_back(std::make_unique<K7VoiceUser>());
        users.back()->init(&patch);
    }
    K7Rand15 random(7);
    // Fills the pool untimed, 128 voices to each user, so the loop below starts with no free
    // voice.
    for (int i = 0; i < K7VoiceManager::PoolSize; ++i)
        pool.allocate(users[std::size_t(i % 8)].get())->stealLevel = float(random.next());
    int n = 0;
    for (auto _ : state) {
        K7Voice* v = pool.allocate(users[std::size_t(n++ & 7)].get());
        // A new random level for each voice handed out keeps the choice of the weakest changing
        // between allocations.
        v->stealLevel = float(random.next());
        benchmark::DoNotOptimize(v);
    }
    state.counters["in use"] = pool.activeCount();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolAllocateStealing);

void BM_StartVoiceStealing(benchmark::State& state)
{
    const int users = int(state.range(0));
    K7VoiceManager pool;
    K7PatchVoices patch(&pool);
    patch.setMaxPolyphony(0);
    std::vector<std::unique_ptr<K7VoiceUser>> players;
    for (int i = 0; i < users; ++i) {
        players.push_back(std::make_unique<K7VoiceUser>());
        players.back()->init(&patch);
    }
    K7Rand15 random(7);
    // With one user all 1024 voices belong to it; with 16, each user starts with 64.
    for (int i = 0; i < K7VoiceManager::PoolSize; ++i)
        players[std::size_t(i % users)]->startVoice(0, nullptr)->stealLevel = float(random.next());
    int n = 0;
    for (auto _ : state) {
        // A modulo, not a mask, because the user count comes from the benchmark argument.
        K7Voice* v = players[std::size_t(n++ % users)]->startVoice(0, nullptr);
        v->stealLevel = float(random.next());
        benchmark::DoNotOptimize(v);
    }
    state.counters["in use"] = pool.activeCount();
    state.SetItemsProcessed(state.iterations());
    // Runs after the timed loop, while the patch and the pool still exist.
    for (auto& p : players)
        p->releaseAll();
}
BENCHMARK(BM_StartVoiceStealing)->Arg(1)->Arg(16);

} // namespace

BENCHMARK_MAIN();
