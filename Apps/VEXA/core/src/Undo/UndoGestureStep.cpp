#include "Undo/UndoGestureStep.h"

#include "Undo/UndoManager.h"

UndoGestureStep::UndoGestureStep(UndoManager* undo, const QString& title, Kind kind) : m_undo(undo)
{
    if (!undo || undo->isActing())
        return;
    m_outermost = !undo->isInMacro();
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
    // Inside another step only this macro closes: the outer step decides.
    if (how == End::TakeBack && m_outermost)
        m_undo->endMacroTakingBack();
    else
        m_undo->endMacro();
}
