/*
 * Translates between a patch's XML text and the data the engine works with. Reading parses the
 * text, accepts only a K7Patch root, and walks the root's children twice: first for the parts and
 * their nesting, then for everything else, which becomes one flat list of settings in document
 * order. Parts and settings point into the parsed tree, so they are usable only while the
 * description that owns the tree lives. Writing goes the other way, from the part list, the
 * patch's record and the slot names to text. Reading applies nothing to a patch; it only describes
 * what the document asks for.
 */
#include "K7Engine/K7PatchDocument.h"

#include "K7Engine/K7AssignmentTable.h"
#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/K7PartDocument.h"
#include "K7Engine/K7PartList.h"
#include "K7Engine/K7PartRecord.h"
#include "K7Engine/K7Xml.h"
#include "K7Engine/qvDSP.h"

#include "K7Base/k7Debug.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Setting = K7PatchDescription::Setting;
using SettingKind = K7PatchDescription::SettingKind;

/// Named-slot elements of the patch level: "CCName5", "KnobName1", "KeyName32".
struct SlotNameElement
{
    const char* prefix;
    K7SourceGroup group;
    /// The number of the first slot (CC numbers count from 0).
    int base;
};
// The base is subtracted from the number in the element name: "CCName5" gives index 5, "KnobName1"
// gives index 0.
const SlotNameElement kSlotNameElements[] = {
    {"CCName", K7SourceGroup::CC, 0},
    {"KnobName", K7SourceGroup::Edit, 1},
    {"KeyName", K7SourceGroup::Keyswitch, 1},
};

/// The "K7Part" elements with their nesting, decided from the declared
/// children and the registry categories before anything is built.
void readParts(const K7XmlNode& root, K7PatchDescription& description)
{
    // Parallel to description.parts: each K7Part adds one entry to all three, so an index means
    // the same part in each.
    std::vector<K7ModuleCategory> kinds;
    std::vector<int32_t> children;
    for (const K7XmlNode* node = root.firstChild(); node; node = node->next()) {
        if (node->isAttribute() || !node->is("K7Part"))
            continue;
        description.parts.push_back({node, 0});
        kinds.push_back(moduleCategory(k7TextOf(node->attribute("Type"))));
        const K7XmlNode* count = node->attribute("Children");
        // A missing or negative count becomes 0, a part with nothing nested under it.
        children.push_back(std::max(0, count ? count->intValue(0) : 0));
    }
    // Gets the counts through a mutable pointer, so they are copied into the parts only
    // afterwards, with any adjustment included.
    description.nesting = k7NormaliseNesting(kinds.data(), children.data(), int(kinds.size()));
    for (std::size_t i = 0; i < description.parts.size(); ++i)
        description.parts[i].children = children[i];
}

void readSystem(const K7XmlNode& element, std::vector<Setting>& settings)
{
    for (const K7XmlNode* node = element.firstChild(); node; node = node->next()) {
        if (node->isAttribute())
            continue;
        if (node->is("Debug")) {
            // An element without text gives level 0; 0xFFFF is the fallback handed to the number
            // conversion.
            settings.push_back({SettingKind::DebugLevel, node, node->text() ? node->intValue(0xFFFF) : 0});
        } else if (node->is("FactoryPatch")) {
            // Values other than 1 and 2 add no setting.
            const int kind = node->intValue(0);
            if (kind == 1)
                settings.push_back({SettingKind::FactoryKeyboard, node, 0});
            else if (kind == 2)
                settings.push_back({SettingKind::FactoryDrums, node, 0});
        }
    }
}

/// False when the element is no slot name. A name with a number outside
/// its group names nothing.
bool readSlotName(const K7XmlNode& element, std::vector<Setting>& settings)
{
    for (const SlotNameElement& kind : kSlotNameElements) {
        const char* name = element.name();
        if (!k7StartsWithName(name, kind.prefix))
            continue;
        const char* digits = name + std::strlen(kind.prefix);
        // A prefix without a digit after it is no slot name, so the caller files the element as a
        // parameter.
        if (*digits < '0' || *digits > '9')
            return false;
        // "KeyName32" asks for index 31; "KnobName0" would ask for -1.
        const int slot = K7Source::slot(kind.group, std::atoi(digits) - kind.base);
        if (slot >= 0)
            settings.push_back({SettingKind::SlotName, &element, slot});
        // True even when the slot was out of range, which keeps the element from being taken for a
        // parameter.
        return true;
    }
    return false;
}

} // namespace

