// libFuzzer target on MIDI input into a patch: a patch of up to six test
// parts (instruments, effects, MIDI processors nesting the parts after them)
// with a few patch parameters set from the input, then a run of operations
// from the input, four bytes each: MIDI events on the input or on a bus,
// blocks rendered, parts muted, soloed, inserted or removed, parameters set,
// idle passes. Only the patch's public interface is used.
//
// After every operation: the held notes are distinct notes 0..127, the bend
// stays within -1..1, the notes the parts received carry a note, a velocity
// and a zone gain in range, and the rendered samples are finite.
//
// Run: bin/K7PatchMidiFuzz -max_total_time=60 [corpus folder]
#include "K7EngineTest/K7PatchTestParts.h"

#include "K7Engine/K7StreamManager.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace k7test;

constexpr int kBlock = 256;
constexpr int kMaxParts = 6;
const char* const kTypes[] = {"TestTone", "TestGain", "TestMidi", "TestGroup", "TestFilter"};
constexpr int kTypeCount = int(sizeof kTypes / sizeof kTypes[0]);

// Patch parameters the input sets before the run: routing, zones, voices.
const int kSetupParameters[] = {
    K7PatchParameter::MidiChannel, K7PatchParameter::Transpose,   K7PatchParameter::Octave,
    K7PatchParameter::KeyLow,      K7PatchParameter::KeyLowFade,  K7PatchParameter::KeyHigh,
    K7PatchParameter::KeyHighFade, K7PatchParameter::VelLow,      K7PatchParameter::VelLowFade,
    K7PatchParameter::VelHigh,     K7PatchParameter::VelHighFade, K7PatchParameter::MonoMode,
};
constexpr int kSetupCount = int(sizeof kSetupParameters / sizeof kSetupParameters[0]);

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

/// Reads the input front to back; zeros once it is used up.
class Input
{
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }
    bool empty() const { return m_at >= m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

/// The stream services a patch renders through. Preparing them sizes every
/// bus, which would cost more than the run itself: they are prepared once,
/// and every block begins by clearing what it uses.
struct Services
{
    Services()
    {
        info.setSampleRate(44100.0f);
        info.setBlockSize(kBlock);
        streams.prepare(kBlock, 2, 0);
    }
    qvStreamInfo info;
    K7StreamManager streams;
};

/// A fresh patch on a stereo device, as the patch tests build it.
struct Rig
{
    Rig() : info(services().info), streams(services().streams)
    {
        for (int c = 0; c < 2; ++c) {
            device[c].assign(kBlock, 0.0f);
            devicePointers[c] = device[c].data();
        }
        for (int c = 0; c < 8; ++c) {
            work[c].assign(kBlock, 0.0f);
            workPointers[c] = work[c].data();
        }
        patch = std::make_unique<K7Patch>(nullptr, &info, nullptr, nullptr, &streams);
        patch->prepare(&info);
    }

    bool insert(int position, int type)
    {
        const std::string doc = partDocument(kTypes[type % kTypeCount]);
        return patch->insertPart(position, doc.c_str(), int(doc.size()), K7PartAssignments::Keep);
    }

    void render(int frames)
    {
        streams.beginBlock(devicePointers, frames, 0);
        unsigned flags = 0;
        patch->process(workPointers, workPointers, frames, &flags, 0);
        streams.endBlock(frames, 0);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i)
                check(std::isfinite(device[c][size_t(i)]));
    }

    static Services& services()
    {
        static Services shared;
        return shared;
    }

    qvStreamInfo& info;
    K7StreamManager& streams;
    std::vector<float> device[2];
    float* devicePointers[2] = {};
    std::vector<float> work[8];
    float* workPointers[8] = {};
    std::unique_ptr<K7Patch> patch;
};

void checkHeldNotes(const HeldNotes& held)
{
    check(held.count >= 0 && held.count <= HeldNotes::MaxNotes);
    bool seen[128] = {};
    for (int i = 0; i < held.count; ++i) {
        check(held.notes[i] < 128 && !seen[held.notes[i]]);
        seen[held.notes[i]] = true;
    }
}

/// Every extended note a part logged names a note and a velocity the MIDI
/// allows, with a zone gain that lets it sound.
void checkPartEvents(const K7Patch& patch)
{
    for (int p = 0; p < patch.partCount(); ++p) {
        const auto* part = dynamic_cast<const TestPart*>(patch.partModule(p));
        check(part != nullptr);
        for (int e = 0; e < part->eventCount(); ++e) {
            const uint8_t* event = part->event(e);
            if (event[0] != K7EngineEvent::ExtendedNote)
                continue;
            float gain;
            std::memcpy(&gain, event + 12, sizeof gain);
            check(event[1] < 128 && event[2] >= 1 && event[2] < 128);
            check(std::isfinite(gain) && gain >= 0.001f && gain <= 1.0f);
        }
    }
}

void run(Rig& rig, uint8_t op, uint8_t a, uint8_t b, uint8_t c)
{
    K7Patch& patch = *rig.patch;
    const int parts = patch.partCount();
    switch (op % 10) {
    case 0:
    case 1:
    case 2:
    case 3: {
        // A three-byte record, as the input delivers short messages.
        const uint8_t message[3] = {a, b, c};
        patch.receiveMidi(message);
        break;
    }
    case 4: {
        const uint8_t message[3] = {b, c, uint8_t(a & 0x7F)};
        patch.receiveMidiOnBus(message, a % 9, true);
        break;
    }
    case 5:
        rig.render(1 + a % kBlock);
        break;
    case 6:
        if (parts > 0)
            patch.setPartParameterAt(a % parts, int(b & 1 ? K7Patch::SoloCode : K7Patch::MuteCode), float(c & 1));
        break;
    case 7:
        if (parts < kMaxParts)
            rig.insert(a % (parts + 1), b);
        else
            patch.removePart(a % parts);
        break;
    case 8:
        patch.setParameter(a % K7PatchParameter::AutomatableCount, float(b) / 255.0f);
        break;
    default:
        patch.idle();
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    registerTestParts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    Rig rig;
    const int parts = in.next() % (kMaxParts + 1);
    for (int p = 0; p < parts; ++p)
        check(rig.insert(p, in.next()));
    for (int i = 0; i < kSetupCount; ++i)
        rig.patch->setParameter(kSetupParameters[i], float(in.next()) / 255.0f);
    rig.render(kBlock);

    for (int steps = 0; !in.empty() && steps < 4096; ++steps) {
        const uint8_t op = in.next(), a = in.next(), b = in.next(), c = in.next();
        run(rig, op, a, b, c);
        checkHeldNotes(rig.patch->heldNotes());
        check(rig.patch->pitchBend() >= -1.0f && rig.patch->pitchBend() <= 1.0f);
        checkPartEvents(*rig.patch);
    }
    // Let every edit reach the audio side before the patch goes.
    rig.render(kBlock);
    rig.patch->idle();
    return 0;
}
