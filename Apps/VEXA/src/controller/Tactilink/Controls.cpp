/*
 * Setters and signal wiring for single controls and control groups. A write to the function or
 * enabled flag travels through the object's own change signal to its own slot, which runs the
 * callback the controller installed. A group's cc list takes another path: it tells the dispatch
 * watch directly and, when the member count changes, restarts the per-member working store.
 */
#include "controller/Tactilink/Controls.h"

#include "controller/Tactilink/Notify.h"

namespace qel::Tactilink::Scripted {

// -- Control ------------------------------------------------------------------

Control::Control(QObject* parent) : QObject(parent)
{
    // Connected to itself, so the setter needs no knowledge of the callback, which may be
    // installed later or not at all.
    connect(this, &Control::controlFunctionChanged, this, &Control::onControlFunctionChanged);
    connect(this, &Control::enabledChanged, this, &Control::onEnabledChanged);
}

Control::~Control()
{
    // Runs before the members, the callbacks among them, are destroyed.
    disconnect(this, &Control::controlFunctionChanged, this, &Control::onControlFunctionChanged);
    disconnect(this, &Control::enabledChanged, this, &Control::onEnabledChanged);
}

void Control::setCC(int cc)
{
    // The cast wraps rather than clamps: -1 is stored as 255.
    storeAndNotify(this, m_cc, uint8_t(cc), &Control::ccChanged);
}

void Control::setType(ControlType type)
{
    storeAndNotify(this, m_type, type, &Control::typeChanged);
}

void Control::setButtonActs(ControlButtonAction action)
{
    storeAndNotify(this, m_buttonActs, action, &Control::buttonActsChanged);
}

void Control::setControlFunction(ControlFunction function)
{
    storeAndNotify(this, m_function, function, &Control::controlFunctionChanged);
}


// -- ControlGroup -------------------------------------------------------------

ControlGroup::ControlGroup(QObject* parent) : QObject(parent)
{
    connect(this, &ControlGroup::groupFunctionChanged, this, &ControlGroup::onGroupFunctionChanged);
    connect(this, &ControlGroup::enabledChanged, this, &ControlGroup::onEnabledChanged);
}

ControlGroup::~ControlGroup()
{
    disconnect(this, &ControlGroup::groupFunctionChanged, this, &ControlGroup::onGroupFunctionChanged);
    disconnect(this, &ControlGroup::enabledChanged, this, &ControlGroup::onEnabledChanged);
}

void ControlGroup::setCC(const QVariantList& list)
{
    const bool resized = m_cc.assign(list);
    // Told even when the count is unchanged, since the numbers themselves may differ.
    dispatchWatch.notify();
    // Replacing eight numbers with eight others keeps each index's accumulator and detent count.
    if (!resized)
        return;
    // The working store starts anew (at 0) with the new member count.
    accumulators.assign(size_t(m_cc.count()), 0.0f);
    // Kept as long as accumulators, so one member index fits both.
    detents.assign(size_t(m_cc.count()), 0);
}

void ControlGroup::setChannels(const QVariantList& list)
{
    // The result is not needed: the working store is sized by cc alone.
    m_channels.assign(list);
}

void ControlGroup::setType(GroupType type)
{
    storeAndNotify(this, m_type, type, &ControlGroup::typeChanged);
}

void ControlGroup::setButtonActs(GroupButtonAction action)
{
    storeAndNotify(this, m_buttonActs, action, &ControlGroup::buttonActsChanged);
}

void ControlGroup::setGroupFunction(GroupFunction function)
{
    storeAndNotify(this, m_function, function, &ControlGroup::groupFunctionChanged);
}

} // namespace qel::Tactilink::Scripted
