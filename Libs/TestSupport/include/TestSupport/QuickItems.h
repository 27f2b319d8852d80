#pragma once
// Finding Qt Quick items the way a user meets them: by the name the content
// gives them (objectName), at the place their geometry puts them. Header
// only; a test that includes it links Qt5::Quick.
//
// GUI thread only.

#include <QPointF>
#include <QQuickItem>
#include <QString>

namespace varnel::test {

/// The first item named `objectName` in the subtree of `root` (root
/// included), depth first; null when there is none.
inline QQuickItem* findItem(QQuickItem* root, const QString& objectName)
{
    if (!root)
        return nullptr;
    if (root->objectName() == objectName)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, objectName))
            return found;
    return nullptr;
}

/// The centre of `item` in its window's (the view's) coordinates.
inline QPointF centreInView(const QQuickItem* item)
{
    return item->mapToScene(QPointF(item->width() / 2.0, item->height() / 2.0));
}

} // namespace varnel::test
