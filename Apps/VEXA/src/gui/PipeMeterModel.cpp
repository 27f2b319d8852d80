/*
 * Presents the meter's entries as a flat item model. Views read values straight from the meter,
 * while the row count is a copy kept in m_rows. The meter's two signals bring that copy up to
 * date, between the begin and end calls views depend on.
 */
#include "gui/PipeMeterModel.h"

#include "StateMap/PropertyPipeMeter.h"

#include <QtDebug>

namespace {

constexpr int kColumns = 3;

} // namespace

PipeMeterModel::PipeMeterModel(PropertyPipeMeter* meter, QObject* parent)
    : QAbstractItemModel(parent), m_meter(meter)
{
    if (!m_meter)
        qFatal("PipeMeterModel::Dependency injection FAIL");
    m_rows = m_meter->rowCount();
    connect(m_meter, &PropertyPipeMeter::numEntriesChanged, this, &PipeMeterModel::entriesChanged);
    connect(m_meter, &PropertyPipeMeter::dataUpdated, this, &PipeMeterModel::ratesUpdated);
}

QModelIndex PipeMeterModel::index(int row, int column, const QModelIndex& parent) const
{
    return hasIndex(row, column, parent) ? createIndex(row, column) : QModelIndex();
}

QModelIndex PipeMeterModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int PipeMeterModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int PipeMeterModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

QVariant PipeMeterModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= m_rows)
        return QVariant();
    // The meter takes the column first, then the row.
    return m_meter->data(index.column(), index.row());
}

void PipeMeterModel::entriesChanged()
{
    // Going from 3 rows to 5 inserts rows 3 to 5 - 1 = 4; an equal count notifies nothing.
    const int rows = m_meter->rowCount();
    if (rows > m_rows) {
        // New paths come last.
        beginInsertRows(QModelIndex(), m_rows, rows - 1);
        m_rows = rows;
        endInsertRows();
    } else if (rows < m_rows) {
        // Which rows went is not known here, so the whole model is reset.
        ratesUpdated();
    }
}

void PipeMeterModel::ratesUpdated()
{
    beginResetModel();
    m_rows = m_meter->rowCount();
    endResetModel();
}
