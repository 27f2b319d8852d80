#pragma once
// The undo step of one gesture (in the song arranger a drag, a trim, a
// command such as "Duplicate Clip"): a macro named for the gesture on the
// shared stack, opened when the gesture starts unless the stack is undoing
// or redoing, and ended exactly once, by the gesture's end or by the step
// going out of scope.
//
// How the end leaves the stack, when this step is the outermost one (inside
// another step it only closes its own macro: the outer step decides):
// - Keep: the step stays, unless it changed nothing: a step after which
//   every state it recorded is as it found it never reaches the stack
//   (UndoManager::changesNothing);
// - TakeBack: what the gesture recorded is undone, and nothing is left to
//   redo (UndoManager::endMacroTakingBack): a step that recorded only
//   states leaves the redo list and the clean point as they were.
// A step that goes leaves no redo entry; the steps before it stay as they
// are.
//
// A choice (a click that selects, edits and cues a clip; Play cueing what
// it starts; an instrument made the current one) is no edit of the song:
// outermost, it opens no macro and writes unrecorded (UndoManager::
// beginUnrecorded), so the steps, the redo list and the clean point stay as
// they were, whatever it changes. Inside another step it is part of that
// step.
//
// GUI thread, like the stack.

#include <QString>

class UndoManager;

class UndoGestureStep
{
public:
    enum class End { Keep, TakeBack };
    /// What the gesture is to the song.
    enum class Kind { Edit, Choice };

    /// `undo` may be null: then the step does nothing.
    UndoGestureStep(UndoManager* undo, const QString& title, Kind kind = Kind::Edit);
    /// Ends the step as Keep when nobody ended it.
    ~UndoGestureStep();
    UndoGestureStep(const UndoGestureStep&) = delete;
    UndoGestureStep& operator=(const UndoGestureStep&) = delete;

    /// Closes the macro this step opened (none: nothing) and leaves the
    /// stack as `how` says; a choice's unrecorded scope just ends. Later
    /// calls do nothing.
    void end(End how);

private:
    UndoManager* m_undo = nullptr;
    /// This step opened a macro that is still open.
    bool m_opened = false;
    /// This choice opened an unrecorded scope that is still open.
    bool m_unrecorded = false;
    /// No other step was open when this one began.
    bool m_outermost = false;
};
