#pragma once
// The bindings of a personality's controls, and their upkeep: each Control
// and each member of a ControlGroup is bound to up to three states
// (ParameterBinding: value, name, text), which the controller observes so
// that the personality hears of their changes.
//
// Re-binding (bindParameter) points a binding at new states: the old
// references go on a release queue, the new ones are taken and observed at
// once (which reports their current state to the controller). A binding
// whose value path stays the same is left as it is, name and text included.
// The controller's idle drains the queue (releaseUnused) and stops observing
// each property nothing uses any more: no binding, and none of the
// references the controller holds for itself and registered with
// keepObserved (a state it reacts to may also be bound to a control; a
// replaced reference may have come back meanwhile). A re-bound property
// therefore stays observed until the next idle, and one still used stays
// observed.
//
// Soft takeover: writing a normalised value back with change source 0 ends
// the property's pick-up, so the next absolute move of a soft-takeover knob
// has to pick it up again.
//
// A member of a group whose channel gets another instrument is renamed:
// its name becomes the new instrument's "DisplayName"
// (refreshChannelInstrumentNames).
//
// Lists: the controls and groups in the order the controller collected
// them; a group's member count is its cc list's at that moment and does not
// change.
//
// Threads: the GUI thread. The queue itself is a hand-over between one
// producing and one consuming thread (ReleaseQueue); the bindings are not,
// so re-binding and idle must not run at the same time on two threads.

#include "controller/Tactilink/ParameterBinding.h"
#include "controller/Tactilink/ReleaseQueue.h"

#include "StateMap/Property.h"

#include <string>
#include <vector>

class StateMap;

namespace qel::Tactilink {

namespace Scripted {
class Control;
class ControlGroup;
} // namespace Scripted

class ControlBindings
{
public:
    struct ControlEntry
    {
        Scripted::Control* control;
        ParameterBinding binding;
    };
    struct GroupEntry
    {
        Scripted::ControlGroup* group;
        std::vector<ParameterBinding> members;
    };
    using References = std::vector<qel::refptr<Property>>;

    /// `observer` (the controller) observes the bound states; `map` may be
    /// null (nothing is ever bound then).
    ControlBindings(StateMap* map, Property::Observer& observer);
    ~ControlBindings();
    ControlBindings(const ControlBindings&) = delete;
    ControlBindings& operator=(const ControlBindings&) = delete;

    /// Collection: `control` gets an empty binding (once).
    void addControl(Scripted::Control* control);
    /// Collection: `group` gets one empty binding per entry of its cc list
    /// now (once).
    void addGroup(Scripted::ControlGroup* group);

    std::vector<ControlEntry>& controls() { return m_controls; }
    const std::vector<ControlEntry>& controls() const { return m_controls; }
    std::vector<GroupEntry>& groups() { return m_groups; }
    const std::vector<GroupEntry>& groups() const { return m_groups; }
    /// Null for a control or group not collected (or null).
    ParameterBinding* binding(const Scripted::Control* control);
    std::vector<ParameterBinding>* members(const Scripted::ControlGroup* group);
    /// Null also for an index outside the members.
    ParameterBinding* member(const Scripted::ControlGroup* group, int index);
    const ParameterBinding* binding(const Scripted::Control* control) const
    {
        return const_cast<ControlBindings*>(this)->binding(control);
    }
    const ParameterBinding* member(const Scripted::ControlGroup* group, int index) const
    {
        return const_cast<ControlBindings*>(this)->member(group, index);
    }
    /// The binding's value is present and holds a value; false for null,
    /// an unknown group or control, a bad index.
    bool isAssigned(const Scripted::ControlGroup* group, int index) const;
    bool isAssigned(const Scripted::Control* control) const;

    /// Points `binding` at the states of these paths (UTF-8; empty: none),
    /// unless its value already is the one at `valuePath`.
    void bindParameter(ParameterBinding& binding, const std::string& valuePath, const std::string& namePath,
                       const std::string& textPath);
    /// The state at `path` (looked up, made on demand), observed; null for
    /// an empty path or without a map.
    qel::refptr<Property> observe(const std::string& path);
    /// `property` goes on the release queue (may be null).
    void release(qel::refptr<Property> property) { m_queue.push(std::move(property)); }
    /// `slot` becomes the observed state at `path`; what it held goes on
    /// the release queue.
    void replaceObserved(qel::refptr<Property>& slot, const std::string& path);
    /// References the controller holds for itself: what they hold stays
    /// observed when a binding lets go of it. The slots must outlive this.
    void keepObserved(const qel::refptr<Property>* slot) { m_keptSlots.push_back(slot); }
    void keepObserved(const References* list) { m_keptLists.push_back(list); }

    /// Whether `property` is the value, name or text of any binding.
    bool isPropertyBound(const Property* property) const;
    /// Bound, or held in a kept reference.
    bool isPropertyInUse(const Property* property) const;
    /// The idle step: every queued property not in use any more is no
    /// longer observed.
    void releaseUnused();

    /// Every absolute soft-takeover control and group picks its values up
    /// anew.
    void resetSoftTakeOver();
    void resetGroupSoftTakeOver(Scripted::ControlGroup* group);
    /// `property`, when it is a normalised float, written back with change
    /// source 0.
    static void resetPropertySoftTakeOver(Property* property);

    /// A watched "/Client/Mixer/{id}/Instrument1" at `path` changed: the
    /// members bound to that channel are renamed. Without "{...}": nothing.
    void onChannelInstrumentChanged(const std::string& path);
    /// `id`: "{...}", braces included.
    void refreshChannelInstrumentNames(const std::string& id);

    /// Tests only.
    ReleaseQueue<qel::refptr<Property>>& releaseQueue() { return m_queue; }

private:
    StateMap* m_map;
    Property::Observer& m_observer;
    std::vector<ControlEntry> m_controls;
    std::vector<GroupEntry> m_groups;
    ReleaseQueue<qel::refptr<Property>> m_queue;
    std::vector<const qel::refptr<Property>*> m_keptSlots;
    std::vector<const References*> m_keptLists;
};

} // namespace qel::Tactilink
