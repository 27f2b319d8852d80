#pragma once
// The web view the sharing page signs in with ("SignInView" in QML): a web
// page drawn into the scene, taking the scene's mouse, wheel and keys.
//
// The page runs in this process on a network access manager of its own, so
// the process's TLS settings hold for it: certificates are verified, and a
// certificate error fails the load (nothing here ignores one). Only https
// requests leave the view, whether the page navigates or fetches a part.
//
// Every navigation of the main frame is offered to QML first, before
// anything is loaded: navigationRequested(request) with the request's url;
// a handler that sets request.action to SignInView.IgnoreRequest stops it.
// The sharing page uses this to catch the sign-in redirect before it loads
// and to keep the view on the service's own pages. The view keeps no pages
// in a cache, runs no plug-ins and opens no windows.
//
// Made by QML from outside the program's content (qelVfs/ConfinedQml.h),
// the view refuses: it loads nothing and goes.
//
// GUI thread only.

#include <QQuickPaintedItem>
#include <QUrl>

class QWebPage;
class SharingSignInPage;

/// One navigation, as QML sees it while navigationRequested runs.
class SharingNavigationRequest : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url CONSTANT)
    Q_PROPERTY(int action READ action WRITE setAction)
public:
    SharingNavigationRequest(const QUrl& url, QObject* parent) : QObject(parent), m_url(url) {}

    QUrl url() const { return m_url; }
    int action() const { return m_action; }
    void setAction(int action) { m_action = action; }

private:
    QUrl m_url;
    int m_action = 0;
};

class SharingSignInView : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(bool loading READ isLoading NOTIFY loadingChanged)
    /// The last load failed (a refused certificate, an unreachable host).
    Q_PROPERTY(bool failed READ hasFailed NOTIFY loadingChanged)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
public:
    enum NavigationAction { AcceptRequest = 0, IgnoreRequest = 1 };
    Q_ENUM(NavigationAction)

    explicit SharingSignInView(QQuickItem* parent = nullptr);
    ~SharingSignInView() override;

    QUrl url() const;
    /// Loads `url` (its navigation is offered to QML like any other); an
    /// empty url shows an empty page.
    void setUrl(const QUrl& url);
    bool isLoading() const { return m_loading; }
    bool hasFailed() const { return m_failed; }
    QString title() const;

    /// The page (tests read its elements' geometry).
    QWebPage* page() const;

    void paint(QPainter* painter) override;

    /// Called by the page for each main-frame navigation: false stops it.
    bool offerNavigation(const QUrl& url);

signals:
    void urlChanged();
    void loadingChanged();
    void titleChanged();
    /// `request` is a SharingNavigationRequest, alive while the handlers run.
    void navigationRequested(QObject* request);

protected:
    void classBegin() override;
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void forward(QEvent* event);
    void onLoadStarted();
    void onLoadFinished(bool ok);

    SharingSignInPage* m_page;
    bool m_loading = false;
    bool m_failed = false;
};
