#pragma once
// Tells the personality what the program did to the states its controls are
// bound to: a value (valueChangedFromApp, then the value as text), a name
// (valueNameChangedFromApp), and the current instrument's name on its
// Display.
//
// deliver runs first for every change the controller observes: groups in
// list order, their members in index order, then the controls; the first
// enabled binding whose value or name is the changed state gets it. Text
// states get nothing here (the value's feedback carries the text). A
// disabled control or group gets nothing at all. The controller's reactions
// run after it for every change, bound or not, so a bound state that is
// also the current instrument's name (a selected-channel control's name)
// updates the Display there, once.
//
// Value feedback sends the value first, then sets the member's relative
// working pair to it (detents 0, accumulator the value on the 1/127 grid, so
// an encoder goes on from what the program holds), then sends the text.
//
// The current instrument: the controller keeps a reference to the edited
// clip's "InstrumentId" (pointCurrentInstrumentAt) and, from it, to that
// instrument's "DisplayName" (rebindCurrentInstrumentName), both observed;
// a replaced reference goes through the bindings' release queue, so the
// next idle stops observing it unless it is in use again. The Display
// shows the name shortened to its instrumentNameMaxLength, and the audio
// flag of the gating follows the instrument.
//
// GUI thread; the signals go straight to the personality's script.

#include "controller/Tactilink/ParameterBinding.h"

#include "StateMap/Property.h"

#include <string>

class StateMap;

namespace qel::Tactilink {

class ControlBindings;
class FunctionGating;

namespace Scripted {
class Control;
class ControlGroup;
class Display;
} // namespace Scripted

class ValueFeedback
{
public:
    /// The two references are registered with `bindings` as kept.
    ValueFeedback(StateMap* map, ControlBindings& bindings, FunctionGating& gating);

    /// The personality's Display (may be null), once it is found.
    void setDisplay(Scripted::Display* display) { m_display = display; }

    /// The binding feedback for a change of `property`; true when a binding
    /// took it.
    bool deliver(Property* property);

    void notifyGroupValueFromApp(Scripted::ControlGroup* group, int index, Property* property);
    void notifyControlValueFromApp(Scripted::Control* control, Property* property);

    /// The current-instrument reference becomes the observed state at
    /// `path` (the edited clip's "InstrumentId").
    void pointCurrentInstrumentAt(const std::string& path);
    Property* currentInstrument() const { return m_currentInstrument.get(); }
    /// The reference to the current instrument's "DisplayName".
    Property* displayName() const { return m_displayName.get(); }
    /// The display-name reference follows the current instrument; then
    /// updateCurrentInstrumentName.
    void rebindCurrentInstrumentName();
    /// The Display's name and the audio-instrument flag, from the current
    /// instrument.
    void updateCurrentInstrumentName();

private:
    StateMap* m_map;
    ControlBindings& m_bindings;
    FunctionGating& m_gating;
    Scripted::Display* m_display = nullptr;
    qel::refptr<Property> m_currentInstrument;
    qel::refptr<Property> m_displayName;
};

} // namespace qel::Tactilink
