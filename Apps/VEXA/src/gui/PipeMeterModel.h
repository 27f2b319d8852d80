#pragma once
// The pipe meter's counts as a flat table for the pipe debug window: one row
// per state path the meter has counted, in the order it met them; column 0
// the path, 1 the smoothed bytes and 2 the smoothed number of changes per
// interval (integers). Display role only; the header shows the column
// numbers.
//
// The model notifies every change of its rows: a path the meter adds is a
// row inserted at once, a recomputation of the rates resets the model, and
// so does a meter that dropped its paths. Its row count is the one it last
// notified, so a view never meets a row it was not told of.
//
// GUI thread: the meter's signals reach the model there (queued when they
// come from elsewhere).

#include <QAbstractItemModel>

class PropertyPipeMeter;

class PipeMeterModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    /// A null meter ends the program (fatal log).
    PipeMeterModel(PropertyPipeMeter* meter, QObject* parent);

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    /// Always the invalid index: a flat table.
    QModelIndex parent(const QModelIndex& index) const override;
    /// The rows of the table; 0 below a row (the rows have no children).
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    void entriesChanged();
    void ratesUpdated();

    PropertyPipeMeter* m_meter;
    int m_rows = 0;
};
