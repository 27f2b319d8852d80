#pragma once
// The "childrenObjects" list of a personality object that holds what a
// personality declares inside it (the default property of Keyboard and
// NoteSubstitution), in declaration order. QML appends, counts, reads and
// clears it through the list property; the list does not own the objects
// (QML parents them).

#include <QList>
#include <QObject>
#include <QQmlListProperty>

namespace qel::Tactilink::Scripted {

class ChildObjectList
{
public:
    /// The list property of `owner` over this list.
    QQmlListProperty<QObject> property(QObject* owner);
    const QList<QObject*>& objects() const { return m_objects; }

private:
    static void append(QQmlListProperty<QObject>* list, QObject* object);
    static int count(QQmlListProperty<QObject>* list);
    static QObject* at(QQmlListProperty<QObject>* list, int index);
    static void clear(QQmlListProperty<QObject>* list);

    QList<QObject*> m_objects;
};

} // namespace qel::Tactilink::Scripted
