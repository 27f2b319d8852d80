/*
 * Carries changes of the program's state back to the personality's controls and groups. A changed
 * property is looked up in the bindings, and the first enabled group member or control bound to it
 * emits its value and text, or its name. The same step re-bases the accumulator and detents, so
 * the next relative turn starts from the program's value. Separately, two observed properties
 * track the current instrument: its id selects the display name, which goes to the Display, and
 * the id also updates the gating.
 */
#include "controller/Tactilink/ValueFeedback.h"

#include "controller/Tactilink/BindingTexts.h"
#include "controller/Tactilink/ControlBindings.h"
#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/DeviceValueRules.h"
#include "controller/Tactilink/FunctionGating.h"
#include "controller/Tactilink/PersonalityParts.h"

namespace qel::Tactilink {

ValueFeedback::ValueFeedback(StateMap* map, ControlBindings& bindings, FunctionGating& gating)
    : m_map(map), m_bindings(bindings), m_gating(gating)
{
    m_bindings.keepObserved(&m_currentInstrument);
    m_bindings.keepObserved(&m_displayName);
}

// Groups are searched before controls and the first match ends the search, so a property bound
// twice reaches one place. Disabled ones are skipped, leaving the property to a later enabled one.
// True means a binding was found, even if a name without a translator emitted nothing.
bool ValueFeedback::deliver(Property* property)
{
    if (!property)
        return false;
    // By index: a handler of the personality may re-bind meanwhile, which
    // changes bindings in place but never the lists.
    auto& groups = m_bindings.groups();
    for (size_t g = 0; g < groups.size(); ++g) {
        Scripted::ControlGroup* group = groups[g].group;
        if (!group->isEnabled())
            continue;
        for (size_t i = 0; i < groups[g].members.size(); ++i) {
            const ParameterBinding& member = groups[g].members[i];
            if (member.value.get() == property) {
                notifyGroupValueFromApp(group, int(i), property);
                return true;
            }
            if (member.name.get() == property) {
                if (property->translator())
                    emit group->valueNameChangedFromApp(int(i), propertyText(property));
                return true;
            }
        }
    }
    auto& controls = m_bindings.controls();
    for (size_t c = 0; c < controls.size(); ++c) {
        Scripted::Control* control = controls[c].control;
        if (!control->isEnabled())
            continue;
        const ParameterBinding& binding = controls[c].binding;
        if (binding.value.get() == property) {
            notifyControlValueFromApp(control, property);
            return true;
        }
        if (binding.name.get() == property) {
            if (property->translator())
                emit control->valueNameChangedFromApp(propertyText(property));
            return true;
        }
    }
    return false;
}

// The value is read once, before the first emit, because a handler may re-bind or write. The text
// is looked up afterwards, so it follows the binding as the handler left it.
void ValueFeedback::notifyGroupValueFromApp(Scripted::ControlGroup* group, int index, Property* property)
{
    if (!group || !group->isEnabled())
        return;
    const int value = valueAsMidi(property);
    emit group->valueChangedFromApp(index, value);
    // A negative index must be ruled out before the cast, which would turn it into a huge size.
    if (index >= 0 && size_t(index) < group->detents.size())
        group->detents[size_t(index)] = 0;
    if (index >= 0 && size_t(index) < group->accumulators.size())
        group->accumulators[size_t(index)] = float(value) * kMidiStep;
    emit group->valueTextualRepresentationChangedFromApp(index, bindingText(m_bindings.member(group, index), 0));
}

void ValueFeedback::notifyControlValueFromApp(Scripted::Control* control, Property* property)
{
    if (!control || !control->isEnabled())
        return;
    const int value = valueAsMidi(property);
    emit control->valueChangedFromApp(value);
    control->detents = 0;
    control->accumulator = float(value) * kMidiStep;
    emit control->valueTextualRepresentationChangedFromApp(bindingText(m_bindings.binding(control), 0));
}

void ValueFeedback::pointCurrentInstrumentAt(const std::string& path)
{
    m_bindings.replaceObserved(m_currentInstrument, path);
}

// For id "abc" the name is read from "/Client/Instruments/abc/DisplayName". Without a translator
// the previous name stays bound.
void ValueFeedback::rebindCurrentInstrumentName()
{
    if (!m_currentInstrument || !m_currentInstrument->translator())
        return;
    const std::string id = propertyText(m_currentInstrument.get()).toStdString();
    m_bindings.replaceObserved(m_displayName, "/Client/Instruments/" + id + "/DisplayName");
    updateCurrentInstrumentName();
}

// The two halves are independent: the gating follows the instrument even with no Display.
void ValueFeedback::updateCurrentInstrumentName()
{
    if (m_display && m_displayName && m_displayName->translator())
        m_display->setCurrentInstrumentName(
            currentInstrumentName(m_map, m_currentInstrument.get(), m_display->instrumentNameMaxLength()));
    if (m_currentInstrument && m_currentInstrument->translator())
        m_gating.updateAudioInstrumentFlag(propertyText(m_currentInstrument.get()));
}

} // namespace qel::Tactilink
