#include "gui/QelWebView.h"

#include "gui/PluginObjectRegistry.h"

#include <QApplication>
#include <QCoreApplication>
#include <QScreen>
#include <QKeySequence>
#include <QShortcut>
#include <QWebSettings>

QelWebPage::QelWebPage(QObject* parent) : QWebPage(parent)
{
    settings()->setAttribute(QWebSettings::PluginsEnabled, true);
}

QObject* QelWebPage::createPlugin(const QString& classid, const QUrl&, const QStringList& paramNames,
                                  const QStringList& paramValues)
{
    // The page's view is the widget the object is shown in.
    return PluginObjectRegistry::create(classid, view(), paramNames, paramValues);
}

QelWebView::QelWebView(QWidget* parent) : QWebView(parent), m_page(new QelWebPage(this))
{
    m_page->setLinkDelegationPolicy(QWebPage::DelegateExternalLinks);
    setPage(m_page);
    // A help window goes as it came: Escape closes it.
    auto* close = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    close->setContext(Qt::WindowShortcut);
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

// The page is the view's child: the view deletes it.
QelWebView::~QelWebView() = default;

QelWebView* showHelpWindow(const QUrl& url, const QWidget* over)
{
    auto* window = new QelWebView(nullptr);
    window->setMinimumSize(840, 470);
    window->resize(window->minimumSize());
    window->setWindowTitle(QCoreApplication::translate("ScriptRoot", "Qel Sound Labs Varnel Tutorials"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->load(url);
    // Over the window it was opened from and whole on its screen: a window
    // of its own would otherwise open in the screen's corner.
    if (!over)
        over = QApplication::activeWindow();
    if (over) {
        QRect place(QPoint(), window->size());
        place.moveCenter(over->frameGeometry().center());
        if (const QScreen* screen = over->screen()) {
            const QRect room = screen->availableGeometry();
            place.moveLeft(qBound(room.left(), place.left(), qMax(room.left(), room.right() + 1 - place.width())));
            place.moveTop(qBound(room.top(), place.top(), qMax(room.top(), room.bottom() + 1 - place.height())));
        }
        window->move(place.topLeft());
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}
