// The scripted controller's operations for personalities (see the
// controller's header for each one), and what they keep.
#include "controller/Tactilink/ControllerOperations.h"

#include "controller/Tactilink/BindingTexts.h"
#include "controller/Tactilink/ControlAssignment.h"
#include "controller/Tactilink/ControlBindings.h"
#include "controller/Tactilink/StatePaths.h"
#include "controller/Tactilink/TactilinkScriptedController.h"
#include "controller/Tactilink/ValueFeedback.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/Translator.h"

#include <QtDebug>

#include <algorithm>
#include <thread>

namespace Scripted = qel::Tactilink::Scripted;
using qel::Tactilink::StateRef;

namespace qel::Tactilink {

void sleepOnThisThread(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

} // namespace qel::Tactilink

namespace {

using Rules = qel::Tactilink::DeviceValueRules;

/// A copy of the member's binding (it holds its own references while a
/// value is applied, whatever the application does to the group meanwhile);
/// empty for a bad index.
ParameterBinding memberBinding(qel::Tactilink::ControlBindings& bindings, Scripted::ControlGroup* group, int index)
{
    const ParameterBinding* member = group ? bindings.member(group, index) : nullptr;
    return member ? *member : ParameterBinding();
}

// An unknown control gives an empty binding, which the caller's isAssigned() test then turns away.
ParameterBinding controlBinding(qel::Tactilink::ControlBindings& bindings, Scripted::Control* control)
{
    const ParameterBinding* binding = control ? bindings.binding(control) : nullptr;
    return binding ? *binding : ParameterBinding();
}

// Serves both Control and ControlGroup, which need only offer snap() and softTakeOver().
template <class Part>
Rules::AbsoluteOptions absoluteOptions(const Part& part)
{
    Rules::AbsoluteOptions options;
    if (part.snap())
        options |= Rules::Snap;
    if (part.softTakeOver())
        options |= Rules::SoftTakeOver;
    return options;
}

/// Writes the switch's other position; nothing without a value.
void toggle(Property* property)
{
    // Without a translator there is no current position to invert, so the press is dropped.
    if (property && property->translator())
        controllers::setOn(property, !controllers::isOn(property));
}

void setSwitch(Property* property, bool on)
{
    if (property && property->translator())
        controllers::setOn(property, on);
}

/// The channels the mixer functions page through: every entry of the
/// channel list but the preview channel, which no bank shows.
int bankableChannelCount(const Property* channels)
{
    const auto* list = channels ? qobject_cast<StringListTranslator*>(channels->translator()) : nullptr;
    // A state that is no string list counts as no channels, which keeps bankNext from moving to
    // any position of 0 or above.
    if (!list)
        return 0;
    const QStringList names = controllers::entries(channels);
    // A list of the preview channel and 16 others counts 16, wherever in the list the preview
    // channel stands.
    return int(std::count_if(names.begin(), names.end(),
                             [](const QString& name) { return name != QLatin1String(qel::Tactilink::StatePath::Preview); }));
}

} // namespace

// Takes a value from the device for one member of a group. A disabled group, one whose function is
// unavailable and an unassigned member are turned away before anything is written; the group's
// type then picks how the number is applied.
void TactilinkScriptedController::controlGroupValueChanged(Scripted::ControlGroup* group, int index, int value)
{
    if (!group || !group->isEnabled() || !isGroupFunctionAvailable(group))
        return;
    const ParameterBinding binding = memberBinding(bindings(), group, index);
    if (!binding.isAssigned())
        return;
    // A plain pointer is enough here, because the local copy of the binding holds its reference
    // until the function returns.
    Property* target = binding.value.get();
    switch (group->type()) {
    case Scripted::ControlGroup::Absolute:
        applyAbsoluteValue(target, index, value, absoluteOptions(*group));
        break;
    case Scripted::ControlGroup::Relative:
        // These two lists belong to the group and are sized apart from its bindings, so a valid
        // binding does not prove that they have an entry at this index.
        if (size_t(index) < group->accumulators.size() && size_t(index) < group->detents.size())
            applyRelativeValue(target, value, group->accumulators[size_t(index)], group->detents[size_t(index)]);
        break;
    case Scripted::ControlGroup::Buttons:
        applyButtonValue(target, index, value, group->buttonActs());
        break;
    }
}

// The same path for a single control, which has no function availability to test. Where an index
// is wanted it passes 0, and the accumulator and detents come from the control itself rather than
// from a list.
void TactilinkScriptedController::controlValueChanged(Scripted::Control* control, int value)
{
    if (!control || !control->isEnabled())
        return;
    const ParameterBinding binding = controlBinding(bindings(), control);
    if (!binding.isAssigned())
        return;
    Property* target = binding.value.get();
    switch (control->type()) {
    case Scripted::Control::Absolute:
        applyAbsoluteValue(target, 0, value, absoluteOptions(*control));
        break;
    case Scripted::Control::Relative:
        applyRelativeValue(target, value, control->accumulator, control->detents);
        break;
    case Scripted::Control::Button:
        applyButtonValue(target, 0, value, control->buttonActs());
        break;
    }
}

// Record and Play flip their state on each press and ignore the release. Stop follows the button
// instead: on while it is held, off when it is let go, so a press needs its matching release.
void TactilinkScriptedController::transportButtonPressed(int button)
{
    switch (button) {
    case Scripted::Transport::Record:
        toggle(m_states.get(StateRef::RecordTrigger));
        break;
    case Scripted::Transport::Play:
        toggle(m_states.get(StateRef::PlayCued));
        break;
    case Scripted::Transport::Stop:
        setSwitch(m_states.get(StateRef::StopAll), true);
        break;
    default:
        break;
    }
}

void TactilinkScriptedController::transportButtonReleased(int button)
{
    // Only Stop has something to undo; reacting to Record or Play here would flip them twice per
    // press.
    if (button == Scripted::Transport::Stop)
        setSwitch(m_states.get(StateRef::StopAll), false);
}

void TactilinkScriptedController::bankPrev()
{
    Property* position = m_states.get(StateRef::BankPosition);
    const int at = controllers::integer(position);
    // The lower bound covers a position smaller than one bank: at 4 with a bank size of 8 the
    // result is 0, not -4. At 0 nothing is written at all.
    if (at > 0)
        controllers::setInteger(position, std::max(0, at - controllers::integer(m_states.get(StateRef::BankSize))));
}

void TactilinkScriptedController::bankNext()
{
    Property* position = m_states.get(StateRef::BankPosition);
    if (!position || !stateMap())
        return;
    // Added in 64 bits so that a large position plus the bank size cannot overflow int before it
    // is compared with the channel count.
    const int64_t next = int64_t(controllers::integer(position)) + controllers::integer(m_states.get(StateRef::BankSize));
    const qel::refptr<Property> channels = stateMap()->getProperty(qel::Tactilink::StatePath::MixerChannels);
    // The new bank must start on an existing channel, though it may be only partly filled. With 20
    // channels and a bank size of 8 the position goes from 0 to 8 to 16; 24 is refused and the
    // position stays at 16.
    if (next < bankableChannelCount(channels.get()))
        controllers::setInteger(position, int(next));
}

QString TactilinkScriptedController::getCurrentInstrumentName(int desiredLength)
{
    return qel::Tactilink::currentInstrumentName(stateMap(), feedback().currentInstrument(), desiredLength);
}

QString TactilinkScriptedController::getCurrentInstrumentName()
{
    // A desired length of 0 is what each overload without a length passes on, here and in the name
    // and text queries below.
    return getCurrentInstrumentName(0);
}

QString TactilinkScriptedController::getControlParameterName(Scripted::Control* control, int desiredLength)
{
    // A control that was not collected passes this test, and bindingName is then handed the null
    // that binding() returns for it.
    return control ? qel::Tactilink::bindingName(bindings().binding(control), desiredLength) : QString();
}

QString TactilinkScriptedController::getControlParameterName(Scripted::Control* control)
{
    return getControlParameterName(control, 0);
}

QString TactilinkScriptedController::getControlParameterTextualRepresentation(Scripted::Control* control,
                                                                              int desiredLength)
{
    return control ? qel::Tactilink::bindingText(bindings().binding(control), desiredLength) : QString();
}

QString TactilinkScriptedController::getControlParameterTextualRepresentation(Scripted::Control* control)
{
    return getControlParameterTextualRepresentation(control, 0);
}

QString TactilinkScriptedController::getControlGroupParameterName(Scripted::ControlGroup* group, int index,
                                                                  int desiredLength)
{
    // Only the group is tested here; an index outside its members reaches bindingName as a null
    // binding.
    return group ? qel::Tactilink::bindingName(bindings().member(group, index), desiredLength) : QString();
}

QString TactilinkScriptedController::getControlGroupParameterName(Scripted::ControlGroup* group, int index)
{
    return getControlGroupParameterName(group, index, 0);
}

QString TactilinkScriptedController::getControlGroupParameterTextualRepresentation(Scripted::ControlGroup* group,
                                                                                   int index, int desiredLength)
{
    return group ? qel::Tactilink::bindingText(bindings().member(group, index), desiredLength) : QString();
}

QString TactilinkScriptedController::getControlGroupParameterTextualRepresentation(Scripted::ControlGroup* group,
                                                                                   int index)
{
    return getControlGroupParameterTextualRepresentation(group, index, 0);
}

bool TactilinkScriptedController::isControlAssigned(Scripted::ControlGroup* group, int index)
{
    // A bad index needs no test of its own, as isAssigned answers false for it.
    return group && bindings().isAssigned(group, index);
}

bool TactilinkScriptedController::isControlAssigned(Scripted::Control* control)
{
    return control && bindings().isAssigned(control);
}

bool TactilinkScriptedController::isSessionReady()
{
    return m_states.sessionReady;
}

void TactilinkScriptedController::wait(int ms)
{
    // Caps the request, because the sleep blocks the thread that runs the personality's script.
    if (ms > kLongestWait) {
        qWarning().noquote() << QStringLiteral("A personality asked to wait %1 ms; waiting %2 ms, as the whole program "
                                               "stands still meanwhile")
                                    .arg(ms)
                                    .arg(kLongestWait);
        // Lowered only after the warning has been built, so that the message still quotes the
        // duration asked for.
        ms = kLongestWait;
    }
    // A negative duration becomes 0. The sleep goes through the stored callable, so whatever is
    // set there decides how the wait is done.
    m_sleep(std::chrono::milliseconds(std::max(ms, 0)));
}

void TactilinkScriptedController::setTimeOut(int sec)
{
    // There is a single deadline, so a second call replaces the first. Set to 5 while the clock
    // reads 100, it becomes 105 and is first reported as expired at 106.
    m_timeOut.set(sec);
}

bool TactilinkScriptedController::timeOutExpired()
{
    // Asking uses the answer up: after one true it stays false until a new time-out is set, so a
    // script has to act on the first true it gets.
    return m_timeOut.expired();
}

void TactilinkScriptedController::updateContorlGroup(Scripted::ControlGroup* group)
{
    // Refreshes every member on request, for an enabled group only. Unlike
    // controlGroupValueChanged, it does not ask here whether the group's function is available.
    if (group && group->isEnabled())
        assignment().refreshGroupValues(group, qel::Tactilink::ControlAssignment::GroupRefresh::AllMembers);
}
