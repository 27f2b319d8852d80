/*
 * Implements engine modules with simple, predictable output whose MIDI, messages and blocks can be
 * counted by tests. They are registered by type name, so a patch can build them from the short
 * documents made at the end. A part receives its place in the patch's entry table through setData,
 * and the MIDI and group types need that entry before they can forward events or run nested parts.
 * The audio methods work in place on shared buffers and pass state along in the flags word: the
 * first part to claim the outputs clears ClearOutputs, so later ones build on what is already
 * there.
 */
#include "K7EngineTest/K7PatchTestParts.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModuleRegistry.h"

#include <cstring>
#include <string>

namespace k7test {

namespace {

// Takes over the outputs: buffers nothing has written yet hold silence.
void claimOutputs(float** buffers, int frames, unsigned* flags, int offset)
{
    // Without ClearOutputs the buffers already carry another part's output and must be kept. With
    // it, the samples are zeroed only when InputSilent is set too; otherwise they hold live input
    // that the caller goes on to process. InputSilent itself is left set, because the effects test
    // it again after their loop.
    if (!(*flags & qelPlugin::ClearOutputs))
        return;
    *flags &= ~unsigned(qelPlugin::ClearOutputs);
    if (!(*flags & qelPlugin::InputSilent))
        return;
    for (int c = 0; c < qelPlugin::channelsOfLayout(*flags); ++c)
        std::memset(buffers[c] + offset, 0, sizeof(float) * std::size_t(frames));
}

const ParameterDescriptor* toneTable()
{
    static const ParameterDescriptor rows[] = {
        {0, "Level", ParameterDescriptor::Ordinary, 0.5f, "Level", &k7types::percent, nullptr, 0}};
    return rows;
}

const ParameterDescriptor* gainTable()
{
    static const ParameterDescriptor rows[] = {
        {0, "Gain", ParameterDescriptor::Ordinary, 0.25f, "Gain", &k7types::percent, nullptr, 0}};
    return rows;
}

const ParameterDescriptor* filterTable()
{
    static const ParameterDescriptor rows[] = {
        {0, "Cutoff", ParameterDescriptor::Ordinary, 0.5f, "Cutoff", &k7types::percent, nullptr, 0}};
    return rows;
}

const ParameterDescriptor* panelTable()
{
    static const ParameterDescriptor rows[] = {
        {0, "Level", ParameterDescriptor::Ordinary, 0.5f, "Level", &k7types::percent, nullptr, 0},
        {1, "Mode", ParameterDescriptor::Ordinary, 0.5f, "Mode", &k7types::priority, nullptr, 0},
        {2, "Octave", ParameterDescriptor::Ordinary, 0.5f, "Octave", &k7types::octave, nullptr, 0},
        {3, "Label", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
        {4, "Blob", ParameterDescriptor::Ordinary, 0.0f, nullptr, nullptr, nullptr, 0},
    };
    return rows;
}

const ParameterDescriptor* wideTable()
{
    // The rows point at the characters of ids, so both sit in one static object that is built in
    // place and never copied. Short strings such as "P7" are commonly stored inside the
    // std::string itself, so a copied table would still point into the old object.
    static const struct Table
    {
        Table()
        {
            for (int i = 0; i < TestWide::Rows; ++i) {
                ids[i] = "P" + std::to_string(i);
                rows[i] = {i, ids[i].c_str(), ParameterDescriptor::Ordinary, 0.5f, ids[i].c_str(),
                           &k7types::percent, nullptr, 0};
            }
        }
        std::string ids[TestWide::Rows];
        ParameterDescriptor rows[TestWide::Rows];
    } table;
    return table.rows;
}

} // namespace

std::atomic<int>& liveParts()
{
    static std::atomic<int> count{0};
    return count;
}

// ---------------------------------------------------------------------------
// TestPart

TestPart::TestPart(qel::INode* parent, qvStreamInfo* info, const ParameterDescriptor* table, int count)
    : qvDSP(parent, info)
{
    // The two counts are the automatable rows and all rows; passing the same number makes every
    // row automatable. TestPanel calls this again with differing counts.
    initParameters(table, count, count);
    liveParts().fetch_add(1);
}

TestPart::~TestPart()
{
    liveParts().fetch_sub(1);
}

// Only the pointers are kept, so the sender's entry and state must outlive their use here. A known
// id with the wrong length falls through and is refused, while 'K7zz' is counted whatever its
// length.
bool TestPart::setData(int id, const void* data, int length)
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

bool TestPart::receiveMidi(const uint8_t* event)
{
    // Reads what a reset writes: a reset running beside the part's own MIDI
    // shows up as a race in the thread-sanitizer build.
    m_preparesSeenByMidi = m_prepares;
    log(event);
    return true;
}

bool TestPart::prepare(qvStreamInfo* info)
{
    ++m_prepares;
    return qvDSP::prepare(info);
}

int TestPart::count(uint8_t kind) const
{
    int n = 0;
    for (int i = 0; i < m_logCount; ++i)
        n += m_log[i][0] == kind;
    return n;
}

const uint8_t* TestPart::last(uint8_t kind) const
{
    for (int i = m_logCount - 1; i >= 0; --i) {
        if (m_log[i][0] == kind)
            return m_log[i];
    }
    return nullptr;
}

void TestPart::log(const uint8_t* event)
{
    // Always copies 32 bytes, so the event must be readable for that long whatever its kind. Once
    // 256 events are stored, further ones are dropped until clearLog, and last() then answers from
    // the stored ones only.
    if (m_logCount < kLogSize)
        std::memcpy(m_log[m_logCount++], event, 32);
}

// The entries lie in one array with each part directly followed by everything nested under it, and
// `children` counts all those descendants. With three descendants, A holding one part and then B,
// the walk runs A, steps by 2 to B, then steps by 1 to the end. A's nested part is not run from
// this loop. An entry without a record also ends the walk.
void TestPart::runChildren(float** buffers, int frames, unsigned* flags, int offset)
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

// ---------------------------------------------------------------------------
// The types

TestMidi::TestMidi(qel::INode* parent, qvStreamInfo* info) : TestPart(parent, info, nullptr, 0) {}

// The event is logged even when no entry has arrived yet, but then it cannot be forwarded and the
// answer is false.
bool TestMidi::receiveMidi(const uint8_t* event)
{
    log(event);
    const K7PartEntry* self = entry();
    if (!self)
        return false;
    K7MidiOutputs::send(self, event);
    return true;
}

// Does not claim the outputs itself: the flags go to the nested parts unchanged, so the first one
// that sounds still sees ClearOutputs.
void TestMidi::process(float** buffers, float**, int frames, unsigned* flags, int offset)
{
    countBlock();
    runChildren(buffers, frames, flags, offset);
}

TestTone::TestTone(qel::INode* parent, qvStreamInfo* info) : TestPart(parent, info, toneTable(), 1) {}

void TestTone::process(float** buffers, float**, int frames, unsigned* flags, int offset)
{
    countBlock();
    // Must come before the loop, which adds to the buffers instead of overwriting them. Two tones
    // at the default 0.5 therefore leave 1.0 in each sample of an initially silent block.
    claimOutputs(buffers, frames, flags, offset);
    const float level = getParameter(0);
    for (int c = 0; c < 2; ++c) {
        float* out = buffers[c] + offset;
        for (int i = 0; i < frames; ++i)
            out[i] += level;
    }
    *flags &= ~unsigned(qelPlugin::OutputSilent);
}

TestGain::TestGain(qel::INode* parent, qvStreamInfo* info) : TestPart(parent, info, gainTable(), 1) {}

void TestGain::process(float** buffers, float**, int frames, unsigned* flags, int offset)
{
    countBlock();
    claimOutputs(buffers, frames, flags, offset);
    // A parameter of 0.5 is unity and 1 doubles the signal.
    const float gain = 2.0f * getParameter(0);
    for (int c = 0; c < qelPlugin::channelsOfLayout(*flags); ++c) {
        float* out = buffers[c] + offset;
        for (int i = 0; i < frames; ++i)
            out[i] *= gain;
    }
    // Scaling silence gives silence, so OutputSilent is cleared only when there was input.
    if (!(*flags & qelPlugin::InputSilent))
        *flags &= ~unsigned(qelPlugin::OutputSilent);
}

TestFilter::TestFilter(qel::INode* parent, qvStreamInfo* info) : TestPart(parent, info, filterTable(), 1)
{
}

void TestFilter::process(float** buffers, float**, int frames, unsigned* flags, int offset)
{
    countBlock();
    claimOutputs(buffers, frames, flags, offset);
    // Maps the parameter to a coefficient between 0.05 and 0.95, 0.5 at the default. From a state
    // of 0, a constant input of 1 then yields 0.5, 0.75, 0.875. The state is carried in m_z, so
    // the curve continues across block borders.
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

// TestTone's constructor has already set its one-row table, which this replaces. Level must remain
// row 0, since the inherited process reads parameter 0, and the Row enum must match the table's
// order.
TestPanel::TestPanel(qel::INode* parent, qvStreamInfo* info) : TestTone(parent, info)
{
    // The text and data rows are not automatable: three of five.
    initParameters(panelTable(), Label, RowCount);
}

// Label is cut at its first zero byte, while Blob keeps every byte, zeros included. Null data or a
// length of 0 or less empties the row.
bool TestPanel::setData(int id, const void* data, int length)
{
    if (id != Label && id != Blob)
        return TestTone::setData(id, data, length);
    const char* bytes = static_cast<const char*>(data);
    if (id == Label && bytes && length > 0)
        length = int(strnlen(bytes, std::size_t(length))); // without the terminator
    m_rows[id].assign(bytes && length > 0 ? bytes : "", bytes && length > 0 ? std::size_t(length) : 0);
    return true;
}

const void* TestPanel::getData(int id, int& length)
{
    if (id != Label && id != Blob)
        return TestTone::getData(id, length);
    // A label's length counts its terminator, so "ab" answers 3, while a two-byte blob answers 2;
    // an empty row answers null and 0. The pointer refers to the row's own string and holds only
    // until that row is set again or the part is destroyed.
    length = int(m_rows[id].size()) + (id == Label && !m_rows[id].empty() ? 1 : 0);
    return m_rows[id].empty() ? nullptr : m_rows[id].c_str();
}

TestWide::TestWide(qel::INode* parent, qvStreamInfo* info) : TestPart(parent, info, wideTable(), Rows) {}

void TestWide::process(float**, float**, int, unsigned*, int)
{
    // Buffers and flags stay untouched, so a pending ClearOutputs is left for the next part.
    countBlock();
}

TestVoices::TestVoices(qel::INode* parent, qvStreamInfo* info) : TestTone(parent, info)
{
    if (K7Patch* patch = k7PatchOf(parent))
        init(patch);
}

TestVoices::~TestVoices()
{
    // Done here, while the K7VoiceUser and TestTone bases still exist; both are destroyed after
    // this body.
    retireVoices();
}

bool TestVoices::receiveMidi(const uint8_t* event)
{
    TestTone::receiveMidi(event);
    if (event && event[0] == K7EngineEvent::ExtendedNote)
        startVoice(0, nullptr);
    // True whether or not the event started a voice.
    return true;
}

bool TestVoices::prepare(qvStreamInfo* info)
{
    releaseAll();
    return TestTone::prepare(info);
}

// ---------------------------------------------------------------------------

void registerTestParts()
{
    // The static initializer runs once even when several threads call at the same time; the others
    // wait until every type is registered. TestGroup shares all its code with TestMidi and differs
    // only in the category given here.
    static const bool done = [] {
        registerModule("TestMidi", &k7CreateModule<TestMidi>, K7ModuleCategory::MidiProcessor);
        registerModule("TestGroup", &k7CreateModule<TestGroup>, K7ModuleCategory::Group);
        registerModule("TestTone", &k7CreateModule<TestTone>, K7ModuleCategory::Instrument);
        registerModule("TestGain", &k7CreateModule<TestGain>, K7ModuleCategory::Effect);
        registerModule("TestFilter", &k7CreateModule<TestFilter>, K7ModuleCategory::Effect);
        registerModule("TestPanel", &k7CreateModule<TestPanel>, K7ModuleCategory::Instrument);
        registerModule("TestWide", &k7CreateModule<TestWide>, K7ModuleCategory::Effect);
        registerModule("TestVoices", &k7CreateModule<TestVoices>, K7ModuleCategory::Instrument);
        return true;
    }();
    (void)done;
}

// The strings go in verbatim, so type and name must be valid attribute text and body valid markup.
// A null name leaves the attribute out, while an empty one writes it empty.
std::string partDocument(const char* type, const char* name, const char* body)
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
