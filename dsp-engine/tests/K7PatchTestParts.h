#pragma once
// Small part modules for patch tests and benchmarks, registered under their
// own type names:
// - "TestMidi" (MIDI processor): passes every event to the parts nested
//   under it and runs their audio itself;
// - "TestGroup" (group): runs the parts nested under it and feeds them MIDI;
// - "TestTone" (instrument): adds its Level parameter as a constant to the
//   left and right channels;
// - "TestGain" (effect): multiplies the channels by 2 x Gain (Gain 0.25 by
//   default, so x0.5);
// - "TestFilter" (effect): a one-pole low-pass per channel.
// Each module logs the MIDI events it receives and counts its blocks.

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/K7Patch.h"

#include <atomic>
#include <cstring>

namespace k7test {

constexpr int kLogSize = 256;

/// Parts that exist now (construction minus destruction).
inline std::atomic<int>& liveParts()
{
    static std::atomic<int> count{0};
    return count;
}

class TestPart : public qvDSP
{
public:
    TestPart(qel::INode* parent, qvStreamInfo* info, const ParameterDescriptor* table, int count)
        : qvDSP(parent, info)
    {
        initParameters(table, count, count);
        liveParts().fetch_add(1);
    }
    ~TestPart() override { liveParts().fetch_sub(1); }

    bool setData(int id, const void* data, int length) override
    {
        if (id == int(qvFourCC("K7pc")) && length == int(sizeof(K7PartEntry))) {
            m_entry.store(static_cast<const K7PartEntry*>(data), std::memory_order_relaxed);
            ++m_entryMessages;
            return true;
        }
        if (id == int(qvFourCC("K7ps")) && length == int(sizeof(K7PatchState))) {
            m_state = static_cast<K7PatchState*>(const_cast<void*>(data));
            ++m_stateMessages;
            return true;
        }
        if (id == int(qvFourCC("K7zz"))) {
            ++m_resets;
            return true;
        }
        return false;
    }

    bool receiveMidi(const uint8_t* event) override
    {
        // Reads what a reset writes: a reset running beside the part's own
        // MIDI shows up as a race in the thread-sanitizer build.
        m_preparesSeenByMidi = m_prepares;
        log(event);
        return true;
    }

    bool prepare(qvStreamInfo* info) override
    {
        ++m_prepares;
        return qvDSP::prepare(info);
    }

