#pragma once
// Binds a personality's controls and control groups to what their
// controller functions name, and binds them again when that changes.
//
// Each Control asks for a function by its controlFunction, each
// ControlGroup by its groupFunction (SmartKnobs also by the view area). A
// group's member i is bound to entry i of the function's value, name and
// text lists (an entry missing or empty leaves that reference empty); a
// control to entry 0. Before a group is bound, the function's bank window
// follows the bank position all controllers share
// ("/Client/TactilinkFactory/CurrentTactilinkBankPosition"); when the
// window had to snap (position 5 in windows of 4 is 4), the snapped
// position is written back.
//
// A name entry that is a fixed word ("$STATIC_TEXT$" and the word) becomes
// a text state of the controller's own, "StaticControlName_<function>_<i>"
// after the function's name in the table, so the name is the same on every
// run; it is not listed among the node's children (nothing of it belongs in
// a session).
//
// Re-binding a group: reassigning is on meanwhile, soft takeover is reset
// for it, and, when it is enabled, each member left unbound is sent 0 (its
// display shows nothing bound). Re-binding a control: the same for one.
//
// When (the triggers; groups before controls, each in list order, a null
// function skipped):
//   current instrument changed: enabled InstrumentParameters, Arpeggiator,
//       ChordPlayer, PhrasePlayer and SmartKnobs groups; every control of a
//       selected-mixer-channel function; then the instrument's name
//   selected clip changed: the first SelectedClipPlayCuedToggle control
//   bank position changed: every mixer-channel group, enabled or not
//   effect parameters changed: enabled FX, Reverb, FXAndReverb, SmartKnobs
//   view area changed: enabled SmartKnobs groups
//   mixer channels changed: everything
// and the personality's own changes: a new function re-binds, enabling a
// group re-binds it and sends every member's value, enabling a control
// sends its value.
//
// GUI thread.

#include "controller/Tactilink/ParameterBinding.h"

#include "StateMap/Property.h"

#include <map>
#include <string>
#include <vector>

class TactilinkScriptedController;
class qelMidiControllerFunction;

namespace qel::Tactilink {

class ControlBindings;
class ValueFeedback;

namespace Scripted {
class Control;
class ControlGroup;
} // namespace Scripted

class ControlAssignment
{
public:
    /// Which members a refresh sends.
    enum class GroupRefresh { AllMembers, UnboundMembers };

    ControlAssignment(TactilinkScriptedController& controller, ControlBindings& bindings, ValueFeedback& feedback);
    ~ControlAssignment();

    /// Once, with the personality's controls and groups: each gets its
    /// empty bindings and the controller's callbacks.
    void collect();
    /// The callbacks removed (the controller goes).
    void detach();

    void reassignControl(Scripted::Control* control, qelMidiControllerFunction* function);
    void reassignControlGroup(Scripted::ControlGroup* group, qelMidiControllerFunction* function);
    void reassignAllControls();
    void reassignAllControlGroups();

    void bindControl(ParameterBinding& binding, qelMidiControllerFunction* function);
    void bindGroup(std::vector<ParameterBinding>& members, qelMidiControllerFunction* function);
    /// The path to bind as a name for `path` (entry `index` of `function`'s
    /// names): `path` itself, or a fixed word's own state.
    std::string staticTextProperty(const std::string& path, int index, qelMidiControllerFunction* function);

    /// When `group` is enabled and has bindings: valueChangedFromApp for
    /// each member (all, or those left unbound), in index order; an unbound
    /// member is sent 0.
    void refreshGroupValues(Scripted::ControlGroup* group, GroupRefresh which);

    // The triggers.
    void onCurrentInstrumentChanged();
    void onSelectedClipChanged();
    void onBankPositionChanged();
    void onEffectParametersChanged();
    void onViewAreaChanged();
    void onMixerChannelsChanged();

private:
    void rebindControlAfterFunctionChange(Scripted::Control* control);
    void refreshControlAfterEnable(Scripted::Control* control);
    void rebindGroupAfterFunctionChange(Scripted::ControlGroup* group);
    void rebindGroupAfterEnable(Scripted::ControlGroup* group);
    /// Re-binds the groups `select` picks, in list order.
    template <class Select>
    void reassignGroupsWhere(Select select);
    /// The name `function` has in the controller's table; empty for none.
    std::string functionName(const qelMidiControllerFunction* function) const;

    TactilinkScriptedController& m_controller;
    ControlBindings& m_bindings;
    ValueFeedback& m_feedback;
    qel::refptr<Property> m_bankPosition;
    /// The fixed-word states, by state name.
    std::map<std::string, qel::refptr<Property>> m_staticTexts;
};

} // namespace qel::Tactilink
