// The patch as a module: construction, the part list and its edits, part
// parameters, data messages and the life cycle. Block processing is in
// K7PatchProcess.cpp, the patch's own parameters in K7PatchParameters.cpp.

#include "K7Engine/K7Patch.h"

#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/K7PausePoint.h"
#include "K7Engine/K7StreamManager.h"
#include "K7Engine/K7Xml.h"

#include "K7Base/k7Debug.h"
#include "K7Base/k7Utils.h"

#include "qelBase/Clamp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int kFirstTextId = K7PatchParameter::Mod1Name;
constexpr int kLastTextId = K7PatchParameter::UiRef;

const char* attributeText(const K7XmlNode& element, const char* name)
{
    const K7XmlNode* attribute = element.attribute(name);
    return attribute && attribute->text() ? attribute->text() : "";
}

/// How deep the parts of `base` nest with `kind` at `position`, put there
/// (insert) or in place of the part there (replace).
int nestingWith(const K7PartList& base, int position, K7ModuleCategory kind, bool insert)
{
    std::vector<K7ModuleCategory> kinds;
    std::vector<int32_t> children;
    for (int i = 0; i < base.count; ++i) {
        if (i == position) {
            kinds.push_back(kind);
            children.push_back(insert ? 0 : base.entries[i].children);
            if (!insert)
                continue;
        }
        kinds.push_back(base.entries[i].record ? base.entries[i].record->kind : K7ModuleCategory::None);
        children.push_back(base.entries[i].children);
    }
    if (insert && position == base.count) {
        kinds.push_back(kind);
        children.push_back(0);
    }
    if (insert) {
        // The spans that reach the position now hold the new part too.
        for (int i = 0; i < position; ++i) {
            if (i + children[std::size_t(i)] >= position)
                ++children[std::size_t(i)];
        }
    }
    return k7NormaliseNesting(kinds.data(), children.data(), int(kinds.size()));
}

bool isFourCharacterCode(int id)
{
    // The first character is printable ASCII; the patch's small numeric ids
    // stay below.
    return (uint32_t(id) >> 24) >= 0x20 && (uint32_t(id) >> 24) < 0x7F;
}

} // namespace

float applyGainRamp(float* dst, const float* src, int count, float gain, float step)
{
    float g = gain;
    for (int i = 0; i < count; ++i) {
        dst[i] = src[i] * g;
        g += step;
    }
    return g;
}

K7Patch* k7PatchOf(qel::INode* node)
{
    // Modules reach the data face through qvDSP_Parent, their one
    // unambiguous base of it.
    auto* parent = dynamic_cast<qvDSP_Parent*>(node);
    if (!parent)
        return nullptr;
    int length = 0;
    const void* data = parent->getData(int(qvFourCC("K7pp")), length);
    if (!data || length != int(sizeof(K7Patch*)))
        return nullptr;
    return static_cast<K7Patch*>(const_cast<void*>(data));
}

// ---------------------------------------------------------------------------
// Construction

K7Patch::K7Patch(qvDSP* instance, qvStreamInfo* streamInfo, content* contentManager,
                 K7VoiceManager* voiceManager, K7StreamManager* streamManager)
    : qvDSP(instance, streamInfo),
      K7PatchVoices(voiceManager),
      m_instance(instance),
      m_contentManager(contentManager),
      m_streamManager(streamManager)
{
    k7DebugPrint(K7DebugObjectLife, "patch %p", static_cast<void*>(this));
    using namespace K7PatchParameter;
    initParameters(table(), AutomatableCount, Count);

    m_record.module = this;
    m_record.count = AutomatableCount;
    m_record.values = new K7PartValue[AutomatableCount + 2];
    for (int i = 0; i < AutomatableCount; ++i)
        m_record.values[i].base = qvDSP::getParameter(i);

    // An empty list, for the audio thread to take at its first call.
    m_parts.publish(std::make_unique<K7PartList>(0));

    m_preparing = true;
    for (int i = 0; i < Count; ++i)
        applyParameter(i, qvDSP::getParameter(i));
    m_preparing = false;

    makeDefaultAssignments();
    m_assignments.publish();
}

K7Patch::~K7Patch()
{
    k7DebugPrint(K7DebugObjectLife, "~patch %p", static_cast<void*>(this));
    // The parts go while everything they may reach of the patch still exists.
    m_parts.clear();
    m_record.module = nullptr; // the patch is not released by its own record
}

// ---------------------------------------------------------------------------
// Part lists

