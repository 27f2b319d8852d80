// Module parameter access (the audio-thread path) and parameter-type texts
// (the main-thread path), per type family.
#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/qvDSP.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

class CountingObserver : public qvObserver
{
public:
    void notify(qvDSP*, int, int, float, void*, int) override { ++heard; }
    bool acceptsAnyThread() const override { return true; }
    int64_t heard = 0;
};

// Builds the 64 shared rows on the first call and returns the same array afterwards. Both vectors
// are static because the returned pointer, and the name pointers inside the rows, must outlive the
// call.
const ParameterDescriptor* table()
{
    static std::vector<std::string> names;
    static std::vector<ParameterDescriptor> rows;
    if (rows.empty()) {
        for (int i = 0; i < 64; ++i)
            names.push_back("P" + std::to_string(i));
        // A second pass, not one loop: growing names can move its strings, and a short one such as
        // "P7" usually keeps its characters inside the string object, so a c_str() taken earlier
        // would dangle.
        for (int i = 0; i < 64; ++i)
            rows.push_back({i, names[i].c_str(), ParameterDescriptor::Ordinary, 0.5f, "P",
                            &k7types::percent, nullptr, 0});
    }
    return rows.data();
}

class BenchModule : public qvDSP
{
public:
    BenchModule() : qvDSP(nullptr, nullptr) { initParameters(table(), 64, 64); }
};

void BM_GetParameter(benchmark::State& state)
{
    auto* module = new BenchModule;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(module->getParameter(i));
        // The mask wraps 63 to 0, which works because the table's 64 rows are a power of two.
        i = (i + 1) & 63;
    }
    module->release();
}
BENCHMARK(BM_GetParameter);

void BM_SetParameter(benchmark::State& state)
{
    auto* module = new BenchModule;
    auto* observer = new CountingObserver;
    // Argument 1 hands the observer to the module; with argument 0 nothing else holds it, so it is
    // deleted here.
    if (state.range(0))
        module->setListener(observer);
    else
        delete observer;
    int i = 0;
    float v = 0.0f;
    for (auto _ : state) {
        module->setParameter(i, v);
        i = (i + 1) & 63;
        // A parameter comes round every 64 writes, when v has moved on by about 0.064, so no write
        // repeats the value that parameter got last time.
        v = v < 1.0f ? v + 0.001f : 0.0f;
    }
    state.SetLabel(state.range(0) ? "with listener" : "no listener");
    module->release();
}
BENCHMARK(BM_SetParameter)->Arg(0)->Arg(1);

void BM_FindParameter(benchmark::State& state)
{
    auto* module = new BenchModule;
    // P63 is the table's last row, so a front-to-back search passes 63 others first.
    for (auto _ : state)
        benchmark::DoNotOptimize(module->findParameter("P63", 0));
    module->release();
}
BENCHMARK(BM_FindParameter);

struct Family
{
    const char* name;
    const qvParameterType* type;
    const char* text;
};

const qvParameterTypeExp exponentialHz(20.0f, 20000.0f, "Hz", nullptr);
const qvParameterTypeSec seconds(0.0f, 10.0f);

// The row number is the benchmark argument: BM_Parse/3 parses "2k5" with exponentialHz. Reordering
// the rows renumbers the results.
const Family kFamilies[] = {
    {"Float", &k7types::fineTune, "+12.5"},
    {"Squared", &k7types::modFactor, "3.25"},
    {"Power", &k7types::glideTime, "100"},
    {"Exp", &exponentialHz, "2k5"},
    {"Sec", &seconds, "250ms"},
    {"dB", &k7types::level12dB, "-6.0"},
    {"Int", &k7types::masterTranspose, "+12"},
    {"Off123", &k7types::midiChannel, "5"},
    {"OnOff", &k7types::onOff, "On"},
    {"Note", &k7types::note, "c#4"},
    {"String", &k7types::modSource, "Mod Wheel"},
    {"Pan", &k7types::pan, "R 20"},
};

void BM_Format(benchmark::State& state)
{
    const Family& f = kFamilies[state.range(0)];
    char out[qvParameterType::TextSize];
    float x = 0.0f;
    for (auto _ : state) {
        f.type->format(out, x);
        benchmark::DoNotOptimize(out);
        // From 0, 73 steps of 0.0137 reach about 1.0001, so format also sees one value just past 1
        // before x restarts.
        x = x < 1.0f ? x + 0.0137f : 0.0f;
    }
    state.SetLabel(f.name);
}

void BM_FormatWithUnit(benchmark::State& state)
{
    const Family& f = kFamilies[state.range(0)];
    char out[qvParameterType::TextSize];
    float x = 0.0f;
    for (auto _ : state) {
        f.type->formatWithUnit(out, x);
        benchmark::DoNotOptimize(out);
        x = x < 1.0f ? x + 0.0137f : 0.0f;
    }
    state.SetLabel(f.name);
}

void BM_Parse(benchmark::State& state)
{
    const Family& f = kFamilies[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(f.type->parse(f.text, 0.5f));
    state.SetLabel(f.name);
}

void BM_ToValue(benchmark::State& state)
{
    const Family& f = kFamilies[state.range(0)];
    float x = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.type->toValue(x));
        x = x < 1.0f ? x + 0.0137f : 0.0f;
    }
    state.SetLabel(f.name);
}

// Follows the array, so a new row is measured without further edits. DenseRange includes its end,
// hence the minus 1 below: 12 rows run as 0 to 11.
constexpr int kFamilyCount = int(sizeof kFamilies / sizeof kFamilies[0]);
BENCHMARK(BM_Format)->DenseRange(0, kFamilyCount - 1);
BENCHMARK(BM_FormatWithUnit)->DenseRange(0, kFamilyCount - 1);
BENCHMARK(BM_Parse)->DenseRange(0, kFamilyCount - 1);
BENCHMARK(BM_ToValue)->DenseRange(0, kFamilyCount - 1);

} // namespace

BENCHMARK_MAIN();
