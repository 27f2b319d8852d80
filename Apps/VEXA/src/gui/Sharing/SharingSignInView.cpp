/*
 * Embeds a QtWebKit page in a Qt Quick scene: the item paints the page's main frame and hands it
 * the scene's input. A load goes from setUrl() to the main frame, then to the page's
 * acceptNavigationRequest() and back to the item's offerNavigation(), where QML can veto it.
 * Requests that go on pass the page's own network manager, which lets only https through. Load,
 * url, title and repaint signals come back from the page and its frame to the item, which updates
 * its flags, tells QML or redraws.
 */
#include "SharingSignInView.h"

#include "qelVfs/ConfinedQml.h"

#include <QFocusEvent>
#include <QHoverEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPainter>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWheelEvent>

namespace {

/// Sends only https requests; any other address fails at once as an
/// unknown protocol.
class HttpsOnlyNetwork : public QNetworkAccessManager
{
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    // QUrl keeps the scheme in lower case, so an address typed as HTTPS passes this exact
    // comparison too, while http, file and data addresses do not.
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override
    {
        if (request.url().scheme() == QLatin1String("https"))
            return QNetworkAccessManager::createRequest(op, request, outgoingData);
        // The caller needs a reply object in every case, so a refused request goes on under a
        // scheme Qt has no handler for and ends as an ordinary failed reply.
        QNetworkRequest refused(request);
        refused.setUrl(QUrl(QStringLiteral("refused:")));
        return QNetworkAccessManager::createRequest(op, refused, outgoingData);
    }
};

} // namespace

/// The page behind the view: offers main-frame navigations to the view and
/// keeps the page from opening windows, dialogs or file choosers.
class SharingSignInPage : public QWebPage
{
public:
    explicit SharingSignInPage(SharingSignInView* view) : QWebPage(view), m_view(view)
    {
        // The manager is a child of the page and goes with it, and its cookie jar is not shared
        // with the program's other network managers.
        setNetworkAccessManager(new HttpsOnlyNetwork(this));
        QWebSettings* s = settings();
        s->setAttribute(QWebSettings::PluginsEnabled, false);
        s->setAttribute(QWebSettings::JavaEnabled, false);
        s->setAttribute(QWebSettings::JavascriptCanOpenWindows, false);
        s->setAttribute(QWebSettings::JavascriptCanAccessClipboard, false);
        s->setAttribute(QWebSettings::LocalStorageEnabled, false);
        s->setAttribute(QWebSettings::OfflineStorageDatabaseEnabled, false);
        s->setAttribute(QWebSettings::OfflineWebApplicationCacheEnabled, false);
        s->setAttribute(QWebSettings::PrivateBrowsingEnabled, true);
    }

protected:
    bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType) override
    {
        // No frame: the page asks for a new window, which the view never opens.
        if (!frame)
            return false;
        // Subframes load without asking QML; their requests still pass the https check of the
        // network manager.
        if (frame != mainFrame())
            return true;
        return m_view->offerNavigation(request.url());
    }
    QWebPage* createWindow(WebWindowType) override { return nullptr; }
    QObject* createPlugin(const QString&, const QUrl&, const QStringList&, const QStringList&) override
    {
        return nullptr;
    }
    QString chooseFile(QWebFrame*, const QString&) override { return QString(); }
    void javaScriptAlert(QWebFrame*, const QString&) override {}
    // False answers as Cancel would, so a script that asks goes on without a modal dialog holding
    // up the program.
    bool javaScriptConfirm(QWebFrame*, const QString&) override { return false; }
    bool javaScriptPrompt(QWebFrame*, const QString&, const QString&, QString*) override { return false; }
    // The page's messages are the service's, not ours to log.
    void javaScriptConsoleMessage(const QString&, int, const QString&) override {}

private:
    // The view creates the page and deletes it in its own destructor, so this pointer holds for as
    // long as the page exists.
    SharingSignInView* m_view;
};

SharingSignInView::SharingSignInView(QQuickItem* parent) : QQuickPaintedItem(parent), m_page(new SharingSignInPage(this))
{
    // A page left behind is never shown again from memory.
    QWebSettings::setMaximumPagesInCache(0);
    // An item takes no mouse buttons and no hover events by default; without these two calls the
    // mouse and hover handlers below would not run.
    setAcceptedMouseButtons(Qt::AllButtons);
    setAcceptHoverEvents(true);
    setFlag(ItemAcceptsInputMethod, true);
    // The fill is drawn before paint() runs, so a page that sets no background shows white and not
    // the scene behind it.
    setFillColor(Qt::white);
    // Page and item both count from their top left corner, so the dirty rectangle needs no
    // conversion.
    connect(m_page, &QWebPage::repaintRequested, this, [this](const QRect& dirty) { update(dirty); });
    connect(m_page, &QWebPage::scrollRequested, this, [this] { update(); });
    connect(m_page, &QWebPage::loadStarted, this, &SharingSignInView::onLoadStarted);
    connect(m_page, &QWebPage::loadFinished, this, &SharingSignInView::onLoadFinished);
    connect(m_page->mainFrame(), &QWebFrame::urlChanged, this, &SharingSignInView::urlChanged);
    connect(m_page->mainFrame(), &QWebFrame::titleChanged, this, &SharingSignInView::titleChanged);
}

SharingSignInView::~SharingSignInView()
{
    // The page goes first: its last signals must not reach a half-destroyed item.
    disconnect(m_page, nullptr, this, nullptr);
    // The url and title connections have the frame as their sender, so disconnecting the page
    // alone would leave them in place.
    disconnect(m_page->mainFrame(), nullptr, this, nullptr);
    delete m_page;
}