void K7Patch::adoptPending()
{
    // Inside a drive the audio thread keeps the part list and the table it
    // drives with. Otherwise the part list goes first and the table right
    // after: a table is published before the part list of the same edit, so
    // a list taken brings the table that goes with it.
    if (m_assignments.driving())
        return;
    m_parts.adopt([](const K7PartList& list) {
        const int code = int(qvFourCC("K7pc"));
        list.forEachPart([&](K7PartEntry& entry) {
            K7PartRecord* record = entry.record;
            // A bypassed part learns its entry when it comes back.
            if (record->isBypassed())
                record->miss(K7PartMissed::Entry);
            else
                record->module->setData(code, &entry, int(sizeof(K7PartEntry)));
        });
    });
    m_assignments.adopt();
}

void K7Patch::publish(std::unique_ptr<K7PartList> list, K7PartRecord* removed)
{
    list->normalise();
    list->takeOwnership(*m_parts.latest());
    m_parts.publish(std::move(list), removed);
    // New parts need the pitch state.
    requestPitchState();
}

bool K7Patch::listAdopted() const
{
    return m_parts.adopted();
}

// ---------------------------------------------------------------------------
// Part accessors

int K7Patch::partCount() const
{
    return latest().count;
}

const char* K7Patch::partTypeName(int index) const
{
    const K7PartRecord* record = recordAt(index);
    return record ? record->typeName : nullptr;
}

const char* K7Patch::partName(int index) const
{
    const K7PartRecord* record = recordAt(index);
    return record ? record->name : nullptr;
}

void K7Patch::setPartName(int index, const char* name)
{
    K7PartRecord* record = recordAt(index);
    if (!record || !name)
        return;
    K7PartDocuments::setName(*record, name);
    notify(PartNameChanged, index, 0.0f);
}

int K7Patch::partChildren(int index) const
{
    const K7PartList& list = latest();
    if (index < 0 || index >= list.count)
        return 0;
    return list.entries[index].children;
}

void K7Patch::setPartChildren(int index, int n)
{
    const K7PartList& base = latest();
    if (index < 0 || n < 0 || index >= base.count || index + n >= base.count)
        return;
    m_parts.reclaim();
    std::unique_ptr<K7PartList> list = K7PartList::copyOf(base);
    list->entries[index].children = n;
    publish(std::move(list), nullptr);
}

qvDSP* K7Patch::partModule(int index) const
{
    const K7PartRecord* record = recordAt(index);
    return record ? record->module : nullptr;
}

