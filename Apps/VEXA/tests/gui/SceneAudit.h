#pragma once
// What a user sees of a scene, read from the items' geometry and a grabbed
// frame: where each control and each text lies and how much of it shows
// (the parts the view and clipping ancestors leave), whether a text is cut
// (elided, or clipped across its width), whether controls or texts lie over
// each other, and how each text stands out from what is behind it.
//
// A control is an item holding a mouse area (the item the mouse acts on) or
// a text input. "Backdrops" are controls meant to lie under others (the
// arranger's cells under its clips); the caller names them by the start of
// their names.
//
// GUI thread only.

#include "TestSupport/Screenshots.h"

#include <QQuickItem>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace guitest::audit {

/// The part of `rect` (in `item`'s coordinates) the scene shows: within the
/// view's `viewRect` and every clipping ancestor's bounds, in scene
/// coordinates.
inline QRectF shownPart(const QQuickItem* item, const QRectF& rect, const QRectF& viewRect)
{
    QRectF shown = item->mapRectToScene(rect) & viewRect;
    for (const QQuickItem* up = item->parentItem(); up && !shown.isEmpty(); up = up->parentItem())
        if (up->clip())
            shown &= up->mapRectToScene(QRectF(0, 0, up->width(), up->height()));
    return shown;
}

/// Whether the item is drawn at all: visible, with every ancestor's opacity
/// above 0.
inline bool drawn(const QQuickItem* item)
{
    if (!item->isVisible())
        return false;
    for (const QQuickItem* at = item; at; at = at->parentItem())
        if (at->opacity() <= 0.0)
            return false;
    return true;
}

/// Whether `item` lies in content that scrolls (it may show only in part
/// there): a Flickable's, or a viewport's ("...Viewport") whose content is
/// larger than it.
inline bool scrolls(const QQuickItem* item)
{
    for (const QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
        if (up->inherits("QQuickFlickable"))
            return true;
        if (up->objectName().endsWith(QLatin1String("Viewport")))
            for (const QQuickItem* content : up->childItems())
                if (content->width() > up->width() || content->height() > up->height())
                    return true;
    }
    return false;
}

inline bool isText(const QQuickItem* item)
{
    return item->inherits("QQuickText") || item->inherits("QQuickTextInput");
}

/// A control or a text the user sees.
struct Element
{
    QQuickItem* item = nullptr;
    bool control = false;
    /// In scene coordinates: the whole of it, and the part that shows.
    QRectF whole;
    QRectF shown;
    QString describe() const
    {
        QString name = item->objectName();
        for (const QQuickItem* up = item->parentItem(); name.isEmpty() && up; up = up->parentItem())
            if (!up->objectName().isEmpty())
                name = QStringLiteral("in ") + up->objectName();
        const QString text = isText(item) ? QStringLiteral(" \"%1\"").arg(item->property("text").toString()) : QString();
        return QStringLiteral("%1%2 at (%3, %4) %5x%6")
            .arg(name, text)
            .arg(whole.x())
            .arg(whole.y())
            .arg(whole.width())
            .arg(whole.height());
    }
};

/// Every drawn control and every drawn text with something to read, below
/// `root`, that shows at least in part.
inline std::vector<Element> elements(QQuickItem* root, const QRectF& viewRect)
{
    std::vector<Element> found;
    std::vector<QQuickItem*> pending{root};
    QSet<QQuickItem*> controls;
    while (!pending.empty()) {
        QQuickItem* next = pending.back();
        pending.pop_back();
        for (QQuickItem* child : next->childItems())
            pending.push_back(child);
        if (!drawn(next))
            continue;
        QQuickItem* control = nullptr;
        if (next->inherits("QQuickMouseArea") && next->isEnabled())
            control = next->parentItem();
        else if (next->inherits("QQuickTextInput"))
            control = next;
        if (control && !controls.contains(control) && drawn(control)) {
            controls.insert(control);
            Element e{control, true, control->mapRectToScene(QRectF(0, 0, control->width(), control->height())), {}};
            e.shown = shownPart(control, QRectF(0, 0, control->width(), control->height()), viewRect);
            if (!e.shown.isEmpty())
                found.push_back(e);
        }
        if (isText(next) && !next->property("text").toString().trimmed().isEmpty()) {
            const QRectF bounds = next->boundingRect();
            Element e{next, false, next->mapRectToScene(bounds), shownPart(next, bounds, viewRect)};
            if (!e.shown.isEmpty() && bounds.width() > 0 && bounds.height() > 0)
                found.push_back(e);
        }
    }
    return found;
}

inline bool isAncestor(const QQuickItem* up, const QQuickItem* item)
{
    for (const QQuickItem* at = item->parentItem(); at; at = at->parentItem())
        if (at == up)
            return true;
    return false;
}

/// Whether an ancestor of `item` is named with one of `prefixes`.
inline bool inside(const QQuickItem* item, const QStringList& prefixes)
{
    for (const QQuickItem* up = item->parentItem(); up; up = up->parentItem())
        for (const QString& prefix : prefixes)
            if (up->objectName().startsWith(prefix))
                return true;
    return false;
}

/// Texts cut short: elided (unless inside an item named with one of
/// `elidable`, whose size its content sets), or shown only in part (unless
/// in scrolled content, which shows a part of itself).
inline QStringList cutTexts(const std::vector<Element>& all, const QStringList& elidable = {})
{
    QStringList cut;
    for (const Element& e : all) {
        if (e.control || !isText(e.item))
            continue;
        const bool partial = e.shown.width() < e.whole.width() - 1 || e.shown.height() < e.whole.height() - 1;
        if (e.item->property("truncated").toBool() && !inside(e.item, elidable))
            cut << QStringLiteral("elided: ") + e.describe();
        else if (partial && !scrolls(e.item))
            cut << QStringLiteral("clipped: ") + e.describe();
    }
    return cut;
}

/// Whether `e` is a control whose name starts with one of `prefixes`.
inline bool namedAs(const Element& e, const QStringList& prefixes)
{
    for (const QString& prefix : prefixes)
        if (e.control && e.item->objectName().startsWith(prefix))
            return true;
    return false;
}

/// Pairs of controls or texts that lie over each other (more than a pixel
/// across and down), neither holding the other. Controls whose names start
/// with one of `backdrops` may have others over them.
inline QStringList overlaps(const std::vector<Element>& all, const QStringList& backdrops)
{
    QStringList found;
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = i + 1; j < all.size(); ++j) {
            const Element& a = all[i];
            const Element& b = all[j];
            if (a.item == b.item || isAncestor(a.item, b.item) || isAncestor(b.item, a.item))
                continue;
            if (namedAs(a, backdrops) || namedAs(b, backdrops))
                continue;
            const QRectF both = a.shown & b.shown;
            if (both.width() > 1 && both.height() > 1)
                found << a.describe() + QStringLiteral(" and ") + b.describe();
        }
    return found;
}

/// Texts that read at less than `minimum` against what is behind them in
/// `frame` (whole texts only: a part would measure what happens to show).
inline QStringList lowContrast(const std::vector<Element>& all, const QImage& frame, double minimum)
{
    QStringList low;
    for (const Element& e : all) {
        if (e.control || !isText(e.item) || e.shown != e.whole)
            continue;
        const varnel::test::TextContrast seen = varnel::test::measureTextContrast(frame, e.shown);
        if (seen.ratio < minimum)
            low << QStringLiteral("%1: %2 on %3 is %4:1")
                       .arg(e.describe(), seen.text.name(), seen.background.name())
                       .arg(seen.ratio, 0, 'f', 2);
    }
    return low;
}

} // namespace guitest::audit
