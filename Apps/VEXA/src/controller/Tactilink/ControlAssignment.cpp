/*
 * Connects controls and groups to the states their controller functions name. collect() registers
 * them in ControlBindings and installs callbacks; after that a trigger or callback asks the
 * controller for the current function, and reassignControl or reassignControlGroup binds its
 * paths, resets soft takeover and clears what ended up unbound. The bindings themselves live in
 * ControlBindings, while this class keeps the shared bank position and the states made for fixed
 * words. detach() must run while the registered controls and groups still exist, because it writes
 * to them.
 */
#include "controller/Tactilink/ControlAssignment.h"

#include "controller/Tactilink/ControlBindings.h"
#include "controller/Tactilink/ControllerFunction.h"
#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/DeviceValueRules.h"
#include "controller/Tactilink/TactilinkScriptedController.h"
#include "controller/Tactilink/ValueFeedback.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/Translator.h"

#include <cstring>

namespace qel::Tactilink {

namespace {

constexpr char kBankPosition[] = "/Client/TactilinkFactory/CurrentTactilinkBankPosition";
constexpr char kStaticTextPrefix[] = "StaticControlName";

using Group = Scripted::ControlGroup;
using Control = Scripted::Control;

// Lists may be shorter than the group: with 5 paths and 8 members, members 5 to 7 get the empty
// string and end up unbound. The static string keeps the returned reference valid in that case.
const std::string& entryAt(const qelMidiControllerFunction::Paths& paths, size_t index)
{
    static const std::string none;
    return index < paths.size() ? paths[index] : none;
}

bool followsTheInstrument(Group::GroupFunction function)
{
    switch (function) {
    case Group::InstrumentParameters:
    case Group::Arpeggiator:
    case Group::ChordPlayer:
    case Group::PhrasePlayer:
    case Group::SmartKnobs:
        return true;
    default:
        return false;
    }
}

// A range test on the enum: the mixer-channel functions must stay contiguous, with
// MixerChannelUIOpen first and MixerChannelSolo last, or groups will miss their re-binding.
bool isMixerChannelGroup(Group::GroupFunction function)
{
    return function >= Group::MixerChannelUIOpen && function <= Group::MixerChannelSolo;
}

// SmartKnobs is here as well as in followsTheInstrument, so those groups are re-bound by both
// triggers.
bool isEffectGroup(Group::GroupFunction function)
{
    return function == Group::FX || function == Group::Reverb || function == Group::FXAndReverb ||
           function == Group::SmartKnobs;
}

// Depends on the enum order in the same way as isMixerChannelGroup.
bool isSelectedChannelControl(Control::ControlFunction function)
{
    return function >= Control::SelectedMixerChannelVolume && function <= Control::SelectedMixerChannelSolo;
}

/// Reassigning is on for the lifetime of one of these.
template <class Part>
class Reassigning
{
public:
    explicit Reassigning(Part* part) : m_part(part) { m_part->setReassigning(true); }
    // Switches the flag off on every way out of the scope. It sets false rather than the earlier
    // value, so two of these must not be nested on the same part.
    ~Reassigning() { m_part->setReassigning(false); }
    Reassigning(const Reassigning&) = delete;
    Reassigning& operator=(const Reassigning&) = delete;

private:
    Part* m_part;
};

} // namespace

ControlAssignment::ControlAssignment(TactilinkScriptedController& controller, ControlBindings& bindings,
                                     ValueFeedback& feedback)
    : m_controller(controller), m_bindings(bindings), m_feedback(feedback)
{
    if (StateMap* map = controller.stateMap())
        m_bankPosition = map->getProperty(kBankPosition);
}

ControlAssignment::~ControlAssignment() = default;

void ControlAssignment::collect()
{
    for (Control* control : m_controller.controls()) {
        // The callbacks capture this object, so they must be gone before it is; detach() clears
        // them.
        control->functionChangedCallback = [this](Control* c) { rebindControlAfterFunctionChange(c); };
        control->enabledChangedCallback = [this](Control* c) { refreshControlAfterEnable(c); };
        m_bindings.addControl(control);
    }
    for (Group* group : m_controller.controlGroups()) {
        group->functionChangedCallback = [this](Group* g) { rebindGroupAfterFunctionChange(g); };
        group->enabledChangedCallback = [this](Group* g) { rebindGroupAfterEnable(g); };
        m_bindings.addGroup(group);
    }
}

void ControlAssignment::detach()
{
    // Goes through the registered entries rather than the controller's lists, and leaves the
    // bindings and their observers as they are.
    for (ControlBindings::ControlEntry& entry : m_bindings.controls()) {
        entry.control->functionChangedCallback = nullptr;
        entry.control->enabledChangedCallback = nullptr;
    }
    for (ControlBindings::GroupEntry& entry : m_bindings.groups()) {
        entry.group->functionChangedCallback = nullptr;
        entry.group->enabledChangedCallback = nullptr;
    }
}

void ControlAssignment::reassignControlGroup(Group* group, qelMidiControllerFunction* function)
{
    std::vector<ParameterBinding>* members = m_bindings.members(group);
    if (!group || !function || !members)
        return;
    // Stays on until the method returns, so it also covers the reports that come from observing
    // new states and the signals sent below.
    Reassigning<Group> reassigning(group);
    bindGroup(*members, function);
    // Has to follow bindGroup, since it works on the value states the members hold now.
    m_bindings.resetGroupSoftTakeOver(group);
    // Bound members are left out because a newly observed state reports its value by itself.
    refreshGroupValues(group, GroupRefresh::UnboundMembers);
    if (!group->isEnabled())
        return;
    // A member left without a state (past the last channel of a short bank)
    // must not go on showing the name of the one it had.
    for (size_t i = 0; i < members->size(); ++i)
        if (!(*members)[i].isAssigned())
            emit group->valueNameChangedFromApp(int(i), QString());
}

void ControlAssignment::reassignControl(Control* control, qelMidiControllerFunction* function)
{
    if (!control || !function)
        return;
    // Gives a control that was not collected its entry, so binding() below cannot return null; for
    // a known control it changes nothing.
    m_bindings.addControl(control);
    ParameterBinding* binding = m_bindings.binding(control);
    Reassigning<Control> reassigning(control);
    bindControl(*binding, function);
    if (control->type() == Control::Absolute && control->softTakeOver())
        ControlBindings::resetPropertySoftTakeOver(binding->value.get());
    if (control->isEnabled() && !binding->isAssigned()) {
        emit control->valueChangedFromApp(0);
        emit control->valueNameChangedFromApp(QString());
    }
}

void ControlAssignment::reassignAllControlGroups()
{
    reassignGroupsWhere([](Group*) { return true; });
}

void ControlAssignment::reassignAllControls()
{
    auto& controls = m_bindings.controls();
    // Walks by index because reassignControl calls addControl, which can append to this same list.
    for (size_t i = 0; i < controls.size(); ++i)
        reassignControl(controls[i].control, m_controller.functionForControl(controls[i].control));
}

void ControlAssignment::bindGroup(std::vector<ParameterBinding>& members, qelMidiControllerFunction* function)
{
    if (!function)
        return;
    const int shared = controllers::integer(m_bankPosition.get());
    // Moves the window before the path lists are read, so they are taken at the new position. With
    // a shared position of 5 and windows of 4, the function lands on 4 and 4 is written back; the
    // next group whose function is already at 4 then skips this step.
    if (function->bankPosition() != shared && function->followSharedPosition(shared))
        controllers::setInteger(m_bankPosition.get(), function->bankPosition());
    const qelMidiControllerFunction::Paths values = function->propertyPaths();
    const qelMidiControllerFunction::Paths names = function->namePaths();
    const qelMidiControllerFunction::Paths texts = function->textPaths();
    for (size_t i = 0; i < members.size(); ++i) {
        const std::string name = staticTextProperty(entryAt(names, i), int(i), function);
        m_bindings.bindParameter(members[i], entryAt(values, i), name, entryAt(texts, i));
    }
}

// Unlike bindGroup, this leaves the bank position alone and uses only the first entry of each
// list.
void ControlAssignment::bindControl(ParameterBinding& binding, qelMidiControllerFunction* function)
{
    if (!function)
        return;
    const qelMidiControllerFunction::Paths values = function->propertyPaths();
    const qelMidiControllerFunction::Paths names = function->namePaths();
    const qelMidiControllerFunction::Paths texts = function->textPaths();
    m_bindings.bindParameter(binding, entryAt(values, 0), staticTextProperty(entryAt(names, 0), 0, function),
                             entryAt(texts, 0));
}

std::string ControlAssignment::staticTextProperty(const std::string& path, int index,
                                                  qelMidiControllerFunction* function)
{
    const size_t markerLength = std::strlen(qelMidiControllerFunction::StaticTextMarker);
    // A path shorter than the marker compares unequal too and is returned as it is.
    // "$STATIC_TEXT$Volume" goes on with the text "Volume".
    if (path.compare(0, markerLength, qelMidiControllerFunction::StaticTextMarker) != 0)
        return path;
    const std::string text = path.substr(markerLength);
    // Built from function and index, not from the word, so a changed word reuses the same state.
    const std::string name =
        std::string(kStaticTextPrefix) + '_' + functionName(function) + '_' + std::to_string(index);
    // The first use of a name inserts an empty reference, which is filled below; later calls find
    // the state already there.
    qel::refptr<Property>& state = m_staticTexts[name];
    if (!state) {
        // Neither listed nor observed: the word is the function's, made
        // anew on every run, and the name feedback hears it as a binding.
        state = m_controller.addState(name, StringTranslator::createInitialState(std::string(), false), 0);
    }
    // The reference stays empty when no state was made, so the next call tries again; the empty
    // path leaves the name unbound.
    if (!state)
        return std::string();
    // Writes only a changed word, so re-binding with the same one does not touch the state.
    if (controllers::text(state.get()).toStdString() != text)
        controllers::setText(state.get(), QString::fromStdString(text));
    // Returning a path lets bindParameter treat a fixed word like any other name state.
    return state->path().str();
}

std::string ControlAssignment::functionName(const qelMidiControllerFunction* function) const
{
    // The table is keyed by name, so finding a name means comparing each entry's pointer.
    for (const auto& [name, entry] : m_controller.functionTable())
        if (entry.get() == function)
            return name;
    return std::string();
}

void ControlAssignment::refreshGroupValues(Group* group, GroupRefresh which)
{
    std::vector<ParameterBinding>* members = m_bindings.members(group);
    if (!group || !group->isEnabled() || !members)
        return;
    for (size_t i = 0; i < members->size(); ++i) {
        const ParameterBinding& member = (*members)[i];
        const bool bound = member.isAssigned();
        // With member 0 bound and member 1 not, UnboundMembers sends only a 0 for index 1.
        if (which == GroupRefresh::UnboundMembers && bound)
            continue;
        emit group->valueChangedFromApp(int(i), bound ? valueAsMidi(member.value.get()) : 0);
    }
}

template <class Select>
void ControlAssignment::reassignGroupsWhere(Select select)
{
    auto& groups = m_bindings.groups();
    for (size_t i = 0; i < groups.size(); ++i) {
        Group* group = groups[i].group;
        // A group without a function may be passed on, as reassignControlGroup returns at once for
        // null.
        if (select(group))
            reassignControlGroup(group, m_controller.functionForGroup(group));
    }
}

void ControlAssignment::onCurrentInstrumentChanged()
{
    // Disabled groups can be skipped, because rebindGroupAfterEnable binds them afresh once they
    // are enabled.
    reassignGroupsWhere([](Group* g) { return g->isEnabled() && followsTheInstrument(g->groupFunction()); });
    auto& controls = m_bindings.controls();
    for (size_t i = 0; i < controls.size(); ++i) {
        Control* control = controls[i].control;
        // Controls are not filtered by isEnabled: enabling one sends its value without binding it
        // again, so its binding has to be kept current meanwhile.
        if (isSelectedChannelControl(control->controlFunction()))
            reassignControl(control, m_controller.functionForControl(control));
    }
    m_feedback.rebindCurrentInstrumentName();
}

void ControlAssignment::onSelectedClipChanged()
{
    for (ControlBindings::ControlEntry& entry : m_bindings.controls())
        if (entry.control->controlFunction() == Control::SelectedClipPlayCuedToggle) {
            reassignControl(entry.control, m_controller.functionForControl(entry.control));
            // Only the first matching control is re-bound.
            return;
        }
}

void ControlAssignment::onBankPositionChanged()
{
    reassignGroupsWhere([](Group* g) { return isMixerChannelGroup(g->groupFunction()); });
}

void ControlAssignment::onEffectParametersChanged()
{
    reassignGroupsWhere([](Group* g) { return g->isEnabled() && isEffectGroup(g->groupFunction()); });
}

void ControlAssignment::onViewAreaChanged()
{
    reassignGroupsWhere([](Group* g) { return g->isEnabled() && g->groupFunction() == Group::SmartKnobs; });
}

void ControlAssignment::onMixerChannelsChanged()
{
    reassignAllControlGroups();
    reassignAllControls();
}

void ControlAssignment::rebindControlAfterFunctionChange(Control* control)
{
    qelMidiControllerFunction* function = m_controller.functionForControl(control);
    // When the new choice has no function, the earlier binding stays in place.
    if (m_bindings.binding(control) && function)
        reassignControl(control, function);
}

void ControlAssignment::refreshControlAfterEnable(Control* control)
{
    const ParameterBinding* binding = m_bindings.binding(control);
    if (!control->isEnabled() || !binding)
        return;
    // No re-binding is needed here, since the triggers re-bind disabled controls too.
    emit control->valueChangedFromApp(binding->isAssigned() ? valueAsMidi(binding->value.get()) : 0);
}

void ControlAssignment::rebindGroupAfterFunctionChange(Group* group)
{
    qelMidiControllerFunction* function = m_controller.functionForGroup(group);
    if (m_bindings.members(group) && function)
        reassignControlGroup(group, function);
}

void ControlAssignment::rebindGroupAfterEnable(Group* group)
{
    if (!group->isEnabled())
        return;
    reassignControlGroup(group, m_controller.functionForGroup(group));
    // reassignControlGroup sends only the unbound members, and a member whose value path did not
    // change is not observed anew and reports nothing, so every value is sent here.
    refreshGroupValues(group, GroupRefresh::AllMembers);
}

} // namespace qel::Tactilink
