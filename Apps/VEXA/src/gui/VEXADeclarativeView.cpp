#include "gui/VEXADeclarativeView.h"

#include "gui/IconProvider.h"

#include <QApplication>
#include <QHelpEvent>
#include <QOpenGLContext>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QToolTip>

#include <algorithm>

namespace {

/// Picks the renderer before the first Qt Quick window is made (the base
/// class makes one); passes `parent` through for the base's constructor.
QWidget* withRendererChosen(QWidget* parent)
{
    static const bool chosen = [] {
        // A renderer the user or a test named stays.
        if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !QQuickWindow::sceneGraphBackend().isEmpty())
            return true;
        QOpenGLContext probe;
        if (!probe.create())
            QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
        return true;
    }();
    Q_UNUSED(chosen);
    return parent;
}

QString toolTipOf(const QQuickItem* item)
{
    return item->property("toolTip").toString();
}

/// The topmost visible item at `scenePoint` in the subtree of `item` that
/// has a tool tip. Children lie above their parent, later siblings and
/// higher z above earlier ones.
QQuickItem* topmostWithToolTip(QQuickItem* item, const QPointF& scenePoint)
{
    if (!item->isVisible())
        return nullptr;
    const bool inside = item->contains(item->mapFromScene(scenePoint));
    // A clipping item hides whatever of its children lies outside it.
    if (item->clip() && !inside)
        return nullptr;
    QList<QQuickItem*> children = item->childItems();
    std::stable_sort(children.begin(), children.end(),
                     [](const QQuickItem* a, const QQuickItem* b) { return a->z() < b->z(); });
    for (auto it = children.crbegin(); it != children.crend(); ++it)
        if (QQuickItem* hit = topmostWithToolTip(*it, scenePoint))
            return hit;
    return inside && !toolTipOf(item).isEmpty() ? item : nullptr;
}

} // namespace

VEXADeclarativeView::VEXADeclarativeView(QWidget* parent) : QQuickWidget(withRendererChosen(parent))
{
    QQmlContext* context = rootContext();
    context->setContextProperty(QStringLiteral("QelView"), this);
    context->setContextProperty(QStringLiteral("GUI"), parent);
    setResizeMode(QQuickWidget::SizeRootObjectToView);
    // Icons that songs and users name load through it, off the GUI thread.
    engine()->addImageProvider(QString::fromLatin1(IconProvider::kName), new IconProvider);
}

VEXADeclarativeView::~VEXADeclarativeView()
{
    // Bindings that still run while the scene goes see no view.
    rootContext()->setContextProperty(QStringLiteral("QelView"), static_cast<QObject*>(nullptr));
}

void VEXADeclarativeView::forceRedraw(QVariant invalidRegion, bool post)
{
    Q_UNUSED(invalidRegion);
    Q_UNUSED(post);
    if (QQuickWindow* window = quickWindow())
        window->update();
}

void VEXADeclarativeView::forceRedraw(QVariant invalidRegion)
{
    forceRedraw(invalidRegion, false);
}

void VEXADeclarativeView::forceRedraw()
{
    forceRedraw(QVariant(), false);
}

int VEXADeclarativeView::doubleClickInterval()
{
    return QApplication::doubleClickInterval();
}

QQuickItem* VEXADeclarativeView::toolTipItemAt(const QPointF& viewPoint) const
{
    QQuickItem* root = rootObject();
    return root ? topmostWithToolTip(root, viewPoint) : nullptr;
}

bool VEXADeclarativeView::event(QEvent* event)
{
    if (event->type() != QEvent::ToolTip)
        return QQuickWidget::event(event);
    auto* help = static_cast<QHelpEvent*>(event);
    const QQuickItem* item = toolTipItemAt(help->pos());
    if (!item)
        return QQuickWidget::event(event);
    const QString text = toolTipOf(item);
    if (text == QLatin1String(kBlockedToolTip))
        QToolTip::hideText();
    else
        QToolTip::showText(help->globalPos(), text, this);
    return true;
}