    // What the tests read (after the audio side stopped, or on one thread).
    int eventCount() const { return m_logCount; }
    const uint8_t* event(int i) const { return m_log[i]; }
    void clearLog() { m_logCount = 0; }
    int blocks() const { return m_blocks.load(std::memory_order_relaxed); }
    const K7PartEntry* entry() const { return m_entry.load(std::memory_order_relaxed); }
    K7PatchState* patchState() const { return m_state; }
    int entryMessages() const { return m_entryMessages; }
    int stateMessages() const { return m_stateMessages; }
    int resets() const { return m_resets; }
    int prepares() const { return m_prepares; }
    /// Events of a kind (first byte) in the log.
    int count(uint8_t kind) const
    {
        int n = 0;
        for (int i = 0; i < m_logCount; ++i)
            n += m_log[i][0] == kind;
        return n;
    }
    /// The last event of a kind, or null.
    const uint8_t* last(uint8_t kind) const
    {
        for (int i = m_logCount - 1; i >= 0; --i) {
            if (m_log[i][0] == kind)
                return m_log[i];
        }
        return nullptr;
    }

protected:
    void log(const uint8_t* event)
    {
        if (m_logCount < kLogSize)
            std::memcpy(m_log[m_logCount++], event, 32);
    }
    void countBlock() { m_blocks.fetch_add(1, std::memory_order_relaxed); }
    // Runs the parts nested under this part, through the patch.
    void runChildren(float** buffers, int frames, unsigned* flags, int offset)
    {
        const K7PartEntry* self = entry();
        K7Patch* patch = k7PatchOf(parent());
        if (!self || !patch)
            return;
        const K7PartEntry* child = self + 1;
        const K7PartEntry* end = child + self->children;
        while (child < end && child->record) {
            patch->processPart(buffers, frames, flags, offset, child);
            child += child->children + 1;
        }
    }

private:
    std::atomic<const K7PartEntry*> m_entry{nullptr};
    K7PatchState* m_state = nullptr;
    int m_entryMessages = 0;
    int m_stateMessages = 0;
    int m_resets = 0;
    int m_prepares = 0;
    int m_preparesSeenByMidi = 0;
    uint8_t m_log[kLogSize][32] = {};
    int m_logCount = 0;
    std::atomic<int> m_blocks{0};
};

// Takes over the outputs: buffers nothing has written yet hold silence.
inline void claimOutputs(float** buffers, int frames, unsigned* flags, int offset)
{
    if (!(*flags & qelPlugin::ClearOutputs))
        return;
    *flags &= ~unsigned(qelPlugin::ClearOutputs);
    if (!(*flags & qelPlugin::InputSilent))
        return;
    for (int c = 0; c < qelPlugin::channelsOfLayout(*flags); ++c)
        std::memset(buffers[c] + offset, 0, sizeof(float) * std::size_t(frames));
}

class TestMidi : public TestPart
{
public:
    TestMidi(qel::INode* parent, qvStreamInfo* info) : TestPart(parent, info, nullptr, 0) {}
    bool receiveMidi(const uint8_t* event) override
    {
        log(event);
        const K7PartEntry* self = entry();
        if (!self)
            return false;
        K7MidiOutputs::send(self, event);
        return true;
    }
    void process(float** buffers, float**, int frames, unsigned* flags, int offset) override
    {
        countBlock();
        runChildren(buffers, frames, flags, offset);
    }
};

class TestGroup : public TestMidi
{
public:
    using TestMidi::TestMidi;
};

inline const ParameterDescriptor* toneTable()
{
    static const ParameterDescriptor rows[] = {
        {0, "Level", ParameterDescriptor::Ordinary, 0.5f, "Level", &k7types::percent, nullptr, 0}};
    return rows;
}

class TestTone : public TestPart
{
public:
    TestTone(qel::INode* parent, qvStreamInfo* info) : TestPart(parent, info, toneTable(), 1) {}
    void process(float** buffers, float**, int frames, unsigned* flags, int offset) override
    {
        countBlock();
        claimOutputs(buffers, frames, flags, offset);
        const float level = getParameter(0);
        for (int c = 0; c < 2; ++c) {
            float* out = buffers[c] + offset;
            for (int i = 0; i < frames; ++i)
                out[i] += level;
        }
        *flags &= ~unsigned(qelPlugin::OutputSilent);
    }
};

inline const ParameterDescriptor* gainTable()
{
    static const ParameterDescriptor rows[] = {
        {0, "Gain", ParameterDescriptor::Ordinary, 0.25f, "Gain", &k7types::percent, nullptr, 0}};
    return rows;
}

class TestGain : public TestPart
{
public:
    TestGain(qel::INode* parent, qvStreamInfo* info) : TestPart(parent, info, gainTable(), 1) {}
    void process(float** buffers, float**, int frames, unsigned* flags, int offset) override
    {
        countBlock();
        claimOutputs(buffers, frames, flags, offset);
        const float gain = 2.0f * getParameter(0);
        for (int c = 0; c < qelPlugin::channelsOfLayout(*flags); ++c) {
            float* out = buffers[c] + offset;
            for (int i = 0; i < frames; ++i)
                out[i] *= gain;
        }
        if (!(*flags & qelPlugin::InputSilent))
            *flags &= ~unsigned(qelPlugin::OutputSilent);
    }
};

inline const ParameterDescriptor* filterTable()
{
    static const ParameterDescriptor rows[] = {
        {0, "Cutoff", ParameterDescriptor::Ordinary, 0.5f, "Cutoff", &k7types::percent, nullptr, 0}};
    return rows;
}

class TestFilter : public TestPart
{
public:
    TestFilter(qel::INode* parent, qvStreamInfo* info) : TestPart(parent, info, filterTable(), 1) {}
    void process(float** buffers, float**, int frames, unsigned* flags, int offset) override
    {
        countBlock();
        claimOutputs(buffers, frames, flags, offset);
        const float k = 0.05f + 0.9f * getParameter(0);
        for (int c = 0; c < 2; ++c) {
            float* out = buffers[c] + offset;
            float z = m_z[c];
            for (int i = 0; i < frames; ++i) {
                z += k * (out[i] - z);
                out[i] = z;
            }
            m_z[c] = z;
        }
        if (!(*flags & qelPlugin::InputSilent))
            *flags &= ~unsigned(qelPlugin::OutputSilent);
    }

private:
    float m_z[2] = {};
};

/// Registers the test types once.
inline void registerTestParts()
{
    static const bool done = [] {
        registerModule("TestMidi", &k7CreateModule<TestMidi>, K7CategoryMidiProcessor);
        registerModule("TestGroup", &k7CreateModule<TestGroup>, K7CategoryGroup);
        registerModule("TestTone", &k7CreateModule<TestTone>, K7CategoryInstrument);
        registerModule("TestGain", &k7CreateModule<TestGain>, K7CategoryEffect);
        registerModule("TestFilter", &k7CreateModule<TestFilter>, K7CategoryEffect);
        return true;
    }();
    (void)done;
}

/// A one-line "K7Part" document.
inline std::string partDocument(const char* type, const char* name = nullptr, const char* body = "")
{
    std::string doc = "<K7Part Type=\"";
    doc += type;
    doc += "\"";
    if (name) {
        doc += " Name=\"";
        doc += name;
        doc += "\"";
    }
    doc += ">";
    doc += body;
    doc += "</K7Part>";
    return doc;
}

} // namespace k7test
