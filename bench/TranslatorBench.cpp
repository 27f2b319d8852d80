// UI and controller costs of the normalised-float translator: the display
// text per curve (read by every binding on each change) and one soft-takeover
// modification (run for every hardware report).
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include "qelBase/ByteOrder.h"

#include <benchmark/benchmark.h>

namespace {

struct Knob
{
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    qel::refptr<Property> property;
    NormalizedFloatTranslator* translator = nullptr;

    Knob(NormalizedCurve curve, float minimum, float maximum, const char* format)
    {
        property = map->createProperty(
            "/Mixer/Channel1/Knob",
            NormalizedFloatTranslator::createInitialState(0.5f, 0.5f, minimum, maximum, 0, format, curve), true);
        translator = qobject_cast<NormalizedFloatTranslator*>(property->translator());
    }
};

void BM_NormalizedFloatString(benchmark::State& bench)
{
    struct Setup { float minimum, maximum; const char* format; };
    static const Setup setups[] = {
        {-100, 100, "%.1f"},   // Linear
        {-50, 50, "%.0f"},     // Bipolar
        {-100, 0, "%.1f dB"},  // Decibel
        {0, 1, ""},            // Balance
        {0, 2000, ""},         // SquaredBipolar
        {20, 20000, "%.0f Hz"}, // Exponential
        {-60, 12, "%.1f dB"},  // GainDecibel
    };
    const int curve = static_cast<int>(bench.range(0));
    Knob knob(static_cast<NormalizedCurve>(curve), setups[curve].minimum, setups[curve].maximum, setups[curve].format);
    int64_t chars = 0;
    for (auto _ : bench) {
        const QString text = knob.translator->string();
        chars += text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    bench.SetLabel(knob.translator->string().toStdString());
    bench.counters["chars"] = static_cast<double>(chars) / static_cast<double>(bench.iterations());
}
BENCHMARK(BM_NormalizedFloatString)->DenseRange(0, 6)->ArgNames({"curve"});

// Two controls take turns far from and close to the value, so every branch
// of the takeover (catch, pass-through, follow) is exercised.
void BM_SoftTakeoverModifyState(benchmark::State& bench)
{
    Knob knob(NormalizedCurve::Linear, 0, 1, "%.2f");
    State current = knob.property->state();
    State report(NormalizedFloatTranslator::SetValue, 12);
    const float positions[] = {0.9f, 0.6f, 0.4f, 0.45f, 0.47f, 0.1f, 0.12f, 0.8f};
    unsigned i = 0;
    for (auto _ : bench) {
        const unsigned control = 7 + (i >> 2 & 1);
        qel::le::store<int32_t>(report.mutableData(), 0);
        qel::le::store<int32_t>(report.mutableData() + 4, static_cast<int32_t>(control));
        qel::le::store<float>(report.mutableData() + 8, positions[i++ & 7]);
        current = knob.translator->modifyState(current, report);
        benchmark::DoNotOptimize(current.data());
    }
}
BENCHMARK(BM_SoftTakeoverModifyState);

// The same report through the map: filters, store, observers and signals.
void BM_SoftTakeoverThroughMap(benchmark::State& bench)
{
    Knob knob(NormalizedCurve::Linear, 0, 1, "%.2f");
    const float positions[] = {0.9f, 0.6f, 0.4f, 0.45f};
    unsigned i = 0;
    for (auto _ : bench)
        knob.translator->setValue(positions[i++ & 3], 7, 0);
}
BENCHMARK(BM_SoftTakeoverThroughMap);

} // namespace

BENCHMARK_MAIN();
