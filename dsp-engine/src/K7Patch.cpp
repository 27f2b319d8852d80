#include "K7Engine/K7Patch.h"

#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/K7StreamManager.h"
#include "K7Engine/K7Xml.h"

#include "K7Base/k7Debug.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

constexpr int kText = int(ParameterDescriptor::Text);
constexpr int kFirstTextId = K7PatchParameter::Mod1Name;
constexpr int kLastTextId = K7PatchParameter::UiRef;

char* copyName(const char* name)
{
    if (!name)
        return nullptr;
    const std::size_t n = std::strlen(name);
    char* copy = new char[n + 1];
    std::memcpy(copy, name, n + 1);
    return copy;
}

float clamp01(float v)
{
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

bool isFourCharacterCode(int id)
{
    // The first character is printable ASCII; the patch's small numeric ids
    // stay below.
    return (uint32_t(id) >> 24) >= 0x20 && (uint32_t(id) >> 24) < 0x7F;
}

} // namespace

// ---------------------------------------------------------------------------
// Entries, MIDI outputs, helpers

K7PartEntry::~K7PartEntry()
{
    if (owns)
        delete record;
}

void K7MidiOutputs::send(const K7PartEntry* sender, const uint8_t* event)
{
    if (!sender || !event)
        return;
    const K7PartEntry* child = sender + 1;
    const K7PartEntry* end = child + std::max(0, sender->children);
    while (child < end && child->record) {
        const K7PartRecord* record = child->record;
        if (record->receivesMidi && record->module) {
            if (!record->mute && !record->isBypassed())
                record->module->receiveMidi(event);
            else if (record->kind == K7ModuleCategory::MidiProcessor)
                send(child, event);
        }
        child += std::max(0, child->children) + 1;
    }
}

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

K7Patch::PartList::PartList(int parts) : entries(new K7PartEntry[std::size_t(parts) + 1]), count(parts) {}

K7Patch::PartList::~PartList()
{
    delete[] entries;
}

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
    auto* empty = new PartList(0);
    empty->sequence = m_nextSequence++;
    m_latest = empty;
    m_lists.push_back(empty);
    m_pending.store(empty, std::memory_order_release);

    m_preparing = true;
    for (int i = 0; i < Count; ++i)
        applyParameter(i, qvDSP::getParameter(i));
    m_preparing = false;
}

K7Patch::~K7Patch()
{
    k7DebugPrint(K7DebugObjectLife, "~patch %p", static_cast<void*>(this));
    // Only the newest list owns its records.
    for (PartList* list : m_lists)
        delete list;
    m_lists.clear();
    for (const Grave& grave : m_graveyard)
        destroyRecord(grave.record);
    m_graveyard.clear();
    m_record.module = nullptr; // the patch is not released by its own record
}

// ---------------------------------------------------------------------------
// Hand-over

