/*
 * Shows the entries of a string-list property as rows of a QStringListModel. Setting the handle
 * makes the model observe the property behind it; each stateChanged then reads the list through
 * the translator and passes it to update, which changes only the rows that differ.
 */
#include "StateMap/StringListTranslatorPropertyModel.h"

#include "StateMap/StateTranslator/StringListTranslator.h"

#include <algorithm>

StringListTranslatorPropertyModel::StringListTranslatorPropertyModel(QObject* parent) : QStringListModel(parent) {}

StringListTranslatorPropertyModel::~StringListTranslatorPropertyModel()
{
    if (m_property)
        m_property->removeObserver(this);
    m_property.reset();
}

QObjProperty* StringListTranslatorPropertyModel::stateProperty() const
{
    return m_stateProperty.data();
}

void StringListTranslatorPropertyModel::setStateProperty(QObjProperty* handle)
{
    if (handle == m_stateProperty.data())
        return;
    if (m_property)
        m_property->removeObserver(this);
    m_stateProperty = handle;
    // Set before addObserver, because stateChanged, called from inside it, ignores any property
    // but m_property.
    m_property = handle ? handle->stateProperty() : nullptr;
    // Adding tells stateChanged at once when the property is typed.
    if (m_property)
        m_property->addObserver(this);
    emit statePropertyChanged();
}

StringListTranslator* StringListTranslatorPropertyModel::translator() const
{
    return m_property ? qobject_cast<StringListTranslator*>(m_property->translator()) : nullptr;
}

void StringListTranslatorPropertyModel::stateChanged(Property* changed)
{
    if (!m_property || changed != m_property.get())
        return;
    StringListTranslator* t = translator();
    // A missing translator, or one of another type, counts as an empty list.
    update(t ? t->getQStringList() : QStringList());
}

void StringListTranslatorPropertyModel::update(const QStringList& entries)
{
    // From a, b, c to a, x, c: row b leaves, x goes in at row 1, and a and c keep their rows. From
    // a, b to b, a no text is gone or new, so the last loop rewrites both rows.
    if (entries == m_lastEntries)
        return;
    // Rows whose text is gone leave; the row that moves up is looked at next.
    for (int row = 0; row < rowCount();) {
        if (entries.contains(index(row).data(Qt::EditRole).toString()))
            ++row;
        else
            removeRows(row, 1);
    }
    // New texts come in at their own position.
    for (int k = 0; k < entries.size(); ++k) {
        if (m_lastEntries.contains(entries[k]))
            continue;
        // Rows can be fewer than k when others removed some; the new text then goes at the end and
        // the steps below put the order right.
        const int at = std::min(k, rowCount());
        insertRows(at, 1);
        setData(index(at), entries[k], Qt::EditRole);
    }
    m_lastEntries = entries;
    if (stringList() == entries)
        return;
    // Duplicates or rows changed by others: settle the count, then the texts.
    if (rowCount() < entries.size())
        insertRows(rowCount(), entries.size() - rowCount());
    else if (rowCount() > entries.size())
        removeRows(entries.size(), rowCount() - entries.size());
    for (int k = 0; k < entries.size(); ++k)
        if (index(k).data(Qt::EditRole).toString() != entries[k])
            setData(index(k), entries[k], Qt::EditRole);
}
