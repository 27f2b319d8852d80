#include "Undo/UndoGestureStep.h"

#include "Undo/UndoManager.h"

#include <QUndoCommand>

UndoGestureStep::UndoGestureStep(UndoManager* undo, const QString& title, Kind kind) : m_undo(undo)
{
    if (!undo || undo->isActing())
        return;
    m_outermost = !undo->isInMacro();
    m_start = undo->index();
    if (kind == Kind::Choice && m_outermost) {
        // In a macro what the choice changes would be a step of its own,
        // cutting the redo list and the clean point above the index.
        undo->beginUnrecorded();
        m_unrecorded = true;
        return;
    }
    undo->beginMacro(title);
    m_opened = true;
}

UndoGestureStep::~UndoGestureStep()
{
    end(End::Keep);
}

void UndoGestureStep::end(End how)
{
    if (m_unrecorded) {
        m_unrecorded = false;
        m_undo->endUnrecorded();
        return;
    }
    // Only the macro this step opened is closed: a gesture that began while
    // the stack was undoing has none, and must not close another's.
    if (!m_opened)
        return;
    m_opened = false;
    UndoManager* undo = m_undo;
    undo->endMacro();
    // A step that changed nothing never reached the stack (UndoManager).
    if (!m_outermost)
        return;
    // What is above the start is this step's alone; with nothing there the
    // step before it is another gesture's and stays.
    if (how != End::TakeBack || undo->index() <= m_start)
        return;
    undo->undo();
    // An obsolete command pushed now cuts the redo list and is dropped
    // itself: the taken-back step leaves nothing to redo.
    auto* cut = new QUndoCommand;
    cut->setObsolete(true);
    undo->push(cut);
}
