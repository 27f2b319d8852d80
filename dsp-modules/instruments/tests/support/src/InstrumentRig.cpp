/*
 * Builds a patch around one instrument and drives it as a host would. The constructor takes one of
 * two routes: a type that plays nested parts goes into the patch with its child, any other becomes
 * a lone record outside the patch's part list; module() hides the difference. Events and data
 * texts go straight to that module, while render() feeds it block by block, refilling the live
 * input before each call. Both the input and the flags are renewed per block, and the input
 * position runs on between renders. When creation fails, created() is false and the calls that
 * play or send data do nothing.
 */
#include "K7InstrumentsTest/InstrumentRig.h"

#include "K7InstrumentsTest/TestSamples.h"
#include "K7InstrumentsTest/TestSineSynth.h"
#include "K7Instruments/K7InstrumentModules.h"

#include "K7Engine/K7ModuleRegistry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace k7instrumenttest {

namespace {

// The data row each sample instrument takes its sound's path on, and the
// sound it gets.
struct StandardContent
{
    const char* type;
    int row;
    // A function rather than a path, so a sound is asked for only when a type that uses it is
    // made.
    const std::string& (*path)();
    /// Rows given the sound, `stride` apart.
    int count = 1;
    int stride = 0;
};
// Read by the constructor and by setSound(). The drum module's sixteen rows run 1302, 1317 and so
// on up to 1302 + 15 * 15 = 1527.
const StandardContent kStandardContent[] = {
    // Layer A of every pad.
    {"DrumModule", 1302, &loopingSineSample, 16, 15},
    {"Sampler", 195, &loopingSineSample},
    {"PhysicalModel", 3, &pluckSample},
    {"SlicePlayer", 30, &loopingSineSample},
    {"Stretcher", 37, &loopingSineSample},
    {"Preview", 6, &loopingSineSample},
    {"TonewheelOrgan", 11, &tonewheelContent},
    {"Scratcher", 5, &loopingSineSample},
};

// Types that play the parts nested under them, and the part the rig nests.
struct NestedPart
{
    const char* type;
    const char* child;
};
const NestedPart kNestedParts[] = {
    {"VocalSynth", "TestSynth"},
};

// Null means the type is played alone, which sends the constructor down its record route.
const char* nestedPartOf(const char* type)
{
    for (const NestedPart& n : kNestedParts) {
        if (std::strcmp(n.type, type) == 0)
            return n.child;
    }
    return nullptr;
}

std::string partDocument(const char* type)
{
    return std::string("<K7Part Type=\"") + type + "\" Name=\"" + type + "\"/>";
}

} // namespace

InstrumentRig::InstrumentRig(const char* type, float rate, int maxBlock, RigContent content)
{
    k7RegisterInstrumentModules();
    registerTestInstruments();
    m_info.setSampleRate(rate);
    m_info.setBlockSize(maxBlock);
    m_info.setInputChannels(2);
    m_streams.prepare(maxBlock, 2, 2);
    for (int c = 0; c < 2; ++c) {
        m_inputBlock[c].assign(std::size_t(maxBlock), 0.0f);
        m_inputPointers[c] = m_inputBlock[c].data();
    }
    // The buffers are sized to the largest block, so no later render may use a block above
    // maxBlock.
    fillInput(maxBlock);
    m_patch = std::make_unique<K7Patch>(nullptr, &m_info, &m_content, &m_pool, &m_streams);
    m_patch->prepare(&m_info);
    m_type = type;
    if (const char* child = nestedPartOf(type)) {
        for (const char* part : {type, child}) {
            const std::string doc = partDocument(part);
            m_patch->insertPart(m_patch->partCount(), doc.c_str(), int(doc.size()), K7PartAssignments::Keep);
        }
        m_patch->setPartChildren(0, 1);
        m_patch->prepare(&m_info);
        // The patch's first block hands the parts their entries.
        unsigned flags = 0;
        float* none[2] = {m_inputPointers[0], m_inputPointers[1]};
        m_patch->process(none, none, 0, &flags, 0);
        // Unless both parts were made, the group stays null and created() reports the failure.
        m_group = m_patch->partCount() == 2 ? m_patch->partModule(0) : nullptr;
        return;
    }
    auto record = std::make_unique<K7PartRecord>();
    // A failed creation drops the record here, so m_record is only ever set with a module in it.
    if (createModule(record.get(), type, m_patch.get(), &m_info) && record->module) {
        // As the patch brings a part it created up to date.
        record->module->prepare(&m_info);
        record->module->setData(int(qvFourCC("K7ps")), m_patch->patchState(), int(sizeof(K7PatchState)));
        m_record = std::move(record);
    }
    if (content == RigContent::Standard && created()) {
        for (const StandardContent& c : kStandardContent) {
            // The type test sits in the loop condition, so rows of other types are passed over
            // without their sound being requested.
            for (int i = 0; i < c.count && std::strcmp(c.type, type) == 0; ++i)
                setText(c.row + i * c.stride, c.path());
        }
    }
}

