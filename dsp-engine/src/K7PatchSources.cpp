// The patch's side of its controller assignments: the default assignments,
// what a drive does to the patch and its parts, keyswitches, drum pads and
// automation lanes, slot names, the parts' assignments when parts leave, and
// the whole-patch documents.

#include "K7Engine/K7Patch.h"

#include "K7Engine/K7AssignElement.h"
#include "K7Engine/K7PausePoint.h"
#include "K7Engine/K7Xml.h"

#include "K7Base/k7Debug.h"

#include "qelBase/Clamp.h"

#include <algorithm>
#include <iterator>

namespace {

namespace P = K7PatchParameter;

/// The controllers that move the smart knobs when the instance says nothing
/// else (its parameters "Knob1DefaultCC" .. "Knob6DefaultCC").
constexpr int kKnobControllers[K7Source::EditCount] = {91, 93, 74, 71, 73, 72};

/// The patch parameters a parameters-only load keeps: what places the patch
/// in its song (mute, solo, level, pan, output, MIDI channel and bus,
/// automation channel) rather than what it sounds like.
constexpr int kKeptByParameterLoads[] = {P::Mute,      P::Solo,        P::Level,   P::Pan,
                                         P::OutputBus, P::MidiChannel, P::MidiBus, P::AutomationChannel};

/// The instance's keyswitch start notes when the patch has no instance (its
/// parameters "KeyswitchStart" and "KeyswitchDrums" otherwise).
constexpr int kKeyswitchStart = 24;
constexpr int kKeyswitchStartDrums = 84;

/// The instance parameter `id` as a step of its type; `fallback` when the
/// instance has no such parameter.
int instanceStep(qvDSP* instance, const char* id, int fallback)
{
    if (!instance)
        return fallback;
    const int index = instance->findParameter(id, 0);
    const ParameterDescriptor* row = index >= 0 ? instance->getParameterDescriptor(index) : nullptr;
    return row && row->type ? row->type->toStep(instance->getParameter(index)) : fallback;
}

} // namespace

// ---------------------------------------------------------------------------
// Default assignments

void K7Patch::makeDefaultAssignments()
{
    struct Default
    {
        int controller;
        int parameter;
        K7AssignMode mode;
        float min;
    };
    // The controllers every keyboard has: portamento time, volume, pan and
    // the portamento switch (below half "Off", from half "On": a third is
    // the Glide Mode list's "Off").
    const Default defaults[] = {
        {5, P::GlideTime, K7AssignMode::Plain, 0.0f},
        {7, P::Level, K7AssignMode::Plain, 0.0f},
        {10, P::Pan, K7AssignMode::Plain, 0.0f},
        {65, P::GlideMode, K7AssignMode::Switch, 1.0f / 3.0f},
    };
    auto add = [&](int controller, int parameter, K7AssignMode mode, float min) {
        auto assignment = std::make_unique<K7Assignment>();
        assignment->record = &m_record;
        assignment->parameter = parameter;
        assignment->mode = mode;
        assignment->min = min;
        assignment->isDefault = true;
        m_assignments.add(K7Source::slot(K7SourceGroup::CC, controller), std::move(assignment),
                          K7Assignments::AddRule::Append);
    };
    for (const Default& d : defaults)
        add(d.controller, d.parameter, d.mode, d.min);
    char id[] = "Knob1DefaultCC";
    for (int knob = 0; knob < K7Source::EditCount; ++knob) {
        id[4] = char('1' + knob);
        add(instanceStep(m_instance, id, kKnobControllers[knob]), P::Edit1 + knob, K7AssignMode::Plain, 0.0f);
    }
}

int K7Patch::instanceKeyswitchStart(bool drums, int fallback) const
{
    return instanceStep(m_instance, drums ? "KeyswitchDrums" : "KeyswitchStart", fallback);
}

// ---------------------------------------------------------------------------
// What drives do

void K7Patch::applyAssignment(K7PartRecord* record, int parameter, float value)
{
    if (record == &m_record)
        setParameter(parameter, value);
    else
        setPartParameter(record, parameter, value);
}

void K7Patch::reapplyAssignment(K7PartRecord* record, int parameter)
{
    if (record == &m_record) {
        // Only the record's rows carry offsets.
        if (parameter >= 0 && parameter < P::AutomatableCount)
            setParameter(parameter, m_record.values[parameter].base);
        return;
    }
    if (!record->values)
        return;
    if (uint32_t(parameter) == MuteCode || uint32_t(parameter) == SoloCode) {
        const int pair = record->count + (uint32_t(parameter) == MuteCode ? 0 : 1);
        setPartParameter(record, parameter, record->values[pair].base);
    } else if (parameter >= 0 && parameter < record->count) {
        setPartParameter(record, parameter, record->values[parameter].base);
    }
}