void K7Patch::adoptPending()
{
    if (m_walkDepth > 0)
        return; // never while a list is being walked
    PartList* list = m_pending.load(std::memory_order_acquire);
    if (!list)
        return;
    if (!m_pending.compare_exchange_strong(list, nullptr, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
        return;
    m_audioList = list;
    m_current.store(list, std::memory_order_release);
    const int pc = int(qvFourCC("K7pc"));
    for (int i = 0; i < list->count; ++i) {
        K7PartEntry& entry = list->entries[i];
        if (entry.record && entry.record->module)
            entry.record->module->setData(pc, &entry, int(sizeof(K7PartEntry)));
    }
    // From here on the audio thread never touches an older list.
    m_adoptedSequence.store(list->sequence, std::memory_order_release);
}

void K7Patch::reclaim()
{
    const uint64_t adopted = m_adoptedSequence.load(std::memory_order_acquire);
    auto listDone = [&](PartList* list) {
        if (list == m_latest || list->sequence >= adopted)
            return false;
        delete list;
        return true;
    };
    m_lists.erase(std::remove_if(m_lists.begin(), m_lists.end(), listDone), m_lists.end());
    auto graveDone = [&](const Grave& grave) {
        if (grave.sequence > adopted)
            return false;
        destroyRecord(grave.record);
        return true;
    };
    m_graveyard.erase(std::remove_if(m_graveyard.begin(), m_graveyard.end(), graveDone),
                      m_graveyard.end());
}

void K7Patch::publish(PartList* list, K7PartRecord* removed)
{
    normalise(list);
    list->sequence = m_nextSequence++;
    // The new list takes over every record; older lists own none.
    for (int i = 0; i <= m_latest->count; ++i)
        m_latest->entries[i].owns = 0;
    for (int i = 0; i < list->count; ++i)
        list->entries[i].owns = 1;
    if (removed)
        m_graveyard.push_back({removed, list->sequence});
    m_latest = list;
    m_lists.push_back(list);
    PartList* skipped = m_pending.exchange(list, std::memory_order_acq_rel);
    if (skipped) {
        // The audio thread never took it, and now never will.
        m_lists.erase(std::remove(m_lists.begin(), m_lists.end(), skipped), m_lists.end());
        delete skipped;
    }
    m_pitchCounter.fetch_add(1, std::memory_order_relaxed);
    m_dirty.store(true, std::memory_order_release);
    reclaim();
}

bool K7Patch::listAdopted() const
{
    return m_pending.load(std::memory_order_acquire) == nullptr;
}

void K7Patch::normalise(PartList* list)
{
    const int n = list->count;
    // Ends (exclusive) of the open spans; the root span covers the list.
    std::vector<int> spans;
    spans.reserve(16);
    spans.push_back(n);
    for (int i = 0; i < n; ++i) {
        while (spans.size() > 1 && spans.back() <= i)
            spans.pop_back();
        const int room = spans.back() - i - 1;
        K7PartEntry& entry = list->entries[i];
        const K7ModuleCategory kind = entry.record ? entry.record->kind : K7ModuleCategory::None;
        if (kind == K7ModuleCategory::Group) {
            entry.children = std::max(0, std::min(entry.children, room));
            spans.push_back(i + 1 + entry.children);
        } else if (kind == K7ModuleCategory::MidiProcessor) {
            entry.children = room;
            spans.push_back(i + 1 + room);
        } else {
            // Other kinds keep their value, within the list.
            entry.children = std::max(0, std::min(entry.children, n - i - 1));
        }
    }
}

K7PartRecord* K7Patch::recordAt(int index) const
{
    if (index < 0 || index >= m_latest->count)
        return nullptr;
    return m_latest->entries[index].record;
}

void K7Patch::destroyRecord(K7PartRecord* record)
{
    delete record;
}

// ---------------------------------------------------------------------------
// Part accessors

int K7Patch::partCount() const
{
    return m_latest->count;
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
    delete[] record->name;
    record->name = copyName(name);
    notify(PartNameChanged, index, 0.0f);
}

int K7Patch::partChildren(int index) const
{
    if (index < 0 || index >= m_latest->count)
        return 0;
    return m_latest->entries[index].children;
}

void K7Patch::setPartChildren(int index, int n)
{
    const PartList* base = m_latest;
    if (index < 0 || n < 0 || index >= base->count || index + n >= base->count)
        return;
    reclaim();
    auto* list = new PartList(base->count);
    for (int i = 0; i < base->count; ++i)
        list->entries[i] = base->entries[i];
    list->entries[index].children = n;
    publish(list, nullptr);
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
    for (int i = 0; i < m_latest->count; ++i) {
        const K7PartRecord* record = m_latest->entries[i].record;
        if (record && record->module == module)
            return i;
    }
    return -1;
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

float K7Patch::effectiveValue(const K7PartValue& value) const
{
    float v = value.base;
    for (const K7ModulatorLink* m = value.modulators; m; m = m->next)
        v += m->value;
    return v;
}

void K7Patch::setPartParameter(K7PartRecord* record, int parameter, float value)
{
    if (!record || !record->module || std::isnan(value))
        return;
    qvDSP* module = record->module;
    const bool mute = uint32_t(parameter) == MuteCode;
    if (mute || uint32_t(parameter) == SoloCode) {
        if (!record->values)
            return;
        K7PartValue& pair = record->values[record->count + (mute ? 0 : 1)];
        pair.base = value;
        const bool on = effectiveValue(pair) >= 0.5f;
        if (mute)
            record->mute = on;
        else
            record->solo = on;
        if (qvObserver* observer = module->listener())
            observer->notify(module, qvObserver::ParameterSet, parameter, value, nullptr, 0);
        return;
    }
    if (parameter < 0)
        return;
    if (parameter >= record->count) {
        module->setParameter(parameter, value);
        return;
    }
    record->values[parameter].base = value;
    module->setParameter(parameter, clamp01(effectiveValue(record->values[parameter])));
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
    if (const PartList* list = m_current.load(std::memory_order_acquire)) {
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
// Part documents

void K7Patch::fillValues(K7PartRecord* record)
{
    qvDSP* module = record->module;
    record->count = std::max(0, module->getParameterCount(false));
    delete[] record->values;
    record->values = new K7PartValue[std::size_t(record->count) + 2];
    for (int i = 0; i < record->count; ++i)
        record->values[i].base = module->getParameter(i);
    record->values[record->count].base = record->mute ? 1.0f : 0.0f;
    record->values[record->count + 1].base = record->solo ? 1.0f : 0.0f;
}

bool K7Patch::readParameter(K7PartRecord* record, const K7XmlNode* element, int& lastIndex)
{
    qvDSP* module = record->module;
    const char* text = element->text();
    const int index = module->findParameter(element->name(), lastIndex + 1);
    const ParameterDescriptor* row = index >= 0 ? module->getParameterDescriptor(index) : nullptr;
    if (!row) {
        k7DebugPrint(K7DebugPatchLoading, "  ignored: %s = %s", element->name(), text ? text : "");
        return false;
    }
    lastIndex = index;
    if (row->kind == uint32_t(kText)) {
        const bool accepted = text ? module->setData(index, text, int(std::strlen(text)) + 1)
                                   : module->setData(index, "", 0);
        if (accepted)
            k7DebugPrint(K7DebugPatchLoading, "  %s = %s", element->name(), text ? text : "");
        return accepted;
    }
    if (!row->type) {
        const std::vector<uint8_t> bytes = element->binaryValue();
        const bool accepted = module->setData(index, bytes.data(), int(bytes.size()));
        if (accepted)
            k7DebugPrint(K7DebugPatchLoading, "  %s = %s", element->name(), text ? text : "");
        return accepted;
    }
    const qvParameterType* type = row->type;
    float value = row->defaultValue;
    if (type->stepCount() > 0) {
        int items = 0;
        if (type->items(items) && items > 0 && text)
            value = type->parse(text, row->defaultValue);
        else
            value = type->fromStep(element->intValue(type->toStep(row->defaultValue)));
    } else {
        value = element->floatValue(row->defaultValue);
    }
    setPartParameter(record, index, value);
    k7DebugPrint(K7DebugPatchLoading, "  %s = %s (%.4f)", element->name(), text ? text : "",
                 double(value));
    return true;
}

bool K7Patch::applyPartDocument(K7PartRecord* record, const K7XmlNode* root, bool parametersOnly,
                                bool rename, bool applyId)
{
    qvDSP* module = record->module;
    if (!parametersOnly) {
        module->resetToDefaults();
        // Through the record, so that the module derives its state from the
        // defaults as it would from any other value.
        for (int i = 0; i < record->count; ++i)
            setPartParameter(record, i, module->getParameter(i));
    }
    int lastIndex = -1;
    for (const K7XmlNode* node = root->firstChild(); node; node = node->next()) {
        const char* text = node->text() ? node->text() : "";
        if (node->isAttribute()) {
            if (node->is("Name")) {
                if (rename)
                    setNameOf(record, text);
            } else if (node->is("id")) {
                if (applyId)
                    module->setName(text);
            } else if (node->is("Mute") || node->is("Solo")) {
                if (!parametersOnly)
                    setPartParameter(record, int(node->is("Mute") ? MuteCode : SoloCode),
                                     node->boolValue(false) ? 1.0f : 0.0f);
            } else if (!node->is("Type") && !node->is("Version") && !node->is("Children")) {
                k7DebugPrint(K7DebugPatchLoading, "  ignored attribute: %s = %s", node->name(), text);
            }
            continue;
        }
        // Assignments belong to the patch's assignment table, which reads
        // them itself; the part document carries them along untouched here.
        if (node->is("K7Assign"))
            continue;
        readParameter(record, node, lastIndex);
    }
    return true;
}

void K7Patch::setNameOf(K7PartRecord* record, const char* name)
{
    delete[] record->name;
    record->name = copyName(name);
}

K7PartRecord* K7Patch::createPart(const K7XmlNode* root, bool applyId)
{
    const K7XmlNode* type = root->attribute("Type");
    if (!type || !type->text())
        return nullptr;
    auto record = std::make_unique<K7PartRecord>();
    if (!createModule(record.get(), type->text(), this, m_streamInfo)) {
        const K7XmlNode* name = root->attribute("Name");
        k7DebugPrint(K7DebugAlways, "  failed to create %s \"%s\"", type->text(),
                     name && name->text() ? name->text() : "");
        return nullptr;
    }
    fillValues(record.get());
    applyPartDocument(record.get(), root, false, true, applyId);
    record->module->prepare(m_streamInfo);
    sendPatchState(record->module);
    return record.release();
}

void K7Patch::sendPatchState(qvDSP* module)
{
    module->setData(int(qvFourCC("K7ps")), &m_state, int(sizeof(K7PatchState)));
}

namespace {

std::unique_ptr<K7XmlNode> parsePartDocument(const char* xml, int length)
{
    std::unique_ptr<K7XmlNode> root(k7XmlParse(xml, length, K7Patch::MaxNesting));
    if (!root || !root->is("K7Part"))
        return nullptr;
    return root;
}

} // namespace

bool K7Patch::insertPart(int position, const char* xml, int length, bool)
{
    reclaim();
    const PartList* base = m_latest;
    const int n = base->count;
    if (position < 0 || position > n)
        return false;
    std::unique_ptr<K7XmlNode> root = parsePartDocument(xml, length);
    if (!root)
        return false;
    K7PartRecord* record = createPart(root.get(), true);
    if (!record)
        return false;
    auto* list = new PartList(n + 1);
    for (int i = 0; i < n; ++i)
        list->entries[i < position ? i : i + 1] = base->entries[i];
    list->entries[position].record = record;
    list->entries[position].children = 0;
    for (int i = 0; i < position; ++i) {
        if (i + list->entries[i].children >= position)
            ++list->entries[i].children;
    }
    publish(list, nullptr);
    return true;
}

bool K7Patch::replacePart(int index, const char* xml, int length, bool, bool applyId)
{
    reclaim();
    const PartList* base = m_latest;
    const int n = base->count;
    if (index < 0 || index >= n)
        return false;
    std::unique_ptr<K7XmlNode> root = parsePartDocument(xml, length);
    if (!root)
        return false;
    K7PartRecord* record = createPart(root.get(), applyId);
    if (!record)
        return false;
    auto* list = new PartList(n);
    for (int i = 0; i < n; ++i)
        list->entries[i] = base->entries[i];
    K7PartRecord* old = base->entries[index].record;
    list->entries[index].record = record;
    publish(list, old);
    return true;
}

bool K7Patch::removePart(int index)
{
    reclaim();
    const PartList* base = m_latest;
    const int n = base->count;
    if (index < 0 || index >= n)
        return false;
    auto* list = new PartList(n - 1);
    for (int i = 0; i < n; ++i) {
        if (i != index)
            list->entries[i < index ? i : i - 1] = base->entries[i];
    }
    for (int i = 0; i < index; ++i) {
        if (i + list->entries[i].children >= index)
            --list->entries[i].children;
    }
    publish(list, base->entries[index].record);
    return true;
}

const char* K7Patch::getPartState(int index, int* length, bool allParameters)
{
    K7PartRecord* record = recordAt(index);
    if (!record || !record->module) {
        if (length)
            *length = 0;
        return nullptr;
    }
    qvDSP* module = record->module;
    K7XmlNode root("K7Part", nullptr, false);
    root.add(K7XmlNode::Attribute | K7XmlNode::LastChild, "Version", "1.0");
    root.add(K7XmlNode::Attribute | K7XmlNode::LastChild, "Type", record->typeName);
    if (record->name)
        root.add(K7XmlNode::Attribute | K7XmlNode::LastChild, "Name", record->name);
    const std::string id = module->name();
    if (!id.empty())
        root.add(K7XmlNode::Attribute | K7XmlNode::LastChild, "id", id.c_str());
    const int total = module->getParameterCount(true);
    char text[qvParameterType::TextSize];
    for (int i = 0; i < total; ++i) {
        const ParameterDescriptor* row = module->getParameterDescriptor(i);
        if (!row || !row->identifier)
            continue;
        if (row->kind == uint32_t(kText) || !row->type) {
            int n = 0;
            const void* data = module->getData(i, n);
            if (!data || n <= 0) {
                if (allParameters)
                    root.add(K7XmlNode::LastChild, row->identifier, nullptr);
                continue;
            }
            if (row->kind == uint32_t(kText)) {
                const auto* chars = static_cast<const char*>(data);
                root.add(K7XmlNode::LastChild, row->identifier,
                         std::string(chars, strnlen(chars, std::size_t(n))).c_str());
            } else {
                root.add(K7XmlNode::LastChild, row->identifier, k7HexEncode(data, n).c_str());
            }
            continue;
        }
        const bool automatable = i < record->count;
        const bool modulated = automatable && record->values[i].modulators;
        const float value = automatable ? float(record->values[i].base) : module->getParameter(i);
        if (!allParameters && automatable && !modulated && value == row->defaultValue)
            continue;
        const qvParameterType* type = row->type;
        int items = 0;
        if (type->stepCount() > 0) {
            if (type->items(items) && items > 0)
                type->format(text, value);
            else
                std::snprintf(text, sizeof text, "%d", type->toStep(value));
        } else {
            std::snprintf(text, sizeof text, "%.8f", double(value));
            // Trailing zeros go, down to three characters: 0.5, 1.0, 0.0.
            std::size_t len = std::strlen(text);
            while (len > 3 && text[len - 1] == '0' && std::strchr(text, '.'))
                text[--len] = '\0';
        }
        root.add(K7XmlNode::LastChild, row->identifier, text);
    }
    m_partDocument = root.toText("UTF-8");
    if (length)
        *length = int(m_partDocument.size());
    return m_partDocument.c_str();
}

bool K7Patch::applyDocumentToPart(int index, const char* xml, int length, bool parametersOnly, bool rename,
                                  bool applyId)
{
    K7PartRecord* record = recordAt(index);
    if (!record || !record->module)
        return false;
    std::unique_ptr<K7XmlNode> root = parsePartDocument(xml, length);
    if (!root)
        return false;
    // A document made for another module type is refused whole.
    const K7XmlNode* type = root->attribute("Type");
    if (!type || !type->text() || !record->typeName || std::strcmp(type->text(), record->typeName) != 0)
        return false;
    return applyPartDocument(record, root.get(), parametersOnly, rename, applyId);
}

bool K7Patch::setPartState(int index, const char* xml, int length, bool rename, bool applyId)
{
    return applyDocumentToPart(index, xml, length, false, rename, applyId);
}

bool K7Patch::setPartParameters(int index, const char* xml, int length, bool applyId)
{
    return applyDocumentToPart(index, xml, length, true, false, applyId);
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
    if (id == int(qvFourCC("chnk")) || id == int(qvFourCC("para")))
        return false; // patch documents are read by the patch loader
    if (id == int(qvFourCC("K7sd")) || id == int(qvFourCC("K7sr"))) {
        bool accepted = false;
        for (int i = 0; i < m_latest->count; ++i) {
            const K7PartRecord* record = m_latest->entries[i].record;
            if (record && record->module && record->module->setData(id, data, length))
                accepted = true;
        }
        return accepted;
    }
    if (isFourCharacterCode(id)) {
        // Messages meant for the parts (the sequencers' codes): the parts of
        // the list in use answer them.
        bool accepted = false;
        if (const PartList* list = m_current.load(std::memory_order_acquire)) {
            for (int i = 0; i < list->count; ++i) {
                const K7PartRecord* record = list->entries[i].record;
                if (record && record->module && record->module->setData(id, data, length))
                    accepted = true;
            }
        }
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
        m_answer.i[0] = m_eventCounter.load(std::memory_order_relaxed);
        length = 4;
        return m_answer.i;
    case OutputMeter: {
        const float left = m_peaks[0].get(), right = m_peaks[1].get(), centre = m_peaks[2].get();
        for (auto& peak : m_peaks)
            peak = 0.0f;
        m_answer.f[0] = meterValue(std::max(left, std::max(right, centre)));
        length = 4;
        return m_answer.f;
    }
    case StereoMeter: {
        const float left = m_peaks[0].get(), right = m_peaks[1].get(), centre = m_peaks[2].get();
        for (auto& peak : m_peaks)
            peak = 0.0f;
        const float pan = qvDSP::getParameter(Pan);
        m_answer.f[0] = meterValue(std::max(left * (1.0f - pan), centre));
        m_answer.f[1] = meterValue(std::max(right * pan, centre));
        length = 8;
        return m_answer.f;
    }
    case HeldNotesData:
        length = int(sizeof(HeldNotes));
        return &m_heldNotes;
    case VoiceCount:
        m_answer.i[0] = patchVoiceCount();
        m_answer.i[1] = stepOf(MaxPoly, qvDSP::getParameter(MaxPoly));
        length = 8;
        return m_answer.i;
    case LastController:
        length = int(sizeof(LastControllerData));
        return &m_lastController;
    case SoloActiveFlag:
        static_assert(sizeof(m_soloActive) == 1, "one byte");
        length = 1;
        return &m_soloActive;
    case KeyswitchStates:
        length = int(sizeof(m_keyswitchStates));
        return m_keyswitchStates;
    default:
        break;
    }
    if (id == int(qvFourCC("K7pp"))) {
        length = int(sizeof(K7Patch*));
        return static_cast<K7Patch*>(this);
    }
    if (id == int(qvFourCC("K7ls")) || id == int(qvFourCC("K7ms"))) {
        m_fileList.clear();
        for (int i = 0; i < m_latest->count; ++i) {
            const K7PartRecord* record = m_latest->entries[i].record;
            if (!record || !record->module)
                continue;
            int n = 0;
            const auto* data = static_cast<const char*>(record->module->getData(id, n));
            if (data && n > 0)
                m_fileList.insert(m_fileList.end(), data, data + n);
        }
        if (m_fileList.empty())
            return nullptr;
        length = int(m_fileList.size());
        return m_fileList.data();
    }
    return nullptr;
}

float K7Patch::meterValue(float peak) const
{
    return peak < 1e-6f ? 0.0f : 1.0f + 0.14f * std::log(peak);
}

bool K7Patch::queueControlEvent(uint8_t b0, uint8_t b1, uint8_t b2)
{
    // A full ring refuses: unread events are never overwritten.
    if (!m_ring.tryPush(ShortEvent{{b0, b1, b2}}))
        return false;
    m_dirty.store(true, std::memory_order_release);
    return true;
}

// ---------------------------------------------------------------------------
// Life cycle

void K7Patch::idle()
{
    reclaim();
    if (m_partBypassed.exchange(false, std::memory_order_acq_rel)) {
        for (int i = 0; i < m_latest->count; ++i) {
            K7PartRecord* record = m_latest->entries[i].record;
            if (!record || !record->module)
                continue;
            // Claimed first, so the audio thread keeps its hands off the module
            // (no process, no MIDI) while it is reset here.
            int32_t expected = K7PartRecord::Bypassed;
            if (record->fadeState.compare_exchange_strong(expected, K7PartRecord::Resetting,
                                                          std::memory_order_acq_rel)) {
                record->module->prepare(nullptr);
                record->fadeState.store(K7PartRecord::Pending, std::memory_order_release);
                // The reset part missed pitch states while bypassed.
                m_pitchCounter.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    for (int i = 0; i < m_latest->count; ++i) {
        K7PartRecord* record = m_latest->entries[i].record;
        if (record && record->module)
            record->module->idle();
    }
    qvDSP::idle();
}

bool K7Patch::prepare(qvStreamInfo* info)
{
    using namespace K7PatchParameter;
    qvDSP::prepare(info);
    m_heldNotes.clear();
    while (m_ring.tryPop()) {
    }
    m_pitchCounter.fetch_add(1, std::memory_order_relaxed);
    m_dirty.store(true, std::memory_order_release);

    const float rate = m_streamInfo && m_streamInfo->getSampleRate() > 0.0f
                           ? m_streamInfo->getSampleRate()
                           : 44100.0f;
    const int block = m_streamInfo && m_streamInfo->getBlockSize() > 0 ? m_streamInfo->getBlockSize() : 1024;
    for (ModulatorParams& lfo : m_lfo)
        lfo.prepare(rate / 32.0f, m_streamInfo);

    m_preparing = true;
    for (int i = 0; i < Count; ++i) {
        const float v = i < AutomatableCount ? clamp01(effectiveValue(m_record.values[i]))
                                             : qvDSP::getParameter(i);
        applyParameter(i, v);
    }
    m_preparing = false;

    adoptPending();
    if (const PartList* list = m_audioList) {
        const bool soloActive = m_soloActive.load(std::memory_order_relaxed);
        for (int i = 0; i < list->count; ++i) {
            K7PartRecord* record = list->entries[i].record;
            if (!record || !record->module)
                continue;
            record->module->prepare(info);
            record->fadeState = record->mute || record->solo != soloActive ? K7PartRecord::Pending
                                                                           : K7PartRecord::Active;
            record->fadeGain = 0.0f;
        }
    }
    m_partBypassed.store(false, std::memory_order_relaxed);

    // A fade lasts 1/32 s, or one block when blocks are longer.
    m_fadeStep = 32.0f / rate;
    if (m_fadeStep * float(block) > 1.0f)
        m_fadeStep = 1.0f / float(block);
    m_sendAndOutput.prepare(m_streamManager, m_fadeStep, nullptr);
    for (auto& peak : m_peaks)
        peak = 0.0f;
    return true;
}

void K7Patch::streamInfoChanged(int flags, double value)
{
    adoptPending();
    if (const PartList* list = m_audioList) {
        for (int i = 0; i < list->count; ++i) {
            const K7PartRecord* record = list->entries[i].record;
            if (record && record->module)
                record->module->streamInfoChanged(flags, value);
        }
    }
    for (ModulatorParams& lfo : m_lfo)
        lfo.streamInfoChanged(flags);
}