int K7Patch::findPart(const qvDSP* module) const
{
    if (!module)
        return -1;
    const K7PartList& list = latest();
    for (int i = 0; i < list.count; ++i) {
        const K7PartRecord* record = list.entries[i].record;
        if (record && record->module == module)
            return i;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Part parameters

float K7Patch::effectiveValue(const K7PartRecord& record, int parameter) const
{
    const int index = uint32_t(parameter) == MuteCode   ? record.count
                      : uint32_t(parameter) == SoloCode ? record.count + 1
                                                        : parameter;
    return record.values[index].base + m_assignments.modulation(&record, parameter);
}

float K7Patch::partParameter(int index, int parameter) const
{
    const K7PartRecord* record = recordAt(index);
    if (!record || parameter < 0)
        return 0.0f;
    if (uint32_t(parameter) == MuteCode || uint32_t(parameter) == SoloCode) {
        if (!record->values)
            return 0.0f;
        return record->values[record->count + (uint32_t(parameter) == SoloCode ? 1 : 0)].base;
    }
    if (parameter < record->count)
        return record->values[parameter].base;
    return record->module ? record->module->getParameter(parameter) : 0.0f;
}

void K7Patch::setPartParameter(K7PartRecord* record, int parameter, float value)
{
    // A value that is not finite would be kept as a base value and written
    // into documents that read back as something else.
    if (!record || !record->module || !std::isfinite(value))
        return;
    if (record == &m_record) {
        // The patch's own parameters keep their base value themselves.
        setParameter(parameter, value);
        return;
    }
    qvDSP* module = record->module;
    const bool mute = uint32_t(parameter) == MuteCode;
    if (mute || uint32_t(parameter) == SoloCode) {
        if (!record->values)
            return;
        K7PartValue& pair = record->values[record->count + (mute ? 0 : 1)];
        pair.base = value;
        const bool on = effectiveValue(*record, parameter) >= 0.5f;
        if (mute)
            record->mute = on;
        else
            record->solo = on;
        module->notify(qvObserver::ParameterSet, parameter, value);
        return;
    }
    if (parameter < 0)
        return;
    if (parameter >= record->count) {
        module->setParameter(parameter, value);
        return;
    }
    record->values[parameter].base = value;
    module->setParameter(parameter, qel::clamp01(effectiveValue(*record, parameter)));
}

void K7Patch::setPartParameterAt(int index, int parameter, float value)
{
    setPartParameter(recordAt(index), parameter, value);
}

void K7Patch::onChildParameterChanged(qvDSP* child, int index, float value)
{
    if (!child)
        return;
    // The list the audio thread walks: safe on the audio thread, and on the
    // control thread, which alone frees lists.
    if (const K7PartList* list = m_parts.current()) {
        for (int i = 0; i < list->count; ++i) {
            K7PartRecord* record = list->entries[i].record;
            if (record && record->module == child) {
                setPartParameter(record, index, value);
                return;
            }
        }
    }
    child->setParameter(index, value);
}

// ---------------------------------------------------------------------------
// Structural edits and part documents

bool K7Patch::insertPart(int position, const char* xml, int length, K7PartAssignments assignments)
{
    m_parts.reclaim();
    const K7PartList& base = latest();
    if (position < 0 || position > base.count)
        return false;
    std::unique_ptr<K7XmlNode> root = K7PartDocuments::parse(xml, length);
    if (!root)
        return false;
    // Parts run the parts nested under them on the audio thread's stack.
    if (nestingWith(base, position, moduleCategory(attributeText(*root, "Type")), true) > MaxNesting)
        return false;
    K7PartRecord* record = m_documents.createPart(*root, K7PartApply::Rename | K7PartApply::ApplyId, assignments);
    if (!record)
        return false;
    publishAssignments();
    K7Pause::pass(K7PausePoint::AssignmentsPublished, this);
    publish(K7PartList::withInserted(base, position, record), nullptr);
    return true;
}

bool K7Patch::replacePart(int index, const char* xml, int length, K7PartAssignments assignments,
                          K7PartApplyFlags apply)
{
    m_parts.reclaim();
    const K7PartList& base = latest();
    if (index < 0 || index >= base.count)
        return false;
    std::unique_ptr<K7XmlNode> root = K7PartDocuments::parse(xml, length);
    if (!root)
        return false;
    if (nestingWith(base, index, moduleCategory(attributeText(*root, "Type")), false) > MaxNesting)
        return false;
    K7PartRecord* old = base.entries[index].record;
    // A new part always takes the document's name.
    K7PartRecord* record = m_documents.createPart(*root, apply | K7PartApply::Rename, assignments);
    if (!record)
        return false;
    // The old part's assignments leave before the new part's join, so that
    // the keep-existing rule sees the controllers the old part freed.
    forgetPart(old);
    publishAssignments();
    K7Pause::pass(K7PausePoint::AssignmentsPublished, this);
    std::unique_ptr<K7PartList> list = K7PartList::copyOf(base);
    list->entries[index].record = record;
    publish(std::move(list), old);
    return true;
}

bool K7Patch::removePart(int index)
{
    m_parts.reclaim();
    const K7PartList& base = latest();
    if (index < 0 || index >= base.count)
        return false;
    K7PartRecord* removed = base.entries[index].record;
    forgetPart(removed);
    publishAssignments();
    K7Pause::pass(K7PausePoint::AssignmentsPublished, this);
    publish(K7PartList::withRemoved(base, index), removed);
    return true;
}

const char* K7Patch::getPartState(int index, int* length, K7SavedValues values)
{
    K7PartRecord* record = recordAt(index);
    if (!record || !record->module) {
        if (length)
            *length = 0;
        return nullptr;
    }
    return m_documents.write(*record, values, length);
}

bool K7Patch::applyDocumentToPart(int index, const char* xml, int length, K7PartDocuments::Scope scope,
                                  K7PartApplyFlags apply)
{
    K7PartRecord* record = recordAt(index);
    return record && m_documents.applyText(*record, xml, length, scope, apply);
}

bool K7Patch::setPartState(int index, const char* xml, int length, K7PartApplyFlags apply)
{
    K7PartRecord* record = recordAt(index);
    std::unique_ptr<K7XmlNode> root = K7PartDocuments::parse(xml, length);
    if (!record || !record->module || !root || !record->typeName
        || std::strcmp(attributeText(*root, "Type"), record->typeName) != 0)
        return false;
    // The document is the part's whole state: its assignments replace the
    // part's, or every re-apply would add the same ones again (and a toggle
    // assigned twice flips back at once).
    m_assignments.removeDestination(record);
    const bool applied = applyDocumentToPart(index, xml, length, K7PartDocuments::Scope::WholeState, apply);
    publishAssignments();
    return applied;
}

bool K7Patch::setPartParameters(int index, const char* xml, int length, K7PartApplyFlags apply)
{
    return applyDocumentToPart(index, xml, length, K7PartDocuments::Scope::ParametersOnly,
                               apply.without(K7PartApply::Rename));
}

// ---------------------------------------------------------------------------
// Data messages

bool K7Patch::setData(int id, const void* data, int length)
{
    using namespace K7PatchParameter;
    if (id == Mod1Data || id == Mod2Data)
        return m_lfo[id == Mod1Data ? 0 : 1].setData(data, length);
    if (id >= kFirstTextId && id <= kLastTextId) {
        std::vector<char>& text = m_texts[id - kFirstTextId];
        if (data && length > 0)
            text.assign(static_cast<const char*>(data), static_cast<const char*>(data) + length);
        else
            text.clear();
        return true;
    }
    if (id == IgnoredData)
        return true;
    if (id == QueueEvent) {
        if (!data || length < 3)
            return false;
        const auto* b = static_cast<const uint8_t*>(data);
        return queueControlEvent(b[0], b[1], b[2]);
    }
    if (id == int(qvFourCC("chnk")))
        return setState(static_cast<const char*>(data), length, K7PatchDocument::Scope::WholePatch);
    if (id == int(qvFourCC("para")))
        return setState(static_cast<const char*>(data), length, K7PatchDocument::Scope::ParametersOnly);
    bool accepted = false;
    auto offer = [&](const K7PartEntry& entry) {
        if (entry.record->module->setData(id, data, length))
            accepted = true;
    };
    if (id == int(qvFourCC("K7sd")) || id == int(qvFourCC("K7sr"))) {
        latest().forEachPart(offer);
        return accepted;
    }
    if (isFourCharacterCode(id)) {
        // Messages meant for the parts (the sequencers' codes): the parts of
        // the list in use answer them.
        if (const K7PartList* list = m_parts.current())
            list->forEachPart(offer);
        return accepted;
    }
    return false;
}

const void* K7Patch::getData(int id, int& length)
{
    using namespace K7PatchParameter;
    length = 0;
    if (id == Mod1Data || id == Mod2Data)
        return m_lfo[id == Mod1Data ? 0 : 1].getData(length);
    if (id >= kFirstTextId && id <= kLastTextId) {
        const std::vector<char>& text = m_texts[id - kFirstTextId];
        if (text.empty())
            return nullptr;
        length = int(text.size());
        return text.data();
    }
    switch (id) {
    case EventCount:
        m_answer.i[0] = m_midi.eventCount();
        length = 4;
        return m_answer.i;
    case OutputMeter:
        m_answer.f[0] = m_meters.takeOutput();
        length = 4;
        return m_answer.f;
    case StereoMeter:
        m_meters.takeStereo(qvDSP::getParameter(Pan), m_answer.f[0], m_answer.f[1]);
        length = 8;
        return m_answer.f;
    case HeldNotesData:
        // A whole copy, which stays as it is until the next request (the
        // audio thread changes its own record note by note).
        m_midi.copyHeldNotes(m_heldNotesAnswer);
        length = int(sizeof(HeldNotes));
        return &m_heldNotesAnswer;
    case VoiceCount:
        m_answer.i[0] = patchVoiceCount();
        m_answer.i[1] = stepOf(MaxPoly, qvDSP::getParameter(MaxPoly));
        length = 8;
        return m_answer.i;
    case LastController:
        m_midi.copyLastController(m_lastControllerAnswer);
        length = int(sizeof(LastControllerData));
        return &m_lastControllerAnswer;
    case SoloActiveFlag:
        m_soloAnswer = m_soloActive.load(std::memory_order_relaxed) ? 1 : 0;
        length = 1;
        return &m_soloAnswer;
    case KeyswitchStates:
        // A copy: the states are the assignments' own, which drives change.
        for (int k = 0; k < K7Source::KeyswitchCount; ++k) {
            const K7Assignment* first = m_assignments.first(K7Source::slot(K7SourceGroup::Keyswitch, k));
            m_keyswitchAnswer[k] = !first ? 0 : first->state == 1.0f ? 3 : 1;
        }
        length = int(sizeof m_keyswitchAnswer);
        return m_keyswitchAnswer;
    default:
        break;
    }
    if (id == int(qvFourCC("K7pp"))) {
        length = int(sizeof(K7Patch*));
        return static_cast<K7Patch*>(this);
    }
    if (id == int(qvFourCC("chnk")))
        return getState(&length);
    if (id == int(qvFourCC("K7ls")) || id == int(qvFourCC("K7ms"))) {
        m_fileList.clear();
        latest().forEachPart([&](const K7PartEntry& entry) {
            int n = 0;
            const auto* data = static_cast<const char*>(entry.record->module->getData(id, n));
            if (data && n > 0)
                m_fileList.insert(m_fileList.end(), data, data + n);
        });
        if (m_fileList.empty())
            return nullptr;
        length = int(m_fileList.size());
        return m_fileList.data();
    }
    return sequencerAnswer(uint32_t(id), length);
}

namespace {

// A part answering a question by asking its patch the same question would
// come back here; such a chain ends at once.
thread_local int t_sequencerAnswerDepth = 0;

} // namespace

const void* K7Patch::sequencerAnswer(uint32_t code, int& length)
{
    // The questions the patch's parts ask each other: the shared groove of
    // the master-groove part, and the phrase position, the samples to the
    // phrase end and the groove table of the first sequencer that plays.
    // Asked on the audio thread while a part runs, and on the control
    // thread: the list in use is safe on both (K7ListHandover), and walking
    // it neither locks nor allocates. Parts the audio thread no longer
    // calls (bypassed) are not asked.
    int wanted = 0;
    const bool masterGroove = code == qvFourCC("mgrv");
    if (masterGroove || code == qvFourCC("grve"))
        wanted = 64;
    else if (code == qvFourCC("curp") || code == qvFourCC("lpfr"))
        wanted = 4;
    length = 0;
    const K7PartList* list = wanted ? m_parts.current() : nullptr;
    if (!list || t_sequencerAnswerDepth > 0)
        return nullptr;
    ++t_sequencerAnswerDepth;
    const void* answer = nullptr;
    for (int i = 0; i < list->count && !answer; ++i) {
        const K7PartRecord* record = list->entries[i].record;
        if (!record || !record->module || record->isBypassed())
            continue;
        if (masterGroove && (!record->typeName || std::strcmp(record->typeName, "KillerMasterGroove") != 0))
            continue;
        int n = 0;
        const void* data = record->module->getData(masterGroove ? MasterGrooveData : int(code), n);
        if (data && n == wanted) {
            answer = data;
            length = n;
        } else if (masterGroove) {
            break;
        }
    }
    --t_sequencerAnswerDepth;
    return answer;
}

// ---------------------------------------------------------------------------
// MIDI input (audio thread)

bool K7Patch::receiveMidiOnBus(const uint8_t* event, int bus, bool)
{
    if (!m_midi.acceptsBus(bus))
        return false;
    return receiveMidi(event);
}

bool K7Patch::receiveMidi(const uint8_t* event)
{
    adoptPending();
    return m_midi.receive(event);
}

// ---------------------------------------------------------------------------
// Control requests for the next block

void K7Patch::bumpPatchState()
{
    m_stateCounter.fetch_add(1, std::memory_order_relaxed);
    m_dirty.store(true, std::memory_order_release);
}

void K7Patch::requestPitchState()
{
    m_pitchCounter.fetch_add(1, std::memory_order_relaxed);
    m_dirty.store(true, std::memory_order_release);
}

void K7Patch::requestHeldNotesRelease()
{
    m_releaseHeldNotes.store(true, std::memory_order_relaxed);
    m_dirty.store(true, std::memory_order_release);
}

bool K7Patch::queueControlEvent(uint8_t b0, uint8_t b1, uint8_t b2)
{
    if (!m_midi.queueEvent(b0, b1, b2))
        return false;
    m_dirty.store(true, std::memory_order_release);
    return true;
}

void K7Patch::requestParameter(int index, float value)
{
    // A changed value goes through the parent (the instance applies it at
    // once); an unchanged one is set directly.
    if (m_dspParent && getParameter(index) != value)
        m_dspParent->childParameterChanged(this, index, value);
    else
        setParameter(index, value);
}

// ---------------------------------------------------------------------------
// Life cycle

void K7Patch::idle()
{
    m_parts.reclaim();
    m_assignments.reclaim();
    const K7PartList& list = latest();
    if (m_partBypassed.exchange(false, std::memory_order_acq_rel)) {
        bool reset = false;
        list.forEachPart([&](const K7PartEntry& entry) {
            K7PartRecord* record = entry.record;
            // Claimed first. The audio thread calls nothing on a bypassed
            // part and only the audio thread moves a part out of Reset, so
            // from here until it takes the part back the reset runs alone;
            // the claim fails when the audio thread's prepare took the part
            // back first. Acquire: the audio thread's last calls on the
            // module happen before the reset. The part gave its voices back
            // when it was bypassed (bypassPart), so a reset that releases
            // voices finds none: it never touches the pool the audio thread
            // allocates from meanwhile.
            int32_t expected = K7PartRecord::Bypassed;
            if (!record->fadeState.compare_exchange_strong(expected, K7PartRecord::Resetting,
                                                           std::memory_order_acq_rel))
                return;
            record->module->prepare(nullptr);
            record->fadeState.store(K7PartRecord::Reset, std::memory_order_release);
            reset = true;
        });
        if (reset) {
            // The next block brings the reset parts up to date and takes
            // them back.
            m_rejoin.store(true, std::memory_order_release);
            m_dirty.store(true, std::memory_order_release);
        }
    }
    list.forEachPart([](const K7PartEntry& entry) { entry.record->module->idle(); });
    qvDSP::idle();
}

bool K7Patch::prepare(qvStreamInfo* info)
{
    using namespace K7PatchParameter;
    qvDSP::prepare(info);
    m_midi.reset();
    requestPitchState();

    // 44.1 kHz and 1024 frames stand in for a stream that says nothing.
    const float rate = m_streamInfo && m_streamInfo->getSampleRate() > 0.0f
                           ? m_streamInfo->getSampleRate()
                           : 44100.0f;
    const int block = m_streamInfo && m_streamInfo->getBlockSize() > 0 ? m_streamInfo->getBlockSize() : 1024;
    // The LFOs run at a control rate of one step per 32 samples.
    for (ModulatorParams& lfo : m_lfo)
        lfo.prepare(rate / 32.0f, m_streamInfo);

    m_preparing = true;
    for (int i = 0; i < Count; ++i) {
        const float v = i < AutomatableCount ? qel::clamp01(effectiveValue(m_record, i)) : qvDSP::getParameter(i);
        applyParameter(i, v);
    }
    m_preparing = false;

    adoptPending();
    if (const K7PartList* list = m_parts.audioList()) {
        const bool soloActive = m_soloActive.load(std::memory_order_relaxed);
        list->forEachPart([&](const K7PartEntry& entry) {
            K7PartRecord* record = entry.record;
            // Idle may claim a bypassed part at any moment: take it back
            // first (idle's claim then fails), or leave a part idle has
            // claimed alone and prepare it when it comes back.
            int32_t state = record->fadeState.load(std::memory_order_acquire);
            if (state == K7PartRecord::Bypassed)
                record->fadeState.compare_exchange_strong(state, K7PartRecord::Pending,
                                                          std::memory_order_acq_rel);
            if (state == K7PartRecord::Resetting || state == K7PartRecord::Reset) {
                record->miss(K7PartMissed::Prepare);
                return;
            }
            record->missed = record->missed.without(K7PartMissed::Prepare);
            record->module->prepare(info);
            catchUp(record, entry);
            record->fadeState.store(record->mute || record->solo != soloActive ? K7PartRecord::Pending
                                                                               : K7PartRecord::Active,
                                    std::memory_order_release);
            record->fadeGain = 0.0f;
        });
    }
    m_partBypassed.store(false, std::memory_order_relaxed);

    // A fade lasts 1/32 s, or one block when blocks are longer.
    m_fadeStep = 32.0f / rate;
    if (m_fadeStep * float(block) > 1.0f)
        m_fadeStep = 1.0f / float(block);
    m_sendAndOutput.prepare(m_streamManager, m_fadeStep, nullptr);
    m_meters.reset();
    return true;
}

void K7Patch::streamInfoChanged(int flags, double value)
{
    adoptPending();
    if (const K7PartList* list = m_parts.audioList()) {
        list->forEachPart([&](const K7PartEntry& entry) {
            K7PartRecord* record = entry.record;
            if (record->isBypassed())
                missStreamChange(*record, flags, value);
            else
                record->module->streamInfoChanged(flags, value);
        });
    }
    for (ModulatorParams& lfo : m_lfo)
        lfo.streamInfoChanged(flags);
}