K7PatchDescription::K7PatchDescription() = default;
K7PatchDescription::~K7PatchDescription() = default;
// Moving hands over the tree without relocating its nodes, so the pointers held in parts and
// settings stay valid.
K7PatchDescription::K7PatchDescription(K7PatchDescription&&) noexcept = default;
K7PatchDescription& K7PatchDescription::operator=(K7PatchDescription&&) noexcept = default;

// ---------------------------------------------------------------------------
// Reading

std::optional<K7PatchDescription> K7PatchDocument::read(const char* text, int length)
{
    if (!text)
        return std::nullopt;
    K7PatchDescription description;
    // The depth limit is the one part documents use; a failed parse leaves a null root, caught
    // below.
    description.document.reset(k7XmlParse(text, length, K7PartDocuments::MaxNesting));
    const K7XmlNode* root = description.document.get();
    if (!root || !root->is("K7Patch"))
        return std::nullopt;
    readParts(*root, description);

    for (const K7XmlNode* node = root->firstChild(); node; node = node->next()) {
        // The version is accepted without being checked, and unknown attributes are only logged,
        // so neither makes reading fail.
        if (node->isAttribute()) {
            const char* value = node->text() ? node->text() : "";
            if (node->is("id"))
                description.id = value;
            else if (!node->is("Version"))
                k7DebugPrint(K7DebugPatchLoading, "  ignored attribute: %s = %s", node->name(), value);
            continue;
        }
        if (node->is("K7Part"))
            continue;
        // The order matters: whatever no earlier test claims counts as a parameter, so an unknown
        // element name is not refused here.
        if (node->is("K7Assign"))
            description.settings.push_back({SettingKind::Assignment, node, 0});
        else if (node->is("K7System"))
            readSystem(*node, description.settings);
        else if (!readSlotName(*node, description.settings))
            description.settings.push_back({SettingKind::Parameter, node, 0});
    }
    return description;
}

// ---------------------------------------------------------------------------
// Writing

std::string K7PatchDocument::write(const std::string& id, const K7PartList& parts, const K7PartRecord& patchRecord,
                                   const K7PartDocuments& documents, const K7Assignments& assignments)
{
    constexpr int where = K7XmlNode::Attribute | K7XmlNode::LastChild;
    K7XmlNode root("K7Patch", nullptr, false);
    root.add(where, "Version", "1.0");
    if (!id.empty())
        root.add(where, "id", id.c_str());

    // Room for any 32-bit count: at most 11 characters with the sign, plus the terminator.
    char number[16];
    for (int i = 0; i < parts.count; ++i) {
        const K7PartEntry& entry = parts.entries[i];
        const K7PartRecord* record = entry.record;
        if (!record || !record->module)
            continue;
        K7XmlNode* part = root.add(K7XmlNode::LastChild, "K7Part", nullptr);
        part->add(where, "Type", record->typeName);
        if (record->name)
            part->add(where, "Name", record->name);
        // Mute and solo sit just past the module's own values: with a count of 10, at indices 10
        // and 11. The base value is tested, so a mute that comes only from modulation is not
        // saved.
        if (record->values[record->count].base >= 0.5f)
            part->add(where, "Mute", "On");
        if (record->values[record->count + 1].base >= 0.5f)
            part->add(where, "Solo", "On");
        // Zero can be left out because readParts takes a missing attribute as 0.
        if (entry.children != 0) {
            std::snprintf(number, sizeof number, "%d", entry.children);
            part->add(where, "Children", number);
        }
        const std::string partId = record->module->name();
        if (!partId.empty())
            part->add(where, "id", partId.c_str());
        documents.describe(*record, *part, K7SavedValues::Changed);
    }

    // The patch's own record is described on the root itself, not inside a K7Part.
    documents.describe(patchRecord, root, K7SavedValues::Changed);
    char source[32];
    // Slots without a name are skipped. Names are written as K7Assign elements, although reading
    // also accepts forms such as "CCName5".
    for (int slot = 0; slot < K7Source::NamedCount; ++slot) {
        const char* name = assignments.name(slot);
        if (!name)
            continue;
        K7XmlNode* element = root.add(K7XmlNode::LastChild, "K7Assign", nullptr);
        K7Source::format(source, sizeof source, slot);
        element->add(where, "Source", source);
        element->add(where, "Name", name);
    }
    return root.toText("UTF-8");
}
