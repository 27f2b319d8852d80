#pragma once
// One level of a patch browser's tree as a list the screens' views take:
// the children of the node at `path` (a model path, see BrowserModel.h; an
// empty list names the root, so the categories), or with `patchesOnly`
// every patch below that node, sub-category by sub-category, in the tree's
// order (the effect library shows its patches as one list).
//
// Roles: "name" (prefix removed), "color", "icon", "source" (the patch
// file; empty for folders), "childCount" and "path" (the row's own model
// path, for the next level or for BrowserModel::selectionChanged).
//
// The rows are copies: when the browser replaces its tree (a rescan), or
// `path` names another node, the list is reset and read anew, so a view
// never keeps a row of a tree that is gone. A path that names no node
// gives an empty list.
//
// GUI thread only.

#include <QAbstractListModel>
#include <QPointer>
#include <QVariant>
#include <QVector>

class BrowserModel;
struct BrowserNode;

class BrowserListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(QObject* browser READ browser WRITE setBrowser NOTIFY browserChanged)
    Q_PROPERTY(QVariant path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(bool patchesOnly READ patchesOnly WRITE setPatchesOnly NOTIFY patchesOnlyChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { NameRole = Qt::UserRole + 1, ColorRole, IconRole, SourceRole, ChildCountRole, PathRole };
    Q_ENUM(Role)

    explicit BrowserListModel(QObject* parent = nullptr);
    ~BrowserListModel() override;

    QObject* browser() const;
    /// Anything but a BrowserModel empties the list.
    void setBrowser(QObject* browser);
    QVariant path() const { return m_path; }
    void setPath(const QVariant& path);
    bool patchesOnly() const { return m_patchesOnly; }
    void setPatchesOnly(bool on);
    int count() const { return m_rows.size(); }

    /// The row whose patch file is `source`; -1 when none is.
    Q_INVOKABLE int indexOfSource(const QString& source) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void browserChanged();
    void pathChanged();
    void patchesOnlyChanged();
    void countChanged();

private:
    struct Row
    {
        QString name;
        QString color;
        QString icon;
        QString source;
        int childCount = 0;
        QVariantList path;
    };

    /// Reads the rows anew from the browser's tree.
    void reload();
    void addRow(const BrowserNode& node, const QVariantList& path);
    void addPatchesBelow(const BrowserNode& node, const QVariantList& path);

    QPointer<BrowserModel> m_browser;
    QVariant m_path;
    bool m_patchesOnly = false;
    QVector<Row> m_rows;
};
