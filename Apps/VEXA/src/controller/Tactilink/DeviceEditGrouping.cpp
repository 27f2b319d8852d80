#include "controller/Tactilink/DeviceEditGrouping.h"

#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "StateMap/Property.h"

#include <QString>
#include <QtDebug>

#include <ctime>

namespace qel::Tactilink {

int64_t wallClockSeconds()
{
    return int64_t(std::time(nullptr));
}

DeviceEditGrouping::DeviceEditGrouping(SecondsClock clock) : m_clock(std::move(clock)) {}

DeviceEditGrouping::~DeviceEditGrouping()
{
    // A controller that goes in mid-gesture must not leave the stack inside
    // its macro: every later step would land in it.
    if (!m_macroOpen)
        return;
    if (m_undo && m_undo->macroDepth() > 0)
        m_undo->endMacro();
    else if (!m_undo)
        qWarning("A controller's undo step was still open when the undo manager went");
}

UndoManager* DeviceEditGrouping::undoManager() const
{
    return m_undo.data();
}

void DeviceEditGrouping::setUndoManager(UndoManager* undoManager, Property* resetSoftTakeOver)
{
    m_undo = undoManager;
    m_resetSoftTakeOver = qel::refptr<Property>(resetSoftTakeOver);
    // The controller's own switch, no part of the song: replayed with every
    // step, it marks no session modified (a cued clip's step would be an
    // edit by it).
    if (m_undo && resetSoftTakeOver && !m_undo->isPropertyRegistered(QString::fromStdString(resetSoftTakeOver->path().str())))
        m_undo->registerProperty(resetSoftTakeOver, UndoManager::Change::Selection);
}

void DeviceEditGrouping::begin(Property* property)
{
    if (!m_undo || !property || !m_undo->isPropertyRegistered(QString::fromStdString(property->path().str())))
        return;
    m_deadline = m_clock() + 1;
    if (m_undo->macroDepth() < 1) {
        m_macroOpen = false;
        openMacro(property);
        return;
    }
    if (!m_macroOpen || m_macroProperty.get() == property)
        return; // another's macro collects it, or ours already does
    m_undo->endMacro();
    m_macroOpen = false;
    openMacro(property);
}

void DeviceEditGrouping::openMacro(Property* property)
{
    m_macroProperty = qel::refptr<Property>(property);
    const int depth = m_undo->macroDepth();
    m_undo->beginMacro(QString());
    m_macroOpen = m_undo->macroDepth() > depth;
}

void DeviceEditGrouping::closeQuiet()
{
    if (m_deadline == 0 || m_clock() <= m_deadline)
        return;
    m_deadline = 0;
    if (m_undo && m_macroOpen && m_undo->macroDepth() > 0) {
        controllers::setOn(m_resetSoftTakeOver.get(), false);
        controllers::setOn(m_resetSoftTakeOver.get(), true);
        m_undo->endMacro();
    }
    m_macroOpen = false;
    m_macroProperty = nullptr;
}

} // namespace qel::Tactilink