void K7Patch::assignmentsDriven()
{
    // The instance re-reads the patch's parameters.
    if (m_dspParent)
        m_dspParent->childParameterChanged(this, -1, 0.0f);
}

void K7Patch::publishAssignments()
{
    m_assignments.publish();
    // A loaded Relative assignment may carry an offset already.
    for (int slot = 0; slot < K7Source::Count; ++slot) {
        for (const std::unique_ptr<K7Assignment>& assignment : m_assignments.draft(slot)) {
            if (assignment->mode == K7AssignMode::Relative)
                reapplyAssignment(assignment->record, assignment->parameter);
        }
    }
}

// ---------------------------------------------------------------------------
// Sources

bool K7Patch::driveController(int slot, float value)
{
    return m_assignments.drive(slot, value);
}

bool K7Patch::keyswitch(int index, int velocity, bool on)
{
    const int slot = K7Source::slot(K7SourceGroup::Keyswitch, index);
    const bool assigned = m_assignments.hasAssignments(slot);
    if (!assigned && !m_assignments.named(slot))
        return false;
    // Velocities 1..127 drive 0..1; a release drives just below 0.
    if (on) {
        setParameter(P::CurrentKeyswitch, float(index + 1) / float(K7Source::KeyswitchCount));
        if (assigned)
            m_assignments.drive(slot, float(velocity - 1) / 126.0f);
    } else if (assigned) {
        m_assignments.drive(slot, -1.0f / 126.0f);
    }
    return true;
}

bool K7Patch::driveSource(K7SourceGroup group, int index, float value)
{
    const int slot = K7Source::slot(group, index);
    return slot >= 0 && m_assignments.drive(slot, value);
}

void K7Patch::setAutoLaneValue(int lane, float value)
{
    driveSource(K7SourceGroup::AutoLane, lane, value);
}

void K7Patch::setAutoLaneActive(int lane, bool active)
{
    const int slot = K7Source::slot(K7SourceGroup::AutoLane, lane);
    if (slot < 0)
        return;
    // A lane that stops leaves its destinations in the middle.
    if (!active)
        m_assignments.drive(slot, 0.5f);
    m_assignments.setActive(slot, active);
}

// ---------------------------------------------------------------------------
// Names

void K7Patch::setSourceName(K7SourceGroup group, int index, const char* text)
{
    const int slot = K7Source::slot(group, index);
    if (slot < 0 || slot >= K7Source::NamedCount)
        return;
    nameSource(slot, text);
    m_assignments.publish();
}

void K7Patch::nameSource(int slot, const char* text)
{
    const K7SourceGroup group = K7Source::groupOf(slot);
    const int index = K7Source::indexOf(slot);
    // A knob named with its own number ("1" to "6") is the knob unnamed.
    const char own[2] = {char('1' + index), '\0'};
    if (group == K7SourceGroup::Edit && text && std::strcmp(text, own) == 0)
        text = nullptr;
    m_assignments.setName(slot, text);
    const bool cleared = !text || !*text;
    if (cleared && group == K7SourceGroup::Keyswitch && index == m_state.currentKeyswitch
        && m_assignments.draft(slot).empty())
        setParameter(P::CurrentKeyswitch, 0.0f);
}

// ---------------------------------------------------------------------------
// Parts that leave

void K7Patch::forgetPart(const K7PartRecord* record)
{
    m_assignments.removeDestination(record);
    // The knobs show their destinations' values: hosts fetch the knobs'
    // presentation again.
    for (int knob = P::Edit1; knob <= P::Edit6; ++knob)
        notify(qvObserver::ParameterChanged, knob, qvDSP::getParameter(knob));
    const int current = m_state.currentKeyswitch;
    const int slot = K7Source::slot(K7SourceGroup::Keyswitch, current);
    if (slot >= 0 && m_assignments.draft(slot).empty() && !m_assignments.name(slot))
        setParameter(P::CurrentKeyswitch, 0.0f);
}

// ---------------------------------------------------------------------------
// Whole-patch documents

