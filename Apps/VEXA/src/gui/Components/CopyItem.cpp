/*
 * Paints a still image of another item. updateCopy requests a grab, which finishes later, and
 * setCopy then stores the image, adopts its size and schedules a repaint.
 */
#include "gui/Components/CopyItem.h"

#include <QPainter>
#include <QQuickWindow>
#include <QtDebug>

QelDeclarativeCopyItem::QelDeclarativeCopyItem(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setFlag(ItemHasContents);
}

// Setting the same item again is not skipped; it takes a fresh copy.
void QelDeclarativeCopyItem::setSourceItem(QQuickItem* source)
{
    m_source = source;
    updateCopy();
    emit sourceItemChanged();
}

void QelDeclarativeCopyItem::updateCopy()
{
    // Forgetting the earlier request makes its late result fail the comparison in the handler
    // below.
    m_pending.reset();
    if (!m_source) {
        setCopy(QImage());
        return;
    }
    const QSize size(int(m_source->width()), int(m_source->height()));
    if (size.isEmpty()) {
        setCopy(QImage());
        return;
    }
    QSharedPointer<QQuickItemGrabResult> result = m_source->grabToImage(size);
    if (!result) {
        qWarning() << "CopyItem: the source is not on a shown window, no copy";
        setCopy(QImage());
        return;
    }
    m_pending = result;
    connect(result.data(), &QQuickItemGrabResult::ready, this, [this, result] {
        // Only the latest request counts.
        if (m_pending != result)
            return;
        m_pending.reset();
        setCopy(result->image());
    });
}

void QelDeclarativeCopyItem::setCopy(const QImage& image)
{
    m_copy = image;
    // A null image has size 0 by 0, so a cleared copy also gives up its implicit size.
    setImplicitSize(image.width(), image.height());
    update();
    if (!image.isNull())
        emit copyReady();
}

void QelDeclarativeCopyItem::paint(QPainter* painter)
{
    if (m_copy.isNull() || m_copy.size().isEmpty())
        return;
    painter->drawImage(QRect(QPoint(0, 0), m_copy.size()), m_copy);
}
