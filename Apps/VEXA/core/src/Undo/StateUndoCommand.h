#pragma once
// One recorded change of a registered property: its value before and after,
// each a deep copy, so later changes of the property's buffer cannot alter
// the history. Undo and redo write a fresh copy back with notification, with
// the manager's applying flag set so that the write and everything observers
// do in reaction update snapshots instead of being recorded.
//
// GUI thread only, like the stack that owns it.

#include "Undo/UndoManager.h"

#include "StateMap/State.h"

#include "qelBase/Refcounted.h"

#include <QUndoCommand>

class Property;

class StateUndoCommand : public QUndoCommand
{
public:
    StateUndoCommand(UndoManager* manager, bool* applying, Property* property, const State& oldValue,
                     const State& newValue, QUndoCommand* parent = nullptr);
    StateUndoCommand(UndoManager* manager, bool* applying, Property* property, const State& oldValue,
                     const State& newValue, const QString& text, QUndoCommand* parent = nullptr);
    ~StateUndoCommand() override;

    void undo() override;
    /// The push's own redo finds the property already holding the new value
    /// and does nothing.
    void redo() override;
    /// 0 for every state command; other commands on the stack answer -1.
    int id() const override { return 0; }
    /// Inside a macro, takes over the next change of the same property.
    bool mergeWith(const QUndoCommand* other) override;

    Property* property() const { return m_property.get(); }
    /// What the step is to the session (an edit unless said otherwise).
    UndoManager::Change change() const { return m_change; }
    void setChange(UndoManager::Change change) { m_change = change; }
    const State& oldValue() const { return m_oldValue; }
    const State& newValue() const { return m_newValue; }

private:
    void apply(const State& value);

    UndoManager* m_manager;
    State m_oldValue;
    State m_newValue;
    bool* m_applying;
    qel::refptr<Property> m_property;
    bool m_undone = false;
    UndoManager::Change m_change = UndoManager::Change::Edit;
};