bool K7Patch::setState(const char* text, int length, K7PatchDocument::Scope scope)
{
    k7DebugPrint(K7DebugPatchLoading, "patch setState:");
    if (!text)
        return false;
    const bool whole = scope == K7PatchDocument::Scope::WholePatch;
    if (whole && partCount() > 0) {
        k7DebugPrint(K7DebugAlways, "K7Patch::setState should not be called if parts already exist!");
        return false;
    }
    const std::optional<K7PatchDescription> description = K7PatchDocument::read(text, length);
    if (!description)
        return false;
    if (whole) {
        if (description->nesting > MaxNesting) {
            k7DebugPrint(K7DebugAlways, "patch setState: parts nest deeper than %d", MaxNesting);
            return false;
        }
        buildParts(*description);
    }

    float kept[std::size(kKeptByParameterLoads)] = {};
    if (!whole) {
        for (std::size_t k = 0; k < std::size(kKeptByParameterLoads); ++k)
            kept[k] = getParameter(kKeptByParameterLoads[k]);
        for (int i = 0; i < P::Count; ++i) {
            const ParameterDescriptor* row = qvDSP::getParameterDescriptor(i);
            const bool keep = std::find(std::begin(kKeptByParameterLoads), std::end(kKeptByParameterLoads), i)
                              != std::end(kKeptByParameterLoads);
            if (row && row->type && !keep)
                setParameter(i, row->defaultValue);
        }
    }

    if (description->id)
        setName(description->id->c_str());
    // Assignments the document repeats are not added twice by a
    // parameters-only load (they would drive their destination twice: a
    // toggle would flip back).
    const K7Assignments::AddRule rule = whole ? K7Assignments::AddRule::Append : K7Assignments::AddRule::SkipIdentical;
    int lastIndex = -1;
    for (const K7PatchDescription::Setting& setting : description->settings)
        applySetting(setting, rule, lastIndex);

    if (!whole) {
        for (std::size_t k = 0; k < std::size(kKeptByParameterLoads); ++k)
            setParameter(kKeptByParameterLoads[k], kept[k]);
    }
    publishAssignments();
    return true;
}

void K7Patch::buildParts(const K7PatchDescription& description)
{
    const std::vector<K7PatchDescription::Part>& parts = description.parts;
    const int n = int(parts.size());
    std::vector<K7PartRecord*> records(parts.size(), nullptr);
    int created = 0;
    for (int i = 0; i < n; ++i) {
        records[std::size_t(i)] = m_documents.createPart(*parts[std::size_t(i)].element,
                                                         K7PartApply::Rename | K7PartApply::ApplyId,
                                                         K7PartAssignments::Replace);
        created += records[std::size_t(i)] ? 1 : 0;
    }

    // Every part keeps the parts of its own span that were created, so the
    // parts after a missing one stay where the document put them.
    auto list = std::make_unique<K7PartList>(created);
    for (int i = 0, at = 0; i < n; ++i) {
        K7PartRecord* record = records[std::size_t(i)];
        if (!record)
            continue;
        int nested = 0;
        for (int j = i + 1; j <= i + parts[std::size_t(i)].children; ++j)
            nested += records[std::size_t(j)] ? 1 : 0;
        list->entries[at].record = record;
        list->entries[at].children = nested;
        ++at;
    }
    publishLoadedParts(std::move(list));
}

void K7Patch::applySetting(const K7PatchDescription::Setting& setting, K7Assignments::AddRule rule, int& lastIndex)
{
    using Kind = K7PatchDescription::SettingKind;
    switch (setting.kind) {
    case Kind::Parameter:
        m_documents.readParameter(m_record, *setting.element, lastIndex);
        break;
    case Kind::Assignment:
        k7ReadAssignElement(m_assignments, *setting.element, m_record, K7AssignLevel::Patch, rule);
        break;
    case Kind::SlotName:
        nameSource(setting.value, setting.element->text());
        break;
    case Kind::FactoryKeyboard:
    case Kind::FactoryDrums: {
        const bool drums = setting.kind == Kind::FactoryDrums;
        const int note = instanceKeyswitchStart(drums, drums ? kKeyswitchStartDrums : kKeyswitchStart);
        setParameter(P::KeyswitchStartNote, P::table()[P::KeyswitchStartNote].type->fromStep(note));
        break;
    }
    case Kind::DebugLevel:
        k7SetDebugLevel(setting.value);
        k7DebugPrint(K7DebugAlways, "  Enabled K7 debug text output (level %d)", setting.value);
        break;
    }
}

const char* K7Patch::getState(int* length)
{
    m_writtenState = K7PatchDocument::write(name(), latest(), m_record, m_documents, m_assignments);
    if (length)
        *length = int(m_writtenState.size());
    return m_writtenState.c_str();
}

void K7Patch::publishLoadedParts(std::unique_ptr<K7PartList> list)
{
    publishAssignments();
    K7Pause::pass(K7PausePoint::AssignmentsPublished, this);
    publish(std::move(list), nullptr);
}
