#pragma once
// The QML item "CopyItem" (module "VEXA" 1.0): a still image of another item
// and its visible descendants as the scene draws them, taken when the
// source is set or on updateCopy(), in whole pixels (a source of 100.7 by
// 20.2 gives 100 by 20). Later changes of the source do not show until the
// next copy. The image is drawn unscaled at the item's origin; the item's
// implicit size is the image's.
//
// Taking a copy asks the scene for a rendering of the source, which arrives
// with a later frame (copyReady then); a source that is not on a shown
// window gives no image (one warning).
//
// GUI thread only, except paint (the render thread, while the GUI thread
// waits).

#include <QImage>
#include <QPointer>
#include <QQuickItemGrabResult>
#include <QQuickPaintedItem>
#include <QSharedPointer>

class QelDeclarativeCopyItem : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(QQuickItem* sourceItem READ sourceItem WRITE setSourceItem NOTIFY sourceItemChanged)

public:
    explicit QelDeclarativeCopyItem(QQuickItem* parent = nullptr);

    QQuickItem* sourceItem() const { return m_source; }
    void setSourceItem(QQuickItem* source);
    /// The image shown; null before the first copy arrives.
    QImage copy() const { return m_copy; }

    void paint(QPainter* painter) override;

signals:
    void sourceItemChanged();
    /// A new copy is shown.
    void copyReady();

public slots:
    void updateCopy();

private:
    void setCopy(const QImage& image);

    QPointer<QQuickItem> m_source;
    QImage m_copy;
    QSharedPointer<QQuickItemGrabResult> m_pending;
};
