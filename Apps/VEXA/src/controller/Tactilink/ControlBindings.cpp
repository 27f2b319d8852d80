/*
 * Keeps the table of states that each control and group member is bound to, and watches them
 * through one shared observer. Binding passes the old references to release, looks up the new ones
 * and observes them; releaseUnused later empties the queue and stops observing only those states
 * that nothing here holds any more. The lookups by control or group serve the soft takeover resets
 * and the renewal of channel instrument names as well.
 */
#include "controller/Tactilink/ControlBindings.h"

#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/DeviceValueRules.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/Translator.h"

#include <algorithm>

namespace qel::Tactilink {

namespace {

// One state can serve as value, name or text, and any of these roles keeps it in use.
bool holds(const ParameterBinding& binding, const Property* property)
{
    return binding.value.get() == property || binding.name.get() == property || binding.text.get() == property;
}

} // namespace

ControlBindings::ControlBindings(StateMap* map, Property::Observer& observer) : m_map(map), m_observer(observer) {}

ControlBindings::~ControlBindings() = default;

void ControlBindings::addControl(Scripted::Control* control)
{
    // A control already known keeps its binding, so this can be called before every re-binding.
    if (control && !binding(control))
        m_controls.push_back({control, {}});
}

void ControlBindings::addGroup(Scripted::ControlGroup* group)
{
    // One empty binding for each member. The count is taken once, here, and a later change of the
    // group's size is not followed.
    if (group && !members(group))
        m_groups.push_back({group, std::vector<ParameterBinding>(size_t(group->size()))});
}

ParameterBinding* ControlBindings::binding(const Scripted::Control* control)
{
    for (ControlEntry& entry : m_controls)
        if (entry.control == control)
            return &entry.binding;
    return nullptr;
}

std::vector<ParameterBinding>* ControlBindings::members(const Scripted::ControlGroup* group)
{
    for (GroupEntry& entry : m_groups)
        if (entry.group == group)
            return &entry.members;
    return nullptr;
}

ParameterBinding* ControlBindings::member(const Scripted::ControlGroup* group, int index)
{
    std::vector<ParameterBinding>* bindings = members(group);
    // Gives null for an index outside the group: with 8 members, both -1 and 8.
    return bindings && index >= 0 && size_t(index) < bindings->size() ? &(*bindings)[size_t(index)] : nullptr;
}

bool ControlBindings::isAssigned(const Scripted::ControlGroup* group, int index) const
{
    const ParameterBinding* found = group ? member(group, index) : nullptr;
    return found && found->isAssigned();
}

bool ControlBindings::isAssigned(const Scripted::Control* control) const
{
    const ParameterBinding* found = control ? binding(control) : nullptr;
    return found && found->isAssigned();
}

qel::refptr<Property> ControlBindings::observe(const std::string& path)
{
    if (path.empty() || !m_map)
        return {};
    qel::refptr<Property> property = m_map->getProperty(path.c_str());
    // The first report comes before the caller holds the returned reference. Where the reaction
    // has to recognise the state by its slot, replaceObserved is the one to use.
    if (property)
        property->addObserver(&m_observer);
    return property;
}

void ControlBindings::bindParameter(ParameterBinding& binding, const std::string& valuePath,
                                    const std::string& namePath, const std::string& textPath)
{
    // The value path alone decides: if it is unchanged, name and text are kept too and nothing is
    // reported again. A binding without a value does not stop here, so its name and text are still
    // looked up.
    if (binding.value && binding.value->path() == valuePath)
        return;
    release(std::move(binding.value));
    release(std::move(binding.name));
    release(std::move(binding.text));
    // Resets everything else in the struct together with the three references.
    binding = ParameterBinding();
    // All three are in the binding before any is observed: observing
    // reports the current state at once, and that first report finds its
    // binding, and the value's text, by them.
    const std::string* const paths[] = {&valuePath, &namePath, &textPath};
    // Entry i here belongs to entry i of paths, so both arrays must keep the same order.
    qel::refptr<Property>* const references[] = {&binding.value, &binding.name, &binding.text};
    for (size_t i = 0; i < 3; ++i)
        if (!paths[i]->empty() && m_map)
            *references[i] = m_map->getProperty(paths[i]->c_str());
    for (qel::refptr<Property>* reference : references)
        if (Property* property = reference->get())
            property->addObserver(&m_observer);
}

void ControlBindings::replaceObserved(qel::refptr<Property>& slot, const std::string& path)
{
    release(std::move(slot));
    // Held before it is observed: observing reports its state at once, and
    // the controller's reactions know the state by this slot.
    if (path.empty() || !m_map)
        return;
    slot = m_map->getProperty(path.c_str());
    slot->addObserver(&m_observer);
}

// True for a state in any role of any member or control; null is never bound.
bool ControlBindings::isPropertyBound(const Property* property) const
{
    if (!property)
        return false;
    for (const GroupEntry& entry : m_groups)
        for (const ParameterBinding& binding : entry.members)
            if (holds(binding, property))
                return true;
    for (const ControlEntry& entry : m_controls)
        if (holds(entry.binding, property))
            return true;
    return false;
}

bool ControlBindings::isPropertyInUse(const Property* property) const
{
    if (isPropertyBound(property))
        return true;
    // The slots are kept by address, so each counts with the state it holds now, not the one it
    // held when it was added.
    for (const qel::refptr<Property>* slot : m_keptSlots)
        if (slot->get() == property)
            return true;
    for (const References* list : m_keptLists)
        for (const qel::refptr<Property>& held : *list)
            if (held.get() == property)
                return true;
    return false;
}

void ControlBindings::releaseUnused()
{
    qel::refptr<Property> property;
    while (m_queue.pop(property)) {
        // A popped state may be bound again by now, for instance when a bank moves by one and
        // member 0 takes over what member 1 showed. Removing the observer without this check would
        // silence the new binding.
        if (property && !isPropertyInUse(property.get()))
            property->removeObserver(&m_observer);
        // Lets go of the state before the next one is popped.
        property = nullptr;
    }
}

void ControlBindings::resetPropertySoftTakeOver(Property* property)
{
    if (boundKind(property) != BoundKind::NormalizedFloat)
        return;
    // Writes the translator's own value back, so the parameter does not move.
    if (auto* external = qobject_cast<ExternalControllerTranslator*>(property->translator()))
        external->setValue(external->value(), 0, 0);
}

void ControlBindings::resetSoftTakeOver()
{
    // Controls are checked here, whereas resetGroupSoftTakeOver makes the same check for groups
    // itself.
    for (ControlEntry& entry : m_controls)
        if (entry.control->type() == Scripted::Control::Absolute && entry.control->softTakeOver())
            resetPropertySoftTakeOver(entry.binding.value.get());
    for (GroupEntry& entry : m_groups)
        resetGroupSoftTakeOver(entry.group);
}

void ControlBindings::resetGroupSoftTakeOver(Scripted::ControlGroup* group)
{
    std::vector<ParameterBinding>* bindings = members(group);
    // A null group has no members, since addGroup refuses null, so it returns here before it is
    // dereferenced.
    if (!bindings || group->type() != Scripted::ControlGroup::Absolute || !group->softTakeOver())
        return;
    for (const ParameterBinding& binding : *bindings)
        resetPropertySoftTakeOver(binding.value.get());
}

void ControlBindings::onChannelInstrumentChanged(const std::string& path)
{
    const auto open = path.find('{');
    const auto close = path.find('}');
    if (open == std::string::npos || open == 0 || close == std::string::npos || close <= open)
        return;
    // The braces stay part of the id: "/Client/Mixer/{ab}/Instrument1" has them at 14 and 17,
    // which gives the 4 characters "{ab}".
    refreshChannelInstrumentNames(path.substr(open, close - open + 1));
}

void ControlBindings::refreshChannelInstrumentNames(const std::string& id)
{
    if (!m_map || id.empty())
        return;
    for (GroupEntry& entry : m_groups) {
        for (ParameterBinding& binding : entry.members) {
            // Matches the id anywhere in the value path. Its closing brace keeps "{1}" from
            // matching "{12}".
            if (!binding.value || binding.value->path().find(id) == std::string::npos)
                continue;
            // Passed without a move, so the old name stays in the binding if the channel turns out
            // to be missing below, and isPropertyInUse still finds it there.
            release(binding.name);
            const qel::refptr<Property> channel = m_map->property("/Client/Mixer/" + id + "/Instrument1");
            if (!channel || !channel->translator())
                continue;
            const std::string instrument = controllers::text(channel.get()).toStdString();
            // Bound before it is observed, so that its first report reaches
            // the member as its new name.
            binding.name = m_map->property("/Client/Instruments/" + instrument + "/DisplayName");
            binding.name->addObserver(&m_observer);
        }
    }
}

} // namespace qel::Tactilink
