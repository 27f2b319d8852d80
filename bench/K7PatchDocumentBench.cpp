// Whole-patch documents: a 16-part patch (a group holding a tone source and
// wide effects of 78 parameters each, every parameter away from its default,
// four controller assignments per part) read into an empty patch, and the
// loaded patch written back. Reports milliseconds per document; the budget
// is 5 ms each, a patch change a user waits for.

#include "K7EngineTest/K7PatchRig.h"

#include "K7Base/k7Debug.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr int kParts = 16;
const int kChunk = int(qvFourCC("chnk"));

std::string sixteenParts()
{
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<K7Patch Version=\"1.0\" id=\"bench\">\r\n";
    doc += "\t<K7Part Type=\"TestGroup\" Name=\"Group\" Children=\"" + std::to_string(kParts - 1) + "\"/>\r\n";
    doc += "\t<K7Part Type=\"TestTone\" Name=\"Source\"/>\r\n";
    char line[96];
    for (int part = 2; part < kParts; ++part) {
        doc += "\t<K7Part Type=\"TestWide\" Name=\"Effect " + std::to_string(part) + "\">\r\n";
        for (int row = 0; row < k7test::TestWide::Rows; ++row) {
            std::snprintf(line, sizeof line, "\t\t<P%d>0.%02d</P%d>\r\n", row, (row + part) % 90 + 5, row);
            doc += line;
        }
        for (int a = 0; a < 4; ++a) {
            std::snprintf(line, sizeof line, "\t\t<K7Assign Source=\"CC%d\" Dest=\"P%d\" Max=\"0.75\"/>\r\n",
                          20 + part * 4 + a, a * 7);
            doc += line;
        }
        doc += "\t</K7Part>\r\n";
    }
    doc += "\t<Level>0.5</Level>\r\n\t<K7Assign Source=\"Edit1\" Dest=\"Pan\"/>\r\n</K7Patch>\r\n";
    return doc;
}

struct Quiet
{
    // The reader logs at the patch-loading level only; keep that off.
    Quiet() { k7SetDebugLevel(0); }
};

void BM_PatchDocumentRead(benchmark::State& state)
{
    Quiet quiet;
    const std::string doc = sixteenParts();
    k7test::PatchRig rig;
    for (auto _ : state) {
        state.PauseTiming();
        rig.patch = std::make_unique<K7Patch>(nullptr, &rig.info, nullptr, nullptr, &rig.streams);
        rig.patch->prepare(&rig.info);
        state.ResumeTiming();
        if (!rig.patch->setData(kChunk, doc.data(), int(doc.size())) || rig.patch->partCount() != kParts) {
            state.SkipWithError("the patch did not take the document");
            return;
        }
    }
    state.counters["bytes"] = double(doc.size());
}
BENCHMARK(BM_PatchDocumentRead)->Unit(benchmark::kMillisecond);

void BM_PatchDocumentWrite(benchmark::State& state)
{
    Quiet quiet;
    const std::string doc = sixteenParts();
    k7test::PatchRig rig;
    if (!rig.patch->setData(kChunk, doc.data(), int(doc.size()))) {
        state.SkipWithError("the patch did not take the document");
        return;
    }
    int length = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.patch->getData(kChunk, length));
    state.counters["bytes"] = double(length);
}
BENCHMARK(BM_PatchDocumentWrite)->Unit(benchmark::kMillisecond);

} // namespace
