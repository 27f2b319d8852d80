#include "K7Engine/K7PatchDocument.h"

#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/K7PartDocument.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/K7Xml.h"

#include "K7Base/k7Debug.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

namespace P = K7PatchParameter;

/// The patch parameters a parameters-only load keeps: what places the patch
/// in its song (mute, solo, level, pan, output, MIDI channel and bus,
/// automation channel) rather than what it sounds like.
constexpr int kKeptByParameterLoads[] = {P::Mute,      P::Solo,    P::Level, P::Pan,
                                         P::OutputBus, P::MidiChannel, P::MidiBus,
                                         P::AutomationChannel};

/// The instance's keyswitch start notes when the patch has no instance (its
/// parameters "KeyswitchStart" and "KeyswitchDrums" otherwise).
constexpr int kKeyswitchStart = 24;
constexpr int kKeyswitchStartDrums = 84;

/// Named-slot elements of the patch level: "CCName5", "KnobName1", "KeyName32".
struct SlotNameElement
{
    const char* prefix;
    K7SourceGroup group;
    /// The number of the first slot (CC numbers count from 0).
    int base;
};
const SlotNameElement kSlotNameElements[] = {
    {"CCName", K7SourceGroup::CC, 0},
    {"KnobName", K7SourceGroup::Edit, 1},
    {"KeyName", K7SourceGroup::Keyswitch, 1},
};

bool startsWithNoCase(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        const char a = (*text >= 'A' && *text <= 'Z') ? char(*text | 0x20) : *text;
        const char b = (*prefix >= 'A' && *prefix <= 'Z') ? char(*prefix | 0x20) : *prefix;
        if (a != b)
            return false;
    }
    return true;
}

bool sameNoCase(const char* a, const char* b)
{
    return startsWithNoCase(a, b) && std::strlen(a) == std::strlen(b);
}

const char* textOf(const K7XmlNode* node)
{
    return node && node->text() ? node->text() : nullptr;
}

/// A destination parameter named by a document: the record's 'mute' and
/// 'solo' for a part, else a parameter identifier; -1 when the record has
/// none of that name.
int destinationOf(const K7PartRecord& record, const char* dest, K7AssignLevel level)
{
    if (!dest || !record.module)
        return -1;
    if (level == K7AssignLevel::Part && sameNoCase(dest, "Mute"))
        return int(K7Patch::MuteCode);
    const int index = record.module->findParameter(dest, 0);
    if (index >= 0)
        return index;
    if (level == K7AssignLevel::Part && sameNoCase(dest, "Solo"))
        return int(K7Patch::SoloCode);
    return -1;
}

