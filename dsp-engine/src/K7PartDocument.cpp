/*
 * Converts parts to and from XML documents that hold the module type, name, parameter values, data
 * and assignments. createPart makes a new record from a document and applyText changes an existing
 * one; both end in apply, which walks the child nodes and passes parameter elements to
 * readParameter. Writing goes through describe, which can leave out values equal to their default,
 * so reading a whole state starts by resetting the module. Parameter values are set through the
 * patch, while text and binary data go straight to the module.
 */
#include "K7Engine/K7PartDocument.h"

#include "K7Engine/K7AssignElement.h"
#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/K7Xml.h"

#include "K7Base/k7Debug.h"
#include "K7Base/k7Utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kTextRow = ParameterDescriptor::Text;

K7Assignments::AddRule ruleFor(K7PartAssignments assignments)
{
    return assignments == K7PartAssignments::Keep ? K7Assignments::AddRule::KeepExisting
                                                   : K7Assignments::AddRule::Append;
}

} // namespace

K7PartDocuments::K7PartDocuments(K7Patch& patch) : m_patch(patch) {}

// Gives null both for text that does not parse and for a root element other than K7Part, so
// callers need only one test.
std::unique_ptr<K7XmlNode> K7PartDocuments::parse(const char* xml, int length)
{
    std::unique_ptr<K7XmlNode> root(k7XmlParse(xml, length, MaxNesting));
    if (!root || !root->is("K7Part"))
        return nullptr;
    return root;
}

// The old name is freed before the new one is copied, so the argument must not point into
// record.name.
void K7PartDocuments::setName(K7PartRecord& record, const char* name)
{
    delete[] record.name;
    record.name = k7CopyText(name);
}

// ---------------------------------------------------------------------------
// Reading

K7PartRecord* K7PartDocuments::createPart(const K7XmlNode& root, K7PartApplyFlags apply,
                                          K7PartAssignments assignments)
{
    const K7XmlNode* type = root.attribute("Type");
    if (!type || !type->text())
        return nullptr;
    const K7XmlNode* name = root.attribute("Name");
    const char* nameText = name && name->text() ? name->text() : "";
    auto record = std::make_unique<K7PartRecord>();
    // On failure the unique_ptr deletes the unfinished record and the caller gets null.
    if (!createModule(record.get(), type->text(), &m_patch, m_patch.streamInfo())) {
        k7DebugPrint(K7DebugAlways, "  failed to create %s \"%s\"", type->text(), nameText);
        k7DebugPrint(K7DebugAlways, " ");
        return nullptr;
    }
    k7DebugPrint(K7DebugPatchLoading, "  created %s \"%s\"", type->text(), nameText);
    // The value array has to exist before apply, which uses record.count for its reset and sets
    // parameters through the record.
    fillValues(*record);
    this->apply(*record, root, Scope::WholeState, apply, assignments);
    k7DebugPrint(K7DebugPatchLoading, " ");
    // The module is prepared and given the patch state after the document's values are in place.
    record->module->prepare(m_patch.streamInfo());
    record->module->setData(int(qvFourCC("K7ps")), m_patch.patchState(), int(sizeof(K7PatchState)));
    // Ownership passes to the caller.
    return record.release();
}

// Returns false, with the record unchanged, if there is no module, the text is not a part document
// or its type differs from the record's. Once these checks pass the result is true, even if single
// elements are ignored as unknown.
bool K7PartDocuments::applyText(K7PartRecord& record, const char* xml, int length, Scope scope,
                                K7PartApplyFlags apply)
{
    if (!record.module)
        return false;
    std::unique_ptr<K7XmlNode> root = parse(xml, length);
    if (!root)
        return false;
    // A document made for another module type is refused whole.
    const K7XmlNode* type = root->attribute("Type");
    if (!type || !type->text() || !record.typeName || std::strcmp(type->text(), record.typeName) != 0)
        return false;
    this->apply(record, *root, scope, apply, K7PartAssignments::Replace);
    return true;
}

