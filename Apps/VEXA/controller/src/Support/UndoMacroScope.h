#pragma once
// One undo step for the scope of a request: opens a macro with a title on
// the shared undo stack and closes it when the scope ends, on every path
// out of it. Macros nest; while the stack undoes or redoes it ignores both
// ends, so a scope opened by a controller reacting to an undo adds nothing.
//
// GUI thread, like the undo stack.

#include <QString>

class UndoManager;

class UndoMacroScope
{
public:
    /// `undoManager` may be null: then the scope does nothing, and so it
    /// does when it begins while the stack undoes or redoes.
    UndoMacroScope(UndoManager* undoManager, const QString& title);
    ~UndoMacroScope();
    UndoMacroScope(const UndoMacroScope&) = delete;
    UndoMacroScope& operator=(const UndoMacroScope&) = delete;

private:
    /// The stack whose macro this scope opened; null when it opened none.
    UndoManager* const m_undoManager;
};
