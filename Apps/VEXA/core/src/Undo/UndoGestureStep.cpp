#include "Undo/UndoGestureStep.h"

#include "Undo/StateUndoCommand.h"
#include "Undo/UndoManager.h"

#include <QHash>
#include <QUndoCommand>

#include <typeinfo>
#include <utility>

namespace undogesture {

/// A state's first value before and last value after, within one step.
struct Span
{
    const State* before;
    const State* after;
};

/// Collects the spans of `command` and of its children, in the order they
/// ran; false when it meets a command that records no state.
bool collectSpans(const QUndoCommand* command, QHash<const Property*, Span>& spans)
{
    if (const auto* change = dynamic_cast<const StateUndoCommand*>(command)) {
        const auto found = spans.find(change->property());
        if (found == spans.end())
            spans.insert(change->property(), Span{&change->oldValue(), &change->newValue()});
        else
            found->after = &change->newValue();
        return true;
    }
    // A macro does nothing but its children; another command of its own
    // kind is a change this step cannot judge.
    if (command->childCount() == 0 && typeid(*command) != typeid(QUndoCommand))
        return false;
    for (int i = 0; i < command->childCount(); ++i)
        if (!collectSpans(command->child(i), spans))
            return false;
    return true;
}

} // namespace undogesture

UndoGestureStep::UndoGestureStep(UndoManager* undo, const QString& title, Kind kind) : m_undo(undo)
{
    if (!undo || undo->isActing())
        return;
    m_outermost = !undo->isInMacro();
    m_start = undo->index();
    if (kind == Kind::Choice && m_outermost) {
        // A macro, even one dropped at the end, would cut the redo list and
        // the clean point above the index when it opened.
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

bool UndoGestureStep::changesNothing(const QUndoCommand* step)
{
    if (!step)
        return true;
    QHash<const Property*, undogesture::Span> spans;
    if (!undogesture::collectSpans(step, spans))
        return false;
    for (const undogesture::Span& span : spans)
        if (*span.before != *span.after)
            return false;
    return true;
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
    if (!m_outermost)
        return;
    if (undo->index() > m_start && changesNothing(undo->command(undo->index() - 1)))
        dropTop();
    // What is left above the start is this step's alone; with nothing left
    // the step before it is another gesture's and stays.
    if (how != End::TakeBack || undo->index() <= m_start)
        return;
    undo->undo();
    // An obsolete command pushed now cuts the redo list and is dropped
    // itself: the taken-back step leaves nothing to redo.
    auto* cut = new QUndoCommand;
    cut->setObsolete(true);
    undo->push(cut);
}

void UndoGestureStep::dropTop()
{
    // The stack removes an obsolete command when an undo reaches it, without
    // running it.
    auto* top = const_cast<QUndoCommand*>(m_undo->command(m_undo->index() - 1));
    top->setObsolete(true);
    m_undo->undo();
}