// Rebuilds the value array from what the module currently holds. Pointers into the old array are
// invalid afterwards.
void K7PartDocuments::fillValues(K7PartRecord& record)
{
    qvDSP* module = record.module;
    record.count = std::max(0, module->getParameterCount(false));
    delete[] record.values;
    // Two slots follow the parameters, for mute and solo: with 10 parameters, count is 10, mute
    // sits at index 10 and solo at 11. They are not part of count.
    record.values = new K7PartValue[std::size_t(record.count) + 2];
    for (int i = 0; i < record.count; ++i)
        record.values[i].base = module->getParameter(i);
    record.values[record.count].base = record.mute ? 1.0f : 0.0f;
    record.values[record.count + 1].base = record.solo ? 1.0f : 0.0f;
}

void K7PartDocuments::apply(K7PartRecord& record, const K7XmlNode& root, Scope scope, K7PartApplyFlags apply,
                            K7PartAssignments assignments)
{
    qvDSP* module = record.module;
    const bool wholeState = scope == Scope::WholeState;
    // Elements missing from the document must end up at their defaults, since the writer may have
    // left them out for that reason. In any other scope, missing parameters keep their present
    // values.
    if (wholeState) {
        module->resetToDefaults();
        // Through the record, so that the module derives its state from the
        // defaults as it would from any other value.
        for (int i = 0; i < record.count; ++i)
            m_patch.setPartParameter(&record, i, module->getParameter(i));
    }
    // Makes the first parameter search start at index 0.
    int lastIndex = -1;
    for (const K7XmlNode* node = root.firstChild(); node; node = node->next()) {
        const char* text = node->text() ? node->text() : "";
        if (node->isAttribute()) {
            if (node->is("Name")) {
                if (apply.has(K7PartApply::Rename))
                    setName(record, text);
            } else if (node->is("id")) {
                // The id becomes the name of the module, which is separate from the record's name
                // set above.
                if (apply.has(K7PartApply::ApplyId))
                    module->setName(text);
            } else if (node->is("Mute") || node->is("Solo")) {
                if (wholeState) {
                    const uint32_t code = node->is("Mute") ? K7Patch::MuteCode : K7Patch::SoloCode;
                    m_patch.setPartParameter(&record, int(code), node->boolValue(false) ? 1.0f : 0.0f);
                }
            } else if (!node->is("Type") && !node->is("Version") && !node->is("Children")) {
                k7DebugPrint(K7DebugPatchLoading, "  ignored attribute: %s = %s", node->name(), text);
            }
            continue;
        }
        if (node->is("K7Assign")) {
            // A parameters-only document leaves the assignments as they are.
            if (wholeState)
                k7ReadAssignElement(m_patch.assignments(), *node, record, K7AssignLevel::Part,
                                    ruleFor(assignments));
            continue;
        }
        readParameter(record, *node, lastIndex);
    }
}

// Stores one element in the way its table row asks for: text, binary data, or a number set through
// the patch. Returns false if the name is unknown or the module refuses the data. An unknown name
// leaves lastIndex alone, so the next search starts where this one did.
bool K7PartDocuments::readParameter(K7PartRecord& record, const K7XmlNode& element, int& lastIndex)
{
    qvDSP* module = record.module;
    const char* text = element.text();
    // Elements usually come in table order: the search starts after the last
    // parameter found.
    const int index = module->findParameter(element.name(), lastIndex + 1);
    const ParameterDescriptor* row = index >= 0 ? module->getParameterDescriptor(index) : nullptr;
    if (!row) {
        k7DebugPrint(K7DebugPatchLoading, "  ignored: %s = %s", element.name(), text ? text : "");
        return false;
    }
    lastIndex = index;
    if (row->kind == kTextRow) {
        // An element without text is an empty text (the writer leaves rows
        // without data out), given as such: a module's default is not it.
        const char* value = text ? text : "";
        // The length includes the terminating zero: "abc" is passed as 4 bytes and an empty text
        // as 1.
        const bool accepted = module->setData(index, value, int(std::strlen(value)) + 1);
        if (accepted)
            k7DebugPrint(K7DebugPatchLoading, "  %s = %s", element.name(), text ? text : "");
        return accepted;
    }
    // A row without a type has no numeric value; its element carries bytes, which describe writes
    // as hex.
    if (!row->type) {
        const std::vector<uint8_t> bytes = element.binaryValue();
        const bool accepted = module->setData(index, bytes.data(), int(bytes.size()));
        if (accepted)
            k7DebugPrint(K7DebugPatchLoading, "  %s = %s", element.name(), text ? text : "");
        return accepted;
    }
    const qvParameterType* type = row->type;
    float value = row->defaultValue;
    // Stepped types with named items are stored by name, the others by step number, so a text of 3
    // becomes fromStep(3). Missing text gives the default, which is turned into a step first
    // because intValue works with steps.
    if (type->stepCount() > 0) {
        int items = 0;
        if (type->items(items) && items > 0 && text)
            value = type->parse(text, row->defaultValue);
        else
            value = type->fromStep(element.intValue(type->toStep(row->defaultValue)));
    } else {
        value = element.floatValue(row->defaultValue);
    }
    m_patch.setPartParameter(&record, index, value);
    k7DebugPrint(K7DebugPatchLoading, "  %s = %s (%.4f)", element.name(), text ? text : "", double(value));
    return true;
}

