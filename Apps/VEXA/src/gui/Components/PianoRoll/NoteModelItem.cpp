/*
 * Keeps a note event as a scene item whose x is the start, y the pitch, with length, velocity and
 * id beside them. Assigning and comparing both go through shownGeometry, so an event with
 * unreadable times still compares equal once assigned. toEvent turns the item back into an event.
 */
#include "gui/Components/PianoRoll/NoteModelItem.h"

#include <cmath>

NoteModelItem::Shown NoteModelItem::shownGeometry(const NoteEvent& e)
{
    Shown shown;
    shown.start = std::isfinite(e.time) ? e.time : 0.0;
    const double length = e.endTime - e.time;
    // A reversed or unreadable end shows as a note of no length.
    shown.length = std::isfinite(length) && length > 0.0 ? length : 0.0;
    shown.pitch = clampDataByte(e.note);
    shown.velocity = clampDataByte(e.velocity);
    return shown;
}

NoteModelItem::NoteModelItem(int id, QGraphicsItem* parent) : AbstractSceneModelItem(parent), m_id(id) {}

void NoteModelItem::setNoteLength(double length)
{
    if (length == m_noteLength)
        return;
    // Qt requires this call before an item's bounds change, or the scene's index goes stale.
    prepareGeometryChange();
    m_noteLength = length;
    emit noteLengthChanged();
}

void NoteModelItem::setSelected(bool on)
{
    if (on == m_selected)
        return;
    m_selected = on;
    emit selectedChanged();
}

void NoteModelItem::setVelocity(int v)
{
    if (v == m_velocity)
        return;
    m_velocity = clampDataByte(v);
    emit velocityChanged();
}

bool NoteModelItem::matchesEvent(const NoteEvent& e) const
{
    return matchesEvent(e, int(e.recordId));
}

bool NoteModelItem::matchesEvent(const NoteEvent& e, int id) const
{
    const Shown shown = shownGeometry(e);
    return id == m_id && shown.start == x() && double(shown.pitch) == y()
           && shown.length == m_noteLength && shown.velocity == m_velocity;
}

void NoteModelItem::assignEvent(const NoteEvent& e)
{
    assignEvent(e, int(e.recordId));
}

// Each signal is sent only for a value that differs. The id changes last, so handlers of the
// earlier signals still see the old one.
void NoteModelItem::assignEvent(const NoteEvent& e, int id)
{
    const Shown shown = shownGeometry(e);
    if (shown.start != x() || double(shown.pitch) != y())
        setPos(shown.start, shown.pitch);
    if (shown.length != m_noteLength) {
        prepareGeometryChange();
        m_noteLength = shown.length;
        emit noteLengthChanged();
    }
    if (shown.velocity != m_velocity) {
        m_velocity = shown.velocity;
        emit velocityChanged();
    }
    if (id != m_id) {
        m_id = id;
        emit idChanged();
    }
}

NoteEvent NoteModelItem::toEvent(int id) const
{
    NoteEvent e = NoteEvent::makeNote(x(), x() + m_noteLength, clampDataByte(int(y())), m_velocity);
    e.recordId = uint32_t(id);
    return e;
}
