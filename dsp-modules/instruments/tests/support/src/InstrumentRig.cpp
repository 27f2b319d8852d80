#include "K7InstrumentsTest/InstrumentRig.h"

#include "K7InstrumentsTest/TestSineSynth.h"
#include "K7Instruments/K7InstrumentModules.h"

#include "K7Engine/K7ModuleRegistry.h"

#include <algorithm>
#include <cstring>

namespace k7instrumenttest {

InstrumentRig::InstrumentRig(const char* type, float rate, int maxBlock)
{
    k7RegisterInstrumentModules();
    registerTestInstruments();
    m_info.setSampleRate(rate);
    m_info.setBlockSize(maxBlock);
    m_patch = std::make_unique<K7Patch>(nullptr, &m_info, nullptr, &m_pool, nullptr);
    m_patch->prepare(&m_info);
    auto record = std::make_unique<K7PartRecord>();
    if (createModule(record.get(), type, m_patch.get(), &m_info) && record->module) {
        // As the patch brings a part it created up to date.
        record->module->prepare(&m_info);
        record->module->setData(int(qvFourCC("K7ps")), m_patch->patchState(), int(sizeof(K7PatchState)));
        m_record = std::move(record);
    }
}

InstrumentRig::~InstrumentRig()
{
    // The module goes before the patch and the pool it uses.
    m_record.reset();
}

bool InstrumentRig::event(const uint8_t (&bytes)[32])
{
    return created() && module().receiveMidi(bytes);
}

bool InstrumentRig::noteOn(int note, int velocity)
{
    const uint8_t bytes[32] = {0x90, uint8_t(note), uint8_t(velocity)};
    return event(bytes);
}

bool InstrumentRig::noteOff(int note, int velocity)
{
    const uint8_t bytes[32] = {0x80, uint8_t(note), uint8_t(velocity)};
    return event(bytes);
}

bool InstrumentRig::controller(int number, int value)
{
    const uint8_t bytes[32] = {0xB0, uint8_t(number), uint8_t(value)};
    return event(bytes);
}

bool InstrumentRig::pitchBend(float bend, int up, int down)
{
    uint8_t bytes[32] = {0x30, uint8_t(up), uint8_t(down)};
    std::memcpy(bytes + 4, &bend, 4);
    return event(bytes);
}

Stereo InstrumentRig::render(int frames, int block)
{
    Stereo out(frames);
    if (!created())
        return out;
    for (int done = 0; done < frames; done += block) {
        const int n = std::min(block, frames - done);
        float* channels[2] = {out.left.data() + done, out.right.data() + done};
        m_lastFlags = qelPlugin::InputSilent | qelPlugin::OutputSilent | qelPlugin::ClearOutputs;
        module().process(channels, channels, n, &m_lastFlags, 0);
    }
    return out;
}

int InstrumentRig::soundingVoices() const
{
    int n = 0;
    for (const K7Voice* v = m_pool.newestInUse(); v; v = m_pool.nextInUse(v))
        n += v->state > 0 ? 1 : 0;
    return n;
}

} // namespace k7instrumenttest