// ---------------------------------------------------------------------------
// Writing

const char* K7PartDocuments::write(const K7PartRecord& record, K7SavedValues values, int* length)
{
    K7XmlNode root("K7Part", nullptr, false);
    root.add(K7XmlNode::Attribute | K7XmlNode::LastChild, "Version", "1.0");
    root.add(K7XmlNode::Attribute | K7XmlNode::LastChild, "Type", record.typeName);
    if (record.name)
        root.add(K7XmlNode::Attribute | K7XmlNode::LastChild, "Name", record.name);
    const std::string id = record.module->name();
    if (!id.empty())
        root.add(K7XmlNode::Attribute | K7XmlNode::LastChild, "id", id.c_str());
    describe(record, root, values);
    // Kept in a member so that the returned pointer outlives this call.
    m_written = root.toText("UTF-8");
    if (length)
        *length = int(m_written.size());
    return m_written.c_str();
}

void K7PartDocuments::describe(const K7PartRecord& record, K7XmlNode& element, K7SavedValues values) const
{
    const bool all = values == K7SavedValues::All;
    qvDSP* module = record.module;
    // This count can exceed record.count, which comes from getParameterCount(false). Rows from
    // record.count on have no slot in record.values and are read from the module.
    const int total = module->getParameterCount(true);
    char text[qvParameterType::TextSize];
    for (int i = 0; i < total; ++i) {
        const ParameterDescriptor* row = module->getParameterDescriptor(i);
        if (!row || !row->identifier)
            continue;
        if (row->kind == kTextRow || !row->type) {
            int n = 0;
            const void* data = module->getSavedData(i, n);
            if (!data || n <= 0) {
                // When all values are wanted, a row without data still gets an empty element.
                if (all)
                    element.add(K7XmlNode::LastChild, row->identifier, nullptr);
                continue;
            }
            if (row->kind == kTextRow) {
                const auto* chars = static_cast<const char*>(data);
                // Stops at the first zero, or after n bytes if the data has none.
                element.add(K7XmlNode::LastChild, row->identifier,
                            std::string(chars, strnlen(chars, std::size_t(n))).c_str());
            } else {
                element.add(K7XmlNode::LastChild, row->identifier, k7HexEncode(data, n).c_str());
            }
            continue;
        }
        const bool automatable = i < record.count;
        const bool modulated = automatable && m_patch.assignments().hasModulators(&record, i);
        const float value = automatable ? float(record.values[i].base) : module->getParameter(i);
        // Skips a value only if it equals the default exactly and has no modulators. Rows beyond
        // record.count are written even at their default.
        if (!all && automatable && !modulated && value == row->defaultValue)
            continue;
        const qvParameterType* type = row->type;
        int items = 0;
        // These three forms mirror readParameter: item name, step number or plain number. A change
        // to one side needs the same change on the other.
        if (type->stepCount() > 0) {
            if (type->items(items) && items > 0)
                type->format(text, value);
            else
                std::snprintf(text, sizeof text, "%d", type->toStep(value));
        } else {
            k7FormatNumber(text, sizeof text, value);
        }
        element.add(K7XmlNode::LastChild, row->identifier, text);
    }
    // Assignments come after the values, so apply meets the parameters first when it reads the
    // document back.
    k7WriteAssignElements(m_patch.assignments(), record, element);
}
