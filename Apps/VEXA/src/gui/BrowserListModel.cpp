/*
 * Flattens part of a BrowserModel tree into rows for a view. The setters for browser, path and
 * patchesOnly, and the browser's modelReset, lead to reload, which finds the node at m_path and
 * copies either its children or the patches below it into m_rows. The lookups then read m_rows
 * alone, never the tree.
 */
#include "gui/BrowserListModel.h"

#include "gui/BrowserModel.h"

// The path starts as an empty list, so a new model names the root and setting an empty path counts
// as no change.
BrowserListModel::BrowserListModel(QObject* parent) : QAbstractListModel(parent), m_path(QVariantList()) {}

BrowserListModel::~BrowserListModel() = default;

QObject* BrowserListModel::browser() const
{
    return m_browser.data();
}

void BrowserListModel::setBrowser(QObject* browser)
{
    auto* model = qobject_cast<BrowserModel*>(browser);
    if (model == m_browser)
        return;
    // Without this, a reset of the former browser would still reload this list.
    if (m_browser)
        disconnect(m_browser, nullptr, this, nullptr);
    m_browser = model;
    if (m_browser)
        connect(m_browser, &BrowserModel::modelReset, this, &BrowserListModel::reload);
    // The rows are renewed before the signal, so its handlers already see the new content.
    reload();
    emit browserChanged();
}

// A value that is no list becomes the empty list and so shows the root, whereas a list that leads
// nowhere shows no rows.
void BrowserListModel::setPath(const QVariant& path)
{
    QVariantList steps;
    if (!BrowserModel::asList(path, &steps))
        steps.clear();
    if (steps == m_path.toList())
        return;
    m_path = steps;
    reload();
    emit pathChanged();
}

void BrowserListModel::setPatchesOnly(bool on)
{
    if (on == m_patchesOnly)
        return;
    m_patchesOnly = on;
    reload();
    emit patchesOnlyChanged();
}

int BrowserListModel::indexOfSource(const QString& source) const
{
    // Folder rows have an empty source, so an empty search text would otherwise match the first
    // folder.
    if (source.isEmpty())
        return -1;
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].source == source)
            return i;
    return -1;
}

int BrowserListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list has rows only below the invalid index; its rows have no children.
    return parent.isValid() ? 0 : m_rows.size();
}

QVariant BrowserListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size())
        return QVariant();
    const Row& row = m_rows[index.row()];
    switch (role) {
    case NameRole:
    case Qt::DisplayRole:
        return row.name;
    case ColorRole:
        return row.color;
    case IconRole:
        return row.icon;
    case SourceRole:
        return row.source;
    case ChildCountRole:
        return row.childCount;
    case PathRole:
        return row.path;
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> BrowserListModel::roleNames() const
{
    return {{NameRole, "name"},   {ColorRole, "color"},           {IconRole, "icon"},
            {SourceRole, "source"}, {ChildCountRole, "childCount"}, {PathRole, "path"}};
}

void BrowserListModel::reload()
{
    const int before = m_rows.size();
    // Views must not read rows while they change, so both the clearing and the refilling stay
    // between begin and end.
    beginResetModel();
    m_rows.clear();
    const BrowserNode* node = m_browser ? m_browser->nodeAt(m_path) : nullptr;
    if (node) {
        const QVariantList base = m_path.toList();
        if (m_patchesOnly) {
            addPatchesBelow(*node, base);
        } else {
            for (size_t i = 0; i < node->children.size(); ++i)
                addRow(*node->children[i], QVariantList(base) << int(i));
        }
    }
    endResetModel();
    // Sent only after the reset is complete, and only when the number of rows differs.
    if (m_rows.size() != before)
        emit countChanged();
}

void BrowserListModel::addRow(const BrowserNode& node, const QVariantList& path)
{
    Row row;
    row.name = BrowserModel::withoutPrefix(node.name);
    row.color = node.color;
    row.icon = node.icon;
    row.source = node.source;
    row.childCount = int(node.children.size());
    row.path = path;
    m_rows.push_back(std::move(row));
}

// Walks depth first and extends the path at each level: from base [1], the third patch of the
// first sub-category gets [1, 0, 2], which nodeAt resolves to the same node.
void BrowserListModel::addPatchesBelow(const BrowserNode& node, const QVariantList& path)
{
    for (size_t i = 0; i < node.children.size(); ++i) {
        const BrowserNode& child = *node.children[i];
        const QVariantList childPath = QVariantList(path) << int(i);
        // An empty source marks a folder: it is entered but gets no row itself.
        if (child.source.isEmpty())
            addPatchesBelow(child, childPath);
        else
            addRow(child, childPath);
    }
}
