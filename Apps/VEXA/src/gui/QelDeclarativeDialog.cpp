/*
 * Builds, sizes, places and closes QML pop-ups that float over the main view beside the item that
 * opened them. The constructor prepares a transparent view and loads a document; a later resize()
 * goes through applySize() to the virtual reposition(), which works out the place from the item's
 * scene position and properties and ends in show(). The combo-box menu picks its document
 * differently, caps its height and has its own placing rule, but shares the rest. Focus changes
 * anywhere in the application drive attemptToClose(), and closing deletes the widget, whose
 * destructor reports back to the item.
 */
#include "gui/QelDeclarativeDialog.h"

#include "gui/ScriptRoot.h"
#include "gui/VEXADeclarativeView.h"

#include "StateMap/QObjProperty.h"
#include "qelVfs/qelVfsDeclarativeNetworkAccessManagerFactory.h"

#include <QApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

/// Half of a width difference, rounded up: the shift that centres a pop-up
/// of one width on an item of another (-121 gives -60).
int centringShift(double difference)
{
    return int(std::ceil(difference * 0.5));
}

} // namespace

// -- Dialog -------------------------------------------------------------------------

QelDeclarativeDialog::QelDeclarativeDialog(QWidget* parent, ScriptRoot* root, QQuickItem* item, const QUrl& url,
                                           bool isModal)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowSystemMenuHint), m_item(item), m_isModal(isModal)
{
    setFocus(Qt::MouseFocusReason);
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("background:transparent;"));

    m_view = new VEXADeclarativeView(this);
    // Drawn over the main view, which shows through where the document
    // leaves the pop-up empty.
    m_view->setAttribute(Qt::WA_AlwaysStackOnTop);
    m_view->setClearColor(Qt::transparent);
    if (root) {
        // The context property and the network factory go in before setSource(), so the document
        // finds both from its first binding and its first load.
        m_view->rootContext()->setContextProperty(QStringLiteral("VEXA"), root);
        if (root->networkAccessManagerFactory())
            m_view->engine()->setNetworkAccessManagerFactory(root->networkAccessManagerFactory());
    }
    if (!url.isEmpty()) {
        // Only the path of `url` is used, joined without adding a separator: a root path of
        // "/skin" and "/Dialogs/Home.qml" give "/skin/Dialogs/Home.qml". Without a root the source
        // is that bare path.
        QUrl source = root ? root->skinRoot() : QUrl();
        source.setPath(source.path() + url.path());
        m_view->setSource(source);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    // The focus the pop-up takes is its document's: its keys (Escape among
    // them) reach the scene.
    setFocusProxy(m_view);

    connect(qApp, &QApplication::focusChanged, this, &QelDeclarativeDialog::attemptToClose);
}

QelDeclarativeDialog::~QelDeclarativeDialog()
{
    // QWidget's destructor moves the focus out of the view it deletes, and
    // the focus change would reach attemptToClose on what is by then only a
    // QWidget: the connection goes before anything else.
    disconnect(qApp, &QApplication::focusChanged, this, &QelDeclarativeDialog::attemptToClose);
    if (m_item)
        m_item->setProperty("opened", false);
    delete m_view;
    m_view = nullptr;
}

int QelDeclarativeDialog::itemInt(const char* name) const
{
    return m_item ? m_item->property(name).toInt() : 0;
}

void QelDeclarativeDialog::setInverted(bool inverted, bool announce)
{
    // Every reposition() of a dialog ends up here, so without this test the signal would come at
    // each move and not only at a switch.
    if (m_inverted == inverted)
        return;
    m_inverted = inverted;
    if (announce)
        emit invertedChanged();
}

void QelDeclarativeDialog::reposition()
{
    if (!m_item) {
        centerInParent();
    } else {
        // Scene coordinates of the main view serve as coordinates in the parent. An item at (100,
        // 200), 80 wide and 20 high, with a pop-up of 201 by 150, a vertical offset of 5 and no
        // pointer offset, gives x = 100 - 60 = 40 and y = 5 + 20 + 200 = 225. In a parent 300 high
        // the lower edge would be at 375, so y becomes 200 - 150 - 5 = 45.
        const QPoint p = m_item->mapToScene(QPointF()).toPoint();
        const int po = itemInt("pointerOffset");
        const int vo = itemInt("verticalOffset");
        const int x = p.x() + centringShift(m_item->width() - width()) - po;
        int y = int(vo + m_item->height() + p.y());
        const int parentHeight = parentWidget() ? parentWidget()->height() : 0;
        if (y + height() > parentHeight) {
            setInverted(true, true);
            y = p.y() - height() - vo;
        } else {
            setInverted(false, true);
        }
        move(x, y);
    }
    show();
}

