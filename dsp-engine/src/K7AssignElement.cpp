/*
 * Converts assignments between XML elements and the lists in K7Assignments. Reading turns the
 * source text into a slot and the destination text into a parameter of the given record, then adds
 * the filled assignment to that slot. Writing walks the slots in order and puts out the record's
 * own assignments, leaving out values that equal the defaults. An element with a name but no
 * destination only names its source.
 */
#include "K7Engine/K7AssignElement.h"

#include "K7Engine/K7PartRecord.h"
#include "K7Engine/K7Xml.h"
#include "K7Engine/qvDSP.h"

#include "K7Base/k7Debug.h"

#include <memory>

namespace {

/// A destination parameter named by a document: the record's 'mute' and
/// 'solo' for a part, else a parameter identifier; -1 when the record has
/// none of that name.
int destinationOf(const K7PartRecord& record, const char* dest, K7AssignLevel level)
{
    if (!dest || !record.module)
        return -1;
    // The order decides clashes of names: for a part, "Mute" wins over a module parameter of that
    // name, while "Solo" is tried only after the module's parameters.
    if (level == K7AssignLevel::Part && k7SameName(dest, "Mute"))
        return int(K7PartRecord::MuteCode);
    const int index = record.module->findParameter(dest, 0);
    if (index >= 0)
        return index;
    if (level == K7AssignLevel::Part && k7SameName(dest, "Solo"))
        return int(K7PartRecord::SoloCode);
    return -1;
}

/// The text a document gives a destination parameter.
const char* destinationText(const K7PartRecord& record, int parameter)
{
    // Undoes the casts in destinationOf. Both codes must stay non-negative as int, since the
    // reader takes a negative parameter as "no destination".
    if (uint32_t(parameter) == K7PartRecord::MuteCode)
        return "Mute";
    if (uint32_t(parameter) == K7PartRecord::SoloCode)
        return "Solo";
    const ParameterDescriptor* row = record.module ? record.module->getParameterDescriptor(parameter) : nullptr;
    return row ? row->identifier : nullptr;
}

} // namespace

// Returns true when a name was set or an assignment added. It returns false for an unknown source,
// an unknown destination or a refused name, and the assignment built so far is then freed.
bool k7ReadAssignElement(K7Assignments& assignments, const K7XmlNode& element, K7PartRecord& destination,
                         K7AssignLevel level, K7Assignments::AddRule rule)
{
    const char* prefix = level == K7AssignLevel::Part ? "  " : "";
    const char* sourceText = k7TextOf(element.attribute("Source"));
    const char* destText = k7TextOf(element.attribute("Dest"));
    const char* nameText = k7TextOf(element.attribute("Name"));
    const int slot = K7Source::parse(sourceText);

    auto assignment = std::make_unique<K7Assignment>();
    assignment->record = &destination;
    // The slot is tested first because a failed parse is negative and belongs to no group.
    if (slot >= 0 && K7Source::groupOf(slot) == K7SourceGroup::DrumPad) {
        // A pad always plays the part (or patch) it belongs to.
        assignment->mode = K7AssignMode::DrumPad;
        // Any valid value will do to pass the checks below for a negative parameter; a pad's Dest
        // and Mode are not used.
        assignment->parameter = 0;
    } else {
        assignment->parameter = destinationOf(destination, destText, level);
        assignment->mode = k7ParseAssignMode(k7TextOf(element.attribute("Mode")));
    }
    // An absent attribute leaves the value a new K7Assignment has. The writer omits a Min of 0, a
    // Max of 1 and an active state, so a new object must start with these for a saved document to
    // read back the same.
    if (const K7XmlNode* min = element.attribute("Min"))
        assignment->min = min->floatValue(0.0f);
    if (const K7XmlNode* max = element.attribute("Max"))
        assignment->max = max->floatValue(1.0f);
    if (const K7XmlNode* active = element.attribute("Active"))
        assignment->active = active->boolValue(false);
    const K7XmlNode* sourceValue = element.attribute("SourceValue");
    if (sourceValue && slot >= 0 && K7Source::groupOf(slot) != K7SourceGroup::AutoLane)
        assignment->state = sourceValue->floatValue(0.5f);

    // Pads never get here, as their parameter is 0: a pad element with a name and no destination
    // is added as a normal assignment.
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
    // Ownership passes to the list here, so the assignment must not be used afterwards.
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
            // Defaults are not saved, and assignments to other records are left out because an
            // element does not say which record it belongs to.
            if (a->isDefault || a->record != &destination)
                continue;
            const char* dest = destinationText(destination, a->parameter);
            // A destination without a text could not be found again on reading, so the whole
            // element is dropped. Pads need none.
            if (!pad && !dest)
                continue;
            K7XmlNode* element = parent.add(K7XmlNode::LastChild, "K7Assign", nullptr);
            K7Source::format(text, sizeof text, slot);
            element->add(where, "Source", text);
            if (!pad)
                element->add(where, "Dest", dest);
            // The comparison is exact, so even a minimum of 0.001 is written.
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
            // A mode without a name gets no attribute, and the reader then parses a null text.
            if (const char* mode = k7AssignModeName(a->mode))
                element->add(where, "Mode", mode);
            if (a->savesState()) {
                k7FormatNumber(text, sizeof text, a->state);
                element->add(where, "SourceValue", text);
            }
        }
    }
}
