/*
 * Lets QML edit a plain QList: property() passes this object as the list's data pointer, and the
 * static callbacks cast it back to reach m_objects. The ChildObjectList must therefore outlive the
 * use of each list property it hands out.
 */
#include "controller/Tactilink/ChildObjectList.h"

namespace qel::Tactilink::Scripted {

QQmlListProperty<QObject> ChildObjectList::property(QObject* owner)
{
    return QQmlListProperty<QObject>(owner, this, &ChildObjectList::append, &ChildObjectList::count,
                                     &ChildObjectList::at, &ChildObjectList::clear);
}

void ChildObjectList::append(QQmlListProperty<QObject>* list, QObject* object)
{
    static_cast<ChildObjectList*>(list->data)->m_objects.append(object);
}

int ChildObjectList::count(QQmlListProperty<QObject>* list)
{
    return int(static_cast<ChildObjectList*>(list->data)->m_objects.size());
}

QObject* ChildObjectList::at(QQmlListProperty<QObject>* list, int index)
{
    // value() gives null for an index outside the list.
    return static_cast<ChildObjectList*>(list->data)->m_objects.value(index);
}

void ChildObjectList::clear(QQmlListProperty<QObject>* list)
{
    static_cast<ChildObjectList*>(list->data)->m_objects.clear();
}

} // namespace qel::Tactilink::Scripted
