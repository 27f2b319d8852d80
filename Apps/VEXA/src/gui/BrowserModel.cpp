/*
 * Holds the browser tree and answers questions about it by index path. A scan builds a tree with
 * addPatch, orders it with sortTree and installs it with setTree, which must come last because
 * paths depend on the child order. The query methods go down from m_root, mostly through nodeAt,
 * with asList first bringing a script's path into list form. A pick returns through
 * onSelectionChanged as the source of the picked node.
 */
#include "gui/BrowserModel.h"

#include "gui/BrowserOrder.h"

#include <QJSValue>
#include <QRegularExpression>
#include <QVariantList>

#include <algorithm>

namespace {

// Matches exactly two digits and a space at the start: "01 Keys" becomes "Keys", while "1 Keys"
// and "001 Keys" stay whole. The static pattern is built once, on first use.
const QRegularExpression& prefixPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^\\d\\d "));
    return pattern;
}

const char* const kSubCategoryColor = "#FF0000";

void sortChildren(BrowserNode& node)
{
    // Only the owning pointers change places; the nodes stay at their addresses.
    std::sort(node.children.begin(), node.children.end(),
              [](const std::unique_ptr<BrowserNode>& a, const std::unique_ptr<BrowserNode>& b) {
                  return browser::entryBefore(*a, *b);
              });
}

} // namespace

// Both sides lose their prefix, so "01 Keys" finds "Keys" and the other way round. With several
// matches the first child wins.
BrowserNode* BrowserNode::childNamed(const QString& wanted) const
{
    const QString bare = BrowserModel::withoutPrefix(wanted);
    for (const auto& child : children)
        if (BrowserModel::withoutPrefix(child->name) == bare)
            return child.get();
    return nullptr;
}

BrowserModel::BrowserModel(QObject* parent) : QObject(parent), m_root(std::make_unique<BrowserNode>())
{
    // The model listens to its own signal, so content that emits it gets the answer without
    // calling a slot.
    connect(this, &BrowserModel::selectionChanged, this, &BrowserModel::onSelectionChanged);
}

BrowserModel::~BrowserModel() = default;

// `list` is written only on success; a script value must be an array before it is converted.
bool BrowserModel::asList(const QVariant& path, QVariantList* list)
{
    QVariant value = path;
    if (value.userType() == qMetaTypeId<QJSValue>()) {
        const QJSValue script = value.value<QJSValue>();
        if (!script.isArray())
            return false;
        value = script.toVariant();
    }
    if (value.type() != QVariant::List)
        return false;
    *list = value.toList();
    return true;
}

void BrowserModel::setTree(std::unique_ptr<BrowserNode> root)
{
    // A null tree becomes an empty root, so m_root is never null and the methods use it unchecked.
    // The old nodes die here, before modelReset, so a pointer from nodeAt must not be kept across
    // this call.
    m_root = root ? std::move(root) : std::make_unique<BrowserNode>();
    emit modelReset();
}

QString BrowserModel::withoutPrefix(const QString& name)
{
    QString bare = name;
    return bare.remove(prefixPattern());
}

// Patches are appended without a check for duplicates, so adding the same one twice gives two
// nodes.
void BrowserModel::addPatch(BrowserNode& root, const Patch& patch)
{
    BrowserNode* category = root.childNamed(patch.category);
    if (!category) {
        root.children.push_back(std::make_unique<BrowserNode>());
        category = root.children.back().get();
        category->name = patch.category;
        // Colour and icon come from the patch that first creates the category; later patches do
        // not change them.
        category->color = patch.color;
        category->icon = patch.categoryIcon;
    }
    BrowserNode* sub = category->childNamed(patch.subCategory);
    if (!sub) {
        category->children.push_back(std::make_unique<BrowserNode>());
        sub = category->children.back().get();
        sub->name = patch.subCategory;
        sub->color = QString::fromLatin1(kSubCategoryColor);
    }
    auto node = std::make_unique<BrowserNode>();
    node->name = patch.name;
    node->color = patch.color;
    node->icon = patch.icon;
    node->source = patch.path;
    node->group = patch.group;
    node->patchNumber = patch.patchNumber;
    sub->children.push_back(std::move(node));
}

// Works on exactly two levels below the root, the depth addPatch builds.
void BrowserModel::sortTree(BrowserNode& root)
{
    for (const auto& category : root.children) {
        sortChildren(*category);
        for (const auto& sub : category->children)
            sortChildren(*sub);
    }
}

// Each step indexes the children of the node reached so far: [1, 0, 2] is the third patch of the
// first sub-category in the second category. One step that is no number or out of range makes the
// whole path fail.
const BrowserNode* BrowserModel::nodeAt(const QVariant& path) const
{
    QVariantList steps;
    if (!asList(path, &steps))
        return nullptr;
    const BrowserNode* node = m_root.get();
    for (const QVariant& step : steps) {
        bool ok = false;
        const int index = step.toInt(&ok);
        if (!ok || index < 0 || index >= int(node->children.size()))
            return nullptr;
        node = node->children[size_t(index)].get();
    }
    return node;
}

QVariant BrowserModel::item(QVariant path, QString role) const
{
    const BrowserNode* node = nodeAt(path);
    // Answered before the null check, so a path without a node gives false, not an invalid
    // variant.
    if (role == QLatin1String("isValid"))
        return node != nullptr;
    if (!node)
        return QVariant();
    if (role == QLatin1String("name"))
        return withoutPrefix(node->name);
    if (role == QLatin1String("color"))
        return node->color;
    if (role == QLatin1String("icon"))
        return node->icon;
    if (role == QLatin1String("source"))
        return node->source;
    return QVariant();
}

QVariant BrowserModel::count(QVariant path) const
{
    QVariantList steps;
    // No list at all means the root here, while a list that names no node gives 0 below.
    if (!asList(path, &steps))
        return int(m_root->children.size());
    const BrowserNode* node = nodeAt(path);
    return node ? int(node->children.size()) : 0;
}

// Names compare with their prefixes here, unlike in childNamed: "Keys" does not find "01 Keys".
// Empty parts are dropped, so an empty path gives the empty list, the root.
QVariant BrowserModel::modelPathFromFilePath(QString path) const
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const BrowserNode* node = m_root.get();
    QVariantList indexes;
    for (int p = 0; p < parts.size(); ++p) {
        const QString& part = parts[p];
        const bool last = p + 1 == parts.size();
        int found = -1;
        for (size_t i = 0; i < node->children.size() && found < 0; ++i) {
            const BrowserNode& child = *node->children[i];
            // A folder's empty source gives -1, so only patches can match by file name, and only
            // on the last part: "Grand.xml" matches a source ending in "/Grand.xml".
            const int slash = child.source.lastIndexOf(QLatin1Char('/'));
            if (child.name == part || (last && slash >= 0 && child.source.mid(slash + 1) == part))
                found = int(i);
        }
        if (found < 0)
            return QVariant();
        indexes << found;
        node = node->children[size_t(found)].get();
    }
    return indexes;
}

void BrowserModel::onSelectionChanged(QVariant path)
{
    // A path without a node emits nothing; a folder emits an empty string.
    if (const BrowserNode* node = nodeAt(path))
        emit instrumentChanged(node->source);
}