void QelDeclarativeDialog::applySize(int w, int h)
{
    // The minimum is replaced first because QWidget::resize() is bounded by it: a pop-up could
    // otherwise not shrink below its previous size. The qualified call matters too, since the
    // plain resize() is the virtual one that leads back here.
    setMinimumSize(w, h);
    QWidget::resize(w, h);
    reposition();
}

void QelDeclarativeDialog::resize(int w, int h)
{
    applySize(w, h);
}

bool QelDeclarativeDialog::getInverted()
{
    return m_inverted;
}

void QelDeclarativeDialog::centerInParent()
{
    QWidget* parent = parentWidget();
    if (!parent)
        return;
    const int x = int((parent->width() - width()) * 0.5);
    const int y = int((parent->height() - height()) * 0.5);
    move(x, std::max(y, parent->y()));
}

// `now` is null when the focus leaves the application, so a non-modal pop-up closes then as well.
void QelDeclarativeDialog::attemptToClose(QWidget*, QWidget* now)
{
    if (m_isModal || now == m_view || now == this)
        return;
    close();
}

// Hides QWidget::show(), which is not virtual: a call through a QWidget pointer would skip the
// raise and the focus.
void QelDeclarativeDialog::show()
{
    // Read before showing, as it would be true afterwards. A pop-up that is merely moved or
    // resized while visible does not pull the focus back.
    const bool appearing = !isVisible();
    raise();
    QWidget::show();
    // Its keys are the pop-up's while it shows, as they are a menu's.
    if (appearing)
        setFocus(Qt::PopupFocusReason);
}

// -- Combo-box menu ------------------------------------------------------------------

QelDeclarativeComboBoxMenu::QelDeclarativeComboBoxMenu(QWidget* parent, ScriptRoot* root, QQuickItem* item)
    : QelDeclarativeDialog(parent, root, item, QUrl(), false)
{
    // The base class gets an empty URL and loads nothing; this URL is used as it stands, without
    // the skin root.
    const QUrl delegate = item ? item->property("delegateQmlPath").toUrl() : QUrl();
    if (!delegate.isEmpty())
        m_view->setSource(delegate);
}

// Receivers of closed() run while the item and the view are still there; the base destructor then
// clears "opened" and deletes the view.
QelDeclarativeComboBoxMenu::~QelDeclarativeComboBoxMenu()
{
    emit closed();
}

int QelDeclarativeComboBoxMenu::maxMenuHeight() const
{
    // A combo box that names no limit has none (rather than a menu 0 high).
    const QVariant limit = m_item ? m_item->property("maxMenuHeight") : QVariant();
    return limit.isValid() ? limit.toInt() : -1;
}

void QelDeclarativeComboBoxMenu::resize(int w, int h)
{
    // With a limit of 200 a requested height of 350 becomes 200; with -1 it stays 350.
    const int limit = maxMenuHeight();
    if (limit != -1 && limit < h)
        h = limit;
    applySize(w, h);
}

// Sets the inverted state without invertedChanged(), unlike the dialog, so a document learns of it
// by asking getInverted().
void QelDeclarativeComboBoxMenu::reposition()
{
    if (!m_item) {
        centerInParent();
        show();
        return;
    }
    const QPoint p = m_item->mapToScene(QPointF()).toPoint();
    const int gap = itemInt("verticalMenuOffset");
    const int x = centringShift(getComboBoxWidth() - width()) + p.x() - getPointerOffset();
    int y = int(gap + m_item->height() + p.y());
    const int parentHeight = parentWidget() ? parentWidget()->height() : 0;
    if (y + height() > parentHeight) {
        // Once above, a menu stays above.
        setInverted(true, false);
        y = p.y() - height() - gap;
    }
    move(x, y);
    show();
}

QObjProperty* QelDeclarativeComboBoxMenu::getProp()
{
    // Null also when the item has no "prop" or it holds an object of another type.
    if (!m_item)
        return nullptr;
    return qobject_cast<QObjProperty*>(m_item->property("prop").value<QObject*>());
}

QString QelDeclarativeComboBoxMenu::getContentAlignment()
{
    return m_item ? m_item->property("contentAlignment").toString() : QString();
}

int QelDeclarativeComboBoxMenu::getComboBoxWidth()
{
    return itemInt("width");
}

int QelDeclarativeComboBoxMenu::getComboBoxHeight()
{
    return itemInt("height");
}

int QelDeclarativeComboBoxMenu::getPointerOffset()
{
    return itemInt("pointerOffset");
}

void QelDeclarativeComboBoxMenu::updateSelectedIndex(int index)
{
    if (!m_item)
        return;
    // The index is written first, so that whatever reacts to "itemClicked" already finds the new
    // choice.
    m_item->setProperty("selectedIndex", index);
    m_item->setProperty("itemClicked", true);
}

void QelDeclarativeComboBoxMenu::itemClicked()
{
    if (m_item)
        m_item->setProperty("itemClicked", true);
}