/// The text a document gives a destination parameter.
const char* destinationText(const K7PartRecord& record, int parameter)
{
    if (uint32_t(parameter) == K7Patch::MuteCode)
        return "Mute";
    if (uint32_t(parameter) == K7Patch::SoloCode)
        return "Solo";
    const ParameterDescriptor* row = record.module ? record.module->getParameterDescriptor(parameter) : nullptr;
    return row ? row->identifier : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Assignment elements

bool k7ReadAssignElement(K7Assignments& assignments, const K7XmlNode& element, K7PartRecord& destination,
                         K7AssignLevel level, K7Assignments::AddRule rule)
{
    const char* prefix = level == K7AssignLevel::Part ? "  " : "";
    const char* sourceText = textOf(element.attribute("Source"));
    const char* destText = textOf(element.attribute("Dest"));
    const char* nameText = textOf(element.attribute("Name"));
    const int slot = K7Source::parse(sourceText);

    auto assignment = std::make_unique<K7Assignment>();
    assignment->record = &destination;
    if (slot >= 0 && K7Source::groupOf(slot) == K7SourceGroup::DrumPad) {
        // A pad always plays the part (or patch) it belongs to.
        assignment->mode = K7AssignMode::DrumPad;
        assignment->parameter = 0;
    } else {
        assignment->parameter = destinationOf(destination, destText, level);
        assignment->mode = k7ParseAssignMode(textOf(element.attribute("Mode")));
    }
    if (const K7XmlNode* min = element.attribute("Min"))
        assignment->min = min->floatValue(0.0f);
    if (const K7XmlNode* max = element.attribute("Max"))
        assignment->max = max->floatValue(1.0f);
    if (const K7XmlNode* active = element.attribute("Active"))
        assignment->active = active->boolValue(false);
    const K7XmlNode* sourceValue = element.attribute("SourceValue");
    if (sourceValue && slot >= 0 && K7Source::groupOf(slot) != K7SourceGroup::AutoLane)
        assignment->state = sourceValue->floatValue(0.5f);

    if (slot >= 0 && !destText && nameText && assignment->parameter < 0) {
        if (!assignments.setName(slot, nameText))
            return false;
        assignments.removeDefaultHead(slot);
        k7DebugPrint(K7DebugPatchLoading, "  %s name = %s", sourceText, nameText);
        return true;
    }
    if (slot < 0 || assignment->parameter < 0) {
        k7DebugPrint(K7DebugAlways, "%s  Assign %s to %s - failed!", prefix, sourceText ? sourceText : "",
                     destText ? destText : "");
        return false;
    }
    k7DebugPrint(K7DebugPatchLoading, "%s  Assign %s to %s", prefix, sourceText, destText ? destText : "");
    assignments.add(slot, std::move(assignment), rule);
    return true;
}

void k7WriteAssignElements(const K7Assignments& assignments, const K7PartRecord& destination, K7XmlNode& parent)
{
    constexpr int where = K7XmlNode::Attribute | K7XmlNode::LastChild;
    char text[64];
    for (int slot = 0; slot < K7Source::Count; ++slot) {
        const bool pad = K7Source::groupOf(slot) == K7SourceGroup::DrumPad;
        for (const std::unique_ptr<K7Assignment>& a : assignments.draft(slot)) {
            if (a->isDefault || a->record != &destination)
                continue;
            const char* dest = destinationText(destination, a->parameter);
            if (!pad && !dest)
                continue;
            K7XmlNode* element = parent.add(K7XmlNode::LastChild, "K7Assign", nullptr);
            K7Source::format(text, sizeof text, slot);
            element->add(where, "Source", text);
            if (!pad)
                element->add(where, "Dest", dest);
            if (a->min != 0.0f) {
                k7FormatNumber(text, sizeof text, a->min);
                element->add(where, "Min", text);
            }
            if (a->max != 1.0f) {
                k7FormatNumber(text, sizeof text, a->max);
                element->add(where, "Max", text);
            }
            if (!a->active)
                element->add(where, "Active", "0");
            if (const char* mode = k7AssignModeName(a->mode))
                element->add(where, "Mode", mode);
            if (a->savesState()) {
                k7FormatNumber(text, sizeof text, a->state);
                element->add(where, "SourceValue", text);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Reading

K7PatchDocument::K7PatchDocument(K7Patch& patch) : m_patch(patch) {}

bool K7PatchDocument::read(const char* text, int length, Scope scope)
{
    k7DebugPrint(K7DebugPatchLoading, "patch setState:");
    if (!text)
        return false;
    const bool whole = scope == Scope::WholePatch;
    if (whole && m_patch.partCount() > 0) {
        k7DebugPrint(K7DebugAlways, "K7Patch::setState should not be called if parts already exist!");
        return false;
    }
    const std::unique_ptr<K7XmlNode> root(k7XmlParse(text, length, K7PartDocuments::MaxNesting));
    if (!root || !root->is("K7Patch"))
        return false;
    if (whole && !readParts(*root))
        return false;

    float kept[sizeof kKeptByParameterLoads / sizeof kKeptByParameterLoads[0]] = {};
    if (!whole) {
        for (std::size_t k = 0; k < std::size(kKeptByParameterLoads); ++k)
            kept[k] = m_patch.getParameter(kKeptByParameterLoads[k]);
        for (int i = 0; i < P::Count; ++i) {
            const ParameterDescriptor* row = m_patch.qvDSP::getParameterDescriptor(i);
            const bool keep = std::find(std::begin(kKeptByParameterLoads), std::end(kKeptByParameterLoads), i)
                              != std::end(kKeptByParameterLoads);
            if (row && row->type && !keep)
                m_patch.setParameter(i, row->defaultValue);
        }
    }

    // Assignments the document repeats are not added twice by a
    // parameters-only load (they would drive their destination twice: a
    // toggle would flip back).
    const K7Assignments::AddRule rule = whole ? K7Assignments::AddRule::Append : K7Assignments::AddRule::SkipIdentical;
    int lastIndex = -1;
    for (const K7XmlNode* node = root->firstChild(); node; node = node->next()) {
        const char* value = node->text() ? node->text() : "";
        if (node->isAttribute()) {
            if (node->is("id"))
                m_patch.setName(value);
            else if (!node->is("Version"))
                k7DebugPrint(K7DebugPatchLoading, "  ignored attribute: %s = %s", node->name(), value);
            continue;
        }
        if (node->is("K7Part"))
            continue; // read by readParts, or left alone by a parameters-only load
        if (node->is("K7Assign")) {
            k7ReadAssignElement(m_patch.m_assignments, *node, m_patch.m_record, K7AssignLevel::Patch, rule);
        } else if (node->is("K7System")) {
            readSystem(*node);
        } else if (!readSlotName(*node)) {
            m_patch.m_documents.readParameter(m_patch.m_record, *node, lastIndex);
        }
    }

    if (!whole) {
        for (std::size_t k = 0; k < std::size(kKeptByParameterLoads); ++k)
            m_patch.setParameter(kKeptByParameterLoads[k], kept[k]);
    }
    m_patch.publishAssignments();
    return true;
}

bool K7PatchDocument::readParts(const K7XmlNode& root)
{
    // The document's nesting, from the declared children and the registry
    // categories, decides before anything is built.
    std::vector<const K7XmlNode*> elements;
    std::vector<K7ModuleCategory> kinds;
    std::vector<int32_t> children;
    for (const K7XmlNode* node = root.firstChild(); node; node = node->next()) {
        if (node->isAttribute() || !node->is("K7Part"))
            continue;
        elements.push_back(node);
        kinds.push_back(moduleCategory(textOf(node->attribute("Type"))));
        const K7XmlNode* count = node->attribute("Children");
        children.push_back(std::max(0, count ? count->intValue(0) : 0));
    }
    const int n = int(elements.size());
    if (k7NormaliseNesting(kinds.data(), children.data(), n) > K7PartDocuments::MaxNesting) {
        k7DebugPrint(K7DebugAlways, "patch setState: parts nest deeper than %d", K7PartDocuments::MaxNesting);
        return false;
    }

    std::vector<K7PartRecord*> records(std::size_t(n), nullptr);
    int created = 0;
    for (int i = 0; i < n; ++i) {
        records[std::size_t(i)] = m_patch.m_documents.createPart(
            *elements[std::size_t(i)], K7PartApply::Rename | K7PartApply::ApplyId, K7PartAssignments::Replace);
        created += records[std::size_t(i)] ? 1 : 0;
    }

    // A part that was not created leaves its place: every part keeps the
    // parts of its own span that were created, so the parts after a missing
    // one stay where the document put them.
    auto list = std::make_unique<K7PartList>(created);
    for (int i = 0, at = 0; i < n; ++i) {
        K7PartRecord* record = records[std::size_t(i)];
        if (!record)
            continue;
        int nested = 0;
        for (int j = i + 1; j <= i + children[std::size_t(i)]; ++j)
            nested += records[std::size_t(j)] ? 1 : 0;
        list->entries[at].record = record;
        list->entries[at].children = nested;
        ++at;
    }
    m_patch.publishLoadedParts(std::move(list));
    return true;
}

void K7PatchDocument::readSystem(const K7XmlNode& element)
{
    for (const K7XmlNode* node = element.firstChild(); node; node = node->next()) {
        if (node->isAttribute())
            continue;
        if (node->is("Debug")) {
            int level = 0;
            if (node->text())
                level = node->intValue(0xFFFF);
            k7SetDebugLevel(level);
            k7DebugPrint(K7DebugAlways, "  Enabled K7 debug text output (level %d)", level);
        } else if (node->is("FactoryPatch")) {
            const int kind = node->intValue(0);
            if (kind == 1 || kind == 2) {
                const int note = m_patch.instanceKeyswitchStart(kind == 2, kind == 2 ? kKeyswitchStartDrums
                                                                                      : kKeyswitchStart);
                m_patch.setParameter(P::KeyswitchStartNote, K7PatchParameter::table()[P::KeyswitchStartNote]
                                                                .type->fromStep(note));
            }
        }
    }
}

bool K7PatchDocument::readSlotName(const K7XmlNode& element)
{
    for (const SlotNameElement& kind : kSlotNameElements) {
        const std::size_t length = std::strlen(kind.prefix);
        const char* name = element.name();
        if (!startsWithNoCase(name, kind.prefix))
            continue;
        const char* digits = name + length;
        if (*digits < '0' || *digits > '9')
            return false;
        // Out-of-range numbers name nothing.
        const int slot = K7Source::slot(kind.group, std::atoi(digits) - kind.base);
        if (slot >= 0)
            m_patch.nameSource(slot, element.text());
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Writing

const char* K7PatchDocument::write(int* length)
{
    constexpr int where = K7XmlNode::Attribute | K7XmlNode::LastChild;
    K7XmlNode root("K7Patch", nullptr, false);
    root.add(where, "Version", "1.0");
    const std::string id = m_patch.name();
    if (!id.empty())
        root.add(where, "id", id.c_str());

    const K7PartList& list = m_patch.latest();
    char number[16];
    for (int i = 0; i < list.count; ++i) {
        const K7PartEntry& entry = list.entries[i];
        const K7PartRecord* record = entry.record;
        if (!record || !record->module)
            continue;
        K7XmlNode* part = root.add(K7XmlNode::LastChild, "K7Part", nullptr);
        part->add(where, "Type", record->typeName);
        if (record->name)
            part->add(where, "Name", record->name);
        if (record->values[record->count].base >= 0.5f)
            part->add(where, "Mute", "On");
        if (record->values[record->count + 1].base >= 0.5f)
            part->add(where, "Solo", "On");
        if (entry.children != 0) {
            std::snprintf(number, sizeof number, "%d", entry.children);
            part->add(where, "Children", number);
        }
        const std::string partId = record->module->name();
        if (!partId.empty())
            part->add(where, "id", partId.c_str());
        m_patch.m_documents.describe(*record, *part, K7SavedValues::Changed);
    }

    m_patch.m_documents.describe(m_patch.m_record, root, K7SavedValues::Changed);
    const K7Assignments& assignments = m_patch.m_assignments;
    char source[32];
    for (int slot = 0; slot < K7Source::NamedCount; ++slot) {
        const char* name = assignments.name(slot);
        if (!name)
            continue;
        K7XmlNode* element = root.add(K7XmlNode::LastChild, "K7Assign", nullptr);
        K7Source::format(source, sizeof source, slot);
        element->add(where, "Source", source);
        element->add(where, "Name", name);
    }

    m_written = root.toText("UTF-8");
    if (length)
        *length = int(m_written.size());
    return m_written.c_str();
}
