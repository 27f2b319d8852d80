#include "controller/Tactilink/Controls.h"

#include "controller/Tactilink/Notify.h"

namespace qel::Tactilink::Scripted {

// -- Control ------------------------------------------------------------------

Control::Control(QObject* parent) : QObject(parent)
{
    connect(this, &Control::controlFunctionChanged, this, &Control::onControlFunctionChanged);
    connect(this, &Control::enabledChanged, this, &Control::onEnabledChanged);
}

Control::~Control()
{
    disconnect(this, &Control::controlFunctionChanged, this, &Control::onControlFunctionChanged);
    disconnect(this, &Control::enabledChanged, this, &Control::onEnabledChanged);
}

void Control::setEnabled(bool on)
{
    storeAndNotify(this, m_enabled, on, &Control::enabledChanged);
}

void Control::setCC(int cc)
{
    storeAndNotify(this, m_cc, uint8_t(cc), &Control::ccChanged);
}

void Control::setType(ControlType type)
{
    storeAndNotify(this, m_type, type, &Control::typeChanged);
}

void Control::setSnap(bool on)
{
    storeAndNotify(this, m_snap, on, &Control::snapChanged);
}

void Control::setSoftTakeOver(bool on)
{
    storeAndNotify(this, m_softTakeOver, on, &Control::softTakeOverChanged);
}

void Control::setSuppress(bool on)
{
    storeAndNotify(this, m_suppress, on, &Control::suppressChanged);
}

void Control::setReassigning(bool on)
{
    storeAndNotify(this, m_reassigning, on, &Control::reassigningChanged);
}

void Control::setButtonActs(ControlButtonAction action)
{
    storeAndNotify(this, m_buttonActs, action, &Control::buttonActsChanged);
}

void Control::setControlFunction(ControlFunction function)
{
    storeAndNotify(this, m_function, function, &Control::controlFunctionChanged);
}

void Control::onControlFunctionChanged()
{
    if (functionChangedCallback)
        functionChangedCallback(this);
}

void Control::onEnabledChanged()
{
    if (enabledChangedCallback)
        enabledChangedCallback(this);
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

void ControlGroup::setEnabled(bool on)
{
    storeAndNotify(this, m_enabled, on, &ControlGroup::enabledChanged);
}

void ControlGroup::setCC(const QVariantList& list)
{
    if (!m_cc.assign(list))
        return;
    // The working store starts anew (at 0) with the new member count.
    accumulators.assign(size_t(m_cc.count()), 0.0f);
    detents.assign(size_t(m_cc.count()), 0);
}

void ControlGroup::setChannels(const QVariantList& list)
{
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

void ControlGroup::setSnap(bool on)
{
    storeAndNotify(this, m_snap, on, &ControlGroup::snapChanged);
}

void ControlGroup::setSoftTakeOver(bool on)
{
    storeAndNotify(this, m_softTakeOver, on, &ControlGroup::softTakeOverChanged);
}

void ControlGroup::setSuppress(bool on)
{
    storeAndNotify(this, m_suppress, on, &ControlGroup::suppressChanged);
}

void ControlGroup::setReassigning(bool on)
{
    storeAndNotify(this, m_reassigning, on, &ControlGroup::reassigningChanged);
}

void ControlGroup::onGroupFunctionChanged()
{
    if (functionChangedCallback)
        functionChangedCallback(this);
}

void ControlGroup::onEnabledChanged()
{
    if (enabledChangedCallback)
        enabledChangedCallback(this);
}

} // namespace qel::Tactilink::Scripted