bool InstrumentRig::setSound(const std::string& path)
{
    bool taken = false;
    for (const StandardContent& c : kStandardContent) {
        // The type is compared by content, as m_type is a std::string. The organ is left out
        // because its row takes a tonewheel content, not a sample file.
        if (c.type != m_type || c.path == &tonewheelContent)
            continue;
        for (int i = 0; i < c.count; ++i)
            taken = setText(c.row + i * c.stride, path) || taken;
    }
    return taken;
}

bool InstrumentRig::setText(int id, const std::string& text)
{
    // The length counts the terminating zero.
    return created() && module().setData(id, text.c_str(), int(text.size()) + 1);
}

void InstrumentRig::setLiveInput(Stereo input)
{
    m_liveInput = std::move(input);
    m_inputPosition = 0;
}

void InstrumentRig::removeInputs()
{
    m_streams.prepare(m_info.getBlockSize(), 2, 0);
    // With no input channels the buffers are taken away too, and fillInput() stops handing them
    // back.
    m_streams.setChannelBuffers(nullptr, 0, m_streams.spare());
}

void InstrumentRig::fillInput(int frames)
{
    // The position is counted over all calls, so the tone keeps its phase from one block to the
    // next.
    for (int i = 0; i < frames; ++i, ++m_inputPosition) {
        float l = 0.0f;
        float r = 0.0f;
        if (m_liveInput.frames() == 0) {
            l = r = InputAmplitude * float(std::sin(2.0 * M_PI * InputHz * double(m_inputPosition) / rate()));
        } else if (m_inputPosition < m_liveInput.frames()) {
            l = m_liveInput.left[std::size_t(m_inputPosition)];
            r = m_liveInput.right[std::size_t(m_inputPosition)];
        }
        m_inputBlock[0][std::size_t(i)] = l;
        m_inputBlock[1][std::size_t(i)] = r;
    }
    if (m_streams.deviceInputChannels() > 0)
        m_streams.setChannelBuffers(m_inputPointers, 2, m_streams.spare());
}

InstrumentRig::~InstrumentRig()
{
    // The module goes before the patch and the pool it uses.
    m_record.reset();
}

K7ModuleCategory InstrumentRig::category() const
{
    if (m_group)
        return moduleCategory(m_type.c_str());
    return m_record ? m_record->kind : K7ModuleCategory::None;
}

void InstrumentRig::releaseModule()
{
    m_record.reset();
    if (m_group) {
        // The nested parts go with the patch that holds them.
        m_group = nullptr;
        // For a nested type the patch itself is gone after this, so patch() must not be used any
        // more.
        m_patch.reset();
    }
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
    // Byte 0 is the event kind, bytes 1 and 2 the ranges, byte 3 stays zero and bytes 4 to 7 hold
    // the bend as a raw float.
    uint8_t bytes[32] = {0x30, uint8_t(up), uint8_t(down)};
    std::memcpy(bytes + 4, &bend, 4);
    return event(bytes);
}

Stereo InstrumentRig::render(int frames, int block)
{
    Stereo out(frames);
    if (!created())
        return out;
    // The last call may be shorter: 9600 frames in blocks of 256 make 37 full calls and one of
    // 128. A block of 0 would never end.
    for (int done = 0; done < frames; done += block) {
        const int n = std::min(block, frames - done);
        fillInput(n);
        float* channels[2] = {out.left.data() + done, out.right.data() + done};
        m_lastFlags = qelPlugin::InputSilent | qelPlugin::OutputSilent | qelPlugin::ClearOutputs;
        // Input and output are the same buffers, so the module works in place on zeros; the live
        // input reaches it through the stream manager instead.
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
