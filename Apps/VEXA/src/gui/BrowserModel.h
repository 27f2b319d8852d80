#pragma once
// The patch browser's tree as QML walks it: category, sub-category and
// patch, addressed by model paths (a list of child indexes from the root;
// the empty list is the root). The content reads it through count() and
// item(), and reports the user's pick through selectionChanged(path), which
// the model answers with instrumentChanged(source of the picked node).
//
// The tree is replaced as a whole (setTree), after which modelReset() tells
// the content to read it again: a rescan never shows an entry twice.
//
// A display name may start with a two-digit prefix and a space ("01 Keys")
// that orders folders; the "name" role and every match by name ignore it.
//
// GUI thread only.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>
#include <vector>

/// One node of the tree; owns its children.
struct BrowserNode
{
    QString name;
    QString color;
    /// An icon URL text ("vfs://..."), or empty.
    QString icon;
    /// The patch file; empty for folders.
    QString source;
    /// The series a numbered patch belongs to ("03-Core"); see BrowserOrder.h.
    QString group;
    int patchNumber = -1;
    std::vector<std::unique_ptr<BrowserNode>> children;

    /// The child whose name (prefix ignored) equals `name`'s, or null.
    BrowserNode* childNamed(const QString& name) const;
};

class BrowserModel : public QObject
{
    Q_OBJECT

public:
    /// Every patch of a scan, as addPatch takes it.
    struct Patch
    {
        QString name;
        QString icon;
        QString group;
        QString category;
        QString categoryIcon;
        QString subCategory;
        QString path;
        int patchNumber = -1;
        /// The folder colour of the patch (categories take it too).
        QString color;
    };

    explicit BrowserModel(QObject* parent = nullptr);
    ~BrowserModel() override;

    const BrowserNode& root() const { return *m_root; }
    /// Replaces the whole tree and emits modelReset().
    void setTree(std::unique_ptr<BrowserNode> root);

    /// Adds `patch` to `root`, making its category and sub-category nodes
    /// when the tree has none of those names yet.
    static void addPatch(BrowserNode& root, const Patch& patch);
    /// Orders every category's sub-categories and every sub-category's
    /// patches (BrowserOrder.h); the categories keep their order.
    static void sortTree(BrowserNode& root);
    /// `name` without a leading "NN " prefix.
    static QString withoutPrefix(const QString& name);
    /// A model path as a list: QML hands arrays over as lists or as script
    /// values. False for anything else.
    static bool asList(const QVariant& path, QVariantList* list);

    /// A field of the node at `path`: "name" (prefix removed), "color",
    /// "icon", "source"; "isValid" whether there is such a node. Anything
    /// else is an invalid variant.
    Q_INVOKABLE QVariant item(QVariant path, QString role) const;
    /// Children of the node at `path` (0 when there is none); of the root
    /// when `path` is no list.
    Q_INVOKABLE QVariant count(QVariant path) const;
    /// The model path of "Category/Sub/file.xml" (names as in the tree, the
    /// last part may be the patch's file name); invalid when a part matches
    /// nothing.
    Q_INVOKABLE QVariant modelPathFromFilePath(QString path) const;

    /// The node at `path`, or null.
    const BrowserNode* nodeAt(const QVariant& path) const;

signals:
    /// Emitted by the content when the user picks an entry.
    void selectionChanged(QVariant path);
    void instrumentChanged(const QString& instrument);
    /// The tree was replaced: every path read before may name another node.
    void modelReset();

public slots:
    void onSelectionChanged(QVariant path);

private:
    std::unique_ptr<BrowserNode> m_root;
};
