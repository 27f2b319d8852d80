/*
 * Replays one property change in either direction: undo() and redo() both go through apply(),
 * which raises the manager's shared flag around the write, and m_undone records which side the
 * property is on. Inside a macro, mergeWith() folds later changes of the same property into this
 * command.
 */
#include "Undo/StateUndoCommand.h"

#include "Undo/UndoManager.h"

#include "StateMap/Property.h"

#include <QtGlobal>

StateUndoCommand::StateUndoCommand(UndoManager* manager, bool* applying, Property* property, const State& oldValue,
                                   const State& newValue, QUndoCommand* parent)
    : QUndoCommand(parent),
      m_manager(manager),
      m_oldValue(oldValue.deepCopy()),
      m_newValue(newValue.deepCopy()),
      m_applying(applying),
      m_property(property)
{
}

StateUndoCommand::StateUndoCommand(UndoManager* manager, bool* applying, Property* property, const State& oldValue,
                                   const State& newValue, const QString& text, QUndoCommand* parent)
    : StateUndoCommand(manager, applying, property, oldValue, newValue, parent)
{
    setText(text);
}

StateUndoCommand::~StateUndoCommand() = default;

void StateUndoCommand::undo()
{
    apply(m_oldValue);
    m_undone = true;
}

void StateUndoCommand::redo()
{
    // Only undo() sets m_undone, so a redo writes nothing unless an undo came before it.
    if (!m_undone)
        return;
    apply(m_newValue);
    m_undone = false;
}

bool StateUndoCommand::mergeWith(const QUndoCommand* other)
{
    // Outside macros every change stays a step of its own.
    if (other->id() != id() || m_manager->macroDepth() < 1)
        return false;
    // The ids matched above, and only state commands answer 0, so the cast holds.
    const auto* next = static_cast<const StateUndoCommand*>(other);
    if (next->m_property != m_property)
        return false;
    // The old value stays: 1 to 2 followed by 2 to 5 becomes one step from 1 to 5.
    m_newValue = next->m_newValue.deepCopy();
    return true;
}

void StateUndoCommand::apply(const State& value)
{
    // A fresh copy: the property may write into the buffer it is given,
    // which must not reach the history.
    *m_applying = true;
    const bool stored = m_property->setState(value.deepCopy(), true);
    *m_applying = false;
    if (!stored)
        qWarning("Undo: a filter of %s refused the value; the property keeps its current one",
                 m_property->path().c_str());
}
