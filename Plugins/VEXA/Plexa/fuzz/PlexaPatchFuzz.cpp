// libFuzzer target: a patch block as a bank entry or a session brings it.
// A block the reader takes is written, read and written again: both
// writings must be the same bytes. The engine then loads the block, plays a
// note for a few blocks, and every sample must be finite. A block the
// reader refuses must be refused by the engine too.
//
// Run: bin/PlexaPatchFuzz -max_total_time=60 <new corpus folder> <this folder>/corpus/PlexaPatchFuzz
#include "PlexaPatch.h"
#include "QVPlexa.h"
#include "QVPlexaContent.h"

#include "K7Base/k7Debug.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 256;

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

/// One engine over the stand-in content for the whole run.
struct Rig
{
    Rig() : engine(&content, 1), left(kBlock, 0.0f), right(kBlock, 0.0f)
    {
        k7SetDebugSink([](const char*) {});
        content.prepareBuffers(kBlock);
        engine.setSampleRate(44100.0f, kBlock);
    }
    void render()
    {
        float* out[2] = {left.data(), right.data()};
        engine.render(out, kBlock, 0.0, 0);
        for (int i = 0; i < kBlock; ++i)
            check(std::isfinite(left[size_t(i)]) && std::isfinite(right[size_t(i)]));
        engine.idle();
    }
    QVPlexaContent content;
    QVPlexa engine;
    std::vector<float> left;
    std::vector<float> right;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig rig;
    const QByteArray block(reinterpret_cast<const char*>(data), int(size));
    PlexaPatch patch;
    std::string why;
    const bool read = plexa::readPatch(block, patch, why);
    check(rig.engine.loadPatch(block) == read);
    if (!read)
        return 0;
    const QByteArray written = plexa::writePatch(patch);
    PlexaPatch again;
    check(plexa::readPatch(written, again, why));
    check(plexa::writePatch(again) == written);

    const uint8_t on[3] = {0x90, 60, 100};
    const uint8_t off[3] = {0x80, 60, 0};
    rig.engine.postMidi(on);
    for (int b = 0; b < 4; ++b)
        rig.render();
    rig.engine.postMidi(off);
    rig.render();
    rig.engine.loadPatch(QByteArray());
    rig.render();
    return 0;
}
