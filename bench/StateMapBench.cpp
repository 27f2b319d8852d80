// Cost of one owner-thread property change, by number of observers.
#include "StateMap/StateMap.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"

#include "qelBase/ByteOrder.h"

#include <benchmark/benchmark.h>

namespace {

class IntFactory : public TranslatorFactory
{
public:
    Translator* createTranslator(Property* p) override
    {
        return p->state()._type == StateType::Integer ? new Translator(p) : nullptr;
    }
    // Has to agree with createTranslator: Integer is the one type that gets a Translator there, so
    // other types answer Never.
    Making making(int type) const override { return type == StateType::Integer ? Making::AtTypeChange : Making::Never; }
};

struct CountingObserver : Property::Observer
{
    int64_t heard = 0;
    void stateChanged(Property*) override { ++heard; }
};

void BM_SetState(benchmark::State& bench)
{
    qel::refptr<IntFactory> factory(new IntFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    qel::refptr<Property> p(map->getProperty("/Client/Mixer/Master/Gain"));
    // Sized once and not resized later, so the addresses given to addObserver stay valid; with
    // Arg(0) it is empty.
    std::vector<CountingObserver> observers(static_cast<size_t>(bench.range(0)));
    for (auto& o : observers)
        p->addObserver(&o);
    State s(StateType::Integer, 12);
    int32_t v = 0;
    for (auto _ : bench) {
        // Each pass stores a new value, 1, then 2, then 3, so no pass sets the same state again.
        qel::le::store<int32_t>(s.mutableData(), ++v);
        map->setPropertyState(p.get(), s);
    }
    // Declared after p, the observers are destroyed before it, so they are taken off while still
    // alive.
    for (auto& o : observers)
        p->removeObserver(&o);
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_SetState)->Arg(0)->Arg(1)->Arg(8);

} // namespace

BENCHMARK_MAIN();
