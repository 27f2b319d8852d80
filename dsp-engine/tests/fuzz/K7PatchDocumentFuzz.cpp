// libFuzzer target on the patch document reader and writer: the input is
// read as a whole patch into an empty patch of test parts; when the patch
// takes it, the patch is written, read into a second patch, written again,
// and both writings must be the same text. The input is also read as a
// parameters-only document into the loaded patch, which must keep its parts.
// The patch renders a block after each load, with every sample finite.
//
// Run, from the seeds and with the engine's document dictionary:
//   bin/K7PatchDocumentFuzz -max_total_time=60 -dict=<this folder>/K7XmlFuzz.dict \
//       <new corpus folder> <this folder>/corpus/K7PatchDocumentFuzz
#include "K7EngineTest/K7PatchTestParts.h"

#include "K7Base/k7Debug.h"
#include "K7Engine/K7StreamManager.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace k7test;

constexpr int kBlock = 64;
const int kChunk = int(qvFourCC("chnk"));
const int kParameters = int(qvFourCC("para"));

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

/// The stream services, prepared once (preparing sizes every bus).
struct Services
{
    Services()
    {
        registerTestParts();
        // The reader logs a line per element; the fuzzer needs none of them.
        k7SetDebugSink([](const char*) {});
        info.setSampleRate(44100.0f);
        info.setBlockSize(kBlock);
        streams.prepare(kBlock, 2, 0);
    }
    qvStreamInfo info;
    K7StreamManager streams;
};

Services& services()
{
    static Services shared;
    return shared;
}

struct Rig
{
    Rig()
    {
        for (int c = 0; c < 2; ++c) {
            device[c].assign(kBlock, 0.0f);
            devicePointers[c] = device[c].data();
        }
        for (int c = 0; c < 8; ++c) {
            work[c].assign(kBlock, 0.0f);
            workPointers[c] = work[c].data();
        }
        patch = std::make_unique<K7Patch>(nullptr, &services().info, nullptr, nullptr, &services().streams);
        patch->prepare(&services().info);
    }

    void render()
    {
        K7StreamManager& streams = services().streams;
        streams.beginBlock(devicePointers, kBlock, 0);
        unsigned flags = 0;
        patch->process(workPointers, workPointers, kBlock, &flags, 0);
        streams.endBlock(kBlock, 0);
        for (int c = 0; c < 2; ++c)
            for (float sample : device[c])
                check(std::isfinite(sample));
    }

    std::string write()
    {
        int length = 0;
        const void* data = patch->getData(kChunk, length);
        check(data && length > 0);
        return std::string(static_cast<const char*>(data), std::size_t(length));
    }

    std::vector<float> device[2];
    float* devicePointers[2] = {};
    std::vector<float> work[8];
    float* workPointers[8] = {};
    std::unique_ptr<K7Patch> patch;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 1 << 16)
        return 0;
    services();
    const std::string text(reinterpret_cast<const char*>(data), size);
    Rig rig;
    if (!rig.patch->setData(kChunk, text.data(), int(text.size()))) {
        check(rig.patch->partCount() == 0);
        return 0;
    }
    rig.render();
    const std::string first = rig.write();

    Rig again;
    check(again.patch->setData(kChunk, first.data(), int(first.size())));
    check(again.patch->partCount() == rig.patch->partCount());
    check(again.write() == first);

    const int parts = rig.patch->partCount();
    rig.patch->setData(kParameters, text.data(), int(text.size()));
    check(rig.patch->partCount() == parts);
    rig.render();
    rig.patch->idle();
    return 0;
}
