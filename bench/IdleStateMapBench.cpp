// The cross-thread change path of the idle state map: what one recorded change
// costs the producer thread (this is what the audio thread pays), as a
// latency distribution, and what the owner pays to drain a full ring.
//
// Google Benchmark reports means, so the per-call distribution is measured by
// a timing loop of its own: every call is timed with the steady clock and the
// samples are sorted for percentiles. The timer's own cost is reported beside.
#include "StateMap/IdleStateMap.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"

#include "qelBase/ByteOrder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class IntFactory : public TranslatorFactory
{
public:
    Translator* createTranslator(Property* p) override
    {
        return p->state()._type == StateType::Integer ? new Translator(p) : nullptr;
    }
    Making making(int type) const override { return type == StateType::Integer ? Making::AtTypeChange : Making::Never; }
};

struct Fixture
{
    static constexpr int propertyCount = 16;
    qel::refptr<IntFactory> factory{new IntFactory};
    qel::refptr<IdleStateMap> map{new IdleStateMap(factory.get())};
    std::vector<qel::refptr<Property>> properties;

    Fixture()
    {
        for (int i = 0; i < propertyCount; ++i) {
            properties.emplace_back(map->getProperty(("/Bench/Level" + std::to_string(i)).c_str()));
            properties.back()->assignState(State(StateType::Integer, 4), false);
        }
    }
};

int64_t nanos(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

void printDistribution(const char* title, std::vector<int64_t>& samples)
{
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[size_t(q * double(samples.size() - 1))]; };
    std::printf("%-44s n=%-8zu median %4lld ns  p90 %4lld ns  p99 %4lld ns  p99.9 %5lld ns  max %lld ns\n",
                title, samples.size(), (long long)at(0.5), (long long)at(0.9), (long long)at(0.99),
                (long long)at(0.999), (long long)samples.back());
}

void timerOverhead()
{
    std::vector<int64_t> samples(200000);
    for (auto& s : samples) {
        const auto t0 = Clock::now();
        const auto t1 = Clock::now();
        s = nanos(t1 - t0);
    }
    printDistribution("steady_clock::now() pair (timer overhead)", samples);
}

// `producers` threads record changes through setPropertyState while the owner
// (this thread) drains between rounds; each round fills at most the ring.
void recordedChangeLatency(int producers)
{
    Fixture f;
    constexpr int rounds = 400;
    const int perRound = int(IdleStateMap::RecordSlots) / producers - 8;
    std::vector<std::vector<int64_t>> samples(static_cast<size_t>(producers));
    std::atomic<int> round{0};
    std::atomic<int> finished{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            auto& mine = samples[size_t(p)];
            mine.reserve(size_t(rounds * perRound));
            // A prebuilt State, as an audio-thread writer with pooled States
            // hands over: passing it only bumps the buffer's count.
            State value(StateType::Integer, 4);
            for (int r = 0; r < rounds; ++r) {
                while (round.load(std::memory_order_acquire) != r)
                    std::this_thread::yield();
                for (int i = 0; i < perRound; ++i) {
                    Property* target = f.properties[size_t((i + p) % Fixture::propertyCount)].get();
                    const auto t0 = Clock::now();
                    f.map->setPropertyState(target, value);
                    const auto t1 = Clock::now();
                    mine.push_back(nanos(t1 - t0));
                }
                finished.fetch_add(1, std::memory_order_acq_rel);
            }
        });
    }
    for (int r = 0; r < rounds; ++r) {
        round.store(r, std::memory_order_release);
        while (finished.load(std::memory_order_acquire) < (r + 1) * producers)
            std::this_thread::yield();
        f.map->processIdle();
    }
    for (auto& t : threads)
        t.join();

    std::vector<int64_t> all;
    for (auto& s : samples)
        all.insert(all.end(), s.begin(), s.end());
    const std::string title = "recorded change, " + std::to_string(producers) + " producer(s)";
    printDistribution(title.c_str(), all);
    if (f.map->droppedChanges() != 0)
        std::printf("  (unexpected: %llu changes dropped)\n",
                    (unsigned long long)f.map->droppedChanges());
}

struct CountingObserver : Property::Observer
{
    int64_t heard = 0;
    void stateChanged(Property*) override { ++heard; }
};

// The owner's processIdle with a full ring of 1024 set records over 16
// properties, with 0 or 1 observer per property.
void BM_Drain1024(benchmark::State& bench)
{
    Fixture f;
    std::vector<CountingObserver> observers(Fixture::propertyCount);
    if (bench.range(0) > 0) {
        for (int i = 0; i < Fixture::propertyCount; ++i)
            f.properties[size_t(i)]->addObserver(&observers[size_t(i)]);
    }
    State value(StateType::Integer, 4);
    for (auto _ : bench) {
        bench.PauseTiming();
        for (size_t i = 0; i < IdleStateMap::RecordSlots; ++i)
            f.map->tryRecord(IdleStateMap::Set, f.properties[i % Fixture::propertyCount].get(), value);
        bench.ResumeTiming();
        f.map->processIdle();
    }
    for (int i = 0; i < Fixture::propertyCount; ++i)
        f.properties[size_t(i)]->removeObserver(&observers[size_t(i)]);
    bench.SetItemsProcessed(bench.iterations() * int64_t(IdleStateMap::RecordSlots));
}
BENCHMARK(BM_Drain1024)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    timerOverhead();
    recordedChangeLatency(1);
    recordedChangeLatency(4);
    std::fflush(stdout);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
