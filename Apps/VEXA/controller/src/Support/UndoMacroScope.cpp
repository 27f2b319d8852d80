/*
 * Pairs beginMacro with endMacro over a scope's lifetime, both steered by one stored pointer.
 */
#include "Support/UndoMacroScope.h"

#include "Undo/UndoManager.h"

// isActing is asked only here, so a change before the scope ends cannot unpair the two calls.
UndoMacroScope::UndoMacroScope(UndoManager* undoManager, const QString& title)
    : m_undoManager(undoManager && !undoManager->isActing() ? undoManager : nullptr)
{
    if (m_undoManager)
        m_undoManager->beginMacro(title);
}

UndoMacroScope::~UndoMacroScope()
{
    // Closes only the macro this scope opened.
    if (m_undoManager)
        m_undoManager->endMacro();
}