QUrl SharingSignInView::url() const
{
    return m_page->mainFrame()->url();
}

// The QML engine calls this after construction but before it sets properties, so the refusal comes
// ahead of a url binding. The result can be dropped here because setUrl() asks again.
void SharingSignInView::classBegin()
{
    QQuickPaintedItem::classBegin();
    qel::refuseConfinedQml(this);
}

// An unchanged url is not filtered out, so setting the same one again loads it again. The property
// reads back the frame's own address, which can differ from the one set here after a redirect.
void SharingSignInView::setUrl(const QUrl& url)
{
    if (qel::refuseConfinedQml(this))
        return;
    if (url.isEmpty()) {
        m_page->mainFrame()->setHtml(QString());
        return;
    }
    m_page->mainFrame()->load(url);
}

QString SharingSignInView::title() const
{
    return m_page->mainFrame()->title();
}

QWebPage* SharingSignInView::page() const
{
    return m_page;
}

// The request lives on the stack and direct handlers have finished when action() is read, so a
// handler must decide at once and not keep the object. Without a handler the action stays 0,
// AcceptRequest; any value but IgnoreRequest lets the navigation go on.
bool SharingSignInView::offerNavigation(const QUrl& url)
{
    SharingNavigationRequest request(url, nullptr);
    emit navigationRequested(&request);
    return request.action() != IgnoreRequest;
}

void SharingSignInView::paint(QPainter* painter)
{
    // The size is rounded as geometryChanged() rounds the viewport, so both agree: an item of
    // 400.4 by 300.6 gives 400 by 301.
    m_page->mainFrame()->render(painter, QRegion(QRect(QPoint(0, 0), size().toSize())));
}

void SharingSignInView::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickPaintedItem::geometryChanged(newGeometry, oldGeometry);
    m_page->setViewportSize(newGeometry.size().toSize());
    update();
}

// Calls the page's handler directly and not through the event queue, so an event built on the
// caller's stack lives long enough.
void SharingSignInView::forward(QEvent* event)
{
    m_page->event(event);
}

void SharingSignInView::mousePressEvent(QMouseEvent* event)
{
    // Keys go to the item with active focus, so a click has to claim it before the page can be
    // typed into.
    forceActiveFocus(Qt::MouseFocusReason);
    QMouseEvent local(event->type(), event->localPos(), event->windowPos(), event->screenPos(), event->button(),
                      event->buttons(), event->modifiers());
    forward(&local);
    // Accepting the press makes this item the mouse grabber; if it were ignored, the moves and the
    // release would not come here.
    event->accept();
}

// Runs for moves with a button held down, such as a text selection; moves without a button arrive
// in hoverMoveEvent().
void SharingSignInView::mouseMoveEvent(QMouseEvent* event)
{
    QMouseEvent local(event->type(), event->localPos(), event->windowPos(), event->screenPos(), event->button(),
                      event->buttons(), event->modifiers());
    forward(&local);
    event->accept();
}

void SharingSignInView::mouseReleaseEvent(QMouseEvent* event)
{
    QMouseEvent local(event->type(), event->localPos(), event->windowPos(), event->screenPos(), event->button(),
                      event->buttons(), event->modifiers());
    forward(&local);
    event->accept();
}

void SharingSignInView::mouseDoubleClickEvent(QMouseEvent* event)
{
    QMouseEvent local(event->type(), event->localPos(), event->windowPos(), event->screenPos(), event->button(),
                      event->buttons(), event->modifiers());
    forward(&local);
    event->accept();
}

// The page follows the pointer by mouse moves, so a hover becomes a move with no button, which the
// page's hover effects depend on.
void SharingSignInView::hoverMoveEvent(QHoverEvent* event)
{
    QMouseEvent move(QEvent::MouseMove, event->posF(), Qt::NoButton, Qt::NoButton, event->modifiers());
    forward(&move);
}

void SharingSignInView::wheelEvent(QWheelEvent* event)
{
    QWheelEvent local(event->position(), event->globalPosition(), event->pixelDelta(), event->angleDelta(),
                      event->buttons(), event->modifiers(), event->phase(), event->inverted());
    forward(&local);
    // Accepted even when the page cannot scroll further, so an item behind the view does not start
    // to scroll instead.
    event->accept();
}

// The event itself is passed on and not a copy, so whether the page accepts or ignores the key is
// what the scene sees afterwards.
void SharingSignInView::keyPressEvent(QKeyEvent* event)
{
    forward(event);
}

void SharingSignInView::keyReleaseEvent(QKeyEvent* event)
{
    forward(event);
}

// The page has to hear of focus changes as well as the item, since they decide whether it shows a
// text cursor.
void SharingSignInView::focusInEvent(QFocusEvent* event)
{
    QQuickPaintedItem::focusInEvent(event);
    forward(event);
}

void SharingSignInView::focusOutEvent(QFocusEvent* event)
{
    QQuickPaintedItem::focusOutEvent(event);
    forward(event);
}

// Clears an earlier failure too. Both flags are set before the one signal their properties share,
// so a handler does not read a new value beside an old one.
void SharingSignInView::onLoadStarted()
{
    m_loading = true;
    m_failed = false;
    emit loadingChanged();
}

void SharingSignInView::onLoadFinished(bool ok)
{
    m_loading = false;
    m_failed = !ok;
    emit loadingChanged();
}
